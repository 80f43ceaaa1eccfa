// The tags store and its handlers over the stores' test database, and rows
// for taggings to point at.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/store_test.hpp"
#include "tags/tags.hpp"
#include "tags/handlers.hpp"

namespace velmo::tags::testing {

using api::testing::Answer;
using api::testing::kStart;

class TagsTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    store_.DB = db_.get();
    handlers_.S = &store_;
    server_.tags = &handlers_;
  }

  // A note row, as the notes store writes one, for taggings to point at.
  std::string note() {
    std::string id;
    auto st = write([&](db::Tx& tx) -> Status {
      id = tx.NewID();
      TRY(tx.Exec("INSERT INTO notes (id, title, edited_at, created_at, updated_at) VALUES (?, 'Note', 0, 0, 0)", id));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return id;
  }
  // Creates (or finds) the tag with this name and answers its id.
  std::string tag(const std::string& name) {
    std::string id;
    auto st = write([&](db::Tx& tx) -> Status {
      id = TRY(ForNames(tx, {name})).front();
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return id;
  }
  std::int64_t tombstones(const std::string& id) {
    return one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'tag' AND record_id = ?", id);
  }

  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::tags::testing
