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
      {"<b><i><u><s><em>"},
      {"<b id=1><i id=2>x"},
      {"<div><b><i>x</b>y</i>"},
      {"<b><i>x</b>y</i>"},
      {"<b><p><i>x</b>y"},
      {"<b><div><i>x</b>y</i>"},
      {"<table><tr><td><b>x"},
      {"<table><tr><td><p>x</td></tr></table><div>"},
      {"<object><b>x"},
      {"<optgroup>"},
      {"<option><optgroup>x"},
      {"<div><b>x</div><pre>\n"},
      {"<div><b>x</div><listing>\r\n"},
      {"<div><b>x</div><button>y"},
      {"<div><b>x</div><a href=\"/x\">y"},
      {"<p><nobr>x<b>y"},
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

// Bodies that hold a few hundred elements open while they go on for many
// tags are read as long as gumbo holds at most kMaxOpenElements open, and
// refused as soon as it holds one more: whatever their length, the count of
// open elements alone decides.
TEST(OpenElementLimit, LongBodiesAreJudgedByTheirDepthAlone) {
  const std::pair<std::string, int> cases[] = {
      {repeat("<div>", 500) + repeat("<br>", 9715) + "x", 502},
      {repeat("<div>", 200) + repeat("<br>", 100'000) + "x", 202},
      {repeat("<div>", 300) + repeat("<b>y</b>", 30'000) + "x", 302},
      {repeat("<div>", 120) + repeat("<br>", 200'000) + "x", 122},
      // scope checks, items that end one another, end tags of nothing open
      {repeat("<div>", 500) + repeat("<p>x</p>", 20'000), 502},
      {repeat("<div>", 498) + "<ul>" + repeat("<li>x", 20'000), 501},
      {repeat("<span>", 505) + repeat("</b></i><p>x", 10'000), 507},
      // formatting elements nested deep, then misnested ones over them
      {repeat("<b>", 300) + repeat("<i>", 210) + repeat("x<br>", 20'000), 512},
      {repeat("<b>", 300) + repeat("<i>", 211) + repeat("x<br>", 20'000), 513},
      {repeat("<div>", 450) + repeat("<b><i>x</b>y</i>", 20'000), 453},
      {repeat("<em>", 400) + repeat("<b><div><i>x</b>y</i></div>", 5'000), 404},
      // tables in cells, rows and cells that end one another
      {repeat("<table><tr><td>", 100) + repeat("<p>x</p><td>y<tr>", 10'000), 402},
      {repeat("<table><tr><td>", 127) + repeat("<b>x</b>", 20'000), 510},
      {repeat("<table><tr><td>", 128) + "x", 513},
      // 511 elements under the fragment's html element fit (the last a p), 512 do not
      {repeat("<div>", 400) + repeat("<span>", 110) + repeat("<p>x</p>", 20'000), 512},
      {repeat("<div>", 400) + repeat("<span>", 111) + repeat("<p>x</p>", 20'000), 513},
      // formatting elements reopened at every paragraph
      {"<div>" + [] { std::string b; for (int i = 0; i < 100; ++i) b += "<b id=" + std::to_string(i) + ">"; return b; }() +
           "</div>" + repeat("<p>x</p>", 2'000), 102},
  };
  for (const auto& [body, depth] : cases) {
    EXPECT_EQ(gumboDepth(body), depth) << body.substr(0, 60);
    EXPECT_EQ(withinOpenElementLimit(body), depth <= kMaxOpenElements) << body.substr(0, 60) << ": " << depth;
  }
}

// The elements the tree builder makes, reopened ones included, are held to
// what the caller allows, and the parse allows what its budget holds.
TEST(OpenElementLimit, ElementsMadeAreBounded) {
  std::string b;
  for (int i = 0; i < 100; ++i) b += "<b id=" + std::to_string(i) + ">";
  std::string reopened = "<div>" + b + "</div>" + repeat("<p>x</p>", 2'000);  // 200,000 elements made
  EXPECT_TRUE(withinOpenElementLimit(reopened, 250'000));
  EXPECT_FALSE(withinOpenElementLimit(reopened, 150'000));
  EXPECT_TRUE(withinOpenElementLimit(reopened));
  EXPECT_FALSE(parseFragment(reopened + repeat("<p>x</p>", 20'000)).has_value());
}

// The bytes of the tags of a body in stored form, where every "<" starts a
// tag and the next ">" ends it.
std::size_t tagBytes(std::string_view stored) {
  std::size_t n = 0;
  for (std::size_t at = stored.find('<'); at != std::string_view::npos; at = stored.find('<', at + 1)) {
    std::size_t end = stored.find('>', at);
    n += end - at + 1;
    at = end;
  }
  return n;
}

// The tags the scan counts as surely written are written: for markup where
// a model of the tree builder could count formatting elements that gumbo
// does not reopen (cleared by a cell, ignored in a select, a line feed after
// pre dropped, alike attributes written otherwise, the adoption agency at
// work, foreign content, deep nesting, an element that ends another before
// the tree builder reopens), the count stays within the tags of the clean
// form, and for plain markup (reopening in paragraphs, list items and
// headings) it is all of them.
TEST(OpenElementLimit, TagsCountedAsWrittenAreWritten) {
  const std::string paragraphs = repeat("<p>y", 50);
  const std::pair<std::string, bool> cases[] = {
      {"<p><b class=c><i>x" + paragraphs, true},
      {"<ul><li><b class=c>x<!-- c --><u><i title=\"t\">y" + repeat("<li>y <span>z</span>", 50) + "</ul>", true},
      {"<h1><strong>x</h1>" + repeat("<h2>y</h2><div>z</div>", 50), true},
      {"<p><u class=c title=t>x" + paragraphs, true},
      {"<p><b>x</p><pre>\n</pre>" + repeat("<pre>\n</pre>", 50), false},
      {"<table><tr><td><b>x</table>" + paragraphs, false},
      {"<table><b>x<tr><td>y</table>z" + paragraphs, false},
      {"<select><b>x</select>" + paragraphs, false},
      {"<marquee><b>x</marquee>" + paragraphs, false},
      {"<template><b>x</template>" + paragraphs, false},
      {"<svg><b>x</svg>" + paragraphs, false},
      {"<math><mi><b>x</math>" + paragraphs, false},
      {"<p><b class=a><b class=\"a\"><b class='a'><b  class=a>x" + paragraphs, false},
      {"<p><b id=1 class=a><b class=a id=1><b class=a id=1 id=2><b class=a id=1>x" + paragraphs, false},
      {"<p><b class=a><b class=&#97;><b class=&#97;><b class=&#97;>x" + paragraphs, false},
      {"<p><b class=a><b class=\"a\r\"><b class=\"a\n\"><b class=\"a\n\">x" + paragraphs, false},
      {"<p><b><i>x<div>y</b>z</i>" + paragraphs, false},
      {"<p><a href=x>1<a href=y>2" + paragraphs, false},
      {"<p><nobr>1<nobr>2<b>3" + paragraphs, false},
      {"<p><b><i><u>x</b>y" + paragraphs, false},
      {repeat("<b class=c>", 100) + "<p>" + repeat("<span>x</span>", 100) + repeat("</b>", 200) + paragraphs, false},
      {repeat("<ul><li><b>x<li>y", 50), false},
      {repeat("<h1><b>x<h2>y", 50), false},
      {repeat("<button><b>x<button>y", 50), false},
      {repeat("<p><b>x<a href=1>y</a>z<a href=2>w", 50), false},
      {repeat("<select><option><b>x<option>y</select>", 50), false},
      {repeat("<option><b>x<optgroup>y<option>z", 50), false},
      {repeat("<div>", 125) + "<p><b><i><s><em>x" + paragraphs, false},
      {repeat("<span>", 124) + "<p><b><i><s><em>x" + paragraphs, false},
      {repeat("<b>", 140) + "<p>x" + paragraphs, false},
  };
  for (const auto& [body, exact] : cases) {
    Parsed p = Parse(body);
    ASSERT_TRUE(p.problems.empty() && !p.tooLong) << body.substr(0, 60);
    std::size_t counted = scanMarkup(body, {}).cleanAtLeast, written = tagBytes(p.body);
    EXPECT_LE(counted, written) << body.substr(0, 60) << "\n" << p.body.substr(0, 300);
    if (exact) {
      EXPECT_EQ(counted, written) << body.substr(0, 60);
    }
  }
}

}  // namespace
}  // namespace velmo::notebody
