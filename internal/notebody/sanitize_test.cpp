#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <string>

#include "notebody/internal.hpp"
#include "notebody/notebody.hpp"

namespace velmo::notebody {
namespace {

const std::string kID = "01hqz3k5m7n9p1r3s5t7v9w1x3";
const std::string kUnreadable =
    "has an attachment the API can't read; use person-id, tag-id, tag-name, project-id or signed-id";

std::string nested(int n, const std::string& open, const std::string& close, const std::string& inner) {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

struct SanitizeCase {
  std::string in;
  std::string out;
};

TEST(Parse, StoredForm) {
  const SanitizeCase cases[] = {
      {"", ""},
      {"<p onclick=\"x()\">a <b>b</b></p>", "<p>a <b>b</b></p>"},
      {"<a href=\"\tjava\nscript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"  javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"data:text/html,x\">x</a>", "<a>x</a>"},
      {"<a href=\"/path?q\">x</a><a href=\"#top\">y</a><a href=\"HTTPS://x.org\">z</a>",
       "<a href=\"/path?q\">x</a><a href=\"#top\">y</a><a href=\"HTTPS://x.org\">z</a>"},
      {"<a href=\"a:b\" cite=\"mailto:x@y\" title=\"t\">x</a>", "<a cite=\"mailto:x@y\" title=\"t\">x</a>"},
      {"<script>alert(1)</script>after", "after"},
      {"<img src=x onerror=alert(1)>text", "text"},
      {"<u>under</u>", "under"},
      {"<section><p>a</p></section>", "<p>a</p>"},
      {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
      {"<table><tr><td>A</td><td>B</td></tr><tr><td> </td><td>C</td></tr><tr><td></td></tr></table>",
       "<p>A \xC2\xB7 B</p><p>C</p>"},
      {"<figure><table><tr><td>A</td></tr></table></figure>", "<p>A</p>"},
      {"<figure><table><tr><td>A</td></tr></table><figcaption>c</figcaption></figure>",
       "<figure><p>A</p><figcaption>c</figcaption></figure>"},
      {"<table><tr><td>x<table><tr><td>y</td></tr></table></td></tr></table>", "<p>xy</p>"},
      {"<p>\"q\" &amp; &lt; \xC2\xA0</p>", "<p>\"q\" &amp; &lt; &nbsp;</p>"},
      {std::string("<p title=\"a\0b\">c\0d</p>", 22), "<p title=\"ab\">cd</p>"},
      {"<p>\xFF</p>", "<p>\xEF\xBF\xBD</p>"},
      {"<svg><a href=x>in svg</a></svg><math><mi>x</mi></math>ok", "ok"},
      {"<ul class=\"checklist\"><li role=\"checkbox\" aria-checked=\"true\">a</li></ul>",
       "<ul class=\"checklist\"><li role=\"checkbox\" aria-checked=\"true\">a</li></ul>"},
      {"<ul><li role=\"checkbox\" aria-checked=\"true\">a</li></ul>", "<ul><li>a</li></ul>"},
      {"<ul class=\"checklist\"><li role=\"button\">a</li></ul>", "<ul class=\"checklist\"><li>a</li></ul>"},
      {"<br/><hr>", "<br><hr>"},
      {"<!-- c --><p>x</p>", "<p>x</p>"},
      {"<velmo-mention person-id=\"" + kID + "\">Ann</velmo-mention>",
       "<velmo-mention person-id=\"" + kID + "\"></velmo-mention>"},
      {"<velmo-mention person-id=\"" + kID + "\" alias=\"  Ann   B \"></velmo-mention>",
       "<velmo-mention person-id=\"" + kID + "\" alias=\"Ann B\"></velmo-mention>"},
      {"<velmo-mention person-id=\"" + kID + "\" alias=\"" + std::string(51, 'a') + "\"></velmo-mention>",
       "<velmo-mention person-id=\"" + kID + "\"></velmo-mention>"},
      {"<velmo-tag tag-id=\"bad\" tag-name=\"Work\"></velmo-tag>", "<velmo-tag tag-name=\"Work\"></velmo-tag>"},
      {"<velmo-tag tag-id=\"" + kID + "\"></velmo-tag><velmo-project project-id=\"" + kID + "\"></velmo-project>",
       "<velmo-tag tag-id=\"" + kID + "\"></velmo-tag><velmo-project project-id=\"" + kID + "\"></velmo-project>"},
      {"<velmo-image signed-id=\"s--1\" caption=\" \"></velmo-image><velmo-image signed-id=\"s\" caption=\"c&quot;\">x</velmo-image>",
       "<velmo-image signed-id=\"s--1\"></velmo-image><velmo-image signed-id=\"s\" caption=\"c&quot;\"></velmo-image>"},
      {"<velmo-image content-type=\"image/png\" signed-id=\"s\" url=\"/u\" filename=\"f.png\" filesize=\"3\"></velmo-image>",
       "<velmo-image signed-id=\"s\"></velmo-image>"},
      {"<b><p>x</b>y</p>", "<b></b><p><b>x</b>y</p>"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.in);
    EXPECT_EQ(p.body, c.out) << c.in;
    EXPECT_TRUE(p.problems.empty()) << c.in;
    // A stored body sanitised again is the same bytes.
    EXPECT_EQ(Parse(p.body).body, p.body) << c.in;
  }
}

// Every character but NUL is written as it is, also the controls and
// noncharacters that the parser's input decoder would replace.
TEST(Parse, KeepsEveryCharacterButNUL) {
  const SanitizeCase cases[] = {
      {"<p>a\x01" "b\x08" "c\x0B" "d\x1F" "e</p>", "<p>a\x01" "b\x08" "c\x0B" "d\x1F" "e</p>"},
      {"<p>a\x7F" "b\xC2\x85" "c\xC2\x9F" "d</p>", "<p>a\x7F" "b\xC2\x85" "c\xC2\x9F" "d</p>"},
      {"<p>\xEF\xB7\x90\xEF\xBF\xBE\xF0\x9F\xBF\xBF\xF4\x8F\xBF\xBF</p>",
       "<p>\xEF\xB7\x90\xEF\xBF\xBE\xF0\x9F\xBF\xBF\xF4\x8F\xBF\xBF</p>"},
      {"<p>&#1;&#x7F;&#xFDD0;&#x1FFFE;</p>", "<p>\x01\x7F\xEF\xB7\x90\xF0\x9F\xBF\xBE</p>"},
      {"<p>&#x85;</p>", "<p>\xE2\x80\xA6</p>"},  // a C1 reference means the Windows-1252 character
      {"<p title=\"a\x01" "b\x7F\">x\x02</p>", "<p title=\"a\x01" "b\x7F\">x\x02</p>"},
      {"<p>a\rb\r\nc\x0C" "d\te</p>", "<p>a\nb\nc\x0C" "d\te</p>"},
      {"<table><tr><td>a\x01" "b</td><td>\x02</td></tr></table>", "<p>a\x01" "b \xC2\xB7 \x02</p>"},
      {"<xmp>a\x01" "b</xmp>", "a\x01" "b"},
      {"<a href=\"\x01javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<a href=\"&#1;javascript:alert(1)\">x</a>", "<a>x</a>"},
      {"<velmo-tag tag-name=\"a\x01" "b\"></velmo-tag>", "<velmo-tag tag-name=\"a\x01" "b\"></velmo-tag>"},
      // private-use characters are never taken for the stand-ins of others
      {"<p>\xF3\xB0\x80\x81 &#xF0002; &#983043; \x01</p>", "<p>\xF3\xB0\x80\x81 \xF3\xB0\x80\x82 \xF3\xB0\x80\x83 \x01</p>"},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.in);
    EXPECT_EQ(p.body, c.out) << c.in;
    EXPECT_EQ(Parse(p.body).body, p.body) << c.in;
  }

  // A body that names every private-use block leaves no stand-ins: the
  // parser's replacement character stands in the control's place.
  std::string all;
  for (char32_t b = 0xF0000; b < 0x110000; b += 256) all += fmt::format("&#x{:X};", std::uint32_t(b));
  Parsed p = Parse("<p>" + all + "\x01</p>");
  EXPECT_TRUE(p.body.ends_with("\xEF\xBF\xBD</p>")) << p.body.substr(p.body.size() - 20);
}

TEST(Parse, UnreadableAttachmentsAreDroppedAndReportedOnce) {
  std::string upper = "<velmo-mention person-id=\"" + std::string("01HQZ3K5M7N9P1R3S5T7V9W1X3") + "\"></velmo-mention>";
  std::string shortID = "<velmo-mention person-id=\"" + kID.substr(1) + "\"></velmo-mention>";
  Parsed p = Parse("a" + upper + shortID + "<velmo-tag></velmo-tag>b");
  EXPECT_EQ(p.body, "ab");
  EXPECT_EQ(p.problems, std::vector<std::string>{kUnreadable});
}

TEST(Parse, Depth) {
  std::string deep = nested(129, "<div>", "</div>", "x");
  EXPECT_EQ(Parse(deep).body, nested(128, "<div>", "</div>", "x"));

  // 511 nested elements under the fragment's html element fit, 512 do not.
  EXPECT_TRUE(parseFragment(nested(511, "<span>", "</span>", "x")).has_value());
  EXPECT_FALSE(parseFragment(nested(512, "<span>", "</span>", "x")).has_value());

  Parsed p = Parse(nested(600, "<div>", "</div>", "x"));
  EXPECT_EQ(p.body, "");
  EXPECT_EQ(p.problems, std::vector<std::string>{"has markup nested too deeply"});
  EXPECT_FALSE(Rewrite(nested(600, "<b>", "", ""), Keep).has_value());
  EXPECT_TRUE(Rewrite(nested(600, "<b>", "", ""), Keep).error().Is(ErrNestedTooDeeply()));
  EXPECT_FALSE(Description(nested(600, "<i>", "", "")).has_value());
  EXPECT_TRUE(Attachments(nested(600, "<i>", "", "")).empty());
}

TEST(Parse, MillionNestedElementsFailWithoutExhaustingTheStack) {
  Parsed p = Parse(nested(1'000'000, "<div>", "", ""));
  EXPECT_EQ(p.problems, std::vector<std::string>{"has markup nested too deeply"});
}

// Sloppy markup that the parser keeps shallow must not count as deep.
TEST(Parse, SloppyMarkupIsNotTooDeep) {
  const std::string patterns[] = {
      "<p>para <b>bold ", "<li>item <i>x", "<dd>d<dt>t", "<div><span>x</div>", "<option>o",
      "<p><font color=red>x</p>", "<table><tr><td>a<td><div>b</table>", "<td>stray", "<h1>a<h2>b",
      "<ul><li><p>x <i>y</li></ul>", "<a href=x>link</a>", "<blockquote><p>q</blockquote>",
      // each of these ends the one before it
      "<a href=x>link", "<p><a href=x><b>link", "<nobr>x", "<button>b", "<table>", "<table><tr><table>",
      "<table><div><table>", "<form>f"};
  for (const auto& p : patterns) {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += p;
    EXPECT_TRUE(parseFragment(s).has_value()) << p;
  }
  std::string rows = "<table>";
  for (int i = 0; i < 2000; ++i) rows += "<tr><td>a<td>b";
  EXPECT_TRUE(parseFragment(rows + "</table>").has_value());
}

// Markup whose tree builder nesting exceeds the limit through reopened
// formatting elements or ignored end tags is refused, not parsed deep.
TEST(Parse, DeepThroughTreeBuilderRulesIsRefused) {
  const std::string cases[] = {
      nested(3, "<div>" + [] { std::string b; for (int i = 0; i < 300; ++i) b += "<b id=" + std::to_string(i) + ">"; return b; }() + "</div>x", "", ""),
      nested(300, "<div><object><span></div>", "", ""),
      nested(600, "<font color=red>", "", "x"),
      nested(600, "<svg><html>", "", ""),
      // inside a cell or a caption a table nests
      nested(200, "<table><tr><td>", "", "x"),
      nested(300, "<table><caption>", "", "x"),
  };
  for (const auto& c : cases) EXPECT_FALSE(parseFragment(c).has_value()) << c.substr(0, 60);

  // A form's end tag takes out the form alone; what was opened in it stays.
  Parsed forms = Parse(nested(600, "<form><div></form>", "", "x"));
  EXPECT_EQ(forms.problems, std::vector<std::string>{"has markup nested too deeply"});
}

// A foreign element named select, with HTML inside it, leads gumbo's tree
// builder into a select mode with no select open, which it asserts against:
// such a body is refused, and the server goes on.
TEST(Parse, MarkupTheParserAssertsAgainstIsRefused) {
  const std::string cases[] = {
      "<table><math><select><mi><select></table>",
      "<table><math><select><mtext><select></table>",
      "<table><svg><select><foreignobject><select></table>",
      "<table><svg><select><desc><select></table>",
      "<table><math><select><mi><select></select><td>",
      "<p>before</p><table><math><select><mi><select><p>x</table>after",
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parseFragment(c).has_value()) << c;
    EXPECT_EQ(Parse(c).problems, std::vector<std::string>{"has markup nested too deeply"}) << c;
  }
  // Near shapes the parser handles are parsed as ever, on the same thread.
  EXPECT_EQ(Parse("<math><select><mi><select></select></math>x").body, "x");
  EXPECT_TRUE(parseFragment("<table><math><tbody><mi><select></table>x").has_value());
}

// A body whose arena the system maps no chunk for is refused like one
// whose parse passes its budget, and nothing of that parse stays on the
// thread: the next parses there, one the parser asserts against among
// them, go as ever, and an assertion outside any parse ends the program as
// the C library's does.
TEST(Parse, AChunkTheSystemDoesNotMapRefusesTheBody) {
  refuseChunks(1);
  EXPECT_FALSE(gumboFragment("<p>x<u>y").has_value());
  EXPECT_EQ(Parse("<table><math><select><mi><select></table>").problems,
            std::vector<std::string>{"has markup nested too deeply"});
  EXPECT_EQ(Parse("<p>x<u>y").body, "<p>xy</p>");
  EXPECT_DEATH(__assert_fail("outside", __FILE__, __LINE__, __func__), "Assertion `outside' failed");
}

// A body that ends in an attribute's character reference without its
// semicolon, read from a buffer that ends there.
TEST(Parse, ReadsNoByteBeyondTheBody) {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* m = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  ASSERT_EQ(::mprotect(static_cast<char*>(m) + page, page, PROT_NONE), 0);
  for (std::string_view body : {R"(<a title="x&quot)", "<a title=x&amp", "x&amp", "<a title='&notin"}) {
    char* at = static_cast<char*>(m) + page - body.size();
    std::copy(body.begin(), body.end(), at);
    EXPECT_EQ(Parse(std::string_view(at, body.size())).problems, std::vector<std::string>{}) << body;
  }
  ::munmap(m, 2 * page);
}

// Links left open end one another: the parser builds siblings, not a
// nest, and the body is kept.
TEST(Parse, UnclosedLinksAreSiblings) {
  std::string links;
  for (int i = 0; i < 513; ++i) links += "<a href=\"/x\">y";
  std::string want;
  for (int i = 0; i < 513; ++i) want += "<a href=\"/x\">y</a>";
  Parsed p = Parse("<p>" + links);
  EXPECT_TRUE(p.problems.empty());
  EXPECT_EQ(p.body, "<p>" + want + "</p>");
}

TEST(Rewrite, CallbackDecides) {
  std::string body = "<p>a<velmo-tag tag-id=\"" + kID + "\"></velmo-tag>b<velmo-tag tag-name=\"x\"></velmo-tag>"
                     "<velmo-project project-id=\"" + kID + "\"></velmo-project><velmo-tag></velmo-tag></p>";
  std::vector<Kind> seen;
  auto out = Rewrite(body, [&](const Attachment& a) {
    seen.push_back(a.Kind);
    if (a.Kind == Kind::TagName) {
      Attachment t{.Kind = Kind::Tag, .ID = kID};
      return Keep(t);
    }
    if (a.Kind == Kind::Tag) return AsText("#work");
    return kDrop;
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "<p>a#workb<velmo-tag tag-id=\"" + kID + "\"></velmo-tag></p>");
  EXPECT_EQ(seen, (std::vector<Kind>{Kind::Tag, Kind::TagName, Kind::Project}));
}

TEST(Attachments, ListAndIDs) {
  std::string m = "<velmo-mention person-id=\"" + kID + "\" alias=\"A\"></velmo-mention>";
  std::string body = m + "<script>" + m + "</script><table><tr><td>" + m + "</td></tr></table>" + m +
                     "<velmo-image signed-id=\"s\"></velmo-image><velmo-image signed-id=\"s\"></velmo-image>";
  auto list = Attachments(body);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (Attachment{.Kind = Kind::Mention, .ID = kID, .Alias = "A"}));
  EXPECT_EQ(IDs(list, Kind::Mention), std::vector<std::string>{kID});
  EXPECT_EQ(ImageCount(list), 2);
  EXPECT_EQ(Description("<p>a" + m + "</p>"), "<p>a</p>");
}

TEST(Checklist, ReadAndSet) {
  std::string body =
      "<ul class=\"checklist\"><li role=\"checkbox\" aria-checked=\"true\">a</li><li>b</li></ul>"
      "<ol class=\"checklist\"><li>n</li></ol>"
      "<ul class=\"x checklist\"><li role=\"checkbox\" aria-checked=\"TRUE\">c</li><li role=\"checkbox\">d</li></ul>"
      "<ul class=\"checklists\"><li>e</li></ul>";
  EXPECT_EQ(ChecklistItem(body, 0), true);
  EXPECT_EQ(ChecklistItem(body, 1), false);
  EXPECT_EQ(ChecklistItem(body, 2), false);
  EXPECT_EQ(ChecklistItem(body, 3), false);
  EXPECT_EQ(ChecklistItem(body, 4), std::nullopt);
  EXPECT_EQ(ChecklistItem(body, -1), std::nullopt);
  EXPECT_EQ(WithChecklistItem(body, 4, true), std::nullopt);

  auto set = WithChecklistItem(body, 2, true);
  ASSERT_TRUE(set);
  EXPECT_NE(set->find("<li role=\"checkbox\" aria-checked=\"true\">c</li>"), std::string::npos) << *set;
  set = WithChecklistItem(body, 3, true);
  ASSERT_TRUE(set);
  EXPECT_NE(set->find("<li role=\"checkbox\" aria-checked=\"true\">d</li>"), std::string::npos) << *set;
  EXPECT_EQ(ChecklistItem(*set, 3), true);
}

TEST(Callout, Kind) {
  const std::pair<std::string, std::string> cases[] = {
      {"<div class=\"callout callout--warning\">x</div>", "warning"},
      {"<div class=\"callout--warning callout\">x</div>", "warning"},
      {"<div class=\"callout\">x</div>", "info"},
      {"<div class=\"callout--warning\">x</div>", ""},
      {"<p class=\"callout\">x</p>", ""},
  };
  for (const auto& [html, kind] : cases) {
    auto f = parseFragment(html);
    ASSERT_TRUE(f);
    EXPECT_EQ(CalloutKind(f->Root()->FirstChild), kind) << html;
  }
}

TEST(Serve, Images) {
  std::string plain = "<p>no <b>images</b> here</p><x-odd>";
  EXPECT_EQ(Serve(plain, {}), plain);

  std::string body = "<p>a</p><velmo-image signed-id=\"s1\" caption=\"Cap\"></velmo-image>"
                     "<velmo-image signed-id=\"gone\"></velmo-image>";
  ImageMap images{{"s1", {.ContentType = "image/png", .URL = "/files/t/original", .Filename = "a.png", .Filesize = 42}}};
  std::string served = Serve(body, images);
  EXPECT_EQ(served,
            "<p>a</p><velmo-image content-type=\"image/png\" signed-id=\"s1\" url=\"/files/t/original\" "
            "filename=\"a.png\" filesize=\"42\" caption=\"Cap\"></velmo-image>");
  images["s1"].PreviewURL = "/files/t/preview";
  images["s1"].Width = 3;
  images["s1"].Height = 4;
  EXPECT_NE(Serve(body, images).find("preview-url=\"/files/t/preview\" filename=\"a.png\" filesize=\"42\" width=\"3\" height=\"4\""),
            std::string::npos);
  // A served body sent back is stored in id form again.
  EXPECT_EQ(Parse(served).body, "<p>a</p><velmo-image signed-id=\"s1\" caption=\"Cap\"></velmo-image>");
}

// Generated markup mixing what the tree builder rearranges (blocks in
// paragraphs, items in items, headings in headings, links in links,
// unwrapped elements between them, tables, carriage returns) with plain
// markup, the same every run.
std::vector<std::string> generatedBodies(int count) {
  const std::string pieces[] = {
      "<p>", "</p>", "<div>", "</div>", "<li>", "</li>", "<ul>", "<ul class=\"checklist\">", "</ul>", "<ol>",
      "</ol>", "<dl>", "<dd>", "<dt>", "</dl>", "<h1>", "<h2>", "</h2>", "<a href=\"/x\">", "</a>", "<b>", "</b>",
      "<i>", "</i>", "<button>", "</button>", "<marquee>", "<table><tr><td>", "</td><td>", "</table>",
      "x&#13;y", "&#13;\n", "<pre>", "\n", "</pre>", "<u>", "</u>", "<span>", "</span>", "text ", "<hr>", "<br>",
      "<figure>", "</figure>", "<figcaption>", "<li role=\"checkbox\" aria-checked=\"true\">", "<object>",
      "<select>", "<svg>", "</svg>", "<blockquote>", "<address>", "<velmo-mention person-id=\"" + kID + "\">",
      "</velmo-mention>", "<velmo-tag tag-name=\" a  b \"></velmo-tag>", "<code>", "</code>", "&amp;", "<s>",
      "<strong>", "</strong>", "<em>", "<sub>", "<font>", "</font>", "<label>", "<p title=\"a&#13;b\">"};
  const std::size_t n = std::size(pieces);
  std::vector<std::string> out;
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffffff; };
  for (int i = 0; i < count; ++i) {
    std::string s;
    int len = 3 + int(next() % 30);
    for (int k = 0; k < len; ++k) s += pieces[next() % n];
    out.push_back(std::move(s));
  }
  return out;
}

// Output that is settled at once is answered without the repeats; the
// answer is the one the repeats give.
TEST(Parse, SettledOutputSkipsTheRepeatsWithTheSameAnswer) {
  for (const std::string& s : generatedBodies(4000)) {
    Parsed fast = Parse(s), full = parseRepeating(s);
    ASSERT_EQ(fast.body, full.body) << s;
    EXPECT_EQ(fast.problems, full.problems) << s;
  }
}

// Sanitising the sanitiser's own output changes nothing.
TEST(Parse, StoredBodiesSanitiseToThemselves) {
  std::vector<std::string> bodies = generatedBodies(2000);
  for (const char* s : {"<p onclick=\"x()\">a <b>b</b></p>", "<pre>\n\nx</pre>", "<p>\"q\" &amp; &lt; \xC2\xA0</p>",
                        "<table><tr><td>A</td><td>B</td></tr></table>", "<a href=\"x\"><div><a href=\"y\">z</a></div></a>",
                        "<p><button><hr><li>x</button></p>", "<h1><button><h2>x</h2></button></h1>",
                        // controls and noncharacters, which the parser's decoder would replace
                        "<a href=\"&#x6A&#1&#x73\">x</a>", "<p>a&#127;b&#x85;c&#xFDD0;d&#xFFFE;e&#x1FFFF;</p>"})
    bodies.push_back(s);
  for (const std::string& s : bodies) {
    std::string once = Parse(s).body;
    Parsed twice = Parse(once);
    EXPECT_EQ(twice.body, once) << s;
    EXPECT_TRUE(twice.problems.empty()) << s;
  }
}

// A body already in stored form is known without a parse, and only one
// that the parse gives back unchanged: the sanitiser's own output, edits
// of it a character at a time, and bodies that only look stored.
TEST(Parse, BodiesThatSanitiseToThemselvesAreKnownWithoutAParse) {
  const std::string tag = "<velmo-tag tag-id=\"" + kID + "\"></velmo-tag>";
  const std::string mention = "<velmo-mention person-id=\"" + kID + "\"></velmo-mention>";
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"<h2>Plan</h2><p>a <strong>b</strong>, <em>c</em> &amp; <code>d()</code> " + mention + tag + "</p>", true},
      {"<ul class=\"checklist\"><li role=\"checkbox\" aria-checked=\"true\">a</li></ul><ol><li>b</li></ol>", true},
      {"<blockquote><p>q</p></blockquote><div class=\"callout\"><p>c</p></div><hr><p>a<br>b</p>", true},
      {"<p>a &amp; b &lt;c&gt; &nbsp;\"q\" \xC3\xA9</p>", true},
      {"<a href=\"/x?a=1&amp;b=2\" title=\"&quot;t&quot;\">l</a>", true},
      {"<pre><code class=\"language-sh\">ls &gt; x</code></pre><pre>\n\nx</pre>", true},
      {"<dl><dt>a</dt><dd>b</dd></dl><ul><li>a<ul><li>b</li></ul></li></ul>", true},
      {nested(128, "<div>", "</div>", "x"), true},
      {"<pre>\nx</pre>", false},
      {"<p>a<div>b</div></p>", false},
      {"<p><hr></p>", false},
      {"<li>a<li>b</li></li>", false},
      {"<li><div><li>b</li></div></li>", false},
      {"<dd><dt>x</dt></dd>", false},
      {"<h1><h2>x</h2></h1>", false},
      {"<a href=\"/x\"><a>y</a></a>", false},
      {"<b><i>x</b></i>", false},
      {"<p>x", false},
      {"x</p>", false},
      {"a</br>b", false},
      {"<p>a>b</p>", false},
      {"<p>&quot;</p>", false},
      {"<p>&copy;</p>", false},
      {"<p>\xC2\xA0</p>", false},
      {"<p>a\rb</p>", false},
      {"<p>a\x01" "b</p>", false},
      {"<p title=\"a &amp b\">x</p>", false},
      {"<p title=\"a<b\">x</p>", false},
      {"<p class=\"a\" class=\"b\">x</p>", false},
      {"<p onclick=\"x()\">x</p>", false},
      {"<p CLASS=\"a\">x</p>", false},
      {"<p class='a'>x</p>", false},
      {"<p >x</p>", false},
      {"<u>x</u>", false},
      {"<li aria-checked=\"true\">x</li>", false},
      {"<ul><li role=\"checkbox\">x</li></ul>", false},
      {"<ul class=\"checklist\"><li role=\"button\">x</li></ul>", false},
      {"<ul class=\"checklist\"><li><p role=\"checkbox\">x</p></li></ul>", false},
      {"<a href=\"java&#x09;script:x\">x</a>", false},
      {"<a href=\"javascript:x\">x</a>", false},
      {nested(129, "<div>", "</div>", "x"), false},
      {nested(128, "<div>", "</div>", "<br>"), false},
      {"<velmo-tag tag-id=\"bad\"></velmo-tag>", false},
      {"<velmo-tag tag-id=\"" + kID + "\">x</velmo-tag>", false},
      {"<velmo-mention person-id=\"" + kID + "\" alias=\" A  b \"></velmo-mention>", false},
      {"<table><tr><td>a</td></tr></table>", false},
  };
  auto same = [](const std::string& s) {
    Parsed full = parseRepeating(s);
    return full.body == s && full.problems.empty();
  };
  for (const auto& [s, known] : cases) {
    EXPECT_EQ(sanitizesToItself(s), known) << s;
    if (known) {
      EXPECT_TRUE(same(s)) << s;
    }
  }
  // Stored bodies, and each edited by one character (dropped, doubled, or
  // replaced by one that matters to the markup) at spread positions.
  std::vector<std::string> bodies;
  int stored = 0, known = 0;
  for (const std::string& s : generatedBodies(1500)) {
    std::string body = parseRepeating(s).body;
    ++stored;
    known += sanitizesToItself(body);
    bodies.push_back(body);
    const char marks[] = {'<', '>', '&', '"', '\n', ' ', '/', 'p'};
    for (std::size_t k = 0, n = body.size(); k < 6 && n > 0; ++k) {
      std::size_t at = (k * 7919 + body.size()) % n;
      bodies.push_back(body.substr(0, at) + body.substr(at + 1));
      bodies.push_back(body.substr(0, at) + body[at] + body.substr(at));
      bodies.push_back(body.substr(0, at) + marks[(at + k) % std::size(marks)] + body.substr(at + 1));
    }
  }
  EXPECT_GT(known, stored * 9 / 10);
  int fast = 0;
  for (const std::string& s : bodies) {
    if (!sanitizesToItself(s)) continue;
    ++fast;
    ASSERT_TRUE(same(s)) << s;
    Parsed p = Parse(s);
    EXPECT_EQ(p.body, s);
    EXPECT_TRUE(p.problems.empty());
  }
  EXPECT_GT(fast, known);
}

