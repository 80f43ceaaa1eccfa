/*
 * Runs the provider handlers against a fake provider and checks the answers, the requests the fake
 * received and the rows left in the database. The tests cover which errors a provider test
 * reports, when a saved key is reused, what a check records that a listing doesn't, and how models
 * are added in bulk. A last test makes the provider echo its key and searches the answers, stored
 * text and logs for it.
 */
#include "ai/fake_provider_test.hpp"
#include "ai/fixture_test.hpp"

namespace velmo::ai::testing {
namespace {

using W = ServerInterfaceWrapper;

class Checks : public AITest {
 protected:
  // Sends a provider test, which takes its settings from the body and not from a stored row.
  Answer test(const std::string& body) { return req("POST", "/api/v1/ai_providers/test", body, &W::TestAIProvider); }
  Answer check(const std::string& id) {
    return req("POST", "/api/v1/ai_providers/" + id + "/check", "", &W::CheckAIProvider, {{"id", id}});
  }
  FakeProvider fake_;
};

TEST_F(Checks, TestValidatesOnlyTheRoadAndWordsItAsASentence) {
  struct Case {
    std::string body;
    int status;
    // Left empty for the case that succeeds, where only the status is compared.
    std::string message;
  } cases[] = {
      {"", 422, "Kind is not included in the list and URL can\u2019t be blank."},
      {R"({"kind":"anthropic","base_url":"http://127.0.0.1/v1"})", 422, "API key can\u2019t be blank."},
      {R"({"kind":"openai_compatible","base_url":"http://x.test","api_key":"a\u0000b"})", 422,
       "API key can\u2019t contain spaces or line breaks and API key can\u2019t contain a null character."},
      {R"({"kind":7})", 400, "kind must be a string."},
      {R"({"kind":"mock","remove_api_key":"true"})", 400, "remove_api_key must be true or false."},
      {R"({"ai_provider_id":"x"})", 400, "ai_provider_id must be an id."},
      {R"({"ai_provider_id":"01arz3ndektsv4rrffq69g5fav"})", 404, "Not found."},
      {"[1]", 400, "The request body isn't valid JSON."},
      {R"({"name":"","kind":"openai_compatible","base_url":")" + fake_.URL("/v1") + R"("})", 200, ""},
  };
  // The cases without a name still pass or fail on kind, URL and key alone, which shows that a
  // test doesn't insist on a name.
  for (const auto& c : cases) {
    auto a = test(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(member(a.body, "message"), c.message) << c.body;
    }
  }
  // The fake lists two models unless a handler is set.
  EXPECT_EQ(test(R"({"kind":"openai_compatible","base_url":")" + fake_.URL("/v1") + R"("})").body,
            "{\"data\":{\"model_count\":2}}\n");
}

TEST_F(Checks, TestReusesASavedKeyOnlyOnTheSameServer) {
  std::string id = provider(R"({"name":"Saved","kind":"openai_compatible","base_url":")" + fake_.URL("/v1") +
                            R"(","api_key":"sk-saved"})");
  // A different path on the same server, so the saved key is sent along.
  auto same = test(R"({"ai_provider_id":")" + id + R"(","kind":"openai_compatible","base_url":")" + fake_.URL("/other") + R"("})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(fake_.Requests().back().header("authorization"), "Bearer sk-saved");
  // Same server, but removal was asked for, so the request goes out without a key.
  auto removed = test(R"({"ai_provider_id":")" + id + R"(","kind":"openai_compatible","remove_api_key":true,"base_url":")" +
                      fake_.URL("/v1") + R"("})");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(fake_.Requests().back().header("authorization"), "");
  // Another host and port count as a different server. The handler asks for the key before it
  // contacts anything, so nothing needs to listen there.
  auto other = test(R"({"ai_provider_id":")" + id + R"(","kind":"openai_compatible","base_url":"http://localhost:1/v1"})");
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(member(other.body, "code"), "key_required");
  fake_.handler = [](const FakeRequest&) { return JSONReply(401, R"({"error":{"message":"bad key"}})"); };
  // The name typed in the body is the one the error message uses.
  auto refused = test(R"({"name":"Acme","kind":"openai_compatible","api_key":"k","base_url":")" + fake_.URL("/v1") + R"("})");
  EXPECT_EQ(member(refused.body, "code"), "provider_error");
  EXPECT_EQ(member(refused.body, "message"), "Acme rejected the API key.");
  // Neither the refused request nor the others above left an error on the saved provider.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ai_providers WHERE last_error IS NOT NULL"), 0);
}

TEST_F(Checks, CheckRecordsAndListingDoesNot) {
  std::string id = provider(R"({"name":"P","kind":"openai_compatible","base_url":")" + fake_.URL("/v1") + R"("})");
  // Makes the check fail with a provider's error, the kind that gets recorded.
  fake_.handler = [](const FakeRequest&) { return JSONReply(503, R"({"error":{"message":"Overloaded"}})"); };
  auto a = check(id);
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(member(a.body, "message"), "HTTP 503: Overloaded.");
  // The stored text has no full stop, while the answer's message above ends with one.
  EXPECT_EQ(one<std::string>("SELECT last_error FROM ai_providers WHERE id = ?", id), "HTTP 503: Overloaded");
  // An empty handler brings back the fake's usual replies.
  fake_.handler = {};
  auto listed = req("GET", "/api/v1/ai_providers/" + id + "/available_models", "", &W::ListAIProviderAvailableModels, {{"id", id}});
  EXPECT_EQ(listed.body, "{\"data\":{\"models\":[\"model-a\",\"model-b\"]}}\n");
  // The listing succeeded, yet the error from the earlier check is still there.
  EXPECT_EQ(one<std::string>("SELECT last_error FROM ai_providers WHERE id = ?", id), "HTTP 503: Overloaded");
  // A successful check clears the error and sets the time of the last success.
  EXPECT_EQ(check(id).status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ai_providers WHERE last_error IS NULL AND last_succeeded_at IS NOT NULL"), 1);
  // One budget for tests, checks and listings: three so far, the 21st is refused.
  for (int i = 0; i < 17; ++i) EXPECT_NE(check(id).status, 429);
  // An empty body would otherwise get 422. The limit is asked before the body is read, so 429
  // comes first.
  EXPECT_EQ(test("").status, 429);
}

TEST_F(Checks, AddModelsInBulk) {
  std::string id = provider(R"({"name":"P","kind":"mock"})");
  // Already on the provider, so it can serve as the duplicate in both forms below.
  model(id, "known");
  auto add = [&](const std::string& body) {
    return req("POST", "/api/v1/ai_providers/" + id + "/add_models", body, &W::AddAIProviderModels, {{"id", id}});
  };
  // The blank entry is dropped and the known one skipped, which leaves a and b. The provider has
  // no default model yet, so a, the first one added, becomes it.
  auto a = add(R"({"identifiers":["a","known"," ","b"],"default_if_none":true})");
  ASSERT_EQ(a.status, 201) << a.body;
  auto v = js(a).at("data");
  ASSERT_EQ(v.at("added").as_array().size(), 2u);
  EXPECT_EQ(v.at("added").at(0).at("identifier"), "a");
  EXPECT_EQ(v.at("added").at(0).at("is_default"), true);
  EXPECT_EQ(v.at("default_model_id"), v.at("added").at(0).at("id"));
  // The typed duplicate fails the request, and the count below shows that the ticked c wasn't kept
  // either.
  auto dup = add(R"({"identifiers":["c"],"identifier":"known"})");
  EXPECT_EQ(member(dup.body, "code"), "already_added");
  EXPECT_EQ(member(dup.body, "message"), "\u201Cknown\u201D is already added.");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ai_models WHERE identifier = 'c'"), 0);
  // Builds 101 names, one more than the limit.
  std::string many = "[";
  for (int i = 0; i < 101; ++i) many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  many += "]";
  EXPECT_EQ(add(R"({"identifiers":)" + many + "}").status, 400);
  // One character over the limit of 255.
  EXPECT_EQ(add(R"({"identifiers":[")" + std::string(256, 'x') + R"("]})").status, 400);
  auto none = add(R"({"identifiers":["  "]})");
  EXPECT_EQ(member(none.body, "message"), "Identifier can't be blank: tick a model or type its name.");
  // The same length typed by hand passes the handler's own checks and gets the model's validation
  // message.
  auto longTyped = add(R"({"identifier":")" + std::string(256, 'x') + R"("})");
  EXPECT_EQ(member(longTyped.body, "message"), "Model is too long (maximum is 255 characters).");
}

}  // namespace
}  // namespace velmo::ai::testing

