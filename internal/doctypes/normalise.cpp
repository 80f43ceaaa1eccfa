// The owner's conventions, the reading of a model's reply and the
// normalising of each value to its field's kind.
#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <span>

#include "api/json.hpp"
#include "base/encoding.hpp"
#include "doctypes/doctypes.hpp"
#include "text/text.hpp"

namespace velmo::doctypes {

namespace json = boost::json;

// --- locales ---

namespace {

// Has no flag for the order of dates: each zone in this table writes the day first, and LocaleFor
// fills that in.
struct fixedLocale {
  std::string_view zone, country, currency;
};
// Zones for which the prefix rules of LocaleFor would miss the country or the currency. Without
// its row, "America/Toronto" would get USD and no country, and "Asia/Tokyo" would get GBP.
constexpr fixedLocale kFixed[] = {
    {"Europe/London", "the United Kingdom", "GBP"},    {"Europe/Belfast", "the United Kingdom", "GBP"},
    {"Europe/Guernsey", "Guernsey", "GBP"},            {"Europe/Jersey", "Jersey", "GBP"},
    {"Europe/Isle_of_Man", "the Isle of Man", "GBP"},  {"Europe/Dublin", "Ireland", "EUR"},
    {"Europe/Zurich", "Switzerland", "CHF"},           {"Europe/Stockholm", "Sweden", "SEK"},
    {"Europe/Oslo", "Norway", "NOK"},                  {"Europe/Copenhagen", "Denmark", "DKK"},
    {"Europe/Warsaw", "Poland", "PLN"},                {"Europe/Prague", "Czechia", "CZK"},
    {"Europe/Budapest", "Hungary", "HUF"},             {"Atlantic/Reykjavik", "Iceland", "ISK"},
    {"America/Toronto", "Canada", "CAD"},              {"America/Vancouver", "Canada", "CAD"},
    {"America/Edmonton", "Canada", "CAD"},             {"America/Winnipeg", "Canada", "CAD"},
    {"America/Halifax", "Canada", "CAD"},              {"America/St_Johns", "Canada", "CAD"},
    {"America/Regina", "Canada", "CAD"},               {"Pacific/Auckland", "New Zealand", "NZD"},
    {"Asia/Tokyo", "Japan", "JPY"},                    {"Asia/Kolkata", "India", "INR"},
    {"Asia/Singapore", "Singapore", "SGD"},            {"Asia/Hong_Kong", "Hong Kong", "HKD"},
    {"Africa/Johannesburg", "South Africa", "ZAR"},
};
// Zones of the United States given by full name; those under a prefix such as "America/Indiana/"
// are matched in LocaleFor. A zone left out here still gets USD if it begins with "America/", but
// loses the country and the month-first dates.
constexpr std::string_view kUnitedStates[] = {
    "America/New_York", "America/Chicago",  "America/Denver", "America/Phoenix",    "America/Los_Angeles",
    "America/Anchorage", "America/Juneau",  "America/Sitka",  "America/Yakutat",    "America/Nome",
    "America/Metlakatla", "America/Adak",   "America/Boise",  "America/Detroit",    "America/Menominee",
    "Pacific/Honolulu"};

}  // namespace

// Goes from the exact to the general, and the order matters: the "America/" rule would otherwise
// take New York and make it day-first. "America/Mexico_City" passes the table and the United
// States test and ends at USD with no country. An unknown or empty zone falls through to GBP.
Locale LocaleFor(std::string_view zone) {
  for (const auto& f : kFixed)
    if (f.zone == zone) return {std::string(f.country), std::string(f.currency), false};
  bool us = zone.starts_with("US/") || zone.starts_with("America/Indiana/") || zone.starts_with("America/Kentucky/") ||
            zone.starts_with("America/North_Dakota/");
  for (auto z : kUnitedStates) us = us || z == zone;
  if (us) return {"the United States", "USD", true};
  if (zone.starts_with("America/")) return {"", "USD", false};
  if (zone.starts_with("Australia/")) return {"Australia", "AUD", false};
  if (zone.starts_with("Europe/")) return {"", "EUR", false};
  return {"", "GBP", false};
}

// --- the reply ---

const Error& ErrNotAnObject() {
  // Created on first use and not destroyed, so the reference stays valid until the process ends,
  // even while other statics are being torn down.
  static const Error& e = *new Error(Error::New("the reply isn't a JSON object"));
  return e;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The first place of `word` (ASCII, lower case) in s at or after `from`, any case.
std::size_t findNoCase(std::string_view s, std::string_view word, std::size_t from) {
  // Only the bytes of s are lowered, so `word` must already be lower case or it can't match.
  for (std::size_t i = from; i + word.size() <= s.size(); i++) {
    std::size_t j = 0;
    while (j < word.size() && lower(s[i + j]) == word[j]) j++;
    if (j == word.size()) return i;
  }
  return std::string_view::npos;
}

// The reply without its thinking blocks; an unclosed one runs to the end.
std::string withoutThinking(std::string_view s) {
  // Copies the stretches between blocks. The first closing tag ends a block, so blocks aren't
  // nested, and a closing tag without an opening one stays in the text.
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t open = findNoCase(s, "<think>", at);
    if (open == std::string_view::npos) break;
    out.append(s.substr(at, open - at));
    // Searches from behind the opening tag, which is 7 characters long; the closing tag skipped
    // below is 8.
    std::size_t close = findNoCase(s, "</think>", open + 7);
    if (close == std::string_view::npos) return out;
    at = close + 8;
  }
  out.append(s.substr(at));
  return out;
}

// Builds the tree as Boost.JSON's own parser does, except that every number
// becomes a string of its text as written: "12.50" keeps its last zero and
// a 23-digit reference all its digits. Each field's kind reads that text.
struct numbersAsText {
  // The parser takes these limits from its handler and stops with an error when a value goes
  // beyond one.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Values are pushed as they are completed, children before their parent. Ending an object or
  // array then folds the top n entries into one, so each callback must push exactly what the
  // parser reported.
  json::value_stack st;
  std::string number;  // the parts of a number split across buffers

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  // Pieces of a long key or string gather on the stack until on_key or on_string closes them with
  // the last piece.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored in all three callbacks; only the text the parser read counts,
  // so range and rounding play no part here.
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return lastPart(s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return lastPart(s); }
  bool on_double(double, json::string_view s, json::error_code&) { return lastPart(s); }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool lastPart(json::string_view s) {
    number.append(s.data(), s.size());
    st.push_string(number);
    // Without this, the next number would begin with the digits of this one.
    number.clear();
    return true;
  }
};

}  // namespace

