/*
 * Runs the category operations against a test database: deletes with and without if_unused, reads,
 * lists, the lookup functions and the route table. Requests reach the code through the fixture's
 * helpers, by a direct handler call with parsed parameters, or through api::Routes. Deletes are
 * checked both in the answer and by SQL on the tables, since a refused one must leave categories,
 * notes and tombstones as they were.
 */
#include <gtest/gtest.h>

#include "api/models/categories.gen.hpp"
#include "api/router.hpp"
#include "categories/fixture_test.hpp"
#include "categories/handlers.hpp"

namespace velmo::categories {
namespace {

using testing::CategoriesTest;
using testing::kStart;

constexpr std::string_view kNote = "01nnnnnnnnnnnnnnnnnnnnnnnn";
constexpr std::string_view kGone = "01nnnnnnnnnnnnnnnnnnnnnnnm";

TEST_F(CategoriesTest, DeleteIfUnused) {
  std::string id = create(R"({"name":"Used"})");
  note(kGone, id, /*deleted=*/true);
  // A deleted note still holds the category.
  auto a = del(id, "?if_unused=true");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"error":{"code":"in_use","message":"This category is used by notes."}})" "\n");
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM categories"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions"), 0);

  // Only lower-case true and false pass; an empty value is an error, not a default.
  for (const char* q : {"?if_unused=yes", "?if_unused=", "?if_unused=TRUE"}) {
    a = del(id, q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_NE(a.body.find(R"("if_unused":["must be true or false"])"), std::string::npos) << a.body;
  }
  // An unknown category is 404 even with the condition set, not a quiet success.
  EXPECT_EQ(del("01aaaaaaaaaaaaaaaaaaaaaaaa", "?if_unused=true").status, 404);

  std::string unused = create(R"({"name":"Unused"})");
  EXPECT_EQ(del(unused, "?if_unused=true").status, 204);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM categories WHERE id = ?", unused), 0);
}

TEST_F(CategoriesTest, DeleteUncategorisesNotesAndLeavesATombstone) {
  // A, B and C take positions 1, 2 and 3; deleting the middle one shows below whether the others
  // move.
  create(R"({"name":"A"})");
  std::string b = create(R"({"name":"B"})");
  create(R"({"name":"C"})");
  note(kNote, b);
  note(kGone, b, /*deleted=*/true);
  // Moves the clock on, so that updated_at and deleted_at can be told from times set at creation.
  advance(1000);
  auto ans = del(b, "?if_unused=false");
  ASSERT_EQ(ans.status, 204) << ans.body;
  EXPECT_TRUE(ans.body.empty());
  // Two rows: the deleted note loses its category and gets the new time as well.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM test_notes WHERE category_id IS NULL AND updated_at = ?",
                              std::to_string(kStart + 1000)),
            2);
  EXPECT_EQ(one<std::string>("SELECT record_type || ' ' || record_id || ' ' || deleted_at FROM deletions"),
            fmt::format("category {} {}", b, kStart + 1000));
  // The others keep their places, gap and all.
  EXPECT_EQ(one<std::string>("SELECT group_concat(position, ',') FROM (SELECT position FROM categories ORDER BY position)"),
            "1,3");
  EXPECT_EQ(del(b).status, 404);
}

TEST_F(CategoriesTest, AFailingDeletingHookKeepsEverything) {
  std::string id = create(R"({"name":"Kept"})");
  note(kNote, id);
  // The error makes the delete answer 500. The three counts then show that the category, the
  // note's link to it and the empty tombstone table are unchanged.
  store_.Hooks.Deleting.Add([](const db::Tx&, const std::string&) -> Status {
    return Fail(Error::New("notes refused"));
  });
  EXPECT_EQ(del(id).status, 500);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM categories"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM test_notes WHERE category_id IS NOT NULL"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions"), 0);
}

TEST_F(CategoriesTest, HandlersWithoutAStoreHaveNoHooks) {
  Handlers bare;
  // Just the database is set. With no store there is no InUse hook to ask, so the delete below
  // succeeds with if_unused although a note holds the category.
  bare.DB = db_.get();
  auto r = api::testing::MakeRequest("POST", "/api/v1/categories", R"({"name":"Bare"})");
  r.ctx = ctx_;
  api::testing::Recorder w;
  bare.CreateCategory(w, r, {});
  ASSERT_EQ(w.status, 201) << w.body;
  std::string id = member(w.body, "id");
  note(kNote, id);
  auto d = api::testing::MakeRequest("DELETE", "/api/v1/categories/" + id + "?if_unused=true", "");
  d.ctx = ctx_;
  api::testing::Recorder dw;
  api::DeleteCategoryParams ifUnused;
  // This call goes past the query parsing, so the flag in the target has to be given again as a
  // parsed value.
  ifUnused.if_unused = api::DeleteCategoryParamsIfUnused::True;
  bare.DeleteCategory(dw, d, id, ifUnused);
  EXPECT_EQ(dw.status, 204) << dw.body;
}

