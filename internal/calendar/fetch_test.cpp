/*
 * Checks address parsing, service lookup and validator cleaning with tables of inputs, then runs a
 * real Fetcher over loopback HTTP. FeedServer answers from a thread of its own: the request path
 * selects the answer, and the headers of the latest request are kept for a test to compare once
 * Fetch has returned. The failure tests pair short time-outs, refused hosts and closed ports with
 * the error code that each must give.
 */
#include "calendar/fetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "http/server.hpp"

namespace velmo::calendar {
namespace {

using namespace std::chrono;

// Scheme and host come back in lower case while path and query keep theirs, since a token there
// may be case-sensitive. The fragment is dropped, a port stays in text but not in host, and both
// webcal schemes become https.
TEST(FeedAddresses, CheckedAndNormalised) {
  struct Case {
    std::string in;
    std::string text, host, problem;
  };
  const std::string bad = "must be an https://, http:// or webcal:// address";
  const std::vector<Case> cases = {
      {" webcal://Cal.EXAMPLE:8443/Path/A.ics?Token=XyZ#frag ", "https://cal.example:8443/Path/A.ics?Token=XyZ",
       "cal.example", ""},
      {"WEBCALS://x.example/a", "https://x.example/a", "x.example", ""},
      {"HTTP://user:pw@x.example/a", "http://user:pw@x.example/a", "x.example", ""},
      {"https://[::1]:8080/a", "https://[::1]:8080/a", "::1", ""},
      {"", "", "", "can't be blank"},
      {"   ", "", "", "can't be blank"},
      {"https://x.example/" + std::string(2048 - 18, 'a'), "https://x.example/" + std::string(2048 - 18, 'a'),
       "x.example", ""},
      {"https://x.example/" + std::string(2049 - 18, 'a'), "", "", "is too long (maximum is 2048 characters)"},
      {"https://x.example/" + [] { std::string s; for (int i = 0; i < 2048 - 18; ++i) s += "é"; return s; }(), "", "", "?"},
      {"http:///nohost", "", "", bad},
      {"ftp://x.example/a", "", "", bad},
      {"mailto:a@x.example", "", "", bad},
      {"https://x.example/a b", "", "", bad},
      {"https://x.example/a\tb", "", "", bad},
      {"not a url", "", "", bad},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.in);
    if (c.problem == "?") {  // 2048 characters that are not ASCII pass the length check
      // Acceptance and any other message both satisfy this row; only the length message fails it.
      EXPECT_TRUE(!a || a.error() != "is too long (maximum is 2048 characters)") << c.in.substr(0, 40);
      continue;
    }
    if (!c.problem.empty()) {
      ASSERT_FALSE(a) << c.in;
      EXPECT_EQ(a.error(), c.problem) << c.in;
      continue;
    }
    // The streamed error() is evaluated only when the assertion fails, which matters because a
    // successful result holds no error to read.
    ASSERT_TRUE(a) << c.in << ": " << a.error();
    EXPECT_EQ(a->text, c.text);
    EXPECT_EQ(a->host, c.host);
  }
}

// A service matches its domain and the subdomains under it, in any letter case. "notgoogle.com"
// guards against a plain suffix match without the dot, and the name that merely starts with
// "icloud.com" against a prefix or substring match.
TEST(FeedAddresses, Sources) {
  struct Case {
    std::string host, want;
  };
  for (const auto& c : std::vector<Case>{{"google.com", "google"},
                                         {"calendar.Google.com", "google"},
                                         {"notgoogle.com", ""},
                                         {"outlook.office365.com", "outlook"},
                                         {"outlook.live.com", "outlook"},
                                         {"p01-caldav.icloud.com", "icloud"},
                                         {"icloud.com.evil.example", ""},
                                         {"cal.example", ""}})
    EXPECT_EQ(Source(c.host), c.want) << c.host;
}

// Outer spaces are trimmed and an inner tab is kept. At 101 characters the value becomes empty
// rather than being cut, as a shortened validator would never match. Control characters, U+0085,
// U+FFFD and bytes that are not UTF-8 also empty it. The literals are split before "b" because b
// is a hex digit and would otherwise extend the \x escape.
TEST(FeedAddresses, Validators) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{" \"abc\" ", "\"abc\""},
                                         {std::string(100, 'e'), std::string(100, 'e')},
                                         {std::string(101, 'e'), ""},
                                         {"a\x01" "b", ""},
                                         {"a\tb", "a\tb"},
                                         {"a\xC2\x85" "b", ""},
                                         {"a\xEF\xBF\xBD" "b", ""},
                                         {"a\xFF" "b", ""}})
    EXPECT_EQ(header(c.in), c.want) << c.in;
}

