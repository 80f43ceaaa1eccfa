// A note's words as the name matching reads them, and the tests that find
// a name or phrase among them.
#include <date/date.h>
#include <utf8proc.h>

#include <array>

#include "base/encoding.hpp"
#include "insights/insights.hpp"
#include "text/text.hpp"

namespace velmo::insights {

namespace {

// Decides what a word is made of. Punctuation, symbols, blanks and combining marks all fall to the
// default and end a word.
bool letterOrDigit(char32_t c) {
  switch (utf8proc_category(utf8proc_int32_t(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

bool allSpace(std::string_view gap) {
  // Squish would also turn an empty gap into empty text, so the empty gap is ruled out first.
  if (gap.empty()) return false;
  return text::Squish(gap).empty();
}

// ' or ’
std::size_t apostrophe(std::string_view s) {
  if (s.starts_with('\'')) return 1;
  // The result is a length in bytes, and this sign takes three in UTF-8; 0 means the text doesn't
  // start with an apostrophe.
  if (s.starts_with("\u2019")) return 3;
  return 0;
}

}  // namespace

// Works in two passes: the first cuts the words and notes the gap before each, the second marks
// words that follow a possessive. gaps[i] belongs to out[i], so finish must add to both.
std::vector<Word> wordsOf(std::string_view s) {
  std::vector<Word> out;
  std::vector<std::string_view> gaps;  // the gap before each word
  std::size_t gapStart = 0, wordStart = std::string_view::npos;
  auto finish = [&](std::size_t end) {
    gaps.push_back(s.substr(gapStart, wordStart - gapStart));
    std::string_view as = s.substr(wordStart, end - wordStart);
    out.push_back(Word{std::string(as), text::Fold(as), false});
    gapStart = end;
    wordStart = std::string_view::npos;
  };
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0xFFFD;
    std::size_t n = Utf8Len(s, i, &cp);
    // An invalid byte counts as one U+FFFD, which is no letter: it ends the word, and the loop
    // still moves on.
    if (n == 0) n = 1, cp = 0xFFFD;
    bool in = letterOrDigit(cp);
    if (in && wordStart == std::string_view::npos) wordStart = i;
    if (!in && wordStart != std::string_view::npos) finish(i);
    i += n;
  }
  // A word that runs to the end of the text has no later character to close it.
  if (wordStart != std::string_view::npos) finish(s.size());
  static constexpr std::array<std::string_view, 4> owners = {"his", "her", "their", "your"};
  for (std::size_t i = 1; i < out.size(); ++i) {
    std::string_view gap = gaps[i];
    const std::string& before = out[i - 1].folded;
    if (allSpace(gap) && std::find(owners.begin(), owners.end(), before) != owners.end()) out[i].possessed = true;
    std::string_view trimmed = text::TrimSpace(gap);
    // For "Chris' Mum" the gap is an apostrophe and a blank: trimmed it is the apostrophe alone,
    // and it is longer than that, so Mum is marked. In "Chris'Mum" no blank follows and nothing is
    // marked.
    if (std::size_t a = apostrophe(gap); a && trimmed.size() == a && gap.size() > a && before.ends_with('s'))
      out[i].possessed = true;
    // "Anna's Mum" is cut into Anna, s and Mum, so for Mum the word before must be "s" and the gap
    // before that "s" a bare apostrophe.
    if (allSpace(gap) && before == "s" && i >= 2 && apostrophe(gaps[i - 1]) == gaps[i - 1].size() &&
        !gaps[i - 1].empty())
      out[i].possessed = true;
  }
  return out;
}

// Gaps aren't compared, so "Ann, Lee" matches "Ann Lee". A single word must match in its exact
// case, several words match folded; with skip, a match can't begin at a possessed word.
bool phraseAt(const std::vector<Word>& w, std::string_view phrase, bool skip) {
  auto p = wordsOf(phrase);
  if (p.empty()) return false;
  if (p.size() == 1 && RuneCount(p[0].as) < 2) return false;
  // Adding on the left avoids subtracting sizes, which would wrap around when the phrase is longer
  // than the note.
  for (std::size_t i = 0; i + p.size() <= w.size(); ++i) {
    if (skip && w[i].possessed) continue;
    bool match = true;
    for (std::size_t k = 0; k < p.size() && match; ++k)
      match = p.size() == 1 ? w[i].as == p[0].as : w[i + k].folded == p[k].folded;
    if (match) return true;
  }
  return false;
}

std::string firstName(std::string_view name) {
  std::string_view n = text::TrimSpace(name);
  std::size_t blank = n.find(' ');
  if (blank == std::string_view::npos) return "";
  std::string_view first = n.substr(0, blank);
  // Counts characters, not bytes, so a lone "É" is still an initial, while "J." with its dot
  // passes.
  return RuneCount(first) > 1 ? std::string(first) : "";
}

std::string dayText(std::string_view day) {
  static constexpr std::array<std::string_view, 7> weekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (day[i] < '0' || day[i] > '9') return -1;
      v = v * 10 + (day[i] - '0');
    }
    return v;
  };
  // The length is tested first; the indexing here and in num relies on it.
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::string(day);
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (y < 0 || m < 1 || d < 1) return std::string(day);
  date::year_month_day ymd{date::year(y), date::month(unsigned(m)), date::day(unsigned(d))};
  // Refuses days such as 2023-02-29 and months above 12, which would otherwise index past the
  // month names.
  if (!ymd.ok()) return std::string(day);
  unsigned wd = date::weekday(date::sys_days(ymd)).c_encoding();
  return fmt::format("{} {} {} {}", weekdays[wd], d, months[std::size_t(m - 1)], y);
}

}  // namespace velmo::insights
