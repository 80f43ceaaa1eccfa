/*
 * Checks the text forms of a note body (body, reading, title, excerpt and search text), the name
 * and truncation helpers, and the labelled tree for the PDF, mostly against exact strings. The
 * tests share one Names fixture that resolves person, tag, project and image ids, and one builder
 * of mention markup. SearchText and SearchTextStart take no names, so their results depend on the
 * markup alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "notebody/ids_test.hpp"
#include "notebody/notebody.hpp"

namespace velmo::notebody {
namespace {

const std::string kJ = "01hqz3k5m7n9p1r3s5t7v9w1x5";

// Ids left out of these maps matter as much: the person ending in x9 and the image s2 stand for
// references that no longer resolve.
Names names() {
  Names n;
  n.AddPerson(kP, "Anna Maria Smith", {"Annie", "Nan Sm"});
  n.Tags[kT] = "work";
  n.Projects[kJ] = "Garden";
  n.Images["s1"] = "photo.jpg";
  return n;
}

// An empty alias leaves the attribute out altogether. Values go in unescaped, so they must not
// hold quotes.
std::string mention(const std::string& id, const std::string& alias = "") {
  return "<velmo-mention person-id=\"" + id + "\"" + (alias.empty() ? "" : " alias=\"" + alias + "\"") +
         "></velmo-mention>";
}

TEST(BodyText, Cases) {
  // A few rules are easy to miss here: an ordered list counts from 1 whatever its start says, and
  // an unresolved person leaves a placeholder while an unresolved tag or image leaves nothing. An
  // alias matches without regard to case but prints in the stored spelling, the first word being
  // enough ("nan" finds "Nan Sm" and gives "@Nan"); one that matches nothing, like "Bob", falls
  // back to the full name.
  const std::pair<std::string, std::string> cases[] = {
      {"<h1>Title</h1><p>para</p>", "Title\n\npara"},
      {"<p>intro</p><ul><li>one</li><li>two<ul><li>inner</li></ul></li></ul>",
       "intro\n\n\xE2\x80\xA2 one\n\xE2\x80\xA2 two\n  \xE2\x80\xA2 inner"},
      {"<ol start=\"5\"><li>a</li><li>b</li></ol>", "1. a\n2. b"},
      {"text<p>para</p>", "text\n\npara"},
      {"<ul><li>text<p>para</p></li></ul>", "\xE2\x80\xA2 textpara"},
      {"<p>" + mention("01hqz3k5m7n9p1r3s5t7v9w1x9") + " and <velmo-tag tag-id=\"01hqz3k5m7n9p1r3s5t7v9w1x9\"></velmo-tag>.</p>",
       "@deleted person and ."},
      {"<p>" + mention(kP, "anna") + ", " + mention(kP, "ANNIE") + ", " + mention(kP, "Bob") + ", " +
           mention(kP, "nan") + "</p>",
       "@Anna, @Annie, @Anna Maria Smith, @Nan"},
      {"<p><velmo-tag tag-id=\"" + kT + "\"></velmo-tag> <velmo-project project-id=\"" + kJ + "\"></velmo-project></p>",
       "#work ^Garden"},
      {"<velmo-image signed-id=\"s1\" caption=\"Sunset\"></velmo-image>", "[Sunset]"},
      {"<velmo-image signed-id=\"s1\"></velmo-image><velmo-image signed-id=\"s2\"></velmo-image>", "[photo.jpg]"},
      {"<div class=\"callout callout--warning\"><p>careful</p></div>", "Warning: careful"},
      {"<div class=\"callout\"><p>fyi</p></div>", "Note: fyi"},
      {"<blockquote></blockquote>", "\xE2\x80\x9C\xE2\x80\x9D"},
      {"<blockquote><p>q</p></blockquote>", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"<figure>x<figcaption>cap</figcaption></figure>", "x[cap]"},
      {"<p>a<br>b</p>", "a\nb"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(BodyText(body, names()), want) << body;
}

TEST(ReadingText, MarksHeadingsAndTicks) {
  std::string body =
      "<h3>Plan</h3><ul class=\"checklist\"><li role=\"checkbox\" aria-checked=\"true\">done</li>"
      "<li role=\"checkbox\" aria-checked=\"false\">open</li></ul>";
  // An h3 is marked with two hashes, not three, and the tick comes from aria-checked.
  EXPECT_EQ(ReadingText(body, names()),
            "## Plan\n\n\xE2\x80\xA2 [x] done\n\xE2\x80\xA2 [ ] open");
  EXPECT_EQ(BodyText(body, names()), "Plan\n\n\xE2\x80\xA2 done\n\xE2\x80\xA2 open");
}

TEST(FlatText, ExcerptTitleSearch) {
  std::string body = "<h1>Head</h1><p>one<br>two " + mention(kP) +
                     "</p><velmo-image signed-id=\"s1\" caption=\"Cap\"></velmo-image><li>x</li>";
  EXPECT_EQ(TitleText(body, names()), "Head one two @Anna Maria Smith x");
  EXPECT_EQ(Excerpt(body, names()), "Head one two @Anna Maria Smith x");
  // Without names a mention adds nothing, so a body that is only a mention has empty search text.
  EXPECT_EQ(SearchText(body), "Head one two x");
  EXPECT_EQ(SearchText(mention(kP)), "");

  // The first 5000 characters of markup: "<p>", the a's, "</p><p>" and three b's.
  std::string long_ = "<p>" + std::string(4987, 'a') + "</p><p>" + std::string(1000, 'b') + "</p>";
  // The limit counts markup, not output: 3 + 4987 + 7 + 3 = 5000, which leaves 4991 characters of
  // text.
  EXPECT_TRUE(Excerpt(long_, {}) == std::string(4987, 'a') + " bbb");
}

// A start of the search text is where the whole text begins, and says
// rightly whether it is all of it: block ends, references, attachments, a
// line feed after <pre> and a tag never closed, cut at every budget.
TEST(FlatText, SearchTextStartIsAStartOfTheText) {
  const std::string bodies[] = {
      "<h1>Head</h1><p>one<br>two " + mention(kP) + "</p><li>x</li>",
      "<p>a &amp; b &lt;c&gt; caf\u00e9</p><pre>\ncode  here</pre><blockquote><p>  quoted  </p></blockquote>",
      "<p>" + std::string(300, 'w') + " " + std::string(200, 'v') + "</p><p>\u3000tail\u00a0end</p>",
      "<p>open</p><b",
      "",
  };
  for (const auto& body : bodies) {
    const std::string whole = SearchText(body);
    // 333 falls among the v's of the third body, in the middle of a word.
    for (std::size_t bytes : {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(40), std::size_t(333),
                              std::string_view::npos}) {
      const auto start = SearchTextStart(body, bytes);
      EXPECT_TRUE(whole.starts_with(start.text)) << bytes << ": " << body;
      // Nothing is asked when whole is false, so a start may hold all the text without saying so.
      if (start.whole) { EXPECT_EQ(start.text, whole) << bytes << ": " << body; }
      if (bytes == std::string_view::npos) { EXPECT_TRUE(start.whole) << body; }
      // Short texts are exempt, since a small budget may cover them; the body of w's and v's is
      // the one long enough.
      if (bytes <= 5 && whole.size() > 40) { EXPECT_FALSE(start.whole) << bytes << ": " << body; }
    }
  }
}

TEST(Name, AndTruncate) {
  EXPECT_EQ(Name("Title", "x"), "Title");
  // 57 letters and three dots make the limit of 60.
  EXPECT_EQ(Name("", std::string(61, 'x')), std::string(57, 'x') + "...");
  EXPECT_EQ(Name("", "  \n "), "Untitled note");
  // The dots leave room for nine characters, "hello wor", which is cut back to the last full word.
  EXPECT_EQ(Truncate("hello world again", 12), "hello...");
  EXPECT_EQ(Truncate("short", 5), "short");
  // The limit counts characters, not bytes: one two-byte letter and three dots make 4.
  EXPECT_EQ(Truncate("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9...");
}

TEST(Tree, LabelsForThePDF) {
  Fragment f = Tree("<p>" + mention(kP) + mention("01hqz3k5m7n9p1r3s5t7v9w1x9") + "<velmo-tag tag-id=\"" + kT +
                        "\"></velmo-tag><velmo-project project-id=\"" + kJ +
                        "\"></velmo-project><velmo-tag tag-name=\"x\"></velmo-tag><velmo-image signed-id=\"s\"></velmo-image></p>",
                    names());
  const Node* p = f.Root()->FirstChild;
  std::vector<std::string> got;
  for (const Node* c = p->FirstChild; c != nullptr; c = c->NextSibling) {
    if (c->Data == "velmo-label") got.push_back(*c->Get("data-kind") + ":" + c->FirstChild->Data);
    // Get answers null for a missing attribute, so this relies on Tree adding an empty caption
    // where the markup has none.
    if (c->Data == "velmo-image") got.push_back("image:" + *c->Get("signed-id") + "/" + *c->Get("caption"));
  }
  // The tag that has a tag-name but no tag-id yields no label.
  EXPECT_EQ(got, (std::vector<std::string>{"mention:Anna Maria Smith", "mention:deleted person", "tag:#work",
                                           "project:Garden", "image:s/"}));
}

}  // namespace
}  // namespace velmo::notebody
