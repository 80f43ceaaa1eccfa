/*
 * Runs the name, folder, content and link searches against a database filled through the fixture,
 * and the excerpt helpers on plain strings without one. Documents are made with the fixture's
 * calls; texts and analyses are inserted by SQL, followed by a refresh of the content index in the
 * same transaction. Searches then run in a read transaction. Filing, dates and kinds are set by
 * direct updates, which need no refresh because the indexes hold none of them. Advancing the clock
 * sets creation times apart where the order or the day depends on them.
 */
#include <gtest/gtest.h>

#include "documents/fixture_test.hpp"

namespace velmo::documents::testing {
namespace {

class SearchTest : public DocumentsTest {
 protected:
  // A PDF document named `name`, created at the clock's time.
  std::string doc(const std::string& name) { return pdf(name + ".pdf"); }
  // The insert alone would leave the content index as it was, so the row is refreshed in the same
  // transaction.
  void setText(const std::string& id, const std::string& body) {
    hook([&](db::Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, digest, created_at) VALUES (?, 'ready', ?, "
                  "zeroblob(32), 0)",
                  id, body));
      return refreshContent(tx, id);
    });
  }
  // The refresh reads the text again along with the summary, so setText may come before or after
  // this.
  void setSummary(const std::string& id, const std::string& type, const std::string& summary) {
    hook([&](db::Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO document_analyses (document_id, status, type, summary, analysed_at, created_at, "
                  "updated_at) VALUES (?, 'done', ?, ?, 1, 1, 1)",
                  id, type, summary));
      return refreshContent(tx, id);
    });
  }
  // Runs f in a read transaction and hands back its value. A failure is recorded without ending
  // the test, and the caller then gets a default T.
  template <class T, class F>
  T read(F f) {
    T out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      out = TRY(f(tx));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
  std::vector<Found> search(std::string_view q, int limit = 20, std::optional<Day> day = {}) {
    return read<std::vector<Found>>([&](db::Tx& tx) { return Search(tx, q, day, limit); });
  }
  std::vector<FoundContent> content(std::string_view q, int limit = 20) {
    return read<std::vector<FoundContent>>([&](db::Tx& tx) { return SearchContent(tx, q, std::nullopt, limit); });
  }
  // Works for documents and folders alike, as it needs only a Name.
  static std::vector<std::string> names(const auto& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(f.Name);
    return out;
  }
};

TEST_F(SearchTest, NamesByPrefixAndMisspelling) {
  std::string invoice = doc("Invoice March"), other = doc("Tax return"), rx = doc("Invoices");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"inv", {"Invoices", "Invoice March"}},  // both prefix hits; the closer name first
      {"tax ret", {"Tax return"}},
      {"tax return", {"Tax return"}},
      {"   ", {}},
      {"zzzz", {}},
  };
  // Both sides are sorted, so the table checks which names are found, not their order.
  for (const auto& c : cases) {
    auto got = names(search(c.query));
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }
  // A misspelling is a trigram hit only.
  auto typo = names(search("invoce"));
  // "invoce" begins no word here, so only similarity can bring in "Invoice March". The test looks
  // for that one name because "Invoices" may be close enough to appear too.
  EXPECT_NE(std::find(typo.begin(), typo.end(), "Invoice March"), typo.end());
  EXPECT_EQ(std::find(typo.begin(), typo.end(), "Tax return"), typo.end());
  EXPECT_TRUE(search("inv", 0).empty());
  EXPECT_EQ(search("inv", 1).size(), 1u);
  // A deleted document keeps its rows but is not found.
  ASSERT_EQ(del(invoice).status, 204);
  EXPECT_EQ(names(search("invoice")), (std::vector<std::string>{"Invoices"}));
  (void)other, (void)rx;
}

// The two equal names tie on score and sort key, which leaves the id to decide. The longer name is
// less similar to the query and comes last, although it too is a prefix hit.
TEST_F(SearchTest, OrderByScoreThenSortKeyThenID) {
  std::string a = doc("Receipt"), b = doc("Receipt"), c = doc("Receipt for the car");
  auto got = search("receipt");
  ASSERT_EQ(got.size(), 3u);
  std::string first = std::min(a, b), second = std::max(a, b);
  EXPECT_EQ(got[0].ID, first);
  EXPECT_EQ(got[1].ID, second);
  EXPECT_EQ(got[2].ID, c);
}

