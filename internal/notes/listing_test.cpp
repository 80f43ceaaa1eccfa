/*
 * Checks the note list as a client sees it: which notes a query returns and in what order, which
 * parameters are refused, and how cursors, summaries and category counts behave. Notes are mostly
 * made through the handlers, with the clock moved between them where the order matters, since the
 * list sorts by creation time by default. The answers are parsed as JSON and reduced to ids or a
 * cursor for comparison.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "notes/fixture_test.hpp"

namespace velmo::notes::testing {
namespace {

class ListingTest : public NotesTest {
 protected:
  // The ids of the answer's data, in order.
  static std::vector<std::string> ids(const Answer& a) {
    std::vector<std::string> out;
    auto v = boost::json::parse(a.body);
    for (const auto& n : v.at("data").as_array()) out.emplace_back(n.at("id").as_string());
    return out;
  }
  // The last page has a null next_cursor, which becomes an empty string here; the paging test
  // takes that as the end.
  static std::string cursor(const Answer& a) {
    auto v = boost::json::parse(a.body);
    const auto& c = v.at("meta").at("next_cursor");
    return c.is_null() ? std::string() : std::string(c.as_string());
  }
};

TEST_F(ListingTest, Filters) {
  person(ID("a1"), "Ann");
  person(ID("a2"), "Gone");
  project(ID("p1"), "Apollo");
  ASSERT_TRUE(exec(fmt::format("INSERT INTO categories (id, name, name_key, color, position, created_at, updated_at) "
                               "VALUES ('{}', 'Quarry', 'quarry', 'red', 1, 0, 0)",
                               ID("c1"))));
  // In a raw string the backslashes stay, so the attribute's quotes arrive escaped inside the JSON
  // string of body_html.
  auto mention = [](const std::string& id) {
    return R"(<velmo-mention person-id=\")" + id + R"(\"></velmo-mention>)";
  };
  std::string ann = create(R"({"body_html":"<p>)" + mention(ID("a1")) + R"(</p>","kind":"meeting"})");
  // Distinct creation times fix the order that the unfiltered cases expect.
  advance(1);
  std::string gone = create(R"({"body_html":"<p>)" + mention(ID("a2")) + R"(</p>"})");
  advance(1);
  std::string apollo = create(R"({"title":"x","category_id":")" + ID("c1") +
                              R"(","body_html":"<p><velmo-project project-id=\")" + ID("p1") +
                              R"(\"></velmo-project> <velmo-tag tag-name=\"work\"></velmo-tag></p>"})");
  advance(1);
  std::string pinned = create(R"({"title":"pinned"})");
  ASSERT_EQ(call("PUT", "/", "", [&](auto& w, auto& r) { handlers_.PinNote(w, r, pinned); }).status, 200);
  std::string deleted = create(R"({"title":"deleted"})");
  ASSERT_EQ(del(deleted).status, 204);
  // Done in SQL after the note was saved, so the mention is already stored and no reaction of the
  // store unwraps it. The filter itself has to notice the deletion.
  ASSERT_TRUE(exec(fmt::format("UPDATE people SET deleted_at = 1 WHERE id = '{}'", ID("a2"))));
  // Saving the apollo note created the tag from its name. It is the only one in the table, so the
  // query needs no condition.
  std::string tag = one<std::string>("SELECT id FROM tags");

  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {ann, gone, apollo, pinned}},
      {"?direction=desc", {pinned, apollo, gone, ann}},
      {"?person_id=" + ID("a1"), {ann}},
      {"?person_id=" + ID("a2"), {}},  // a deleted person filters every note out
      {"?project_id=" + ID("p1"), {apollo}},
      {"?tag_id=" + tag, {apollo}},
      {"?category_id=" + ID("c1"), {apollo}},
      {"?kind=meeting", {ann}},
      {"?pinned=true", {pinned}},
      {"?pinned=false", {ann, gone, apollo}},
      {"?category_id=" + ID("c1") + "&pinned=true", {}},
  };
  for (const auto& c : cases) {
    auto a = list(c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body;
    EXPECT_EQ(ids(a), c.want) << c.query;
  }
  // The gone person's mention is no longer among the note's people.
  EXPECT_NE(get(gone).body.find("\"person_ids\":[]"), std::string::npos);
}

TEST_F(ListingTest, RefusedParameters) {
  // An empty "fields=" is refused like a wrong value instead of counting as absent. The length
  // cases are one character over their limits, such as 33 for a kind of at most 32.
  struct Case {
    std::string query, detail;
  } cases[] = {
      {"?fields=", "fields must be summary."},
      {"?fields=Summary", "fields must be summary."},
      {"?kind=" + std::string(33, 'k'), "kind must be at most 32 characters."},
      {"?event=" + std::string(65, 'e'), "event must be at most 64 characters."},
      {"?pinned=1", "pinned must be true or false."},
      {"?q=" + std::string(101, 'q'), "q must be at most 100 characters."},
      {"?q=a%00b", "q can't contain a null character."},
      {"?order=name", "order must be one of edited_at, created_at, updated_at, id."},
      {"?q=plan&order=id", "order can't be combined with q."},
      {"?q=plan&direction=asc&updated_since=2027-01-01T00:00:00Z", "direction can't be combined with q."},
  };
  for (const auto& c : cases) {
    auto a = list(c.query);
    EXPECT_EQ(a.status, 400) << c.query << ": " << a.body;
    EXPECT_NE(a.body.find(c.detail), std::string::npos) << c.query << ": " << a.body;
  }
  // Exactly 100 characters are still accepted, the other side of the 101 refused above.
  EXPECT_EQ(list("?q=" + std::string(100, 'q')).status, 200);
  EXPECT_EQ(list("?q=%20%20&order=id&direction=desc").status, 200);  // blanks are no search
}

TEST_F(ListingTest, CursorsWalkTheListAndBelongToTheirFilter) {
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    made.push_back(create(fmt::format(R"({{"title":"n{}","kind":"idea"}})", i)));
    advance(1);
  }
  std::vector<std::string> seen;
  std::string next;
  // Five notes at two a page come as 2, 2 and 1, so the third answer must carry no cursor.
  // Comparing seen with made also catches repeated, skipped or reordered notes.
  for (int page = 0; page < 3; ++page) {
    auto a = list("?limit=2&kind=idea" + (next.empty() ? "" : "&cursor=" + next));
    ASSERT_EQ(a.status, 200) << a.body;
    for (auto& id : ids(a)) seen.push_back(id);
    next = cursor(a);
  }
  EXPECT_EQ(seen, made);
  EXPECT_TRUE(next.empty());
  auto first = list("?limit=2&kind=idea");
  // The cursor comes from the list filtered by kind and is used without that filter, so it has to
  // be refused instead of continuing in a different list.
  auto other = list("?limit=2&cursor=" + cursor(first));
  EXPECT_EQ(other.status, 400) << other.body;
}

TEST_F(ListingTest, SummaryAndCounts) {
  std::string words;
  // Sixty times five characters make 300, well over the limit. In such text the last space among
  // the first 238 characters is at position 234, so 234 characters and three dots remain, 237 in
  // all.
  for (int i = 0; i < 60; ++i) words += "word ";
  create(R"({"body_html":"<p>)" + words + R"(</p>"})");
  auto a = list("?fields=summary&count=true");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = boost::json::parse(a.body);
  const auto& n = v.at("data").at(0).as_object();
  EXPECT_FALSE(n.contains("body_html"));
  std::string excerpt(n.at("excerpt").as_string());
  EXPECT_TRUE(excerpt.ends_with("...")) << excerpt;
  // size() counts bytes, which equals characters here because the text is ASCII.
  EXPECT_LE(excerpt.size(), 240u);
  EXPECT_EQ(v.at("meta").at("total_count").as_int64(), 1);

  // Both sides of the limit: 240 characters pass unchanged, while 241 without a space are cut hard
  // at 237 before the dots.
  EXPECT_EQ(excerptCut(std::string(240, 'a')), std::string(240, 'a'));
  EXPECT_EQ(excerptCut(std::string(241, 'a')), std::string(237, 'a') + "...");
}

TEST_F(ListingTest, CategoryCountsLeaveOutDeletedAndUncategorised) {
  for (auto c : {"c1", "c2"})
    ASSERT_TRUE(exec(fmt::format("INSERT INTO categories (id, name, name_key, color, position, created_at, "
                                 "updated_at) VALUES ('{}', '{}', '{}', 'red', 1, 0, 0)",
                                 ID(c), c, c)));
  create(R"({"title":"a","category_id":")" + ID("c2") + R"("})");
  create(R"({"title":"b","category_id":")" + ID("c2") + R"("})");
  // The only note of c1, deleted below. The category must then be missing from the answer, not
  // listed with a count of 0.
  auto d = create(R"({"title":"c","category_id":")" + ID("c1") + R"("})");
  create(R"({"title":"d"})");
  ASSERT_EQ(del(d).status, 204);
  auto a = call("GET", "/", "", [&](auto& w, auto& r) { handlers_.ListCategoryNoteCounts(w, r); });
  // Compares the whole body, so an extra row for c1 or for the note without a category would fail.
  // The final newline is part of the answer.
  EXPECT_EQ(a.body, R"({"data":[{"category_id":")" + ID("c2") + R"(","note_count":2}]})" "\n");
}

}  // namespace
}  // namespace velmo::notes::testing
