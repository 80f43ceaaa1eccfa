// Reading bodies in stored form without parsing them.
//
// In stored form every "<" starts a tag (text and attribute values escape
// theirs), every element but br and hr has its end tag, text holds no
// reference but "&amp;", "&lt;", "&gt;" and "&nbsp;", and an attachment
// element is always written by Attachment::HTML: its name, its attributes
// in a fixed order with escaped values in double quotes, and its end tag at
// once. So the attachment elements are found by scanning for "<velmo-",
// each is read and checked to be written exactly as its attachment writes
// itself, and a body where that holds is read as the parse would read it.
//
// Bind rewrites the attachments and copies everything between them. What
// the sanitiser's first pass would do differently around a replaced
// element is done here too: a pre element whose content comes to begin
// with a line feed gets one more, and output that a parse would change (a
// kept attachment that does not read back as itself, text with a carriage
// return) gets the sanitiser's settling repeats.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "notebody/internal.hpp"
#include "notebody/notebody.hpp"

namespace velmo::notebody {
namespace {

constexpr std::string_view kPrefix = "<velmo-";

// Appends what the reference (or the lone "&") at s[i] stands for and
// answers where the text goes on: the stored form writes no other.
std::size_t appendReference(std::string& out, std::string_view s, std::size_t i) {
  static constexpr std::pair<std::string_view, std::string_view> kRefs[] = {
      {"&quot;", "\""}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&nbsp;", "\xC2\xA0"}};
  for (auto [ref, ch] : kRefs) {
    if (s.substr(i).starts_with(ref)) {
      out += ch;
      return i + ref.size();
    }
  }
  out += '&';
  return i + 1;
}

// An attribute value as stored, unescaped.
std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    std::size_t amp = std::min(v.find('&', i), v.size());
    out.append(v.substr(i, amp - i));
    i = amp < v.size() ? appendReference(out, v, amp) : amp;
  }
  return out;
}

// Reads the attachment element starting at `at`; none when what is there
// is not an attachment element in stored form.
std::optional<StoredElement> readElement(std::string_view s, std::size_t at) {
  std::size_t i = at + 1;
  std::size_t nameEnd = s.find_first_of(" >", i);
  if (nameEnd == std::string_view::npos) return std::nullopt;
  std::string_view name = s.substr(i, nameEnd - i);
  std::vector<std::pair<std::string_view, std::string>> attrs;
  i = nameEnd;
  while (i < s.size() && s[i] == ' ') {
    std::size_t eq = s.find("=\"", i + 1);
    if (eq == std::string_view::npos) return std::nullopt;
    std::size_t close = s.find('"', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    attrs.emplace_back(s.substr(i + 1, eq - i - 1), unescape(s.substr(eq + 2, close - eq - 2)));
    i = close + 1;
  }
  if (i >= s.size() || s[i] != '>') return std::nullopt;
  ++i;
  std::string endTag = "</" + std::string(name) + ">";
  if (s.substr(i, endTag.size()) != endTag) return std::nullopt;
  i += endTag.size();
  auto a = readAttachmentNamed(name, [&](std::string_view key) -> std::optional<std::string_view> {
    for (const auto& [k, v] : attrs)
      if (k == key) return std::string_view(v);
    return std::nullopt;
  });
  // Only the form Attachment::HTML writes is stored form.
  if (!a || a->HTML() != s.substr(at, i - at)) return std::nullopt;
  return StoredElement{at, i, std::move(*a)};
}

}  // namespace

namespace {

bool nameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The end of the tag of a kept element starting at `at` ("<name
// key=\"value\"...>" or "</name>"), and its name; none for anything else.
std::optional<std::pair<std::size_t, std::string_view>> keptTag(std::string_view s, std::size_t at) {
  std::size_t i = at + 1;
  bool end = i < s.size() && s[i] == '/';
  if (end) ++i;
  std::size_t start = i;
  while (i < s.size() && nameChar(s[i])) ++i;
  std::string_view name = s.substr(start, i - start);
  if (!isAllowedElement(name)) return std::nullopt;
  while (!end && i < s.size() && s[i] == ' ') {
    std::size_t eq = s.find("=\"", i + 1);
    if (eq == std::string_view::npos || eq == i + 1) return std::nullopt;
    std::size_t close = s.find('"', eq + 2);
    if (close == std::string_view::npos) return std::nullopt;
    i = close + 1;
  }
  if (i >= s.size() || s[i] != '>') return std::nullopt;
  return std::pair{i + 1, name};
}

}  // namespace

std::optional<StoredLayout> storedLayout(std::string_view s) {
  if (s.find('\r') != std::string_view::npos) return std::nullopt;
  StoredLayout l;
  for (std::size_t lt = s.find('<'); lt != std::string_view::npos; lt = s.find('<', lt)) {
    if (s.substr(lt).starts_with(kPrefix)) {
      auto f = readElement(s, lt);
      if (!f) return std::nullopt;
      lt = f->end;
      l.elements.push_back(std::move(*f));
      continue;
    }
    auto tag = keptTag(s, lt);
    if (!tag) return std::nullopt;
    if (tag->second == "pre" && s[lt + 1] != '/') l.preContent.push_back(tag->first);
    lt = tag->first;
  }
  return l;
}

namespace {

bool spacedElement(std::string_view name) {
  static constexpr std::string_view kNames[] = {"p",   "li", "blockquote", "pre", "figure", "div",
                                                "br",  "h1", "h2",         "h3",  "h4",     "h5", "h6"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

}  // namespace

std::string storedFlatText(std::string_view s, const StoredLayout& l, std::string_view label, std::size_t stop,
                           bool* whole) {
  std::string out;
  out.reserve(std::min(s.size(), stop));
  auto element = l.elements.begin();
  std::size_t i = 0;
  bool cut = false;  // a tag never closed: the rest is not read
  // Each step appends whole characters, so the text stops between two; the
  // squished start is then the start of the squished whole.
  for (; i < s.size() && out.size() < stop;) {
    char c = s[i];
    if (c == '&') {
      i = appendReference(out, s, i);
      continue;
    }
    if (c != '<') {
      std::size_t next = s.find_first_of("<&", i);
      if (next == std::string_view::npos) next = s.size();
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    if (element != l.elements.end() && element->at == i) {
      out += label;
      i = element->end;
      ++element;
      continue;
    }
    std::size_t gt = s.find('>', i);
    if (gt == std::string_view::npos) {
      cut = true;
      break;
    }
    bool end = s[i + 1] == '/';
    std::string_view tag = s.substr(i + (end ? 2 : 1), gt - i - (end ? 2 : 1));
    std::string_view name = tag.substr(0, tag.find(' '));
    // A space follows the content of a block, and stands for a line break.
    if ((end || name == "br") && spacedElement(name)) out += ' ';
    i = gt + 1;
    // The parser drops a line feed right after a pre start tag.
    if (!end && name == "pre" && i < s.size() && s[i] == '\n') ++i;
  }
  if (whole) *whole = cut || i >= s.size();
  return squish(out);
}

namespace {

bool isOneOf(std::string_view name, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), name) != set.end();
}
bool isHeadingName(std::string_view n) { return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6'; }

// Text or an attribute value as stored, unescaped onto out; false for a
// reference the stored form does not write (the parser might read it
// otherwise).
bool unescapeStrict(std::string& out, std::string_view v) {
  for (std::size_t i = 0; i < v.size();) {
    std::size_t amp = std::min(v.find('&', i), v.size());
    out.append(v.substr(i, amp - i));
    if (amp == v.size()) break;
    std::size_t semi = v.find(';', amp);
    if (semi == std::string_view::npos) return false;
    std::string_view ref = v.substr(amp, semi + 1 - amp);
    if (ref != "&amp;" && ref != "&lt;" && ref != "&gt;" && ref != "&quot;" && ref != "&nbsp;") return false;
    i = appendReference(out, v, amp);
  }
  return true;
}

}  // namespace

namespace {

// Whether the parser reads every character of s as it is: valid UTF-8 with
// no NUL, carriage return or character its input decoder replaces.
bool readAsWritten(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f') || c == 0x7F) return false;
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = Utf8Len(s, i, &cp);
    if (n == 0 || cp <= 0x9F || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
    i += n;
  }
  return true;
}

// The tag at s[i], a "<": whether it is an end tag, its name (lower-case
// letters, digits and hyphens, as the stored form writes names), and where
// what follows the name starts.
struct tagStart {
  bool end;
  std::string_view name;
  std::size_t after;
};
tagStart tagAt(std::string_view s, std::size_t i) {
  bool end = i + 1 < s.size() && s[i + 1] == '/';
  std::size_t j = i + (end ? 2 : 1), start = j;
  while (j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= '0' && s[j] <= '9') || s[j] == '-')) ++j;
  return {end, s.substr(start, j - start), j};
}

// The elements a body in stored form holds open, as the tree builder
// would hold them, and the start tags it would rearrange there: a block or
// a new item inside an open p, li, dd or dt, a heading right inside a
// heading, a link inside a link.
struct storedNesting {
  std::vector<std::string_view> names;
  int openP = 0, openA = 0;

