/*
 * Cleans an HTML fragment by parsing it with gumbo and walking the tree with a Sanitizer, which
 * writes kept elements, unwraps others, flattens tables into paragraphs and puts each readable
 * attachment element to a callback. Parse, Rewrite and Description go through sanitize, which
 * repeats the pass over its own output unless the first pass found that output settled. Checklist
 * changes and the served form take a single pass through onePass. Parse and Attachments first try
 * a shortcut for bodies already in stored form. Each pass has its own Sanitizer, and what threads
 * share is constant tables and objects built on first use.
 */
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <utility>

#include "base/encoding.hpp"
#include "notebody/internal.hpp"
#include "notebody/notebody.hpp"
#include "text/text.hpp"

namespace velmo::notebody {
namespace {

using Set = std::unordered_set<std::string_view>;

// Elements written with their tags. A name found neither here nor in droppedElements, and not
// handled as a table or attachment, is unwrapped: its tags vanish and its children are written
// into the parent.
const Set& allowedElements() {
  static const Set s = {"a", "abbr", "acronym", "address", "b", "big", "blockquote", "br", "cite",
                        "code", "dd", "del", "dfn", "div", "dl", "dt", "em", "figcaption",
                        "figure", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i", "ins", "kbd",
                        "li", "mark", "ol", "p", "pre", "s", "samp", "small", "span", "strong",
                        "sub", "sup", "time", "tt", "ul", "var"};
  return s;
}

// Elements that vanish with all they contain, so that the text of a script or style does not
// surface as text of the body.
const Set& droppedElements() {
  static const Set s = {"script", "style", "template", "noscript", "noembed", "noframes", "iframe",
                        "frame", "frameset", "object", "embed", "applet", "param", "video",
                        "audio", "source", "track", "img", "image", "picture", "canvas", "map",
                        "area", "svg", "math", "head", "title", "meta", "link", "base"};
  return s;
}

// Being listed is necessary but not sufficient: keepAttr sets further conditions for aria-checked,
// role, href and cite.
const Set& allowedAttributes() {
  static const Set s = {"abbr", "aria-checked", "cite", "class", "data-language", "datetime",
                        "href", "lang", "role", "start", "title", "value"};
  return s;
}

// Written in lower case, since safeURL lowers a scheme before it looks here.
const Set& allowedSchemes() {
  static const Set s = {"afs", "aim", "callto", "ed2k", "fax", "ftp", "gopher", "http", "https",
                        "irc", "line", "mailto", "modem", "news", "nntp", "rsync", "rtsp", "sftp",
                        "sms", "ssh", "tag", "tel", "telnet", "urn", "webcal", "xmpp"};
  return s;
}

const std::string kUnreadable =
    "has an attachment the API can't read; use person-id, tag-id, tag-name, project-id or "
    "signed-id";
// Also the end of ErrNestedTooDeeply's message, so a change of wording shows in both places.
const std::string kTooDeep = "has markup nested too deeply";

// The characters a scheme may hold after its first, which safeURL separately requires to be a
// letter.
bool isSchemeChar(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// 26 characters from a lower-case alphabet of 32 (ten digits and 22 letters). At five bits each
// they could hold 130 bits; a first character of at most 7 keeps the value within 128. Upper-case
// forms are refused, and the length test comes first so that id[0] exists.
bool wellFormedID(std::string_view id) {
  if (id.size() != 26 || id[0] < '0' || id[0] > '7') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u');
  });
}


// One checklist change carried through a pass: index is the item wanted, seen the number of items
// met so far, checked the state to write.
struct Tick {
  int index = 0;
  int seen = 0;
  bool checked = false;
};

}  // namespace

// Whether an address is relative or has an allowed scheme. "/a:b" passes because it does not begin
// with a letter, and "a/b:c" because the scan stops at the slash before any colon. The answer
// concerns the value only; the caller writes it as it was.
bool safeURL(std::string_view value) {
  std::string v;
  v.reserve(value.size());
  // Browsers ignore tabs and line breaks inside an address, so they go before the scheme is read:
  // "java", a line feed and "script:x" is judged as "javascript:x" and refused.
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') v.push_back(c);
  }
  // Leading spaces and control characters are ignored by browsers too; left in, they would make an
  // address with a scheme look relative.
  size_t i = 0;
  while (i < v.size() && static_cast<unsigned char>(v[i]) <= 0x20) ++i;
  std::string_view rest = std::string_view(v).substr(i);
  if (rest.empty() || !isLetter(rest[0])) return true;
  size_t n = 0;
  while (n < rest.size() && isSchemeChar(rest[n])) ++n;
  if (n == rest.size() || rest[n] != ':') return true;
  std::string scheme(rest.substr(0, n));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return allowedSchemes().contains(scheme);
}

// Decodes the UTF-8 character at i, which must be below s.size(). Malformed input gives U+FFFD
// with length 1, so a caller steps one byte and tries again; a real U+FFFD in the text has length
// 3, which is how appendEscaped tells the two apart.
Rune decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // Bytes 0x80 to 0xC1 cannot begin a character: they are continuation bytes or the leads of
  // overlong two-byte forms.
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0xFF >> 4, or 0x0F.
  char32_t cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, UTF-16 surrogates and values past U+10FFFF. Two-byte forms need no
  // test here because leads below 0xC2 are already out.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return {0xFFFD, 1};
  }
  return {cp, len};
}

