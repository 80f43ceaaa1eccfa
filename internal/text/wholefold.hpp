// The comparison form the plain way: the whole text through utf8proc in one
// pass. Fold folds stretch by stretch and must give exactly this for every
// input (stored search keys and queries both come from it); the tests and
// the fold fuzz target hold it to that.
#pragma once

#include <utf8proc.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.hpp"

namespace velmo::text {

inline std::string referenceFold(std::string_view s) {
  // Valid UTF-8 without NUL.
  std::string clean;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t c = 0;
    const auto n = utf8proc_iterate(bytes + i, utf8proc_ssize_t(s.size() - i), &c);
    if (n <= 0) {
      ++i;
      continue;
    }
    if (c != 0) clean.append(s.substr(i, std::size_t(n)));
    i += std::size_t(n);
  }

  // NFKD, without combining diacritical marks, composed again (NFC).
  const auto opts = utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE);
  const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(clean.data());
  std::vector<utf8proc_int32_t> buf(clean.size() + 16);
  auto n = utf8proc_decompose(in, utf8proc_ssize_t(clean.size()), buf.data(), utf8proc_ssize_t(buf.size()), opts);
  if (n > utf8proc_ssize_t(buf.size())) {
    buf.resize(std::size_t(n));
    n = utf8proc_decompose(in, utf8proc_ssize_t(clean.size()), buf.data(), utf8proc_ssize_t(buf.size()), opts);
  }
  if (n < 0) return Squish(clean);
  buf.resize(std::size_t(n));
  std::erase_if(buf, [](utf8proc_int32_t r) { return r >= 0x300 && r <= 0x36F; });
  n = utf8proc_normalize_utf32(buf.data(), utf8proc_ssize_t(buf.size()),
                               utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n >= 0) buf.resize(std::size_t(n));

  // Lower case, a few letters spelt out, white space squished.
  std::string out;
  for (utf8proc_int32_t r : buf) {
    const utf8proc_int32_t lower = utf8proc_tolower(r);
    switch (lower) {
      case U'ß': out += "ss"; break;
      case U'æ': out += "ae"; break;
      case U'œ': out += "oe"; break;
      case U'ø': out += "o"; break;
      case U'ł': out += "l"; break;
      case U'đ': out += "d"; break;
      case U'þ': out += "th"; break;
      case U'ð': out += "d"; break;
      case U'ı': out += "i"; break;
      default: {
        utf8proc_uint8_t enc[4];
        out.append(reinterpret_cast<const char*>(enc), std::size_t(utf8proc_encode_char(lower, enc)));
      }
    }
  }
  return Squish(out);
}

}  // namespace velmo::text
