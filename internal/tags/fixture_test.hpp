// A migrated database with a fake clock, the tags store and its handlers,
// and helpers to call the handlers as the router would.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/recorder_test.hpp"
#include "clock/clock.hpp"
#include "db/db.hpp"
#include "tags/tags.hpp"
#include "testutil/testutil.hpp"

namespace velmo::tags::testing {

// 2027-03-10 12:00:00 UTC.
inline constexpr std::int64_t kStart = 1804680000000;

struct Answer {
  int status = 0;
  std::string body;
};

class TagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    clock_ = std::make_shared<clock::Fake>(db::Time(kStart));
    db_->SetClock(clock_);
    auto st = db_->Migrate(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
    store_.DB = db_.get();
    handlers_.S = &store_;
  }

  template <class F>
  Answer call(std::string method, std::string target, std::string body, F handler) {
    auto r = api::testing::MakeRequest(std::move(method), std::move(target), std::move(body));
    r.ctx = ctx_;
    api::testing::Recorder w;
    handler(w, r);
    return Answer{w.status, w.body};
  }

  // Runs f in a write transaction and answers its status.
  template <class F>
  Status write(F f) {
    return db_->Write(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
  }
  Status exec(const std::string& sql) {
    return write([&](db::Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
  }
  // Creates (or finds) the tag with this name and answers its id.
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
  std::string tag(const std::string& name) {
    std::string id;
    auto st = write([&](db::Tx& tx) -> Status {
      id = TRY(ForNames(tx, {name})).front();
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return id;
  }

  template <class T>
  T one(const std::string& sql, const std::string& arg = {}) {
    T v{};
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      if (arg.empty()) return tx.QueryRow(sql).Scan(v);
      return tx.QueryRow(sql, arg).Scan(v);
    });
    EXPECT_TRUE(st) << st.error().Text();
    return v;
  }
  std::int64_t tombstones(const std::string& id) {
    return one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'tag' AND record_id = ?", id);
  }
  void advance(std::int64_t ms) { clock_->Advance(std::chrono::milliseconds(ms)); }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<clock::Fake> clock_;
  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::tags::testing
