// Lenient readers for what mail programs write into the body of a
// forwarded message: header blocks, quoted lines, mailboxes and dates.
#include <re2/re2.h>

#include <string>
#include <string_view>

#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

// Matches a whole header line and captures its name and value. Asterisks may stand before the
// name, before the colon and after it, so both "*From:* Ann" and "*From*: Ann" give "From" and
// "Ann".
const RE2& headerLine() {
  static const RE2 re(R"((?i)^\*?(from|to|cc|date|sent|subject|reply-to)\*?\s*:\s*\*?\s*(.*)$)");
  return re;
}

std::string_view withoutQuoteMarks(std::string_view line) {
  while (!line.empty() && line.front() == '>') line.remove_prefix(1);
  return trimView(line);
}

}  // namespace

bool isHeaderLine(std::string_view line) { return RE2::FullMatch(line, headerLine()); }

// Folds lines into fields while current remembers the last name seen. Blank lines before the first
// header are skipped, the first blank line after one ends the block, and other text in between
// continues the last field.
HeaderBlock readHeaders(const std::vector<std::string>& lines) {
  HeaderBlock b;
  std::string current;
  size_t i = 0;
  for (; i < lines.size(); ++i) {
    std::string_view line = withoutQuoteMarks(lines[i]);
    std::string name, value;
    if (RE2::FullMatch(line, headerLine(), &name, &value)) {
      current = lowerASCII(name);
      b.fields.emplace(current, trim(value));  // a repeated name keeps the first value
      continue;
    }
    if (line.empty()) {
      if (current.empty()) continue;
      break;
    }
    // Text before any header means there is no header block here, so the result is empty.
    if (current.empty()) return {};
    // A continuation goes to the field of the last name read. After a repeated name that is the
    // kept first value: "Subject: first", "subject: second", "more" gives "first more".
    std::string& v = b.fields[current];
    v += ' ';
    v += line;
  }
  // The rest starts at the blank line that ended the block, not after it, and is empty when the
  // lines ran out first.
  b.rest.assign(lines.begin() + static_cast<long>(i), lines.end());
  auto from = b.fields.find("from");
  b.ok = from != b.fields.end() && !from->second.empty();
  return b;
}

// Takes off one level of quoting, but only if every line that isn't blank starts with a mark after
// optional spaces. One unmarked line, or nothing but blank lines, returns the text joined as it
// came.
std::string unquote(const std::vector<std::string>& lines) {
  bool any = false, quoted = true;
  for (const auto& l : lines) {
    size_t a = l.find_first_not_of(' ');
    if (trimView(l).empty()) continue;
    any = true;
    if (a == std::string::npos || l[a] != '>') quoted = false;
  }
  if (!any || !quoted) return joinLines(lines);
  std::string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    std::string_view l = lines[k];
    while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (!l.empty() && l.front() == '>') l.remove_prefix(1);
    if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    if (k > 0) out += '\n';
    out += l;
  }
  return out;
}

// Tries the strict mailbox reader first, then a name with an address in angle brackets or in
// [mailto:...], then a lone address. Text that fits none of these becomes a name with an empty
// address.
std::optional<Address> looseAddress(std::string_view text) {
  static const RE2 angle(R"(^(.*?)<([^<>\s]+@[^<>\s]+)>)");
  static const RE2 mailto(R"(^(.*?)\[mailto:([^\]\s]+)\])");
  static const RE2 bare(R"re(^[^\s@<>"]+@[^\s@<>"]+\.[^\s@<>"]+$)re");
  std::string_view t = trimView(text);
  if (t.empty()) return std::nullopt;
  if (auto a = parseMailbox(t, Words::Basic)) {
    return Address{clip(oneLine(a->Name), 200), clip(validUTF8(a->Address), 254)};
  }
  std::string name, addr;
  if (RE2::PartialMatch(t, angle, &name, &addr) || RE2::PartialMatch(t, mailto, &name, &addr)) {
  } else if (RE2::FullMatch(t, bare)) {
    addr = std::string(t);
  } else {
    name = std::string(t);
  }
  std::string_view n = trimView(name);
  while (!n.empty() && (n.front() == '"' || n.front() == '\'')) n.remove_prefix(1);
  while (!n.empty() && (n.back() == '"' || n.back() == '\'')) n.remove_suffix(1);
  if (n.empty() && addr.empty()) return std::nullopt;
  if (addr.size() > 6 && lowerASCII(addr.substr(0, 7)) == "mailto:") addr.erase(0, 7);
  return Address{clip(oneLine(validUTF8(n)), 200), clip(validUTF8(addr), 254)};
}

// Splits at commas and semicolons outside quotes and brackets and hands each piece to
// looseAddress. Pieces it rejects, such as the blank between two commas, are left out.
std::vector<Address> looseList(std::string_view text) {
  std::vector<Address> out;
  bool quoted = false;
  int depth = 0;
  size_t start = 0;
  auto piece = [&](size_t end) {
    if (auto a = looseAddress(text.substr(start, end - start))) out.push_back(std::move(*a));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == '<' || c == '[') {
      ++depth;
    } else if ((c == '>' || c == ']') && depth > 0) {
      // Guarded by depth > 0: a stray closing bracket would otherwise take depth below zero and
      // stop the splitting at later commas.
      --depth;
    } else if ((c == ',' || c == ';') && depth == 0) {
      piece(i);
      start = i + 1;
    }
  }
  piece(text.size());
  return out;
}

