#include <gtest/gtest.h>

#include "api/models/projects.gen.hpp"
#include "documents/fixture_test.hpp"
#include "projects/activity.hpp"
#include "tasks/tasks.hpp"

namespace velmo::documents::testing {
namespace {

class TaskLinksTest : public DocumentsTest {
 protected:
  // An unused upload row of that type and size; its signed id.
  std::string upload(const std::string& type, int w = 0, int h = 0) {
    static int n = 0;
    std::string id = fmt::format("01h0000000000000000000u{:03}", ++n);
    std::string size = type == "application/pdf" ? "NULL, NULL" : fmt::format("{}, {}", w, h);
    EXPECT_TRUE(exec(fmt::format("INSERT INTO uploads (id, token, digest, filename, content_type, byte_size, width, "
                                 "height, created_at) VALUES ('{}', '{:032}', randomblob(32), 'Scan 1.{}', '{}', 10, "
                                 "{}, 0)",
                                 id, n, type == "application/pdf" ? "pdf" : "png", type, size)));
    return uploads_->SignedID(id);
  }
  std::vector<std::string> check(const std::vector<std::string>& ids, const std::vector<std::string>& uploads) {
    std::vector<std::string> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      out = TRY(store_.checkTaskDocuments(tx, ids, uploads));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
  void set(const std::optional<std::vector<std::string>>& ids, const std::vector<std::string>& uploads) {
    hook([&](db::Tx& tx) { return store_.setTaskDocuments(tx, std::string(kTask), ids, uploads); });
  }
  std::vector<std::string> taskDocs() {
    std::vector<std::string> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      auto m = TRY(taskDocumentIDs(tx, {std::string(kTask)}));
      out = m[std::string(kTask)];
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    std::sort(out.begin(), out.end());
    return out;
  }
  std::int64_t taskUpdated() { return count("SELECT updated_at FROM tasks WHERE id = ?", std::string(kTask)); }
  void SetUp() override {
    DocumentsTest::SetUp();
    if (HasFatalFailure()) return;
    task(kTask);
  }
};

TEST_F(TaskLinksTest, UploadChecks) {
  struct Case {
    std::string type;
    int w, h;
    std::vector<std::string> want;
  } cases[] = {
      {"image/png", 63, 1000, {"include an image that's too small to be useful; images must be at least 200 \u00d7 200 pixels"}},
      {"image/png", 150, 150, {"include an image that's too small to be useful; images must be at least 200 \u00d7 200 pixels"}},
      {"image/png", 200, 200, {}},
      {"application/pdf", 0, 0, {}},
      {"image/gif", 300, 300, {"include an upload that didn't finish; remove it and try again"}},
  };
  for (const auto& c : cases) EXPECT_EQ(check({}, {upload(c.type, c.w, c.h)}), c.want) << c.type << c.w;
  EXPECT_EQ(check({}, {"not-a-signed-id"}),
            (std::vector<std::string>{"include an upload that didn't finish; remove it and try again"}));
  // A used upload didn't finish either.
  std::string used = upload("application/pdf");
  ASSERT_TRUE(exec("UPDATE uploads SET used_at = 1 WHERE used_at IS NULL"));
  EXPECT_EQ(check({}, {used}).size(), 1u);
}

TEST_F(TaskLinksTest, DocumentChecks) {
  std::string live = pdf("live.pdf"), gone = pdf("gone.pdf");
  ASSERT_EQ(del(gone).status, 204);
  const std::string deleted = "include one that was deleted; remove it and try again";
  EXPECT_TRUE(check({live, live}, {}).empty());
  EXPECT_EQ(check({live, gone}, {}), (std::vector<std::string>{deleted}));
  EXPECT_EQ(check({"nonsense"}, {}), (std::vector<std::string>{deleted}));
  EXPECT_EQ(check({gone}, {"bad", "worse"}),
            (std::vector<std::string>{deleted, "include an upload that didn't finish; remove it and try again"}));
}

TEST_F(TaskLinksTest, SettingDocuments) {
  std::string a = pdf("a.pdf"), b = pdf("b.pdf"), c = pdf("c.pdf");
  set(std::vector<std::string>{a, b}, {});
  EXPECT_EQ(taskDocs(), (std::vector<std::string>{std::min(a, b), std::max(a, b)}));
  advance(1000);
  set(std::vector<std::string>{a, b, c}, {});
  EXPECT_EQ(taskDocs().size(), 3u);
  EXPECT_EQ(count("SELECT updated_at FROM documents WHERE id = ?", c), kStart + 1000);
  EXPECT_EQ(count("SELECT updated_at FROM documents WHERE id = ?", a), kStart);
  EXPECT_EQ(taskUpdated(), kStart + 1000);

  // Nothing changes: the task is not touched.
  advance(1000);
  set(std::vector<std::string>{a, b, c}, {});
  EXPECT_EQ(taskUpdated(), kStart + 1000);

  // Uploads only: the links stay, one new document per distinct upload.
  std::string u = upload("image/png", 400, 300);
  set(std::nullopt, {u, u});
  auto docs = taskDocs();
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE kind = 'image' AND name = 'Scan 1' AND folder_id IS NULL"), 1);
  EXPECT_EQ(taskUpdated(), kStart + 2000);

  // An empty list removes every link.
  set(std::vector<std::string>{}, {});
  EXPECT_TRUE(taskDocs().empty());
  EXPECT_EQ(count("SELECT count(*) FROM document_links WHERE task_id IS NOT NULL"), 0);
}

TEST_F(TaskLinksTest, TasksOfADocumentAndLinkedDocumentsLeaveWhenDeleted) {
  std::string a = pdf("a.pdf");
  set(std::vector<std::string>{a}, {});
  std::vector<std::string> tasksOf;
  auto read = [&] {
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      tasksOf = TRY(documentTaskIDs(tx, a));
      return {};
    });
    EXPECT_TRUE(st);
  };
  read();
  EXPECT_EQ(tasksOf, (std::vector<std::string>{std::string(kTask)}));
  ASSERT_EQ(del(a).status, 204);
  read();
  EXPECT_TRUE(tasksOf.empty());
  EXPECT_TRUE(taskDocs().empty());
}

class ActivityTest : public DocumentsTest {
 protected:
  static constexpr std::string_view kProject = "01h000000000000000000000j1";
  void SetUp() override {
    DocumentsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(exec(fmt::format("INSERT INTO projects (id, name, name_key, sort_key, status, created_at, updated_at) "
                                 "VALUES ('{}', 'P', 'p', 'p', 'active', 0, 0)",
                                 kProject)));
  }
  std::string linked(const std::string& file) {
    std::string id = pdf(file);
    auto a = link(fmt::format(R"({{"document_id":"{}","project_id":"{}"}})", id, kProject));
    EXPECT_EQ(a.status, 201) << a.body;
    return id;
  }
  std::vector<std::string> feed(std::optional<projects::Mark> after = {}, int limit = 10) {
    std::vector<std::string> out;
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      for (const auto& e : TRY(store_.ProjectActivity(tx, std::string(kProject), after, limit))) {
        EXPECT_EQ(e.Item.kind, api::ProjectActivityKind::Document);
        EXPECT_EQ(e.Item.document->id, e.Mark.ID);
        out.push_back(e.Mark.ID);
      }
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }
};

TEST_F(ActivityTest, FeedAndCursor) {
  std::string first = linked("first.pdf");
  advance(1000);
  std::string x = linked("x.pdf"), y = linked("y.pdf");
  std::string lo = std::min(x, y), hi = std::max(x, y);
  EXPECT_EQ(feed(), (std::vector<std::string>{hi, lo, first}));
  EXPECT_EQ(feed(std::nullopt, 1), (std::vector<std::string>{hi}));
  // After a mark of this rank at T with id X: earlier links, and those at T below X.
  EXPECT_EQ(feed(projects::Mark{kStart + 1000, 3, hi}), (std::vector<std::string>{lo, first}));
  // A mark of a later rank at T: only links before T; an earlier rank: at or before T.
  EXPECT_EQ(feed(projects::Mark{kStart + 1000, 4, "z"}), (std::vector<std::string>{first}));
  EXPECT_EQ(feed(projects::Mark{kStart + 1000, 1, "0"}), (std::vector<std::string>{hi, lo, first}));

  ASSERT_EQ(del(x).status, 204);
  ASSERT_TRUE(exec(fmt::format("UPDATE document_links SET target_hidden = 1 WHERE document_id = '{}'", first)));
  EXPECT_EQ(feed(), (std::vector<std::string>{y}));
  std::map<std::string, std::int64_t> latest;
  auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
    latest = TRY(store_.ProjectActivityLatest(tx));
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(latest, (std::map<std::string, std::int64_t>{{std::string(kProject), kStart + 1000}}));
  advance(1000);
  ASSERT_EQ(restoreDoc(x).status, 200);
  EXPECT_EQ(feed(), (std::vector<std::string>{hi, lo}));
}

}  // namespace
}  // namespace velmo::documents::testing
