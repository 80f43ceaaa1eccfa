// A migrated database with a fake clock, the people and companies stores
// and the people handlers, and helpers to call the handlers as the router
// would.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/recorder_test.hpp"
#include "clock/clock.hpp"
#include "companies/companies.hpp"
#include "db/db.hpp"
#include "people/internal.hpp"
#include "testutil/testutil.hpp"

namespace velmo::people::testing {

// 2027-03-10 12:00:00 UTC.
inline constexpr std::int64_t kStart = 1804680000000;

struct Answer {
  int status = 0;
  std::string body;
  http::Header header;
};

class PeopleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    clock_ = std::make_shared<clock::Fake>(db::Time(kStart));
    db_->SetClock(clock_);
    auto st = db_->Migrate(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
    companies_.DB = db_.get();
    store_.DB = db_.get();
    store_.Companies = &companies_;
    store_.FollowCompanies(companies_.Hooks);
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
    return call("POST", "/api/v1/people", json, [&](auto& w, auto& r) { handlers_.CreatePerson(w, r); });
  }
  // Creates a person through the API and returns its id.
  std::string create(const std::string& json) {
    auto a = post(json);
    EXPECT_EQ(a.status, 201) << json << " -> " << a.body;
    auto loc = a.header.Get("Location");
    return loc.substr(loc.rfind('/') + 1);
  }
  std::string named(const std::string& name) { return create(fmt::format(R"({{"name":"{}"}})", name)); }
  Answer update(const std::string& id, const std::string& json) {
    return call("PATCH", "/api/v1/people/" + id, json, [&](auto& w, auto& r) { handlers_.UpdatePerson(w, r, id); });
  }
  Answer get(const std::string& id) {
    return call("GET", "/api/v1/people/" + id, "", [&](auto& w, auto& r) { handlers_.GetPerson(w, r, id); });
  }
  Answer remove(const std::string& id) {
    return call("DELETE", "/api/v1/people/" + id, "", [&](auto& w, auto& r) { handlers_.DeletePerson(w, r, id); });
  }
  Answer restore(const std::string& id) {
    return call("POST", "/api/v1/people/" + id + "/restore", "",
                [&](auto& w, auto& r) { handlers_.RestorePerson(w, r, id); });
  }
  std::string me(const std::string& name = "Owner") {
    std::string id;
    hook([&](const db::Tx& tx) -> Status {
      id = TRY(CreateMe(tx, name, "Europe/London"));
      return {};
    });
    return id;
  }

  // The text of the first string member of that name in the answer.
  static std::string member(const std::string& body, const std::string& name, std::size_t from = 0) {
    std::string key = "\"" + name + "\":\"";
    auto at = body.find(key, from);
    if (at == std::string::npos) return {};
    at += key.size();
    return body.substr(at, body.find('"', at) - at);
  }
  static bool has(const std::string& body, const std::string& needle) {
    return body.find(needle) != std::string::npos;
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
  std::int64_t count(const std::string& sql, const std::string& arg = {}) { return one<std::int64_t>(sql, arg); }
  Status exec(const std::string& sql) {
    return db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
  }
  // Runs f in a write transaction.
  template <class F>
  void hook(F f) {
    auto st = db_->Write(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Runs f in a read transaction and answers its value.
  template <class F>
  auto read(F f) {
    decltype(f(std::declval<const db::Tx&>())) out = velmo::Fail("not run");
    auto st = db_->Read(ctx_, [&](db::Tx& tx) -> Status {
      out = f(tx);
      return {};
    });
    EXPECT_TRUE(st);
    return out;
  }
  void advance(std::int64_t ms) { clock_->Advance(std::chrono::milliseconds(ms)); }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<clock::Fake> clock_;
  companies::Store companies_;
  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::people::testing
