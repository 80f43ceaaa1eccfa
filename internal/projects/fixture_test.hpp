// A migrated database with a fake clock, the projects store and its
// handlers, and helpers to call the handlers as the router would.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/recorder_test.hpp"
#include "clock/clock.hpp"
#include "db/db.hpp"
#include "projects/internal.hpp"
#include "testutil/testutil.hpp"

namespace velmo::projects::testing {

// 2027-03-10 12:00:00 UTC.
inline constexpr std::int64_t kStart = 1804680000000;

struct Answer {
  int status = 0;
  std::string body;
  http::Header header;
};

class ProjectsTest : public ::testing::Test {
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
    store_.Pick = [](int) { return 0; };
    handlers_.S = &store_;
  }

  template <class F>
  Answer call(std::string method, std::string target, std::string body, F handler) {
    auto r = api::testing::MakeRequest(std::move(method), std::move(target), std::move(body));
    r.ctx = api::WithOrigin(ctx_, "https://velmo.test");
    api::testing::Recorder w;
    handler(w, r);
    return Answer{w.status, w.body, w.h};
  }

  // Creates a project through the API and returns its id.
  std::string create(const std::string& json) {
    auto a = call("POST", "/api/v1/projects", json, [&](auto& w, auto& r) { handlers_.CreateProject(w, r); });
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  Answer update(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/projects/" + id, json,
                [&](auto& w, auto& r) { handlers_.UpdateProject(w, r, id); });
  }
  Answer get(const std::string& id) {
    return call("GET", "/api/v1/projects/" + id, "", [&](auto& w, auto& r) { handlers_.GetProject(w, r, id); });
  }
  Answer list(const std::string& query) {
    return call("GET", "/api/v1/projects" + query, "", [&](auto& w, auto& r) { handlers_.ListProjects(w, r); });
  }

  // The text of the first string member of that name in the answer.
  static std::string member(const std::string& body, const std::string& name) {
    std::string key = "\"" + name + "\":\"";
    auto at = body.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    return body.substr(at, body.find('"', at) - at);
  }
  static bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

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
  std::int64_t count(const std::string& sql, const std::string& arg = {}) { return one<std::int64_t>(sql, arg); }
  Status exec(const std::string& sql) {
    return db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
  }
  // A row of the people store, as that store would write it.
  void person(std::string_view id, std::string_view name) {
    ASSERT_TRUE(exec(fmt::format("INSERT INTO people (id, name, sort_key, created_at, updated_at) VALUES ('{}', '{}', "
                                 "lower('{}'), 0, 0)",
                                 id, name, name)));
  }
  void trashPerson(std::string_view id, bool deleted) {
    ASSERT_TRUE(exec(fmt::format("UPDATE people SET deleted_at = {} WHERE id = '{}'", deleted ? "1" : "NULL", id)));
  }
  // Adds a member through the API and returns the membership's id.
  std::string addMember(const std::string& project, const std::string& person, const std::string& extra = "") {
    auto a = call("POST", "/api/v1/project_members",
                  fmt::format(R"({{"project_id":"{}","person_id":"{}"{}}})", project, person, extra),
                  [&](auto& w, auto& r) { handlers_.CreateProjectMember(w, r); });
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  std::int64_t tombstones(const std::string& type, const std::string& id) {
    return count(fmt::format("SELECT count(*) FROM deletions WHERE record_type = '{}' AND record_id = ?", type), id);
  }
  // Runs f in a write transaction, as another store's hook would.
  template <class F>
  void hook(F f) {
    auto st = db_->Write(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
    ASSERT_TRUE(st) << st.error().Text();
  }
  void advance(std::int64_t ms) { clock_->Advance(std::chrono::milliseconds(ms)); }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<clock::Fake> clock_;
  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::projects::testing
