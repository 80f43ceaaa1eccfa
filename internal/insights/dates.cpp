// The date phrases of an insight's quote: weekday names, today, tomorrow,
// this and next week or month, the end of a week or month, day-and-month
// dates, day ranges and "in" a month, resolved from the day the note was
// written.
#include <date/date.h>

#include <array>
#include <optional>

#include "insights/insights.hpp"

namespace velmo::insights {

namespace {

using std::chrono::sys_seconds;
using date::days;
using date::floor;
using date::sys_days;

// Sunday comes first to match c_encoding, so (index + 6) % 7 gives the days after Monday: 0 for
// Monday, 6 for Sunday. The names are in lower case because they are compared with folded words.
constexpr std::array<std::string_view, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};

// How firmly a phrase fixes a date. A weak one gives way to any other phrase in the text, and a
// weekday gives way to an explicit date right after it.
enum class kind { none, weak, relative, explicit_ };

struct phrase {
  sys_seconds start{};
  // The last day of the range, itself included; unset for a single day.
  std::optional<sys_seconds> end;
  std::size_t taken = 0;  // 0: no phrase here
  kind cls = kind::none;
};

bool digits(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits only and few of them. Callers check both first, with at most four characters, so
// the sum can't overflow.
int number(std::string_view w) {
  int n = 0;
  for (char c : w) n = n * 10 + (c - '0');
  return n;
}

// The folded words with dashes read as "to" and ordinal endings dropped.
std::vector<std::string> dateWords(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("\u2013") || rest.starts_with("\u2014")) {
      s += " to ";
      // Both dashes are three bytes in UTF-8: two are skipped here and the third by the loop.
      i += 2;
      continue;
    }
    s += text[i];
  }
  auto words = FoldedWords(s);
  for (auto& w : words)
    if (w.size() > 2 && digits(std::string_view(w).substr(0, w.size() - 2))) {
      // "21st" becomes "21". The digits in front are required, so ordinary words ending in these
      // letters stay whole.
      std::string_view end = std::string_view(w).substr(w.size() - 2);
      if (end == "st" || end == "nd" || end == "rd" || end == "th") w.resize(w.size() - 2);
    }
  return words;
}

// Returns -1 for no weekday, since 0 is Sunday.
int weekdayIndex(std::string_view w) {
  for (std::size_t i = 0; i < kWeekdays.size(); ++i)
    if (kWeekdays[i] == w) return int(i);
  return -1;
}

unsigned monthOf(std::string_view w) {
  // The prefix rule below takes exactly three letters, so it finds "sep" but not "sept".
  if (w == "sept") return 9;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == w || (w.size() == 3 && kMonths[i].substr(0, 3) == w)) return unsigned(i + 1);
  return 0;
}

// Returns 0 for anything that can't be a day. Whether the month has that day is left to upcoming,
// which knows the year.
int dayNumber(std::string_view w) {
  if (w.empty() || w.size() > 2 || !digits(w)) return 0;
  int n = number(w);
  return n >= 1 && n <= 31 ? n : 0;
}

// 1 when the word is a year word, else 0: how many words a year adds.
int yearWords(std::string_view w, int* year) {
  if (w.size() != 4 || !digits(w)) return 0;
  int n = number(w);
  // Outside this range a four-digit number is not read as a year, and the caller's year is left
  // alone.
  if (n < 2000 || n > 2199) return 0;
  *year = n;
  return 1;
}

sys_days lastOfMonth(int y, unsigned m) {
  return sys_days(date::year_month_day_last(date::year(y), date::month_day_last(date::month(m))));
}

// The year of a day-and-month date: the year word, else the written year,
// or the next one when the date's last day lies more than a week back.
// False for a day the month doesn't have.
bool upcoming(int d, int lastDay, unsigned m, std::optional<int> yearWord, sys_seconds ref, int* year) {
  int y = yearWord ? *yearWord : int(date::year_month_day(floor<days>(ref)).year());
  if (!yearWord) {
    // Counted on from the first of the month, so 29 February of a year
    // without one stands for 1 March there.
    sys_days last = sys_days(date::year(y) / date::month(m) / 1) + days(lastDay - 1);
    // Written on 2025-03-20 the limit is 13 March: "13 march" stays in 2025 and "12 march" moves
    // to 2026.
    if (sys_seconds(last) < ref - days(7)) ++y;
  }
  // Checked in the year just chosen, not the written one: "29 february" written on 2025-12-31
  // moves to 2026, which has no such day, and fails.
  for (int day : {d, lastDay})
    if (!date::year_month_day(date::year(y), date::month(m), date::day(unsigned(day))).ok()) return false;
  *year = y;
  return true;
}

