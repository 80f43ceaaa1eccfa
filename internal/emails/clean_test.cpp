/*
 * Feeds hostile and awkward message HTML, CSS and plain text through the email cleaning functions
 * and compares the exact strings that come out. Most tests walk a table of inputs, so one wrong
 * row is reported with its input and the rest still run. Sanitize yields three results that are
 * checked apart: the body markup, the collected style sheets, and a flag telling whether the
 * message refers to remote content. Page then joins sheets and body into one document, TextPage
 * does the same for plain text, and HTMLText reduces markup to words. The CSS helpers are tested
 * directly and also serve as oracles, judging the sheets that Sanitize returns.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>

#include "emails/emails.hpp"
#include "emails/html.hpp"
#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

// An input and its exact expected output, shared by the tests whose function maps one string to
// one string.
struct CleanCase {
  std::string in, want;
};

// A percent-encoded SVG of one grey rectangle that stretches to whatever box the image has. Image
// rows compare whole bodies, so this must equal the cleaner's own placeholder byte for byte.
const std::string kPlaceholder =
    "data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%20viewBox%3D%220%200%204%203%22"
    "%20preserveAspectRatio%3D%22none%22%3E%3Crect%20width%3D%224%22%20height%3D%223%22%20fill%3D%22%23eceef1%22%2F%3E"
    "%3C%2Fsvg%3E";

// Drops the styles and the remote flag for tests that look at markup alone. Remote content is
// blocked unless a caller asks otherwise.
std::string body(std::string_view html, bool allow = false) { return Sanitize(html, allow).Body; }

// Unwanted elements go one of two ways: scripts, frames, buttons and selects vanish with their
// content, while labels and unknown tags are unwrapped and keep their text.
TEST(Sanitize, Elements) {
  // Expected text follows HTML parsing, not the input's spelling. A table gains its tbody, and the
  // body element turns into the outer div, keeping bgcolor. A parser drops the first newline after
  // a pre tag, so for two newlines in, the tree holds one and the writer must add one back. A
  // single bad declaration costs the element its whole style attribute.
  const CleanCase cases[] = {
      {"<p>hi</p>", "<div><p>hi</p></div>"},
      {"<script>alert(1)</script><p>a</p>", "<div><p>a</p></div>"},
      {"<iframe src=\"https://x.com\">in</iframe>b", "<div>b</div>"},
      {"<form action=\"/x\"><label>Name</label><input name=n><button>Go</button><select><option>o</select></form>",
       "<div>Name</div>"},
      {"<svg><circle r=\"1\"/><text>t</text></svg><math><mi>x</mi></math>ok", "<div>ok</div>"},
      {"x<noscript><p>n</p></noscript><template><p>t</p></template>ok", "<div>xok</div>"},
      {"<video src=\"v.mp4\"><track></video><audio></audio><object></object><embed>ok", "<div>ok</div>"},
      {"<custom-tag><b>bold</b></custom-tag>", "<div><b>bold</b></div>"},
      {"<!-- hidden --><p>a</p>", "<div><p>a</p></div>"},
      {"<p onclick=\"x()\" class=\"c\">a</p>", "<div><p class=\"c\">a</p></div>"},
      {"<div src=\"x\">a</div><span href=\"x\">b</span>", "<div><div>a</div><span>b</span></div>"},
      {"<p style=\"width: expression(alert(1))\">a</p>", "<div><p>a</p></div>"},
      {"<p style=\"color:red;background-color:#fff\">a</p>", "<div><p style=\"color:red;background-color:#fff\">a</p></div>"},
      {"<p style=\"background:url(javascript:alert(1))\">a</p>", "<div><p>a</p></div>"},
      // Escapes and comments that hide active CSS.
      {"<p style=\"width:\\65xpression(alert(1))\">a</p>", "<div><p>a</p></div>"},
      {"<p style=\"width:expr/**/ession(alert(1))\">a</p>", "<div><p>a</p></div>"},
      {"<p style=\"x:java\\73 cript:alert(1)\">a</p>", "<div><p>a</p></div>"},
      {"<body bgcolor=\"#eee\" onload=\"x()\"><p>a</p></body>", "<div bgcolor=\"#eee\"><p>a</p></div>"},
      {"<table cellpadding=\"2\" data-x=\"1\"><tr><td colspan=\"2\" background=\"cid:bg\">c</td></tr></table>",
       "<div><table cellpadding=\"2\"><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table></div>"},
      {"<p title='a\"b&amp;c'>x &lt; y</p>", "<div><p title=\"a&quot;b&amp;c\">x &lt; y</p></div>"},
      {"<pre>\n\ncode</pre>", "<div><pre>\n\ncode</pre></div>"},
      {"<br/><hr><img>", "<div><br><hr></div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.in), c.want) << c.in;
}

