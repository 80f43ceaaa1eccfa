// Body to Markdown: the block pass (paragraphs, headings, lists, quotes,
// alerts, code, rules, images) and the inline writer, which writes text with
// delimiters and backslash escapes and turns delimiter pairs a CommonMark
// reader would not recognise into HTML tags.
//
// The walks here recurse over the tree; parseFragment bounds its depth.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "notebody/internal.hpp"
#include "notebody/notebody.hpp"

namespace velmo::notebody {
namespace {

// ---- character classes ----

bool isSpace(char32_t c) {
  // Counts NEL, the no-break spaces and the Unicode space separators as whitespace, because the
  // flanking checks in resolve must see U+00A0 as a space just as they see U+0020.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool isPunct(char32_t c) {
  // The symbol categories (SM, SC, SK, SO) count as punctuation too, so a delimiter next to "+" or
  // "€" meets the stricter half of the flanking rules.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK: case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool isAlnum(char32_t c) {
  // Used for the underscore rule in escape: "_" between two letters or digits, as in snake_case,
  // opens no emphasis and stays bare.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

bool isASCIILetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isASCIIPunct(char32_t c) { return c < 0x80 && c > 0x20 && c != 0x7F && !isASCIILetter(c) && !isASCIIDigit(c); }
bool isHex(char32_t c) { return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::u32string runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    out.push_back(r.cp);
    i += r.len;
  }
  return out;
}

// An empty string yields a space, so that the edge of the text counts as whitespace, as the
// flanking rules treat the start and end of a line.
char32_t firstRune(std::string_view s) { return s.empty() ? U' ' : decodeRune(s, 0).cp; }

char32_t lastRuneOf(std::string_view s) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx) and then once more onto the lead byte, so
  // that decodeRune starts at a character boundary.
  size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) --i;
  return s.empty() ? U' ' : decodeRune(s, i).cp;
}

// Whether an entity or numeric character reference begins at s[i] ("&").
bool referenceAt(const std::u32string& s, size_t i) {
  size_t j = i + 1;
  // Reads past the end give 0, which matches no class below, so the lookahead needs no bounds
  // checks of its own.
  auto at = [&](size_t k) -> char32_t { return k < s.size() ? s[k] : 0; };
  if (at(j) == '#') {
    ++j;
    size_t n = 0;
    // Each digit scan runs one past its limit, so an overlong number is told apart from one that
    // just fits: up to 6 hex or 7 decimal digits count as a reference.
    if (at(j) == 'x' || at(j) == 'X') {
      ++j;
      while (n < 7 && isHex(at(j + n))) ++n;
      return n >= 1 && n <= 6 && at(j + n) == ';';
    }
    while (n < 8 && isASCIIDigit(at(j + n))) ++n;
    return n >= 1 && n <= 7 && at(j + n) == ';';
  }
  if (!isASCIILetter(at(j))) return false;
  // Names are not looked up in the entity table. "&amp;" gives n = 3 followed by ";" and matches;
  // the "&T" of "AT&T" has no ";" and does not. A match on an unknown name costs just a needless
  // backslash.
  size_t n = 1;
  while (n < 33 && (isASCIILetter(at(j + n)) || isASCIIDigit(at(j + n)))) ++n;
  return n <= 32 && at(j + n) == ';';
}

// ---- leaves ----

enum Mark { kLink = 0, kStrong = 1, kEm = 2, kStrike = 3, kHighlight = 4, kCode = 5, kMarks = 6 };

// Indexed by Mark, whose order is also the nesting order: a link is outermost and code innermost.
// Renumbering the enum means reordering these three tables and changes which delimiters enclose
// which.
constexpr std::string_view kOpening[kMarks] = {"[", "**", "*", "~~", "==", "`"};
constexpr std::string_view kClosing[kMarks] = {"]", "**", "*", "~~", "==", "`"};
// Links and code have no fallback tag because they are written as plain segments, and resolve
// turns into tags just the segments that carry a run number.
constexpr std::string_view kTag[kMarks] = {"", "strong", "em", "s", "mark", ""};

enum class LeafKind { Text, Label, Break };

// One stretch of inline content with a single style. For a Label, text is escaped on writing while
// prefix and suffix go out as they are; href has meaning while marks[kLink] is set.
struct Leaf {
  LeafKind kind = LeafKind::Text;
  std::string text;
  std::string prefix;
  std::string suffix;
  std::array<bool, kMarks> marks{};
  std::string href;
};

std::optional<Mark> markOf(const Node* n) {
  if (!n->IsElement() || n->Foreign()) return std::nullopt;
  const std::string& d = n->Data;
  if (d == "strong" || d == "b") return kStrong;
  if (d == "em" || d == "i") return kEm;
  if (d == "s" || d == "del" || d == "strike") return kStrike;
  if (d == "mark") return kHighlight;
  if (d == "code") return kCode;
  return std::nullopt;
}

// Handles ASCII whitespace alone, so a no-break space survives. Each text node is collapsed by
// itself; a double space across two nodes is left for normalize to remove.
std::string collapse(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      if (!space) out += ' ';
      space = true;
    } else {
      out += c;
      space = false;
    }
  }
  return out;
}

bool isLabel(const Node* n) { return n->Is("velmo-md-text") || n->Is("velmo-md-image"); }

