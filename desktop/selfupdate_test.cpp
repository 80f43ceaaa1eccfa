/*
 * Follows a self-update from the rule for when a check is due to the programs on disk after an
 * install. The plain tests pin single rules, mostly with tables of cases. The tests on the fixture
 * publish a signed release to a local server, build an Updater over a Shell, call Check, wait for
 * the download to settle and then install, directly or through the restart command. They compare
 * places that have to agree: the updater's status, the saved state file and the text of the
 * program files. Check can return while the download still runs, so a test waits before it looks
 * at the result.
 */
#include "desktop/selfupdate.hpp"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "desktop/commands.hpp"
#include "desktop/handshake.hpp"
#include "desktop/pages.hpp"
#include "desktop/releasekit.hpp"
#include "desktop/shell.hpp"
#include "desktop/testkit.hpp"
#include "desktop/textutil.hpp"
#include "update/release_test.hpp"

namespace velmo::desktop {
namespace {

using testing::DesktopRelease;
using testing::Slurp;
using testing::TempDir;
using update::testing::ReleaseServer;
using update::testing::writeAll;
using S = UpdateState;

constexpr std::uint64_t kHour = 3'600'000, kDay = 24 * kHour;

// Two waits decide here: a day after the last completed check, or an hour after a failure that
// came later than that check. With the last check 70 minutes ago and the failure 60 minutes ago
// the hour is up and a check is due; at 59 minutes it isn't. When both times are equal the failure
// isn't later, so the day counts and one hour is too short. An update that is ready or downloading
// holds a check back even with a last check at 0.
TEST(UpdateSchedule, DueRule) {
  const std::uint64_t now = 100 * kDay;
  struct Case {
    const char* name;
    bool automatic;
    std::optional<std::uint64_t> last;
    S state;
    std::optional<std::uint64_t> attempt;
    // The clock's time for this case. At 0 with a last check at 5, the unsigned difference 0 - 5
    // would wrap to a huge age, so a clock behind the last check has to count as not due.
    std::uint64_t now;
    bool due;
  } cases[] = {
      {"first start ever", true, {}, S::Never, {}, now, true},
      {"automatic updates off", false, {}, S::Never, {}, now, false},
      {"23h50m after the last check", true, now - 23 * kHour - 50 * 60'000, S::UpToDate, {}, now, false},
      {"24h after the last check", true, now - kDay, S::UpToDate, {}, now, true},
      {"failure 10 min after the last check, 59 min ago", true, now - 69 * 60'000, S::Failed, now - 59 * 60'000, now, false},
      {"failure 10 min after the last check, 1h ago", true, now - 70 * 60'000, S::Failed, now - kHour, now, true},
      {"failure at the same time as the last check", true, now - kHour, S::Failed, now - kHour, now, false},
      {"failures and no completed check", true, {}, S::Failed, now - kHour, now, true},
      {"a failure 30 min ago, no completed check", true, {}, S::Failed, now - 30 * 60'000, now, false},
      {"an update waits to be installed", true, 0, S::Ready, {}, now, false},
      {"downloading", true, 0, S::Downloading, {}, now, false},
      {"can't install", true, {}, S::CantInstall, {}, now, false},
      {"clock before 1970, never checked", true, {}, S::Never, {}, 0, true},
      {"clock before 1970, checked once", true, 5, S::UpToDate, {}, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckDue(c.automatic, c.last, c.state, c.attempt, c.now), c.due) << c.name;
}

TEST(UpdateStatusTexts, CheckedAtAndNotes) {
  EXPECT_EQ(CheckedAt(1'700'000'000'999), "2023-11-14T22:13:20Z");  // milliseconds dropped, never rounded
  // The last millisecond of the year 9999, 253402300799999. One more would need a five-digit year,
  // and the text falls back to the start of 1970.
  EXPECT_EQ(CheckedAt(0xe677d21fdbffULL), "9999-12-31T23:59:59Z");
  EXPECT_EQ(CheckedAt(0xe677d21fdbffULL + 1), "1970-01-01T00:00:00Z");
  EXPECT_EQ(NotesUrl("help.example", "2026.11.1"), "https://help.example/whats-new/2026.11.1/");
  EXPECT_EQ(NotesUrl("help.example", "2026.11.1-beta.2"), "https://beta.help.example/whats-new/2026.11.1-beta.2/");
}

TEST(UpdateLeftovers, OnlyTheUpdatersFoldersGo) {
  TempDir tmp;
  // Only the first name fits in full: it starts with "N-" and has "-updater-" with more after it.
  // "N-updater" lacks that middle part, "M-1.2.3-updater-q" has another name in front, and
  // "Nx-1-updater-z" shows that the hyphen has to follow the name directly.
  for (auto name : {"N-1.2.3-updater-ab12", "N-updater", "M-1.2.3-updater-q", "Nx-1-updater-z"})
    std::filesystem::create_directories(tmp.path / name / "inner");
  writeAll(tmp.path / "N-1.2.3-updater-x.txt", "x");
  RemoveUpdateLeftovers(tmp.path, "N");
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "N-1.2.3-updater-ab12"));
  for (auto name : {"N-updater", "M-1.2.3-updater-q", "Nx-1-updater-z", "N-1.2.3-updater-x.txt"})
    EXPECT_TRUE(std::filesystem::exists(tmp.path / name)) << name;
}

// The status a shell starts with: up to date once it has checked before,
// unable to install when it can't replace its program, whatever it checked.
TEST(UpdateStatusAtStart, FollowsTheLastCheckAndTheInstall) {
  struct Case {
    std::optional<std::uint64_t> last_check;
    bool can_update;
    S want;
  } cases[] = {
      {std::nullopt, true, S::Never},
      {1772000000000, true, S::UpToDate},
      {1772000000000, false, S::CantInstall},
      {std::nullopt, false, S::CantInstall},
  };
  for (const auto& c : cases) {
    Shell s;
    s.prefs.last_check_at = c.last_check;
    // The path leads nowhere and the state still follows the flag: the constructor goes by
    // can_update and doesn't find out for itself whether the program can be replaced.
    Updater u(s, ReleaseConfig{}, "/nonexistent/velmo-desktop", c.can_update);
    EXPECT_EQ(u.Status().state, c.want) << c.last_check.value_or(0) << " " << c.can_update;
  }
}

TEST(ChannelDocument, Reading) {
  // The document carries the signature as Base64 of the whole minisign text. The reader gives it
  // back decoded, so the result starts with the comment line.
  std::string sig = Base64("untrusted comment: x\nRWQ\ntrusted comment: t\nAAA\n");
  // Two platform entries with the wanted one second: taking the first would give the url "w".
  // Doubled braces are fmt's escape for a single brace, and {0} puts the same signature in both.
  auto both = ReadChannelDocument(
      fmt::format(R"({{"version":"2.0.0","notes":"n","platforms":{{"windows-x86_64":{{"url":"w","signature":"{0}"}},)"
                  R"("linux-amd64":{{"url":"https://r/p","signature":"{0}"}}}}}})",
                  sig),
      "linux-amd64");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->version, "2.0.0");
  EXPECT_EQ(both->url, "https://r/p");
  EXPECT_TRUE(both->signature.starts_with("untrusted comment"));
  auto top = ReadChannelDocument(fmt::format(R"({{"version":"2.0.0","url":"https://r/t","signature":"{}"}})", sig),
                                 "linux-amd64");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->url, "https://r/t");
  for (std::string bad : {R"([])", R"({"version":"2.0.0"})", R"({"url":"u","signature":"AAAA"})",
                          R"({"version":2,"url":"u","signature":"AAAA"})",
                          R"({"version":"2.0.0","url":"u","signature":"not base64!"})"})
    EXPECT_FALSE(ReadChannelDocument(bad, "linux-amd64")) << bad;
}

// A release host on 127.0.0.1 with releases signed by Debian's minisign.
class ReleaseHost : public ::testing::Test {
 public:
  // Gives each test a shell of version 1.0.0 with the old programs installed in a folder of its
  // own, so 9.0.0 counts as newer and 0.9.0 as older. Without a running server the skip returns
  // from here and the test body doesn't run.
  void SetUp() override {
    if (!server.up) GTEST_SKIP() << "needs nginx and minisign";
    s.home = dir.path / "home";
    s.state_path = s.home / "desktop.json";
    std::filesystem::create_directories(s.home);
    s.version = "1.0.0";
    cfg = testing::ReleaseConfigOf(server);
    program = dir.path / "bin" / "velmo-desktop";
    server_program = dir.path / "bin" / "velmo";
    testing::InstallShell(program);
  }

  // The version folder's manifest and its signature.
  void Manifest(const std::string& version, const std::string& body, const std::string& comment = "timestamp:1\tfile:desktop.json",
                const std::string& key = "a") {
    // The body goes first: the signature is made over the file on disk, so signing before the
    // write would cover the former body.
    writeAll(server.www() / version / "desktop.json", body);
    writeAll(server.www() / version / "desktop.json.minisig", server.sign(server.www() / version / "desktop.json", comment, key));
  }
  // A whole release of the shell and its server program.
  void Publish(const std::string& version) { testing::PublishDesktopRelease(server, {.version = version}); }
  // Waits for `done`, as long as a loaded machine may take.
  static bool Until(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(20)))
      if (done()) return true;
    // One last try, since the condition may have come true during the final sleep.
    return done();
  }
  // Returns the status even when the two minutes run out, so a caller has to check the state
  // itself. Only Checking and Downloading count as unsettled.
  UpdateStatus WaitSettled(Updater& u) {
    Until([&] {
      auto st = u.Status().state;
      return st != S::Downloading && st != S::Checking;
    });
    return u.Status();
  }
  // The shell and its server program both print `word` (and " server").
  void ExpectInstalled(const std::string& word) {
    EXPECT_EQ(Slurp(program), "#!/bin/sh\necho " + word + "\n");
    EXPECT_EQ(Slurp(server_program), "#!/bin/sh\necho " + word + " server\n");
  }