  bool rearranges(std::string_view name) const {
    bool closesP = isOneOf(name, {"address", "blockquote", "div", "dl", "figcaption", "figure", "ol", "p", "ul",
                                  "pre", "hr", "li", "dd", "dt"}) ||
                   isHeadingName(name);
    if (closesP && openP > 0) return true;
    if (isHeadingName(name) && !names.empty() && isHeadingName(names.back())) return true;
    if (name == "a" && openA > 0) return true;
    if (name == "li") return inItem(true);
    if (name == "dd" || name == "dt") return inItem(false);
    return false;
  }
  void push(std::string_view name) {
    names.push_back(name);
    if (name == "p") ++openP;
    if (name == "a") ++openA;
  }
  // Closes the innermost element, when its end tag is name's.
  bool pop(std::string_view name) {
    if (names.empty() || names.back() != name) return false;
    if (name == "p") --openP;
    if (name == "a") --openA;
    names.pop_back();
    return true;
  }

 private:
  // Whether an li (or a dd or dt) is open within the nearest list or item scope.
  bool inItem(bool li) const {
    for (std::size_t k = names.size(); k-- > 0;) {
      std::string_view n = names[k];
      if (li ? n == "li" : (n == "dd" || n == "dt")) return true;
      if (isOneOf(n, {"blockquote", "dd", "dl", "dt", "figcaption", "figure", "ol", "pre", "ul", "li"}) ||
          isHeadingName(n)) {
        return false;
      }
    }
    return false;
  }
};

}  // namespace

std::optional<Fragment> storedFragment(std::string_view s) {
  if (!readAsWritten(s)) return std::nullopt;
  Fragment f;
  // The open elements, as the parser would hold them.
  std::vector<Node*> open{f.Root()};
  storedNesting nesting;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '<') {
      std::size_t lt = std::min(s.find('<', i), s.size());
      std::string text;
      if (!unescapeStrict(text, s.substr(i, lt - i))) return std::nullopt;
      open.back()->AppendChild(f.NewText(std::move(text)));
      i = lt;
      continue;
    }
    auto [end, name, j] = tagAt(s, i);
    bool attachment = name.starts_with("velmo-");
    if (!attachment && !isAllowedElement(name)) return std::nullopt;
    if (end) {
      if (j >= s.size() || s[j] != '>' || !nesting.pop(name)) return std::nullopt;
      open.pop_back();
      i = j + 1;
      continue;
    }
    if (attachment) {
      std::optional<StoredElement> e = readElement(s, i);
      if (!e) return std::nullopt;
    }
    std::vector<Attribute> attrs;
    while (j < s.size() && s[j] == ' ') {
      std::size_t k = j + 1;
      while (k < s.size() && ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= '0' && s[k] <= '9') || s[k] == '-')) ++k;
      if (k == j + 1 || s.substr(k, 2) != "=\"") return std::nullopt;
      std::size_t close = s.find('"', k + 2);
      if (close == std::string_view::npos) return std::nullopt;
      Attribute a{{}, std::string(s.substr(j + 1, k - j - 1)), {}};
      if (!unescapeStrict(a.Val, s.substr(k + 2, close - k - 2))) return std::nullopt;
      for (const Attribute& b : attrs)
        if (b.Key == a.Key) return std::nullopt;
      attrs.push_back(std::move(a));
      j = close + 1;
    }
    if (j >= s.size() || s[j] != '>') return std::nullopt;
    i = j + 1;
    if (!attachment && nesting.rearranges(name)) return std::nullopt;
    // Void and attachment elements too are on the parser's stack a moment.
    if (static_cast<int>(open.size()) + 1 > kMaxOpenElements) return std::nullopt;
    Node* n = f.NewElement(std::string(name), std::move(attrs));
    open.back()->AppendChild(n);
    if (attachment) {
      i += name.size() + 3;  // its end tag, read with it
      continue;
    }
    if (name == "br" || name == "hr") continue;
    open.push_back(n);
    nesting.push(name);
    // The parser drops a line feed right after a pre start tag.
    if (name == "pre" && i < s.size() && s[i] == '\n') ++i;
  }
  if (open.size() != 1) return std::nullopt;
  return f;
}