std::string attr(const Node* n, std::string_view key) {
  const std::string* v = n->Get(key);
  return v != nullptr ? *v : std::string();
}

Leaf labelLeaf(const Node* n) {
  Leaf l;
  l.kind = LeafKind::Label;
  l.text = collapse(attr(n, "name"));
  l.prefix = attr(n, "prefix");
  l.suffix = attr(n, "suffix");
  return l;
}

// Walks the subtree in document order and emits one leaf per text, break or label. marks is passed
// by value, so what an element sets reaches its descendants and not its siblings. Elements that
// are not recognised add no style and are simply walked through.
void flattenInto(const Node* n, bool heading, std::array<bool, kMarks> marks, const std::string& href,
                 std::vector<Leaf>& out) {
  if (n->Type == NodeType::Text) {
    Leaf l;
    l.text = collapse(n->Data);
    l.marks = marks;
    l.href = href;
    out.push_back(std::move(l));
    return;
  }
  if (!n->IsElement()) return;
  if (n->Is("br")) {
    Leaf l;
    // A heading must stay on one Markdown line, so a break inside it becomes a styled space:
    // "a<br>b" in an h2 gives "## a b".
    if (heading) {
      l.text = " ";
      l.marks = marks;
      l.href = href;
    } else {
      l.kind = LeafKind::Break;
    }
    out.push_back(std::move(l));
    return;
  }
  if (isLabel(n)) {
    Leaf l = labelLeaf(n);
    l.marks = marks;
    l.href = href;
    out.push_back(std::move(l));
    return;
  }
  std::string dest = href;
  if (auto m = markOf(n)) {
    marks[*m] = true;
  } else if (n->Is("a")) {
    const std::string* h = n->Get("href");
    // An anchor with no href, or an empty one, sets no link mark, so its text comes out bare. For
    // nested anchors the inner destination replaces the outer one.
    if (h != nullptr && !h->empty()) {
      marks[kLink] = true;
      dest = *h;
    }
  }
  for (const Node* c = n->FirstChild; c != nullptr; c = c->NextSibling) flattenInto(c, heading, marks, dest, out);
}

std::vector<Leaf> flatten(const std::vector<const Node*>& nodes, bool heading) {
  std::vector<Leaf> out;
  for (const Node* n : nodes) flattenInto(n, heading, {}, "", out);
  return out;
}

bool sameStyle(const Leaf& a, const Leaf& b) {
  return a.marks == b.marks && (!a.marks[kLink] || a.href == b.href) && a.href == b.href;
}

void rtrimSpaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

// Brings the leaves to the shape InlineWriter works from: no space at the start or end of a line,
// no double space across leaves, neighbours of equal style merged, no trailing break. Paragraphs
// that hold nothing but whitespace end up empty.
std::vector<Leaf> normalize(std::vector<Leaf> leaves) {
  std::vector<Leaf> out;
  // Starts true so that spaces opening the paragraph are dropped like those after a break or
  // another space.
  bool afterSpace = true;
  // Removes trailing spaces, popping text leaves that become empty, and stops at a label, a break
  // or the first text with something left.
  auto trimTail = [&] {
    while (!out.empty() && out.back().kind == LeafKind::Text) {
      rtrimSpaces(out.back().text);
      if (!out.back().text.empty()) break;
      out.pop_back();
    }
  };
  for (Leaf& l : leaves) {
    if (l.kind == LeafKind::Break) {
      trimTail();
      out.push_back(std::move(l));
      afterSpace = true;
    } else if (l.kind == LeafKind::Label) {
      out.push_back(std::move(l));
      afterSpace = false;
    } else {
      if (afterSpace) {
        size_t i = l.text.find_first_not_of(' ');
        l.text.erase(0, i == std::string::npos ? l.text.size() : i);
        if (l.text.empty()) continue;
      }
      bool ends = l.text.back() == ' ';
      // Merging keeps a style from being closed and reopened between two text nodes, and lets
      // escape see the real neighbours of each character.
      if (!out.empty() && out.back().kind == LeafKind::Text && sameStyle(out.back(), l)) {
        out.back().text += l.text;
      } else {
        out.push_back(std::move(l));
      }
      afterSpace = ends;
    }
  }
  // A backslash at the end of a paragraph would be read as a literal one, so trailing breaks go.
  // "a <br> b<br>" becomes the leaves "a", Break, "b".
  for (;;) {
    trimTail();
    if (!out.empty() && out.back().kind == LeafKind::Break) {
      out.pop_back();
      continue;
    }
    break;
  }
  return out;
}

// ---- the inline writer ----

struct Seg {
  std::string text;
  // Ties an opening delimiter to its closing one. Zero means plain text that resolve copies
  // unchanged, so real runs must start at 1.
  int run = 0;
  bool open = false;
  int mark = 0;
};

struct OpenMark {
  int mark;
  std::string href;
  int run;
};

// Two links count as the same open mark just when their destinations match; adjacent anchors with
// different href values are closed and reopened.
bool carries(const Leaf& l, const OpenMark& e) {
  if (e.mark == kLink) return l.marks[kLink] && l.href == e.href;
  return l.marks[e.mark];
}

