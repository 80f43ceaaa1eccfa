// The application menu as each main window's menu bar: its items and
// accelerators, what the shell's items do, and Back, Forward and Reload
// made usable or not.
#include "desktop/commands.hpp"
#include "desktop/menu.hpp"
#include "desktop/pages.hpp"
#include "desktop/records.hpp"
#include "desktop/window/internal.hpp"

namespace velmo::desktop {

void MenuBar::Activate(GtkMenuItem*, gpointer p) {
  auto* c = static_cast<Choice*>(p);
  Windows& w = *c->windows;
  WebKitWebView* view = w.View(c->label);
  GtkWidget* window = w.Window(c->label);
  if (!view || !window) return;
  if (c->page) {
    webkit_web_view_evaluate_javascript(view, SendMenuToPage(c->id).c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  if (c->standard >= 0) return Standard(view, window, c->standard);
  const std::string& id = c->id;
  if (id == "back") webkit_web_view_go_back(view);
  else if (id == "forward") webkit_web_view_go_forward(view);
  else if (id == "close") {
    // Only the shell's own kinds of window close; a main window's delete
    // handler asks first, the Settings and help windows go at once.
    if (WindowKind(c->label)) gtk_window_close(GTK_WINDOW(window));
  }
  else if (id == "help") w.ShowHelp(std::nullopt);
  else if (id == "paste_plain") webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT);
  else if (id == "about")
    gtk_show_about_dialog(GTK_WINDOW(window), "program-name", "Velmo", "version", w.shell_.version.c_str(), nullptr);
  else
    (void)RunCommand(w.shell_, w, Call{c->label, w.Committed(c->label), Command::ShellAction, "{\"id\":" + ScriptString(id) + "}"});
}

void MenuBar::Standard(WebKitWebView* view, GtkWidget* window, int which) {
  static constexpr const char* kEditing[] = {WEBKIT_EDITING_COMMAND_UNDO, WEBKIT_EDITING_COMMAND_REDO,
                                             WEBKIT_EDITING_COMMAND_CUT, WEBKIT_EDITING_COMMAND_COPY,
                                             WEBKIT_EDITING_COMMAND_PASTE, WEBKIT_EDITING_COMMAND_SELECT_ALL};
  if (which >= 4 && which <= 9) return webkit_web_view_execute_editing_command(view, kEditing[which - 4]);
  GdkWindow* gw = gtk_widget_get_window(window);
  GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  if (which == 10) {
    if (st & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(GTK_WINDOW(window));
    else gtk_window_fullscreen(GTK_WINDOW(window));
  } else if (which == 11) {
    gtk_window_iconify(GTK_WINDOW(window));
  } else if (which == 12) {
    if (st & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(GTK_WINDOW(window));
    else gtk_window_maximize(GTK_WINDOW(window));
  }
}

// The symbol the key that gives `key` gives with Shift, on the keyboard
// in use; 0 when no key gives `key`.
guint MenuBar::ShiftedKey(guint key) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  guint shifted = 0;
  if (keymap && gdk_keymap_get_entries_for_keyval(keymap, key, &keys, &n)) {
    for (gint i = 0; i < n && !shifted; ++i)
      if (keys[i].level == 0)
        gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, GDK_SHIFT_MASK, keys[i].group, &shifted, nullptr,
                                            nullptr, nullptr);
    g_free(keys);
  }
  return shifted;
}

GtkWidget* MenuBar::Item(Windows& w, const std::string& label, GtkAccelGroup* accel, std::string_view text,
                         std::optional<std::string_view> accelerator, Choice choice, bool check) {
  std::string t(text);
  GtkWidget* item = check ? gtk_check_menu_item_new_with_label(t.c_str()) : gtk_menu_item_new_with_label(t.c_str());
  if (!choice.id.empty()) gtk_widget_set_name(item, choice.id.c_str());
  choice.windows = &w;
  choice.label = label;
  g_signal_connect_data(item, "activate", G_CALLBACK(Activate), new Choice(std::move(choice)),
                        +[](gpointer p, GClosure*) { delete static_cast<Choice*>(p); }, GConnectFlags(0));
  if (accelerator)
    if (auto gtkAcc = GtkAccelerator(*accelerator)) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(gtkAcc->c_str(), &key, &mods);
      if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
      // With Shift held the key gives its shifted symbol ("/" gives "?"),
      // which is what the key press then carries: that one is bound too,
      // unshown.
      if (guint shifted = key && (mods & GDK_SHIFT_MASK) ? ShiftedKey(key) : 0; shifted && shifted != key)
        gtk_widget_add_accelerator(item, "activate", accel, shifted, mods, GtkAccelFlags(0));
    }
  return item;
}

// The menu bar for the main window `label`; the toolkit items of another
// desktop (Services, Hide, Show All, Bring All to Front) and the page's
// choice lists, which the page draws itself, are left out.
GtkWidget* MenuBar::Build(Windows& w, const std::string& label, GtkWidget* window, std::vector<GtkWidget*>& navigation) {
  static constexpr std::string_view kStandard[] = {"Services", "Hide", "Hide Others", "Show All", "Undo", "Redo", "Cut",
                                                   "Copy", "Paste", "Select All", "Toggle Full Screen", "Minimize",
                                                   "Maximize", "Bring All to Front"};
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  g_object_unref(accel);
  GtkWidget* bar = gtk_menu_bar_new();
  for (const MenuSpec& spec : MenuDefinition()) {
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    bool lastWasSeparator = true;
    for (const MenuEntry& e : spec.entries) {
      GtkWidget* item = nullptr;
      if (auto* pi = std::get_if<PageItem>(&e)) {
        item = Item(w, label, accel, pi->label, pi->accelerator, {nullptr, {}, std::string(pi->id), true}, pi->check);
      } else if (auto* si = std::get_if<ShellItem>(&e)) {
        item = Item(w, label, accel, si->label, si->accelerator, {nullptr, {}, std::string(si->id)});
        if (si->id == "back" || si->id == "forward" || si->id == "reload") {
          navigation.push_back(item);
          gtk_widget_set_sensitive(item, w.navigation_enabled_);
        }
      } else if (auto* st = std::get_if<StandardItem>(&e)) {
        if (st->which < 4 || st->which == 13) continue;
        item = Item(w, label, accel, kStandard[st->which], std::nullopt, {nullptr, {}, {}, false, st->which});
      } else if (std::holds_alternative<Separator>(e)) {
        if (lastWasSeparator) continue;
        item = gtk_separator_menu_item_new();
      } else {
        continue;
      }
      lastWasSeparator = GTK_IS_SEPARATOR_MENU_ITEM(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    GtkWidget* top = gtk_menu_item_new_with_label(std::string(spec.title).c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void Windows::SetNavigationEnabled(bool on) {
  navigation_enabled_ = on;
  for (auto& [label, v] : views_)
    for (GtkWidget* item : v->navigation_items) gtk_widget_set_sensitive(item, on);
}

}  // namespace velmo::desktop
