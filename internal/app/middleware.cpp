/*
 * Builds the handlers a request passes before its route, and the small rules they rest on.
 * Handlers that need the App hold it by reference, so it must outlive them. observe puts the id,
 * logger, origin and client address into the request's context, passes control on, then catches
 * what is thrown and logs the answer. A request may run twice, first for admission and then with
 * its body: observe keeps its state in the context between the runs, and apiChain stops the first
 * run before the route. The other wrappers either answer themselves or call next.
 */
#include "app/middleware.hpp"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <boost/describe.hpp>

#include "api/bodyread.hpp"
#include "api/context.hpp"
#include "api/decode.hpp"
#include "api/errors.hpp"
#include "app/app.hpp"
#include "app/limits.hpp"
#include "base/crash.hpp"
#include "base/encoding.hpp"
#include "base/version.hpp"
#include "http/server.hpp"
#include "ratelimit/ratelimit.hpp"

namespace velmo::app {

using namespace std::chrono_literals;

namespace {

// Remembers the status for the access line and whether anything was sent.
class statusRecorder : public http::ResponseWriter {
 public:
  // Holds only a reference to the real writer, so a recorder must not outlive the call it was made
  // for.
  explicit statusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int code) override {
    // Only the first status is kept, though each call is passed on: after 204 and then 500 the
    // access line says 204.
    if (!wrote) {
      status = code;
      wrote = true;
    }
    w_.WriteHeader(code);
  }
  Status Write(std::string_view data) override {
    // A body sent without WriteHeader leaves status at 200, the status HTTP implies in that case.
    wrote = true;
    return w_.Write(data);
  }
  Status WriteFile(std::shared_ptr<http::File> file, std::uint64_t offset, std::uint64_t length) override {
    wrote = true;
    return w_.WriteFile(std::move(file), offset, length);
  }
  Status Flush() override { return w_.Flush(); }
  http::ResponseWriter* Unwrap() override { return &w_; }

  int status = 200;
  bool wrote = false;

 private:
  http::ResponseWriter& w_;
};

void blockHost(App& a, http::ResponseWriter& w, const http::Request& r) {
  // Both names go into the log, as "a.example, b.example", because either one may be what the
  // check refused.
  std::string hosts = r.host;
  if (r.header.Has("X-Forwarded-Host")) hosts += ", " + r.header.Get("X-Forwarded-Host");
  a.Log.Warn("blocked a request for a host this server doesn't answer to", {{"hosts", hosts}});
  w.header().Set("Content-Type", r.header.Get("X-Requested-With") == "XMLHttpRequest" ? "text/plain; charset=utf-8"
                                                                                       : "text/html; charset=utf-8");
  w.header().Set("Content-Length", "0");
  w.WriteHeader(403);
}

}  // namespace

namespace {

// Request ids need to be unique, not secret: each thread draws them from a
// generator of its own (xoshiro256**), seeded from the system's random
// source, so making one costs a few nanoseconds and takes no lock.
class idGenerator {
 public:
  idGenerator() {
    std::uint8_t seed[sizeof s_];
    // getrandom may hand over fewer bytes than asked or be interrupted by a signal, so the loop
    // goes on until all 32 bytes of the state are filled.
    for (std::size_t got = 0; got < sizeof seed;) {
      ssize_t n = ::getrandom(seed + got, sizeof seed - got, 0);
      if (n > 0) got += std::size_t(n);
      else if (errno != EINTR) std::abort();  // no random source: nothing sound to fall back on
    }
    std::memcpy(s_, seed, sizeof s_);
    if (!(s_[0] | s_[1] | s_[2] | s_[3])) s_[0] = 1;  // the one state that never moves
  }
  std::uint64_t next() {
    // The output and t both come from the old s_[1], so they must be taken before the state is
    // mixed below. The order of the mixing steps is part of the generator too.
    std::uint64_t out = std::rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return out;
  }

 private:
  std::uint64_t s_[4];
};

}  // namespace

std::string newRequestID() {
  thread_local idGenerator gen;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (int half = 0; half < 2; ++half) {
    std::uint64_t v = gen.next();
    // Writes the lowest four bits first, from the right end of each 16-digit half, so leading
    // zeros stay: a value of 0x2f gives fourteen zeros and then "2f".
    for (int i = 15; i >= 0; --i, v >>= 4) id[half * 16 + i] = kHex[v & 15];
  }
  return id;
}

