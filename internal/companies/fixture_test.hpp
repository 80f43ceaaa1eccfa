// A migrated database with a fake clock, the companies store and its
// handlers, and helpers to call the handlers as the router would.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/recorder_test.hpp"
#include "clock/clock.hpp"
#include "companies/companies.hpp"
#include "db/db.hpp"
#include "testutil/testutil.hpp"

namespace velmo::companies::testing {

// 2027-03-10 12:00:00 UTC.
inline constexpr std::int64_t kStart = 1804680000000;

struct Answer {
  int status = 0;
  std::string body;
  http::Header header;
};

class CompaniesTest : public ::testing::Test {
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
    return Answer{w.status, w.body, w.h};
  }
  Answer rename(const std::string& id, const std::string& body) {
    return call("PATCH", "/api/v1/companies/" + id, body, [&](auto& w, auto& r) { handlers_.RenameCompany(w, r, id); });
  }
  Answer list(const std::string& query) {
    return call("GET", "/api/v1/companies" + query, "", [&](auto& w, auto& r) { handlers_.ListCompanies(w, r); });
  }

  // Makes (or finds) a company as a position would.
  std::string company(std::string_view name) {
    std::string id;
    auto st = db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      id = TRY(ForName(tx, name));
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
  std::int64_t count(const std::string& table) { return one<std::int64_t>("SELECT count(*) FROM " + table); }
  std::int64_t tombstones(const std::string& id) {
    return one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'company' AND record_id = ?", id);
  }
  Status exec(const std::string& sql) {
    return db_->Write(ctx_, [&](db::Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
  }
  template <class F>
  Status write(F f) {
    return db_->Write(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
  }
  template <class F>
  Status read(F f) {
    return db_->Read(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
  }
  void advance(std::int64_t ms) { clock_->Advance(std::chrono::milliseconds(ms)); }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<clock::Fake> clock_;
  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::companies::testing
