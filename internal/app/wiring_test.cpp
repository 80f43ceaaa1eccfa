// The order in which the composition root subscribes stores to one
// another's hooks, seen from outside: what a change leaves behind, in the
// order the subscribers ran.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/json.hpp>

#include "app/wholeapp_test.hpp"

namespace velmo::app {
namespace {

// The whole server in development mode (where the mock model provider may
// be configured).
class Wiring : public WholeApp {
 protected:
  Wiring() : WholeApp(true) {}

  // The kinds of the jobs queued, in the order they were queued.
  std::vector<std::string> jobKinds() {
    std::vector<std::string> out;
    EXPECT_TRUE(db_->Read(Context(), [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT kind FROM jobs WHERE state = 'ready' ORDER BY id"));
      while (TRY(rows.Next())) {
        std::string kind;
        TRY(rows.Scan(kind));
        out.push_back(std::move(kind));
      }
      return {};
    }));
    return out;
  }

};

// A person's deletion runs its subscribers in the order they were wired:
// the facts first, then the projects (after notes), so the feed lists the
// person, its fact, then its project membership and events.
TEST_F(Wiring, APersonsDeletionEntersItsFactsBeforeItsProjectRecords) {
  std::string person = create("people", R"({"name":"Grace Hopper"})");
  create("facts", R"({"person_id":")" + person + R"(","label":"Sailing","text":"Sails on Sundays"})");
  std::string project = create("projects", R"({"name":"Compiler"})");
  create("project_members", R"({"project_id":")" + project + R"(","person_id":")" + person + R"("})");
  ASSERT_EQ(send("DELETE", "/api/v1/people/" + person).status, 204);

  std::vector<std::string> kinds;
  ASSERT_TRUE(db_->Read(Context(), [&](db::Tx& tx) -> Status {
    auto rows = TRY(tx.Query("SELECT record_type FROM deletions ORDER BY id"));
    while (TRY(rows.Next())) {
      std::string kind;
      TRY(rows.Scan(kind));
      kinds.push_back(std::move(kind));
    }
    return {};
  }));
  const std::string feed = testing::PrintToString(kinds);
  ASSERT_GE(kinds.size(), 3u) << feed;
  EXPECT_EQ(kinds[0], "person") << feed;
  EXPECT_EQ(kinds[1], "fact") << feed;
  for (std::size_t i = 2; i < kinds.size(); i++) EXPECT_TRUE(kinds[i].starts_with("project_")) << feed;
}

// A note's save queues the AI's work (its title, then its insights) before
// the webhooks' delivery of "note.saved".
TEST_F(Wiring, ANoteSaveQueuesTheAIsJobsBeforeTheWebhooks) {
  std::string provider = create("ai_providers", R"({"name":"M","kind":"mock"})");
  create("ai_models", R"({"ai_provider_id":")" + provider + R"(","identifier":"mock-echo","is_default":true})");
  for (std::string task : {"note_titles", "note_insights"})
    ASSERT_EQ(send("PATCH", "/api/v1/ai_tasks/" + task, R"({"enabled":true})").status, 200) << task;
  create("webhooks", R"({"url":"https://hooks.example.com/velmo","events":["note.saved"]})");
  auto before = jobKinds();

  create("notes", R"({"body_html":"<p>Ship the release on Friday, then tell Grace about it.</p>"})");
  auto after = jobKinds();
  std::vector<std::string> queued(after.begin() + std::ssize(before), after.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"generate_note_title", "read_note_insights", "webhook_note_saved"}));
}

}  // namespace
}  // namespace velmo::app
