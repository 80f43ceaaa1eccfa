// A migrated database with a fake clock, the task store and its handlers,
// and helpers to call the handlers as the router would.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/recorder_test.hpp"
#include "clock/clock.hpp"
#include "db/db.hpp"
#include "tasks/internal.hpp"
#include "testutil/testutil.hpp"

namespace velmo::tasks::testing {

// 2027-03-10 12:00:00 UTC.
inline constexpr std::int64_t kStart = 1804680000000;

struct Answer {
  int status = 0;
  std::string body;
  http::Header header;
};

class TasksTest : public ::testing::Test {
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
    store_.Hooks.Events.push_back([this](const db::Tx&, const std::vector<Event>& evs) -> Status {
      events_.insert(events_.end(), evs.begin(), evs.end());
      return {};
    });
  }

  template <class F>
  Answer call(std::string method, std::string target, std::string body, F handler) {
    auto r = api::testing::MakeRequest(std::move(method), std::move(target), std::move(body));
    r.ctx = ctx_;
    api::testing::Recorder w;
    handler(w, r);
    return Answer{w.status, w.body, w.h};
  }

  // Creates a task through the API and returns its id.
  std::string create(const std::string& json) {
    auto a = call("POST", "/api/v1/tasks", json, [&](auto& w, auto& r) { handlers_.CreateTask(w, r); });
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  Answer update(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/tasks/" + id, json, [&](auto& w, auto& r) { handlers_.UpdateTask(w, r, id); });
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
    EXPECT_TRUE(st) << st.error().Text();
    return v;
  }
  Status exec(const std::string& sql) {
    return db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
  }
  // Rows of the people and projects stores, as those stores would write them.
  void person(std::string_view id, std::string_view name) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES ('{}', '{}', "
                                 "lower('{}'), 0, 0)",
                                 id, name, name)));
  }
  void project(std::string_view id, std::string_view name) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO projects (id, name, name_key, sort_key, created_at, updated_at) VALUES "
                                 "('{}', '{}', lower('{}'), lower('{}'), 0, 0)",
                                 id, name, name, name)));
  }
  // Runs f in a write transaction, as another store's hook would.
  template <class F>
  void hook(F f) {
    auto st = db_->Write(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
    ASSERT_TRUE(st) << st.error().Text();
  }
  void advance(std::int64_t ms) { clock_->Advance(std::chrono::milliseconds(ms)); }
  void at(std::int64_t ms) { clock_->Set(db::Time(ms)); }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<clock::Fake> clock_;
  Store store_;
  Handlers handlers_;
  std::vector<Event> events_;
};

}  // namespace velmo::tasks::testing