TEST_F(SearchTest, QueryIsCutToItsFirstThousandCharacters) {
  doc("Invoice");
  // The 999 blanks leave room for one letter. So short a query is hardly similar to the name, but
  // a prefix hit needs no minimum.
  EXPECT_EQ(search(std::string(999, ' ') + "invoice").size(), 1u);  // searched as "i"
  EXPECT_EQ(search(std::string(1000, ' ') + "invoice").size(), 0u);  // blank once cut
}

// Covers each form of subtitle: unsorted, linked only, in a folder, attached to an email, and both
// of the last two. "Mail" itself has no "paper" in its name and so is not among the results.
TEST_F(SearchTest, SubtitlesTellWhereTheDocumentIsFiled) {
  std::string home = newFolder("Home"), insurance = newFolder("Insurance", home);
  std::string loose = doc("Loose paper"), linked = doc("Linked paper"), filedDoc = doc("Filed paper");
  std::string mail = doc("Mail"), attached = doc("Attached paper"), attachedFiled = doc("Filed attached paper");
  task(kTask);
  // A live link stops the document from counting as unsorted, but adds no text of its own.
  ASSERT_EQ(link(fmt::format(R"({{"document_id":"{}","task_id":"{}"}})", linked, kTask)).status, 201);
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET folder_id = '{}' WHERE id = '{}'", insurance, filedDoc)));
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET kind = 'email' WHERE id = '{}'", mail)));
  ASSERT_TRUE(exec(
      fmt::format("UPDATE documents SET email_id = '{}' WHERE id IN ('{}', '{}')", mail, attached, attachedFiled)));
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET folder_id = '{}' WHERE id = '{}'", insurance, attachedFiled)));
  std::map<std::string, std::string> want = {
      {loose, "Unsorted"},
      {linked, ""},
      {filedDoc, "Home \u203a Insurance"},
      {attached, "Mail"},
      {attachedFiled, "Home \u203a Insurance \u203a Mail"},
  };
  std::map<std::string, std::string> got;
  // Collected by id, since the ranking among the papers does not matter here.
  for (const auto& f : search("paper")) got[f.ID] = f.Subtitle;
  EXPECT_EQ(got, want);
}

TEST_F(SearchTest, DayFilter) {
  std::string dated = doc("Dated bill"), today = doc("Today bill");
  // Three days in milliseconds, which puts the next document's creation well outside the 24-hour
  // window below.
  advance(3LL * 86'400'000);
  std::string later = doc("Later bill");
  // The date set on a document outweighs its creation time in both directions: "Later bill" was
  // created outside the window but is dated on the day, while "Dated bill" was created inside it
  // and is dated elsewhere. "Today bill" has no date and counts by creation.
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET dated_on = '2027-03-10' WHERE id = '{}'", later)));
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET dated_on = '2027-02-01' WHERE id = '{}'", dated)));
  Day day{"2027-03-10", kStart - 12 * 3'600'000, kStart + 12 * 3'600'000};
  auto got = names(search("bill", 20, day));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Later bill", "Today bill"}));
  EXPECT_EQ(names(search("bil", 20, day)).size(), 2u);
  (void)today;
}

