/*
 * Checks the path from a note to an anchored quote in the order the code builds it: folded words,
 * sentence cuts, numbered lines and their prompt, the two word tests, and finally Anchor on top of
 * them all. These are pure functions, so each test is a table of inputs and expected results with
 * no setup beyond SplitSentences. The word splitter is also compared with a second implementation
 * that asks utf8proc directly, which guards against a wrong expectation in the table as well as a
 * wrong class in the code.
 */
#include <gtest/gtest.h>
#include <utf8proc.h>

#include "base/encoding.hpp"
#include "insights/insights.hpp"
#include "text/text.hpp"

namespace velmo::insights {
namespace {

using Words = std::vector<std::string>;

// The word runs as utf8proc's classes make them: letters (L*) and numbers
// (N*) of the folded text, every other character a separator.
Words byClasses(std::string_view s) {
  std::string f = text::Fold(s);
  Words out;
  std::string cur;
  for (std::size_t i = 0; i < f.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(f.data() + i), utf8proc_ssize_t(f.size() - i), &cp);
    // utf8proc_iterate returns a negative length for invalid UTF-8. Stepping one byte keeps the
    // loop moving, and -1 selects "Cn", which separates words.
    if (n <= 0) n = 1, cp = -1;
    const char* cat = cp >= 0 ? utf8proc_category_string(cp) : "Cn";
    if (cat[0] == 'L' || cat[0] == 'N') {
      cur.append(f, i, std::size_t(n));
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
    i += std::size_t(n);
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Folding comes before cutting, which explains the less obvious rows: "й" loses its breve, the
// ligature opens into "fi", and "①②" turns into the single run "12". Chinese has no blanks, so
// only the full stop separates words there. Emoji, with their modifiers and joiners, are neither
// letters nor numbers.
TEST(FoldedWords, FollowTheFoldingAndTheUnicodeClasses) {
  struct Case {
    std::string text;
    Words want;
  } cases[] = {
      {"Don't e.g. stop", {"don", "t", "e", "g", "stop"}},
      {"Crème Brûlée at Zoë's café", {"creme", "brulee", "at", "zoe", "s", "cafe"}},
      {"Straße, Æsir and Øre", {"strasse", "aesir", "and", "ore"}},
      {"Встреча с Анной в пятницу", {"встреча", "с", "аннои", "в", "пятницу"}},
      {"Ένα σύντομο ΤΕΣΤ", {"ενα", "συντομο", "τεστ"}},
      {"会议在周五。明天见", {"会议在周五", "明天见"}},
      {"اجتماع يوم الجمعة", {"اجتماع", "يوم", "الجمعة"}},
      {"ok 👍🏽 then 👨‍👩‍👧 go", {"ok", "then", "go"}},
      {"ﬁve ①② ³", {"five", "12", "3"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldedWords(c.text), c.want) << c.text;
    // The same input against the reference, so a failure here alone means that the letter and
    // number classes differ, or that the expected list is wrong.
    EXPECT_EQ(FoldedWords(c.text), byClasses(c.text)) << c.text;
  }
}

// The rows come in near pairs that differ in what decides the cut: "1. Call" splits and "1. call"
// doesn't, because of the capital; "e.g. Bob" holds together although a capital follows, because
// the word before the stop is a known abbreviation.
TEST(CutSentences, BreaksOnlyWhereASentenceEnds) {
  struct Case {
    std::string line;
    Words want;
  } cases[] = {
      {"Dr. Lee called.", {"Dr. Lee called."}},
      {"J. Smith called.", {"J. Smith called."}},
      {"Call me. Then leave.", {"Call me.", "Then leave."}},
      {"Invoice No. 4 is paid.", {"Invoice No. 4 is paid."}},
      {"I said no. 4 people came.", {"I said no. 4 people came."}},
      {"It costs 3.5 euros.", {"It costs 3.5 euros."}},
      {"wait... really?", {"wait... really?"}},
      {"He said \u201Cstop.\u201D Then he left.", {"He said \u201Cstop.\u201D", "Then he left."}},
      {"Done. 3 left. @Ann next. ^Roof too. (Maybe.) [Later] \u201CYes\u201D. \u2018No\u2019.",
       {"Done.", "3 left.", "@Ann next.", "^Roof too.", "(Maybe.)", "[Later] \u201CYes\u201D.", "\u2018No\u2019."}},
      {"Done. then more", {"Done. then more"}},
      {"Really?! Yes!", {"Really?!", "Yes!"}},
      {"1. Call the bank.", {"1.", "Call the bank."}},
      {"1. call the bank.", {"1. call the bank."}},
      {"Ends with a stop.   ", {"Ends with a stop."}},
      {"Meet e.g. Bob. See vs. Them.", {"Meet e.g. Bob.", "See vs. Them."}},
      {"Fin.  Ελλάδα.", {"Fin.", "Ελλάδα."}},
  };
  for (const auto& c : cases) EXPECT_EQ(cutSentences(c.line), c.want) << c.line;
}

TEST(SplitSentences, NumbersSentencesAcrossLinesAndSections) {
  auto s = SplitSentences(
      "Intro line. Second one.\n"
      "\n"
      "## Plan\n"
      "\u2022 Call the bank tomorrow. The rate is [fixed].\n"
      "  [ ] Buy stamps. Now.\n"
      "### Notes\n"
      "\u2022 [x] Sent the contract. Waiting.\n"
      "## Later\n"
      "Last.\n");
  // Has to be fatal: the loop below indexes want, which holds eight entries, by the size of the
  // list.
  ASSERT_EQ(s.List.size(), 8u);
  struct Want {
    std::int64_t line, section;
    std::string heading, text;
  } want[] = {
      {0, 0, "", "Intro line."},
      {0, 0, "", "Second one."},
      {3, 1, "Plan", "Call the bank tomorrow."},
      {3, 1, "Plan", "The rate is [fixed]."},
      {4, 1, "Plan", "[ ] Buy stamps. Now."},
      {5, 1, "Plan", "### Notes"},
      {6, 1, "Plan", "[x] Sent the contract. Waiting."},
      {8, 2, "Later", "Last."},
  };
  for (std::size_t i = 0; i < s.List.size(); ++i) {
    EXPECT_EQ(s.List[i].N, std::int64_t(i + 1));
    EXPECT_EQ(s.List[i].Line, want[i].line) << i;
    EXPECT_EQ(s.List[i].Section, want[i].section) << i;
    EXPECT_EQ(s.List[i].Heading, want[i].heading) << i;
    EXPECT_EQ(s.List[i].Text, want[i].text) << i;
  }
  // Sentence numbers are the brackets to trust as references, so "[fixed]" appears as "(fixed)"
  // while the checklist marks stay. The bullet comes before the number, and the indent of the
  // checklist line is gone.
  EXPECT_EQ(s.Prompt(),
            "[1] Intro line. [2] Second one.\n"
            "\n"
            "## Plan\n"
            "\u2022 [3] Call the bank tomorrow. [4] The rate is (fixed).\n"
            "[5] [ ] Buy stamps. Now.\n"
            "[6] ### Notes\n"
            "\u2022 [7] [x] Sent the contract. Waiting.\n"
            "## Later\n"
            "[8] Last.\n");
}

TEST(WordTests, ContainAndGround) {
  // "not" at index 2 decides the negation rows. "will move the office x" matches indexes 1, 3, 4
  // and 5, a stretch that includes it, while "move the office leeds june" starts at index 3 and
  // leaves it outside.
  Words note = {"we", "will", "not", "move", "the", "office", "to", "leeds", "in", "june"};
  struct Case {
    Words q;
    bool contains, grounded;
  } cases[] = {
      {{}, false, false},
      {{"move", "the", "office"}, true, true},
      {{"the", "office", "move"}, false, false},
      {{"office"}, true, true},
      {{"offic"}, false, false},
      {{"move", "office"}, false, false},  // two words, not contained: never grounded
      {{"move", "the", "office", "leeds", "june"}, false, true},   // 5/5 in order, no negation between
      {{"will", "move", "the", "office", "x"}, false, false},      // 4/5 in order but "not" left out
      {{"will", "not", "move", "office", "x"}, false, true},       // the quote has its negation
      {{"move", "x", "y", "office", "leeds"}, false, false},       // 3/5
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains(c.q, note), c.contains) << ::testing::PrintToString(c.q);
    EXPECT_EQ(grounded(c.q, note), c.grounded) << ::testing::PrintToString(c.q);
  }
}

TEST(Anchor, FindsTheSentenceAQuoteRestsOn) {
  // This gives four sentences: the second line holds numbers 2 and 3, and the checklist item is
  // number 4.
  auto s = SplitSentences(
      "Ann will pay the invoice by Friday.\n"
      "We won't move the office. Bob is away next week.\n"
      "[x] Sent the contract.");
  // "Ann pays the invoice by Friday" passes the loose test with 5 of 6 words, as 5 * 5 is at least
  // 6 * 4. "the office. Bob is" fits no single sentence, is found in the words of the whole note,
  // and so takes the stated number 2.
  struct Case {
    std::string name;
    std::int64_t stated;
    std::string quote;
    Anchored want;
  } cases[] = {
      {"exact elsewhere beats the stated", 1, "Bob is away", {3, "Bob is away", true}},
      {"case and diacritics", 0, "B\u00D3B is AWAY", {3, "B\u00D3B is AWAY", true}},
      {"loose in the stated", 1, "Ann pays the invoice by Friday", {1, "Ann pays the invoice by Friday", true}},
      {"missing", 1, "Carol buys a boat", {0, "", false}},
      {"across sentences", 2, "the office. Bob is", {2, "the office. Bob is", true}},
      {"pieces at references", 0, "[4] pay the invoice [5] by Friday", {1, "pay the invoice", true}},
      {"direction marks only", 4, "\u200E\u2066", {4, "Sent the contract.", true}},
      {"direction marks only, none stated", 0, "\u200E", {0, "", false}},
      {"stated out of range", 9, "", {0, "", false}},
      {"negative stated", -1, "away next week", {3, "away next week", true}},
      {"too long", 3, std::string(2001, 'a'), {0, "", false}},
      {"two loose words", 0, "Ann Friday", {0, "", false}},
  };
  for (const auto& c : cases) {
    auto got = s.Anchor(Raw{.Sentence = c.stated, .Quote = c.quote});
    // Anchored defines no comparison, so its fields are checked one by one, each failure naming
    // the case.
    EXPECT_EQ(got.Sentence, c.want.Sentence) << c.name;
    EXPECT_EQ(got.Quote, c.want.Quote) << c.name;
    EXPECT_EQ(got.Found, c.want.Found) << c.name;
  }
}

}  // namespace
}  // namespace velmo::insights
