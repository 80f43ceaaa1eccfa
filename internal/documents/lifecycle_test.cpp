#include <gtest/gtest.h>

#include <filesystem>

#include "documents/fixture_test.hpp"

namespace velmo::documents::testing {
namespace {

class LifecycleTest : public DocumentsTest {
 protected:
  // An e-mail with two PDF attachments, as the import would leave them.
  void email(std::string& mail, std::string& a1, std::string& a2) {
    mail = pdf("mail.pdf");
    a1 = pdf("a1.pdf");
    a2 = pdf("a2.pdf");
    if (a2 < a1) std::swap(a1, a2);
    ASSERT_TRUE(exec(fmt::format("UPDATE documents SET kind = 'email' WHERE id = '{}'", mail)));
    ASSERT_TRUE(exec(fmt::format("UPDATE documents SET email_id = '{}' WHERE id IN ('{}', '{}')", mail, a1, a2)));
  }
  std::vector<std::string> deletedHooks, restoredHooks;
  void SetUp() override {
    DocumentsTest::SetUp();
    store_.Hooks.Deleted.Add([this](const db::Tx&, const std::string& id) -> Status {
      deletedHooks.push_back(id);
      return {};
    });
    store_.Hooks.Restored.Add([this](const db::Tx&, const std::string& id) -> Status {
      restoredHooks.push_back(id);
      return {};
    });
  }
};

TEST_F(LifecycleTest, EmailGoesWithItsAttachments) {
  std::string mail, a1, a2;
  email(mail, a1, a2);
  ASSERT_EQ(del(mail).status, 204);
  EXPECT_EQ(deletedHooks, (std::vector<std::string>{mail, a1, a2}));
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE deleted_with_email = 1"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM deletions WHERE record_type = 'document'"), 3);
  EXPECT_EQ(get(a1).status, 404);
  advance(24'000);
  auto a = restoreDoc(mail);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(restoredHooks, (std::vector<std::string>{mail, a1, a2}));
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE deleted_at IS NULL"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM deletions WHERE record_type = 'document'"), 0);
}

TEST_F(LifecycleTest, AttachmentsRules) {
  std::string mail, a1, a2;
  email(mail, a1, a2);
  ASSERT_EQ(del(a1).status, 204);
  EXPECT_EQ(count("SELECT updated_at FROM documents WHERE id = ?", mail), kStart);
  advance(1000);
  ASSERT_EQ(del(mail).status, 204);
  // The attachment deleted on its own stays; restoring it waits for its e-mail.
  EXPECT_EQ(restoreDoc(a1).status, 404);
  ASSERT_EQ(restoreDoc(mail).status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT deleted_at IS NOT NULL FROM documents WHERE id = ?", a1), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT deleted_at IS NULL FROM documents WHERE id = ?", a2), 1);
  ASSERT_EQ(restoreDoc(a1).status, 200);
  EXPECT_EQ(count("SELECT updated_at FROM documents WHERE id = ?", mail), kStart + 1000);
}

