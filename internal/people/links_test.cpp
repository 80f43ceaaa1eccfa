/*
 * Drives the create, read, list, update and delete handlers for person links through the fixture
 * and checks both the JSON answers and the rows left in the database. Each test starts with two
 * people whose ids are put in order, so the expected direction of a stored link is known
 * beforehand. Together the tests pin the storing rule: a child link is kept as a parent link with
 * the two people swapped, while a sibling link is ordered by id. The last test skips HTTP and
 * calls Store::Link and LinkedTo inside transactions.
 */
#include <gtest/gtest.h>

#include "people/fixture_test.hpp"

namespace velmo::people {
namespace {

class LinksTest : public testing::PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    // Which of Alice and Bob becomes a_ depends on their ids, so a test that needs a name must
    // read it from the people table.
    a_ = named("Alice");
    b_ = named("Bob");
    if (a_ > b_) std::swap(a_, b_);  // a_ sorts first
  }
  testing::Answer postLink(const std::string& json) {
    return call("POST", "/api/v1/person_links", json, [&](auto& w, auto& r) { handlers_.CreatePersonLink(w, r, {}); });
  }
  testing::Answer patchLink(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/person_links/" + id, json,
                [&](auto& w, auto& r) { handlers_.UpdatePersonLink(w, r, id); });
  }
  testing::Answer getLink(const std::string& id) {
    return call("GET", "/api/v1/person_links/" + id, "", [&](auto& w, auto& r) { handlers_.GetPersonLink(w, r, id); });
  }
  // Posts a link and returns its id. The status is checked with EXPECT because ASSERT can only be
  // used in a function returning void, so after a failed post the caller goes on with whatever id
  // the body held.
  std::string link(const std::string& person, const std::string& kind, const std::string& related) {
    auto a = postLink(fmt::format(R"({{"person_id":"{}","kind":"{}","related_person_id":"{}"}})", person, kind, related));
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  std::string a_, b_;
};

