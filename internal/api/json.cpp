/*
 * Reads JSON by pulling values from a text and writes it by appending to a string, with a few
 * helpers built on both. Reader moves one position, pos_, through the input: callers peek at a
 * kind, consume the value, loop over containers with the Begin and Next calls, and call Finish to
 * refuse trailing bytes. Its errors gain their path from the inside out as they pass up through
 * the callers. Writer relies on calls arriving in document order. The NUL search reads into a flat
 * tree, and the merge goes through Boost.JSON and back out through Writer.
 */
#include "api/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace velmo::api::json {

// ---------------------------------------------------------------------------
// Errors

void ReadError::Prefix(std::string_view member) {
  // Called while an error passes outwards, so the outer name goes in front. An index attaches
  // without a dot: "items" before "[2].name" gives "items[2].name", while "user" before "name"
  // gives "user.name".
  if (path.empty())
    path = std::string(member);
  else if (path[0] == '[')
    path = std::string(member) + path;
  else
    path = std::string(member) + "." + path;
}

// Index 2 before "name" gives "[2].name", and before "[0]" gives "[2][0]".
void ReadError::PrefixIndex(std::size_t index) {
  std::string seg = "[" + std::to_string(index) + "]";
  if (path.empty())
    path = std::move(seg);
  else if (path[0] == '[')
    path = seg + path;
  else
    path = seg + "." + path;
}

std::string ReadError::Text() const {
  std::string t = "json: ";
  if (!path.empty()) t += path + ": ";
  t += what;
  if (kind == Kind::Syntax) t += " at offset " + std::to_string(offset);
  return t;
}

// The typed detail lets callers tell the two kinds apart: broken JSON keeps its offset, a value of
// the wrong type keeps its path.
velmo::Error ToError(const ReadError& e) {
  if (e.kind == ReadError::Kind::Syntax) return velmo::Error::WithDetail(e.Text(), SyntaxError{e.offset});
  return velmo::Error::WithDetail(e.Text(), TypeError{e.path});
}

