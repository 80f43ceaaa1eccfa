// A migrated database with a fake clock, the categories store with the
// notes' hooks played by test callbacks over a table of their own, and
// helpers to call the handlers as the router would.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "api/recorder_test.hpp"
#include "categories/internal.hpp"
#include "clock/clock.hpp"
#include "db/db.hpp"
#include "testutil/testutil.hpp"

namespace velmo::categories::testing {

// 2027-03-10 12:00:00 UTC.
inline constexpr std::int64_t kStart = 1804680000000;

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

struct Answer {
  int status = 0;
  std::string body;
  http::Header header;
};

class CategoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    clock_ = std::make_shared<clock::Fake>(db::Time(kStart));
    db_->SetClock(clock_);
    migrations_ = Migrations();
    auto st = db_->Migrate(ctx_, migrations_);
    ASSERT_TRUE(st) << st.error().Text();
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
    store_.Hooks.Deleting.push_back([](const db::Tx& tx, const std::string& id) -> Status {
      TRY(tx.Exec("UPDATE test_notes SET category_id = NULL, updated_at = ? WHERE category_id = ?", tx.Now(), id));
      return {};
    });
    handlers_.S = &store_;
  }

  template <class F>
  Answer call(std::string method, std::string target, std::string body, F handler) {
    auto r = api::testing::MakeRequest(std::move(method), std::move(target), std::move(body));
    r.ctx = ctx_;
    api::testing::Recorder w;
    handler(w, r);
    return Answer{w.status, w.body, w.h};
  }
  Answer post(const std::string& json) {
    return call("POST", "/api/v1/categories", json, [&](auto& w, auto& r) { handlers_.CreateCategory(w, r); });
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
    return call("DELETE", "/api/v1/categories/" + id + query, "",
                [&](auto& w, auto& r) { handlers_.DeleteCategory(w, r, id); });
  }

  // The text of a string member of the answer's data object.
  static std::string member(const std::string& body, const std::string& name) {
    std::string key = "\"" + name + "\":\"";
    auto at = body.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return body.substr(at, body.find('"', at) - at);
  }

  template <class T>
  T one(const std::string& sql, const std::string& arg = {}) {
    T v{};
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      if (arg.empty()) return tx.QueryRow(sql).Scan(v);
      return tx.QueryRow(sql, arg).Scan(v);
    });
    EXPECT_TRUE(st) << sql << ": " << st.error().Text();
    return v;
  }
  Status exec(const std::string& sql) {
    return db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
  }
  // A note of the test hooks' table.
  void note(std::string_view id, std::string_view category, bool deleted = false) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO test_notes (id, category_id, deleted_at, updated_at) VALUES "
                                 "('{}', '{}', {}, 0)",
                                 id, category, deleted ? "1" : "NULL")));
  }
  // Runs f in a read transaction.
  template <class F>
  void read(F f) {
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
    ASSERT_TRUE(st) << st.error().Text();
  }
  void advance(std::int64_t ms) { clock_->Advance(std::chrono::milliseconds(ms)); }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<clock::Fake> clock_;
  std::vector<db::Migration> migrations_;
  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::categories::testing
