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
//
// The scan's cost grows with the body, not with the body times the depth:
// the questions the tree builder asks of its stack at a tag (is a p open in
// button scope, which list item does a new one end, is this end tag's
// element in scope) are answered from the positions of the open elements
// kept per class and per name, the nearest of a class being the last of its
// positions. Only the adoption agency, bounded by its own loop limits, and
// the reopening of formatting elements (which makes as many elements of the
// tree) touch several entries; an entry moved or changed in the middle of
// the stack has its positions, and those of the entries above it, taken
// again, which the entries above paid for when they were pushed.
//
// Besides the depth, the scan counts two things of the elements the tree
// builder makes. The bytes of the tags of those the sanitiser surely writes
// are a lower bound of the clean form's length, which the savers limit.
// They are counted only while the markup keeps to what the model follows
// exactly: text, comments, and the tags of the allowed elements (and of the
// formatting elements the sanitiser unwraps) whose handling by the tree
// builder is plain, with no misnested formatting end tag that would move
// what is already built. At the first markup beyond that the count stops,
// and drops back to the elements already closed outside every element still
// open, since those are the only ones that nothing after can move or cut
// out; so it never counts an element that gumbo does not make or the
// sanitiser does not write. And the memory that reopened formatting
// elements take, in gumbo's tree and in the sanitiser's output, since those
// are the elements of which little markup makes many.
//
// And it bounds the attributes, whose handling costs gumbo time quadratic
// in their number (kMaxAttributes): those of each tag, of a tag cut by the
// end of input too (the tokenizer has read them all the same), the names
// the html element takes from every html tag, and the body element from
// every body tag, and the comparisons of a new formatting element's
// attributes with those of each of its name in the tree builder's list
// since the last marker (its attributes times theirs, the most the
// comparisons can take).
#include <gumbo.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "notebody/internal.hpp"
#include "notebody/tree.hpp"

