// Small text encodings used across the server.
#pragma once

#include <cstddef>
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
