// Text and document information of a PDF, read in the worker.
#include <chrono>
#include <regex>

#include "base/encoding.hpp"
#include "pdfthumb/extract.hpp"
#include "pdfthumb/pdfthumb.hpp"

namespace velmo::pdfthumb {

namespace {

// The code points of valid UTF-8 (invalid bytes dropped).
std::u32string decode(std::string_view s) {
  // Utf8Len gives 0 for a byte that starts no valid sequence; one byte is skipped and decoding
  // resumes at the next, so damage costs only the bad bytes.
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      i++;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Picks one to four bytes by the size of the code point: U+00E9 becomes C3 A9.
std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) out += char(c);
    else if (c < 0x800) out += char(0xC0 | c >> 6), out += char(0x80 | (c & 0x3F));
    else if (c < 0x10000) out += char(0xE0 | c >> 12), out += char(0x80 | (c >> 6 & 0x3F)), out += char(0x80 | (c & 0x3F));
    else
      out += char(0xF0 | c >> 18), out += char(0x80 | (c >> 12 & 0x3F)), out += char(0x80 | (c >> 6 & 0x3F)),
          out += char(0x80 | (c & 0x3F));
  }
  return out;
}

// Unicode's white space, including the no-break space and the ideographic space. The zero-width
// space U+200B is not among it and counts as visible.
bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// Includes the tab and the line ends, so Tidy has to test for those before it drops controls.
bool isControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The passes depend on their order. "a \r\n\r\n\t\r\nb" first becomes "a \n\n\t\nb"; the tab turns
// into a space, trimming empties that line, and only then do the three line ends stand together
// and shrink to "a\n\nb". Counting line ends before trimming would miss them.
std::string Tidy(std::string_view text) {
  std::u32string s = decode(text), a;
  // Line ends: "\r\n", "\r" and form feeds become "\n"; other controls go.
  for (std::size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    if (c == '\r') {
      // Skips the second half of "\r\n", which would otherwise count as two line ends.
      if (i + 1 < s.size() && s[i + 1] == '\n') i++;
      a += U'\n';
    } else if (c == '\f' || c == '\n') {
      a += U'\n';
    } else if (c == '\t' || !isControl(c)) {
      a += c;
    }
  }
  // Runs of blanks become one space.
  std::u32string b;
  for (std::size_t i = 0; i < a.size(); i++) {
    char32_t c = a[i];
    // Only space, tab and no-break space are merged. Other Unicode spaces stay inside a line and
    // go only at its ends.
    if (c == ' ' || c == '\t' || c == 0xA0) {
      while (i + 1 < a.size() && (a[i + 1] == ' ' || a[i + 1] == '\t' || a[i + 1] == 0xA0)) i++;
      b += U' ';
    } else {
      b += c;
    }
  }
  // Lines trimmed.
  std::u32string c;
  std::size_t start = 0;
  for (;;) {
    // The last line has no line end after it, so it is trimmed and added before the loop stops.
    std::size_t nl = b.find(U'\n', start);
    std::u32string_view line(b.data() + start, (nl == std::u32string::npos ? b.size() : nl) - start);
    c += trim(line);
    if (nl == std::u32string::npos) break;
    c += U'\n';
    start = nl + 1;
  }
  // Three or more line ends become two.
  std::u32string d;
  for (std::size_t i = 0; i < c.size();) {
    if (c[i] == '\n') {
      std::size_t j = i;
      while (j < c.size() && c[j] == '\n') j++;
      d.append(j - i >= 3 ? 2 : j - i, U'\n');
      i = j;
    } else {
      d += c[i++];
    }
  }
  // The final trim also removes line ends at the start and end of the whole text.
  return encode(trim(d));
}

// Counts code points, not bytes: "é a" gives 2.
std::int64_t CountVisible(std::string_view tidied) {
  std::int64_t n = 0;
  for (char32_t c : decode(tidied))
    if (!isSpace(c)) n++;
  return n;
}

// Controls become spaces first, so words parted only by a line end stay apart. Splitting and
// joining then leaves single spaces and none at the front.
std::string ClipLine(std::string_view value) {
  std::u32string s = decode(value), words;
  for (char32_t& c : s)
    if (c <= 0xFF && isControl(c)) c = U' ';
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    std::size_t j = i;
    while (j < s.size() && !isSpace(s[j])) j++;
    if (j > i) {
      if (!words.empty()) words += U' ';
      words.append(s, i, j - i);
    }
    i = j;
  }
  // The limit is in code points, so the encoded line can be longer than 500 bytes.
  if (words.size() > 500) words.resize(500);
  return encode(words);
}

// A placeholder must match the whole value, whatever its case: "Untitled" gives an empty string,
// "Untitled poems" is kept.
std::string CleanLine(std::string_view value) {
  std::string v = ClipLine(value);
  std::string lower;
  for (char ch : v) lower += char(std::tolower(static_cast<unsigned char>(ch)));
  static const char* const placeholders[] = {"untitled", "untitled document", "unauthored", "unspecified", "unknown",
                                             "anonymous", "none", "n/a", "null", "-"};
  for (const char* p : placeholders)
    if (lower == p) return {};
  // Drops a value that is a single parenthesised group, such as "(x)". "(a) (b)" has another
  // bracket inside and stays.
  if (v.size() >= 2 && v.front() == '(' && v.back() == ')' && v.substr(1, v.size() - 2).find('(') == std::string::npos) return {};
  return v;
}