sys_seconds dayOf(int y, unsigned m, int d) {
  return sys_seconds(sys_days(date::year_month_day(date::year(y), date::month(m), date::day(unsigned(d)))));
}

// Reads the phrase that starts exactly at word i and reports how many words it used, or none.
// Longer phrases opening with "this", "next" or "end" are tried before bare weekdays, numbers and
// months.
phrase dateAt(const std::vector<std::string>& w, std::size_t i, sys_seconds ref) {
  // Past the last word this gives "", which matches nothing below, so looking ahead needs no
  // bounds checks.
  auto at = [&](std::size_t k) -> std::string_view { return i + k < w.size() ? std::string_view(w[i + k]) : ""; };
  sys_days refDay = floor<days>(ref);
  int wd = int(date::weekday(refDay).c_encoding());
  // Weeks start on Monday. A Thursday is 4, so (4 + 6) % 7 goes back 3 days; a Sunday is 0 and
  // goes back 6.
  sys_seconds monday = ref - days((wd + 6) % 7);
  date::year_month_day ymd(refDay);
  std::string_view w0 = at(0), w1 = at(1), w2 = at(2), w3 = at(3);
  auto rel = [](sys_seconds s, std::optional<sys_seconds> e, std::size_t n) { return phrase{s, e, n, kind::relative}; };

  if (w0 == "today" || w0 == "tonight") return {ref, std::nullopt, 1, kind::weak};
  if (w0 == "tomorrow") return rel(ref + days(1), std::nullopt, 1);
  if (w0 == "this" && w1 == "week") return rel(monday, monday + days(6), 2);
  if (w0 == "next" && w1 == "week") return rel(monday + days(7), monday + days(13), 2);
  if (w0 == "next" && w1 == "month") {
    // Adds to the year and month without the day, so 31 January leads to February and December to
    // January of the next year.
    auto next = date::year_month(ymd.year(), ymd.month()) + date::months(1);
    return rel(dayOf(int(next.year()), unsigned(next.month()), 1),
               sys_seconds(lastOfMonth(int(next.year()), unsigned(next.month()))), 2);
  }
  if (w0 == "end" && w1 == "of") {
    // The end of a week is its Friday, four days after Monday. On a weekend that lies before the
    // written day.
    if ((w2 == "the" || w2 == "this") && w3 == "week") return rel(monday + days(4), std::nullopt, 4);
    if (w2 == "next" && w3 == "week") return rel(monday + days(11), std::nullopt, 4);
    if ((w2 == "the" || w2 == "this") && w3 == "month")
      return rel(sys_seconds(lastOfMonth(int(ymd.year()), unsigned(ymd.month()))), std::nullopt, 4);
  }
  // Counts within the week named and isn't moved forward: on Thursday 2025-03-20 "this monday" is
  // the 17th, already past, and "next friday" is the 28th.
  if (w0 == "this" || w0 == "next")
    if (int k = weekdayIndex(w1); k >= 0) return rel(monday + days((k + 6) % 7 + (w0 == "next" ? 7 : 0)), std::nullopt, 2);
  if (int k = weekdayIndex(w0); k >= 0) {
    sys_seconds d = monday + days((k + 6) % 7);
    // A bare weekday is the first one on or after the written day, so a Thursday's "thursday" is
    // that same day.
    if (d < ref) d += days(7);
    return rel(d, std::nullopt, 1);
  }
  if (int d = dayNumber(w0)) {
    if (unsigned m = monthOf(w1)) {
      int yw = 0, y = 0;
      int extra = yearWords(w2, &yw);
      if (!upcoming(d, d, m, extra ? std::optional(yw) : std::nullopt, ref, &y)) return {};
      return {dayOf(y, m, d), std::nullopt, std::size_t(2 + extra), kind::explicit_};
    }
    if (w1 == "to" || w1 == "until") {
      int e = dayNumber(w2);
      unsigned m = monthOf(w3);
      // A range that doesn't run forward is no phrase here. For "15 to 12 april" the scan moves on
      // and finds "12 april" by itself.
      if (e > d && m) {
        int yw = 0, y = 0;
        int extra = yearWords(at(4), &yw);
        // The year is chosen by the range's last day, so a range whose start is more than a week
        // back but whose end isn't keeps this year.
        if (!upcoming(d, e, m, extra ? std::optional(yw) : std::nullopt, ref, &y)) return {};
        sys_seconds start = dayOf(y, m, d);
        return {start, start + days(e - d), std::size_t(4 + extra), kind::explicit_};
      }
    }
    return {};
  }
  if (unsigned m = monthOf(w0)) {
    if (int d = dayNumber(w1)) {
      int yw = 0, y = 0;
      int extra = yearWords(w2, &yw);
      if (upcoming(d, d, m, extra ? std::optional(yw) : std::nullopt, ref, &y))
        return {dayOf(y, m, d), std::nullopt, std::size_t(2 + extra), kind::explicit_};
    }
    // A month alone counts only after "in", which keeps a plain "may" or "march" in a sentence
    // from becoming a date.
    if (i > 0 && w[i - 1] == "in") {
      int yw = 0, y = 0;
      int extra = yearWords(w1, &yw);
      std::optional<int> given = extra ? std::optional(yw) : std::nullopt;
      int guess = given ? *given : int(ymd.year());
      int last = int(unsigned(date::year_month_day(lastOfMonth(guess, m)).day()));
      if (!upcoming(1, last, m, given, ref, &y)) return {};
      // The year may have moved on, and February's length with it: written in March 2027, the
      // guess has 28 days, but the month meant is February 2028, with 29.
      last = int(unsigned(date::year_month_day(lastOfMonth(y, m)).day()));
      return {dayOf(y, m, 1), dayOf(y, m, last), std::size_t(1 + extra), kind::explicit_};
    }
  }
  return {};
}