// A refused address loses only its href; the anchor and its words stay. An accepted one gets a
// fixed target and rel, replacing whatever the message set.
TEST(Sanitize, Links) {
  // The scheme is judged after entities are decoded, so the tab written as an entity inside
  // "javascript" hides nothing, nor do leading spaces or mixed case. Relative addresses are
  // refused, and https needs both slashes.
  const CleanCase cases[] = {
      {"<a href=\"mailto:ann@x.com\">m</a>",
       "<div><a href=\"mailto:ann@x.com\" target=\"_blank\" rel=\"noopener noreferrer\">m</a></div>"},
      {"<a href=\"https://x.com/a?b=1&amp;c=2\" target=\"_self\" rel=\"opener\">l</a>",
       "<div><a href=\"https://x.com/a?b=1&amp;c=2\" target=\"_blank\" rel=\"noopener noreferrer\">l</a></div>"},
      {"<a href=\"tel:+441234\">t</a>",
       "<div><a href=\"tel:+441234\" target=\"_blank\" rel=\"noopener noreferrer\">t</a></div>"},
      {"<a href=\"javascript:alert(1)\">j</a>", "<div><a>j</a></div>"},
      {"<a href=\"  JaVaScRiPt:alert(1)\">j</a>", "<div><a>j</a></div>"},
      {"<a href=\"java&#x09;script:alert(1)\">j</a>", "<div><a>j</a></div>"},
      {"<a href=\"data:text/html,x\">d</a>", "<div><a>d</a></div>"},
      {"<a href=\"/relative\">r</a>", "<div><a>r</a></div>"},
      {"<a href=\"https:/one-slash\">r</a>", "<div><a>r</a></div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(body(c.in), c.want) << c.in;
}

TEST(Sanitize, Images) {
  // These two attributes come last in the written tag, after any size attributes, so each row can
  // append them to its own beginning.
  const std::string ph = " data-placeholder=\"\" src=\"" + kPlaceholder + "\"";
  // One image with the permission it is cleaned under; both the markup and the remote flag are
  // checked.
  struct Img {
    std::string in;
    bool allow;
    std::string want;
    // Whether the image points at a remote address, which is true even when loading is allowed. A
    // cid image is replaced by the placeholder yet counts as not remote.
    bool remote;
  };
  // Placeholder sizing depends on what the tag already says. With no width it gets width 120 and
  // the "box" height; with width 300 or a styled 50% it keeps that and gets "strip". A plain
  // "height:auto" is cut from the style, but one marked important stays, and that row's height of
  // 10 means no placeholder height is added. Images with an SVG data address, a relative path or a
  // script address are removed entirely, whatever the permission.
  const Img cases[] = {
      {"<img src=\"https://t.example/p.gif\">", false,
       "<div><img width=\"120\" data-placeholder-height=\"box\"" + ph + "></div>", true},
      {"<img src=\"https://t.example/p.gif\" width=\"300\">", false,
       "<div><img width=\"300\" data-placeholder-height=\"strip\"" + ph + "></div>", true},
      {"<img src=\"https://t.example/p.gif\" style=\"width:50%;height:auto\">", false,
       "<div><img style=\"width:50%\" data-placeholder-height=\"strip\"" + ph + "></div>", true},
      {"<img src=\"https://t.example/p.gif\" height=\"10\" style=\"height: auto !important\">", false,
       "<div><img height=\"10\" style=\"height: auto !important\" width=\"120\"" + ph + "></div>", true},
      {"<img src=\"https://t.example/p.gif\" alt=\"Logo\">", true,
       "<div><img alt=\"Logo\" src=\"https://t.example/p.gif\"></div>", true},
      {"<img src=\"cid:logo@x\" width=\"10\" height=\"10\">", true,
       "<div><img width=\"10\" height=\"10\"" + ph + "></div>", false},
      {"<img src=\"data:image/png;base64,iVBORw0K\">", false,
       "<div><img src=\"data:image/png;base64,iVBORw0K\"></div>", false},
      {"<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", false, "<div></div>", false},
      {"<img src=\"images/a.png\">", true, "<div></div>", false},
      {"<img src=\"javascript:alert(1)\" onerror=\"alert(1)\">", true, "<div></div>", false},
  };
  for (const auto& c : cases) {
    Cleaned r = Sanitize(c.in, c.allow);
    EXPECT_EQ(r.Body, c.want) << c.in;
    EXPECT_EQ(r.Remote, c.remote) << c.in;
  }
}

TEST(Sanitize, RemoteContent) {
  // Each input is cleaned under both permissions, giving two bodies but one flag, since the flag
  // describes the message and not the choice made for it.
  struct Remote {
    std::string in;
    bool remote;
    std::string blocked;  // the body with remote content not allowed
    std::string allowed;  // and allowed
  };
  // Blocking swaps the whole url(...) for "none" and leaves the rest of the declaration, as in
  // "#fff none no-repeat". Escapes and comments are resolved first: \72 is the letter r, so
  // "u\72l(" is found, and the allowed body shows it already spelled "url(". An unclosed "url("
  // inside a quoted string is treated as remote too, and everything up to the end of the value
  // goes with it. Inline data images are kept under either permission.
  const Remote cases[] = {
      {"<table><tr><td background=\"https://x.com/bg.png\">c</td></tr></table>", true,
       "<div><table><tbody><tr><td>c</td></tr></tbody></table></div>",
       "<div><table><tbody><tr><td background=\"https://x.com/bg.png\">c</td></tr></tbody></table></div>"},
      {"<p style=\"background:#fff url('https://x.com/t.gif') no-repeat\">a</p>", true,
       "<div><p style=\"background:#fff none no-repeat\">a</p></div>",
       "<div><p style=\"background:#fff url('https://x.com/t.gif') no-repeat\">a</p></div>"},
      {"<p style=\"background:u\\72l(https://x.com/t.gif)\">a</p>", true,
       "<div><p style=\"background:none\">a</p></div>", "<div><p style=\"background:url(https://x.com/t.gif)\">a</p></div>"},
      {"<p style=\"background:ur/**/l(https://x.com/t.gif)\">a</p>", true,
       "<div><p style=\"background:none\">a</p></div>", "<div><p style=\"background:url(https://x.com/t.gif)\">a</p></div>"},
      {"<p style=\"background:url( 'data:image/png;base64,AAAA')\">a</p>", false,
       "<div><p style=\"background:url( 'data:image/png;base64,AAAA')\">a</p></div>",
       "<div><p style=\"background:url( 'data:image/png;base64,AAAA')\">a</p></div>"},
      {"<p style=\"content:'url(' \">a</p>", true, "<div><p style=\"content:'none\">a</p></div>",
       "<div><p style=\"content:'url(' \">a</p></div>"},
  };
  for (const auto& c : cases) {
    Cleaned blocked = Sanitize(c.in, false), allowed = Sanitize(c.in, true);
    EXPECT_EQ(blocked.Remote, c.remote) << c.in;
    EXPECT_EQ(allowed.Remote, c.remote) << c.in;
    EXPECT_EQ(blocked.Body, c.blocked) << c.in;
    EXPECT_EQ(allowed.Body, c.allowed) << c.in;
  }
}

// Sheets leave the body and are gathered in Styles, where import rules are disabled separately
// from the handling of url(...).
TEST(Sanitize, StyleSheets) {
  Cleaned r = Sanitize(
      "<html><head><style>@import url(https://x.com/a.css); p { color: red }</style>"
      "<style>b{x:1}</style></head><body><p>a</p></body></html>",
      true);
  // The import keyword is replaced even though remote content is allowed here, leaving its address
  // behind without a rule to load it. Separate style elements are joined by a newline, in document
  // order.
  EXPECT_EQ(r.Styles, "/* removed */ url(https://x.com/a.css); p { color: red }\nb{x:1}");
  EXPECT_TRUE(r.Remote);
  EXPECT_EQ(r.Body, "<div><p>a</p></div>");

  // In CSS a hex escape swallows one space after it, so "@im\70 ort" reads as "@import". With
  // remote content blocked the address becomes "none" as well.
  Cleaned blocked = Sanitize("<style>@im\\70 ort url(\"https://x.com/a.css\"); .a{}</style>", false);
  EXPECT_EQ(blocked.Styles, "/* removed */ none; .a{}");
  EXPECT_TRUE(blocked.Remote);

  // A closing tag inside the sheet can't end the page's style element.
  Cleaned closing = Sanitize("<style>p{}</STYLE><script>alert(1)</script></style>", false);
  // Looking for any "</" is stricter than looking for the style tag alone, and does not depend on
  // the case of the tag name.
  EXPECT_EQ(closing.Styles.find("</"), std::string::npos);
  // To the HTML parser "<\/style>" is not an end tag, so it stays in the sheet. Undoing the CSS
  // escape would produce a real one, which is why the result must be checked after unescaping.
  Cleaned inner = Sanitize("<style>a::after{content:'<\\/style><script>x</script>'}</style>", false);
  EXPECT_EQ(inner.Styles.find("</"), std::string::npos);
  std::string page = Page(inner.Styles, "");
  // Exactly two closing tags are expected: one for the page's own sheet and one for the message's.
  // A third would mean that the message's text had ended its element early.
  size_t closes = 0;
  for (size_t at = page.find("</style>"); at != std::string::npos; at = page.find("</style>", at + 1)) ++closes;
  EXPECT_EQ(closes, 2u) << page;

  Cleaned active = Sanitize("<style>p{width:expression(alert(1))} a{-moz-binding:url(x.xml)}</style>", false);
  EXPECT_FALSE(activeCSS(active.Styles)) << active.Styles;
}

// Vectors that mail cleaners have let through; none may leave anything
// active behind.
TEST(Sanitize, KnownVectorsLeaveNothingActive) {
  // Besides plain handlers and script addresses, the list has markup that reads differently
  // depending on parsing mode, such as quotes that span a noscript end tag, or a comment that
  // closes inside an attribute.
  const char* vectors[] = {
      "<img src=x onerror=alert(1)>",
      "<svg/onload=alert(1)>",
      "<body onload=alert(1)>",
      "<a href=\"jav&#x09;ascript:alert(1)\">x</a>",
      "<a href=\"&#106;avascript:alert(1)\">x</a>",
      "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
      "<form><button formaction=javascript:alert(1)>x</button></form>",
      "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
      "<base href=\"javascript:/\"><a href=\"/x\">x</a>",
      "<object data=\"javascript:alert(1)\"></object>",
      "<div style=\"background-image:url(javascript:alert(1))\">x</div>",
      "<div style=\"behavior:url(x.htc)\">x</div>",
      "<style>*{background:url(\"javascript:alert(1)\")}</style>",
      "<xmp><img src=x onerror=alert(1)></xmp>",
      "<plaintext><script>alert(1)</script>",
      "<!--<img src=\"--><img src=x onerror=alert(1)//\">",
      "<details open ontoggle=alert(1)>",
      "<a href=\"https://x.com\" onmouseover=\"alert(1)\">x</a>",
      "<img src=\"https://x.com/a.png\" srcset=\"https://x.com/b.png 2x\">",
      "<link rel=stylesheet href=\"https://x.com/a.css\">",
      "<table background=\"javascript:alert(1)\"><tr><td>x</td></tr></table>",
      "<p style=\"x:\\6a\\61vascript:alert(1)\">x</p>",
  };
  // Element names that may not occur in a cleaned body. "style" belongs here because sheets are
  // returned apart from the body.
  static constexpr std::string_view kActive[] = {"script", "iframe", "object", "embed", "svg", "math", "meta",
                                                 "base", "link", "form", "style", "frame", "input", "button"};
  for (const char* v : vectors) {
    for (bool allow : {false, true}) {
      Cleaned r = Sanitize(v, allow);
      // Read the output back as a browser would and look at every element.
      auto doc = html::parse(r.Body);
      // This must be an ASSERT, since the tree is dereferenced next. A failure ends the whole
      // test, later vectors included.
      ASSERT_TRUE(doc) << v;
      html::walk(
          doc->root(),
          [&](const html::Node* n) {
            // Only elements are matched against the names; a text node that happened to say "form"
            // would otherwise fail.
            if (!n->element()) return true;
            EXPECT_EQ(std::find(std::begin(kActive), std::end(kActive), n->data), std::end(kActive))
                << v << " -> " << r.Body;
            for (const auto& a : n->attrs) {
              EXPECT_FALSE(a.key.starts_with("on")) << v << " -> " << r.Body;
              EXPECT_NE(a.key, "srcset") << v;
              EXPECT_EQ(lowerASCII(a.val).find("javascript:"), std::string::npos) << v << " -> " << r.Body;
              // A link's address is exempt because it loads nothing until the reader follows it.
              // Any other attribute holding the remote address would be a load that blocking
              // missed.
              if (!allow && !(n->is("a") && a.key == "href")) {
                EXPECT_EQ(a.val.find("https://x.com"), std::string::npos) << v << " -> " << r.Body;
              }
            }
            return true;
          },
          [](const html::Node*) {});
      // Reducing the sheet to its plain form first keeps escapes or comments from hiding something
      // active from the check itself.
      EXPECT_FALSE(activeCSS(plainCSS(r.Styles))) << v;
      if (!allow) {
        EXPECT_FALSE(loadsRemote(plainCSS(r.Styles))) << v << " -> " << r.Styles;
      }
    }
  }
}

// Nesting of 600 is refused and 400 accepted, so the depth limit lies between them. A refused
// message is shown as its escaped source, with no sheets and no remote flag, and gives no text at
// all.
TEST(Sanitize, UnparsableHTMLIsShownAsText) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "<div>";
  deep += "x'\"&";
  Cleaned r = Sanitize(deep, true);
  EXPECT_TRUE(r.Body.starts_with("&lt;div&gt;"));
  // In text, quotes are written as numeric entities, unlike the named one used in attribute
  // values.
  EXPECT_TRUE(r.Body.ends_with("x&#39;&#34;&amp;"));
  EXPECT_EQ(r.Styles, "");
  EXPECT_FALSE(r.Remote);
  EXPECT_EQ(HTMLText(deep), "");

  std::string ok;
  for (int i = 0; i < 400; ++i) ok += "<div>";
  EXPECT_EQ(HTMLText(ok + "x"), "x");
}

// Markup that leads the parser's tree builder into a state it asserts
// against is shown as text, and the server goes on.
TEST(Sanitize, MarkupTheParserAssertsAgainstIsShownAsText) {
  for (std::string html : {"<table><math><select><mi><select></table>",
                           "<html><body><p>hi</p><table><svg><select><desc><select></table></body></html>"}) {
    Cleaned r = Sanitize(html, false);
    EXPECT_TRUE(r.Body.starts_with("&lt;")) << html;
    EXPECT_EQ(HTMLText(html), "") << html;
  }
  // Similar markup outside a table still parses, so the refusal isn't a ban on select within math.
  // The selects give no text and only the trailing x is left.
  EXPECT_EQ(HTMLText("<math><select><mi><select></select></math>x"), "x");
}

// The order matters: the page's own sheet comes before the message's, so between rules of equal
// weight the message's wins.
TEST(Page, Layout) {
  std::string p = Page("b{x:1}", "<div>hi</div>");
  EXPECT_TRUE(p.starts_with("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                            "<meta name=\"referrer\" content=\"no-referrer\">"
                            "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\"><base target=\"_blank\"><style>"));
  // This rule gives height to the "box" value that Sanitize writes on image placeholders; the two
  // spellings have to change together.
  EXPECT_NE(p.find("[data-placeholder-height=box]{height:90px}"), std::string::npos);
  EXPECT_TRUE(p.ends_with("</style><style>b{x:1}</style></head><body><div>hi</div></body></html>"));
  // Empty styles add no second style element.
  EXPECT_EQ(Page("", "x").find("<style></style>"), std::string::npos);
  EXPECT_TRUE(Page("", "x").ends_with("</style></head><body>x</body></html>"));
}

TEST(Page, TextPageLinksAddresses) {
  // A closing full stop, bracket or quote stays outside the link. The ampersand is escaped in both
  // the href and the visible text, and ftp addresses remain plain text.
  const CleanCase cases[] = {
      {"See https://x.com/a.", "See <a href=\"https://x.com/a\" target=\"_blank\" rel=\"noopener noreferrer\">https://x.com/a</a>."},
      {"(http://x.com/a?b=1&c=2)",
       "(<a href=\"http://x.com/a?b=1&amp;c=2\" target=\"_blank\" rel=\"noopener noreferrer\">http://x.com/a?b=1&amp;c=2</a>)"},
      {"<b>not html</b> ftp://x.com", "&lt;b&gt;not html&lt;/b&gt; ftp://x.com"},
      {"\"https://x.com/q\"", "&#34;<a href=\"https://x.com/q\" target=\"_blank\" rel=\"noopener noreferrer\">https://x.com/q</a>&#34;"},
  };
  for (const auto& c : cases) {
    std::string p = TextPage(c.in);
    EXPECT_NE(p.find("<body><pre class=\"plain\">" + c.want + "</pre></body>"), std::string::npos) << p;
  }
}

TEST(HTMLText, Conversion) {
  // Blocks and table rows are separated by one blank line however many of them end together, and a
  // run of four breaks shrinks to the same. Cells are separated by a space. No-break spaces,
  // including the narrow one, collapse like ordinary ones, and so does a newline inside pre. The
  // literals are split after the hex bytes because C++ would otherwise read the following letter
  // as another hex digit.
  const CleanCase cases[] = {
      {"<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"<table><tr><td>A</td><td>B</td></tr><tr><th>C</th><td>D</td></tr></table>", "A B\n\nC D"},
      {"a<br>b<br><br><br><br>c", "a\nb\n\nc"},
      {"<div><div><div>deep</div></div></div>after", "deep\n\nafter"},
      {"<head><title>T</title><style>p{}</style></head><body>x<script>s()</script><noscript>n</noscript></body>", "x"},
      {"a\n   b\xC2\xA0\xC2\xA0" "c\xE2\x80\xAF" "d", "a b c d"},
      {"<pre>line1\nline2</pre>", "line1 line2"},
      {"<ul><li>one</li><li>two</li></ul>", "one\n\ntwo"},
      {"<span>in</span><b>line</b>", "inline"},
      {"&amp; &lt;x&gt;", "& <x>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLText(c.in), c.want) << c.in;
}

TEST(CSS, PlainForm) {
  // A hex escape stops at the first character that isn't a hex digit, so "\72l(" gives "url("
  // after its u; with six digits, one following space is swallowed. A backslash before a letter
  // such as u, r or l just yields that letter. An escaped quote stays escaped, since turning it
  // into a real one would end the string. Comment marks inside strings are kept, and an unclosed
  // comment runs to the end.
  const CleanCase cases[] = {
      {"a/* c */b", "ab"},
      {"u\\72l(", "url("},
      {"u\\000072 l(", "url("},
      {"\\65xpression(", "expression("},
      {"\\E9t\\E9", "\\E9t\\E9"},         // only what the patterns look for is unescaped
      {"content:'\\22'", "content:'\\22'"},
      {"content:\"/* not a comment */\"", "content:\"/* not a comment */\""},
      {"a/* unclosed", "a"},
      {"\\u\\r\\l(", "url("},
  };
  for (const auto& c : cases) EXPECT_EQ(plainCSS(c.in), c.want) << c.in;
}

TEST(CSS, URLs) {
  // Remote means http or https in any case, both slashes and a host after them. An address with a
  // line break in it is refused, as is one that starts with the slashes alone.
  const std::pair<std::string, bool> remote[] = {
      {"https://x.com/a.png", true}, {"HTTP://x.com", true}, {"http://user@x.com:8080/", true},
      {"https://", false},           {"https:/x.com", false}, {"//x.com/a.png", false},
      {"ftp://x.com", false},        {"cid:a", false},        {"https://x.com/a\nb", false},
  };
  for (const auto& [u, want] : remote) EXPECT_EQ(isRemote(u), want) << u;
  // Links accept mailto and tel besides web addresses, but a bare "mailto:" with nothing after it
  // fails.
  const std::pair<std::string, bool> links[] = {
      {"https://x.com", true}, {"mailto:a@x.com", true}, {"tel:+1", true}, {"MAILTO:a@x.com", true},
      {"mailto:", false},      {"javascript:x", false},  {"vbscript:x", false}, {"/a", false},
      {"#top", false},         {"data:text/html,x", false},
  };
  for (const auto& [u, want] : links) EXPECT_EQ(safeLink(u), want) << u;
}

}  // namespace
}  // namespace velmo::emails

namespace velmo::emails {
namespace {

// Frames nest in a document's frameset mode, where the body's depth rules
// don't count them.
TEST(Sanitize, NestedFramesetsAreRefused) {
  std::string deep;
  // A recursive walk over a tree this deep could exhaust the stack, so the refusal has to come
  // before any such walk.
  for (int i = 0; i < 100000; ++i) deep += "<frameset>";
  Cleaned r = Sanitize(deep, false);
  EXPECT_TRUE(r.Body.starts_with("&lt;frameset&gt;"));
  EXPECT_EQ(HTMLText(deep), "");
  // A shallow frameset is parsed normally. Its frames are dropped and, such a document having no
  // body element, the result is empty without even the outer div.
  EXPECT_EQ(Sanitize("<frameset><frame src=x></frameset>", false).Body, "");
}

}  // namespace
}  // namespace velmo::emails
