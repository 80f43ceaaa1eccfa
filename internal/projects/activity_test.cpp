/*
 * Checks that marks compare in feed order and that the SQL condition follows from the source's
 * rank against the cursor's.
 */
#include "projects/activity.hpp"

#include <gtest/gtest.h>

namespace velmo::projects {
namespace {

TEST(Mark, FeedOrder) {
  // Newest first; at one instant by rank; within a rank by descending id.
  struct Case {
    // In the first case time 10 comes after time 20 although its rank is lower, so time decides
    // before rank. The last case compares equal marks, which must give false, or the cursor's own
    // entry would show again.
    Mark m, cursor;
    bool after;
  } cases[] = {
      {{10, 1, "b"}, {20, 5, "a"}, true},  {{20, 1, "b"}, {10, 5, "a"}, false}, {{10, 2, "a"}, {10, 1, "z"}, true},
      {{10, 1, "z"}, {10, 2, "a"}, false}, {{10, 1, "a"}, {10, 1, "b"}, true},  {{10, 1, "b"}, {10, 1, "b"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.After(c.cursor), c.after) << c.m.At << c.m.Rank << c.m.ID;
}

TEST(After, ConditionByRank) {
  EXPECT_EQ(After(std::nullopt, 2, "t", "id").SQL, "1");
  EXPECT_EQ(After(Mark{5, 3, "x"}, 2, "t", "id").SQL, "t < ?");
  EXPECT_EQ(After(Mark{5, 1, "x"}, 2, "t", "id").SQL, "t <= ?");
  auto same = After(Mark{5, 2, "x"}, 2, "t", "id");
  EXPECT_EQ(same.SQL, "(t, id) < (?, ?)");
  EXPECT_EQ(same.Args.size(), 2u);
}

}  // namespace
}  // namespace velmo::projects
