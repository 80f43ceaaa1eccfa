/*
 * Cleans and cuts UTF-8 text for the e-mail code: dropping invalid bytes, folding blanks,
 * trimming, clipping, lowering case and splitting lines. The functions share no state, and each
 * returns a new string or list. Where characters matter they are decoded with Utf8Len, which gives
 * 0 for bytes that aren't valid UTF-8; only validUTF8 sets out to remove those.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

// The zero-width space U+200B isn't among these: the range ends at U+200A.
bool unicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// After an invalid byte it goes on at the very next one, so a sequence cut short costs only its
// own bytes: E2 82 78 leaves "x".
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of ASCII at once; it is the common case.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s, i, j - i);
    i = j;
    if (i >= s.size()) break;
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// A blank or control is only noted, and written as one space before the next character. Blanks at
// either end therefore vanish: out is still empty at the start, and nothing follows at the end.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t c;
    size_t n = Utf8Len(s, i, &c);
    if (n == 0) {  // kept as it is; clip and the callers deal with it
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.push_back(s[i++]);
      continue;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || unicodeSpace(c)) {
      space = true;
    } else {
      if (space && !out.empty()) out.push_back(' ');
      space = false;
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

std::string normalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t lineStart = 0;
  // Must run before the line break is added. lineStart keeps it from eating into earlier lines,
  // and the no-break space is two bytes, hence the + 2.
  auto endLine = [&] {
    // Trailing spaces, tabs and no-break spaces go.
    for (;;) {
      if (out.size() > lineStart && (out.back() == ' ' || out.back() == '\t')) {
        out.pop_back();
      } else if (out.size() >= lineStart + 2 && out.compare(out.size() - 2, 2, "\xC2\xA0") == 0) {
        out.resize(out.size() - 2);
      } else {
        break;
      }
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      endLine();
      out.push_back('\n');
      lineStart = out.size();
    } else {
      out.push_back(c);
    }
  }
  endLine();
  size_t a = out.find_first_not_of('\n');
  if (a == std::string::npos) return {};
  size_t b = out.find_last_not_of('\n');
  return out.substr(a, b - a + 1);
}

// n counts bytes. The early return ensures that s[cut] exists. For a, b, é, € and n = 6 the cut
// backs up from 6 to 4, leaving out the whole €.
std::string clip(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t cut = n;
  // Back up over the continuation bytes of a character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && asciiSpace(s[a])) ++a;
  while (b > a && asciiSpace(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

std::string trimSpace(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b) {
    char32_t c;
    size_t n = Utf8Len(s, a, &c);
    if (n == 0 || !unicodeSpace(c)) break;
    a += n;
  }
  while (b > a) {
    size_t k = b - 1;
    while (k > a && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t c;
    size_t n = Utf8Len(s, k, &c);
    // n is 0 for an invalid sequence and so differs from b - k, which is at least 1; c is then not
    // read.
    if (n != b - k || !unicodeSpace(c)) break;
    b = k;
  }
  return std::string(s.substr(a, b - a));
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// There is one more line than line breaks: "" gives one empty line, "a\n" gives "a" and "".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Takes the lines from from up to but not including to; an empty range gives "".
std::string joinLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  to = std::min(to, lines.size());
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace velmo::emails