TEST_F(LifecycleTest, UndoWindow) {
  struct Case {
    std::int64_t after;
    int status;
  } cases[] = {{24'000, 200}, {25'000, 200}, {26'000, 404}};
  for (const auto& c : cases) {
    std::string id = pdf();
    ASSERT_EQ(del(id).status, 204);
    advance(c.after);
    EXPECT_EQ(restoreDoc(id).status, c.status) << c.after;
  }
  // Restoring a live document answers it unchanged and still runs the hooks.
  std::string live = pdf();
  restoredHooks.clear();
  EXPECT_EQ(restoreDoc(live).status, 200);
  EXPECT_EQ(restoredHooks, std::vector<std::string>{live});
  EXPECT_EQ(del(std::string(kMissing)).status, 404);
}

TEST_F(LifecycleTest, PurgeRemovesEverythingAttachmentsFirst) {
  std::string mail, a1, a2;
  email(mail, a1, a2);
  std::string keep = pdf("keep.pdf");
  auto digestPath = [&](const std::string& id) {
    uploads::Upload u;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      u = TRY(uploads_->Get(tx, one<std::string>("SELECT upload_id FROM documents WHERE id = ?", id)));
      return {};
    });
    EXPECT_TRUE(st);
    return uploads_->Path(u.Digest, "original");
  };
  auto mailFile = digestPath(mail);
  ASSERT_TRUE(std::filesystem::exists(mailFile));
  ASSERT_EQ(del(mail).status, 204);
  advance(10'000);
  auto n = store_.PurgeDue(ctx_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);  // still restorable
  advance(16'000);
  n = store_.PurgeDue(ctx_);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(count("SELECT count(*) FROM documents"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM uploads"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM documents_fts"), 1);
  EXPECT_FALSE(std::filesystem::exists(mailFile));
  EXPECT_TRUE(std::filesystem::exists(digestPath(keep)));
  EXPECT_EQ(count("SELECT count(*) FROM deletions WHERE record_type = 'document'"), 3);
}

TEST_F(LifecycleTest, TrashedTargetsHideLinks) {
  person(kPerson);
  std::string id = pdf();
  ASSERT_EQ(update(id, R"({"person_ids":[")" + std::string(kPerson) + R"("]})").status, 200);
  advance(1000);
  hook([&](db::Tx& tx) -> Status {
    TRY(tx.Exec("UPDATE people SET deleted_at = 1 WHERE id = ?", kPerson));
    return store_.PersonTrashed(tx, std::string(kPerson));
  });
  EXPECT_EQ(count("SELECT target_hidden FROM document_links"), 1);
  EXPECT_EQ(count("SELECT updated_at FROM documents WHERE id = ?", id), kStart + 1000);
  EXPECT_TRUE(has(get(id).body, R"("person_ids":[])"));
}

TEST_F(DocumentsTest, LinkOperations) {
  note(kNote);
  note(kNote2, true);
  task(kTask);
  std::string id = pdf();
  std::vector<std::string> linked;
  store_.Hooks.PersonLinked.Add(
      [&](const db::Tx&, const std::string&, const std::string& p, const std::string& l) -> Status {
        linked.push_back(p + "/" + l);
        return {};
      });
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"document_id":")" + id + R"(","note_id":")" + std::string(kNote) + R"(","task_id":")" + std::string(kTask) +
           R"("})",
       422, "A link has one note, project, task or person"},
      {R"({"document_id":")" + id + R"(","note_id":null,"task_id":"  "})", 422,
       "A link has one note, project, task or person"},
      {R"({"document_id":")" + id + R"(","person_id":5})", 422, "Person doesn't exist."},
      {R"({"document_id":")" + id + R"(","note_id":")" + std::string(kNote2) + R"("})", 422, "Note doesn't exist."},
      {R"({"document_id":")" + std::string(kMissing) + R"(","note_id":")" + std::string(kNote) + R"("})", 422,
       "Document doesn't exist."},
      {R"({"document_id":")" + id + R"(","task_id":")" + std::string(kTask) + R"("})", 201, R"("task_id":")"},
      {R"({"document_id":")" + id + R"(","task_id":")" + std::string(kTask) + R"("})", 422,
       "is already linked to this document"},
  };
  for (const auto& c : cases) {
    advance(1000);
    auto a = link(c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    EXPECT_TRUE(has(a.body, c.want)) << c.body << " " << a.body;
  }
  std::int64_t now = count("SELECT updated_at FROM documents WHERE id = ?", id);
  EXPECT_EQ(count("SELECT updated_at FROM tasks WHERE id = ?", std::string(kTask)), now);

  person(kPerson);
  auto a = link(R"({"document_link":{"document_id":")" + id + R"(","person_id":")" + std::string(kPerson) + R"("}})");
  ASSERT_EQ(a.status, 201) << a.body;
  std::string linkID = member(a.body, "id");
  EXPECT_EQ(linked, std::vector<std::string>{std::string(kPerson) + "/" + linkID});
  auto gone = call("DELETE", "/api/v1/document_links/" + linkID, "",
                   [&](auto& w, auto& r) { handlers_.DeleteDocumentLink(w, r, linkID); });
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(linked.size(), 1u);
  auto again = call("DELETE", "/api/v1/document_links/" + linkID, "",
                    [&](auto& w, auto& r) { handlers_.DeleteDocumentLink(w, r, linkID); });
  EXPECT_EQ(again.status, 404);
}

}  // namespace
}  // namespace velmo::documents::testing
