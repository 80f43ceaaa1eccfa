/*
 * Exercises the life of a person record against the store and its database: soft deletion,
 * restoring inside a time window, the final purge, the refresh job, the read tools and the
 * callbacks that other modules attach. Tests build people through the fixture's helpers, then
 * check both the returned results and the rows left in the tables. Those about timing move the
 * clock with advance instead of waiting. They share one boundary: a person deleted 25000 ms ago
 * can still be restored, while one deleted 26000 ms ago can only be purged.
 */
#include <gtest/gtest.h>

#include "people/fixture_test.hpp"
#include "jobs/args.hpp"
#include "tasks/tasks.hpp"
#include "tools/tools.hpp"

namespace velmo::people {
namespace {

using testing::PeopleTest;

TEST_F(PeopleTest, MeIsNeverDeleted) {
  std::string owner = me("  The   Owner ");
  auto a = remove(owner);
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(has(a.body, "You can’t delete yourself, because you’re the owner of this Velmo.")) << a.body;
  // The query returns the truth value itself, so 1 means that the owner's row is still there and
  // not marked as deleted.
  EXPECT_EQ(count("SELECT deleted_at IS NULL FROM people WHERE id = ?", owner), 1);
  auto loaded = *read([&](const db::Tx& tx) { return LoadMe(tx); });
  ASSERT_TRUE(loaded);
  // The padded input was trimmed and its inner run of spaces collapsed to one.
  EXPECT_EQ(loaded->Name, "The Owner");
  EXPECT_EQ(loaded->TimeZone, "Europe/London");
  EXPECT_EQ(read([&](const db::Tx& tx) { return MeJSON(tx); })->value().text,
            R"({"id":")" + owner + R"(","name":"The Owner"})");
  // The owner alone doesn't count as having started; the answer turns true once another person
  // exists.
  EXPECT_FALSE(*read([&](const db::Tx& tx) { return Started(tx); }));
  named("Someone");
  EXPECT_TRUE(*read([&](const db::Tx& tx) { return Started(tx); }));
  // A second owner is refused: TRY passes the error out of the lambda, and Write reports it.
  auto second = db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    TRY(CreateMe(tx, "Again", "Etc/UTC"));
    return {};
  });
  EXPECT_FALSE(second);
}

