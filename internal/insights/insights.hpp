// The server's own text work around a model's reading of a note: the
// note's numbered sentences, the anchoring of a reply's quotes to them, the
// word tests behind it, and the date phrases an insight's quote names.
// Pure computation on strings: no storage, no model calls.
//
//   auto s = insights::SplitSentences(reading.Text);
//   prompt += s.Prompt();
//   auto a = s.Anchor(raw);              // {sentence, quote, found}
//   auto [on, until] = insights::FindDates("next week", written);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo::insights {

// The text passed through text::Fold and cut into maximal runs of Unicode
// letters and numbers: "Don't" gives "don" and "t".
std::vector<std::string> FoldedWords(std::string_view text);

// One insight as the model returns it; anchoring reads Sentence (the
// number of the reply's sentence entry, any number when it gave a wrong
// one) and Quote.
struct Raw {
  std::int64_t Sentence = 0;
  std::string Text, Quote, Kind;
  bool Open = false;
  std::string EventOn, EventUntil, CheckOn, Lifespan;
  std::vector<std::string> About, Names;
  std::string SameTask;
};

struct Sentence {
  std::int64_t N = 0;   // 1, 2, 3 … in text order
  std::int64_t Line = 0;  // 0-based line of the text
  std::int64_t Section = 0;  // heading lines above it
  std::string Heading;       // the nearest heading above, "" before the first
  std::string Text;          // squished
  std::vector<std::string> words;
};

struct Anchored {
  std::int64_t Sentence = 0;
  std::string Quote;
  bool Found = false;
};

class Sentences {
 public:
  std::string Text;
  // The day the note was written, as midnight UTC; zero: none.
  std::chrono::sys_seconds Written{};
  std::vector<Sentence> List;

  // The numbered text for the prompt: "[N] " before each sentence.
  std::string Prompt() const;
  // The sentence a quote rests on and the piece of the quote kept.
  Anchored Anchor(const Raw& raw) const;

  struct line {
    std::string text, mark;
    std::vector<std::size_t> sentences;
  };
  std::vector<line> lines;
  std::vector<std::string> words;
};

// The note's plain reading text cut into lines and sentences; Written zero.
Sentences SplitSentences(std::string_view text);
// The sentences of one line.
std::vector<std::string> cutSentences(std::string_view line);
// Whether the text before a full stop ends in an abbreviation or initial.
bool abbreviated(std::string_view before);
std::string_view lastWord(std::string_view s);
// The quote's words one after another, as whole words, in w.
bool contains(const std::vector<std::string>& q, const std::vector<std::string>& w);
// Contained, or at least 80% of three or more words found in order without
// a negation the quote leaves out.
bool grounded(const std::vector<std::string>& q, const std::vector<std::string>& w);

// One word of a note as the name matching reads it.
struct Word {
  std::string as;      // exactly as written
  std::string folded;  // text::Fold of it
  bool possessed = false;  // right after "his", "her", "their", "your", "Chris'" or "Anna's"
};
// The runs of Unicode letters and decimal digits of a text.
std::vector<Word> wordsOf(std::string_view text);
// Whether the phrase occurs among the words: one word exactly as written
// (never one of a single letter), several by their folded forms; with
// skip, not at a possessed word.
bool phraseAt(const std::vector<Word>& w, std::string_view phrase, bool skip);
// People's names skip possessed words; projects, companies and tasks don't.
inline bool hasName(const std::vector<Word>& w, std::string_view name) { return phraseAt(w, name, true); }
inline bool hasPhrase(const std::vector<Word>& w, std::string_view phrase) { return phraseAt(w, phrase, false); }
// The first name of a name of two or more words that doesn't start with an
// initial; "" otherwise.
std::string firstName(std::string_view name);
// "2024-03-05" as "Tue 5 Mar 2024"; any other text unchanged.
std::string dayText(std::string_view day);

// The first date phrase of a text relative to the written moment (the
// written day as midnight UTC): its start and, for a phrase that spans
// days, its last day, as YYYY-MM-DD; both empty for none.
std::pair<std::string, std::string> FindDates(std::string_view text, std::chrono::sys_seconds written);

}  // namespace velmo::insights
