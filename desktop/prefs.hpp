// The shell's one persistent record, Prefs, stored as desktop.json in the
// shell home: its members and defaults, the strict reader, the indented
// writer, loading (never fails) and saving (temporary file, flushed,
// renamed over the target, folder flushed), and the check of the owner's
// choice of mode and folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace velmo::api::json {
class Reader;
}

namespace velmo::desktop {

namespace fs = std::filesystem;

enum class ServerMode { Local, Remote };
enum class Channel { Stable, Beta };
enum class AfterScreenshot { Nothing, Open, QuickSort };

std::string_view Word(ServerMode m);
std::string_view Word(Channel c);
std::string_view Word(AfterScreenshot a);

// The words of each choice in the stored records.
inline constexpr std::pair<std::string_view, ServerMode> kModes[] = {{"local", ServerMode::Local},
                                                                     {"remote", ServerMode::Remote}};
inline constexpr std::pair<std::string_view, Channel> kChannels[] = {{"stable", Channel::Stable},
                                                                     {"beta", Channel::Beta}};
inline constexpr std::pair<std::string_view, AfterScreenshot> kAfters[] = {
    {"nothing", AfterScreenshot::Nothing}, {"open", AfterScreenshot::Open}, {"quick_sort", AfterScreenshot::QuickSort}};

struct WindowState {
  double x = 0, y = 0, width = 0, height = 0;
  bool fullscreen = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

struct HelpSize {
  double width = 0, height = 0;
  friend bool operator==(const HelpSize&, const HelpSize&) = default;
};

struct ScreenshotSettings {
  std::optional<std::string> shortcut = "Shift+Super+Digit6";
  bool save_to_folder = false;
  std::optional<fs::path> folder;
  bool clipboard = false;
  bool library = true;
  AfterScreenshot after = AfterScreenshot::QuickSort;
  friend bool operator==(const ScreenshotSettings&, const ScreenshotSettings&) = default;
};

struct QuickEntrySettings {
  std::optional<std::string> shortcut = "Ctrl+Alt+Super+KeyT";
  std::optional<std::string> note_shortcut = "Ctrl+Alt+Super+KeyN";
  std::optional<std::string> search_shortcut = "Ctrl+Alt+Super+KeyK";
  friend bool operator==(const QuickEntrySettings&, const QuickEntrySettings&) = default;
};
QuickEntrySettings DefaultQuickEntryShortcuts();

struct Prefs {
  std::optional<ServerMode> mode;
  std::optional<fs::path> data_folder;
  std::optional<std::string> server_url;
  std::map<std::string, std::uint16_t> ports;  // byte order of the keys
  std::optional<WindowState> window;
  Channel channel = Channel::Stable;
  bool automatic_updates = true;
  std::optional<std::uint64_t> last_check_at;
  std::optional<std::string> resume_path;
  std::optional<std::string> updated_from;
  std::optional<HelpSize> help_window;
  bool error_reports = false;
  std::optional<fs::path> backup_folder;
  ScreenshotSettings screenshots;
  QuickEntrySettings quick_entry;
  friend bool operator==(const Prefs&, const Prefs&) = default;
};
Prefs DefaultPrefs();

// Reads the bytes of desktop.json: one object, only white space after it.
// A failure's text names what is wrong and where (line and column).
Result<Prefs> ParsePrefs(std::string_view bytes);
// The stored form: two-space indentation, every member, a closing line
// feed. Fails only on a path that is not UTF-8 text.
Result<std::string> WritePrefs(const Prefs& p);

// Reads the state file; an absent or unreadable file gives the defaults, a
// file that does not parse is reported on standard error and moved aside
// as desktop.json.broken. Duplicate global shortcuts are cleared.
Prefs LoadStateFile(const fs::path& path);
// The settings the shell starts with: the state file's, and on a first run
// (no state file at all) the channel of the running build, "beta" for a
// version with "-beta" in it.
Prefs LoadPrefsAtStart(const fs::path& path, std::string_view version);
// Writes `p` whole: a new temporary file beside the target, flushed to
// disk, renamed over the target, and the folder flushed, so that a crash
// or power cut leaves the old file or the new one.
Status SaveStateFile(const Prefs& p, const fs::path& path);

// A folder path as text: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string PathText(const fs::path& p);
// True when `folder` names `other` or a folder inside it, comparing
// whole path components (on Linux, letter case counts).
bool SameFolder(const fs::path& folder, const fs::path& other);
// True when both are absent, or both present and equal component by component.
bool SamePath(const std::optional<fs::path>& a, const std::optional<fs::path>& b);
bool ValidUTF8(std::string_view s);

// The owner's choice of mode and folders that a command applies.
struct Choice {
  ServerMode mode = ServerMode::Local;
  std::optional<std::string> data_folder;
  std::optional<std::string> server_url;
  std::optional<std::string> backup_folder;
};
struct FieldProblem {
  std::string field;
  std::string message;
  friend bool operator==(const FieldProblem&, const FieldProblem&) = default;
};
// Applies `c` to `p` when it passes; `p` is unchanged otherwise.
std::optional<FieldProblem> ValidatePrefs(Prefs& p, const Choice& c, const fs::path& defaultDataFolder);

// Offsets in JSON text as "line L column C" (both from 1).
std::string LineColumn(std::string_view text, std::size_t offset);

}  // namespace velmo::desktop
