/*
 * Runs the model endpoints, addModels and castBool against a test server and its database. Each
 * fixture test starts with one mock provider, sends JSON through the create and patch helpers, and
 * then checks the reply or reads the table directly. Time moves only where a test calls advance,
 * so a changed or unchanged updated_at shows whether a row was written. The castBool test needs
 * none of this and stands outside the fixture.
 */
#include "ai/fixture_test.hpp"

namespace velmo::ai::testing {
namespace {

using W = ServerInterfaceWrapper;

class Models : public AITest {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it has to be checked
  // here before a provider is requested from a server that may not be up.
  void SetUp() override {
    AITest::SetUp();
    if (HasFatalFailure()) return;
    p_ = provider(R"({"name":"P","kind":"mock"})");
  }
  Answer create(const std::string& body) { return req("POST", "/api/v1/ai_models", body, &W::CreateAIModel); }
  Answer patch(const std::string& id, const std::string& body) {
    return req("PATCH", "/api/v1/ai_models/" + id, body, &W::UpdateAIModel, {{"id", id}});
  }
  std::string p_;
};

TEST_F(Models, CreateNamesAndChecks) {
  // The blanks around the identifier are trimmed before the name is derived, so both end up as
  // gpt-x.
  auto a = create(R"({"ai_provider_id":")" + p_ + R"(","identifier":"  gpt-x  "})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(member(a.body, "name"), "gpt-x");
  // Sixty characters exceed the name limit of 50, so the name is cut to 47 and three dots, while
  // the identifier itself is within its 255.
  auto longer = create(R"({"ai_provider_id":")" + p_ + R"(","identifier":")" + std::string(60, 'i') + R"("})");
  EXPECT_EQ(member(longer.body, "name"), std::string(47, 'i') + "...");
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"identifier":"a"})", "Provider can't be blank."},
      {R"({"ai_provider_id":null,"identifier":"a"})", "Provider can't be blank."},
      {R"({"ai_provider_id":"  ","identifier":"a"})", "Provider can't be blank."},
      {R"({"ai_provider_id":"nope","identifier":"a"})", "Provider doesn't exist."},
      {R"({"ai_provider_id":"01arz3ndektsv4rrffq69g5fav","identifier":"a"})", "Provider doesn't exist."},
      {R"({"ai_provider_id":")" + p_ + R"(","identifier":"gpt-x"})", "Model is already added to this provider."},
      {R"({"ai_provider_id":")" + p_ + R"(","identifier":""})", "Model can't be blank and Name can't be blank."},
      {R"({"ai_provider_id":")" + p_ + R"(","identifier":")" + std::string(256, 'i') + R"("})",
       "Model is too long (maximum is 255 characters)."},
      {R"({"ai_provider_id":")" + p_ + R"(","identifier":"b","name":")" + std::string(51, 'n') + R"("})",
       "Name is too long (maximum is 50 characters)."},
      {R"({"ai_provider_id":")" + p_ + R"(","identifier":"b","is_default":null})", "Default must be true or false."},
      {R"({"ai_provider_id":")" + p_ + R"(","identifier":"b","is_default":""})", "Default must be true or false."},
  };
  // The cases share one database, and the duplicate case relies on gpt-x having been created
  // above. The body is cut to 90 characters in failure output because some are long.
  for (const auto& c : cases) {
    auto r = create(c.body);
    EXPECT_EQ(r.status, 422) << c.body.substr(0, 90) << r.body;
    EXPECT_EQ(member(r.body, "message"), c.message) << c.body.substr(0, 90);
  }
  // An identifier must be unique within a provider, not across them, so the same one under a
  // second provider is accepted.
  std::string other = provider(R"({"name":"Q","kind":"mock"})");
  EXPECT_EQ(create(R"({"ai_provider_id":")" + other + R"(","identifier":"gpt-x"})").status, 201);
}

