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

// ---------------------------------------------------------------- checking

// What an insight is about. Type is "person", "project", "task",
// "company", "event" or "name" (a name no record settles).
struct Subject {
  std::string Type, ID, Name;
  std::string TaskRelation;          // tasks: "same" or "about"
  std::vector<std::string> Choices;  // an ambiguous first name: the people's ids
  std::string MatchedBy;
  // "type:id", "event", or "type:" and the folded name.
  std::string key() const;
};

// A checked insight, ready to store.
struct Insight {
  std::string Kind, Text, Quote;
  bool Open = false;
  std::string EventOn, EventUntil, CheckOn, Lifespan;
  std::vector<Subject> Subjects;
  // The kind, one zero byte and the quote key (the quote itself when that
  // key is empty).
  std::string key() const;
};

// The folded words of a quote joined by blanks, at most 1000 characters.
std::string QuoteKey(std::string_view quote);
// The insight key of a kind and a stored quote key.
std::string InsightKey(std::string_view kind, std::string_view quoteKey);
// a with b's subjects appended whose keys a lacks, while a holds fewer
// than 8.
std::vector<Subject> merge(std::vector<Subject> a, const std::vector<Subject>& b);

// One record a note may be about, under the key the model names it by.
struct Candidate {
  std::string Key;   // "P0", "P1" …, "J1" …, "T1" …, "C1" …, "E"
  std::string Type;  // "person", "project", "task", "company" or "event"
  std::string ID, Name, By, Shared;
  std::vector<std::string> Names;  // a person's other names
  std::string Line;
};

class Candidates {
 public:
  std::vector<Candidate> List;

  void Add(Candidate c);
  // The candidate of a key, trimmed and upper-cased first; null for none.
  const Candidate* Get(std::string_view key) const;
  // The keyed list as the prompt writes it.
  std::string Prompt() const;

  // The subject a candidate stands for.
  Subject subject(const Candidate& c) const;
  // The first person, project or company called by the name (folded).
  const Candidate* called(std::string_view name) const;
  // The ids of the listed people but the owner with exactly that first name.
  std::vector<std::string> sharing(std::string_view first) const;
  // The subjects of the people, projects and companies the text names.
  std::vector<Subject> namedIn(std::string_view text) const;
  // The tasks whose titles (more than two words) the text names.
  std::vector<Subject> tasksIn(std::string_view text, std::string_view kind) const;

 private:
  std::vector<std::pair<std::string, std::size_t>> index_;
};

// The insights of a reply that rest on the note, cleaned, dated, given
// their subjects and deduplicated: at most 40, in the order first kept.
std::vector<Insight> Check(const std::vector<Raw>& raws, const Candidates& c, const Sentences& s);

// The clause of a sentence in which the quote's words are grounded; "".
std::string clauseOf(std::string_view sentence, std::string_view quote);
// The name that leads a sentence ("Nils is flying" gives "Nils"); "".
std::string leadingName(std::string_view plain, const std::vector<Word>& noteWords);
// A valid YYYY-MM-DD, trimmed; "" otherwise.
std::string day(std::string_view s);

}  // namespace velmo::insights