// Says how many marks, counted from the outermost, can stay open for leaf l. Whatever lies above
// that is closed, and write opens again what l still needs.
size_t kept(const Leaf& l, const std::vector<OpenMark>& stack) {
  size_t k = 0;
  while (k < stack.size() && carries(l, stack[k])) ++k;
  // m becomes the outermost mark that l needs and the kept part lacks. Open marks ranked inside m
  // must close first, or m would nest within them. With em open and a leaf that is strong and em,
  // m is kStrong, so em closes and both open in order, giving *a*<strong>*b*</strong>.
  int m = kMarks;
  for (int i = 0; i < kMarks; ++i) {
    if (!l.marks[i]) continue;
    bool among = false;
    for (size_t j = 0; j < k; ++j) among = among || stack[j].mark == i;
    if (!among) {
      m = i;
      break;
    }
  }
  while (k > 0 && stack[k - 1].mark > m) --k;
  return k;
}

// The fence is one backtick longer than the longest run inside, so the content can't end the span:
// "a`b" becomes "``a`b``". Empty content yields nothing, since Markdown has no empty code span.
std::string codeSpan(std::string_view content) {
  if (content.empty()) return "";
  size_t longest = 0, run = 0;
  for (char c : content) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string fence(longest + 1, '`');
  // A reader strips one space from both ends when the content starts and ends with a space and
  // isn't all spaces. The padding gives it one to strip; it also keeps an edge backtick apart from
  // the fence, so "`a" becomes "`` `a ``".
  bool allSpaces = content.find_first_not_of(' ') == std::string_view::npos;
  bool pad = content.front() == '`' || content.back() == '`' ||
             (content.front() == ' ' && content.back() == ' ' && !allSpaces);
  std::string out = fence;
  if (pad) out += ' ';
  out += content;
  if (pad) out += ' ';
  out += fence;
  return out;
}

std::string linkDestination(std::string_view dest) {
  std::string d;
  for (char c : dest) {
    // A link destination can't contain a line ending in either form, so these are dropped before
    // anything is escaped.
    if (c != '\r' && c != '\n') d += c;
  }
  std::u32string r = runes(d);
  std::string out;
  for (size_t i = 0; i < r.size(); ++i) {
    char32_t c = r[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '&' && referenceAt(r, i)) {
      out += "\\&";
    } else if (c == '<' || c == '>') {
      out += '\\';
      appendRune(out, c);
    } else {
      appendRune(out, c);
    }
  }
  // The bare form can't be empty or hold blanks, and unbalanced parentheses would end it early, so
  // such destinations go in angle brackets: "/p(1)" gives "</p(1)>". The test looks at d, not at
  // the escaped text.
  if (d.empty() || d.find_first_of(" \t()<>") != std::string::npos) return "<" + out + ">";
  return out;
}

// Turns normalised leaves into Markdown in two stages: write builds a list of segments with
// numbered delimiter pairs, then resolve decides for each pair between delimiters and HTML tags.
// An object serves one write call, because segs_ is not cleared afterwards.
class InlineWriter {
 public:
  explicit InlineWriter(bool heading) : heading_(heading) {}

  std::string write(const std::vector<Leaf>& leaves) {
    for (size_t i = 0; i < leaves.size(); ++i) {
      const Leaf& l = leaves[i];
      // Blank text opens no mark, since delimiters around mere spaces would not be recognised. It
      // closes the marks it doesn't carry and adds its spaces to pending_, to be placed once the
      // next leaf is known.
      if (l.kind == LeafKind::Text && l.text.find_first_not_of(' ') == std::string::npos) {
        size_t k = 0;
        while (k < stack_.size() && carries(l, stack_[k])) ++k;
        closeTo(k);
        pending_ += l.text;
        continue;
      }
      if (l.kind == LeafKind::Break) {
        // Open marks end before the break and are opened again by the next leaf that has them.
        // Spaces still pending would sit in front of the backslash and are discarded.
        closeTo(0);
        pending_.clear();
        plain("\\\n");
        continue;
      }
      std::string lead, core = l.text, trail;
      // Edge spaces move outside the delimiters, because a closing "**" after a space does not
      // close. "<strong>b </strong>c" splits into core "b" and trail " " and gives "**b** c". Code
      // keeps its spaces, which belong to its content.
      if (l.kind == LeafKind::Text && !l.marks[kCode]) {
        size_t a = core.find_first_not_of(' ');
        size_t b = core.find_last_not_of(' ');
        lead = core.substr(0, a);
        trail = core.substr(b + 1);
        core = core.substr(a, b + 1 - a);
      }
      // The order matters: marks that end here are closed, then the held spaces are written, then
      // new marks open. The spaces thus fall between a closing and an opening delimiter.
      closeTo(kept(l, stack_));
      std::string spaces = pending_ + lead;
      pending_.clear();
      if (!spaces.empty()) {
        if (code_) {
          *code_ += spaces;
        } else {
          plain(spaces);
        }
      }
      // Ascending order makes the stack strictly ascending by Mark, which kept relies on, and
      // leaves code on top whenever it is open. No plain segment can therefore be written while
      // code_ is collecting.
      for (int m = 0; m < kMarks; ++m) {
        if (!l.marks[m] || isOpen(m)) continue;
        stack_.push_back({m, l.href, ++runs_});
        if (m == kLink) {
          plain("[");
        } else if (m == kCode) {
          code_.emplace();
        } else {
          segs_.push_back({std::string(kOpening[m]), runs_, true, m});
        }
      }
      // Must be known before the text is escaped, though what follows has not been written yet.
      char32_t next = following(leaves, i, trail);
      if (code_) {
        *code_ += l.prefix + core + l.suffix;
      } else if (l.kind == LeafKind::Label && !l.suffix.empty()) {
        // A label's name never stands at the line start as far as escape is concerned, since its
        // prefix comes first. When there is a suffix, its first character is the real right
        // neighbour of the name.
        plain(l.prefix + escape(core, false, firstRune(l.suffix)) + l.suffix);
      } else if (l.kind == LeafKind::Label) {
        plain(l.prefix + escape(core, false, next));
      } else {
        plain(escape(core, atLineStart(), next));
      }
      // Held back rather than written: the next leaf decides whether the space lands inside or
      // outside the marks, and a space at the very end is dropped.
      pending_ = trail;
    }
    closeTo(0);
    // Needs the last segment in its final form, so it runs after the remaining marks close and
    // before resolve joins the segments.
    if (heading_) escapeClosingHashes();
    return resolve();
  }