Result<json::object> ParseObject(std::string_view reply) {
  // The limit is applied before the thinking blocks are taken out, so long thinking uses it up
  // too, and an object that crosses the limit is cut off and fails to parse.
  const std::string s = withoutThinking(reply.substr(0, std::min<std::size_t>(reply.size(), 256 * 1024)));
  json::parse_options opts;
  // Bad bytes in a string don't cost the whole object; cleanText drops them later from text
  // fields.
  opts.allow_invalid_utf8 = true;
  std::size_t at = 0;
  for (int tries = 0; tries < 20; tries++) {
    std::size_t brace = s.find('{', at);
    if (brace == std::string::npos) break;
    json::basic_parser<numbersAsText> p(opts);
    // The value stack has to be reset before it builds a document. The parser is new for each
    // candidate, so nothing of a failed try is carried over.
    p.handler().st.reset();
    boost::system::error_code ec;
    // The first argument says that no more input follows, so an unfinished object is an error at
    // once. write_some stops after one complete value, which lets any prose follow the closing
    // brace.
    p.write_some(false, s.data() + brace, s.size() - brace, ec);
    if (!ec && p.done()) {
      json::value v = p.handler().st.release();
      if (v.is_object()) return std::move(v.as_object());
    }
    // Moves on by one brace, not past the failed text, so an object inside a broken one can still
    // be found: `{bad {"a": 1}` gives the inner object on the second try.
    at = brace + 1;
  }
  return Fail(ErrNotAnObject());
}

// --- values ---

