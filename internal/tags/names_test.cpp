/*
 * Checks how raw tag names become canonical ones, which names are refused, and how names and ids
 * are looked up in the database. The first two tests are plain tables of input and result; the
 * others make tags through the fixture and run the lookups inside a transaction, as callers do.
 */
#include <gtest/gtest.h>

#include "tags/fixture_test.hpp"
#include "tags/internal.hpp"

namespace velmo::tags {
namespace {

using testing::kStart;
using testing::TagsTest;

TEST(NormalizeName, CanonicalForms) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  #Project  plan!! ", "Project-plan"},
      {"a - b", "a-b"},
      {"---", ""},
      {"#Travel", "Travel"},
      {"travel", "travel"},
      {"  #new   name!!", "new-name"},
      {"##-#x", "x"},
      {"x#-#y", "x#-#y"},  // "#" only goes at the start
      {"x--y\t z", "x-y-z"},
      {"a\u00a0\u2003b", "a-b"},  // Unicode blanks squished first
      {"end.-?", "end"},
      {"mid.dle", "mid.dle"},
      {"Ünïcödé", "Ünïcödé"},
      {"", ""},
  };
  // "##-#x" shows that any mix of "#" and "-" goes at the front, and "end.-?" that a dash inside
  // trailing punctuation goes with it.
  for (const auto& c : cases) EXPECT_EQ(NormalizeName(c.in), c.want) << c.in;
}

TEST(Problem, LengthCommaAndNul) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {std::string(50, 'a'), ""},
      {std::string(51, 'a'), "is too long (maximum is 50 characters)"},
      {[] {
         // Fifty "é" take 100 bytes in UTF-8, so they pass only when characters are counted.
         std::string s;
         for (int i = 0; i < 50; ++i) s += "é";
         return s;
       }(),
       ""},
      {"a,b", "can't contain a comma"},
      {std::string(51, ',') , "is too long (maximum is 50 characters)"},
      {std::string("a\0b", 3), "can't contain a null character"},
  };
  // The 51 commas break two rules, and the length is the one reported.
  for (const auto& c : cases) EXPECT_EQ(Problem(c.name), c.want) << c.name;
}

TEST_F(TagsTest, ForNamesFindsByKeyAndCreatesOnce) {
  std::string first = tag(NormalizeName("#Travel"));
  advance(1000);
  std::vector<std::string> ids;
  ASSERT_TRUE(write([&](db::Tx& tx) -> Status {
    // "travel" finds the row made earlier, "Home" adds one, and "HOME" finds that new row by its
    // key.
    ids = TRY(ForNames(tx, {NormalizeName("travel"), "Home", "HOME"}));
    return {};
  }));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], first);
  EXPECT_EQ(ids[1], ids[2]);
  EXPECT_NE(ids[1], first);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM tags"), 2);
  // Finding a tag leaves its spelling alone, although "travel" was asked for.
  EXPECT_EQ(one<std::string>("SELECT name FROM tags WHERE id = ?", first), "Travel");
  EXPECT_EQ(one<std::string>("SELECT name || ' ' || name_key FROM tags WHERE id = ?", ids[1]), "Home home");
  // The clock had moved on by 1000 when this row was added.
  EXPECT_EQ(one<std::int64_t>("SELECT created_at FROM tags WHERE id = ?", ids[1]), kStart + 1000);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM tags WHERE id = ?", ids[1]), kStart + 1000);
}

TEST_F(TagsTest, NamesAndJSONOfIds) {
  std::string a = tag("alpha"), b = tag("beta"), c = tag("gamma");
  const std::string unknown = "01zzzzzzzzzzzzzzzzzzzzzzzz";
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    EXPECT_TRUE(TRY(Names(tx, {})).empty());
    auto names = TRY(Names(tx, {a, unknown, c}));
    // The unknown id leaves no entry and causes no error.
    EXPECT_EQ(names, (std::map<std::string, std::string>{{a, "alpha"}, {c, "gamma"}}));
    auto found = TRY(Named(tx, "ALPHA"));
    EXPECT_EQ(found, std::optional<std::string>(a));
    EXPECT_EQ(TRY(Named(tx, "delta")), std::nullopt);
    auto list = TRY(JSON(tx, {c, unknown, a, b}));
    EXPECT_EQ(list.size(), 3u);
    // EXPECT_EQ doesn't stop the test, and ASSERT_EQ can't be used in a lambda that returns a
    // Status, so this guards the indexing.
    if (list.size() == 3) {
      EXPECT_EQ(list[0].name, "gamma");
      EXPECT_EQ(list[1].name, "alpha");
      EXPECT_EQ(list[2].name, "beta");
      EXPECT_EQ(list[1].id, a);
      EXPECT_EQ(list[1].created_at.Millis(), db::Time(kStart));
    }
    return {};
  }));
}

}  // namespace
}  // namespace velmo::tags
