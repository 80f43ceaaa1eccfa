/*
 * Runs the company handlers against the test database and checks both sides of each operation: the
 * status and body that come back, and the rows left in companies and deletions. Companies are made
 * through the fixture's company(), requests go in through its call, rename and list helpers, and
 * the stored columns are then read with plain SQL. Time moves only when a test calls advance, so
 * timestamps can be compared exactly.
 */
#include <gtest/gtest.h>

#include "api/handlers/companies.gen.hpp"
#include "companies/fixture_test.hpp"
#include "companies/handlers.hpp"

namespace velmo::companies {
namespace {

using testing::CompaniesTest;
using testing::kStart;

// Calls go through a reference to the generated base class, so the test also covers the virtual
// dispatch that the route table relies on. The body is compared whole, which fixes the order of
// the keys, the timestamp format and the closing newline.
TEST_F(CompaniesTest, GetThroughTheGroup) {
  std::string id = company("Acme");
  api::CompaniesHandlers& routes = handlers_;
  auto a = call("GET", "/api/v1/companies/" + id, "", [&](auto& w, auto& r) { routes.GetCompany(w, r, id); });
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"data":{"created_at":"2027-03-10T12:00:00.000Z","id":")" + id +
                        R"(","name":"Acme","updated_at":"2027-03-10T12:00:00.000Z"}})" "\n");

  // Has the 26 characters of a real id but belongs to no row, so the 404 comes from the lookup.
  const std::string unknown = "01aaaaaaaaaaaaaaaaaaaaaaaa";
  for (auto op : {"GET", "PATCH", "DELETE"}) {
    // All three operations get the same valid rename body, so PATCH passes decoding and reaches
    // the lookup too.
    auto b = call(op, "/api/v1/companies/" + unknown, R"({"name":"X"})", [&](auto& w, auto& r) {
      if (std::string_view(op) == "GET") routes.GetCompany(w, r, unknown);
      if (std::string_view(op) == "PATCH") routes.RenameCompany(w, r, unknown);
      if (std::string_view(op) == "DELETE") routes.DeleteCompany(w, r, unknown);
    });
    EXPECT_EQ(b.status, 404) << op;
    EXPECT_NE(b.body.find(R"("code":"not_found","message":"Not found.")"), std::string::npos) << op << b.body;
  }
}

