#include "text/text.hpp"
#include "text/foldcap.hpp"
#include "text/runes.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

namespace velmo::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t r;
  int width;   // bytes taken from the input
  bool valid;  // false: a byte outside valid UTF-8, read as U+FFFD
};

// Decodes a character of two or more bytes at s[i].
[[gnu::noinline]] Rune decodeLong(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) return {char32_t((c & 0x1F) << 6 | (b(i + 1) & 0x3F)), 2, true};
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    const unsigned c1 = b(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return {kReplacement, 1, false};
    return {char32_t((c & 0x0F) << 12 | (c1 & 0x3F) << 6 | (b(i + 2) & 0x3F)), 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const unsigned c1 = b(i + 1);
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return {kReplacement, 1, false};
    return {char32_t((c & 0x07) << 18 | (c1 & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F)), 4, true};
  }
  return {kReplacement, 1, false};
}

// Decodes the character at s[i] (i < s.size()). Overlong forms, surrogates
// and values beyond U+10FFFF are invalid and take one byte. ASCII, the
// common case, is read here without a call.
inline Rune Decode(std::string_view s, std::size_t i) {
  const unsigned c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) [[likely]] return {c, 1, true};
  return decodeLong(s, i);
}

void Append(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// Unicode's White_Space property.
constexpr bool IsSpace(char32_t r) {
  if (r <= 0xFF) return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

utf8proc_category_t Category(char32_t r) { return utf8proc_category(utf8proc_int32_t(r)); }

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  const auto c = Category(r);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return Category(r) == UTF8PROC_CATEGORY_ND;
}

// A letter, a number of any kind, or a private-use character.
bool isWordRune(char32_t r) {
  if (r < 0x80) return IsLetter(r) || IsDigit(r);
  const auto c = Category(r);
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) ||
         (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO) || c == UTF8PROC_CATEGORY_CO;
}

// Calls fn(piece) for each maximal run of characters for which keep holds.
template <class Keep, class Fn>
void Fields(std::string_view s, Keep keep, Fn fn) {
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    const bool k = keep(r.r);
    if (k && start == std::string_view::npos) start = i;
    if (!k && start != std::string_view::npos) {
      fn(s.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += r.width;
  }
  if (start != std::string_view::npos) fn(s.substr(start));
}

template <class Fn>
void SpaceFields(std::string_view s, Fn fn) {
  Fields(s, [](char32_t r) { return !IsSpace(r); }, fn);
}

template <class Fn>
void WordFields(std::string_view s, Fn fn) {
  Fields(s, [](char32_t r) { return IsLetter(r) || IsDigit(r); }, fn);
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    out += r.r;
    i += r.width;
  }
  return out;
}

// Byte length of the first n characters of s (all of s when it is shorter).
std::size_t PrefixBytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += Decode(s, i).width;
  return i;
}

Trigram Pack(char32_t a, char32_t b, char32_t c) {
  return Trigram(a) << 42 | Trigram(b) << 21 | Trigram(c);
}

// The trigrams of one word: every window of three characters of the padded
// word, in order, duplicates kept. Words hold only valid characters.
void trigrams(std::string_view word, std::vector<Trigram>& out) {
  char32_t a = ' ', b = ' ';
  for (std::size_t i = 0; i < word.size();) {
    const Rune r = Decode(word, i);
    out.push_back(Pack(a, b, r.r));
    a = b;
    b = r.r;
    i += r.width;
  }
  out.push_back(Pack(a, b, ' '));
}