// A feed server on 127.0.0.1 whose answers the test sets.
struct FeedServer {
  http::Mux mux;
  std::unique_ptr<http::Server> srv;
  // Declared after srv, so it is destroyed, and thereby joined, before the server object that
  // Serve runs on.
  std::jthread thread;
  std::string addr;
  std::atomic<int> hits{0};
  std::string lastIfNoneMatch, lastIfModifiedSince, lastUserAgent, lastAccept;
  // Guards the four recorded header strings, which the handler writes on the server's side.
  std::mutex mu;
  FeedServer() {
    mux.Handle("/", [this](http::ResponseWriter& w, http::Request& r) {
      hits++;
      {
        std::lock_guard g(mu);
        lastIfNoneMatch = r.header.Get("If-None-Match");
        lastIfModifiedSince = r.header.Get("If-Modified-Since");
        lastUserAgent = r.header.Get("User-Agent");
        lastAccept = r.header.Get("Accept");
      }
      serve(w, r);
    });
    // Port 0 lets the system pick a free port, so tests can run side by side. Listening here
    // rather than on the thread means addr is known before the constructor returns.
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    addr = ln->Addr();
    srv = std::make_unique<http::Server>(http::ServerOptions{.handler = mux.AsHandler()});
    thread = std::jthread([this, l = *ln]() mutable { (void)srv->Serve(l); });
  }
  // Close comes before the members are destroyed because the jthread's destructor waits for Serve
  // to return.
  ~FeedServer() { srv->Close(); }
  std::string url(std::string_view path) const { return fmt::format("http://{}{}", addr, path); }

  void serve(http::ResponseWriter& w, http::Request& r) {
    const std::string& p = r.path;
    if (p == "/feed.ics") {
      // The 304 carries "v2" although the request sent "v1", so a test can tell that the returned
      // ETag came from the answer and was not echoed from the request.
      if (r.header.Get("If-None-Match") == "\"v1\"") {
        w.header().Set("ETag", "\"v2\"");
        w.WriteHeader(304);
        return;
      }
      w.header().Set("ETag", "\"v1\"");
      w.header().Set("Last-Modified", "Wed, 10 Mar 2027 10:00:00 GMT");
      (void)w.Write("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
      return;
    }
    if (p.starts_with("/status/")) {
      w.WriteHeader(std::stoi(p.substr(8)));
      (void)w.Write("no");
      return;
    }
    if (p.starts_with("/size/")) {
      std::size_t n = std::stoul(p.substr(6));
      std::string chunk(1 << 20, 'x');
      w.header().Set("Content-Type", "text/calendar");
      // The last write is cut to what remains: 20 MiB plus one byte goes out as twenty full chunks
      // and one single byte. A failed write ends the loop, as when the client hangs up at its cap.
      for (std::size_t sent = 0; sent < n; sent += chunk.size())
        if (!w.Write(std::string_view(chunk).substr(0, std::min(chunk.size(), n - sent)))) return;
      return;
    }
    if (p.starts_with("/hop/")) {  // /hop/N redirects N more times, then serves the feed
      int n = std::stoi(p.substr(5));
      // /hop/4 goes to 3, 2, 1, 0 and then /feed.ics, which is five redirects: /hop/N costs N + 1
      // in all.
      return http::Redirect(w, r, n == 0 ? "/feed.ics" : fmt::format("/hop/{}", n - 1), 302);
    }
    if (p == "/to-ftp") return http::Redirect(w, r, "ftp://127.0.0.1/x", 302);
    if (p == "/to-metadata") return http::Redirect(w, r, "http://169.254.169.254/latest/meta-data/", 302);
    if (p == "/trickle") {
      // Twenty flushed bytes, 200 ms apart, last about four seconds. Data keeps arriving
      // throughout, so a limit on idle time would not stop it; only one on the whole request does.
      for (int i = 0; i < 20; ++i) {
        if (!w.Write("B") || !w.Flush()) return;
        std::this_thread::sleep_for(milliseconds(200));
      }
      return;
    }
    if (p == "/dirty-etag") {
      w.header().Set("ETag", "\"a\x01z\"");
      (void)w.Write("x");
      return;
    }
    w.WriteHeader(404);
  }
};

TEST(FeedFetch, AnswersAndTheirCodes) {
  FeedServer s;
  Fetcher f(seconds(5), seconds(60));  // the 20 MiB answers are slow in a loaded sanitizer build
  auto ok = f.Fetch({}, s.url("/feed.ics"), "", "");
  ASSERT_TRUE(ok) << ok.error().Code;
  EXPECT_FALSE(ok->NotModified);
  EXPECT_EQ(ok->Body, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(ok->ETag, "\"v1\"");
  EXPECT_EQ(ok->LastModified, "Wed, 10 Mar 2027 10:00:00 GMT");
  EXPECT_TRUE(s.lastUserAgent.starts_with("Velmo/")) << s.lastUserAgent;
  EXPECT_EQ(s.lastAccept, "text/calendar, */*;q=0.5");
  EXPECT_EQ(s.lastIfNoneMatch, "");

  // Both validators are sent, and the server answers 304 on the ETag alone.
  auto again = f.Fetch({}, s.url("/feed.ics"), "\"v1\"", "Wed, 10 Mar 2027 10:00:00 GMT");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->NotModified);
  EXPECT_EQ(again->ETag, "\"v2\"");
  EXPECT_EQ(s.lastIfModifiedSince, "Wed, 10 Mar 2027 10:00:00 GMT");

  auto dirty = f.Fetch({}, s.url("/dirty-etag"), "", "");
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->ETag, "");