TEST_F(PeopleTest, DeleteAndRestoreWithinTheWindow) {
  std::string a = create(R"({"name":"A","key_dates":[{"kind":"birthday","day":1,"month":1}],"phone_numbers":[{"number":"12"}]})");
  std::string b = named("B");
  std::string link;
  hook([&](const db::Tx& tx) -> Status {
    link = TRY(store_.Link(tx, a, b, "friend", ""));
    return {};
  });
  std::vector<std::string> calls;
  store_.Hooks.Deleted.Add([&](const db::Tx&, const std::string& id) -> Status {
    calls.push_back("deleted " + id);
    return {};
  });
  store_.Hooks.Restored.Add([&](const db::Tx&, const std::string& id) -> Status {
    calls.push_back("restored " + id);
    return {};
  });
  // Moving the clock first makes B's updated_at differ from its creation time, so kStart + 1000
  // proves that deleting A touched B, the other end of the link.
  advance(1000);
  ASSERT_EQ(remove(a).status, 204);
  EXPECT_EQ(count("SELECT count(*) FROM deletions"), 4);  // person, link, key date, phone number
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'purge_deleted_records'"), 1);
  auto bTouched = one<std::int64_t>("SELECT updated_at FROM people WHERE id = ?", b);
  EXPECT_EQ(bTouched, testing::kStart + 1000);
  advance(25000);
  auto r = restore(a);
  ASSERT_EQ(r.status, 200) << r.body;
  // Restoring takes the four deletion rows away again instead of leaving them beside live records.
  EXPECT_EQ(count("SELECT count(*) FROM deletions"), 0);
  EXPECT_GT(one<std::int64_t>("SELECT updated_at FROM people WHERE id = ?", b), bTouched);
  EXPECT_EQ(calls, (std::vector<std::string>{"deleted " + a, "restored " + a}));
  // A live person restores as it is.
  EXPECT_EQ(restore(b).status, 200);
  // Too late: 404, and the purge removes the person.
  ASSERT_EQ(remove(a).status, 204);
  advance(26000);
  EXPECT_EQ(restore(a).status, 404);
  auto n = store_.PurgeDue(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(count("SELECT count(*) FROM people WHERE id = ?", a), 0);
  EXPECT_EQ(count("SELECT count(*) FROM person_links"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM key_dates"), 0);
  // Only B is left, so a single search row shows that A's went with the purge.
  EXPECT_EQ(count("SELECT count(*) FROM people_fts"), 1);
}

// A link is hidden while either end is deleted, but has a single tombstone throughout. Removing A
// adds it, removing B must not add another, restoring B must keep it because A is still deleted,
// and restoring A clears it: 1, 1, 1, 0.
TEST_F(PeopleTest, LinkTombstonesFollowBothEnds) {
  std::string a = named("A"), b = named("B");
  std::string link;
  hook([&](const db::Tx& tx) -> Status {
    link = TRY(store_.Link(tx, a, b, "sibling", ""));
    return {};
  });
  const auto tombstoned = [&] {
    return count("SELECT count(*) FROM deletions WHERE record_type = 'person_link' AND record_id = ?", link);
  };
  ASSERT_EQ(remove(a).status, 204);
  EXPECT_EQ(tombstoned(), 1);
  ASSERT_EQ(remove(b).status, 204);
  EXPECT_EQ(tombstoned(), 1);
  ASSERT_EQ(restore(b).status, 200);
  EXPECT_EQ(tombstoned(), 1);
  ASSERT_EQ(restore(a).status, 200);
  EXPECT_EQ(tombstoned(), 0);
}

TEST_F(PeopleTest, PurgeRunsStepsUntilDoneThenTheFinalTransaction) {
  std::string a = create(R"({"name":"A","positions":[{"company_name":"Solo Ltd"},{"company_name":"Shared"}]})");
  create(R"({"name":"B","positions":[{"company_name":"Shared"}]})");
  int passes = 0, purged = 0;
  // A Purging step returns true while it has more to do. Here ++passes < 4 holds for 1, 2 and 3
  // and fails for 4, so the purge must call it exactly four times.
  store_.Hooks.Purging.Add([&](const db::Tx&, const std::string&) -> Result<bool> { return ++passes < 4; });
  store_.Hooks.Purged.Add([&](const db::Tx& tx, const std::string& id) -> Status {
    ++purged;
    // Purged callbacks run before the person's row goes, so they can still read it.
    bool exists = TRY(Exists(tx, id));
    EXPECT_TRUE(exists);
    return {};
  });
  ASSERT_EQ(remove(a).status, 204);
  // Naming an id doesn't bypass the window: the person is skipped and no step starts.
  auto n = store_.Purge(ctx_, {a});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);  // still within the window
  EXPECT_EQ(passes, 0);
  advance(26000);
  n = store_.Purge(ctx_, {a});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(purged, 1);
  // Nobody else holds a position at Solo Ltd, so it goes with A, while B's position keeps Shared.
  EXPECT_EQ(count("SELECT count(*) FROM companies WHERE name = 'Solo Ltd'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM companies WHERE name = 'Shared'"), 1);
  // A failing step stops the purge.
  std::string c = named("C");
  ASSERT_EQ(remove(c).status, 204);
  advance(26000);
  store_.Hooks.Purging.Add([](const db::Tx&, const std::string&) -> Result<bool> { return Fail("step broke"); });
  // The counting callback is still registered, so its counter starts over for this purge.
  passes = 0;
  n = store_.PurgeDue(ctx_);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "step broke");
  EXPECT_EQ(count("SELECT count(*) FROM people WHERE id = ?", c), 1);
}

TEST_F(PeopleTest, RefreshRebuildsSortKeyAndSearchRows) {
  std::string id = named("Élodie");
  // Writing to the table directly bypasses the store, so the key stays stale until Refresh
  // rebuilds it from the name, in lower case and without the accent.
  ASSERT_TRUE(exec("UPDATE people SET sort_key = 'stale' WHERE id = '" + id + "'"));
  hook([&](const db::Tx& tx) -> Status { return store_.Refresh(tx, id); });
  EXPECT_EQ(one<std::string>("SELECT sort_key FROM people WHERE id = ?", id), "elodie");
  EXPECT_EQ(count("SELECT count(*) FROM people_fts"), 1);
  hook([&](const db::Tx& tx) -> Status { return store_.Refresh(tx, "01aaaaaaaaaaaaaaaaaaaaaaaa"); });
  // Through the job, for this person and for one that is gone.
  ASSERT_TRUE(exec("UPDATE people SET sort_key = 'stale' WHERE id = '" + id + "'"));
  jobs::Runner runner;
  runner.DB = db_.get();
  store_.RegisterJobs(runner);
  hook([&](const db::Tx& tx) -> Status {
    TRY(jobs::Enqueue(tx, "refresh_person", RefreshArgs{id}, jobs::Unique("refresh_person:" + id)));
    return jobs::Enqueue(tx, "refresh_person", RefreshArgs{"01aaaaaaaaaaaaaaaaaaaaaaaa"});
  });
  auto [ran, st] = runner.RunDue(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  // Both jobs count as run. The last_error check below shows that a person who doesn't exist is no
  // failure for the job.
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(one<std::string>("SELECT sort_key FROM people WHERE id = ?", id), "elodie");
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'refresh_person' AND last_error IS NOT NULL"), 0);
}

TEST_F(PeopleTest, Tools) {
  // This JSON has spaces that the expected tool output lacks, so a callback's raw JSON must come
  // out compacted.
  store_.Hooks.Details["facts"] = [](const db::Tx&, const std::string&) -> Result<api::RawJSON> {
    return api::RawJSON(R"([ {"label": "coffee"} ])");
  };
  auto reg = tools::NewRegistry(*db_, store_.Tools());
  ASSERT_EQ(reg.Tools().size(), 2u);
  EXPECT_EQ(reg.Tools()[0].Name, "get_person");
  std::string owner = me("Owner");
  std::vector<std::string> ids;
  // Makes 22 people, Person a to Person v. Person v is removed further down, which leaves 21 to
  // list, and Person u, the last of them, must fall on the second page.
  for (char c = 'a'; c < 'a' + 22; ++c) ids.push_back(named(std::string("Person ") + c));
  hook([&](const db::Tx& tx) -> Status {
    TRY(store_.Link(tx, ids[0], ids[1], "friend", ""));
    return {};
  });
  ASSERT_EQ(update(ids[0], R"({"positions":[{"company_name":"Works"}]})").status, 200);
  auto got = reg.Call(ctx_, "get_person", R"({"id":")" + ids[0] + R"("})");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->text.rfind(R"({"person":{"aliases":[])", 0), 0u) << got->text;
  // Person b and Works are both values in names, so the checks start at the closing quote of a key
  // they don't spell out.
  EXPECT_TRUE(has(got->text, R"("names":{")")) << got->text;
  EXPECT_TRUE(has(got->text, R"(":"Person b")")) << got->text;
  EXPECT_TRUE(has(got->text, R"(":"Works")")) << got->text;
  EXPECT_TRUE(has(got->text, R"("facts":[{"label":"coffee"}]})")) << got->text;
  ASSERT_EQ(remove(ids[21]).status, 204);
  EXPECT_FALSE(reg.Call(ctx_, "get_person", R"({"id":")" + ids[21] + R"("})"));

  auto page = reg.Call(ctx_, "list_people", "{}");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_FALSE(has(page->text, owner));
  EXPECT_FALSE(has(page->text, "facts"));
  std::string cursor = member(page->text, "next_cursor");
  ASSERT_FALSE(cursor.empty()) << page->text;
  auto next = reg.Call(ctx_, "list_people", R"({"cursor":")" + cursor + R"("})");
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_TRUE(has(next->text, "Person u"));
  EXPECT_TRUE(has(next->text, R"("next_cursor":null)")) << next->text;
  // The query "me" finds the owner, whom the plain list leaves out. The search for the name starts
  // at "is_me", so an earlier name in the text can't match.
  auto meFirst = reg.Call(ctx_, "list_people", R"({"query":"me"})");
  ASSERT_TRUE(meFirst);
  EXPECT_EQ(member(meFirst->text, "name", meFirst->text.find("\"is_me\"")), "Owner");
  // A query of nothing but spaces matches nobody, whereas leaving the query out lists people.
  auto blank = reg.Call(ctx_, "list_people", R"({"query":"  "})");
  EXPECT_EQ(blank->text, R"({"people":[],"names":{},"next_cursor":null})");
  for (std::string args : {R"({"limit":51})", R"({"limit":-1})", R"({"query":"a","cursor":"x"})"}) {
    auto bad = reg.Call(ctx_, "list_people", args);
    ASSERT_FALSE(bad) << args;
    auto e = api::AsError(bad.error());
    ASSERT_TRUE(e) << bad.error().Text();
    EXPECT_EQ(e->Code, "invalid_arguments") << args;
  }
  auto combined = reg.Call(ctx_, "list_people", R"({"query":"a","cursor":"x"})");
  EXPECT_TRUE(has(api::AsError(combined.error())->Message, "cursor can't be combined with query")) << combined.error().Text();
}

TEST_F(PeopleTest, FeedsForInsights) {
  std::string owner = me("Owner");
  std::string a = create(R"({"name":"A","aliases":["Ay"]})");
  std::string gone = named("Gone");
  ASSERT_EQ(remove(gone).status, 204);
  auto m = *read([&](const db::Tx& tx) { return Matchables(tx); });
  ASSERT_EQ(m.size(), 2u);
  // Three ids go in and two names come out, because the deleted person is dropped. Lookup below
  // keeps that person and sets Deleted instead.
  auto names = *read([&](const db::Tx& tx) { return Names(tx, {a, owner, gone}); });
  EXPECT_EQ(names.size(), 2u);
  auto refs = *read([&](const db::Tx& tx) { return Lookup(tx, {a, gone}); });
  EXPECT_EQ(refs[a], (Ref{"A", {"Ay"}, false, false}));
  EXPECT_TRUE(refs[gone].Deleted);
}

TEST_F(PeopleTest, TasksFollowThePeopleHooks) {
  tasks::Store ts;
  ts.DB = db_.get();
  // The task store is handed pointers to this store's hooks and attaches to them, so the remove
  // and restore calls below reach the task without naming it.
  ts.FollowPeople({&store_.Hooks.Renamed, &store_.Hooks.Deleted, &store_.Hooks.Restored, &store_.Hooks.Purged});
  EXPECT_EQ(store_.Hooks.Deleted.size(), 1u);
  std::string id = named("Helper");
  ASSERT_TRUE(exec("INSERT INTO tasks (id, title, assignee_id, position, created_at, updated_at) VALUES "
                   "('01bbbbbbbbbbbbbbbbbbbbbbbb', 'Help', '" + id + "', 1, 0, 0)"));
  ASSERT_EQ(remove(id).status, 204);
  EXPECT_EQ(count("SELECT assignee_hidden FROM tasks"), 1);
  ASSERT_EQ(restore(id).status, 200);
  EXPECT_EQ(count("SELECT assignee_hidden FROM tasks"), 0);
}

}  // namespace
}  // namespace velmo::people
