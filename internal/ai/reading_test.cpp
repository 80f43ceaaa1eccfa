/*
 * Pins the parts of a note reading that need no database to worked values, so the tests call the
 * functions directly and share no fixture. The first ones cover what goes into a prompt: digests,
 * days, sizes, the note's description and the follow-up request. The later ones cover the way
 * back, from a model's reply text to insights, and the mock that answers in a model's place. The
 * tables print the failing input beside the mismatch, so a new case needs no message of its own.
 */
#include "ai/reading.hpp"

#include "ai/outbound.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace velmo::ai {
namespace {

// Midnight UTC of a calendar date, the form writtenDay returns and noteAbout takes, so days
// compare exactly.
std::chrono::sys_seconds day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_seconds(date::sys_days(date::year(y) / m / d));
}

TEST(Digest, JoinsPartsByAZeroByte) {
  // printf 'insights-4\0short' | sha256sum, and so on.
  EXPECT_EQ(digestOf({"insights-4", "short"}), "61c90c71ab9128d8cedf4e1b2a2bf8e205e5b74051352e2a26e94d5e5ef0c5c2");
  // Both this pair and the next join to "abc" without a separator. The zero byte makes them
  // differ, so text that moves from one part to its neighbour still changes the digest.
  EXPECT_EQ(digestOf({"a", "bc"}), "40bb547d936bbd31318ee37ac8799e7ecbb22eda2651f65e3214bffb8ce97bb4");
  EXPECT_EQ(digestOf({"ab", "c"}), "6c032e631d39a14d85aff7e319546af701e26c97b57ca95fbfe9c6ba855f67bf");
}

