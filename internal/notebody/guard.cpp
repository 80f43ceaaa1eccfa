// A pre-scan that bounds how many elements the HTML5 tree builder will hold
// open while parsing a fragment in body context. The parser has no depth
// limit of its own, and its scope checks walk the stack of open elements, so
// deep markup costs time quadratic in its depth before any tree exists.
//
// The scan tokenizes the markup the way the HTML5 tokenizer does (tags,
// attributes with their quoting, comments, raw-text elements) and keeps a
// model of the stack of open elements that errs on the deep side: it pushes
// for every start tag that can open an element (and for the table sections
// that a cell implies), and it pops only where the tree builder is sure to
// pop too: the matching current element, the implied closes of p, li, dd,
// dt, option and table cells and rows, and end tags whose element is in
// scope. Formatting elements (b, i, font, ...) that an end tag pops through
// stay in the model, since the tree builder reopens them; of identical ones
// at most three do, as the tree builder's list keeps at most three. The
// adoption agency (a formatting element ended, a link or nobr begun while
// one is open) is followed step by step: what it takes off the stack, the
// formatting elements it clones and the one it reopens inside the block.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notebody/tree.hpp"

namespace velmo::notebody {
namespace {

// The work a body's tags may cost the tree builder: the open elements its
// scope checks walk, summed over the tags. Ordinary markup keeps a few to
// some tens open (a body of nested lists and quotes 60 deep stays well
// inside); a body that holds hundreds open while it goes on for megabytes
// would keep the parser busy for seconds.
constexpr std::size_t kBaseWork = 4'000'000, kWorkPerByte = 24;

template <size_t N>
bool among(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

constexpr std::string_view kVoid[] = {
    "area", "base", "basefont", "bgsound", "br", "embed", "hr", "img", "input", "keygen", "link",
    "meta", "param", "source", "track", "wbr", "frame", "image", "isindex", "col", "menuitem"};
constexpr std::string_view kFormatting[] = {
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"};
constexpr std::string_view kClosesP[] = {
    "address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div",
    "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu",
    "nav", "ol", "p", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre",
    "listing", "form", "plaintext", "table", "hr", "xmp", "li", "dd", "dt"};
constexpr std::string_view kHeadings[] = {"h1", "h2", "h3", "h4", "h5", "h6"};
constexpr std::string_view kScope[] = {"applet", "caption", "html", "table", "td",
                                                   "th", "marquee", "object", "template"};
// The elements that put a marker on the list of formatting elements.
constexpr std::string_view kMarkers[] = {"applet", "caption", "td", "th", "marquee", "object", "template"};
constexpr std::string_view kTableParts[] = {
    "table", "caption", "colgroup", "tbody", "thead", "tfoot", "tr", "td", "th"};
constexpr std::string_view kSpecial[] = {
    "address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote",
    "body", "br", "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div",
    "dl", "dt", "embed", "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset",
    "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hgroup", "hr", "html", "iframe", "img",
    "input", "isindex", "li", "link", "listing", "main", "marquee", "menu", "meta", "nav",
    "noembed", "noframes", "noscript", "object", "ol", "p", "param", "plaintext", "pre", "script",
    "section", "select", "source", "style", "summary", "table", "tbody", "td", "template",
    "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp", "dialog"};
constexpr std::string_view kBreakout[] = {
    "b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em",
    "embed", "h1", "h2", "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing",
    "menu", "meta", "nobr", "ol", "p", "pre", "ruby", "s", "small", "span", "strong", "strike",
    "sub", "sup", "table", "tt", "u", "ul", "var", "font"};
constexpr std::string_view kIntegration[] = {
    "foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"};
// Start tags before which the tree builder does not reopen the formatting
// elements waiting for it (besides those that close a p).
constexpr std::string_view kNoReconstruct[] = {
    "html", "body", "frameset", "head", "base", "basefont", "bgsound", "link", "meta", "noframes",
    "script", "style", "template", "title", "param", "source", "track", "iframe", "noembed",
    "textarea", "rb", "rtc", "rp", "rt", "caption", "col", "colgroup", "frame", "tbody", "td",
    "tfoot", "th", "thead", "tr"};
constexpr std::string_view kRawText[] = {"script", "style", "textarea", "title",
                                                     "xmp", "iframe", "noembed", "noframes"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What the model's walks down the stack ask of an HTML entry, found once
// when it is pushed.
enum : std::uint32_t {
  fScope = 1 << 0, fSpecial = 1 << 1, fMarker = 1 << 2, fTablePart = 1 << 3, fHeading = 1 << 4,
  fP = 1 << 5, fButton = 1 << 6, fTemplate = 1 << 7, fTable = 1 << 8, fSelect = 1 << 9,
  fCellOrCaption = 1 << 10, fList = 1 << 11, fAddressDivP = 1 << 12,
};

std::uint32_t kindOf(std::string_view n) {
  std::uint32_t k = 0;
  if (among(n, kScope)) k |= fScope;
  if (among(n, kSpecial)) k |= fSpecial;
  if (among(n, kMarkers)) k |= fMarker;
  if (among(n, kTableParts)) k |= fTablePart;
  if (among(n, kHeadings)) k |= fHeading;
  if (n == "p") k |= fP;
  if (n == "button") k |= fButton;
  if (n == "template") k |= fTemplate;
  if (n == "table") k |= fTable;
  if (n == "select") k |= fSelect;
  if (n == "td" || n == "th" || n == "caption") k |= fCellOrCaption;
  if (n == "ol" || n == "ul") k |= fList;
  if (n == "address" || n == "div" || n == "p") k |= fAddressDivP;
  return k;
}

struct Entry {
  std::string name;
  std::string sig;  // a formatting element's name and raw attributes
  std::uint32_t is = 0;  // what kindOf says of an HTML entry's name
  bool foreign = false;
  bool integration = false;  // a foreign element whose content is HTML
  bool formatting = false;
  bool detached = false;  // popped through, kept because the parser reopens it
  bool placeholder = false;  // a table section or row a cell implies
  std::uint64_t id = 0;
};

struct Tag {
  std::string name;
  std::string attrs;  // raw text of the attributes
  bool end = false;
  bool selfClosing = false;
  bool hasFontAttr = false;  // color, face or size
};

class Model {
 public:
  explicit Model(std::string_view s) : s_(s), workBudget_(kBaseWork + kWorkPerByte * s.size()) {}

  bool Run() {
    while (pos_ < s_.size()) {
      size_t lt = s_.find('<', pos_);
      // Text reopens the formatting elements that wait for it.
      if (lt != pos_) reconstruct();
      if (lt == std::string_view::npos) break;
      pos_ = lt + 1;
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      if (isLetter(c) || (c == '/' && pos_ + 1 < s_.size() && isLetter(s_[pos_ + 1]))) {
        Tag t;
        if (!readTag(t)) break;  // a tag cut by the end of input is dropped
        if (!(t.end ? endTag(t) : startTag(t))) return false;
        // The tree builder's scope checks walk the open elements at every
        // tag: markup that keeps many open while it goes on costs work
        // quadratic in its length, which a body may not pass.
        work_ += stack_.size() + 1;
        if (work_ > workBudget_) return false;
        if (plaintext_) break;
      } else if (c == '!') {
        if (s_.compare(pos_, 3, "!--") == 0) {
          skipComment();
        } else {
          skipTo('>');
        }
      } else if (c == '/' || c == '?') {
        skipTo('>');  // "</>" and bogus comments
      } else {
        reconstruct();  // a "<" that starts no tag is text
      }
    }
    return true;
  }

  // Reopens the formatting elements waiting for it at the top of the
  // stack, in their order. They were counted all along.
  void reconstruct() {
    if (foreignContext()) return;
    auto first = std::find_if(stack_.begin(), stack_.end(), [](const Entry& e) { return e.detached; });
    if (first == stack_.end()) return;
    std::stable_partition(first, stack_.end(), [](const Entry& e) { return !e.detached; });
    for (auto it = stack_.rbegin(); it != stack_.rend() && it->detached; ++it) it->detached = false;
  }

 private:
  void skipTo(char c) {
    size_t at = s_.find(c, pos_);
    pos_ = at == std::string_view::npos ? s_.size() : at + 1;
  }

  void skipComment() {
    size_t j = pos_ + 3;
    if (s_.compare(j, 1, ">") == 0) {
      pos_ = j + 1;
      return;
    }
    if (s_.compare(j, 2, "->") == 0) {
      pos_ = j + 2;
      return;
    }
    for (;;) {
      size_t k = s_.find("--", j);
      if (k == std::string_view::npos) {
        pos_ = s_.size();
        return;
      }
      if (s_.compare(k + 2, 1, ">") == 0) {
        pos_ = k + 3;
        return;
      }
      if (s_.compare(k + 2, 2, "!>") == 0) {
        pos_ = k + 4;
        return;
      }
      j = k + 1;
    }
  }

  // Reads a tag from just after "<"; false when the input ends inside it.
  bool readTag(Tag& t) {
    if (s_[pos_] == '/') {
      t.end = true;
      ++pos_;
    }
    while (pos_ < s_.size() && !isSpace(s_[pos_]) && s_[pos_] != '/' && s_[pos_] != '>') {
      t.name.push_back(lower(s_[pos_++]));
    }
    size_t attrStart = pos_;
    for (;;) {
      while (pos_ < s_.size() && (isSpace(s_[pos_]) || s_[pos_] == '/')) {
        if (s_[pos_] == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
          t.selfClosing = true;
        }
        ++pos_;
      }
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '>') {
        t.attrs.assign(s_.substr(attrStart, pos_ - attrStart));
        ++pos_;
        return true;
      }
      t.selfClosing = false;
      std::string name;
      name.push_back(lower(s_[pos_++]));  // may be "="
      while (pos_ < s_.size() && !isSpace(s_[pos_]) && s_[pos_] != '/' && s_[pos_] != '>' &&
             s_[pos_] != '=') {
        name.push_back(lower(s_[pos_++]));
      }
      if (name == "color" || name == "face" || name == "size") t.hasFontAttr = true;
      while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '=') {
        ++pos_;
        while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
        if (pos_ >= s_.size()) return false;
        char q = s_[pos_];
        if (q == '"' || q == '\'') {
          size_t close = s_.find(q, pos_ + 1);
          if (close == std::string_view::npos) return false;
          pos_ = close + 1;
        } else {
          while (pos_ < s_.size() && !isSpace(s_[pos_]) && s_[pos_] != '>') ++pos_;
        }
      }
    }
  }

  // Skips the content of a raw-text element up to its end tag.
  void skipRawText(std::string_view name) {
    for (;;) {
      size_t lt = s_.find("</", pos_);
      if (lt == std::string_view::npos) {
        pos_ = s_.size();
        return;
      }
      pos_ = lt + 2;
      size_t i = 0;
      while (i < name.size() && pos_ + i < s_.size() && lower(s_[pos_ + i]) == name[i]) ++i;
      if (i == name.size() && pos_ + i < s_.size() &&
          (isSpace(s_[pos_ + i]) || s_[pos_ + i] == '/' || s_[pos_ + i] == '>')) {
        pos_ = lt;  // the end tag is read as a tag
        return;
      }
    }
  }

  int depth() const { return 1 + static_cast<int>(stack_.size()); }
  bool fits(int extra = 0) const { return depth() + extra <= kMaxOpenElements; }
  const Entry* top() const { return stack_.empty() ? nullptr : &stack_.back(); }
  bool topIs(std::string_view name) const {
    return !stack_.empty() && !stack_.back().foreign && stack_.back().name == name;
  }
  bool foreignContext() const {
    return !stack_.empty() && stack_.back().foreign && !stack_.back().integration;
  }
  bool holds(std::uint32_t kind) const {
    return std::any_of(stack_.begin(), stack_.end(), [kind](const Entry& e) { return e.is & kind; });
  }
  bool inTable() const { return holds(fTable); }
  bool inSelect() const { return holds(fSelect); }
  void popIf(std::string_view name) {
    if (topIs(name)) stack_.pop_back();
  }

  bool push(Entry e) {
    if (!e.foreign) e.is = kindOf(e.name);
    e.id = ++ids_;
    if (e.formatting) noahsArk(e.sig);
    stack_.push_back(std::move(e));
    return fits();
  }

  // The tree builder's list keeps at most three identical formatting
  // elements after its last marker: a fourth takes the earliest off it
  // (gone, when it was only waiting to be reopened).
  void noahsArk(const std::string& sig) {
    std::size_t same = 0, earliest = 0;
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (!e.detached && !e.foreign && (e.is & fMarker)) break;
      if (e.formatting && e.sig == sig) {
        ++same;
        earliest = i;
      }
    }
    if (same < 3) return;
    if (stack_[earliest].detached) {
      stack_.erase(stack_.begin() + static_cast<long>(earliest));
    } else {
      stack_[earliest].formatting = false;
    }
  }

  // Closes a p element in button scope, as block start tags do.
  void closeP() {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (e.foreign || (e.is & (fScope | fButton))) return;
      if (e.is & fP) {
        popFrom(i);
        return;
      }
    }
  }