  // Declared before the Shell, so the server and the folder still exist when s, with an updater it
  // may hold in s.updater, is destroyed.
  ReleaseServer server;
  TempDir dir;
  Shell s;
  ReleaseConfig cfg;
  std::filesystem::path program, server_program;
};

TEST_F(ReleaseHost, ManifestVerification) {
  // Two sentences split the refusals: s1 when the manifest is missing, too long or without a
  // fitting signature, s2 when the signature holds but the content is wrong. A case in the wrong
  // group therefore fails too.
  const std::string s1 = "Velmo 2.0.0's manifest isn't signed by Velmo's release key, so it wasn't fetched.";
  const std::string s2 = "Velmo 2.0.0's manifest isn't valid, so it wasn't fetched.";
  const std::string good = R"({"version":"2.0.0","released":"2026-03-05"})";
  struct Case {
    const char* name;
    // The defaults give a proper signature with key "a", so a case names only what it changes. The
    // file field has to match exactly, down to a trailing blank.
    std::string body, comment = "timestamp:1\tfile:desktop.json", key = "a";
    std::string want;  // empty: verified
  } cases[] = {
      {"signed, time stamp and file fields", good},
      {"the file field alone", good, "file:desktop.json"},
      {"29 February of a leap year", R"({"version":"2.0.0","released":"2028-02-29"})"},
      {"another file named", good, "timestamp:1\tfile:server.json", "a", s1},
      {"the file field followed by a blank", good, "timestamp:1\tfile:desktop.json ", "a", s1},
      {"another key", good, "timestamp:1\tfile:desktop.json", "b", s1},
      {"another version", R"({"version":"2.0.1","released":"2026-03-05"})", "file:desktop.json", "a", s2},
      {"a one-digit month", R"({"version":"2.0.0","released":"2026-3-05"})", "file:desktop.json", "a", s2},
      {"30 February", R"({"version":"2.0.0","released":"2026-02-30"})", "file:desktop.json", "a", s2},
      {"a number for the date", R"({"version":"2.0.0","released":20260305})", "file:desktop.json", "a", s2},
      {"an array", R"(["2.0.0"])", "file:desktop.json", "a", s2},
      {"65,537 bytes", good + std::string(65537 - good.size(), ' '), "file:desktop.json", "a", s1},
  };
  for (const auto& c : cases) {
    Manifest("2.0.0", c.body, c.comment, c.key);
    auto got = VerifyReleaseManifest(Context::Background(), s.http, cfg, "2.0.0");
    EXPECT_EQ(got ? std::string() : got.error(), c.want) << c.name;
  }
  // Exactly 65,536 bytes is still read.
  Manifest("2.0.0", good + std::string(65536 - good.size(), ' '));
  EXPECT_TRUE(VerifyReleaseManifest(Context::Background(), s.http, cfg, "2.0.0"));
  // Signed in minisign's legacy form.
  writeAll(server.www() / "2.0.0" / "desktop.json", good);
  // The option -l asks for the legacy form. Key and file field are right, so the form alone gets
  // this signature refused.
  testutil::Shell(fmt::format("minisign -S -l -s {0}/a.key -m {1}/2.0.0/desktop.json -x {1}/2.0.0/desktop.json.minisig "
                              "-t 'file:desktop.json' >/dev/null 2>&1",
                              server.dir.path().string(), server.www().string()));
  EXPECT_EQ(VerifyReleaseManifest(Context::Background(), s.http, cfg, "2.0.0").error(), s1);
  // Nothing was published for 3.0.0: a missing manifest gives the same sentence as one with a bad
  // signature.
  EXPECT_EQ(VerifyReleaseManifest(Context::Background(), s.http, cfg, "3.0.0").error(),
            "Velmo 3.0.0's manifest isn't signed by Velmo's release key, so it wasn't fetched.");
}

// The package replaces every program of the install: the shell, the server
// program it starts and the launcher beside them, each kept as ".previous".
TEST_F(ReleaseHost, DownloadsAndInstallsASignedRelease) {
  std::filesystem::path launcher = program.parent_path() / "velmo-desktop-launch";
  writeAll(launcher, "#!/bin/sh\necho old launcher\n");
  DesktopRelease release{.version = "9.0.0"};
  release.programs["velmo-desktop-launch"] = "#!/bin/sh\necho new launcher\n";
  testing::PublishDesktopRelease(server, release);
  Updater u(s, cfg, program, CanReplaceProgram(program));
  std::vector<std::string> published;
  // The download can go on after Check returns, so publish may be called on another thread while
  // this one reads the list.
  std::mutex mu;
  u.publish = [&](const std::string& j) {
    std::lock_guard l(mu);
    published.push_back(j);
  };
  ASSERT_TRUE(u.can_update());
  auto first = u.Check(true);
  // A small package may be done before Check returns, so both states are right here.
  EXPECT_TRUE(first.state == S::Downloading || first.state == S::Ready) << Word(first.state);
  EXPECT_EQ(first.latest_version, "9.0.0");
  auto st = WaitSettled(u);
  ASSERT_EQ(st.state, S::Ready) << st.error.value_or("");
  EXPECT_TRUE(s.ReadPrefs().last_check_at.has_value());
  EXPECT_TRUE(u.Ready());
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(std::any_of(published.begin(), published.end(),
                            [](const std::string& j) { return j.find(R"("progress":100)") != std::string::npos; }));
  }
  // A check asked for while an update is ready changes nothing.
  EXPECT_EQ(u.Check(true).state, S::Ready);

