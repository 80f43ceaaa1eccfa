/*
 * Picks a slot's shortcut out of the preferences and rewrites stored shortcut text for the key
 * grabber. GrabberAccelerator lets ParseShortcut turn down bad text first, so the translation
 * after it has no failure path of its own.
 */
#include "desktop/hotkeys.hpp"

#include <cctype>

#include "desktop/commands.hpp"

namespace velmo::desktop {

std::optional<std::string> SlotShortcut(const Prefs& p, ShortcutSlot slot) {
  switch (slot) {
    case ShortcutSlot::Screenshot: return p.screenshots.shortcut;
    case ShortcutSlot::NewTask: return p.quick_entry.shortcut;
    case ShortcutSlot::Search: return p.quick_entry.search_shortcut;
    case ShortcutSlot::NewNote: return p.quick_entry.note_shortcut;
  }
  // Reached only by a value outside the enum, since the switch returns for all four slots.
  return std::nullopt;
}

std::optional<std::string> GrabberAccelerator(std::string_view shortcut) {
  if (!ParseShortcut(shortcut)) return std::nullopt;
  static constexpr std::pair<std::string_view, std::string_view> kModifiers[] = {
      {"Ctrl", "<Control>"}, {"Alt", "<Alt>"}, {"Shift", "<Shift>"}, {"Super", "<Super>"}};
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"Minus", "minus"},         {"Equal", "equal"},         {"Quote", "apostrophe"},
      {"Comma", "comma"},         {"Slash", "slash"},         {"Space", "space"},
      {"Period", "period"},       {"Backslash", "backslash"}, {"Semicolon", "semicolon"},
      {"Backquote", "grave"},     {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"}};
  std::string out;
  std::string_view rest = shortcut;
  // Each round takes one modifier and its plus off the front: "Ctrl+Alt+KeyT" leaves out as
  // "<Control><Alt>" and rest as "KeyT".
  for (std::size_t plus; (plus = rest.find('+')) != std::string_view::npos; rest.remove_prefix(plus + 1))
    for (const auto& [name, grabbed] : kModifiers)
      if (rest.substr(0, plus) == name) out += grabbed;
  // The cast matters because tolower is undefined for negative char values.
  if (rest.starts_with("Key") && rest.size() == 4) return out + char(std::tolower(static_cast<unsigned char>(rest[3])));
  if (rest.starts_with("Digit")) return out + std::string(rest.substr(5));
  for (const auto& [name, grabbed] : kNamed)
    if (rest == name) return out + std::string(grabbed);
  return out + std::string(rest);  // F1 to F20
}

std::string ShortcutProblem(std::string_view why) {
  return "Velmo couldn\u2019t set up the shortcut (" + std::string(why) + ").";
}

}  // namespace velmo::desktop
