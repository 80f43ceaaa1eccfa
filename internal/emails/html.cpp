/*
 * Turns HTML text into a tree of nodes and writes such a tree back out as text. Parsing checks the
 * raw markup, runs Gumbo on it, then copies Gumbo's nodes one by one into a Document; every string
 * is copied, so the result needs neither the source nor Gumbo's output. Nodes point at each other
 * inside the Document that made them, so it must outlive any use of them. Rendering reads those
 * links and appends to the caller's string, choosing the escaping by a text's parent.
 */
#include "emails/html.hpp"

#include <gumbo.h>

#include <string>
#include <string_view>

#include "base/html.hpp"
#include "emails/internal.hpp"
#include "notebody/gumbo.hpp"
#include "notebody/tree.hpp"

namespace velmo::emails::html {

// The child must not be linked anywhere yet: its links are overwritten, and its former parent and
// siblings would still point at it.
void Node::append(Node* child) {
  child->parent = this;
  child->prev = last;
  child->next = nullptr;
  if (last != nullptr) {
    last->next = child;
  } else {
    first = child;
  }
  last = child;
}

Document::Document() { root_ = make(Type::Document); }

// A deque never moves its elements when it grows at the end, nor when the Document is moved, so
// the pointers handed out stay valid. The node belongs to the Document at once but is outside the
// tree until appended.
Node* Document::make(Type type, std::string data) {
  Node& n = nodes_.emplace_back();
  n.type = type;
  n.data = std::move(data);
  return &n;
}

namespace {

// For a tag Gumbo doesn't know, the name is cut from the source: `<My-Tag a=1>` gives "my-tag".
// The cut works on a copy of the piece, as it changes the piece in place.
std::string elementName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return lowerASCII(std::string_view(piece.data != nullptr ? piece.data : "", piece.length));
}

const char* attrNamespace(GumboAttributeNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink";
    case GUMBO_ATTR_NAMESPACE_XML: return "xml";
    case GUMBO_ATTR_NAMESPACE_XMLNS: return "xmlns";
    default: return "";
  }
}

// Framesets nest only in a document, where the body's scan does not see
// them; their number bounds how deep they go.
bool framesFit(std::string_view s) {
  // Counts start tags rather than real nesting, so framesets side by side or inside a comment
  // count too; the limit itself still passes.
  int n = 0;
  for (size_t at = s.find('<'); at != std::string_view::npos; at = s.find('<', at + 1)) {
    if (lowerASCII(s.substr(at + 1, 8)) == "frameset" && ++n > notebody::kMaxOpenElements) return false;
  }
  return true;
}

}  // namespace

std::optional<Document> parse(std::string_view src, std::stop_token stop) {
  // The parse bounds the tree builder's stack of open elements, the
  // elements' attributes and the tree's memory before any tree exists.
  if (!framesFit(src)) return std::nullopt;
  auto parsed = notebody::ParseDocument(src, stop);
  if (!parsed || parsed->output().document == nullptr) return std::nullopt;

  Document d;
  const GumboDocument& gd = parsed->output().document->v.document;
  if (gd.has_doctype) {
    // Only the name is kept, so a doctype with public and system identifiers is written back as
    // the bare `<!DOCTYPE html>`.
    d.root()->append(d.make(Type::Doctype, gd.name != nullptr ? gd.name : ""));
  }
  struct Item {
    const GumboNode* src;
    Node* parent;
    int depth;
  };
  std::vector<Item> stack;
  // Pushed last to first, so the first child is popped first and its whole subtree is copied
  // before its next sibling. Appending on each pop then keeps the source order.
  for (unsigned i = gd.children.length; i-- > 0;) {
    stack.push_back({static_cast<const GumboNode*>(gd.children.data[i]), d.root(), 1});
  }
  for (std::size_t copied = 0; !stack.empty(); ++copied) {
    // Zero passes the test as well, so a stop asked for during the parse is seen before the first
    // node is copied.
    if (copied % kStopEvery == 0 && stop.stop_requested()) return std::nullopt;
    Item it = stack.back();
    stack.pop_back();
    const GumboNode* g = it.src;
    switch (g->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        it.parent->append(d.make(Type::Text, g->v.text.text));
        break;
      case GUMBO_NODE_COMMENT:
        it.parent->append(d.make(Type::Comment, g->v.text.text));
        break;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        // The backstop of the pre-scan: html and body come on top of its count.
        if (it.depth > notebody::kMaxOpenElements + 1) return std::nullopt;
        const GumboElement& e = g->v.element;
        Node* n = d.make(Type::Element, elementName(e));
        n->ns = e.tag_namespace == GUMBO_NAMESPACE_SVG      ? NS::SVG
                : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? NS::MathML
                                                            : NS::HTML;
        n->attrs.reserve(e.attributes.length);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          n->attrs.push_back({attrNamespace(a->attr_namespace), a->name, a->value});
        }
        it.parent->append(n);
        for (unsigned i = e.children.length; i-- > 0;) {
          stack.push_back({static_cast<const GumboNode*>(e.children.data[i]), n, it.depth + 1});
        }
        break;
      }
      default:
        break;
    }
  }
  return d;
}

