// The application menu: seven menus of entries with the ids the shell and
// the web application share, and the test that tells the page's ids from
// the shell's own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmo::desktop {

struct PageItem {
  std::string_view id, label;
  std::optional<std::string_view> accelerator;
  bool check = false;
};
struct ShellItem {
  std::string_view id, label;
  std::optional<std::string_view> accelerator;
};
struct ChoiceGroup {
  std::string_view group, label;
};
struct RecordActions {};
struct Separator {};
// The toolkit's own items, by number: 0 Services, 1 Hide, 2 Hide Others,
// 3 Show All, 4 Undo, 5 Redo, 6 Cut, 7 Copy, 8 Paste, 9 Select All,
// 10 Toggle Full Screen, 11 Minimize, 12 Maximize, 13 Bring All to Front.
struct StandardItem {
  std::uint8_t which = 0;
};
using MenuEntry = std::variant<PageItem, ShellItem, ChoiceGroup, RecordActions, Separator, StandardItem>;

struct MenuSpec {
  std::string_view title;
  std::vector<MenuEntry> entries;
};

// The seven menus, built afresh on every call.
std::vector<MenuSpec> MenuDefinition();
// The ids of the actions of the record on screen.
std::span<const std::string_view> RecordActionIds();
// True for the page's own ids: choices ("theme:dark"), record actions and
// the page items.
bool IsPageMenuId(std::string_view id);

// An accelerator ("CmdOrCtrl+Shift+/") in GTK's notation ("<Control><Shift>slash");
// none for one GTK cannot read.
std::optional<std::string> GtkAccelerator(std::string_view accelerator);

}  // namespace velmo::desktop
