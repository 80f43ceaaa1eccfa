// Small text encodings used across the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// Base64url without padding ("-" and "_", no "=").
std::string Base64URL(std::string_view bytes);
// Reads unpadded (or padded) base64url; none on any other character.
std::optional<std::string> DecodeBase64URL(std::string_view text);
// Standard base64 with padding.
std::string Base64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);
// Lower-case hexadecimal.
std::string Hex(std::string_view bytes);
// The length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), or 0
// when the bytes there are not one: overlong forms, surrogates and values
// past U+10FFFF are not. Puts its code point in *cp when given.
std::size_t Utf8Len(std::string_view s, std::size_t i, char32_t* cp = nullptr);

// True when one of the 8 bytes at p is a control, a quote, a backslash or
// beyond ASCII (may also be true for a plain byte after such a one): a
// JSON string copies eight bytes at a time while this is false.
inline bool JsonSpecial8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t k01 = 0x0101010101010101ull, k80 = 0x8080808080808080ull;
  auto zero = [](std::uint64_t v) { return (v - k01) & ~v & k80; };
  return ((w & k80) | ((w - 0x20 * k01) & ~w & k80) | zero(w ^ ('"' * k01)) | zero(w ^ ('\\' * k01))) != 0;
}

// Writes `s` as a JSON string literal (quotes included) onto `out`: controls,
// quote and backslash escaped, U+2028 and U+2029 escaped so the text can sit
// in a script, and each byte of invalid UTF-8 written as \ufffd.
void AppendJsonString(std::string& out, std::string_view s);

// A text in double quotes with special characters escaped, as the messages
// quote names and values ("unknown command \"Run\"").
std::string QuoteText(std::string_view s);

// The number of characters of UTF-8 text: its bytes that begin one.
inline std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first n characters of UTF-8 text, or all of it when it is shorter.
inline std::string_view FirstRunes(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) return s.substr(0, i);
  return s;
}

}  // namespace velmo