// The tree builder may make many elements of little markup (formatting
// elements reopened at every text); a body whose parse could give no clean
// body the savers keep is refused as too long before it is built, while
// dense ordinary markup of the largest stored size is read.
TEST(Parse, WorkAndMemoryAreBounded) {
  std::string reopened = "<div>";
  for (int i = 0; i < 400; ++i) reopened += "<b id=" + std::to_string(i) + ">";
  reopened += "</div>";
  for (int i = 0; i < 3000; ++i) reopened += "<div>x</div>";
  Parsed p = Parse(reopened);
  EXPECT_EQ(p.body, "");
  EXPECT_TRUE(p.problems.empty());
  EXPECT_TRUE(p.tooLong);
  EXPECT_TRUE(Rewrite(reopened, Keep).error().Is(ErrTooLong()));

  std::string dense;
  while (dense.size() < (1u << 20) - 32) dense += "<p><b>x</b> <i>y</i></p>";
  Parsed ok = Parse(dense);
  EXPECT_TRUE(ok.problems.empty());
  EXPECT_EQ(ok.body, dense);
}

// ` a<from>=x` and on, n attributes of names of their own.
std::string attributes(int from, int n, const std::string& last = "") {
  std::string s;
  for (int i = from; i < from + n; ++i) s += " a" + std::to_string(i) + "=x";
  return s + last;
}

