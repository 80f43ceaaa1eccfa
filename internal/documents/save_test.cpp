/*
 * Tests saving and listing documents, from the small helpers up to whole requests. The plain tests
 * call the name, sentence and date helpers directly; the fixture tests send JSON through the API,
 * then check both the answer and the rows in the database. Time moves only where a test calls
 * advance, so updated_at can be compared to the millisecond count. Several tests build on state
 * left by their own earlier steps, so the order of the steps within a test matters.
 */
#include <gtest/gtest.h>

#include "documents/fixture_test.hpp"

namespace velmo::documents::testing {
namespace {

// Covers one extension removed in any case, an unknown one kept, blanks squeezed, and a name with
// nothing left. The last case shows that the extension goes before the cut to 200 characters.
TEST(NameFromFilename, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Scan 2024.PDF", "Scan 2024"}, {"photo.gif", "photo.gif"},   {".pdf", "Untitled"},
      {"  a   b .jpeg", "a b"},       {"x.webp.png", "x.webp"},     {"Tax.Jpg", "Tax"},
      {std::string(250, 'a') + ".pdf", std::string(200, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(NameFromFilename(c.in), c.want) << c.in;
}

// The comma before "and" appears only from three items on.
TEST(Sentence, Joins) {
  EXPECT_EQ(sentence({"a"}), "a");
  EXPECT_EQ(sentence({"a", "b"}), "a and b");
  EXPECT_EQ(sentence({"a", "b", "c"}), "a, b, and c");
}

// A leap day passes only in a leap year; year 0 and a month without its leading zero are refused.
TEST(IsDate, Cases) {
  EXPECT_TRUE(isDate("2024-02-29"));
  EXPECT_FALSE(isDate("2023-02-29"));
  EXPECT_FALSE(isDate("0000-01-01"));
  EXPECT_FALSE(isDate("2024-2-29"));
}

// A create without a name takes it from the file, and the answer already holds the empty link
// lists, the reading status and a date nobody set.
TEST_F(DocumentsTest, CreateNamesFromFileAndRendersFile) {
  auto a = upload({{"file", "Scan 2024.PDF", PDFBytes()}});
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = member(a.body, "id");
  EXPECT_EQ(a.header.Get("Location"), "https://velmo.test/api/v1/documents/" + id);
  EXPECT_EQ(member(a.body, "name"), "Scan 2024");
  EXPECT_EQ(member(a.body, "url"), "https://velmo.test/api/v1/documents/" + id + "/file");
  EXPECT_TRUE(has(a.body, R"("thumbnail_url":null)")) << a.body;
  EXPECT_TRUE(has(a.body, R"("note_ids":[],"person_ids":[],"project_ids":[])")) << a.body;
  EXPECT_TRUE(has(a.body, R"("status":"reading")")) << a.body;
  EXPECT_TRUE(has(a.body, R"("dated_on":"2027-03-10")")) << a.body;
  // The lower-case word finds "Scan 2024", so the search entry was written along with the
  // document.
  EXPECT_EQ(count("SELECT count(*) FROM documents_fts WHERE documents_fts MATCH 'scan'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM uploads WHERE used_at IS NOT NULL"), 1);
  // Without engines no job is queued.
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
}

// The empty name would fail as blank too, but badFields returns before plan gets to the name, so
// "blank" must not appear.
TEST_F(DocumentsTest, ShapeErrorsComeAloneInOneSentence) {
  std::string id = pdf();
  auto a = update(id, R"({"folder_id":"nope","note_ids":"x","name":""})");
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(has(a.body, "Folder and Note ids must be an id and an array of ids.")) << a.body;
  EXPECT_FALSE(has(a.body, "blank")) << a.body;
}

// The cases run in order against one document. The last one clears the date that the fifth set,
// and so expects the original date back with dated_on_set false.
TEST_F(DocumentsTest, UpdateRules) {
  note(kNote);
  // This note exists but must count as missing: linking it is expected to fail with "include ones
  // that don't exist".
  note(kNote2, true);
  std::string id = pdf();
  // Among the cases, a 200-character name with blanks around it passes because length is counted
  // after squeezing, an id with capitals is refused, and a note sent twice is linked once.
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {"{}", 400, "document is missing or invalid."},
      {R"({"document":{}})", 400, "document is missing or invalid."},
      {R"({"name":")" + std::string(201, 'x') + R"("})", 422, "is too long (maximum is 200 characters)"},
      {R"({"name":"  )" + std::string(200, 'x') + R"(  "})", 200, std::string(200, 'x')},
      {R"({"dated_on":" 2024-02-29 "})", 200, R"("dated_on":"2024-02-29","dated_on_set":true)"},
      {R"({"dated_on":"2023-02-29"})", 422, "Dated on isn't a date."},
      {R"({"dated_on":5})", 422, "Dated on isn't a date."},
      {R"({"note_ids":["01H000000000000000000000N1"]})", 422, "Note ids must be ids."},
      {R"({"note_ids":[")" + std::string(kNote2) + R"("]})", 422, "include ones that don't exist: " + std::string(kNote2)},
      {R"({"folder_id":")" + std::string(kMissing) + R"("})", 422, "Folder doesn't exist."},
      {R"({"note_ids":[")" + std::string(kNote) + R"(",")" + std::string(kNote) + R"("]})", 200,
       R"("note_ids":[")" + std::string(kNote) + R"("])"},
      {R"({"dated_on":""})", 200, R"("dated_on":"2027-03-10","dated_on_set":false)"},
  };
  for (const auto& c : cases) {
    auto a = update(id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_TRUE(has(a.body, c.want)) << c.body << " " << a.body;
  }
}

// Sending the current values again must not move updated_at, while removing a link must, even
// though no column of the document changes.
TEST_F(DocumentsTest, UnchangedPatchKeepsUpdatedAt) {
  note(kNote);
  std::string id = pdf();
  ASSERT_EQ(update(id, R"({"name":"A","note_ids":[")" + std::string(kNote) + R"("]})").status, 200);
  auto before = count("SELECT updated_at FROM documents WHERE id = ?", id);
  advance(5000);
  // The null folder is sent on purpose: the document has none, so it counts as unchanged.
  ASSERT_EQ(update(id, R"({"name":"A","folder_id":null,"note_ids":[")" + std::string(kNote) + R"("]})").status, 200);
  EXPECT_EQ(count("SELECT updated_at FROM documents WHERE id = ?", id), before);
  advance(5000);
  ASSERT_EQ(update(id, R"({"note_ids":null})").status, 200);
  // Both advances show here, 5000 and 5000, because the patch between them wrote nothing.
  EXPECT_EQ(count("SELECT updated_at FROM documents WHERE id = ?", id), before + 10000);
  EXPECT_EQ(count("SELECT count(*) FROM document_links"), 0);
}

// A trashed note's link is hidden, not deleted. Clearing the list while it is hidden must leave
// the row, so that restoring the note brings the link back.
TEST_F(DocumentsTest, NullListKeepsHiddenLinks) {
  note(kNote);
  std::string id = pdf();
  ASSERT_EQ(update(id, R"({"note_ids":[")" + std::string(kNote) + R"("]})").status, 200);
  // The note's row changes before NoteTrashed is called. The same call serves for the restore
  // below, where deleted_at is NULL again.
  hook([&](db::Tx& tx) -> Status {
    TRY(tx.Exec("UPDATE notes SET deleted_at = 1 WHERE id = ?", kNote));
    return store_.NoteTrashed(tx, std::string(kNote));
  });
  auto a = get(id);
  EXPECT_TRUE(has(a.body, R"("note_ids":[])")) << a.body;
  ASSERT_EQ(update(id, R"({"note_ids":null})").status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM document_links WHERE target_hidden = 1"), 1);
  // The id is kept to prove later that the old link came back, not a new one with the same target.
  std::string linkID = one<std::string>("SELECT id FROM document_links");
  hook([&](db::Tx& tx) -> Status {
    TRY(tx.Exec("UPDATE notes SET deleted_at = NULL WHERE id = ?", kNote));
    return store_.NoteTrashed(tx, std::string(kNote));
  });
  a = get(id);
  EXPECT_TRUE(has(a.body, R"("id":")" + linkID + R"(","note_id":")" + std::string(kNote))) << a.body;
}

// A task's updated_at must move both when a document is linked to it and when it is unlinked.
TEST_F(DocumentsTest, TaskLinksTouchTheTask) {
  task(kTask);
  std::string id = pdf();
  advance(1000);
  ASSERT_EQ(update(id, R"({"task_ids":[")" + std::string(kTask) + R"("]})").status, 200);
  EXPECT_EQ(count("SELECT updated_at FROM tasks WHERE id = ?", std::string(kTask)), kStart + 1000);
  // Without this second step in time, the touch on unlinking couldn't be told from the one on
  // linking.
  advance(1000);
  ASSERT_EQ(update(id, R"({"task_ids":[]})").status, 200);
  EXPECT_EQ(count("SELECT updated_at FROM tasks WHERE id = ?", std::string(kTask)), kStart + 2000);
}

// An attachment can't be moved alone, but follows when its email moves.
TEST_F(DocumentsTest, AttachmentsFollowTheirEmail) {
  std::string f1 = newFolder("One");
  std::string email = pdf("mail.pdf"), att = pdf("att.pdf");
  // Two uploaded PDFs are turned into an email and its attachment by direct SQL, which is enough
  // because update goes by kind and email_id.
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET kind = 'email' WHERE id = '{}'", email)));
  ASSERT_TRUE(exec(fmt::format("UPDATE documents SET email_id = '{}' WHERE id = '{}'", email, att)));
  auto a = update(att, R"({"folder_id":")" + f1 + R"("})");
  EXPECT_EQ(a.status, 422);
  EXPECT_TRUE(has(a.body, "an email's attachment stays with its email")) << a.body;
  ASSERT_EQ(update(email, R"({"folder_id":")" + f1 + R"("})").status, 200);
  EXPECT_EQ(one<std::string>("SELECT folder_id FROM documents WHERE id = ?", att), f1);
}

// Folder Two lies inside One, with a in One, b in Two and c in no folder. So One alone lists a,
// One with subfolders lists a and b, and unsorted lists c.
TEST_F(DocumentsTest, ListFilters) {
  std::string f1 = newFolder("One"), f2 = newFolder("Two", f1);
  std::string a = pdf("a.pdf"), b = pdf("b.pdf"), c = pdf("c.pdf");
  ASSERT_EQ(update(a, R"({"folder_id":")" + f1 + R"("})").status, 200);
  ASSERT_EQ(update(b, R"({"folder_id":")" + f2 + R"("})").status, 200);
  // The note and project filters are sent in both orders and must give the same message, so the
  // wording doesn't depend on the order of the query.
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"", 200, {a, b, c}, ""},
      {"?folder_id=" + f1, 200, {a}, ""},
      {"?folder_id=" + f1 + "&include_subfolders=true", 200, {a, b}, ""},
      {"?folder_id=" + f1 + "&include_subfolders=false", 200, {a}, ""},
      {"?unsorted=true", 200, {c}, ""},
      {"?unsorted=true&include_attachments=true", 400, {}, "unsorted can't be combined with other filters."},
      {"?include_subfolders=false", 400, {}, "include_subfolders needs folder_id."},
      {"?note_id=" + std::string(kNote) + "&project_id=" + std::string(kNote), 400, {},
       "project_id can't be combined with note_id."},
      {"?project_id=" + std::string(kNote) + "&note_id=" + std::string(kNote), 400, {},
       "project_id can't be combined with note_id."},
      {"?email_id=" + std::string(kNote) + "&include_attachments=true", 400, {},
       "include_attachments can't be combined with email_id."},
  };
  for (const auto& cs : cases) {
    auto ans = list(cs.query);
    EXPECT_EQ(ans.status, cs.status) << cs.query << " " << ans.body;
    if (!cs.error.empty()) {
      EXPECT_TRUE(has(ans.body, cs.error)) << cs.query << " " << ans.body;
    }
    // Each search starts where the last id was found, so the wanted ids must also appear in the
    // given order.
    std::size_t at = 0;
    for (const auto& id : cs.want) {
      auto found = ans.body.find("\"id\":\"" + id + "\"", at);
      EXPECT_NE(found, std::string::npos) << cs.query << " wants " << id << ": " << ans.body;
      if (found != std::string::npos) at = found;
    }
    // Documents that weren't wanted must be absent; otherwise a filter that is ignored would still
    // pass the search above.
    if (cs.status == 200)
      for (const auto& id : {a, b, c}) {
        if (std::find(cs.want.begin(), cs.want.end(), id) == cs.want.end()) {
          EXPECT_FALSE(has(ans.body, "\"id\":\"" + id + "\"")) << cs.query << " lists " << id;
        }
      }
  }
  // A cursor of one folder's list is refused by another's.
  auto page = list("?folder_id=" + f1 + "&include_subfolders=true&limit=1");
  // Two documents match and the limit is 1, so there has to be a next page and with it a cursor.
  std::string cursor = member(page.body, "next_cursor");
  ASSERT_FALSE(cursor.empty()) << page.body;
  auto other = list("?folder_id=" + f2 + "&cursor=" + cursor);
  EXPECT_EQ(other.status, 400);
  EXPECT_TRUE(has(other.body, "belongs to a different listing")) << other.body;
}

}  // namespace
}  // namespace velmo::documents::testing

namespace velmo::documents::testing {
namespace {

// Add goes through the same naming and checks as a create, and SetFirstPage then supplies the page
// picture, which it accepts only once.
TEST_F(DocumentsTest, SeedingAddsAPDFAndItsFirstPage) {
  note(kNote);
  std::string folder = newFolder("Home");
  std::map<std::string, std::vector<std::string>> links{{"note_ids", {std::string(kNote)}}};
  auto id = store_.Add(ctx_, "", "Roof quote.pdf", folder, PDFBytes("seed"), links);
  ASSERT_TRUE(id) << id.error().Text();
  auto a = get(*id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(has(a.body, R"("name":"Roof quote")")) << a.body;
  EXPECT_TRUE(has(a.body, folder)) << a.body;
  EXPECT_EQ(count("SELECT count(*) FROM document_links WHERE note_id IS NOT NULL"), 1);
  // What a create refuses, seeding refuses too, and leaves nothing.
  auto bad = store_.Add(ctx_, "", "x.pdf", std::string(kMissing), "not a pdf", {});
  // The content is no PDF either, yet the missing folder must still be named in the error.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(has(bad.error().Text(), "Folder doesn't exist")) << bad.error().Text();
  // Only the first document is there, so the refused one left no row behind.
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);

  advance(1000);
  auto st = store_.SetFirstPage(ctx_, *id, JPEGBytes(200, 280));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(count("SELECT page_thumbnail FROM uploads"), 1);
  // Setting the first page moves the document's updated_at, by exactly the 1000 advanced.
  EXPECT_EQ(count("SELECT updated_at - created_at FROM documents"), 1000);
  st = store_.SetFirstPage(ctx_, *id, JPEGBytes(200, 280));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "documents: its first page was set already");
  // Counts the regular files left under tmp after both calls, so the refused second picture must
  // not leave one behind either.
  std::size_t temporary = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "tmp")) temporary += e.is_regular_file();
  EXPECT_EQ(temporary, 0u);
}

}  // namespace
}  // namespace velmo::documents::testing
