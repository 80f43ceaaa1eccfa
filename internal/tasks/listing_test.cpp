/*
 * Exercises task listings, task counts, task lists and the list_tasks tool against a fixture
 * database, mostly through the HTTP handlers. Tasks are created with dates placed around the
 * fixture's today, 2027-03-10 in Etc/UTC, so which view a task belongs to follows from those
 * dates. Answers are checked by searching the JSON text for fragments, which ties the tests to key
 * order and wording. Time moves only where a test advances it, as the restore and purge checks do
 * to get near and past the undo window.
 */
#include <gtest/gtest.h>

#include "tasks/fixture_test.hpp"

namespace velmo::tasks {
namespace {

using testing::TasksTest;

class ListingTest : public TasksTest {
 protected:
  // The query is appended as it is, so spaces and the like must already be percent-encoded.
  testing::Answer list(const std::string& query) {
    return bound("GET", "/api/v1/tasks?" + query, "", &api::ServerInterfaceWrapper::ListTasks);
  }
  testing::Answer counts(const std::string& query) {
    return bound("GET", "/api/v1/task_counts?" + query, "", &api::ServerInterfaceWrapper::GetTaskCounts);
  }
  // Counts the "title": keys in the raw text, one for each task. Stepping at forward by one after
  // a match keeps find from returning the same place again.
  static int items(const std::string& body) {
    int n = 0;
    for (std::size_t at = 0; (at = body.find("\"title\":", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  static std::string cursor(const std::string& body) { return member(body, "next_cursor"); }
};

// Three tasks fall in today, as a start on the day itself counts, and three in upcoming. With a
// limit of 2 the pages of today hold 2 and 1.
TEST_F(ListingTest, CursorsBelongToTheirView) {
  for (int i = 0; i < 3; ++i) create(R"({"title":"today","start_on":"2027-03-10"})");
  for (int i = 0; i < 3; ++i) create(R"({"title":"later","start_on":"2027-03-20"})");
  auto first = list("view=today&limit=2");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(items(first.body), 2);
  std::string c = cursor(first.body);
  ASSERT_FALSE(c.empty()) << first.body;
  auto next = list("view=today&limit=2&cursor=" + c);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(items(next.body), 1);
  // Each query changes one thing the cursor was made for: the view, the direction, or a status
  // filter in place of the view. All must be refused and not continue from a meaningless position.
  for (const std::string q : {"view=upcoming&limit=2&cursor=", "view=today&limit=2&direction=desc&cursor=",
                              "status=open&limit=2&cursor="}) {
    auto refused = list(q + c);
    EXPECT_EQ(refused.status, 400) << q << " " << refused.body;
  }
}

// Each query breaks one rule and must name the right parameter. The empty item after the comma in
// "status=open," is refused as well, and start_on isn't an order of the plain listing.
TEST_F(ListingTest, ParameterRefusals) {
  struct Case {
    std::string query, needle;
  } cases[] = {
      {"view=someday", "view must be one of inbox, today, upcoming, due_soon, due_not_today, today_queue, delegated, logbook."},
      {"view=today&status=open", "status can't be combined with view."},
      {"status=open,", "status must be a comma-separated list of open, completed, archived."},
      {"status=open&order=completed_at", "order can be completed_at only with status=completed."},
      {"inbox=true&project_id=01aaaaaaaaaaaaaaaaaaaaaaaa", "project_id can't be combined with inbox."},
      {"inbox=yes", "inbox must be true."},
      {"note_id=01aaaaaaaaaaaaaaaaaaaaaaaa&document_id=01aaaaaaaaaaaaaaaaaaaaaaaa",
       "document_id can't be combined with note_id."},
      {"order=start_on", "order must be one of"},
  };
  for (const auto& c : cases) {
    auto a = list(c.query);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_NE(a.body.find(c.needle), std::string::npos) << c.query << " -> " << a.body;
  }
  // The counterparts that must pass: the same orders where the status or view offers them, and
  // status items with spaces around them.
  EXPECT_EQ(list("status=completed&order=completed_at").status, 200);
  EXPECT_EQ(list("view=upcoming&order=start_on").status, 200);
  EXPECT_EQ(list("status=%20open%20,completed").status, 200);
}

// With today at 2027-03-10 and soon at 03-24, the tasks give inbox 3 (inbox, overdue, soon), today
// 1, today_queue 3 (today, overdue, soon), due_soon 2 (overdue, soon) and delegated 1. The task
// called later starts and is due too late for all of these. The loop compares counts with listings
// and doesn't fix the numbers, so it catches the two drifting apart.
TEST_F(ListingTest, CountsAgreeWithListings) {
  // The delegated task needs an existing person as its assignee, so the row is inserted directly.
  ASSERT_TRUE(exec("INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES "
                   "('01pppppppppppppppppppppppp', 'Ann', 'ann', 0, 0)"));
  create(R"({"title":"inbox"})");
  create(R"({"title":"today","start_on":"2027-03-09"})");
  create(R"({"title":"overdue","deadline_on":"2027-03-01"})");
  create(R"({"title":"soon","deadline_on":"2027-03-20"})");
  create(R"({"title":"later","start_on":"2027-04-01","deadline_on":"2027-04-02"})");
  create(R"({"title":"delegated","assignee_id":"01pppppppppppppppppppppppp","deadline_on":"2027-03-01"})");
  create(R"({"title":"done","status":"completed"})");
  auto c = counts("");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.body.find("\"page\""), std::string::npos);
  for (std::string v : {"inbox", "today", "today_queue", "due_soon", "delegated"}) {
    auto l = list("view=" + v + "&count=true&limit=100");
    ASSERT_EQ(l.status, 200) << l.body;
    // The closing quote in the key keeps "today" from matching "today_queue". stoi then reads the
    // digits and stops at the next character.
    auto key = "\"" + v + "\":";
    auto at = c.body.find(key);
    ASSERT_NE(at, std::string::npos) << v;
    int n = std::stoi(c.body.substr(at + key.size()));
    EXPECT_EQ(items(l.body), n) << v << " " << c.body;
  }
  EXPECT_NE(c.body.find("\"overdue\":1"), std::string::npos) << c.body;  // the delegated one is not the owner's
  auto logbook = counts("view=logbook");
  EXPECT_NE(logbook.body.find("\"page\":{\"completed\":1,\"expired\":0,\"wont_do\":0}"), std::string::npos)
      << logbook.body;
  // Valid for a listing but not a page view, so the counts refuse it; the next line checks that
  // only logbook combines with a home.
  EXPECT_EQ(counts("view=due_soon").status, 400);
  EXPECT_EQ(counts("view=today&inbox=true").status, 400);
}

// Follows one list through its life: created, deleted with its task, restored under a new name,
// deleted again and purged. The steps build on each other, so their order matters.
TEST_F(ListingTest, TaskListsWithTheirTasks) {
  auto mk = [&](const std::string& body) {
    return call("POST", "/api/v1/task_lists", body, [&](auto& w, auto& r) { handlers_.CreateTaskList(w, r, {}); });
  };
  auto a = mk(R"({"name":"  Home   chores "})");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_NE(a.body.find("\"color\":\"slate\""), std::string::npos);
  EXPECT_NE(a.body.find("\"name\":\"Home chores\""), std::string::npos);
  std::string list = member(a.body, "id");
  EXPECT_NE(a.header.Get("Location").find("/api/v1/task_lists/" + list), std::string::npos);
  auto b = mk(R"({"name":"Work","color":" Emerald "})");
  EXPECT_NE(b.body.find("\"color\":\"emerald\""), std::string::npos) << b.body;
  // The name clashes despite its different case, and all three problems must arrive in a single
  // answer.
  auto dup = mk(R"({"name":"HOME CHORES","color":"pink","icon":"Nope"})");
  EXPECT_EQ(dup.status, 422);
  EXPECT_NE(dup.body.find("Name is already used by another list, Color isn't one of the palette colours, and Icon "
                          "isn't one of the picker icons."),
            std::string::npos)
      << dup.body;
  std::string t = create(R"({"title":"Sweep","task_list_id":")" + list + R"("})");
  EXPECT_NE(counts("task_list_id=" + list).body.find("\"page\":{\"completed\":0,\"open\":1}"), std::string::npos);
  auto del = call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteTaskList(w, r, list); });
  EXPECT_EQ(del.status, 204);
  // The task itself was never deleted; it is hidden because its list is.
  EXPECT_EQ(call("GET", "/", "", [&](auto& w, auto& r) { handlers_.GetTask(w, r, t); }).status, 404);
  // Another list takes the name meanwhile; the restored one becomes "Home chores (2)".
  ASSERT_EQ(mk(R"({"name":"home chores"})").status, 201);
  // Still inside the undo window, unlike the 25001 further down, which is past it.
  advance(20000);
  auto back = call("POST", "/", "", [&](auto& w, auto& r) { handlers_.RestoreTaskList(w, r, list, {}); });
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_NE(back.body.find("\"name\":\"Home chores (2)\""), std::string::npos) << back.body;
  EXPECT_EQ(call("GET", "/", "", [&](auto& w, auto& r) { handlers_.GetTask(w, r, t); }).status, 200);
  // Deleted and left past the window, the purge removes list and task and tells ListPurged.
  std::vector<std::string> purged;
  // Holds purged by reference, so the vector has to outlive every purge made through store_.
  store_.Hooks.ListPurged.Add([&](const db::Tx&, const std::string& id) -> Status {
    purged.push_back(id);
    return {};
  });
  ASSERT_EQ(call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.DeleteTaskList(w, r, list); }).status, 204);
  advance(25001);
  auto n = store_.PurgeDue(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(purged, std::vector<std::string>{list});
  // Asks the table directly, because a 404 from GetTask would look the same for a hidden task as
  // for a removed one.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tasks WHERE id = ?", t), 0);
}

TEST_F(ListingTest, ListTasksTool) {
  // The deadlines are 2027-03-11, 03-12 and 03-13.
  for (int i = 0; i < 3; ++i) create(R"({"title":"t","deadline_on":"2027-03-1)" + std::to_string(i + 1) + R"("})");
  create(R"({"title":"no deadline"})");
  auto list = store_.Tools();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "list_tasks");
  EXPECT_NE(list[0].Schema->JSON.find(R"("enum":["open","completed","archived"])"), std::string::npos);
  EXPECT_EQ(list[0].Schema->Required, std::vector<std::string>{});
  // Takes the tools by move, so the checks on list have to come before this.
  auto reg = tools::NewRegistry(*db_, std::move(list));
  auto run = [&](std::string_view args) { return reg.Call(ctx_, "list_tasks", args); };
  // Reduces a call to one comparable line: "ok", the code and message of an API error, or the
  // plain text of another error.
  auto message = [&](std::string_view args) {
    auto out = run(args);
    if (out) return std::string("ok");
    auto e = api::AsError(out.error());
    return e ? e->Code + ": " + e->Message : out.error().Text();
  };

