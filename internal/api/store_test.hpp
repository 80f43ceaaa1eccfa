// The ground every store's tests stand on: a migrated database in a
// temporary folder with a fake clock, a way to call handlers as the router
// would, and helpers to read and write the database directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/recorder_test.hpp"
#include "api/router.hpp"
#include "api/routes.gen.hpp"
#include "clock/clock.hpp"
#include "db/db.hpp"
#include "testutil/testutil.hpp"

namespace velmo::api::testing {

// 2027-03-10 12:00:00 UTC.
inline constexpr std::int64_t kStart = 1804680000000;

// `piece` n times over.
inline std::string Repeat(std::string_view piece, int n) {
  std::string s;
  s.reserve(piece.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

// A body that leaves the formatting elements `open` open in its first
// paragraph and goes on for `more` paragraphs, in each of which the tree
// builder reopens them.
inline std::string Reopening(std::string_view open, int more) {
  return "<p>" + std::string(open) + "x" + Repeat("<p>x", more);
}

// n bold elements, each of its own class: c0, c1, ...
inline std::string ClassedBolds(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "<b class=c" + std::to_string(i) + ">";
  return s;
}

// What a handler answered.
struct Answer {
  int status = 0;
  std::string body;
  http::Header header;
};

class StoreTest : public ::testing::Test {
 protected:
  // A fixture's own SetUp calls this first and returns on a fatal failure.
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    clock_ = std::make_shared<clock::Fake>(db::Time(kStart));
    db_->SetClock(clock_);
    auto st = db_->Migrate(ctx_);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // The context a request hands its handler.
  virtual Context requestContext() { return ctx_; }

  template <class F>
  Answer call(std::string method, std::string target, std::string body, F handler) {
    auto r = MakeRequest(std::move(method), std::move(target), std::move(body));
    r.ctx = requestContext();
    Recorder w;
    handler(w, r);
    return Answer{w.status, w.body, w.h};
  }

  // Calls an operation through its binder from the route table (a member of
  // ServerInterfaceWrapper, e.g. &ServerInterfaceWrapper::ListTasks), so
  // that its query and header parameters are bound as the router binds
  // them, on server_, whose groups the fixture points at its handlers.
  using Binder = void (ServerInterfaceWrapper::*)(http::ResponseWriter&, http::Request&) const;
  // `path` gives the values the router would take from the path.
  Answer bound(std::string method, std::string target, std::string body, Binder op,
               const std::vector<std::pair<std::string, std::string>>& path = {}) {
    ServerInterfaceWrapper binders{&server_, {}, ParamErrorAnswer};
    return call(std::move(method), std::move(target), std::move(body), [&](auto& w, auto& r) {
      for (const auto& [name, value] : path) r.SetPathValue(name, value);
      (binders.*op)(w, r);
    });
  }

  // The text of the first string member of that name in the answer, from
  // offset `from` on.
  static std::string member(const std::string& body, const std::string& name, std::size_t from = 0) {
    std::string key = "\"" + name + "\":\"";
    auto at = body.find(key, from);
    if (at == std::string::npos) return {};
    at += key.size();
    return body.substr(at, body.find('"', at) - at);
  }

  // The one value the query answers, with `arg` bound when not empty.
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
    return write([&](db::Tx& tx) -> Status {
      TRY(tx.Exec(sql));
      return {};
    });
  }
  // Runs f in a write transaction and answers its status.
  template <class F>
  Status write(F f) {
    return db_->Write(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
  }
  // Runs f in a write transaction that must succeed, as another store's
  // hook would.
  template <class F>
  void hook(F f) {
    auto st = write(std::move(f));
    ASSERT_TRUE(st) << st.error().Text();
  }

  void advance(std::int64_t ms) { clock_->Advance(std::chrono::milliseconds(ms)); }
  void at(std::int64_t ms) { clock_->Set(db::Time(ms)); }

  testutil::TempDir dir_;
  Context ctx_ = Context::Background();
  std::unique_ptr<db::DB> db_;
  std::shared_ptr<clock::Fake> clock_;
  Server server_;
};

}  // namespace velmo::api::testing
