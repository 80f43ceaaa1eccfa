/*
 * Drives the AI task endpoints through the server's handlers on a test database and checks status,
 * message and stored rows. The tests go from the untouched list through updates and the choice of
 * model to the backfill. Count functions are swapped on the service to fix how many notes are
 * pending, and the fixture's clock moves only when a test advances it.
 */
#include "ai/fixture_test.hpp"
#include "jobs/jobs.hpp"

namespace velmo::ai::testing {
namespace {

using W = ServerInterfaceWrapper;

class Tasks : public AITest {};

// Shows the kinds of backfill_pending side by side: 3 from the function set here, 0 where a
// backfill exists with nothing to do, and null for image processing, which has no backfill.
TEST_F(Tasks, AFreshSystemListsFiveOffTasks) {
  svc_->UntitledCount = [](const db::Tx&) -> Result<std::int64_t> { return 3; };
  auto a = req("GET", "/api/v1/ai_tasks", "", &W::ListAITasks);
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = js(a);
  EXPECT_FALSE(v.as_object().contains("meta"));
  const auto& data = v.at("data").as_array();
  ASSERT_EQ(data.size(), 5u);
  std::vector<std::string> keys;
  for (const auto& t : data) {
    keys.emplace_back(t.at("key").as_string());
    EXPECT_EQ(t.at("enabled"), false);
    EXPECT_TRUE(t.at("ai_model_id").is_null());
    EXPECT_TRUE(t.at("updated_at").is_null());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"note_titles", "document_summaries", "image_processing", "note_insights",
                                            "person_briefings"}));
  EXPECT_EQ(data[0].at("backfill_pending"), 3);
  EXPECT_EQ(data[1].at("backfill_pending"), 0);
  EXPECT_TRUE(data[2].at("backfill_pending").is_null());
  EXPECT_EQ(data[4].at("beta"), true);
  EXPECT_EQ(data[3].at("default_max_output_tokens"), 8000);
}

// The cases run in order against the same task, so an accepted value stays stored for the later
// ones. The case with four bad members lists its errors in the order updateSetting checks them,
// not the order in the body. A body without a known member is a 400, not a 422.
TEST_F(Tasks, UpdateReadsEachMemberStrictly) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"enabled":true})", 200, ""},
      {R"({"enabled":"1"})", 200, ""},
      {R"({"enabled":0})", 200, ""},
      {R"({"enabled":"yes"})", 422, "Enabled must be true or false."},
      {R"({"enabled":"TRUE"})", 422, "Enabled must be true or false."},
      {R"({"enabled":1.0})", 422, "Enabled must be true or false."},
      {R"({"enabled":null})", 422, "Enabled must be true or false."},
      {R"({"max_output_tokens":16})", 200, ""},
      {R"({"max_output_tokens":32768})", 200, ""},
      {R"({"max_output_tokens":"2048"})", 200, ""},
      {R"({"max_output_tokens":1e3})", 200, ""},
      {R"({"max_output_tokens":""})", 200, ""},
      {R"({"max_output_tokens":15})", 422, "Max reply tokens must be between 16 and 32,768."},
      {R"({"max_output_tokens":32769})", 422, "Max reply tokens must be between 16 and 32,768."},
      {R"({"max_output_tokens":100.5})", 422, "Max reply tokens must be between 16 and 32,768."},
      {R"({"max_output_tokens":true})", 422, "Max reply tokens must be between 16 and 32,768."},
      {R"({"reasoning":"High"})", 422, "Reasoning is not included in the list."},
      {R"({"reasoning":""})", 200, ""},
      {R"({"ai_model_id":"01arz3ndektsv4rrffq69g5fav"})", 422, "Ai model doesn't exist."},
      {R"({"ai_model_id":"  "})", 200, ""},
      {R"({"max_output_tokens":1,"ai_model_id":"x","enabled":"no","reasoning":7})", 422,
       "Reasoning is not included in the list, Enabled must be true or false, Ai model doesn't exist, and Max reply "
       "tokens must be between 16 and 32,768."},
      {R"({})", 400, "ai_task is missing or invalid."},
      {R"({"other":true})", 400, "ai_task is missing or invalid."},
  };
  for (const auto& c : cases) {
    auto a = patchTask("note_titles", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    // Accepted cases leave the message empty, and their bodies aren't compared.
    if (!c.message.empty()) {
      EXPECT_EQ(member(a.body, "message"), c.message) << c.body;
    }
  }
  // The key is at fault here, since the same body is accepted for note_titles.
  EXPECT_EQ(patchTask("nope", R"({"enabled":true})").status, 404);
}

