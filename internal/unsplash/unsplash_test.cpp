/*
 * Runs Service against a local HTTP server that plays both the relay and the image host, with a
 * token source that hands out numbered tokens. Each test sets the relay's answer, calls Service
 * and checks the result along with what the server or the token source recorded. The answer can be
 * changed between calls because the handler looks up relay on each request.
 */
#include "unsplash/unsplash.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/errors.hpp"
#include "http/server.hpp"

namespace velmo::unsplash {
namespace {

// Each call of Token gives a new value, tok1, tok2 and so on, so a test can see which request used
// which token. Unreachable is always false, which sends failures down apiError's other paths.
struct FakeTokens : Tokens {
  int issued = 0;
  std::vector<std::string> refused;
  Result<std::string> Token(const Context&) override { return "tok" + std::to_string(++issued); }
  void Refused(const std::string& t) override { refused.push_back(t); }
  bool Unreachable(const Error&) const override { return false; }
};

// A relay and image host on 127.0.0.1 whose answers the test sets.
struct Fake {
  http::Mux mux;
  std::unique_ptr<http::Server> srv;
  std::jthread thread;
  std::string addr;
  // Has to be set before the first relay request, since calling an empty std::function throws.
  std::function<void(http::ResponseWriter&, http::Request&)> relay;
  std::vector<std::string> auths;
  Fake() {
    mux.Handle("/v1/", [this](http::ResponseWriter& w, http::Request& r) {
      auths.push_back(r.header.Get("Authorization"));
      relay(w, r);
    });
    mux.Handle("GET /img/{name}", [](http::ResponseWriter& w, http::Request& r) {
      // Points at a host other than ImageHost, so Fetch has to refuse it without requesting it.
      if (r.PathValue("name") == "moved") return http::Redirect(w, r, "https://elsewhere.example/x.jpg", 302);
      (void)w.Write("JPEGBYTES");
    });
    // Port 0 lets the system pick a free port; addr then holds the real one.
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    addr = ln->Addr();
    srv = std::make_unique<http::Server>(http::ServerOptions{.handler = mux.AsHandler()});
    thread = std::jthread([this, l = *ln]() mutable { (void)srv->Serve(l); });
  }
  // Close comes before the members are destroyed, because the jthread's destructor waits for Serve
  // to return.
  ~Fake() { srv->Close(); }
};

void Reply(http::ResponseWriter& w, int status, std::string body, std::string retry = "") {
  w.header().Set("Content-Type", "application/json");
  if (!retry.empty()) w.header().Set("Retry-After", retry);
  w.WriteHeader(status);
  (void)w.Write(body);
}

TEST(Service, SearchRetriesARefusedTokenOnce) {
  Fake fake;
  FakeTokens tokens;
  // The extra slash checks that Client trims it; otherwise the target compared below would start
  // with two.
  Service s(&tokens, log::Logger(), "http://" + fake.addr + "/");
  int calls = 0;
  std::string target;
  fake.relay = [&](http::ResponseWriter& w, http::Request& r) {
    target = r.target;
    if (++calls == 1) return Reply(w, 401, R"({"error":{"code":"unauthorized","message":"no"}})");
    Reply(w, 200, R"({"page":1,"total":3,"total_pages":200,"results":[{"id":"a1","alt":"x","width":4,"height":3,"color":"#fff","blur_hash":null,
      "urls":{"thumb":"t","small":"s","regular":"r"},"photographer":{"name":"Ann","url":"https://unsplash.com/@ann"},"unsplash_url":"https://unsplash.com/photos/a1"}]})");
  };
  auto r = s.Search({}, "red fox", 2);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(target, "/v1/search?page=2&query=red+fox");
  EXPECT_EQ(fake.auths, (std::vector<std::string>{"Bearer tok1", "Bearer tok2"}));
  EXPECT_EQ(tokens.refused, std::vector<std::string>{"tok1"});
  ASSERT_EQ(r->results.size(), 1u);
  EXPECT_EQ(r->results[0].small, "s");
  EXPECT_FALSE(r->results[0].blur_hash);

  // The body has no error object, so the status and the header alone must lead to the rate-limit
  // error.
  fake.relay = [&](http::ResponseWriter& w, http::Request&) { Reply(w, 429, "{}", "30"); };
  auto limited = s.Search({}, "fox", 1);
  ASSERT_FALSE(limited);
  auto e = api::AsError(limited.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, 429);
  EXPECT_EQ(e->Header.Get("Retry-After"), "30");

  // 201 is a success in HTTP but not to the relay client, which accepts only 200.
  fake.relay = [&](http::ResponseWriter& w, http::Request&) { Reply(w, 201, "{}"); };
  EXPECT_EQ(api::AsError(s.Search({}, "fox", 1).error())->Code, "kivo_unreachable");
}

TEST(Service, FetchChecksTheImageAddress) {
  Fake fake;
  FakeTokens tokens;
  Service s(&tokens, log::Logger(), "http://" + fake.addr);
  s.ImageScheme = "http";
  // Includes the port, as the address check compares host and port together.
  s.ImageHost = fake.addr;
  std::string url;
  fake.relay = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.target == "/v1/photos/gone/download") return Reply(w, 404, "{}");
    Reply(w, 200, R"({"id":"a1","url":")" + url + R"(","photographer":{"name":"Ann","url":"u"},"unsplash_url":"p"})");
  };
  // The handler captured url by reference, so each assignment changes the next answer.
  url = "http://" + fake.addr + "/img/ok";
  auto f = s.Fetch({}, "a1");
  ASSERT_TRUE(f) << f.error().Text();
  char buf[64];
  auto n = f->first->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "JPEGBYTES");
  EXPECT_EQ(f->second.Name, "Ann");

  EXPECT_TRUE(s.Fetch({}, "gone").error().Is(ErrNoSuchPhoto()));
  // The first two are refused before any image request; the third passes the first check and fails
  // at its redirect.
  for (std::string bad : std::vector<std::string>{"http://user@" + fake.addr + "/img/ok", "http://other.example/img/ok", "http://" + fake.addr + "/img/moved"}) {
    url = bad;
    auto r = s.Fetch({}, "a1");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(api::AsError(r.error())->Code, "kivo_unreachable") << bad;
  }
}

}  // namespace
}  // namespace velmo::unsplash
