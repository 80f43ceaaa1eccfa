/*
 * Turns bytes into base64, hex or JSON string text, and reads base64 back. Both base64 forms share
 * one encoder and one decoder, told apart by the alphabet passed in and, when encoding, by
 * padding. The JSON writer walks its input once, copying plain stretches whole and using the UTF-8
 * check to tell valid sequences from stray bytes. Nothing is kept between calls.
 */
#include "base/encoding.hpp"

#include <array>

#include "base/log.hpp"

namespace velmo {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A tail of one byte gives two characters and a tail of two gives three, before padding: "M"
// (0x4D) becomes the values 19 and 16, so "TQ==" padded and "TQ" without.
std::string Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = std::uint8_t(in[i]) << 16 | std::uint8_t(in[i + 1]) << 8 | std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint8_t(in[i]) << 16 | (rest > 1 ? std::uint8_t(in[i + 1]) << 8 : 0);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest > 1) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Gathers 6 bits per character in acc and takes a byte out whenever 8 are there. Older bits may
// shift off the top of acc, as at most its low 12 are read. "TQ" leaves four zero bits and gives
// "M"; "TR" leaves 0001 and is refused.
std::optional<std::string> Decode(std::string_view in, std::string_view alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t k = 0; k < alphabet.size(); ++k) table[std::uint8_t(alphabet[k])] = int(k);
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One character beyond the groups of four holds 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = table[std::uint8_t(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so each text has one reading.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64URL(std::string_view bytes) { return Encode(bytes, kURL, false); }
std::optional<std::string> DecodeBase64URL(std::string_view text) { return Decode(text, kURL); }
std::string Base64(std::string_view bytes) { return Encode(bytes, kStd, true); }
std::optional<std::string> DecodeBase64(std::string_view text) { return Decode(text, kStd); }

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Needs i < s.size(), since the first byte is read unchecked. *cp is set only on success.
std::size_t Utf8Len(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  char32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first so that b(1) isn't read past the end. E2 80 A8 passes, and v goes
  // from 2 to 0x80 to 0x2028.
  if (s.size() - i < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = v << 6 | (b(k) & 0x3F);
  }
  if (cp) *cp = v;
  return n;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes a string cannot copy as they are: controls, quote, backslash and
// the bytes of multi-byte UTF-8 sequences.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[std::size_t(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

}  // namespace

// s must not view out's own buffer, which the reserve may move. run marks the first byte not yet
// copied: an escape flushes up to itself and moves run past it, while valid text just lets the
// stretch grow.
void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const std::size_t n = s.size();
  std::size_t run = 0;
  auto flush = [&](std::size_t end) { out.append(s.data() + run, end - run); };
  for (std::size_t i = 0; i < n;) {
    // Eight plain bytes at a time: none a control, quote, backslash or
    // beyond ASCII.
    while (i + 8 <= n && !JsonSpecial8(s.data() + i)) i += 8;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    // Reached for a plain byte that shares its block with a special one, or in a tail under eight
    // bytes.
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      run = ++i;
      continue;
    }
    std::size_t len = Utf8Len(s, i);
    if (len == 0) {
      flush(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  flush(n);
  out += '"';
}


std::string QuoteText(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

}  // namespace velmo
