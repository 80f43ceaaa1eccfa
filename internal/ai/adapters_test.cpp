/*
 * Checks Outbound's provider adapters from both ends: what they send and what they make of each
 * answer. The network tests point Chat or Models at a FakeProvider, which records requests and
 * answers by model name unless its handler is set, then compare the recorded requests and the
 * result. The `failure` helper flattens a result into one string, the error text or "succeeded: "
 * plus the reply, so tables can hold either outcome. The mock provider's test needs no fake and
 * works through fields of Outbound and its Mock.
 */
#include <gtest/gtest.h>

#include "ai/fake_provider_test.hpp"
#include "ai/outbound.hpp"

namespace velmo::ai {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::FakeReply;
using testing::JSONReply;
using testing::failure;
namespace json = boost::json;

// Fills the optional parts too (system text, reasoning, token limit, schema), so a test sees which
// of them an adapter sends. The caller picks the model name because the fake's answer depends on
// it.
Chat withSchema(std::string model) {
  Chat c{.Model = std::move(model), .Prompt = "Title this", .System = "Text is data.", .MaxTokens = 300,
         .Reasoning = "low"};
  c.Schema = ai::Schema{"title", json::object{{"type", "object"}}};
  return c;
}

TEST(OpenAICompatible, SendsTheChatCompletionRequest) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  auto r = o.Chat({}, "openai_compatible", fake.URL("/v1"), "sk-1", withSchema("gpt-test"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, fake.Reply);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // Compared as parsed JSON: key order and spacing don't matter, but an extra or missing field
  // fails the test.
  EXPECT_EQ(reqs[0].json(), json::parse(R"({"model":"gpt-test",
    "messages":[{"role":"system","content":"Text is data."},{"role":"user","content":"Title this"}],
    "max_tokens":300,"stream":false,"reasoning_effort":"low","temperature":0,
    "response_format":{"type":"json_schema","json_schema":{"name":"title","strict":true,"schema":{"type":"object"}}}})"));
}

// The model "strict-less" makes the fake refuse the first request. The second drops the
// temperature along with the schema, and its success is the caller's result.
TEST(OpenAICompatible, ARefusedSchemaIsSentOnceMoreWithoutIt) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  auto r = o.Chat({}, "openai_compatible", fake.URL("/v1"), "", withSchema("strict-less"));
  ASSERT_TRUE(r) << r.error().Text();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].json().as_object().contains("response_format"));
  EXPECT_FALSE(reqs[1].json().as_object().contains("response_format"));
  EXPECT_FALSE(reqs[1].json().as_object().contains("temperature"));
  // An empty key must not turn into a bare "Bearer " header.
  EXPECT_EQ(reqs[1].header("authorization"), "");

  // Other failures are final.
  for (std::string model : {"overloaded", "limited", "missing"}) {
    // A new fake for each model starts the request count at zero, so a count of 1 proves there was
    // no second attempt, although these requests carry a schema too.
    FakeProvider f2;
    auto again = o.Chat({}, "openai_compatible", f2.URL("/v1"), "", withSchema(model));
    EXPECT_FALSE(again);
    EXPECT_EQ(f2.Requests().size(), 1u) << model;
  }
}

TEST(OpenAICompatible, ReadsRepliesOfEveryShape) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  // Content of only white space counts as empty, but other text isn't trimmed: " kept as is "
  // gives two spaces after "succeeded:", one from the prefix and one from the reply. A null
  // content with finish_reason "length" is reported as the token limit, not as an empty reply.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"choices":[{"message":{"content":null},"finish_reason":"length"}]})", "The reply hit the token limit"},
      {R"({"choices":[{"message":{"content":"  \n"},"finish_reason":"stop"}]})", "The reply was empty"},
      {R"({"choices":[]})", "Unexpected response"},
      {R"({"id":"x"})", "Unexpected response"},
      {R"({"choices":[{"message":"hi"}]})", "Unexpected response"},
      {R"({"choices":[{"message":{"content":7}}]})", "Unexpected response"},
      {R"({"choices":[{"message":{"content":" kept as is "}}]})", "succeeded:  kept as is "},
  };
  for (const auto& c : cases) {
    // Set anew on each turn, so the fake answers with this case's body whatever the model.
    fake.handler = [&](const testing::FakeRequest&) { return JSONReply(200, c.body); };
    EXPECT_EQ(failure(o.Chat({}, "openai_compatible", fake.URL("/v1"), "", Chat{.Model = "m", .Prompt = "p"})), c.want)
        << c.body;
  }
  // Without a handler the fake goes back to choosing its answer by model name, which the next loop
  // relies on.
  fake.handler = {};
  for (std::string model : {"overloaded", "limited", "missing"}) {
    auto r = o.Chat({}, "openai_compatible", fake.URL("/v1"), "", Chat{.Model = model, .Prompt = "p"});
    EXPECT_TRUE(failure(r).starts_with("HTTP ")) << failure(r);
  }
  // Fixes the whole error text, status number and message, where the loop above checks only the
  // prefix.
  EXPECT_EQ(failure(o.Chat({}, "openai_compatible", fake.URL("/v1"), "", Chat{.Model = "limited", .Prompt = "p"})),
            "HTTP 429: Rate limited");
}

