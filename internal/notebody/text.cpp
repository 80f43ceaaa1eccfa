/*
 * Turns a note body into text for reading, titles, excerpts and search, and into a tree with its
 * attachments resolved. withNodes parses the body and swaps attachment elements for whatever node
 * a Replacer returns, usually a text label looked up in Names. The tree then goes through
 * plainChildren, which keeps paragraphs, lists and quotes apart with line breaks, or through
 * flatText, which yields one squished line. Search text needs no names and is taken from the
 * stored layout when the body has one, without building a tree here.
 */
#include <algorithm>
#include <utility>

#include "base/encoding.hpp"
#include "notebody/internal.hpp"
#include "notebody/notebody.hpp"
#include "text/text.hpp"

namespace velmo::notebody {
namespace {

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Splits at single spaces, so it relies on squish to leave no double ones, which would give empty
// words. Empty input gives no words.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string sq = squish(s);
  size_t i = 0;
  while (i <= sq.size() && !sq.empty()) {
    size_t j = sq.find(' ', i);
    if (j == std::string::npos) j = sq.size();
    out.emplace_back(sq.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string joinFirst(const std::vector<std::string>& w, size_t n) {
  std::string out;
  for (size_t i = 0; i < std::min(n, w.size()); ++i) {
    if (i > 0) out += ' ';
    out += w[i];
  }
  return out;
}

// Removes trailing line feeds, each with the carriage return before it. A carriage return at the
// very end, with no line feed after it, stays.
void trimBreaks(std::string& s) {
  while (!s.empty() && s.back() == '\n') {
    s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
  }
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = decodeRune(s, start);
    if (!isUnicodeSpace(r.cp)) break;
    start += r.len;
  }
  // UTF-8 is decoded forwards only, so end moves past each rune that is not a space and finally
  // marks the last one. Text of nothing but spaces leaves end equal to start and gives an empty
  // string.
  size_t end = start, i = start;
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    i += r.len;
    if (!isUnicodeSpace(r.cp)) end = i;
  }
  return std::string(s.substr(start, end - start));
}


bool isHeading(const Node* n) {
  return n->IsElement() && !n->Foreign() && n->Data.size() == 2 && n->Data[0] == 'h' &&
         n->Data[1] >= '1' && n->Data[1] <= '6';
}

bool isList(const Node* n) { return n->Is("ul") || n->Is("ol"); }

// The node itself is not counted: a top-level list has 0, its items 1, a list nested in them 1 and
// the nested items 2.
int listAncestors(const Node* n) {
  int count = 0;
  for (const Node* p = n->Parent; p != nullptr; p = p->Parent) count += isList(p) ? 1 : 0;
  return count;
}

const Node* nearestList(const Node* n) {
  for (const Node* p = n->Parent; p != nullptr; p = p->Parent) {
    if (isList(p)) return p;
  }
  return nullptr;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A block: the content without trailing line breaks and two line feeds,
// with two more before it after a text that holds more than white space.
std::string block(const Node* n, std::string content) {
  trimBreaks(content);
  std::string out;
  const Node* prev = n->PrevSibling;
  if (prev != nullptr && prev->Type == NodeType::Text && hasNonSpace(prev->Data) && listAncestors(n) == 0) {
    out = "\n\n";
  }
  out += content;
  out += "\n\n";
  return out;
}

// The text of one node, given the concatenated text of its children.
std::string plainNode(const Node* n, std::string children) {
  if (n->Type == NodeType::Text) {
    std::string t = n->Data;
    trimBreaks(t);
    return t;
  }
  if (!n->IsElement()) return "";
  if (n->Foreign()) return children;
  const std::string& name = n->Data;
  if (name == "p" || name == "pre" || isHeading(n)) return block(n, std::move(children));
  if (name == "ul" || name == "ol") {
    // A nested list starts with a line feed to leave its parent item's line. Item A holding a list
    // with item B gives the bullet and A, then B on the next line, indented by two spaces. The
    // parent item trims the blank line that block adds at the end.
    std::string b = block(n, std::move(children));
    return listAncestors(n) > 0 ? "\n" + b : b;
  }
  if (name == "li") {
    int lists = listAncestors(n);
    std::string out(lists > 1 ? 2 * (lists - 1) : 0, ' ');
    const Node* list = nearestList(n);
    if (list != nullptr && list->Is("ol")) {
      int pos = 0;
      // The number is the item's place among its element siblings, counted from 1; text between
      // items does not count. Parent cannot be null here, because a list was found above the item.
      for (const Node* c = n->Parent->FirstChild; c != nullptr; c = c->NextSibling) {
        if (c->IsElement()) ++pos;
        if (c == n) break;
      }
      out += std::to_string(pos) + ".";
    } else {
      out += "\xE2\x80\xA2";
    }
    out += ' ';
    trimBreaks(children);
    out += children;
    out += '\n';
    return out;
  }
  if (name == "br") return "\n";
  if (name == "div") {
    std::string_view kind = CalloutKind(n);
    if (!kind.empty()) {
      std::string b = block(n, std::move(children));
      // block may have put two line feeds in front, and the label has to follow them to share a
      // line with the text. An empty callout has only line feeds, so the label goes at the end.
      size_t lead = b.find_first_not_of('\n');
      if (lead == std::string::npos) lead = b.size();
      b.insert(lead, kind == "warning" ? "Warning: " : "Note: ");
      return b;
    }
    trimBreaks(children);
    return children + "\n";
  }
  if (name == "blockquote") {
    std::string b = block(n, std::move(children));
    // The quotation marks go inside the surrounding white space, so the line breaks from block
    // stay outside them. A quote with nothing but white space becomes a bare pair of marks without
    // breaks.
    size_t first = 0;
    while (first < b.size() && isAsciiSpace(b[first])) ++first;
    if (first == b.size()) return "\xE2\x80\x9C\xE2\x80\x9D";
    size_t last = b.size();
    while (last > first && isAsciiSpace(b[last - 1])) --last;
    return b.substr(0, first) + "\xE2\x80\x9C" + b.substr(first, last - first) + "\xE2\x80\x9D" + b.substr(last);
  }
  if (name == "figcaption") {
    trimBreaks(children);
    return "[" + children + "]";
  }
  if (name == "script" || name == "style") return "";
  return children;
}

// The plain text of a node's children, bottom up without recursion.
std::string plainChildren(const Node* root) {
  struct Frame {
    const Node* n;
    const Node* next;  // the next child to visit
    std::string acc;
  };
  std::vector<Frame> stack;
  stack.push_back({root, root->FirstChild, {}});
  for (;;) {
    Frame& f = stack.back();
    if (f.next != nullptr) {
      const Node* c = f.next;
      // The next child is saved before the push below, which may move the stack's storage and
      // leave f dangling. f must not be used after that push.
      f.next = c->NextSibling;
      if (c->IsElement() && c->FirstChild != nullptr && !c->Is("script") && !c->Is("style")) {
        stack.push_back({c, c->FirstChild, {}});
      } else {
        f.acc += plainNode(c, {});
      }
      continue;
    }
    // The root's own frame returns its children's text as it is, without plainNode, so the root
    // adds no breaks or marks.
    if (stack.size() == 1) return std::move(f.acc);
    std::string text = plainNode(f.n, std::move(f.acc));
    stack.pop_back();
    stack.back().acc += text;
  }
}

// Picks the elements after which flatText writes a space, so that two adjacent paragraphs a and b
// read "a b" and not "ab".
bool addsSpace(const Node* n) {
  static const char* const kNames[] = {"p", "li", "blockquote", "pre", "figure", "div", "br"};
  if (!n->IsElement()) return false;
  if (isHeading(n)) return true;
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* s) { return n->Data == s; });
}

std::string flatText(const Node* root) {
  std::string out;
  struct Frame {
    const Node* n;
    bool exit;
  };
  std::vector<Frame> stack;
  for (const Node* c = root->LastChild; c != nullptr; c = c->PrevSibling) stack.push_back({c, false});
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.exit) {
      out += ' ';
      continue;
    }
    if (f.n->Type == NodeType::Text) {
      out += f.n->Data;
      continue;
    }
    if (!f.n->IsElement()) continue;
    // The exit frame is pushed before the children and so popped after them, which puts the space
    // behind the element's text. Children are pushed last to first so that they come off in
    // document order.
    if (addsSpace(f.n)) stack.push_back({f.n, true});
    for (const Node* c = f.n->LastChild; c != nullptr; c = c->PrevSibling) stack.push_back({c, false});
  }
  return squish(out);
}

}  // namespace

