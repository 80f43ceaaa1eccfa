/*
 * Checks the tombstone functions and the feed on a fresh database file for each test. Writes go
 * through real transactions, and a fake clock that starts at 10:00:00 supplies their times, so
 * every expected deletion time is exact. Results are mostly read back through ReadFeed, which
 * means the tests of Record and Revoke rely on the feed's order too. FeedScope needs no database
 * and is tested on its own.
 */
#include "sync/sync.hpp"

#include <gtest/gtest.h>

#include "clock/clock.hpp"
#include "testutil/testutil.hpp"

namespace velmo::sync {
namespace {

using namespace std::chrono_literals;

// Takes the parsed value without a check, so the text must be a valid time.
Time Iso(std::string_view s) { return *ParseISO(s); }

class SyncTest : public ::testing::Test {
 protected:
  // Migrate has to run before any test, as it sets up the schema the tests write to. The fake
  // clock goes in last, before the first tombstone is written.
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->Migrate(ctx_));
    db_->SetClock(clock_);
  }

  void Write(const std::function<Status(db::Tx&)>& fn) {
    Status s = db_->Write(ctx_, [&](db::Tx& tx) { return fn(tx); });
    ASSERT_TRUE(s) << s.error().Text();
  }

  // Tombstones as (type, id, deleted_at) in feed order.
  std::vector<std::tuple<std::string, std::string, Time>> Tombstones() {
    // Reads a single page of 100, so a test with more tombstones than that would see only the
    // oldest.
    std::vector<std::tuple<std::string, std::string, Time>> out;
    auto page = ReadFeed(*db_, ctx_, {.limit = 100});
    EXPECT_TRUE(page);
    for (const auto& d : page->rows) out.emplace_back(d.typ, d.recordID, db::Time(d.deletedAt));
    return out;
  }

  // A failed read is reported and gives an empty page, so the checks after it still run.
  FeedPage Feed(FeedQuery q) {
    auto page = ReadFeed(*db_, ctx_, q);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? *page : FeedPage{};
  }

  std::string Id() { return db_->NewID(); }

  testutil::TempDir dir_;
  Context ctx_;
  std::shared_ptr<clock::Fake> clock_ = std::make_shared<clock::Fake>(Iso("2026-03-02T10:00:00Z"));
  std::unique_ptr<db::DB> db_;
};

TEST_F(SyncTest, RecordKeepsTheFirstTombstoneAndRevokeWithdrawsIt) {
  const std::string a = Id(), b = Id();
  Write([&](db::Tx& tx) { return Record(tx, "task", {a, b}); });
  clock_->Advance(5s);
  // A vector takes the span overload, while the braced lists take the initializer_list one, so
  // both are covered.
  Write([&](db::Tx& tx) { return Record(tx, "task", std::vector<std::string>{a}); });
  Write([&](db::Tx& tx) { return Record(tx, "note", {a}); });  // another type, its own tombstone
  auto t = Tombstones();
  ASSERT_EQ(t.size(), 3u);
  // Still the first time, although a was recorded again 5 seconds later.
  EXPECT_EQ(t[0], std::make_tuple(std::string("task"), a, Iso("2026-03-02T10:00:00Z")));
  EXPECT_EQ(t[1], std::make_tuple(std::string("task"), b, Iso("2026-03-02T10:00:00Z")));
  EXPECT_EQ(t[2], std::make_tuple(std::string("note"), a, Iso("2026-03-02T10:00:05Z")));

  Write([&](db::Tx& tx) { return Revoke(tx, "task", {a, Id()}); });  // a missing tombstone is no error
  t = Tombstones();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(std::get<1>(t[0]), b);
  EXPECT_EQ(std::get<0>(t[1]), "note");
}

TEST_F(SyncTest, RecordFailsOnABadIdentifierAndStops) {
  const std::string a = Id();
  // Record does not check identifiers itself: the insert of "short" fails, the loop stops before
  // a, and the failed write leaves no tombstone.
  Status s = db_->Write(ctx_, [&](db::Tx& tx) { return Record(tx, "task", {"short", a}); });
  EXPECT_FALSE(s);
  EXPECT_TRUE(Tombstones().empty());
}

TEST_F(SyncTest, SeenOutlivesThePurgedRecord) {
  Write([&](db::Tx& tx) -> Status {
    TRY(tx.Exec("CREATE TABLE widgets (id TEXT PRIMARY KEY) STRICT"));
    return {};
  });
  const std::string live = Id(), purged = Id(), never = Id();
  Write([&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO widgets (id) VALUES (?), (?)", live, purged));
    // Tombstone and delete share one transaction, as in a real store.
    TRY(Record(tx, "widget", {purged}));
    TRY(tx.Exec("DELETE FROM widgets WHERE id = ?", purged));
    return {};
  });
  Write([&](db::Tx& tx) -> Status {
    // live is found by its row and purged by its tombstone. The same id under "gadget" is not
    // found, because the tombstone must match the record type as well, and never has neither.
    EXPECT_TRUE(TRY(Seen(tx, "widgets", "widget", live)));
    EXPECT_TRUE(TRY(Seen(tx, "widgets", "widget", purged)));
    EXPECT_FALSE(TRY(Seen(tx, "widgets", "gadget", purged)));
    EXPECT_FALSE(TRY(Seen(tx, "widgets", "widget", never)));
    return {};
  });
}

