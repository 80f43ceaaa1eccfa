/*
 * Runs the save road against a database, mostly through the HTTP handlers, and checks both the
 * answers and the stored rows. The fixture supplies the clock, the recorded events and the helpers
 * that create and update tasks; tests that depend on time move that clock instead of waiting.
 * Several clear the recorded events after setting up, so that just the step under test is counted.
 * The later tests follow descriptions, which should be parsed before the writer's transaction and
 * not within it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "notebody/notebody.hpp"
#include "tasks/fixture_test.hpp"
#include "tasks/internal.hpp"

namespace velmo::tasks {
namespace {

using testing::ClassedBolds;
using testing::kStart;
using testing::Reopening;
using testing::Repeat;
using testing::TasksTest;

// Writes plain SQL past the checks in plan, so the refusals come from the database itself. Both
// inserts name the Me person made first, and the text of each error shows which rule refused it.
TEST_F(TasksTest, TriggersRefusePersonHomesAndMe) {
  ASSERT_TRUE(exec("INSERT INTO people (id, name, sort_key, created_at, updated_at, is_me, time_zone) VALUES "
                   "('01aaaaaaaaaaaaaaaaaaaaaaaa', 'Me', 'me', 0, 0, 1, 'Etc/UTC')"));
  auto st = exec("INSERT INTO tasks (id, title, person_id, position, created_at, updated_at) VALUES "
                 "('01bbbbbbbbbbbbbbbbbbbbbbbb', 'x', '01aaaaaaaaaaaaaaaaaaaaaaaa', 1, 0, 0)");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("tasks.person_id must be null"), std::string::npos);
  st = exec("INSERT INTO tasks (id, title, assignee_id, position, created_at, updated_at) VALUES "
            "('01bbbbbbbbbbbbbbbbbbbbbbbb', 'x', '01aaaaaaaaaaaaaaaaaaaaaaaa', 1, 0, 0)");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("tasks.assignee_id can't be Me"), std::string::npos);
}

TEST_F(TasksTest, CreateAnswersWithLocationAndEnvelope) {
  // The doubled and outer blanks in the title should be squished away, and the origin put on the
  // context should come back in the Location header.
  auto r = api::testing::MakeRequest("POST", "/api/v1/tasks", R"({"title":"  Buy   milk "})");
  r.ctx = api::WithOrigin(ctx_, "https://example.org");
  api::testing::Recorder w;
  handlers_.CreateTask(w, r, {});
  ASSERT_EQ(w.status, 201) << w.body;
  std::string id = member(w.body, "id");
  EXPECT_EQ(w.h.Get("Location"), "https://example.org/api/v1/tasks/" + id);
  EXPECT_EQ(w.body.rfind("{\"data\":{", 0), 0u);
  EXPECT_NE(w.body.find("\"title\":\"Buy milk\""), std::string::npos);
  EXPECT_NE(w.body.find("\"position\":1"), std::string::npos);
  EXPECT_NE(w.body.find("\"document_ids\":[]"), std::string::npos);
  // Creation is reported once, not along with events for the fields that were set.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Type, "task.created");
  // Wrapped in "task" it creates the same, above the first open Inbox task.
  std::string second = create(R"({"task":{"title":"Second"}})");
  // The first task got 1 in an empty home; a new open task goes one below the lowest, so 1 - 1 =
  // 0.
  EXPECT_EQ(one<std::int64_t>("SELECT position FROM tasks WHERE id = ?", second), 0);
}

TEST_F(TasksTest, BodyRefusals) {
  // The 400 cases are bodies of the wrong shape; the 422 cases are well formed but hold values
  // that are refused. The needles also pin the wording, such as several errors joined into one
  // sentence, and several bad ids named together.
  struct Case {
    std::string body;
    int status;
    std::string needle;
  } cases[] = {
      {"{}", 400, R"("task":["is missing or invalid"])"},
      {R"({"task":{}})", 400, R"("task":["is missing or invalid"])"},
      {R"({"document_ids":"abc"})", 400, R"("document_ids":["must be an array of ids"])"},
      {R"({"description_html":5})", 400, R"("description_html":["must be a string"])"},
      {R"({"title":"x","task_list_id":"01AAAAAAAAAAAAAAAAAAAAAAAA","assignee_id":"nope"})", 422,
       "Task list and Assignee must be an id."},
      {R"({"title":"x","description_html":"a\u0000b"})", 422, R"("description":["can't contain a null character"])"},
      {R"({"title":" ","start_on":"2027-13-01","expires_on":"2027-03-01"})", 422,
       "Title can't be blank, Start on isn't a date, and Expires on can't be in the past."},
      {R"({"title":"x","deadline_on":"0000-01-01"})", 422, "Deadline on isn't a date."},
      {R"({"title":"x","task_list_id":"01aaaaaaaaaaaaaaaaaaaaaaaa","project_id":"01aaaaaaaaaaaaaaaaaaaaaaab"})", 422,
       "A task has one home."},
      {R"({"title":"x","position":"2.5"})", 422, R"("position":["must be an integer"])"},
      {R"({"title":"x","position":1,"before_task_id":null})", 422, "can't be sent with position"},
      {R"({"title":"x","expires_on":"2027-03-20","start_on":"2027-03-21"})", 422, "can't be before the start date"},
      {R"({"title":"x","note_ids":["01aaaaaaaaaaaaaaaaaaaaaaaa"]})", 422, "include one that was deleted"},
      {R"({"title":")" + std::string(201, 'a') + R"("})", 422, "is too long (maximum is 200 characters)"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/api/v1/tasks", c.body, [&](auto& w, auto& r) { handlers_.CreateTask(w, r, {}); });
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_NE(a.body.find(c.needle), std::string::npos) << c.body << " -> " << a.body;
  }
  // Counted after all the cases, to show that a refusal leaves no row behind.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tasks"), 0);
}

TEST_F(TasksTest, UpdateThatChangesNothingWritesNothing) {
  std::string id = create(R"({"title":"Same","deadline_on":"2027-03-20"})");
  auto before = one<std::int64_t>("SELECT updated_at FROM tasks WHERE id = ?", id);
  events_.clear();
  // Moves the clock on, so that a needless write would show as a later updated_at.
  advance(1000);
  // Sends the stored values back in full: being sent isn't a change, only a different value is.
  auto a = update(id, R"({"title":"Same","status":"open","deadline_on":"2027-03-20"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM tasks WHERE id = ?", id), before);
  EXPECT_TRUE(events_.empty());
}

TEST_F(TasksTest, EventsOfAnUpdate) {
  std::string id = create(R"({"title":"Report","deadline_on":"2027-03-20"})");
  events_.clear();
  // Three changes in one save give three events in the order Change::events() builds them, not in
  // the order of the body.
  ASSERT_EQ(update(id, R"({"status":"completed","deadline_on":"2027-03-25","start_on":"2027-03-11"})").status, 200);
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[0], (Event{"task.completed", id, std::nullopt}));
  EXPECT_EQ(events_[1], (Event{"task.deadline_changed", id, "2027-03-20"}));
  // The task had no start before, so the event carries none; the deadline event above carries the
  // old date.
  EXPECT_EQ(events_[2], (Event{"task.start_changed", id, std::nullopt}));
  EXPECT_GT(one<std::int64_t>("SELECT completed_at FROM tasks WHERE id = ?", id), 0);
}

TEST_F(TasksTest, ArchivingAfterExpiryRecordsTheExpiry) {
  std::string id = create(R"({"title":"Ticket","expires_on":"2027-03-10"})");
  // kStart is noon UTC on 10 March, so the expiry day is still running at creation and over by
  // now.
  at(kStart + 24 * 3600000LL);  // 2027-03-11 12:00 UTC; the sweep would archive it, so archive by hand first
  events_.clear();
  ASSERT_EQ(update(id, R"({"status":"archived"})").status, 200);
  // The sweep of the write road archived it already at midnight.
  EXPECT_EQ(one<std::int64_t>("SELECT expired FROM tasks WHERE id = ?", id), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT archived_at FROM tasks WHERE id = ?", id), 1804723200000);  // 03-11 00:00Z
  // Reopening clears both stamps and the passed expiry.
  ASSERT_EQ(update(id, R"({"status":"open"})").status, 200);
  // The expiry of 10 March has passed on the 11th, so stampStatus drops the date along with the
  // mark.
  EXPECT_EQ(one<std::int64_t>("SELECT expires_on IS NULL AND expired = 0 FROM tasks WHERE id = ?", id), 1);
}

TEST_F(TasksTest, PlacesAndRenumbers) {
  std::vector<std::string> ids;
  // Place 99 lies far beyond the end, so each task should land right after the ones before it,
  // giving 1 to 5 without gaps.
  for (int i = 0; i < 5; ++i) ids.push_back(create(R"({"title":"t","position":99})"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(one<std::int64_t>("SELECT position FROM tasks WHERE id = ?", ids[i]), i + 1);
  // Taken to show that the move below leaves the fourth task's row alone, since its position stays
  // 4.
  auto u4 = one<std::int64_t>("SELECT updated_at FROM tasks WHERE id = ?", ids[3]);
  advance(1000);
  ASSERT_EQ(update(ids[2], R"({"position":1})").status, 200);
  // The third task goes to 1, the two before it shift down by one, and the last two stay where
  // they are.
  std::int64_t want[] = {2, 3, 1, 4, 5};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(one<std::int64_t>("SELECT position FROM tasks WHERE id = ?", ids[i]), want[i]);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM tasks WHERE id = ?", ids[3]), u4);
  // Before another task: takes its place.
  ASSERT_EQ(update(ids[4], R"({"before_task_id":")" + ids[2] + R"("})").status, 200);
  // ids[2] stood at 1 after the earlier move, so going before it means taking place 1.
  EXPECT_EQ(one<std::int64_t>("SELECT position FROM tasks WHERE id = ?", ids[4]), 1);
  auto a = update(ids[4], R"({"before_task_id":"01aaaaaaaaaaaaaaaaaaaaaaaa"})");
  EXPECT_EQ(a.status, 422);
  EXPECT_NE(a.body.find("isn't an open task in its home"), std::string::npos);
}

TEST_F(TasksTest, PositionRule) {
  // Numbers and strings are read alike, blanks around them included. Null and an empty string give
  // neither a position nor a problem, leaving the decision to planFields. 1e3 is refused although
  // its value is whole, and numbers too large for 32 bits are held at the limits.
  struct Case {
    std::string raw;
    std::optional<std::int64_t> pos;
    std::string problem;
  } cases[] = {{"\"7\"", 7, ""},         {"7", 7, ""},
               {"\" 7 \"", 7, ""},       {"null", std::nullopt, ""},
               {"\"\"", std::nullopt, ""}, {"2.5", std::nullopt, "must be an integer"},
               {"1e3", std::nullopt, "must be an integer"}, {"\"abc\"", std::nullopt, "is not a number"},
               {"true", std::nullopt, "is not a number"},  {"99999999999", 2147483647, ""},
               {"-99999999999", -2147483648LL, ""}};
  for (const auto& c : cases) {
    auto r = position(api::RawJSON(c.raw));
    EXPECT_EQ(r.pos, c.pos) << c.raw;
    EXPECT_EQ(r.problem, c.problem) << c.raw;
  }
  // A number is accepted as its text, while false is turned down.
  EXPECT_EQ(str(api::Some(api::RawJSON("42"))), (std::pair<std::string, bool>{"42", true}));
  EXPECT_EQ(str(api::Some(api::RawJSON("false"))), (std::pair<std::string, bool>{"", false}));
}

TEST_F(TasksTest, DeleteAndRestoreWithinTheUndoWindow) {
  std::string id = create(R"({"title":"Gone soon"})");
  // The requests are kept as lambdas because the test repeats them at different times.
  auto del = [&] {
    return call("DELETE", "/api/v1/tasks/" + id, "", [&](auto& w, auto& r) { handlers_.DeleteTask(w, r, id); });
  };
  auto restore = [&] {
    return call("POST", "/api/v1/tasks/" + id + "/restore", "",
                [&](auto& w, auto& r) { handlers_.RestoreTask(w, r, id, {}); });
  };
  auto get = [&] { return call("GET", "/api/v1/tasks/" + id, "", [&](auto& w, auto& r) { handlers_.GetTask(w, r, id); }); };
  EXPECT_EQ(del().status, 204);
  // A second delete finds no live task, so it isn't answered as a success again.
  EXPECT_EQ(del().status, 404);
  EXPECT_EQ(get().status, 404);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_id = ?", id), 1);
  // Exactly 25 seconds is still inside the window; the second round below waits one millisecond
  // more and is too late.
  advance(25000);
  EXPECT_EQ(restore().status, 200);
  EXPECT_EQ(get().status, 200);
  // Restoring also takes away the record of the deletion, so the next delete starts afresh.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_id = ?", id), 0);
  EXPECT_EQ(del().status, 204);
  advance(25001);
  EXPECT_EQ(restore().status, 404);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tasks_fts"), 1);  // a deleted task keeps its rows
  auto purged = store_.PurgeDue(ctx_);
  ASSERT_TRUE(purged) << purged.error().Text();
  // The purge answers how many tasks it removed; the search rows have to go with them.
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tasks_fts"), 0);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tasks_trigrams"), 0);
}

TEST_F(TasksTest, UpdateOfADeletedTaskAnswersTheBodyFirst) {
  std::string id = create(R"({"title":"x"})");
  // Deletes through the store, so that both updates meet a task that is already gone.
  ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx& tx) { return store_.SoftDelete(tx, id); }));
  // The empty body is answered with 400 although the task is deleted; the sound body after it gets
  // as far as the lookup and its 404.
  EXPECT_EQ(update(id, "{}").status, 400);
  EXPECT_EQ(update(id, R"({"title":"y"})").status, 404);
}

TEST_F(TasksTest, DepositsLandWithLongSources) {
  // The expiry lies before kStart, which a typed task would be refused for; a deposit is let in.
  Deposited d{.ID = "01cccccccccccccccccccccccc",
              .Title = "From mail",
              .ExpiresOn = "2027-01-01",
              .Source = std::string(30, 'a') + "   " + std::string(40, 'b'),
              .At = db::Time(kStart - 5000)};
  auto add = [&](const Deposited& dep) { return db_->Write(ctx_, [&](db::Tx& tx) { return store_.AddDeposited(tx, dep); }); };
  auto st = add(d);
  ASSERT_TRUE(st) << st.error().Text();
  // The same deposit again must succeed without adding a row.
  ASSERT_TRUE(add(d));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tasks"), 1);
  auto src = one<std::string>("SELECT deposit_source FROM tasks WHERE id = ?", d.ID);
  // Squishing leaves 30 a's, one blank and 40 b's, 71 characters; the cut at 50 keeps 30 + 1 + 19.
  EXPECT_EQ(src, std::string(30, 'a') + " " + std::string(19, 'b'));
  EXPECT_EQ(one<std::int64_t>("SELECT deposited_at FROM tasks WHERE id = ?", d.ID), kStart - 5000);
  Deposited bad = d;
  bad.ID = "not-an-id";
  EXPECT_FALSE(add(bad));
  Deposited quiet = d;
  quiet.ID = "01dddddddddddddddddddddddd";
  quiet.Source = "";
  ASSERT_TRUE(add(quiet));
  // Without a source the column is null, not an empty string.
  EXPECT_EQ(one<std::int64_t>("SELECT deposit_source IS NULL FROM tasks WHERE id = ?", quiet.ID), 1);
}

TEST_F(TasksTest, DateHistorySettles) {
  std::string id = create(R"({"title":"Plan","start_on":"2027-03-01"})");
  // 600000 ms is exactly ten minutes, and settleDates still counts that as inside, so the plan
  // follows to 5 March.
  advance(600000);
  ASSERT_EQ(update(id, R"({"start_on":"2027-03-05"})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM task_date_changes"), 0);  // first ten minutes
  // One millisecond more is outside. The plan stays at 5 March, so the move to the 7th is recorded
  // as a delay.
  advance(1);
  ASSERT_EQ(update(id, R"({"start_on":"2027-03-07"})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT delay FROM task_date_changes"), 1);
  advance(5 * 60000);
  ASSERT_EQ(update(id, R"({"start_on":"2027-03-05"})").status, 200);  // back: the entry goes
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM task_date_changes"), 0);
  EXPECT_EQ(one<std::string>("SELECT planned_start_on FROM tasks WHERE id = ?", id), "2027-03-05");  // followed at 10 min
  // Moves on again before the last change, which is once more a delay against the plan of 5 March
  // and should show in both the history and the task.
  advance(11 * 60000);
  ASSERT_EQ(update(id, R"({"start_on":"2027-03-08"})").status, 200);
  auto a = call("GET", "/api/v1/tasks/" + id + "/history", "", [&](auto& w, auto& r) { handlers_.GetTaskHistory(w, r, id, {}); });
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("\"delay\":true"), std::string::npos);
  EXPECT_NE(a.body.find("\"sessions\":0"), std::string::npos);
  auto t = call("GET", "/api/v1/tasks/" + id, "", [&](auto& w, auto& r) { handlers_.GetTask(w, r, id); });
  EXPECT_NE(t.body.find("\"delays\":1"), std::string::npos) << t.body;
}

// A description is sanitised before the writer's transaction: while one
// request's large body is being sanitised, another client's change commits,
// and the body still gets its validation answer.
TEST_F(TasksTest, DescriptionsAreSanitisedOutsideTheWriter) {
  // Paragraphs with formatting, kept whole by the sanitiser: seconds of
  // work, and over 1 MB once stored.
  std::string html;
  while (html.size() < (1u << 20) + 4096) html += "<p><b>Quarterly</b> report <i>draft</i></p>";
  // The body is built before the thread starts, so the time measured is that of the request.
  const std::string body = R"({"title":"Big","description_html":")" + html + R"("})";
  using Clock = std::chrono::steady_clock;
  // Written by the slow thread and read after join(), so these two need no lock.
  Clock::time_point bigDone;
  api::testing::Answer big;
  std::thread slow([&] {
    big = call("POST", "/api/v1/tasks", body, [&](auto& w, auto& r) { handlers_.CreateTask(w, r, {}); });
    bigDone = Clock::now();
  });
  // Gives the slow thread time to get into its body before the other request begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto started = Clock::now();
  auto other = call("POST", "/api/v1/tasks", R"({"title":"Meanwhile"})",
                    [&](auto& w, auto& r) { handlers_.CreateTask(w, r, {}); });
  const auto committed = Clock::now();
  slow.join();
  EXPECT_EQ(other.status, 201) << other.body;
  EXPECT_EQ(big.status, 422) << big.body.substr(0, 300);
  EXPECT_NE(big.body.find("Description is too long (at most 1 MB)"), std::string::npos) << big.body.substr(0, 300);
  // On a quick machine the two may not overlap, and then the comparison below would prove nothing.
  if (bigDone <= started) GTEST_SKIP() << "the large body was handled before the other change began";
  EXPECT_LT(committed, bigDone) << "the other change waited for the large body";
}

// A description whose formatting elements are reopened in every paragraph
// is kept as the sanitiser writes it, and refused as too long only when its
// parse could give no clean form within 1 MiB.
TEST_F(TasksTest, DescriptionsWithReopenedFormatting) {
  // 29,999 reopenings after the first paragraph make 30,000 in all. The b and i elements are kept
  // in each, and the u isn't. The strings are compared inside EXPECT_TRUE so that a failure
  // doesn't print both of them.
  std::string id = create(R"({"title":"Bold","description_html":")" + Reopening("<b><i><u>", 29'999) + R"("})");
  EXPECT_TRUE(one<std::string>("SELECT description_html FROM tasks WHERE id = ?", id) ==
              Repeat("<p><b><i>x</i></b></p>", 30'000));
  // With 300 classed bolds to reopen in each of so many paragraphs, the written form would be far
  // larger than the text sent, so the refusal is expected here.
  auto a = call("POST", "/api/v1/tasks",
                R"({"title":"Bomb","description_html":")" + Reopening(ClassedBolds(300), 50'000) + R"("})",
                [&](auto& w, auto& r) { handlers_.CreateTask(w, r, {}); });
  EXPECT_EQ(a.status, 422);
  EXPECT_NE(a.body.find(R"x({"description":["is too long (at most 1 MB)"]})x"), std::string::npos) << a.body;
}

// The description is sanitised before the writer's transaction; inside it
// the save parses nothing: the tags it names by name are bound into the
// prepared body, and the references come from what was prepared.
TEST_F(TasksTest, TheWriterParsesNoDescription) {
  person("01hqz3k5m7n9p1r3s5t7v9w1x3", "Ann");
  // The quotes and the line break are escaped for JSON, because this text is placed straight into
  // a JSON string below.
  const std::string html =
      R"(<p>Ask <velmo-mention person-id=\"01hqz3k5m7n9p1r3s5t7v9w1x3\"></velmo-mention> about )"
      R"(<velmo-tag tag-name=\"Roof\"></velmo-tag></p><pre><velmo-tag tag-name=\" \"></velmo-tag>\nx</pre>)";
  Input in;
  in.title = api::Some(std::string("Ask"));
  in.description_html = api::Some(api::RawJSON("\"" + html + "\""));
  // The parsing happens here, outside the transaction.
  ASSERT_TRUE(in.check());
  std::uint64_t parses = 0;
  std::string id;
  ASSERT_TRUE(db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    // The count is compared before and after plan and save, so parses made earlier don't matter.
    auto before = notebody::ParsesHere();
    auto c = TRY(plan(store_, tx, in, std::nullopt));
    id = TRY(save(store_, tx, c, in));
    parses = notebody::ParsesHere() - before;
    return {};
  }));
  EXPECT_EQ(parses, 0u);
  // The tag was given by name, so saving must have made it; the stored description then refers to
  // it by id.
  std::string tag = one<std::string>("SELECT id FROM tags WHERE name = 'Roof'");
  // The tag with a blank name is dropped, which leaves the line break first inside pre. HTML
  // parsers ignore a break in that place, so a second one is written to keep it.
  EXPECT_EQ(one<std::string>("SELECT description_html FROM tasks WHERE id = ?", id),
            "<p>Ask <velmo-mention person-id=\"01hqz3k5m7n9p1r3s5t7v9w1x3\"></velmo-mention> about <velmo-tag tag-id=\"" +
                tag + "\"></velmo-tag></p><pre>\n\nx</pre>");
  // One reference for the mention and one for the tag.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM task_references WHERE task_id = ?", id), 2);
}

// Reading a description waits its turn for memory; when none comes, the
// answer is 503 with Retry-After, and a create without one still goes in.
TEST_F(TasksTest, DescriptionsWaitTheirTurnToBeRead) {
  // No request may queue, so the refusal comes at once; the long wait makes sure that it isn't a
  // timeout.
  notebody::Admissions pool({.Total = 16u << 20, .MaxWaiting = 0, .MaxWait = std::chrono::hours(1)});
  store_.Parses = &pool;
  // Declared after the pool, so it's given back before the pool is destroyed.
  notebody::Admission taken;
  ASSERT_TRUE(taken.Wait(ctx_, 1u << 20, &pool));
  auto a = call("POST", "/api/v1/tasks", R"({"title":"Big","description_html":"<p>notes</p>"})",
                [&](auto& w, auto& r) { handlers_.CreateTask(w, r, {}); });
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(a.header.Get("Retry-After"), "5");
  EXPECT_NE(a.body.find("\"code\":\"busy\""), std::string::npos) << a.body;
  // The admission is still held here, which shows that a task without a description doesn't ask
  // for one.
  create(R"({"title":"Plain"})");
}

}  // namespace
}  // namespace velmo::tasks