// n bold elements of 16 attributes, alike but for the last.
std::string bolds(int n, const std::string& inner) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "<b" + attributes(0, 16, " z=" + std::to_string(i)) + ">" + inner;
  return s;
}

// Gumbo's time grows with the square of an element's attributes, and with
// a formatting element's attributes times those of the alike ones open
// around it: an element of more than kMaxAttributes (as the tokenizer reads
// them: repeats, an end tag's, a tag the input ends in; and the names the
// html element takes from all its tags), or formatting elements that make
// the tree builder compare too many attributes, is refused before the
// parse as markup nested too deeply is; at the bound, and among a few such
// formatting elements, the body is read.
TEST(Parse, ElementsOfTooManyAttributesAreRefused) {
  const struct {
    std::string name, body;
    bool read;
  } cases[] = {
      {"256 attributes", "<p" + attributes(0, 256) + ">x</p>", true},
      {"257 attributes", "<p" + attributes(0, 257) + ">x</p>", false},
      {"257 of one name", "<p" + nested(257, " a=x", "", "") + ">x</p>", false},
      {"257 on an end tag", "<p>x</p" + attributes(0, 257) + ">", false},
      {"257 in a tag the input ends in", "<p>x</p><p" + attributes(0, 257), false},
      {"html tags of 128 and 128", "<html" + attributes(0, 128) + "><p>x<html" + attributes(128, 128) + ">", true},
      {"html tags of 128 and 129", "<html" + attributes(0, 128) + "><p>x<html" + attributes(128, 129) + ">", false},
      {"300 html tags of the same 6", nested(300, "<html" + attributes(0, 6) + ">", "", "x"), true},
      {"bold among 10 alike", bolds(10, "") + nested(200, bolds(1, "x") + "</b>", "", ""), true},
      {"bold among 100 alike", bolds(100, "") + nested(200, bolds(1, "x") + "</b>", "", ""), false},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.body);
    if (c.read) {
      EXPECT_TRUE(p.problems.empty()) << c.name;
      EXPECT_NE(p.body.find('x'), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(p.problems, std::vector<std::string>{"has markup nested too deeply"}) << c.name;
      EXPECT_EQ(p.body, "") << c.name;
      auto rewritten = Rewrite(c.body, Keep);
      EXPECT_TRUE(!rewritten && rewritten.error().Is(ErrNestedTooDeeply())) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmo::notebody

namespace velmo::notebody {
namespace {

// Bind over a stored body gives what Rewrite gives, for every kind of
// replacement, and asks the callback about the same attachments.
TEST(Bind, MatchesRewriteOverStoredBodies) {
  const std::string tag = "<velmo-tag tag-id=\"" + kID + "\"></velmo-tag>";
  const std::string image = "<velmo-image signed-id=\"s&amp;1\" caption=\"a &quot;b&quot;\"></velmo-image>";
  std::vector<std::string> bodies = generatedBodies(1500);
  for (const std::string& s :
       {"<pre>" + tag + "\nabc</pre>", "<pre>" + tag + tag + "\n\nx</pre>", "<pre>\n\n" + tag + "</pre>",
        "<pre class=\"c\">" + image + "\n</pre><pre>" + tag + "</pre>", "<p>a" + tag + "b" + image + "c</p>",
        "<ul><li><pre>" + tag + "\ny</pre></li></ul>" + tag, "<velmo-project project-id=\"" + kID + "\">x</velmo-project>",
        "<p>&lt;velmo-tag tag-id=\"" + kID + "\"&gt;</p>" + tag})
    bodies.push_back(s);

  using Fn = std::function<Replacement(const Attachment&)>;
  const std::pair<const char*, Fn> callbacks[] = {
      {"keep", [](const Attachment& a) { return Keep(a); }},
      {"drop", [](const Attachment&) { return kDrop; }},
      {"text", [](const Attachment&) { return AsText("@Ann <x> \xC2\xA0"); }},
      {"text with a leading line feed", [](const Attachment&) { return AsText("\n@Ann"); }},
      {"text with a carriage return", [](const Attachment&) { return AsText("a\r\nb\rc"); }},
      {"another kind",
       [](const Attachment& a) {
         if (a.Kind != Kind::TagName) return AsText("#t");
         return Keep(Attachment{.Kind = Kind::Tag, .ID = kID});
       }},
      {"an alias that reads back otherwise",
       [](const Attachment&) { return Keep(Attachment{.Kind = Kind::Mention, .ID = kID, .Alias = " A  b "}); }},
  };
  for (const std::string& s : bodies) {
    std::string stored = Parse(s).body;
    for (const auto& [name, fn] : callbacks) {
      std::vector<Attachment> askedRewrite, askedBind;
      auto want = Rewrite(stored, [&](const Attachment& a) { askedRewrite.push_back(a); return fn(a); });
      auto got = Bind(stored, [&](const Attachment& a) { askedBind.push_back(a); return fn(a); });
      ASSERT_TRUE(want.has_value() && got.has_value()) << s;
      EXPECT_EQ(got->body, *want) << name << ": " << stored;
      EXPECT_EQ(got->attachments, Attachments(*want)) << name << ": " << stored;
      EXPECT_EQ(askedBind, askedRewrite) << name << ": " << stored;
    }
  }
}

// Stored bodies are read without a parse exactly as the parse reads them.
TEST(Stored, ReadLikeTheParse) {
  const std::string tag = "<velmo-tag tag-id=\"" + kID + "\"></velmo-tag>";
  std::vector<std::string> bodies = generatedBodies(3000);
  for (const std::string& s : std::vector<std::string>{
           "<pre>\n\nx" + tag + "</pre><h3>a</h3>b<br>c<hr>d", "<p>a &amp; b &lt;c&gt; &nbsp;\"q\"</p><div>x</div>y",
        "<ul><li>a<ul><li>b</li></ul></li></ul><blockquote>q</blockquote><figure>f</figure>" + tag,
           "<pre>\nx</pre><pre>\n</pre><pre></pre>", "<p>a\x01" "b &#x85; \xC2\xA0</p>"})
    bodies.push_back(s);
  for (const std::string& s : bodies) {
    std::string stored = Parse(s).body;
    auto l = storedLayout(stored);
    ASSERT_TRUE(l.has_value()) << stored;
    EXPECT_EQ(SearchText(stored), parsedSearchText(stored)) << stored;
    std::vector<Attachment> parsed;
    (void)Rewrite(stored, [&](const Attachment& a) { parsed.push_back(a); return Keep(a); });
    EXPECT_EQ(Attachments(stored), parsed) << stored;
  }
  // Other bodies are parsed.
  for (const std::string& s : std::vector<std::string>{"<table><tr><td>a</td><td>b</td></tr></table>x", "<u>a</u><script>b</script>c",
                              "<p>a<velmo-tag tag-id=\"" + kID + "\">b</velmo-tag>c</p>", "<p class=x>a</p>b"}) {
    EXPECT_FALSE(storedLayout(s).has_value()) << s;
    EXPECT_EQ(SearchText(s), parsedSearchText(s)) << s;
  }
}

// A stored body spells out its tree: read as written, it is the tree the
// parser builds, and a body that only looks stored but that the tree
// builder would rearrange is left to the parser.
TEST(Stored, TreeReadAsWrittenIsTheParsersTree) {
  const std::string tag = "<velmo-tag tag-id=\"" + kID + "\"></velmo-tag>";
  std::vector<std::string> bodies = generatedBodies(3000);
  for (const std::string& s : std::vector<std::string>{
           "<pre>\n\nx" + tag + "</pre><h3>a</h3>b<br>c<hr>d", "<p>a &amp; b &lt;c&gt; &nbsp;\"q\"</p><div>x</div>y",
           "<ul class=\"checklist\"><li role=\"checkbox\" aria-checked=\"true\">a<ul><li>b</li></ul></li></ul>",
           "<blockquote>q</blockquote><figure>f<figcaption>c</figcaption></figure>" + tag,
           "<pre>\nx</pre><pre>\n</pre><pre></pre>", "<a href=\"/x?a=1&amp;b=2\" title=\"&quot;t&quot;\">l</a>"})
    bodies.push_back(s);
  int read = 0;
  for (const std::string& s : bodies) {
    std::string stored = Parse(s).body;
    auto literal = storedFragment(stored);
    auto parsed = gumboFragment(stored);
    ASSERT_TRUE(parsed.has_value()) << stored;
    if (!literal) continue;
    ++read;
    EXPECT_TRUE(sameTree(literal->Root(), parsed->Root())) << stored;
  }
  EXPECT_GT(read, 2900);

  const std::string rearranged[] = {
      "<p>a<div>b</div></p>", "<p><ul><li>x</li></ul></p>", "<li>a<li>b</li></li>", "<li><b><li>x</li></b></li>",
      "<dd><dt>x</dt></dd>", "<h1><h2>x</h2></h1>", "<a href=\"/x\"><a>y</a></a>", "<p><hr></p>", "<b><i>x</b></i>",
      "<p>x", "</p>", "a</br>b", "<p>&copy;</p>", "<p title=\"a &amp b\">x</p>", "<p class=\"a\" class=\"b\">x</p>",
      "<u>x</u>", "<p>a\rb</p>", "<pre>\nx</pre>"};
  for (const std::string& s : rearranged) {
    auto literal = storedFragment(s);
    auto parsed = gumboFragment(s);
    ASSERT_TRUE(parsed.has_value()) << s;
    EXPECT_TRUE(!literal || sameTree(literal->Root(), parsed->Root())) << s;
  }
  EXPECT_FALSE(storedFragment("<p>a<div>b</div></p>").has_value());

  // Whether a body shows text, read without a parse, is what its text says.
  for (const std::string& s : bodies) {
    std::string stored = Parse(s).body;
    EXPECT_EQ(ShowsText(stored), hasNonSpace(BodyText(stored, {}))) << stored;
  }
  const std::string blank[] = {"", "<p> </p><br><hr>", "<p>&nbsp;</p>", "<div class=\"calloutx\"></div>", tag};
  for (const std::string& s : blank) EXPECT_FALSE(ShowsText(Parse(s).body)) << s;
  const std::string shown[] = {"<ul><li></li></ul>", "<blockquote></blockquote>", "<figure><figcaption></figcaption></figure>",
                               "<div class=\"a callout\"></div>", "<velmo-mention person-id=\"" + kID + "\"></velmo-mention>",
                               "<velmo-image signed-id=\"s\" caption=\"c\"></velmo-image>", "<p>&amp;</p>", "<b>x</b>"};
  for (const std::string& s : shown) EXPECT_TRUE(ShowsText(Parse(s).body)) << s;
  EXPECT_FALSE(storedFragment("<li>a<li>b</li></li>").has_value());
  EXPECT_TRUE(storedFragment("<pre>\nx</pre>").has_value());
}

// Bodies whose attachment elements are not written as the stored form
// writes them (as a client may send them) are rewritten by the sanitiser.
TEST(Bind, OtherAttachmentFormsAreRewritten) {
  const std::string bodies[] = {
      "<p><velmo-tag tag-name=\"x\">inside</velmo-tag>",
      "<velmo-mention alias=\"A\" person-id=\"" + kID + "\"></velmo-mention>",
      "<velmo-tag tag-id='" + kID + "'></velmo-tag>",
      "<velmo-tag  tag-id=\"" + kID + "\"></velmo-tag>",
      "<p>a\rb<velmo-tag tag-name=\"x\"></velmo-tag></p>",
      "<velmo-image signed-id=\"s\" caption=\" \"></velmo-image>",
      "<velmo-tag tag-name=\"x\"></velmo-tag><velmo-tag tag-id=\"bad\"></velmo-tag>",
  };
  auto fn = [](const Attachment& a) { return a.Kind == Kind::TagName ? AsText("#x") : Keep(a); };
  for (const auto& s : bodies) {
    auto got = Bind(s, fn);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_EQ(got->body, *Rewrite(s, fn)) << s;
  }
}

}  // namespace
}  // namespace velmo::notebody
