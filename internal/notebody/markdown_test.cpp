/*
 * Checks the Markdown export in two ways. Tables of small bodies are compared with the exact text
 * expected, for block layout, inline delimiters and titles. A round trip then hands the export to
 * the cmark-gfm program and compares the structure of the HTML that comes back with that of the
 * original body. The tables pin down spelling choices such as "*" against <em>, while the round
 * trip shows whether a reader understands them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testutil/testutil.hpp"

#include "notebody/ids_test.hpp"
#include "notebody/notebody.hpp"

namespace velmo::notebody {
namespace {

// Exports with a fixed set of names, so the cases can refer to one known person, one known tag and
// the image "s1". Other ids exercise the fallbacks.
std::string md(const std::string& body) {
  Names n;
  n.AddPerson(kP, "Ann Lee", {});
  n.Tags[kT] = "work";
  n.Images["s1"] = "photo.jpg";
  return Markdown(body, n);
}

struct MarkdownCase {
  std::string body;
  std::string want;
};

TEST(Markdown, Blocks) {
  // Covers marker switching between neighbouring lists, start numbers that fall back to 1, blank
  // lines inside items, and bodies that produce no output. Each non-empty result ends in one
  // newline.
  const MarkdownCase cases[] = {
      {"", ""},
      {"<p></p><p> </p>", ""},
      {"<ul><li>a</li></ul><ul><li>b</li></ul><ul><li>c</li></ul>", "- a\n\n* b\n\n- c\n"},
      {"<ol><li>a</li></ol><ol><li>b</li></ol>", "1. a\n\n1) b\n"},
      {"<ol start=\"3\"><li>a</li><li>b</li></ol>", "3. a\n4. b\n"},
      {"<ol start=\"-1\"><li>a</li></ol><p>x</p><ol start=\"abc\"><li>a</li></ol><p>x</p><ol start=\"1000000000\"><li>a</li></ol>",
       "1. a\n\nx\n\n1. a\n\nx\n\n1. a\n"},
      {"<ul><li><p>a</p><ul><li>b</li></ul></li></ul>", "- a\n  - b\n"},
      {"<ul><li><p>a</p><p>b</p></li></ul>", "- a\n\n  b\n"},
      {"<ul><li><p>a</p><ol start=\"3\"><li>b</li></ol></li></ul>", "- a\n\n  3. b\n"},
      {"<ol><li></li><li>b</li></ol>", "1.\n2. b\n"},
      {"<ul><li>a<ol><li></li></ol></li></ul>", "- a\n\n  1.\n"},
      {"<ul class=\"checklist\"><li role=\"checkbox\" aria-checked=\"true\">done</li><li role=\"checkbox\">open</li><li></li></ul>",
       "- [x] done\n- [ ] open\n- [ ]\n"},
      {"<ul><li><hr></li></ul>", "- ***\n"},
      {"<ul>text<li>a</li>more</ul>", "- a\n"},
      {"<h2>Notes #</h2>", "## Notes \\#\n"},
      {"<h3></h3>", "###\n"},
      {"<h1>C#</h1>", "# C#\n"},
      {"<h2>a<br>b</h2>", "## a b\n"},
      {"<blockquote><p>a</p><p>b</p></blockquote>", "> a\n>\n> b\n"},
      {"<blockquote></blockquote>", ""},
      {"<div class=\"callout\"><hr><p>x</p></div>", "> [!NOTE]\n>\n> ---\n>\n> x\n"},
      {"<div class=\"callout callout--warning\"><p>x</p></div>", "> [!WARNING]\n> x\n"},
      {"<pre>a ``` b</pre>", "````\na ``` b\n````\n"},
      {"<pre><code class=\"x language-sql\">select 1</code></pre>", "```sql\nselect 1\n```\n"},
      {"<pre data-language=\"my lang\">x</pre>", "```\nx\n```\n"},
      {"<pre>x\n</pre>", "```\nx\n\n```\n"},
      {"<velmo-image signed-id=\"s1\"></velmo-image>", "[Image: photo.jpg]\n"},
      {"<p>see <velmo-image signed-id=\"s2\" caption=\"A_b\"></velmo-image></p>", "see [Image: A_b]\n"},
      {"<velmo-image signed-id=\"s2\"></velmo-image>", ""},
      {"<p><velmo-mention person-id=\"01hqz3k5m7n9p1r3s5t7v9w1x9\"></velmo-mention> <velmo-tag tag-id=\"01hqz3k5m7n9p1r3s5t7v9w1x9\"></velmo-tag>x</p>",
       "@deleted person x\n"},
      {"<p><velmo-mention person-id=\"" + kP + "\"></velmo-mention> <velmo-tag tag-id=\"" + kT + "\"></velmo-tag></p>",
       "@Ann Lee #work\n"},
      {"<p>a</p>between<p>b</p>", "a\n\nbetween\n\nb\n"},
      {"<p>a</p>  \n <p>b</p>", "a\n\nb\n"},
      {"<div><p>a</p></div><dl><dt>t</dt><dd>d</dd></dl>", "a\n\nt\n\nd\n"},
  };
  // The body is added to the failure message, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(md(c.body), c.want) << c.body;
}

TEST(Markdown, Inline) {
  // The cases cover delimiters that fall back to tags, escapes that depend on the neighbouring
  // characters, code fences and link destinations. Many include a counterpart that must stay
  // untouched, such as "#tag" beside "# x".
  const MarkdownCase cases[] = {
      {"<p>a <strong>b </strong>c</p>", "a **b** c\n"},
      {"<p>a<em>(b)</em>c</p>", "a<em>(b)</em>c\n"},
      {"<p><strong>a</strong><em>b</em></p>", "**a**<em>b</em>\n"},
      {"<p><em>a</em><strong><em>b</em></strong></p>", "*a*<strong>*b*</strong>\n"},
      {"<p>1. x</p>", "1\\. x\n"},
      {"<p># x</p><p>#tag</p><p>---</p><p>&gt; x</p>", "\\# x\n\n#tag\n\n\\---\n\n\\> x\n"},
      {"<p>a*b a * b snake_case _x</p>", "a\\*b a * b snake_case \\_x\n"},
      {"<p>a|b [x] ~x `</p>", "a\\|b \\[x\\] \\~x \\`\n"},
      {"<p>a == b</p>", "a \\=\\= b\n"},
      {"<p>&lt;b&gt; a &lt; b &amp;amp; AT&amp;T</p>", "\\<b> a < b \\&amp; AT&T\n"},
      {"<p><code>a`b</code></p>", "``a`b``\n"},
      {"<p><code>`a</code></p>", "`` `a ``\n"},
      {"<p>x<code></code>y</p>", "xy\n"},
      {"<p><a href=\"/a b\">x</a> <a href=\"/p(1)\">y</a> <a href=\"\">z</a> <a href=\"a\\b\">w</a></p>",
       "[x](</a b>) [y](</p(1)>) z [w](a\\\\b)\n"},
      {"<p><mark>a=b</mark></p>", "==a&#61;b==\n"},
      {"<p>x<mark> a</mark></p>", "x ==a==\n"},
      {"<p>a <br> b<br></p>", "a\\\nb\n"},
      {"<p><code><velmo-mention person-id=\"" + kP + "\"></velmo-mention></code></p>", "`@Ann Lee`\n"},
      {"<p><s>gone</s> <del>x</del></p>", "~~gone~~ ~~x~~\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(md(c.body), c.want) << c.body;
}

TEST(MarkdownTitle, Heading) {
  // Outer and repeated whitespace is removed, and a title with nothing else gives an empty string
  // instead of a bare "#".
  EXPECT_EQ(MarkdownTitle("  Weekly   plan "), "# Weekly plan");
  EXPECT_EQ(MarkdownTitle(""), "");
  EXPECT_EQ(MarkdownTitle(" \t\n"), "");
  EXPECT_EQ(MarkdownTitle("Notes #"), "# Notes \\#");
}

}  // namespace
}  // namespace velmo::notebody

namespace velmo::notebody {
namespace {

// Element names and squished text of a sanitised body, in document order.
std::string structure(const std::string& html) {
  // The result lists start tags and quoted text without marking where an element ends, so text
  // after an inline element joins that element's own text. Attributes are left out too, which
  // means link targets and list numbers are not compared.
  std::string out;
  auto f = parseFragment(Parse(html).body);
  if (!f) return "unparsable";
  std::vector<const Node*> stack;
  // Children are pushed last to first, so the stack hands them back in document order.
  for (const Node* c = f->Root()->LastChild; c != nullptr; c = c->PrevSibling) stack.push_back(c);
  std::string text;
  auto flush = [&] {
    std::string t;
    // Whitespace runs shrink to one space and edge whitespace vanishes, so the newlines cmark-gfm
    // puts between blocks make no difference to the comparison.
    bool space = false;
    for (char c : text) {
      if (c == ' ' || c == '\n' || c == '\t') {
        space = true;
      } else {
        if (space && !t.empty()) t += ' ';
        t += c;
        space = false;
      }
    }
    if (!t.empty()) out += "\"" + t + "\"";
    text.clear();
  };
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->Type == NodeType::Text) {
      text += n->Data;
      continue;
    }
    // Text gathered before this element must be written first, or it would appear after the tag.
    flush();
    out += "<" + n->Data + ">";
    for (const Node* c = n->LastChild; c != nullptr; c = c->PrevSibling) stack.push_back(c);
  }
  flush();
  return out;
}

// The exported Markdown, read back by cmark-gfm, has the body's structure.
TEST(Markdown, ReadBackByCmarkGFM) {
  // The reader is an external program, so the test is skipped on machines where the shell can't
  // find it.
  if (std::system("command -v cmark-gfm >/dev/null 2>&1") != 0) GTEST_SKIP() << "cmark-gfm is not installed";
  // Bodies dense in characters that Markdown could misread: text resembling list items, headings
  // and quotes, neighbouring lists, backticks inside code, a rule inside an item and emphasis that
  // needs tags.
  const std::string bodies[] = {
      "<h2>Plan for *today* #1</h2><p>a <strong>b</strong> <em>c</em> <code>x`y</code> <a href=\"/a b\">l(i)nk</a></p>",
      "<p>1. not a list</p><p># not a heading</p><p>- nor an item</p><p>&gt; nor a quote</p><p>a_b _c_ *d* [e] |f| ~g~</p>",
      "<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul><ul><li>d</li></ul><ol start=\"3\"><li>e</li></ol><ol><li>f</li></ol>",
      "<blockquote><p>one</p><p>two</p></blockquote><hr><pre><code class=\"language-sh\">echo ``` &lt;x&gt;\n</code></pre>",
      "<p>line<br>break and <del>gone</del> &amp;amp; AT&amp;T &lt;b&gt;</p><h3>C#</h3><h4>Notes #</h4>",
      "<ul><li><p>para</p><p>second</p></li><li><hr></li></ul><p><strong>a</strong><em>b</em> x<em>(y)</em>z</p>",
  };
  for (const auto& body : bodies) {
    std::string text = Markdown(body, {});
    testutil::TempDir dir;
    // The stream in the block below is a temporary, so the file is flushed and closed before
    // cmark-gfm opens it.
    std::string in = (dir / "in.md").string(), out = (dir / "out.html").string();
    { std::ofstream(in, std::ios::binary) << text; }
    // The --unsafe flag lets raw HTML through; without it, the tags written in place of delimiters
    // would be dropped and the structures would differ. The enabled extensions make "~" and "|"
    // significant, which puts their escapes to the test.
    std::string cmd = "cmark-gfm -e strikethrough -e autolink -e table -e tasklist --unsafe --to html '" + in + "' > '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::stringstream html;
    html << std::ifstream(out, std::ios::binary).rdbuf();
    // Both sides go through structure, so they get the same parsing and differ just where the
    // Markdown was read differently. The message shows all three texts.
    EXPECT_EQ(structure(html.str()), structure(body)) << body << "\n--- markdown:\n" << text << "--- cmark-gfm:\n" << html.str();
  }
}

}  // namespace
}  // namespace velmo::notebody
