/*
 * Takes documents from a ready text through queueing and applying a result, and checks what the
 * API, the search, the automatic date and the tools then show. The helpers keep the order the code
 * needs: a text row first, then a request, then a result that carries that request's stamp.
 * Results are made by hand, so no model is called. The tool tests build on the same fixture and
 * parse the JSON text that a tool call returns.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "documents/fixture_test.hpp"
#include <date/tz.h>

#include "tools/tools.hpp"

namespace velmo::documents::testing {
namespace {

// Writes text rows directly, which skips the reading step, and wraps each call to the store in a
// transaction of its own. Two calls to queue are therefore two separate requests.
class AnalysisTest : public DocumentsTest {
 protected:
  std::string readyDoc(const std::string& file = "Scan.pdf", const std::string& body = "gas bill for March") {
    std::string id = pdf(file);
    EXPECT_TRUE(write([&](db::Tx& tx) -> Status {
      TRY(tx.Exec("INSERT INTO document_texts (document_id, status, body, page_count, pdf_title, digest, created_at) "
                  "VALUES (?, 'ready', ?, 3, 'Title', zeroblob(32), 0)",
                  id, body));
      // The row was inserted without the store's own code, so the content has to be refreshed by
      // hand before a search can find the body.
      return refreshContent(tx, id);
    }));
    return id;
  }
  // Returns the new request's stamp, read in the same transaction, or -1 when the document can't
  // be queued.
  std::int64_t queue(const std::string& id) {
    std::int64_t stamp = -1;
    hook([&](db::Tx& tx) -> Status {
      if (!TRY(QueueAnalysis(tx, id))) return {};
      stamp = TRY(PendingRequest(tx, id)).value_or(-1);
      return {};
    });
    return stamp;
  }
  bool apply(const std::string& id, std::int64_t stamp, const Analysis& a) {
    bool applied = false;
    hook([&](db::Tx& tx) -> Status {
      applied = TRY(store_.ApplyAnalysis(tx, id, stamp, a));
      return {};
    });
    return applied;
  }
  // A result with gaps on purpose: the total is null, only two of the type's fields are given, and
  // the page count and digest are left at their defaults. The date is far from the sent date used
  // below, so the tests can tell which source won.
  static Analysis energy() {
    Analysis a;
    a.Type = "energy_bill";
    a.Summary = "A **gas** bill from Acme Energy.";
    a.Facts = boost::json::parse(R"({"issuer":"Acme Energy","document_date":"2027-02-28","total":null})").as_object();
    a.Fields = boost::json::parse(R"({"supplier":"Acme","vat":{"minor":512,"currency":"GBP"}})").as_object();
    a.Model = "m1";
    return a;
  }
  Answer analysis(const std::string& id) {
    return call("GET", "/api/v1/documents/" + id + "/analysis", "",
                [&](auto& w, auto& r) { handlers_.GetDocumentAnalysis(w, r, id); });
  }
};

TEST_F(AnalysisTest, NeverAnalysedShowsEveryFactEmpty) {
  std::string bare = pdf("bare.pdf");
  auto a = analysis(bare);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(has(a.body, R"("status":"reading")"));
  // The fields depend on the type, and without an analysis there is none; the facts are common to
  // all types and are listed anyway.
  EXPECT_TRUE(has(a.body, R"("fields":[])"));
  EXPECT_TRUE(has(a.body, R"("text":{"characters":0,"truncated":false})"));
  EXPECT_TRUE(has(a.body, R"("image":null)"));
  auto v = boost::json::parse(a.body);
  EXPECT_EQ(v.at("data").at("facts").as_array().size(), 8u);
  for (const auto& f : v.at("data").at("facts").as_array()) EXPECT_TRUE(f.at("value").is_null());

  std::string ready = readyDoc("ready.pdf");
  a = analysis(ready);
  EXPECT_TRUE(has(a.body, R"("status":"not_analysed")"));
  EXPECT_TRUE(has(a.body, R"("page_count":3)"));
  EXPECT_TRUE(has(a.body, R"("title":"Title")"));
  // The default body, "gas bill for March", is 18 characters long.
  EXPECT_TRUE(has(a.body, R"("characters":18)"));
  ASSERT_EQ(del(ready).status, 204);
  EXPECT_EQ(analysis(ready).status, 404);
}

TEST_F(AnalysisTest, ResultsLandOnlyOnTheirOwnRequest) {
  std::string id = readyDoc();
  std::vector<std::string> summarized;
  store_.Hooks.Summarized.Add([&](const db::Tx&, const std::string& d) -> Status {
    summarized.push_back(d);
    return {};
  });
  // The second request replaces the first on the same row, so only the later stamp is good from
  // here on.
  std::int64_t first = queue(id), second = queue(id);
  // Both requests see the same clock time. With a first stamp of 1000 the second is max(1000, 1000
  // + 1), or 1001; without the added 1 the two couldn't be told apart.
  ASSERT_EQ(second, first + 1);  // two requests within one millisecond
  EXPECT_FALSE(apply(id, first, energy()));
  // A refused result must not run the hook either.
  EXPECT_TRUE(summarized.empty());
  EXPECT_TRUE(apply(id, second, energy()));
  EXPECT_EQ(summarized, (std::vector<std::string>{id}));
  EXPECT_FALSE(apply(id, second, energy()));  // no longer pending

  auto a = analysis(id);
  ASSERT_EQ(a.status, 200);
  auto v = boost::json::parse(a.body).at("data");
  EXPECT_EQ(v.at("status").as_string(), "done");
  EXPECT_EQ(v.at("type_label").as_string(), "Energy bill");
  // The result has no positive page count, so NULL was stored instead of 0.
  EXPECT_TRUE(v.at("pages_analysed").is_null());
  EXPECT_EQ(v.at("facts").as_array()[0].at("value").as_string(), "Acme Energy");
  const auto& fields = v.at("fields").as_array();
  // Only supplier and vat were stored, but the answer lists every field the type declares.
  ASSERT_EQ(fields.size(), doctypes::Find("energy_bill")->Fields.size());
  EXPECT_EQ(fields[0].at("value").as_string(), "Acme");
  // These checks go by position, so changing the order of the type's fields breaks them.
  EXPECT_TRUE(fields[4].as_object().contains("columns"));  // the meter readings' rows
  EXPECT_FALSE(fields[0].as_object().contains("columns"));
  // The summary is searchable and the date came from the facts.
  EXPECT_EQ(one<std::string>("SELECT dated_on FROM documents WHERE id = ?", id), "2027-02-28");
  auto found = std::vector<FoundContent>{};
  ASSERT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    // The word is in the summary and not in the body, so a hit shows that applying the result
    // refreshed the search content.
    found = TRY(SearchContent(tx, "acme", std::nullopt, 5));
    return {};
  }));
  ASSERT_EQ(found.size(), 1u);
  // The excerpt is plain text: the asterisks around "gas" in the summary are gone.
  EXPECT_EQ(found[0].Excerpt, "A gas bill from Acme Energy.");
  EXPECT_EQ(found[0].TypeLabel, "Energy bill");

  // A new request keeps the old result in sight; cancelling it shows it again.
  queue(id);
  v = boost::json::parse(analysis(id).body).at("data");
  EXPECT_EQ(v.at("status").as_string(), "pending");
  EXPECT_EQ(v.at("summary").as_string(), "A **gas** bill from Acme Energy.");
  // The row already holds a result, so cancelling sets it back to done. A first request that was
  // never answered would be deleted instead.
  hook([&](db::Tx& tx) { return CancelAnalysis(tx, id); });
  EXPECT_EQ(boost::json::parse(analysis(id).body).at("data").at("status").as_string(), "done");
}

// Follows two ready documents as they leave the backfill, one by a queued analysis and the other
// by a held image, and checks that the count and the list agree at each step.
TEST_F(AnalysisTest, ForAnalysisAndTheBackfillCount) {
  std::string ready = readyDoc("a.pdf"), other = readyDoc("b.pdf");
  // Has no text row, so it is in neither the count nor the list.
  pdf("unread.pdf");
  auto read = [&](const std::string& id) {
    std::optional<Source> s;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      s = TRY(store_.ForAnalysis(tx, id));
      return {};
    }));
    return s;
  };
  // Hides the fixture's count, which takes a query, for the rest of this test.
  auto count = [&] {
    std::int64_t n = -1;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      n = TRY(UnanalysedCount(tx));
      return {};
    }));
    return n;
  };
  auto s = read(ready);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "a");
  EXPECT_EQ(s->Filename, "a.pdf");
  EXPECT_EQ(s->Pages, 3);
  EXPECT_EQ(s->Title, "Title");
  EXPECT_EQ(s->Digest.size(), 32u);
  auto after = [&](const std::string& from, int limit) {
    std::vector<std::string> ids;
    EXPECT_TRUE(db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      ids = TRY(UnanalysedAfter(tx, from, limit));
      return {};
    }));
    return ids;
  };
  EXPECT_EQ(count(), 2);
  // The list is ordered by id, and the test doesn't rely on ids rising in the order the documents
  // were made.
  auto first = std::min(ready, other), second = std::max(ready, other);
  EXPECT_EQ(after("", 10), (std::vector<std::string>{first, second}));
  EXPECT_EQ(after("", 1), std::vector<std::string>{first});
  EXPECT_EQ(after(first, 10), std::vector<std::string>{second});
  EXPECT_TRUE(after(second, 10).empty());
  // A pending request is enough to leave the backfill; no result is needed.
  queue(other);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(after("", 10), std::vector<std::string>{ready});
  // The text is still ready, but a pending image holds the document back from the count, the list
  // and ForAnalysis alike.
  hook([&](db::Tx& tx) { return HoldImage(tx, ready); });
  EXPECT_FALSE(read(ready));
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(after("", 10).empty());
}

// Covers the order of the date's sources: the parent e-mail's sent date for an attachment, the
// document's own for the other, then the analysed date, with a date set by the owner left alone.
TEST_F(AnalysisTest, EmailSentDateComesBeforeTheAnalysedDate) {
  // 20:00 UTC on 5 March is already 6 March in Auckland.
  store_.Zone = [](const db::Tx&) -> Result<const date::time_zone*> { return date::locate_zone("Pacific/Auckland"); };
  std::string mail = readyDoc("mail.pdf"), attachment = readyDoc("bill.pdf"), own = readyDoc("own.pdf");
  const std::int64_t sent = 1709668800000;  // 2024-03-05T20:00:00Z
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET kind = 'email' WHERE id = '{}'", mail)));
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET email_id = '{}' WHERE id = '{}'", mail, attachment)));
  // The attachment gets no row of its own, so its date can only come through email_id.
  for (const auto& id : {mail, own})
    ASSERT_TRUE(exec(fmt::format("INSERT INTO document_emails (document_id, sent_at, created_at) VALUES ('{}', {}, 0)",
                                 id, sent)));
  // Applying a result is what refreshes the date. The facts say 2027-02-28, yet the sent day wins.
  for (const auto& id : {attachment, own}) ASSERT_TRUE(apply(id, queue(id), energy()));
  EXPECT_EQ(one<std::string>("SELECT dated_on FROM documents WHERE id = ?", attachment), "2024-03-06");
  EXPECT_EQ(one<std::string>("SELECT dated_on FROM documents WHERE id = ?", own), "2024-03-06");
  // Without a sent date, the analysed one; the owner's own date stays.
  ASSERT_TRUE(exec("UPDATE document_emails SET sent_at = NULL"));
  // Setting the date through the API marks it as the owner's, so the next result must not replace
  // it.
  ASSERT_EQ(update(own, R"({"dated_on":"2020-01-01"})").status, 200);
  // A new request is needed each time, since the earlier one is done and its stamp no longer
  // matches a pending row.
  for (const auto& id : {attachment, own}) ASSERT_TRUE(apply(id, queue(id), energy()));
  EXPECT_EQ(one<std::string>("SELECT dated_on FROM documents WHERE id = ?", attachment), "2027-02-28");
  EXPECT_EQ(one<std::string>("SELECT dated_on FROM documents WHERE id = ?", own), "2020-01-01");
}

// Adds tool calls to the analysis fixture. A registry is built for each call, so nothing is kept
// in it between two calls.
class ToolsTest : public AnalysisTest {
 protected:
  Result<std::string> callTool(std::string_view name, std::string_view args) {
    auto reg = tools::NewRegistry(*db_, store_.Tools([](const db::Tx&, const std::vector<std::string>& ids) {
      std::map<std::string, std::string> out;
      // Names a note by its id from the 25th character on, which gives "Note n1" for kNote. An id
      // shorter than 24 characters would make substr throw.
      for (const auto& id : ids) out[id] = "Note " + id.substr(24);
      return Result<std::map<std::string, std::string>>(out);
    }));
    auto got = reg.Call(api::WithOrigin(ctx_, "https://velmo.test"), name, args);
    // Passes the error on as it is, so a test can still get at its type and status.
    if (!got) return Fail(got.error());
    return got->text;
  }
};

TEST_F(ToolsTest, GetDocument) {
  std::string id = pdf("Plain.pdf");
  auto got = callTool("get_document", fmt::format(R"({{"id":"{}"}})", id));
  ASSERT_TRUE(got) << got.error().Text();
  auto v = boost::json::parse(*got);
  const auto& d = v.at("document");
  EXPECT_TRUE(d.at("folder_id").is_null());
  EXPECT_TRUE(d.at("folder").is_null());
  EXPECT_TRUE(d.at("links").as_array().empty());
  EXPECT_TRUE(v.at("names").as_object().empty());
  EXPECT_EQ(d.at("filename").as_string(), "Plain.pdf");
  EXPECT_EQ(d.at("analysis").at("status").as_string(), "reading");
  // The tool leaves out facts without a value, unlike the API's analysis, which lists them as
  // null.
  EXPECT_FALSE(d.at("analysis").as_object().contains("facts"));  // no fact has a value
  EXPECT_FALSE(d.at("analysis").as_object().contains("type"));

  std::string home = newFolder("Home"), insurance = newFolder("Insurance", home);
  note(kNote);
  person(kPerson);
  ASSERT_EQ(update(id, fmt::format(R"({{"folder_id":"{}","note_ids":["{}"],"person_ids":["{}"]}})", insurance, kNote,
                                   kPerson))
                .status,
            200);
  got = callTool("get_document", fmt::format(R"({{"id":"{}"}})", id));
  ASSERT_TRUE(got) << got.error().Text();
  v = boost::json::parse(*got);
  EXPECT_EQ(v.at("document").at("folder").as_string(), "Home \u203a Insurance");
  // One link for the note and one for the person.
  EXPECT_EQ(v.at("document").at("links").as_array().size(), 2u);
  EXPECT_EQ(v.at("names").at(std::string(kNote)).as_string(), "Note n1");
  EXPECT_EQ(v.at("names").at(std::string(kPerson)).as_string(), "P");
  // A person in the trash leaves the links and the names.
  ASSERT_TRUE(exec(fmt::format("UPDATE people SET deleted_at = 1 WHERE id = '{}'", kPerson)));
  // The UPDATE above only marks the person as deleted and goes past the store, so the store has to
  // be told separately.
  hook([&](db::Tx& tx) { return store_.PersonTrashed(tx, std::string(kPerson)); });
  v = boost::json::parse(*callTool("get_document", fmt::format(R"({{"id":"{}"}})", id)));
  EXPECT_EQ(v.at("document").at("links").as_array().size(), 1u);
  EXPECT_FALSE(v.at("names").as_object().contains(std::string(kPerson)));

  ASSERT_EQ(del(id).status, 204);
  auto gone = callTool("get_document", fmt::format(R"({{"id":"{}"}})", id));
  ASSERT_FALSE(gone);
  // The refusal has to arrive as an api::Error and not just as text, or its status couldn't be
  // checked.
  auto* e = gone.error().As<api::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 404);
}

TEST_F(ToolsTest, SearchDocuments) {
  // More documents than the default limit, so the 20 found below show that the limit was applied.
  for (int i = 0; i < 25; i++) readyDoc(fmt::format("d{}.pdf", i), "quarterly report");
  auto got = callTool("search_documents", R"({"query":"quarter"})");
  ASSERT_TRUE(got) << got.error().Text();
  auto docs = boost::json::parse(*got).at("documents").as_array();
  EXPECT_EQ(docs.size(), 20u);
  // These documents were never analysed, so there is no type to label, and the excerpt comes from
  // the body.
  EXPECT_TRUE(docs[0].at("type_label").is_null());
  EXPECT_EQ(docs[0].at("excerpt").as_string(), "quarterly report");
  struct Case {
    std::string args;
    // Whether the call should succeed. The cases sit on both sides of each bound: 100 and 101
    // characters for the query, 50 and 51 for the limit. A limit of 0 is accepted.
    bool ok;
  } cases[] = {
      {fmt::format(R"({{"query":"{}"}})", std::string(100, 'q')), true},
      {fmt::format(R"({{"query":"{}"}})", std::string(101, 'q')), false},
      {R"({"query":"quarter","limit":50})", true},
      {R"({"query":"quarter","limit":51})", false},
      {R"({"query":"quarter","limit":0})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(callTool("search_documents", c.args)), c.ok) << c.args;
  // Takes the 101-character query again to check the wording, so the order of the cases matters
  // here.
  auto refused = callTool("search_documents", cases[1].args);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("query must be at most 100 characters"), std::string::npos)
      << refused.error().Text();
}

}  // namespace
}  // namespace velmo::documents::testing
