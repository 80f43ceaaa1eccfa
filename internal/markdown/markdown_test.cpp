/*
 * Tests run the two converters against exact expected strings. Most Markdown cases go on through
 * notebody::Parse, so they pin what a note ends up storing; a smaller group compares the
 * converter's HTML before any sanitising. One group places its input directly against an
 * unreadable page, so that an overread ends the run instead of passing unnoticed. The remaining
 * tests cover the size at which Markdown falls back to plain text, and how paragraphs are split
 * and escaped.
 */
#include "markdown/markdown.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "notebody/notebody.hpp"

namespace velmo::markdown {
namespace {

// What a saver stores of the imported Markdown.
std::string stored(std::string_view md) { return notebody::Parse(HTML(md)).body; }

// A mismatch here can come from the converter or from notebody::Parse, since the expected text is
// what is left after both. The table row joined by a middle dot, the link without its javascript
// address and the missing image are the saver's doing.
TEST(HTML, StoredBodies) {
  const std::pair<std::string, std::string> cases[] = {
      {"# Title", "<h1>Title</h1>\n"},
      {"line one\nline two", "<p>line one<br>\nline two</p>\n"},
      {"para\n\n    indented text", "<p>para</p>\n<p>indented text</p>\n"},
      {"```sql\nselect 1;\n```", "<pre><code class=\"language-sql\">select 1;\n</code></pre>\n"},
      {"a <b>bold</b> word", "<p>a &lt;b&gt;bold&lt;/b&gt; word</p>\n"},
      {"<div>\nraw & 'x'\n</div>", "<p>&lt;div&gt;<br>raw &amp; 'x'<br>&lt;/div&gt;</p>\n"},
      {"- [x] done\n- [ ] open",
       "<ul class=\"checklist\">\n<li role=\"checkbox\" aria-checked=\"true\">done</li>\n"
       "<li role=\"checkbox\" aria-checked=\"false\">open</li>\n</ul>\n"},
      {"- [x] done\n- plain", "<ul>\n<li>[x] done</li>\n<li>plain</li>\n</ul>\n"},
      {"1. [x] one\n2. [ ] two", "<ol>\n<li>[x] one</li>\n<li>[ ] two</li>\n</ol>\n"},
      {"3. c\n4. d", "<ol start=\"3\">\n<li>c</li>\n<li>d</li>\n</ol>\n"},
      {"~~gone~~ and *em* **strong** `code`",
       "<p><del>gone</del> and <em>em</em> <strong>strong</strong> <code>code</code></p>\n"},
      {"| A | B |\n|---|---|\n| 1 | 2 |", "<p>A \xC2\xB7 B</p><p>1 \xC2\xB7 2</p>\n"},
      {"see https://example.org now", "<p>see <a href=\"https://example.org\">https://example.org</a> now</p>\n"},
      {"mail ann@example.org", "<p>mail <a href=\"mailto:ann@example.org\">ann@example.org</a></p>\n"},
      {"[x](javascript:alert(1))", "<p><a>x</a></p>\n"},
      {"![alt](/a.png) after", "<p> after</p>\n"},
      {"> quoted", "<blockquote>\n<p>quoted</p>\n</blockquote>\n"},
      {"a &copy; b", "<p>a \xC2\xA9 b</p>\n"},
  };
  for (const auto& [md, want] : cases) EXPECT_EQ(stored(md), want) << md;
}

// Compares before the saver runs, so a change in the converter's own markup shows even where
// notebody::Parse would even it out.
TEST(HTML, RendererOutput) {
  EXPECT_EQ(HTML("- [x] a"), "<ul class=\"checklist\">\n<li role=\"checkbox\" aria-checked=\"true\">a</li>\n</ul>\n");
  EXPECT_EQ(HTML("x <!-- c -->"), "<p>x &lt;!-- c --&gt;</p>\n");
}

// Text copied to the very end of a readable page that an unreadable one
// follows: reading a byte past it stops the program, sanitizers or not
// (the parser is a library built without them).
class PageEnd {
 public:
  // The text must fit in one page, or its start would fall before the mapping. With 4096-byte
  // pages, a 5-byte text is copied to offsets 4091 to 4095 and offset 4096 is already unreadable.
  // No terminating zero follows it.
  explicit PageEnd(std::string_view text) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* m = ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap failed");
    map_ = static_cast<char*>(m);
    if (::mprotect(map_ + page_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
    char* at = map_ + page_ - text.size();
    std::memcpy(at, text.data(), text.size());
    view_ = std::string_view(at, text.size());
  }
  // The destructor unmaps the pages, so a copy would unmap them a second time.
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;
  ~PageEnd() { ::munmap(map_, 2 * page_); }
  std::string_view view() const { return view_; }

 private:
  std::size_t page_ = 0;
  char* map_ = nullptr;
  std::string_view view_;
};

TEST(HTML, ReadsNothingPastTheInput) {
  // Most inputs stop in the middle of a construct, where a parser is tempted to look one byte
  // ahead. The complete link definition gives no output because it only defines a target.
  const std::pair<std::string, std::string> cases[] = {
      {"[x](je", "<p>[x](je</p>\n"},
      {"[x](j", "<p>[x](j</p>\n"},
      {"[x](", "<p>[x](</p>\n"},
      {"[x](<a", "<p>[x](&lt;a</p>\n"},
      {"[x]: /u", ""},
      {"see https://e.org", "<p>see <a href=\"https://e.org\">https://e.org</a></p>\n"},
      {"`a", "<p>`a</p>\n"},
      {"- [", "<ul>\n<li>[</li>\n</ul>\n"},
  };
  for (const auto& [md, want] : cases) {
    PageEnd in(md);
    EXPECT_EQ(HTML(in.view()), want) << md;
  }
}

TEST(HTML, SizeLimit) {
  // "# " and 32,766 letters make exactly 32,768 bytes, which is still Markdown. One more letter
  // passes the limit, and the number sign then appears as ordinary text in a paragraph.
  std::string at(kMaxMarkdown - 2, 'a');
  EXPECT_EQ(HTML("# " + at).substr(0, 4), "<h1>");
  EXPECT_EQ(HTML("# " + at + "a").substr(0, 5), "<p># ");
}

TEST(Text, Paragraphs) {
  const std::pair<std::string, std::string> cases[] = {
      {"one\ntwo", "<p>one<br>two</p>"},
      {"one\r\n\r\ntwo", "<p>one</p><p>two</p>"},
      {"one\n\n\n\ntwo", "<p>one</p><p>two</p>"},
      {"a < b \"q\" 'x' &", "<p>a &lt; b &#34;q&#34; &#39;x&#39; &amp;</p>"},
      {"\n\n  \n\n", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Text(in), want) << in;
}

}  // namespace
}  // namespace velmo::markdown
