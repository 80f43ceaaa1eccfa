/*
 * Runs the listing queries and MoveTo against a real database file in a temporary directory, and
 * checks the listing text and parameter errors without one. ListingTest creates an items table and
 * wraps statements in transactions; its Walk helper feeds each page's Next key back in, as a
 * client's cursors would. MoveToTest adds four numbered rows on top and reads back both their
 * positions and whether they were written.
 */
#include "listing/listing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "testutil/testutil.hpp"

namespace velmo::listing {
namespace {
using ::testing::ElementsAre;

class ListingTest : public ::testing::Test {
 protected:
  // MoveToTest calls this first and then adds rows, so the table has to exist once it returns.
  void SetUp() override {
    auto d = db::DB::Open(dir_ / "list.db");
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    db_ = std::move(*d);
    Exec(
        "CREATE TABLE items (id TEXT PRIMARY KEY, name TEXT NOT NULL, rank INTEGER NOT NULL, "
        "updated_at INTEGER NOT NULL, position INTEGER NOT NULL, deleted_at INTEGER) STRICT");
  }

  // Each call is a transaction of its own. A failed ASSERT leaves just this helper, so the test
  // body goes on after the failure is recorded.
  void Exec(const std::string& sql) {
    auto s = db_->Write({}, [&](db::Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
    ASSERT_TRUE(s.has_value()) << s.error().Text();
  }

  // Values are pasted between quotes, so ids and names here must not contain a single quote.
  // deleted_at is left null, which keeps the row inside the condition of Items().
  void Add(const std::string& id, const std::string& name, int rank, std::int64_t updated, int position = 0) {
    Exec(fmt::format("INSERT INTO items (id, name, rank, updated_at, position) VALUES ('{}', '{}', {}, {}, {})", id,
                     name, rank, updated, position));
  }

  // The "id" order uses the same SQL as the default identifier column, which is what makes Query
  // key that listing by identifier alone.
  static Spec Items() {
    return Spec{
        .Name = "items",
        .From = "items",
        .Where = {"deleted_at IS NULL"},
        .Columns = {{"name", {"name", true}}, {"rank", {"rank"}}, {"updated_at", {"updated_at"}}, {"id", {"id", true}}},
        .Order = "name",
    };
  }

  // The page is carried out of the transaction through the capture. If the query fails, the test
  // is marked failed and an empty page comes back.
  Page Run(const Query& q, const Position& pos) {
    Page page;
    auto s = db_->Read({}, [&](db::Tx& tx) -> Status {
      page = TRY(q.Run(tx, pos));
      return {};
    });
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    return page;
  }

  // Every identifier of the listing, walked page by page.
  std::vector<std::string> Walk(const Query& q, int limit) {
    std::vector<std::string> all;
    Position pos{.Limit = limit};
    // The bound stops a listing whose key does not advance from looping forever; the tests using
    // it need far fewer than 50 pages.
    for (int pages = 0; pages < 50; ++pages) {
      Page p = Run(q, pos);
      all.insert(all.end(), p.IDs.begin(), p.IDs.end());
      if (!p.Next) break;
      pos.After = *p.Next;
    }
    return all;
  }

  // Declared before db_, so that the database is destroyed first and the directory after it.
  testutil::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(ListingTest, PagesWithCursors) {
  Add("a", "apple", 3, 10);
  Add("b", "banana", 1, 20);
  Add("c", "cherry", 2, 30);
  auto q = Query::Make(Items());
  ASSERT_TRUE(q.has_value());

  Page first = Run(*q, {.Limit = 2});
  EXPECT_THAT(first.IDs, ElementsAre("a", "b"));
  ASSERT_TRUE(first.Next.has_value());
  // The sort value comes first and the identifier second, the order in which Fetch binds them.
  EXPECT_EQ(*first.Next, (std::vector<KeyValue>{std::string("banana"), std::string("b")}));

  Page second = Run(*q, {.After = *first.Next, .Limit = 2});
  EXPECT_THAT(second.IDs, ElementsAre("c"));
  EXPECT_FALSE(second.Next.has_value());

  // Exactly Limit rows: no next page.
  EXPECT_FALSE(Run(*q, {.Limit = 3}).Next.has_value());
  // A cursor after the last row gives an empty page.
  Page after = Run(*q, {.After = {std::string("cherry"), std::string("c")}, .Limit = 2});
  EXPECT_TRUE(after.IDs.empty());
  EXPECT_FALSE(after.Next.has_value());
}

// Three rows share the name "same", and page sizes 1 to 3 put the page breaks at different places
// inside that tie. A key without the identifier would skip or repeat rows there.
TEST_F(ListingTest, TiesOrderByIdentifierInTheSameDirection) {
  Add("e", "same", 1, 1);
  Add("b", "same", 1, 1);
  Add("d", "other", 1, 1);
  Add("a", "same", 1, 1);
  Add("c", "zeta", 1, 1);
  Exec("INSERT INTO items VALUES ('x', 'same', 1, 1, 0, 5)");  // deleted

  for (int limit : {1, 2, 3}) {
    EXPECT_THAT(Walk(*Query::Make(Items(), "name", "asc"), limit), ElementsAre("d", "a", "b", "e", "c")) << limit;
    EXPECT_THAT(Walk(*Query::Make(Items(), "name", "desc"), limit), ElementsAre("c", "e", "b", "a", "d")) << limit;
    // All ranks are 1, so the result comes from the identifier alone, which has to follow the
    // descending direction too.
    EXPECT_THAT(Walk(*Query::Make(Items(), "rank", "desc"), limit), ElementsAre("e", "d", "c", "b", "a")) << limit;
  }
}

// Ranks 10, 20 and 30 belong to b, c and a, so the rank order differs from the identifier order
// and the two cannot be confused.
TEST_F(ListingTest, IntegerOrdersAndIdentifierOrders) {
  Add("a", "x", 30, 1);
  Add("b", "y", 10, 1);
  Add("c", "z", 20, 1);

  auto byRank = *Query::Make(Items(), "rank");
  EXPECT_THAT(byRank.KeyKinds(), ElementsAre(KeyKind::Integer, KeyKind::Text));
  Page p = Run(byRank, {.Limit = 1});
  EXPECT_THAT(p.IDs, ElementsAre("b"));
  // The integer sort value stays an integer in the key; as text it would be refused on the next
  // page.
  EXPECT_EQ(*p.Next, (std::vector<KeyValue>{std::int64_t(10), std::string("b")}));
  EXPECT_THAT(Walk(byRank, 2), ElementsAre("b", "c", "a"));

  // Ordered by the identifier column itself: keyed by identifier alone.
  auto byID = *Query::Make(Items(), "id", "desc");
  EXPECT_THAT(byID.KeyKinds(), ElementsAre(KeyKind::Text));
  p = Run(byID, {.Limit = 2});
  EXPECT_THAT(p.IDs, ElementsAre("c", "b"));
  EXPECT_EQ(*p.Next, (std::vector<KeyValue>{std::string("b")}));
  EXPECT_THAT(Walk(byID, 1), ElementsAre("c", "b", "a"));
}

// The rank order expects an integer followed by a text. The bad keys break that by kind or by
// length, and each must fail before a query is sent.
TEST_F(ListingTest, KeysThatDoNotFitAreRefused) {
  Add("a", "x", 1, 1);
  auto q = *Query::Make(Items(), "rank");
  const std::vector<std::vector<KeyValue>> bad = {
      {std::string("1"), std::string("a")},      // text for an integer
      {std::int64_t(1)},                        // too short
      {std::int64_t(1), std::string("a"), std::string("b")},
      {std::int64_t(1), std::int64_t(2)},
  };
  for (const auto& key : bad) {
    auto s = db_->Read({}, [&](db::Tx& tx) -> Status {
      TRY(q.Fetch(tx, key, 5));
      return {};
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(ErrBadKey()));
  }
}

// Of ranks 0 to 4 the condition keeps r1 to r4. The first page takes three of them and the second
// takes r4.
TEST_F(ListingTest, CountCoversTheWholeFilteredListing) {
  for (int i = 0; i < 5; ++i) Add(fmt::format("r{}", i), fmt::format("n{}", i), i, 100 + i);
  Spec spec = Items();
  spec.Where.push_back("rank >= ?");
  spec.Args.emplace_back(std::int64_t(1));
  spec.Filter = "rank:1";
  auto q = *Query::Make(spec);
  EXPECT_EQ(spec.Where.size(), 2u);  // the Spec's lists are left as they were

  // Total stays 4 on both pages because Count uses the filter conditions but not the key
  // condition.
  Page p1 = Run(q, {.Limit = 3, .Count = true});
  Page p2 = Run(q, {.After = *p1.Next, .Limit = 3, .Count = true});
  EXPECT_EQ(p1.Total, 4);
  EXPECT_EQ(p2.Total, 4);
  EXPECT_THAT(p2.IDs, ElementsAre("r4"));
  EXPECT_FALSE(Run(q, {.Limit = 3}).Total.has_value());
}

// The bound is inclusive: a at 1000 stays and d at 500 drops out. The requested name order,
// descending, gives way to ascending update time.
TEST_F(ListingTest, UpdatedSinceListsByUpdateTimeAscending) {
  Add("a", "a", 1, 1000);
  Add("b", "b", 1, 3000);
  Add("c", "c", 1, 2000);
  Add("d", "d", 1, 500);
  const Time since = FromUnixMillis(1000);
  auto q = *Query::Make(Items(), "name", "desc", since);
  EXPECT_EQ(q.Order(), "updated_at");
  EXPECT_EQ(q.Direction(), "asc");
  EXPECT_THAT(Walk(q, 1), ElementsAre("a", "c", "b"));
  EXPECT_THAT(q.KeyKinds(), ElementsAre(KeyKind::Integer, KeyKind::Text));

  // Without an "updated_at" column the column of that name is used.
  Spec spec = Items();
  // Columns restricts what a client may ask for, while `since` falls back to the plain column
  // name, read as an integer.
  spec.Columns.erase("updated_at");
  EXPECT_THAT(Walk(*Query::Make(spec, std::nullopt, std::nullopt, since), 2), ElementsAre("a", "c", "b"));
}

// Two requests may share cursors when these texts are equal, so the expected strings are spelled
// out in full.
TEST(Listing, ListingTextNamesEverythingACursorDependsOn) {
  Spec projects{.Name = "projects", .From = "projects", .Columns = {{"name", {"name_key", true}}}, .Order = "name"};
  // With no filter the colon is kept and directly followed by the bar.
  EXPECT_EQ(Query::Make(projects)->Listing(), "projects:|name:asc");
  EXPECT_EQ(Query::Make(projects, "name", "asc")->Listing(), "projects:|name:asc");  // omitted = asc
  EXPECT_EQ(Query::Make(projects, "name", "desc")->Listing(), "projects:|name:desc");

  projects.Filter = "status:active,done";
  EXPECT_EQ(Query::Make(projects)->Listing(), "projects:status:active,done|name:asc");

  projects.Direction = "desc";
  EXPECT_EQ(Query::Make(projects)->Listing(), "projects:status:active,done|name:desc");

  struct SinceCase {
    std::int64_t ms;
    std::string want;
  };
  // The three instants cover no fraction, a fraction with trailing zeros cut, and one whose
  // leading zero must survive. The Spec has no "updated_at" column, yet the text ends in that
  // order.
  const std::vector<SinceCase> cases = {
      {1790847000000, "projects:status:active,done|since:2026-10-01 09:30:00 +0000 UTC|updated_at:asc"},
      {1790847000500, "projects:status:active,done|since:2026-10-01 09:30:00.5 +0000 UTC|updated_at:asc"},
      {1790847000012, "projects:status:active,done|since:2026-10-01 09:30:00.012 +0000 UTC|updated_at:asc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Query::Make(projects, "name", "desc", FromUnixMillis(c.ms))->Listing(), c.want);
}

TEST(Listing, ParameterErrors) {
  Spec spec{.Name = "t", .From = "t", .Columns = {{"title", {"title", true}}, {"created_at", {"created_at"}}},
            .Order = "title"};
  struct Case {
    std::optional<std::string_view> order, direction;
    std::string name, text;
  };
  // Orders is empty at first, so the names come from the map in sorted order. The last case has
  // two faults, and the empty direction is reported; matching is case-sensitive, hence the refusal
  // of "ASC".
  const std::vector<Case> cases = {
      {"size", std::nullopt, "order", "must be one of created_at, title"},
      {"", std::nullopt, "order", "must be one of created_at, title"},
      {"title", "up", "direction", "must be asc or desc"},
      {"title", "ASC", "direction", "must be asc or desc"},
      {"title", "", "direction", "must be asc or desc"},
      {"size", "", "direction", "must be asc or desc"},
  };
  for (const auto& c : cases) {
    auto q = Query::Make(spec, c.order, c.direction);
    ASSERT_FALSE(q.has_value());
    const auto* p = q.error().As<ParamError>();
    // Stops here when the detail is missing, since the next lines dereference it.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Name, c.name);
    EXPECT_EQ(p->Text, c.text);
    EXPECT_EQ(q.error().Text(), c.name + " " + c.text + ".");
  }

  // Given Orders, the error keeps their sequence instead of sorting the names.
  spec.Orders = {"title", "created_at"};
  EXPECT_EQ(Query::Make(spec, "size").error().Text(), "order must be one of title, created_at.");
  // The Spec's own default is looked up in Columns as well, so a wrong declaration fails even
  // without a request parameter.
  spec.Order = "missing";
  EXPECT_FALSE(Query::Make(spec).has_value());
}

// Rows a to d start at positions 1 to 4 with updated_at 0. MoveTo stamps the rows it writes with
// the transaction's time, so a nonzero value tells a written row from an untouched one.
class MoveToTest : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    for (int i = 0; i < 4; ++i) Add(std::string(1, char('a' + i)), "n", 0, 0, i + 1);
  }

  Status Move(const std::string& id, int position) {
    return db_->Write({}, [&](db::Tx& tx) -> Status { return MoveTo(tx, "items", id, position); });
  }

  // id -> (position, written)
  std::map<std::string, std::pair<int, bool>> State() {
    std::map<std::string, std::pair<int, bool>> out;
    auto s = db_->Read({}, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT id, position, updated_at FROM items"));
      while (TRY(rows.Next())) {
        std::string id;
        int pos;
        std::int64_t updated;
        TRY(rows.Scan(id, pos, updated));
        out[id] = {pos, updated != 0};
      }
      return {};
    });
    EXPECT_TRUE(s.has_value());
    return out;
  }

  using State_ = std::map<std::string, std::pair<int, bool>>;
};

TEST_F(MoveToTest, MovesToTheFront) {
  ASSERT_TRUE(Move("d", 1).has_value());
  EXPECT_EQ(State(), (State_{{"a", {2, true}}, {"b", {3, true}}, {"c", {4, true}}, {"d", {1, true}}}));
}

TEST_F(MoveToTest, BeyondTheEndIsLast) {
  ASSERT_TRUE(Move("a", 9).has_value());
  EXPECT_EQ(State(), (State_{{"a", {4, true}}, {"b", {1, true}}, {"c", {2, true}}, {"d", {3, true}}}));
}

// The order becomes a, c, b, d: a and d keep their numbers, so just b and c are updated.
TEST_F(MoveToTest, OnlyMovedRowsAreWritten) {
  ASSERT_TRUE(Move("c", 2).has_value());
  EXPECT_EQ(State(), (State_{{"a", {1, false}}, {"b", {3, true}}, {"c", {2, true}}, {"d", {4, false}}}));
}

TEST_F(MoveToTest, AlreadyInPlaceWritesNothing) {
  const State_ unchanged = {{"a", {1, false}}, {"b", {2, false}}, {"c", {3, false}}, {"d", {4, false}}};
  // Each of these clamps to the first place, where a already is.
  for (int position : {0, 1, -7}) {
    ASSERT_TRUE(Move("a", position).has_value());
    EXPECT_EQ(State(), unchanged) << position;
  }
}

// Positions 1, 2, 5, 5 are read with c before d, as the identifier breaks the tie. Renumbering
// gives them 3 and 4 even though the moved row itself stays put.
TEST_F(MoveToTest, CloseGapsAndTies) {
  Exec("UPDATE items SET position = 5 WHERE id IN ('c', 'd')");  // a gap, and c and d tie
  ASSERT_TRUE(Move("a", 1).has_value());
  EXPECT_EQ(State(), (State_{{"a", {1, false}}, {"b", {2, false}}, {"c", {3, true}}, {"d", {4, true}}}));
}

TEST_F(MoveToTest, UnknownRowWritesNothing) {
  auto s = Move("zz", 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(db::ErrNoRows()));
  EXPECT_EQ(State(), (State_{{"a", {1, false}}, {"b", {2, false}}, {"c", {3, false}}, {"d", {4, false}}}));
}

}  // namespace
}  // namespace velmo::listing