// Each case sends one body and checks the status, a piece of the answer, and the name and time
// left in the database. A name may come bare or wrapped in "company". Bodies of the wrong shape
// answer 400, while well-formed names that break a rule answer 422. The 101 letters are one past
// the limit of 100.
TEST_F(CompaniesTest, RenameAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string needle;  // in the answer's body
    std::string stored;  // the name afterwards
  } cases[] = {
      {R"({"name":"  Acme   Widgets  "})", 200, R"("name":"Acme Widgets")", "Acme Widgets"},
      {R"({"company":{"name":"Acme Works"}})", 200, R"("name":"Acme Works")", "Acme Works"},
      {R"({"name":"acme"})", 200, R"("name":"acme")", "acme"},  // another casing of its own name
      {R"({"name":"GLOBEX"})", 422, R"({"error":{"code":"validation_failed","message":"Name already exists.")", "Acme"},
      {R"({"name":null})", 422, R"("message":"Name can't be blank.","details":{"name":["can't be blank"]})", "Acme"},
      {R"({"name":" \t "})", 422, R"("details":{"name":["can't be blank"]})", "Acme"},
      {R"({"name":")" + std::string(101, 'x') + R"("})", 422,
       R"x("details":{"name":["is too long (maximum is 100 characters)"]})x", "Acme"},
      {R"({"name":5})", 400,
       R"({"error":{"code":"invalid_parameter","message":"name must be a string.","details":{"name":["must be a string"]}}})",
       "Acme"},
      {R"({"title":"Acme"})", 400,
       R"("message":"company is missing or invalid.","details":{"company":["is missing or invalid"]})", "Acme"},
      {R"({})", 400, R"("details":{"company":["is missing or invalid"]})", "Acme"},
      {R"({"name":"a\u0000b"})", 422, R"("details":{"name":["can't contain a null character"]})", "Acme"},
      {"nope", 400, R"("code":"invalid_json")", "Acme"},
  };
  for (const auto& c : cases) {
    // Starts each case from empty, since company() finds an existing row by name and would
    // otherwise pick up what an earlier case left behind.
    ASSERT_TRUE(exec("DELETE FROM companies"));
    std::string id = company("Acme");
    std::string globex = company("Globex");
    const auto before = one<std::int64_t>("SELECT updated_at FROM companies WHERE id = ?", id);
    // The clock moves after the companies are made, so a write shows up as updated_at exactly 1000
    // later and a refused rename as no change at all.
    advance(1000);
    auto a = rename(id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_NE(a.body.find(c.needle), std::string::npos) << c.body << " -> " << a.body;
    EXPECT_EQ(one<std::string>("SELECT name FROM companies WHERE id = ?", id), c.stored) << c.body;
    // The other company must keep its name in every case, above all when the rename asks for
    // GLOBEX.
    EXPECT_EQ(one<std::string>("SELECT name FROM companies WHERE id = ?", globex), "Globex") << c.body;
    const bool changed = c.status == 200;
    EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM companies WHERE id = ?", id), changed ? before + 1000 : before)
        << c.body;
  }
}

// A rename has to rewrite the two derived columns along with the name: name_key is lower case with
// its accents kept, sort_key is lower case with them folded away. Ørsted Énergie gives "ørsted
// énergie" and "orsted energie".
TEST_F(CompaniesTest, RenameKeepsKeysInStep) {
  std::string id = company("Acme");
  advance(5000);
  auto a = rename(id, R"({"name":"Ørsted Énergie"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("updated_at":"2027-03-10T12:00:05.000Z")"), std::string::npos) << a.body;
  EXPECT_EQ(one<std::string>("SELECT name_key FROM companies WHERE id = ?", id), "ørsted énergie");
  EXPECT_EQ(one<std::string>("SELECT sort_key FROM companies WHERE id = ?", id), "orsted energie");
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM companies WHERE id = ?", id), kStart + 5000);
  // The same name exactly writes nothing.
  advance(5000);
  a = rename(id, R"({"name":"Ørsted Énergie"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The clock now stands at kStart + 10000, so a time still at kStart + 5000 proves the row was
  // left alone.
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM companies WHERE id = ?", id), kStart + 5000);
  // The new name is found by the old lookups.
  ASSERT_TRUE(read([&](db::Tx& tx) -> Status {
    // The lookup ignores case but not accents, and the old name no longer leads to the company.
    EXPECT_EQ(TRY(Named(tx, "ØRSTED ÉNERGIE")), std::optional<std::string>(id));
    EXPECT_EQ(TRY(Named(tx, "Acme")), std::nullopt);
    return {};
  }));
  // A rename is not a deletion, so it leaves no tombstone.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions"), 0);
}

TEST_F(CompaniesTest, DeleteAnswersNoContent) {
  std::string id = company("Acme");
  auto a = call("DELETE", "/api/v1/companies/" + id, "", [&](auto& w, auto& r) { handlers_.DeleteCompany(w, r, id); });
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(count("companies"), 0);
  EXPECT_EQ(tombstones(id), 1);

  // A failing hook is answered as it came; nothing goes.
  std::string other = company("Globex");
  // The hook runs inside the delete's transaction, so its error keeps Globex in the table; the
  // count stays 1.
  store_.Hooks.Deleting.Add([](const db::Tx&, const std::string&) -> Status { return Fail(Error::New("boom")); });
  a = call("DELETE", "/api/v1/companies/" + other, "", [&](auto& w, auto& r) { handlers_.DeleteCompany(w, r, other); });
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(count("companies"), 1);
}

TEST_F(CompaniesTest, ListOrdersAndPages) {
  // Folded names: "alpha", "beta", "beta" (a tie broken by id), "eclair".
  std::string beta1 = company("beta"), eclair = company("Éclair"), alpha = company("ALPHA");
  advance(10);
  std::string beta2 = company("BËTA");  // another name: accents matter to the key, not to the order
  auto ids = [](const std::string& body) {
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = body.find(R"("id":")", at)) != std::string::npos;) {
      // Skips the six characters of "id":" to land on the id, which is 26 characters long.
      at += 6;
      out.push_back(body.substr(at, 26));
    }
    return out;
  };
  auto a = list("");
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::string> betas = {beta1, beta2};
  // The two betas fold to the same sort key, so the expected order between them is that of their
  // ids.
  std::sort(betas.begin(), betas.end());
  EXPECT_EQ(ids(a.body), (std::vector<std::string>{alpha, betas[0], betas[1], eclair}));

  a = list("?order=name&direction=desc");
  // Descending turns the tie-break around as well, so the betas swap places.
  EXPECT_EQ(ids(a.body), (std::vector<std::string>{eclair, betas[1], betas[0], alpha}));

  // The page holds the three older companies and leaves the newer beta2 for the next one, while
  // total_count still covers all four.
  a = list("?order=updated_at&limit=3&count=true");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(ids(a.body), (std::vector<std::string>{beta1, eclair, alpha}));
  EXPECT_NE(a.body.find(R"("total_count":4)"), std::string::npos) << a.body;
  auto at = a.body.find(R"("next_cursor":")");
  ASSERT_NE(at, std::string::npos) << a.body;
  // Steps over the 15 characters of "next_cursor":" to the cursor itself, which runs up to the
  // next quote.
  at += 15;
  std::string cursor = a.body.substr(at, a.body.find('"', at) - at);
  a = list("?order=updated_at&limit=3&cursor=" + cursor);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(ids(a.body), (std::vector<std::string>{beta2}));
  // The cursor belongs to its listing.
  a = list("?order=name&cursor=" + cursor);
  EXPECT_EQ(a.status, 400) << a.body;

  a = list("?order=title");
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("must be one of name, id, updated_at"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace velmo::companies