TEST_F(LinksTest, StoredOneWay) {
  // The body is wrapped in "person_link" here and bare in the later posts, so both forms are
  // covered. It says that b_ is a_'s child, which must be stored as a_ being b_'s parent.
  auto a = postLink(fmt::format(R"({{"person_link":{{"person_id":"{}","kind":"child","related_person_id":"{}"}}}})", b_, a_));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(member(a.body, "person_id"), a_);
  EXPECT_EQ(member(a.body, "kind"), "parent");
  EXPECT_EQ(member(a.body, "related_person_id"), b_);
  std::string id = member(a.body, "id");
  EXPECT_EQ(a.header.Get("Location"), "/api/v1/person_links/" + id);
  // A symmetric kind puts the smaller id first.
  a = postLink(fmt::format(R"({{"person_id":"{}","kind":"sibling","related_person_id":"{}"}})", b_, a_));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(member(a.body, "person_id"), a_);
  // The same pair and kind in the other order is a duplicate.
  a = postLink(fmt::format(R"({{"person_id":"{}","kind":"sibling","related_person_id":"{}"}})", a_, b_));
  EXPECT_EQ(a.status, 422);
  // The message follows the stored order, not the order sent, so the names are looked up by id:
  // first belongs to the smaller id.
  std::string first = one<std::string>("SELECT name FROM people WHERE id = ?", a_);
  std::string second = one<std::string>("SELECT name FROM people WHERE id = ?", b_);
  EXPECT_TRUE(has(a.body, "Kind already exists, because " + first + " is " + second + "’s sibling.")) << a.body;
  // Several kinds for one pair.
  link(a_, "godparent", b_);
  // Each person sees the other in their role.
  auto p = get(b_);
  // The kind shown is the role of the other person: b_'s page lists a_ as parent, and a_'s page
  // lists b_ as child, though only one parent row exists.
  EXPECT_TRUE(has(p.body, R"("kind":"parent","note":null,"person_id":")" + a_)) << p.body;
  p = get(a_);
  EXPECT_TRUE(has(p.body, R"("kind":"child","note":null,"person_id":")" + b_)) << p.body;
}

TEST_F(LinksTest, Messages) {
  // A body of the wrong shape, or with members that exclude each other, expects 400; readable
  // values that break a rule expect 422. The needle is only a part of the answer, so other
  // messages may stand beside it.
  struct Case {
    std::string body;
    int status;
    std::string needle;
  } cases[] = {
      {fmt::format(R"({{"person_id":"{}","kind":"parent","related_person_id":"{}"}})", a_, a_), 422,
       "Related person can't be the same person."},
      {fmt::format(R"({{"person_id":"","kind":"parent","related_person_id":"{}"}})", a_), 422, "Person can't be blank."},
      {fmt::format(R"({{"person_id":"nope","kind":"parent","related_person_id":"{}"}})", a_), 422,
       "Person doesn't exist."},
      {fmt::format(R"({{"person_id":"{}","kind":"parent ","related_person_id":"{}"}})", a_, b_), 422,
       "Kind is not included in the list."},
      {fmt::format(R"({{"person_id":"{}","kind":"parent","related_person_id":"{}","note":{{}}}})", a_, b_), 400,
       "note must be a string."},
      {fmt::format(R"({{"person_id":"{}","kind":"parent","related_person_id":"{}","note":"{}"}})", a_, b_,
                   std::string(501, 'n')),
       422, "Note is too long (maximum is 500 characters)."},
      {R"({"unknown":1})", 400, "person_link is missing or invalid."},
      {R"({"new_person_name":5})", 400, "new_person_name must be a string."},
      {fmt::format(R"({{"person_id":"{}","new_person_name":"X"}})", a_), 400,
       "person_id can't be sent with new_person_name."},
      {R"({"person_id":"bad","new_person_name":"X","kind":"parent"})", 400, "can't be sent with new_person_name"},
      {fmt::format(R"({{"new_person_name":" ","kind":"teacher","related_person_id":"{}"}})", a_), 422,
       "New person name can't be blank."},
  };
  for (const auto& c : cases) {
    auto a = postLink(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_TRUE(has(a.body, c.needle)) << c.body << " -> " << a.body;
  }
  // Counted after all the cases: no refused body may leave a link, nor a person made from
  // new_person_name. The two people are those of SetUp.
  EXPECT_EQ(count("SELECT count(*) FROM person_links"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM people"), 2);
  // A note of 500 characters after squishing, and one of blanks stored as null.
  auto a = postLink(fmt::format(R"({{"person_id":"{}","kind":"friend","related_person_id":"{}","note":" {} "}})", a_, b_,
                                std::string(500, 'n')));
  // The note sent has 502 characters, one blank on each side of the 500, so a limit applied before
  // squishing would refuse it.
  EXPECT_EQ(a.status, 201) << a.body;
  a = postLink(fmt::format(R"({{"person_id":"{}","kind":"coworker","related_person_id":"{}","note":"  "}})", a_, b_));
  EXPECT_TRUE(has(a.body, R"("note":null)")) << a.body;
}

TEST_F(LinksTest, NewPersonOnTheSpot) {
  auto a = postLink(fmt::format(R"({{"person_id":null,"new_person_name":"Carol","kind":"child","related_person_id":"{}"}})", a_));
  ASSERT_EQ(a.status, 201) << a.body;
  // The answer carries the new person's id only as one end of the link, so it is read from the
  // table to tell which end Carol has taken. Sent as a_'s child, she must come back as the related
  // person.
  std::string carol = one<std::string>("SELECT id FROM people WHERE name = 'Carol'");
  EXPECT_EQ(member(a.body, "person_id"), a_);
  EXPECT_EQ(member(a.body, "related_person_id"), carol);
}

TEST_F(LinksTest, UpdatesAndDeletes) {
  std::string id = link(a_, "parent", b_);
  // Both stamps are taken before time moves on, so that any write by the patch below would show as
  // a different updated_at.
  auto stored = one<std::int64_t>("SELECT updated_at FROM person_links WHERE id = ?", id);
  auto people = one<std::int64_t>("SELECT updated_at FROM people WHERE id = ?", a_);
  advance(1000);
  // Sending the stored values again must touch neither the link nor the person.
  auto a = patchLink(id, fmt::format(R"({{"person_id":"{}","kind":"parent","related_person_id":"{}"}})", a_, b_));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM person_links WHERE id = ?", id), stored);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM people WHERE id = ?", a_), people);
  // An update ignores new_person_name: it succeeds and the number of people stays at two.
  a = patchLink(id, R"({"new_person_name":"Ignored"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(count("SELECT count(*) FROM people"), 2);
  // Turning a_ parent of b_ into a_ child of b_ swaps the ends, so b_ comes first although its id
  // is the larger. For this kind the direction decides the order, not the ids. The person's
  // updated_at must move as well.
  a = patchLink(id, R"({"kind":"child"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(member(a.body, "person_id"), b_);
  EXPECT_EQ(member(a.body, "kind"), "parent");
  EXPECT_GT(one<std::int64_t>("SELECT updated_at FROM people WHERE id = ?", a_), people);
  // A link whose person is deleted is hidden until the restore.
  ASSERT_EQ(remove(b_).status, 204);
  EXPECT_EQ(getLink(id).status, 404);
  EXPECT_EQ(patchLink(id, R"({"note":"x"})").status, 404);
  ASSERT_EQ(restore(b_).status, 200);
  EXPECT_EQ(getLink(id).status, 200);
  auto d = call("DELETE", "/api/v1/person_links/" + id, "", [&](auto& w, auto& r) { handlers_.DeletePersonLink(w, r, id); });
  EXPECT_EQ(d.status, 204);
  // Deleting a link leaves one row in deletions under its id, besides making the link unreachable.
  EXPECT_EQ(count("SELECT count(*) FROM deletions WHERE record_type = 'person_link' AND record_id = ?", id), 1);
  EXPECT_EQ(getLink(id).status, 404);
}

TEST_F(LinksTest, ListByPersonWithCursorsBoundToThePerson) {
  std::string c = named("Carol");
  link(a_, "friend", b_);
  link(a_, "coworker", b_);
  // Carol's id may sort before or after b_, so the pair is put in order here. This link doesn't
  // involve a_ and must stay out of a_'s list.
  link(b_ < c ? b_ : c, "friend", b_ < c ? c : b_);
  const auto list = [&](const std::string& q) {
    return call("GET", "/api/v1/person_links" + q, "", [&](auto& w, auto& r) { handlers_.ListPersonLinks(w, r, {}); });
  };
  auto a = list("?person_id=" + a_ + "&limit=1");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string cursor = member(a.body, "next_cursor");
  ASSERT_FALSE(cursor.empty()) << a.body;
  // a_ has two links, so with a limit of 1 the second page is the last and its next_cursor is
  // null. A third link counted by mistake would leave a cursor here.
  auto next = list("?person_id=" + a_ + "&limit=1&cursor=" + cursor);
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_TRUE(has(next.body, R"("next_cursor":null)")) << next.body;
  // A cursor made for a_'s list is refused with 400 when sent with another person.
  auto other = list("?person_id=" + c + "&cursor=" + cursor);
  EXPECT_EQ(other.status, 400) << other.body;
  auto all = list("");
  EXPECT_TRUE(has(all.body, R"("limit":25,"next_cursor":null)")) << all.body;
}

TEST_F(LinksTest, LinkedToAndStoreLink) {
  std::string id;
  hook([&](const db::Tx& tx) -> Status {
    id = TRY(store_.Link(tx, a_, b_, "parent", ""));
    TRY(store_.Link(tx, a_, b_, "godparent", "since birth"));
    return {};
  });
  auto linked = read([&](const db::Tx& tx) { return LinkedTo(tx, b_); });
  ASSERT_TRUE(linked);
  // Two links to the same person give one entry, with the roles joined by "and" in its Role.
  ASSERT_EQ(linked->size(), 1u);
  EXPECT_EQ((*linked)[0].ID, a_);
  EXPECT_EQ((*linked)[0].Role, "parent and godparent");
  linked = read([&](const db::Tx& tx) { return LinkedTo(tx, a_); });
  EXPECT_EQ((*linked)[0].Role, "child and godchild");
  // The refusal comes back as the transaction's error: TRY leaves the lambda with it, and Write
  // hands it to the test.
  auto st = db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    TRY(store_.Link(tx, a_, a_, "friend", ""));
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(has(st.error().Text(), "Related person can't be the same person."));
}

}  // namespace
}  // namespace velmo::people