TEST_F(SyncTest, FeedPages) {
  // Three deletions at 10:00:00, two at 10:00:01.500 (one transaction), one at 10:00:03.
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Id());
  // Tombstones of one call share one time, so within each group only the id decides the order.
  Write([&](db::Tx& tx) { return Record(tx, "task", std::span(ids).subspan(0, 3)); });
  clock_->Set(Iso("2026-03-02T10:00:01.500Z"));
  Write([&](db::Tx& tx) { return Record(tx, "note", std::span(ids).subspan(3, 2)); });
  clock_->Set(Iso("2026-03-02T10:00:03Z"));
  Write([&](db::Tx& tx) { return Record(tx, "person", std::span(ids).subspan(5, 1)); });

  auto recordIds = [](const FeedPage& p) {
    std::vector<std::string> out;
    for (const auto& d : p.rows) out.push_back(d.recordID);
    return out;
  };

  // since equal to a deletion time includes it; the count is the filtered set's.
  FeedPage p = Feed({.since = Iso("2026-03-02T10:00:01.500Z"), .limit = 1, .count = true});
  EXPECT_EQ(recordIds(p), (std::vector<std::string>{ids[3]}));
  ASSERT_TRUE(p.next);
  // The two notes at 10:00:01.500 and the person at 10:00:03; the three tasks are older than
  // since.
  EXPECT_EQ(p.total, 3);
  // A cursor between two equal times resumes at the second; the count stays.
  p = Feed({.since = Iso("2026-03-02T10:00:01.500Z"), .limit = 1, .count = true, .after = p.next});
  // The cursor holds the key of ids[3]. ids[4] has the same time but a higher id, so it is neither
  // skipped nor repeated.
  EXPECT_EQ(recordIds(p), (std::vector<std::string>{ids[4]}));
  EXPECT_EQ(p.total, 3);
  p = Feed({.since = Iso("2026-03-02T10:00:01.500Z"), .limit = 1, .after = p.next});
  EXPECT_EQ(recordIds(p), (std::vector<std::string>{ids[5]}));
  // Only one row was left, so the extra row that ReadFeed asks for did not come. The total is
  // missing because this request did not ask for a count.
  EXPECT_FALSE(p.next);
  EXPECT_FALSE(p.total);

  // Without since: all six, oldest first; a full last page has no next.
  p = Feed({.limit = 6});
  EXPECT_EQ(recordIds(p), ids);
  EXPECT_FALSE(p.next);
  p = Feed({.limit = 5});
  EXPECT_EQ(p.rows.size(), 5u);
  ASSERT_TRUE(p.next);
  // The cursor is the fifth row, the last one shown, and not the sixth that was read and dropped.
  EXPECT_EQ(p.next->id, p.rows.back().id);
  EXPECT_EQ(p.next->deletedAt, p.rows.back().deletedAt);

  // After the last deletion: nothing.
  p = Feed({.since = Iso("2026-03-02T10:00:03.001Z"), .count = true});
  EXPECT_TRUE(p.rows.empty());
  EXPECT_FALSE(p.next);
  // A requested count of nothing is 0, not an absent value.
  EXPECT_EQ(p.total, 0);
}

TEST_F(SyncTest, EmptyFeed) {
  FeedPage p = Feed({.count = true});
  EXPECT_TRUE(p.rows.empty());
  EXPECT_FALSE(p.next);
  EXPECT_EQ(p.total, 0);
}

TEST(FeedScope, BindsCursorsToTheirSince) {
  EXPECT_EQ(FeedScope(std::nullopt), "deletions:deleted_at:asc");
  EXPECT_EQ(FeedScope(Iso("2026-01-01T10:00:00Z")), "deletions:deleted_at:asc:2026-01-01 10:00:00 +0000 UTC");
  // Trailing zeros are cut, so 200 ms reads ".2", while 123 ms below keeps all three digits.
  EXPECT_EQ(FeedScope(Iso("2026-01-01T10:00:00.200Z")), "deletions:deleted_at:asc:2026-01-01 10:00:00.2 +0000 UTC");
  EXPECT_EQ(FeedScope(Iso("2026-01-01T10:00:00.123Z")), "deletions:deleted_at:asc:2026-01-01 10:00:00.123 +0000 UTC");
  // Equal instants give equal text, whatever offset they were written with.
  EXPECT_EQ(FeedScope(Iso("2026-01-01T11:00:00.5+01:00")), FeedScope(Iso("2026-01-01T10:00:00.500Z")));
  // One millisecond is enough to make a different scope, so a cursor does not carry over to a
  // slightly different since.
  EXPECT_NE(FeedScope(Iso("2026-01-01T10:00:00.001Z")), FeedScope(Iso("2026-01-01T10:00:00Z")));
}

}  // namespace
}  // namespace velmo::sync
