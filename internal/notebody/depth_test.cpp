// The open-element guard against gumbo's own trees: for shapes of markup
// repeated, the guard lets a body through exactly when gumbo (parsing it
// without any guard) holds at most kMaxOpenElements elements open, the html
// element holding the fragment counted. What gumbo holds open at a point of
// the body is read from its tree: an element that opens nothing else put
// there lands as deep as the stack of open elements is high.
#include <gtest/gtest.h>
#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "notebody/internal.hpp"
#include "notebody/tree.hpp"

namespace velmo::notebody {
namespace {

// Gumbo's memory in large blocks freed together: its own allocator would
// make every node a malloc, which the sanitizer build makes slow.
struct Bump {
  std::vector<std::unique_ptr<std::max_align_t[]>> blocks;
  std::size_t used = 0, size = 0;
  static void* allocate(void* self, std::size_t n) {
    auto* b = static_cast<Bump*>(self);
    n = (n + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    if (b->used + n > b->size) {
      b->size = std::max<std::size_t>(n, 1 << 12);
      b->blocks.push_back(std::make_unique_for_overwrite<std::max_align_t[]>(b->size));
      b->used = 0;
    }
    void* p = b->blocks.back().get() + b->used;
    b->used += n;
    return p;
  }
  static void release(void*, void*) {}
};

// The depth of gumbo's tree for the body parsed as a fragment in body
// context: 1 for the html element, 2 for the top-level elements, ...
int gumboDepth(const std::string& body) {
  Bump memory;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = Bump::allocate;
  options.deallocator = Bump::release;
  options.userdata = &memory;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, body.data(), body.size());
  int deepest = 0;
  std::vector<std::pair<const GumboNode*, int>> stack{{out->root, 1}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    deepest = std::max(deepest, d);
    const GumboVector& ch = n->v.element.children;
    for (unsigned i = 0; i < ch.length; ++i) stack.push_back({static_cast<const GumboNode*>(ch.data[i]), d + 1});
  }
  return deepest;
}

// The most elements gumbo holds open while parsing the body, as far as its
// trees tell: the tree's own depth, and the depth of a param element put
// after each tag from `from` on, less the param.
int gumboOpen(const std::string& body, std::size_t from) {
  int most = gumboDepth(body);
  for (std::size_t k = from; k < body.size(); ++k) {
    if (body[k] == '>') most = std::max(most, gumboDepth(body.substr(0, k + 1) + "<param>") - 1);
  }
  return most;
}

std::string repeat(const std::string& piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

struct Shape {
  std::string piece;
  std::string tail = "x";  // after the repeats
};

// Each shape repeated as often as it takes gumbo's tree to pass the limit
// (or 1200 times): the guard answers as the tree's depth says at every
// count on the way, the counts around the crossing included.
TEST(OpenElementLimit, FollowsGumbosTree) {
  const Shape shapes[] = {
      {"<div>"},
      {"<span>"},
      {"<ul><li>"},
      {"<div><a href=\"/x\">x"},
      {"<section><a href=\"/x\">x"},
      {"<blockquote><a href=\"/x\">x"},
      {"<div><nobr>x"},
      {"<span><a href=\"/x\">x"},
      {"<p><a href=\"/x\">x<div>y"},
      {"<a href=\"/x\">x<div>y"},
      {"<nobr>x<blockquote>y"},
      {"<div><b>x</b><a href=\"/x\">y"},
      {"<div><b><i>x</a>"},
      {"<div><b>x<p>y</b>z"},
      {"<b><div>x</b>"},
      {"<b><span>x</b>"},
      {"<i><b><span>x</i>"},
      {"<em><div><strong>x</em>"},
      {"<a href=\"/x\"><span><div>x</a>"},
      {"<div><a href=\"/x\"><b>x"},
      {"<p><b>x"},
      {"<li><b>x"},
      {"<table><tr><td>"},
      {"<table><caption>"},
      {"<div><font color=red>x"},
  };
  for (const Shape& s : shapes) {
    // The last two repeats hold the deepest point of every shape here.
    auto open = [&](int n) {
      std::string body = repeat(s.piece, n) + s.tail;
      return gumboOpen(body, body.size() - s.tail.size() - std::min(n, 2) * s.piece.size());
    };
    auto check = [&](int n) {
      std::string body = repeat(s.piece, n) + s.tail;
      int depth = open(n);
      EXPECT_EQ(withinOpenElementLimit(body), depth <= kMaxOpenElements)
          << s.piece << " x" << n << ": gumbo holds " << depth << " open";
      return depth <= kMaxOpenElements;
    };
    // Doubling up to the first count past the limit, then the counts
    // around the crossing.
    int n = 1;
    while (n < 1200 && check(n)) n *= 2;
    if (n >= 1200) continue;  // never deep
    int lo = n / 2, hi = n;
    while (hi - lo > 1) {
      int mid = (lo + hi) / 2;
      (gumboDepth(repeat(s.piece, mid) + s.tail) <= kMaxOpenElements ? lo : hi) = mid;
    }
    for (int k = std::max(1, lo - 2); k <= hi + 2; ++k) check(k);
  }
}

// The bodies of the report that came before this check, with their depths.
TEST(OpenElementLimit, ReopenedLinksAreNotCountedTwice) {
  const std::pair<std::string, int> cases[] = {
      {repeat("<div><a href=\"/x\">x", 256), 258},
      {repeat("<section><a href=\"/x\">x", 300), 302},
      {repeat("<blockquote><a href=\"/x\">x", 300), 302},
      {repeat("<div><nobr>x", 300), 302},
      {repeat("<span><a href=\"/x\">x", 600), 4},
  };
  for (const auto& [body, depth] : cases) {
    EXPECT_EQ(gumboDepth(body), depth) << body.substr(0, 40);
    EXPECT_TRUE(withinOpenElementLimit(body)) << body.substr(0, 40);
    EXPECT_TRUE(Parse(body).problems.empty()) << body.substr(0, 40);
  }
  EXPECT_TRUE(withinOpenElementLimit(repeat("<div>", 511)));
  EXPECT_FALSE(withinOpenElementLimit(repeat("<div>", 512)));
}

}  // namespace
}  // namespace velmo::notebody
