// The thirty commands pages invoke in the shell: the dispatcher that knows
// their names, the reading of their arguments, and the commands that need
// no display. What a command needs of the windows (dialogs, windows to
// open or close, the run loop's end) it asks of `Desk`, which the window
// layer implements on the window thread and tests replace.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell.hpp"

namespace velmo::desktop {

enum class Command : std::uint8_t {
  Quit, Start, SetUp, GetPrefs, OpenHelp, TestServer, ApplyPrefs, GetUpdates, ShellAction, ChooseFolder,
  OpenSettings, CheckUpdates, InspectFolder, CloseSettings, ShowInFinder, OpenWindowAt, GetScreenshots,
  SetScreenshots, PauseShortcuts, GetQuickEntry, SetQuickEntry, SetUpdatePrefs, SendTestReport, CloseQuickSort,
  RestartToUpdate, SetErrorReports, CloseQuickEntry, ChooseBackupFolder, OpenDesktopSettings,
  ChooseScreenshotFolder,
};

// The command a name selects: one branch on the name's length, then the
// names of that length compared in turn. Nothing for an unknown name.
std::optional<Command> MatchCommand(std::string_view name);
std::string_view Name(Command c);
// Whether the command runs to its end on the thread that delivered the
// call (it never waits); the others run on a worker.
bool RunsAtOnce(Command c);

// A command's answer or rejection, each a JSON value.
using Reply = std::expected<std::string, std::string>;
// A rejection with a sentence (written as a JSON string).
std::unexpected<std::string> Reject(std::string_view text);

// The arguments of one call, read key by key. Failures are the rejection
// texts pages get: "invalid args `{key}` for command `{name}`: {detail}".
class Args {
 public:
  // `bytes`: the call carried raw bytes rather than a JSON object.
  Args(std::string_view command, std::string json, bool bytes = false);

  std::expected<std::string, std::string> Text(std::string_view key) const;
  // Missing or null: none.
  std::expected<std::optional<std::string>, std::string> OptionalText(std::string_view key) const;
  std::expected<bool, std::string> Bool(std::string_view key) const;
  // The member's JSON text, whatever its type.
  std::expected<std::string, std::string> Value(std::string_view key) const;

 private:
  std::expected<std::optional<std::string_view>, std::string> Raw(std::string_view key) const;
  std::string Failure(std::string_view key, std::string_view detail) const;
  std::string command_;
  std::string json_;
  bool bytes_;
};

// What the commands ask of the windows. Calls come from workers unless the
// command runs at once; implementations hand window work to the window
// thread and wait where a result is needed.
class Desk {
 public:
  virtual ~Desk() = default;
  // The folder dialog over window `label`: the chosen folder, or none when
  // the owner cancelled or nothing local was chosen.
  virtual std::optional<std::filesystem::path> ChooseFolder(const std::string& label, const std::string& title,
                                                            const std::filesystem::path& start) = 0;
  // Opens or focuses the Settings window on `section` (none: keep the
  // route, or the remembered section for a new window).
  virtual void OpenSettings(const std::optional<std::string>& section, bool check) = 0;
  virtual void CloseSettings() = 0;
  virtual void ShowHelp(const std::optional<std::string>& page) = 0;
  // A new main window on `address`, placed from window `from`.
  virtual void OpenMainWindow(const std::string& address, const std::string& from, bool behind) = 0;
  // The labels of the main windows, in order.
  virtual std::vector<std::string> MainWindows() = 0;
  // The page window `label` shows, empty when none.
  virtual std::string PageOf(const std::string& label) = 0;
  virtual void SetZoom(double factor) = 0;
  virtual void Reload(const std::string& label) = 0;
  // Shows a main window the shell hid; false when none was hidden.
  virtual bool ShowHiddenMainWindow() = 0;
  // The exit prompt (asks about unsaved typing first).
  virtual void ExitPrompt() = 0;
  // Ends the run loop: the exit sequence follows.
  virtual void Exit() = 0;
  // Shows `path` in the file manager.
  virtual void Reveal(const std::filesystem::path& path) = 0;
  virtual void CloseQuickWindow(const std::string& label) = 0;
  // Asks the windows `labels` (and the quick windows when shown, with
  // `quick`) whether their pages hold unsaved typing, and the owner when
  // one does: true goes on, false keeps the typing.
  virtual bool UnsavedTypingAllows(const std::vector<std::string>& labels, std::string_view title,
                                   std::string_view message, std::string_view button, bool quick) = 0;
  // The first main window back on the shell's own page, the others closed.
  virtual void BackToShellPage() = 0;
  // The same, on the shell page's screen `fragment` ("updating").
  virtual void ShowShellPage(std::string_view fragment) {
    (void)fragment;
    BackToShellPage();
  }
};

// One call as the bridge delivers it, after the permission check.
struct Call {
  std::string label;  // the calling window
  std::string page;   // the page it committed
  Command command = Command::Quit;
  std::string args;   // the arguments object as JSON
};

// Runs the command (on the calling thread) and gives its reply.
Reply RunCommand(Shell& s, Desk& desk, const Call& call);

// ----------------------------------------------------------------- parts of the commands

// `get_prefs`: the preferences snapshot.
Reply GetPrefs(Shell& s);

// A path's two texts for a page: `path` and `display`, the same text with
// bytes that are not UTF-8 as U+FFFD.
std::string ShownPathJSON(const std::optional<std::filesystem::path>& p);

// Where each folder dialog starts.
enum class FolderDialog { Notes, Backup, Screenshots };
std::filesystem::path DialogStart(FolderDialog which, const Prefs& p, const std::filesystem::path& defaultDataFolder,
                                  const std::optional<std::filesystem::path>& home);

// The shared zoom after a zoom action: clamped to 0.5..3.0, then rounded
// to one decimal, halves away from zero.
double NextZoom(std::string_view action, double current);

// `open_window_at`'s address: the server path resolved against the origin,
// or the refusal.
std::expected<std::string, std::string> ServerPathAddress(std::string_view origin, std::string_view path);

// Whether an accelerator text is one the shell takes: modifiers Ctrl, Alt,
// Shift, Super (each once, in that order) and a key; F1..F20 alone, other
// keys only with Ctrl, Alt or Super.
bool ParseShortcut(std::string_view text);

// A settings change refused: {"detail","error","field"} in that order.
std::unexpected<std::string> SettingsRefusal(std::string_view error, std::string_view field, std::string_view detail);

// The route the Settings window shows for a section and the check flag;
// none when an open window keeps its route.
std::optional<std::string> SettingsRoute(const std::optional<std::string>& section, bool check);

}  // namespace velmo::desktop