 private:
  bool isOpen(int m) const {
    return std::any_of(stack_.begin(), stack_.end(), [&](const OpenMark& e) { return e.mark == m; });
  }

  void plain(std::string text) { segs_.push_back({std::move(text), 0, false, 0}); }

  // Closes marks from the innermost outwards until n remain, so pairs nest properly. A closing
  // delimiter takes the run number of its opener; links and code spans are finished as plain
  // segments.
  void closeTo(size_t n) {
    while (stack_.size() > n) {
      OpenMark e = stack_.back();
      stack_.pop_back();
      if (e.mark == kLink) {
        plain("](" + linkDestination(e.href) + ")");
      } else if (e.mark == kCode) {
        std::string span = codeSpan(code_ ? *code_ : "");
        code_.reset();
        if (!span.empty()) plain(std::move(span));
      } else {
        segs_.push_back({std::string(kClosing[e.mark]), e.run, false, e.mark});
      }
    }
  }

  const Seg* lastWritten() const {
    for (size_t i = segs_.size(); i-- > 0;) {
      if (!segs_[i].text.empty()) return &segs_[i];
    }
    return nullptr;
  }

  // A heading's text follows its "#" characters and is never at a line start, so block markers
  // there need no escape. Otherwise the position is a line start if nothing was written yet or a
  // hard break came last.
  bool atLineStart() const {
    if (heading_) return false;
    const Seg* s = lastWritten();
    return s == nullptr || s->text.back() == '\n';
  }

  char32_t lastRune() const {
    const Seg* s = lastWritten();
    if (s == nullptr) return U' ';
    char32_t c = lastRuneOf(s->text);
    return c == '\n' ? U' ' : c;
  }

  // Predicts the character that will follow the core of leaf i, by replaying what write is about
  // to do: close marks, put the trailing space, open marks, then text. A "!" before a link gets
  // "[" here and is escaped, which keeps the pair from reading as an image.
  char32_t following(const std::vector<Leaf>& leaves, size_t i, const std::string& trail) const {
    const Leaf& cur = leaves[i];
    Leaf next;
    if (i + 1 < leaves.size()) {
      next = leaves[i + 1];
      if (next.kind == LeafKind::Break) {
        next = Leaf{};
        // A hard break is written as a backslash and a newline, so a backslash is what comes next.
        next.text = "\\";
      }
    } else {
      next.text = " ";
    }
    std::vector<OpenMark> marks;
    int highest = -1;
    for (int m = 0; m < kMarks; ++m) {
      if (cur.marks[m]) {
        marks.push_back({m, cur.href, 0});
        highest = m;
      }
    }
    // If the next leaf ends a mark of this one, the innermost closing delimiter comes first. With
    // no marks the sizes are both 0 and the test fails, so highest is never used as -1.
    if (kept(next, marks) < marks.size()) return firstRune(kClosing[highest]);
    if (!trail.empty()) return U' ';
    if (next.kind == LeafKind::Text && !next.text.empty() && next.text[0] == ' ') {
      // write moves the leading spaces of ordinary text outside its marks but leaves those of code
      // inside the span, unless the leaf is entirely blank.
      if (!next.marks[kCode] || next.text.find_first_not_of(' ') == std::string::npos) return U' ';
    }
    for (int m = 0; m < kMarks; ++m) {
      if (next.marks[m] && !cur.marks[m]) return firstRune(kOpening[m]);
    }
    if (next.kind == LeafKind::Label && !next.prefix.empty()) return firstRune(next.prefix);
    return firstRune(next.text);
  }

  bool restOnly(const std::u32string& r, size_t from, char32_t c) const {
    for (size_t i = from; i < r.size(); ++i) {
      if (r[i] != c && r[i] != ' ' && r[i] != '\t') return false;
    }
    return true;
  }

