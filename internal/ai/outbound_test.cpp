/*
 * Drives Outbound against a FakeProvider on the loopback interface and checks the sentence each
 * failure ends in. A test sets the fake's handler to shape the answer, calls Chat, Models or
 * request, and turns the Result into one comparable string with failure(). Where no traffic may
 * happen, the fake's connection count is the proof. The text helpers scrub, waited, Reason and
 * cleanUTF8 run directly on inputs and wanted results, and the address guard is also called with
 * socket addresses built by hand.
 */
#include "ai/outbound.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "ai/fake_provider_test.hpp"
#include "testutil/network.hpp"

namespace velmo::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;
using testing::JSONReply;
using testing::failure;

// A success becomes "succeeded" and a failure of another sort gets a prefix, so a comparison with
// a provider message fails in both cases and prints what came back instead.
template <class T>
std::string failure(const Result<T>& r) {
  if (r) return "succeeded";
  const auto* pe = AsProviderError(r.error());
  return pe ? pe->Message : "not a provider error: " + r.error().Text();
}

TEST(Outbound, AddressesThatAreNoHTTPURLFailBeforeAnyConnection) {
  Outbound o(5s, 90s);
  // The entries break different rules: a scheme other than http or https, an empty host, no
  // scheme, no text, an address without an authority, and 100 KiB of one letter. All must give the
  // same sentence; the failure output shows at most 40 characters of the address.
  for (std::string url : std::vector<std::string>{"ftp://example.test/v1", "http:///v1", "not a url", "", "mailto:me@example.test",
                          std::string(100 * 1024, 'k')}) {
    auto r = o.Chat({}, "openai_compatible", url, "k", Chat{.Model = "m", .Prompt = "p"});
    EXPECT_EQ(failure(r), "Velmo couldn't connect to the provider because its URL isn't valid") << url.substr(0, 40);
  }
}

TEST(Outbound, OfflineNamesTheDisplayAddressAndOpensNoConnection) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  o.Offline = true;
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://models.example.test/v1", "Velmo couldn't connect to models.example.test:443"},
      {"http://models.example.test/v1", "Velmo couldn't connect to models.example.test:80"},
      {fake.URL("/v1"), "Velmo couldn't connect to 127.0.0.1:" + fake.URL().substr(17)},
  };
  // An address without a port is shown with its scheme's default, 443 or 80, and the path is
  // dropped. The third address belongs to a fake that could answer, which gives the count of zero
  // connections below its meaning.
  for (const auto& c : cases) {
    EXPECT_EQ(failure(o.Chat({}, "openai_compatible", c.url, "", Chat{.Model = "m", .Prompt = "p"})), c.want);
    EXPECT_EQ(failure(o.Chat({}, "anthropic", c.url, "k", Chat{.Model = "m", .Prompt = "p"})), c.want);
  }
  EXPECT_EQ(fake.Connections(), 0);
}

TEST(Outbound, StatusesAndBodiesBecomeTheirMessages) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  // White space in a provider's message is squeezed, and 250 letters are cut to 197 plus three
  // dots, 200 in all. An HTML body adds nothing to its status. With status 200, 100,000 nested
  // arrays must end as a failure and not exhaust the stack. Five MiB of blanks is within the size
  // limit and fails as JSON, while 50 MiB fails for its size.
  struct Case {
    FakeReply reply;
    std::string want;
  } cases[] = {
      {JSONReply(400, R"({"error":"bad   thing\nhere"})"), "HTTP 400: bad thing here"},
      {JSONReply(500, "<html><body>oops</body></html>"), "HTTP 500"},
      {JSONReply(302, ""), "HTTP 302"},
      {JSONReply(418, R"({"error":{"message":")" + std::string(250, 'x') + R"("}})"),
       "HTTP 418: " + std::string(197, 'x') + "..."},
      {JSONReply(200, "not json"), "Unexpected response"},
      {JSONReply(200, std::string(100'000, '[') + std::string(100'000, ']')), "Unexpected response"},
      {FakeReply{.status = 200, .body = std::string(1024 * 1024, ' '), .repeat = 5}, "Unexpected response"},
      {FakeReply{.status = 200, .body = std::string(1024 * 1024, ' '), .repeat = 50}, "Response too large"},
      {FakeReply{.status = 200, .body = R"({"choices":[]})", .cut = true}, "Unexpected response"},
  };
  // Calling request() without an adapter ties the wanted texts to the exchange itself, not to the
  // reading of a chat reply.
  for (const auto& c : cases) {
    fake.handler = [&](const testing::FakeRequest&) { return c.reply; };
    auto r = o.request({}, "GET", fake.URL("/v1/models"), {}, std::nullopt, "");
    EXPECT_EQ(failure(r), c.want);
  }
  // Exactly 5 MiB is read.
  std::string exact = "\"" + std::string(5 * 1024 * 1024 - 2, 'a') + "\"";
  // The two quotes count towards the limit: 5,242,878 letters make a body of 5,242,880 bytes.
  fake.handler = [&](const testing::FakeRequest&) { return JSONReply(200, exact); };
  auto r = o.request({}, "GET", fake.URL("/v1/models"), {}, std::nullopt, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->as_string().size(), exact.size() - 2);
}

