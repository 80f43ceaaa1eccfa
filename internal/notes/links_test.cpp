/*
 * Drives the note handlers that link notes to calendar events and to tasks, then checks the
 * outcome in the answers and directly in the tables. A fake calendar fills the store's Events
 * fields, and the tests steer it through calendar_, others_ and present_. linked_ collects the
 * note ids passed to the Linked hook, so its size shows whether a request really changed a link.
 * The steps of a test build on one another, and the clock is moved between writes so that an
 * unchanged timestamp proves that nothing was written.
 */
#include <gtest/gtest.h>

#include "notes/fixture_test.hpp"
#include "tasks/tasks.hpp"

namespace velmo::notes::testing {
namespace {

// The calendar's three functions as a fake: two own entries and one feed
// occurrence, with attendee counts the test sets.
class LinksTest : public NotesTest {
 protected:
  void SetUp() override {
    NotesTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the fake would be installed on a half-built fixture.
    if (HasFatalFailure()) return;
    // An own entry is looked up by its id alone, a feed occurrence by feed id, slash and key: key
    // k1 of feed f1 finds the entry stored under ID("f1") + "/k1". The date of the request plays
    // no part in the fake.
    store_.Events.Link = [this](const db::Tx&, const EventInput& in) -> Result<EventLink> {
      auto it = calendar_.find(in.entry_id.empty() ? in.feed_id + "/" + in.key : in.entry_id);
      if (it == calendar_.end()) {
        valid::Errors errs;
        errs.Add("event", "isn't one of your events");
        return Fail(errs.Err().error());
      }
      return it->second;
    };
    // The suffix tells a fresh calendar answer from the stored title: a link titled "Review" is
    // answered as "Review now". The empty optional means that the event no longer exists.
    store_.Events.Find = [this](const db::Tx&, const EventLink& l) -> Result<std::optional<api::RawJSON>> {
      if (!present_) return std::optional<api::RawJSON>();
      return std::optional<api::RawJSON>(api::RawJSON("{\"title\":\"" + l.Title + " now\"}"));
    };
    store_.Events.Others = [this](const db::Tx&, const EventLink&) -> Result<std::pair<int, bool>> {
      return std::pair{others_, present_};
    };
    store_.Hooks.Linked.Add([this](const db::Tx&, const std::string& id) -> Status {
      linked_.push_back(id);
      return {};
    });
    // StartsAt keeps its default 0, which stands for an all-day event and has to reach the table
    // and the JSON as null.
    calendar_["e1"] = EventLink{.LinkKey = "e1", .EntryID = ID("e1"), .Title = "Standup", .AllDay = true,
                                .StartOn = "2027-03-10"};
    calendar_[ID("f1") + "/k1"] = EventLink{.LinkKey = "lk1", .FeedID = ID("f1"), .UID = "uid", .Instance = "",
                                   .Title = "Review", .StartsAt = kStart, .StartOn = "2027-03-10"};
    // Shares its UID with k1 and differs in LinkKey and Instance, like two occurrences of one
    // series. Seven days of 86400000 ms move 2027-03-10 to 2027-03-17.
    calendar_[ID("f1") + "/k2"] = EventLink{.LinkKey = "lk2", .FeedID = ID("f1"), .UID = "uid", .Instance = "20270317",
                                   .Title = "Review", .StartsAt = kStart + 7 * 86400000LL, .StartOn = "2027-03-17"};
  }
  Answer link(const std::string& id, const std::string& body) {
    return call("PUT", "/", body, [&](auto& w, auto& r) { handlers_.LinkNoteEvent(w, r, id, {}); });
  }
  Answer unlink(const std::string& id) {
    return call("DELETE", "/", "", [&](auto& w, auto& r) { handlers_.UnlinkNoteEvent(w, r, id); });
  }
  Answer event(const std::string& id) {
    return call("GET", "/", "", [&](auto& w, auto& r) { handlers_.GetNoteEvent(w, r, id); });
  }
  // The flag picks method and handler together, so the two can't disagree. The ids go to the
  // handler as arguments, which is why the path is a bare slash.
  Answer attach(const std::string& id, const std::string& task, bool on) {
    return call(on ? "PUT" : "DELETE", "/", "", [&](auto& w, auto& r) {
      if (on)
        handlers_.AttachNoteTask(w, r, id, task);
      else
        handlers_.DetachNoteTask(w, r, id, task);
    });
  }
  // Returns void because a fatal gtest assertion needs that. A failure here ends this helper, not
  // the test that called it.
  void task(const std::string& id) {
    ASSERT_TRUE(exec(fmt::format(
        "INSERT INTO tasks (id, title, position, created_at, updated_at) VALUES ('{}', 'task', 1, 0, 0)", id)));
  }

