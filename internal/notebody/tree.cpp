#include "notebody/tree.hpp"

#include <errno.h>
#include <gumbo.h>
#include <sys/mman.h>

#include "notebody/gumbo.hpp"
#include "notebody/internal.hpp"

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stop_token>
#include <utility>

namespace velmo::notebody {

const std::string* Node::Get(std::string_view key) const {
  for (const auto& a : Attr) {
    if (a.Namespace.empty() && a.Key == key) return &a.Val;
  }
  return nullptr;
}

void Node::AppendChild(Node* child) { InsertBefore(child, nullptr); }

void Node::InsertBefore(Node* child, Node* ref) {
  child->Parent = this;
  child->NextSibling = ref;
  child->PrevSibling = ref != nullptr ? ref->PrevSibling : LastChild;
  if (child->PrevSibling != nullptr) {
    child->PrevSibling->NextSibling = child;
  } else {
    FirstChild = child;
  }
  if (ref != nullptr) {
    ref->PrevSibling = child;
  } else {
    LastChild = child;
  }
}

void Node::RemoveChild(Node* child) {
  if (child->PrevSibling != nullptr) {
    child->PrevSibling->NextSibling = child->NextSibling;
  } else {
    FirstChild = child->NextSibling;
  }
  if (child->NextSibling != nullptr) {
    child->NextSibling->PrevSibling = child->PrevSibling;
  } else {
    LastChild = child->PrevSibling;
  }
  child->Parent = child->PrevSibling = child->NextSibling = nullptr;
}

Fragment::Fragment() { root_ = NewNode(NodeType::Document); }

Node* Fragment::NewNode(NodeType type) {
  Node& n = nodes_.emplace_back();
  n.Type = type;
  return &n;
}

Node* Fragment::NewText(std::string text) {
  Node* n = NewNode(NodeType::Text);
  n->Data = std::move(text);
  return n;
}

Node* Fragment::NewElement(std::string name, std::vector<Attribute> attrs) {
  Node* n = NewNode(NodeType::Element);
  n->Data = std::move(name);
  n->Attr = std::move(attrs);
  return n;
}

namespace {
std::atomic<std::size_t> gMapped{0};
// Chunks the tests have this thread's arenas refused (refuseChunks).
thread_local int tRefusedChunks = 0;
}  // namespace

void refuseChunks(int n) { tRefusedChunks = n; }

std::size_t arenasMapped() { return gMapped.load(std::memory_order_relaxed); }

// Gumbo allocates every node, vector and string separately and frees its
// tree recursively. A bump arena makes both cheap, and dropping the arena
// frees the whole parse without walking it. Its chunks are mapped from the
// system and unmapped with it, so that the memory of a large parse goes
// back at once instead of staying with malloc. The arena also holds the
// parse to its budget: past it, or when the system maps no more, the
// allocation jumps back out of gumbo (which is C and keeps everything it
// has in the arena) to the parse's setjmp; nothing is thrown through
// gumbo's frames. So does the first chunk wanted once the parse's stop is
// asked for.
class Arena {
 public:
  explicit Arena(std::size_t budget, std::stop_token stop = {}) : budget_(budget), stop_(std::move(stop)) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    while (chunk_ != nullptr) {
      Chunk* next = chunk_->next;
      std::size_t bytes = sizeof(Chunk) + chunk_->size;
      ::munmap(chunk_, bytes);
      gMapped.fetch_sub(bytes, std::memory_order_relaxed);
      chunk_ = next;
    }
  }

  // The bytes the arena has mapped.
  std::size_t Held() const { return held_; }

  void* Allocate(size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (chunk_ == nullptr || chunk_->used + size > chunk_->size) {
      // Whole pages, the chunk's header among them; the last chunk takes
      // what the budget has left, when that holds the allocation.
      size_t want = (std::max<size_t>(size, next_) + sizeof(Chunk) + kPage - 1) / kPage * kPage - sizeof(Chunk);
      if (sizeof(Chunk) + want > budget_ - held_) {
        size_t left = (budget_ - held_) / kPage * kPage;
        if (left < sizeof(Chunk) + size) std::longjmp(overrun, 1);
        want = left - sizeof(Chunk);
      }
      if (stop_.stop_requested()) std::longjmp(overrun, 1);
      void* m = mapChunk(sizeof(Chunk) + want);
      if (m == nullptr) std::longjmp(overrun, 1);
      held_ += sizeof(Chunk) + want;
      gMapped.fetch_add(sizeof(Chunk) + want, std::memory_order_relaxed);
      next_ = std::min<size_t>(next_ * 2, 8u << 20);
      auto* c = static_cast<Chunk*>(m);
      c->next = chunk_;
      c->size = want;
      c->used = 0;
      chunk_ = c;
    }
    void* p = chunk_->data() + chunk_->used;
    last_ = p;
    chunk_->used += size;
    return p;
  }