// The inverse of decodeRune for a valid code point; validity is the caller's to ensure. U+00A0,
// for example, takes the second branch and becomes the bytes C2 A0.
void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Escapes text or, with attr, an attribute value. The angle brackets are escaped in attributes as
// well, so a literal one in the output comes from a tag the callers wrote, and a value can never
// look like an attachment element. NUL is dropped and malformed UTF-8 is replaced.
void appendEscaped(std::string& out, std::string_view s, bool attr) {
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need nothing.
    size_t j = i;
    while (j < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[j]);
      if (c >= 0x80 || c == 0 || c == '&' || c == '<' || c == '>' || (attr && c == '"')) break;
      ++j;
    }
    out.append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    char c = s[i];
    switch (c) {
      case '\0': ++i; continue;
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      // Reached only for attributes: in text the run above does not stop at a quote.
      case '"': out += "&quot;"; ++i; continue;
      default: break;
    }
    Rune r = decodeRune(s, i);
    if (r.cp == 0xA0) {
      out += "&nbsp;";
    } else if (r.cp == 0xFFFD && r.len == 1) {
      // Each malformed byte becomes one replacement character, so the output is valid UTF-8
      // whatever came in. A real U+FFFD is copied by the branch below.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
}

}  // namespace

void appendText(std::string& out, std::string_view s) { appendEscaped(out, s, false); }

// Only the value is escaped; the key is written as it stands and must be a plain attribute name.
void appendAttr(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  out += key;
  out += "=\"";
  appendEscaped(out, value, true);
  out += '"';
}

std::string squish(std::string_view s) { return text::Squish(s); }
bool hasNonSpace(std::string_view s) { return !text::Squish(s).empty(); }
bool isDroppedElement(std::string_view name) { return droppedElements().contains(name); }
bool isAllowedElement(std::string_view name) { return allowedElements().contains(name); }
bool isAllowedAttribute(std::string_view name) { return allowedAttributes().contains(name); }

// Matches whole words between HTML white space, with case: "checklist" is found in "a checklist b"
// but not in "checklists". An empty word is never found.
bool hasWord(std::string_view s, std::string_view word) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i && s.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

std::string_view ElementName(Kind k) {
  switch (k) {
    case Kind::Mention: return "velmo-mention";
    case Kind::Tag:
    // Both tag kinds share one element name; the reader tells them apart by whether a well-formed
    // tag-id is present.
    case Kind::TagName: return "velmo-tag";
    case Kind::Project: return "velmo-project";
    case Kind::Image: return "velmo-image";
  }
  return "";
}

bool isAttachmentElement(const Node* n) {
  return n->Is("velmo-mention") || n->Is("velmo-tag") || n->Is("velmo-project") ||
         n->Is("velmo-image");
}