// Finds the current spelling for the alias a mention was written with. A full alias match wins,
// then the leading whole words of the name, then those of the aliases, each compared after
// folding. Alias "Anna" for "Anna Berg" gives "Anna"; an empty or unmatched alias gives the full
// name.
std::string mentionName(const std::string& name, const std::vector<std::string>& aliases, std::string_view alias) {
  std::string f = text::Fold(alias);
  if (f.empty()) return name;
  for (const auto& a : aliases) {
    if (text::Fold(a) == f) return a;
  }
  size_t n = words(f).size();
  auto tryPrefix = [&](const std::string& candidate, std::string& out) {
    std::vector<std::string> w = words(candidate);
    if (w.size() <= n) return false;
    std::string prefix = joinFirst(w, n);
    if (text::Fold(prefix) != f) return false;
    out = prefix;
    return true;
  };
  std::string out;
  if (tryPrefix(name, out)) return out;
  for (const auto& a : aliases) {
    if (tryPrefix(a, out)) return out;
  }
  return name;
}

// An empty result means there is nothing to show, as for an unknown tag or project. A missing
// person still gets a visible label. Images give text only when images is true, and their own
// caption comes before the name stored in Images.
std::string Names::label(bool images, const Attachment& a) const {
  switch (a.Kind) {
    case Kind::Mention: {
      auto it = People.find(a.ID);
      if (it == People.end()) return "@deleted person";
      // With a static empty list both branches of the conditional below are lvalues, so the alias
      // list is not copied.
      static const std::vector<std::string> none;
      auto al = Aliases.find(a.ID);
      return "@" + mentionName(it->second, al != Aliases.end() ? al->second : none, a.Alias);
    }
    case Kind::Tag: {
      auto it = Tags.find(a.ID);
      return it == Tags.end() ? "" : "#" + it->second;
    }
    case Kind::TagName: return "";
    case Kind::Project: {
      auto it = Projects.find(a.ID);
      return it == Projects.end() ? "" : "^" + it->second;
    }
    case Kind::Image: {
      if (!images) return "";
      if (hasNonSpace(a.Caption)) return "[" + a.Caption + "]";
      auto it = Images.find(a.SignedID);
      if (it != Images.end() && !it->second.empty()) return "[" + it->second + "]";
      return "";
    }
  }
  return "";
}