  bool stopped = false;
  // The callback has to run as part of the install. The failing install in the next test shows
  // that it runs even when nothing gets replaced.
  u.InstallOnExit([&] { stopped = true; });
  EXPECT_TRUE(stopped);
  ExpectInstalled("new");
  EXPECT_EQ(Slurp(launcher), "#!/bin/sh\necho new launcher\n");
  for (const auto& [kept, was] : {std::pair{program, "old"}, {server_program, "old server"}, {launcher, "old launcher"}})
    EXPECT_EQ(Slurp(kept.string() + ".previous"), fmt::format("#!/bin/sh\necho {}\n", was)) << kept;
  EXPECT_EQ(s.ReadPrefs().updated_from, "1.0.0");
  for (const auto& p : {program, server_program, launcher}) {
    // Without the owner's execute bit the new files would have the right text and still not start.
    struct stat st2{};
    ASSERT_EQ(::stat(p.c_str(), &st2), 0);
    EXPECT_TRUE(st2.st_mode & S_IXUSR) << p;
  }
  // The package went with the install.
  auto again = u.Install(nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sentence, "No update is ready.");
}

// A package that can't be put in place keeps the update ready: nothing is
// replaced, the status says why, and the next go finds the package.
TEST_F(ReleaseHost, AnInstallThatFailsKeepsTheUpdate) {
  Publish("9.0.0");
  Updater u(s, cfg, program, true);
  u.Check(true);
  ASSERT_EQ(WaitSettled(u).state, S::Ready);
  // The server program can't be kept as ".previous": it is a folder now.
  std::filesystem::remove(server_program);
  // A folder with something in it now stands where the server program was. That one failure has to
  // keep the shell beside it from being replaced as well.
  std::filesystem::create_directories(server_program / "inside");
  bool stopped = false;
  auto failed = u.Install([&] { stopped = true; });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(failed.error().sentence, "Couldn't replace the app: " + failed.error().detail + ".");
  EXPECT_NE(failed.error().detail.find(server_program.string()), std::string::npos) << failed.error().detail;
  EXPECT_EQ(Slurp(program), "#!/bin/sh\necho old\n") << "nothing is replaced";
  auto st = u.Status();
  EXPECT_EQ(st.state, S::Ready);
  EXPECT_EQ(st.latest_version, "9.0.0");
  EXPECT_EQ(st.error, failed.error().sentence);
  EXPECT_EQ(st.error_detail, std::nullopt);
  // Both flags have to fall back after a failure, or the shell would go on looking busy with an
  // update.
  EXPECT_FALSE(u.Installing());
  EXPECT_FALSE(s.updating);
  EXPECT_TRUE(u.Ready());

  std::filesystem::remove_all(server_program);
  testing::InstallShell(program);
  ASSERT_TRUE(u.Install(nullptr));
  ExpectInstalled("new");
}