namespace {

// The attachment table's reading rules over an element's name and a lookup
// of its attributes without namespace (the first of a name wins).
template <class Get>
std::optional<Attachment> readAttachmentWith(std::string_view name, Get get) {
  Attachment a;
  if (name == "velmo-mention") {
    std::optional<std::string_view> id = get("person-id");
    // Without a well-formed id the element is unreadable, whatever its other attributes say.
    if (!id || !wellFormedID(*id)) return std::nullopt;
    a.Kind = Kind::Mention;
    a.ID = *id;
    if (std::optional<std::string_view> alias = get("alias")) {
      a.Alias = squish(*alias);
      // An alias over 50 characters is cleared while the mention itself stays readable.
      if (RuneCount(a.Alias) > 50) a.Alias.clear();
    }
    return a;
  }
  if (name == "velmo-tag") {
    std::optional<std::string_view> id = get("tag-id");
    // A missing or malformed tag-id is not an error yet: reading goes on to tag-name, and the
    // element is unreadable only when that is absent too.
    if (id && wellFormedID(*id)) {
      a.Kind = Kind::Tag;
      a.ID = *id;
      return a;
    }
    std::optional<std::string_view> tagName = get("tag-name");
    if (!tagName) return std::nullopt;
    a.Kind = Kind::TagName;
    a.TagName = *tagName;
    return a;
  }
  if (name == "velmo-project") {
    std::optional<std::string_view> id = get("project-id");
    if (!id || !wellFormedID(*id)) return std::nullopt;
    a.Kind = Kind::Project;
    a.ID = *id;
    return a;
  }
  if (name == "velmo-image") {
    std::optional<std::string_view> sid = get("signed-id");
    if (!sid) return std::nullopt;
    a.Kind = Kind::Image;
    // The signed id is taken as it is, even when empty; nothing here checks that it names an
    // image.
    a.SignedID = *sid;
    if (std::optional<std::string_view> caption = get("caption")) a.Caption = *caption;
    return a;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Attachment> readAttachmentNamed(std::string_view name, const AttributeLookup& get) {
  return readAttachmentWith(name, get);
}

// Reads a Node by the same rules the Sanitizer applies to gumbo's elements, so both trees agree on
// which attachments are readable. The lookup hands out views into the node; the attachment copies
// what it keeps.
std::optional<Attachment> readAttachment(const Node* n) {
  return readAttachmentWith(n->Data, [n](std::string_view key) -> std::optional<std::string_view> {
    if (const std::string* v = n->Get(key)) return std::string_view(*v);
    return std::nullopt;
  });
}

// Writes the one fixed layout of the stored form. Bind relies on attachment elements being written
// this way, so a change of attribute order or spacing here would part new bodies from those
// already stored. An empty alias and a blank caption are left out.
std::string Attachment::HTML() const {
  std::string out;
  std::string_view name = ElementName(Kind);
  out += '<';
  out += name;
  switch (Kind) {
    case Kind::Mention:
      appendAttr(out, "person-id", ID);
      if (!Alias.empty()) appendAttr(out, "alias", Alias);
      break;
    case Kind::Tag: appendAttr(out, "tag-id", ID); break;
    case Kind::TagName: appendAttr(out, "tag-name", TagName); break;
    case Kind::Project: appendAttr(out, "project-id", ID); break;
    case Kind::Image:
      appendAttr(out, "signed-id", SignedID);
      if (hasNonSpace(Caption)) appendAttr(out, "caption", Caption);
      break;
  }
  out += "></";
  out += name;
  out += '>';
  return out;
}

// Writes the served form, which carries addresses and sizes the stored form does not have. The
// caption comes from the attachment in the body, the rest but the signed id from this record.
void ImageInfo::appendHTML(std::string& out, const Attachment& a) const {
  out += "<velmo-image";
  appendAttr(out, "content-type", ContentType);
  appendAttr(out, "signed-id", a.SignedID);
  appendAttr(out, "url", URL);
  if (!PreviewURL.empty()) appendAttr(out, "preview-url", PreviewURL);
  appendAttr(out, "filename", Filename);
  appendAttr(out, "filesize", std::to_string(Filesize));
  // Width and height are written together or not at all; zero or a negative number counts as
  // unknown.
  if (Width > 0 && Height > 0) {
    appendAttr(out, "width", std::to_string(Width));
    appendAttr(out, "height", std::to_string(Height));
  }
  if (hasNonSpace(a.Caption)) appendAttr(out, "caption", a.Caption);
  out += "></velmo-image>";
}

Replacement Keep(const Attachment& a) { return Replacement{a, {}}; }

// Joins the text below n in document order. An explicit stack replaces recursion so that depth
// does not use the call stack, and children are pushed last to first so that the first is popped
// first.
std::string textContent(const Node* n) {
  std::string out;
  std::vector<const Node*> stack;
  for (const Node* c = n->LastChild; c != nullptr; c = c->PrevSibling) stack.push_back(c);
  while (!stack.empty()) {
    const Node* c = stack.back();
    stack.pop_back();
    if (c->Type == NodeType::Text) {
      out += c->Data;
    } else if (c->IsElement() && !c->Foreign() && !isDroppedElement(c->Data)) {
      for (const Node* k = c->LastChild; k != nullptr; k = k->PrevSibling) stack.push_back(k);
    }
  }
  return out;
}

namespace {

// ---------------------------------------------------------------- the pass

// What the pass needs to know of an element name, looked up once per tag.
enum : std::uint16_t {
  // The properties are bits of one 16-bit word and all sixteen are taken; another one needs a
  // wider type here, in TagInfo and in the functions that pass them.
  kAllowed = 1 << 0,
  kDropped = 1 << 1,
  kAttachmentName = 1 << 2,
  kClosesP = 1 << 3,    // its start tag closes an open p
  kHeading = 1 << 4,
  kItemStop = 1 << 5,   // an open li, dd or dt beyond it stays open at a new item
  kFormattingA = 1 << 6,
  kListItem = 1 << 7,   // li
  kDefItem = 1 << 8,    // dd, dt
  kP = 1 << 9,
  kUl = 1 << 10,
  kPre = 1 << 11,
  kVoid = 1 << 12,      // br, hr
  kTable = 1 << 13,
  kFigure = 1 << 14,
  kCell = 1 << 15,      // td, th
};

// Costs several set lookups and comparisons, which is why knownTags holds the result for each tag
// gumbo knows; unknown names are worked out at each meeting.
std::uint16_t propsOf(std::string_view name) {
  std::uint16_t p = 0;
  if (allowedElements().contains(name)) p |= kAllowed;
  if (droppedElements().contains(name)) p |= kDropped;
  if (name == "velmo-mention" || name == "velmo-tag" || name == "velmo-project" || name == "velmo-image") p |= kAttachmentName;
  static const Set closesP = {"address", "blockquote", "div", "dl", "figcaption", "figure", "ol", "p", "ul", "h1", "h2",
                              "h3", "h4", "h5", "h6", "pre", "hr", "li", "dd", "dt"};
  // address, div and p are absent on purpose: the HTML tree builder looks past those three when it
  // searches for an open item to close.
  static const Set itemStop = {"blockquote", "dd", "dl", "dt", "figcaption", "figure", "h1", "h2", "h3",
                               "h4", "h5", "h6", "ol", "pre", "ul", "li"};
  if (closesP.contains(name)) p |= kClosesP;
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') p |= kHeading;
  if (itemStop.contains(name)) p |= kItemStop;
  if (name == "a") p |= kFormattingA;
  if (name == "li") p |= kListItem;
  if (name == "dd" || name == "dt") p |= kDefItem;
  if (name == "p") p |= kP;
  if (name == "ul") p |= kUl;
  if (name == "pre") p |= kPre;
  if (name == "br" || name == "hr") p |= kVoid;
  if (name == "table") p |= kTable;
  if (name == "figure") p |= kFigure;
  if (name == "td" || name == "th") p |= kCell;
  return p;
}

struct TagInfo {
  std::string_view name;
  std::uint16_t props = 0;
};

// The names and properties of gumbo's known tags, indexed by GumboTag.
const std::vector<TagInfo>& knownTags() {
  // Built on first use and constant afterwards; C++ makes that initialisation happen once even
  // when threads race for it.
  static const std::vector<TagInfo> t = [] {
    std::vector<TagInfo> v(GUMBO_TAG_UNKNOWN);
    for (int i = 0; i < GUMBO_TAG_UNKNOWN; ++i) {
      std::string_view name = gumbo_normalized_tagname(static_cast<GumboTag>(i));
      v[std::size_t(i)] = {name, propsOf(name)};
    }
    return v;
  }();
  return t;
}

bool isElementNode(const GumboNode* g) { return g->type == GUMBO_NODE_ELEMENT || g->type == GUMBO_NODE_TEMPLATE; }
bool isTextNode(const GumboNode* g) {
  return g->type == GUMBO_NODE_TEXT || g->type == GUMBO_NODE_WHITESPACE || g->type == GUMBO_NODE_CDATA;
}
// Reads the element half of gumbo's union, so the node must have passed isElementNode first.
bool isHTML(const GumboNode* g) { return g->v.element.tag_namespace == GUMBO_NAMESPACE_HTML; }

// An element's lower-case name and properties; `buf` holds the name of a
// tag gumbo does not know.
TagInfo tagInfo(const GumboNode* g, std::string& buf) {
  // For an unknown tag the returned name is a view of buf and lasts only until buf is used again.
  const GumboElement& e = g->v.element;
  if (e.tag != GUMBO_TAG_UNKNOWN && e.tag < GUMBO_TAG_UNKNOWN) return knownTags()[e.tag];
  // Gumbo keeps an unknown tag's name only as a piece of the source text, so the parsed text must
  // still exist here. The piece is narrowed from the whole tag to its name, then lowered:
  // "Velmo-Tag" gives "velmo-tag".
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  buf.assign(piece.data != nullptr ? piece.data : "", piece.length);
  for (char& ch : buf) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return {buf, propsOf(buf)};
}

// The value of the element's first attribute without namespace of that name.
std::optional<std::string_view> gumboAttr(const GumboNode* g, std::string_view key) {
  // The returned view points into the gumbo tree and is valid no longer than the tree.
  const GumboVector& attrs = g->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && key == a->name) return std::string_view(a->value);
  }
  return std::nullopt;
}

bool isChecklistUl(const GumboNode* g) {
  if (g == nullptr || !isElementNode(g) || !isHTML(g) || g->v.element.tag != GUMBO_TAG_UL) return false;
  std::optional<std::string_view> cls = gumboAttr(g, "class");
  return cls && hasWord(*cls, "checklist");
}

// Judges an item by its parent in the source tree. The output may nest it elsewhere, a difference
// checkStart looks for.
bool isChecklistItemG(const GumboNode* g) {
  return isElementNode(g) && isHTML(g) && g->v.element.tag == GUMBO_TAG_LI && isChecklistUl(g->parent);
}

const GumboVector& childrenOf(const GumboNode* g) { return g->v.element.children; }

// The text of every descendant in document order, not descending into
// foreign or dropped elements.
std::string textContentG(const GumboNode* n) {
  std::string out, buf;
  std::vector<const GumboNode*> stack;
  auto pushChildren = [&](const GumboNode* p) {
    const GumboVector& ch = childrenOf(p);
    // Counts down from length - 1 to 0 with an unsigned index; an empty vector runs no step.
    for (unsigned i = ch.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(ch.data[i]));
  };
  pushChildren(n);
  while (!stack.empty()) {
    const GumboNode* c = stack.back();
    stack.pop_back();
    if (isTextNode(c)) {
      out += c->v.text.text;
    } else if (isElementNode(c) && isHTML(c) && !(tagInfo(c, buf).props & kDropped)) {
      pushChildren(c);
    }
  }
  return out;
}

// The HTML elements below n, in document order, that have a property;
// nested tables are not descended into.
std::vector<const GumboNode*> descendantsG(const GumboNode* n, std::uint16_t match) {
  std::vector<const GumboNode*> found, stack;
  std::string buf;
  auto pushChildren = [&](const GumboNode* p) {
    const GumboVector& ch = childrenOf(p);
    for (unsigned i = ch.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(ch.data[i]));
  };
  pushChildren(n);
  while (!stack.empty()) {
    const GumboNode* c = stack.back();
    stack.pop_back();
    if (!isElementNode(c)) continue;
    // A foreign element has no properties, so it never matches, but its children are still
    // searched.
    std::uint16_t props = isHTML(c) ? tagInfo(c, buf).props : 0;
    if (props & match) {
      found.push_back(c);
      // A match is not searched further, so a result never lies inside another.
      continue;
    }
    // The cells of a nested table belong to it; their text still reaches the outer row, because
    // textContentG of the outer cell descends into that table.
    if (props & kTable) continue;
    pushChildren(c);
  }
  return found;
}

}  // namespace

// A callback may answer any attachment, so its fields are held against the reading rules: an id
// that would be refused, an alias that would be squished or cleared, or a NUL that escaping drops
// means the written element would read differently.
bool readsBack(const Attachment& a) {
  auto plain = [](std::string_view s) { return s.find('\0') == std::string_view::npos; };
  if (!plain(a.ID) || !plain(a.Alias) || !plain(a.TagName) || !plain(a.SignedID) || !plain(a.Caption)) return false;
  switch (a.Kind) {
    case Kind::Mention:
      return wellFormedID(a.ID) && (a.Alias.empty() || (squish(a.Alias) == a.Alias && RuneCount(a.Alias) <= 50));
    case Kind::Tag:
    case Kind::Project: return wellFormedID(a.ID);
    case Kind::TagName:
    case Kind::Image: return true;
  }
  return false;
}

namespace {

// Whether parsing `s` again would change a character of it: a carriage
// return becomes a line feed (every other character but NUL is kept).
bool changesOnReparse(std::string_view s) { return s.find('\r') != std::string_view::npos; }

// One pass over gumbo's tree, writing the stored form. Besides the output
// it tells whether the output is settled: whether parsing it again would
// build exactly the tree it was written from, so that a second pass would
// reproduce it byte for byte. It is settled unless it holds markup that the
// tree builder rearranges (a block or a new list item inside an open p, li,
// dd or dt, a heading right inside a heading, a link inside a link), a
// checklist item that reads differently under its new parent, an attachment
// that does not read back as itself, or a character that parsing replaces
// (see changesOnReparse).
class Sanitizer {
 public:
  // Keeps references to both arguments, which must outlive the pass.
  Sanitizer(const Callback& fn, std::string& out) : out_(out), fn_(fn) {}

