/*
 * Checks that a new cover photo replaces a project's cover and releases the upload used before.
 * The fixture puts an uploads service over the test's database and folder, joins it to a cover
 * store and hands that to the project store. The test then sends photos through the handler and
 * compares the answers with the rows left in the database.
 */
#include <gtest/gtest.h>

#include "covers/covers.hpp"
#include "images/images.hpp"
#include "projects/fixture_test.hpp"
#include "uploads/uploads.hpp"

namespace velmo::projects {
namespace {

using testing::Answer;
using testing::ProjectsTest;

std::string jpeg(int w, int h) {
  images::RGBA img(w, h);
  std::fill(img.pix.begin(), img.pix.end(), std::uint8_t(200));
  return *images::EncodeJPEG(img, 85);
}

class CoversTest : public ProjectsTest {
 protected:
  void SetUp() override {
    ProjectsTest::SetUp();
    auto s = uploads::Service::New(ctx_, db_.get(), dir_.path());
    ASSERT_TRUE(s) << s.error().Text();
    // The cover store points to the service and the project store to the cover store, so the
    // fixture owns both for the length of a test.
    uploads_ = std::move(*s);
    covers_.Uploads = uploads_.get();
    store_.Covers = &covers_;
  }
  Answer photo(const std::string& id, std::string bytes) {
    auto r = api::testing::MakeRequest("PUT", "/api/v1/projects/" + id + "/cover_photo", std::move(bytes), "image/jpeg");
    // The photo's url in the answer is expected to start with this origin.
    r.ctx = api::WithOrigin(ctx_, "https://velmo.test");
    api::testing::Recorder w;
    handlers_.PutProjectCoverPhoto(w, r, id);
    return Answer{w.status, w.body, w.h};
  }

  std::unique_ptr<uploads::Service> uploads_;
  covers::Store covers_;
};

TEST_F(CoversTest, PhotoReplacesTheCoverAndReleasesTheOldOne) {
  std::string id = create(R"({"name":"Roof","cover":{"kind":"color","color":"teal","position":20}})");
  auto a = photo(id, jpeg(64, 32));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(has(a.body, R"("kind":"photo")")) << a.body;
  // The colour cover stood at 20; the photo does not take that position over but starts at 50.
  EXPECT_TRUE(has(a.body, R"("position":50)"));
  EXPECT_TRUE(has(a.body, R"("url":"https://velmo.test/files/)"));
  EXPECT_TRUE(has(a.body, R"("width":64)"));
  std::string first = one<std::string>("SELECT cover ->> '$.photo.upload_id' FROM projects WHERE id = ?", id);
  EXPECT_EQ(count("SELECT count(*) FROM uploads WHERE id = ? AND used_at IS NOT NULL", first), 1);
  // Kind photo without a new upload keeps the stored photo.
  EXPECT_TRUE(has(update(id, R"({"cover":{"kind":"photo","position":10}})").body, R"("position":10)"));
  ASSERT_EQ(photo(id, jpeg(32, 32)).status, 200);
  // The second photo has taken the first one's place, so the first upload's row must be gone.
  EXPECT_EQ(count("SELECT count(*) FROM uploads WHERE id = ?", first), 0);
  // Changes of the cover leave no event on the project.
  EXPECT_EQ(count("SELECT count(*) FROM project_events"), 0);
  auto refused = photo(id, "");
  EXPECT_EQ(refused.status, 422) << refused.body;
}

}  // namespace
}  // namespace velmo::projects
