/*
 * Turns a page's command call into a JSON reply: MatchCommand maps the name to a Command, and
 * RunCommand reads the arguments through Args and runs the function for it. A result travels as
 * JSON text in the value of a Reply, a refusal as JSON text in its error. The functions share the
 * Shell, whose preferences, server slot, origin, zoom and shortcut problems are used under
 * separate mutexes. A setting is changed in a copy of the preferences, which is saved to the state
 * file before it replaces the one in use, so a failed save leaves the shell as it was. Windows and
 * dialogs are reached through Desk.
 */
#include "desktop/commands.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <future>
#include <thread>

#include <fmt/chrono.h>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "api/json.hpp"
#include "base/url.hpp"
#include "desktop/handshake.hpp"
#include "desktop/jsonread.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/pages.hpp"
#include "desktop/records.hpp"
#include "desktop/reports.hpp"
#include "desktop/selfupdate.hpp"
#include "desktop/textutil.hpp"

namespace velmo::desktop {

namespace ajson = api::json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------- names

namespace {

// MatchCommand and Name both read these rows, so the two directions can't disagree.
struct Named {
  std::string_view name;
  Command command;
};

// The names by length, in the order they are compared.
constexpr std::array<Named, 30> kNames = {{
    {"quit", Command::Quit},
    {"start", Command::Start},
    {"set_up", Command::SetUp},
    {"get_prefs", Command::GetPrefs},
    {"open_help", Command::OpenHelp},
    {"test_server", Command::TestServer},
    {"apply_prefs", Command::ApplyPrefs},
    {"get_updates", Command::GetUpdates},
    {"shell_action", Command::ShellAction},
    {"choose_folder", Command::ChooseFolder},
    {"open_settings", Command::OpenSettings},
    {"check_updates", Command::CheckUpdates},
    {"inspect_folder", Command::InspectFolder},
    {"close_settings", Command::CloseSettings},
    {"show_in_finder", Command::ShowInFinder},
    {"open_window_at", Command::OpenWindowAt},
    {"get_screenshots", Command::GetScreenshots},
    {"set_screenshots", Command::SetScreenshots},
    {"pause_shortcuts", Command::PauseShortcuts},
    {"get_quick_entry", Command::GetQuickEntry},
    {"set_quick_entry", Command::SetQuickEntry},
    {"set_update_prefs", Command::SetUpdatePrefs},
    {"send_test_report", Command::SendTestReport},
    {"close_quick_sort", Command::CloseQuickSort},
    {"restart_to_update", Command::RestartToUpdate},
    {"set_error_reports", Command::SetErrorReports},
    {"close_quick_entry", Command::CloseQuickEntry},
    {"choose_backup_folder", Command::ChooseBackupFolder},
    {"open_desktop_settings", Command::OpenDesktopSettings},
    {"choose_screenshot_folder", Command::ChooseScreenshotFolder},
}};

// For each length 0..24, the first index in kNames and the count.
constexpr auto kByLength = [] {
  // Names run up to 24 characters, hence 25 slots. Each holds the first index and the count:
  // length 15 comes out as {16, 5}, from get_screenshots to set_quick_entry.
  std::array<std::pair<std::uint8_t, std::uint8_t>, 25> t{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto& [first, n] = t[kNames[i].name.size()];
    // Only the first name of a length sets the start, so names of equal length must stand next to
    // each other in kNames. A stray one would be counted, yet could lie outside the range that
    // MatchCommand scans.
    if (n == 0) first = static_cast<std::uint8_t>(i);
    ++n;
  }
  return t;
}();

// Samples the table at compile time: one name of 4 characters, five of 15 and one of 24. Another
// name of one of these lengths needs its number changed here.
static_assert(kByLength[4].second == 1 && kByLength[15].second == 5 && kByLength[24].second == 1);

}  // namespace

// Compares the name only with those of its own length, so five comparisons are the most it makes.
std::optional<Command> MatchCommand(std::string_view name) {
  // This has to come before the lookup, as kByLength has no slot beyond 24. A length inside the
  // range that no name has, such as 7, finds a count of 0 and ends in nullopt.
  if (name.size() < 4 || name.size() > 24) return std::nullopt;
  auto [first, n] = kByLength[name.size()];
  for (std::size_t i = first; i < std::size_t(first) + n; ++i)
    if (kNames[i].name == name) return kNames[i].command;
  return std::nullopt;
}

// Looks the row up by its command. The view points at a string literal, so it stays valid for the
// whole run; a Command without a row gives an empty name.
std::string_view Name(Command c) {
  for (const auto& n : kNames)
    if (n.command == c) return n.name;
  return {};
}

// A new command answers false here until it is listed. GetPrefs only reads as well but isn't in
// the list: it may ask the server over HTTP before it replies.
bool RunsAtOnce(Command c) {
  switch (c) {
    case Command::ShowInFinder:
    case Command::InspectFolder:
    case Command::CloseSettings:
    case Command::GetScreenshots:
    case Command::GetQuickEntry:
    case Command::GetUpdates:
      return true;
    default:
      return false;
  }
}

// Writes the text as a JSON string, quotes and escapes included, so that the error side of a Reply
// is JSON just like the value side. A one-letter text thus becomes three characters.
std::unexpected<std::string> Reject(std::string_view text) {
  std::string out;
  ajson::Writer w(out);
  w.String(text);
  return std::unexpected(std::move(out));
}

// ---------------------------------------------------------------- arguments

Args::Args(std::string_view command, std::string json, bool bytes)
    : command_(command), json_(std::move(json)), bytes_(bytes) {}

// The common frame of argument errors, such as "invalid args `url` for command `test_server`:
// ...". The functions below that read a whole settings object spell out the same frame themselves,
// so a change here has to be made there too.
std::string Args::Failure(std::string_view key, std::string_view detail) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

// Finds the undecoded JSON of one key. An absent key is an empty optional and no error, which
// leaves it to Value and OptionalText to decide whether it was required. The loop runs to the end
// of the object even after a match, so broken JSON further on still fails the call.
std::expected<std::optional<std::string_view>, std::string> Args::Raw(std::string_view key) const {
  if (bytes_)
    return std::unexpected(Failure(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  ajson::Reader r(json_);
  if (r.Peek() != ajson::Kind::Object) return std::unexpected(Failure(key, r.TypeMismatch("a map").Text()));
  if (auto s = r.BeginObject(); !s) return std::unexpected(Failure(key, s.error().Text()));
  std::optional<std::string_view> found;
  for (bool first = true;; first = false) {
    std::string_view name;
    bool more = false;
    if (auto s = r.NextMember(first, name, more); !s) return std::unexpected(Failure(key, s.error().Text()));
    if (!more) break;
    bool want = name == key;
    std::string_view raw;
    if (auto s = r.Skip(&raw); !s) return std::unexpected(Failure(key, s.error().Text()));
    if (want) found = raw;  // the last of a repeated key, as a JSON parser keeps it
  }
  return found;
}

// Makes absence an error, but lets a present null through as the text "null" for the caller's own
// reader to judge. The result is a copy and doesn't depend on json_.
std::expected<std::string, std::string> Args::Value(std::string_view key) const {
  auto raw = Raw(key);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::unexpected(Failure(key, fmt::format("command {} missing required key {}", command_, key)));
  return std::string(**raw);
}

// Decodes the raw value with a second reader, which resolves the escapes. Null is refused like any
// other kind that isn't a string; a key that may be null is read with OptionalText.
std::expected<std::string, std::string> Args::Text(std::string_view key) const {
  auto raw = Value(key);
  if (!raw) return raw;
  ajson::Reader r(*raw);
  std::string out;
  if (r.Peek() != ajson::Kind::String) return std::unexpected(Failure(key, r.TypeMismatch("a string").Text()));
  if (auto s = r.String(out); !s) return std::unexpected(Failure(key, s.error().Text()));
  return out;
}

// A missing key and a null both give an empty optional, so a caller can't tell them apart. A value
// of another kind is still an error.
std::expected<std::optional<std::string>, std::string> Args::OptionalText(std::string_view key) const {
  auto raw = Raw(key);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw || **raw == "null") return std::optional<std::string>();
  ajson::Reader r(**raw);
  std::string out;
  if (r.Peek() != ajson::Kind::String) return std::unexpected(Failure(key, r.TypeMismatch("a string").Text()));
  if (auto s = r.String(out); !s) return std::unexpected(Failure(key, s.error().Text()));
  return std::optional<std::string>(std::move(out));
}

// Compares the raw text, as JSON has just one spelling for each of the two values. Anything else,
// such as 1, null or a quoted "true", is refused, and the reader is made only to word that error.
std::expected<bool, std::string> Args::Bool(std::string_view key) const {
  auto raw = Value(key);
  if (!raw) return std::unexpected(raw.error());
  if (*raw == "true") return true;
  if (*raw == "false") return false;
  ajson::Reader r(*raw);
  return std::unexpected(Failure(key, r.TypeMismatch("a boolean").Text()));
}

// ---------------------------------------------------------------- preferences snapshot

std::string ShownPathJSON(const std::optional<fs::path>& p) {
  if (!p) return "null";
  std::string text = PathText(*p), out;
  ajson::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("path"), w.String(text);
  w.KeyLiteral("display"), w.String(text);
  w.EndObject();
  return out;
}

// Where the error report setting comes from depends on the mode. With a local server it is the
// server's answer, or the last one kept; otherwise a beta version shows it as on and forced, and
// other versions show the shell's own preference.
Reply GetPrefs(Shell& s) {
  bool beta = s.version.find("-beta") != std::string::npos;
  bool reports = false, forced = false;
  Prefs first = s.ReadPrefs();
  if (first.mode == ServerMode::Local) {
    // Only a server that is there now, and no start or stop under way, is asked.
    std::optional<ServerAccess> server;
    // Trying the lock instead of waiting keeps this reply from hanging while ApplyPrefs, for one,
    // holds slot_mu to end a server. The lock lasts only for this if statement, so the HTTP
    // exchange below works on the copied origin and secret without it.
    if (std::unique_lock slot(s.slot_mu, std::try_to_lock); slot.owns_lock() && s.slot && !s.slot->Stopped())
      server = ServerAccess{s.slot->origin, s.slot->secret};
    if (server) {
      // Keeps this exchange and the one in SetErrorReports apart, so an older answer can't be kept
      // over a newer one.
      std::lock_guard exchange(s.reports_mu);
      if (auto got = GetServerErrorReports(s.stop_signal, *server, s.http)) s.KeepServerReports(*got);
    }
    // When nothing was asked or the request failed, the last kept answer is used. Without one, a
    // beta shows reports as on and forced, other versions as off and not forced.
    if (auto last = s.LastServerReports()) reports = last->error_reports, forced = last->error_reports_forced;
    else reports = forced = beta;
  } else if (beta) {
    reports = forced = true;
  } else {
    reports = first.error_reports;
  }

  // Read a second time because the exchange above can take a while, and the settings may have
  // changed in the meantime.
  Prefs p = s.ReadPrefs();
  // The full name as the account records it, empty when it records none.
  auto [login, full] = s.user_names();
  std::string out;
  out.reserve(128);
  ajson::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("mode");
  if (p.mode) w.String(Word(*p.mode));
  else w.Null();
  w.KeyLiteral("data_folder"), w.Verbatim(ShownPathJSON(p.data_folder));
  w.KeyLiteral("default_data_folder"), w.Verbatim(ShownPathJSON(s.default_data_folder));
  w.KeyLiteral("backup_folder"), w.Verbatim(ShownPathJSON(p.backup_folder));
  w.KeyLiteral("server_url");
  if (p.server_url) w.String(*p.server_url);
  else w.Null();
  w.KeyLiteral("version"), w.String(s.version);
  w.KeyLiteral("user");
  w.BeginObject();
  w.KeyLiteral("name"), w.String(full);
  w.KeyLiteral("username"), w.String(login);
  w.EndObject();
  w.KeyLiteral("os"), w.String("linux");
  w.KeyLiteral("error_reports"), w.Bool(reports);
  w.KeyLiteral("error_reports_forced"), w.Bool(forced);
  w.EndObject();
  return out;
}

// ---------------------------------------------------------------- folders

fs::path DialogStart(FolderDialog which, const Prefs& p, const fs::path& defaultDataFolder,
                     const std::optional<fs::path>& home) {
  // With an error code is_directory doesn't throw, and a folder that can't be examined counts as
  // not there.
  std::error_code ec;
  auto isFolder = [&](const fs::path& f) { return fs::is_directory(f, ec); };
  fs::path d = p.data_folder.value_or(defaultDataFolder);
  switch (which) {
    case FolderDialog::Notes:
      // A folder that doesn't exist gives its parent: /home/a/Notes becomes /home/a. The root has
      // no relative part, and the result is then an empty path.
      return isFolder(d) ? d : d.has_relative_path() ? d.parent_path() : fs::path();
    case FolderDialog::Backup: {
      // The suffix is added to the text and not as a path element, so /home/a/Notes leads to its
      // neighbour "/home/a/Notes Backups" and not to a folder inside the notes. If that isn't a
      // folder, the parent of the data folder is used.
      fs::path candidate = p.backup_folder ? *p.backup_folder : fs::path(d.native() + " Backups");
      if (isFolder(candidate)) return candidate;
      return d.has_relative_path() ? d.parent_path() : fs::path();
    }
    case FolderDialog::Screenshots:
      // A recorded screenshot folder is returned without looking whether it exists, unlike the
      // other two kinds.
      if (p.screenshots.folder) return *p.screenshots.folder;
      return home ? *home / "Desktop" : fs::path();
  }
  return {};
}

namespace {

// Shows the dialog for one of three folders and stores nothing: the page gets the choice back and
// sends it with its settings later. Without a choice the reply is null. The screenshot folder
// comes back as a bare path, the others with the status from InspectFolderStatus.
Reply ChooseFolderCommand(Shell& s, Desk& desk, const Call& call, FolderDialog which) {
  static constexpr std::string_view kTitles[] = {"Choose a Notes Folder", "Choose a Backup Folder",
                                                 "Choose a Folder for Screenshots"};
  fs::path start = DialogStart(which, s.ReadPrefs(), s.default_data_folder, s.owner_home);
  // The titles are picked by the numeric value of the enum, so kTitles has to keep the order of
  // FolderDialog's values.
  auto chosen = desk.ChooseFolder(call.label, std::string(kTitles[int(which)]), start);
  if (!chosen) return "null";
  if (which == FolderDialog::Screenshots) return ShownPathJSON(*chosen);
  std::string text = PathText(*chosen);
  return WriteFolderChoice(FolderChoice{text, text, InspectFolderStatus(*chosen, s.owner_home)});
}

// ---------------------------------------------------------------- shell actions

Reply ShellActionCommand(Shell& s, Desk& desk, const Call& call, const std::string& id) {
  // Other ids are refused before anything happens, so the chain below needs no final else. A new
  // action takes both an entry here and a branch there.
  static constexpr std::string_view kActions[] = {"quit",    "reload",     "updates",    "zoom_in",
                                                  "zoom_out", "zoom_reset", "new_window", "desktop-settings"};
  if (std::find(std::begin(kActions), std::end(kActions), id) == std::end(kActions))
    return Reject("no shell action " + id);
  std::optional<std::string> target;
  // The action applies to the calling window if that is a main window, and otherwise, as for a
  // call from the settings, to the first main window. With no main window at all, target stays
  // empty.
  if (IsMainWindowLabel(call.label)) target = call.label;
  else if (auto mains = desk.MainWindows(); !mains.empty()) target = mains.front();

  if (id == "quit") {
    // This goes through ExitPrompt, while Command::Quit in RunCommand ends the shell directly.
    desk.ExitPrompt();
  } else if (id == "reload") {
    if (target) desk.Reload(*target);
  } else if (id == "updates") {
    desk.OpenSettings("updates", true);
  } else if (id == "desktop-settings") {
    desk.OpenSettings(std::nullopt, false);
  } else if (id.starts_with("zoom_")) {
    double next;
    {
      // Reading the old factor and storing the new one under a single lock keeps two quick steps
      // from starting at the same value. Desk is called after the lock is released.
      std::lock_guard lock(s.zoom_mu);
      s.zoom = next = NextZoom(id, s.zoom);
    }
    desk.SetZoom(next);
  } else if (id == "new_window") {
    std::string page = target ? desk.PageOf(*target) : std::string();
    // A target that shows nothing is hidden; a hidden one comes back.
    if ((!target || page.empty()) && desk.ShowHiddenMainWindow()) return "null";
    if (!target || page.empty()) return "null";
    std::optional<std::string> origin;
    {
      // The origin is copied so that no lock is held while Desk opens a window.
      std::lock_guard lock(s.origin_mu);
      origin = s.server_origin;
    }
    // Only a page on the current server is opened again in a new window. One of the shell's own
    // pages, or any page while no origin is known, opens nothing.
    if (!origin || !PathIfSameOrigin(page, origin)) return "null";
    desk.OpenMainWindow(page, *target, false);
  }
  return "null";
}

// ---------------------------------------------------------------- error reports

Reply SetErrorReports(Shell& s, bool on) {
  // In local mode the server holds this setting, so the change is sent there and the reply is what
  // the server answers, which need not equal `on`. In the other modes it is a preference of the
  // shell, and beta versions refuse to change it.
  Prefs p = s.ReadPrefs();
  if (p.mode == ServerMode::Local) {
    std::optional<ServerAccess> server;
    {
      // Waits for the slot, where GetPrefs gives up at once, since a change has to reach the
      // server or be refused. Only the copying is done under the lock, so the request doesn't hold
      // up a start or stop.
      std::lock_guard slot(s.slot_mu);
      if (s.slot && !s.slot->Stopped()) server = ServerAccess{s.slot->origin, s.slot->secret};
    }
    if (!server) return Reject("Velmo's server isn't running.");
    std::lock_guard exchange(s.reports_mu);
    auto got = SetServerErrorReports(s.stop_signal, *server, s.http, on);
    if (!got) return Reject(got.error());
    s.KeepServerReports(*got);
    return got->error_reports ? "true" : "false";
  }
  if (s.version.find("-beta") != std::string::npos) return Reject("Beta releases always send error reports.");
  // Held until the new preferences are in place, so two writers can't both start from the same old
  // copy and lose one change.
  std::lock_guard lock(s.prefs_mu);
  Prefs copy = s.prefs;
  copy.error_reports = on;
  if (auto saved = SaveStateFile(copy, s.state_path); !saved)
    return Reject("Couldn't save the setting: " + saved.error().Text() + ".");
  s.prefs = std::move(copy);
  return on ? "true" : "false";
}

// Goes through the stages of a crash report in turn: a crash is raised, caught as a Report and
// posted. Each stage has its own refusal, so the reply tells which one failed.
Reply SendTestReport(Shell& s) {
  if (s.version.find("-beta") == std::string::npos) return Reject("Only beta releases send test reports.");
  std::optional<Report> r = RaiseTestCrash();
  if (!r) return Reject("The test crash wasn't caught.");
  SendOutcome o = PostReport(s.stop_signal, s.http, ReportsEndpoint(s), *r);
  if (o != SendOutcome::Sent) return Reject(fmt::format("The test report wasn't sent ({}).", Name(o)));
  return "null";
}

// ---------------------------------------------------------------- revealing a file

Reply ShowInFinder(Desk& desk, const std::string& path) {
  if (path.empty()) return Reject("cannot make an empty path absolute");
  // The system calls behind the checks below take C strings, where a NUL would end the path early
  // and a different file would be looked up.
  if (path.find('\0') != std::string::npos) return Reject("a path can't hold a NUL character");
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Reject(ec.message());
  // Covers a failed status call as well as one that reports no such file.
  if (auto st = fs::status(abs, ec); ec || !fs::exists(st)) return Reject("path doesn't exist");
  fs::path parent = abs.lexically_normal().parent_path();
  // The root is refused, as it lies in no folder that could show it. The normalised form serves
  // only this test; Reveal gets abs itself.
  if (!abs.has_relative_path() || parent.empty()) return Reject("Path doesn't have a parent: " + PathText(abs));
  desk.Reveal(abs);
  return "null";
}

// ---------------------------------------------------------------- settings views

Reply QuickEntryJSON(Shell& s) {
  Prefs p = s.ReadPrefs();
  QuickEntryView v;
  {
    std::lock_guard lock(s.shortcut_mu);
    // The slots of shortcut_problems are 0 for screenshots, 1 for a new task, 2 for search and 3
    // for a new note. This differs from the order of kTable in SetQuickEntry, so the two can't
    // share an index.
    v.shortcut_problem = s.shortcut_problems[1];
    v.search_shortcut_problem = s.shortcut_problems[2];
    v.note_shortcut_problem = s.shortcut_problems[3];
  }
  // The quick window opens from a system-wide shortcut where the session allows one.
  v.available = s.system_shortcuts.load();
  v.shortcut = p.quick_entry.shortcut;
  v.note_shortcut = p.quick_entry.note_shortcut;
  v.search_shortcut = p.quick_entry.search_shortcut;
  return WriteQuickEntryView(v);
}

// The stored choices are sent even though the feature is shown as off. Without a known home
// folder, default_folder is left unset.
Reply ScreenshotsJSON(Shell& s) {
  Prefs p = s.ReadPrefs();
  ScreenshotView v;
  // The shell takes no screenshots on this system: its shortcut only brings
  // the main window forward, so the settings say the feature is off.
  v.available = false;
  {
    std::lock_guard lock(s.shortcut_mu);
    v.shortcut_problem = s.shortcut_problems[0];
  }
  v.shortcut = p.screenshots.shortcut;
  v.save_to_folder = p.screenshots.save_to_folder;
  if (p.screenshots.folder) {
    std::string t = PathText(*p.screenshots.folder);
    v.folder = FolderPath{t, t};
  }
  if (s.owner_home) {
    std::string t = PathText(*s.owner_home / "Desktop");
    v.default_folder = FolderPath{t, t};
  }
  v.clipboard = p.screenshots.clipboard;
  v.library = p.screenshots.library;
  v.after = p.screenshots.after;
  return WriteScreenshotView(v);
}

// ---------------------------------------------------------------- quick entry

// Unicode white space at both ends.
std::string TrimSpace(std::string_view t) {
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  // Strips one end until a whole pass finds nothing more. The view shrinks during a pass, so a
  // leading tab followed by a no-break space both go in the first one. An input of nothing but
  // spaces ends as an empty string, which the callers take as no shortcut.
  auto strip = [&](bool front) {
    for (bool again = true; again && !t.empty();) {
      again = false;
      for (auto sp : kSpaces) {
        bool hit = front ? t.starts_with(sp) : t.ends_with(sp);
        if (hit) {
          t = front ? t.substr(sp.size()) : t.substr(0, t.size() - sp.size());
          again = true;
        }
      }
      // U+2000..U+200A
      if (!again && t.size() >= 3) {
        std::string_view e = front ? t.substr(0, 3) : t.substr(t.size() - 3);
        if (e[0] == '\xE2' && e[1] == '\x80' && static_cast<unsigned char>(e[2]) >= 0x80 &&
            static_cast<unsigned char>(e[2]) <= 0x8A) {
          t = front ? t.substr(3) : t.substr(0, t.size() - 3);
          again = true;
        }
      }
    }
  };
  strip(true);
  strip(false);
  return std::string(t);
}

// Checks the JSON, then for each shortcut its syntax, a clash with the screenshot shortcut and
// clashes among the three. The first problem ends the call and names its field, with nothing
// saved. After a save the shortcuts are registered again and the reply is the fresh view.
Reply SetQuickEntry(Shell& s, const std::string& json) {
  auto read = ReadQuickEntrySettings(json);
  if (!read)
    return Reject(fmt::format("invalid args `settings` for command `set_quick_entry`: {}", read.error().Text()));
  // `clash` is shown on another field that asks for this row's shortcut, not on this row's own
  // field. The member pointer lets one loop handle all three settings.
  struct Member {
    std::string_view field, example, clash;
    std::optional<std::string> QuickEntrySettings::*value;
  };
  static const Member kTable[] = {
      {"shortcut", "\u2303\u2325\u2318T", "That\u2019s the new task shortcut. Record a different one.", &QuickEntrySettings::shortcut},
      {"note_shortcut", "\u2303\u2325\u2318N", "That\u2019s the new note shortcut. Record a different one.",
       &QuickEntrySettings::note_shortcut},
      {"search_shortcut", "\u2303\u2325\u2318K", "That\u2019s the search shortcut. Record a different one.",
       &QuickEntrySettings::search_shortcut},
  };
  QuickEntrySettings next = *read;
  for (const auto& m : kTable) {
    auto& v = next.*m.value;
    if (v) v = TrimSpace(*v);
    // Blank text means no shortcut. Turning it into an empty optional lets the checks below skip
    // it, so two cleared shortcuts don't count as a clash.
    if (v && v->empty()) v.reset();
  }
  Prefs saved = s.ReadPrefs();
  for (std::size_t i = 0; i < 3; ++i) {
    const Member& m = kTable[i];
    const auto& v = next.*m.value;
    if (!v) continue;
    if (!ParseShortcut(*v))
      return SettingsRefusal("invalid", m.field, fmt::format("Use a shortcut with \u2318, \u2303 or \u2325, such as {}.", m.example));
    // Screenshot settings are saved by a command of their own, so the comparison is with the
    // stored ones. SetScreenshots makes the same check from its side.
    if (saved.screenshots.shortcut && *saved.screenshots.shortcut == *v)
      return SettingsRefusal("invalid", m.field, "That\u2019s the screenshot shortcut. Record a different one.");
    for (std::size_t k = 0; k < 3; ++k) {
      if (k == i) continue;
      const Member& o = kTable[k];
      if (next.*o.value != v) continue;
      // Puts the blame on the field that was just changed. Say the task shortcut stays Alt+KeyT
      // and the note shortcut is changed to Alt+KeyT: the task row comes first, is unchanged and
      // breaks off, then the note row is refused with the task's text. If both or neither changed,
      // the earlier row is refused.
      bool mineUnchanged = saved.quick_entry.*m.value == v;
      bool otherChanged = saved.quick_entry.*o.value != next.*o.value;
      if (mineUnchanged && otherChanged) break;  // refused when the check reaches the other
      return SettingsRefusal("invalid", m.field, o.clash);
    }
  }
  {
    // Starts from a fresh copy and replaces only quick_entry, so other settings that were saved
    // since the read above are kept.
    std::lock_guard lock(s.prefs_mu);
    Prefs copy = s.prefs;
    copy.quick_entry = next;
    if (auto st = SaveStateFile(copy, s.state_path); !st)
      return SettingsRefusal("unsaved", "prefs", "Velmo couldn\u2019t save the settings (" + st.error().Text() + ").");
    s.prefs = std::move(copy);
  }
  // Saving ends a pause set by pause_shortcuts. The flag is cleared before the registration, and
  // prefs_mu is already released by then.
  s.shortcuts_paused = false;
  if (s.windows) s.windows->RegisterShortcuts();
  return QuickEntryJSON(s);
}

// ---------------------------------------------------------------- screenshots

Reply SetScreenshots(Shell& s, const std::string& json) {
  auto read = ReadScreenshotSettings(json);
  if (!read) return Reject(fmt::format("invalid args `settings` for command `set_screenshots`: {}", read.error().Text()));
  ScreenshotSettings next = *read;
  Prefs saved = s.ReadPrefs();
  if (next.shortcut) {
    next.shortcut = TrimSpace(*next.shortcut);
    if (next.shortcut->empty()) next.shortcut.reset();
  }
  if (next.shortcut) {
    if (!ParseShortcut(*next.shortcut))
      return SettingsRefusal("invalid", "shortcut", "Use a shortcut with \u2318, \u2303 or \u2325, such as \u21E7\u23186.");
    const std::pair<const std::optional<std::string>*, std::string_view> taken[] = {
        {&saved.quick_entry.shortcut, "That\u2019s the new task shortcut. Record a different one."},
        {&saved.quick_entry.note_shortcut, "That\u2019s the new note shortcut. Record a different one."},
        {&saved.quick_entry.search_shortcut, "That\u2019s the search shortcut. Record a different one."},
    };
    // The counterpart of the check in SetQuickEntry: whichever of the two settings is saved later
    // is the one refused.
    for (const auto& [other, text] : taken)
      if (*other && **other == *next.shortcut) return SettingsRefusal("invalid", "shortcut", text);
  }
  if (next.folder) {
    // Checked even when save_to_folder is off, because the folder is stored either way. A relative
    // path would depend on the working directory of the program.
    const std::string& f = next.folder->native();
    if (f.empty() || f.find('\0') != std::string::npos || !next.folder->is_absolute())
      return SettingsRefusal("invalid", "folder", "Choose a folder with Change\u2026.");
  }
  if (!next.save_to_folder && !next.clipboard && !next.library)
    return SettingsRefusal("invalid", "destinations", "Choose at least one place for screenshots to go.");
  {
    std::lock_guard lock(s.prefs_mu);
    Prefs copy = s.prefs;
    copy.screenshots = next;
    if (auto st = SaveStateFile(copy, s.state_path); !st)
      return SettingsRefusal("unsaved", "prefs", "Velmo couldn\u2019t save the settings (" + st.error().Text() + ").");
    s.prefs = std::move(copy);
  }
  s.shortcuts_paused = false;
  if (s.windows) s.windows->RegisterShortcuts();
  return ScreenshotsJSON(s);
}

// ---------------------------------------------------------------- updates

// Without an updater (a shell that does not update itself) the state stays
// unavailable: no check starts, and the update settings are kept.
UpdateStatus UpdateStatusOf(Shell& s) {
  // An updater gives the whole status itself; only without one is it put together from the
  // preferences.
  if (s.updater) return s.updater->Status();
  Prefs p = s.ReadPrefs();
  UpdateStatus u;
  u.version = s.version;
  u.channel = p.channel;
  u.automatic = p.automatic_updates;
  u.can_update = false;
  u.state = UpdateState::Unavailable;
  if (p.last_check_at) u.checked_at = CheckedAt(*p.last_check_at);
  u.updated_from = p.updated_from;
  return u;
}

// The `prefs` of `set_update_prefs`: an object with `channel` and
// `automatic`, or an array of at most two elements, automatic then channel.
// Null and absence leave a setting as it is.
struct UpdatePrefs {
  std::optional<Channel> channel;
  std::optional<bool> automatic;
};

std::expected<UpdatePrefs, std::string> ReadUpdatePrefs(std::string_view json) {
  UpdatePrefs u;
  ajson::Reader r(json);
  auto channel = [&]() -> ajson::ReadResult {
    std::string_view raw;
    // The value is skipped as raw text first and then parsed by ReadChannelArg, whose error is
    // passed on through this reader.
    if (auto sk = r.Skip(&raw); !sk) return sk;
    auto c = ReadChannelArg(raw);
    if (!c) return jr::Err(r, c.error().Text());
    u.channel = *c;
    return {};
  };
  auto automatic = [&]() -> ajson::ReadResult {
    if (r.ConsumeNull()) return {};
    bool b = false;
    auto got = jr::Bool(r, b);
    if (got) u.automatic = b;
    return got;
  };
  auto st = jr::Record(r, {{"automatic", automatic}, {"channel", channel}}, "struct UpdatePrefs");
  if (!st) return std::unexpected(st.error().Text());
  return u;
}

Reply SetUpdatePrefs(Shell& s, const std::string& json) {
  auto read = ReadUpdatePrefs(json);
  if (!read) return Reject(fmt::format("invalid args `prefs` for command `set_update_prefs`: {}", read.error()));
  // The bindings follow the declaration of UpdatePrefs, channel first, which is the reverse of the
  // array form. Swapping the members would silently swap these names.
  auto [channel, automatic] = *read;
  bool changed = false;
  {
    std::lock_guard lock(s.prefs_mu);
    Prefs copy = s.prefs;
    if (automatic) copy.automatic_updates = *automatic;
    // Sending the channel already in use is no change: the time of the last check stays and the
    // updater isn't told. A real change clears the time, because that check was made for the old
    // channel.
    if (channel && *channel != copy.channel) {
      copy.channel = *channel;
      copy.last_check_at.reset();
      changed = true;
    }
    if (auto saved = SaveStateFile(copy, s.state_path); !saved)
      return Reject("Couldn't save the setting: " + saved.error().Text() + ".");
    s.prefs = std::move(copy);
  }
  // Told only after the save has succeeded and prefs_mu is released. ChannelChanged goes first, so
  // the wake and the published status come after the updater has learned the new channel.
  if (s.updater) {
    if (changed) s.updater->ChannelChanged(*channel);
    s.updater->Wake();
    s.updater->Publish();
  }
  return WriteUpdateStatus(UpdateStatusOf(s));
}

// Installs the ready update and ends the shell to start the new program;
// the refusal record otherwise.
Reply RestartToUpdate(Shell& s, Desk& desk) {
  // The refusals here are ordinary replies with "ok":false and a reason, not errors made by
  // Reject, so the page receives them as results.
  constexpr std::string_view kNotReady = R"({"ok":false,"reason":"not_ready"})";
  if (!s.updater || !s.updater->Ready()) return std::string(kNotReady);
  auto mains = desk.MainWindows();
  // Asked before anything is recorded or closed, so cancelling leaves the shell exactly as it was.
  if (!desk.UnsavedTypingAllows(mains, "Restart to Update?", "Something you typed hasn't been saved yet.",
                                "Restart Anyway", true))
    return R"({"ok":false,"reason":"holds_typing_cancelled"})";
  std::optional<std::string> resume;
  if (!mains.empty()) {
    std::optional<std::string> origin;
    {
      std::lock_guard lock(s.origin_mu);
      origin = s.server_origin;
    }
    // Only a page on the current server gives a path to come back to. For one of the shell's own
    // pages there is none, and the stored resume_path is then left alone.
    resume = PathIfSameOrigin(desk.PageOf(mains.front()), origin);
  }
  // Saves one change to the preferences. A failed save is only logged and leaves the preferences
  // in use unchanged; it doesn't stop the update.
  auto record = [&s](const std::function<void(Prefs&)>& change) {
    std::lock_guard lock(s.prefs_mu);
    Prefs copy = s.prefs;
    change(copy);
    if (auto saved = SaveStateFile(copy, s.state_path); saved) s.prefs = std::move(copy);
    else std::fprintf(stderr, "velmo-desktop: saving %s: %s\n", s.state_path.c_str(), saved.error().Text().c_str());
  };
  // Written before the install, because after a successful one this process only has to end. A
  // page for a one-time code isn't recorded, as such a code would be of no use after the restart.
  record([&](Prefs& p) {
    if (resume && !IsOneTimeCodePage(*resume)) p.resume_path = resume;
    p.updated_from = s.version;
  });
  desk.CloseSettings();
  desk.ShowShellPage("updating");
  auto installed = s.updater->Install([&s] { WaitForServerAtExit(s); });
  if (!installed) {
    // Takes back the note made above, so the next start doesn't report an update that didn't
    // happen. Then the failure is published and the shell shows its problem page.
    record([](Prefs& p) { p.updated_from.reset(); });
    s.updater->ShowInstallFailure(installed.error());
    s.updater->Publish();
    desk.ShowShellPage("problem=update_failed");
    return R"({"ok":false,"reason":"install_failed"})";
  }
  // The flags are set before Exit so that whatever runs during the exit already sees them; a
  // failed install returns above without touching them.
  s.relaunch = true;
  s.exiting = true;
  s.quitting = true;
  desk.Exit();
  return "null";
}

// ---------------------------------------------------------------- applying preferences

std::expected<Choice, std::string> ReadChoice(std::string_view json) {
  Choice c;
  // Records that the field was present. It is the only required one; the other three may be left
  // out.
  bool mode = false;
  ajson::Reader r(json);
  auto st = jr::Object(r, [&](std::string_view n) -> std::optional<ajson::ReadResult> {
    if (n == "mode") {
      std::string_view raw;
      if (auto sk = r.Skip(&raw); !sk) return sk;
      auto m = ReadServerMode(raw);
      if (!m) return jr::Err(r, m.error().Text());
      c.mode = *m;
      mode = true;
      return ajson::ReadResult{};
    }
    if (n == "data_folder") return jr::OptText(r, c.data_folder);
    if (n == "server_url") return jr::OptText(r, c.server_url);
    if (n == "backup_folder") return jr::OptText(r, c.backup_folder);
    return std::nullopt;
  });
  // Checked only when the object itself was read, so an earlier error isn't replaced by this one.
  if (st && !mode) st = jr::Err(r, "missing field `mode`");
  if (!st) return std::unexpected(st.error().Text());
  return c;
}

// Replaces the server choice and takes the shell back to its own page. The steps are ordered so
// that everything that can refuse comes first: the JSON, the validation, the question about
// unsaved typing and the save. Only then are the old server ended, the origin cleared and the
// windows changed.
Reply ApplyPrefs(Shell& s, Desk& desk, const Call& call, const std::string& json) {
  auto choice = ReadChoice(json);
  if (!choice) return Reject(fmt::format("invalid args `prefs` for command `apply_prefs`: {}", choice.error()));
  // A first validation on a copy that is thrown away, so the user isn't asked about unsaved typing
  // for a choice that would be refused anyway.
  Prefs checked = s.ReadPrefs();
  if (auto problem = ValidatePrefs(checked, *choice, s.default_data_folder))
    return SettingsRefusal("invalid", problem->field, problem->message);

  // The main windows other than the caller go back to the shell's page or
  // close below, so their typing is asked about from any window.
  std::vector<std::string> others;
  for (auto& label : desk.MainWindows())
    if (label != call.label) others.push_back(label);
  if (!desk.UnsavedTypingAllows(others, "Switch anyway?", "Something you typed in Velmo hasn't been saved yet.",
                                "Switch anyway", true))
    return R"({"ok":false,"reason":"holds_typing_cancelled"})";

  Prefs applied;
  {
    std::lock_guard lock(s.prefs_mu);
    Prefs copy = s.prefs;
    // Validated again on the current preferences, since they may have changed while the question
    // was open. Nothing else here brings the choice and the copy together, so it is through this
    // call that the choice gets into what is saved.
    auto problem = ValidatePrefs(copy, *choice, s.default_data_folder);
    // The stored path belongs to a page of the server used so far and would be wrong for another
    // one.
    if (!problem) copy.resume_path.reset();
    if (auto saved = SaveStateFile(copy, s.state_path); !saved)
      return SettingsRefusal("unsaved", "prefs", saved.error().Text());
    s.prefs = copy;
    if (problem) return SettingsRefusal("invalid", problem->field, problem->message);
    applied = std::move(copy);
  }
  fs::path folder = applied.data_folder.value_or(s.default_data_folder);
  if (s.windows) s.windows->EnableDesktopSettings();
  {
    std::unique_lock slot(s.slot_mu);
    if (s.slot) {
      // A running server is kept if the mode is still local and both folders are the same. A
      // different backup folder alone is enough to end it.
      bool matches = applied.mode == ServerMode::Local && SameFolder(s.slot->data_folder, folder) &&
                     SamePath(s.slot->backup_folder, applied.backup_folder);
      if (!matches) {
        // Moved out and the slot emptied before the wait, all with slot_mu held: meanwhile
        // GetPrefs skips the server, and SetErrorReports waits and then finds none.
        ServerChild child = std::move(*s.slot);
        s.slot.reset();
        WaitForServer(std::move(child));
      }
    }
  }
  {
    // Without an origin, open_window_at and the new_window action do nothing for pages of the old
    // server until another origin is set.
    std::lock_guard lock(s.origin_mu);
    s.server_origin.reset();
  }
  desk.BackToShellPage();
  if (call.label == "settings") desk.CloseSettings();
  return R"({"ok":true})";
}

}  // namespace

// ---------------------------------------------------------------- small rules

bool ParseShortcut(std::string_view text) {
  // Splits at each plus sign; the last part is the key and those before it are modifiers. Empty
  // text gives one empty part, and a trailing plus an empty key, both refused further down.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  static constexpr std::string_view kModifiers[] = {"Ctrl", "Alt", "Shift", "Super"};
  int last = -1;
  bool strong = false;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = std::find(std::begin(kModifiers), std::end(kModifiers), parts[i]);
    if (it == std::end(kModifiers)) return false;
    int at = int(it - std::begin(kModifiers));
    // The position must rise with each modifier, which enforces the order Ctrl, Alt, Shift, Super
    // and rules out repeats. Ctrl+Shift+KeyT passes with 0 and 2; Shift+Ctrl+KeyT fails. With one
    // spelling for each combination, shortcuts can be compared as plain text.
    if (at <= last) return false;
    last = at;
    if (*it != "Shift") strong = true;
  }
  std::string_view key = parts.back();
  // F1 to F20 are accepted without a modifier, or with Shift alone. A leading zero such as F01
  // doesn't enter this branch and is refused as an unknown key.
  if (key.size() >= 2 && key[0] == 'F' && key[1] != '0') {
    int n = 0;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
      // Stops as soon as the number passes 20, so a long row of digits can't overflow n.
      if (n > 20) return false;
    }
    return n >= 1;
  }
  static constexpr std::string_view kNamed[] = {"Minus", "Equal", "Quote", "Comma", "Slash", "Space", "Period",
                                                "Backslash", "Semicolon", "Backquote", "BracketLeft", "BracketRight"};
  bool known = (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z') ||
               (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9') ||
               std::find(std::begin(kNamed), std::end(kNamed), key) != std::end(kNamed);
  // Other keys need Ctrl, Alt or Super: Shift+KeyA is refused, since it is ordinary typing.
  return known && strong;
}

// Builds the error side of a Reply as an object, where Reject gives a bare string. `error` is the
// kind, here "invalid" or "unsaved", and `field` tells the page which input the message in
// `detail` belongs to.
std::unexpected<std::string> SettingsRefusal(std::string_view error, std::string_view field, std::string_view detail) {
  std::string out;
  ajson::Writer w(out);
  w.BeginObject();
  w.KeyLiteral("detail"), w.String(detail);
  w.KeyLiteral("error"), w.String(error);
  w.KeyLiteral("field"), w.String(field);
  w.EndObject();
  return std::unexpected(std::move(out));
}

// Steps by a tenth between 0.5 and 3.0; any action other than the two steps, such as zoom_reset,
// returns 1.0.
double NextZoom(std::string_view action, double f) {
  double next = action == "zoom_in" ? std::min(f + 0.1, 3.0) : action == "zoom_out" ? std::max(f - 0.1, 0.5) : 1.0;
  // Rounding to tenths removes the floating-point error of each step, so 1.1 + 0.1 is stored as
  // 1.2 and repeated steps don't drift.
  return std::round(next * 10) / 10;  // std::round takes halves away from zero
}

namespace {

// A server path: "/" first, no "//" or "/\" start, no backslash, no C0 or
// C1 control and no DEL.
bool ServerPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // A URL parser reads "//name/x" as an address with a host of its own, and browsers treat a
  // backslash like a slash there, so either start could lead away from the server.
  if (p.size() > 1 && (p[1] == '/' || p[1] == '\\')) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < p.size() && static_cast<unsigned char>(p[i + 1]) <= 0x9F) return false;
  }
  return ValidUTF8(p);
}