namespace velmo::ai::testing {
namespace {

class KeyNeverShown : public AITest {};

// The key could leak through an answer, the stored last_error or a log line, so the test provokes
// errors on each route and searches all three.
TEST_F(KeyNeverShown, NoAnswerStoredTextOrLogLineCarriesTheKey) {
  auto out = std::make_shared<log::MemoryOutput>();
  // Debug level, so that the most detailed lines are captured as well.
  log::Logger logger(out, log::Format::Json, log::Level::Debug);
  auto before = log::Default();
  log::SetDefault(logger);
  svc_->Log = logger;
  FakeProvider fake;
  const std::string key = "sk-live-VERYSECRET-0123456789";
  std::string id = provider(R"({"name":"P","kind":"anthropic","base_url":")" + fake.URL("/v1") + R"(","api_key":")" + key + R"("})");
  std::string mid = model(id, "unauthorized", true);
  std::vector<std::string> answers;
  // No key in the body: the handler takes the saved one, as the server is the same.
  answers.push_back(req("POST", "/api/v1/ai_providers/test",
                        R"({"ai_provider_id":")" + id + R"(","kind":"anthropic","base_url":")" + fake.URL("/v1") + R"("})",
                        &ServerInterfaceWrapper::TestAIProvider)
                        .body);
  // Echoes the received key twice in its error text, once after "Bearer" and once after the
  // header's name, so that both forms have to be removed.
  fake.handler = [&](const FakeRequest& r) {
    return JSONReply(401, R"({"error":{"message":"Bearer )" + r.header("x-api-key") + " x-api-key: " + r.header("x-api-key") + R"("}})");
  };
  answers.push_back(req("POST", "/api/v1/ai_providers/" + id + "/check", "", &ServerInterfaceWrapper::CheckAIProvider, {{"id", id}}).body);
  answers.push_back(req("GET", "/api/v1/ai_providers/" + id, "", &ServerInterfaceWrapper::GetAIProvider, {{"id", id}}).body);
  // Back to the usual replies, under which a chat with the model named unauthorized is refused.
  fake.handler = {};
  // The chat below needs the provider with its key, so both rows are loaded directly and not
  // through a handler.
  ai::provider p;
  ai::model m;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    p = TRY(loadProvider(tx, *sealer_, id));
    m = TRY(loadModel(tx, mid));
    return {};
  }));
  auto r = svc_->chat(ctx_, p, m, Chat{.Prompt = "hello"});
  ASSERT_FALSE(r);
  // Logs the error as a failed job would, to check that its text is already free of the key before
  // it reaches the log.
  logger.Error("job failed", {{"error", std::string_view(r.error().Text())}});
  answers.push_back(r.error().Text());
  // Read after the chat, so it holds the error the chat recorded and not the one from the check.
  answers.push_back(one<std::string>("SELECT last_error FROM ai_providers WHERE id = ?", id));
  // Restored before the assertions, so that later tests don't write to this test's logger.
  log::SetDefault(before);
  // Searches for a piece from the middle of the key, so a partly shown key is found too.
  for (const auto& a : answers) EXPECT_EQ(a.find("VERYSECRET"), std::string::npos) << a;
  for (const auto& line : out->Lines()) EXPECT_EQ(line.find("VERYSECRET"), std::string::npos) << line;
  // Index 1 is the answer to the check, whose message is worded by the application and not copied
  // from the provider.
  EXPECT_NE(answers[1].find("P rejected the API key."), std::string::npos) << answers[1];
  EXPECT_EQ(answers.back(), "HTTP 401: Incorrect API key provided: [redacted]");
  // The key did reach the provider.
  EXPECT_EQ(fake.Requests().front().header("x-api-key"), key);
}

}  // namespace
}  // namespace velmo::ai::testing
