// Mail HTML parsed as a whole document into a tree this package owns, and
// written back with the HTML serialisation rules. Nothing here recurses:
// the parse refuses markup deeper than the note body's limit before the
// tree builder runs, and every walk keeps its own stack.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::emails::html {

enum class Type : unsigned char { Document, Element, Text, Comment, Doctype };
enum class NS : unsigned char { HTML, SVG, MathML };

struct Attr {
  std::string ns;  // empty, or "xlink", "xml", "xmlns"
  std::string key;
  std::string val;
};

struct Node {
  Type type = Type::Text;
  NS ns = NS::HTML;
  std::string data;  // an element's lower-case name, or the text
  std::vector<Attr> attrs;
  Node* parent = nullptr;
  Node* first = nullptr;
  Node* last = nullptr;
  Node* next = nullptr;
  Node* prev = nullptr;

  bool element() const { return type == Type::Element; }
  bool is(std::string_view name) const { return type == Type::Element && ns == NS::HTML && data == name; }
  void append(Node* child);
};

class Document {
 public:
  Document();
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  Node* root() const { return root_; }
  Node* make(Type type, std::string data = {});

 private:
  std::deque<Node> nodes_;
  Node* root_ = nullptr;
};

// The walks that may be stopped look whether they are once in this many
// nodes.
inline constexpr std::size_t kStopEvery = 4096;

// Parses a whole document (html, head and body are always there); none when
// the markup passes the parser's bounds (notebody::ParseDocument), and when
// `stop` is asked for before the tree is made.
std::optional<Document> parse(std::string_view html, std::stop_token stop = {});

// The value, trimmed, of the first attribute without a namespace of that name
// (compared without regard to case); empty when there is none.
std::string attr(const Node* n, std::string_view name);

// Serialises a node and everything under it.
void render(std::string& out, const Node* n);

// Escapes text for HTML: & ' < > " as references.
std::string escape(std::string_view s);

// Visits n and its descendants in document order: enter answers whether
// to go into a node's children, and leave runs after the children of each
// node entered.
template <class Enter, class Leave>
void walk(const Node* n, Enter&& enter, Leave&& leave) {
  const Node* cur = n;
  for (;;) {
    bool in = enter(cur);
    if (in && cur->first != nullptr) {
      cur = cur->first;
      continue;
    }
    if (in) leave(cur);
    for (;;) {
      if (cur == n) return;
      if (cur->next != nullptr) {
        cur = cur->next;
        break;
      }
      cur = cur->parent;
      leave(cur);
    }
  }
}

}  // namespace velmo::emails::html
