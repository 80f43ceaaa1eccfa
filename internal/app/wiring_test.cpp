// The order in which the composition root subscribes stores to one
// another's hooks, seen from outside: what a change leaves behind, in the
// order the subscribers ran.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <sstream>

#include <boost/json.hpp>

#include "api/recorder_test.hpp"
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "ratelimit/ratelimit.hpp"
#include "testutil/testutil.hpp"

namespace velmo::app {
namespace {

// The whole server as `New` builds it, in development mode (where the
// mock model provider may be configured), called as a token holder.
class Wiring : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->Migrate(Context()));
    std::vector<std::string> args{"--data", dir_.path().string(), "--listen", "127.0.0.1:4000", "--dev"};
    std::ostringstream out;
    auto cfg = config::Parse("run", args, [](std::string_view) { return std::string(); }, out);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg->Origin = "http://localhost:4000";
    auto a = New(Context(), *db_, log::Logger(std::make_shared<log::QueuedOutput>(logs_), log::Format::Json), *cfg);
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
    app_->Limits->Off();
    auto st = db_->Write(Context(), [&](db::Tx& tx) -> Status {
      auth::Owner o;
      o.Name = "Ada Lovelace";
      o.Username = "ada";
      o.TimeZone = "UTC";
      o.PasswordDigest = auth::HashPassword("correct horse");
      TRY(auth::CreateOwner(tx, o));
      token_ = TRY(auth::CreateToken(tx, "test", "never", "full")).Plain;
      return {};
    });
    ASSERT_TRUE(st) << st.error().Text();
  }
  void TearDown() override {
    app_.reset();
    ::close(logs_);
  }

  api::testing::Recorder send(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = api::testing::MakeRequest(method, target, body, body.empty() ? "" : "application/json");
    r.host = "localhost:4000";
    r.remote_addr = "127.0.0.1:40000";
    r.ctx = Context::Background();
    r.header.Set("Authorization", "Bearer " + token_);
    api::testing::Recorder w;
    app_->handler(w, r);
    return w;
  }
  std::string create(const std::string& collection, const std::string& body) {
    auto w = send("POST", "/api/v1/" + collection, body);
    EXPECT_EQ(w.status, 201) << collection << ": " << w.body;
    boost::json::error_code ec;
    auto v = boost::json::parse(w.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("data")) return "";
    return std::string(v.at("data").at("id").as_string());
  }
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

  testutil::TempDir dir_;
  int logs_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<App> app_;
  std::string token_;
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