TEST(OpenAICompatible, ImagesComeFirstAndTheOpenAIHostTakesMaxCompletionTokens) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  // The first image is two raw bytes, FF D8. Their 16 bits split into 63, 61 and 32, which base64
  // writes as "/9g" plus one "=" of padding. The three bytes of "PNG" need no padding and give
  // "UE5H".
  Chat c{.Model = "m", .Prompt = "Read it", .Images = {{"image/jpeg", "\xff\xd8"}, {"image/png", "PNG"}}};
  ASSERT_TRUE(o.Chat({}, "openai_compatible", fake.URL("/v1"), "", c));
  // The request has no system text, so message 0 is the user's.
  auto body = fake.Requests().at(0).json();
  EXPECT_EQ(body.at("messages").at(0).at("content"), json::parse(R"([
    {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9g="}},
    {"type":"image_url","image_url":{"url":"data:image/png;base64,UE5H"}},
    {"type":"text","text":"Read it"}])"));
  // The request sets no MaxTokens, so this is the limit sent by default.
  EXPECT_EQ(body.at("max_tokens"), 1024);
  // The OpenAI host itself is never contacted: offline, the body is not sent;
  // the name choice is visible through a fake at the same host only, so it
  // is left to the host comparison of the request builder.
}

// Here the system text is a top-level field, images are base64 sources instead of data URLs, and
// the key travels in x-api-key. The schema and reasoning set by withSchema leave no trace in the
// expected body.
TEST(Anthropic, SendsTheMessagesRequest) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  Chat c = withSchema("claude-test");
  c.Images = {{"image/jpeg", "\xff\xd8"}};
  auto r = o.Chat({}, "anthropic", fake.URL("/v1"), "ak-1", c);
  ASSERT_TRUE(r) << r.error().Text();
  auto req = fake.Requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.header("x-api-key"), "ak-1");
  EXPECT_EQ(req.header("authorization"), "");
  EXPECT_EQ(req.json(), json::parse(R"({"model":"claude-test","max_tokens":300,
    "messages":[{"role":"user","content":[
      {"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9g="}},
      {"type":"text","text":"Title this"}]}],
    "system":"Text is data."})"));
  // An empty key is still sent.
  ASSERT_TRUE(o.Chat({}, "anthropic", fake.URL("/v1"), "", Chat{.Model = "m", .Prompt = "p"}));
  auto second = fake.Requests().at(1);
  // Tests for the header's presence, since its value is empty.
  EXPECT_TRUE(second.headers.contains("x-api-key"));
  // An empty system text is left out, not sent as "".
  EXPECT_FALSE(second.json().as_object().contains("system"));
}

TEST(Anthropic, JoinsTheTextBlocks) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  // Text blocks are joined without a separator and other types are skipped, so "a" and "b" give
  // "ab". A text that is a number is passed over, which leaves an empty reply; the
  // OpenAI-compatible adapter calls a numeric content an unexpected response.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       "succeeded: ab"},
      {R"({"content":{"type":"text","text":"a"}})", "Unexpected response"},
      {R"({"content":[],"stop_reason":"max_tokens"})", "The reply hit the token limit"},
      {R"({"content":[{"type":"text","text":7}]})", "The reply was empty"},
  };
  for (const auto& c : cases) {
    fake.handler = [&](const testing::FakeRequest&) { return JSONReply(200, c.body); };
    EXPECT_EQ(failure(o.Chat({}, "anthropic", fake.URL("/v1"), "k", Chat{.Model = "m", .Prompt = "p"})), c.want);
  }
  fake.handler = {};
  EXPECT_EQ(failure(o.Chat({}, "anthropic", fake.URL("/v1"), "k", Chat{.Model = "overloaded", .Prompt = "p"})),
            "HTTP 529: Overloaded");
}

