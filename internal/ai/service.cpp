// The service: its outbound client, rate limiter and call slot, and the
// one road of a model call.
#include <algorithm>

#include "ai/internal.hpp"
#include "ai/reading.hpp"

namespace velmo::ai {

using namespace std::chrono_literals;

// Keeps the addresses of db and sealer, so both must outlive the service; cfg is only read here.
Result<std::unique_ptr<Service>> Service::New(const Context&, db::DB& db, log::Logger log,
                                              const secret::Sealer& sealer, const config::Config& cfg) {
  std::unique_ptr<Service> s(new Service());
  s->DB = &db;
  s->Log = std::move(log);
  s->Sealer = &sealer;
  s->Out = std::make_shared<Outbound>(5s, 90s);
  s->Out->MockAllowed = cfg.Dev || cfg.E2E;
  s->Out->Mock->Builders.push_back(mockNamed);
  // The captured pointer stays good after the return, because moving the unique_ptr out doesn't
  // move the service itself.
  s->Out->Mock->Builders.push_back([svc = s.get()](const Chat& c) { return svc->mockAnalysis(c); });
  s->Out->Mock->Builders.push_back(mockImage);
  s->Out->Mock->Builders.push_back(mockInsights);
  s->Out->Mock->Builders.push_back(mockBriefing);
  if (cfg.E2E) {
    s->Out->Offline = true;
    s->Out->Mock->Delay = Duration::zero();
  }
  // The limiter takes its time from the database's clock, so moving that clock moves the rate
  // windows too.
  s->limits_ = std::make_unique<ratelimit::Limiter>([d = &db] { return d->Now(); }, 100'000);
  return s;
}

Status Service::allow(const http::Request& r, const ratelimit::Rule& rule) {
  if (!limits_->Allow(rule, ratelimit::ClientKey(r.ctx))) return Fail(ratelimit::Requests());
  return {};
}

Result<std::string> Service::chat(const Context& ctx, const provider& p, const model& m, Chat req) {
  req.Model = m.identifier;
  // The provider's timeout can only lengthen the wait: a request for 30 seconds with a provider
  // set to 120 waits 120.
  req.Timeout = std::max(req.Timeout, Duration(std::chrono::seconds(p.replyTimeout)));
  auto out = Out->Chat(ctx, p.kind, p.baseURL, p.key, req);
  // A success is recorded with no error and a provider's failure with its error. Other failures
  // say nothing about the provider and pass through unrecorded.
  if (out || AsProviderError(out.error())) {
    std::optional<Error> err;
    if (!out) err = out.error();
    TRY(record(ctx, *DB, p.id, err, p.key));
  }
  return out;
}

// Must wrap the handler that reads the key, since it works by removing the header first.
http::Handler IgnoringIdempotency(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST") {
      std::string_view p = r.path;
      constexpr std::string_view prefix = "/api/v1/ai_providers/";
      if (p.starts_with(prefix)) {
        std::string_view rest = p.substr(prefix.size());
        bool test = rest == "test";
        bool check = false;
        // An ID has to stand before the slash: "abc/check" matches, "/check" and "abc/x/check"
        // don't.
        if (auto slash = rest.find('/'); slash != std::string_view::npos && slash > 0)
          check = rest.substr(slash) == "/check";
        if (test || check) r.header.Del("Idempotency-Key");
      }
    }
    next(w, r);
  };
}

}  // namespace velmo::ai