  std::map<std::string, EventLink> calendar_;
  int others_ = 1;
  bool present_ = true;
  std::vector<std::string> linked_;
};

TEST_F(LinksTest, LinkRelinkAndUnlink) {
  auto id = create(R"({"title":"t"})");
  // This body wraps the input in "event", while the later calls send the same fields bare; both
  // forms have to be accepted.
  auto a = link(id, R"({"event":{"feed_id":")" + ID("f1") + R"(","key":"k1","date":"2027-03-10"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("link_key":"lk1")"), std::string::npos) << a.body;
  // The query joins the two columns without a separator: "one_to_one" from the one other attendee,
  // then the source "event".
  EXPECT_EQ(one<std::string>("SELECT kind || kind_source FROM notes"), "one_to_oneevent");
  EXPECT_EQ(linked_.size(), 1u);
  auto linkedAt = one<std::int64_t>("SELECT linked_at FROM note_events");

  // The same occurrence again: no write, no hook; the type follows the attendees.
  advance(1000);
  others_ = 3;
  a = link(id, R"({"feed_id":")" + ID("f1") + R"(","key":"k1","date":"2027-03-10"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(linked_.size(), 1u);
  // The clock has moved since the first link, so an equal linked_at proves that the row was not
  // written again, even though the kind changes.
  EXPECT_EQ(one<std::int64_t>("SELECT linked_at FROM note_events"), linkedAt);
  EXPECT_EQ(one<std::string>("SELECT kind FROM notes"), "meeting");

  // Another occurrence replaces the link.
  advance(1000);
  a = link(id, R"({"feed_id":")" + ID("f1") + R"(","key":"k2","date":"2027-03-17"})");
  EXPECT_EQ(one<std::string>("SELECT link_key || '/' || instance FROM note_events"), "lk2/20270317");
  EXPECT_EQ(linked_.size(), 2u);
  EXPECT_EQ(one<std::int64_t>("SELECT edit_version FROM notes"), 1);  // a link is no edit

  EXPECT_EQ(event(id).body, R"({"data":{"title":"Review now"}})" "\n");
  // The link row is still there, but the event is gone, so reading it answers 404. The flag stays
  // false, so the unlink below also shows that a link can be removed after its event has vanished.
  present_ = false;
  EXPECT_EQ(event(id).status, 404);

  EXPECT_EQ(unlink(id).status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM note_events"), 0);
  EXPECT_EQ(one<std::string>("SELECT kind FROM notes"), "meeting");  // unlinking leaves the type
  // Taken after the first unlink. The second one finds no link, still answers 200 and must leave
  // updated_at alone.
  auto before = one<std::int64_t>("SELECT updated_at FROM notes");
  advance(1000);
  EXPECT_EQ(unlink(id).status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM notes"), before);
}

TEST_F(LinksTest, RefusalsAndAllDayEntries) {
  auto id = create(R"({"title":"t"})");
  // A body that names no event answers 400; a well-formed id unknown to the calendar gets 422 from
  // the validation error of the fake's Link.
  EXPECT_EQ(link(id, R"({})").status, 400);
  EXPECT_EQ(link(id, R"({"entry_id":")" + ID("zz") + R"("})").status, 422);
  auto a = link(id, R"({"entry_id":"e1"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("all_day":true)"), std::string::npos);
  EXPECT_NE(a.body.find(R"("starts_at":null)"), std::string::npos) << a.body;
  // The AND gives 1 only if both columns are NULL, so a stored 0 or empty string would fail here.
  EXPECT_EQ(one<std::int64_t>("SELECT starts_at IS NULL AND uid IS NULL FROM note_events"), 1);
  // The owner's type is never replaced.
  ASSERT_EQ(update(id, R"({"kind":null})").status, 200);
  // One other attendee would give one_to_one with the source "event". The PATCH above made the
  // owner the source, even with a null kind, and linking must not take that back.
  others_ = 1;
  a = link(id, R"({"feed_id":")" + ID("f1") + R"(","key":"k1","date":"2027-03-10"})");
  EXPECT_EQ(one<std::string>("SELECT kind_source FROM notes"), "owner");
  // PATCH with an event is refused; POST links and types.
  EXPECT_EQ(update(id, R"({"event":null})").status, 422);
  auto made = post(R"({"title":"n","event":{"feed_id":")" + ID("f1") + R"(","key":"k1","date":"2027-03-10"}})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_NE(made.body.find(R"("kind":"one_to_one")"), std::string::npos) << made.body;
  // No calendar: links are refused.
  store_.Events = {};
  a = link(id, R"({"entry_id":"e1"})");
  EXPECT_EQ(a.status, 422);
  EXPECT_NE(a.body.find("can't be linked: the calendar isn't available"), std::string::npos) << a.body;
  // A deleted note: all three answer 404.
  ASSERT_EQ(del(id).status, 204);
  EXPECT_EQ(event(id).status, 404);
  EXPECT_EQ(unlink(id).status, 404);
}

TEST_F(LinksTest, TaskLinks) {
  task(ID("t1"));
  auto a = create(R"({"title":"a"})");
  advance(1);
  auto b = create(R"({"title":"b"})");
  EXPECT_EQ(attach(a, ID("t1"), true).status, 204);
  advance(1000);
  EXPECT_EQ(attach(b, ID("t1"), true).status, 204);
  // The hook receives the note's id, not the task's, once for each new attachment.
  EXPECT_EQ(linked_, (std::vector<std::string>{a, b}));
  auto touched = one<std::int64_t>("SELECT updated_at FROM tasks");
  advance(1000);
  EXPECT_EQ(attach(b, ID("t1"), true).status, 204);  // already attached
  // Attaching again succeeds but must neither touch the task nor run the hook.
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM tasks"), touched);
  EXPECT_EQ(linked_.size(), 2u);
  std::map<std::string, std::vector<std::string>> got;
  auto readLinks = [&] {
    // Cleared first so that a failed read can't leave the previous answer to be compared.
    got.clear();
    ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      got = TRY(taskNoteIDs(tx, {ID("t1")}));
      return {};
    }));
  };
  readLinks();
  EXPECT_EQ(got[ID("t1")], (std::vector<std::string>{a, b}));

