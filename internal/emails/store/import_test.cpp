/*
 * Drives the e-mail import and the body page end to end: a test builds a raw message, sends it
 * through the handlers, and checks the JSON answer together with the rows and files left behind.
 * The fixture supplies the store, the request helpers and the direct queries. Tests start from an
 * empty store, so they can compare absolute counts; within one test the imports add up, and
 * messages sharing a Message-ID count as the same one. Hooks and the renderer are swapped in the
 * store to observe order and failure, and one test runs the handler on a second thread to cancel
 * it midway.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "emails/store/fixture_test.hpp"
#include "notebody/internal.hpp"

namespace velmo::emailstore::testing {
namespace {

namespace json = boost::json;

class ImportTest : public EmailsTest {};

TEST_F(ImportTest, AnEmailWithAPDFAndAWordFile) {
  // The note has to exist before the import can link to it.
  note(kNote);
  auto eml = Mail("Invoice March", "Please find the invoice attached.",
                  {PDF("invoice.pdf"), {"notes.docx", "application/msword", "PK\x03\x04 word"}});
  auto a = import(eml, "Invoice.EML", {{"note_ids[]", "", std::string(kNote)}});
  ASSERT_EQ(a.status, 201) << a.body;
  auto d = data(a.body);
  EXPECT_FALSE(d.at("duplicate").as_bool());
  auto email = d.at("email").as_object();
  EXPECT_EQ(str(email.at("kind")), "email");
  EXPECT_EQ(str(email.at("name")), "Invoice March");
  EXPECT_EQ(str(email.at("file").at("filename")), "Invoice.EML");
  // The type is that of a stored message, whatever the upload was called; the file name keeps its
  // capitals.
  EXPECT_EQ(str(email.at("file").at("content_type")), "message/rfc822");
  EXPECT_EQ(email.at("note_ids").as_array().size(), 1u);
  auto docs = d.at("documents").as_array();
  ASSERT_EQ(docs.size(), 1u);
  std::string pdfID = str(docs[0].at("id"));
  EXPECT_EQ(str(docs[0].at("kind")), "pdf");
  EXPECT_EQ(str(docs[0].at("name")), "invoice");
  EXPECT_EQ(str(docs[0].at("email_id")), str(email.at("id")));
  // The form's note went to the e-mail alone. The PDF is tied to it by email_id and has no links
  // of its own.
  EXPECT_TRUE(docs[0].at("note_ids").as_array().empty());
  EXPECT_TRUE(docs[0].at("email").is_null());
  // from_email is for PDFs whose message was not kept. Here the e-mail document itself holds those
  // facts.
  EXPECT_TRUE(docs[0].at("from_email").is_null());

  auto details = email.at("email").as_object();
  EXPECT_EQ(str(details.at("subject")), "Invoice March");
  EXPECT_EQ(str(details.at("from").at("address")), "ann@example.com");
  EXPECT_EQ(str(details.at("from").at("name")), "Ann Lee");
  EXPECT_EQ(str(details.at("to").at(0).at("address")), "bob@example.com");
  EXPECT_TRUE(details.at("cc").as_array().empty());
  // The message is dated 09:07 +0100, which is 08:07 in UTC. The stored text checked below keeps
  // the sender's own time.
  EXPECT_EQ(str(details.at("sent_at")), "2024-03-05T08:07:00.000Z");
  EXPECT_FALSE(details.at("has_html").as_bool());
  EXPECT_EQ(str(details.at("body_url")),
            "https://velmo.test/api/v1/documents/" + str(email.at("id")) + "/email_body");
  auto atts = details.at("attachments").as_array();
  // Both attachments are listed in the message's order, though only the PDF became a document.
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(str(atts[0].at("status")), "saved");
  EXPECT_EQ(str(atts[0].at("document_id")), pdfID);
  EXPECT_EQ(str(atts[1].at("filename")), "notes.docx");
  EXPECT_EQ(str(atts[1].at("status")), "not_saved");
  EXPECT_TRUE(atts[1].at("document_id").is_null());

  // The e-mail's text is searchable at once; the PDF's waits for its job.
  std::string id = str(email.at("id"));
  EXPECT_EQ(one<std::string>("SELECT status FROM document_texts WHERE document_id = ?", id), "ready");
  auto text = one<std::string>("SELECT body FROM document_texts WHERE document_id = ?", id);
  EXPECT_NE(text.find("From: Ann Lee <ann@example.com>\nTo: Bob <bob@example.com>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Date: Tuesday 5 March 2024 09:07 +0100"), std::string::npos) << text;
  // One entry, the e-mail's: the PDF is a document already but has no text to index yet.
  EXPECT_EQ(count("SELECT count(*) FROM documents_content_fts"), 1);
}

TEST_F(ImportTest, TheSameMessageTwiceAddsOnlyTheNewLinks) {
  note(kNote);
  note(kNote2);
  auto eml = Mail("Quote", "The quote.", {PDF("quote.pdf")});
  auto first = import(eml, "a.eml", {{"note_ids[]", "", std::string(kNote)}});
  ASSERT_EQ(first.status, 201) << first.body;
  // Moves the clock, so that a timestamp rewritten by the next import would differ from the first.
  advance(1000);
  auto second = import(eml, "b.eml", {{"note_ids[]", "", std::string(kNote2)}});
  ASSERT_EQ(second.status, 200) << second.body;
  auto a = data(first.body), b = data(second.body);
  EXPECT_TRUE(b.at("duplicate").as_bool());
  EXPECT_EQ(str(a.at("email").at("id")), str(b.at("email").at("id")));
  EXPECT_EQ(str(a.at("documents").at(0).at("id")), str(b.at("documents").at(0).at("id")));
  // One note from each import: the second adds its own and leaves the first in place.
  EXPECT_EQ(b.at("email").at("note_ids").as_array().size(), 2u);
  // The e-mail and its PDF, from the first import alone. The second stored neither rows nor files,
  // though it came under another file name.
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM uploads"), 2);

  // Sending the same links again changes nothing.
  std::int64_t stamp = count("SELECT updated_at FROM documents WHERE kind = 'email'");
  advance(1000);
  // This note was linked by the first import, so nothing is left to add and the document isn't
  // touched.
  ASSERT_EQ(import(eml, "c.eml", {{"note_ids[]", "", std::string(kNote)}}).status, 200);
  EXPECT_EQ(count("SELECT updated_at FROM documents WHERE kind = 'email'"), stamp);

  // Without a Message-ID every import is new; so is one whose earlier import is in the trash.
  auto bare = Mail("Quote", "The quote.", {}, "");
  ASSERT_EQ(import(bare).status, 201);
  ASSERT_EQ(import(bare).status, 201);
  // The first import's e-mail and the two bare ones.
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE kind = 'email'"), 3);
  ASSERT_EQ(del(str(a.at("email").at("id"))).status, 204);
  // Only the e-mail has a row with the Message-ID, and the lookup skips deleted documents, so the
  // message is imported afresh.
  EXPECT_EQ(import(eml).status, 201);
}

TEST_F(ImportTest, NamesAndFileNames) {
  // `name` is the document's name, made from the subject; `stored` is the file name kept for the
  // upload. Reply prefixes alone count as no subject, runs of spaces shrink to one, and 300
  // letters are cut to 200. A file name without an .eml ending is replaced by the document's name
  // plus .eml.
  struct Case {
    std::string subject, filename, name, stored;
  } cases[] = {
      {"", "x.eml", "(No subject)", "x.eml"},
      {"Re: Fwd:", "x.eml", "(No subject)", "x.eml"},
      {"  Lunch   on  Friday ", "message.txt", "Lunch on Friday", "Lunch on Friday.eml"},
      {std::string(300, 'a'), "Invoice.EML", std::string(200, 'a'), "Invoice.EML"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each message its own Message-ID (<n0@x>, <n1@x> and so on); with a shared
    // one the second import would answer 200.
    auto a = import(Mail(c.subject, "Some words here.", {}, fmt::format("<n{}@x>", n++)), c.filename);
    ASSERT_EQ(a.status, 201) << a.body;
    auto email = data(a.body).at("email").as_object();
    EXPECT_EQ(str(email.at("name")), c.name) << c.subject;
    EXPECT_EQ(str(email.at("file").at("filename")), c.stored) << c.subject;
  }
}

TEST_F(ImportTest, AMessageThatOnlyCarriesAPDF) {
  note(kNote);
  // Neither subject nor text, so the message says nothing beyond its PDF and no e-mail document is
  // made.
  auto a = import(Mail("", "", {PDF("scan.pdf")}), "m.eml", {{"note_ids[]", "", std::string(kNote)}});
  ASSERT_EQ(a.status, 201) << a.body;
  auto d = data(a.body);
  EXPECT_TRUE(d.at("email").is_null());
  auto docs = d.at("documents").as_array();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(str(docs[0].at("name")), "scan");
  EXPECT_TRUE(docs[0].at("email_id").is_null());
  // With no e-mail document to hold it, the form's note is linked to the PDF itself.
  EXPECT_EQ(docs[0].at("note_ids").as_array().size(), 1u);
  auto origin = docs[0].at("from_email").as_object();
  EXPECT_EQ(str(origin.at("from").at("address")), "ann@example.com");
  EXPECT_TRUE(origin.at("subject").is_null());
  EXPECT_EQ(str(origin.at("sent_at")), "2024-03-05T08:07:00.000Z");
  // The .eml isn't stored either: the PDF is the only upload.
  EXPECT_EQ(count("SELECT count(*) FROM uploads WHERE content_type = 'message/rfc822'"), 0);
  // Imported again, it is found through its origin row.
  auto again = import(Mail("", "", {PDF("scan.pdf")}));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(str(data(again.body).at("documents").at(0).at("id")), str(docs[0].at("id")));
}

TEST_F(ImportTest, AttachmentsThatAreNotKept) {
  // (A longer file name never gets here: the reader cuts names to 255 bytes.)
  auto a = import(Mail("Files", "Two files.", {{"fake.pdf", "application/pdf", "not a pdf at all"}, {"sheet.csv", "text/csv", "a,b\n1,2\n"}}));
  ASSERT_EQ(a.status, 201) << a.body;
  auto d = data(a.body);
  EXPECT_TRUE(d.at("documents").as_array().empty());
  auto atts = d.at("email").at("email").at("attachments").as_array();
  ASSERT_EQ(atts.size(), 2u);
  // The first is named and typed as a PDF, but its bytes don't look like one; the second isn't a
  // PDF at all. Neither shows as saved.
  for (const auto& x : atts) EXPECT_EQ(str(x.at("status")), "not_saved");
  // The size of "not a pdf at all": 16 bytes. It is recorded even though the file was not kept.
  EXPECT_EQ(atts[0].at("byte_size").as_int64(), 16);
}

TEST_F(ImportTest, RefusedFiles) {
  // An empty file is caught by its size before parsing; the plain words reach the parser, which
  // finds no e-mail in them.
  struct Case {
    std::string bytes, message;
  } cases[] = {
      {"", "File can't be blank."},
      {"just some words\n", "File isn't an email Velmo can read: export it from your mail app as an .eml file."},
  };
  for (const auto& c : cases) {
    auto a = import(c.bytes);
    EXPECT_EQ(a.status, 422) << c.bytes;
    EXPECT_TRUE(has(a.body, c.message)) << a.body;
  }
  // Both files were refused before the transaction began, so no upload was stored.
  EXPECT_EQ(count("SELECT count(*) FROM uploads"), 0);
  // A message sent as the body itself, not in a form.
  auto r = api::testing::MakeRequest("POST", "/api/v1/email_imports", Mail("Raw", "Words."), "message/rfc822");
  r.ctx = requestContext();
  api::testing::Recorder w;
  mail_.CreateEmailImport(w, r, {});
  EXPECT_EQ(w.status, 415);
  EXPECT_TRUE(has(w.body, "Send the .eml file as multipart/form-data, in a `file` field.")) << w.body;
}

TEST_F(ImportTest, HooksAndTheirOrder) {
  std::vector<std::string> seen;
  // Makes a hook that notes its label and the document's id. The label is copied because the hook
  // outlives this call; `seen` is shared by all three.
  auto record = [&](std::string what) {
    return [&seen, what](const db::Tx&, const std::string& id) -> Status {
      seen.push_back(what + ":" + id);
      return {};
    };
  };
  store_.Hooks.TextReady.Add(record("text"));
  store_.Hooks.AttachmentsRead.Add(record("read"));
  store_.Hooks.Created.Add(record("created"));
  // No PDF engine: the kept PDF will never be read, so the e-mail is complete at once.
  auto a = import(Mail("Hooks", "Words.", {PDF("a.pdf")}));
  ASSERT_EQ(a.status, 201) << a.body;
  auto d = data(a.body);
  std::string mail = str(d.at("email").at("id")), pdf = str(d.at("documents").at(0).at("id"));
  // The text is stored first, then the attachments are settled, and Created comes once everything
  // is written: the e-mail first, its PDF after it.
  EXPECT_EQ(seen, (std::vector<std::string>{"text:" + mail, "read:" + mail, "created:" + mail, "created:" + pdf}));

  // A message with nothing to read stores no text and raises no TextReady.
  seen.clear();
  auto empty = import("Message-ID: <empty@x>\r\nMIME-Version: 1.0\r\n\r\n");
  ASSERT_EQ(empty.status, 201) << empty.body;
  std::string id = str(data(empty.body).at("email").at("id"));
  EXPECT_EQ(one<std::string>("SELECT status FROM document_texts WHERE document_id = ?", id), "no_text");
  // "read" still comes, because a message without PDFs has no attachment left to wait for.
  EXPECT_EQ(seen, (std::vector<std::string>{"read:" + id, "created:" + id}));
}

TEST_F(ImportTest, AFailingHookLeavesNothing) {
  // Created is the last step of an import, so by the time it fails all rows and files have been
  // written and there is something to undo.
  store_.Hooks.Created.Add(
      [](const db::Tx&, const std::string&) -> Status { return Fail(Error::New("hook failed")); });
  auto a = import(Mail("Rollback", "Words.", {PDF("a.pdf")}));
  EXPECT_EQ(a.status, 500) << a.body;
  // The transaction covers every table the import writes to, so a single row left in one of them
  // would mean a partial import.
  for (std::string_view table : {"documents", "uploads", "document_emails", "document_texts", "document_links"})
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", table)), 0) << table;
  // Neither the stored files nor the temporary ones stay behind.
  std::size_t files = 0;
  for (std::string_view sub : {"files", "tmp"})
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / sub))
      files += e.is_regular_file();
  EXPECT_EQ(files, 0u);
}

TEST_F(ImportTest, PartiesMatchTheOnePersonWithTheAddress) {
  named(kPerson, "Ann Lee");
  named(kPerson2, "Bob Ray");
  address(kPerson, "ANN@example.com");
  address(kPerson, "shared@example.com");
  // The same address now belongs to two people, so it can't tell which of them is meant.
  address(kPerson2, "shared@example.com");
  auto eml = "From: Ann <ann@EXAMPLE.com>\r\nTo: shared@example.com, nobody@example.com\r\nSubject: Hi\r\n"
             "Message-ID: <p@x>\r\n\r\nHello there.\r\n";
  auto a = import(eml);
  ASSERT_EQ(a.status, 201) << a.body;
  auto details = data(a.body).at("email").at("email").as_object();
  // The person's address is in other capitals than the sender's, so the match ignores case.
  EXPECT_EQ(str(details.at("from").at("person_id")), kPerson);
  // The shared address is left without a person rather than given to either; the next one belongs
  // to nobody.
  EXPECT_TRUE(details.at("to").at(0).at("person_id").is_null());
  EXPECT_TRUE(details.at("to").at(1).at("person_id").is_null());
  EXPECT_TRUE(details.at("to").at(1).at("name").is_null());
}

// The answer is rendered once the import has committed, on a reader: the
// writer is not held while thousands of parties are matched and written
// out. Every recipient is answered, repeats and case included, in order.
TEST_F(ImportTest, TheAnswerIsRenderedAfterTheImport) {
  named(kPerson, "Ann Lee");
  address(kPerson, "p7@example.com");
  std::vector<bool> onReader;
  // Stands in for the store's renderer: it notes which kind of connection it is called on and then
  // renders as usual, so the answer stays real.
  store_.Emails = [&](const db::Tx& tx, std::string_view origin, const std::vector<std::string>& ids) {
    bool reader = false;
    // query_only is SQLite's per-connection switch against writing; it reads true on a reader and
    // false on the writer.
    EXPECT_TRUE(tx.QueryRow("PRAGMA query_only").Scan(reader));
    onReader.push_back(reader);
    return EmailsJSON(tx, origin, ids);
  };
  std::string to;
  for (int i = 0; i < 3000; ++i) to += (i ? ", " : "") + std::string(i % 2 ? "P" : "p") + std::to_string(i % 1500) + "@example.com";
  auto a = import("From: Ann <ann@example.com>\r\nTo: " + to + "\r\nSubject: All\r\nMessage-ID: <all@x>\r\n\r\nHi.\r\n");
  ASSERT_EQ(a.status, 201) << a.body.substr(0, 300);
  // One entry that is true: the answer was rendered exactly once, and on a reader.
  EXPECT_EQ(onReader, std::vector<bool>{true});
  auto recipients = data(a.body).at("email").at("email").at("to").as_array();
  ASSERT_EQ(recipients.size(), 3000u);
  // 2999 % 1500 is 1499 and 2999 is odd, hence the capital P. The last recipient shows that the
  // list is neither cut nor reordered.
  EXPECT_EQ(str(recipients.at(2999).at("address")), "P1499@example.com");
  EXPECT_EQ(str(recipients.at(7).at("person_id")), kPerson);
  EXPECT_EQ(str(recipients.at(1507).at("person_id")), kPerson);
}

TEST_F(ImportTest, AnAttachmentInTheTrashIsShownRemoved) {
  auto a = import(Mail("Trash", "Words.", {PDF("a.pdf")}));
  ASSERT_EQ(a.status, 201) << a.body;
  auto d = data(a.body);
  std::string mail = str(d.at("email").at("id")), pdf = str(d.at("documents").at(0).at("id"));
  // Fetches the e-mail anew at each call, so it sees the current state of the PDF and not the
  // import's answer.
  auto status = [&] {
    auto att = document(mail).at("email").at("attachments").at(0);
    return std::pair{str(att.at("status")), att.at("document_id").is_null()};
  };
  ASSERT_EQ(del(pdf).status, 204);
  // The attachment stays listed, but its document id is withheld while the PDF is in the trash.
  // Restoring the PDF brings both back.
  EXPECT_EQ(status(), (std::pair<std::string, bool>{"removed", true}));
  ASSERT_EQ(restoreDoc(pdf).status, 200);
  EXPECT_EQ(status(), (std::pair<std::string, bool>{"saved", false}));
}

TEST_F(ImportTest, TheBodyPage) {
  // Holds a remote image, which the page's policy governs, and a script, which must never reach
  // the page.
  auto html = "From: a@x\r\nSubject: Page\r\nMessage-ID: <h@x>\r\nMIME-Version: 1.0\r\n"
              "Content-Type: text/html; charset=utf-8\r\n\r\n"
              "<p>Hello <img src=\"https://tracker.example/p.gif\"><script>alert(1)</script></p>\r\n";
  auto a = import(html);
  ASSERT_EQ(a.status, 201) << a.body;
  auto email = data(a.body).at("email").as_object();
  std::string id = str(email.at("id"));
  EXPECT_TRUE(email.at("email").at("has_html").as_bool());
  EXPECT_TRUE(email.at("email").at("remote_images").as_bool());

  // The closing semicolon matters: "img-src data:;" can't match the wider policy, which goes on
  // after "data:". Without the parameter, images default to off.
  struct Case {
    std::string images, policy;
  } cases[] = {
      {"", "img-src data:;"},
      {"true", "img-src data: https: http:;"},
  };
  for (const auto& c : cases) {
    auto page = body(id, c.images);
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
    auto csp = page.header.Get("Content-Security-Policy");
    EXPECT_NE(csp.find(c.policy), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'self'; sandbox allow-popups"), std::string::npos) << csp;
    EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(page.header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_TRUE(has(page.body, "Hello"));
    // The script is gone from the page itself, so the policy header isn't the only thing that
    // stops it.
    EXPECT_FALSE(has(page.body, "<script"));
  }

  // A plain-text e-mail has the text page; a PDF, an unknown id and a deleted e-mail have none.
  auto plain = import(Mail("Plain", "Just <b>text</b>.", {PDF("p.pdf")}, "<plain@x>"));
  ASSERT_EQ(plain.status, 201) << plain.body;
  auto pd = data(plain.body);
  auto page = body(str(pd.at("email").at("id")));
  EXPECT_EQ(page.status, 200);
  // Plain text is escaped, so tags typed by the sender show as characters and don't act as markup.
  EXPECT_TRUE(has(page.body, "Just &lt;b&gt;text&lt;/b&gt;.")) << page.body;
  // The PDF exists but isn't an e-mail, and the body page is served for that kind alone.
  EXPECT_EQ(body(str(pd.at("documents").at(0).at("id"))).status, 404);
  EXPECT_EQ(body(std::string(documents::testing::kMissing)).status, 404);
  ASSERT_EQ(del(id).status, 204);
  EXPECT_EQ(body(id).status, 404);
}


// Reserves the full size at once, as the results run to tens of megabytes.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Ends with the blank line that closes the headers, so the caller appends the body directly. There
// is no Message-ID, so no case can pass for a repeat of another.
std::string hostileHead(std::string_view type) {
  return "From: a@x.com\r\nSubject: hostile\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
}

// Broken and oversized messages through the whole import: each is kept as
// the reader reads it or refused with a 4xx, and a refusal leaves nothing.
TEST_F(ImportTest, HostileMessagesImportOrAreRefused) {
  const std::string pdf64 = "JVBERi0xLjQKJSBhCjEgMCBvYmo8PD4+ZW5kb2JqCnRyYWlsZXI8PD4+CiUlRU9GCg==\r\n";
  // Each round opens part b(i), which declares b(i+1) as its own boundary, and puts its closing
  // line in front of `close`. The innermost text sits under b1000, and the closings then run from
  // b999 back to b0.
  std::string deep = hostileHead("multipart/mixed; boundary=b0"), close;
  for (int i = 0; i < 1000; ++i) {
    deep += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i + 1) + "\r\n\r\n";
    close = "\r\n--b" + std::to_string(i) + "--" + close;
  }
  deep += "--b1000\r\nContent-Type: text/plain\r\n\r\ndeep text\r\n--b1000--" + close + "\r\n";
  std::string wide = hostileHead("multipart/mixed; boundary=p");
  for (int i = 0; i < 10000; ++i)
    wide += "--p\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + pdf64;
  wide += "--p--\r\n";
  // The first case's body alone is 50 * 1024 * 1024 bytes, so its headers push it over the limit.
  // The 1 MB subject is expected to be cut to 998 characters, shown by the line break right after
  // them. The messages with a NUL are built with an explicit length, because a plain literal would
  // end at the NUL.
  struct Case {
    std::string name, raw;
    int status;
    std::size_t kept = 0;  // PDF documents made beside the e-mail
    std::string text = "";     // a part of the e-mail's stored text
  } cases[] = {
      {"over 50 MB", hostileHead("text/plain") + repeat("x", 52428800), 422},
      {"10,000 PDF parts", wide, 201, 499, "hostile"},
      {"multiparts 1,000 deep", deep, 201, 0, "Subject: hostile"},
      {"1 MB header line", "From: a@x.com\r\nSubject: " + repeat("x", 1 << 20) + "\r\n\r\nbody\r\n", 201, 0,
       "Subject: " + repeat("x", 998) + "\n"},
      {"invalid base64",
       hostileHead("multipart/mixed; boundary=z") +
           "--z\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nQUJ\r\n"
           "--z\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!A\r\n--z--\r\n",
       201, 0, "hostile"},
      {"unknown charset", hostileHead("text/plain; charset=x-no-such-set") + "caf\xE9 ok \xC3\xA9\r\n", 201, 0,
       "caf ok \xC3\xA9"},
      {"NUL in a header value", std::string("From: a@x.com\r\nSubject: a\0b\r\n\r\nbody\r\n", 38), 201, 0,
       "Subject: a b"},
      {"NUL in a header name", std::string("From: a@x.com\r\nX\0Y: b\r\n\r\nbody\r\n", 32), 422},
      {"a boundary that never closes",
       hostileHead("multipart/mixed; boundary=z") + "--z\r\nContent-Type: text/plain\r\n\r\nfirst\r\n" +
           "--z\r\nContent-Type: application/pdf; name=tail.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + pdf64,
       201, 1, "first"},
  };
  for (const auto& c : cases) {
    // The cases share one database and add up, so a refusal is measured against the counts just
    // before it.
    auto documentsBefore = count("SELECT count(*) FROM documents"), uploadsBefore = count("SELECT count(*) FROM uploads");
    auto a = import(c.raw);
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.body.substr(0, 300);
    std::size_t temporary = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "tmp"))
      temporary += e.is_regular_file();
    // Holds for accepted and refused messages alike: the uploaded file and the spooled PDFs must
    // both be gone from tmp.
    EXPECT_EQ(temporary, 0u) << c.name;
    if (c.status != 201) {
      EXPECT_EQ(count("SELECT count(*) FROM documents"), documentsBefore) << c.name;
      EXPECT_EQ(count("SELECT count(*) FROM uploads"), uploadsBefore) << c.name;
      continue;
    }
    auto d = data(a.body);
    EXPECT_EQ(d.at("documents").as_array().size(), c.kept) << c.name;
    // A message that says nothing beyond its PDFs keeps only them.
    if (d.at("email").is_null()) {
      // An answer without an e-mail must hold at least one PDF, or the message would have been
      // lost.
      EXPECT_GT(c.kept, 0u) << c.name;
      continue;
    }
    std::string mail = str(d.at("email").at("id"));
    auto body = one<std::string>("SELECT body FROM document_texts WHERE document_id = ?", mail);
    // The case's text is looked for as a part, since the stored body also holds header lines such
    // as the subject.
    EXPECT_NE(body.find(c.text), std::string::npos) << c.name << ": " << body.substr(0, 200);
  }
}

// A client that leaves while its body page is cleaned (once the HTML's
// parse has mapped its first memory) ends the cleaning: the page is
// answered 499, without a body. A cleaning that ends before the client
// leaves shows nothing, and is tried again with twice the HTML.
TEST_F(ImportTest, TheBodyPageOfAClientGoneIsNotMade) {
  const std::string paragraph = "<p>" + repeat("Words of a long letter, and more of them. ", 5) + "</p>\r\n";
  // Five tries at most, from 10,000 to 160,000 paragraphs. A paragraph is 219 bytes, so the
  // largest message is about 35 MB and still under the import's limit.
  for (std::size_t n = 10'000, tries = 0;; n *= 2, ++tries) {
    ASSERT_LT(tries, 5) << "every cleaning ended before its client left";
    auto a = import("From: a@x\r\nSubject: Long\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                    repeat(paragraph, n));
    ASSERT_EQ(a.status, 201) << a.body.substr(0, 300);
    std::string id = str(data(a.body).at("email").at("id"));
    auto r = api::testing::MakeRequest("GET", "/api/v1/documents/" + id + "/email_body", "");
    // Calling `leave` cancels the context the handler was given, as a client's departure would.
    auto [ctx, leave] = WithCancel(requestContext());
    r.ctx = ctx;
    api::testing::Recorder w;
    // Atomic because the serving thread sets it while this one polls it. It also ends the wait
    // below when the page is finished first.
    std::atomic<bool> done{false};
    std::thread serving([&] {
      mail_.GetDocumentEmailBody(w, r, id, {});
      done = true;
    });
    while (!done && notebody::arenasMapped() == 0) std::this_thread::yield();
    leave();
    // The recorder is written by the other thread, so it may be read only after this join.
    serving.join();
    // The page was finished before the client left, which proves nothing; the loop doubles the
    // HTML and tries again.
    if (w.status == 200) continue;
    EXPECT_EQ(w.status, 499);
    EXPECT_EQ(w.body, "");
    break;
  }
}

}  // namespace
}  // namespace velmo::emailstore::testing
