/*
 * Tests facts and fact labels by calling their HTTP handlers and then looking at the answers and
 * at the database itself. The fixture supplies the database, a clock that can be moved on, the two
 * people and the people hooks. Those hooks are run by hand here, as the people rows are changed
 * with plain SQL. Within a test the requests build on one another, so their order matters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/twopeople_test.hpp"
#include "facts/facts.hpp"
#include "facts/handlers.hpp"
#include "people/people.hpp"

namespace velmo::facts {
namespace {

using api::testing::Answer;

using api::testing::kAnna;
using api::testing::kBen;

class FactsTest : public api::testing::FollowingPeopleTest<Store, Handlers, people::Hooks> {
 protected:
  // The path picks the handler as well as the URL; anything but "facts" goes to the label handler.
  Answer post(const std::string& path, const std::string& body) {
    return call("POST", "/api/v1/" + path, body, [&](auto& w, auto& r) {
      if (path == "facts")
        handlers_.CreateFact(w, r, {});
      else
        handlers_.CreateFactLabel(w, r, {});
    });
  }
  Answer patchFact(const std::string& id, const std::string& body) {
    return call("PATCH", "/api/v1/facts/" + id, body, [&](auto& w, auto& r) { handlers_.UpdateFact(w, r, id); });
  }
  std::int64_t labels() { return one<std::int64_t>("SELECT count(*) FROM fact_labels"); }
  // Runs a people hook list as the people store does.
  void run(hooks::ID& list, const std::string& person) {
    // The hooks get a write transaction of their own, apart from the SQL that changed the person
    // before.
    ASSERT_TRUE(write([&](db::Tx& tx) { return list.Run(tx, person); }));
  }
};

TEST_F(FactsTest, TheStarterLabelsComeInOrder) {
  EXPECT_EQ(labels(), 10);
  // The inner query sorts first, so that group_concat receives the names by position.
  EXPECT_EQ(one<std::string>("SELECT group_concat(name, '|') FROM (SELECT name FROM fact_labels ORDER BY position)"),
            "Partner|Children|Pets|Coffee|Tea|Favourite food|Allergies and diet|Hobbies|Favourite places|Gift ideas");
  EXPECT_EQ(one<std::int64_t>("SELECT count(DISTINCT id) FROM fact_labels WHERE id GLOB "
                              "'[0-9a-z][0-9a-z][0-9a-z][0-9a-z][0-9a-z][0-9a-z][0-9a-z][0-9a-z][0-9a-z][0-9a-z]*' "
                              "AND length(id) = 26 AND name_key = lower(name)"),
            10);
}

// The rows share one database and run in order. Ten starter labels are there, so the first new one
// gets position 11 and the next 12; a refused label uses up no position. The long name is 99 + 1 +
// 1 = 101 characters, one too many.
TEST_F(FactsTest, LabelRules) {
  struct Case {
    std::string body;
    int status;
    std::string needle;
  } cases[] = {
      {R"({"name":"  PARTNER  "})", 422, R"("details":{"name":["already exists"]})"},
      {R"({"name":"  Work    place "})", 201, R"("name":"Work place","position":11)"},
      {R"({"name":")" + std::string(100, 'x') + R"("})", 201, R"("position":12)"},
      {R"({"name":")" + std::string(99, 'x') + "é" + R"(x"})", 422, "is too long (maximum is 100 characters)"},
      {R"({"name":"Sport","icon":"not-an-icon"})", 422, R"("details":{"icon":["isn't one of the picker icons"]})"},
      {R"({"name":"First","position":0})", 201, R"("position":1)"},
      {R"({"name":"   "})", 422, "can't be blank"},
      {R"({"other":1})", 400, R"("message":"fact_label is missing or invalid.")"},
  };
  for (const auto& c : cases) {
    auto a = post("fact_labels", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    EXPECT_NE(a.body.find(c.needle), std::string::npos) << c.body << a.body;
  }
  // Position 0 was raised to 1 for "First", which pushed the old first label down by one.
  EXPECT_EQ(one<std::string>("SELECT name FROM fact_labels WHERE position = 2"), "Partner");
}

TEST_F(FactsTest, FactRulesAndANewLabelOnlyWithAValidFact) {
  auto before = labels();
  // The label is new and fine by itself, but the text is blank, so the whole request must leave
  // nothing behind.
  auto refused = post("facts", fmt::format(R"({{"person_id":"{}","label":"Sailing","text":"  "}})", kAnna));
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(labels(), before);  // no label left behind

  // Both kinds of line break become \n and the outer blanks go. The label is stored too, and the
  // cases below find it again whatever its case.
  auto made = post("facts", fmt::format(R"({{"person_id":"{}","label":" sailing  club ","text":" a\r\nb\rc \n"}})", kAnna));
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(labels(), before + 1);
  EXPECT_EQ(one<std::string>("SELECT text FROM facts"), "a\nb\nc");
  std::string id = member(made.body, "id");

  // The first two cases belong together: a second fact under the same label is refused for the
  // same person but accepted for another. The case with neither text nor label shows that the
  // errors are reported together, in one message.
  struct Case {
    std::string body;
    int status;
    std::string needle;
  } cases[] = {
      {fmt::format(R"({{"person_id":"{}","label":"SAILING CLUB","text":"x"}})", kAnna), 422,
       R"("label":["already has a fact for this person: add to that one instead"])"},
      {fmt::format(R"({{"person_id":"{}","label":"Sailing club","text":"x"}})", kBen), 201, R"("text":"x")"},
      {fmt::format(R"({{"person_id":"{}","label_id":"nope","label":"Tea","text":"x"}})", kAnna), 422,
       R"("label":["can't be sent with label_id"])"},
      {fmt::format(R"({{"person_id":"{}","label_id":"01zzzzzzzzzzzzzzzzzzzzzzzz","text":"x"}})", kAnna), 422,
       R"("label_id":["doesn't exist"])"},
      {R"({"person_id":"01cccccccccccccccccccccccc","label":"Tea","text":"x"})", 422, R"("person_id":["doesn't exist"])"},
      {fmt::format(R"({{"person_id":"{}","text":""}})", kAnna), 422,
       R"("message":"Text can't be blank and Label can't be blank.")"},
      {fmt::format(R"({{"person_id":"{}","label":"Tea","text":"{}"}})", kAnna, std::string(2001, 'y')), 422,
       "is too long (maximum is 2000 characters)"},
  };
  for (const auto& c : cases) {
    auto a = post("facts", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << a.body;
    EXPECT_NE(a.body.find(c.needle), std::string::npos) << c.body << a.body;
  }
  // A person_id alone gives an update nothing to change, so the answer is 400 and not a 422 about
  // a field.
  auto onlyPerson = patchFact(id, fmt::format(R"({{"person_id":"{}"}})", kBen));
  EXPECT_EQ(onlyPerson.status, 400) << onlyPerson.body;
  // The check for one fact per label has to leave out the fact being updated, or saving it under
  // its own label would fail.
  auto moved = patchFact(id, R"({"label":"Sailing club","text":"a"})");  // its own label again
  EXPECT_EQ(moved.status, 200) << moved.body;
}

TEST_F(FactsTest, APersonInTheBinTakesTheirFactsAlongAndBack) {
  auto made = post("facts", fmt::format(R"({{"person_id":"{}","label":"Tea","text":"Green"}})", kAnna));
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = member(made.body, "id");
  ASSERT_TRUE(exec(fmt::format("UPDATE people SET deleted_at = 1 WHERE id = '{}'", kAnna)));
  // The UPDATE alone runs no hook. This call makes the fact follow its person, which leaves an
  // entry in deletions.
  run(hooks_.Deleted, kAnna);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'fact' AND record_id = ?", id), 1);
  auto hidden = call("GET", "/api/v1/facts/" + id, "", [&](auto& w, auto& r) { handlers_.GetFact(w, r, id); });
  EXPECT_EQ(hidden.status, 404);
  auto counts = call("GET", "/api/v1/fact_label_counts", "", [&](auto& w, auto& r) { handlers_.ListFactLabelCounts(w, r); });
  EXPECT_EQ(counts.body, "{\"data\":[]}\n");

  advance(1000);
  ASSERT_TRUE(exec(fmt::format("UPDATE people SET deleted_at = NULL WHERE id = '{}'", kAnna)));
  run(hooks_.Restored, kAnna);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'fact'"), 0);
  // Coming back counts as a change to the record but not as an edit: updated_at moves on with the
  // clock by 1000 ms, while edited_at stays.
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at - edited_at FROM facts"), 1000);
  auto back = call("GET", "/api/v1/facts/" + id, "", [&](auto& w, auto& r) { handlers_.GetFact(w, r, id); });
  EXPECT_EQ(back.status, 200);
  // The hook is looked up by the key "facts". The return type is spelled out because TRY may
  // return an error from the lambda, while its last line returns {}.
  auto details = write([&](db::Tx& tx) -> Status {
    auto j = TRY(hooks_.Details["facts"](tx, kAnna));
    EXPECT_NE(j.text.find(R"("label":"Tea","text":"Green")"), std::string::npos) << j.text;
    return {};
  });
  EXPECT_TRUE(details);
}

TEST_F(FactsTest, DeletingALabelDeletesItsFactsWithTheirEntries) {
  auto made = post("facts", fmt::format(R"({{"person_id":"{}","label":"Tea","text":"Green"}})", kBen));
  ASSERT_EQ(made.status, 201);
  // Tea is a starter label, so the fact was filed under the existing one, and its id is read from
  // the answer.
  std::string label = member(made.body, "label_id");
  auto gone = call("DELETE", "/api/v1/fact_labels/" + label, "",
                   [&](auto& w, auto& r) { handlers_.DeleteFactLabel(w, r, label); });
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM facts"), 0);
  // One entry for the label and one for its single fact: the facts are recorded too, not just
  // removed along with the label.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type IN ('fact', 'fact_label')"), 2);
}

}  // namespace
}  // namespace velmo::facts
