/*
 * Appends markup to one growing string, passing each value through the escaper for its place:
 * EscapeText for content, EscapeAttr for attribute values, EscapeScriptJSON for script data. The
 * public builder methods return the object itself so that calls chain, and the caller pairs Open
 * with Close.
 */
#include "web/html.hpp"

#include "base/html.hpp"

namespace velmo::web {

void EscapeText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
}

void EscapeAttr(std::string& out, std::string_view value) { AppendHTMLEscaped(out, value); }

void EscapeScriptJSON(std::string& out, std::string_view json) {
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    switch (c) {
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two of the three bytes; the loop's own step passes the third.
      i += 2;
      continue;
    }
    out += c;
  }
}

Html& Html::Doctype() {
  out_ += "<!DOCTYPE html>\n";
  return *this;
}

void Html::Attrs(std::initializer_list<Attr> attrs) {
  for (const Attr& a : attrs) {
    if (!a.present) continue;
    out_ += ' ';
    out_ += a.name;
    out_ += "=\"";
    EscapeAttr(out_, a.value);
    out_ += '"';
  }
}

Html& Html::Open(std::string_view tag, std::initializer_list<Attr> attrs) {
  out_ += '<';
  out_ += tag;
  Attrs(attrs);
  out_ += '>';
  return *this;
}

Html& Html::Close(std::string_view tag) {
  out_ += "</";
  out_ += tag;
  out_ += '>';
  return *this;
}

// Writes the same as Open; the caller just adds no Close.
Html& Html::Void(std::string_view tag, std::initializer_list<Attr> attrs) { return Open(tag, attrs); }

Html& Html::Text(std::string_view text) {
  EscapeText(out_, text);
  return *this;
}

Html& Html::Element(std::string_view tag, std::initializer_list<Attr> attrs, std::string_view text) {
  return Open(tag, attrs).Text(text).Close(tag);
}

Html& Html::JSONScript(std::initializer_list<Attr> attrs, std::string_view json) {
  Open("script", attrs);
  EscapeScriptJSON(out_, json);
  return Close("script");
}

}  // namespace velmo::web