  // The checklist change to make; with none, item states are copied as they stand.
  std::optional<Tick> tick;
  // When set, images are written in served form from this map and do not reach the callback; the
  // other kinds still do.
  const ImageMap* images = nullptr;
  std::vector<std::string> problems;
  // The longest output the pass may write (the rest of the parse's
  // budget); past it the pass stops, overrun.
  std::size_t limit = SIZE_MAX;

  // Walks the tree holding only the path to the node at hand: a node's
  // children are taken one at a time, however many there are.
  void Pass(const GumboNode* root) {
    if (root == nullptr) return;
    pushChildren(root, 0);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const GumboVector& ch = childrenOf(f.n);
      if (f.next < ch.length) {
        // Depth is copied and the next child advanced before the call, because node may push onto
        // stack_ and leave f dangling.
        int depth = f.childDepth;
        node(static_cast<const GumboNode*>(ch.data[f.next++]), depth);  // may push
        // Tested after each node, so the output can overshoot by what one node wrote. Callers
        // discard the output of an overrun pass.
        if (out_.size() > limit) {
          overrun_ = true;
          return;
        }
        continue;
      }
      // Copied because closeElement needs the frame after it has been popped. The root and
      // unwrapped elements have no exit and write no end tag.
      Frame done = f;
      stack_.pop_back();
      if (done.exit) closeElement(done);
    }
  }

