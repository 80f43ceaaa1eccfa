/*
 * Sends creates and updates through the handlers and then reads the table back for what the JSON
 * answer doesn't show, such as the name key. The fixture empties the table before each test, so
 * positions and picked colours start from the beginning. The clock starts at kStart and tests move
 * it with advance, which lets updated_at show the rows a write has touched. The last test leaves
 * the handlers out and writes rows directly, to get a uniqueness failure that the name check would
 * otherwise forestall.
 */
#include <gtest/gtest.h>

#include "categories/fixture_test.hpp"
#include "valid/valid.hpp"

namespace velmo::categories {
namespace {

using testing::CategoriesTest;
using testing::kStart;

// Repeats a whole string, since std::string's count constructor takes a single char and "é" is two
// bytes long.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(CategoriesTest, CreateAnswersTheCategoryWithItsAddress) {
  // Built by hand instead of through post, so that the origin from which the Location address is
  // made can be put into the request's context.
  auto r = api::testing::MakeRequest("POST", "/api/v1/categories", R"({"category":{"name":"  Home   work ","icon":"house"}})");
  r.ctx = api::WithOrigin(ctx_, "https://example.org");
  api::testing::Recorder w;
  handlers_.CreateCategory(w, r, {});
  ASSERT_EQ(w.status, 201) << w.body;
  std::string id = member(w.body, "id");
  EXPECT_EQ(w.h.Get("Location"), "https://example.org/api/v1/categories/" + id);
  // Compared as a whole: the name is squished, slate is the first palette colour, and the position
  // is 1 because the table was empty.
  EXPECT_EQ(w.body, R"({"data":{"color":"slate","created_at":"2027-03-10T12:00:00.000Z","icon":"house","id":")" + id +
                        R"(","name":"Home work","position":1,"updated_at":"2027-03-10T12:00:00.000Z"}})" "\n");
  EXPECT_EQ(one<std::string>("SELECT name_key FROM categories WHERE id = ?", id), "home work");
  // Bare bodies work too, and the next one goes last with the next free colour.
  std::string second = create(R"({"name":"Second","icon":null})");
  EXPECT_EQ(one<std::int64_t>("SELECT position FROM categories WHERE id = ?", second), 2);
  EXPECT_EQ(one<std::string>("SELECT color FROM categories WHERE id = ?", second), "red");
  EXPECT_EQ(one<std::int64_t>("SELECT icon IS NULL FROM categories WHERE id = ?", second), 1);
}

