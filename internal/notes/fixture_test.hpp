// The notes store and its handlers over the stores' test database, with the
// tags, categories and upload stores they work with, and the Saved hooks
// the store ran.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/store_test.hpp"
#include "categories/categories.hpp"
#include "notes/handlers.hpp"
#include "notes/internal.hpp"
#include "tags/tags.hpp"
#include "uploads/uploads.hpp"

namespace velmo::notes::testing {

using api::testing::Answer;
using api::testing::ClassedBolds;
using api::testing::kStart;
using api::testing::Reopening;
using api::testing::Repeat;

class NotesTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto up = uploads::Service::New(ctx_, db_.get(), dir_ / "data");
    ASSERT_TRUE(up) << up.error().Text();
    uploads_ = std::move(*up);
    tags_.DB = db_.get();
    categories_.DB = db_.get();
    store_.DB = db_.get();
    store_.Tags = &tags_;
    store_.Uploads = uploads_.get();
    store_.FollowTags(tags_.Hooks);
    store_.FollowCategories(categories_.Hooks);
    store_.Hooks.Saved.Add([this](const db::Tx&, const Saved& s) -> Status {
      saved_.push_back(s);
      return {};
    });
    handlers_.S = &store_;
    server_.notes = &handlers_;
  }

  // Creates a note through the API and returns its id.
  std::string create(const std::string& json) {
    auto a = post(json);
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  Answer post(const std::string& json) {
    return call("POST", "/api/v1/notes", json, [&](auto& w, auto& r) { handlers_.CreateNote(w, r, {}); });
  }
  Answer update(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/notes/" + id, json, [&](auto& w, auto& r) { handlers_.UpdateNote(w, r, id); });
  }
  Answer get(const std::string& id) {
    return call("GET", "/api/v1/notes/" + id, "", [&](auto& w, auto& r) { handlers_.GetNote(w, r, id); });
  }
  Answer del(const std::string& id) {
    return call("DELETE", "/api/v1/notes/" + id, "", [&](auto& w, auto& r) { handlers_.DeleteNote(w, r, id); });
  }
  Answer list(const std::string& query) {
    return bound("GET", "/api/v1/notes" + query, "", &api::ServerInterfaceWrapper::ListNotes);
  }

  // Rows of the people, projects and uploads stores, as they would write them.
  void person(std::string_view id, std::string_view name, std::string_view aliases = "[]") {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO people (id, name, sort_key, aliases, created_at, updated_at) VALUES "
                                 "('{}', '{}', lower('{}'), '{}', 0, 0)",
                                 id, name, name, aliases)));
  }
  void project(std::string_view id, std::string_view name) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO projects (id, name, name_key, sort_key, created_at, updated_at) VALUES "
                                 "('{}', '{}', lower('{}'), lower('{}'), 0, 0)",
                                 id, name, name, name)));
  }
  // An image upload; its signed id.
  std::string upload(std::string_view id, std::int64_t size = 1000, std::string_view type = "image/png",
                     bool used = false) {
    std::string token(32, 'a');
    std::copy(id.begin(), id.end(), token.begin());
    std::string digest = std::string(32, 'x');
    EXPECT_TRUE(exec(fmt::format("INSERT INTO uploads (id, token, digest, filename, content_type, byte_size, width, "
                                 "height, used_at, created_at) VALUES ('{}', '{}', randomblob(32), 'pic.png', '{}', "
                                 "{}, 10, 10, {}, 0)",
                                 id, token, type, size, used ? "1" : "NULL")));
    return uploads_->SignedID(id);
  }

  tags::Store tags_;
  categories::Store categories_;
  std::unique_ptr<uploads::Service> uploads_;
  Store store_;
  Handlers handlers_;
  std::vector<Saved> saved_;
};

// The status of a result whose value the test does not need.
template <class T>
Status done(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// Record ids for the tests: a fixed prefix and the given tail.
inline std::string ID(std::string_view tail) {
  std::string id = "01hzzzzzzzzzzzzzzzzzzzzzzz";
  std::copy(tail.begin(), tail.end(), id.end() - long(tail.size()));
  return id;
}

}  // namespace velmo::notes::testing
