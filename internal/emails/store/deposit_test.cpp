/*
 * Hands made-up files and messages to AddDeposited, AddDepositedEmail and ImportForwarded and
 * checks the outcome through hooks, SQL counts and the JSON that the document endpoint returns.
 * The tests lean on the order inside those methods: the lookup by id comes before any check of the
 * name or the bytes. A known id therefore succeeds whatever else is passed, and a test that
 * expects a refusal needs an id that was never stored. Refused items leave no row, so their ids
 * can be used again.
 */
#include <gtest/gtest.h>

#include "emails/emails.hpp"
#include "emails/store/fixture_test.hpp"
#include "valid/valid.hpp"

namespace velmo::emailstore::testing {
namespace {

constexpr std::string_view kDeposit = "01h00000000000000000000d01";
constexpr std::string_view kDeposit2 = "01h00000000000000000000d02";
constexpr std::string_view kProject = "01h000000000000000000000j1";

class DepositTest : public EmailsTest {
 protected:
  // A valid deposit that tests alter one field at a time. Its time lies 5000 ms before the
  // fixture's start, so it can be told from the time the row is made.
  Deposited pdfDeposit(std::string_view id = kDeposit) {
    Deposited d;
    d.ID = std::string(id);
    d.Filename = "Scan 2024.pdf";
    d.File = documents::testing::PDFBytes("deposit");
    d.Source = "Scanner";
    d.At = db::Time(documents::testing::kStart - 5000);
    return d;
  }
  // Keeps the source and time of pdfDeposit, so the same received_via_api checks hold for e-mails.
  Deposited emailDeposit(const std::string& eml, std::string_view id = kDeposit) {
    Deposited d = pdfDeposit(id);
    d.Filename = "mail.eml";
    d.File = eml;
    return d;
  }
  // The messages of a validation error by field, or "" when it is none.
  static std::string problem(const Status& st, const std::string& field) {
    if (st) return "";
    auto* v = st.error().As<valid::Error>();
    // Returned as text rather than "", so a comparison fails and shows the real cause.
    if (!v) return "not a validation error: " + st.error().Text();
    auto it = v->Details.find(field);
    // A validation error on another field also gives "", the same as success.
    return it == v->Details.end() ? "" : it->second.front();
  }
  // The name is pasted into the SQL text, so it must not hold a single quote. ASSERT_TRUE needs a
  // function returning void.
  void project(std::string_view id, std::string_view name) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO projects (id, name, name_key, sort_key, created_at, updated_at) VALUES "
                                 "('{}', '{}', lower('{}'), lower('{}'), 0, 0)",
                                 id, name, name, name)));
  }
};

