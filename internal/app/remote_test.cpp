#include <gtest/gtest.h>

#include "api/context.hpp"
#include "api/recorder_test.hpp"
#include "app/app.hpp"

namespace velmo::app {
namespace {

// Relayed requests reach only the API and signed file links, never with a
// cookie, and under an origin no real page has.
TEST(Remote, TheRelayedChainServesTheAPIAndFilesOnly) {
  App a;
  a.Config.Origin = "http://localhost:4000";
  std::string seen;
  // Set before requests are sent; the chain holds the App by reference and calls whatever a.api is
  // at that time.
  a.api = [&](http::ResponseWriter& w, http::Request& r) {
    seen = fmt::format("api {} cookie={} origin={}", r.path, r.header.Has("Cookie"), api::Origin(r.ctx));
    w.WriteHeader(204);
  };
  auto files = [&](http::ResponseWriter& w, http::Request& r) {
    seen = fmt::format("file {} {}", r.PathValue("token"), r.PathValue("variant"));
    w.WriteHeader(200);
  };
  http::Handler h = remoteHandler(a, files);
  struct Case {
    std::string method, target;
    int status;
    std::string seen;
  } cases[] = {
      {"GET", "/api/v1/me", 204, "api /api/v1/me cookie=false origin=https://relayed.velmo.invalid"},
      {"POST", "/api/v1/tasks", 204, "api /api/v1/tasks cookie=false origin=https://relayed.velmo.invalid"},
      {"GET", "/files/tok/thumb", 200, "file tok thumb"},
      {"POST", "/files/tok/thumb", 405, ""},
      {"GET", "/", 404, ""},
      {"GET", "/up", 404, ""},
      {"GET", "/help/", 404, ""},
      {"GET", "/setup", 404, ""},
      {"GET", "/mcp", 404, ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so an empty expectation proves that neither handler ran.
    seen.clear();
    api::testing::Recorder w;
    auto r = api::testing::MakeRequest(c.method, c.target, "", "");
    r.header.Add("Cookie", "velmo_session=abc");
    // A second Cookie header checks that every value is removed, not just the first.
    r.header.Add("Cookie", "other=1");
    r.remote_addr = "remote-device-3";
    h(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(seen, c.seen) << c.method << " " << c.target;
    // Holds for the 404 and 405 answers too, because observe wraps the route table.
    EXPECT_FALSE(w.h.Get("X-Request-Id").empty()) << c.target;
  }
}

}  // namespace
}  // namespace velmo::app
