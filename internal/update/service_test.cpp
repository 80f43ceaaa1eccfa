/*
 * Drives the system endpoints, the daily check job and the stored update state against a database
 * in a temporary folder and, when it could start, a local release server. A fixture test sends a
 * request through Handlers into the one shared Service, then checks the recorded JSON, the tables
 * by SQL, or both. Tests that set up their own state write it with Save, past the handlers. Where
 * a signed release or its key is needed, the test skips or drops that assertion when the server
 * isn't up.
 */
#include "update/service.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "../../desktop/fakehttp.hpp"
#include "api/context.hpp"
#include "api/recorder_test.hpp"
#include "update/release_test.hpp"

namespace velmo::update {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseServer;

class SystemTest : public ::testing::Test {
 protected:
  // The database must be open and migrated before the service gets its pointer. Without a release
  // server the Env has no key, so the service starts as a build that can't check for updates.
  void SetUp() override {
    auto opened = db::DB::Open(dir_ / "velmo.db");
    ASSERT_TRUE(opened) << opened.error().Text();
    db_ = std::move(*opened);
    ASSERT_TRUE(db_->Migrate({}));
    s_.DB = db_.get();
    s_.BaseURL = srv_.url();
    s_.Platform = "linux-amd64";
    s_.Limits = &limits_;
    s_.SetEnv(Env{"1.3.0", srv_.up ? std::optional(srv_.key) : std::nullopt, false, "", false});
    h_.S = &s_;
  }
  void TearDown() override { (void)db_->Close(); }

  // Takes the handler as a member pointer and calls it directly, with no router in between: the
  // method and target only fill in the request, and op alone decides what runs.
  api::testing::Recorder call(std::string method, std::string target, std::string body,
                              void (Handlers::*op)(http::ResponseWriter&, http::Request&)) {
    auto r = api::testing::MakeRequest(std::move(method), std::move(target), std::move(body));
    // A fixed client address makes repeated calls look like one client's.
    r.ctx = api::WithClientIP({}, "192.0.2.1");
    api::testing::Recorder w;
    (h_.*op)(w, r);
    return w;
  }
  api::testing::Recorder get() { return call("GET", "/api/v1/system", "", &Handlers::GetSystem); }
  api::testing::Recorder patch(std::string body) {
    return call("PATCH", "/api/v1/system", std::move(body), &Handlers::UpdateSystem);
  }
  api::testing::Recorder check() {
    return call("POST", "/api/v1/system/check_for_updates", "", &Handlers::CheckForUpdates);
  }
  // Reads the single integer a query returns, a count or a plain column. Starting from -1 keeps a
  // failed read from passing for a count of 0.
  std::int64_t count(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(db_->Read({}, [&](db::Tx& tx) { return tx.QueryRow(sql).Scan(n); }));
    return n;
  }
  void store(const State& s) {
    ASSERT_TRUE(db_->Write({}, [&](db::Tx& tx) { return Save(tx, s); }));
  }

  // Declared first, so destroyed last: the database file inside it must outlive db_.
  testutil::TempDir dir_;
  ReleaseServer srv_;
  std::unique_ptr<db::DB> db_;
  // Each test gets a new fixture and so a new limiter; checks made in one test don't use up
  // another's allowance.
  ratelimit::Limiter limits_{[] { return SystemNow(); }};
  Service s_;
  Handlers h_;
};

bool has(const api::testing::Recorder& w, std::string_view text) { return w.body.find(text) != std::string::npos; }

TEST_F(SystemTest, ANewInstallShowsTheDefaultsAndWritesNothing) {
  auto w = get();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body.substr(0, 9), "{\"data\":{") << w.body;
  for (auto part : {"\"channel\":\"stable\"", "\"update_checks\":true", "\"checked_at\":null", "\"status\":\"unknown\"",
                    "\"version\":\"1.3.0\"", "\"update_checks_managed_by\":null"})
    EXPECT_TRUE(has(w, part)) << part << " in " << w.body;
  // No row at all means the defaults above were made up for the answer, not saved by reading them.
  EXPECT_EQ(count("SELECT count(*) FROM update_state"), 0);
}