TEST(Outbound, ErrorTextsNeverCarryTheKey) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  const std::string key = "sk-live-0123456789abcdef";
  for (std::string kind : {"openai_compatible", "anthropic"}) {
    auto r = o.Chat({}, kind, fake.URL("/v1"), key, Chat{.Model = "unauthorized", .Prompt = "p"});
    std::string m = failure(r);
    // The start of the message has to survive, which shows that the key was cut out and not the
    // whole text dropped.
    EXPECT_TRUE(m.starts_with("HTTP 401: Incorrect API key provided: ")) << m;
    EXPECT_EQ(m.find("0123456789abcdef"), std::string::npos) << m;
    EXPECT_EQ(r.error().Text().find("0123456789"), std::string::npos);
  }
  // A key with a quote and a backslash is echoed escaped in the JSON body.
  const std::string odd = R"(sk-"odd\0123456789abcdef)";
  // Searching the undecoded body for the raw key would miss this echo, since JSON puts a backslash
  // before the quote and doubles the backslash.
  for (std::string kind : {"openai_compatible", "anthropic"}) {
    std::string m = failure(o.Chat({}, kind, fake.URL("/v1"), odd, Chat{.Model = "unauthorized", .Prompt = "p"}));
    EXPECT_TRUE(m.starts_with("HTTP 401: Incorrect API key provided: ")) << m;
    EXPECT_EQ(m.find("0123456789abcdef"), std::string::npos) << m;
  }
  struct Case {
    std::string in, want;
  } cases[] = {
      {"token Bearer abc.def-123 refused", "token Bearer [redacted] refused"},
      {"header x-api-key: \"zzz999\" bad", "header x-api-key: \"[redacted]\" bad"},
      {"X-API-KEY=qq", "X-API-KEY=[redacted]"},
      {"the bearer is late", "the bearer [redacted] late"},
      {"unbearerable", "unbearerable"},
      {"key sk-live-0123456789abcdef!", "key [redacted]!"},
  };
  // Only the last input holds the key; the others depend on the label in front of the value.
  // Whatever word follows "bearer" goes, even "is", but "unbearerable" stays because the label
  // must be a word of its own. Quotes and punctuation around a value are kept.
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in, key), c.want) << c.in;
}

TEST(Outbound, ASilentProviderEndsAtTheReplyLimitAndALongerRequestWaitsLonger) {
  FakeProvider fake;
  fake.handler = [](const testing::FakeRequest&) { return FakeReply{.silent = true}; };
  Outbound o(1s, 1s);
  auto start = std::chrono::steady_clock::now();
  auto r = o.Chat({}, "openai_compatible", fake.URL("/v1"), "", Chat{.Model = "m", .Prompt = "p"});
  EXPECT_EQ(failure(r), "The provider didn't answer within 1 second");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  fake.handler = [](const testing::FakeRequest&) {
    auto rep = FakeReply{.status = 200, .body = R"({"choices":[{"message":{"content":"late"}}]})"};
    rep.delay = 1500ms;
    return rep;
  };
  // The request's 3 s exceed the client's limit of 1 s and replace it, so an answer after 1.5 s
  // still arrives.
  auto slow = o.Chat({}, "openai_compatible", fake.URL("/v1"), "", Chat{.Model = "m", .Prompt = "p", .Timeout = 3s});
  ASSERT_TRUE(slow) << slow.error().Text();
  EXPECT_EQ(*slow, "late");
}

