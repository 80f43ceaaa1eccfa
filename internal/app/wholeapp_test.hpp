// A fixture for tests of the whole server as `New` builds it over a fresh
// database, with an owner and a full token, its requests sent as the
// token's holder.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/recorder_test.hpp"
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "ratelimit/ratelimit.hpp"
#include "testutil/testutil.hpp"

namespace velmo::app {

// The owner, Ada Lovelace ("ada", password "correct horse", in UTC), with
// a full-access API token: the token.
inline Result<std::string> MakeOwner(db::Tx& tx) {
  auth::Owner o;
  o.Name = "Ada Lovelace";
  o.Username = "ada";
  o.TimeZone = "UTC";
  o.PasswordDigest = auth::HashPassword("correct horse");
  TRY(auth::CreateOwner(tx, o));
  return TRY(auth::CreateToken(tx, "test", "never", "full")).Plain;
}

class WholeApp : public ::testing::Test {
 protected:
  // In development mode, where the mock model provider may be configured.
  explicit WholeApp(bool dev = false) : dev_(dev) {}

  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->Migrate(Context()));
    std::vector<std::string> args{"--data", dir_.path().string(), "--listen", "127.0.0.1:4000"};
    if (dev_) args.push_back("--dev");
    std::ostringstream out;
    auto cfg = config::Parse("run", args, [](std::string_view) { return std::string(); }, out);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg->Origin = "http://localhost:4000";
    auto a = New(Context(), *db_, log::Logger(std::make_shared<log::QueuedOutput>(logs_), log::Format::Json), *cfg);
    ASSERT_TRUE(a) << a.error().Text();
    app_ = std::move(*a);
    app_->Limits->Off();
    auto st = db_->Write(Context(), [&](db::Tx& tx) -> Status {
      token_ = TRY(MakeOwner(tx));
      return {};
    });
    ASSERT_TRUE(st) << st.error().Text();
  }
  void TearDown() override {
    app_.reset();
    ::close(logs_);
  }

  api::testing::Recorder send(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = api::testing::MakeRequest(method, target, body, body.empty() ? "" : "application/json");
    r.host = "localhost:4000";
    r.remote_addr = "127.0.0.1:40000";
    r.ctx = Context::Background();
    r.header.Set("Authorization", "Bearer " + token_);
    api::testing::Recorder w;
    app_->handler(w, r);
    return w;
  }
  std::string create(const std::string& collection, const std::string& body) {
    auto w = send("POST", "/api/v1/" + collection, body);
    EXPECT_TRUE(w.status == 201 || w.status == 200) << collection << ": " << w.status << " " << w.body;
    boost::json::error_code ec;
    auto v = boost::json::parse(w.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("data")) return "";
    return std::string(v.at("data").at("id").as_string());
  }
  const bool dev_;
  testutil::TempDir dir_;
  int logs_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<App> app_;
  std::string token_;
};

}  // namespace velmo::app