namespace {

// Whether text between two tags (or, with `value`, an attribute value) is
// written as the sanitiser writes it: "&" only in "&amp;", "&lt;", "&gt;",
// "&nbsp;" (and "&quot;" in a value), no ">" (nor "<" in a value) and no
// no-break space of its own.
bool escapedAsWritten(std::string_view t, bool value) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '>' || (value && c == '<')) return false;
    if (c == '\xC2' && i + 1 < t.size() && t[i + 1] == '\xA0') return false;
    if (c == '&') {
      std::string_view rest = t.substr(i);
      if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;") &&
          !rest.starts_with("&nbsp;") && !(value && rest.starts_with("&quot;")))
        return false;
    }
  }
  return true;
}

}  // namespace

bool sanitizesToItself(std::string_view s) {
  if (!readAsWritten(s)) return false;
  storedNesting nesting;
  std::vector<bool> checklists;  // of each open element: a ul whose class holds the word checklist
  std::string value;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '<') {
      std::size_t lt = std::min(s.find('<', i), s.size());
      if (!escapedAsWritten(s.substr(i, lt - i), false)) return false;
      i = lt;
      continue;
    }
    auto [end, name, j] = tagAt(s, i);
    if (!end && name.starts_with("velmo-")) {
      // Written exactly as its attachment writes itself, so read back as itself.
      std::optional<StoredElement> e = readElement(s, i);
      if (!e) return false;
      i = e->end;
      continue;
    }
    if (!isAllowedElement(name)) return false;
    if (end) {
      if (j >= s.size() || s[j] != '>' || !nesting.pop(name)) return false;
      checklists.pop_back();
      i = j + 1;
      continue;
    }
    // Allowed elements nested deeper are unwrapped.
    if (nesting.names.size() >= 128) return false;
    const bool item = name == "li" && !checklists.empty() && checklists.back();
    bool checklist = false;
    std::size_t attrs = 0;
    std::string_view keys[12];
    while (j < s.size() && s[j] == ' ') {
      std::size_t k = j + 1;
      while (k < s.size() && ((s[k] >= 'a' && s[k] <= 'z') || s[k] == '-')) ++k;
      if (k == j + 1 || s.substr(k, 2) != "=\"") return false;
      std::size_t close = s.find('"', k + 2);
      if (close == std::string_view::npos) return false;
      std::string_view key = s.substr(j + 1, k - j - 1), raw = s.substr(k + 2, close - k - 2);
      if (!isAllowedAttribute(key) || !escapedAsWritten(raw, true)) return false;
      for (std::size_t a = 0; a < attrs; ++a)
        if (keys[a] == key) return false;
      if (attrs == std::size(keys)) return false;  // more than the allowed names: some name twice
      keys[attrs++] = key;
      if (key == "aria-checked" && !item) return false;
      if (key == "role" && (!item || raw != "checkbox")) return false;
      if (key == "href" || key == "cite") {
        value.clear();
        if (!unescapeStrict(value, raw) || !safeURL(value)) return false;
      }
      if (key == "class" && name == "ul") {
        value.clear();
        if (!unescapeStrict(value, raw)) return false;
        checklist = hasWord(value, "checklist");
      }
      j = close + 1;
    }
    if (j >= s.size() || s[j] != '>') return false;
    i = j + 1;
    if (nesting.rearranges(name)) return false;
    if (name == "br" || name == "hr") continue;
    nesting.push(name);
    checklists.push_back(checklist);
    // The parser drops a line feed right after a pre start tag, and the
    // sanitiser writes one more before content that begins with one.
    if (name == "pre" && i < s.size() && s[i] == '\n' && (i + 1 >= s.size() || s[i + 1] != '\n')) return false;
  }
  return nesting.names.empty();
}