TEST_F(SystemTest, ChangesAreCheckedMemberByMember) {
  struct Case {
    std::string body;
    int status;
    std::string has;
  } cases[] = {
      {"{}", 400, "system is missing or invalid."},
      {R"({"channel":"nightly"})", 422, "\"channel\""},
      {R"({"channel":null})", 422, "is not included in the list"},
      {R"({"update_checks":null})", 422, "must be true or false"},
      {R"({"dismissed_version":"v1.2.3"})", 422, "is not a version like 1.2.3 or 1.2.3-beta.1"},
      {R"({"error_reports":true})", 422, "is always on in a beta release"},  // no error-report service
      {R"({"channel":"beta","update_checks":"yes"})", 422, "must be true or false"},
  };
  for (const auto& c : cases) {
    auto w = patch(c.body);
    EXPECT_EQ(w.status, c.status) << c.body << " " << w.body;
    EXPECT_TRUE(has(w, c.has)) << c.body << " " << w.body;
  }
  // The last case has a valid channel beside a bad update_checks. Still finding no row shows that
  // a patch is refused whole, not applied up to the first bad member.
  EXPECT_EQ(count("SELECT count(*) FROM update_state"), 0) << "nothing is written";
}

TEST_F(SystemTest, ServersThatCannotCheckSayWhy) {
  struct Case {
    Env env;
    std::string refusal;
  };
  minisign::PublicKey key;
  // Any key will do, since only its presence matters here. With one set, the first two cases must
  // be refused for being managed or a development build, not for lacking a key.
  key.Key = std::string(32, 'k');
  const Case cases[] = {
      {Env{"1.3.0", key, true, "desktop", false}, "Updates for this install are managed elsewhere"},
      {Env{"dev", key, false, "", false}, "A development build can't check for updates"},
      {Env{"1.3.0", std::nullopt, false, "", false},
       "This build has no release signing key, so it can't check for updates"},
  };
  for (const auto& c : cases) {
    s_.SetEnv(c.env);
    auto w = check();
    EXPECT_EQ(w.status, 422) << w.body;
    EXPECT_TRUE(has(w, c.refusal)) << w.body;
    auto st = get();
    EXPECT_TRUE(has(st, "\"can_check\":false")) << st.body;
    EXPECT_TRUE(has(st, "\"status\":\"off\"")) << st.body;
  }
  // The loop ended on the build without a key, so the managed Env is put back before looking at
  // how managed checks are shown and refused.
  s_.SetEnv(cases[0].env);
  auto st = get();
  EXPECT_TRUE(has(st, "\"update_checks\":false")) << st.body;
  EXPECT_TRUE(has(st, "\"update_checks_managed\":true")) << st.body;
  EXPECT_TRUE(has(st, "\"update_checks_managed_by\":\"desktop\"")) << st.body;
  auto w = patch(R"({"update_checks":true})");
  EXPECT_EQ(w.status, 422);
  EXPECT_TRUE(has(w, "is managed by the server's --update-checks setting")) << w.body;
}

TEST_F(SystemTest, AChecksOutcomeIsRecordedAndShown) {
  if (!srv_.up) GTEST_SKIP() << "nginx or minisign isn't available";
  srv_.publish({.version = "1.4.0"});
  auto w = check();
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(has(w, "\"latest_version\":\"1.4.0\"")) << w.body;
  EXPECT_TRUE(has(w, "\"status\":\"available\"")) << w.body;
  EXPECT_TRUE(has(w, "\"notes_url\":\"https://help.velmo.app/whats-new/1.4.0/\"")) << w.body;

  // A failed check keeps the latest version known and shows its sentence.
  testing::writeAll(srv_.www() / "stable/server.json", "{\"version\":");
  w = check();
  // A check that fails is still a 200: the request itself worked, and the failure is told in the
  // error member.
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(has(w, "\"error\":\"The stable release manifest isn't valid.\"")) << w.body;
  EXPECT_TRUE(has(w, "\"latest_version\":\"1.4.0\"")) << w.body;

  // The beta channel has no release: a successful check without one.
  w = patch(R"({"channel":"beta"})");
  EXPECT_TRUE(has(w, "\"latest_version\":null")) << w.body;
  EXPECT_TRUE(has(w, "\"status\":\"unknown\"")) << w.body;
  // Before this check the beta channel has no latest version and is unknown. Afterwards there is
  // still none, but the recorded check time turns the same null into up_to_date.
  w = check();
  EXPECT_TRUE(has(w, "\"error\":null")) << w.body;
  EXPECT_TRUE(has(w, "\"status\":\"up_to_date\"")) << w.body;
  EXPECT_FALSE(has(w, "\"checked_at\":null")) << w.body;
}