namespace detail {
// Folds A to Z only; other bytes must match exactly. The size check comes first so that one index
// is valid in both texts.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace detail

// ---------------------------------------------------------------------------
// UTF-8

namespace {

// Skip refuses to open another container when this many are already open.
constexpr std::size_t kMaxDepth = 10000;
// Merged values are written recursively: their nesting is bounded lower.
constexpr std::size_t kMergeDepth = 64;

// Encodes one code point in one to four bytes, so 0xE9 becomes C3 A9. Surrogates must not get
// here; ScanString replaces unpaired ones before it calls.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// U+FFFD in UTF-8, put in place of bytes that aren't valid UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Keeps error texts printable ASCII: a newline shows as \x0a.
std::string Quote(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
    return fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  return std::string(1, c);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader

void Reader::SkipWs() {
  while (pos_ < in_.size() && IsWs(in_[pos_])) ++pos_;
}

// The offset is wherever pos_ stands, so a scan that looks ahead with its own index must move pos_
// to the offending byte first.
ReadError Reader::Syntax(std::string_view what) const {
  return ReadError{ReadError::Kind::Syntax, {}, std::string(what), pos_};
}

// Judges by the first byte only, so "tru" still peeks as True and is refused when it is read. It
// also leaves pos_ on that first byte, which the scanning methods rely on.
Kind Reader::Peek() {
  SkipWs();
  if (pos_ >= in_.size()) return Kind::End;
  switch (in_[pos_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't': return Kind::True;
    case 'f': return Kind::False;
    case 'n': return Kind::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Kind::Number;
    default: return Kind::Invalid;
  }
}

// Nothing is consumed. If no value starts here at all, the answer is a syntax error rather than a
// type error.
ReadError Reader::TypeMismatch(std::string_view want) {
  std::string got;
  switch (Peek()) {
    case Kind::Object: got = "object"; break;
    case Kind::Array: got = "array"; break;
    case Kind::String: got = "string"; break;
    case Kind::Number: got = "number"; break;
    case Kind::True:
    case Kind::False: got = "bool"; break;
    case Kind::Null: got = "null"; break;
    case Kind::End: return Syntax("unexpected end of JSON input");
    case Kind::Invalid: return Syntax("invalid character '" + Quote(in_[pos_]) + "' looking for beginning of value");
  }
  return ReadError{ReadError::Kind::Type, {}, "cannot read " + got + " as " + std::string(want), pos_};
}

ReadResult Reader::Literal(std::string_view word) {
  // substr stops at the end of the input, so a cut-off word compares unequal instead of being read
  // past the end.
  if (in_.substr(pos_, word.size()) != word) return std::unexpected(Syntax("invalid literal"));
  pos_ += word.size();
  return {};
}

// A false result consumes whitespace at most, so the caller can go on to read the value as another
// type.
bool Reader::ConsumeNull() {
  if (Peek() != Kind::Null || in_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

ReadResult Reader::Bool(bool& out) {
  switch (Peek()) {
    case Kind::True:
      if (auto s = Literal("true"); !s) return s;
      out = true;
      return {};
    case Kind::False:
      if (auto s = Literal("false"); !s) return s;
      out = false;
      return {};
    default:
      return std::unexpected(TypeMismatch("bool"));
  }
}

// Follows the JSON number grammar with a local index and moves pos_ only at the end or onto the
// byte that broke the rule.
ReadResult Reader::ScanNumber(std::string_view& out) {
  std::size_t start = pos_, i = pos_, n = in_.size();
  auto digit = [&](std::size_t k) { return k < n && in_[k] >= '0' && in_[k] <= '9'; };
  if (i < n && in_[i] == '-') ++i;
  if (!digit(i)) {
    pos_ = i;
    return std::unexpected(Syntax("invalid number"));
  }
  // A leading zero ends the whole part: "012" scans as 0 and leaves "12" for the caller's next
  // step to refuse.
  if (in_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && in_[i] == '.') {
    ++i;
    if (!digit(i)) {
      pos_ = i;
      return std::unexpected(Syntax("invalid number"));
    }
    while (digit(i)) ++i;
  }
  if (i < n && (in_[i] == 'e' || in_[i] == 'E')) {
    ++i;
    if (i < n && (in_[i] == '+' || in_[i] == '-')) ++i;
    if (!digit(i)) {
      pos_ = i;
      return std::unexpected(Syntax("invalid number"));
    }
    while (digit(i)) ++i;
  }
  pos_ = i;
  out = in_.substr(start, i - start);
  return {};
}

// Hands out the digits as written, as a view into the input, so no precision is lost before the
// caller converts them.
ReadResult Reader::NumberText(std::string_view& out) {
  if (Peek() != Kind::Number) return std::unexpected(TypeMismatch("number"));
  return ScanNumber(out);
}

ReadResult Reader::Double(double& out) {
  std::string_view text;
  if (auto s = NumberText(text); !s) return s;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The text already passed the grammar, so a failure here means a value such as 1e999 that a
  // double can't hold. That is a type error, not a syntax error.
  if (ec != std::errc() || p != text.data() + text.size())
    return std::unexpected(ReadError{ReadError::Kind::Type, {}, "number " + std::string(text) + " is out of range", pos_});
  return {};
}

// Scans the string at pos_ (an opening quote); decodes it into *out when
// out is given.
ReadResult Reader::ScanString(std::string* out) {
  ++pos_;  // opening quote
  const std::size_t n = in_.size();
  // Plain bytes are copied in whole stretches: flush appends everything from run up to a given
  // end, and run restarts after each escape or replaced byte.
  std::size_t run = pos_;  // start of bytes not yet copied
  auto flush = [&](std::size_t end) {
    if (out) out->append(in_.data() + run, end - run);
  };
  // Blocks of eight bytes are passed over while JsonSpecial8 reports nothing in them. The bound
  // keeps the look-ahead inside the input, and the last few bytes go one at a time.
  while (true) {
    while (pos_ + 8 <= n && !JsonSpecial8(in_.data() + pos_)) pos_ += 8;
    if (pos_ >= n) return std::unexpected(Syntax("unexpected end of JSON input"));
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      flush(pos_);
      ++pos_;
      return {};
    }
    if (c < 0x20) return std::unexpected(Syntax("invalid character in string literal"));
    if (c == '\\') {
      // The stretch before the backslash must be copied now, before the decoded character is
      // appended, or the order would change.
      flush(pos_);
      if (pos_ + 1 >= n) return std::unexpected(Syntax("unexpected end of JSON input"));
      char e = in_[pos_ + 1];
      pos_ += 2;
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        // Steps back one byte so that the offset points at the letter after the backslash.
        default: pos_ -= 1; return std::unexpected(Syntax("invalid escape in string literal"));
      }
      if (simple) {
        if (out) *out += simple;
        run = pos_;
        continue;
      }
      // Reads four hex digits without moving pos_, which lets the surrogate check look ahead.
      // "00e9" builds up as 0, 0, 14, 233.
      auto hex4 = [&](std::size_t at, std::uint32_t& v) {
        if (at + 4 > n) return false;
        v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          int h = Hex(in_[at + k]);
          if (h < 0) return false;
          v = v * 16 + std::uint32_t(h);
        }
        return true;
      };
      std::uint32_t cp;
      if (!hex4(pos_, cp)) return std::unexpected(Syntax("invalid \\u escape in string literal"));
      pos_ += 4;
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate pairs with a following \uDC00-\uDFFF.
        std::uint32_t lo;
        if (pos_ + 1 < n && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' && hex4(pos_ + 2, lo) && lo >= 0xDC00 &&
            lo < 0xE000) {
          // Six bytes are the backslash, the u and the four digits of the second half.
          pos_ += 6;
          // Each half carries ten bits: D83D gives 0x3D shifted to 0xF400, DE00 gives 0x200, and
          // with 0x10000 the sum is 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      if (out) AppendUtf8(*out, cp);
      run = pos_;
      continue;
    }
    if (c < 0x80) {
      ++pos_;
      continue;
    }
    std::size_t len = Utf8Len(in_, pos_);
    if (len == 0) {
      flush(pos_);
      if (out) out->append(kReplacement);
      // Moves on by a single byte, so the next one is judged afresh and may start a valid
      // sequence.
      ++pos_;
      run = pos_;
      continue;
    }
    pos_ += len;
  }
}

ReadResult Reader::String(std::string& out) {
  if (Peek() != Kind::String) return std::unexpected(TypeMismatch("string"));
  // Cleared only after the type check, so a mismatch leaves the caller's text alone. A syntax
  // error further on can leave part of the new text in it.
  out.clear();
  return ScanString(&out);
}

// Gives a view into the input when the string is plain ASCII without escapes, and otherwise
// decodes into scratch. The view is good only while the input and scratch both stay unchanged.
ReadResult Reader::StringView(std::string_view& out, std::string& scratch) {
  if (Peek() != Kind::String) return std::unexpected(TypeMismatch("string"));
  std::size_t start = pos_ + 1, i = start;
  while (i < in_.size()) {
    auto c = static_cast<unsigned char>(in_[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  if (i < in_.size() && in_[i] == '"') {
    out = in_.substr(start, i - start);
    pos_ = i + 1;
    return {};
  }
  // pos_ hasn't moved since the peek, so the full scan starts again from the opening quote.
  scratch.clear();
  if (auto s = ScanString(&scratch); !s) return s;
  out = scratch;
  return {};
}

ReadResult Reader::BeginObject() {
  if (Peek() != Kind::Object) return std::unexpected(TypeMismatch("object"));
  ++pos_;
  return {};
}

// Pass first as true for the first call after BeginObject and false after that. When more comes
// back true the reader stands behind the colon, and the caller must consume the value before
// calling again.
ReadResult Reader::NextMember(bool first, std::string_view& name, bool& more) {
  SkipWs();
  if (pos_ >= in_.size()) return std::unexpected(Syntax("unexpected end of JSON input"));
  // Checked before the comma, so "}" ends the object here, while "{"a":1,}" fails below because a
  // quote must follow a comma.
  if (in_[pos_] == '}') {
    ++pos_;
    more = false;
    return {};
  }
  if (!first) {
    if (in_[pos_] != ',') return std::unexpected(Syntax("invalid character after object member"));
    ++pos_;
    SkipWs();
  }
  if (pos_ >= in_.size() || in_[pos_] != '"')
    return std::unexpected(Syntax("invalid character looking for beginning of object key string"));
  // Plain names (no escapes, ASCII) are handed out in place.
  std::size_t start = pos_ + 1, i = start;
  while (i < in_.size() && in_[i] != '"' && in_[i] != '\\' && static_cast<unsigned char>(in_[i]) >= 0x20 &&
         static_cast<unsigned char>(in_[i]) < 0x80)
    ++i;
  if (i < in_.size() && in_[i] == '"') {
    name = in_.substr(start, i - start);
    pos_ = i + 1;
  } else {
    // key_ is shared by the whole reader, so the next name that needs decoding, even in a nested
    // object, overwrites this one. Copy the name to keep it.
    key_.clear();
    if (auto s = ScanString(&key_); !s) return s;
    name = key_;
  }
  SkipWs();
  if (pos_ >= in_.size() || in_[pos_] != ':') return std::unexpected(Syntax("invalid character after object key"));
  ++pos_;
  more = true;
  return {};
}

ReadResult Reader::BeginArray() {
  if (Peek() != Kind::Array) return std::unexpected(TypeMismatch("array"));
  ++pos_;
  return {};
}

// A trailing comma passes here with more set to true; the caller's read of the element then meets
// "]" and fails.
ReadResult Reader::NextElement(bool first, bool& more) {
  SkipWs();
  if (pos_ >= in_.size()) return std::unexpected(Syntax("unexpected end of JSON input"));
  if (in_[pos_] == ']') {
    ++pos_;
    more = false;
    return {};
  }
  if (!first) {
    if (in_[pos_] != ',') return std::unexpected(Syntax("invalid character after array element"));
    ++pos_;
  }
  more = true;
  return {};
}

// Checks and steps over one value of any kind without recursion, so deep input can't exhaust the
// call stack. The raw view runs from the value's first byte to its last, with inner whitespace
// kept.
ReadResult Reader::Skip(std::string_view* raw) {
  SkipWs();
  const std::size_t start = pos_;
  // Closing characters of the open containers; deep nesting moves to the heap.
  struct Stack {
    char small[64];
    std::string big;
    std::size_t n = 0;
    bool empty() const { return n == 0; }
    std::size_t size() const { return n; }
    // Up to 64 open containers live in the small array; beyond that, big holds the entire stack,
    // not just the overflow.
    char back() const { return n <= sizeof small ? small[n - 1] : big.back(); }
    void push_back(char c) {
      if (n < sizeof small) {
        small[n++] = c;
        return;
      }
      // Copies the first 64 entries on the 65th push. The small array stays as it was, so it is
      // valid again once the depth falls back to 64.
      if (n == sizeof small) big.assign(small, sizeof small);
      big.push_back(c);
      ++n;
    }
    void pop_back() {
      if (n > sizeof small) big.pop_back();
      --n;
    }
  } stack;
  // Handles scalars only; the loop below opens objects and arrays itself.
  auto value = [&]() -> ReadResult {
    switch (Peek()) {
      case Kind::String: return ScanString(nullptr);
      case Kind::Number: {
        std::string_view t;
        return ScanNumber(t);
      }
      case Kind::True: return Literal("true");
      case Kind::False: return Literal("false");
      case Kind::Null: return Literal("null");
      case Kind::End: return std::unexpected(Syntax("unexpected end of JSON input"));
      default:
        return std::unexpected(Syntax("invalid character '" + Quote(in_[pos_]) + "' looking for beginning of value"));
    }
  };
  auto key = [&]() -> ReadResult {
    SkipWs();
    if (pos_ >= in_.size() || in_[pos_] != '"')
      return std::unexpected(Syntax("invalid character looking for beginning of object key string"));
    if (auto s = ScanString(nullptr); !s) return s;
    SkipWs();
    if (pos_ >= in_.size() || in_[pos_] != ':') return std::unexpected(Syntax("invalid character after object key"));
    ++pos_;
    return {};
  };
  for (;;) {
    // A value.
    Kind k = Peek();
    if (k == Kind::Object || k == Kind::Array) {
      if (stack.size() >= kMaxDepth) return std::unexpected(Syntax("exceeded max depth"));
      ++pos_;
      SkipWs();
      char close = k == Kind::Object ? '}' : ']';
      // An empty container is complete at once and never goes on the stack. Past this point a
      // value must follow, which is why "[1,]" is refused.
      if (pos_ < in_.size() && in_[pos_] == close) {
        ++pos_;
      } else {
        stack.push_back(close);
        // Only an object reads a name and colon before its first value.
        if (close == '}') {
          if (auto s = key(); !s) return s;
        }
        continue;
      }
    } else if (auto s = value(); !s) {
      return s;
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      // An empty stack means that the value just finished was the outermost one.
      if (stack.empty()) {
        if (raw) *raw = in_.substr(start, pos_ - start);
        return {};
      }
      SkipWs();
      if (pos_ >= in_.size()) return std::unexpected(Syntax("unexpected end of JSON input"));
      char c = in_[pos_];
      // Only the closer of the innermost container fits, so "[1}" falls through to the error
      // below.
      if (c == stack.back()) {
        ++pos_;
        stack.pop_back();
        continue;
      }
      if (c != ',') return std::unexpected(Syntax("invalid character '" + Quote(c) + "' after value"));
      ++pos_;
      if (stack.back() == '}') {
        if (auto s = key(); !s) return s;
      }
      // Leaves the inner loop, so the outer one reads the value that must follow the comma.
      break;
    }
  }
}

ReadResult Reader::Finish() {
  SkipWs();
  if (pos_ != in_.size())
    return std::unexpected(Syntax("invalid character '" + Quote(in_[pos_]) + "' after top-level value"));
  return {};
}

// ---------------------------------------------------------------------------
// Writer

bool Valid(std::string_view raw) {
  // True for exactly one value with nothing but whitespace around it.
  Reader r(raw);
  return r.Skip() && r.Finish();
}

bool AppendCompact(std::string& out, std::string_view raw) {
  // Checking first means that nothing is appended for bad input and that the loop can count on
  // every string being closed.
  if (!Valid(raw)) return false;
  std::size_t i = 0, n = raw.size();
  // Dropping whitespace can't make the text longer, so this room is enough.
  out.reserve(out.size() + n);
  while (i < n) {
    char c = raw[i];
    if (IsWs(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      out += c;
      ++i;
      continue;
    }
    // Strings are copied whole, inner spaces and escapes included. A backslash also steps over the
    // character behind it, so \" doesn't end the string.
    std::size_t j = i + 1;
    while (j < n && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
    out.append(raw.data() + i, j + 1 - i);
    i = j + 1;
  }
  return true;
}

void Writer::Null() {
  Sep();
  out_ += "null";
}

void Writer::Bool(bool b) {
  Sep();
  out_ += b ? "true" : "false";
}

void Writer::Int(std::int64_t v) {
  Sep();
  // The longest 64-bit values take 20 characters, sign included, so to_chars can't run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Uint(std::uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::Double(double v) {
  if (!std::isfinite(v)) {
    // JSON has no form for NaN or infinity. The null keeps the text well formed, and the recorded
    // failure tells the caller not to use it.
    Fail(velmo::Error::New(fmt::format("json: unsupported value: {}", v)));
    Null();
    return;
  }
  Sep();
  char buf[64];
  double a = std::fabs(v);
  // Shortest round-trip digits; exponent form outside [1e-6, 1e21) with
  // the exponent's leading zero dropped ("1e-7"), as JavaScript writes it.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    // Four characters from the "e" on means "e-07" or the like, which loses its zero; "e-10" has
    // none to lose. Positive exponents start at 21 here and need no change.
    if (e != std::string::npos && s.size() - e == 4 && s[e + 1] == '-' && s[e + 2] == '0') s.erase(e + 2, 1);
    out_ += s;
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out_.append(buf, r.ptr);
  }
}

void Writer::String(std::string_view s) {
  Sep();
  AppendJsonString(out_, s);
}

// Copies given JSON without its whitespace after checking it; empty text stands for null. Broken
// text is also written as null, with the failure recorded.
void Writer::Raw(std::string_view json) {
  Sep();
  if (json.empty()) {
    out_ += "null";
    return;
  }
  std::size_t mark = out_.size();
  if (!AppendCompact(out_, json)) {
    out_.resize(mark);
    out_ += "null";
    Fail(velmo::Error::New("json: raw value is not valid JSON"));
  }
}

// Copies the text unchecked, so the caller must pass exactly one valid value: a mistake here sets
// no failure.
void Writer::Verbatim(std::string_view json) {
  Sep();
  out_ += json;
}

void Writer::BeginObject() {
  // Comes before the bracket, while first_ still describes the enclosing container.
  Sep();
  out_ += '{';
  first_ = true;
}

void Writer::EndObject() {
  out_ += '}';
  // The closed object now counts as an item of its parent, which therefore is no longer empty.
  // This is how one flag serves every level without a stack.
  first_ = false;
  after_key_ = false;
}

void Writer::BeginArray() {
  Sep();
  out_ += '[';
  first_ = true;
}

void Writer::EndArray() {
  out_ += ']';
  first_ = false;
  after_key_ = false;
}

void Writer::Key(std::string_view name) {
  Sep();
  AppendJsonString(out_, name);
  out_ += ':';
  after_key_ = true;
}

// Skips the escaping that Key does, so the name must hold no quotes, backslashes or control
// characters.
void Writer::KeyLiteral(std::string_view name) {
  Sep();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  after_key_ = true;
}

// Returns the text of one top-level member. Null input, a missing member and a null member all
// give empty text, and the rest of the input is still checked to the end.
Result<std::string> ReadMemberText(std::string_view raw, std::string_view name) {
  Reader r(raw);
  std::string out;
  auto s = [&]() -> ReadResult {
    if (r.ConsumeNull()) return r.Finish();
    if (auto st = r.BeginObject(); !st) return st;
    for (bool first = true;; first = false) {
      std::string_view key;
      bool more = false;
      if (auto st = r.NextMember(first, key, more); !st) return st;
      if (!more) break;
      if (key == name || detail::EqualFoldASCII(key, name)) {
        // A null leaves an earlier value standing: {"a":"x","A":null} gives "x" for "a". A later
        // string replaces it.
        if (r.ConsumeNull()) continue;
        if (auto st = r.String(out); !st) {
          // The path shows the name that was asked for, not the spelling found in the input.
          st.error().Prefix(name);
          return st;
        }
      } else if (auto st = r.Skip(); !st) {
        return st;
      }
    }
    return r.Finish();
  }();
  if (!s) return velmo::Fail(ToError(s.error()));
  return out;
}

// ---------------------------------------------------------------------------
// NUL search: the value is read once into a flat tree, then walked depth
// first with object members in sorted order, both without recursion.

namespace {

// One value of the tree. Children are held as positions in the shared vector, because pointers
// would break when it grows.
struct Node {
  std::string name;            // member name ("" for array elements)
  std::size_t index = 0;       // position among the parent's children
  bool object = false;         // an object (else an array or a scalar)
  bool nul = false;            // a text holding NUL
  std::vector<std::size_t> children;
};

// Fills nodes with the root at 0 and returns false for text that isn't one valid JSON value.
// Containers still being read are kept on a stack of their own instead of the call stack.
bool BuildTree(std::string_view raw, std::vector<Node>& nodes) {
  Reader r(raw);
  nodes.clear();
  nodes.emplace_back();
  struct Open {
    std::size_t node;
    bool first;
    std::size_t count = 0;  // children read so far
  };
  std::vector<Open> open;
  std::string text;
  // Reads the value at the reader into node n; containers are opened.
  auto value = [&](std::size_t n) -> bool {
    switch (r.Peek()) {
      case Kind::Object:
        nodes[n].object = true;
        open.push_back({n, true, 0});
        return bool(r.BeginObject());
      case Kind::Array:
        open.push_back({n, true, 0});
        return bool(r.BeginArray());
      case Kind::String:
        if (!r.String(text)) return false;
        nodes[n].nul = text.find('\0') != std::string::npos;
        return true;
      default:
        return bool(r.Skip());
    }
  };
  if (!value(0)) return false;
  while (!open.empty()) {
    Open& o = open.back();
    // Copied out of the entry, since reading a nested container pushes onto open and can move its
    // storage.
    std::size_t parent = o.node;
    bool first = o.first;
    o.first = false;
    std::size_t index = o.count;
    bool more = false;
    Node child;
    if (nodes[parent].object) {
      std::string_view name;
      if (!r.NextMember(first, name, more)) return false;
      // Must be a copy: the view may point into the reader's key buffer, which a later name
      // overwrites.
      child.name = std::string(name);
    } else if (!r.NextElement(first, more)) {
      return false;
    }
    if (!more) {
      open.pop_back();
      continue;
    }
    ++open.back().count;
    // Plain array elements are skipped without a node (object members
    // all get one: a later member of the same name replaces an earlier).
    if (!nodes[parent].object) {
      Kind k = r.Peek();
      if (k == Kind::String) {
        if (!r.String(text)) return false;
        if (text.find('\0') == std::string::npos) continue;
        child.index = index;
        child.nul = true;
        nodes[parent].children.push_back(nodes.size());
        nodes.push_back(std::move(child));
        continue;
      }
      if (k != Kind::Object && k != Kind::Array) {
        if (!r.Skip()) return false;
        continue;
      }
    }
    std::size_t id = nodes.size();
    child.index = index;
    // The node has to be in the vector before value runs, because value marks nodes[id].
    nodes.push_back(std::move(child));
    nodes[parent].children.push_back(id);
    if (!value(id)) return false;
  }
  return bool(r.Finish());
}

}  // namespace

// Finds the first text or member name that holds a NUL and returns its path, with the given path
// in front. Text that can't be parsed gives no path, the same as text without a NUL.
std::optional<std::string> NulPath(std::string_view raw, const std::string& path) {
  std::vector<Node> nodes;
  if (!BuildTree(raw, nodes)) return std::nullopt;
  // Object members in sorted order, the last of equal names only.
  for (auto& n : nodes) {
    if (!n.object) continue;
    // The sort must be stable: among equal names the input order remains, so the last of them is
    // the one that came last in the text.
    std::stable_sort(n.children.begin(), n.children.end(),
                     [&](std::size_t a, std::size_t b) { return nodes[a].name < nodes[b].name; });
    std::vector<std::size_t> unique;
    for (std::size_t i = 0; i < n.children.size(); ++i)
      if (i + 1 == n.children.size() || nodes[n.children[i + 1]].name != nodes[n.children[i]].name)
        unique.push_back(n.children[i]);
    n.children = std::move(unique);
  }
  // One path text grows and shrinks with the stack of open containers.
  struct Frame {
    std::size_t node;
    std::size_t path_len;  // the length of `cur` that is this container's path
    std::size_t next = 0;
  };
  if (nodes[0].nul) return path;
  std::string cur = path;
  std::vector<Frame> stack{{0, cur.size(), 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Node& n = nodes[top.node];
    // Cuts off what the previous child added, back to this container's own path.
    cur.resize(top.path_len);
    if (top.next == n.children.size()) {
      stack.pop_back();
      continue;
    }
    // Advanced before the push below, which can move the stack and leave top dangling.
    std::size_t id = n.children[top.next++];
    const Node& c = nodes[id];
    // A name holding NUL can't go into the path itself, so the enclosing object's path is given.
    if (n.object && c.name.find('\0') != std::string::npos) return cur;
    if (n.object)
      cur += "." + c.name;
    else
      cur += fmt::format("[{}]", c.index);
    if (c.nul) return cur;
    if (!c.children.empty()) stack.push_back({id, cur.size(), 0});
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Object merge, on Boost.JSON's values.

namespace {

namespace bj = boost::json;

Result<bj::value> ParseValue(std::string_view text) {
  bj::parse_options opt;
  // Bytes that aren't valid UTF-8 would otherwise make the parse fail.
  opt.allow_invalid_utf8 = true;
  // Needed because MergeInto and WriteValue call themselves once per level.
  opt.max_depth = kMergeDepth;
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(text.data(), text.size()), ec, {}, opt);
  if (ec) return velmo::Fail(velmo::Error::New("json: " + ec.message()));
  return v;
}

// Merges objects member by member and replaces everything else whole, arrays included. A null in
// the patch is stored and doesn't remove the member: {"a":{"x":1,"y":2}} with {"a":{"y":null}}
// gives {"a":{"x":1,"y":null}}.
void MergeInto(bj::value& data, const bj::value& patch) {
  if (!data.is_object() || !patch.is_object()) {
    data = patch;
    return;
  }
  auto& d = data.get_object();
  for (const auto& [k, v] : patch.get_object()) {
    auto it = d.find(k);
    if (it == d.end())
      d.emplace(k, v);
    else
      MergeInto(it->value(), v);
  }
}

void WriteValue(Writer& w, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: w.Null(); break;
    case bj::kind::bool_: w.Bool(v.get_bool()); break;
    // Integers keep their own kinds, so large ones aren't rounded by passing through a double.
    case bj::kind::int64: w.Int(v.get_int64()); break;
    case bj::kind::uint64: w.Uint(v.get_uint64()); break;
    case bj::kind::double_: w.Double(v.get_double()); break;
    case bj::kind::string: w.String(std::string_view(v.get_string().data(), v.get_string().size())); break;
    case bj::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteValue(w, e);
      w.EndArray();
      break;
    case bj::kind::object: {
      std::vector<const bj::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      // Sorting by name makes the output independent of the order in which members were parsed or
      // merged in.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (auto* kv : members) {
        w.Key(std::string_view(kv->key().data(), kv->key().size()));
        WriteValue(w, kv->value());
      }
      w.EndObject();
      break;
    }
  }
}

}  // namespace

// Empty text on either side counts as an empty object, so an empty patch returns the data
// rewritten in compact form with sorted members. A patch that isn't an object replaces the data
// whole.
Result<RawJSON> MergeObjects(std::string_view data, std::string_view patch) {
  auto d = TRY(ParseValue(data.empty() ? std::string_view("{}") : data));
  auto p = TRY(ParseValue(patch.empty() ? std::string_view("{}") : patch));
  MergeInto(d, p);
  RawJSON out;
  Writer w(out.text);
  WriteValue(w, d);
  // A failure recorded on the way, such as a number that isn't finite, is returned instead of a
  // text with null in its place.
  if (w.failed()) return velmo::Fail(*w.error());
  return out;
}

}  // namespace velmo::api::json