// "D:20240315143000+02'00'" gives 12:30 UTC on that day. Only the year is required, and text after
// the date is ignored. Without a zone the time is taken as UTC.
std::optional<Time> ParseDate(std::string_view textIn) {
  static const std::regex pattern(
      R"(^(?:D:)?(\d{4})(\d{2})?(\d{2})?(\d{2})?(\d{2})?(\d{2})?(?:([Zz+\-])(\d{2})?'?(\d{2})?'?)?)");
  std::size_t a = 0, b = textIn.size();
  while (a < b && std::isspace(static_cast<unsigned char>(textIn[a]))) a++;
  while (b > a && std::isspace(static_cast<unsigned char>(textIn[b - 1]))) b--;
  // A named copy is needed because the match results point into it.
  std::string text(textIn.substr(a, b - a));
  std::smatch m;
  if (!std::regex_search(text, m, pattern, std::regex_constants::match_continuous)) return std::nullopt;
  // A part left out takes its default, so "D:202403" means 1 March at midnight. Groups have at
  // most four digits, so stoi can't overflow.
  auto num = [&](int g, int def) { return m[g].matched && m[g].length() ? std::stoi(m[g].str()) : def; };
  int year = num(1, 0), month = num(2, 1), day = num(3, 1), hour = num(4, 0), minute = num(5, 0), second = num(6, 0);
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int offset = 0;
  if (m[7].matched && (m[7].str() == "+" || m[7].str() == "-")) {
    offset = num(8, 0) * 3600 + num(9, 0) * 60;
    if (m[7].str() == "-") offset = -offset;
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)), std::chrono::day(unsigned(day))};
  // Catches days the range check lets through, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  auto local = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
  auto utc = local - seconds(offset);
  year_month_day u{floor<days>(utc)};
  if (int(u.year()) < 1993) return std::nullopt;
  // Exactly midnight UTC on 1 January counts as no date, which also covers a bare year: "2024" is
  // dropped, while one second later is kept.
  if (unsigned(u.month()) == 1 && unsigned(u.day()) == 1 && utc == sys_days(u)) return std::nullopt;
  return time_point_cast<milliseconds>(utc);
}

Status ExtractFrom(Instance& inst, std::string_view pdf, int maxPages, int maxChars, Text& out) {
  out = Text{};
  auto doc = inst.Open(pdf);
  if (!doc) return Fail(Errorf("{}: {}", ErrUnrenderable(), doc.error()));
  return ExtractFrom(**doc, maxPages, maxChars, out);
}

// On failure out keeps what was set so far, but Body stays empty, because the text is gathered in
// a local and moved over only at the end.
Status ExtractFrom(Document& doc, int maxPages, int maxChars, Text& out) {
  out = Text{};
  auto pages = doc.PageCount();
  if (!pages || *pages <= 0)
    return Fail(Errorf("{}: no pages ({})", ErrUnrenderable(), pages ? std::string("<nil>") : pages.error().Text()));
  out.Pages = *pages;
  // An entry that can't be read counts as empty and doesn't stop the extraction.
  auto meta = [&](std::string_view tag) {
    auto v = doc.MetaText(tag);
    return v ? CleanLine(*v) : std::string();
  };
  out.Title = meta("Title");
  out.Author = meta("Author");
  out.Subject = meta("Subject");
  out.Keywords = meta("Keywords");
  out.Creator = meta("Creator");
  out.Producer = meta("Producer");
  out.Created = ParseDate(meta("CreationDate"));
  out.Modified = ParseDate(meta("ModDate"));
  std::string body;
  std::size_t bodyChars = 0;
  for (int i = 0; i < out.Pages && i < maxPages; i++) {
    auto text = doc.PageText(i);
    if (!text) {
      out.Body.clear();
      return Fail(Errorf("{}: page {}: {}", ErrUnrenderable(), i + 1, text.error()));
    }
    out.Read++;
    std::string t = Tidy(*text);
    // Chars covers the visible text of each page read, without the page headings, and isn't
    // lowered if the body is cut later.
    out.Chars += CountVisible(t);
    std::string add;
    if (!body.empty()) add += "\n\n";
    add += fmt::format("--- Page {} ---\n", i + 1);
    add += t;
    body += add;
    // Counts code points by skipping UTF-8 continuation bytes. Headings and blank lines between
    // pages count toward this limit.
    for (unsigned char c : add)
      if ((c & 0xC0) != 0x80) bodyChars++;
    if (bodyChars > std::size_t(std::max(maxChars, 0))) break;
  }
  // Pages left unread count as truncation: with 10 pages and maxPages 3 this is true.
  out.Truncated = out.Read < out.Pages;
  // Cuts by code point so that no character is split. With a limit of 1000, a body of 1200 is cut
  // to 1000 and one of exactly 1000 stays whole. A negative limit counts as zero.
  if (bodyChars > std::size_t(std::max(maxChars, 0))) {
    std::u32string s = decode(body);
    s.resize(std::size_t(std::max(maxChars, 0)));
    body = encode(s);
    out.Truncated = true;
  }
  out.Body = std::move(body);
  return {};
}

}  // namespace velmo::pdfthumb