TEST_F(SystemTest, AChannelSwitchClearsTheCheckAndQueuesOne) {
  // Fills in every member a switch should clear, plus a dismissed version, which it should keep.
  State s;
  s.Latest = "1.4.0";
  s.CheckedAt = 1;
  s.Err = "The download doesn't match its checksum.";
  s.Dismissed = "1.4.0";
  store(s);
  auto w = patch(R"({"channel":"beta"})");
  EXPECT_EQ(w.status, 200) << w.body;
  // Going back and forth makes three switches in all, yet the count below expects a single waiting
  // job.
  w = patch(R"({"channel":"stable"})");
  w = patch(R"({"channel":"beta"})");
  EXPECT_TRUE(has(w, "\"latest_version\":null")) << w.body;
  EXPECT_TRUE(has(w, "\"checked_at\":null")) << w.body;
  EXPECT_TRUE(has(w, "\"error\":null")) << w.body;
  EXPECT_EQ(count("SELECT count(*) FROM update_state WHERE dismissed_version = '1.4.0'"), 1);
  // Without the server there is no signing key and checks can't run, so the job is only expected
  // when it is up.
  if (srv_.up) { EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE kind = 'check_for_updates'"), 1); }

  // The update command's channel does the same.
  ASSERT_TRUE(db_->Write({}, [](db::Tx& tx) { return SetChannel(tx, "stable"); }));
  EXPECT_EQ(count("SELECT count(*) FROM update_state WHERE channel = 'stable' AND latest_version IS NULL"), 1);
}

TEST_F(SystemTest, AChannelSwitchDuringACheckDropsItsResult) {
  if (!srv_.up) GTEST_SKIP() << "minisign isn't available";
  // Atomic because the fake server may answer on a thread other than the test's.
  std::atomic<bool> switched{false};
  desktop::testing::FakeHTTP slow([&](const desktop::testing::FakeRequest&) {
    // The owner switches to beta while the stable manifest is on its way.
    auto w = patch(R"({"channel":"beta"})");
    switched = w.status == 200;
    // Taken alone, this answer would make the check fail and record an error. The null error below
    // therefore shows that the stable result was dropped once the channel had become beta.
    return desktop::testing::FakeAnswer{.status = 500};
  });
  s_.BaseURL = slow.origin();
  auto w = check();
  EXPECT_TRUE(switched);
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_TRUE(has(w, "\"channel\":\"beta\"")) << w.body;
  EXPECT_TRUE(has(w, "\"error\":null")) << w.body;
  EXPECT_EQ(count("SELECT count(*) FROM update_state WHERE checked_at IS NULL AND error IS NULL"), 1);
}

TEST_F(SystemTest, StatusComparesTheLatestWithTheInstalledVersion) {
  struct Case {
    const char* installed;
    const char* latest;
    const char* dismissed;
    const char* status;
    bool isDismissed;
  };
  // A beta is older than its stable release, so 1.3.0-beta.4 may move to 1.3.0 but not the other
  // way. Dismissing 1.3.1 also covers the older 1.3.0, while 1.3.2 is newer and is offered again.
  const Case cases[] = {
      {"1.3.0-beta.4", "1.3.0", nullptr, "available", false},
      {"1.3.0", "1.3.0-beta.4", nullptr, "up_to_date", false},
      {"1.2.0", "1.3.0", "1.3.1", "available", true},
      {"1.2.0", "1.3.2", "1.3.1", "available", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    s_.SetEnv(Env{c.installed, srv_.key, false, "", false});
    if (!srv_.up) GTEST_SKIP() << "minisign isn't available";
    State s;
    s.Latest = c.latest;
    s.CheckedAt = 1;
    if (c.dismissed) s.Dismissed = c.dismissed;
    store(s);
    auto w = get();
    EXPECT_TRUE(has(w, fmt::format("\"status\":\"{}\"", c.status))) << w.body;
    EXPECT_TRUE(has(w, fmt::format("\"dismissed\":{}", c.isDismissed))) << w.body;
  }
  // Checks off with no latest version known: off.
  State off;
  off.Checks = false;
  store(off);
  EXPECT_TRUE(has(get(), "\"status\":\"off\""));
}

TEST(State, AFailureIsKeptToFiveHundredBytesOfWholeCharacters) {
  State s;
  // In UTF-8 é takes bytes 499 and 500, so a plain cut at 500 bytes would keep half of it. The
  // whole character goes, leaving 499 bytes; the single-byte text further down fills all 500.
  std::string long_(499, 'a');
  long_ += "é and more";  // é starts at byte 499
  s.Record(SystemNow(), std::nullopt, NewProblem(long_, Error::New("cause")));
  ASSERT_TRUE(s.Err);
  EXPECT_EQ(*s.Err, std::string(499, 'a'));
  s.Record(SystemNow(), std::nullopt, NewProblem(std::string(600, 'b')));
  EXPECT_EQ(s.Err->size(), 500u);
}

TEST_F(SystemTest, TheEleventhCheckInAMinuteIsRefusedAndKeysAreIgnored) {
  // With no key each check is refused before it fetches anything, which keeps the loop quick. The
  // ten 422 answers still count towards the limit, so the eleventh becomes 429.
  s_.SetEnv(Env{"1.3.0", std::nullopt, false, "", false});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(check().status, 422);
  auto w = check();
  EXPECT_EQ(w.status, 429) << w.body;

  bool kept = true;
  // The inner handler notes whether the header reached it. The wrapper must drop it only for a
  // POST to the exact check path; a trailing slash or another endpoint keeps it.
  auto h = IgnoringIdempotency([&](http::ResponseWriter&, http::Request& r) { kept = r.header.Has("Idempotency-Key"); });
  for (auto [method, path, keeps] : {std::tuple{"POST", "/api/v1/system/check_for_updates", false},
                                     {"POST", "/api/v1/system/check_for_updates/", true},
                                     {"PATCH", "/api/v1/system", true}}) {
    auto r = api::testing::MakeRequest(method, path);
    r.header.Set("Idempotency-Key", "k");
    api::testing::Recorder rec;
    h(rec, r);
    EXPECT_EQ(kept, keeps) << method << " " << path;
  }
}

TEST_F(SystemTest, TheDailyJobSkipsARecentSuccessfulCheck) {
  if (!srv_.up) GTEST_SKIP() << "nginx or minisign isn't available";
  srv_.publish({.version = "1.4.0"});
  ASSERT_TRUE(s_.CheckJob({}));
  // The first run has just succeeded, so this one must return without fetching.
  ASSERT_TRUE(s_.CheckJob({}));
  std::string log = srv_.accessLogWith("/1.4.0/server.json.minisig|");
  std::size_t fetches = 0;
  // The bar after the name keeps server.json.minisig from being counted. Moving one past each hit
  // lets the search go on to the next.
  for (std::size_t at = 0; (at = log.find("/stable/server.json|", at)) != std::string::npos; ++at) ++fetches;
  EXPECT_EQ(fetches, 1u) << log;
  EXPECT_EQ(count("SELECT count(*) FROM update_state WHERE latest_version = '1.4.0'"), 1);

  // Checks off: the job does nothing.
  ASSERT_TRUE(db_->Write({}, [](db::Tx& tx) -> Status {
    // A check time of 1 is long past, so a recent check can't be what stops the job. It also
    // serves as a marker: had the job run a check, the value would have changed.
    TRY(tx.Exec("UPDATE update_state SET checks = 0, checked_at = 1"));
    return {};
  }));
  ASSERT_TRUE(s_.CheckJob({}));
  EXPECT_EQ(count("SELECT checked_at FROM update_state"), 1);
}

}  // namespace
}  // namespace velmo::update