bool Empty(std::string_view s) {
  // Compares the text as it is, without trimming; normaliseText therefore squishes blanks before
  // it asks.
  std::string l = text::LowerASCII(s);
  for (std::string_view w : {"", "null", "none", "n/a", "na", "unknown", "not stated", "-"})
    if (l == w) return true;
  return false;
}

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
// Works on single bytes, so a byte of a non-ASCII letter or of a symbol such as "£" counts as a
// word boundary.
bool wordChar(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The only words CurrencyFrom accepts as a currency.
constexpr std::string_view kCodes[] = {"GBP", "EUR", "USD", "JPY", "CHF", "CAD", "AUD", "NZD", "SEK", "NOK", "DKK",
                                       "PLN", "CZK", "HUF", "INR", "CNY", "HKD", "SGD", "ZAR", "ISK", "KRW"};
// Currencies whose amounts are stored unscaled. Some aren't in kCodes, so they can't be read from
// a text and matter only when the caller passes them in as the document's currency.
constexpr std::string_view kNoMinorUnits[] = {"JPY", "KRW", "ISK", "VND", "CLP", "UGX", "XOF", "XAF"};

// The part of a number run the thousands-comma reading takes: a digit then
// digits and commas, an optional fraction; or a fraction alone.
std::string groupedNumber(std::string_view run) {
  // The run must begin as ParseNumber finds it, with an optional minus and then a digit or a point
  // with a digit, as the last branch reads a character without checking the length. "1,234.50"
  // gives "1234.50", and "1.234.567" stops at the second point and gives "1.234".
  std::size_t i = 0;
  std::string out;
  if (i < run.size() && run[i] == '-') out += run[i++];
  if (i < run.size() && digit(run[i])) {
    while (i < run.size() && (digit(run[i]) || run[i] == ','))
      if (run[i++] != ',') out += run[i - 1];
    // A point counts only with a digit behind it, and nothing after the fraction is read.
    if (i + 1 < run.size() && run[i] == '.' && digit(run[i + 1])) {
      out += run[i++];
      while (i < run.size() && digit(run[i])) out += run[i++];
    }
    return out;
  }
  out += run[i++];  // ".5"
  while (i < run.size() && digit(run[i])) out += run[i++];
  return out;
}

// Whether s is in whole a JSON number: -?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?
bool isJSONNumber(std::string_view s) {
  // Strict on purpose: "007", "12." and ".5" are refused, and the callers then hand them to
  // ParseNumber.
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < s.size() && digit(s[i])) i++;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') i++;
  // A leading zero stands alone, so "007" stops after its first character and fails the check for
  // the end.
  if (i < s.size() && s[i] == '0') i++;
  else if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    if (!digits()) return false;
  }
  return i == s.size();
}

// A number as ParseObject keeps it ("12.50", "-1.5e3"), or a text that is
// written just like one, as a 64-bit float; nothing for any other text.
std::optional<double> numberText(std::string_view s) {
  if (!isJSONNumber(s)) return std::nullopt;
  // Too large an exponent, as in 1e400, gives infinity here; the money and number kinds test for
  // that and return null.
  return std::strtod(std::string(s).c_str(), nullptr);
}

// Valid UTF-8 only, controls as blanks, white space squished.
std::string cleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      // Skips just the one bad byte, so valid characters right behind it are kept.
      i++;
      continue;
    }
    // A control becomes a blank and isn't dropped, which keeps words apart: "two\twords" stays two
    // words. Squish then folds runs of blanks.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) out += ' ';
    else out.append(s.substr(i, n));
    i += n;
  }
  return text::Squish(out);
}

// A whole number written without a fraction, others as the API writes them.
void writeValue(api::json::Writer& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: w.Null(); break;
    case json::kind::bool_: w.Bool(v.get_bool()); break;
    case json::kind::int64: w.Int(v.get_int64()); break;
    case json::kind::uint64: w.Uint(v.get_uint64()); break;
    case json::kind::double_: {
      double d = v.get_double();
      // Below 9e15 a double holds each whole number exactly, so 1500.0 can be written as 1500.
      // Larger values, and infinities, which also equal their own trunc, go to the writer as
      // doubles.
      if (std::trunc(d) == d && std::fabs(d) < 9e15) w.Int(std::int64_t(d));
      else w.Double(d);
      break;
    }
    case json::kind::string: w.String(std::string_view(v.get_string())); break;
    case json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) writeValue(w, e);
      w.EndArray();
      break;
    case json::kind::object:
      w.BeginObject();
      for (const auto& m : v.get_object()) {
        w.Key(std::string_view(m.key()));
        writeValue(w, m.value());
      }
      w.EndObject();
      break;
  }
}