namespace velmo::notebody {
namespace {

// The elements the one-argument scan lets the tree builder make: far more
// than any tree that fits a parse's memory, so that only markup whose
// formatting elements are reopened at every text over and over reaches it.
constexpr std::size_t kBaseElements = 4'000'000, kElementsPerByte = 24;

template <size_t N>
bool among(std::string_view s, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

constexpr std::string_view kVoidElements[] = {
    "area", "base", "basefont", "bgsound", "br", "embed", "hr", "img", "input", "keygen", "link",
    "meta", "param", "source", "track", "wbr", "frame", "image", "isindex", "col", "menuitem"};
constexpr std::string_view kFormatting[] = {
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"};
constexpr std::string_view kClosesPElements[] = {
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
// The elements whose tags leave the model exact (see the top): allowed
// elements but for the link (its own rules), figure (it may give way to
// its table), pre (its leading line feed) and hr (the model leaves open
// the p it closes), and the formatting elements the sanitiser unwraps.
constexpr std::string_view kExact[] = {
    "abbr", "acronym", "address", "b", "big", "blockquote", "br", "cite", "code", "dd", "del",
    "dfn", "div", "dl", "dt", "em", "figcaption", "h1", "h2", "h3", "h4", "h5", "h6", "i", "ins",
    "kbd", "li", "mark", "ol", "p", "s", "samp", "small", "span", "strong", "sub", "sup", "time",
    "tt", "ul", "var", "u", "strike", "font"};
constexpr std::string_view kRawText[] = {"script", "style", "textarea", "title",
                                                     "xmp", "iframe", "noembed", "noframes"};

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What the model's questions ask of an HTML entry, found once per name.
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

// The bytes of an element's start and end tags when the sanitiser writes
// it, attributes aside; 0 for the elements it never writes as they are
// (unwrapped, dropped, void, or a figure that may give way to its table).
std::uint16_t keptTagBytes(std::string_view n) {
  if (!isAllowedElement(n) || n == "figure" || n == "br" || n == "hr") return 0;
  return static_cast<std::uint16_t>(2 * n.size() + 5);
}

// What the tokenizer's side of the scan asks of a tag name.
enum : std::uint32_t {
  tVoid = 1 << 0, tFormatting = 1 << 1, tClosesP = 1 << 2, tHeading = 1 << 3, tTablePart = 1 << 4,
  tBreakout = 1 << 5, tIntegration = 1 << 6, tNoReconstruct = 1 << 7, tRawText = 1 << 8,
  tExact = 1 << 9,
};

std::uint32_t traitsOf(std::string_view n) {
  std::uint32_t t = 0;
  if (among(n, kVoidElements)) t |= tVoid;
  if (among(n, kFormatting)) t |= tFormatting;
  if (among(n, kClosesPElements)) t |= tClosesP;
  if (among(n, kHeadings)) t |= tHeading;
  if (among(n, kTableParts)) t |= tTablePart;
  if (among(n, kBreakout)) t |= tBreakout;
  if (among(n, kIntegration)) t |= tIntegration;
  if (among(n, kNoReconstruct)) t |= tNoReconstruct;
  if (among(n, kRawText)) t |= tRawText;
  if (among(n, kExact)) t |= tExact;
  return t;
}

// The classes of entries whose positions the model keeps, each answering
// one of its questions by its last (nearest) position.
enum Class : unsigned {
  cForeign, cHtml, cScope, cButton, cItemStop, cCellCaptionTemplate, cTablePart, cMarker,
  cTemplate, cTable, cSpecial, cSpecialPlain, cList, cHeading, cSelect, cDetached, kClasses,
};
// The per-name and per-signature lists an entry is in.
enum : std::uint8_t { lLiveName = 1, lFormattingName = 2, lForeignName = 4, lSig = 8, lDetachedSig = 16 };

struct Entry {
  std::uint32_t name = 0;  // interned
  // A formatting element's name and attributes, interned: the same for two
  // elements only when the tree builder takes them for alike.
  std::uint32_t sig = 0;
  std::uint32_t is = 0;    // what kindOf says of an HTML entry's name
  bool foreign = false;
  bool integration = false;  // a foreign element whose content is HTML
  bool formatting = false;
  bool detached = false;  // popped through, kept because the parser reopens it
  bool placeholder = false;  // a table section or row a cell implies
  std::uint8_t lists = 0;  // where the entry's position is kept, while it is
  std::uint32_t classes = 0;
  std::uint64_t id = 0;
  // The count of written tag bytes before the element was made.
  std::size_t cleanBefore = 0;
  // What reopening a formatting element takes: gumbo's clone of it and the
  // sanitiser's output of it.
  std::uint32_t cloneTree = 0, cloneOutput = 0;
  // The least the sanitiser writes of a formatting element's attributes,
  // when they are plain.
  std::uint32_t keptAttrs = 0;
  std::uint32_t attributes = 0;  // a formatting element's, repeats included
};

using Positions = std::vector<std::uint32_t>;
long last(const Positions& p) { return p.empty() ? -1 : static_cast<long>(p.back()); }

struct Tag {
  std::string name;
  std::string attrs;  // raw text of the attributes
  std::uint32_t attributes = 0;  // how many there are, repeats included
  bool end = false;
  bool selfClosing = false;
  bool hasFontAttr = false;  // color, face or size
  // The attributes hold no character reference and only printable ASCII
  // and the tokenizer's white space: each value is as written.
  bool plain = true;
};

bool plainAttributes(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 0x20 && c < 0x7F && c != '&') || c == '\t' || c == '\n' || c == '\f';
  });
}

std::uint32_t round16(std::size_t n) { return static_cast<std::uint32_t>((n + 15) / 16 * 16); }

// What gumbo allocates to reopen a formatting element: a clone of the
// node, its children and attribute vectors, and each attribute with copies
// of its name and value (at most three bytes a byte: an invalid byte
// becomes U+FFFD), in the arena's 16-byte steps, and its share of its
// parent's children vector, which grows by doubling.
std::uint32_t cloneTreeBytes(const Tag& t) {
  std::size_t n = t.attributes, raw = t.attrs.size();
  return round16(sizeof(GumboNode)) + 16 + round16(8 * n) +
         static_cast<std::uint32_t>(n * (round16(sizeof(GumboAttribute)) + 32) + 3 * raw + 32);
}

// What the sanitiser's output of a reopened element may take: its tags and
// the attributes it keeps (`kept` bytes of them as written, when they are
// plain; else any of them), a character escaped as at most six, in a buffer
// that may hold three times its length while it grows.
std::uint32_t cloneOutputBytes(const Tag& t, std::size_t kept) {
  std::size_t attrs = t.plain ? kept : t.attrs.size() + 4 * t.attributes;
  return static_cast<std::uint32_t>(3 * (2 * t.name.size() + 5 + 6 * attrs));
}

using Verdict = MarkupScan::Verdict;

class Model {
 public:
  Model(std::string_view s, const ScanLimits& limits) : s_(s), limits_(limits) {}

  Verdict Run() {
    while (pos_ < s_.size()) {
      if (Verdict v = within(); v != Verdict::Fits) return v;
      size_t lt = s_.find('<', pos_);
      // Text reopens the formatting elements that wait for it, but for a
      // line feed right after a pre or listing start tag, which the tree
      // builder drops.
      bool skipLF = skipLF_;
      skipLF_ = false;
      if (lt != pos_ && !(skipLF && lineFeedOnly(s_.substr(pos_, lt - pos_)))) reconstruct();
      if (lt == std::string_view::npos) break;
      pos_ = lt + 1;
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      if (isLetter(c) || (c == '/' && pos_ + 1 < s_.size() && isLetter(s_[pos_ + 1]))) {
        Tag t;
        const bool whole = readTag(t);
        mostAttributes_ = std::max<std::size_t>(mostAttributes_, t.attributes);
        if (!whole) break;  // a tag cut by the end of input is dropped
        if (!(t.end ? endTag(t) : startTag(t))) return Verdict::TooDeep;
        if (inPlaintext_) break;
      } else if (c == '!') {
        if (s_.compare(pos_, 3, "!--") == 0) {
          skipComment();
        } else {
          inexact();
          skipTo('>');
        }
      } else if (c == '/' || c == '?') {
        inexact();
        skipTo('>');  // "</>" and bogus comments
      } else {
        reconstruct();  // a "<" that starts no tag is text
      }
    }
    return within();
  }