// ---- Dates ---------------------------------------------------------------

namespace {

// What one token of a date must look like. HMS12 and HM12 are the exception: they take the time
// and the AM or PM after it.
enum class F { D, Month, Mon, Year, HMS, HM, HMS12, HM12, ISO, MDY, DMY };

// The forms in the order they are tried.
const std::vector<std::vector<F>>& forms() {
  // The clock decides how slashes are read: with AM or PM the month comes first, without it the
  // day does. So "3/4/2025 10:30 PM" is 4 March and "3/4/2025 10:30" is 3 April. The last two
  // forms have no time and mean midnight.
  static const std::vector<std::vector<F>> kForms = {
      {F::D, F::Month, F::Year, F::HMS},      {F::D, F::Month, F::Year, F::HM},
      {F::D, F::Mon, F::Year, F::HMS},        {F::D, F::Mon, F::Year, F::HM},
      {F::Month, F::D, F::Year, F::HMS},      {F::Month, F::D, F::Year, F::HM},
      {F::Mon, F::D, F::Year, F::HMS},        {F::Mon, F::D, F::Year, F::HM},
      {F::Month, F::D, F::Year, F::HMS12},    {F::Month, F::D, F::Year, F::HM12},
      {F::Mon, F::D, F::Year, F::HMS12},      {F::Mon, F::D, F::Year, F::HM12},
      {F::D, F::Month, F::Year, F::HMS12},    {F::D, F::Month, F::Year, F::HM12},
      {F::D, F::Mon, F::Year, F::HMS12},      {F::D, F::Mon, F::Year, F::HM12},
      {F::ISO, F::HMS},                       {F::ISO, F::HM},
      {F::MDY, F::HMS12},                     {F::MDY, F::HM12},
      {F::DMY, F::HMS},                       {F::DMY, F::HM},
      {F::D, F::Month, F::Year},              {F::Month, F::D, F::Year},
  };
  return kForms;
}

constexpr std::string_view kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                            "july",    "august",   "september", "october", "november", "december"};

bool digits(std::string_view s, size_t min, size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
int num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

struct Fields {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
};

// Reads h:mm or h:mm:ss; the hour in one or two digits, the rest in two.
bool clock(std::string_view t, bool seconds, Fields& f) {
  size_t c1 = t.find(':');
  if (c1 == std::string_view::npos || !digits(t.substr(0, c1), 1, 2)) return false;
  std::string_view rest = t.substr(c1 + 1);
  size_t c2 = rest.find(':');
  if (seconds != (c2 != std::string_view::npos)) return false;
  std::string_view mm = seconds ? rest.substr(0, c2) : rest;
  if (!digits(mm, 2, 2)) return false;
  if (seconds && !digits(rest.substr(c2 + 1), 2, 2)) return false;
  f.h = num(t.substr(0, c1));
  f.mi = num(mm);
  f.s = seconds ? num(rest.substr(c2 + 1)) : 0;
  return true;
}

bool numericDate(std::string_view t, char sep, Fields& f, bool monthFirst) {
  size_t a = t.find(sep);
  if (a == std::string_view::npos) return false;
  size_t b = t.find(sep, a + 1);
  if (b == std::string_view::npos) return false;
  std::string_view p1 = t.substr(0, a), p2 = t.substr(a + 1, b - a - 1), p3 = t.substr(b + 1);
  if (sep == '-') {
    if (!digits(p1, 4, 4) || !digits(p2, 2, 2) || !digits(p3, 2, 2)) return false;
    f.y = num(p1), f.mo = num(p2), f.d = num(p3);
    return true;
  }
  if (!digits(p1, 1, 2) || !digits(p2, 1, 2) || !digits(p3, 4, 4)) return false;
  f.y = num(p3);
  f.mo = monthFirst ? num(p1) : num(p2);
  f.d = monthFirst ? num(p2) : num(p1);
  return true;
}

std::optional<Fields> readForm(const std::vector<std::string_view>& tok, const std::vector<F>& form) {
  Fields f;
  size_t k = 0;
  for (F part : form) {
    if (k >= tok.size()) return std::nullopt;
    std::string_view t = tok[k++];
    std::string l = lowerASCII(t);
    switch (part) {
      case F::D:
        if (!digits(t, 1, 2)) return std::nullopt;
        f.d = num(t);
        break;
      case F::Month:
      case F::Mon: {
        int found = 0;
        for (int m = 0; m < 12; ++m) {
          std::string_view name = kMonthNames[m];
          if (part == F::Mon ? l == name.substr(0, 3) : l == name) found = m + 1;
        }
        if (found == 0) return std::nullopt;
        f.mo = found;
        break;
      }
      case F::Year:
        if (!digits(t, 4, 4)) return std::nullopt;
        f.y = num(t);
        break;
      case F::HMS:
      case F::HM:
        if (!clock(t, part == F::HMS, f) || f.h > 23) return std::nullopt;
        break;
      case F::HMS12:
      case F::HM12: {
        if (!clock(t, part == F::HMS12, f) || f.h < 1 || f.h > 12) return std::nullopt;
        if (k >= tok.size() || (tok[k] != "AM" && tok[k] != "PM")) return std::nullopt;
        bool pm = tok[k++] == "PM";
        // Twelve wraps to zero first: 12 AM is 0, 12 PM is 12 and 10 PM is 22.
        f.h = f.h % 12 + (pm ? 12 : 0);
        break;
      }
      case F::ISO:
        if (!numericDate(t, '-', f, false)) return std::nullopt;
        break;
      case F::MDY:
      case F::DMY:
        if (!numericDate(t, '/', f, part == F::MDY)) return std::nullopt;
        break;
    }
  }
  // Leftover tokens reject the form. Without this "3 June 2025 10:00 AM" would fit the 24-hour
  // form and lose its marker.
  if (k != tok.size()) return std::nullopt;
  return f;
}

}  // namespace