  // Adds backslashes just where a character would otherwise act as markup, so ordinary prose stays
  // readable. lineStart turns on the block-level rules for the first character, and after is the
  // character beyond the end of text.
  std::string escape(std::string_view text, bool lineStart, char32_t after) const {
    std::u32string r = runes(text);
    std::string out;
    size_t start = 0;
    std::optional<char32_t> prevOverride;
    if (lineStart) {
      // Guards against an ordered list item: one to nine digits, then "." or ")", then a blank or
      // the end. "1. x" becomes "1\. x". Scanning to ten digits lets longer numbers, which are no
      // list markers, pass untouched.
      size_t d = 0;
      while (d < r.size() && d < 10 && isASCIIDigit(r[d])) ++d;
      if (d >= 1 && d <= 9 && d < r.size() && (r[d] == '.' || r[d] == ')') &&
          (d + 1 == r.size() || r[d + 1] == ' ' || r[d + 1] == '\t')) {
        for (size_t i = 0; i < d; ++i) appendRune(out, r[i]);
        out += '\\';
        start = d;
        lineStart = false;
        // The loop resumes at the delimiter after the digits, which were appended here, so its
        // left neighbour is reported as a digit instead of whatever was written last.
        prevOverride = U'0';
      }
    }
    bool highlight = isOpen(kHighlight);
    for (size_t j = start; j < r.size(); ++j) {
      char32_t c = r[j];
      char32_t prev = j > start ? r[j - 1] : prevOverride ? *prevOverride : lastRune();
      char32_t next = j + 1 < r.size() ? r[j + 1] : after;
      // A highlight pair with "=" inside is rejected in resolve, so the character goes out as a
      // reference: "a=b" gives "==a&#61;b==".
      if (highlight && c == '=') {
        out += "&#61;";
        continue;
      }
      bool esc = false;
      switch (c) {
        case '!': esc = next == '['; break;
        case '&': esc = referenceAt(r, j); break;
        // A "*" with whitespace on both sides can't open or close emphasis: "a * b" stays, while
        // "a*b" becomes "a\*b".
        case '*': esc = !(isSpace(prev) && isSpace(next)); break;
        case '<': esc = next == '/' || next == '!' || next == '?' || isASCIILetter(next); break;
        case '=': esc = prev == '=' || next == '='; break;
        case '[': case ']': case '`': case '~': case '|': esc = true; break;
        case '\\': esc = isASCIIPunct(next); break;
        case '_': esc = !((isSpace(prev) && isSpace(next)) || (isAlnum(prev) && isAlnum(next))); break;
        default: break;
      }
      if (lineStart && j == start) {
        switch (c) {
          case '#': {
            // Up to six "#" followed by a blank or the end would start a heading, so "# x" is
            // escaped while "#tag" and seven or more "#" are not.
            size_t n = 0;
            while (n < r.size() && r[n] == '#') ++n;
            if (n <= 6) esc = n < r.size() ? isSpace(r[n]) : isSpace(after);
            else esc = false;
            break;
          }
          case '*': case '+': case '-': case '_':
            // Covers both a bullet, where the marker is followed by a blank, and a thematic break
            // made of one repeated character: "---" becomes "\---".
            esc = esc || isSpace(next) || restOnly(r, j + 1, c);
            break;
          case '>': esc = true; break;
          // A line of nothing but "=" under text would turn that text into a heading.
          case '=': esc = esc || restOnly(r, j + 1, c); break;
          default: break;
        }
      }
      if (esc) out += '\\';
      appendRune(out, c);
    }
    return out;
  }

  char32_t beforeSeg(size_t i) const {
    for (size_t k = i; k-- > 0;) {
      if (!segs_[k].text.empty()) return lastRuneOf(segs_[k].text);
    }
    return U' ';
  }
  char32_t afterSeg(size_t i) const {
    for (size_t k = i + 1; k < segs_.size(); ++k) {
      if (!segs_[k].text.empty()) return firstRune(segs_[k].text);
    }
    return U' ';
  }

  // Trailing "#" characters after a space are read as the heading's closing sequence and vanish. A
  // backslash before the last one prevents that: "Notes #" becomes "Notes \#", while "C#" has no
  // space before it and stays.
  void escapeClosingHashes() {
    if (segs_.empty()) return;
    Seg& s = segs_.back();
    if (s.run != 0 || s.text.empty() || s.text.back() != '#') return;
    size_t i = s.text.size();
    while (i > 0 && s.text[i - 1] == '#') --i;
    char32_t before = i > 0 ? lastRuneOf(std::string_view(s.text).substr(0, i)) : beforeSeg(segs_.size() - 1);
    if (!isSpace(before)) return;
    s.text.insert(s.text.size() - 1, "\\");
  }

  // Tells whether a delimiter with these neighbours can open emphasis. In "a*(b)*c" the opener has
  // "a" before and "(" after; punctuation after demands whitespace or punctuation before, so it
  // can't open and resolve writes <em>.
  static bool leftFlanking(char32_t before, char32_t after) {
    return !isSpace(after) && (!isPunct(after) || isSpace(before) || isPunct(before));
  }
  static bool rightFlanking(char32_t before, char32_t after) {
    return !isSpace(before) && (!isPunct(before) || isSpace(after) || isPunct(after));
  }

