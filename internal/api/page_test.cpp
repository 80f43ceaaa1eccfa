/*
 * Tests cursor paging: limits and counts read from a query, cursors bound to the listing that
 * issued them, and paging through a table to its end. The paging tests run the caller's loop:
 * fetch Limit + 1 rows after the cursor, let Next cut the surplus row and encode the last kept
 * key, then send that cursor back. Refusals are compared by message text, so a change of wording
 * fails here too.
 */
#include "api/page.hpp"

#include <gtest/gtest.h>

#include "api/context.hpp"
#include "api/recorder_test.hpp"
#include "base/encoding.hpp"

namespace velmo::api {
namespace {

using testing::MakeRequest;
using testing::Recorder;

std::string ErrorText(const velmo::Error& e) { return AsError(e)->Message; }

TEST(ParsePage, Limit) {
  struct Case {
    std::string query;
    int limit;  // 0: refused
  } cases[] = {
      {"", 25},          {"limit=100", 100}, {"limit=500", 100}, {"limit=" + std::string(30, '9'), 100},
      {"limit=007", 7},  {"limit=1", 1},     {"limit=0", 0},     {"limit=-5", 0},
      {"limit=", 0},     {"limit=abc", 0},   {"limit=1.5", 0},   {"limit=000", 0},
      {"limit=5&limit=x", 5},
  };
  // A number above 100 is lowered to 100, even one of 30 digits that would overflow an integer,
  // while zero, negative numbers and fractions are refused. Of repeated values the first counts:
  // limit=5&limit=x gives 5.
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", "/api/v1/tags?" + c.query);
    auto p = ParsePage(r, "tags::|name:asc");
    if (c.limit == 0) {
      ASSERT_FALSE(p) << c.query;
      EXPECT_EQ(ErrorText(p.error()), "limit must be a whole number from 1 to 100.") << c.query;
    } else {
      ASSERT_TRUE(p) << c.query;
      EXPECT_EQ(p->Limit, c.limit) << c.query;
    }
  }
}

TEST(ParsePage, Count) {
  struct Case {
    std::string query;
    bool ok, count;
  } cases[] = {{"count=true", true, true}, {"count=false", true, false}, {"", true, false},
               {"count=TRUE", false, false}, {"count=1", false, false}, {"count=", false, false}};
  for (const auto& c : cases) {
    auto r = MakeRequest("GET", "/api/v1/tags?" + c.query);
    auto p = ParsePage(r, "tags");
    ASSERT_EQ(bool(p), c.ok) << c.query;
    if (p)
      EXPECT_EQ(p->Count, c.count);
    else
      EXPECT_EQ(ErrorText(p.error()), "count must be true or false.");
  }
}

TEST(Cursor, BoundToItsListing) {
  auto p = *NewPage("projects::|name:asc", 2, "");
  std::string cur = p.Encode({std::string("alpha"), std::string("01hqz8y3kd5t6v7w8x9yzabcde")});
  EXPECT_EQ(ListingDigest("x").size(), 12u);

  auto same = NewPage("projects::|name:asc", 2, cur);
  ASSERT_TRUE(same);
  std::string sort, id;
  ASSERT_TRUE(*same->After(sort, id));
  EXPECT_EQ(sort, "alpha");

  const std::string kRefused = "cursor is invalid or belongs to a different listing.";
  // These differ from the issuing listing in direction, in filters and in table, one at a time.
  for (std::string other : {"projects::|name:desc", "projects:status:open|name:asc", "projects::|since:x|name:asc",
                            "people::|name:asc"}) {
    auto q = NewPage(other, 2, cur);
    ASSERT_FALSE(q) << other;
    EXPECT_EQ(ErrorText(q.error()), kRefused);
  }
  // The digest here is right but the key list is empty. Accepting it would look like a page
  // without a cursor, since HasCursor and After go by an empty key_, and the listing would start
  // over.
  std::string empty_key = Base64URL(R"({"l":")" + ListingDigest("projects::|name:asc") + R"(","k":[]})");
  for (std::string bad : {empty_key, std::string("not base64!"), Base64URL("not json"), cur + "=", std::string("e30")}) {
    auto q = NewPage("projects::|name:asc", 2, bad);
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(ErrorText(q.error()), kRefused);
  }
  // A cursor parameter that is present but empty is refused, whereas NewPage takes an empty cursor
  // as none.
  auto r = MakeRequest("GET", "/api/v1/projects?cursor=");
  auto q = ParsePage(r, "projects::|name:asc");
  ASSERT_FALSE(q);
  EXPECT_EQ(ErrorText(q.error()), kRefused);

  // A key of two values does not fit a listing that reads one, nor a text
  // an integer destination.
  std::string one;
  EXPECT_FALSE(same->After(one));
  std::int64_t n = 0;
  EXPECT_FALSE(same->After(n, id));

  // The limit 0 becomes 25. After succeeds with false when there is no cursor, so the star reads
  // the value, while the two checks above test the Result itself for failure.
  auto first = *NewPage("projects::|name:asc", 0, "");
  EXPECT_EQ(first.Limit, 25);
  EXPECT_FALSE(*first.After(one));
  EXPECT_EQ(ErrorText(NewPage("x", -1, "").error()), "limit must be 1 or more.");
}

// A listing over an in-memory table: rows ordered by (n, id).
struct Row {
  std::int64_t n;
  std::string id;
};

// Skips rows up to and including the cursor's key and stops at Limit + 1, the surplus row telling
// Next that more follow. Comparing the pair lets id break ties: after (3, "d") the row (3, "e")
// still comes, although n is equal.
std::vector<Row> Fetch(const std::vector<Row>& table, const Page& p) {
  std::int64_t n = 0;
  std::string id;
  bool after = *p.After(n, id);
  std::vector<Row> out;
  for (const auto& r : table) {
    if (after && std::tie(r.n, r.id) <= std::tie(n, id)) continue;
    out.push_back(r);
    if (out.size() == std::size_t(p.Limit) + 1) break;
  }
  return out;
}

TEST(Paginate, PagesThroughATableAndLinksTheNextPage) {
  std::vector<Row> table{{1, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {3, "e"}};
  const std::string listing = "rows::|n:asc";
  std::vector<std::string> seen;
  std::string cursor;
  // With limit 2 the pages are a b, c d and e, so three turns suffice. The bound keeps a cursor
  // that does not advance from looping forever.
  for (int guard = 0; guard < 10; ++guard) {
    std::string target = "/api/v1/rows?limit=2&status=open";
    if (!cursor.empty()) target += "&cursor=" + cursor;
    auto r = MakeRequest("GET", target);
    r.ctx = WithOrigin(r.ctx, "https://velmo.example");
    auto p = ParsePage(r, listing);
    ASSERT_TRUE(p) << p.error().Text();
    Recorder w;
    auto [rows, meta] = Paginate(w, r, *p, Fetch(table, *p), [](const Row& x) { return Key{x.n, x.id}; });
    for (const auto& x : rows) seen.push_back(x.id);
    EXPECT_EQ(meta.Limit, 2);
    if (!meta.NextCursor) {
      EXPECT_FALSE(w.h.Has("Link"));
      break;
    }
    cursor = *meta.NextCursor;
    EXPECT_EQ(w.h.Get("Link"), "<https://velmo.example/api/v1/rows?cursor=" + cursor + "&limit=2&status=open>; rel=\"next\"");

    // Another listing refuses the cursor.
    auto other = MakeRequest("GET", "/api/v1/rows?cursor=" + cursor);
    EXPECT_FALSE(ParsePage(other, "rows::|n:desc"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(Paginate, ExactlyLimitRowsHasNoNextPage) {
  auto p = *NewPage("rows", 2, "");
  auto [rows, next] = Next(p, std::vector<int>{1, 2}, [](int x) { return Key{std::int64_t(x)}; });
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_FALSE(next);
  // The third row is cut and the cursor comes from the last kept one, so After yields 2 and the
  // next page would start at 3.
  auto [rows3, next3] = Next(p, std::vector<int>{1, 2, 3}, [](int x) { return Key{std::int64_t(x)}; });
  EXPECT_EQ(rows3, (std::vector<int>{1, 2}));
  ASSERT_TRUE(next3);
  auto after = *NewPage("rows", 2, *next3);
  std::int64_t v = 0;
  ASSERT_TRUE(*after.After(v));
  EXPECT_EQ(v, 2);
}

TEST(TimeParam, Reads) {
  // The Result and the optional are separate layers: an absent parameter succeeds with an empty
  // optional, hence one star for presence and two for the Time.
  auto read = [](std::string query) { return TimeParam(MakeRequest("GET", "/api/v1/tasks?" + query), "updated_since"); };
  EXPECT_FALSE(*read(""));
  auto plus = read("updated_since=2026-10-01T11:30:00%2B02:00");
  auto blank = read("updated_since=2026-10-01T11:30:00+02:00");  // the "+" arrives as a blank
  ASSERT_TRUE(plus && blank);
  EXPECT_EQ((*plus)->Format(), "2026-10-01T09:30:00.000Z");
  EXPECT_EQ(**plus, **blank);
  EXPECT_EQ((*blank)->OffsetMinutes(), 0);
  auto bad = read("updated_since=2026-10-01");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrorText(bad.error()),
            "updated_since must be an ISO 8601 time with a UTC offset, e.g. 2026-10-01T09:30:00Z.");
}

}  // namespace
}  // namespace velmo::api