// The path without its "." and ".." segments, as the URL standard removes
// them (their percent-encoded spellings too); ".." at the root stays there.
std::string RemoveDotSegments(std::string_view path) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (char& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  std::vector<std::string_view> out;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (true) {
    auto slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    std::string l = lower(seg);
    // The encoded spellings count as dots too, in either case, since the segment was lowercased.
    // "/a/b/../c" collects a and b, drops b and ends as "/a/c".
    if (l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e") {
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves a trailing slash, hence the empty segment: "/a/b/.."
      // becomes "/a/".
      if (last) out.push_back({});
    } else if (l == "." || l == "%2e") {
      if (last) out.push_back({});
    } else {
      out.push_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string joined;
  for (auto seg : out) {
    joined += '/';
    joined += seg;
  }
  return joined.empty() ? "/" : joined;
}

}  // namespace

// Turns a path given by a page into a full address on the server. The text is checked, encoded,
// resolved against the origin and cleared of dot segments, and finally the result is compared with
// the origin. Every failure gives the same refusal, naming the path as it was sent.
std::expected<std::string, std::string> ServerPathAddress(std::string_view origin, std::string_view path) {
  std::string refusal = "not a path on the server: " + std::string(path);
  if (!ServerPath(path)) return std::unexpected(refusal);
  auto base = ParseUri(origin);
  if (!base) return std::unexpected(refusal);
  // The path's spaces and other letters the parser wants encoded.
  std::string encoded;
  // Encodes byte by byte, so "/a b" becomes "/a%20b" and an é becomes %C3%A9. The percent sign
  // isn't in the list, which keeps escapes already present from being encoded twice; ? and # pass
  // too, so a query or fragment still works.
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}' || c == '|' ||
        c == '^')
      encoded += fmt::format("%{:02X}", c);
    else
      encoded += char(c);
  }
  auto ref = boost::urls::parse_relative_ref(encoded);
  if (!ref) return std::unexpected(refusal);
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) return std::unexpected(refusal);
  // Set again only if something was removed, so other addresses keep the exact form that resolve
  // gave them.
  if (std::string clean = RemoveDotSegments(out.encoded_path()); clean != out.encoded_path()) out.set_encoded_path(clean);
  // A last check on the result itself: scheme, host and port must be those of the origin, whatever
  // the path was made of, and the scheme must be http or https.
  if (out.scheme() != base->scheme() || out.encoded_host() != base->encoded_host() || out.port() != base->port() ||
      (out.scheme() != "http" && out.scheme() != "https"))
    return std::unexpected(refusal);
  return std::string(out.buffer());
}

