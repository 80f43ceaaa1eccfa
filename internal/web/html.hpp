// A small HTML writer that escapes every value for the place it goes: text
// content, a double-quoted attribute value, or JSON inside a script element.
// Tag and attribute names are the caller's constants and are written as they
// stand.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmo::web {

// One attribute; an attribute whose `present` is false is left out.
struct Attr {
  std::string_view name;
  std::string_view value;
  bool present = true;
};

// An attribute that is written only when its value is not empty.
inline Attr OptionalAttr(std::string_view name, std::string_view value) {
  return {name, value, !value.empty()};
}

class Html {
 public:
  Html& Doctype();
  Html& Open(std::string_view tag, std::initializer_list<Attr> attrs = {});
  Html& Close(std::string_view tag);
  // A void element (meta, link): no content, no closing tag.
  Html& Void(std::string_view tag, std::initializer_list<Attr> attrs = {});
  Html& Text(std::string_view text);
  // An element holding only text.
  Html& Element(std::string_view tag, std::initializer_list<Attr> attrs, std::string_view text);
  // A script element holding a JSON document. "<", ">", "&", U+2028 and
  // U+2029 are written as JSON escapes, so the element cannot end early and
  // the document reads the same.
  Html& JSONScript(std::initializer_list<Attr> attrs, std::string_view json);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void Attrs(std::initializer_list<Attr> attrs);
  std::string out_;
};

// Text escaped for element content.
void EscapeText(std::string& out, std::string_view text);
// Text escaped for a double-quoted attribute value.
void EscapeAttr(std::string& out, std::string_view value);
// JSON text made safe inside a script element (see JSONScript).
void EscapeScriptJSON(std::string& out, std::string_view json);

}  // namespace velmo::web
