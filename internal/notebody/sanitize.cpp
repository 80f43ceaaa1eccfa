#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/encoding.hpp"
#include "notebody/internal.hpp"
#include "notebody/notebody.hpp"
#include "text/text.hpp"

namespace velmo::notebody {
namespace {

using Set = std::unordered_set<std::string_view>;

const Set& allowedElements() {
  static const Set s = {"a", "abbr", "acronym", "address", "b", "big", "blockquote", "br", "cite",
                        "code", "dd", "del", "dfn", "div", "dl", "dt", "em", "figcaption",
                        "figure", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i", "ins", "kbd",
                        "li", "mark", "ol", "p", "pre", "s", "samp", "small", "span", "strong",
                        "sub", "sup", "time", "tt", "ul", "var"};
  return s;
}

const Set& droppedElements() {
  static const Set s = {"script", "style", "template", "noscript", "noembed", "noframes", "iframe",
                        "frame", "frameset", "object", "embed", "applet", "param", "video",
                        "audio", "source", "track", "img", "image", "picture", "canvas", "map",
                        "area", "svg", "math", "head", "title", "meta", "link", "base"};
  return s;
}

const Set& allowedAttributes() {
  static const Set s = {"abbr", "aria-checked", "cite", "class", "data-language", "datetime",
                        "href", "lang", "role", "start", "title", "value"};
  return s;
}

const Set& allowedSchemes() {
  static const Set s = {"afs", "aim", "callto", "ed2k", "fax", "ftp", "gopher", "http", "https",
                        "irc", "line", "mailto", "modem", "news", "nntp", "rsync", "rtsp", "sftp",
                        "sms", "ssh", "tag", "tel", "telnet", "urn", "webcal", "xmpp"};
  return s;
}

const std::string kUnreadable =
    "has an attachment the API can't read; use person-id, tag-id, tag-name, project-id or "
    "signed-id";
const std::string kTooDeep = "has markup nested too deeply";

// Allowed elements nested deeper than this are unwrapped.
constexpr int kMaxKeptDepth = 128;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSchemeChar(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool wellFormedID(std::string_view id) {
  if (id.size() != 26 || id[0] < '0' || id[0] > '7') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u');
  });
}


struct Tick {
  int index = 0;
  int seen = 0;
  bool checked = false;
};

}  // namespace

bool safeURL(std::string_view value) {
  std::string v;
  v.reserve(value.size());
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') v.push_back(c);
  }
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

Rune decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return {0xFFFD, 1};
  }
  return {cp, len};
}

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
      case '"': out += "&quot;"; ++i; continue;
      default: break;
    }
    Rune r = decodeRune(s, i);
    if (r.cp == 0xA0) {
      out += "&nbsp;";
    } else if (r.cp == 0xFFFD && r.len == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
}

}  // namespace

void appendText(std::string& out, std::string_view s) { appendEscaped(out, s, false); }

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