TEST_F(CategoriesTest, Refusals) {
  // The stored name that the "already exists" cases run into.
  create(R"({"name":"Work"})");
  const std::string fifty(50, 'x');
  // The status is 400 when the body is no JSON or has none of the known members, and 422 once a
  // member is there but a value is refused. A needle with the braces of the whole error object, as
  // for {"color":"blue"}, also proves that there is no second problem. The last case checks that
  // all problems come back together, and their order. The raw string with the x delimiter is
  // needed because its text contains a closing bracket followed by a quote.
  struct Case {
    std::string body;
    int status;
    std::string needle;
  } cases[] = {
      {"{}", 400, R"("category":["is missing or invalid"])"},
      {R"({"category":{}})", 400, R"("category":["is missing or invalid"])"},
      {R"({"other":1})", 400, R"("category":["is missing or invalid"])"},
      {"nope", 400, "invalid_json"},
      {R"({"name":"  "})", 422, R"({"name":["can't be blank"]})"},
      {R"({"color":"blue"})", 422, R"({"name":["can't be blank"]})"},
      {R"({"name":{"a":1}})", 422, R"({"name":["can't be blank"]})"},
      {R"({"name":")" + fifty + R"(y"})", 422, R"x("name":["is too long (maximum is 50 characters)"])x"},
      {R"({"name":")" + repeat("é", 51) + R"("})", 422, "is too long"},
      {R"({"name":"WORK"})", 422, R"("name":["already exists"])"},
      {R"({"name":" work "})", 422, R"("name":["already exists"])"},
      {R"({"name":"x","color":5})", 422, R"("color":["isn't one of the palette colours"])"},
      {R"({"name":"x","color":"navy"})", 422, R"("color":["isn't one of the palette colours"])"},
      {R"({"name":"x","color":true})", 422, R"("color":["isn't one of the palette colours"])"},
      {R"({"name":"x","icon":"unicorn"})", 422, R"("icon":["isn't one of the picker icons"])"},
      {R"({"name":"x","icon":7})", 422, R"("icon":["isn't one of the picker icons"])"},
      {R"({"name":"x","position":"soon"})", 422, R"("position":["is not a number"])"},
      {R"({"name":"x","position":true})", 422, R"("position":["is not a number"])"},
      {R"({"name":"x","position":"+-2"})", 422, R"("position":["is not a number"])"},
      {R"({"name":"x","position":2.5})", 422, R"("position":["must be an integer"])"},
      {R"({"name":"x","position":"1e2"})", 422, R"("position":["must be an integer"])"},
      {R"({"name":"","color":"navy","icon":"unicorn","position":"x"})", 422,
       "Name can't be blank, Color isn't one of the palette colours, Icon isn't one of the picker icons, and "
       "Position is not a number."},
  };
  for (const auto& c : cases) {
    auto a = post(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    EXPECT_NE(a.body.find(c.needle), std::string::npos) << c.body << " -> " << a.body;
  }
  // None of the refused bodies may have left a row, so Work is still the only one.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM categories"), 1);
  // Fifty characters, counted as characters rather than bytes, are fine.
  create(R"({"name":")" + fifty + R"("})");
  // This name is 100 bytes long.
  create(R"({"name":")" + repeat("é", 50) + R"("})");
}

TEST_F(CategoriesTest, ColoursAreTrimmedLowerCasedOrPickedFree) {
  std::string blue = create(R"({"name":"B","color":"  BLUE  "})");
  EXPECT_EQ(one<std::string>("SELECT color FROM categories WHERE id = ?", blue), "blue");
  // No colour, null and blank all take the first palette colour nobody has.
  std::vector<std::string> got;
  // Each fragment goes into the body behind the name; doubled braces are fmt's escape for single
  // ones. The size of got numbers the names C0 to C2, so that they don't clash.
  for (const char* color : {"", R"(,"color":null)", R"(,"color":"  ")"}) {
    std::string id = create(fmt::format(R"({{"name":"C{}"{}}})", got.size(), color));
    got.push_back(one<std::string>("SELECT color FROM categories WHERE id = ?", id));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"slate", "red", "orange"}));
  // Blue, the three picked colours and eight more make twelve categories in twelve colours, which
  // uses up the palette; the next create therefore falls back to slate.
  for (int i = 0; i < 8; ++i) create(fmt::format(R"({{"name":"Fill {}"}})", i));
  EXPECT_EQ(one<std::int64_t>("SELECT count(DISTINCT color) FROM categories"), 12);
  std::string full = create(R"({"name":"All taken"})");
  EXPECT_EQ(one<std::string>("SELECT color FROM categories WHERE id = ?", full), "slate");
  // A colour cleared on update is picked from the others' colours: blue,
  // which only this one has, is free again.
  auto a = patch(blue, R"({"color":null})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(member(a.body, "color"), "blue");
}

TEST_F(CategoriesTest, RenamesAndCase) {
  std::string work = create(R"({"name":"Work"})");
  create(R"({"name":"Home"})");
  // Only the case differs, so the name key stays the same, and the category's own row must not
  // count as a duplicate.
  auto a = patch(work, R"({"name":"work"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(member(a.body, "name"), "work");
  a = patch(work, R"({"name":"HOME"})");
  EXPECT_EQ(a.status, 422);
  EXPECT_NE(a.body.find(R"("name":["already exists"])"), std::string::npos) << a.body;
  // Full lower-casing: the dotted capital I becomes two characters.
  std::string city = create(R"({"name":"İstanbul Ärger"})");
  // The bytes cc 87 are the combining dot above that follows the plain i, and c3 a4 is the small
  // ä.
  EXPECT_EQ(one<std::string>("SELECT name_key FROM categories WHERE id = ?", city), "i\xcc\x87stanbul \xc3\xa4rger");
  // Here the name already comes as an i with a combining dot, in other case and with more spaces,
  // yet it leads to the same key.
  EXPECT_EQ(post(R"({"name":"i̇STANBUL   äRGER"})").status, 422);
}

TEST_F(CategoriesTest, Icons) {
  std::string id = create(R"({"name":"Old","icon":"house"})");
  for (const char* clear : {R"({"icon":""})", R"({"icon":null})", R"({"icon":"   "})"}) {
    // The round before has cleared the icon, so it is set again; otherwise the later rounds would
    // prove nothing.
    ASSERT_TRUE(exec("UPDATE categories SET icon = 'house'"));
    auto a = patch(id, clear);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(R"("icon":null)"), std::string::npos) << clear << " -> " << a.body;
  }
  // An icon the picker no longer offers stays through other changes, but
  // can't be chosen anew.
  ASSERT_TRUE(exec("UPDATE categories SET icon = 'retired'"));
  // Trimming makes the sent icon equal to the stored one, which is why the picker's list isn't
  // asked.
  auto a = patch(id, R"({"name":"Renamed","icon":" retired "})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(member(a.body, "icon"), "retired");
  ASSERT_TRUE(exec("UPDATE categories SET icon = NULL"));
  // With no icon stored there is nothing to equal, so the same value now has to be one of the
  // picker's.
  EXPECT_EQ(patch(id, R"({"icon":"retired"})").status, 422);
}

TEST_F(CategoriesTest, RequestedPositions) {
  std::vector<std::string> ids;
  for (const char* n : {"A", "B", "C"}) ids.push_back(create(fmt::format(R"({{"name":"{}"}})", n)));
  // Moves the clock off kStart, so that rows written from here on can be told from the first
  // three.
  advance(1000);
  std::string first = create(R"({"name":"D","position":1})");
  // One text for each row, in order: the name, the position, and a star when updated_at is no
  // longer kStart. "A2*" is A in second place, touched since its creation.
  auto order = [&] {
    std::vector<std::string> out;
    read([&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT name, position, updated_at FROM categories ORDER BY position, id"));
      while (TRY(rows.Next())) {
        std::string name;
        std::int64_t pos = 0, updated = 0;
        TRY(rows.Scan(name, pos, updated));
        out.push_back(fmt::format("{}{}{}", name, pos, updated == kStart ? "" : "*"));
      }
      return {};
    });
    return out;
  };
  // D is added in fourth place and then moved to the first; A, B and C each slip by one and are
  // touched by it.
  EXPECT_EQ(order(), (std::vector<std::string>{"D1*", "A2*", "B3*", "C4*"}));

  // C starts each case in fourth place behind D, A and B. Positions below 1 put it first and those
  // past the end put it last, with the numbers still running from 1 to 4. The twenty-digit value
  // is clamped to 2147483647, which is past the end as well.
  struct Case {
    std::string position;
    std::vector<std::string> want;
  } cases[] = {
      {"0", {"C1", "D2", "A3", "B4"}},
      {"2", {"D1", "C2", "A3", "B4"}},
      {"-7", {"C1", "D2", "A3", "B4"}},
      {"99", {"D1", "A2", "B3", "C4"}},
      {R"(" 3 ")", {"D1", "A2", "C3", "B4"}},
      {"99999999999999999999", {"D1", "A2", "B3", "C4"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(exec("UPDATE categories SET position = CASE name WHEN 'D' THEN 1 WHEN 'A' THEN 2 WHEN 'B' THEN 3 "
                     "ELSE 4 END"));
    // The position goes into the body as it stands, so a case can be a JSON number or a quoted
    // string.
    auto a = patch(ids[2], R"({"position":)" + c.position + "}");
    ASSERT_EQ(a.status, 200) << c.position << " -> " << a.body;
    auto got = order();
    // The stars are cut off because rows touched in earlier cases keep theirs.
    for (auto& s : got)
      if (s.ends_with('*')) s.pop_back();
    EXPECT_EQ(got, c.want) << c.position;
  }
  // The stored position asked again, or a blank one, moves nothing.
  ASSERT_TRUE(exec("UPDATE categories SET position = position * 10, updated_at = 5"));
  // The last case left C in fourth place, so its stored position is now 40. Setting updated_at to
  // 5 beforehand makes a row touched by a move stand out.
  for (const char* p : {"40", R"("")", "null"}) {
    ASSERT_EQ(patch(ids[2], fmt::format(R"({{"position":{}}})", p)).status, 200);
    EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM categories WHERE updated_at <> 5"), 0) << p;
  }
}

TEST_F(CategoriesTest, UpdateWithTheStoredValuesWritesNothing) {
  std::string id = create(R"({"name":"Same","color":"rose","icon":"house"})");
  advance(5000);
  // After squishing and lower-casing, each value equals the stored one, and 1 is the position it
  // already has. Five seconds have passed, so a needless write would show in updated_at.
  auto a = patch(id, R"({"category":{"name":" Same ","color":"Rose","icon":"house","position":1}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(member(a.body, "updated_at"), "2027-03-10T12:00:00.000Z");
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM categories WHERE id = ?", id), kStart);
  a = patch(id, R"({"name":"Other"})");
  EXPECT_EQ(member(a.body, "updated_at"), "2027-03-10T12:00:05.000Z");
  // A PATCH of an unknown id, and a blank name, change nothing.
  EXPECT_EQ(patch("01aaaaaaaaaaaaaaaaaaaaaaaa", R"({"name":"x"})").status, 404);
  // A name sent as null counts as blank, unlike one left out, which keeps the stored name.
  EXPECT_EQ(patch(id, R"({"name":null})").status, 422);
  EXPECT_EQ(one<std::string>("SELECT name FROM categories WHERE id = ?", id), "Other");
}

TEST_F(CategoriesTest, NameTakenByAConcurrentWriterIsAValidationError) {
  // Both rows go in without nameTaken being asked, as when another writer takes the name after the
  // check. Their ids and names differ but both have the key 'a', so the table's own uniqueness
  // rule is what refuses the second.
  auto st = db_->Write(ctx_, [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO categories (id, name, name_key, color, position, created_at, updated_at) VALUES "
                "('01aaaaaaaaaaaaaaaaaaaaaaaa', 'A', 'a', 'red', 1, 0, 0)"));
    auto dup = tx.Exec("INSERT INTO categories (id, name, name_key, color, position, created_at, updated_at) VALUES "
                       "('01aaaaaaaaaaaaaaaaaaaaaaab', 'a', 'a', 'red', 2, 0, 0)");
    EXPECT_FALSE(dup);
    auto err = constraintProblem(dup.error());
    const auto* v = err.As<valid::Error>();
    EXPECT_TRUE(v);
    if (v) {
      EXPECT_EQ(v->Message, "Name already exists.");
    }
    // An error of another kind must come through with its text unchanged.
    auto other = Error::New("disk I/O error");
    EXPECT_EQ(constraintProblem(other).Text(), "disk I/O error");
    return {};
  });
  ASSERT_TRUE(st) << st.error().Text();
}

}  // namespace
}  // namespace velmo::categories
