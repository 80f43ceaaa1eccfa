// The check of a model's insights against the note: anchoring, cleaning,
// dates, lifespans, subjects and the merge of duplicates.
#include <date/date.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <sstream>

#include "base/encoding.hpp"
#include "insights/common.hpp"
#include "insights/insights.hpp"
#include "text/text.hpp"

namespace velmo::insights {

namespace {

// kAnchored limits how many raw insights are looked at, found in the note or not; kKept limits how
// many Check returns.
constexpr std::size_t kAnchored = 160, kKept = 40;

// An insight of a kind not listed here is dropped. In these arrays the size must equal the number
// of entries: a larger one would pad the list with empty strings, which an empty word would then
// match.
constexpr std::array<std::string_view, 13> kKinds = {"plan",     "expectation", "context",     "they_owe", "you_owe",
                                                     "next_step", "decision",   "concern",     "fact",     "role_change",
                                                     "key_date", "question",    "recommendation"};
// For these kinds, dates found in the note's own words replace the model's.
constexpr std::array<std::string_view, 8> kDated = {"plan",     "expectation", "they_owe",    "you_owe",
                                                    "next_step", "question",   "role_change", "key_date"};
// These kinds are dropped when they end up with neither a subject nor a date.
constexpr std::array<std::string_view, 7> kNeedSubject = {"plan", "they_owe",    "concern", "fact",
                                                          "role_change", "key_date", "next_step"};
// Looked at just for kinds that are also in kNeedSubject, so adding one here alone changes
// nothing.
constexpr std::array<std::string_view, 4> kLeadingNameKinds = {"plan", "role_change", "key_date", "fact"};
constexpr std::array<std::string_view, 3> kLasting = {"fact", "key_date", "recommendation"};
// For these kinds, a task named in the sentence counts as the same thing as the insight, not
// merely as its topic.
constexpr std::array<std::string_view, 3> kSameKinds = {"you_owe", "they_owe", "next_step"};

constexpr std::array<std::string_view, 22> kPronouns = {
    "i",   "me",   "my",   "we",  "us",   "our",   "you",  "your",     "he",       "him",      "his",
    "she", "her",  "they", "them", "their", "it",  "everyone", "someone", "nobody", "the team", "team"};
constexpr std::array<std::string_view, 6> kLeadingPronouns = {"he", "she", "they", "his", "her", "their"};
// Words that often carry a capital without being names. They are compared after folding, so
// entries belong in lower case.
constexpr std::array<std::string_view, 73> kOrdinary = {
    "i",        "we",       "you",      "he",        "she",       "they",     "it",        "the",      "this",
    "that",     "these",    "those",    "there",     "here",      "my",       "our",       "your",     "his",
    "her",      "their",    "a",        "an",        "also",      "and",      "but",       "so",       "then",
    "next",     "today",    "tomorrow", "yesterday", "everyone",  "someone",  "nobody",    "team",     "need",
    "needs",    "monday",   "tuesday",  "wednesday", "thursday",  "friday",   "saturday",  "sunday",   "january",
    "february", "march",    "april",    "may",       "june",      "july",     "august",    "september", "october",
    "november", "december", "if",       "when",      "maybe",     "hopefully", "apparently", "still",   "just",
    "not",      "no",       "yes",      "everything", "nothing",  "something", "anything",  "anyone",   "everybody",
    "somebody"};
// Words that may follow a name at the start of a sentence. They are compared without folding, so
// case counts and both forms of the apostrophe need their own entries.
constexpr std::array<std::string_view, 61> kVerbs = {
    "is",      "isn't",   "isn\u2019t", "was",     "wasn't",  "will",      "won't",    "won\u2019t", "would",
    "could",   "can",     "can't",      "can\u2019t", "has",  "hasn't",    "had",      "have",     "does",
    "doesn't", "did",     "didn't",     "says",    "said",    "wants",     "needs",    "thinks",   "thought",
    "hopes",   "plans",   "are",        "went",    "goes",    "got",       "gets",     "starts",   "started",
    "finished", "moved",  "moves",      "mentioned", "asked", "told",      "loves",    "likes",    "hates",
    "booked",  "returns", "leaves",     "left",    "joins",   "joined",    "might",    "may",      "should",
    "must",    "feels",   "felt",       "seems",   "seemed",  "looks",     "sounds"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Copies the text without direction controls. Where no character can be decoded, one byte is taken
// as U+FFFD for the test, which keeps the loop moving; what gets copied is the original byte.
std::string withoutDirection(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = Utf8Len(s, i, &cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    if (!directionControl(cp)) out.append(s, i, n);
    i += n;
  }
  return out;
}

// Takes off a task's checkbox, so that "[x] Anna called" starts with the name for the checks that
// look at first words.
std::string plainOf(std::string_view t) {
  if (t.starts_with("[x] ")) t.remove_prefix(4);
  if (t.starts_with("[ ] ")) t.remove_prefix(4);
  return std::string(t);
}

// Combining marks are not among these categories, so a name spelled with separate accent marks
// doesn't pass capitalised().
bool isLetter(char32_t c) {
  switch (utf8proc_category(utf8proc_int32_t(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

// Wants an upper-case or title-case first letter, then letters or hyphens, and at least two
// characters: "Jean-Luc" passes, "A" and "R2" don't.
bool capitalised(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = Utf8Len(s, i, &cp);
    if (n == 0) return false;
    if (count == 0) {
      auto cat = utf8proc_category(utf8proc_int32_t(cp));
      if (cat != UTF8PROC_CATEGORY_LU && cat != UTF8PROC_CATEGORY_LT) return false;
    } else if (!isLetter(cp) && cp != '-') {
      return false;
    }
    ++count;
    i += n;
  }
  return count >= 2;
}

bool ordinary(std::string_view s) { return listed(kOrdinary, text::Fold(s)); }

// Gives "Anna" for "Anna's" and nothing for "It's", whose base is an ordinary word. The curly
// apostrophe takes three bytes in UTF-8, hence 4 with the s.
std::optional<std::string> possessive(std::string_view w) {
  std::string_view base;
  if (w.ends_with("'s"))
    base = w.substr(0, w.size() - 2);
  else if (w.ends_with("\u2019s"))
    base = w.substr(0, w.size() - 4);
  else
    return std::nullopt;
  if (!capitalised(base) || ordinary(base)) return std::nullopt;
  return std::string(base);
}

bool pronounLed(std::string_view plain) {
  auto w = FoldedWords(plain);
  return !w.empty() && listed(kLeadingPronouns, w.front());
}

bool hasPersonOrName(const std::vector<Subject>& s) {
  return std::any_of(s.begin(), s.end(), [](const Subject& x) { return x.Type == "person" || x.Type == "name"; });
}

// Works byte by byte, so chars may hold ASCII only; a longer character in the set could cut
// another one in half.
std::string trimOf(std::string_view s, std::string_view chars, bool front, bool back) {
  while (front && !s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (back && !s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Accepts a real calendar date as YYYY-MM-DD and gives "" for the rest, such as 2027-02-30. Digits
// are checked first so stoi can't throw. The fixed width lets callers compare dates as strings.
std::string day(std::string_view s) {
  std::string t(text::TrimSpace(s));
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return "";
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (t[i] < '0' || t[i] > '9') return "";
  date::year_month_day ymd{date::year(std::stoi(t.substr(0, 4))), date::month(unsigned(std::stoi(t.substr(5, 2)))),
                           date::day(unsigned(std::stoi(t.substr(8, 2))))};
  return ymd.ok() ? t : "";
}

// Decides when two subjects are the same. Events without an ID all count as one, and other
// subjects without an ID go by folded name. TaskRelation is not part of it, so a task can't appear
// both as "same" and as "about".
std::string Subject::key() const {
  if (!ID.empty()) return Type + ":" + ID;
  if (Type == "event") return "event";
  return Type + ":" + text::Fold(Name);
}

// Quotes with the same folded words get the same key, whatever stood between the words.
std::string QuoteKey(std::string_view quote) {
  std::string out;
  for (const auto& w : FoldedWords(quote)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return text::CapRunes(out, 1000);
}

std::string InsightKey(std::string_view kind, std::string_view quoteKey) {
  std::string k(kind);
  // The zero byte keeps kind and quote apart, so no two different pairs run together into one key.
  k += '\0';
  k += quoteKey;
  return k;
}

std::string Insight::key() const {
  std::string q = QuoteKey(Quote);
  // A quote that folds to no words falls back to its raw text; otherwise such quotes would share
  // one empty key and be merged.
  return InsightKey(Kind, q.empty() ? std::string_view(Quote) : std::string_view(q));
}

// Entries of a stay first and win over equal ones in b, so the order of calls sets the precedence.
// Adding stops at kSubjects.
std::vector<Subject> merge(std::vector<Subject> a, const std::vector<Subject>& b) {
  for (const auto& s : b) {
    if (a.size() >= kSubjects) break;
    auto k = s.key();
    if (std::none_of(a.begin(), a.end(), [&](const Subject& x) { return x.key() == k; })) a.push_back(s);
  }
  return a;
}

// ---------------------------------------------------------------- candidates

void Candidates::Add(Candidate c) {
  // The key is copied before c is moved away. The index holds positions, which stay good as List
  // grows; pointers handed out by Get or called may not survive another Add.
  index_.emplace_back(c.Key, List.size());
  List.push_back(std::move(c));
}

// The key asked for is trimmed and upper-cased, so " p1 " finds "P1"; stored keys must already be
// in upper case. An unknown key gives null.
const Candidate* Candidates::Get(std::string_view key) const {
  std::string k(text::TrimSpace(key));
  for (auto& ch : k) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& [name, at] : index_)
    if (name == k) return &List[at];
  return nullptr;
}

// Groups by type in the fixed order of kTypes, and a heading appears just when it has an entry. A
// type missing from that table would not reach the prompt.
std::string Candidates::Prompt() const {
  if (List.empty()) return "Nothing in Velmo matches this note.\n";
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"person", "People"}, {"project", "Projects"}, {"task", "Tasks"}, {"company", "Companies"}, {"event", "Event"}};
  std::string out;
  for (auto [type, heading] : kTypes) {
    bool first = true;
    for (const auto& c : List) {
      if (c.Type != type) continue;
      if (first) out += fmt::format("{}:\n", heading);
      first = false;
      out += fmt::format("{} {}\n", c.Key, c.Line);
    }
  }
  return out;
}

// A person whose first name is shared isn't settled on: the result is a name that offers the
// matching people as choices. A task starts out as "about"; "same" is set elsewhere.
Subject Candidates::subject(const Candidate& c) const {
  if (c.Type == "person" && !c.Shared.empty())
    return Subject{.Type = "name", .Name = c.Shared, .Choices = sharing(c.Shared), .MatchedBy = "shared_first_name"};
  if (c.Type == "task") return Subject{.Type = "task", .ID = c.ID, .Name = c.Name, .TaskRelation = "about", .MatchedBy = c.By};
  if (c.Type == "event") return Subject{.Type = "event", .Name = c.Name, .MatchedBy = "event"};
  return Subject{.Type = c.Type, .ID = c.ID, .Name = c.Name, .MatchedBy = c.By};
}

// The first match in List order wins, by main name or by one of the other names. Tasks and events
// can't be found this way.
const Candidate* Candidates::called(std::string_view name) const {
  std::string f = text::Fold(name);
  for (const auto& c : List) {
    if (c.Type == "task" || c.Type == "event") continue;
    if (text::Fold(c.Name) == f) return &c;
    for (const auto& n : c.Names)
      if (text::Fold(n) == f) return &c;
  }
  return nullptr;
}

// Compares exactly, without folding, so first must be spelled the way firstName returns it. The
// candidate marked "me" never counts as a choice.
std::vector<std::string> Candidates::sharing(std::string_view first) const {
  std::vector<std::string> ids;
  for (const auto& c : List)
    if (c.Type == "person" && c.By != "me" && firstName(c.Name) == first) ids.push_back(c.ID);
  return ids;
}

std::vector<Subject> Candidates::namedIn(std::string_view t) const {
  auto w = wordsOf(t);
  std::vector<Subject> out;
  std::vector<std::string> sharedSeen;
  for (const auto& c : List) {
    if (out.size() >= kSubjects) break;
    if (c.By == "me" || c.Type == "task" || c.Type == "event") continue;
    if (c.Type == "person" && !c.Shared.empty()) {
      if (std::find(sharedSeen.begin(), sharedSeen.end(), c.Shared) != sharedSeen.end()) continue;
      if (!hasName(w, c.Shared)) continue;
      // Remembered so that two people sharing "Anna" yield a single name subject, which already
      // lists both as choices.
      sharedSeen.push_back(c.Shared);
      out.push_back(subject(c));
      continue;
    }
    auto found = [&](std::string_view n) { return c.Type == "person" ? hasName(w, n) : hasPhrase(w, n); };
    bool counts = found(c.Name) || std::any_of(c.Names.begin(), c.Names.end(), found);
    if (counts) out.push_back(subject(c));
  }
  return out;
}

std::vector<Subject> Candidates::tasksIn(std::string_view t, std::string_view kind) const {
  auto w = wordsOf(t);
  std::vector<Subject> out;
  for (const auto& c : List) {
    // Task names of one or two words are too likely to turn up by chance, so at least three are
    // needed, and as a whole phrase.
    if (c.Type != "task" || FoldedWords(c.Name).size() <= 2 || !hasPhrase(w, c.Name)) continue;
    out.push_back(Subject{.Type = "task",
                          .ID = c.ID,
                          .Name = c.Name,
                          .TaskRelation = listed(kSameKinds, kind) ? "same" : "about",
                          .MatchedBy = c.By});
  }
  return out;
}

// ---------------------------------------------------------------- helpers

std::string clauseOf(std::string_view sentence, std::string_view quote) {
  // Cuts the sentence at semicolons and joining words and returns the first piece that holds the
  // quote. "Ben called and Anna leaves Friday" with the quote "Anna leaves" gives "Anna leaves
  // Friday". A quote that fits in no single piece gives "".
  auto q = FoldedWords(quote);
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  for (std::size_t i = 0; i < sentence.size(); ++i) {
    if (sentence[i] == ';') {
      pieces.push_back(sentence.substr(from, i - from));
      from = i + 1;
      continue;
    }
    if (!white(sentence[i])) continue;
    for (std::string_view word : {"and", "but", "while", "so", "or"}) {
      std::size_t end = i + 1 + word.size();
      // The word needs white space on both sides, so the "so" in "some" doesn't split. The match
      // is on lower case.
      if (end < sentence.size() && sentence.substr(i + 1, word.size()) == word && white(sentence[end])) {
        pieces.push_back(sentence.substr(from, i - from));
        from = end + 1;
        // Resumes after the space behind the word, so that space can't also introduce another
        // joining word.
        i = end;
        break;
      }
    }
  }
  pieces.push_back(sentence.substr(from));
  for (auto p : pieces)
    if (grounded(q, FoldedWords(p))) return std::string(p);
  return "";
}

// Finds a name of one or two words that opens the sentence, for people not among the candidates.
// It must be followed by a known verb or end in a possessive: "Anna Berg wants a call" gives "Anna
// Berg", "Anna's move" gives "Anna". Anything else in the way gives "".
std::string leadingName(std::string_view plain, const std::vector<Word>& noteWords) {
  std::vector<std::string> fields;
  {
    std::istringstream in{std::string(plain)};
    for (std::string f; in >> f;) fields.push_back(f);
  }
  std::vector<std::string> parts;
  bool ended = false;
  for (std::size_t i = 0; i < fields.size() && !ended; ++i) {
    std::string_view f = fields[i];
    bool cut = false;
    // Repeats because marks can be stacked, as in a quote before an @. After such a cut just the
    // possessive form still counts as a name.
    for (bool again = true; again;) {
      again = false;
      for (std::string_view lead : {"@", "\"", "\u201C", "\u2018", "("})
        if (f.starts_with(lead)) {
          f.remove_prefix(lead.size());
          cut = again = true;
        }
    }
    if (i < 2)
      if (auto p = possessive(f)) {
        parts.push_back(*p);
        ended = true;
        break;
      }
    std::string trimmed = trimOf(f, ",;:", false, true);
    if (i < 2 && !cut && capitalised(trimmed) && !ordinary(trimmed)) {
      parts.push_back(trimmed);
      continue;
    }
    if (!parts.empty() && listed(kVerbs, trimOf(trimmed, ".,;:!?", true, true))) {
      ended = true;
      break;
    }
    return "";
  }
  // A sentence that is nothing but the name says nothing about the person.
  if (parts.empty() || parts.size() == fields.size()) return "";
  // If the lower-case form also occurs in the note, the capital may just come from opening the
  // sentence, as with "Bill" in a note that also speaks of a "bill".
  for (const auto& p : parts) {
    std::string lower = text::Lower(p);
    for (const auto& w : noteWords)
      if (w.as == lower) return "";
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// ---------------------------------------------------------------- the check

namespace {

// Turns the model's own references into subjects. The task it called the same goes first, then the
// keys, then the free names; add keeps the first of equals, so this order decides what survives a
// duplicate or the limit.
std::vector<Subject> rawSubjects(const Raw& r, const Candidates& c) {
  std::vector<Subject> out;
  auto add = [&](Subject s) {
    if (out.size() >= kSubjects) return;
    auto k = s.key();
    if (std::none_of(out.begin(), out.end(), [&](const Subject& x) { return x.key() == k; })) out.push_back(std::move(s));
  };
  const Candidate* same = nullptr;
  if (const auto* t = c.Get(r.SameTask); t && t->Type == "task") {
    same = t;
    add(Subject{.Type = "task", .ID = t->ID, .Name = t->Name, .TaskRelation = "same", .MatchedBy = t->By});
  }
  for (const auto& k : r.About) {
    const auto* cand = c.Get(k);
    if (!cand || cand == same) continue;
    add(c.subject(*cand));
  }
  for (const auto& n : r.Names) {
    // "@Anna" becomes "Anna" before it is looked up; pronouns and names left empty are dropped.
    std::string name = text::CapRunes(trimOf(text::Squish(withoutDirection(n)), "@^#", true, true), 200);
    if (name.empty() || listed(kPronouns, text::Fold(name))) continue;
    if (const auto* cand = c.called(name)) {
      // A name that belongs to "me" is dropped altogether rather than kept as an unknown name.
      if (cand->By != "me") add(c.subject(*cand));
      continue;
    }
    auto sharing = c.sharing(name);
    if (sharing.size() >= 2)
      add(Subject{.Type = "name", .Name = name, .Choices = std::move(sharing), .MatchedBy = "shared_first_name"});
    else
      add(Subject{.Type = "name", .Name = name});
  }
  return out;
}

// The subjects last seen, with the number and section of their sentence, so later sentences can
// tell whether they are near enough to borrow them.
struct recent {
  std::int64_t n = 0, section = 0;
  std::vector<Subject> subjects;
};

}  // namespace

// Works in two passes. The first ties raw insights to sentences of the note and drops those it
// can't place; the second goes through them in note order, cleans the fields, settles dates,
// lifespan and subjects, and merges duplicates. Subjects found on the way are remembered for later
// sentences.
std::vector<Insight> Check(const std::vector<Raw>& raws, const Candidates& c, const Sentences& s) {
  struct entry {
    Raw raw;
    std::size_t order;
  };
  std::vector<entry> anchored;
  for (std::size_t i = 0; i < raws.size() && i < kAnchored; ++i) {
    auto a = s.Anchor(raws[i]);
    if (!a.Found) continue;
    Raw r = raws[i];
    // From here on the sentence and quote are those found in the note, not the ones the model
    // gave.
    r.Sentence = a.Sentence;
    r.Quote = std::move(a.Quote);
    anchored.push_back({std::move(r), i});
  }
  // The second pass hands subjects forward, so it must see sentences in note order. Stable sorting
  // keeps the model's order within a sentence.
  std::stable_sort(anchored.begin(), anchored.end(),
                   [](const entry& a, const entry& b) { return a.raw.Sentence < b.raw.Sentence; });

  std::vector<Insight> kept;
  std::map<std::string, std::size_t> byKey;
  std::map<std::int64_t, recent> recentByLine;
  std::optional<recent> carried;
  std::optional<std::vector<Word>> noteWords;
  // Without a writing date, words like "tomorrow" have nothing to count from, so the model's dates
  // stand.
  bool written = s.Written != std::chrono::sys_seconds{};

  for (auto& [r, order] : anchored) {
    // Sentences are numbered from 1, while List starts at 0.
    if (r.Sentence < 1 || r.Sentence > std::int64_t(s.List.size())) continue;
    const Sentence& sen = s.List[std::size_t(r.Sentence - 1)];
    std::string plain = plainOf(sen.Text);
    Insight in;
    in.Kind = std::string(text::TrimSpace(r.Kind));
    in.Text = text::CapRunes(text::Squish(withoutDirection(r.Text)), 500);
    if (in.Text.empty() || !listed(kKinds, in.Kind)) continue;
    in.Quote = text::CapRunes(r.Quote, 1000);
    in.Open = r.Open;
    in.EventOn = day(r.EventOn);
    in.EventUntil = day(r.EventUntil);
    in.CheckOn = day(r.CheckOn);
    if (written && listed(kDated, in.Kind)) {
      // The quote is searched first, then the clause around it, so that a date from another part
      // of the sentence isn't picked up. A find replaces both dates, even when it has no end;
      // otherwise the model's stay.
      auto found = FindDates(in.Quote, s.Written);
      if (found.first.empty()) found = FindDates(clauseOf(plain, in.Quote), s.Written);
      if (!found.first.empty()) {
        in.EventOn = found.first;
        in.EventUntil = found.second;
      }
    }
    // An end needs a start and must come after it; equal days are cleared too. An empty end sorts
    // before any date and stays empty.
    if (in.EventOn.empty() || in.EventUntil <= in.EventOn) in.EventUntil.clear();
    bool dated = !in.EventOn.empty() || !in.CheckOn.empty();
    // "until_date" is accepted just when there is a date. Otherwise the kind decides: a fact is
    // lasting, a plan with a date runs until it, and one without fades.
    if (r.Lifespan == "fades" || r.Lifespan == "lasting" || (r.Lifespan == "until_date" && dated))
      in.Lifespan = r.Lifespan;
    else
      in.Lifespan = listed(kLasting, in.Kind) ? "lasting" : dated ? "until_date" : "fades";

    in.Subjects = rawSubjects(r, c);
    // Named subjects and tasks come after the model's own, so a task the model marked "same" isn't
    // turned into "about" by being found again.
    in.Subjects = merge(std::move(in.Subjects), c.namedIn(sen.Text));
    in.Subjects = merge(std::move(in.Subjects), c.tasksIn(plain, in.Kind));
    // A sentence opening with "she" or "they" takes over the last people named, if that was in the
    // same section and at most two sentences back: sentence 7 can borrow from 5, not from 4.
    if (!hasPersonOrName(in.Subjects) && pronounLed(plain) && carried && carried->n >= sen.N - 2 &&
        carried->section == sen.Section)
      in.Subjects = merge(std::move(in.Subjects), carried->subjects);
    bool needs = listed(kNeedSubject, in.Kind);
    if (in.Subjects.empty() && needs) {
      std::string name;
      if (listed(kLeadingNameKinds, in.Kind)) {
        // Split at most once per call, and just when a leading name has to be looked for.
        if (!noteWords) noteWords = wordsOf(s.Text);
        name = leadingName(plain, *noteWords);
      }
      if (!name.empty()) {
        in.Subjects.push_back(Subject{.Type = "name", .Name = name});
      } else if (auto it = recentByLine.find(sen.Line);
                 it != recentByLine.end() && (it->second.n == sen.N || it->second.n == sen.N - 1)) {
        // Borrows from the same line, from this sentence or the one just before. Unlike the
        // pronoun case, this brings along tasks and companies as well.
        in.Subjects = it->second.subjects;
      }
    }
    // The heading is the last resort, used when the sentence and its neighbours gave nobody.
    if (in.Subjects.empty() && !sen.Heading.empty()) in.Subjects = c.namedIn(sen.Heading);
    if (in.Subjects.empty() && needs && !dated) continue;

    // The key is taken before in is moved into kept below.
    std::string k = in.key();
    Insight* into = nullptr;
    if (auto it = byKey.find(k); it != byKey.end()) {
      into = &kept[it->second];
      // A duplicate adds just its subjects; text, dates and lifespan stay those of the first.
      // byKey holds positions because kept may move its elements as it grows.
      into->Subjects = merge(std::move(into->Subjects), in.Subjects);
    } else {
      byKey.emplace(k, kept.size());
      kept.push_back(std::move(in));
      into = &kept.back();
    }
    if (!into->Subjects.empty()) {
      // Uses the merged list, so a following sentence sees what the duplicates brought in too.
      recentByLine[sen.Line] = recent{sen.N, sen.Section, into->Subjects};
      if (hasPersonOrName(into->Subjects)) {
        // Just people and names are carried, since a pronoun shouldn't pick up a task or a
        // company.
        recent cr{sen.N, sen.Section, {}};
        for (const auto& sub : into->Subjects)
          if (sub.Type == "person" || sub.Type == "name") cr.subjects.push_back(sub);
        carried = std::move(cr);
      }
    }
    // As the pass runs in note order, it is the end of a long note that gets cut.
    if (kept.size() == kKept) break;
  }
  return kept;
}

}  // namespace velmo::insights