// The order is compared as well, unlike in the name table, because folders come back in tree order
// rather than by score.
TEST_F(SearchTest, FolderSearch) {
  std::string home = newFolder("Home"), tax = newFolder("Tax returns", home);
  newFolder("Travel");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"ta re", {"Tax returns"}},
      {"tax x", {}},
      {"t", {"Tax returns", "Travel"}},  // tree order: Home's children before the next top-level folder
      {"RETURNS", {"Tax returns"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = read<std::vector<FoundFolder>>([&](db::Tx& tx) { return FolderSearch(tx, c.query, 20); });
    EXPECT_EQ(names(got), c.want) << c.query;
  }
  auto got = read<std::vector<FoundFolder>>([&](db::Tx& tx) { return FolderSearch(tx, "tax", 20); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, tax);
  // The subtitle names the parent's path; a top-level folder such as Home has just "Folder".
  EXPECT_EQ(got[0].Subtitle, "Folder \u00b7 Home");
  got = read<std::vector<FoundFolder>>([&](db::Tx& tx) { return FolderSearch(tx, "home", 20); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Subtitle, "Folder");
  EXPECT_EQ(read<std::vector<FoundFolder>>([&](db::Tx& tx) { return FolderSearch(tx, "t", 1); }).size(), 1u);
}

TEST(Excerpt, Windows) {
  // Builds "w1 w2 w3" and so on, so an expected window can be read off by number.
  auto words = [](int n) {
    std::string s;
    for (int i = 1; i <= n; i++) s += (i > 1 ? " w" : "w") + std::to_string(i);
    return s;
  };
  std::string ten = words(10);
  ten.replace(ten.find("w3"), 2, "match");
  std::string thirty = words(30);
  // The match is at index 5 of 30, so the window runs from index 1 to 22, w2 to w23, with an
  // ellipsis at both ends. In the ten-word text the match is at index 2, too near the start for a
  // cut, and the text ends before the window does.
  thirty.replace(thirty.find("w6 "), 2, "match");
  struct Case {
    std::string text;
    std::vector<std::string> query;
    std::string want;
  } cases[] = {
      {ten, {"mat"}, "w1 w2 match w4 w5 w6 w7 w8 w9 w10"},
      {thirty, {"match"},
       "\u2026w2 w3 w4 w5 match w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23\u2026"},
      {"Total of the (Invoice), paid", {"inv"}, "Total of the (Invoice), paid"},
      {"\u00abR\u00e9sum\u00e9\u00bb here", {"resume"}, "\u00abR\u00e9sum\u00e9\u00bb here"},
      {"nothing here", {"inv"}, ""},
      {"a  b\n\tc", {"c"}, "a b c"},
      {"anything", {""}, ""},
      {"", {"x"}, ""},
  };
  // The remaining cases cover punctuation around the matching word, accents, no match, blanks run
  // together, an empty query word and an empty text.
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.text, c.query), c.want) << c.text;
}

TEST(Excerpt, PlainSummaryAndPageMarkers) {
  struct Case {
    std::string in, want;
  } summaries[] = {
      {"- one\n* two\n+ three\n12. four", "one\ntwo\nthree\nfour"},
      {"  - **bold** and _it_ `code`\n# Head\n> quote", "bold and it code\n Head\n quote"},
      {"-not a marker\n3.5 stays", "-not a marker\n3.5 stays"},
      {"a - b", "a - b"},
  };
  // "# Head" loses only its sign, so the blank after it stays, whereas a list marker goes together
  // with its blank. A "-" inside a line is no marker.
  for (const auto& c : summaries) EXPECT_EQ(plainSummary(c.in), c.want) << c.in;
  struct Case2 {
    std::string in, want;
  } bodies[] = {
      {"--- Page 1 ---\nHello\n\n--- Page 2 ---\nWorld", " \nHello\n\n \nWorld"},
      {"--- Page x ---\n--- Page 3 --- and", "--- Page x ---\n--- Page 3 --- and"},
  };
  // Only a whole line with digits for its number is a marker: "Page x" has none, and "--- Page 3
  // --- and" goes on after the dashes.
  for (const auto& c : bodies) EXPECT_EQ(withoutPageMarkers(c.in), c.want) << c.in;
}

TEST_F(SearchTest, ContentExcerptsFromSummaryFirst) {
  std::string a = doc("A"), b = doc("B"), c = doc("C");
  // The page marker must not show in the excerpt; the blank put in its place is squeezed away with
  // the other white space.
  setText(a, "--- Page 1 ---\nThe electricity bill for March");
  setText(b, "electricity mentioned once in a long text about other things entirely");
  // Both the text and the summary of this document contain the word, so the excerpt shows which
  // one is preferred.
  setSummary(b, "invoice", "- **Electricity** supplier invoice");
  setText(c, "nothing relevant");
  auto got = content("electric");
  ASSERT_EQ(got.size(), 2u);
  // Looked up by id, because the order depends on the rank.
  std::map<std::string, FoundContent> byID;
  for (const auto& f : got) byID[f.ID] = f;
  EXPECT_EQ(byID[a].Excerpt, "The electricity bill for March");
  // Without an analysis the type is empty, and so is its label.
  EXPECT_EQ(byID[a].TypeLabel, "");
  EXPECT_EQ(byID[b].Excerpt, "Electricity supplier invoice");
  EXPECT_TRUE(content("   ").empty());
  EXPECT_TRUE(content("electric", 0).empty());
  ASSERT_EQ(del(a).status, 204);
  got = content("electric");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, b);
}