  // A chunk of whole pages; one of 2 MiB or more starts on a 2 MiB
  // boundary and is asked for in huge pages, so that filling it takes a
  // fault per 2 MiB rather than per 4 KiB. Null when the system has none.
  static void* mapChunk(size_t bytes) {
    if (tRefusedChunks > 0) {
      --tRefusedChunks;
      return nullptr;
    }
    constexpr size_t kHuge = 2u << 20;
    if (bytes < kHuge) {
      void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      return m == MAP_FAILED ? nullptr : m;
    }
    void* m = ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    auto* start = static_cast<char*>(m);
    auto* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kHuge - 1) & ~uintptr_t(kHuge - 1));
    if (aligned != start) ::munmap(start, size_t(aligned - start));
    if (size_t tail = size_t(start + bytes + kHuge - (aligned + bytes))) ::munmap(aligned + bytes, tail);
    ::madvise(aligned, bytes, MADV_HUGEPAGE);
    return aligned;
  }

  // Only the latest allocation is given back (gumbo often frees what it
  // has just allocated); everything else goes with the arena.
  void Free(void* p) {
    if (p != nullptr && p == last_) {
      chunk_->used = static_cast<size_t>(static_cast<char*>(p) - chunk_->data());
      last_ = nullptr;
    }
  }

 private:
  static constexpr size_t kAlign = alignof(std::max_align_t), kPage = 4096;
  struct alignas(std::max_align_t) Chunk {
    Chunk* next;
    size_t size;
    size_t used;
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };
  Chunk* chunk_ = nullptr;
  void* last_ = nullptr;
  size_t next_ = 64u << 10;
  size_t budget_;
  size_t held_ = 0;
  std::stop_token stop_;

 public:
  std::jmp_buf overrun;
};

namespace {

void* arenaAllocate(void* arena, size_t size) { return static_cast<Arena*>(arena)->Allocate(size); }
void arenaFree(void* arena, void* p) { static_cast<Arena*>(arena)->Free(p); }

// Gumbo's default options, allocating from `arena`.
GumboOptions arenaOptions(Arena& arena) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arenaAllocate;
  options.deallocator = arenaFree;
  options.userdata = &arena;
  return options;
}

void lowerASCII(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string elementName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string name(piece.data != nullptr ? piece.data : "", piece.length);
  lowerASCII(name);
  return name;
}

const char* attributeNamespace(GumboAttributeNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_ATTR_NAMESPACE_XLINK: return "xlink";
    case GUMBO_ATTR_NAMESPACE_XML: return "xml";
    case GUMBO_ATTR_NAMESPACE_XMLNS: return "xmlns";
    default: return "";
  }
}

}  // namespace

namespace {

// The arena of the parse running on this thread, while gumbo runs.
thread_local Arena* tParsing = nullptr;

// Runs gumbo with the arena's jump target set; null when the arena's budget
// ran out or one of gumbo's assertions failed. Nothing with a destructor
// lives in this frame.
GumboOutput* runGumbo(const GumboOptions* options, const char* data, std::size_t size, Arena* arena) {
  if (setjmp(arena->overrun) != 0) {
    tParsing = nullptr;
    return nullptr;
  }
  tParsing = arena;
  GumboOutput* out = gumbo_parse_with_options(options, data, size);
  tParsing = nullptr;
  return out;
}

}  // namespace

}  // namespace velmo::notebody

// Gumbo checks its tree builder's state with assertions, and some markup
// (an SVG or MathML element named select, with HTML inside it) leads the
// tree builder into a state it asserts against. Taken from
// the C library for the whole program, the assertion failing inside a
// parse jumps back out of gumbo like the arena's overrun, which refuses
// the body instead of ending the server; anywhere else it aborts as the C
// library's does.
extern "C" __attribute__((visibility("default"), noreturn)) void __assert_fail(
    const char* assertion, const char* file, unsigned int line, const char* function) noexcept {
  if (velmo::notebody::Arena* arena = velmo::notebody::tParsing) std::longjmp(arena->overrun, 1);
  std::fprintf(stderr, "%s: %s:%u: %s%sAssertion `%s' failed.\n", program_invocation_short_name, file, line,
               function != nullptr ? function : "", function != nullptr ? ": " : "", assertion);
  std::fflush(stderr);
  std::abort();
}