// Edit distance in characters, insertions, deletions and substitutions
// costing 1 each.
int levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = int(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = int(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Letters that lower-casing and decomposition leave whole but comparison
// treats as their plain spelling.
std::string_view FoldLetter(char32_t r) {
  switch (r) {
    case U'ß': return "ss";
    case U'æ': return "ae";
    case U'œ': return "oe";
    case U'ø': return "o";
    case U'ł': return "l";
    case U'đ': return "d";
    case U'þ': return "th";
    case U'ð': return "d";
    case U'ı': return "i";
    default: return {};
  }
}

// Builds a squished text one character at a time.
class SquishWriter {
 public:
  explicit SquishWriter(std::size_t reserve) { out_.reserve(reserve); }
  void Space() { gap_ = !out_.empty(); }
  void Bytes(std::string_view b) {
    if (gap_) out_ += ' ';
    gap_ = false;
    out_ += b;
  }
  void Char(char32_t r) {
    if (IsSpace(r)) return Space();
    if (gap_) out_ += ' ';
    gap_ = false;
    Append(out_, r);
  }
  // ASCII text, A to Z lowered.
  void LowerASCII(std::string_view s) {
    for (const char c : s) {
      if (IsSpace(char32_t(c))) {
        Space();
        continue;
      }
      if (gap_) out_ += ' ';
      gap_ = false;
      out_ += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
  bool gap_ = false;
};

// s without the bytes that are not valid UTF-8 and without NUL; copied into
// storage only when something is dropped.
std::string_view validText(std::string_view s, std::string& storage) {
  std::size_t i = 0;
  for (Rune r; i < s.size() && (r = Decode(s, i)).valid && r.r != 0;) i += r.width;
  if (i == s.size()) return s;
  storage.reserve(s.size());
  storage.append(s.substr(0, i));
  while (i < s.size()) {
    const Rune r = Decode(s, i);
    if (r.valid && r.r != 0) storage.append(s.substr(i, r.width));
    i += r.width;
  }
  return storage;
}

// Folds a stretch of valid text without NUL through utf8proc into w: NFKD,
// combining diacritical marks U+0300-U+036F dropped, NFC, then each
// character lowered, spelt out or squished. buf is the stretches' shared
// room for the code points.
void foldStretch(std::string_view s, std::vector<utf8proc_int32_t>& buf, SquishWriter& w) {
  const auto opts = utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE);
  const auto decompose = [&] {
    return utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), utf8proc_ssize_t(s.size()),
                              buf.data(), utf8proc_ssize_t(buf.size()), opts);
  };
  buf.resize(s.size() + 16);
  auto n = decompose();
  if (n > utf8proc_ssize_t(buf.size())) {
    buf.resize(std::size_t(n));
    n = decompose();
  }
  if (n < 0) {  // only when out of memory: the stretch as it stands
    for (std::size_t i = 0; i < s.size();) {
      const Rune r = Decode(s, i);
      w.Char(r.r);
      i += r.width;
    }
    return;
  }
  const auto isDiacritic = [](utf8proc_int32_t r) { return r >= 0x300 && r <= 0x36F; };
  n = std::remove_if(buf.begin(), buf.begin() + n, isDiacritic) - buf.begin();
  const auto composed = utf8proc_normalize_utf32(buf.data(), n, utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (composed >= 0) n = composed;
  for (utf8proc_ssize_t k = 0; k < n; ++k) {
    const auto lower = char32_t(utf8proc_tolower(buf[std::size_t(k)]));
    if (auto spelt = FoldLetter(lower); !spelt.empty())
      w.Bytes(spelt);
    else
      w.Char(lower);
  }
}

}  // namespace

bool IsLetterOrNumber(char32_t r) {
  if (r < 0x80) return IsLetter(r) || IsDigit(r);
  const auto c = Category(r);
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) || (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO);
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string Squish(std::string_view s) {
  SquishWriter w(s.size());
  SpaceFields(s, [&](std::string_view piece) {
    w.Space();
    w.Bytes(piece);
  });
  return w.Take();
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string Fold(std::string_view s) {
  std::string dropped;
  const std::string_view t = validText(s, dropped);
  // The text (invalid bytes and NUL already gone) is folded in stretches,
  // each cut just before an ASCII character. utf8proc's pass over the whole
  // text could be cut there too: an ASCII character is its own NFKD and a
  // starter, which canonical ordering never moves a mark across, and it is
  // the second part of no composition, so NFC composes nothing across the
  // cut and starts afresh after it. An ASCII character followed by another
  // or by the end takes the ASCII road (lowered, squished); one followed by
  // a non-ASCII character may compose with it (e and U+0301 make é) and goes
  // through utf8proc with it. Lower case, spelt-out letters and squishing go
  // character by character through one writer, which carries a pending
  // blank across the cuts.
  const auto plain = [&](std::size_t i) {
    return !(t[i] & 0x80) && (i + 1 == t.size() || !(t[i + 1] & 0x80));
  };
  SquishWriter w(t.size());
  std::vector<utf8proc_int32_t> buf;
  for (std::size_t i = 0, j = 0; i < t.size(); i = j) {
    while (j < t.size() && plain(j)) ++j;
    w.LowerASCII(t.substr(i, j - i));
    for (i = j; j < t.size() && !plain(j);) ++j;
    if (j > i) foldStretch(t.substr(i, j - i), buf, w);
  }
  return w.Take();
}

std::optional<std::string> FoldCapOfStart(std::string_view s, int n) {
  const std::size_t limit = std::size_t(std::max(n, 0));
  // A blank is never part of a decomposition, a composition, a case
  // mapping or a spelt-out letter, so folding the text before it gives
  // the start of the whole text's fold; once that start is longer than
  // the cut, the cut is the same. Folding may drop characters (combining
  // marks, runs of white space), so the start grows until it is long enough.
  // What this reads of s (up to a blank inside it) is the same in any text
  // that begins with s.
  for (std::size_t want = limit + limit / 8 + 64; want < s.size(); want *= 2) {
    const std::size_t blank = s.find(' ', PrefixBytes(s, want));
    if (blank == std::string_view::npos) break;
    std::string start = Fold(s.substr(0, blank));
    if (PrefixBytes(start, limit) < start.size()) return Cap(start, n);
  }
  return std::nullopt;
}

std::string FoldCap(std::string_view s, int n) {
  if (auto cut = FoldCapOfStart(s, n)) return std::move(*cut);
  return Cap(Fold(s), n);
}

std::string Cap(std::string_view s, int n) {
  const std::size_t limit = std::size_t(std::max(n, 0));
  const std::size_t cutN = PrefixBytes(s, limit);
  if (cutN == s.size()) return std::string(s);
  const std::size_t cutN1 = cutN + Decode(s, cutN).width;
  if (const auto blank = s.substr(0, cutN1).rfind(' '); blank != std::string_view::npos)
    return std::string(s.substr(0, blank));
  return std::string(s.substr(0, cutN));
}

namespace {

std::string lower(std::string_view s, bool full) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = utf8proc_ssize_t(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {
      out += char(*p);
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    if (full && c == 0x130) {
      out += "i\u0307";
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(utf8proc_tolower(c), buf);
    out.append(reinterpret_cast<const char*>(buf), std::size_t(m));
  }
  return out;
}

}  // namespace

std::string Lower(std::string_view s) { return lower(s, true); }
std::string LowerSimple(std::string_view s) { return lower(s, false); }

std::string CapRunes(std::string_view s, int n) {
  return std::string(s.substr(0, PrefixBytes(s, std::size_t(std::max(n, 0)))));
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  WordFields(s, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

std::string Padded(std::string_view s) {
  std::string out;
  WordFields(s, [&](std::string_view w) {
    out += "  ";
    out += w;
    out += ' ';
  });
  return out;
}

std::string LinkWords(std::string_view link) {
  constexpr std::string_view kSeparators = "/.:@?=&#";
  std::string out;
  std::size_t start = 0;
  while (start <= link.size()) {
    std::size_t end = link.find_first_of(kSeparators, start);
    if (end == std::string_view::npos) end = link.size();
    const std::string_view piece = link.substr(start, end - start);
    // Only A-Z lower-case to the letters of these three words.
    const std::string lower = LowerASCII(piece);
    if (!piece.empty() && lower != "www" && lower != "http" && lower != "https" && !Squish(piece).empty()) {
      if (!out.empty()) out += ' ';
      out += piece;
    }
    start = end + 1;
  }
  return out;
}

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
int Unhex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// "" or ":" followed by digits.
bool ValidOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  return std::all_of(p.begin() + 1, p.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of an authority, or false when the usual URL grammar refuses it
// (a bad port, an unclosed bracket, a percent escape of an ASCII character).
bool ParseHost(std::string_view host, std::string_view& hostname) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos || !ValidOptionalPort(host.substr(close + 1))) return false;
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') continue;
    if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) return false;
    if (Unhex(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
  }
  // Without its port, and without the brackets of an address literal.
  hostname = host;
  if (const auto colon = hostname.rfind(':'); colon != std::string_view::npos && ValidOptionalPort(hostname.substr(colon)))
    hostname = hostname.substr(0, colon);
  if (hostname.size() >= 2 && hostname.front() == '[' && hostname.back() == ']')
    hostname = hostname.substr(1, hostname.size() - 2);
  return true;
}

}  // namespace

bool URLCharactersOnly(std::string_view s) {
  constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (IsAlnum(c) || kMarks.find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool WebLink(std::string_view s) {
  if (!URLCharactersOnly(s)) return false;
  s = s.substr(0, s.find('#'));
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  while (colon < s.size() && (IsAlnum(s[colon]) || s[colon] == '+' || s[colon] == '-' || s[colon] == '.')) ++colon;
  if (colon == 0 || colon == s.size() || s[colon] != ':' || !((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z'))
    return false;
  const std::string scheme = LowerASCII(s.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = s.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return false;  // opaque, or no authority
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    constexpr std::string_view kUserMarks = "-._:~!$&'()*+,;=%@";
    for (char c : authority.substr(0, at))
      if (!IsAlnum(c) && kUserMarks.find(c) == std::string_view::npos) return false;
    authority = authority.substr(at + 1);
  }
  std::string_view hostname;
  return ParseHost(authority, hostname) && !hostname.empty();
}

std::vector<Trigram> WordTrigrams(std::string_view s) {
  std::vector<Trigram> out;
  WordFields(s, [&](std::string_view w) { trigrams(w, out); });
  return out;
}

WordMatcher::WordMatcher(std::string_view query) : query_(WordTrigrams(query)) {
  std::sort(query_.begin(), query_.end());
  query_.erase(std::unique(query_.begin(), query_.end()), query_.end());
}

namespace {

// Whether some trigram comes twice. Answers true for some texts without a
// repeat too (two trigrams landing on one bit), which only costs the caller
// the longer count.
bool mayRepeat(const std::vector<Trigram>& t) {
  std::uint64_t bits[64] = {};
  for (Trigram g : t) {
    const std::uint64_t h = (g * 0x9E3779B97F4A7C15ull) >> 52;  // 12 bits
    std::uint64_t& word = bits[h >> 6];
    const std::uint64_t bit = std::uint64_t(1) << (h & 63);
    if (word & bit) return true;
    word |= bit;
  }
  return false;
}

}  // namespace

double WordMatcher::Similarity(std::string_view text) const {
  if (query_.empty()) return 0;
  thread_local std::vector<Trigram> t;
  t.clear();
  WordFields(text, [&](std::string_view w) { trigrams(w, t); });
  const double qn = double(query_.size());
  double best = 0;

  // The best window begins and ends on a trigram of the query. When no
  // trigram repeats, a window from i to j holds j - i + 1 distinct trigrams,
  // and as many of the query's as it has such places: no counting needed.
  if (!mayRepeat(t)) {
    thread_local std::vector<std::size_t> at;  // the places of the query's trigrams
    at.clear();
    for (std::size_t k = 0; k < t.size(); ++k)
      if (std::binary_search(query_.begin(), query_.end(), t[k])) at.push_back(k);
    for (std::size_t a = 0; a < at.size() && best < 1; ++a)
      for (std::size_t b = a; b < at.size(); ++b) {
        const double common = double(b - a + 1), distinct = double(at[b] - at[a] + 1);
        best = std::max(best, common / (qn + distinct - common));
      }
    return best;
  }

  // Otherwise each distinct trigram of the text gets a small number (its
  // place among the text's distinct trigrams); inQ tells which of them the
  // query has.
  thread_local std::vector<Trigram> distinctT;
  thread_local std::vector<int> seq;
  thread_local std::vector<char> inQ;
  thread_local std::vector<std::size_t> seenAt;
  distinctT.assign(t.begin(), t.end());
  std::sort(distinctT.begin(), distinctT.end());
  distinctT.erase(std::unique(distinctT.begin(), distinctT.end()), distinctT.end());
  inQ.resize(distinctT.size());
  for (std::size_t k = 0; k < distinctT.size(); ++k)
    inQ[k] = std::binary_search(query_.begin(), query_.end(), distinctT[k]);
  seq.resize(t.size());
  for (std::size_t k = 0; k < t.size(); ++k)
    seq[k] = int(std::lower_bound(distinctT.begin(), distinctT.end(), t[k]) - distinctT.begin());

  seenAt.assign(distinctT.size(), 0);  // the start (plus one) that last met each trigram
  for (std::size_t i = 0; i < seq.size() && best < 1; ++i) {
    if (!inQ[seq[i]]) continue;
    std::size_t distinct = 0, common = 0;
    for (std::size_t j = i; j < seq.size(); ++j) {
      const int id = seq[j];
      if (seenAt[id] != i + 1) {
        seenAt[id] = i + 1;
        ++distinct;
        if (inQ[id]) ++common;
      }
      if (inQ[id]) best = std::max(best, double(common) / (qn + double(distinct) - double(common)));
    }
  }
  return best;
}

double WordSimilarity(std::string_view query, std::string_view text) { return WordMatcher(query).Similarity(text); }

int MinEdits(std::string_view query, std::string_view text) {
  std::vector<std::u32string> qs, ts;
  SpaceFields(query, [&](std::string_view w) { qs.push_back(Runes(CapRunes(w, 255))); });
  SpaceFields(text, [&](std::string_view w) { ts.push_back(Runes(CapRunes(w, 255))); });
  int best = kNoWords;
  for (const auto& w : ts)
    for (const auto& q : qs) best = std::min(best, levenshtein(w, q));
  return best;
}

std::string PrefixQuery(std::string_view s) {
  std::string out;
  SpaceFields(s, [&](std::string_view piece) {
    bool word = false;
    for (std::size_t i = 0; i < piece.size() && !word;) {
      const Rune r = Decode(piece, i);
      word = isWordRune(r.r);
      i += r.width;
    }
    if (!word) return;
    if (!out.empty()) out += " AND ";
    AppendQuoted(out, piece);
    out += '*';
  });
  return out;
}

namespace {

template <class Fn>
void TokenFields(std::string_view s, Fn fn) {
  Fields(s, isWordRune, fn);
}

bool OnlyWordCharacters(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = Decode(s, i);
    if (!IsLetter(r.r) && !IsDigit(r.r)) return false;
    i += r.width;
  }
  return true;
}

}  // namespace

PrefixMatcher::PrefixMatcher(std::string_view query) {
  SpaceFields(query, [&](std::string_view piece) {
    std::vector<std::string> tokens;
    TokenFields(piece, [&](std::string_view t) { tokens.emplace_back(t); });
    if (!tokens.empty()) pieces_.push_back(std::move(tokens));
  });
}

bool PrefixMatcher::Matches(std::string_view text) const {
  thread_local std::vector<std::string_view> tokens;
  tokens.clear();
  TokenFields(text, [&](std::string_view t) { tokens.push_back(t); });
  return std::all_of(pieces_.begin(), pieces_.end(), [&](const std::vector<std::string>& piece) {
    const std::size_t m = piece.size();
    for (std::size_t i = 0; i + m <= tokens.size(); ++i) {
      std::size_t k = 0;
      while (k + 1 < m && tokens[i + k] == piece[k]) ++k;
      if (k + 1 == m && tokens[i + k].starts_with(piece[k])) return true;
    }
    return false;
  });
}

// A token of letters and digits alone is a word of the text too: one before
// the last gives all its trigrams, the last (a prefix) those before its end.
// A token with other characters gives none.
std::vector<Trigram> PrefixMatcher::Required() const {
  std::vector<Trigram> out;
  for (const auto& piece : pieces_)
    for (std::size_t k = 0; k < piece.size(); ++k) {
      if (!OnlyWordCharacters(piece[k])) continue;
      std::vector<Trigram> t;
      trigrams(piece[k], t);
      if (k + 1 == piece.size()) t.pop_back();
      for (Trigram g : t)
        if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
    }
  return out;
}

std::vector<std::string> TrigramPhrases(std::string_view s) {
  const std::vector<Trigram> all = WordTrigrams(s);
  std::unordered_set<Trigram> seen;
  std::vector<std::string> out;
  std::string gram;
  for (Trigram g : all) {
    if (!seen.insert(g).second) continue;
    gram.clear();
    Append(gram, char32_t(g >> 42));
    Append(gram, char32_t(g >> 21 & 0x1FFFFF));
    Append(gram, char32_t(g & 0x1FFFFF));
    AppendQuoted(out.emplace_back(), gram);
  }
  return out;
}

std::string TrigramQuery(std::string_view s) {
  std::string out;
  for (const auto& phrase : TrigramPhrases(s)) {
    if (!out.empty()) out += " OR ";
    out += phrase;
  }
  return out;
}

}  // namespace velmo::text