std::string iso(sys_seconds t) { return date::format("%F", floor<days>(t)); }

std::pair<std::string, std::string> span(const std::vector<std::string>& w, std::size_t i, const phrase& p) {
  std::optional<sys_seconds> end = p.end;
  std::size_t after = i + p.taken;
  if (after + 1 < w.size() && (w[after] == "to" || w[after] == "until" || w[after] == "till")) {
    // The second phrase is read from the first one's start, not the written day. On Thursday
    // 2025-03-20 "monday to friday" is the 24th to the 28th; read from the 20th, the Friday would
    // be the 21st, before the Monday.
    phrase to = dateAt(w, after + 1, p.start);
    if (to.taken && to.start > p.start) end = to.start;
  }
  std::string first = iso(p.start);
  // ISO dates sort as text in date order, so comparing the strings compares the days. An end that
  // isn't later is left empty.
  std::string last = end && iso(*end) > first ? iso(*end) : "";
  return {first, last};
}

}  // namespace

// Returns the first and last day as ISO dates, the last empty for a single day and both empty when
// nothing is found. The first phrase that isn't weak wins, wherever a weak one stands.
std::pair<std::string, std::string> FindDates(std::string_view text, sys_seconds written) {
  auto w = dateWords(text);
  std::optional<std::size_t> weak;
  phrase weakPhrase;
  for (std::size_t i = 0; i < w.size(); ++i) {
    phrase p = dateAt(w, i, written);
    if (!p.taken) continue;
    if (p.cls == kind::weak) {
      if (!weak) weak = i, weakPhrase = p;
      continue;
    }
    // In "Friday 28 March" the weekday only repeats the date, so the date decides. The phrase's
    // last word is tested, which covers "this friday" and "next friday" too.
    if (p.cls == kind::relative && weekdayIndex(w[i + p.taken - 1]) >= 0) {
      phrase next = dateAt(w, i + p.taken, written);
      if (next.taken && next.cls == kind::explicit_) return span(w, i + p.taken, next);
    }
    return span(w, i, p);
  }
  if (weak) return span(w, *weak, weakPhrase);
  return {};
}

}  // namespace velmo::insights