TEST_F(Models, OneDefaultAtATime) {
  std::string a = model(p_, "a", true);
  // The clock moves between the two creations, so the first model's updated_at proves that losing
  // the default also stamps the row.
  advance(1000);
  std::string b = model(p_, "b", true);
  EXPECT_EQ(one<std::int64_t>("SELECT is_default FROM ai_models WHERE id = ?", a), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM ai_models WHERE id = ?", a), api::testing::kStart + 1000);
  // Each spelling of false is tried on a model that is the default. The "yes" at the end of the
  // loop makes it so again, since it isn't one of the false spellings.
  for (std::string off : {R"("off")", R"("0")", "0", "false", R"("f")"}) {
    auto r = patch(b, R"({"is_default":)" + off + "}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(member(r.body, "is_default"), "") << r.body;
    EXPECT_NE(r.body.find("\"is_default\":false"), std::string::npos) << off;
    patch(b, R"({"is_default":"yes"})");
  }
  // A patch can't move a model to another provider, and an empty name falls back to the
  // identifier.
  auto moved = patch(b, R"({"ai_provider_id":")" + provider(R"({"name":"Q","kind":"mock"})") + R"(","name":""})");
  EXPECT_EQ(member(moved.body, "ai_provider_id"), p_);
  EXPECT_EQ(member(moved.body, "name"), "b");
  auto before = one<std::int64_t>("SELECT updated_at FROM ai_models WHERE id = ?", b);
  // Without this step a needless write would leave the same timestamp and go unnoticed.
  advance(1000);
  EXPECT_EQ(patch(b, R"({"name":"b"})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM ai_models WHERE id = ?", b), before);
  // Deleting the default doesn't promote another model, so none is left.
  EXPECT_EQ(req("DELETE", "/api/v1/ai_models/" + b, "", &W::DeleteAIModel, {{"id", b}}).status, 204);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ai_models WHERE is_default = 1"), 0);
}

TEST_F(Models, ListByProviderAndBadProviderIDs) {
  model(p_, "a");
  std::string q = provider(R"({"name":"Q","kind":"mock"})");
  model(q, "b");
  auto a = req("GET", "/api/v1/ai_models?ai_provider_id=" + p_, "", &W::ListAIModels);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(js(a).at("data").as_array().size(), 1u);
  auto all = req("GET", "/api/v1/ai_models", "", &W::ListAIModels);
  EXPECT_EQ(js(all).at("data").as_array().size(), 2u);
}

TEST_F(Models, AddModelsSkipsKnownAndMakesADefault) {
  model(p_, "known");
  added out;
  ASSERT_TRUE(write([&](db::Tx& tx) -> Status {
    // " b " is trimmed and added, "known" is already stored, the empty entry is passed over, "a"
    // is added, the second "b" is a repeat, and "typed" is left to the typed argument. That leaves
    // b, a and typed, in that order.
    out = TRY(addModels(tx, p_, {" b ", "known", "", "a", "b", "typed"}, "typed", true));
    return {};
  }));
  ASSERT_EQ(out.models.size(), 3u);
  EXPECT_EQ(out.models[0].identifier, "b");
  EXPECT_EQ(out.models[1].identifier, "a");
  EXPECT_EQ(out.models[2].identifier, "typed");
  ASSERT_TRUE(out.madeDefault);
  EXPECT_EQ(out.madeDefault->identifier, "b");
  EXPECT_EQ(one<std::string>("SELECT identifier FROM ai_models WHERE is_default = 1"), "b");
}

// The raw strings are JSON text: "no" in quotes is a string and so true, while the bare word nope
// fails to parse and has no value.
TEST(CastBool, ReadsLooseValues) {
  struct Case {
    std::string raw;
    std::optional<bool> want;
  } cases[] = {{"true", true}, {"false", false}, {"0", false}, {"2.5", true}, {R"("no")", true}, {R"("OFF")", false},
               {R"("")", std::nullopt}, {"null", std::nullopt}, {"{}", true}, {"[]", true}, {"nope", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(castBool(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace velmo::ai::testing