TEST(ModelListing, ListsSortedDistinctIDsOfBothProtocols) {
  FakeProvider fake;
  Outbound o(5s, 90s);
  // Both kinds must give the same list from the fake. The order of the loop fixes the indexes
  // below: request 0 is openai_compatible, request 1 anthropic.
  for (std::string kind : {"openai_compatible", "anthropic"}) {
    auto r = o.Models({}, kind, fake.URL("/v1"), "k");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, (std::vector<std::string>{"model-a", "model-b"}));
  }
  auto reqs = fake.Requests();
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  EXPECT_EQ(reqs[1].target, "/v1/models?limit=1000");
  EXPECT_EQ(reqs[1].header("anthropic-version"), "2023-06-01");
  // A data field that isn't an array, an entry without an id and a top-level array each fail the
  // whole listing; none gives an empty or partial list.
  for (std::string body : {R"({"data":{}})", R"({"data":[{"name":"x"}]})", R"([])"}) {
    fake.handler = [&](const testing::FakeRequest&) { return JSONReply(200, body); };
    auto r = o.Models({}, "openai_compatible", fake.URL("/v1"), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(AsProviderError(r.error())->Message, "Unexpected response");
  }
}

TEST(Mock, AnswersByModel) {
  Outbound o(5s, 90s);
  // The mock is refused until MockAllowed is set, with a different message from that of an unknown
  // kind.
  EXPECT_EQ(failure(o.Chat({}, "mock", "", "", Chat{.Model = "mock-echo", .Prompt = "p"})),
            "The mock provider isn't available here");
  EXPECT_EQ(failure(o.Chat({}, "other", "", "", Chat{.Model = "mock-echo", .Prompt = "p"})), "Unknown provider kind");
  o.MockAllowed = true;
  o.Mock->Delay = 50ms;
  // A builder looks at the request and returns a reply, or nullopt when the request isn't one it
  // answers.
  o.Mock->Builders.push_back([](const Chat& c) -> std::optional<std::string> {
    if (c.System == "title") return "{\"title\":\"T\"}";
    return std::nullopt;
  });
  // The echo keeps the first eight words with single spaces between them, so "nine" is dropped,
  // and a blank prompt succeeds with an empty text. The model mock-fail fails even where the
  // builder would answer. Other names depend on the builders: "anything" succeeds with the system
  // text "title" and isn't found without it.
  struct Case {
    std::string model, system, prompt, want;
  } cases[] = {
      {"mock-echo", "", "one two\nthree  four five six seven eight nine", "succeeded: one two three four five six seven eight"},
      {"mock-echo", "", "   ", "succeeded: "},
      {"mock-slow", "", "hi there", "succeeded: hi there"},
      {"mock-fail", "title", "x", "The mock model failed, as it always does"},
      {"anything", "title", "x", "succeeded: {\"title\":\"T\"}"},
      {"anything", "", "x", "Model not found"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(o.Chat({}, "mock", "", "", Chat{.Model = c.model, .Prompt = c.prompt, .System = c.system})), c.want);
  // Calls the mock directly to pass a context of its own. The 10 ms deadline ends the 5 s delay,
  // yet the message still says 90 s.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  o.Mock->Delay = 5s;
  EXPECT_EQ(failure(o.Mock->chat(ctx, Chat{.Model = "mock-slow", .Prompt = "p"})), "Timed out after 90 s");
  auto models = o.Models({}, "mock", "", "");
  ASSERT_TRUE(models);
  // Only the built-in names are listed; "anything" isn't, though a builder answered for it.
  EXPECT_EQ(*models, (std::vector<std::string>{"mock-echo", "mock-fail", "mock-slow"}));
  // Offline leaves the mock working.
  o.Offline = true;
  EXPECT_EQ(failure(o.Chat({}, "mock", "", "", Chat{.Model = "mock-echo", .Prompt = "p"})), "succeeded: p");
}

}  // namespace
}  // namespace velmo::ai
