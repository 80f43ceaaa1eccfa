/*
 * Describes the application menu as plain data, tells the page's ids from the rest, and rewrites
 * shortcuts for GTK. MenuDefinition lists the entries, but the record actions and the values of
 * the choice groups aren't spelled out there: the first are a table of ids, the second a rule for
 * the form of a value. IsPageMenuId joins all three sources, so a new page entry is recognised
 * once it is in the menu. No state is kept between calls.
 */
#include "desktop/menu.hpp"

#include <algorithm>
#include <array>

namespace velmo::desktop {

namespace {

// The size is part of the type and has to follow the list. With fewer than 18 names the rest would
// be empty views, and IsPageMenuId would then accept an empty id.
constexpr std::array<std::string_view, 18> kRecordActions = {
    "edit-note",     "pin-note",        "download-note", "delete-note",     "edit-person",   "delete-person",
    "edit-project",  "delete-project",  "download-document", "rename-document", "move-document", "link-document",
    "delete-document", "edit-folder",   "move-folder",   "delete-folder",   "edit-list",     "delete-list"};

// These must match the ChoiceGroup entries of the View menu; the ids of a group missing here would
// be refused.
constexpr std::array<std::string_view, 3> kChoiceGroups = {"theme", "text-size", "accent"};

// Accepts 1 to 40 ASCII letters, digits, hyphens or underscores, without knowing which values
// exist. A second colon, as in "theme:a:b", fails here.
bool ChoiceValue(std::string_view v) {
  if (v.empty() || v.size() > 40) return false;
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::vector<MenuSpec> MenuDefinition() {
  const Separator sep;
  // The items hold views, not strings, so the arguments must be literals or other text that
  // outlives the returned menus.
  auto page = [](std::string_view id, std::string_view label, std::optional<std::string_view> acc = std::nullopt,
                 bool check = false) { return PageItem{id, label, acc, check}; };
  auto shell = [](std::string_view id, std::string_view label, std::optional<std::string_view> acc = std::nullopt) {
    return ShellItem{id, label, acc};
  };
  auto standard = [](std::uint8_t n) { return StandardItem{n}; };
  std::vector<MenuSpec> menus;
  menus.push_back({"Velmo",
                   {shell("about", "About Velmo"), sep, page("settings", "Settings\u2026", "CmdOrCtrl+,"),
                    shell("desktop-settings", "Desktop Settings\u2026"), sep, page("sign-out", "Sign out"), sep,
                    standard(0), sep, standard(1), standard(2), standard(3), sep,
                    shell("quit", "Quit Velmo", "CmdOrCtrl+Q")}});
  menus.push_back({"File",
                   {shell("new_window", "New Window", "CmdOrCtrl+N"), sep, page("new-note", "New note"),
                    page("new-task", "New task"), page("new-event", "New event"), page("new-person", "New person"),
                    page("new-project", "New project"), page("new-folder", "New folder"),
                    page("upload-pdfs", "Upload files\u2026"), RecordActions{}}});
  menus.push_back({"Edit",
                   {standard(4), standard(5), sep, standard(6), standard(7), standard(8),
                    shell("paste_plain", "Paste and Match Style", "Alt+Shift+CmdOrCtrl+V"), standard(9)}});
  menus.push_back({"View",
                   {page("show-list", "Show list", std::nullopt, true), page("show-details", "Show details", std::nullopt, true),
                    page("wide-text", "Wide text", std::nullopt, true), sep, ChoiceGroup{"theme", "Theme"},
                    ChoiceGroup{"text-size", "Text size"}, ChoiceGroup{"accent", "Accent"}, sep,
                    shell("back", "Back", "CmdOrCtrl+["), shell("forward", "Forward", "CmdOrCtrl+]"),
                    shell("reload", "Reload", "CmdOrCtrl+R"), sep, shell("zoom_reset", "Actual Size", "CmdOrCtrl+0"),
                    shell("zoom_in", "Zoom In", "CmdOrCtrl+="), shell("zoom_out", "Zoom Out", "CmdOrCtrl+-"), sep,
                    standard(10)}});
  menus.push_back({"Go",
                   {page("go-today", "Today"), page("go-notes", "Notes"), page("go-tasks", "Tasks"),
                    page("go-projects", "Projects"), page("go-people", "People"), page("go-calendar", "Calendar"),
                    page("go-docs", "Library"), page("go-me", "My page"), sep,
                    page("search", "Search\u2026", "CmdOrCtrl+K")}});
  menus.push_back({"Window", {standard(11), standard(12), shell("close", "Close Window", "CmdOrCtrl+W"), sep, standard(13)}});
  menus.push_back({"Help", {shell("help", "Velmo Help", "Shift+CmdOrCtrl+/"), page("keyboard-shortcuts", "Keyboard shortcuts")}});
  return menus;
}

std::span<const std::string_view> RecordActionIds() { return kRecordActions; }

bool IsPageMenuId(std::string_view id) {
  // Only the first colon splits the id. A failed choice falls through to the other tests, where no
  // id has a colon, so it ends as false.
  if (auto colon = id.find(':'); colon != std::string_view::npos) {
    std::string_view group = id.substr(0, colon);
    if (std::find(kChoiceGroups.begin(), kChoiceGroups.end(), group) != kChoiceGroups.end() &&
        ChoiceValue(id.substr(colon + 1)))
      return true;
  }
  if (std::find(kRecordActions.begin(), kRecordActions.end(), id) != kRecordActions.end()) return true;
  // Shell items such as "quit" are passed over and so give false. The menus are built again for
  // each id that gets this far.
  for (const MenuSpec& m : MenuDefinition())
    for (const MenuEntry& e : m.entries)
      if (auto* p = std::get_if<PageItem>(&e); p && p->id == id) return true;
  return false;
}

// Turns each leading modifier into its GTK form, in the order given, and then translates the one
// key left. "Shift+CmdOrCtrl+/" gives "<Shift><Control>slash" and "CmdOrCtrl+Q" gives
// "<Control>q".
std::optional<std::string> GtkAccelerator(std::string_view accelerator) {
  std::string mods;
  std::string_view rest = accelerator;
  for (;;) {
    auto plus = rest.find('+');
    // A "+" as the last character would be the key itself.
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    std::string_view m = rest.substr(0, plus);
    if (m == "CmdOrCtrl" || m == "Ctrl") mods += "<Control>";
    else if (m == "Alt") mods += "<Alt>";
    else if (m == "Shift") mods += "<Shift>";
    else return std::nullopt;
    rest = rest.substr(plus + 1);
  }
  // GTK takes these keys by name, not by character. The key "+" isn't among them, so "CmdOrCtrl++"
  // gives nothing.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {",", "comma"}, {"[", "bracketleft"}, {"]", "bracketright"}, {"=", "equal"}, {"-", "minus"}, {"/", "slash"}};
  for (auto [from, to] : kNamed)
    if (rest == from) return mods + std::string(to);
  if (rest.size() == 1 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= '0' && rest[0] <= '9')))
    return mods + char(std::tolower(static_cast<unsigned char>(rest[0])));
  return std::nullopt;
}

}  // namespace velmo::desktop