TEST_F(Tasks, AStoredModelWinsWhileItExistsThenTheDefault) {
  std::string p = provider(R"({"name":"P","kind":"mock"})");
  std::string own = model(p, "own"), def = model(p, "def", true);
  // Sends the members wrapped in ai_task and the limit as a string, both of which are accepted
  // like the plain forms used elsewhere.
  auto a = patchTask("note_insights", R"({"ai_task":{"enabled":true,"ai_model_id":")" + own + R"(","reasoning":"low","max_output_tokens":"512"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  auto before = one<std::int64_t>("SELECT updated_at FROM ai_task_settings WHERE task = 'note_insights'");
  // Without moving the clock, a needless write would store the same time and the check after the
  // repeated update would prove nothing.
  advance(1000);
  EXPECT_EQ(patchTask("note_insights", R"({"enabled":true,"reasoning":"low"})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM ai_task_settings WHERE task = 'note_insights'"), before);
  const Task& t = *findTask("note_insights");
  // Chooses as a task run does: taskModel and then applySetting in one read. An empty ID means
  // there was no model to use.
  auto pick = [&] {
    std::string id;
    Chat c;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto tm = TRY(taskModel(tx, t));
      if (tm.m) id = tm.m->id;
      applySetting(c, t, tm.s);
      return {};
    }));
    return std::pair(id, c);
  };
  auto [first, chat] = pick();
  EXPECT_EQ(first, own);
  EXPECT_EQ(chat.Reasoning, "low");
  EXPECT_EQ(chat.MaxTokens, 512);
  // Deleting the task's own model brings in the default, and deleting that leaves none, while the
  // task itself stays on.
  ASSERT_EQ(req("DELETE", "/api/v1/ai_models/" + own, "", &W::DeleteAIModel, {{"id", own}}).status, 204);
  EXPECT_EQ(pick().first, def);
  ASSERT_EQ(req("DELETE", "/api/v1/ai_models/" + def, "", &W::DeleteAIModel, {{"id", def}}).status, 204);
  EXPECT_EQ(pick().first, "");
}

TEST_F(Tasks, BackfillQueuesOnceAndIsRateLimited) {
  // Captured by reference, so setting it to 0 later changes what the endpoint counts.
  std::int64_t pending = 2;
  svc_->UntitledCount = [&](const db::Tx&) -> Result<std::int64_t> { return pending; };
  auto backfill = [&](const std::string& key) {
    return req("POST", "/api/v1/ai_tasks/" + key + "/backfill", "", &W::BackfillAITask, {{"key", key}});
  };
  auto a = backfill("note_titles");
  // The task is still off and no model exists yet. This refusal also counts towards the rate
  // limit.
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(member(a.body, "message"), "Turn the task on and give it a model first.");
  std::string p = provider(R"({"name":"P","kind":"mock"})");
  model(p, "mock-echo", true);
  ASSERT_EQ(patchTask("note_titles", R"({"enabled":true})").status, 200);
  a = backfill("note_titles");
  EXPECT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(a.body, "{\"data\":{\"queued\":2}}\n");
  // A known task without a backfill answers like an unknown one.
  EXPECT_EQ(backfill("image_processing").status, 404);
  EXPECT_EQ(backfill("note_titles").status, 202);
  // The second request was accepted too, yet a single job waits: queueing again adds no duplicate.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM jobs WHERE kind = 'backfill_note_titles'"), 1);
  pending = 0;
  EXPECT_EQ(backfill("note_titles").body, "{\"data\":{\"queued\":0}}\n");
  // This task has no backfill either, so a 429 in place of the 404 shows that the limit is checked
  // first.
  EXPECT_EQ(backfill("person_briefings").status, 429);  // the sixth within the minute
}

}  // namespace
}  // namespace velmo::ai::testing