TEST_F(CategoriesTest, GetAndList) {
  create(R"({"name":"beta"})");
  // Created second but placed at 1, so the list must put it before beta.
  std::string a = create(R"({"name":"Alpha","position":1})");
  create(R"({"name":"Gamma"})");
  auto got = call("GET", "/api/v1/categories/" + a, "", [&](auto& w, auto& r) { handlers_.GetCategory(w, r, a); });
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(member(got.body, "name"), "Alpha");
  got = call("GET", "/api/v1/categories/x", "", [&](auto& w, auto& r) { handlers_.GetCategory(w, r, "x"); });
  EXPECT_EQ(got.status, 404);
  EXPECT_NE(got.body.find(R"("message":"Not found.")"), std::string::npos);

  // Picks out the name values by scanning the text: 8 is the length of the search key, and a value
  // ends at the next quote, so a name with a quote in it would be cut short.
  auto names = [](const std::string& body) {
    std::vector<std::string> out;
    for (auto at = body.find("\"name\":\""); at != std::string::npos; at = body.find("\"name\":\"", at + 1))
      out.push_back(body.substr(at + 8, body.find('"', at + 8) - at - 8));
    return out;
  };
  auto list = [&](const std::string& q) {
    // Goes through the wrapper so that the query string is parsed, which a direct handler call
    // would skip.
    return bound("GET", "/api/v1/categories" + q, "", &api::ServerInterfaceWrapper::ListCategories);
  };
  auto l = list("");
  ASSERT_EQ(l.status, 200) << l.body;
  EXPECT_EQ(names(l.body), (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
  EXPECT_NE(l.body.find(R"("meta":{"limit":25,"next_cursor":null)"), std::string::npos) << l.body;
  l = list("?order=name&direction=desc&count=true");
  // Case is ignored: in byte order, descending would put beta first.
  EXPECT_EQ(names(l.body), (std::vector<std::string>{"Gamma", "beta", "Alpha"}));
  EXPECT_NE(l.body.find(R"("total_count":3)"), std::string::npos) << l.body;
  // A page of one and the next after its cursor.
  l = list("?limit=1");
  EXPECT_EQ(names(l.body), (std::vector<std::string>{"Alpha"}));
  std::string cursor = member(l.body, "next_cursor");
  ASSERT_FALSE(cursor.empty()) << l.body;
  l = list("?limit=1&cursor=" + cursor);
  EXPECT_EQ(names(l.body), (std::vector<std::string>{"beta"}));
  // An order the list does not offer is refused rather than ignored.
  EXPECT_EQ(list("?order=color").status, 400);
}

TEST_F(CategoriesTest, Lookups) {
  std::string work = create(R"({"name":"Work Stuff","color":"blue"})");
  std::string home = create(R"({"name":"Home"})");
  const std::string unknown = "01aaaaaaaaaaaaaaaaaaaaaaaa";
  read([&](db::Tx& tx) -> Status {
    EXPECT_EQ(TRY(Named(tx, "  work   STUFF ")), std::optional<std::string>(work));
    EXPECT_EQ(TRY(Named(tx, "Work")), std::nullopt);
    EXPECT_EQ(TRY(Named(tx, "")), std::nullopt);
    EXPECT_EQ(TRY(Name(tx, home)), "Home");
    EXPECT_EQ(TRY(Name(tx, unknown)), "");
    EXPECT_TRUE(TRY(Exists(tx, work)));
    EXPECT_FALSE(TRY(Exists(tx, unknown)));
    EXPECT_TRUE(TRY(Colors(tx, {})).empty());
    // The repeated id gives one entry, the unknown one none; home was created without a colour and
    // got slate.
    auto colors = TRY(Colors(tx, {work, unknown, home, work}));
    EXPECT_EQ(colors, (std::map<std::string, std::string>{{work, "blue"}, {home, "slate"}}));
    EXPECT_TRUE(TRY(JSON(tx, {})).empty());
    auto cats = TRY(JSON(tx, {home, unknown, work}));
    EXPECT_EQ(cats.size(), 2u);
    // ASSERT_EQ returns with no value, which a lambda returning Status cannot do, so this
    // condition guards the indexing instead.
    if (cats.size() == 2) {
      EXPECT_EQ(cats[0].id, home);
      EXPECT_EQ(cats[1].name, "Work Stuff");
      EXPECT_EQ(cats[1].position, 1);
    }
    return {};
  });
}

// The route table reaches the handlers.
TEST_F(CategoriesTest, RoutesReachTheHandlers) {
  api::Server server;
  server.categories = &handlers_;
  auto routes = api::Routes(server);
  auto send = [&](std::string method, std::string target, std::string body) {
    std::string type = body.empty() ? "" : "application/json";
    auto r = api::testing::MakeRequest(std::move(method), std::move(target), std::move(body), std::move(type));
    r.ctx = ctx_;
    api::testing::Recorder w;
    routes(w, r);
    return std::pair(w.status, w.body);
  };
  auto [status, body] = send("POST", "/api/v1/categories", R"({"name":"Routed"})");
  ASSERT_EQ(status, 201) << body;
  std::string id = member(body, "id");
  // The colour set here is what the next GET looks for, so these calls must stay in order.
  EXPECT_EQ(send("PATCH", "/api/v1/categories/" + id, R"({"color":"lime"})").first, 200);
  EXPECT_NE(send("GET", "/api/v1/categories/" + id, "").second.find("lime"), std::string::npos);
  EXPECT_NE(send("GET", "/api/v1/categories", "").second.find("Routed"), std::string::npos);
  EXPECT_EQ(send("DELETE", "/api/v1/categories/" + id + "?if_unused=true", "").first, 204);
}

}  // namespace
}  // namespace velmo::categories