  // Closes the open list item (li, or dd and dt) that a new one ends.
  template <class Match>
  void closeItem(Match match) {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (e.foreign) return;
      if (match(e.name)) {
        popFrom(i);
        return;
      }
      if ((e.is & fSpecial) && !(e.is & fAddressDivP)) return;
    }
  }

  bool startTag(const Tag& t) {
    const std::string& n = t.name;
    if (!foreignContext() && !among(n, kClosesP) && !among(n, kHeadings) && !among(n, kNoReconstruct)) {
      reconstruct();
    }
    if (foreignContext() && !(among(n, kBreakout) && (n != "font" || t.hasFontAttr))) {
      Entry e{.name = n, .foreign = true, .integration = among(n, kIntegration)};
      if (t.selfClosing && !inSelect()) return fits(1);
      return push(std::move(e));
    }
    if (n == "html" || n == "body" || n == "head" || n == "frameset") return true;
    if (n == "svg" || n == "math") {
      if (t.selfClosing) return fits(1);
      return push({.name = n, .foreign = true});
    }
    if (n == "isindex") return fits(3);  // form, label and a void element, closed at once
    if (n == "col") return fits(2);      // an implied colgroup and the col
    if (among(n, kVoid)) return fits(1);

    // Outside a table the parser ignores the parts of one.
    if (among(n, kTableParts) && n != "table" && !inTable()) return true;
    if (n == "form" && !inTemplate()) {
      // While a form is open (its end tag not yet seen), another is ignored.
      if (form_) return true;
      form_ = true;
    }
    if (among(n, kClosesP)) closeP();
    if (among(n, kHeadings) && !stack_.empty() && among(stack_.back().name, kHeadings) &&
        !stack_.back().foreign) {
      stack_.pop_back();
    }
    if (n == "li") {
      closeItem([](std::string_view e) { return e == "li"; });
      closeP();
    } else if (n == "dd" || n == "dt") {
      closeItem([](std::string_view e) { return e == "dd" || e == "dt"; });
      closeP();
    } else if (n == "option") {
      popIf("option");
    } else if (n == "optgroup") {
      popIf("option");
      popIf("optgroup");
    } else if (n == "td" || n == "th") {
      if (topIs("td") || topIs("th")) stack_.pop_back();
      if (topIs("tbody") || topIs("thead") || topIs("tfoot")) {
        if (!push({.name = "tr", .placeholder = true})) return false;
      } else if (topIs("table")) {
        if (!push({.name = "tbody", .placeholder = true})) return false;
        if (!push({.name = "tr", .placeholder = true})) return false;
      }
    } else if (n == "tr") {
      if (topIs("td") || topIs("th")) stack_.pop_back();
      popIf("tr");
      if (topIs("table") && !push({.name = "tbody", .placeholder = true})) return false;
    } else if (n == "tbody" || n == "thead" || n == "tfoot") {
      if (topIs("td") || topIs("th")) stack_.pop_back();
      popIf("tr");
      if (topIs("tbody") || topIs("thead") || topIs("tfoot")) stack_.pop_back();
    } else if (n == "select") {
      for (size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].foreign || stack_[i].name == "template") break;
        if (stack_[i].name == "select") {
          stack_.resize(i);
          return true;  // a select inside a select closes it
        }
      }
    } else if (n == "a") {
      // A link inside a link ends the first one through the adoption
      // agency, which takes it off the stack and the list where it still is.
      if (auto i = openFormatting("a", fMarker)) {
        std::uint64_t first = stack_[*i].id;
        adopt("a");
        auto it = std::find_if(stack_.begin(), stack_.end(), [&](const Entry& e) { return e.id == first; });
        if (it != stack_.end()) stack_.erase(it);
      }
    } else if (n == "nobr") {
      if (inScope("nobr")) adopt("nobr");
    } else if (n == "button") {
      if (auto i = inScope("button")) popFrom(*i);
    } else if (n == "table" && inTableMode()) {
      // A table started right inside a table (not in a cell) ends the
      // first one and follows it.
      for (size_t i = stack_.size(); i-- > 0;) {
        const Entry& e = stack_[i];
        if (e.foreign || e.detached) continue;
        if (e.is & fTemplate) break;
        if (e.is & fTable) {
          popFrom(i);
          break;
        }
      }
    }

    Entry e{.name = n};
    if (among(n, kFormatting)) {
      e.formatting = true;
      e.sig = n + t.attrs;
    }
    if (!push(std::move(e))) return false;

    if (n == "plaintext") {
      plaintext_ = true;
    } else if (among(n, kRawText) && (!inSelect() || n == "script" || n == "textarea")) {
      skipRawText(n);
    }
    return true;
  }

  // The index of the nearest entry named like a formatting element the tree
  // builder still knows (open, or kept to be reopened), looking down from
  // the top no further than an entry named in `stops` or foreign content.
  std::optional<size_t> openFormatting(std::string_view name, std::uint32_t stops) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (e.foreign || (!e.detached && (e.is & stops))) return std::nullopt;
      if (e.formatting && e.name == name) return i;
    }
    return std::nullopt;
  }

  // The adoption agency: what the tree builder does with the formatting
  // element of that name that an end tag ends (or a link or nobr that a
  // new one ends). False when the list holds no such element, so that the
  // end tag is any other end tag.
  bool adopt(std::string_view name) {
    if (topIs(name) && !stack_.back().formatting) {
      stack_.pop_back();
      return true;
    }
    for (int outer = 0; outer < 8; ++outer) {
      // The last formatting element of the name after the last marker.
      std::optional<size_t> found;
      for (size_t i = stack_.size(); i-- > 0;) {
        const Entry& e = stack_[i];
        if (!e.detached && !e.foreign && (e.is & fMarker)) break;
        if (e.formatting && !e.foreign && e.name == name) {
          found = i;
          break;
        }
      }
      if (!found) return outer > 0;
      size_t i = *found;
      // Waiting to be reopened, it only leaves the list.
      if (stack_[i].detached) {
        stack_.erase(stack_.begin() + static_cast<long>(i));
        return true;
      }
      // Out of scope the tag is ignored; foreign content counts as out of
      // scope, which keeps all there is.
      size_t block = 0;
      for (size_t j = i + 1; j < stack_.size(); ++j) {
        const Entry& e = stack_[j];
        if (e.detached) continue;
        if (e.foreign || (e.is & fScope)) return true;
        if (block == 0 && (e.is & fSpecial)) block = j;
      }
      // Without a block inside, the element and everything opened in it
      // close; the formatting elements among those wait to be reopened.
      if (block == 0) {
        popFrom(i);
        return true;
      }
      // Between the element and the furthest block: the three formatting
      // elements nearest the block are cloned in their places, everything
      // else leaves the stack. The element itself leaves it too, and its
      // clone opens inside the block.
      int counter = 0;
      for (size_t k = block; k-- > i + 1;) {
        Entry& e = stack_[k];
        if (e.detached) continue;
        if (++counter > 3) e.formatting = false;
        if (!e.formatting) {
          stack_.erase(stack_.begin() + static_cast<long>(k));
          --block;
        }
      }
      Entry clone = std::move(stack_[i]);
      clone.id = ++ids_;
      stack_.erase(stack_.begin() + static_cast<long>(i));
      --block;
      stack_.insert(stack_.begin() + static_cast<long>(block) + 1, std::move(clone));
    }
    return true;
  }

  // The index of the nearest open element of that name in scope.
  std::optional<size_t> inScope(std::string_view name) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (e.foreign) return std::nullopt;
      if (e.detached) continue;
      if (e.name == name) return i;
      if (e.is & fScope) return std::nullopt;
    }
    return std::nullopt;
  }

  // Whether the tree builder is in one of its table modes: the nearest
  // open element of a table's structure is the table, a section, a row or
  // a column group rather than a cell or a caption (in which gumbo nests a
  // table).
  bool inTableMode() const {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (e.foreign || e.detached) continue;
      if (e.is & (fCellOrCaption | fTemplate)) return false;
      if (e.is & fTablePart) return true;
    }
    return false;
  }

  bool inTemplate() const { return holds(fTemplate); }

  // Removes the entries from index i up, keeping formatting entries that the
  // parser will reopen (at most three identical ones).
  void popFrom(size_t i) {
    std::vector<Entry> kept;
    for (size_t j = i + 1; j < stack_.size(); ++j) {
      Entry& e = stack_[j];
      if (!e.formatting) continue;
      auto same = [&](const Entry& o) { return o.detached && o.sig == e.sig; };
      size_t n = std::count_if(stack_.begin(), stack_.begin() + static_cast<long>(i), same) +
                 std::count_if(kept.begin(), kept.end(), same);
      if (n >= 3) continue;
      e.detached = true;
      kept.push_back(std::move(e));
    }
    stack_.resize(i);
    for (auto& e : kept) stack_.push_back(std::move(e));
  }

  bool endTag(const Tag& t) {
    const std::string& n = t.name;
    if (n == "br") return fits(1);
    if (n == "form" && !inTemplate() && !foreignContext()) {
      // The form's end tag takes out the form alone, whatever is open in it.
      form_ = false;
      if (auto i = inScope("form")) stack_.erase(stack_.begin() + static_cast<long>(*i));
      return true;
    }

    // In foreign content an end tag closes the nearest foreign element of its name.
    if (foreignContext()) {
      for (size_t i = stack_.size(); i-- > 0 && stack_[i].foreign;) {
        if (stack_[i].name == n) {
          stack_.resize(i);
          return true;
        }
      }
    }
    if (among(n, kFormatting) && adopt(n)) return true;

    bool heading = among(n, kHeadings);
    bool table = among(n, kTableParts);
    bool anyOther = !among(n, kSpecial);
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      bool target = !e.foreign && (heading ? (e.is & fHeading) != 0 : e.name == n);
      if (target) {
        popFrom(i);
        return true;
      }
      // Entries the end tag may not close through: the parser ignores it.
      if (e.foreign || (e.is & fTemplate)) break;
      if (n == "template" || n == "select") continue;
      if (table) {
        if (e.is & fTable) break;
        if (n != "table" && e.name == "caption") break;
        continue;
      }
      if (anyOther) {
        if (!e.formatting && (e.is & fSpecial)) break;
        continue;
      }
      if (e.is & fScope) break;
      if (n == "p" && (e.is & fButton)) break;
      if (n == "li" && (e.is & fList)) break;
    }
    if (n == "p") return fits(1);  // "</p>" without a p opens and closes one
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Entry> stack_;
  bool plaintext_ = false;
  bool form_ = false;  // the tree builder's form element pointer is set
  std::size_t work_ = 0, workBudget_;
  std::uint64_t ids_ = 0;
};

}  // namespace

bool withinOpenElementLimit(std::string_view html) { return Model(html).Run(); }

}  // namespace velmo::notebody