// The cases run in order on one server, one Shell and one install folder, and what a case leaves
// there is still there for the next. A new case has to publish what it relies on.
TEST_F(ReleaseHost, RefusesWhatDoesNotCheckOut) {
  const std::string sigSentence = "The update's signature didn't verify, so it wasn't installed.";
  const std::string noUpdate = "127.0.0.1 didn't answer with an update for this PC.";
  struct Case {
    const char* name;
    std::function<void(ReleaseHost&)> publish;
    S state;
    std::string error;
  } cases[] = {
      {"a tampered package",
       [](ReleaseHost& t) { testing::PublishDesktopRelease(t.server, {.version = "9.0.0", .tampered = true}); }, S::Failed,
       sigSentence},
      {"a signature made for another version",
       [](ReleaseHost& t) { testing::PublishDesktopRelease(t.server, {.version = "9.0.0", .signed_for = "8.0.0"}); },
       S::Failed, sigSentence},
      {"a download on another host",
       [](ReleaseHost& t) {
         t.Publish("9.0.0");
         std::string doc = Slurp(t.server.www() / "stable" / "desktop.json");
         // Only the first occurrence is changed. "localhost" leads to the same machine, but the
         // name differs from the release host's, and that is enough to refuse the download.
         auto at = doc.find("127.0.0.1");
         doc.replace(at, 9, "localhost");
         writeAll(t.server.www() / "stable" / "desktop.json", doc);
       },
       S::Failed, "The update named a download outside 127.0.0.1, so it wasn't fetched."},
      {"an unsigned manifest",
       [](ReleaseHost& t) {
         t.Publish("9.0.0");
         std::filesystem::remove(t.server.www() / "9.0.0" / "desktop.json.minisig");
       },
       S::Failed, "Velmo 9.0.0's manifest isn't signed by Velmo's release key, so it wasn't fetched."},
      {"a package that isn't there",
       [](ReleaseHost& t) {
         t.Publish("9.0.0");
         // The channel document still names this package, so the failure comes with the download
         // and not with the check before it.
         std::filesystem::remove(t.server.www() / "9.0.0" / "velmo-desktop.tar.gz");
       },
       S::Failed, "The download didn't finish."},
      {"a package without the server program",
       [](ReleaseHost& t) {
         testing::PublishDesktopRelease(t.server, {.version = "9.0.0", .programs = {{"velmo-desktop", "new"}}});
       },
       S::Failed, noUpdate},
      {"a channel document that answers with a redirect",
       [](ReleaseHost& t) {
         std::filesystem::remove(t.server.www() / "stable" / "desktop.json");
         // nginx answers a request for a folder without a trailing slash with a redirect, so a
         // folder in the file's place produces one. The next case removes the whole "stable"
         // folder, which clears it before anything is published there again.
         std::filesystem::create_directories(t.server.www() / "stable" / "desktop.json");
       },
       S::Failed, noUpdate},
      {"no release on the channel", [](ReleaseHost& t) { std::filesystem::remove_all(t.server.www() / "stable"); },
       S::UpToDate, ""},
      {"an older release", [](ReleaseHost& t) { t.Publish("0.9.0"); }, S::UpToDate, ""},
      {"a package without the launcher the install has",
       [](ReleaseHost& t) {
         // The launcher stays in the install folder, so this case has to come last: after it, a
         // package without a launcher would be refused for that reason.
         writeAll(t.program.parent_path() / "velmo-desktop-launch", "old launcher");
         t.Publish("9.0.0");
       },
       S::Failed, noUpdate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish(*this);
    Updater u(s, cfg, program, true);
    u.Check(true);
    auto st = WaitSettled(u);
    EXPECT_EQ(st.state, c.state) << c.name;
    EXPECT_EQ(st.error.value_or(""), c.error) << c.name;
    EXPECT_FALSE(u.Ready()) << c.name;
    ExpectInstalled("old");
  }
}

TEST_F(ReleaseHost, FailuresShownOnlyWhenAsked) {
  cfg.base = "http://127.0.0.1:9";  // nothing listens there
  Updater u(s, cfg, program, true);
  // The argument false marks a check nobody asked for. Its failure leaves the state at Never,
  // gives no error and saves no time, so a PC that is offline shows nothing.
  auto silent = u.Check(false);
  EXPECT_EQ(silent.state, S::Never);
  EXPECT_EQ(silent.error, std::nullopt);
  EXPECT_FALSE(s.ReadPrefs().last_check_at);
  auto shown = u.Check(true);
  EXPECT_EQ(shown.state, S::Failed);
  EXPECT_EQ(shown.error, "Couldn't reach 127.0.0.1.");
  EXPECT_TRUE(shown.checked_at);
  // After a failure an automatic failure stays shown.
  EXPECT_EQ(u.Check(false).state, S::Failed);
}

TEST_F(ReleaseHost, AProgramThatCannotBeReplacedIsNeverChecked) {
  Publish("9.0.0");
  // A newer release is there and the files could be replaced; the flag alone keeps the updater
  // from checking, even when asked.
  Updater u(s, cfg, program, false);
  EXPECT_EQ(u.Status().state, S::CantInstall);
  EXPECT_EQ(u.Check(true).state, S::CantInstall);
  EXPECT_FALSE(s.ReadPrefs().last_check_at);
  EXPECT_TRUE(CanReplaceProgram(program));
  EXPECT_FALSE(CanReplaceProgram(dir.path / "missing"));
  EXPECT_FALSE(CanReplaceProgram(dir.path));
  // The server program goes with the shell: without it the shell can't update.
  std::filesystem::remove(server_program);
  EXPECT_FALSE(CanReplaceProgram(program));
}

// The first automatic check waits for the first server page. A page that
// finishes loading just after the schedule has read the flag still ends
// that wait (an hour long here), and the check runs.
TEST_F(ReleaseHost, TheFirstAutomaticCheckFollowsAPageThatLoadsAsTheFlagIsRead) {
  Updater u(s, cfg, program, true);  // no release on the channel: up to date
  u.StartSchedule(
      [&] {
        // The flag is read before the page finishes and the old value is returned, so the schedule
        // is told "not loaded" about a page that has just loaded. If that event went unnoticed the
        // schedule would wait out the hour, while Until gives up after two minutes.
        bool loaded = s.server_page_loaded.load();
        TrackPageLoad(s, "main", "http://127.0.0.1:4000/notes", PageEvent::Finished, {});
        return loaded;
      },
      std::chrono::hours(1));
  EXPECT_TRUE(Until([&] { return u.Status().state == S::UpToDate; })) << Word(u.Status().state);
  EXPECT_TRUE(s.ReadPrefs().last_check_at);
}

TEST(UpdateVersions, ReleaseVersions) {
  // A release has no pre-release part. In "2.0.0+build-5" the hyphen comes after the plus and
  // belongs to the build text, so it still is one, while "2.0.0-rc.1+b" isn't. An empty build
  // text, a leading zero or a missing number makes the version malformed, which gives false too.
  struct Case {
    std::string_view version;
    bool release;
  } cases[] = {{"2.0.0", true},         {"2099.1.1+build.5", true}, {"2.0.0+build-5", true}, {"2.0.0-beta.1", false},
               {"2.0.0-rc.1+b", false}, {"v2.0.0", false},          {"2.0", false},          {"2.0.0+", false},
               {"02.0.0", false},       {"", false}};
  for (const auto& c : cases) EXPECT_EQ(IsReleaseVersion(c.version), c.release) << c.version;
}

// What restart_to_update asks of the windows.
struct RecordingDesk : Desk {
  std::vector<std::string> asked;
  std::string page;
  bool typing = false;
  std::optional<fs::path> ChooseFolder(const std::string&, const std::string&, const fs::path&) override { return {}; }
  void OpenSettings(const std::optional<std::string>&, bool) override {}
  void CloseSettings() override { asked.push_back("close settings"); }
  void ShowHelp(const std::optional<std::string>&) override {}
  void OpenMainWindow(const std::string&, const std::string&, bool) override {}
  std::vector<std::string> MainWindows() override { return {"main"}; }
  std::string PageOf(const std::string&) override { return page; }
  void SetZoom(double) override {}
  void Reload(const std::string&) override {}
  bool ShowHiddenMainWindow() override { return false; }
  void ExitPrompt() override {}
  void Exit() override { asked.push_back("exit"); }
  void Reveal(const fs::path&) override {}
  void CloseQuickWindow(const std::string&) override {}
  // Records the prompt as title, message and button, with " +quick" when that flag is set, and
  // answers at once: go on when typing is false, stay when it is true.
  bool UnsavedTypingAllows(const std::vector<std::string>&, std::string_view title, std::string_view message,
                           std::string_view goOn, bool quick) override {
    asked.push_back(fmt::format("{} | {} | {}{}", title, message, goOn, quick ? " +quick" : ""));
    return !typing;
  }
  void BackToShellPage() override { asked.push_back("shell page"); }
  void ShowShellPage(std::string_view fragment) override { asked.push_back("shell page " + std::string(fragment)); }
};

TEST_F(ReleaseHost, RestartToUpdate) {
  RecordingDesk desk;
  auto restart = [&] { return RunCommand(s, desk, Call{"main", "velmo-shell://app/index.html", Command::RestartToUpdate, "{}"}); };
  EXPECT_EQ(restart(), R"({"ok":false,"reason":"not_ready"})");  // no updater at all
  s.updater = std::make_shared<Updater>(s, cfg, program, true);
  EXPECT_EQ(restart(), R"({"ok":false,"reason":"not_ready"})");
  EXPECT_TRUE(desk.asked.empty());

  // A value to recognise later: a cancelled restart has to leave it in the state file, and a
  // successful one replaces it.
  s.prefs.resume_path = "/before";
  Publish("9.0.0");
  s.updater->Check(true);
  ASSERT_EQ(WaitSettled(*s.updater).state, S::Ready);
  s.server_origin = "http://127.0.0.1:4000";
  desk.page = "http://127.0.0.1:4000/notes/7?view=list#top";
  desk.typing = true;
  EXPECT_EQ(restart(), R"({"ok":false,"reason":"holds_typing_cancelled"})");
  const std::string prompt =
      "Restart to Update? | Something you typed hasn't been saved yet. | Restart Anyway +quick";
  EXPECT_EQ(desk.asked, std::vector<std::string>{prompt});
  EXPECT_EQ(LoadStateFile(s.state_path).updated_from, std::nullopt);
  EXPECT_EQ(LoadStateFile(s.state_path).resume_path, "/before");

  desk.typing = false;
  desk.asked.clear();
  EXPECT_EQ(restart(), "null");
  // The order counts: the question comes before anything closes, and the "updating" page is shown
  // before the exit, which comes last.
  EXPECT_EQ(desk.asked, (std::vector<std::string>{prompt, "close settings", "shell page updating", "exit"}));
  EXPECT_TRUE(s.relaunch);
  ExpectInstalled("new");
  Prefs saved = LoadStateFile(s.state_path);
  EXPECT_EQ(saved.resume_path, "/notes/7?view=list#top");
  EXPECT_EQ(saved.updated_from, "1.0.0");
}

// The failure shows with its detail, and the update stays ready: once the
// programs' folder is back, the next restart installs it.
TEST_F(ReleaseHost, RestartToUpdateThatCannotInstall) {
  RecordingDesk desk;
  s.updater = std::make_shared<Updater>(s, cfg, program, true);
  s.prefs.resume_path = "/before";
  Publish("9.0.0");
  s.updater->Check(true);
  ASSERT_EQ(WaitSettled(*s.updater).state, S::Ready);
  // A sign-in page carries a one-time code: it is never kept to come back to.
  s.server_origin = "http://127.0.0.1:4000";
  desk.page = "http://127.0.0.1:4000/desktop/session?code=secret";
  // The programs go with their folder only after the package is ready, so the failure comes from
  // the install and not from the check.
  std::filesystem::remove_all(program.parent_path());
  EXPECT_EQ(RunCommand(s, desk, Call{"main", "", Command::RestartToUpdate, "{}"}),
            R"({"ok":false,"reason":"install_failed"})");
  EXPECT_EQ(desk.asked.back(), "shell page problem=update_failed");
  EXPECT_FALSE(s.relaunch);
  auto st = s.updater->Status();
  EXPECT_EQ(st.state, S::Ready);
  ASSERT_TRUE(st.error_detail);
  EXPECT_NE(st.error_detail->find(program.parent_path().string()), std::string::npos) << *st.error_detail;
  EXPECT_EQ(st.error, "Couldn't replace the app: " + *st.error_detail + ".");
  EXPECT_FALSE(st.replaced);
  EXPECT_EQ(st.updated_from, std::nullopt);
  // The failed restart leaves no trace in the state file: the sign-in page isn't kept, and no
  // update is recorded that didn't happen.
  Prefs saved = LoadStateFile(s.state_path);
  EXPECT_EQ(saved.resume_path, "/before");
  EXPECT_EQ(saved.updated_from, std::nullopt);

  testing::InstallShell(program);
  EXPECT_EQ(RunCommand(s, desk, Call{"main", "", Command::RestartToUpdate, "{}"}), "null");
  EXPECT_TRUE(s.relaunch);
  ExpectInstalled("new");
}

TEST_F(ReleaseHost, AChannelChangeKeepsOnlyAReadyUpdateThatFitsIt) {
  // Of these, only a pre-release on a change to the stable channel is dropped. "9.0.0+build-5"
  // stays, in line with IsReleaseVersion, because its hyphen is part of the build text.
  struct Case {
    std::string version;
    Channel to;
    bool kept;
  } cases[] = {{"9.0.0-beta.1", Channel::Stable, false},
               {"9.0.0", Channel::Stable, true},
               {"9.0.0+build-5", Channel::Stable, true},
               {"9.0.0-beta.1", Channel::Beta, true}};
  for (const auto& c : cases) {
    Publish(c.version);
    Updater u(s, cfg, program, true);
    u.Check(true);
    ASSERT_EQ(WaitSettled(u).state, S::Ready) << c.version;
    // The next check finds nothing on either channel.
    std::filesystem::remove(server.www() / "stable" / "desktop.json");
    u.ChannelChanged(c.to);
    // The change can leave a check running, and a status read before it ends could show a state in
    // between.
    u.WaitTasks();
    auto st = u.Status();
    EXPECT_EQ(u.Ready(), c.kept) << c.version;
    EXPECT_EQ(st.state, c.kept ? S::Ready : S::UpToDate) << c.version;
    EXPECT_EQ(st.latest_version, c.kept ? std::optional(c.version) : std::nullopt) << c.version;
  }
}

TEST(OneTimeCodePages, NeverResumed) {
  // The path has to match as a whole: "/setup" may be followed by "/", "?" or "#", while
  // "/desktop/sessions" only begins like the sign-in page and "/notes?setup=1" has the word in its
  // query.
  struct Case {
    std::string_view path;
    bool oneTime;
  } cases[] = {{"/desktop/session?code=abc", true}, {"/setup?token=abc", true}, {"/setup/", true},
               {"/setup#x", true},  {"/notes?setup=1", false}, {"/desktop/sessions", false}, {"/", false}};
  for (const auto& c : cases) EXPECT_EQ(IsOneTimeCodePage(c.path), c.oneTime) << c.path;
}

}  // namespace
}  // namespace velmo::desktop