namespace velmo::notebody {

namespace {
thread_local std::uint64_t tParses = 0;
}  // namespace

std::uint64_t ParsesHere() { return tParses; }

GumboTree::GumboTree() = default;
GumboTree::~GumboTree() = default;
std::size_t GumboTree::held() const { return arena ? arena->Held() : 0; }

namespace {

// Longer than any named character reference, with its ampersand.
constexpr std::size_t kLongestReference = 40;

// The tokenizer looks at the byte after a character reference that ends
// the input without its semicolon, which a string's terminator answers;
// markup that is a view into someone else's buffer has none, and is copied
// into `copy` when it may end so.
std::string_view terminated(std::string_view html, std::string& copy) {
  if (html.data() == copy.data()) return html;
  std::size_t tail = html.size() > kLongestReference ? html.size() - kLongestReference : 0;
  if (html.find('&', tail) == std::string_view::npos) return html;
  copy.assign(html);
  return copy;
}

}  // namespace

std::string_view gumboInput(std::string_view body, std::string& clean, std::optional<char32_t>& standIns) {
  // NUL never survives into a body; dropping it up front keeps it out of
  // attribute values too, where the tokenizer would make it U+FFFD.
  if (body.find('\0') != std::string_view::npos) {
    clean.reserve(body.size());
    for (char c : body) {
      if (c != '\0') clean.push_back(c);
    }
    body = clean;
  }
  standIns = standInBlock(body);
  if (standIns) {
    clean = withStandIns(body, *standIns);
    body = clean;
  }
  return terminated(body, clean);
}

std::unique_ptr<GumboTree> parseGumbo(std::string_view body, std::size_t alsoHeld, bool* tooLong) {
  ++tParses;
  auto t = std::make_unique<GumboTree>();
  std::optional<char32_t> standIns;
  body = gumboInput(body, t->clean, standIns);
  // Before anything is built, the scan refuses markup nested too deeply,
  // markup whose clean form would be longer than the savers keep and
  // elements of more attributes than gumbo reads in good time, and counts
  // what the formatting elements the tree builder reopens take. The parse
  // holds that, with what the body spells out (parseBudget), taken from
  // the road's admission when it runs on one.
  MarkupScan scan = scanMarkup(body, {.maxElements = kMaxParse / sizeof(GumboNode),
                                      .maxClean = kMaxBody,
                                      .maxReopened = kMaxParse,
                                      .maxAttributes = kMaxAttributes,
                                      .maxCompares = attributeCompares(body.size())});
  if (scan.verdict != MarkupScan::Verdict::Fits) {
    if (tooLong != nullptr) *tooLong = scan.verdict == MarkupScan::Verdict::TooLong;
    return nullptr;
  }
  std::optional<std::size_t> held = admitParse(parseNeed(body.size(), scan));
  if (!held) return nullptr;
  std::size_t budget = *held;
  // The tree takes what the parse may hold but for the room its output and
  // copies of the body need. Every element of the tree is a node in the
  // arena: a body whose tree builder would make more than the arena holds
  // is refused before it starts, as the arena would refuse it.
  std::size_t room = alsoHeld + t->clean.capacity() + outputRoom(body.size()) + scan.reopenedOutput;
  std::size_t arena = budget > room ? budget - room : 0;
  if (scan.elements > arena / sizeof(GumboNode)) return nullptr;
  t->arena = std::make_unique<Arena>(arena);
  GumboOptions options = arenaOptions(*t->arena);
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* out = runGumbo(&options, body.data(), body.size(), t->arena.get());
  if (out == nullptr) return nullptr;
  if (standIns) restoreStandIns(out->root, *standIns);
  t->root = out->root;
  // The output has what the tree left of the budget; its buffer may hold
  // up to three times its length while it grows.
  std::size_t used = alsoHeld + t->clean.capacity() + t->arena->Held();
  t->outputLimit = budget > used ? (budget - used) / 3 : 0;
  return t;
}

GumboParse::GumboParse() = default;
GumboParse::~GumboParse() = default;

std::unique_ptr<GumboParse> ParseDocument(std::string_view html, std::stop_token stop) {
  // A document's tree may take what a body's parse of its size takes for
  // the markup it spells out, and twice that again for the formatting
  // elements the tree builder reopens, within what any parse may take. The
  // scan refuses markup past that, and elements of more attributes than
  // gumbo reads in good time, before anything is built; the arena refuses
  // it should gumbo take more all the same.
  const std::size_t own = parseBudget(html.size()), most = std::min(kMaxParse, 3 * own);
  MarkupScan scan = scanMarkup(html, {.maxElements = most / sizeof(GumboNode),
                                      .maxReopened = 2 * own,
                                      .maxAttributes = kMaxAttributes,
                                      .maxCompares = attributeCompares(html.size())});
  if (scan.verdict != MarkupScan::Verdict::Fits) return nullptr;
  const std::size_t budget = parseNeed(html.size(), scan);
  if (scan.elements > budget / sizeof(GumboNode)) return nullptr;
  auto d = std::make_unique<GumboParse>();
  html = terminated(html, d->copy_);
  if (stop.stop_requested()) return nullptr;
  d->arena_ = std::make_unique<Arena>(budget, std::move(stop));
  GumboOptions options = arenaOptions(*d->arena_);
  d->out_ = runGumbo(&options, html.data(), html.size(), d->arena_.get());
  if (d->out_ == nullptr) return nullptr;
  return d;
}

std::optional<Fragment> parseFragment(std::string_view body) {
  // Stored bodies, read back far more often than anything else, mostly
  // spell out their own tree.
  if (std::optional<Fragment> f = storedFragment(body)) return f;
  return gumboFragment(body);
}

std::optional<Fragment> gumboFragment(std::string_view body) {
  std::unique_ptr<GumboTree> parsed = parseGumbo(body);
  if (!parsed) return std::nullopt;
  if (parsed->root == nullptr) return Fragment();

  // Copy gumbo's tree into our own, depth first without recursion. The
  // depth check is the backstop of the pre-scan: a tree deeper than the
  // stack limit is refused however it came about.
  Fragment f;
  struct Item {
    const GumboNode* src;
    Node* parent;
    int depth;  // of src: the html element holding the fragment is 1
  };
  std::vector<Item> stack;
  const GumboVector& top = parsed->root->v.element.children;
  for (unsigned i = top.length; i-- > 0;) {
    stack.push_back({static_cast<const GumboNode*>(top.data[i]), f.Root(), 2});
  }
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const GumboNode* g = it.src;
    switch (g->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        it.parent->AppendChild(f.NewText(g->v.text.text));
        break;
      case GUMBO_NODE_COMMENT: {
        Node* c = f.NewNode(NodeType::Comment);
        c->Data = g->v.text.text;
        it.parent->AppendChild(c);
        break;
      }
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        if (it.depth > kMaxOpenElements) return std::nullopt;
        const GumboElement& e = g->v.element;
        Node* n = f.NewElement(elementName(e));
        n->NS = e.tag_namespace == GUMBO_NAMESPACE_SVG       ? Namespace::SVG
                : e.tag_namespace == GUMBO_NAMESPACE_MATHML ? Namespace::MathML
                                                             : Namespace::HTML;
        n->Attr.reserve(e.attributes.length);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          n->Attr.push_back({attributeNamespace(a->attr_namespace), a->name, a->value});
        }
        it.parent->AppendChild(n);
        for (unsigned i = e.children.length; i-- > 0;) {
          stack.push_back({static_cast<const GumboNode*>(e.children.data[i]), n, it.depth + 1});
        }
        break;
      }
      default:
        break;
    }
  }
  return f;
}

bool sameTree(const Node* a, const Node* b) {
  std::vector<std::pair<const Node*, const Node*>> stack{{a, b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x->Type != y->Type || x->NS != y->NS || x->Data != y->Data || x->Attr.size() != y->Attr.size()) return false;
    for (std::size_t i = 0; i < x->Attr.size(); ++i) {
      const Attribute &p = x->Attr[i], &q = y->Attr[i];
      if (p.Namespace != q.Namespace || p.Key != q.Key || p.Val != q.Val) return false;
    }
    const Node *c = x->FirstChild, *d = y->FirstChild;
    for (; c != nullptr && d != nullptr; c = c->NextSibling, d = d->NextSibling) stack.push_back({c, d});
    if (c != nullptr || d != nullptr) return false;
  }
  return true;
}

}  // namespace velmo::notebody
