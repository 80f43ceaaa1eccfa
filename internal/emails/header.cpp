// Header blocks (RFC 5322), encoded words (RFC 2047), media types with
// their parameters (RFC 2045, RFC 2231) and the transfer decodings.
#include <array>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// Accepts both letter cases and gives -1 for a non-digit, which callers must rule out before
// joining two digits as h * 16 + l.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One line of raw text without its line break; pos moves past the break.
std::string_view nextLine(std::string_view s, size_t& pos) {
  // pos must not lie past the end of s, or substr throws; callers loop only while pos < size.
  size_t nl = s.find('\n', pos);
  size_t end = nl == std::string_view::npos ? s.size() : nl;
  std::string_view line = s.substr(pos, end - pos);
  pos = nl == std::string_view::npos ? s.size() : nl + 1;
  // Removes one "\r" at most, so "\r\n" and a bare "\n" both end a line, while a lone "\r" inside
  // a line stays as text.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// The match is exact, so name must be given in lower case, the form in which splitMessage stores
// it. The pointer leads into fields and holds only until that list changes.
const std::string* Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

// An absent field and an empty one both come back as ""; use Find where the difference matters.
std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v != nullptr ? *v : std::string();
}

namespace {

// The fields the reader looks at. Only the first of each is kept, so that
// a block of many or repeated fields costs no memory beyond these.
bool readField(std::string_view name) {
  // Entries must be in lower case, since splitMessage lower-cases a name before asking.
  static constexpr std::string_view kRead[] = {"from",       "to",           "cc",
                                               "subject",    "date",         "message-id",
                                               "content-type", "content-transfer-encoding", "content-disposition"};
  for (std::string_view k : kRead) {
    if (k == name) return true;
  }
  return false;
}

}  // namespace