  struct Case {
    std::string path;
    FetchError want;
  };
  // These requests carry no validators, so /status/304 is an answer nobody asked for and counts as
  // denied. /hop/5 takes six redirects, one past the limit. The two refused redirects show that
  // the scheme and address checks apply to each target and not just to the first address. Status
  // stays 0 where the failure is not the final answer's own status.
  const std::vector<Case> cases = {
      {"/status/304", {"denied", 304}},       {"/status/404", {"not_found", 404}},
      {"/status/410", {"not_found", 410}},    {"/status/403", {"denied", 403}},
      {"/status/500", {"server_error", 500}}, {"/status/503", {"server_error", 503}},
      {"/hop/5", {"server_error", 0}},        {"/to-ftp", {"refused_address", 0}},
      {"/to-metadata", {"refused_address", 0}},
      {"/size/" + std::to_string(kMaxBody + 1), {"too_big", 0}},
  };
  for (const auto& c : cases) {
    auto got = f.Fetch({}, s.url(c.path), "", "");
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Code, c.want.Code) << c.path;
    EXPECT_EQ(got.error().Status, c.want.Status) << c.path;
  }
  auto hops = f.Fetch({}, s.url("/hop/4"), "", "");  // five redirects are followed
  ASSERT_TRUE(hops) << hops.error().Code;
  // A body of exactly kMaxBody passes while the row above with one byte more is too_big, which
  // fixes the limit as inclusive.
  auto exact = f.Fetch({}, s.url("/size/" + std::to_string(kMaxBody)), "", "");
  ASSERT_TRUE(exact) << exact.error().Code;
  EXPECT_EQ(exact->Body.size(), kMaxBody);
}

TEST(FeedFetch, RefusedAddressesAreNeverConnectedTo) {
  Fetcher f(seconds(2), seconds(5));
  for (std::string host : {"169.254.169.254", "[::ffff:169.254.169.254]", "[64:ff9b::a9fe:a9fe]",
                           "100.100.100.200", "[fd00:ec2::254]", "224.0.0.1", "0.0.0.0"}) {
    auto got = f.Fetch({}, "http://" + host + "/x.ics", "", "");
    ASSERT_FALSE(got) << host;
    EXPECT_EQ(got.error().Code, "refused_address") << host;
  }
  EXPECT_EQ(f.Fetch({}, "ftp://x.example/a", "", "").error(), (FetchError{"refused_address", 0}));
}

TEST(FeedFetch, TransportFailures) {
  FeedServer s;
  {
    // The trickle needs about four seconds, so finishing within three proves that the 800 ms limit
    // cut the body short.
    Fetcher quick(seconds(2), milliseconds(800));
    auto t0 = steady_clock::now();
    auto slow = quick.Fetch({}, s.url("/trickle"), "", "");
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().Code, "timed_out");
    EXPECT_LT(steady_clock::now() - t0, seconds(3));
  }
  {
    Fetcher f(seconds(2), seconds(10));
    // Here the fetcher would allow ten seconds, so the caller's 500 ms deadline is what ends the
    // fetch, and it must map to the same code.
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(500));
    auto cancelled = f.Fetch(ctx, s.url("/trickle"), "", "");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().Code, "timed_out");
  }
  Fetcher f(seconds(2), seconds(5));
  // TLS spoken to a plain HTTP server.
  EXPECT_EQ(f.Fetch({}, "https://" + s.addr + "/feed.ics", "", "").error().Code, "tls");
  // A port where nothing listens.
  auto closed = http::Listen("tcp", "127.0.0.1:0");
  std::string gone = closed->Addr();
  // The right side is evaluated first, so the new listener gets another port while the old one is
  // still held. The assignment then releases the old port, and nothing listens at gone.
  closed = http::Listen("tcp", "127.0.0.1:0");  // the first listener is closed
  EXPECT_EQ(f.Fetch({}, "http://" + gone + "/x", "", "").error().Code, "unreachable");
  // A name for loopback is allowed.
  auto port = s.addr.substr(s.addr.rfind(':') + 1);
  EXPECT_TRUE(f.Fetch({}, "http://localhost:" + port + "/feed.ics", "", ""));

  // The server is up and would answer, so "unreachable" can only come from the Offline flag.
  Fetcher offline(seconds(1), seconds(1));
  offline.Offline = true;
  EXPECT_EQ(offline.Fetch({}, s.url("/feed.ics"), "", "").error().Code, "unreachable");
  auto relaxed = offline.Relaxed(hours(1));
  EXPECT_TRUE(relaxed->Offline);
  EXPECT_EQ(relaxed->Whole(), hours(1));
}

}  // namespace
}  // namespace velmo::calendar
