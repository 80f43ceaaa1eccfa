// RFC 5322 address lists, mailboxes and dates, with the obsolete forms
// that old mail programs still write.
#include <chrono>
#include <string>
#include <string_view>

#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

bool isAtext(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // UTF-8 in headers (RFC 6532)
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The dot isn't in the list: words and domain handle it themselves, because its place matters to
  // them.
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// A parser that moves one position, i_, through the text. The methods return false or no value on
// malformed input and don't restore i_, so a Reader is good for one parse and a caller must give
// up after a failure.
class Reader {
 public:
  Reader(std::string_view s, Words which) : s_(s), which_(which) {}

  bool done() {
    skipCFWS();
    return i_ >= s_.size();
  }

  // An empty value gives an empty list, not a failure, but one malformed address fails the whole
  // list. Empty elements are passed over, so "a@b,,c@d" gives two addresses.
  std::optional<std::vector<Address>> list() {
    std::vector<Address> out;
    for (;;) {
      if (!skipCFWS()) return std::nullopt;
      if (i_ >= s_.size()) return out;
      if (s_[i_] == ',') {  // an empty element (obsolete form)
        ++i_;
        continue;
      }
      if (!address(out)) return std::nullopt;
      if (!skipCFWS()) return std::nullopt;
      if (i_ >= s_.size()) return out;
      if (s_[i_] != ',') return std::nullopt;
      ++i_;
    }
  }

  // One mailbox, and nothing after it.
  std::optional<Address> single() {
    std::vector<Address> out;
    if (!skipCFWS() || i_ >= s_.size()) return std::nullopt;
    // The size is checked too, so that the result is exactly one mailbox.
    if (!mailbox(out) || out.size() != 1) return std::nullopt;
    if (!skipCFWS() || i_ < s_.size()) return std::nullopt;
    return out[0];
  }

 private:
  // White space and comments; false on an unclosed comment.
  bool skipCFWS() {
    // Loops because white space and comments can alternate. Comments nest: in "(a (b) c)" depth
    // goes 1, 2, 1, 0, and only the last bracket ends it.
    for (;;) {
      while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
      if (i_ >= s_.size() || s_[i_] != '(') return true;
      int depth = 0;
      while (i_ < s_.size()) {
        char c = s_[i_++];
        if (c == '\\') {
          // The escaped character is passed over, so "\)" doesn't close the comment. After a final
          // backslash i_ ends up one past the end; depth is then above 0 and the result is false.
          ++i_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (--depth == 0) break;
        }
      }
      if (depth != 0) return false;
    }
  }

  // Returns an empty view, without moving, if the next character can't be in an atom; domain
  // relies on that to refuse an empty label.
  std::string_view atom() {
    size_t a = i_;
    while (i_ < s_.size() && isAtext(s_[i_])) ++i_;
    return s_.substr(a, i_ - a);
  }

  // Expects i_ at the opening quote. Returns the text without its quotes and backslashes, or
  // nothing if the closing quote is missing.
  std::optional<std::string> quoted() {
    std::string out;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (i_ >= s_.size()) return std::nullopt;
        c = s_[i_++];
      } else if (c == '\r' || c == '\n') {
        continue;  // folding inside the quotes
      }
      out.push_back(c);
    }
    return std::nullopt;
  }

  // Keeps what the bare text no longer shows: quoted tells localPart when quotes may have to be
  // put back, and spaced tells displayName where a space belongs.
  struct Piece {
    std::string text;
    bool quoted;
    bool spaced = false;  // white space or a comment came before it
  };

  // Words (atoms and quoted strings), with dots between them as obsolete
  // phrases and local parts allow.
  std::optional<std::vector<Piece>> words() {
    std::vector<Piece> out;
    for (;;) {
      // Comparing positions around skipCFWS shows whether a space or a comment stood before this
      // piece.
      size_t before = i_;
      if (!skipCFWS()) return std::nullopt;
      if (i_ >= s_.size()) break;
      bool spaced = i_ != before;
      char c = s_[i_];
      if (c == '"') {
        auto q = quoted();
        if (!q) return std::nullopt;
        out.push_back({std::move(*q), true, spaced});
      } else if (c == '.') {
        ++i_;
        // A dot is a piece of its own, so "J. Smith" becomes "J", "." and a spaced "Smith", and
        // displayName joins them as "J. Smith" again.
        out.push_back({".", false, spaced});
      } else if (isAtext(c)) {
        out.push_back({std::string(atom()), false, spaced});
      } else {
        // Any other character, such as "<", "@", ":" or ",", ends the words and is left for the
        // caller, which chooses by it. The result may be empty.
        break;
      }
    }
    return out;
  }

  std::optional<std::string> displayName(const std::vector<Piece>& ws) {
    std::string raw;
    for (size_t k = 0; k < ws.size(); ++k) {
      // Any run of white space or comments between two words becomes a single space.
      if (k > 0 && ws[k].spaced) raw += ' ';
      raw += ws[k].text;
    }
    // With Words::Basic a name that can't be decoded makes the whole address fail; the other way
    // of decoding has no failure to report here.
    if (which_ == Words::Basic) {
      auto d = decodeWords(raw, Words::Basic);
      if (!d) return std::nullopt;
      return validUTF8(*d);
    }
    return decodeHeader(raw);
  }

  // Quotes come back only where they are needed: a quoted "john.smith" is written bare, while
  // "john smith" keeps its quotes. An empty quoted string keeps them too. Spaces around dots are
  // dropped.
  static std::string localPart(const std::vector<Piece>& ws) {
    std::string out;
    for (const auto& w : ws) {
      if (!w.quoted) {
        out += w.text;
        continue;
      }
      bool plain = !w.text.empty();
      for (char c : w.text) {
        if (!isAtext(c) && c != '.') plain = false;
      }
      if (plain) {
        out += w.text;
        continue;
      }
      out += '"';
      for (char c : w.text) {
        // quoted took the backslashes away, so the two characters that need one get it back.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
    return out;
  }

  std::optional<std::string> domain() {
    if (!skipCFWS()) return std::nullopt;
    std::string out;
    // A domain literal is kept whole, brackets included, and isn't looked into.
    if (i_ < s_.size() && s_[i_] == '[') {
      size_t close = s_.find(']', i_);
      if (close == std::string_view::npos) return std::nullopt;
      out = std::string(s_.substr(i_, close - i_ + 1));
      i_ = close + 1;
      return out;
    }
    for (;;) {
      std::string_view a = atom();
      if (a.empty()) return std::nullopt;
      out += a;
      // White space may stand before a dot, so "a . b" becomes "a.b". If no dot follows, the
      // position goes back to the end of the last atom. A trailing dot fails, since an atom must
      // come after it.
      size_t save = i_;
      if (!skipCFWS()) return std::nullopt;
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        out += '.';
        if (!skipCFWS()) return std::nullopt;
        continue;
      }
      i_ = save;
      return out;
    }
  }

  // "<" [route ":"] local "@" domain ">"
  std::optional<std::string> angleAddr() {
    // Expects i_ at "<" and leaves it just after ">".
    ++i_;
    if (!skipCFWS()) return std::nullopt;
    if (i_ < s_.size() && s_[i_] == '@') {  // an obsolete route: skipped
      size_t colon = s_.find(':', i_);
      size_t close = s_.find('>', i_);
      // The colon must come before the closing bracket, or it belongs to something later. In
      // "<@a,@b:x@c>" reading goes on at x.
      if (colon == std::string_view::npos || colon > close) return std::nullopt;
      i_ = colon + 1;
    }
    auto local = words();
    if (!local || local->empty()) return std::nullopt;
    if (i_ >= s_.size() || s_[i_] != '@') return std::nullopt;
    ++i_;
    auto dom = domain();
    if (!dom) return std::nullopt;
    if (!skipCFWS() || i_ >= s_.size() || s_[i_] != '>') return std::nullopt;
    ++i_;
    return localPart(*local) + "@" + *dom;
  }

  // An address with groups turned off, for places where only a single mailbox will do.
  bool mailbox(std::vector<Address>& out) { return address(out, false); }

  // Reads the leading words first, since only the character after them tells what they were: a
  // display name before "<", a local part before "@", or a group's name before ":". Addresses are
  // appended to out, and some may already be there when it returns false.
  bool address(std::vector<Address>& out, bool groups = true) {
    if (!skipCFWS() || i_ >= s_.size()) return false;
    if (s_[i_] == '<') {
      auto a = angleAddr();
      if (!a) return false;
      out.push_back({"", *a});
      return true;
    }
    auto ws = words();
    // Words with nothing after them are refused, so a bare name without "@" isn't an address.
    if (!ws || ws->empty() || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '<') {
      auto name = displayName(*ws);
      if (!name) return false;
      auto a = angleAddr();
      if (!a) return false;
      out.push_back({*name, *a});
      return true;
    }
    if (c == '@') {
      ++i_;
      auto dom = domain();
      if (!dom) return false;
      out.push_back({"", localPart(*ws) + "@" + *dom});
      return true;
    }
    // Group members go into the same flat list and the group's name is dropped;
    // "undisclosed-recipients:;" succeeds and adds none.
    if (c == ':' && groups) {
      ++i_;
      for (;;) {
        if (!skipCFWS()) return false;
        if (i_ >= s_.size()) return true;  // an unclosed group ends with the value
        if (s_[i_] == ';') {
          ++i_;
          return true;
        }
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        // Groups are turned off here, so a group inside a group is refused and the recursion goes
        // no deeper.
        if (!address(out, false)) return false;
      }
    }
    return false;
  }

  // A view of the caller's text, so that text must outlive the Reader.
  std::string_view s_;
  Words which_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<Address>> parseAddressList(std::string_view value, Words which) {
  return Reader(value, which).list();
}

std::optional<Address> parseMailbox(std::string_view value, Words which) {
  return Reader(value, which).single();
}

// Tries the strict grammar first, and only if the whole list fails falls back to splitting at
// commas. The fallback keeps the pieces looseAddress accepts and drops the rest, so one bad entry
// doesn't lose the others.
std::vector<Address> addresses(std::string_view value) {
  std::vector<Address> out;
  if (trim(value).empty()) return out;
  if (auto list = parseAddressList(value, Words::All)) {
    for (auto& a : *list) {
      a.Name = clip(oneLine(a.Name), 200);
      a.Address = clip(validUTF8(a.Address), 254);
    }
    // The move is needed: returning *list alone would copy the vector.
    return std::move(*list);
  }
  // Decoded before it is split, so in this fallback a comma inside a quoted or encoded name splits
  // as well.
  std::string decoded = decodeHeader(value);
  size_t start = 0;
  for (;;) {
    size_t comma = decoded.find(',', start);
    std::string_view piece = std::string_view(decoded).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    if (auto a = looseAddress(piece)) out.push_back(std::move(*a));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Takes what stands between the first "<" and the next ">", so "a <b> c" gives "b". Without both
// brackets the whole trimmed value is used.
std::string messageID(std::string_view value) {
  std::string v = trim(value);
  size_t lt = v.find('<');
  if (lt != std::string::npos) {
    size_t gt = v.find('>', lt + 1);
    if (gt != std::string::npos) v = v.substr(lt + 1, gt - lt - 1);
  }
  return clip(validUTF8(trim(v)), 998);
}

// ---- Dates ------------------------------------------------------------------

namespace {

// Knows only the three-letter names, in any case. Returns 1 to 12, or 0 for anything else, which
// makes parseDate refuse the date.
int monthNumber(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::string l = lowerASCII(s);
  for (int m = 0; m < 12; ++m) {
    if (l == kMonths[m]) return m + 1;
  }
  return 0;
}

// False for an empty string and for signs, so what passes can go to number.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Expects digits only and doesn't check for overflow; parseDate passes at most four digits.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// The offset in seconds of an obsolete zone name (RFC 5322, 4.3).
std::optional<int> namedZone(std::string_view z) {
  // No value means that this isn't a zone name, which differs from 0, a zone at or taken as UTC.
  std::string u = lowerASCII(z);
  static constexpr std::pair<std::string_view, int> kZones[] = {
      {"ut", 0}, {"utc", 0}, {"gmt", 0}, {"z", 0}, {"est", -5}, {"edt", -4}, {"cst", -6},
      {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
  for (auto [name, hours] : kZones) {
    if (u == name) return hours * 3600;
  }
  if (u.size() == 1 && u[0] >= 'a' && u[0] <= 'z' && u[0] != 'j') return 0;  // military: unknown
  return std::nullopt;
}

}  // namespace

// Reads an optional weekday, then day, month, year, time and an optional zone, by position. Ranges
// such as the day of the month are left to civilTime.
std::optional<Zoned> parseDate(std::string_view value, bool needZone) {
  // Comments go; commas and white space separate the tokens.
  std::string text;
  // Counts nested comments. A closing bracket with none open isn't dropped but stays in its token.
  int depth = 0;
  for (char c : value) {
    if (c == '(') {
      ++depth;
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      text.push_back(c == ',' || c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
    }
  }
  std::vector<std::string_view> tok;
  // The tokens are views into text, so text must not change from here on.
  std::string_view t = text;
  for (size_t i = 0; i < t.size();) {
    while (i < t.size() && t[i] == ' ') ++i;
    size_t a = i;
    while (i < t.size() && t[i] != ' ') ++i;
    if (i > a) tok.push_back(t.substr(a, i - a));
  }
  size_t k = 0;
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  if (k < tok.size()) {
    std::string l = lowerASCII(tok[k]);
    for (auto d : kDays) {
      // The weekday is only stepped over, not compared with the date. An unknown one stays in
      // place and fails as the day number.
      if (l == d) {
        ++k;
        break;
      }
    }
  }
  if (tok.size() < k + 4) return std::nullopt;
  std::string_view dd = tok[k], mm = tok[k + 1], yy = tok[k + 2], tm = tok[k + 3];
  if (!allDigits(dd) || dd.size() > 2) return std::nullopt;
  int mon = monthNumber(mm);
  if (mon == 0 || !allDigits(yy) || yy.size() < 2 || yy.size() > 4) return std::nullopt;
  int year = number(yy);
  // Two digits split at 50: 49 is 2049 and 50 is 1950. Three digits count from 1900, so 103 is
  // 2003.
  if (yy.size() == 2) year += year < 50 ? 2000 : 1900;
  if (yy.size() == 3) year += 1900;
  // hh:mm or hh:mm:ss
  int parts[3] = {0, 0, 0};
  int n = 0;
  // i may equal the size, so that a trailing colon as in "10:30:" gives an empty part, which is
  // refused. A fourth part is refused by n == 3.
  for (size_t i = 0; i <= tm.size();) {
    size_t colon = tm.find(':', i);
    std::string_view p = tm.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
    if (n == 3 || !allDigits(p) || p.size() > 2) return std::nullopt;
    parts[n++] = number(p);
    if (colon == std::string_view::npos) break;
    i = colon + 1;
  }
  if (n < 2) return std::nullopt;
  int offset = 0;
  // Without needZone, a date that has no zone is read as UTC.
  if (tok.size() == k + 4 && needZone) return std::nullopt;
  if (tok.size() > k + 4) {
    std::string_view z = tok[k + 4];
    // Tokens are never empty, so z[0] exists. "-0730" gives (7 * 3600 + 30 * 60) * -1, or -27000
    // seconds.
    if ((z[0] == '+' || z[0] == '-') && z.size() == 5 && allDigits(z.substr(1))) {
      int hh = number(z.substr(1, 2)), zm = number(z.substr(3, 2));
      if (zm > 59) return std::nullopt;
      offset = (hh * 3600 + zm * 60) * (z[0] == '-' ? -1 : 1);
    } else if (auto named = namedZone(z)) {
      offset = *named;
    } else {
      return std::nullopt;
    }
    // A zone name after a numeric zone ("-0700 PDT") is the only thing allowed after it.
    if (tok.size() > k + 6) return std::nullopt;
    // The extra token passes if it is a known zone name or at most five characters long.
    if (tok.size() == k + 6 && !namedZone(tok[k + 5]) && tok[k + 5].size() > 5) return std::nullopt;
  }
  if (parts[2] == 60) parts[2] = 59;  // a leap second
  return civilTime(year, mon, number(dd), parts[0], parts[1], parts[2], offset);
}

std::optional<Zoned> civilTime(int y, int mo, int d, int h, int mi, int s, int offset) {
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ymd.ok() refuses days the month doesn't have, such as 31 April, or 29 February outside a leap
  // year.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  // The offset is taken away to get UTC and is kept beside it: 10:52:37 at +0200 is stored as
  // 08:52:37 with offset 7200.
  return Zoned{time_point_cast<milliseconds>(local - seconds(offset)), offset};
}

}  // namespace velmo::emails