bool ShowsText(std::string_view s) {
  auto l = storedLayout(s);
  if (!l) return hasNonSpace(BodyText(s, {}));
  // Text shows wherever it stands, and so do the marks of list items,
  // quotes, captions and callouts, a mention (as a deleted person) and an
  // image's caption.
  auto element = l->elements.begin();
  std::string text;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '<') {
      std::size_t lt = std::min(s.find('<', i), s.size());
      text.clear();
      for (std::size_t k = i; k < lt;) {
        std::size_t amp = std::min(s.find('&', k), lt);
        text.append(s.substr(k, amp - k));
        k = amp < lt ? appendReference(text, s.substr(0, lt), amp) : amp;
      }
      if (hasNonSpace(text)) return true;
      i = lt;
      continue;
    }
    if (element != l->elements.end() && element->at == i) {
      const Attachment& a = element->attachment;
      if (a.Kind == Kind::Mention || (a.Kind == Kind::Image && hasNonSpace(a.Caption))) return true;
      i = element->end;
      ++element;
      continue;
    }
    std::size_t gt = s.find('>', i);
    if (gt == std::string_view::npos) break;
    std::string_view tag = s.substr(i + 1, gt - i - 1);
    std::string_view name = tag.substr(0, tag.find(' '));
    if (name == "li" || name == "blockquote" || name == "figcaption") return true;
    if (name == "div") {
      // A callout: the word "callout" in its class.
      std::size_t cls = tag.find(" class=\"");
      if (cls != std::string_view::npos) {
        std::string_view v = tag.substr(cls + 8, tag.find('"', cls + 8) - cls - 8);
        for (std::size_t k = 0; k < v.size();) {
          std::size_t e = std::min(v.find_first_of(" \t\n\f", k), v.size());
          if (v.substr(k, e - k) == "callout") return true;
          k = e + 1;
        }
      }
    }
    i = gt + 1;
  }
  return false;
}

