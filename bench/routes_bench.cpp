// The cost of routing and binding one API request: the /api/v1 router of
// the facade (identifier check, method-and-path match, parameter binding
// and the call), measured with a facade that does nothing. A request is
// copied fresh for every run, since routing writes into it; BM_CopyRequest
// is that copy alone. BM_Bind* time the binders without the match.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/routes.gen.hpp"
#include "api/routes_recorder.gen.hpp"

namespace {

using namespace velmo;

struct NullWriter : http::ResponseWriter {
  http::Header h;
  int status = 0;
  http::Header& header() override { return h; }
  void WriteHeader(int s) override { status = s; }
  Status Write(std::string_view) override { return {}; }
  Status Flush() override { return {}; }
};

http::Request Make(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  r.path = http::Unescape(r.raw_path, false).value();
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.header.Set("Host", "localhost");
  r.header.Set("Accept", "application/json");
  return r;
}

// Every operation with its path parameters filled ("12" for integers).
std::vector<http::Request> EveryOperation() {
  std::vector<http::Request> out;
  for (const auto& op : api::kOperations) {
    std::string path = "/api/v1" + std::string(op.path);
    for (std::size_t at; (at = path.find('{')) != std::string::npos;) {
      auto end = path.find('}', at);
      std::string name = path.substr(at + 1, end - at - 1);
      bool integer = std::string(op.params).find("{" + name + ":int}") != std::string::npos;
      path.replace(at, end - at + 1, integer ? "12" : "01arz3ndektsv4rrffq69g5fav");
    }
    out.push_back(Make(std::string(op.method), path));
  }
  return out;
}

struct Fixture {
  api::testing::DiscardingServer facade;
  http::Handler api = api::Routes(facade);
};

Fixture& F() {
  static Fixture f;
  return f;
}

void Run(benchmark::State& state, const http::Request& proto) {
  auto& f = F();
  NullWriter w;
  for (auto _ : state) {
    http::Request r = proto;
    f.api(w, r);
    benchmark::DoNotOptimize(w.status);
  }
  if (w.status != 204 && w.status != 404) state.SkipWithError("unexpected status");
}

void BM_CopyRequest(benchmark::State& state) {
  auto proto = Make("GET", "/api/v1/tasks?limit=25&view=today");
  for (auto _ : state) {
    http::Request r = proto;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CopyRequest);

// The first route of the table, and the last one (with a path parameter
// and a header).
void BM_FirstRoute(benchmark::State& state) { Run(state, Make("GET", "/api/v1/me")); }
BENCHMARK(BM_FirstRoute);

void BM_LastRoute(benchmark::State& state) {
  auto r = Make("POST", "/api/v1/ai_tasks/note_titles/backfill");
  r.header.Set("Idempotency-Key", "k-1");
  Run(state, r);
}
BENCHMARK(BM_LastRoute);

// A task listing with seven query parameters, two of them identifiers.
void BM_ListTasks(benchmark::State& state) {
  Run(state, Make("GET",
                  "/api/v1/tasks?view=today&project_id=01arz3ndektsv4rrffq69g5fav&person_id=01arz3ndektsv4rrffq69g5faw"
                  "&order=deadline&direction=asc&updated_since=2026-10-01T09:30:00Z&limit=50"));
}
BENCHMARK(BM_ListTasks);

// A path that no route matches: the catch-all's 404.
void BM_NoRoute(benchmark::State& state) { Run(state, Make("GET", "/api/v1/nothing/here")); }
BENCHMARK(BM_NoRoute);

// All 249 operations in turn; the time is per request.
void BM_EveryOperation(benchmark::State& state) {
  auto all = EveryOperation();
  auto& f = F();
  NullWriter w;
  std::size_t i = 0;
  for (auto _ : state) {
    http::Request r = all[i];
    f.api(w, r);
    benchmark::DoNotOptimize(w.status);
    if (++i == all.size()) i = 0;
  }
}
BENCHMARK(BM_EveryOperation);

// Binding alone: the binders called directly with the router's path
// values already set, without matching.
void Bind(benchmark::State& state, http::Request proto,
          void (api::ServerInterfaceWrapper::*binder)(http::ResponseWriter&, http::Request&) const) {
  api::testing::DiscardingServer facade;
  api::ServerInterfaceWrapper wrapper{&facade, {}, [](http::ResponseWriter&, http::Request&, const Error&) {}};
  NullWriter w;
  for (auto _ : state) {
    http::Request r = proto;
    (wrapper.*binder)(w, r);
    benchmark::DoNotOptimize(w.status);
  }
}

void BM_BindListTasks(benchmark::State& state) {
  Bind(state,
       Make("GET",
            "/api/v1/tasks?view=today&project_id=01arz3ndektsv4rrffq69g5fav&person_id=01arz3ndektsv4rrffq69g5faw"
            "&order=deadline&direction=asc&updated_since=2026-10-01T09:30:00Z&limit=50"),
       &api::ServerInterfaceWrapper::ListTasks);
}
BENCHMARK(BM_BindListTasks);

void BM_BindBriefingPoint(benchmark::State& state) {
  auto r = Make("POST", "/api/v1/briefings/01arz3ndektsv4rrffq69g5fav/points/12/restore");
  r.SetPathValue("id", "01arz3ndektsv4rrffq69g5fav");
  r.SetPathValue("point_id", "12");
  r.header.Set("Idempotency-Key", "k-1");
  Bind(state, r, &api::ServerInterfaceWrapper::RestoreBriefingPoint);
}
BENCHMARK(BM_BindBriefingPoint);

}  // namespace

BENCHMARK_MAIN();