bool validRequestID(std::string_view id) {
  // An accepted id is echoed in a response header and attached to the request's log lines, so
  // blanks, quotes and line breaks are refused along with empty and overlong ids.
  if (id.empty() || id.size() > 200) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  return true;
}

std::string logPath(std::string_view path) {
  static constexpr std::string_view kRedacted[] = {"/files/"};
  for (std::string_view prefix : kRedacted) {
    if (!path.starts_with(prefix)) continue;
    // The segment after the prefix is hidden and the rest kept: "/files/abc/thumb" is logged as
    // "/files/[redacted]/thumb", and "/files/abc" as "/files/[redacted]".
    std::string_view rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::string(prefix) + "[redacted]";
    return std::string(prefix) + "[redacted]" + std::string(rest.substr(slash));
  }
  return std::string(path);
}

void securityHeaders(http::Header& h, bool hsts) {
  h.Set("X-Frame-Options", "SAMEORIGIN");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Permitted-Cross-Domain-Policies", "none");
  h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
  // 31536000 seconds are 365 days. Browsers remember this and refuse plain HTTP for the host that
  // long, so it is sent only when the caller says so; observe passes whether the server terminates
  // TLS.
  if (hsts) h.Set("Strict-Transport-Security", "max-age=31536000");
}

namespace {

// What observe made of a request during its admission, for the run with
// its body: the request keeps its id, logger and start.
struct observed {
  std::chrono::steady_clock::time_point start;
  log::Logger log;
};
const ContextKey<observed> kObserved{"app.observed"};

}  // namespace

http::Handler observe(App& a, http::Handler next) {
  return [&a, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Null unless an earlier admission run left its state in the context. When it is there, the
    // set-up below is skipped, so the id stays the same and the duration counts from the
    // admission.
    const observed* admitted = r.ctx.Value(kObserved);
    auto start = admitted ? admitted->start : std::chrono::steady_clock::now();
    log::Logger reqlog = admitted ? admitted->log : log::Logger();
    if (!admitted) {
      std::string id = r.header.Get("X-Request-Id");
      // A missing header reads as an id that fails the check, so such a request gets a new id as
      // well.
      if (!validRequestID(id)) id = newRequestID();
      w.header().Set("X-Request-Id", id);
      reqlog = a.Log.With({{"req", id}});

      Context ctx = api::WithLogger(r.ctx, reqlog);
      ctx = api::WithOrigin(ctx, requestOrigin(r, a.Config.Origin, a.originHost, a.hosts));
      ctx = api::WithClientIP(ctx, ratelimit::ClientIP(r, a.Config.TrustedProxies));
      // Fail has already logged the failure; the report service hears of it.
      ctx = api::WithFailed(ctx, [&a](const Context& c, const Error& err) { reportFailure(a, c, err); });
      // Stored only during admission, since a request that runs once has no later run to read it.
      if (r.admitting) ctx = WithValue(ctx, kObserved, observed{start, reqlog});
      // The context is put on the request itself, not on a copy, which is how the run with the
      // body finds it.
      r.ctx = ctx;
      securityHeaders(w.header(), a.Config.TerminatesTLS());
    }

    statusRecorder rec(w);
    try {
      next(rec, r);
    } catch (const http::AbortHandler&) {
      // An abort is passed up as it is: it gets no error answer, no report and no access line.
      throw;
    } catch (...) {
      std::string what = DescribeException(std::current_exception());
      reqlog.Error("panic", {{"err", what}});
      reportPanic(a, r.ctx, std::current_exception());
      // Once something was sent the status can't be taken back, so the crash is then only logged
      // and reported. Answering through rec makes the line below show the error's status.
      if (!rec.wrote) {
        if (r.path.starts_with("/api/v1/"))
          api::Fail(rec, r, Error::New("panic: " + what));
        else
          http::TextError(rec, "Something went wrong.", 500);
      }
    }
    if (r.admitting && !rec.wrote) return;  // admitted: the line comes with its answer
    reqlog.Info("request", {{"method", r.method},
                            {"path", logPath(r.path)},
                            {"status", rec.status},
                            {"dur", std::chrono::steady_clock::now() - start}});
  };
}

