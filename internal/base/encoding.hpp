// Small text encodings used across the server.
#pragma once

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

}  // namespace velmo
