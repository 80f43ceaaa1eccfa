// The system-wide shortcuts: their four slots, the accelerator text the X
// key grabber takes for a stored shortcut, and the texts that say why a
// shortcut isn't set up.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/prefs.hpp"

namespace velmo::desktop {

enum class ShortcutSlot : std::uint8_t { Screenshot, NewTask, Search, NewNote };
inline constexpr std::array kShortcutSlots = {ShortcutSlot::Screenshot, ShortcutSlot::NewTask, ShortcutSlot::Search,
                                              ShortcutSlot::NewNote};

// The slot's stored shortcut.
std::optional<std::string> SlotShortcut(const Prefs& p, ShortcutSlot slot);

// "<Control><Alt><Super>t" for "Ctrl+Alt+Super+KeyT"; none for a text the
// settings would not take.
std::optional<std::string> GrabberAccelerator(std::string_view shortcut);

// "Velmo couldn’t set up the shortcut (<why>)."
std::string ShortcutProblem(std::string_view why);

}  // namespace velmo::desktop