  // Works in passes over the finished segments: match each run's two ends, judge each pair by its
  // neighbours, break up delimiters that would run together, then write. Both ends of a run share
  // one verdict, so a delimiter is never paired with a tag.
  std::string resolve() {
    std::unordered_map<int, std::pair<size_t, size_t>> pairs;
    for (size_t i = 0; i < segs_.size(); ++i) {
      if (segs_[i].run == 0) continue;
      auto& p = pairs[segs_[i].run];
      (segs_[i].open ? p.first : p.second) = i;
    }
    std::unordered_map<int, bool> ok;
    for (const auto& [run, p] : pairs) {
      auto [op, cl] = p;
      // Highlights follow their own test instead of the flanking rules: the content must be
      // non-empty, on one line, free of "=" and without whitespace at either edge.
      if (segs_[op].mark == kHighlight) {
        std::string inner;
        for (size_t k = op + 1; k < cl; ++k) inner += segs_[k].text;
        std::u32string r = runes(inner);
        if (r.size() == 1) {
          ok[run] = !isSpace(r[0]) && r[0] != '=';
        } else {
          auto fine = [](char32_t c) { return !isSpace(c) && c != '='; };
          ok[run] = !r.empty() && inner.find('=') == std::string::npos && inner.find('\n') == std::string::npos &&
                    fine(r.front()) && fine(r.back());
        }
      } else {
        ok[run] = leftFlanking(beforeSeg(op), afterSeg(op)) && rightFlanking(beforeSeg(cl), afterSeg(cl));
      }
    }
    const Seg* closer = nullptr;
    for (const Seg& s : segs_) {
      if (s.text.empty()) continue;
      bool recognisable = s.run != 0 && ok[s.run];
      // A closing delimiter directly before an opener with the same character would merge into one
      // longer run, as in "**a***b*". The opener's pair becomes tags instead: "**a**<em>b</em>". A
      // closer that is already a tag can't merge, so it isn't remembered.
      if (closer != nullptr && recognisable && s.open && s.text[0] == closer->text[0]) {
        ok[s.run] = false;
        recognisable = false;
      }
      closer = s.run != 0 && !s.open && recognisable ? &s : nullptr;
    }
    std::string out;
    for (const Seg& s : segs_) {
      if (s.run == 0 || ok[s.run]) {
        out += s.text;
      } else {
        out += s.open ? "<" : "</";
        out += kTag[s.mark];
        out += '>';
      }
    }
    return out;
  }

  bool heading_;
  std::vector<Seg> segs_;
  std::vector<OpenMark> stack_;
  int runs_ = 0;
  // Spaces read but not yet placed; write puts them before the next leaf or drops them at a break
  // or the end.
  std::string pending_;
  // Holds a value exactly while a code mark is open, and collects the raw content so that codeSpan
  // can size the fence once everything is known.
  std::optional<std::string> code_;
};

// ---- blocks ----

enum BlockKind { kAny = 0, kBullet = 1, kNumbered = 2, kBreak = 3 };

struct Block {
  int kind = kAny;
  // Set when the block may directly follow a paragraph without a blank line; joinBlocks uses it to
  // keep list items compact.
  bool interrupt = false;
  // Marks a list written with the alternative marker, "*" or ")", so that the next list of the
  // same kind can switch back.
  bool other = false;
  std::vector<std::string> lines;
};

bool isHeadingElement(const Node* n) {
  return n->IsElement() && !n->Foreign() && n->Data.size() == 2 && n->Data[0] == 'h' && n->Data[1] >= '1' &&
         n->Data[1] <= '6';
}

bool isBlockElement(const Node* n) {
  static const char* const kNames[] = {"p", "ul", "ol", "blockquote", "pre", "hr", "velmo-md-image"};
  return isHeadingElement(n) ||
         std::any_of(std::begin(kNames), std::end(kNames), [&](const char* s) { return n->Is(s); });
}

// These elements have no Markdown form of their own; blocksOf replaces them by their contents,
// though they still end a run of loose inline content.
bool isContainer(const Node* n) {
  static const char* const kNames[] = {"div", "dl", "dt", "dd", "figure", "figcaption", "address", "li", "body", "html"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* s) { return n->Is(s); });
}

// Returns at least one line, and text ending in a newline yields a final empty one: "x\n" gives
// "x" and "".
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t nl = s.find('\n', i);
    out.push_back(s.substr(i, nl == std::string::npos ? std::string::npos : nl - i));
    if (nl == std::string::npos) return out;
    i = nl + 1;
  }
}

// Blocks, lists and quotes contain each other, so this function, blockOf and list call one another
// down the tree.
std::vector<Block> blocksOf(const Node* n);

std::optional<Block> paragraph(const std::vector<const Node*>& nodes) {
  std::vector<Leaf> leaves = normalize(flatten(nodes, false));
  if (leaves.empty()) return std::nullopt;
  Block b;
  b.lines = splitLines(InlineWriter(false).write(leaves));
  return b;
}

std::vector<const Node*> children(const Node* n) {
  std::vector<const Node*> out;
  for (const Node* c = n->FirstChild; c != nullptr; c = c->NextSibling) out.push_back(c);
  return out;
}

// Separates blocks with an empty line. List items pass interrupts as true, so a sublist follows
// its item's text directly, as in "- a" then "  - b"; elsewhere the blank line always stays.
std::vector<std::string> joinBlocks(const std::vector<Block>& blocks, bool interrupts) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0 && !(interrupts && blocks[i].interrupt)) lines.emplace_back();
    lines.insert(lines.end(), blocks[i].lines.begin(), blocks[i].lines.end());
  }
  return lines;
}

