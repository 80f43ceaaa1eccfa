// The program with windows: work handed to the window thread, the
// windows' icon, and the run from the first main window through the loop
// to the exit sequence.
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>

#include "desktop/assets.hpp"
#include "desktop/lifecycle.hpp"
#include "desktop/selfupdate.hpp"
#include "desktop/window/internal.hpp"

namespace velmo::desktop {

namespace {

struct Idle {
  std::function<void()> fn;
};

gboolean RunIdle(gpointer p) {
  std::unique_ptr<Idle> idle(static_cast<Idle*>(p));
  idle->fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void OnWindowThread(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunIdle, new Idle{std::move(fn)}, nullptr);
}

void RunOnWindowThread(const std::shared_ptr<bool>& alive, const std::function<void()>& fn) {
  OnWindowThreadWait(alive, fn);
}

void Windows::Quit() { quit_ = true; }

void Windows::Exit() {
  OnWindowThread([this, alive = alive_] {
    if (*alive) Quit();
  });
}

void SetDefaultWindowIcon() {
  auto svg = ProgramIcon();
  if (!svg) return;
  GList* icons = nullptr;
  for (int size : kWindowIconSizes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) break;  // no SVG loader: the windows go without an icon
    gdk_pixbuf_loader_set_size(loader, size, size);
    bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()), svg->size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && wrote)
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(icon));
    g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

int RunWindows(Shell& s, Instance* guard) {
  SetDefaultWindowIcon();
  // Never destroyed: a command, a prompt or a task still running when the
  // loop ends goes on referring to the windows until the process ends.
  Windows& windows = *new Windows(s);
  s.windows = &windows;
  s.system_shortcuts = X11Session();
  // SIGINT and SIGTERM, blocked since the program began, are taken by the
  // window thread's loop from here on, a signal that came early included;
  // the watch stays to the end, so that one during the exit sequence
  // cannot end the shell before its server.
  auto stop = +[](gpointer w) -> gboolean {
    static_cast<Windows*>(w)->Quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGINT, stop, &windows);
  g_unix_signal_add(SIGTERM, stop, &windows);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  // The first main window comes back where it was, when that is still on a screen.
  auto monitors = Monitors();
  windows.Open("main", AppPageUrl(), RestorableWindowState(s.ReadPrefs().window, monitors));
  // Once the loop runs (the wait for the window thread needs it).
  OnWindowThread([w = &windows, alive = windows.alive()] {
    if (*alive) w->RegisterShortcuts();
  });
  windows.RegisterToasts();
  windows.StartAlertTask();
  if (s.updater) {
    // The update status reaches the pages as the event "updates".
    s.updater->publish = [w = &windows, alive = windows.alive()](const std::string& status) {
      OnWindowThread([w, alive, status] {
        if (*alive) w->EmitToAll("updates", status);
      });
    };
    s.updater->Publish();
    s.updater->StartSchedule([&s] { return s.server_page_loaded.load(); });
  }
  struct Watch {
    Windows* windows;
    Instance* guard;
  } watch{&windows, guard};
  guint onHandOver = 0;
  if (guard && guard->fd() >= 0)
    onHandOver = g_unix_fd_add(
        guard->fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer p) -> gboolean {
          auto* w = static_cast<Watch*>(p);
          // The arguments are not read: a second start only brings the
          // first main window forward.
          if (w->guard->Take()) w->windows->RaiseMainWindow();
          return G_SOURCE_CONTINUE;
        },
        &watch);
  GMainContext* loop = g_main_context_default();
  // This thread owns the loop from here to the end, also between
  // iterations: the exit's own window work runs on it directly.
  g_main_context_acquire(loop);
  while (!windows.Quitting()) g_main_context_iteration(loop, TRUE);
  if (onHandOver) g_source_remove(onHandOver);
  UnbindShortcuts();
  ExitSequence(s, [&] {
    if (!s.exiting.load()) windows.SaveMainWindowState();
  }, loop);
  g_main_context_release(loop);
  return 0;
}

}  // namespace velmo::desktop