std::string attr(const Node* n, std::string_view name) {
  for (const auto& a : n->attrs) {
    // With a namespace the key is only the local part: `xlink:href` in SVG is not an answer for
    // "href".
    if (a.ns.empty() && lowerASCII(a.key) == lowerASCII(name)) return trim(a.val);
  }
  return {};
}

std::string escape(std::string_view s) { return HTMLEscaped(s); }

namespace {

// These get no end tag, which matters for more than looks: a parser reads `</br>` as a second line
// break.
bool isVoid(std::string_view n) {
  static constexpr std::string_view kVoid[] = {"area", "base", "basefont", "bgsound", "br", "col",
                                               "embed", "frame", "hr", "img", "input", "keygen",
                                               "link", "meta", "param", "source", "track", "wbr"};
  for (auto v : kVoid) {
    if (v == n) return true;
  }
  return false;
}

// A style sheet's `a > b` must come out unchanged, because references aren't decoded inside it. In
// SVG a style element holds ordinary markup, so its text is escaped.
bool isRawText(const Node* parent) {
  if (parent == nullptr || !parent->element() || parent->ns != NS::HTML) return false;
  static constexpr std::string_view kRaw[] = {"style", "script", "xmp", "iframe",
                                              "noembed", "noframes", "plaintext", "noscript"};
  for (auto r : kRaw) {
    if (parent->data == r) return true;
  }
  return false;
}

void escapeInto(std::string& out, std::string_view s, bool attribute) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (attribute) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      case '\xC2':
        // A no-break space is the bytes C2 A0 in UTF-8, and both are consumed here. Other
        // characters starting with C2, such as © (C2 A9), pass through byte by byte.
        if (i + 1 < s.size() && s[i + 1] == '\xA0') {
          out += "&nbsp;";
          ++i;
        } else {
          out += c;
        }
        break;
      default: out += c;
    }
  }
}

}  // namespace

void render(std::string& out, const Node* n) {
  walk(
      n,
      [&](const Node* x) {
        switch (x->type) {
          case Type::Document: return true;
          case Type::Doctype:
            out += "<!DOCTYPE ";
            out += x->data;
            out += '>';
            return false;
          case Type::Comment:
            out += "<!--";
            out += x->data;
            out += "-->";
            return false;
          case Type::Text:
            if (isRawText(x->parent)) {
              out += x->data;
            } else {
              escapeInto(out, x->data, false);
            }
            return false;
          case Type::Element:
            out += '<';
            out += x->data;
            for (const auto& a : x->attrs) {
              out += ' ';
              if (!a.ns.empty()) {
                out += a.ns;
                out += ':';
              }
              out += a.key;
              out += "=\"";
              escapeInto(out, a.val, true);
              out += '"';
            }
            out += '>';
            if (x->ns == NS::HTML && isVoid(x->data)) return false;
            // A leading line break in these is dropped by the parser, so
            // one that belongs to the text is written twice.
            if ((x->is("pre") || x->is("textarea") || x->is("listing")) && x->first != nullptr &&
                x->first->type == Type::Text && x->first->data.starts_with('\n')) {
              // For the text "\nx" in a pre this gives two breaks before the x; the next parse
              // drops one and the tree is the same again.
              out += '\n';
            }
            // The walk also calls leave for a childless node whose enter returned true, so having
            // written the end tag here, returning true would write it twice.
            if (x->first == nullptr) {
              out += "</";
              out += x->data;
              out += '>';
              return false;
            }
            return true;
        }
        return false;
      },
      [&](const Node* x) {
        // Leave also runs for the Document node, which has no tag to close.
        if (x->type != Type::Element) return;
        out += "</";
        out += x->data;
        out += '>';
      });
}

}  // namespace velmo::emails::html