TEST_F(DepositTest, ADepositIsAddedOnce) {
  std::vector<std::string> created;
  // The hook runs inside the write transaction, after the insert. One entry after two calls shows
  // that the second call ended at the lookup.
  store_.Hooks.Created.Add([&](const db::Tx&, const std::string& id) -> Status {
    created.push_back(id);
    return {};
  });
  auto d = pdfDeposit();
  ASSERT_TRUE(emails_.AddDeposited(ctx_, d)) << "first";
  ASSERT_TRUE(emails_.AddDeposited(ctx_, d)) << "again";
  EXPECT_EQ(created, (std::vector<std::string>{std::string(kDeposit)}));
  auto doc = document(std::string(kDeposit));
  // No name was given, so it comes from the file name without its extension.
  EXPECT_EQ(str(doc.at("name")), "Scan 2024");
  EXPECT_EQ(str(doc.at("received_via_api").at("source")), "Scanner");
  // Deleted and purged, it still counts as seen.
  ASSERT_EQ(del(std::string(kDeposit)).status, 204);
  advance(60'000);
  ASSERT_TRUE(store_.PurgeDue(ctx_));
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
  // The row is gone, so only the record that sync::Seen consults can still know the id. The call
  // succeeds and adds nothing.
  ASSERT_TRUE(emails_.AddDeposited(ctx_, d));
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
}

// The limit covers the extension too: 251 + 4 = 255 characters pass, 252 + 4 = 256 do not. The
// null case gives its length, 7, because a plain literal would end at the null.
TEST_F(DepositTest, FileNames) {
  struct Case {
    std::string filename;
    bool ok;
  } cases[] = {
      {std::string(251, 'a') + ".pdf", true},
      {std::string(252, 'a') + ".pdf", false},
      {"", false},
      {std::string("a\0b.pdf", 7), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh id for each case: once the first is stored, its id would make the later bad names
    // succeed unchecked.
    auto d = pdfDeposit(fmt::format("01h00000000000000000000f{:02}", n++));
    d.Filename = c.filename;
    auto st = emails_.AddDeposited(ctx_, d);
    EXPECT_EQ(problem(st, "file"), c.ok ? "" : "name must be 1 to 255 characters, without a null character")
        << c.filename.size();
    if (!st) {
      EXPECT_TRUE(has(st.error().Text(), "File name must be")) << st.error().Text();
    }
  }
}

TEST_F(DepositTest, FilesItRefuses) {
  struct Case {
    std::string bytes, message;
  } cases[] = {
      {documents::testing::JPEGBytes(100, 100), "is too small to be useful: images must be at least 200 × 200 pixels"},
      {"GIF89a not one we keep", "must be a PDF, or a PNG, JPEG or WebP image"},
  };
  for (const auto& c : cases) {
    // The id can repeat because neither case is stored. The kind is read from the spooled bytes,
    // so the .jpg name does not help the GIF.
    auto d = pdfDeposit();
    d.Filename = "picture.jpg";
    d.File = c.bytes;
    EXPECT_EQ(problem(emails_.AddDeposited(ctx_, d), "file"), c.message);
  }
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 0);
}

// " /bills / POWER/ " loses its outer blanks and slashes, then splits into "bills" and "POWER",
// matched without regard to case. "A/B" finds no top-level "A" and falls back to the whole name.
TEST_F(DepositTest, FoldersByPath) {
  std::string top = newFolder("Bills"), inner = newFolder("Power", top), slashed = newFolder("A/B");
  struct Case {
    std::string path;
    std::optional<std::string> folder;
  } cases[] = {
      {"Bills/Power", inner},
      {" /bills / POWER/ ", inner},
      {"Bills/Water", std::nullopt},
      {"Bills", top},
      {"A/B", slashed},
      {"", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto d = pdfDeposit(fmt::format("01h00000000000000000000g{:02}", n++));
    d.Folder = c.path;
    // An unknown path is no error: the document is stored outside any folder.
    ASSERT_TRUE(emails_.AddDeposited(ctx_, d)) << c.path;
    auto f = document(d.ID).at("folder_id");
    EXPECT_EQ(f.is_null() ? std::nullopt : std::optional<std::string>(str(f)), c.folder) << c.path;
  }
}

TEST_F(DepositTest, LinksDatesAndNames) {
  named(kPerson, "Ann Lee");
  address(kPerson, "ann@example.com");
  project(kProject, "Roof");
  auto d = pdfDeposit();
  // Names that match nobody are skipped without an error, so the match in second place ends up at
  // index 0 of person_ids.
  d.People = {"nobody at all", "ANN@example.com"};
  d.Projects = {"roof", "No such project"};
  d.Name = "Roof quote";
  d.DatedOn = "2024-02-29";
  ASSERT_TRUE(emails_.AddDeposited(ctx_, d));
  auto doc = document(d.ID);
  EXPECT_EQ(str(doc.at("name")), "Roof quote");
  EXPECT_EQ(str(doc.at("person_ids").at(0)), kPerson);
  EXPECT_EQ(str(doc.at("project_ids").at(0)), kProject);
  EXPECT_EQ(str(doc.at("dated_on")), "2024-02-29");
  EXPECT_TRUE(doc.at("dated_on_set").as_bool());

  // Needs its own id, since the first is already stored. February 2024 has 29 days, so the 30th
  // fails isDate and is reported instead of dropped.
  auto bad = pdfDeposit(kDeposit2);
  bad.DatedOn = "2024-02-30";
  EXPECT_EQ(problem(emails_.AddDeposited(ctx_, bad), "dated_on"), "isn't a date");
}

TEST_F(DepositTest, DepositedEmails) {
  std::string folder = newFolder("Mail");
  note(kNote);
  auto eml = Mail("Deposited", "Words.", {PDF("a.pdf")});
  // Imported before through the upload form, into no folder, with a link.
  auto first = import(eml, "m.eml", {{"note_ids[]", "", std::string(kNote)}});
  ASSERT_EQ(first.status, 201) << first.body;
  std::int64_t stamp = count("SELECT updated_at FROM documents WHERE kind = 'email'");
  // Moves the clock so that a write to the earlier e-mail would change its updated_at.
  advance(1000);
  auto d = emailDeposit(eml);
  d.Folder = "Mail";
  ASSERT_TRUE(emails_.AddDepositedEmail(ctx_, d));
  // The e-mail and its PDF from the upload. The deposit's id is new, so it is the Message-ID that
  // stops a second import, and the folder it asked for is not applied.
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE folder_id IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT updated_at FROM documents WHERE kind = 'email'"), stamp);

  // A new message becomes the deposit's document, with its folder and facts.
  auto other = emailDeposit(Mail("Other", "More words.", {PDF("b.pdf")}, "<other@x>"), kDeposit2);
  other.Folder = "mail";
  // Only folder, people and projects are passed on for e-mails; the name comes from the subject.
  other.Name = "ignored";
  ASSERT_TRUE(emails_.AddDepositedEmail(ctx_, other));
  auto doc = document(other.ID);
  EXPECT_EQ(str(doc.at("kind")), "email");
  EXPECT_EQ(str(doc.at("name")), "Other");
  EXPECT_EQ(str(doc.at("folder_id")), folder);
  EXPECT_EQ(str(doc.at("received_via_api").at("source")), "Scanner");
  // The attachment receives the folder and the deposit facts as well, not just the e-mail.
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE email_id = ? AND folder_id IS NOT NULL AND deposited_at IS "
                  "NOT NULL",
                  other.ID),
            1);
  EXPECT_EQ(one<std::string>("SELECT forwarding_id FROM document_emails WHERE document_id = ?", other.ID), other.ID);
  // Handed over again: done.
  ASSERT_TRUE(emails_.AddDepositedEmail(ctx_, other));
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 4);

  // Empty bytes are refused before spooling, the others by the parser; both end in the same
  // message.
  for (std::string bytes : {std::string(), std::string("no headers here")}) {
    auto bad = emailDeposit(bytes, "01h00000000000000000000d09");
    EXPECT_EQ(problem(emails_.AddDepositedEmail(ctx_, bad), "file"), "can't be read as an email");
  }
}