TEST_F(SearchTest, ContentBestMatchFirst) {
  std::string once = doc("Once"), often = doc("Often");
  // One mention in a long text should rank below three in four words. The run of 200 letters is a
  // single word, so the words after it do the diluting.
  setText(once, "boiler " + std::string(200, 'x') + " and a very long text with many other words in it to dilute");
  setText(often, "boiler boiler boiler service");
  auto got = content("boiler");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, often);
  EXPECT_EQ(content("boiler", 1).size(), 1u);
}

TEST_F(SearchTest, LinkSearchFillsWithNewestContentHits) {
  std::vector<std::string> named;
  for (int i = 0; i < 2; i++) {
    named.push_back(doc("Garden plan " + std::to_string(i)));
    // These documents match by content as well, so they would appear twice if the name hits were
    // not left out of the content search.
    setText(named.back(), "garden");
    // Gives each document its own creation time, so newest first has one right answer.
    advance(1000);
  }
  std::vector<std::string> contentOnly;
  for (int i = 0; i < 5; i++) {
    contentOnly.push_back(doc("Paper " + std::to_string(i)));
    setText(contentOnly.back(), "about the garden shed");
    advance(1000);
  }
  auto got = read<std::vector<FoundLink>>([&](db::Tx& tx) { return store_.LinkSearch(tx, "garden", std::nullopt, 5); });
  ASSERT_EQ(got.size(), 5u);
  // Compared as a set, since only the place ahead of the content hits matters, not the order of
  // the two.
  std::set<std::string> firstTwo{got[0].ID, got[1].ID};
  EXPECT_EQ(firstTwo, (std::set<std::string>{named[0], named[1]}));
  EXPECT_EQ(got[0].Detail, "Unsorted");
  // The newest content hits, none of them a name hit again.
  EXPECT_EQ(got[2].ID, contentOnly[4]);
  EXPECT_EQ(got[3].ID, contentOnly[3]);
  EXPECT_EQ(got[4].ID, contentOnly[2]);
  EXPECT_EQ(got[2].Detail, "about the garden shed");
  EXPECT_EQ(got[2].Kind, "pdf");
  // The document has no date of its own, so this is the day of its creation.
  EXPECT_EQ(got[2].Date, "2027-03-10");
  // The name hits alone fill this limit, so no content search follows.
  got = read<std::vector<FoundLink>>([&](db::Tx& tx) { return store_.LinkSearch(tx, "garden", std::nullopt, 2); });
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(SearchTest, RecentlyAddedLeavesOutAttachments) {
  std::string older = doc("Older");
  // Makes the mail newer than the first document, so the expected order does not rest on the ids.
  advance(1000);
  std::string mail = doc("Mail"), attached = doc("Attached");
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET kind = 'email' WHERE id = '{}'", mail)));
  // The attachment is as new as the mail, so only its email_id can keep it out of the list; the
  // mail itself stays in.
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET email_id = '{}' WHERE id = '{}'", mail, attached)));
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET dated_on = '2020-01-02' WHERE id = '{}'", older)));
  auto got = read<std::vector<FoundLink>>([&](db::Tx& tx) { return store_.RecentlyAdded(tx, std::nullopt, 10); });
  std::vector<std::string> ids;
  for (const auto& l : got) ids.push_back(l.ID);
  ASSERT_EQ(ids, (std::vector<std::string>{mail, older}));
  EXPECT_EQ(got[0].Kind, "email");
  // The document's own date is shown in place of the day it was created.
  EXPECT_EQ(got[1].Date, "2020-01-02");
  EXPECT_EQ(got[1].Detail, "Unsorted");
}

}  // namespace
}  // namespace velmo::documents::testing
