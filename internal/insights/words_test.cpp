/*
 * Checks how a note is cut into words, how names and phrases are found among them, and how first
 * names and days are written. The finder cases pass each note through wordsOf first, so a change
 * in cutting or marking shows up there as well. The cases run in loops, and the messages carry the
 * input to tell which one failed.
 */
#include <gtest/gtest.h>

#include "insights/insights.hpp"

namespace velmo::insights {
namespace {

// The mark falls on the word after the possessive, not on the owner; "my" marks nothing, so Gran
// stays false.
TEST(WordsOf, MarksPossessedWords) {
  auto w = wordsOf("Anna's Mum, Chris' Dad and his Aunt; my Gran");
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& x : w) got.emplace_back(x.as, x.possessed);
  std::vector<std::pair<std::string, bool>> want = {{"Anna", false}, {"s", false},    {"Mum", true},
                                                    {"Chris", false}, {"Dad", true},  {"and", false},
                                                    {"his", false},  {"Aunt", true}, {"my", false},
                                                    {"Gran", false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(w[0].folded, "anna");
}

// The two flags part only where a possessive comes right before the name: in "his Mum" hasName
// finds nothing while hasPhrase does.
TEST(PhraseAt, FindsNamesByCaseAndPossessives) {
  struct Case {
    std::string note, phrase;
    bool name, phrase_;
  } cases[] = {
      {"I called Mum", "Mum", true, true},
      {"my Mum said", "Mum", true, true},
      {"I called mum", "Mum", false, false},
      {"his Mum said", "Mum", false, true},
      {"your Mum said", "Mum", false, true},
      {"Anna's Mum said", "Mum", false, true},
      {"Anna\u2019s Mum said", "Mum", false, true},
      {"Chris' Mum said", "Mum", false, true},
      {"Chris'Mum said", "Mum", true, true},
      {"Met B today", "B", false, false},
      {"Lunch with ann lee", "Ann Lee", true, true},
      {"Lunch with Ann Lée", "Ann Lee", true, true},
      {"Ann and Lee", "Ann Lee", false, false},
      {"Roof repair starts", "roof repair", true, true},
      {"", "Mum", false, false},
      {"Mum", "", false, false},
  };
  for (const auto& c : cases) {
    auto w = wordsOf(c.note);
    EXPECT_EQ(hasName(w, c.phrase), c.name) << c.note << " / " << c.phrase;
    EXPECT_EQ(hasPhrase(w, c.phrase), c.phrase_) << c.note << " / " << c.phrase;
  }
}

// Outer and doubled blanks must not end up in the result.
TEST(FirstName, NeedsTwoWordsAndNoInitial) {
  struct Case {
    std::string name, want;
  } cases[] = {{"Kim Park", "Kim"}, {"  Kim  Park ", "Kim"}, {"Kim", ""}, {"J. Smith", "J."}, {"J Smith", ""},
               {"Éva Kovács", "Éva"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(firstName(c.name), c.want) << c.name;
}

// Input that isn't a real day in the ten-character form comes back unchanged: 2023 has no 29
// February, and "2024-3-5" is too short.
TEST(DayText, WritesCalendarDays) {
  struct Case {
    std::string in, want;
  } cases[] = {{"2024-03-05", "Tue 5 Mar 2024"}, {"2024-02-29", "Thu 29 Feb 2024"}, {"2023-02-29", "2023-02-29"},
               {"2024-3-5", "2024-3-5"},         {"soon", "soon"},                  {"2024-12-31x", "2024-12-31x"}};
  for (const auto& c : cases) EXPECT_EQ(dayText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmo::insights
