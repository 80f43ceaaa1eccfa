// A migrated database, a service and a cookie-keeping browser for the
// package's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "api/context.hpp"
#include "api/recorder_test.hpp"
#include "auth/internal.hpp"
#include "clock/clock.hpp"
#include "secret/secret.hpp"
#include "testutil/testutil.hpp"

namespace velmo::auth::testing {

using api::testing::Recorder;

// The order of the members matters, since they are destroyed in reverse: the service goes before
// the database it was built on, and the database before the directory that holds its file.
struct Fixture {
  testutil::TempDir dir;
  std::unique_ptr<db::DB> db;
  // The handlers take their time from the database, which is given this clock, so moving it makes
  // things expire without waiting.
  std::shared_ptr<clock::Fake> clk = std::make_shared<clock::Fake>(SystemNow());
  std::unique_ptr<Service> s;
  secret::Sealer sealer = *secret::newSealer(std::string(32, 'k'));
  http::Mux pages;
  http::Handler api;

  explicit Fixture(std::string origin = "http://localhost:4000") {
    db = std::move(*db::DB::Open(dir / "velmo.db"));
    EXPECT_TRUE(db->Migrate(Context()));
    db->SetClock(clk);
    s = std::move(*Service::New(*db, std::move(origin), "", log::Logger()));
    s->Sealer = &sealer;
    s->Pages(pages);
    s->DesktopPages(pages);
    // The lambda below captures this plain pointer, so s must not be replaced while api is in use.
    Service* svc = s.get();
    api = s->API(s->Idempotent(api::RoutesWith([svc](const api::RouterOptions& o) {
      RegisterRoutes(o, Handlers{svc});
      // A plain creation operation that bearer tokens may call.
      o.Handle("POST", "/notes", [](http::ResponseWriter& w, http::Request& r) {
        // Static, so the count runs on across fixtures in one test process and a test can't assume
        // that ids start at 1. A body containing "fail" is refused before the count goes up.
        static int made = 0;
        auto body = api::Body(r);
        if (body && body->find("fail") != std::string::npos) return api::Fail(w, r, api::Error{422, "no", "No."});
        w.header().Set("Location", "/api/v1/notes/" + std::to_string(++made));
        api::JSON(w, 201, api::Single<int>{made});
      });
    })));
  }

  // Makes the owner (with a password when one is given).
  void owner(std::string password = "", std::string username = "ada") {
    // No password is stored as an empty digest, not as the hash of an empty string.
    std::string d = password.empty() ? "" : HashPassword(password);
    ASSERT_TRUE(db->Write(Context(), [&](db::Tx& tx) -> Status {
      Owner o;
      o.Name = "Ada Lovelace";
      o.Username = username;
      o.TimeZone = "London";
      o.PasswordDigest = d;
      return CreateOwner(tx, o);
    }));
  }

  // A full-access API token's plain text.
  std::string token(std::string name = "cli", std::string expiry = "never") {
    // Filled from inside the transaction. If creation fails, the test is marked as failed and the
    // caller gets an empty string.
    std::string plain;
    EXPECT_TRUE(db->Write(Context(), [&](db::Tx& tx) -> Status {
      plain = TRY(CreateToken(tx, name, expiry, "full")).Plain;
      return {};
    }));
    return plain;
  }
};

// A browser: keeps cookies between requests.
struct Browser {
  // A reference, so the fixture must outlive the browser. Several browsers can share one fixture,
  // each with its own jar.
  Fixture& f;
  std::map<std::string, std::string> jar;
  std::string ip = "127.0.0.1";
  std::string origin;  // sent as Origin when not empty
  // The raw Set-Cookie values of the latest response, for checks on attributes that the jar drops.
  std::vector<std::string> lastCookies;

  http::Request req(std::string method, std::string target, std::string body = {},
                    std::string type = "application/x-www-form-urlencoded") {
    http::Request r = api::testing::MakeRequest(std::move(method), std::move(target), std::move(body), body.empty() ? "" : type);
    // A page POST without a body still declares the form type. For an empty body call passes an
    // empty type, so API requests go without one.
    if (r.body == nullptr && r.method == "POST" && !type.empty()) r.header.Set("Content-Type", type);
    // The address is set here and in the context below, so changing ip makes the browser look like
    // another client in both places.
    r.remote_addr = ip + ":40000";
    r.host = "localhost:4000";
    r.ctx = api::WithClientIP(Context(), ip);
    std::string cookies;
    for (const auto& [k, v] : jar) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    if (!cookies.empty()) r.header.Set("Cookie", cookies);
    if (!origin.empty()) r.header.Set("Origin", origin);
    return r;
  }

  Recorder run(http::Request& r, bool isAPI) {
    Recorder w;
    if (isAPI)
      f.api(w, r);
    else
      f.pages.ServeHTTP(w, r);
    lastCookies = w.h.Values("Set-Cookie");
    for (const auto& c : lastCookies) {
      auto eq = c.find('='), semi = c.find(';');
      // For "csrf=abc; Path=/" eq is 4 and semi is 8, so the value is the 3 characters from 5.
      // Without a semicolon the length is huge and substr takes the rest.
      std::string name = c.substr(0, eq), value = c.substr(eq + 1, semi - eq - 1);
      // An empty value counts as a deletion, just like Max-Age=0.
      if (value.empty() || c.find("Max-Age=0") != std::string::npos)
        jar.erase(name);
      else
        jar[name] = value;
    }
    return w;
  }
  Recorder page(std::string method, std::string target, std::string body = {}) {
    auto r = req(std::move(method), std::move(target), std::move(body));
    return run(r, false);
  }
  Recorder call(std::string method, std::string target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = req(std::move(method), "/api/v1" + target, std::move(body), body.empty() ? "" : "application/json");
    // Applied last, so a test can override the headers that req has set.
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    return run(r, true);
  }
  // The form token of the pages (made on first use).
  std::string form() {
    // The setup page is tried only if the sign-in page set no cookie. If neither does, the result
    // is an empty string.
    if (!jar.contains("csrf")) page("GET", "/session/new");
    if (!jar.contains("csrf")) page("GET", "/setup");
    return jar["csrf"];
  }
};

// The CSRF token of the browser's session, from /me.
inline std::string sessionCSRF(Browser& b) {
  auto w = b.call("GET", "/me");
  auto at = w.body.find("\"csrf_token\":\"");
  if (at == std::string::npos) return "";
  // 14 is the length of the searched text including the value's opening quote, so at now points to
  // the first character of the token.
  at += 14;
  return w.body.substr(at, w.body.find('"', at) - at);
}

}  // namespace velmo::auth::testing