std::vector<std::string> quoted(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // An empty line still needs its ">", or the quote would split in two there.
  for (const auto& l : lines) out.push_back(l.empty() ? ">" : "> " + l);
  return out;
}

int listStart(const Node* n) {
  if (!n->Is("ol")) return 1;
  const std::string* s = n->Get("start");
  if (s == nullptr) return 1;
  std::string_view v = *s;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // The length limit keeps the sum far inside long long. Anything that isn't a number, or falls
  // outside 0 to 999999999, the nine digits a list marker may have, makes the list start at 1.
  if (v.empty() || v.size() > 12) return 1;
  long long x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 1;
    x = x * 10 + (c - '0');
  }
  if (neg) x = -x;
  return x >= 0 && x <= 999999999 ? static_cast<int>(x) : 1;
}

std::optional<Block> blockOf(const Node* n, const std::vector<Block>& prior);

std::optional<Block> list(const Node* n, const std::vector<Block>& prior) {
  Block b;
  b.kind = n->Is("ol") ? kNumbered : kBullet;
  // Two neighbouring lists with the same marker would be read as one, so a list right after
  // another of its kind flips the marker: three bullet lists in a row use "-", "*" and "-". Any
  // other block in between resets it.
  b.other = !prior.empty() && prior.back().kind == b.kind ? !prior.back().other : false;
  int start = listStart(n);
  int number = start;
  bool first = true, firstEmpty = false;
  for (const Node* item = n->FirstChild; item != nullptr; item = item->NextSibling) {
    if (!item->IsElement()) continue;
    std::string marker = b.kind == kNumbered ? std::to_string(number++) + (b.other ? ") " : ". ")
                                             : (b.other ? "* " : "- ");
    std::string box;
    if (isChecklistItem(item)) {
      const std::string* v = item->Get("aria-checked");
      box = v != nullptr && *v == "true" ? "[x] " : "[ ] ";
    }
    std::vector<Block> inner;
    if (item->Is("li")) {
      inner = blocksOf(item);
    } else if (auto one = blockOf(item, {})) {
      inner.push_back(std::move(*one));
    }
    std::vector<std::string> lines = joinBlocks(inner, true);
    if (first) firstEmpty = lines.empty();
    first = false;
    if (lines.empty()) lines.emplace_back();
    // "- ---" consists of dashes alone and would be a thematic break rather than an item holding
    // one, so the rule switches to asterisks.
    if (marker == "- " && lines[0] == "---") lines[0] = "***";
    std::string head = marker + box + lines[0];
    while (!head.empty() && head.back() == ' ') head.pop_back();
    b.lines.push_back(std::move(head));
    // Continuation lines are indented by the marker width, which is what makes them part of the
    // item: two columns for "- ", four for "10. ". The checkbox counts as content and adds
    // nothing.
    std::string indent(marker.size(), ' ');
    for (size_t i = 1; i < lines.size(); ++i) b.lines.push_back(lines[i].empty() ? "" : indent + lines[i]);
  }
  if (b.lines.empty()) return std::nullopt;
  // A list that starts at another number, or whose first item is empty, can't interrupt a
  // paragraph in CommonMark, so joinBlocks must keep a blank line before it.
  b.interrupt = start == 1 && !firstEmpty;
  return b;
}

Block fenced(const Node* pre) {
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of(" \t\n\r\f\v");
    if (a == std::string::npos) return std::string();
    return s.substr(a, s.find_last_not_of(" \t\n\r\f\v") + 1 - a);
  };
  std::string lang = trim(attr(pre, "data-language"));
  if (lang.empty()) {
    walkElements(pre, [&](Node* c) {
      if (!c->Is("code")) return true;
      const std::string* cls = c->Get("class");
      if (cls != nullptr) {
        size_t i = 0;
        while (i < cls->size()) {
          size_t j = cls->find_first_of(" \t\n\r\f", i);
          if (j == std::string::npos) j = cls->size();
          std::string_view tok = std::string_view(*cls).substr(i, j - i);
          // Without a data-language value the class of a code element decides; if several of its
          // tokens match, the last one wins.
          if (tok.starts_with("language-")) lang = std::string(tok.substr(9));
          i = j + 1;
        }
      }
      return lang.empty();
    });
  }
  std::string code;
  // An explicit stack with children pushed last to first gives document order. Text is taken raw,
  // with neither whitespace collapsed nor characters escaped, since a fence is literal.
  std::vector<const Node*> stack;
  for (const Node* c = pre->LastChild; c != nullptr; c = c->PrevSibling) stack.push_back(c);
  while (!stack.empty()) {
    const Node* c = stack.back();
    stack.pop_back();
    if (c->Type == NodeType::Text) {
      code += c->Data;
    } else if (c->Is("br")) {
      code += '\n';
    } else if (isLabel(c)) {
      code += attr(c, "prefix") + attr(c, "name") + attr(c, "suffix");
    } else if (c->IsElement()) {
      for (const Node* k = c->LastChild; k != nullptr; k = k->PrevSibling) stack.push_back(k);
    }
  }
  std::string norm;
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '\r') {
      norm += '\n';
      if (i + 1 < code.size() && code[i + 1] == '\n') ++i;
    } else {
      norm += code[i];
    }
  }
  // A backtick in the info string would stop the line from opening a fence, and a blank would
  // split the language name, so either one drops the language: "my lang" gives a plain fence.
  for (char32_t c : runes(lang)) {
    if (c == '`' || isSpace(c)) {
      lang.clear();
      break;
    }
  }
  size_t longest = 0, run = 0;
  for (char c : norm) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // At least three backticks, and one more than the longest run in the code: a body containing
  // "```" gets a fence of four.
  std::string fence(std::max<size_t>(3, longest + 1), '`');
  Block b;
  b.lines.push_back(fence + lang);
  for (auto& l : splitLines(norm)) b.lines.push_back(std::move(l));
  b.lines.push_back(fence);
  return b;
}