// --- one value per kind ---

json::value normaliseText(const json::value& v) {
  // Only strings and numbers can become text; a bool, array or object gives null. Numbers from
  // ParseObject are strings already, so the number branch serves input parsed in another way.
  std::string s;
  if (v.is_string()) s = std::string(v.get_string());
  else if (v.is_number()) s = Text(v);
  else return nullptr;
  // Cleaning comes before the test for empty words, so that "  N/A  " is recognised, and before
  // the cap, so that blanks about to go don't use up the 500 characters.
  s = cleanText(s);
  if (Empty(s)) return nullptr;
  return json::value(text::CapRunes(s, 500));
}

// Dates.
constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                        "july",    "august",   "september", "october", "november", "december"};
constexpr std::string_view kDays[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// A cursor over the text of a date, each step consuming one part.
struct scan {
  // A failed step clears `ok` and later steps then do nothing, so a caller can read all parts in a
  // row and test once with end(). Values read after a failure are meaningless until that test.
  std::string_view s;
  std::size_t i = 0;
  bool ok = true;

  // Exactly n digits (n > 0), or 1 to -n digits when n is negative.
  int num(int n) {
    if (!ok) return 0;
    // num(2) refuses "3" and num(-2) takes it. From "123" both take "12" and leave the "3", on
    // which the next step fails. The forms ask for at most nine digits, which fit an int.
    int most = n < 0 ? -n : n, least = n < 0 ? 1 : n, got = 0, v = 0;
    while (got < most && i < s.size() && digit(s[i])) v = v * 10 + (s[i++] - '0'), got++;
    if (got < least) ok = false;
    return v;
  }
  void lit(char c) {
    if (!ok || i >= s.size() || s[i] != c) ok = false;
    else i++;
  }
  // A month (1-12) or day name (its index) in full or as three letters, any case.
  int name(std::span<const std::string_view> names, bool full) {
    if (!ok) return 0;
    for (std::size_t k = 0; k < names.size(); k++) {
      // The table must be in lower case, since only the text is lowered.
      std::string_view want = full ? names[k] : names[k].substr(0, 3);
      if (i + want.size() > s.size()) continue;
      bool same = true;
      for (std::size_t j = 0; j < want.size() && same; j++) same = lower(s[i + j]) == want[j];
      // No letter may follow, so the short form doesn't match "mar" inside "march"; the form with
      // full names handles that. The cast keeps isalpha from getting a negative value for a
      // non-ASCII byte.
      if (same && (i + want.size() == s.size() || !std::isalpha(static_cast<unsigned char>(s[i + want.size()])))) {
        i += want.size();
        return int(k) + 1;
      }
    }
    ok = false;
    return 0;
  }
  bool end() const { return ok && i == s.size(); }
};

std::optional<std::string> ymd(int y, int m, int d) {
  // The years 1900 and 2200 are themselves allowed. The calendar check below refuses month 0 or 13
  // and days such as 30 February.
  if (y < 1900 || y > 2200) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(unsigned(m)), std::chrono::day(unsigned(d))};
  if (!date.ok()) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

using dateForm = std::optional<std::string> (*)(std::string_view);

// Month and day need two digits each, so "2026-3-4" isn't accepted.
template <char Sep>
std::optional<std::string> yearFirst(std::string_view s) {
  scan c{s};
  int y = c.num(4);
  c.lit(Sep);
  int m = c.num(2);
  c.lit(Sep);
  int d = c.num(2);
  return c.end() ? ymd(y, m, d) : std::nullopt;
}
// day month year, month day year, weekday day month year: names full or short.
template <bool Full>
std::optional<std::string> dayMonthYear(std::string_view s) {
  scan c{s};
  int d = c.num(-2);
  c.lit(' ');
  int m = c.name(kMonths, Full);
  c.lit(' ');
  int y = c.num(4);
  return c.end() ? ymd(y, m, d) : std::nullopt;
}
template <bool Full>
std::optional<std::string> monthDayYear(std::string_view s) {
  scan c{s};
  int m = c.name(kMonths, Full);
  c.lit(' ');
  int d = c.num(-2);
  c.lit(' ');
  int y = c.num(4);
  return c.end() ? ymd(y, m, d) : std::nullopt;
}
template <bool Full>
std::optional<std::string> weekdayDayMonthYear(std::string_view s) {
  scan c{s};
  // The weekday must be a known name, but takes no part in the result and isn't compared with the
  // date.
  c.name(kDays, Full);
  c.lit(' ');
  int d = c.num(-2);
  c.lit(' ');
  int m = c.name(kMonths, Full);
  c.lit(' ');
  int y = c.num(4);
  return c.end() ? ymd(y, m, d) : std::nullopt;
}
// Accepts a full timestamp with seconds and either "Z" or an offset, and returns its date as
// written, without shifting it to another zone. "2026-03-04T10:00:00+01:00" gives 2026-03-04.
std::optional<std::string> rfc3339(std::string_view s) {
  scan c{s};
  int y = c.num(4);
  c.lit('-');
  int m = c.num(2);
  c.lit('-');
  int d = c.num(2);
  c.lit('T');
  int hh = c.num(2);
  c.lit(':');
  int mm = c.num(2);
  c.lit(':');
  int ss = c.num(2);
  if (c.ok && c.i < s.size() && s[c.i] == '.') {
    c.i++;
    // A point must be followed by one to nine digits; their value isn't used.
    c.num(-9);
  }
  if (c.ok && c.i < s.size() && s[c.i] == 'Z') {
    c.i++;
  } else if (c.ok && c.i < s.size() && (s[c.i] == '+' || s[c.i] == '-')) {
    c.i++;
    int oh = c.num(2);
    c.lit(':');
    int om = c.num(2);
    if (oh > 23 || om > 59) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // 60 is let through as a second because the standard allows leap seconds.
  if (!c.end() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return ymd(y, m, d);
}
// Numeric forms: the first two numbers are month and day or day and month.
template <char Sep, int Digits, bool MonthFirst>
std::optional<std::string> numeric(std::string_view s) {
  scan c{s};
  int a = c.num(Digits);
  c.lit(Sep);
  int b = c.num(Digits);
  c.lit(Sep);
  int y = c.num(4);
  if (!c.end()) return std::nullopt;
  // "03/04/2026" has a = 3 and b = 4: 4 March when the month comes first, else 3 April. ymd
  // refuses a month above 12.
  return MonthFirst ? ymd(y, a, b) : ymd(y, b, a);
}

// Tried before the numeric forms and whatever the owner's order, since these can't be mistaken for
// one another. A form must use up the whole text, so text left over makes it fail and the next is
// tried.
constexpr dateForm kCommonForms[] = {
    yearFirst<'-'>,           yearFirst<'/'>,           dayMonthYear<true>,           dayMonthYear<false>,
    monthDayYear<true>,       monthDayYear<false>,      weekdayDayMonthYear<true>,    weekdayDayMonthYear<false>,
    rfc3339};
// Only one of these two lists is used, with no fallback to the other order: "31/12/2026" with the
// month first is null, not a swapped date. Single digits are accepted with slashes only.
constexpr dateForm kMonthFirst[] = {numeric<'/', 2, true>, numeric<'/', -2, true>, numeric<'-', 2, true>,
                                    numeric<'.', 2, true>};
constexpr dateForm kDayFirst[] = {numeric<'/', 2, false>, numeric<'/', -2, false>, numeric<'-', 2, false>,
                                  numeric<'.', 2, false>};

// "1st" to "1": one or two digits and st, nd, rd or th as a whole word.
std::string withoutOrdinals(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // A digit in the middle of a word doesn't start an ordinal.
    bool boundary = i == 0 || !wordChar(s[i - 1]);
    if (boundary && digit(s[i])) {
      std::size_t j = i;
      while (j < s.size() && digit(s[j])) j++;
      // At most two digits, so "100th" stays as it is. The second test makes sure that both
      // letters of the suffix exist before they are read.
      if (j - i <= 2 && j + 2 <= s.size()) {
        std::string suffix{lower(s[j]), lower(s[j + 1])};
        bool ordinal = suffix == "st" || suffix == "nd" || suffix == "rd" || suffix == "th";
        if (ordinal && (j + 2 == s.size() || !wordChar(s[j + 2]))) {
          out.append(s.substr(i, j - i));
          i = j + 2;
          continue;
        }
      }
      out.append(s.substr(i, j - i));
      // The digits are copied as one run, so a year passes through whole.
      i = j;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// Brings the spellings down to the few the forms know: "Sunday, 1st March 2026" becomes "Sunday 1
// March 2026". Commas go before the squish, which then removes a blank left around them.
json::value normaliseDate(const json::value& v, bool monthFirst) {
  if (!v.is_string()) return nullptr;
  std::string s = withoutOrdinals(std::string_view(v.get_string()));
  std::erase(s, ',');
  s = text::Squish(s);
  for (auto f : kCommonForms)
    if (auto d = f(s)) return json::value(*d);
  for (auto f : monthFirst ? kMonthFirst : kDayFirst)
    if (auto d = f(s)) return json::value(*d);
  return nullptr;
}

// Money.
bool negativeText(std::string_view s) {
  // Says whether an amount in words is negative, by brackets around the whole text, a final "CR"
  // in any case, or a minus. normaliseMoney takes the size from ParseNumber and only the sign from
  // here.
  if (s.starts_with("(") && s.ends_with(")")) return true;
  if (s.size() >= 2 && lower(s[s.size() - 2]) == 'c' && lower(s[s.size() - 1]) == 'r') return true;
  // A minus not after a digit, point or comma, then blanks, an optional
  // currency symbol and blanks, then a digit.
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '-') continue;
    // Such a minus is a range or a hyphen: in "1-2 items" it makes nothing negative.
    if (i > 0 && (digit(s[i - 1]) || s[i - 1] == '.' || s[i - 1] == ',')) continue;
    std::size_t j = i + 1;
    auto blanks = [&] {
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' || s[j] == '\f')) j++;
    };
    blanks();
    // The symbols are several bytes long in UTF-8, except "$", so they are compared as prefixes.
    // In "-£5" the symbol is stepped over and the 5 confirms the minus.
    for (std::string_view sym : {"\u00a3", "$", "\u20ac", "\u00a5"})
      if (s.substr(j).starts_with(sym)) {
        j += sym.size();
        break;
      }
    blanks();
    if (j < s.size() && digit(s[j])) return true;
  }
  return false;
}

// Currency is settled by nearness to the amount: the caller's is the default, an object's
// "currency" replaces it, and one named in the amount's own text replaces both. A name that
// CurrencyFrom doesn't know changes nothing.
json::value normaliseMoney(const json::value& in, std::string currency) {
  const json::value* v = &in;
  if (in.is_object()) {
    const auto& o = in.get_object();
    const json::value* amount = o.if_contains("amount");
    // A null "amount" counts as missing, so "value" gets its turn.
    if (!amount || amount->is_null()) amount = o.if_contains("value");
    if (auto* c = o.if_contains("currency"); c && c->is_string())
      if (auto found = CurrencyFrom(std::string_view(c->get_string())); !found.empty()) currency = found;
    if (!amount) return nullptr;
    v = amount;
  }
  double value = 0;
  if (v->is_number()) {
    value = v->to_number<double>();
  } else if (v->is_string()) {
    std::string_view s = text::TrimSpace(std::string_view(v->get_string()));
    // A text that is wholly a JSON number has its own sign and exponent and names no currency, so
    // the reading of words below is skipped.
    if (auto n = numberText(s)) {
      value = *n;
    } else {
      if (auto found = CurrencyFrom(s); !found.empty()) currency = found;
      auto m = ParseNumber(s);
      if (!m) return nullptr;
      // The sign is dropped and set again by negativeText, because ParseNumber sees only a minus
      // right before the digits. "-£5" comes back as 5 and "-5 GBP" as -5; both must end as minus
      // five.
      value = std::fabs(*m);
      if (negativeText(s)) value = -value;
    }
  } else {
    return nullptr;
  }
  // Infinity from an overflowing exponent ends here. At 1e13 the scaled amount is at most 1e15,
  // which fits the integer and is still exact as a double.
  if (!std::isfinite(value) || std::fabs(value) > 1e13) return nullptr;
  if (currency.empty()) currency = "GBP";
  double scale = 100;
  for (auto c : kNoMinorUnits)
    if (c == currency) scale = 1;
  json::object out;
  // round takes halves away from zero: 0.005 is 0.5 minor units and becomes 1. For JPY the scale
  // is 1, so 1200 stays 1200.
  out["minor"] = std::int64_t(std::round(value * scale));
  out["currency"] = currency;
  return out;
}

json::value normaliseNumber(const json::value& v) {
  std::optional<double> d;
  if (v.is_number()) d = v.to_number<double>();
  else if (v.is_string()) {
    std::string_view s(v.get_string());
    // The strict reading comes first: "2.5e2" is 250 here, while ParseNumber would stop at the "e"
    // and give 2.5.
    d = numberText(text::TrimSpace(s));
    if (!d) d = ParseNumber(s);
  }
  if (!d || !std::isfinite(*d)) return nullptr;
  return json::value(*d);
}

// Splits at blanks, hyphens and underscores and joins the pieces with single underscores, so
// "Personal - loan" becomes "personal_loan". The allowed values are only lowered, so a value of
// several words must be written with single underscores in the table to be matched.
json::value normaliseEnum(const json::value& v, const Field& f) {
  if (!v.is_string()) return nullptr;
  std::string joined;
  std::string_view s(v.get_string());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find_first_of(" -_", i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) {
      if (!joined.empty()) joined += '_';
      joined += s.substr(i, j - i);
    }
    i = j + 1;
  }
  joined = text::LowerSimple(joined);
  for (auto allowed : f.Values)
    if (text::LowerSimple(allowed) == joined) return json::value(std::string(allowed));
  return nullptr;
}

// Takes a real bool or one of six words; a number, even 1 or 0, gives null.
json::value normaliseBool(const json::value& v) {
  if (v.is_bool()) return v;
  if (!v.is_string()) return nullptr;
  std::string s = text::LowerSimple(text::TrimSpace(std::string_view(v.get_string())));
  if (s == "y" || s == "yes" || s == "true") return true;
  if (s == "n" || s == "no" || s == "false") return false;
  return nullptr;
}

json::value normalise(const Field& f, const json::value& v, const std::string& currency, bool monthFirst);

json::value normaliseList(const json::value& v, const Field& f, const std::string& currency, bool monthFirst) {
  if (!v.is_array()) return nullptr;
  json::array rows;
  for (const auto& e : v.get_array()) {
    // The cap counts rows kept, so skipped entries don't use it up.
    if (rows.size() >= 100) break;
    if (!e.is_object()) continue;
    // Calls back into Normalise for the row. The recursion ends there because columns are never
    // lists themselves.
    json::object row = Normalise(f.Columns, e.get_object(), currency, monthFirst);
    bool any = false;
    // A row with nothing but nulls is dropped; one value is enough to keep it.
    for (const auto& m : row) any = any || !m.value().is_null();
    if (any) rows.emplace_back(std::move(row));
  }
  if (rows.empty()) return nullptr;
  return rows;
}

json::value normalise(const Field& f, const json::value& v, const std::string& currency, bool monthFirst) {
  if (f.Kind == "text") return normaliseText(v);
  if (f.Kind == "date") return normaliseDate(v, monthFirst);
  if (f.Kind == "money") return normaliseMoney(v, currency);
  if (f.Kind == "number") return normaliseNumber(v);
  if (f.Kind == "enum") return normaliseEnum(v, f);
  if (f.Kind == "bool") return normaliseBool(v);
  if (f.Kind == "list") return normaliseList(v, f, currency, monthFirst);
  // A kind that matches none of the names gives null instead of passing the raw value through.
  return nullptr;
}

}  // namespace

// A code beats a symbol wherever they stand, so "£5 EUR" gives EUR. "$" and "¥" are shared by
// several currencies and give nothing on their own.
std::string CurrencyFrom(std::string_view s) {
  std::string up(s);
  for (auto& c : up)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  for (std::size_t i = 0; i + 3 <= up.size(); i++) {
    // The three letters must form a whole word, so neither "USDX" nor "XUSD" names a currency.
    if (i > 0 && wordChar(up[i - 1])) continue;
    bool three = up[i] >= 'A' && up[i] <= 'Z' && up[i + 1] >= 'A' && up[i + 1] <= 'Z' && up[i + 2] >= 'A' &&
                 up[i + 2] <= 'Z';
    if (!three || (i + 3 < up.size() && wordChar(up[i + 3]))) continue;
    std::string_view word(up.data() + i, 3);
    for (auto code : kCodes)
      if (code == word) return std::string(code);
  }
  if (s.find("\u00a3") != std::string_view::npos) return "GBP";
  if (s.find("\u20ac") != std::string_view::npos) return "EUR";
  return "";
}

// The output follows the field list, not the input: each field gets its key, in order, and raw
// members that no field names are left out.
json::object Normalise(const std::vector<Field>& fields, const json::object& raw, std::string_view currency,
                       bool monthFirst) {
  json::object out;
  const std::string cur(currency);
  for (const auto& f : fields) {
    const json::value* v = raw.if_contains(f.Key);
    out[f.Key] = (!v || v->is_null()) ? json::value(nullptr) : normalise(f, *v, cur, monthFirst);
  }
  return out;
}

std::optional<double> ParseNumber(std::string_view s) {
  // The first run that starts a number: "-?\d" or "-?\.\d".
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); i++) {
    // A minus counts only when it touches the number, so "- 5" is read as 5. In "1-2" the run
    // begins at the 1 and ends before the minus.
    std::size_t j = i + (s[i] == '-' ? 1 : 0);
    if (j < s.size() && digit(s[j])) {
      start = i;
      break;
    }
    if (j + 1 < s.size() && s[j] == '.' && digit(s[j + 1])) {
      start = i;
      break;
    }
  }
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start + (s[start] == '-' ? 1 : 0);
  while (end < s.size() && (digit(s[end]) || s[end] == ',' || s[end] == '.')) end++;
  std::string_view run = s.substr(start, end - start);
  while (!run.empty() && (run.back() == ',' || run.back() == '.')) run.remove_suffix(1);

  std::string txt;
  auto comma = run.rfind(',');
  // The number of characters behind the last comma decides: "12,50" has two and the comma is a
  // decimal mark, "1,250" has three and it groups thousands.
  std::size_t tail = comma == std::string_view::npos ? 0 : run.size() - comma - 1;
  bool decimalComma = comma != std::string_view::npos && (tail == 1 || tail == 2) &&
                      run.find('.', comma) == std::string_view::npos && comma > 0 && digit(run[comma - 1]);
  if (decimalComma) {
    // The last comma becomes the point and the other marks are dropped: "1.234,56" gives
    // "1234.56". A leading minus is kept.
    for (std::size_t i = 0; i < run.size(); i++) {
      char c = run[i];
      if (i == comma) txt += '.';
      else if (c != ',' && c != '.') txt += c;
    }
  } else {
    txt = groupedNumber(run);
  }
  char* stop = nullptr;
  double v = std::strtod(txt.c_str(), &stop);
  // So many digits that the double overflows count as no number.
  if (stop == txt.c_str() || std::isinf(v)) return std::nullopt;
  return v;
}

// Besides output, this gives normaliseText the text of a number, so 12.0 becomes "12" there.
std::string Text(const json::value& v) {
  std::string out;
  api::json::Writer w(out);
  writeValue(w, v);
  return out;
}

}  // namespace velmo::doctypes