  // A deleted note's link stays hidden, survives a task save and returns.
  tasks::Store tasks;
  tasks.DB = db_.get();
  // Wires the notes functions into this tasks store; CheckNotes and SetNotes are called through it
  // below, so this has to come first.
  store_.FollowTasks(tasks);
  ASSERT_EQ(del(a).status, 204);
  readLinks();
  EXPECT_EQ(got[ID("t1")], (std::vector<std::string>{b}));
  std::vector<std::string> problems;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    problems = TRY(tasks.CheckNotes(tx, {a}));
    return {};
  }));
  EXPECT_EQ(problems, (std::vector<std::string>{"include one that was deleted; remove it and try again"}));
  // Saves the task with an empty note list. That removes the visible link to b but must keep the
  // hidden one to a, so after the restore the task shows a alone.
  hook([&](db::Tx& tx) { return tasks.SetNotes(tx, ID("t1"), {}); });
  ASSERT_EQ(call("POST", "/", "", [&](auto& w, auto& r) { handlers_.RestoreNote(w, r, a, {}); }).status, 200);
  readLinks();
  EXPECT_EQ(got[ID("t1")], (std::vector<std::string>{a}));

  EXPECT_EQ(attach(a, ID("t9"), true).status, 404);
  EXPECT_EQ(attach(a, ID("t1"), false).status, 204);
  readLinks();
  // A task without visible notes has no entry in the map, rather than an empty list. The fresh
  // read matters, since the operator[] used above inserts missing keys.
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace velmo::notes::testing