  MarkupScan Result(Verdict v) const { return {v, clean_, reopenTree_, reopenOutput_, made_}; }

 private:
  Verdict within() const {
    if (clean_ > limits_.maxClean) return Verdict::TooLong;
    if (made_ > limits_.maxElements || reopenTree_ + reopenOutput_ > limits_.maxReopened) return Verdict::TooLarge;
    if (mostAttributes_ > limits_.maxAttributes || compares_ > limits_.maxCompares)
      return Verdict::TooManyAttributes;
    return Verdict::Fits;
  }

  static bool lineFeedOnly(std::string_view text) { return text == "\n" || text == "\r" || text == "\r\n"; }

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
    while (pos_ < s_.size() && !isHTMLSpace(s_[pos_]) && s_[pos_] != '/' && s_[pos_] != '>') {
      t.name.push_back(lower(s_[pos_++]));
    }
    // A formatting element's attributes, for its signature, and the names
    // html and body tags give their elements.
    const bool collect = !t.end && (among(t.name, kFormatting) || t.name == "html" || t.name == "body");
    attributes_.clear();
    size_t attrStart = pos_;
    for (;;) {
      while (pos_ < s_.size() && (isHTMLSpace(s_[pos_]) || s_[pos_] == '/')) {
        if (s_[pos_] == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
          t.selfClosing = true;
        }
        ++pos_;
      }
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '>') {
        t.attrs.assign(s_.substr(attrStart, pos_ - attrStart));
        t.plain = plainAttributes(t.attrs);
        ++pos_;
        return true;
      }
      t.selfClosing = false;
      std::string name;
      name.push_back(lower(s_[pos_++]));  // may be "="
      while (pos_ < s_.size() && !isHTMLSpace(s_[pos_]) && s_[pos_] != '/' && s_[pos_] != '>' &&
             s_[pos_] != '=') {
        name.push_back(lower(s_[pos_++]));
      }
      if (name == "color" || name == "face" || name == "size") t.hasFontAttr = true;
      ++t.attributes;
      std::string_view value;
      while (pos_ < s_.size() && isHTMLSpace(s_[pos_])) ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '=') {
        ++pos_;
        while (pos_ < s_.size() && isHTMLSpace(s_[pos_])) ++pos_;
        if (pos_ >= s_.size()) return false;
        char q = s_[pos_];
        if (q == '"' || q == '\'') {
          size_t close = s_.find(q, pos_ + 1);
          if (close == std::string_view::npos) return false;
          value = s_.substr(pos_ + 1, close - pos_ - 1);
          pos_ = close + 1;
        } else {
          size_t from = pos_;
          while (pos_ < s_.size() && !isHTMLSpace(s_[pos_]) && s_[pos_] != '>') ++pos_;
          value = s_.substr(from, pos_ - from);
        }
      }
      if (collect) attributes_.emplace_back(std::move(name), value);
    }
  }

  // A formatting element's signature. With plain attributes, the tree
  // builder's comparison: the same names with the same values, in any
  // order, the first of a repeated name counting. Otherwise the raw text
  // (alike only when written alike), and the model is no longer exact: the
  // tree builder may take elements for alike that the model keeps apart,
  // and keep fewer of them.
  std::uint32_t signature(const Tag& t) {
    if (!t.plain) {
      inexact();
      return internSig(t.name + t.attrs);
    }
    std::stable_sort(attributes_.begin(), attributes_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    attributes_.erase(std::unique(attributes_.begin(), attributes_.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      attributes_.end());
    std::string sig = t.name;
    for (const auto& [key, value] : attributes_) {
      sig += '\0';
      sig += key;
      sig += '=';
      sig += value;
    }
    return internSig(std::move(sig));
  }

  // The least the sanitiser writes of the plain attributes of a formatting
  // element read just now (after signature has left the first of each
  // name): a blank, the name, "=", the value in quotes, for each that the
  // attribute test keeps on an element that is no checklist item.
  std::uint32_t keptAttributes(const Tag& t) const {
    if (!t.plain) return 0;
    std::size_t n = 0;
    for (const auto& [key, value] : attributes_) {
      if (!isAllowedAttribute(key) || key == "aria-checked" || key == "role") continue;
      if ((key == "href" || key == "cite") && !safeURL(value)) continue;
      n += key.size() + value.size() + 4;
    }
    return static_cast<std::uint32_t>(n);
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
          (isHTMLSpace(s_[pos_ + i]) || s_[pos_ + i] == '/' || s_[pos_ + i] == '>')) {
        pos_ = lt;  // the end tag is read as a tag
        return;
      }
    }
  }

  // Names and signatures as small numbers, with what is asked of a name
  // found once.
  std::uint32_t intern(const std::string& n) {
    auto [it, fresh] = names_.try_emplace(n, static_cast<std::uint32_t>(kind_.size()));
    if (fresh) {
      kind_.push_back(kindOf(n));
      traits_.push_back(traitsOf(n));
      tagBytes_.push_back(keptTagBytes(n));
      liveByName_.emplace_back();
      formattingByName_.emplace_back();
      formattingAttributes_.emplace_back();
      foreignByName_.emplace_back();
    }
    return it->second;
  }
  std::uint32_t internSig(std::string sig) {
    auto [it, fresh] = sigs_.try_emplace(std::move(sig), static_cast<std::uint32_t>(bySig_.size()));
    if (fresh) {
      bySig_.emplace_back();
      detachedBySig_.emplace_back();
    }
    return it->second;
  }
  std::uint32_t id(const char* n) { return intern(n); }

  std::uint32_t classesOf(const Entry& e) const {
    auto bit = [](Class c) { return std::uint32_t(1) << c; };
    if (e.foreign) return bit(cForeign);
    std::uint32_t c = bit(cHtml), is = e.is;
    if (e.detached) c |= bit(cDetached);
    if (is & fScope) c |= bit(cScope);
    if (is & fButton) c |= bit(cButton);
    if ((is & fSpecial) && !(is & fAddressDivP)) c |= bit(cItemStop);
    if (is & (fCellOrCaption | fTemplate)) c |= bit(cCellCaptionTemplate);
    if (is & fTablePart) c |= bit(cTablePart);
    if (is & fMarker) c |= bit(cMarker);
    if (is & fTemplate) c |= bit(cTemplate);
    if (is & fTable) c |= bit(cTable);
    if (is & fSpecial) c |= bit(cSpecial);
    if ((is & fSpecial) && !e.formatting) c |= bit(cSpecialPlain);
    if (is & fList) c |= bit(cList);
    if (is & fHeading) c |= bit(cHeading);
    if (is & fSelect) c |= bit(cSelect);
    return c;
  }

  void index(std::uint32_t j) {
    Entry& e = stack_[j];
    e.classes = classesOf(e);
    for (std::uint32_t c = e.classes; c != 0; c &= c - 1) byClass_[std::countr_zero(c)].push_back(j);
    e.lists = 0;
    if (e.foreign) {
      e.lists |= lForeignName;
      foreignByName_[e.name].push_back(j);
      return;
    }
    if (!e.detached) {
      e.lists |= lLiveName;
      liveByName_[e.name].push_back(j);
    }
    if (e.formatting) {
      e.lists |= lFormattingName | lSig;
      formattingByName_[e.name].push_back(j);
      auto& sum = formattingAttributes_[e.name];
      sum.push_back((sum.empty() ? 0 : sum.back()) + e.attributes);
      bySig_[e.sig].push_back(j);
    }
    if (e.detached) {
      e.lists |= lDetachedSig;
      detachedBySig_[e.sig].push_back(j);
    }
  }

  void unindex(std::uint32_t j) {
    const Entry& e = stack_[j];
    for (std::uint32_t c = e.classes; c != 0; c &= c - 1) byClass_[std::countr_zero(c)].pop_back();
    if (e.lists & lForeignName) foreignByName_[e.name].pop_back();
    if (e.lists & lLiveName) liveByName_[e.name].pop_back();
    if (e.lists & lFormattingName) {
      formattingByName_[e.name].pop_back();
      formattingAttributes_[e.name].pop_back();
    }
    if (e.lists & lSig) bySig_[e.sig].pop_back();
    if (e.lists & lDetachedSig) detachedBySig_[e.sig].pop_back();
  }

  // The positions cover the entries below indexed_; sync brings them up to
  // the top, and touch takes them back to below i before the entry at i
  // moves or changes.
  void sync() {
    while (indexed_ < stack_.size()) index(static_cast<std::uint32_t>(indexed_++));
  }
  void touch(size_t i) {
    while (indexed_ > i) unindex(static_cast<std::uint32_t>(--indexed_));
  }
  long nearest(Class c) {
    sync();
    return last(byClass_[c]);
  }
  void pop() {
    touch(stack_.size() - 1);
    stack_.pop_back();
  }
  void truncate(size_t i) {
    touch(i);
    stack_.resize(i);
  }
  void erase(size_t i) {
    touch(i);
    stack_.erase(stack_.begin() + static_cast<long>(i));
  }

  // Reopens the formatting elements waiting for it at the top of the
  // stack, in their order. They were counted all along; the tree builder
  // makes an element for each.
  void reconstruct() {
    if (foreignContext()) return;
    sync();
    if (byClass_[cDetached].empty()) return;
    size_t first = byClass_[cDetached].front();
    // The tree builder reopens only what its list holds after the last
    // element still open; the model may reopen more, and then no longer
    // follows it exactly.
    for (size_t j = first + 1; exact_ && j < stack_.size(); ++j) {
      if (!stack_[j].detached && stack_[j].formatting) inexact();
    }
    touch(first);
    scratch_.clear();
    size_t to = first;
    for (size_t j = first; j < stack_.size(); ++j) {
      if (stack_[j].detached) {
        scratch_.push_back(stack_[j]);
      } else {
        stack_[to++] = stack_[j];
      }
    }
    for (Entry& e : scratch_) {
      e.detached = false;
      e.cleanBefore = clean_;
      // Everything below it is open: at most that many elements hold it.
      if (exact_ && to < std::size_t(kMaxKeptDepth)) clean_ += writtenBytes(e);
      reopenTree_ += e.cloneTree;
      reopenOutput_ += e.cloneOutput;
      stack_[to++] = e;
    }
    made_ += scratch_.size();
  }

  // Markup the model does not follow exactly: the count of written tags
  // stops, and keeps only the elements closed outside every open one, which
  // were all counted before the lowest open one was made.
  void inexact() {
    if (!exact_) return;
    exact_ = false;
    for (const Entry& e : stack_) {
      if (e.detached) continue;
      clean_ = e.cleanBefore;
      break;
    }
  }

  // The entry of the element open at the top, above which the model keeps
  // those waiting to be reopened.
  const Entry* topLive() const {
    for (size_t j = stack_.size(); j-- > 0;) {
      if (!stack_[j].detached) return &stack_[j];
    }
    return nullptr;
  }

  // The least the sanitiser writes of an element it writes: its tags, and a
  // formatting element's attributes; nothing of one it unwraps.
  std::size_t writtenBytes(const Entry& e) const {
    return tagBytes_[e.name] == 0 ? 0 : tagBytes_[e.name] + e.keptAttrs;
  }

  int depth() const { return 1 + static_cast<int>(stack_.size()); }
  bool fits(int extra = 0) const { return depth() + extra <= kMaxOpenElements; }
  bool topIs(std::uint32_t name) const {
    return !stack_.empty() && !stack_.back().foreign && stack_.back().name == name;
  }
  bool foreignContext() const {
    return !stack_.empty() && stack_.back().foreign && !stack_.back().integration;
  }
  bool inTable() { return nearest(cTable) >= 0; }
  bool inSelect() { return nearest(cSelect) >= 0; }
  bool inTemplate() { return nearest(cTemplate) >= 0; }
  void popIf(std::uint32_t name) {
    if (topIs(name)) pop();
  }

  bool push(Entry e) {
    if (!e.foreign) e.is = kind_[e.name];
    e.id = ++ids_;
    if (e.formatting) {
      compareAttributes(e);
      noahsArk(e.sig);
    }
    // While the model is exact, an element is written by the sanitiser
    // unless as many elements as it keeps nested are open below it (the
    // detached entries are not).
    sync();
    e.cleanBefore = clean_;
    if (exact_ && stack_.size() - byClass_[cDetached].size() < std::size_t(kMaxKeptDepth))
      clean_ += writtenBytes(e);
    stack_.push_back(e);
    ++made_;
    return fits();
  }

  // The attribute comparisons the tree builder makes when it looks for
  // formatting elements identical to a new one: at most the new one's
  // attributes times those of each of its name since the last marker.
  void compareAttributes(const Entry& e) {
    if (e.attributes == 0) return;
    long marker = nearest(cMarker);
    const Positions& named = formattingByName_[e.name];
    const auto& sum = formattingAttributes_[e.name];
    auto from = std::upper_bound(named.begin(), named.end(), marker,
                                 [](long m, std::uint32_t p) { return m < static_cast<long>(p); });
    if (from == named.end()) return;
    auto k = static_cast<std::size_t>(from - named.begin());
    compares_ += std::size_t(e.attributes) * (sum.back() - (k == 0 ? 0 : sum[k - 1]));
  }

  // The tree builder's list keeps at most three identical formatting
  // elements after its last marker: a fourth takes the earliest off it
  // (gone, when it was only waiting to be reopened).
  void noahsArk(std::uint32_t sig) {
    long marker = nearest(cMarker);
    const Positions& same = bySig_[sig];
    auto from = std::upper_bound(same.begin(), same.end(), marker,
                                 [](long m, std::uint32_t p) { return m < static_cast<long>(p); });
    if (same.end() - from < 3) return;
    size_t earliest = *from;
    touch(earliest);
    if (stack_[earliest].detached) {
      stack_.erase(stack_.begin() + static_cast<long>(earliest));
    } else {
      stack_[earliest].formatting = false;
    }
  }

  // Closes a p element in button scope, as block start tags do.
  void closeP() {
    sync();
    long p = last(liveByName_[p_]);
    if (p < 0) return;
    long stop = std::max({last(byClass_[cForeign]), last(byClass_[cScope]), last(byClass_[cButton])});
    if (p > stop) popFrom(p);
  }

  // Closes the open list item (li, or dd and dt) that a new one ends.
  void closeItem(bool li) {
    sync();
    long item = li ? last(liveByName_[li_]) : std::max(last(liveByName_[dd_]), last(liveByName_[dt_]));
    if (item < 0) return;
    long stop = std::max(last(byClass_[cForeign]), last(byClass_[cItemStop]));
    if (item >= stop) popFrom(item);
  }

  bool startTag(const Tag& t) {
    const std::uint32_t n = intern(t.name), traits = traits_[n];
    if (!(traits & tExact)) inexact();
    // The tree builder reopens the formatting elements waiting for it
    // before most start tags; before a link, a button or an option once
    // what the tag ends is closed, and before a nobr both before and after.
    const bool reopens = !foreignContext() && !(traits & (tClosesP | tHeading | tNoReconstruct));
    const bool closesFirst = n == a_ || n == button_ || n == option_ || n == optgroup_;
    if (reopens && !closesFirst) reconstruct();
    if (foreignContext() && !((traits & tBreakout) && (n != font_ || t.hasFontAttr))) {
      Entry e{.name = n, .foreign = true, .integration = (traits & tIntegration) != 0};
      if (t.selfClosing && !inSelect()) return fits(1);
      return push(e);
    }
    if (n == html_ || n == body_) {
      // The element takes the attributes it lacks from each tag of its name.
      auto& names = n == html_ ? htmlNames_ : bodyNames_;
      for (const auto& a : attributes_) names.insert(a.first);
      mostAttributes_ = std::max(mostAttributes_, names.size());
      return true;
    }
    if (n == head_ || n == frameset_) return true;
    if (n == svg_ || n == math_) {
      if (t.selfClosing) return fits(1);
      return push({.name = n, .foreign = true});
    }
    if (n == isindex_) return fits(3);  // form, label and a void element, closed at once
    if (n == col_) return fits(2);      // an implied colgroup and the col
    if (traits & tVoid) return fits(1);

    // Outside a table the parser ignores the parts of one.
    if ((traits & tTablePart) && n != table_ && !inTable()) return true;
    if (n == form_ && !inTemplate()) {
      // While a form is open (its end tag not yet seen), another is ignored.
      if (formOpen_) return true;
      formOpen_ = true;
    }
    if (traits & tClosesP) closeP();
    if ((traits & tHeading) && !stack_.empty() && !stack_.back().foreign &&
        (traits_[stack_.back().name] & tHeading)) {
      pop();
    } else if (traits & tHeading) {
      // The tree builder asks this of the element open at the top, not of
      // an entry waiting to be reopened.
      if (const Entry* live = topLive(); live != nullptr && !live->foreign && (traits_[live->name] & tHeading))
        inexact();
    }
    if (n == li_) {
      closeItem(true);
      closeP();
    } else if (n == dd_ || n == dt_) {
      closeItem(false);
      closeP();
    } else if (n == option_) {
      popIf(option_);
    } else if (n == optgroup_) {
      popIf(option_);
      // In a select an optgroup ends the one before; elsewhere it nests.
      if (inSelect()) popIf(optgroup_);
    } else if (n == td_ || n == th_) {
      if (topIs(td_) || topIs(th_)) pop();
      if (topIs(tbody_) || topIs(thead_) || topIs(tfoot_)) {
        if (!push({.name = tr_, .placeholder = true})) return false;
      } else if (topIs(table_)) {
        if (!push({.name = tbody_, .placeholder = true})) return false;
        if (!push({.name = tr_, .placeholder = true})) return false;
      }
    } else if (n == tr_) {
      if (topIs(td_) || topIs(th_)) pop();
      popIf(tr_);
      if (topIs(table_) && !push({.name = tbody_, .placeholder = true})) return false;
    } else if (n == tbody_ || n == thead_ || n == tfoot_) {
      if (topIs(td_) || topIs(th_)) pop();
      popIf(tr_);
      if (topIs(tbody_) || topIs(thead_) || topIs(tfoot_)) pop();
    } else if (n == select_) {
      // A select inside a select closes it.
      sync();
      long open = last(liveByName_[select_]);
      if (open > std::max(last(byClass_[cForeign]), last(liveByName_[template_]))) {
        truncate(open);
        return true;
      }
    } else if (n == a_) {
      // A link inside a link ends the first one through the adoption
      // agency, which takes it off the stack and the list where it still is.
      if (auto i = openFormatting(a_)) {
        std::uint64_t first = stack_[*i].id;
        adopt(a_);
        // The agency leaves the entries below the link where they are.
        if (*i < stack_.size() && stack_[*i].id == first) erase(*i);
      }
    } else if (n == nobr_) {
      if (inScope(nobr_)) {
        adopt(nobr_);
        reconstruct();
      }
    } else if (n == button_) {
      if (auto i = inScope(button_)) popFrom(*i);
    } else if (n == table_ && inTableMode()) {
      // A table started right inside a table (not in a cell) ends the
      // first one and follows it.
      long open = nearest(cTable);
      if (open > last(byClass_[cTemplate])) popFrom(open);
    }
    if (reopens && closesFirst) reconstruct();

    Entry e{.name = n};
    if (traits & tFormatting) {
      e.formatting = true;
      e.attributes = t.attributes;
      e.sig = signature(t);
      e.keptAttrs = keptAttributes(t);
      e.cloneTree = cloneTreeBytes(t);
      e.cloneOutput = cloneOutputBytes(t, e.keptAttrs);
    }
    if (!push(e)) return false;

    if (n == pre_ || n == listing_) {
      skipLF_ = true;
    } else if (n == plaintext_) {
      inPlaintext_ = true;
    } else if ((traits & tRawText) && (!inSelect() || n == script_ || n == textarea_)) {
      skipRawText(t.name);
    }
    return true;
  }

  // The index of the nearest entry of a formatting element of that name the
  // tree builder still knows (open, or kept to be reopened), none when a
  // marker or foreign content comes first from the top.
  std::optional<size_t> openFormatting(std::uint32_t name) {
    sync();
    long i = last(formattingByName_[name]);
    if (i < 0 || i <= std::max(last(byClass_[cForeign]), last(byClass_[cMarker]))) return std::nullopt;
    return static_cast<size_t>(i);
  }

  // The adoption agency: what the tree builder does with the formatting
  // element of that name that an end tag ends (or a link or nobr that a
  // new one ends). False when the list holds no such element, so that the
  // end tag is any other end tag.
  bool adopt(std::uint32_t name) {
    if (topIs(name) && !stack_.back().formatting) {
      pop();
      return true;
    }
    if (const Entry* live = topLive(); live != nullptr && live != &stack_.back() && !live->foreign &&
                                       live->name == name && !live->formatting)
      inexact();  // as for a heading
    for (int outer = 0; outer < 8; ++outer) {
      // The last formatting element of the name after the last marker.
      sync();
      long found = last(formattingByName_[name]);
      if (found < 0 || found <= last(byClass_[cMarker])) return outer > 0;
      size_t i = found;
      // Waiting to be reopened, it only leaves the list.
      if (stack_[i].detached) {
        erase(i);
        return true;
      }
      // Out of scope the tag is ignored; foreign content counts as out of
      // scope, which keeps all there is.
      if (std::max(last(byClass_[cForeign]), last(byClass_[cScope])) > found) return true;
      const Positions& special = byClass_[cSpecial];
      auto above = std::upper_bound(special.begin(), special.end(), static_cast<std::uint32_t>(i));
      // Without a block inside, the element and everything opened in it
      // close; the formatting elements among those wait to be reopened.
      if (above == special.end()) {
        popFrom(i);
        return true;
      }
      size_t block = *above;
      // The agency moves what is built already, deeper, among the clones
      // it makes.
      inexact();
      // Between the element and the furthest block: the three formatting
      // elements nearest the block are cloned in their places, everything
      // else leaves the stack. The element itself leaves it too, and its
      // clone opens inside the block.
      touch(i);
      int counter = 0;
      for (size_t k = block; k-- > i + 1;) {
        Entry& e = stack_[k];
        if (e.detached) continue;
        if (++counter > 3) e.formatting = false;
      }
      auto blockAt = stack_.begin() + static_cast<long>(block);
      auto kept = std::remove_if(stack_.begin() + static_cast<long>(i) + 1, blockAt,
                                 [](const Entry& e) { return !e.detached && !e.formatting; });
      block -= static_cast<size_t>(blockAt - kept);
      stack_.erase(kept, blockAt);
      std::rotate(stack_.begin() + static_cast<long>(i), stack_.begin() + static_cast<long>(i) + 1,
                  stack_.begin() + static_cast<long>(block) + 1);
      stack_[block].id = ++ids_;
    }
    return true;
  }

  // The index of the nearest open element of that name in scope.
  std::optional<size_t> inScope(std::uint32_t name) {
    sync();
    long i = last(liveByName_[name]);
    if (i < 0 || i < std::max(last(byClass_[cForeign]), last(byClass_[cScope]))) return std::nullopt;
    return static_cast<size_t>(i);
  }

  // Whether the tree builder is in one of its table modes: the nearest
  // open element of a table's structure is the table, a section, a row or
  // a column group rather than a cell or a caption (in which gumbo nests a
  // table).
  bool inTableMode() {
    sync();
    return last(byClass_[cTablePart]) > last(byClass_[cCellCaptionTemplate]);
  }

  // Removes the entries from index i up, keeping formatting entries that the
  // parser will reopen (at most three identical ones).
  void popFrom(size_t i) {
    touch(i);
    popped_.assign(stack_.begin() + static_cast<long>(i) + 1, stack_.end());
    stack_.resize(i);
    for (Entry& e : popped_) {
      if (!e.formatting) continue;
      sync();
      if (detachedBySig_[e.sig].size() >= 3) continue;
      e.detached = true;
      stack_.push_back(e);
    }
  }

  bool endTag(const Tag& t) {
    const std::uint32_t n = intern(t.name), traits = traits_[n];
    if (!(traits & tExact) || n == br_) inexact();
    if (n == br_) return fits(1);
    if (n == form_ && !inTemplate() && !foreignContext()) {
      // The form's end tag takes out the form alone, whatever is open in it.
      formOpen_ = false;
      if (auto i = inScope(form_)) erase(*i);
      return true;
    }

    // In foreign content an end tag closes the nearest foreign element of its name.
    if (foreignContext()) {
      sync();
      long i = last(foreignByName_[n]);
      if (i >= 0 && i > last(byClass_[cHtml])) {
        truncate(i);
        return true;
      }
    }
    if ((traits & tFormatting) && adopt(n)) return true;

    // The nearest element the end tag names, against the nearest entry it
    // may not close through (then the parser ignores it).
    sync();
    long target = (traits & tHeading) ? last(byClass_[cHeading]) : last(liveByName_[n]);
    long stop = std::max(last(byClass_[cForeign]), last(byClass_[cTemplate]));
    if (n != template_ && n != select_) {
      if (traits & tTablePart) {
        stop = std::max(stop, last(byClass_[cTable]));
        if (n != table_) stop = std::max(stop, last(liveByName_[caption_]));
      } else if (!(kind_[n] & fSpecial)) {
        stop = std::max(stop, last(byClass_[cSpecialPlain]));
      } else {
        stop = std::max(stop, last(byClass_[cScope]));
        if (n == p_) stop = std::max(stop, last(byClass_[cButton]));
        if (n == li_) stop = std::max(stop, last(byClass_[cList]));
      }
    }
    if (target >= 0 && target >= stop) {
      popFrom(target);
      return true;
    }
    if (n == p_) return fits(1);  // "</p>" without a p opens and closes one
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<Entry> stack_;
  bool inPlaintext_ = false;
  bool formOpen_ = false;  // the tree builder's form element pointer is set
  // The elements the tree builder makes (pushed or reopened), and the most
  // the caller lets it make.
  std::size_t made_ = 0;
  ScanLimits limits_;
  // The bytes of tags the sanitiser surely writes, and what the reopened
  // formatting elements take in gumbo's tree and in the output.
  std::size_t clean_ = 0, reopenTree_ = 0, reopenOutput_ = 0;
  // The most attributes of one element, and the attribute comparisons of
  // formatting elements; the names of the attributes the html and body
  // elements have taken from their tags.
  std::size_t mostAttributes_ = 0, compares_ = 0;
  std::unordered_set<std::string> htmlNames_, bodyNames_;
  bool skipLF_ = false;  // a pre or listing start tag was the last token
  // The model follows the tree builder exactly, and clean_ counts (see the
  // top).
  bool exact_ = true;
  std::uint64_t ids_ = 0;

  std::unordered_map<std::string, std::uint32_t> names_, sigs_;
  std::vector<std::uint32_t> kind_, traits_;
  std::vector<std::uint16_t> tagBytes_;
  std::vector<std::pair<std::string, std::string_view>> attributes_;  // of the tag just read
  // Ascending positions of the indexed entries: per class, per name (HTML
  // entries open, formatting entries, foreign entries) and per signature
  // (formatting entries, those waiting to be reopened).
  size_t indexed_ = 0;
  Positions byClass_[kClasses];
  std::vector<Positions> liveByName_, formattingByName_, foreignByName_, bySig_, detachedBySig_;
  // Per name, the attributes of the formatting entries up to each of its
  // positions, summed.
  std::vector<std::vector<std::size_t>> formattingAttributes_;
  std::vector<Entry> scratch_, popped_;

  // The names the model asks for by name.
  const std::uint32_t p_ = id("p"), li_ = id("li"), dd_ = id("dd"), dt_ = id("dt"), select_ = id("select"),
                      template_ = id("template"), caption_ = id("caption"), a_ = id("a"), nobr_ = id("nobr"),
                      button_ = id("button"), form_ = id("form"), td_ = id("td"), th_ = id("th"), tr_ = id("tr"),
                      tbody_ = id("tbody"), thead_ = id("thead"), tfoot_ = id("tfoot"), table_ = id("table"),
                      option_ = id("option"), optgroup_ = id("optgroup"), font_ = id("font"), html_ = id("html"),
                      body_ = id("body"), head_ = id("head"), frameset_ = id("frameset"), svg_ = id("svg"),
                      math_ = id("math"), isindex_ = id("isindex"), col_ = id("col"), br_ = id("br"),
                      plaintext_ = id("plaintext"), script_ = id("script"), textarea_ = id("textarea"),
                      pre_ = id("pre"), listing_ = id("listing");
};

}  // namespace

MarkupScan scanMarkup(std::string_view html, const ScanLimits& limits) {
  Model m(html, limits);
  Verdict v = m.Run();
  return m.Result(v);
}

bool withinOpenElementLimit(std::string_view html, std::size_t maxElements) {
  return scanMarkup(html, {.maxElements = maxElements}).verdict == Verdict::Fits;
}

bool withinOpenElementLimit(std::string_view html) {
  return withinOpenElementLimit(html, kBaseElements + kElementsPerByte * html.size());
}

}  // namespace velmo::notebody