  // The scan for carriage returns waits until the output is complete; one can come from a
  // character reference or from a callback's text.
  bool Settled() const { return settled_ && !changesOnReparse(out_); }
  bool Overrun() const { return overrun_; }

 private:
  // A node whose children are being written: an element (closed after
  // them when `exit`), or the root or an unwrapped element.
  struct Frame {
    const GumboNode* n;
    int childDepth;
    unsigned next = 0;  // the next child to visit
    bool exit = false;
    // The offset in the output just after the start tag, by which closeElement finds the first
    // byte of a pre's content.
    size_t contentStart = 0;
    std::string_view name = {};
  };
  // One entry per written element still open. Unlike stack_ it leaves out the root and unwrapped
  // elements, so its last entry is the parent a new element gets in the output.
  struct Open {
    std::uint16_t props;
    bool checklist;  // a ul whose class holds the word checklist
  };

  void pushChildren(const GumboNode* n, int depth) { stack_.push_back({n, depth}); }

  // The order of the tests matters: dropped, table, figure and attachment elements are settled
  // before the general rule of keeping or unwrapping. Comments and foreign elements write nothing,
  // their content included.
  void node(const GumboNode* n, int depth) {
    if (isTextNode(n)) {
      appendText(out_, n->v.text.text);
      return;
    }
    if (!isElementNode(n) || !isHTML(n)) return;
    TagInfo t = tagInfo(n, name_);
    if (t.props & kDropped) return;
    if (t.props & kTable) {
      table(n);
      return;
    }
    if (t.props & kFigure) {
      const GumboNode* only = nullptr;
      int elements = 0;
      const GumboVector& ch = childrenOf(n);
      for (unsigned i = 0; i < ch.length; ++i) {
        const auto* c = static_cast<const GumboNode*>(ch.data[i]);
        if (isElementNode(c)) {
          ++elements;
          only = c;
        }
      }
      // A figure whose single element child is a table gives way to the table's rows. With a
      // figcaption beside the table there are two elements and the figure is kept.
      if (elements == 1 && isHTML(only) && only->type == GUMBO_NODE_ELEMENT && only->v.element.tag == GUMBO_TAG_TABLE) {
        table(only);
        return;
      }
    }
    // Children of an attachment element are not visited, so anything placed inside it is lost.
    if (t.props & kAttachmentName) {
      attachment(n, t.name);
      return;
    }
    if ((t.props & kAllowed) && depth < kMaxKeptDepth) {
      element(n, t, depth);
      return;
    }
    // An element cut for depth leaves its children to a parent that the
    // parser may treat differently (a formatting element reopened, a cell
    // outside its row).
    if (t.props & kAllowed) settled_ = false;
    // Nothing was written for this element, so its children keep its depth.
    pushChildren(n, depth);
  }