// Tries the strict reader, then strips weekday, joining words, commas and zone, brings AM or PM to
// one spelling, and matches the tokens left against forms(). A numeric zone in the text replaces
// the fallback's offset.
std::optional<Zoned> looseDate(std::string_view text, const std::optional<Zoned>& fallback) {
  static const RE2 weekday(R"((?i)\b(mon|tue|tues|wed|thu|thur|thurs|fri|sat|sun)(day|nesday|rsday|urday)?\b,?)");
  static const RE2 zone(R"(\s+(?:(?:GMT|UTC)?([+-])(\d{1,2}):?(\d{2})?|\(?[A-Z]{2,5}\)?)$)");
  static const RE2 meridiem(R"((?i)\s*\b([ap])\.?m\.?$)");

  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  // A date without its zone ("10:15 (PST)": the parentheses are a comment)
  // is not an RFC 5322 date; it is read below in the fallback zone.
  if (auto d = parseDate(t, /*needZone=*/true)) return d;
  int offset = fallback ? fallback->Offset : 0;

  RE2::GlobalReplace(&t, weekday, "");
  std::string spaced = " " + t + " ", r;
  for (size_t i = 0; i < spaced.size();) {
    if (spaced.compare(i, 4, " at ") == 0 || spaced.compare(i, 4, " um ") == 0) {
      r += ' ';
      i += 4;
    } else {
      r += spaced[i] == ',' ? ' ' : spaced[i];
      ++i;
    }
  }
  t = oneLine(r);  // runs of white space made one, ends trimmed

  re2::StringPiece m[4];
  // The zone pattern also matches a final " AM" or " PM" as capital letters; the meridiem check
  // keeps that from being cut off as a zone.
  if (zone.Match(t, 0, t.size(), RE2::UNANCHORED, m, 4) &&
      !RE2::FullMatch(re2::StringPiece(m[0].data(), m[0].size()), meridiem)) {
    if (!m[1].empty()) {
      int h = num(std::string_view(m[2].data(), m[2].size()));
      int mi = m[3].empty() ? 0 : num(std::string_view(m[3].data(), m[3].size()));
      // Seconds east of UTC: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800. A zone in letters
      // alone has no sign group and keeps the fallback.
      offset = (h * 3600 + mi * 60) * (m[1][0] == '-' ? -1 : 1);
    }
    t = trim(std::string_view(t).substr(0, static_cast<size_t>(m[0].data() - t.data())));
  }
  // Runs after the zone is gone because the pattern is anchored at the end. "10:30 p.m." and
  // "10:30pm" both become "10:30 PM", with the separate upper-case token readForm expects.
  re2::StringPiece am[2];
  if (meridiem.Match(t, 0, t.size(), RE2::UNANCHORED, am, 2)) {
    char letter = static_cast<char>(am[1][0] == 'p' || am[1][0] == 'P' ? 'P' : 'A');
    t = trim(std::string_view(t).substr(0, static_cast<size_t>(am[0].data() - t.data())));
    t += ' ';
    t += letter;
    t += 'M';
  }

  // The tokens are views into t, which must not change from here on.
  std::vector<std::string_view> tok;
  std::string_view tv = t;
  for (size_t i = 0; i < tv.size();) {
    size_t sp = tv.find(' ', i);
    if (sp == std::string_view::npos) sp = tv.size();
    if (sp > i) tok.push_back(tv.substr(i, sp - i));
    i = sp + 1;
  }
  for (const auto& form : forms()) {
    if (auto f = readForm(tok, form)) {
      // A form can fit and still name no real time; "31/2/2025 10:00" fits day-first but civilTime
      // refuses it, so the search goes on.
      if (auto z = civilTime(f->y, f->mo, f->d, f->h, f->mi, f->s, offset)) return z;
    }
  }
  return std::nullopt;
}

}  // namespace velmo::emails
