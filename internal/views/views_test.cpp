/*
 * Drives the view-choice handlers directly, without a server, against a real database in a
 * temporary folder, and checks both the replies and the rows left behind. Each test gets its own
 * fixture: SetUp opens and migrates the database, then links store and handlers to it. The tests
 * send JSON through one helper and count table rows through another, because what is not stored
 * matters as much as the reply. Within a test the steps build on the rows of earlier steps, so
 * their order counts.
 */
#include "views/views.hpp"

#include <gtest/gtest.h>

#include "api/recorder_test.hpp"
#include "views/handlers.hpp"
#include "testutil/testutil.hpp"

namespace velmo::views {
namespace {

class ViewsTest : public ::testing::Test {
 protected:
  // The tables must exist before a handler runs, so a failed migration ends the test here. db_
  // keeps ownership; store_ and h_ only get pointers.
  void SetUp() override {
    db_ = std::move(*db::DB::Open(dir_ / "velmo.db"));
    ASSERT_TRUE(db_->Migrate(ctx_));
    store_.DB = db_.get();
    h_.S = &store_;
  }
  // The flag picks the handler, not the path: imports and changes carry the same PATCH request.
  std::pair<int, std::string> send(const std::string& body, bool imp = false) {
    auto r = api::testing::MakeRequest("PATCH", "/api/v1/views", body);
    r.ctx = ctx_;
    api::testing::Recorder w;
    if (imp)
      h_.ImportViews(w, r);
    else
      h_.UpdateViews(w, r);
    return {w.status, w.body};
  }
  // The table name goes into the SQL as it stands, so pass literals only. A failed read marks the
  // test as failed but lets it go on.
  std::int64_t count(const std::string& table) {
    std::int64_t n = 0;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) { return tx.QueryRow("SELECT count(*) FROM " + table).Scan(n); }));
    return n;
  }
  // Declared first so that it is destroyed last, after the database that lives in it has been
  // closed.
  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  Store store_;
  Handlers h_;
};

TEST_F(ViewsTest, DefaultsAndNoRowForAnUnchangedValue) {
  auto r = api::testing::MakeRequest("GET", "/api/v1/views");
  r.ctx = ctx_;
  api::testing::Recorder w;
  h_.GetViews(w, r);
  EXPECT_EQ(w.body,
            R"({"data":{"calendar_view":"day","hidden_calendars":[],"people_arrange":"az","people_show":"all","places":{},"projects_order":"deadline","wide_text":false}})" "\n");
  // "deadline" is already the default in the reply above, so the change succeeds but stores no
  // row.
  EXPECT_EQ(send(R"({"projects_order":"deadline"})").first, 200);
  EXPECT_EQ(count("views"), 0);
  // Three names go in with "tasks" twice; two come back, sorted and without the repeat.
  auto [st, body] = send(R"({"hidden_calendars":["velmo","tasks","tasks"]})");
  EXPECT_EQ(st, 200);
  EXPECT_NE(body.find(R"("hidden_calendars":["tasks","velmo"])"), std::string::npos) << body;
}

TEST_F(ViewsTest, Refusals) {
  struct Case {
    std::string body, needle;
  } cases[] = {
      {R"({"wide_text":"yes"})", "Wide text must be true or false."},
      {R"({"calendar_view":"month"})", "Calendar view is not included in the list."},
      {R"({"hidden_calendars":["nope"]})", "has a calendar that isn't a feed or one of Velmo's"},
      {R"({"places":{"today":{"task_order":"custom"}}})", "Task order for today is not included in the list."},
      {R"({"places":{"inbox":{"library_sort":{"by":"name","descending":true}}}})", "isn't offered here"},
      {R"({"places":{"somewhere":{}}})", "Place somewhere isn't a place with view choices."},
      {R"({"places":[]})", "Places must be an object of places."},
  };
  for (const auto& c : cases) {
    auto [st, body] = send(c.body);
    EXPECT_EQ(st, 422) << c.body;
    EXPECT_NE(body.find(c.needle), std::string::npos) << c.body << " -> " << body;
  }
  // 101 distinct places, one over the limit of 100. Each id is a 0 plus the number padded to 25
  // digits, 26 characters in all.
  std::string many = "{\"places\":{";
  for (int i = 0; i < 101; ++i) many += fmt::format("{}\"person:0{:025}\":null", i ? "," : "", i);
  EXPECT_NE(send(many + "}}").second.find("can't change more than 100 places at once"), std::string::npos);
}

TEST_F(ViewsTest, PlacesAndImports) {
  EXPECT_EQ(send(R"({"places":{"inbox":{"task_order":null}}})").first, 200);
  EXPECT_EQ(count("view_places"), 0);
  // Name ascending leaves no row for the library, while descending below is kept and shows up in
  // the reply.
  EXPECT_EQ(send(R"({"places":{"library":{"library_sort":{"by":"name","descending":false}}}})").first, 200);
  EXPECT_EQ(count("view_places"), 0);
  auto [st, body] = send(R"({"places":{"library":{"library_sort":{"by":"name","descending":true}},"today_also":{"completed_open":true}}})");
  EXPECT_EQ(st, 200);
  EXPECT_NE(body.find(R"("library":{"library_sort":{"by":"name","descending":true}})"), std::string::npos) << body;
  // Turning the flag back off leaves one row of the two places sent above: the library's.
  EXPECT_EQ(send(R"({"places":{"today_also":{"completed_open":false}}})").first, 200);
  EXPECT_EQ(count("view_places"), 1);
  // An import does not override choices made here.
  EXPECT_NE(send(R"({"calendar_view":"week"})", true).second.find(R"("calendar_view":"week")"), std::string::npos);
  // "week" came from an import too, and still a second import does not replace it.
  EXPECT_NE(send(R"({"calendar_view":"day"})", true).second.find(R"("calendar_view":"week")"), std::string::npos);
  // An import skips a place whose record is gone; a change keeps it until the sweep.
  std::string gone = R"({"places":{"person:01aaaaaaaaaaaaaaaaaaaaaaaa":{"completed_open":true}}})";
  EXPECT_EQ(send(gone, true).first, 200);
  EXPECT_EQ(count("view_places"), 1);
  EXPECT_EQ(send(gone).first, 200);
  EXPECT_EQ(count("view_places"), 2);
  // The sweep reports one removal, matching the one place stored for a person who has no record.
  auto n = store_.Sweep(ctx_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace velmo::views
