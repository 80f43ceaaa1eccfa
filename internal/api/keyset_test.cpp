/*
 * Runs the keyset listings against a real database of five rows, once through the request form of
 * ListPage and once through ListIDs. The fixture makes a fresh database for each test, and List
 * collects the identifiers, meta, Link header and error of one request. The tests follow cursors
 * from page to page and check which changes of the parameters make a cursor or a request refused.
 */
#include "api/keyset.hpp"

#include <gtest/gtest.h>

#include "api/context.hpp"
#include "api/page.hpp"
#include "api/recorder_test.hpp"
#include "db/db.hpp"
#include "testutil/testutil.hpp"

namespace velmo::api {
namespace {

using testing::MakeRequest;
using testing::Recorder;

class KeysetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(d) << d.error().Text();
    db_ = std::move(*d);
    ASSERT_TRUE(db_->Migrate({}));
    ASSERT_TRUE(db_->Write({}, [](db::Tx& tx) -> Status {
      TRY(tx.Exec("CREATE TABLE shelf (id TEXT PRIMARY KEY, name TEXT NOT NULL, updated_at INTEGER NOT NULL) STRICT"));
      // Two rows share the name "apple", so a listing by name needs the identifier to break the
      // tie. The times run from 1000 for a to 1004 for e, so updated_at follows the insertion
      // order.
      const char* rows[][2] = {{"a", "pear"}, {"b", "apple"}, {"c", "fig"}, {"d", "apple"}, {"e", "kiwi"}};
      std::int64_t t = 1000;
      for (auto& r : rows) TRY(tx.Exec("INSERT INTO shelf VALUES (?, ?, ?)", r[0], r[1], t++));
      return {};
    }));
  }

  static listing::Spec Spec() {
    listing::Spec s;
    s.Name = "shelf";
    s.From = "shelf";
    s.Columns = {{"id", {"id", true}}, {"name", {"name", true}}, {"updated_at", {"updated_at", false}}};
    s.Order = "name";
    return s;
  }

  struct Got {
    std::vector<std::string> ids;
    PaginationMeta meta;
    std::string link;
    std::optional<Error> err;
  };
  // Sends one request in a read transaction. On failure err is set while ids and meta keep their
  // defaults; link is empty when no Link header was set.
  Got List(const std::string& query) {
    Got g;
    auto r = MakeRequest("GET", "/api/v1/shelf?" + query);
    // The origin in the context becomes the start of the Link URL.
    r.ctx = WithOrigin(r.ctx, "http://127.0.0.1:8080");
    Recorder w;
    auto st = db_->Read({}, [&](db::Tx& tx) -> Status {
      auto page = TRY(ListPage(w, r, tx, Spec()));
      g.ids = page.first;
      g.meta = page.second;
      return {};
    });
    if (!st) g.err = AsError(st.error());
    g.link = w.h.Get("Link");
    return g;
  }

  testutil::TempDir dir_;
  std::unique_ptr<db::DB> db_;
};

TEST_F(KeysetTest, PagesAndRefusesAnotherListingsCursor) {
  auto first = List("limit=2&count=true");
  ASSERT_FALSE(first.err) << first.err->Message;
  // By name the rows run b and d (apple), c (fig), e (kiwi), a (pear), so the pages of two are b
  // d, c e and a.
  EXPECT_EQ(first.ids, (std::vector<std::string>{"b", "d"}));
  ASSERT_TRUE(first.meta.NextCursor);
  EXPECT_EQ(first.meta.TotalCount, 5);
  EXPECT_EQ(first.link,
            "<http://127.0.0.1:8080/api/v1/shelf?count=true&cursor=" + *first.meta.NextCursor + "&limit=2>; rel=\"next\"");

  auto second = List("limit=2&count=true&cursor=" + *first.meta.NextCursor);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.ids, (std::vector<std::string>{"c", "e"}));
  EXPECT_EQ(second.meta.TotalCount, 5);
  // The count is dropped here and the cursor still holds: count is not part of the listing a
  // cursor is bound to.
  auto third = List("limit=2&cursor=" + *second.meta.NextCursor);
  EXPECT_EQ(third.ids, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(third.meta.NextCursor);
  EXPECT_EQ(third.link, "");

  // Each of these changes the listing's text and with it the digest, so the cursor of the first
  // page no longer matches.
  for (std::string other : {"direction=desc", "order=id", "updated_since=2026-01-01T00:00:00Z", "direction=asc&order=updated_at"}) {
    auto refused = List("limit=2&" + other + "&cursor=" + *first.meta.NextCursor);
    ASSERT_TRUE(refused.err) << other;
    EXPECT_EQ(refused.err->Message, "cursor is invalid or belongs to a different listing.") << other;
  }
  // Asking for the default direction is the same listing.
  EXPECT_FALSE(List("direction=asc&limit=2&cursor=" + *first.meta.NextCursor).err);
}

TEST_F(KeysetTest, ParameterErrors) {
  struct Case {
    // "direction=" is present but empty and is refused like a wrong word, not taken as the
    // default.
    std::string query, message;
  } cases[] = {
      {"order=colour", "order must be one of id, name, updated_at."},
      {"direction=", "direction must be asc or desc."},
      {"direction=up", "direction must be asc or desc."},
      {"limit=0", "limit must be a whole number from 1 to 100."},
      {"updated_since=yesterday",
       "updated_since must be an ISO 8601 time with a UTC offset, e.g. 2026-10-01T09:30:00Z."},
  };
  for (const auto& c : cases) {
    auto g = List(c.query);
    ASSERT_TRUE(g.err) << c.query;
    EXPECT_EQ(g.err->Status, 400);
    EXPECT_EQ(g.err->Message, c.message) << c.query;
  }
}

TEST_F(KeysetTest, IDsWithExplicitValues) {
  std::vector<std::string> all;
  std::string cursor;
  // The guard ends the loop if a next cursor keeps coming back; five rows in pages of three need
  // two rounds, e d c and then b a.
  for (int guard = 0; guard < 5; ++guard) {
    std::pair<std::vector<std::string>, std::optional<std::string>> got;
    ASSERT_TRUE(db_->Read({}, [&](db::Tx& tx) -> Status {
      got = TRY(ListIDs(tx, "updated_at", "desc", 3, cursor, Spec()));
      return {};
    }));
    all.insert(all.end(), got.first.begin(), got.first.end());
    if (!got.second) break;
    cursor = *got.second;
  }
  EXPECT_EQ(all, (std::vector<std::string>{"e", "d", "c", "b", "a"}));
}

}  // namespace
}  // namespace velmo::api
