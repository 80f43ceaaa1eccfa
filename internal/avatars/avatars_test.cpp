/*
 * Runs avatar changes against a real database and upload store in a temporary folder. The fixture
 * makes one person, NewUpload stores a JPEG and gives its signed id, and Change runs the handler's
 * method in a write transaction. The one test takes that person through set, replace and clear, so
 * its steps depend on their order.
 */
#include "avatars/avatars.hpp"

#include <gtest/gtest.h>

#include "api/context.hpp"
#include "api/recorder_test.hpp"
#include "testutil/testutil.hpp"

namespace velmo::avatars {
namespace {

// A request body read in large pieces.
struct StringBody : api::testing::StringBody {
  explicit StringBody(std::string d) : api::testing::StringBody(std::move(d)) { chunk = 1 << 16; }
};

class AvatarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = std::move(*db::DB::Open(tmp / "velmo.db"));
    ASSERT_TRUE(database->Migrate({}));
    svc = std::move(*uploads::Service::New({}, database.get(), tmp.path()));
    h.Uploads = svc.get();
    h.People.DB = database.get();
    // IF NOT EXISTS lets the fixture work whether or not the migrations already made this table.
    // Ann starts without an avatar, which the test's first step relies on.
    ASSERT_TRUE(database->Write({}, [&](db::Tx& tx) -> Status {
      TRY(tx.Exec("CREATE TABLE IF NOT EXISTS people (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
                  "sort_key TEXT NOT NULL, avatar_upload_id TEXT REFERENCES uploads (id), deleted_at INTEGER, created_at INTEGER NOT NULL, "
                  "updated_at INTEGER NOT NULL) STRICT"));
      TRY(tx.Exec("INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES (?, 'Ann', 'ann', 1, 1)", person));
      return {};
    }));
  }

  // The width makes the images differ: the test asks for 20 and 24 pixels, so its two uploads
  // don't hold the same picture.
  std::string NewUpload(int w) {
    StringBody b(*images::EncodeJPEG(images::RGBA(w, w), 80));
    auto u = svc->Store({}, b, "", 10 << 20, {});
    EXPECT_TRUE(u);
    return svc->SignedID(*u);
  }

  Result<bool> Change(std::optional<std::string> sid) {
    bool changed = false;
    TRY(database->Write({}, [&](db::Tx& tx) -> Status {
      changed = TRY(h.Change(tx, person, sid));
      return {};
    }));
    return changed;
  }

  // Members are destroyed in reverse order: the service goes before the database it was given, and
  // both before their folder.
  testutil::TempDir tmp;
  std::unique_ptr<db::DB> database;
  std::unique_ptr<uploads::Service> svc;
  Handlers h;
  std::string person = "01hzzzzzzzzzzzzzzzzzzzzzzz";
};

TEST_F(AvatarsTest, SetReplaceAndClear) {
  EXPECT_FALSE(*Change(std::nullopt));
  std::string first = NewUpload(20);
  EXPECT_TRUE(*Change(first));
  std::string second = NewUpload(24);
  EXPECT_TRUE(*Change(second));
  ASSERT_TRUE(database->Read(api::WithOrigin({}, "https://h"), [&](db::Tx& tx) -> Status {
    std::int64_t n = 0;
    TRY(tx.QueryRow("SELECT count(*) FROM uploads").Scan(n));
    EXPECT_EQ(n, 1);  // the first upload was released
    std::string ids[] = {person};
    auto avatars = TRY(h.Render(tx, ids));
    EXPECT_TRUE(avatars.at(person).thumb_url.starts_with("https://h/files/"));
    EXPECT_TRUE(avatars.at(person).thumb_url.ends_with("/thumb"));
    auto thumbs = TRY(h.Thumbs(tx, ids));
    EXPECT_EQ(thumbs.at(person), avatars.at(person).thumb_url);
    return {};
  }));
  // The person already holds this upload, so it can't be claimed again, and the failed transaction
  // leaves the avatar as it was.
  auto reused = Change(second);
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().Text(), "validation failed: Avatar isn’t a new upload.");
  EXPECT_TRUE(*Change(std::nullopt));
  EXPECT_FALSE(*Change(std::nullopt));
}

}  // namespace
}  // namespace velmo::avatars
