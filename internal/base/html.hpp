// Escaping text for HTML: the five characters that can end a text or an
// attribute value (& ' < > ") become references, so the result is safe in
// both places.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

inline void AppendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
}

inline std::string HTMLEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHTMLEscaped(out, s);
  return out;
}

}  // namespace velmo