  bool keepAttr(const GumboNode* n, const GumboAttribute* a, std::string_view key) const {
    if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE || !allowedAttributes().contains(key)) return false;
    // Checklist state means something only on a checklist item; elsewhere aria-checked and role
    // are removed.
    if (key == "aria-checked") return isChecklistItemG(n);
    if (key == "role") return std::string_view(a->value) == "checkbox" && isChecklistItemG(n);
    // Both attributes hold addresses; one with a scheme outside the list loses the attribute, not
    // the element.
    if (key == "href" || key == "cite") return safeURL(a->value);
    return true;
  }

  // Notes what the tree builder does with the start tag of an element of
  // these properties written at this point.
  void checkStart(std::uint16_t props, bool checklistItem) {
    // Looks for any open p, however far out. A needless "not settled" costs a repeat of the pass,
    // whereas a wrong "settled" would store a body that changes when read again.
    if ((props & kClosesP) && openP_ > 0) settled_ = false;
    if ((props & kHeading) && !open_.empty() && (open_.back().props & kHeading)) settled_ = false;
    if ((props & kFormattingA) && openA_ > 0) settled_ = false;
    if (props & (kListItem | kDefItem)) {
      std::uint16_t same = props & (kListItem | kDefItem);
      // Walks outward from the innermost open element. A li in a div in a li meets the outer li,
      // which the parser would close, so the output is not settled; a li in a ul in a li stops at
      // the ul and is fine. dd and dt share one bit, so each closes the other.
      for (size_t i = open_.size(); i-- > 0;) {
        if (open_[i].props & same) {
          settled_ = false;
          break;
        }
        // Comes after the test above because li, dd and dt are stops themselves: a li inside a dd
        // ends its search here.
        if (open_[i].props & kItemStop) break;
      }
    }
    if (props & kListItem) {
      // The item's attributes were kept or removed by its source parent, while a second reading
      // goes by the written one. A li in an unknown element in a checklist ul is no item at first,
      // but becomes one once the unknown element is unwrapped.
      bool underChecklist = !open_.empty() && (open_.back().props & kUl) && open_.back().checklist;
      if (underChecklist != checklistItem) settled_ = false;
    }
  }

  void element(const GumboNode* n, const TagInfo& t, int depth) {
    bool checklistItem = (t.props & kListItem) && isChecklistItemG(n);
    // Must run before this element joins open_, since it looks at what encloses it.
    checkStart(t.props, checklistItem);
    out_ += '<';
    out_ += t.name;
    bool change = false;
    if (tick && checklistItem) {
      // Items are counted from 0 in document order. With index 1 the first item finds seen at 0
      // and is copied, the second finds 1 and is changed.
      change = tick->seen == tick->index;
      ++tick->seen;
    }
    bool ariaWritten = false;
    const GumboVector& attrs = n->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
      std::string_view key = a->name;
      if (!keepAttr(n, a, key)) continue;
      // The new state takes the place of the old attribute, so attribute order is kept; a second
      // one is skipped.
      if (change && key == "aria-checked") {
        if (ariaWritten) continue;
        appendAttr(out_, key, tick->checked ? "true" : "false");
        ariaWritten = true;
        continue;
      }
      appendAttr(out_, key, a->value);
    }
    // An item that had no aria-checked gets it as its last attribute.
    if (change && !ariaWritten) appendAttr(out_, "aria-checked", tick->checked ? "true" : "false");
    out_ += '>';
    // br and hr have neither content nor end tag, so they never enter open_ or stack_.
    if (t.props & kVoid) return;
    bool checklist = false;
    if (t.props & kUl) {
      std::optional<std::string_view> cls = gumboAttr(n, "class");
      checklist = cls && hasWord(*cls, "checklist");
    }
    // Each entry pairs with the frame pushed below that has exit set; closeElement removes it,
    // which keeps both stacks in step.
    open_.push_back({t.props, checklist});
    if (t.props & kP) ++openP_;
    if (t.props & kFormattingA) ++openA_;
    // Known tags' names live in gumbo's table; others are copied.
    std::string_view name = t.name;
    // name_ is overwritten at the next unknown tag, but the end tag is written after the children.
    // A deque does not move its strings when it grows at the end, so the view in the frame stays
    // valid.
    if (name.data() == name_.data()) name = names_.emplace_back(name_);
    stack_.push_back({n, depth + 1, 0, true, out_.size(), name});
  }

  void closeElement(const Frame& f) {
    // The parser drops a line feed right after a pre start tag; one more
    // keeps a leading line feed of the content.
    if ((open_.back().props & kPre) && f.contentStart < out_.size() && out_[f.contentStart] == '\n') {
      // Content of a line feed and "ab" is written with two line feeds and reads back with one.
      // The offsets of enclosing elements lie before this point, so the insertion does not shift
      // them.
      out_.insert(f.contentStart, 1, '\n');
    }
    if (open_.back().props & kP) --openP_;
    if (open_.back().props & kFormattingA) --openA_;
    open_.pop_back();
    out_ += "</";
    out_ += f.name;
    out_ += '>';
  }

  // Each text is listed once, in order of first appearance, however many elements caused it.
  void addProblem(const std::string& p) {
    if (std::find(problems.begin(), problems.end(), p) == problems.end()) problems.push_back(p);
  }

  void attachment(const GumboNode* n, std::string_view name) {
    std::optional<Attachment> a =
        readAttachmentWith(name, [n](std::string_view key) { return gumboAttr(n, key); });
    if (!a) {
      addProblem(kUnreadable);
      return;
    }
    if (images != nullptr && a->Kind == Kind::Image) {
      if (auto it = images->find(a->SignedID); it != images->end()) it->second.appendHTML(out_, *a);
      // Returns whether or not the image was found, which is how an image missing from the map is
      // left out.
      return;
    }
    Replacement r = fn_(*a);
    if (r.keep) {
      // The element is written regardless; not settled merely has the reading rules applied to it
      // in a repeat of the pass.
      if (!readsBack(*r.keep)) settled_ = false;
      out_ += r.keep->HTML();
    } else if (!r.text.empty()) {
      // The text is escaped, so a callback cannot bring markup in this way.
      appendText(out_, r.text);
    }
  }

  // Each row becomes one paragraph of its cells' text, joined by a middle dot: cells "A", blank
  // and "B" give "A · B", and a blank row gives nothing. Only text survives, so attachments inside
  // cells are lost without the callback being asked.
  void table(const GumboNode* t) {
    for (const GumboNode* row : rows(t)) {
      std::string line;
      for (const GumboNode* cell : descendantsG(row, kCell)) {
        std::string text = squish(textContentG(cell));
        if (text.empty()) continue;
        if (!line.empty()) line += " \xC2\xB7 ";
        line += text;
      }
      if (line.empty()) continue;
      // The paragraph is written directly, not through element, so the check for an enclosing p
      // has to be made here.
      checkStart(kClosesP | kP, false);
      out_ += "<p>";
      appendText(out_, line);
      out_ += "</p>";
    }
  }

  static std::vector<const GumboNode*> rows(const GumboNode* t) {
    // tr elements: matched by name, as td and th are by property.
    std::vector<const GumboNode*> found, stack;
    const GumboVector& ch = childrenOf(t);
    for (unsigned i = ch.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(ch.data[i]));
    while (!stack.empty()) {
      const GumboNode* c = stack.back();
      stack.pop_back();
      if (!isElementNode(c)) continue;
      bool html = isHTML(c);
      if (html && c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == GUMBO_TAG_TR) {
        found.push_back(c);
        continue;
      }
      // Rows of a nested table are not rows of this one; sections such as tbody are searched
      // through.
      if (html && c->type == GUMBO_NODE_ELEMENT && c->v.element.tag == GUMBO_TAG_TABLE) continue;
      const GumboVector& k = childrenOf(c);
      for (unsigned i = k.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(k.data[i]));
    }
    return found;
  }

  std::string& out_;
  const Callback& fn_;
  std::vector<Frame> stack_;
  std::vector<Open> open_;
  // Counts of open p and a elements at any distance, which spare checkStart a walk of open_.
  int openP_ = 0, openA_ = 0;
  bool settled_ = true, overrun_ = false;
  std::string name_;              // the name of an unknown tag being looked at
  std::deque<std::string> names_;  // names of unknown tags still open
};

