/*
 * Builds a download's file name and the header value that carries it. Both functions walk the name
 * by UTF-8 character through NextRune, which always moves forward, so malformed input can't stall
 * them. Filename replaces risky characters; ContentDisposition only encodes what it is given and
 * doesn't call Filename.
 */
#include "api/download.hpp"

#include <cctype>
#include <cstdint>

#include <fmt/format.h>

namespace velmo::api {

namespace {

// Decodes one UTF-8 sequence at s[i]; invalid bytes count as one character.
std::uint32_t NextRune(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length; 0 marks a stray continuation byte or an impossible lead.
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload: E2 80 AE has n = 3, mask 0x0F, so 2, then 0x80, then
  // 0x202E.
  std::uint32_t r = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  i += n;
  return r;
}

bool Unsafe(std::uint32_t r) {
  switch (r) {
    case '%': case '$': case '|': case ':': case ';': case '/': case '<': case '>':
    case '?': case '*': case '"': case '\t': case '\r': case '\n': case '\\':
    case 0x061C: case 0x200E: case 0x200F:
      return true;
    default:
      return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
  }
}

bool IsUnicodeSpace(std::uint32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  // Leading and trailing white space, Unicode white space included.
  while (!s.empty()) {
    std::size_t i = 0;
    if (!IsUnicodeSpace(NextRune(s, i))) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    // Stops too if the decoded character doesn't reach the end, as with stray continuation bytes.
    if (!IsUnicodeSpace(NextRune(s, i)) || i != s.size()) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

std::string Filename(std::string_view name, std::string_view extension) {
  // Joined before trimming, so a blank between the two stays: "a " and ".pdf" give "a .pdf".
  std::string joined = std::string(name) + std::string(extension);
  std::string_view s = TrimSpace(joined);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    std::uint32_t r = NextRune(s, i);
    // Malformed bytes decode to 0xFFFD, which isn't in the list, so they are copied unchanged.
    if (Unsafe(r))
      out += '-';
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::string ContentDisposition(std::string_view kind, std::string_view filename) {
  std::string fallback;
  for (std::size_t i = 0; i < filename.size();) {
    std::uint32_t r = NextRune(filename, i);
    // One "?" per character, not per byte: "é.pdf" gives "?.pdf" here and "%C3%A9.pdf" below.
    if (r < 32 || r > 126) {
      fallback += '?';
    } else if (r == '\\') {
      fallback += "\\\\";
    } else if (r == '"') {
      fallback += "\\\"";
    } else {
      fallback += char(r);
    }
  }
  static constexpr std::string_view kKeep = "!#$&+.^_`|~-";
  std::string ext;
  for (char ch : filename) {
    auto b = static_cast<unsigned char>(ch);
    // The unsigned byte keeps isalnum defined, and the 0x80 test keeps out letters a locale might
    // add.
    if (std::isalnum(b) && b < 0x80)
      ext += ch;
    else if (kKeep.find(ch) != std::string_view::npos)
      ext += ch;
    else
      ext += fmt::format("%{:02X}", b);
  }
  return fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", kind, fallback, ext);
}

}  // namespace velmo::api
