/*
 * Runs the shortcut translation over a table of stored texts, then reads each slot back from
 * preferences filled in by hand. Neither test needs a display or a real key grab.
 */
#include "desktop/hotkeys.hpp"

#include <gtest/gtest.h>

namespace velmo::desktop {
namespace {

TEST(Hotkeys, GrabberAccelerators) {
  struct Case {
    std::string_view stored;
    // None means the text must be refused, which differs from an empty accelerator.
    std::optional<std::string> grabbed;
  } cases[] = {
      {"Ctrl+Alt+Super+KeyT", "<Control><Alt><Super>t"},
      {"Shift+Super+Digit6", "<Shift><Super>6"},
      {"Ctrl+Shift+BracketLeft", "<Control><Shift>bracketleft"},
      {"Alt+Backquote", "<Alt>grave"},
      {"F12", "F12"},
      {"Ctrl+F20", "<Control>F20"},
      {"Shift+KeyT", std::nullopt},  // Shift alone doesn't make a shortcut
      {"KeyT", std::nullopt},
      {"Alt+Ctrl+KeyT", std::nullopt},  // modifiers out of order
      {"Ctrl+F21", std::nullopt},
      {"", std::nullopt},
  };
  // Prints the stored text on a mismatch to name the row, as EXPECT_EQ carries on with the rest.
  for (const auto& c : cases) EXPECT_EQ(GrabberAccelerator(c.stored), c.grabbed) << c.stored;
}

TEST(Hotkeys, SlotsReadTheirSettings) {
  Prefs p = DefaultPrefs();
  // The three set values differ, so a slot reading its neighbour's field fails; Search stays unset
  // to show that none passes through.
  p.screenshots.shortcut = "Shift+Super+Digit6";
  p.quick_entry.shortcut = "Ctrl+Alt+Super+KeyT";
  p.quick_entry.search_shortcut = std::nullopt;
  p.quick_entry.note_shortcut = "Ctrl+Alt+Super+KeyN";
  EXPECT_EQ(SlotShortcut(p, ShortcutSlot::Screenshot), "Shift+Super+Digit6");
  EXPECT_EQ(SlotShortcut(p, ShortcutSlot::NewTask), "Ctrl+Alt+Super+KeyT");
  EXPECT_EQ(SlotShortcut(p, ShortcutSlot::Search), std::nullopt);
  EXPECT_EQ(SlotShortcut(p, ShortcutSlot::NewNote), "Ctrl+Alt+Super+KeyN");
  EXPECT_EQ(ShortcutProblem("another program uses it"),
            "Velmo couldn\u2019t set up the shortcut (another program uses it).");
}

}  // namespace
}  // namespace velmo::desktop