const Callback& keepCallback() {
  static const Callback fn = [](const Attachment& a) { return Keep(a); };
  return fn;
}

}  // namespace

// Expects the output of a pass, so stopping early still leaves sanitised text. At most three
// repeats run, even when the last one still changed something.
void settle(std::string& body) {
  // The output read again may parse differently (misnested markup that the
  // parser rearranged); repeat until it settles.
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<GumboTree> again = parseGumbo(body, body.capacity());
    if (!again) break;
    std::string next;
    // The keeping callback is used here, so a caller's own callback is not asked twice about an
    // attachment.
    Sanitizer pass(keepCallback(), next);
    pass.limit = again->outputLimit;
    pass.Pass(again->root);
    // An overrun leaves next incomplete, so the body from before is kept.
    if (pass.Overrun() || next == body) break;
    body = std::move(next);
  }
}

namespace {

// When ok is false the body is empty, and tooLong tells the two refusals apart.
struct Sanitized {
  std::string body;
  std::vector<std::string> problems;
  bool ok = true;
  bool tooLong = false;  // refused as longer than kMaxBody (not ok, no problem)
};

// The passes: one with the caller's callback, then repeats of a keeping
// pass over its own output until that reproduces itself (at most three).
// A first pass whose output is settled needs no repeat: the repeat would
// give it back unchanged. `always` makes the repeats run anyway (tests
// compare both roads).
Sanitized sanitize(std::string_view body, const Callback& fn, bool always = false) {
  Sanitized s;
  if (body.empty()) return s;
  bool tooLong = false;
  std::unique_ptr<GumboTree> t = parseGumbo(body, 0, &tooLong);
  if (!t) {
    s.ok = false;
    s.tooLong = tooLong;
    if (!tooLong) s.problems.push_back(kTooDeep);
    return s;
  }
  Sanitizer first(fn, s.body);
  first.limit = t->outputLimit;
  first.Pass(t->root);
  if (first.Overrun()) {
    // The partial output is thrown away, and running past the limit is answered as markup nested
    // too deeply.
    s = Sanitized{{}, {kTooDeep}, false};
    return s;
  }
  // Problems come from the first pass alone: unreadable elements are gone from its output, so a
  // repeat would not see them.
  s.problems = std::move(first.problems);
  if (first.Settled() && !always) return s;
  // Frees the first tree before settle parses again, so that the two are not in memory together.
  t.reset();
  settle(s.body);
  return s;
}

// One pass without repeats, for the changes of stored bodies.
std::optional<std::string> onePass(std::string_view body, const Callback& fn, std::optional<Tick> tick,
                                   const ImageMap* images) {
  // Gives none when the body cannot be parsed or its output overruns. Whether the output is
  // settled is not looked at, which suits bodies that are already in stored form.
  std::unique_ptr<GumboTree> t = parseGumbo(body);
  if (!t) return std::nullopt;
  std::string out;
  Sanitizer pass(fn, out);
  pass.tick = tick;
  pass.images = images;
  pass.limit = t->outputLimit;
  pass.Pass(t->root);
  if (pass.Overrun()) return std::nullopt;
  return out;
}

}  // namespace

