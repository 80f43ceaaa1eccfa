// The system-wide shortcuts through the X key grabber: each slot's stored
// shortcut is grabbed while the shortcuts are not paused, and a press
// opens what the slot stands for. A session without X (Wayland) or a
// combination another program holds leaves the slot's problem text set.
#include <memory>
#include <vector>

#include "desktop/hotkeys.hpp"
#include "desktop/window/internal.hpp"

// Last: Xlib's macros (Bool, Status) would clash with the names above.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace velmo::desktop {

namespace {

struct Grab {
  Windows* windows;
  ShortcutSlot slot;
  std::string accelerator;
};
// Window thread only.
std::vector<std::unique_ptr<Grab>> grabs;

void OnPress(const char*, void* p) {
  auto* g = static_cast<Grab*>(p);
  g->windows->OnShortcut(g->slot);
}

}  // namespace

bool X11Session() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* d = gdk_display_get_default();
  return d && GDK_IS_X11_DISPLAY(d);
#else
  return false;
#endif
}

std::array<std::optional<std::string>, 4> BindShortcuts(Windows& w, const Prefs& p, bool paused) {
  static bool ready = false;
  for (auto& g : grabs) keybinder_unbind(g->accelerator.c_str(), OnPress);
  grabs.clear();
  std::array<std::optional<std::string>, 4> problems;
  if (paused) return problems;
  for (ShortcutSlot slot : kShortcutSlots) {
    auto stored = SlotShortcut(p, slot);
    if (!stored) continue;
    auto& problem = problems[std::size_t(slot)];
    if (!X11Session()) {
      problem = ShortcutProblem("this session doesn\u2019t let apps take system-wide shortcuts");
      continue;
    }
    if (!ready) {
      keybinder_init();
      ready = true;
    }
    auto accel = GrabberAccelerator(*stored);
    if (!accel) {
      problem = ShortcutProblem("the shortcut isn\u2019t one the system knows");
      continue;
    }
    auto g = std::make_unique<Grab>(Grab{&w, slot, *accel});
    if (!keybinder_bind(accel->c_str(), OnPress, g.get())) {
      problem = ShortcutProblem("another app already uses " + *stored);
      continue;
    }
    grabs.push_back(std::move(g));
  }
  return problems;
}

void UnbindShortcuts() {
  for (auto& g : grabs) keybinder_unbind(g->accelerator.c_str(), OnPress);
  grabs.clear();
}

void Windows::RegisterShortcuts() {
  Prefs p = shell_.ReadPrefs();
  bool paused = shell_.shortcuts_paused;
  auto problems = OnWindowThreadWait(alive_, [this, &p, paused] { return BindShortcuts(*this, p, paused); });
  std::lock_guard lock(shell_.shortcut_mu);
  shell_.shortcut_problems = problems;
}

void Windows::OnShortcut(ShortcutSlot slot) {
  std::optional<std::string> origin;
  {
    std::lock_guard lock(shell_.origin_mu);
    origin = shell_.server_origin;
  }
  // Without a signed-in server, and for a search, the main window comes forward.
  if (!origin || slot == ShortcutSlot::Search || slot == ShortcutSlot::Screenshot) {
    RaiseMainWindow();
    return;
  }
  std::string address = *origin + "/quick-entry";
  if (slot == ShortcutSlot::NewNote) address += "?kind=note";
  Open("quick-entry", address);
  if (auto* w = Window("quick-entry")) {
    gtk_window_set_default_size(GTK_WINDOW(w), 560, 520);
    gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
    gtk_window_present(GTK_WINDOW(w));
  }
}

}  // namespace velmo::desktop

// Xlib's macros that the files built after this one would read as code.
#undef Bool
#undef False
#undef None
#undef Status
#undef True
