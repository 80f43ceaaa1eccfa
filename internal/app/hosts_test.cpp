/*
 * Checks the host rules, the request helpers and the compression of answers. Most tests call plain
 * functions on hand-made requests or strings and need no server. The compression test at the end
 * does open connections: it serves one handler first over HTTP/1.1 and then over TLS with HTTP/2,
 * and the query string tells that handler which size, type and status to answer with.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/hosts.hpp"
#include "app/limits.hpp"
#include "app/middleware.hpp"
#include "app/preload.hpp"

namespace velmo::app {
namespace {

// Sets path and target to the same text and adds no headers, so the request counts as one that
// came directly, without a proxy.
http::Request Req(std::string host, std::string path = "/") {
  http::Request r;
  r.method = "GET";
  r.host = std::move(host);
  r.path = r.target = std::move(path);
  return r;
}

TEST(Hosts, LoopbackServerAnswersItsNames) {
  HostSet hosts = allowedHosts("http://localhost:4000", "127.0.0.1:4000");
  for (auto h : {"localhost:4000", "127.0.0.1:4000", "[::1]:4000", "LOCALHOST"}) EXPECT_TRUE(hostAllowed(Req(h), hosts)) << h;
  EXPECT_FALSE(hostAllowed(Req("evil.example:4000"), hosts));
  // The liveness path is answered before the host is looked at.
  EXPECT_TRUE(hostAllowed(Req("evil.example", "/up"), hosts));

  auto fwd = Req("localhost:4000");
  // Only the last name counts, so an allowed name earlier in the list doesn't help.
  fwd.header.Add("X-Forwarded-Host", "localhost, evil.example");
  EXPECT_FALSE(hostAllowed(fwd, hosts));
  auto trailing = Req("localhost:4000");
  // The trailing comma leaves an empty last name, which is treated as none, so the Host alone
  // decides.
  trailing.header.Add("X-Forwarded-Host", "evil.example,");
  EXPECT_TRUE(hostAllowed(trailing, hosts));
}

TEST(Hosts, ExposedServerAnswersOnlyItsOrigin) {
  HostSet hosts = allowedHosts("https://velmo.example.org", "0.0.0.0:443");
  EXPECT_EQ(hosts, HostSet{"velmo.example.org"});
  EXPECT_EQ(originHost("https://Velmo.Example.org:8443/x"), "velmo.example.org");
  EXPECT_EQ(originHost("not a url"), "");
}

TEST(Hosts, RequestOriginFollowsTheNameUsedOnLoopback) {
  HostSet hosts = allowedHosts("http://localhost:4000", "127.0.0.1:4000");
  std::string oh = originHost("http://localhost:4000");
  // The name is allowed, differs from the origin's host, and no forwarding header is present, so
  // the request's own name and port are used.
  EXPECT_EQ(requestOrigin(Req("127.0.0.1:4000"), "http://localhost:4000", oh, hosts), "http://127.0.0.1:4000");
  auto proxied = Req("127.0.0.1:4000");
  // A single forwarding header is enough to go back to the configured origin, whatever its value.
  proxied.header.Add("X-Forwarded-Proto", "https");
  EXPECT_EQ(requestOrigin(proxied, "http://localhost:4000", oh, hosts), "http://localhost:4000");
  EXPECT_EQ(requestOrigin(Req("localhost:4000"), "http://localhost:4000", oh, hosts), "http://localhost:4000");
}

TEST(Hosts, DefaultOrigin) {
  // Loopback addresses of both families become localhost, other IPv6 addresses keep their
  // brackets, and text that can't be split into host and port just gets the scheme in front.
  std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:4000", "http://localhost:4000"},
      {"[::1]:4000", "http://localhost:4000"},
      {"[fe80::1]:80", "http://[fe80::1]:80"},
      {"10.0.0.2:8080", "http://10.0.0.2:8080"},
      {"nonsense", "http://nonsense"},
  };
  for (auto [addr, want] : cases) EXPECT_EQ(DefaultOrigin(addr), want) << addr;
}

TEST(Middleware, RequestIDs) {
  EXPECT_TRUE(validRequestID("abc-123_x.y"));
  EXPECT_FALSE(validRequestID(std::string(201, 'a')));
  EXPECT_FALSE(validRequestID("a b"));
  EXPECT_FALSE(validRequestID("a/b"));
  std::string id = newRequestID();
  // 32 hex digits stand for 16 bytes.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Middleware, RequestIDsDifferAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<std::string>> drawn(kThreads);
  {
    // A jthread joins when destroyed, so the end of this block waits for all eight before `drawn`
    // is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&drawn, t] {
        for (int i = 0; i < kEach; ++i) drawn[t].push_back(newRequestID());
      });
  }
  std::set<std::string> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  // A set drops duplicates, so one repeated ID among the 16000 would make it smaller.
  EXPECT_EQ(all.size(), std::size_t(kThreads * kEach));
}

TEST(Middleware, LogPathRedactsFileTokens) {
  // Only the token segment is replaced; the variant after it stays readable in the log.
  EXPECT_EQ(logPath("/files/TOKEN/thumb"), "/files/[redacted]/thumb");
  EXPECT_EQ(logPath("/files/TOKEN"), "/files/[redacted]");
  EXPECT_EQ(logPath("/api/v1/tasks"), "/api/v1/tasks");
}

TEST(Middleware, ChangeRules) {
  // The rows show that a trailing slash is accepted, that password and username share one scope,
  // and that the word "secret" in place of an authenticator's ID matches no rule.
  struct Case {
    const char* method;
    const char* path;
    const char* scope;  // null: no rule
  } cases[] = {
      {"PUT", "/password", "api/v1/password"},
      {"PUT", "/username/", "api/v1/password"},
      {"POST", "/api_tokens", "api/v1/api_tokens"},
      {"DELETE", "/api_tokens/abc", "api/v1/api_tokens"},
      {"PATCH", "/api_tokens/abc", nullptr},
      {"POST", "/authenticators", "api/v1/authenticators"},
      {"DELETE", "/authenticators/abc", "api/v1/authenticators"},
      {"POST", "/authenticators/secret", nullptr},
      {"DELETE", "/authenticators/secret", nullptr},
      {"GET", "/password", nullptr},
  };
  for (const auto& c : cases) {
    auto rule = changeRule(c.method, c.path);
    if (!c.scope) {
      EXPECT_FALSE(rule) << c.method << " " << c.path;
      // The checks below read through the rule, which these rows don't have.
      continue;
    }
    ASSERT_TRUE(rule) << c.method << " " << c.path;
    EXPECT_EQ(rule->scope, c.scope);
    EXPECT_EQ(rule->events, 10);
  }
}

TEST(Limits, Squeeze) {
  // A run of slashes shrinks to one, but a trailing slash is kept.
  EXPECT_EQ(squeeze("/api/v1//uploads/"), "/api/v1/uploads/");
  EXPECT_EQ(squeeze("///"), "/");
}

TEST(Preload, KeySortsTheQuery) {
  // Parameters are ordered by name, so two queries that differ only in order share a key.
  EXPECT_EQ(preloadKey("/api/v1/documents?unsorted=true&limit=1&count=true"),
            "/api/v1/documents?count=true&limit=1&unsorted=true");
  EXPECT_EQ(preloadKey("/api/v1/me"), "/api/v1/me");
}

}  // namespace
}  // namespace velmo::app

#include "http/testclient.hpp"
#include "http/tlsclient.hpp"

namespace velmo::app {
namespace {

TEST(Limits, CompressesLargeJsonAnswersOnly) {
  auto h = compress([](http::ResponseWriter& w, http::Request& r) {
    // std::stoul throws on empty text, so each target has to name n, even those that answer with a
    // status alone.
    std::size_t n = std::stoul(r.Query().Get("n"));
    w.header().Set("Content-Type", r.Query().Get("type"));
    w.header().Set("ETag", "\"abc\"");
    if (r.Query().Has("status")) return w.WriteHeader(std::stoi(r.Query().Get("status")));
    (void)w.Write(std::string(n, 'x'));
  });
  http::testing::Running srv(h);
  auto get = [&](std::string target, std::string extra = "Accept-Encoding: gzip\r\n") {
    http::testing::Client c(srv.addr());
    c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Connection: close\r\n\r\n");
    return c.Read();
  };
  // 1023 and 1024 stand on either side of the size threshold. The escaped "%3B%20" decodes to ";
  // ", which checks that parameters after the media type don't matter.
  struct Case {
    std::string target, extra;
    bool gzip;
  } cases[] = {
      {"/?n=1023&type=application/json", "Accept-Encoding: gzip\r\n", false},
      {"/?n=1024&type=application/json", "Accept-Encoding: gzip\r\n", true},
      {"/?n=5000&type=text/html%3B%20charset=utf-8", "Accept-Encoding: gzip\r\n", true},
      {"/?n=5000&type=text/javascript", "Accept-Encoding: gzip\r\n", false},
      {"/?n=5000&type=application/json", "Accept-Encoding: gzip;q=0\r\n", false},
      {"/?n=5000&type=application/json", "Accept-Encoding: gzip\r\nRange: bytes=0-1\r\n", false},
      {"/?n=0&type=application/json&status=304", "Accept-Encoding: gzip\r\n", false},
  };
  for (const auto& c : cases) {
    auto res = get(c.target, c.extra);
    EXPECT_EQ(res.header.Get("Content-Encoding") == "gzip", c.gzip) << c.target << " " << c.extra;
    if (c.gzip) {
      // A strong tag promises identical bytes, which no longer holds once the body is compressed,
      // so the tag turns weak.
      EXPECT_EQ(res.header.Get("ETag"), "W/\"abc\"");
      EXPECT_FALSE(res.header.Has("Content-Length")) << c.target;  // sent as it is compressed
      // A gzip header and trailer take 18 bytes together, so a longer body must hold compressed
      // data.
      EXPECT_GT(res.body.size(), 18u);
    }
    if (!c.extra.contains("q=0") && !c.extra.contains("Range")) {
      EXPECT_EQ(res.header.Get("Vary"), "Accept-Encoding") << c.target;
    }
  }

  // Over HTTP/2 too.
  http::testing::RunningTLS tls(h);
  http::testing::H2Client c(tls.addr());
  ASSERT_TRUE(c.Preface());
  // HTTP/2 field names are lower case on the wire, hence the spelling here and in the lookups.
  auto res = c.Get(1, "/?n=1024&type=application/json", {{"accept-encoding", "gzip"}});
  EXPECT_EQ(res.header.Get("content-encoding"), "gzip");
  EXPECT_EQ(res.header.Get("etag"), "W/\"abc\"");
  EXPECT_FALSE(res.header.Has("content-length"));
}

}  // namespace
}  // namespace velmo::app
