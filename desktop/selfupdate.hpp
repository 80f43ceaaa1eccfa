// The shell's own updates: the check against the release host's channel
// document and the signed manifest of the offered version, the download of
// the release's package (an archive of the shell's programs) with its
// signature check, the install that replaces the programs of a per-user
// install together, and the schedule of automatic checks.
// Every outcome carries the number of the check that produced it and
// applies only while that number is current.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "desktop/http.hpp"
#include "desktop/records.hpp"
#include "minisign/minisign.hpp"

namespace velmo::desktop {

namespace fs = std::filesystem;
struct Shell;

// Where releases come from and the key they are signed with.
struct ReleaseConfig {
  std::string base;  // the release host's base address
  minisign::PublicKey key;
  bool has_key = false;
  std::string platform = "linux-amd64";
  std::string help_host = "help.velmo.app";  // of the release notes
};
inline constexpr std::string_view kDefaultReleaseBase = "https://releases.velmo.app/desktop";
// The build's release configuration: the base from VELMO_DESKTOP_RELEASES_URL
// when it is an https address (or http on 127.0.0.1 or localhost), and the
// release signing key the build carries.
ReleaseConfig DefaultReleaseConfig(const char* baseOverride);

struct UpdateRecord {
  UpdateState state = UpdateState::Never;
  UpdateState state_before = UpdateState::Never;
  bool asked = false;
  std::uint64_t check_id = 0;
  std::optional<std::uint8_t> progress;
  std::optional<std::uint64_t> failed_at;
  std::optional<std::string> latest_version, error, error_detail;
  bool replaced = false;
};

// A release the channel document offers.
struct OfferedRelease {
  std::string version;
  std::string url;
  std::string signature;  // the program's minisign signature file, as text
};

// Reads the channel document: the version and the platform's download.
std::expected<OfferedRelease, std::string> ReadChannelDocument(std::string_view json, std::string_view platform);
// Checks the offered version's signed manifest; the sentence for the owner
// on failure.
std::expected<void, std::string> VerifyReleaseManifest(const Context& ctx, const HttpClient& http,
                                                       const ReleaseConfig& cfg, const std::string& version);
// Checks a downloaded package against its signature: the release key, and
// a trusted comment that names the version ("version:1.4.0").
Status VerifyPackage(std::string_view package, std::string_view signature, const minisign::PublicKey& key,
                     std::string_view version);

// Whether an automatic check is due at `now` (Unix milliseconds).
bool CheckDue(bool automatic, std::optional<std::uint64_t> lastCheck, UpdateState state,
              std::optional<std::uint64_t> attempted, std::uint64_t now);

// "2026-03-05T10:20:30Z"; the epoch for times past the year 9999.
std::string CheckedAt(std::uint64_t ms);
// The release notes of a version on the help site ("beta." before beta hosts).
std::string NotesUrl(std::string_view helpHost, std::string_view version);

// A release's package is a .tar.gz of the programs that lie side by side
// in the shell's folder: the shell and the server program that it starts,
// and the server's launcher, which it must carry where the install has one.
inline constexpr std::string_view kShellProgram = "velmo-desktop";
inline constexpr std::string_view kServerProgram = "velmo";
// The programs of the install whose shell is `program`, by their names in a
// package: the shell and the server program always, the launcher when one
// lies beside them.
std::map<std::string, fs::path, std::less<>> InstalledPrograms(const fs::path& program);
// The programs of a package, by name, when it carries every program of the
// install whose shell is `program`; what it lacks otherwise.
std::expected<std::map<std::string, std::string, std::less<>>, std::string> ReadPackage(std::string_view package,
                                                                                      const fs::path& program);

// Whether the shell may replace its programs: each one of
// InstalledPrograms(program) a regular file of this user, in a folder this
// user can write to (a per-user install).
bool CanReplaceProgram(const fs::path& program);

// Deletes the folders "<product>-<version>-updater-<suffix>" in `tmp`, which
// an installer of the shell's releases names with the product's name.
inline constexpr std::string_view kProductName = "Velmo";
void RemoveUpdateLeftovers(const fs::path& tmp, std::string_view product);

std::uint64_t NowMillis();

class Updater {
 public:
  Updater(Shell& s, ReleaseConfig cfg, fs::path program, bool canUpdate);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  UpdateStatus Status();
  // Sends the status to the pages (`publish`).
  void Publish();
  // One check; a newer release is downloaded by a task of its own.
  UpdateStatus Check(bool askedByOwner);
  // The `check_updates` command: joins a running check, else runs one.
  UpdateStatus CheckAsked();
  // After `set_update_prefs` changed the channel to `now`.
  void ChannelChanged(Channel now);
  // Wakes the automatic schedule (a wake-up is kept when none waits).
  void Wake();
  // Starts the automatic schedule. Unless `pageLoaded` says that a server
  // page has loaded, its first round waits up to `firstWait` for the
  // shell's first-server-page signal.
  void StartSchedule(std::function<bool()> pageLoaded, std::chrono::milliseconds firstWait = std::chrono::seconds(30));

  // A downloaded update that is the ready release.
  bool Ready();
  bool Installing() const { return installing_; }
  struct InstallFailure {
    std::string sentence, detail;
  };
  // Replaces the installed programs with the downloaded update's, all or
  // none; the server is stopped first through `stopServer`. When replacing
  // them fails the update stays ready for another go; when the install
  // itself breaks down, the update is lost and the state is failed.
  std::expected<void, InstallFailure> Install(const std::function<void()>& stopServer);
  // Shows the failure of an install that the owner started: its sentence
  // and detail.
  void ShowInstallFailure(const InstallFailure& f);
  // The install on the way out: records the running version as the one
  // updated from, and clears it again when the install fails.
  void InstallOnExit(const std::function<void()>& stopServer);

  // Waits for the background tasks to end (tests).
  void WaitTasks();
  const fs::path& program() const { return program_; }
  bool can_update() const { return can_update_; }

  std::function<void(const std::string& statusJSON)> publish;

 private:
  void Download(OfferedRelease r, std::uint64_t id);
  void Spawn(std::function<void()> fn);
  void Schedule(const std::function<bool()>& pageLoaded, std::chrono::milliseconds firstWait);

  Shell& s_;
  ReleaseConfig cfg_;
  fs::path program_;
  bool can_update_;
  Context ctx_;
  Cancel cancel_;

  std::mutex mu_;  // the record; taken before downloaded_mu_
  UpdateRecord rec_;
  std::condition_variable check_finished_;
  std::uint64_t checks_finished_ = 0;

  std::mutex downloaded_mu_;
  struct Downloaded {
    std::string version;
    std::map<std::string, std::string, std::less<>> programs;  // by name in the package
  };
  std::optional<Downloaded> downloaded_;
  std::atomic<bool> installing_{false};

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
  bool ending_ = false;

  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

}  // namespace velmo::desktop