namespace {

// The fallback for bodies not in stored form.
Result<Bound> rewritten(std::string_view body, const Callback& fn) {
  Bound b;
  b.body = TRY(Rewrite(body, fn));
  b.attachments = Attachments(b.body);
  return b;
}

}  // namespace

Result<Bound> Bind(std::string_view s, const Callback& fn) {
  auto l = storedLayout(s);
  if (!l) return rewritten(s, fn);
  if (l->elements.empty()) return Bound{std::string(s), {}};

  Bound b;
  b.body.reserve(s.size());
  bool settled = true;
  // The output position of a pre's content start that replacements have
  // left empty so far, when the output ends there.
  std::size_t emptyPre = std::string::npos;
  std::size_t from = 0;
  auto nextPre = l->preContent.begin();
  auto copy = [&](std::size_t to) {
    if (from == to) return;
    if (emptyPre == b.body.size() && s[from] == '\n') b.body += '\n';
    emptyPre = std::string::npos;
    while (nextPre != l->preContent.end() && *nextPre < to) ++nextPre;
    b.body.append(s.substr(from, to - from));
    if (nextPre != l->preContent.end() && *nextPre == to) emptyPre = b.body.size();
  };
  for (const StoredElement& f : l->elements) {
    copy(f.at);
    from = f.end;
    Replacement r = fn(f.attachment);
    if (r.keep) {
      settled = settled && readsBack(*r.keep);
      b.body += r.keep->HTML();
      b.attachments.push_back(std::move(*r.keep));
      emptyPre = std::string::npos;
    } else if (!r.text.empty()) {
      settled = settled && r.text.find('\r') == std::string::npos;
      if (emptyPre == b.body.size() && r.text.front() == '\n') b.body += '\n';
      appendText(b.body, r.text);
      emptyPre = std::string::npos;
    }
  }
  copy(s.size());
  if (!settled) {
    settle(b.body);
    b.attachments = Attachments(b.body);
  }
  return b;
}

}  // namespace velmo::notebody