TEST(Outbound, ACancelledCallerGetsItsContextError) {
  FakeProvider fake;
  fake.handler = [](const testing::FakeRequest&) { return FakeReply{.silent = true}; };
  Outbound o(5s, 90s);
  // The caller's 200 ms run out long before the client's 90 s, so only the context can end this
  // call.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto r = o.Chat(ctx, "openai_compatible", fake.URL("/v1"), "", Chat{.Model = "m", .Prompt = "p"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsContextError(r.error())) << r.error().Text();
  // The error must not turn into a ProviderError: record() stores those, and the provider would be
  // blamed for a caller who left.
  EXPECT_EQ(AsProviderError(r.error()), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Outbound, ANetworkThatRefusesTheConnectionOrTheGuardSaysCouldntConnect) {
  FakeProvider fake;
  std::string port = fake.URL().substr(17);
  Outbound o(5s, 90s);
  // The guard refuses even the loopback address of a fake that is listening, so the failure can
  // come from nothing else.
  o.Refuse = [](const sockaddr*, socklen_t) { return true; };
  EXPECT_EQ(failure(o.Chat({}, "openai_compatible", fake.URL("/v1"), "", Chat{.Model = "m", .Prompt = "p"})),
            "Velmo couldn't connect to 127.0.0.1:" + port);
  EXPECT_EQ(fake.Connections(), 0);
  // This client keeps the default guard, which allows loopback, so here the failure comes from
  // connecting to port 9 and not from a refusal.
  Outbound closed(5s, 90s);
  EXPECT_EQ(failure(closed.Chat({}, "openai_compatible", "http://127.0.0.1:9/v1", "", Chat{.Model = "m", .Prompt = "p"})),
            "Velmo couldn't connect to 127.0.0.1:9");
  // No route to the address: the same words as a refusal.
  std::string unreachable;
  // A literal address needs no name lookup, so the missing route is what fails. The result is read
  // only if the callback could run without a network; otherwise the test is skipped.
  if (!testutil::WithoutNetwork([&] {
        unreachable = failure(closed.Models({}, "openai_compatible", "https://8.8.8.8/v1", ""));
      }))
    GTEST_SKIP() << "no network namespace of its own (not root)";
  EXPECT_EQ(unreachable, "Velmo couldn't connect to 8.8.8.8:443");
}

TEST(Outbound, ConsecutiveCallsReuseOneConnection) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  // The client is made once, outside the loop, because the idle connection belongs to its pool.
  for (int i = 0; i < 3; ++i) {
    auto r = o.Models({}, "openai_compatible", fake.URL("/v1"), "");
    ASSERT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ(fake.Connections(), 1);
}

TEST(Waited, WritesTheTimeOut) {
  // Minutes appear from two whole minutes on: 120 s is "2 minutes", but 60 s and 121 s stay in
  // seconds. Fractions round to the nearest second, so 1499 ms gives 1 and 1500 ms gives 2.
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {{1h, "1 hour"}, {600s, "10 minutes"}, {120s, "2 minutes"}, {90s, "90 seconds"}, {60s, "60 seconds"},
               {1s, "1 second"}, {1499ms, "1 second"}, {1500ms, "2 seconds"}, {121s, "121 seconds"}};
  for (const auto& c : cases) EXPECT_EQ(waited(c.d), c.want);
}

TEST(Reason, TurnsMessagesIntoSentences) {
  // A 401 or 403 blames the key only when there is one, and "HTTP 4010" must not match as 401. A
  // blank name becomes "The provider", closing punctuation isn't doubled, and a blank message
  // stays empty.
  struct Case {
    std::string msg, name;
    bool key;
    std::string want;
  } cases[] = {
      {"HTTP 403", "Acme", true, "Acme rejected the API key."},
      {"HTTP 401: Incorrect key", " ", true, "The provider rejected the API key."},
      {"HTTP 403", "Acme", false, "HTTP 403."},
      {"HTTP 4010", "Acme", true, "HTTP 4010."},
      {"Velmo couldn't connect", "Acme", true, "Velmo couldn\u2019t connect."},
      {"Done!", "Acme", true, "Done!"},
      {"  ", "Acme", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Reason(c.msg, c.name, c.key), c.want) << c.msg;
}

TEST(CleanUTF8, ReplacesInvalidSequencesAndDropsNUL) {
  // The length is passed because a plain C string would end at the NUL.
  EXPECT_EQ(cleanUTF8(std::string("a\0b", 3), false), "ab");
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
  EXPECT_EQ(cleanUTF8("a\xff\xfe" "b", false), "a\uFFFD\uFFFDb");
  EXPECT_EQ(cleanUTF8("a\xff\xfe" "b", true), "a\uFFFDb");
  // A three-byte sequence cut after two bytes counts as one invalid sequence, unlike the two stray
  // bytes above.
  EXPECT_EQ(cleanUTF8("\xe2\x82", false), "\uFFFD");
  EXPECT_EQ(cleanUTF8("\xc3\xa9\xf0\x9f\x98\x80", false), "\xc3\xa9\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace velmo::ai

namespace velmo::ai {
namespace {

TEST(Outbound, TheGuardRefusesMetadataAndLinkLocalAddressesButNotLoopback) {
  using namespace std::chrono_literals;
  Outbound o(1s, 1s);
  // The third address is the first one in IPv4-mapped IPv6 form, which a check of plain IPv4
  // addresses alone would let through.
  for (std::string url : std::vector<std::string>{"http://169.254.169.254/latest", "http://[fd00:ec2::254]/v1",
                                                  "http://[::ffff:169.254.169.254]/v1", "http://169.254.1.1:8080/v1"}) {
    auto r = o.Models({}, "openai_compatible", url, "");
    ASSERT_FALSE(r);
    const auto* pe = AsProviderError(r.error());
    ASSERT_TRUE(pe) << r.error().Text();
    EXPECT_TRUE(pe->Message.starts_with("Velmo couldn't connect to ")) << url << ": " << pe->Message;
  }
  testing::FakeProvider fake;
  EXPECT_TRUE(o.Models({}, "openai_compatible", fake.URL("/v1"), ""));

  // On a machine without a route there, those calls would fail as well; the
  // guard itself decides on each address a socket is opened to.
  struct Case {
    std::string addr;
    bool refused;
  } cases[] = {
      {"169.254.169.254", true}, {"fd00:ec2::254", true}, {"::ffff:169.254.169.254", true},
      {"fe80::1", true},         {"127.0.0.1", false},    {"::1", false},
      {"10.0.0.7", false},       {"192.168.1.20", false}, {"fd12:3456::1", false},
  };
  // fd00:ec2::254 and fd12:3456::1 both lie in the private range fd00::/8, but only the first is
  // refused, so the guard can't decide by that range alone.
  for (const auto& c : cases) {
    // sockaddr_storage is large and aligned enough for both families, and zeroing it leaves port
    // and scope at 0.
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (c.addr.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.addr.c_str(), &a->sin_addr), 1);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.addr.c_str(), &a->sin6_addr), 1);
      len = sizeof(sockaddr_in6);
    }
    // An empty guard would allow every address, and calling an empty std::function throws.
    ASSERT_TRUE(o.Refuse);
    EXPECT_EQ(o.Refuse(reinterpret_cast<const sockaddr*>(&ss), len), c.refused) << c.addr;
    // Relaxed changes the time limits only; a copy that lost the guard would open the refused
    // addresses again.
    EXPECT_EQ(o.Relaxed(1h)->Refuse(reinterpret_cast<const sockaddr*>(&ss), len), c.refused) << c.addr;
  }
}

}  // namespace
}  // namespace velmo::ai
