// The compact JSON forms the shell hands to its pages and services: the
// update status, folder status and choice, the settings views, the error
// report, and the words that pages send back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json.hpp"
#include "base/error.hpp"
#include "desktop/prefs.hpp"


namespace velmo::desktop {

// ---------------------------------------------------------------- update status

enum class UpdateState : std::uint8_t { Never, UpToDate, Checking, Downloading, Ready, Failed, CantInstall, Unavailable };
std::string_view Word(UpdateState s);

struct UpdateStatus {
  std::string version;
  Channel channel = Channel::Stable;
  bool automatic = true;
  bool can_update = false;
  UpdateState state = UpdateState::Never;
  std::optional<std::string> latest_version;
  std::optional<std::uint8_t> progress;
  std::optional<std::string> notes_url;
  std::optional<std::string> checked_at;
  std::optional<std::string> error;
  std::optional<std::string> error_detail;
  bool replaced = false;
  std::optional<std::string> updated_from;
};
std::string WriteUpdateStatus(const UpdateStatus& s);

// The `channel` of the page's update settings: null (none), the word, or
// an object whose one member is the word with the value null.
Result<std::optional<Channel>> ReadChannelArg(std::string_view json);

// ---------------------------------------------------------------- folders

enum class FolderState : std::uint8_t { Velmo, Empty, Other, Missing, Unwritable };
std::string_view Word(FolderState s);
struct FolderStatus {
  FolderState state = FolderState::Missing;
  bool synced = false;
  friend bool operator==(const FolderStatus&, const FolderStatus&) = default;
};
std::string WriteFolderStatus(const FolderStatus& s);

// Names that do not count when the shell asks whether a folder is empty.
bool IgnoredName(std::string_view name);
// Judges a folder the owner picked: what it holds, and, given the owner's
// home folder, whether it lies in a folder a cloud-sync client mirrors.
FolderStatus InspectFolderStatus(const std::filesystem::path& folder,
                                 const std::optional<std::filesystem::path>& home = std::nullopt);

struct FolderPath {
  std::string path, display;
};
// A folder dialog's answer: null when cancelled.
struct FolderChoice {
  std::string path, display;
  FolderStatus folder;
};
std::string WriteFolderChoice(const std::optional<FolderChoice>& c);

// ---------------------------------------------------------------- settings views

struct QuickEntryView {
  bool available = false;
  std::optional<std::string> shortcut, shortcut_problem, note_shortcut, note_shortcut_problem, search_shortcut,
      search_shortcut_problem;
};
std::string WriteQuickEntryView(const QuickEntryView& v);

struct ScreenshotView {
  bool available = false;
  std::optional<std::string> shortcut, shortcut_problem;
  bool save_to_folder = false;
  std::optional<FolderPath> folder, default_folder;
  bool clipboard = false;
  bool library = true;
  AfterScreenshot after = AfterScreenshot::QuickSort;
};
std::string WriteScreenshotView(const ScreenshotView& v);

// The page's words.
Result<AfterScreenshot> ReadAfterScreenshot(std::string_view json);
Result<ServerMode> ReadServerMode(std::string_view json);
// The screenshot and quick-entry settings the page sends: an object whose
// other members are skipped, or an array of the members in order; members
// it leaves out keep the defaults.
Result<ScreenshotSettings> ReadScreenshotSettings(std::string_view json);
Result<QuickEntrySettings> ReadQuickEntrySettings(std::string_view json);

// `main`, or `main-` and one or more ASCII digits.
bool IsMainWindowLabel(std::string_view label);
// The label when it is one of the shell's window kinds (a main window,
// "settings", "help", or the reserved "quick-entry" and "quick-sort");
// none otherwise. Labels compare as bytes.
std::optional<std::string> WindowKind(std::string_view label);

// ---------------------------------------------------------------- reports

struct Frame {
  std::string function;
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

struct Report {
  std::string source = "shell";
  std::string version;
  std::string os = "linux";
  std::string arch = "amd64";
  std::string kind;
  std::string type;
  std::string message;
  std::vector<Frame> frames;
  std::string fingerprint;
  std::string occurred_at;
  friend bool operator==(const Report&, const Report&) = default;
};
std::string ReportToJSON(const Report& r);
Result<Report> ParseReport(std::string_view json);
// The `frames` member's value: an array of frames, each an object or an
// array of the four values.
api::json::ReadResult ReadFrames(api::json::Reader& r, std::vector<Frame>& out);

}  // namespace velmo::desktop
