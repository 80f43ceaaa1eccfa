/*
 * Pins down what Check keeps, drops, merges and fills in, along with the helpers for names, keys
 * and candidate lookup. The Check tests share one path: SplitSentences cuts a note, raw builds
 * entries that quote it by sentence number, people supplies the candidates those entries point at
 * by key, and the surviving insights are compared in order. The sizes are asserted before the
 * results are indexed, so a wrong count ends a test instead of reading past the end.
 */
#include <gtest/gtest.h>

#include "insights/insights.hpp"

namespace velmo::insights {
namespace {

// One candidate for each case the tests need: the note's writer, an Anna nobody else shares a name
// with, two people called Kim, and a task. The Kims carry the name in Shared and leave Names
// empty, which is what makes "Kim" ambiguous.
Candidates people() {
  Candidates c;
  c.Add({.Key = "P0", .Type = "person", .ID = "me", .Name = "Ada Lovelace", .By = "me"});
  c.Add({.Key = "P1", .Type = "person", .ID = "anna", .Name = "Anna Berg", .By = "first_name", .Names = {"Anna"}});
  c.Add({.Key = "P2", .Type = "person", .ID = "kim1", .Name = "Kim Park", .By = "shared_first_name", .Shared = "Kim"});
  c.Add({.Key = "P3", .Type = "person", .ID = "kim2", .Name = "Kim Lee", .By = "shared_first_name", .Shared = "Kim"});
  c.Add({.Key = "T1", .Type = "task", .ID = "t1", .Name = "Send the budget draft", .By = "linked"});
  return c;
}

// Sentence numbers count from 1. The quote also serves as the text, so a test that cares about the
// text sets it afterwards.
Raw raw(std::int64_t n, std::string kind, std::string quote, std::vector<std::string> about = {}) {
  return Raw{.Sentence = n, .Text = quote, .Quote = quote, .Kind = std::move(kind), .Lifespan = "fades", .About = std::move(about)};
}

std::vector<std::string> keys(const std::vector<Subject>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.key());
  return out;
}

TEST(Check, KeepsOnlyGroundedKnownKindsWithTheSubjectsTheyNeed) {
  auto s = SplitSentences("Anna is worried about the move. She needs help with boxes. The weather was fine.\n"
                          "Someone will call the office.");
  auto c = people();
  // Entries 1, 2 and 4 survive. The others fail one rule each: an unknown kind, a missing subject,
  // and a quote that is not in the sentence.
  auto raws = std::vector<Raw>{
      raw(1, "concern", "Anna is worried about the move", {"P1"}),
      raw(2, " concern ", "She needs help with boxes"),  // carries Anna on
      raw(3, "meeting", "The weather was fine"),         // not a kind
      raw(3, "decision", "The weather was fine"),        // needs no subject
      raw(4, "they_owe", "Someone will call the office"),  // needs a subject, has none
      raw(2, "concern", "words the note never says at all"),
  };
  auto got = Check(raws, c, s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Kind, "concern");
  EXPECT_EQ(keys(got[0].Subjects), std::vector<std::string>{"person:anna"});
  EXPECT_EQ(got[1].Kind, "concern");
  // The entry names nobody in About, so Anna can only come from the sentence before, which "She"
  // refers back to.
  EXPECT_EQ(keys(got[1].Subjects), std::vector<std::string>{"person:anna"});
  EXPECT_EQ(got[2].Kind, "decision");
  EXPECT_TRUE(got[2].Subjects.empty());
}

TEST(Check, CarriesAPronounOnlyTwoSentencesAndWithinTheSection) {
  // Sentences 1 and 5 stand on one line, four apart, so here it is the distance that stops Anna
  // from being carried on.
  auto s = SplitSentences("Anna is worried about the move. One. Two. Three. She needs help with boxes.");
  auto got = Check({raw(1, "concern", "Anna is worried about the move", {"P1"}), raw(5, "concern", "She needs help with boxes")},
                   people(), s);
  ASSERT_EQ(got.size(), 1u);  // a concern needs a subject
}

TEST(Check, MergesDuplicatesAndBoundsTexts) {
  auto s = SplitSentences("Kim will send the budget draft by Friday.");
  auto a = raw(1, "they_owe", "Kim will send the budget draft", {"P2"});
  // Differs from the first quote in case and in a doubled blank, and still counts as the same
  // quote, so the two entries become one insight.
  auto b = raw(1, "they_owe", "KIM will send the  budget draft", {"T1"});
  // Of these names "@Anna" alone becomes a subject; the pronoun and the group add nothing to the
  // list expected below.
  b.Names = {"she", "the team", "@Anna"};
  a.Text = std::string(600, 'x');
  a.EventOn = "2025-03-10";
  // An end equal to the start is no range, so it comes back empty.
  a.EventUntil = "2025-03-10";
  auto got = Check({a, b}, people(), s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text.size(), 500u);
  EXPECT_TRUE(got[0].EventUntil.empty());
  // The shared first name stays ambiguous, with both people as choices.
  ASSERT_FALSE(got[0].Subjects.empty());
  EXPECT_EQ(got[0].Subjects[0].Type, "name");
  EXPECT_EQ(got[0].Subjects[0].Choices, (std::vector<std::string>{"kim1", "kim2"}));
  // The first entry's subjects come before those the merged one adds. P2 named one Kim, yet the
  // subject stays a bare name.
  EXPECT_EQ(keys(got[0].Subjects), (std::vector<std::string>{"name:kim", "task:t1", "person:anna"}));
  EXPECT_EQ(got[0].Subjects[1].TaskRelation, "same");  // named in the sentence, a "same" kind
}

TEST(Check, SettlesDatesAndLifespans) {
  struct tc {
    std::string kind, lifespan, on, until, check;
    // Without a usable date "until_date" falls back by kind: "fades" for a decision, "lasting" for
    // a fact. A date not in year-month-day form, an end without a start and a day that doesn't
    // exist, such as 30 February, are all dropped.
    std::string wantOn, wantUntil, wantLifespan;
  } cases[] = {
      {"decision", "until_date", "", "", "", "", "", "fades"},
      {"fact", "until_date", "", "", "", "", "", "lasting"},
      {"key_date", "", "2025-05-01", "", "", "2025-05-01", "", "lasting"},
      {"decision", "", "10/03/2025", "", "", "", "", "fades"},
      {"decision", "", "", "2025-03-12", "", "", "", "fades"},
      {"decision", "", "2025-03-10", "2025-03-12", "", "2025-03-10", "2025-03-12", "until_date"},
      {"decision", "until_date", "", "", "2025-02-30", "", "", "fades"},
  };
  // Has no date phrase of its own, so the dates expected can only come from the entry.
  auto s = SplitSentences("We agreed to move the launch.");
  for (const auto& t : cases) {
    auto r = raw(1, t.kind, "We agreed to move the launch");
    r.Lifespan = t.lifespan;
    r.EventOn = t.on, r.EventUntil = t.until, r.CheckOn = t.check;
    r.About = {"P1"};
    auto got = Check({r}, people(), s);
    ASSERT_EQ(got.size(), 1u) << t.kind;
    EXPECT_EQ(got[0].EventOn, t.wantOn) << t.kind << t.on;
    EXPECT_EQ(got[0].EventUntil, t.wantUntil) << t.kind << t.until;
    EXPECT_EQ(got[0].Lifespan, t.wantLifespan) << t.kind << t.lifespan;
  }
}

TEST(Check, StopsAtFortyInsightsAndLooksAtTheFirst160Entries) {
  std::string note;
  // The number makes each sentence and quote different, so merging can't be what brings 50 down to
  // 40.
  for (int i = 0; i < 50; ++i) note += "We agreed on point number " + std::to_string(i) + ". ";
  auto s = SplitSentences(note);
  std::vector<Raw> raws;
  for (int i = 0; i < 50; ++i) raws.push_back(raw(i + 1, "decision", "We agreed on point number " + std::to_string(i)));
  EXPECT_EQ(Check(raws, people(), s).size(), 40u);
  // Entries that are dropped still use up the 160: the valid one added next is number 161 and is
  // never reached.
  std::vector<Raw> late(160, raw(1, "meeting", "We agreed on point number 0"));
  late.push_back(raw(1, "decision", "We agreed on point number 0"));
  EXPECT_TRUE(Check(late, people(), s).empty());
}

TEST(LeadingName, TakesACapitalisedNameBeforeAVerb) {
  auto words = wordsOf("");
  struct tc {
    // An empty want means no name. A leading "Then", an @, three capitalised words, a name with no
    // verb after it and a weekday all give that, while a possessive ending is cut off.
    std::string text, want;
  } cases[] = {
      {"Nils is flying to Oslo", "Nils"},      {"Anna's flight is on Friday", "Anna"},
      {"Lena Ross said no", "Lena Ross"},      {"Then Nils left", ""},
      {"@Anna is off", ""},                    {"Lena Ross Owen said", ""},
      {"Nils Ross", ""},                       {"Monday is busy", ""},
  };
  for (const auto& t : cases) EXPECT_EQ(leadingName(t.text, words), t.want) << t.text;
  // The second argument holds the words of the whole note. Here the note also has "will" as a
  // verb, and the capitalised one is then not taken for a name.
  EXPECT_EQ(leadingName("Will is away", wordsOf("Will is away and will be back")), "");
}

TEST(Keys, QuoteKeysFoldAndInsightKeysJoinTheKind) {
  EXPECT_EQ(QuoteKey("  Café,  DONE! "), "cafe done");
  // The folded text would be 600 + 1 + 600 = 1201 long and is cut to 1000.
  EXPECT_EQ(QuoteKey(std::string(600, 'a') + " " + std::string(600, 'b')).size(), 1000u);
  Insight i{.Kind = "plan", .Quote = "!!!"};
  // The length has to be given, as a string built from the literal alone would stop at the zero
  // byte: 4 for "plan", 1 for the separator, 3 for the quote.
  EXPECT_EQ(i.key(), std::string("plan\0!!!", 8));
  EXPECT_EQ((Subject{.Type = "name", .Name = "Zoë"}.key()), "name:zoe");
  // An event's key leaves its name out, so two event subjects have the same key whatever they are
  // called.
  EXPECT_EQ((Subject{.Type = "event", .Name = "x"}.key()), "event");
  std::vector<Subject> many;
  for (int k = 0; k < 10; ++k) many.push_back({.Type = "name", .Name = "n" + std::to_string(k)});
  // The list has ten different names, the first of them given twice; the result stops at
  // kSubjects.
  EXPECT_EQ(merge({many[0]}, many).size(), 8u);
}

TEST(CandidatesGet, FindsKeysWhateverTheirCaseAndBlanks) {
  auto c = people();
  ASSERT_NE(c.Get(" t1 "), nullptr);
  EXPECT_EQ(c.Get("T1")->ID, "t1");
  EXPECT_EQ(c.Get("T99"), nullptr);
  EXPECT_EQ(Candidates().Prompt(), "Nothing in Velmo matches this note.\n");
}

}  // namespace
}  // namespace velmo::insights