Parsed Parse(std::string_view body) {
  // What editors send back is mostly the stored form already.
  if (sanitizesToItself(body)) return Parsed{std::string(body), {}};
  Sanitized s = sanitize(body, keepCallback());
  return Parsed{std::move(s.body), std::move(s.problems), s.tooLong};
}

// Parse without its two shortcuts, for comparing the results.
Parsed parseRepeating(std::string_view body) {
  Sanitized s = sanitize(body, keepCallback(), true);
  return Parsed{std::move(s.body), std::move(s.problems), s.tooLong};
}

const Error& ErrNestedTooDeeply() {
  // Allocated once and never destroyed, so the reference stays valid even while the process exits.
  static const Error& e = *new Error(Error::New("notebody: " + kTooDeep));
  return e;
}

const Error& ErrTooLong() {
  static const Error& e = *new Error(Error::New("notebody: is too long (at most 1 MB)"));
  return e;
}

namespace {

Result<std::string> sanitized(Sanitized s) {
  // Tested first because a body that is too long also has ok false.
  if (s.tooLong) return Fail(ErrTooLong());
  if (!s.ok) return Fail(ErrNestedTooDeeply());
  return std::move(s.body);
}

}  // namespace

Result<std::string> Rewrite(std::string_view body, const Callback& fn) { return sanitized(sanitize(body, fn)); }

std::vector<Attachment> Attachments(std::string_view body) {
  std::vector<Attachment> list;
  // A body in stored form gives its list from its layout; any other goes through a pass whose
  // output is ignored and whose callback collects the attachments.
  if (auto stored = storedLayout(body)) {
    for (auto& e : stored->elements) list.push_back(std::move(e.attachment));
    return list;
  }
  onePass(body, [&](const Attachment& a) {
    list.push_back(a);
    return Keep(a);
  }, std::nullopt, nullptr);
  return list;
}

std::vector<std::string> IDs(const std::vector<Attachment>& list, Kind k) {
  std::vector<std::string> ids;
  // The views point into list, which does not change here; views into ids would dangle when that
  // vector grows.
  std::unordered_set<std::string_view> seen;
  for (const Attachment& a : list) {
    if (a.Kind == k && seen.insert(a.ID).second) ids.push_back(a.ID);
  }
  return ids;
}

int ImageCount(const std::vector<Attachment>& list) {
  return static_cast<int>(std::count_if(list.begin(), list.end(), [](const Attachment& a) { return a.Kind == Kind::Image; }));
}

Result<std::string> Description(std::string_view text) {
  return sanitized(sanitize(text, [](const Attachment&) { return kDrop; }));
}

// The Node counterpart of isChecklistItemG. The two must agree, since ChecklistItem counts items
// with this one and WithChecklistItem's pass with the other.
bool isChecklistItem(const Node* n) {
  if (n == nullptr || !n->Is("li") || n->Parent == nullptr || !n->Parent->Is("ul")) return false;
  const std::string* cls = n->Parent->Get("class");
  return cls != nullptr && hasWord(*cls, "checklist");
}

namespace {

bool hasClassWord(const Node* n, std::string_view word) {
  const std::string* cls = n->Get("class");
  return cls != nullptr && hasWord(*cls, word);
}

}  // namespace

std::string_view CalloutKind(const Node* n) {
  // The word "callout" is required: "callout--warning" alone is a different word and makes no
  // callout.
  if (n == nullptr || !n->Is("div") || !hasClassWord(n, "callout")) return "";
  return hasClassWord(n, "callout--warning") ? "warning" : "info";
}

std::optional<bool> ChecklistItem(std::string_view body, int index) {
  if (index < 0) return std::nullopt;
  std::optional<Fragment> f = parseFragment(body);
  if (!f) return std::nullopt;
  int seen = 0;
  const Node* item = nullptr;
  walkElements(f->Root(), [&](Node* n) {
    if (!isChecklistItem(n)) return true;
    // Compares before counting, so index 0 matches the first item, and no later item can match
    // again.
    if (seen++ == index) {
      item = n;
      return false;
    }
    return true;
  });
  if (item == nullptr) return std::nullopt;
  const std::string* v = item->Get("aria-checked");
  // A missing attribute or any value but "true" reads as unchecked; none is kept for an item that
  // does not exist.
  return v != nullptr && *v == "true";
}

std::optional<std::string> WithChecklistItem(std::string_view body, int index, bool checked) {
  // Without this test an index past the last item would give back the body unchanged instead of
  // none.
  if (!ChecklistItem(body, index)) return std::nullopt;
  return onePass(body, keepCallback(), Tick{index, 0, checked}, nullptr);
}

std::string Serve(std::string_view body, const ImageMap& images) {
  // A written image element carries this attribute, so a stored body without the text has no image
  // and needs no parse. Finding it in ordinary text merely costs one.
  if (body.find("signed-id=") == std::string_view::npos) return std::string(body);
  // A body that cannot be processed is served as empty.
  return onePass(body, keepCallback(), std::nullopt, &images).value_or("");
}

}  // namespace velmo::notebody