std::string Names::Label(const Attachment& a) const { return label(false, a); }

void Names::AddPerson(const std::string& id, std::string name, std::vector<std::string> aliases) {
  People[id] = std::move(name);
  Aliases[id] = std::move(aliases);
}

// Attachments that cannot be read, or for which replace returns null, are dropped along with their
// content. A body that does not parse gives an empty Fragment.
Fragment withNodes(std::string_view body, const Replacer& replace) {
  std::optional<Fragment> parsed = parseFragment(body);
  if (!parsed) return Fragment();
  Fragment f = std::move(*parsed);
  std::vector<Node*> stack{f.Root()};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (Node* c = n->FirstChild; c != nullptr;) {
      // Taken before c is removed. An inserted node sits in front of c, so the walk does not visit
      // it or try to replace it again.
      Node* next = c->NextSibling;
      if (isAttachmentElement(c)) {
        if (std::optional<Attachment> a = readAttachment(c)) {
          if (Node* r = replace(f, *a)) n->InsertBefore(r, c);
        }
        n->RemoveChild(c);
      } else if (c->IsElement()) {
        stack.push_back(c);
      }
      c = next;
    }
  }
  return f;
}

Replacer withLabels(std::function<std::string(const Attachment&)> label) {
  return [label = std::move(label)](Fragment& f, const Attachment& a) { return f.NewText(label(a)); };
}

std::string BodyText(std::string_view body, const Names& names) {
  Fragment f = withNodes(body, withLabels([&](const Attachment& a) { return names.label(true, a); }));
  std::string s = plainChildren(f.Root());
  trimBreaks(s);
  return s;
}