http::Handler allowHosts(App& a, http::Handler next) {
  return [&a, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!hostAllowed(r, a.hosts)) return blockHost(a, w, r);
    next(w, r);
  };
}

http::Handler versionHeader(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Set before next runs, because headers can't be added once the answer has started.
    w.header().Set("X-Velmo-Version", BuildVersion());
    next(w, r);
  };
}

http::Handler apiChain(App& a, http::Handler next) {
  return [&a, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    extendUpload(a, r);
    // Whether a body of unknown length is JSON shows only once it is here.
    if (!r.admitting || r.content_length >= 0)
      if (auto s = api::RequireJSON(r); !s) return api::Fail(w, r, s.error());
    if (r.admitting) return;  // admitted: what follows runs with the body
    // A body that stopped arriving (its deadline passed, the client went) or
    // found no room is answered so at once, whatever the route would check
    // of the request before reading it.
    if (auto failed = bodyFailure(r)) {
      // Only a stopped client and lack of room are answered here. Other body failures go on to
      // next.
      auto err = api::BodyReadError(*failed);
      if (err.Is(api::ErrClientStopped()) || failed->Is(http::ErrNoRoom())) return api::Fail(w, r, err);
    }
    next(w, r);
  };
}

std::optional<ChangeRule> changeRule(std::string_view method, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  // Splits the trimmed path, so "/api_tokens/7/" gives "api_tokens" and "7". An empty path gives
  // one empty segment, which is why seg[0] below can be read without a check.
  std::vector<std::string_view> seg;
  for (std::size_t start = 0;;) {
    auto slash = path.find('/', start);
    // For the last segment slash is npos; the count is then huge and substr cuts it at the end.
    seg.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Ten events in three minutes per scope. Routes that return the same scope draw on one
  // allowance: password and username changes count together, as do making and deleting a token.
  auto rule = [](std::string scope) { return ChangeRule{std::move(scope), 10, 3min}; };
  if (seg.size() == 1 && (seg[0] == "password" || seg[0] == "username") && method == "PUT")
    return rule("api/v1/password");
  if (seg[0] == "api_tokens" && ((seg.size() == 1 && method == "POST") || (seg.size() == 2 && method == "DELETE")))
    return rule("api/v1/api_tokens");
  if (seg[0] == "authenticators") {
    if (seg.size() == 1 && method == "POST") return rule("api/v1/authenticators");
    // DELETE on "authenticators/secret" is left out, so "secret" isn't taken for an
    // authenticator's id.
    if (seg.size() == 2 && seg[1] != "secret" && method == "DELETE") return rule("api/v1/authenticators");
  }
  return std::nullopt;
}

http::Handler limitChanges(App& a, http::Handler next) {
  return [&a, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string_view path = r.path;
    // Seven is the length of "/api/v1"; the slash that follows stays and changeRule strips it.
    if (path.starts_with("/api/v1")) path.remove_prefix(7);
    if (auto rule = changeRule(r.method, path)) {
      ratelimit::Rule rl{rule->scope, rule->events, rule->window};
      if (!a.Limits->Allow(rl, ratelimit::ClientKey(r.ctx)))
        return api::Fail(w, r, ratelimit::Changes());
    }
    next(w, r);
  };
}

namespace {

struct apiVersion {
  std::string version, base_url;
};
// Lists the members for code that walks them by name; a field added to the struct must be added
// here too or that code won't see it.
BOOST_DESCRIBE_STRUCT(apiVersion, (), (version, base_url))

struct discovery {
  std::string app, version, min_shell_version;
  std::vector<apiVersion> api_versions;
};
BOOST_DESCRIBE_STRUCT(discovery, (), (app, version, min_shell_version, api_versions))

}  // namespace

http::Handler discover(App& a) {
  return [&a](http::ResponseWriter& w, http::Request&) {
    discovery d{"velmo", std::string(BuildVersion()), "0.0.0", {{"v1", a.Config.Origin + "/api/v1"}}};
    w.header().Set("Cache-Control", "max-age=300, public");
    api::JSON(w, 200, d);
  };
}

}  // namespace velmo::app