std::optional<Block> blockOf(const Node* n, const std::vector<Block>& prior) {
  if (n->Is("p")) return paragraph(children(n));
  // The digit of the tag name gives the number of "#". An empty heading is kept as the bare marks,
  // so "<h3></h3>" becomes "###".
  if (isHeadingElement(n)) {
    std::string text = InlineWriter(true).write(normalize(flatten(children(n), true)));
    Block b;
    b.lines.push_back(std::string(static_cast<size_t>(n->Data[1] - '0'), '#') + (text.empty() ? "" : " " + text));
    return b;
  }
  if (n->Is("ul") || n->Is("ol")) return list(n, prior);
  if (n->Is("hr")) return Block{kBreak, false, false, {"---"}};
  if (n->Is("blockquote")) {
    std::vector<std::string> lines = joinBlocks(blocksOf(n), false);
    if (lines.empty()) return std::nullopt;
    return Block{kAny, false, false, quoted(lines)};
  }
  if (n->Is("div")) {
    std::string_view kind = CalloutKind(n);
    if (!kind.empty()) {
      std::vector<Block> inner = blocksOf(n);
      std::vector<std::string> lines{kind == "warning" ? "[!WARNING]" : "[!NOTE]"};
      // Without the empty line, "---" directly under the alert's title line would make that line a
      // heading instead of starting a rule.
      if (!inner.empty() && inner.front().kind == kBreak) lines.emplace_back();
      for (auto& l : joinBlocks(inner, false)) lines.push_back(std::move(l));
      return Block{kAny, false, false, quoted(lines)};
    }
  }
  if (n->Is("pre")) return fenced(n);
  if (n->Is("velmo-md-image")) return Block{kAny, false, false, {InlineWriter(false).write({labelLeaf(n)})}};
  return std::nullopt;  // walked into by blocksOf
}

// Splits the children of n into blocks. Loose inline nodes gather in pending and become a
// paragraph as soon as a block or container follows, which keeps document order; blank ones yield
// nothing, so whitespace between blocks disappears.
std::vector<Block> blocksOf(const Node* n) {
  std::vector<Block> blocks;
  std::vector<const Node*> pending;
  auto flush = [&] {
    if (auto p = paragraph(pending)) blocks.push_back(std::move(*p));
    pending.clear();
  };
  for (const Node* c = n->FirstChild; c != nullptr; c = c->NextSibling) {
    if (c->IsElement() && (isBlockElement(c) || isContainer(c))) {
      flush();
      bool walked = !(isBlockElement(c) || (c->Is("div") && !CalloutKind(c).empty()));
      if (walked) {
        for (auto& b : blocksOf(c)) blocks.push_back(std::move(b));
      } else if (auto b = blockOf(c, blocks)) {
        blocks.push_back(std::move(*b));
      }
    } else {
      pending.push_back(c);
    }
  }
  flush();
  return blocks;
}

}  // namespace

std::string Markdown(std::string_view body, const Names& names) {
  Fragment f = withNodes(body, [&](Fragment& fr, const Attachment& a) -> Node* {
    if (a.Kind == Kind::Image) {
      // A caption with visible text takes precedence over the name stored under the signed id.
      // With neither, no placeholder is created.
      std::string name = hasNonSpace(a.Caption) ? a.Caption : "";
      if (name.empty()) {
        auto it = names.Images.find(a.SignedID);
        if (it != names.Images.end()) name = it->second;
      }
      if (!hasNonSpace(name)) return nullptr;
      return fr.NewElement("velmo-md-image", {{"", "prefix", "[Image: "}, {"", "name", name}, {"", "suffix", "]"}});
    }
    std::string label = names.Label(a);
    if (label.empty()) return nullptr;
    // The label's first byte, "@" for people or "#" for tags, becomes the prefix and so bypasses
    // escaping; the rest is escaped like other text.
    return fr.NewElement("velmo-md-text",
                         {{"", "prefix", label.substr(0, 1)}, {"", "name", label.substr(1)}, {"", "suffix", ""}});
  });
  std::vector<std::string> lines = joinBlocks(blocksOf(f.Root()), false);
  // Each line gets its own newline, so a non-empty result ends in one and a body without blocks
  // gives an empty string.
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::string MarkdownTitle(std::string_view title) {
  Leaf l;
  l.text = collapse(title);
  // The title is plain text rather than HTML, so it enters as a single leaf and markup characters
  // in it are escaped. Unlike Markdown, the result has no final newline.
  std::string text = InlineWriter(true).write(normalize({l}));
  return text.empty() ? "" : "# " + text;
}

}  // namespace velmo::notebody
