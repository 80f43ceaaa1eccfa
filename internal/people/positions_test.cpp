/*
 * Sends positions through the requests that create and update a person, then compares the reply
 * and the stored tables with what the plan should have done. Companies are followed along the way:
 * found by name, shared between positions, removed with their last use, and deleted while still in
 * use. Where no request fits, hook runs a step with a transaction of its own. Steps in a test
 * build on the rows left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include "people/fixture_test.hpp"

namespace velmo::people {
namespace {

using testing::PeopleTest;

TEST_F(PeopleTest, PositionMessages) {
  std::string acme;
  // Made ahead of the cases, so that they can send its id and "ACME" has a company to match.
  hook([&](const db::Tx& tx) -> Status {
    acme = TRY(companies::ForName(tx, "Acme"));
    return {};
  });
  struct Case {
    std::string rows, needle;  // needle empty: accepted
  } cases[] = {
      {R"([{"company_name":"  "}])", "Position 1 title and company can't both be blank."},
      {R"([{"title":5}])", "Position 1 title is invalid"},
      {R"([{"title":")" + std::string(101, 't') + R"("}])", "Position 1 title is too long (maximum is 100 characters)."},
      {R"([{"company_id":"01aaaaaaaaaaaaaaaaaaaaaaaa"}])", "Position 1 company id doesn't exist."},
      {R"([{"company_id":7}])", "Position 1 company id is invalid."},
      {R"([{"company_id":")" + acme + R"(","company_name":"Other"}])",
       "Position 1 company name can't be sent with company_id."},
      {R"([{"company_name":")" + std::string(101, 'c') + R"("}])",
       "Position 1 company name is too long (maximum is 100 characters)."},
      {R"([{"id":"01aaaaaaaaaaaaaaaaaaaaaaaa","title":"x"}])", "Position 1 doesn't exist."},
      {R"([{"id":"01aaaaaaaaaaaaaaaaaaaaaaaa","_destroy":true},{"_destroy":true}])", ""},
      {R"([{"company_id":null,"company_name":"ACME"}])", ""},
      {R"([{"company_id":")" + acme + R"(","company_name":null}])", ""},
  };
  // The cases share one database: what the accepted ones store is counted after the loop.
  for (const auto& c : cases) {
    auto a = post(R"({"name":"P","positions":)" + c.rows + "}");
    if (c.needle.empty()) {
      EXPECT_EQ(a.status, 201) << c.rows << " -> " << a.body;
    } else {
      EXPECT_EQ(a.status, 422) << c.rows << " -> " << a.body;
      EXPECT_TRUE(has(a.body, c.needle)) << c.rows << " -> " << a.body;
    }
  }
  // ACME in another case used Acme: no company made, its name kept.
  EXPECT_EQ(count("SELECT count(*) FROM companies"), 1);
  EXPECT_EQ(one<std::string>("SELECT name FROM companies"), "Acme");
  // One from the case naming ACME with a null id, one from the case sending the id with a null
  // name.
  EXPECT_EQ(count("SELECT count(*) FROM positions WHERE company_id = ?", acme), 2);
}

TEST_F(PeopleTest, PositionEditsAndCompaniesLifetime) {
  std::string id = create(R"({"name":"W","positions":[{"title":"CTO","company_name":"Initech"},{"company_name":"Globex"}]})");
  std::string initech = one<std::string>("SELECT id FROM companies WHERE name = 'Initech'");
  std::string globex = one<std::string>("SELECT id FROM companies WHERE name = 'Globex'");
  std::string first = one<std::string>("SELECT id FROM positions WHERE company_id = ?", initech);
  std::string second = one<std::string>("SELECT id FROM positions WHERE company_id = ?", globex);
  auto a = get(id);
  // Replies list positions by id, and the one sent first got the lower id.
  EXPECT_LT(a.body.find(first), a.body.find(second));
  // The same row again writes nothing.
  auto before = one<std::int64_t>("SELECT updated_at FROM people WHERE id = ?", id);
  // With the clock moved on, any write to the person would show as a new updated_at.
  advance(1000);
  a = update(id, R"({"positions":[{"id":")" + first + R"(","title":"CTO","company_id":")" + initech + R"("}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM people WHERE id = ?", id), before);
  // A repeated id plans the first row only.
  a = update(id, R"({"positions":[{"id":")" + first + R"(","title":"CEO"},{"id":")" + first + R"(","title":"X"}]})");
  EXPECT_EQ(a.status, 422);
  // The message names the repeat, at index 1, and not the first row.
  EXPECT_TRUE(has(a.body, "Position 2 is in the list more than once.")) << a.body;
  // Moving a position from Initech to Globex deletes Initech.
  a = update(id, R"({"positions":[{"id":")" + first + R"(","company_name":"globex"}]})");
  // "globex" finds Globex despite the case, so the position moves to the stored company.
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(count("SELECT count(*) FROM companies WHERE id = ?", initech), 0);
  EXPECT_EQ(count("SELECT count(*) FROM deletions WHERE record_type = 'company' AND record_id = ?", initech), 1);
  // Removing one of two positions at Globex keeps it; removing the other deletes it.
  ASSERT_EQ(update(id, R"({"positions":[{"id":")" + second + R"(","_destroy":true}]})").status, 200);
  // The first position moved to Globex in the step before, which is why the company outlives the
  // second.
  EXPECT_EQ(count("SELECT count(*) FROM companies WHERE id = ?", globex), 1);
  EXPECT_EQ(count("SELECT count(*) FROM deletions WHERE record_type = 'position' AND record_id = ?", second), 1);
  // The string "true" destroys as the JSON value does.
  ASSERT_EQ(update(id, R"({"positions":[{"id":")" + first + R"(","_destroy":"true"}]})").status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM companies"), 0);
}

TEST_F(PeopleTest, DeletingACompanyClearsItsPositions) {
  // Three positions name Diner, one of them titled; they share one company, so the query for its
  // id below finds a single row.
  std::string a = create(R"({"name":"A","positions":[{"title":"Chef","company_name":"Diner"},{"company_name":"Diner"}]})");
  std::string b = create(R"({"name":"B","positions":[{"company_name":"Diner"}]})");
  ASSERT_EQ(remove(b).status, 204);
  std::string diner = one<std::string>("SELECT id FROM companies");
  advance(1000);
  // Still in use: not removed as unused.
  hook([&](const db::Tx& tx) -> Status { return companies_.DeleteUnused(tx, {diner}); });
  EXPECT_EQ(count("SELECT count(*) FROM companies"), 1);
  hook([&](const db::Tx& tx) -> Status { return companies_.Delete(tx, diner); });
  EXPECT_EQ(count("SELECT count(*) FROM companies"), 0);
  // Of the three, only the titled one is left; the two that had nothing but the company went with
  // it.
  EXPECT_EQ(count("SELECT count(*) FROM positions"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM positions WHERE title = 'Chef' AND company_id IS NULL"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM deletions WHERE record_type = 'position'"), 2);  // b's since its deletion
  // Both people are touched, B too although deleted before, because CompanyDeleting picks people
  // by their positions' company_id alone.
  EXPECT_EQ(count("SELECT count(*) FROM people WHERE updated_at = ?", std::to_string(testing::kStart + 1000)), 2);
  auto jobs = read([&](const db::Tx& tx) { return Jobs(tx, {a}); });
  ASSERT_EQ((*jobs)[a].size(), 1u);
  EXPECT_EQ((*jobs)[a][0].Title, "Chef");
}

}  // namespace
}  // namespace velmo::people