  auto all = run("");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_NE(all->text.find("\"next_cursor\":null"), std::string::npos);
  EXPECT_EQ(all->text.find("description_html"), std::string::npos);
  EXPECT_NE(all->text.find("\"description_text\""), std::string::npos);
  EXPECT_NE(all->text.find("\"time_zone\":\"Etc/UTC\",\"today\":\"2027-03-10\""), std::string::npos) << all->text;

  struct Case {
    std::string args, want;
  } refused[] = {
      {R"({"status":"done"})", "invalid_arguments: Invalid arguments: status must be open, completed or archived."},
      {R"({"limit":51})", "invalid_arguments: Invalid arguments: limit must be a whole number from 1 to 50."},
      // One refusal per call, in the order of the checks.
      {R"({"limit":-1,"status":"done","person_id":"abc"})",
       "invalid_arguments: Invalid arguments: limit must be a whole number from 1 to 50."},
      {R"({"person_id":"abc","project_id":"x"})", "invalid_arguments: Invalid arguments: person_id must be an id."},
      {R"({"assignee_id":"abc","due_before":"x"})", "invalid_arguments: Invalid arguments: assignee_id must be an id."},
      {R"({"due_before":"2027-02-30"})",
       "invalid_arguments: Invalid arguments: due_before must be a date, YYYY-MM-DD."},
      {R"({"status":1})", "invalid_arguments: Invalid arguments: status must be a string."},
      {R"({"cursor":"nonsense"})",
       "invalid_arguments: Invalid arguments: cursor is invalid or belongs to a different listing."},
  };
  // Compares the whole message, so a case with several bad arguments also proves which check comes
  // first.
  for (const auto& c : refused) EXPECT_EQ(message(c.args), c.want) << c.args;

  // The bound is inclusive: 03-11 and 03-12 both match. With a limit of 1 there is therefore a
  // second page, and the cursor after that one is empty.
  auto due = run(R"({"due_before":"2027-03-12","limit":1})");
  ASSERT_TRUE(due) << due.error().Text();
  std::string c = member(due->text, "next_cursor");
  ASSERT_FALSE(c.empty()) << due->text;
  // The cursor belongs to the listing with due_before.
  auto wrong = run(R"({"limit":1,"cursor":")" + c + R"("})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(api::AsError(wrong.error())->Code, "invalid_arguments");
  EXPECT_TRUE(api::AsError(wrong.error())->Details.contains("cursor"));
  auto next = run(R"({"due_before":"2027-03-12","limit":1,"cursor":")" + c + R"("})");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(member(next->text, "next_cursor"), "");
  // The date lies before all the deadlines, and the task without a deadline must not slip in
  // either.
  EXPECT_EQ(run(R"({"due_before":"2027-02-28"})")->text.find("\"id\""), std::string::npos);
}

}  // namespace
}  // namespace velmo::tasks