std::string_view ElementName(Kind k) {
  switch (k) {
    case Kind::Mention: return "velmo-mention";
    case Kind::Tag:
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

std::optional<Attachment> readAttachment(const Node* n) {
  const std::string& name = n->Data;
  Attachment a;
  if (name == "velmo-mention") {
    const std::string* id = n->Get("person-id");
    if (id == nullptr || !wellFormedID(*id)) return std::nullopt;
    a.Kind = Kind::Mention;
    a.ID = *id;
    if (const std::string* alias = n->Get("alias")) {
      a.Alias = squish(*alias);
      if (RuneCount(a.Alias) > 50) a.Alias.clear();
    }
    return a;
  }
  if (name == "velmo-tag") {
    const std::string* id = n->Get("tag-id");
    if (id != nullptr && wellFormedID(*id)) {
      a.Kind = Kind::Tag;
      a.ID = *id;
      return a;
    }
    const std::string* tagName = n->Get("tag-name");
    if (tagName == nullptr) return std::nullopt;
    a.Kind = Kind::TagName;
    a.TagName = *tagName;
    return a;
  }
  if (name == "velmo-project") {
    const std::string* id = n->Get("project-id");
    if (id == nullptr || !wellFormedID(*id)) return std::nullopt;
    a.Kind = Kind::Project;
    a.ID = *id;
    return a;
  }
  if (name == "velmo-image") {
    const std::string* sid = n->Get("signed-id");
    if (sid == nullptr) return std::nullopt;
    a.Kind = Kind::Image;
    a.SignedID = *sid;
    if (const std::string* caption = n->Get("caption")) a.Caption = *caption;
    return a;
  }
  return std::nullopt;
}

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

void ImageInfo::appendHTML(std::string& out, const Attachment& a) const {
  out += "<velmo-image";
  appendAttr(out, "content-type", ContentType);
  appendAttr(out, "signed-id", a.SignedID);
  appendAttr(out, "url", URL);
  if (!PreviewURL.empty()) appendAttr(out, "preview-url", PreviewURL);
  appendAttr(out, "filename", Filename);
  appendAttr(out, "filesize", std::to_string(Filesize));
  if (Width > 0 && Height > 0) {
    appendAttr(out, "width", std::to_string(Width));
    appendAttr(out, "height", std::to_string(Height));
  }
  if (hasNonSpace(a.Caption)) appendAttr(out, "caption", a.Caption);
  out += "></velmo-image>";
}

Replacement Keep(const Attachment& a) { return Replacement{a, {}}; }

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

// The elements below n, in document order, that match; nested tables are
// not descended into.
template <class Match>
std::vector<const Node*> descendants(const Node* n, Match match) {
  std::vector<const Node*> found;
  std::vector<const Node*> stack;
  for (const Node* c = n->LastChild; c != nullptr; c = c->PrevSibling) stack.push_back(c);
  while (!stack.empty()) {
    const Node* c = stack.back();
    stack.pop_back();
    if (!c->IsElement()) continue;
    if (match(c)) {
      found.push_back(c);
      continue;
    }
    if (c->Is("table")) continue;
    for (const Node* k = c->LastChild; k != nullptr; k = k->PrevSibling) stack.push_back(k);
  }
  return found;
}

class Sanitizer {
 public:
  Sanitizer(const Callback& fn, std::string& out) : out_(out), fn_(fn) {}

  std::optional<Tick> tick;
  const ImageMap* images = nullptr;
  std::vector<std::string> problems;

  void Pass(const Node* root) {
    for (const Node* c = root->LastChild; c != nullptr; c = c->PrevSibling) stack_.push_back({c, 0});
    while (!stack_.empty()) {
      Frame f = stack_.back();
      stack_.pop_back();
      if (f.exit) {
        closeElement(f);
      } else {
        node(f.n, f.depth);
      }
    }
  }

 private:
  struct Frame {
    const Node* n;
    int depth;
    bool exit = false;
    size_t contentStart = 0;
  };

  void pushChildren(const Node* n, int depth) {
    for (const Node* c = n->LastChild; c != nullptr; c = c->PrevSibling) stack_.push_back({c, depth});
  }

  void node(const Node* n, int depth) {
    if (n->Type == NodeType::Text) {
      appendText(out_, n->Data);
      return;
    }
    if (!n->IsElement()) return;
    if (n->Foreign() || isDroppedElement(n->Data)) return;
    if (n->Data == "table") {
      table(n);
      return;
    }
    if (n->Data == "figure") {
      const Node* only = nullptr;
      int elements = 0;
      for (const Node* c = n->FirstChild; c != nullptr; c = c->NextSibling) {
        if (c->IsElement()) {
          ++elements;
          only = c;
        }
      }
      if (elements == 1 && only->Is("table")) {
        table(only);
        return;
      }
    }
    if (isAttachmentElement(n)) {
      attachment(n);
      return;
    }
    if (allowedElements().contains(n->Data) && depth < kMaxKeptDepth) {
      element(n, depth);
      return;
    }
    pushChildren(n, depth);
  }

  bool keepAttr(const Node* n, const Attribute& a) const {
    if (!a.Namespace.empty() || !allowedAttributes().contains(a.Key)) return false;
    if (a.Key == "aria-checked") return isChecklistItem(n);
    if (a.Key == "role") return a.Val == "checkbox" && isChecklistItem(n);
    if (a.Key == "href" || a.Key == "cite") return safeURL(a.Val);
    return true;
  }

  void element(const Node* n, int depth) {
    out_ += '<';
    out_ += n->Data;
    bool change = false;
    if (tick && isChecklistItem(n)) {
      change = tick->seen == tick->index;
      ++tick->seen;
    }
    bool ariaWritten = false;
    for (const Attribute& a : n->Attr) {
      if (!keepAttr(n, a)) continue;
      if (change && a.Key == "aria-checked") {
        if (ariaWritten) continue;
        appendAttr(out_, a.Key, tick->checked ? "true" : "false");
        ariaWritten = true;
        continue;
      }
      appendAttr(out_, a.Key, a.Val);
    }
    if (change && !ariaWritten) appendAttr(out_, "aria-checked", tick->checked ? "true" : "false");
    out_ += '>';
    if (n->Data == "br" || n->Data == "hr") return;
    stack_.push_back({n, depth, true, out_.size()});
    pushChildren(n, depth + 1);
  }

  void closeElement(const Frame& f) {
    // The parser drops a line feed right after a pre start tag; one more
    // keeps a leading line feed of the content.
    if (f.n->Data == "pre" && f.contentStart < out_.size() && out_[f.contentStart] == '\n') {
      out_.insert(f.contentStart, 1, '\n');
    }
    out_ += "</";
    out_ += f.n->Data;
    out_ += '>';
  }

  void addProblem(const std::string& p) {
    if (std::find(problems.begin(), problems.end(), p) == problems.end()) problems.push_back(p);
  }

  void attachment(const Node* n) {
    std::optional<Attachment> a = readAttachment(n);
    if (!a) {
      addProblem(kUnreadable);
      return;
    }
    if (images != nullptr && a->Kind == Kind::Image) {
      if (auto it = images->find(a->SignedID); it != images->end()) it->second.appendHTML(out_, *a);
      return;
    }
    Replacement r = fn_(*a);
    if (r.keep) {
      out_ += r.keep->HTML();
    } else if (!r.text.empty()) {
      appendText(out_, r.text);
    }
  }

  void table(const Node* t) {
    for (const Node* row : descendants(t, [](const Node* c) { return c->Is("tr"); })) {
      std::string line;
      for (const Node* cell : descendants(row, [](const Node* c) { return c->Is("td") || c->Is("th"); })) {
        std::string text = squish(textContent(cell));
        if (text.empty()) continue;
        if (!line.empty()) line += " \xC2\xB7 ";
        line += text;
      }
      if (line.empty()) continue;
      out_ += "<p>";
      appendText(out_, line);
      out_ += "</p>";
    }
  }

  std::string& out_;
  const Callback& fn_;
  std::vector<Frame> stack_;
};

const Callback& keepCallback() {
  static const Callback fn = [](const Attachment& a) { return Keep(a); };
  return fn;
}

struct Sanitized {
  std::string body;
  std::vector<std::string> problems;
  bool ok = true;
};

Sanitized sanitize(std::string_view body, const Callback& fn) {
  Sanitized s;
  if (body.empty()) return s;
  std::optional<Fragment> f = parseFragment(body);
  if (!f) {
    s.ok = false;
    s.problems.push_back(kTooDeep);
    return s;
  }
  Sanitizer first(fn, s.body);
  first.Pass(f->Root());
  s.problems = std::move(first.problems);
  // The output read again may parse differently (misnested markup that the
  // parser rearranged); repeat until it settles.
  for (int i = 0; i < 3; ++i) {
    std::optional<Fragment> again = parseFragment(s.body);
    if (!again) break;
    std::string next;
    Sanitizer pass(keepCallback(), next);
    pass.Pass(again->Root());
    if (next == s.body) break;
    s.body = std::move(next);
  }
  return s;
}

// One pass without repeats, for the changes of stored bodies.
std::optional<std::string> onePass(std::string_view body, const Callback& fn, std::optional<Tick> tick,
                                   const ImageMap* images) {
  std::optional<Fragment> f = parseFragment(body);
  if (!f) return std::nullopt;
  std::string out;
  Sanitizer pass(fn, out);
  pass.tick = tick;
  pass.images = images;
  pass.Pass(f->Root());
  return out;
}

}  // namespace

Parsed Parse(std::string_view body) {
  Sanitized s = sanitize(body, keepCallback());
  return Parsed{std::move(s.body), std::move(s.problems)};
}

const Error& ErrNestedTooDeeply() {
  static const Error e = Error::New("notebody: " + kTooDeep);
  return e;
}

Result<std::string> Rewrite(std::string_view body, const Callback& fn) {
  Sanitized s = sanitize(body, fn);
  if (!s.ok) return Fail(ErrNestedTooDeeply());
  return std::move(s.body);
}

std::vector<Attachment> Attachments(std::string_view body) {
  std::vector<Attachment> list;
  onePass(body, [&](const Attachment& a) {
    list.push_back(a);
    return Keep(a);
  }, std::nullopt, nullptr);
  return list;
}

std::vector<std::string> IDs(const std::vector<Attachment>& list, Kind k) {
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  for (const Attachment& a : list) {
    if (a.Kind == k && seen.insert(a.ID).second) ids.push_back(a.ID);
  }
  return ids;
}

int ImageCount(const std::vector<Attachment>& list) {
  return static_cast<int>(std::count_if(list.begin(), list.end(), [](const Attachment& a) { return a.Kind == Kind::Image; }));
}

std::optional<std::string> Description(std::string_view text) {
  Sanitized s = sanitize(text, [](const Attachment&) { return kDrop; });
  if (!s.ok) return std::nullopt;
  return std::move(s.body);
}

bool isChecklistItem(const Node* n) {
  if (n == nullptr || !n->Is("li") || n->Parent == nullptr || !n->Parent->Is("ul")) return false;
  const std::string* cls = n->Parent->Get("class");
  if (cls == nullptr) return false;
  std::string_view s = *cls;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (s.substr(i, j - i) == "checklist") return true;
    i = j;
  }
  return false;
}

namespace {

bool hasClassWord(const Node* n, std::string_view word) {
  const std::string* cls = n->Get("class");
  if (cls == nullptr) return false;
  std::string_view s = *cls;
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

}  // namespace

std::string_view CalloutKind(const Node* n) {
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
    if (seen++ == index) {
      item = n;
      return false;
    }
    return true;
  });
  if (item == nullptr) return std::nullopt;
  const std::string* v = item->Get("aria-checked");
  return v != nullptr && *v == "true";
}

std::optional<std::string> WithChecklistItem(std::string_view body, int index, bool checked) {
  if (!ChecklistItem(body, index)) return std::nullopt;
  return onePass(body, keepCallback(), Tick{index, 0, checked}, nullptr);
}

std::string Serve(std::string_view body, const ImageMap& images) {
  if (body.find("signed-id=") == std::string_view::npos) return std::string(body);
  return onePass(body, keepCallback(), std::nullopt, &images).value_or("");
}

}  // namespace velmo::notebody
