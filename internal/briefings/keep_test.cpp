/*
 * Checks how a model's points are filtered before they are stored, and how long text is shortened.
 * A table passes small lists of points through Keep with five inputs and compares a compact
 * rendering of what survives, so one string covers order, text and both number lists. The limits
 * on points per section and on text length are checked apart from the table.
 */
#include <gtest/gtest.h>

#include "briefings/briefings.hpp"

namespace velmo::briefings {
namespace {

using P = Point;

// Texts of the kept points with their about and uses numbers.
std::string shown(const std::vector<Point>& points) {
  std::string out;
  for (const auto& p : points) {
    out += p.Section.substr(0, 2) + ":" + p.Text + "[";
    for (auto n : p.About) out += std::to_string(n) + ",";
    out += "|";
    for (auto n : p.Uses) out += std::to_string(n) + ",";
    out += "] ";
  }
  return out;
}

TEST(Keep, FiltersTheModelsPoints) {
  struct Case {
    std::string name;
    std::vector<Point> points;
    std::string kept;
  } cases[] = {
      {"sections in order, unknown ones dropped",
       {P{"coming_up", "c", {3}}, P{"talking_points", "t", {1}}, P{"gossip", "g", {2}}},
       "ta:t[1,|] co:c[3,|] "},
      {"an input cited twice goes to the first; a point left with none is dropped",
       {P{"talking_points", "a", {1, 2}}, P{"open_loops", "b", {2}}, P{"open_loops", "c", {2, 3}}},
       "ta:a[1,2,|] op:c[3,|] "},
      {"at most three about, out-of-range and repeated numbers lost",
       {P{"talking_points", "a", {0, -1, 9, 1, 1, 2, 3, 4, 5}}},
       "ta:a[1,2,3,|] "},
      {"uses drop the point's own about numbers and repeats, and may be shared",
       {P{"talking_points", "a", {1}, {1, 2, 2, 7}}, P{"open_loops", "b", {3}, {2}}},
       "ta:a[1,|2,] op:b[3,|2,] "},
      {"texts equal but for case keep the first; blank texts go; text squished",
       {P{"talking_points", "  Call   Ann ", {1}}, P{"open_loops", "call ann", {2}}, P{"open_loops", " ", {3}}},
       "ta:Call Ann[1,|] "},
  };
  // With five inputs, 0, -1 and 9 are out of range in the third case and 7 in the fourth.
  for (const auto& c : cases) EXPECT_EQ(shown(Keep(c.points, 5)), c.kept) << c.name;

  std::vector<Point> eight;
  // Texts and inputs all differ, so only the limit of six points per section can drop any of the
  // eight.
  for (int i = 1; i <= 8; ++i) eight.push_back(P{"since_last", "p" + std::to_string(i), {i}});
  EXPECT_EQ(Keep(eight, 10).size(), 6u);
  auto longText = Keep({P{"talking_points", std::string(500, 'x'), {1}}}, 1);
  ASSERT_EQ(longText.size(), 1u);
  // The mark counts towards the 400 characters, which leaves room for 399 of the text.
  EXPECT_EQ(longText[0].Text, std::string(399, 'x') + "…");
}

TEST(Cut, CountsCharacters) {
  EXPECT_EQ(cut(std::string(600, 'a'), 600), std::string(600, 'a'));
  EXPECT_EQ(cut(std::string(601, 'a'), 600), std::string(599, 'a') + "…");
  // Three characters but six bytes in UTF-8, so counting bytes would cut it.
  EXPECT_EQ(cut("ééé", 3), "ééé");
  // Three characters fit before the mark; the space among them is trimmed.
  EXPECT_EQ(cut("ab  cd", 4), "ab…");
}

}  // namespace
}  // namespace velmo::briefings