// Goes through the lines once, up to the first empty one. The body is a view into raw, so raw must
// outlive the result. Input that ends without an empty line is still accepted, with an empty body.
Result<std::pair<Headers, std::string_view>> splitMessage(std::string_view raw) {
  Headers h;
  size_t pos = 0;
  // Outlives the single line so that continuation lines share the fate of their field: appended
  // when it was kept, dropped when it was not.
  bool keeping = false;  // the current field is kept
  auto done = [&](std::string_view body) {
    // Trimming waits until the block is complete, because a folded line may still be appended to a
    // value. " one" plus " two" is " one two", then "one two".
    for (auto& f : h.fields) f.second = trim(f.second);
    // Moves h out, so done can run only once; both calls stand in a return statement.
    return std::pair{std::move(h), body};
  };
  while (pos < raw.size()) {
    std::string_view line = nextLine(raw, pos);
    if (line.empty()) return done(raw.substr(pos));
    if (isWSP(line[0])) {
      // Tests count and not fields, because a fold after a field that was not kept is valid. Only
      // a fold before the first field fails.
      if (h.count == 0) return Fail(Errorf("malformed header line {}", QuoteText(line.substr(0, 80))));
      if (keeping) h.fields.back().second.append(line);  // unfolding removes only the line break
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? line : line.substr(0, colon);
    while (!name.empty() && isWSP(name.back())) name.remove_suffix(1);  // "Subject :", an obsolete form
    bool ok = colon != std::string_view::npos && !name.empty();
    for (char c : name) {
      // Leaves the printable ASCII characters without the space, so "Bad Name" is refused. Bytes
      // above 127 fail whether char is signed (below 33) or unsigned (above 126).
      if (c < 33 || c > 126) ok = false;
    }
    if (!ok) return Fail(Errorf("malformed header line {}", QuoteText(line.substr(0, 80))));
    ++h.count;
    std::string lower = lowerASCII(name);
    // A repeated field finds its earlier copy here and is dropped, together with its folded lines.
    keeping = readField(lower) && h.Find(lower) == nullptr;
    if (keeping) h.fields.emplace_back(std::move(lower), std::string(line.substr(colon + 1)));
  }
  return done(std::string_view());
}

// ---- Encoded words --------------------------------------------------------

namespace {

// The first position at or after p of a text, or of any of some
// characters, remembered so that a left-to-right scan stays linear however
// many "=?" a value holds.
class Next {
 public:
  Next(std::string_view s, std::string_view what, bool anyOf) : s_(s), what_(what), anyOf_(anyOf) {}
  size_t operator()(size_t p) {
    // at_ is the right answer for each p from from_ to at_, and a result of npos for each p from
    // from_ on. Only a p outside that range needs a new search.
    if (!known_ || p < from_ || (at_ != std::string_view::npos && p > at_)) {
      from_ = p;
      at_ = anyOf_ ? s_.find_first_of(what_, p) : s_.find(what_, p);
      known_ = true;
    }
    return at_;
  }

 private:
  std::string_view s_, what_;
  bool anyOf_;
  bool known_ = false;
  size_t from_ = 0, at_ = std::string_view::npos;
};

// Reads the encoded word at s[i] ("=?charset?e?text?="); its end in end.
struct Word {
  std::string_view charset, encoding, text;
  // An index into the whole value, just past the closing "?=", where decodeWords goes on.
  size_t end;
};

// Each searcher must be asked at rising positions, or its memory is lost. That is why there are
// two for white space: one is asked at i + 2, the other at q1 + 3, and a shared one would jump
// back with each new word.
struct WordScanner {
  explicit WordScanner(std::string_view s)
      : s(s), mark(s, "?", true), close(s, "?=", false), space1(s, " \t\r\n", true), space2(s, " \t\r\n", true) {}

  std::optional<Word> read(size_t i) {
    if (s.compare(i, 2, "=?") != 0) return std::nullopt;
    size_t q1 = mark(i + 2);
    // The charset must not be empty or contain white space. npos is the largest size_t, so a
    // missing space passes the comparison.
    if (q1 == std::string_view::npos || q1 == i + 2 || q1 > space1(i + 2)) return std::nullopt;
    // The encoding is exactly one character, with the third "?" right behind it.
    if (q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
    // Starts after the third "?", so that in "=?ISO-8859-1?Q?=80?=" the "?=" before "80" is not
    // taken for the end of the word.
    size_t end = close(q1 + 3);
    if (end == std::string_view::npos || end > space2(q1 + 3)) return std::nullopt;
    return Word{s.substr(i + 2, q1 - i - 2), s.substr(q1 + 1, 1), s.substr(q1 + 3, end - q1 - 3), end + 2};
  }

  std::string_view s;
  Next mark, close, space1, space2;
};

// Strict, unlike decodeQuotedPrintable: an "=" without two hex digits fails the whole word.
std::optional<std::string> decodeQ(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      out.push_back(' ');
    } else if (t[i] == '=') {
      // Both i + 1 and i + 2 must be valid indexes.
      if (i + 2 >= t.size()) return std::nullopt;
      int h = hexValue(t[i + 1]), l = hexValue(t[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(t[i]);
    }
  }
  return out;
}

std::string latin1(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Codes 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
      // 0xA9. The loop variable is unsigned so that the shift and the comparison see 0 to 255.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> decodeWord(const Word& w, Words which) {
  std::optional<std::string> bytes;
  // WordScanner::read fills encoding with one character, so index 0 exists.
  char e = w.encoding[0];
  if (e == 'B' || e == 'b') {
    bytes = decodeBase64(w.text);
  } else if (e == 'Q' || e == 'q') {
    bytes = decodeQ(w.text);
  }
  // Reached with no bytes both for an unknown encoding letter and for text that does not decode.
  if (!bytes) return std::nullopt;
  // RFC 2231 allows a language after the charset: "utf-8*en".
  std::string cs = lowerASCII(w.charset.substr(0, w.charset.find('*')));
  // The bytes are not checked here. decodeHeader calls validUTF8 on the joined text, so a
  // character split over two adjacent words is whole again by then.
  if (cs == "utf-8" || cs == "us-ascii") return bytes;
  if (cs == "iso-8859-1") return latin1(*bytes);
  if (which == Words::Basic) return std::nullopt;
  return decodeCharset(*bytes, cs);
}

}  // namespace

// All or nothing: one word that scans but cannot be decoded gives nullopt for the entire value.
// Text that merely begins like a word and does not scan is copied as it stands.
std::optional<std::string> decodeWords(std::string_view value, Words which) {
  if (value.find("=?") == std::string_view::npos) return std::string(value);
  std::string out;
  size_t i = 0;
  bool lastWasWord = false;
  std::string spaces;  // white space after a word, dropped when another word follows
  WordScanner words(value);
  while (i < value.size()) {
    if (std::optional<Word> w = words.read(i)) {
      std::optional<std::string> d = decodeWord(*w, which);
      if (!d) return std::nullopt;
      // In "x =?utf-8?q?a?= y" the first space is written here, as no word came before it; the
      // second is written when "y" turns out to be plain text.
      if (!lastWasWord) out += spaces;
      spaces.clear();
      out += *d;
      i = w->end;
      lastWasWord = true;
      continue;
    }
    if (isWSP(value[i]) || value[i] == '\r' || value[i] == '\n') {
      spaces.push_back(value[i++]);
      continue;
    }
    out += spaces;
    spaces.clear();
    // Advances by one character only, so a word may also begin in the middle of other text.
    out.push_back(value[i++]);
    lastWasWord = false;
  }
  out += spaces;
  return out;
}

// Falls back to the undecoded value when a word fails, so the caller still gets something to show.
std::string decodeHeader(std::string_view value) {
  std::optional<std::string> d = decodeWords(value, Words::All);
  return validUTF8(d ? *d : value);
}

// ---- Media types ------------------------------------------------------------

namespace {

bool isTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}
bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  // "*", "%" and "'" count as token characters, so an unquoted RFC 2231 value such as
  // UTF-8''caf%C3%A9.pdf is read as one token.
  return u > 32 && u < 127 && !isTSpecial(c);
}

// The methods only move i forward. token may come back empty with i unmoved, and s[i] may be read
// only after done() is false.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  void skipSpace() {
    while (i < s.size() && (isWSP(s[i]) || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  bool done() const { return i >= s.size(); }
  std::string_view token() {
    size_t a = i;
    while (i < s.size() && isTokenChar(s[i])) ++i;
    return s.substr(a, i - a);
  }
  // A quoted string after its opening quote is consumed; none when unclosed.
  std::optional<std::string> quoted() {
    std::string out;
    // Skips the opening quote without a test; the caller must have seen it at s[i].
    ++i;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return out;
      // A backslash makes the next character literal, so \" does not close the string.
      if (c == '\\' && i < s.size()) c = s[i++];
      out.push_back(c);
    }
    return std::nullopt;
  }
};

// Decodes the percent escapes of an RFC 2231 value.
std::optional<std::string> percentDecode(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%') {
      if (i + 2 >= v.size()) return std::nullopt;
      int h = hexValue(v[i + 1]), l = hexValue(v[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// charset'language'percent-encoded text, as UTF-8.
std::optional<std::string> decode2231(std::string_view v, bool first, std::string& charset) {
  // Only the first piece carries charset and language. The charset goes back through the reference
  // and the language is skipped: "UTF-8''a" gives "utf-8" and "a".
  if (first) {
    size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    charset = lowerASCII(v.substr(0, q1));
    v = v.substr(q2 + 1);
  }
  return percentDecode(v);
}

}  // namespace

// Has three outcomes: no media when the type cannot be read, media with paramsOK false and no
// parameters when only these are malformed, or media with all of them.
MediaRead parseMediaType(std::string_view value, bool needSlash) {
  MediaRead r;
  Cursor c{value};
  c.skipSpace();
  std::string type(c.token());
  if (type.empty()) return r;
  if (needSlash) {
    if (c.done() || c.s[c.i] != '/') return r;
    ++c.i;
    std::string_view sub = c.token();
    if (sub.empty()) return r;
    type += '/';
    type += sub;
  }
  c.skipSpace();
  // Only ";" or the end may follow the type, so "text/plain garbage" yields nothing at all.
  if (!c.done() && c.s[c.i] != ';') return r;
  r.media = MediaType{lowerASCII(type), {}};

  // Raw parameters, then RFC 2231 continuations and charsets put together.
  struct Piece {
    std::string value;
    bool extended;
  };
  // The inner map sorts by index, so continuation pieces may arrive in any order.
  std::map<std::string, std::map<int, Piece>> split;
  std::map<std::string, std::string> plain;
  auto bad = [&r] {
    r.media->params.clear();
    r.paramsOK = false;
    return r;
  };
  while (!c.done()) {
    // Whatever is left after a value ends up here: in "name=two words" the cursor stands on
    // "words".
    if (c.s[c.i] != ';') return bad();
    ++c.i;
    c.skipSpace();
    if (c.done()) break;  // a trailing ";"
    // Leaves the ";" for the next round to consume, so ";;" is tolerated.
    if (c.s[c.i] == ';') continue;
    std::string name = lowerASCII(c.token());
    if (name.empty()) return bad();
    c.skipSpace();
    if (c.done() || c.s[c.i] != '=') return bad();
    ++c.i;
    c.skipSpace();
    std::string val;
    if (!c.done() && c.s[c.i] == '"') {
      std::optional<std::string> q = c.quoted();
      if (!q) return bad();
      val = std::move(*q);
    } else {
      std::string_view t = c.token();
      if (t.empty()) return bad();
      val = std::string(t);
    }
    c.skipSpace();
    // name, name*, name*0, name*0*
    size_t star = name.find('*');
    if (star == std::string::npos) {
      if (plain.count(name) != 0) return bad();
      plain[name] = std::move(val);
      continue;
    }
    std::string base = name.substr(0, star);
    std::string_view rest = std::string_view(name).substr(star + 1);
    // "name*" and "name*0" both use index 0, so having the two together counts as a duplicate
    // below.
    int index = 0;
    bool extended = false;
    if (rest.empty()) {
      extended = true;
    } else {
      size_t k = 0;
      if (!(rest[0] >= '0' && rest[0] <= '9')) return bad();
      index = 0;
      while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') {
        // Checked before the multiplication, which keeps index at 100009 or less and int from
        // overflowing.
        if (index > 10000) return bad();
        index = index * 10 + (rest[k++] - '0');
      }
      if (k < rest.size()) {
        if (rest.substr(k) != "*") return bad();
        extended = true;
      }
    }
    if (base.empty()) return bad();
    // emplace does not overwrite; false in second means that this index was already given.
    if (!split[base].emplace(index, Piece{std::move(val), extended}).second) return bad();
  }
  for (auto& [base, pieces] : split) {
    std::string joined, charset;
    int expect = 0;
    bool ok = true;
    for (auto& [index, piece] : pieces) {
      if (index != expect++) break;  // a gap ends the value
      if (piece.extended) {
        std::optional<std::string> d = decode2231(piece.value, index == 0, charset);
        if (!d) {
          ok = false;
          break;
        }
        joined += *d;
      } else {
        joined += piece.value;
      }
    }
    if (!ok) return bad();
    // Converts only after joining, so a character whose bytes are split between pieces stays
    // intact. Piece 0 decides, since it alone can name the charset.
    if (pieces.begin()->second.extended) joined = toUTF8(joined, charset);
    plain[base] = std::move(joined);  // the extended form wins over a plain one
  }
  // Parameters reach the result only here, once all of them have been read without error.
  r.media->params = std::move(plain);
  r.paramsOK = true;
  return r;
}

// ---- Transfer decodings ---------------------------------------------------------

std::optional<std::string> decodeBase64(std::string_view data) {
  static constexpr auto table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<signed char>(i);
      t['a' + i] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    return t;
  }();
  // White space is not skipped: a line break counts as a byte outside the alphabet, so callers
  // must remove it first. Empty input gives an empty string.
  if (data.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(data.size() / 4 * 3);
  for (size_t i = 0; i < data.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = data[i + k];
      if (c == '=') {
        // Padding only in the last group, as its last one or two characters.
        if (i + 4 != data.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // Refuses a character after "=" within the group, as in "YQ=j".
      if (pad > 0) return std::nullopt;
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    // Four values of 6 bits make 24 bits: "YWJj" is 24, 22, 9, 35, which gives 0x616263, or "abc".
    // Each "=" then takes one byte off the output.
    unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Cannot fail: what is not a valid escape stays in the text. Works line by line, because trailing
// white space and soft breaks depend on where a line ends.
std::string decodeQuotedPrintable(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    bool hasBreak = nl != std::string_view::npos;
    std::string_view line = data.substr(pos, (hasBreak ? nl : data.size()) - pos);
    pos = hasBreak ? nl + 1 : data.size();
    // Remembered so that the break is written back in the form it had.
    bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    // Trailing white space was added in transport (RFC 2045, rule 3).
    while (!line.empty() && isWSP(line.back())) line.remove_suffix(1);
    bool soft = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c != '=') {
        out.push_back(c);
        continue;
      }
      // White space is already stripped, so "soft= \r\n" counts as a soft break too.
      if (i + 1 == line.size()) {
        soft = true;  // a soft line break
        break;
      }
      int h = hexValue(line[i + 1]);
      // -1 when just one character follows the "=", which makes the escape invalid.
      int l = i + 2 < line.size() ? hexValue(line[i + 2]) : -1;
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
      } else {
        out.push_back('=');  // a stray "=" is kept as it stands
      }
    }
    if (hasBreak && !soft) out += crlf ? "\r\n" : "\n";
  }
  return out;
}

}  // namespace velmo::emails
