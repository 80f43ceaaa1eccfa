/*
 * Checks note search from the query text down to the stored index length. Most tests create notes
 * on the fixture's database, move its clock between them so that newest-first order is decided,
 * and read titles back through a list request with a q parameter. The others call the query
 * builder, the folding helpers or the store directly. Two rules run through them: matches come in
 * two tiers, title or labels before the rest, and a note's row keeps the length of the folded,
 * capped text that is indexed.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "base/encoding.hpp"
#include "notebody/notebody.hpp"
#include "notes/fixture_test.hpp"
#include "text/foldcap.hpp"

namespace velmo::notes::testing {
namespace {

class SearchTest : public NotesTest {
 protected:
  // Titles in the order the listing gives them, so callers can compare ranking directly. The query
  // goes into the URL as it stands, so a blank must arrive as %20.
  std::vector<std::string> found(const std::string& q, const std::string& extra = "") {
    auto a = list("?q=" + q + extra);
    // A fatal assertion can't be used in a function that returns a value, so a failed status is
    // recorded here and an empty list returned before the body is parsed.
    EXPECT_EQ(a.status, 200) << q << ": " << a.body;
    std::vector<std::string> out;
    if (a.status != 200) return out;
    auto v = boost::json::parse(a.body);
    // An untitled note comes out as an empty string, which keeps the count and positions of the
    // results true.
    for (const auto& n : v.at("data").as_array()) out.emplace_back(n.at("title").is_null() ? "" : n.at("title").as_string());
    return out;
  }
};

// Each word is quoted, inner quotes are doubled, and words are joined with AND. The star asks for
// a prefix match; x and c-3, which end in a lone character, go without it. Text with no letter or
// digit gives ok false and no query.
TEST_F(SearchTest, MatchQueries) {
  struct Case {
    std::string folded, all;
    bool ok;
  } cases[] = {
      {"meeting re: q3-plan x", R"("meeting"* AND "re:"* AND "q3-plan"* AND "x")", true},
      {"say\"hi", R"("say""hi"*)", true},
      {"c-3", R"("c-3")", true},
      {"... !!! --", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto q = matchQueries(c.folded);
    EXPECT_EQ(q.ok, c.ok) << c.folded;
    EXPECT_EQ(q.all, c.all) << c.folded;
    if (c.ok) {
      // The two tiers are built from the same words, and the rest excludes the titled ones, so a
      // note matching both is listed once.
      EXPECT_EQ(q.titled, "{title labels} : (" + c.all + ")");
      EXPECT_EQ(q.rest, "(" + c.all + ") NOT (" + q.titled + ")");
    }
  }
  // Folding drops the stray byte ff, which isn't valid UTF-8, strips accents, lowers case and
  // squeezes blanks, trimming both ends.
  EXPECT_EQ(FoldQuery("  Caf\xc3\xa9\xff  Cr\xc3\xa8me  "), "cafe creme");
}

TEST_F(SearchTest, TitledTierFirstThenNewestRest) {
  person(ID("a1"), "Beatrix Kiddo", R"(["Bea"])");
  create(R"({"title":"old body","body_html":"<p>the harbour plan</p>"})");
  advance(1000);
  create(R"({"title":"Harbour plan"})");
  advance(1000);
  // The word plans matches plan only because the query asks for prefixes.
  create(R"({"title":"new body","body_html":"<p>harbour plans ahead</p>"})");
  advance(1000);
  create(R"({"title":"mention","body_html":"<p><velmo-mention person-id=\")" + ID("a1") + R"(\"></velmo-mention></p>"})");
  advance(1000);
  // The tag makes harbour a label, but plan stands only in the body. For harbour plan the note
  // therefore falls to the rest, where it leads as the newest; for harb it rises to the titled
  // tier.
  create(R"({"title":"tagged","body_html":"<p><velmo-tag tag-name=\"harbour\"></velmo-tag> plan</p>"})");

  // Titled or labelled matches (every word in title or labels) first; then
  // the rest, newest first.
  EXPECT_EQ(found("harbour%20plan"), (std::vector<std::string>{"Harbour plan", "tagged", "new body", "old body"}));
  auto harb = found("harb");
  ASSERT_EQ(harb.size(), 4u);
  // Compared as a set: this test fixes which two notes form the titled tier, not their order
  // inside it.
  EXPECT_EQ((std::set<std::string>{harb[0], harb[1]}), (std::set<std::string>{"tagged", "Harbour plan"}));
  EXPECT_EQ((std::vector<std::string>{harb[2], harb[3]}), (std::vector<std::string>{"new body", "old body"}));
  // The mention's body holds only a person id, so both this nickname and the surname below must be
  // found through the person's names.
  EXPECT_EQ(found("bea"), (std::vector<std::string>{"mention"}));
  EXPECT_EQ(found("kiddo"), (std::vector<std::string>{"mention"}));
  // A query without a searchable word is an empty result with status 200, not an error, and its
  // count is 0 too.
  EXPECT_TRUE(found("!!!").empty());
  auto a = list("?q=!!!&count=true");
  EXPECT_NE(a.body.find("\"total_count\":0"), std::string::npos) << a.body;
}

// Six notes match alpha, three by title and three by body, made in turn so that creation order
// alone would mix the tiers.
TEST_F(SearchTest, PagesCrossTheTierBoundaryAndCursorsAreChecked) {
  for (int i = 0; i < 3; ++i) {
    create(fmt::format(R"({{"title":"alpha {}"}})", i));
    advance(10);
    create(fmt::format(R"({{"title":"t{}","body_html":"<p>alpha body</p>"}})", i));
    advance(10);
  }
  std::vector<std::string> all;
  std::string cursor;
  // Two pages of three hold all six; the bound of four stops the loop should a cursor never become
  // null.
  for (int page = 0; page < 4; ++page) {
    auto a = list("?q=alpha&limit=3&count=true" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = boost::json::parse(a.body);
    // The total covers both tiers and stays 6 on every page, whatever the cursor.
    EXPECT_EQ(v.at("meta").at("total_count").as_int64(), 6);
    for (const auto& n : v.at("data").as_array()) all.emplace_back(n.at("title").as_string());
    const auto& next = v.at("meta").at("next_cursor");
    if (next.is_null()) break;
    cursor = std::string(next.as_string());
  }
  ASSERT_EQ(all.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(all[std::size_t(i)].starts_with("alpha")) << all[std::size_t(i)];
  EXPECT_EQ((std::vector<std::string>(all.begin() + 3, all.end())), (std::vector<std::string>{"t2", "t1", "t0"}));

  // A cursor of another text is refused; so are positions no page gives.
  auto first = list("?q=alpha&limit=1");
  auto c = boost::json::parse(first.body).at("meta").at("next_cursor").as_string();
  EXPECT_EQ(list("?q=beta&limit=1&cursor=" + std::string(c)).status, 400);
  // Encodes a key under the listing name of the alpha query, so the cursor is well formed and
  // differs from a real one in its key values.
  auto forged = [&](const api::Key& key) {
    auto page = api::NewPage("notes:q:alpha", 1, "");
    return page->Encode(key);
  };
  for (const auto& key : {api::Key{std::int64_t(3), std::int64_t(0), std::int64_t(0), std::string()},
                          api::Key{std::int64_t(2), std::int64_t(1001), std::int64_t(5), std::string("x")},
                          api::Key{std::int64_t(2), std::int64_t(0), std::int64_t(5), std::string()}}) {
    auto a = list("?q=alpha&cursor=" + forged(key));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_NE(a.body.find("is invalid or belongs to a different listing"), std::string::npos) << a.body;
  }
}

// The text is 20 characters; the paragraph tags don't count.
TEST_F(SearchTest, RefreshKeepsTheIndexedLength) {
  create(R"({"body_html":"<p>twenty characters!!!</p>"})");
  EXPECT_EQ(one<std::int64_t>("SELECT search_body_length FROM notes"), 20);
}

// A new note's row holds what the title release and the search refresh
// set: no automatic title once it has one, and the length of the text its
// search row keeps, also when the save dropped an attachment of the body.
TEST_F(SearchTest, NewNotesHoldTheirTitleFlagAndIndexedLength) {
  const struct {
    std::string input;
    std::int64_t autoTitle;
  } cases[] = {
      {R"({"title":"Plan","body_html":"<p>twenty characters!!!</p>"})", 0},
      {R"({"body_html":"<p>Caf\u00e9 <b>Stra\u00dfe</b></p><ul><li>one</li></ul>"})", 1},
      {R"({"title":"Tagged","body_html":"<p>a <velmo-tag tag-name=\"Work\"></velmo-tag> b</p>"})", 0},
      {R"({"body_html":"<p>x <velmo-tag tag-name=\"  \"></velmo-tag> y</p>"})", 1},
      {R"({"title":"Only a title"})", 0},
  };
  for (const auto& c : cases) {
    std::string id = create(c.input);
    // Read back from the row, since the save may rewrite the body and the length must fit what was
    // stored, not what was sent.
    std::string body = one<std::string>("SELECT body_html FROM notes WHERE id = '" + id + "'");
    EXPECT_EQ(one<std::int64_t>("SELECT auto_title FROM notes WHERE id = '" + id + "'"), c.autoTitle) << c.input;
    EXPECT_EQ(one<std::int64_t>("SELECT search_body_length FROM notes WHERE id = '" + id + "'"),
              std::int64_t(RuneCount(indexedBody(body))))
        << c.input;
  }
}

// A long body's search row keeps the cut that folding its whole text
// gives, though only a start of the text is made: also where folding
// shrinks the text (dropped accents, squished white space), spells letters
// out, or finds no blank for a long way.
TEST(IndexedBody, IsTheCutOfTheWholeFoldedText) {
  // Repeats the word, 40 to a paragraph, until the body has at least the given bytes. Words 0, 7,
  // 14 and so on are followed by a run of white space to squeeze, and every fifth paragraph, from
  // the first, ends in a tag.
  auto paragraphs = [](std::string_view word, std::size_t bytes) {
    std::string body;
    for (int n = 0; body.size() < bytes; ++n) {
      body += "<p>";
      for (int k = 0; k < 40; ++k) body += std::string(word) + (k % 7 ? " " : "\n\n   ");
      body += n % 5 ? "</p>" : "<velmo-tag tag-name=\"garden\"></velmo-tag></p>";
    }
    return body;
  };
  const std::string bodies[] = {
      paragraphs("Plain", 900000),
      paragraphs("e\u0301te\u0301", 1000000),                   // folds to a third of its bytes
      paragraphs("Stra\u00dfe \uFB01ne \u00c6on", 900000),      // spelt out: folds longer
      "<p>" + std::string(700000, 'x') + " y</p>",               // no blank for a long way
      "<p>" + std::string(250000, ' ') + "a b</p>" + paragraphs("z", 300000),
      paragraphs("short", 20000),
  };
  for (const auto& raw : bodies) {
    const std::string body = notebody::Parse(raw).body;  // as stored
    // Proves that the large bodies really take the shortened path; otherwise the comparison below
    // would only test whole texts.
    if (body.size() > 400000) { EXPECT_FALSE(notebody::SearchTextStart(body, 200000).whole) << raw.substr(0, 80); }
    // The expected value folds the complete text and then caps it at 100000, the slow way that the
    // shortcut must equal.
    EXPECT_EQ(indexedBody(body), text::FoldCap(notebody::SearchText(body), 100000)) << raw.substr(0, 80);
  }
}

TEST_F(SearchTest, ProvidersSearchAndRecent) {
  create(R"({"title":"first","body_html":"<p>quokka island</p>"})");
  advance(1000);
  create(R"({"title":"second"})");
  std::vector<Found> got, recent;
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    got = TRY(store_.SearchOn(tx, "quokka", Day{}, 10));
    // The window opens 500 after kStart, so it leaves out the first note and takes the second,
    // made 1000 later.
    recent = TRY(store_.Recent(tx, Day{kStart + 500, kStart + 2000}, 10));
    return {};
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "first");
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].Title, "second");
  Found f;
  f.Excerpt = std::string(121, 'e');
  // 121 characters are one too many: 117 and three dots make 120.
  EXPECT_EQ(*f.Subtitle(), std::string(117, 'e') + "...");
  f.Excerpt.clear();
  EXPECT_FALSE(f.Subtitle());
}

}  // namespace
}  // namespace velmo::notes::testing
