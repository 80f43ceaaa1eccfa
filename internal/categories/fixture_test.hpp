// The categories store and its handlers over the stores' test database, with
// the notes' hooks played by test callbacks over a table of their own.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/store_test.hpp"
#include "categories/internal.hpp"
#include "categories/handlers.hpp"

namespace velmo::categories::testing {

using api::testing::Answer;
using api::testing::kStart;

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program's migrations.
inline std::vector<db::Migration> Migrations() {
  auto ms = db::Migrations();
  EXPECT_TRUE(ms) << ms.error().Text();
  return ms ? std::move(*ms) : std::vector<db::Migration>{};
}

class CategoriesTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The store's tests start from no categories at all.
    ASSERT_TRUE(exec("DELETE FROM categories"));
    ASSERT_TRUE(exec("CREATE TABLE test_notes (id TEXT PRIMARY KEY, category_id TEXT, deleted_at INTEGER, "
                     "updated_at INTEGER NOT NULL) STRICT"));
    store_.DB = db_.get();
    // What the notes store answers: any note, deleted ones too, holds it;
    // removal clears it from them all.
    store_.Hooks.InUse = [](const db::Tx& tx, const std::string& id) -> Result<bool> {
      bool used = false;
      TRY(tx.QueryRow("SELECT EXISTS (SELECT 1 FROM test_notes WHERE category_id = ?)", id).Scan(used));
      return used;
    };
    store_.Hooks.Deleting.Add([](const db::Tx& tx, const std::string& id) -> Status {
      TRY(tx.Exec("UPDATE test_notes SET category_id = NULL, updated_at = ? WHERE category_id = ?", tx.Now(), id));
      return {};
    });
    handlers_.S = &store_;
    server_.categories = &handlers_;
  }

  Answer post(const std::string& json) {
    return call("POST", "/api/v1/categories", json, [&](auto& w, auto& r) { handlers_.CreateCategory(w, r, {}); });
  }
  // Creates a category through the API and returns its id.
  std::string create(const std::string& json) {
    auto a = post(json);
    EXPECT_EQ(a.status, 201) << json << " -> " << a.body;
    return member(a.body, "id");
  }
  Answer patch(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/categories/" + id, json,
                [&](auto& w, auto& r) { handlers_.UpdateCategory(w, r, id); });
  }
  Answer del(const std::string& id, const std::string& query = "") {
    return bound("DELETE", "/api/v1/categories/" + id + query, "", &api::ServerInterfaceWrapper::DeleteCategory,
                 {{"id", id}});
  }

  // A note of the test hooks' table.
  void note(std::string_view id, std::string_view category, bool deleted = false) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO test_notes (id, category_id, deleted_at, updated_at) VALUES "
                                 "('{}', '{}', {}, 0)",
                                 id, category, deleted ? "1" : "NULL")));
  }
  // Runs f in a read transaction that must succeed.
  template <class F>
  void read(F f) {
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
    ASSERT_TRUE(st) << st.error().Text();
  }

  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::categories::testing
