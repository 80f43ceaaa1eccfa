// The parsed form of a body: an HTML5 fragment parsed in the context of a
// body element, as a tree of nodes owned by one Fragment. The sanitiser, the
// text and Markdown conversions and the PDF export all walk this tree; none
// of them recurses, so a tree of any shape is safe to walk.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::notebody {

enum class NodeType : unsigned char { Document, Element, Text, Comment };

// The namespace an element was placed in; content of svg and math is foreign.
enum class Namespace : unsigned char { HTML, SVG, MathML };

struct Attribute {
  std::string Namespace;  // empty, or "xlink", "xml", "xmlns" for foreign attributes
  std::string Key;        // lower case
  std::string Val;
};

struct Node {
  NodeType Type = NodeType::Text;
  enum Namespace NS = Namespace::HTML;
  std::string Data;  // an element's lower-case name, or the text of a text or comment node
  std::vector<Attribute> Attr;
  Node* Parent = nullptr;
  Node* FirstChild = nullptr;
  Node* LastChild = nullptr;
  Node* PrevSibling = nullptr;
  Node* NextSibling = nullptr;

  bool IsElement() const { return Type == NodeType::Element; }
  // An element of the HTML namespace with this name.
  bool Is(std::string_view name) const {
    return Type == NodeType::Element && NS == Namespace::HTML && Data == name;
  }
  bool Foreign() const { return Type == NodeType::Element && NS != Namespace::HTML; }
  // The value of the first attribute without namespace of that name.
  const std::string* Get(std::string_view key) const;

  void AppendChild(Node* child);
  void InsertBefore(Node* child, Node* ref);  // ref null appends
  void RemoveChild(Node* child);
};

// Owns the nodes of one tree; Root() is the document node whose children are
// the fragment's top-level nodes. Moving a Fragment keeps its nodes in place.
class Fragment {
 public:
  Fragment();
  Fragment(Fragment&&) noexcept = default;
  Fragment& operator=(Fragment&&) noexcept = default;
  Fragment(const Fragment&) = delete;
  Fragment& operator=(const Fragment&) = delete;

  Node* Root() const { return root_; }
  Node* NewText(std::string text);
  Node* NewElement(std::string name, std::vector<Attribute> attrs = {});
  Node* NewNode(NodeType type);

 private:
  std::deque<Node> nodes_;
  Node* root_ = nullptr;
};

// The most elements the parser keeps open at once, counting the html element
// that holds the fragment; deeper markup is refused.
inline constexpr int kMaxOpenElements = 512;

// Parses a body as an HTML5 fragment in the context of body. None when the
// markup would put more than kMaxOpenElements elements on the parser's stack
// of open elements: the one failure text can cause.
std::optional<Fragment> parseFragment(std::string_view body);

// Whether parsing the markup stays within kMaxOpenElements open elements.
// It follows the tree builder closely enough to be exact for well-formed and
// for the usual sloppy markup (unclosed p, li, td, spans, links and other
// formatting elements the adoption agency ends and reopens), and it never
// answers true for markup that would nest deeper, so the parser never builds
// a tree whose depth would make its scope checks quadratic. Its time grows
// with the markup and the elements the tree builder makes: false too once
// those pass maxElements (formatting elements reopened at text over and
// over make many of little markup); the form without it allows 4 million
// and 24 per byte.
bool withinOpenElementLimit(std::string_view html, std::size_t maxElements);
bool withinOpenElementLimit(std::string_view html);

// Visits the elements below node in document order, each before its
// children; stops as soon as the visitor answers false and then answers false.
template <class F>
bool walkElements(const Node* node, F&& visit) {
  if (node == nullptr) return true;
  const Node* n = node->FirstChild;
  while (n != nullptr) {
    if (n->IsElement()) {
      if (!visit(const_cast<Node*>(n))) return false;
      if (n->FirstChild != nullptr) {
        n = n->FirstChild;
        continue;
      }
    }
    while (n != node && n->NextSibling == nullptr) n = n->Parent;
    if (n == node) break;
    n = n->NextSibling;
  }
  return true;
}

}  // namespace velmo::notebody