// A check for updates wins over any section. No section gives no route, while an unknown one falls
// back to the plain settings.
std::optional<std::string> SettingsRoute(const std::optional<std::string>& section, bool check) {
  if (check) return "settings/updates&check";
  if (!section) return std::nullopt;
  if (*section == "updates") return "settings/updates";
  if (*section == "screenshots") return "settings/screenshots";
  return "settings";
}

// ---------------------------------------------------------------- the dispatcher

Reply RunCommand(Shell& s, Desk& desk, const Call& call) {
  // The canonical name goes into Args for its error messages. Each case below reads its arguments
  // first and returns the first failure, so a malformed call has no effect.
  Args a(Name(call.command), call.args);
  switch (call.command) {
    case Command::GetPrefs:
      return GetPrefs(s);
    case Command::TestServer: {
      auto url = a.Text("url");
      if (!url) return Reject(url.error());
      // Limits the probe to ten seconds and ties it to the shell's stop signal, so an address that
      // doesn't answer can't hold the command for good.
      auto [ctx, cancel] = WithDeadline(s.stop_signal, std::chrono::steady_clock::now() + std::chrono::seconds(10));
      ServerCheck c = ProbeServer(ctx, *url, s.version, s.http);
      cancel();
      return WriteServerCheck(c);
    }
    case Command::InspectFolder: {
      auto path = a.Text("path");
      if (!path) return Reject(path.error());
      return WriteFolderStatus(InspectFolderStatus(*path, s.owner_home));
    }
    case Command::ChooseFolder:
      return ChooseFolderCommand(s, desk, call, FolderDialog::Notes);
    case Command::ChooseBackupFolder:
      return ChooseFolderCommand(s, desk, call, FolderDialog::Backup);
    case Command::ChooseScreenshotFolder:
      return ChooseFolderCommand(s, desk, call, FolderDialog::Screenshots);
    case Command::ShellAction: {
      auto id = a.Text("id");
      if (!id) return Reject(id.error());
      return ShellActionCommand(s, desk, call, *id);
    }
    case Command::OpenWindowAt: {
      auto path = a.Text("path");
      if (!path) return Reject(path.error());
      auto behind = a.Bool("behind");
      if (!behind) return Reject(behind.error());
      std::optional<std::string> origin;
      {
        std::lock_guard lock(s.origin_mu);
        origin = s.server_origin;
      }
      // Only a main window that shows a page of the current server may open another one this way;
      // the shell's own pages are refused. The path is checked separately by ServerPathAddress.
      if (!IsMainWindowLabel(call.label) || !origin || !PathIfSameOrigin(call.page, origin))
        return Reject("open_window_at is an app window's, on the server");
      auto address = ServerPathAddress(*origin, *path);
      if (!address) return Reject(address.error());
      desk.OpenMainWindow(*address, call.label, *behind);
      return "null";
    }
    case Command::OpenHelp: {
      auto page = a.OptionalText("page");
      if (!page) return Reject(page.error());
      desk.ShowHelp(*page);
      return "null";
    }
    case Command::OpenSettings: {
      auto pane = a.OptionalText("pane");
      if (!pane) return Reject(pane.error());
      auto check = a.Bool("check");
      if (!check) return Reject(check.error());
      // With check set, the pane that was sent is ignored in favour of the updates.
      desk.OpenSettings(*check ? std::optional<std::string>("updates") : *pane, *check);
      return "null";
    }
    case Command::OpenDesktopSettings:
      desk.OpenSettings(std::nullopt, false);
      return "null";
    case Command::CloseSettings:
      desk.CloseSettings();
      return "null";
    case Command::CloseQuickEntry:
      desk.CloseQuickWindow("quick-entry");
      return "null";
    case Command::CloseQuickSort:
      desk.CloseQuickWindow("quick-sort");
      return "null";
    case Command::Quit:
      // During an update the quit is answered but not carried out, so it can't end the process
      // halfway through.
      if (s.updating) return "null";
      // Called before the exit flags are set and Exit runs; the callback lets the updater wait for
      // the server at the point it chooses.
      if (s.updater) s.updater->InstallOnExit([&s] { WaitForServerAtExit(s); });
      s.exiting = true;
      s.quitting = true;
      desk.Exit();
      return "null";
    case Command::Start:
      if (auto r = SignInWindow(s, call.label)) return *r;
      else return Reject(r.error());
    case Command::SetUp: {
      auto folder = a.OptionalText("dataFolder");
      if (!folder) return Reject(folder.error());
      // The owner stays raw JSON here, since ReadNewOwner reads the whole object itself.
      auto ownerJSON = a.Value("owner");
      if (!ownerJSON) return Reject(ownerJSON.error());
      auto owner = ReadNewOwner(*ownerJSON);
      if (!owner) return Reject(fmt::format("invalid args `owner` for command `set_up`: {}", owner.error().Text()));
      if (auto r = SetUp(s, call.label, *folder, *owner)) return *r;
      else return Reject(r.error());
    }
    case Command::SetErrorReports: {
      auto on = a.Bool("on");
      if (!on) return Reject(on.error());
      return SetErrorReports(s, *on);
    }
    case Command::SendTestReport:
      return SendTestReport(s);
    case Command::ShowInFinder: {
      auto path = a.Text("path");
      if (!path) return Reject(path.error());
      return ShowInFinder(desk, *path);
    }
    case Command::GetQuickEntry:
      return QuickEntryJSON(s);
    case Command::GetScreenshots:
      return ScreenshotsJSON(s);
    case Command::SetQuickEntry: {
      auto settings = a.Value("settings");
      if (!settings) return Reject(settings.error());
      return SetQuickEntry(s, *settings);
    }
    case Command::ApplyPrefs: {
      auto prefs = a.Value("prefs");
      if (!prefs) return Reject(prefs.error());
      return ApplyPrefs(s, desk, call, *prefs);
    }
    case Command::GetUpdates:
      return WriteUpdateStatus(UpdateStatusOf(s));
    case Command::CheckUpdates:
      // Without an updater no check starts, and the page gets the unavailable status instead of an
      // error.
      return WriteUpdateStatus(s.updater ? s.updater->CheckAsked() : UpdateStatusOf(s));
    case Command::SetUpdatePrefs: {
      auto prefs = a.Value("prefs");
      if (!prefs) return Reject(prefs.error());
      return SetUpdatePrefs(s, *prefs);
    }
    case Command::RestartToUpdate:
      return RestartToUpdate(s, desk);
    case Command::SetScreenshots: {
      auto settings = a.Value("settings");
      if (!settings) return Reject(settings.error());
      return SetScreenshots(s, *settings);
    }
    case Command::PauseShortcuts: {
      auto paused = a.Bool("paused");
      if (!paused) return Reject(paused.error());
      // exchange returns the old value, so the shortcuts are registered again only when the state
      // really changes: a second pause in a row does nothing.
      if (s.shortcuts_paused.exchange(*paused) != *paused && s.windows) s.windows->RegisterShortcuts();
      return "null";
    }
    default:
      // Catches a Command that has a value but no case above, so that adding one without its
      // handler gives a refusal the page can show.
      return Reject(fmt::format("{} isn't available in this build", Name(call.command)));
  }
}

}  // namespace velmo::desktop