std::string ReadingText(std::string_view body, const Names& names) {
  Fragment f = withNodes(body, withLabels([&](const Attachment& a) { return names.label(true, a); }));
  // The markers become the first child, so a list item's bullet or number still comes before them.
  // An aria-checked value other than exactly "true", or none at all, counts as unchecked.
  walkElements(f.Root(), [&](Node* n) {
    if (isChecklistItem(n)) {
      const std::string* v = n->Get("aria-checked");
      n->InsertBefore(f.NewText(v != nullptr && *v == "true" ? "[x] " : "[ ] "), n->FirstChild);
    } else if (isHeading(n)) {
      n->InsertBefore(f.NewText("## "), n->FirstChild);
    }
    return true;
  });
  std::string s = plainChildren(f.Root());
  trimBreaks(s);
  return trimSpace(s);
}

std::string Excerpt(std::string_view body, const Names& names) {
  size_t cut = body.size(), count = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    // Counts the bytes that start a UTF-8 character and cuts at the start of the 5001st, so no
    // character is split. The limit applies to the markup before parsing, so tags use it up too.
    if ((body[i] & 0xC0) != 0x80 && count++ == 5000) {
      cut = i;
      break;
    }
  }
  Fragment f = withNodes(body.substr(0, cut), withLabels([&](const Attachment& a) { return names.label(false, a); }));
  return flatText(f.Root());
}

std::string TitleText(std::string_view body, const Names& names) {
  Fragment f = withNodes(body, withLabels([&](const Attachment& a) { return names.label(false, a); }));
  return flatText(f.Root());
}

std::string SearchText(std::string_view body) { return SearchTextStart(body, std::string_view::npos).text; }

TextStart SearchTextStart(std::string_view body, std::size_t bytes) {
  TextStart t;
  // Only the stored path honours the byte limit and sets whole; the parsed path returns the full
  // text.
  if (auto stored = storedLayout(body)) t.text = storedFlatText(body, *stored, " ", bytes, &t.whole);
  else t.text = parsedSearchText(body);
  return t;
}

std::string parsedSearchText(std::string_view body) {
  // Each readable attachment becomes a space, which keeps the words on either side apart.
  Fragment f = withNodes(body, withLabels([](const Attachment&) { return std::string(" "); }));
  return flatText(f.Root());
}

// Counts runes, not bytes, and cuts at the last space at or before n - 3 to leave room for the
// dots. "hello brave world" with n = 10 has limit 7 and a space at 5, giving "hello...". Without a
// space it cuts at the limit itself, and n below 3 gives just the dots.
std::string Truncate(std::string_view text, int n) {
  if (RuneCount(text) <= static_cast<size_t>(std::max(n, 0))) return std::string(text);
  int limit = std::max(n - 3, 0);
  int k = -1, pos = 0;
  size_t i = 0;
  std::vector<size_t> offsets;  // byte offset of each rune position up to limit
  while (i < text.size() && pos <= limit) {
    offsets.push_back(i);
    if (text[i] == ' ') k = pos;
    i += decodeRune(text, i).len;
    ++pos;
  }
  offsets.push_back(i);
  if (k < 0) k = limit;
  return std::string(text.substr(0, offsets[static_cast<size_t>(k)])) + "...";
}

std::string Name(std::string_view title, std::string_view text) {
  if (!title.empty()) return std::string(title);
  std::string t = Truncate(text, 60);
  if (hasNonSpace(t)) return t;
  return "Untitled note";
}

// Keeps the body as a tree for display: images stay elements with their id and caption, and other
// attachments become velmo-label elements around their text. An attachment with an empty label
// disappears.
Fragment Tree(std::string_view body, const Names& names) {
  return withNodes(body, [&](Fragment& f, const Attachment& a) -> Node* {
    if (a.Kind == Kind::Image) {
      return f.NewElement("velmo-image", {{"", "signed-id", a.SignedID}, {"", "caption", a.Caption}});
    }
    std::string label = names.label(false, a);
    if (label.empty()) return nullptr;
    const char* kind = a.Kind == Kind::Mention ? "mention" : a.Kind == Kind::Project ? "project" : "tag";
    // Mention and project labels lose their one-byte @ or ^, since data-kind already tells them
    // apart, while tags keep the #. The empty check above must come first, because erasing at 0
    // needs a character to remove.
    if (a.Kind != Kind::Tag) label.erase(0, 1);
    Node* n = f.NewElement("velmo-label", {{"", "data-kind", kind}});
    n->AppendChild(f.NewText(std::move(label)));
    return n;
  });
}

}  // namespace velmo::notebody