TEST_F(DepositTest, ForwardedEmails) {
  Time at = db::Time(documents::testing::kStart - 60'000);
  auto got = emails_.ImportForwarded(ctx_, Mail("Roof plans", "Words.", {PDF("a.pdf")}), at, "fw-1");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->IDs.size(), 2u);
  EXPECT_FALSE(got->Duplicate);
  std::string mail = got->IDs[0];
  EXPECT_EQ(one<std::string>("SELECT kind FROM documents WHERE id = ?", mail), "email");
  EXPECT_EQ(str(document(mail).at("email").at("forwarded_at")), FormatISO(at));
  // Collected again, even from the trash: the same ids, e-mail first.
  ASSERT_EQ(del(mail).status, 204);
  // The empty message is never looked at: the forwarding id is found first. A document in the
  // trash still has its row, so its id is returned too.
  auto again = emails_.ImportForwarded(ctx_, "", at, "fw-1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(again->Duplicate);
  EXPECT_EQ(again->IDs, got->IDs);

  // Only PDFs: their ids, no e-mail.
  auto pdfs = emails_.ImportForwarded(ctx_, Mail("", "", {PDF("x.pdf"), PDF("y.pdf")}, "<only@x>"), at, "fw-2");
  ASSERT_TRUE(pdfs) << pdfs.error().Text();
  ASSERT_EQ(pdfs->IDs.size(), 2u);
  for (const auto& id : pdfs->IDs) EXPECT_EQ(one<std::string>("SELECT kind FROM documents WHERE id = ?", id), "pdf");

  for (std::string bytes : {std::string(), std::string("no headers here")}) {
    // Here the bare ErrNotAnEmail comes back, where AddDepositedEmail turns it into an error on
    // the file field.
    auto bad = emails_.ImportForwarded(ctx_, bytes, at, "fw-3");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Is(emails::ErrNotAnEmail())) << bad.error().Text();
  }
}

}  // namespace
}  // namespace velmo::emailstore::testing
