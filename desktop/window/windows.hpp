// The shell's windows on GTK and WebKitGTK: the window table by label, the
// shell page under its own secure scheme, the page bridge with its
// permission check, and the commands the shell page needs to reach a
// server. Everything here runs on the window thread (GLib's default main
// context) unless it says otherwise.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.hpp"
#include "desktop/alerts.hpp"
#include "desktop/commands.hpp"
#include "desktop/hotkeys.hpp"
#include "desktop/instance.hpp"
#include "desktop/pages.hpp"
#include "desktop/permissions.hpp"
#include "desktop/placement.hpp"
#include "desktop/servercheck.hpp"
#include "desktop/shell.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWidget GtkWidget;
typedef struct _NotifyNotification NotifyNotification;

namespace velmo::desktop {

class Windows : public WindowHost,
                public Desk,
                public AlertWindows,
                public AlertClickWindows,
                public CheckWindows {
 public:
  explicit Windows(Shell& s);
  ~Windows() override;

  // A window labelled `label` on `address`: a main window (with the page
  // bridge, at `placed` when given, else centred), "settings" or "help".
  // Without `focus` a new window shows without taking the focus.
  WebKitWebView* Open(const std::string& label, const std::string& address,
                      const std::optional<WindowState>& placed = std::nullopt, bool focus = true);
  WebKitWebView* View(const std::string& label) const;
  GtkWidget* Window(const std::string& label) const;
  // The page each window last committed.
  std::string Committed(const std::string& label) const;
  // Un-minimises, shows and focuses the first main window, if one is open;
  // its label.
  std::optional<std::string> RaiseMainWindow();
  // The first main window's geometry into desktop.json, and the help
  // window's size; nothing when the window is not open.
  void SaveMainWindowState();
  void SaveHelpWindowSize();
  // Where a further main window opens next to the window `from`.
  WindowState CascadedFrom(const std::string& from) const;
  // Hands an address to the system's handler for its scheme (http, https,
  // mailto and tel only).
  static void OpenOutside(const std::string& address);
  // Back, Forward and Reload of every main window's menu bar, usable only
  // on server pages (window thread).
  void SetNavigationEnabled(bool on);
  // Brings the page's shell object up to date (unless unchanged and not
  // `always`).
  void PushShellState(const std::string& label, bool always);
  // Ends the window thread's loop; the exit sequence runs after it.
  void Quit();
  bool Quitting() const { return quit_; }

  // WindowHost, called from any thread.
  void AllowServerOrigin(const std::string& label, const std::string& origin, const std::string& address) override;
  void EmitSetupProgress(const std::string& label, std::string_view step) override;
  CrashAnswer AskAfterCrash() override;
  void ShowShellPage() override;
  void ExitApplication() override { Exit(); }
  // Grabs the stored shortcuts anew (none while paused) and records each
  // slot's problem text.
  void RegisterShortcuts() override;
  // A grabbed shortcut was pressed (window thread).
  void OnShortcut(ShortcutSlot slot);

  // Desk, called from any thread; window work runs on the window thread.
  std::optional<std::filesystem::path> ChooseFolder(const std::string& label, const std::string& title,
                                                    const std::filesystem::path& start) override;
  void OpenSettings(const std::optional<std::string>& section, bool check) override;
  void CloseSettings() override;
  void ShowHelp(const std::optional<std::string>& page) override;
  void OpenMainWindow(const std::string& address, const std::string& from, bool behind) override;
  std::vector<std::string> MainWindows() override;  // also CheckWindows
  std::string PageOf(const std::string& label) override;
  void SetZoom(double factor) override;
  void Reload(const std::string& label) override;
  bool ShowHiddenMainWindow() override;
  void ExitPrompt() override;
  void Exit() override;
  void Reveal(const std::filesystem::path& path) override;
  void CloseQuickWindow(const std::string& label) override;
  bool UnsavedTypingAllows(const std::vector<std::string>& labels, std::string_view title, std::string_view message,
                           std::string_view button, bool quick) override;
  // The page's answer to the beforeClose question: true only for the JSON
  // value true within 3 seconds. From a worker.
  bool PageHoldsTyping(const std::string& label) override;
  void BackToShellPage() override;
  void ShowShellPage(std::string_view fragment) override;

  // A script run in the page of window `label` as the body of an async
  // function: its value as JSON, none when it gave none (no value, an
  // exception, a rejection, no window) within `limit`. From a worker.
  std::optional<std::string> EvalPageScript(const std::string& label, std::string_view script,
                                            std::chrono::milliseconds limit);

  // The calendar alerts: the poller's task (a round at once, then one
  // every 15 seconds while the windows live) and the notifications.
  void StartAlertTask(std::chrono::milliseconds pause = std::chrono::seconds(15));
  // Makes the notifications possible; false when there is no notification
  // service connection at all.
  bool RegisterToasts();
  std::optional<std::string> ServerOriginWindow() override;
  std::optional<std::string> FetchPageAlerts(const std::string& label) override;
  void AcknowledgeAlerts(const std::string& label) override;
  bool ToastsRegistered() override { return toasts_registered_; }
  std::expected<void, std::string> ShowAlertToast(const Alert& alert) override;
  // AlertClickWindows.
  std::optional<std::string> RaiseFirstMainWindow() override;
  void OpenLink(const std::string& url) override { OpenOutside(url); }
  void RunInPage(const std::string& label, const std::string& script) override;

  // The server check of window `label` for the load to `page` that has
  // just begun (nothing while no server is connected).
  void SpawnServerCheck(const std::string& label, const std::optional<std::string>& page);
  // CheckWindows.
  bool IsOpen(const std::string& label) override;
  // The shell's own page (with `fragment`) in one main window: `from` when
  // it is open, else the first; with `askPages`, a window whose page holds
  // unsaved typing is neither taken over nor closed (a new window shows the
  // page when every one does). The other main windows close. The windows
  // no longer follow a server. The label of the window that shows the
  // page, or none when no main window is open or a new one can't be made.
  // From a worker when `askPages`; from any thread otherwise.
  std::optional<std::string> OpenShellPageWindow(const std::optional<std::string>& from, std::string_view fragment,
                                                 bool askPages) override;
  // A main window's close, held back: closes it when its page holds no
  // unsaved typing or the owner closes anyway; the last main window asks
  // to exit instead. From a worker.
  void ClosePrompt(const std::string& label);
  // Destroys a window without a close request (window thread).
  void CloseUnprompted(const std::string& label);
  // The event `event` to every page listening to it; on the window thread.
  void EmitToAll(std::string_view event, const std::string& payload);

  // The folder dialogs answer this instead of the owner, when set (tests).
  std::function<std::optional<std::filesystem::path>(const std::string& title, const std::filesystem::path& start)>
      folder_chooser;
  // Revealed files go here instead of the file manager, when set (tests).
  std::function<void(const std::filesystem::path&)> revealer;
  // Told of each navigation of a page once the windows have decided it
  // (tests).
  std::function<void(const std::string& label, const std::string& address, Navigation)> judged;

  Permissions& permissions() { return perms_; }
  // False once the windows are gone, for work queued on the window thread.
  std::shared_ptr<bool> alive() const { return alive_; }

  struct Slot;

 private:
  friend struct Bridge;
  friend struct MenuBar;
  Shell& shell_;
  Permissions perms_;
  WebKitWebContext* web_ = nullptr;
  // The web views' processes load the navigation guard's extension.
  bool guard_ready_ = false;
  std::map<std::string, std::unique_ptr<Slot>> views_;
  bool quit_ = false;
  std::atomic<bool> typing_check_running_{false};
  // The number of the last main window made; the first one opened after
  // "main" is main-2, and a number is never given out twice in a run.
  std::atomic<std::uint64_t> next_window_number_{1};
  // Close prompts run one at a time.
  std::mutex close_prompt_mu_;
  bool closing_ = false;
  // Main windows the shell is closing without asking; left out of the order.
  std::set<std::string, std::less<>> closing_windows_;
  // A main window was hidden rather than closed.
  std::atomic<bool> main_window_hidden_{false};
  // The main window that may show the shell's own page.
  std::string shell_page_window_ = "main";
  // Whether the menus' Back, Forward and Reload are usable.
  bool navigation_enabled_ = false;
  // The server origins whose documents get the page scripts, besides the
  // shell's own pages: every one the windows were sent to.
  std::set<std::string, std::less<>> page_origins_;
  // The Settings pane shown when that window last closed.
  std::optional<std::string> last_settings_pane_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for work queued on the window thread
  // The background tasks (alert polling, server checks) end with this
  // context; the windows wait for them to end before they go.
  Context tasks_ctx_;
  Cancel end_tasks_;
  std::atomic<int> tasks_running_{0};
  bool alert_task_started_ = false;
  std::atomic<bool> toasts_registered_{false};
  // The alert notifications shown last (at most 20): a click reaches the
  // shell while its notification object lives.
  std::deque<NotifyNotification*> recent_toasts_;
  void WaitForTasks();
  // How the window's rules judge a navigation to `address` now.
  Navigation Verdict(const Slot& v, const std::string& address);
  // The page scripts of the window, for the documents of the shell's own
  // origin and of `page_origins_` only.
  void InstallScripts(Slot& v);
  // Lets the documents of `origin` have the page scripts in every window.
  void ShowPagesOf(const std::string& origin);
};

// The key grabber's side of the shortcuts (window thread): the problem
// text of each slot, in slot order.
std::array<std::optional<std::string>, 4> BindShortcuts(Windows& w, const Prefs& p, bool paused);
void UnbindShortcuts();
// Whether this session lets the shell grab system-wide shortcuts (X11).
bool X11Session();

// Runs `fn` on the window thread, from any thread.
void OnWindowThread(std::function<void()> fn);
// Runs `fn` on the window thread and waits for it (at once when called
// there); skipped once `alive` is false.
void RunOnWindowThread(const std::shared_ptr<bool>& alive, const std::function<void()>& fn);

// Every window's icon: the program's own at these sizes; none when it
// doesn't load.
inline constexpr int kWindowIconSizes[] = {16, 24, 32, 48, 64, 256};
void SetDefaultWindowIcon();

// The program with windows: the first main window on the shell page, the
// loop, then the exit sequence. Returns the process's exit status.
// A second start's hand-over on `guard` brings the first main window forward.
int RunWindows(Shell& s, Instance* guard);

}  // namespace velmo::desktop