// The same instant falls on different days by zone. At 23:30 UTC on 19 October London is still an
// hour ahead, so it is 00:30 on the 20th there, while New York has 19:30 on the 19th. At 00:30 UTC
// on 29 March Honolulu, ten hours behind, is still on the 28th.
TEST(WrittenDay, IsTheCreationDayInTheOwnersZone) {
  struct Case {
    std::string zone;
    std::int64_t created;
    std::chrono::sys_seconds want;
  } cases[] = {
      // 2026-10-19T23:30:00Z
      {"UTC", 1792452600000, day(2026, 10, 19)},
      {"Europe/London", 1792452600000, day(2026, 10, 20)},
      {"America/New_York", 1792452600000, day(2026, 10, 19)},
      // 2026-03-29T00:30:00Z: half an hour before the clocks go forward in London.
      {"Europe/London", 1774744200000, day(2026, 3, 29)},
      {"Pacific/Auckland", 1774744200000, day(2026, 3, 29)},
      {"Pacific/Honolulu", 1774744200000, day(2026, 3, 28)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(writtenDay(c.created, date::locate_zone(c.zone)), c.want) << c.zone << " " << c.created;
}

// The cases fit one bullet for each full hundred words, held between 3 and 12: 399 words stay at
// the floor, 499 give 4, 1199 give 11, and 100,000 stop at 12. The values on both sides of a step
// catch rounding up.
TEST(SummaryBullets, GrowWithTheNoteUpToTwelve) {
  struct Case {
    std::int64_t words;
    int want;
  } cases[] = {{0, 3}, {150, 3}, {399, 3}, {400, 4}, {499, 4}, {1199, 11}, {1200, 12}, {1250, 12}, {100'000, 12}};
  for (const auto& c : cases) EXPECT_EQ(summaryBullets(c.words), c.want) << c.words;
}

TEST(NoteAbout, GivesTheKindTheDayAndTheWeeks) {
  // Compares the full text, since the model works out dates from these two lists. The second week
  // crosses into November, which checks that the month changes with the day, and the closing line
  // appears because the last argument is true.
  EXPECT_EQ(noteAbout("one_to_one", day(2026, 10, 19), "Ann", true),
            "This is a 1-to-1: notes from a conversation between its writer and one other person, written on Monday 19 "
            "October 2026.\n"
            "That week: Mon 19 Oct = 2026-10-19, Tue 20 Oct = 2026-10-20, Wed 21 Oct = 2026-10-21, Thu 22 Oct = "
            "2026-10-22, Fri 23 Oct = 2026-10-23, Sat 24 Oct = 2026-10-24, Sun 25 Oct = 2026-10-25.\n"
            "The next week: Mon 26 Oct = 2026-10-26, Tue 27 Oct = 2026-10-27, Wed 28 Oct = 2026-10-28, Thu 29 Oct = "
            "2026-10-29, Fri 30 Oct = 2026-10-30, Sat 31 Oct = 2026-10-31, Sun 1 Nov = 2026-11-01.\n"
            "Its title: Ann\n"
            "Only the start of the note is given: it's long.\n");
  // A Sunday belongs to the week before; an unknown kind is "a note".
  auto s = noteAbout("diary", day(2026, 11, 1), "", false);
  EXPECT_TRUE(s.starts_with("This is a note, written on Sunday 1 November 2026.\nThat week: Mon 26 Oct")) << s;
  // An empty title leaves out its whole line rather than printing a bare label.
  EXPECT_EQ(s.find("Its title"), std::string::npos);
}

TEST(LeftOutNote, AsksForTheMissingSentences) {
  // Two of nine sentences are missing, so they are named by number in brackets.
  EXPECT_EQ(leftOutNote({4, 7}, 9),
            "Your last reply had no entry for sentences [4], [7]. Reply the same way for just those sentences, with an "
            "entry for each.");
  // When as many are missing as there are sentences, the request asks for everything again and
  // lists no numbers.
  EXPECT_EQ(leftOutNote({1, 2}, 2), "Your last reply had no entries. Reply again, with an entry for every sentence.");
}

// A bad entry costs only itself. In the third case the numbers 0, -2 and "4" are refused with
// their insights, and of sentence 5's four insights just the one with a string quote and no
// wrongly typed member stays. In the first case sentence 1 has no insights yet counts as answered,
// so it would not be asked for again.
TEST(ParseInsights, ReadsEntriesAndSkipsWhatDoesntDecode) {
  struct Case {
    std::string reply;
    bool parses;
    std::set<std::int64_t> answered;
    std::vector<std::string> quotes;
  } cases[] = {
      {R"({"sentences":[{"n":1,"insights":[]},{"n":2,"insights":[{"text":"t","quote":"q2","kind":"plan","open":true,"about":["P1"]}]}]})",
       true, {1, 2}, {"q2"}},
      {"Sure:\n```json\n{\"sentences\":[{\"n\":3,\"insights\":[{\"quote\":\"q3\"}]}]}\n```", true, {3}, {"q3"}},
      {R"({"sentences":[{"n":0,"insights":[{"quote":"zero"}]},{"n":-2,"insights":[]},{"n":"4","insights":[]},{"n":5,"insights":[{"quote":"ok"},{"quote":7},{"open":"yes"},{"about":[1]}]}]})",
       true, {5}, {"ok"}},
      {R"({"sentences":null})", false, {}, {}},
      {R"({"answer":"none"})", false, {}, {}},
      {R"({"sentences":{"n":1}})", false, {}, {}},
      {"no JSON at all", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = parseInsights(c.reply);
    ASSERT_EQ(got.has_value(), c.parses) << c.reply;
    // A reply that rightly gave nothing has no fields to compare.
    if (!got) continue;
    EXPECT_EQ(got->answered, c.answered) << c.reply;
    std::vector<std::string> quotes;
    for (const auto& r : got->raws) quotes.push_back(r.Quote);
    EXPECT_EQ(quotes, c.quotes) << c.reply;
  }
  // The insight itself holds no number, so its Sentence has to come from the n of the entry around
  // it, here 2.
  auto got = parseInsights(cases[0].reply);
  ASSERT_TRUE(got && got->raws.size() == 1);
  EXPECT_EQ(got->raws[0].Sentence, 2);
  EXPECT_TRUE(got->raws[0].Open);
  EXPECT_EQ(got->raws[0].About, std::vector<std::string>{"P1"});
}

}  // namespace
}  // namespace velmo::ai

namespace velmo::ai {
namespace {

TEST(MockInsights, AnswersTheReadingAndTheSummary) {
  // The mock finds the keys in the prompt's own list: "Ann" leads to P1 and "Roof" to J1. The
  // heading gets no entry, sentence 4 gets an empty one, and the ticked box in sentence 3 makes
  // its insight closed.
  Chat reading{.Prompt = "What in Velmo the note may be about, each with its key:\n"
                         "People:\n"
                         "P0 Ada Lovelace \u2014 you, who wrote the note\n"
                         "P1 Ann Lee \u2014 named in full; Designer, Acme\n"
                         "Projects:\n"
                         "J1 Roof (in progress) \u2014 named with ^\n"
                         "\nThe note, its sentences numbered:\n"
                         "## Plan\n"
                         "\u2022 [1] Ann will send the plans. [2] I'll call Ann.\n"
                         "[3] [x] Roof agreed with the builder.\n"
                         "[4] Small talk.\n"
                         "[5] Ann away next week",
               .System = "You read one note the owner wrote"};
  auto r = mockInsights(reading);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            R"({"sentences":[)"
            R"({"n":1,"insights":[{"text":"Ann will send the plans.","quote":"Ann will send the plans.","kind":"they_owe","about":["P1"],"names":[],"same_task":"","open":true,"event_on":"","event_until":"","check_on":"","lifespan":"fades"}]},)"
            R"({"n":2,"insights":[{"text":"I'll call Ann.","quote":"I'll call Ann.","kind":"you_owe","about":["P1"],"names":[],"same_task":"","open":true,"event_on":"","event_until":"","check_on":"","lifespan":"fades"}]},)"
            R"({"n":3,"insights":[{"text":"[x] Roof agreed with the builder.","quote":"[x] Roof agreed with the builder.","kind":"decision","about":["J1"],"names":[],"same_task":"","open":false,"event_on":"","event_until":"","check_on":"","lifespan":"fades"}]},)"
            R"({"n":4,"insights":[]},)"
            R"({"n":5,"insights":[{"text":"Ann away next week","quote":"Ann away next week","kind":"plan","about":["P1"],"names":[],"same_task":"","open":true,"event_on":"","event_until":"","check_on":"","lifespan":"fades"}]}]})");
  // Heading, bullet and checkbox marks go, "Ok!" is left out, and each line ends in a full stop
  // even where the note had a question mark. The fourth long sentence is dropped, as three bullets
  // are already taken.
  Chat summary{.Prompt = "This is a note.\nThe note:\n## Plan for the week\n\u2022 Call the bank today. Ok! [ ] Buy more stamps soon? "
                         "Then the fourth thing here.",
               .System = "You write a summary of one note for Ada"};
  EXPECT_EQ(mockInsights(summary), "- Plan for the week.\n- Call the bank today.\n- Buy more stamps soon.");
  EXPECT_FALSE(mockInsights(Chat{.Prompt = "x", .System = "Something else"}));
}

}  // namespace
}  // namespace velmo::ai
