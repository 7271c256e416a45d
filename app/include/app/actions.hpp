// The six actions through which keys and menus reach the program, as one table: each
// with its name, its keystroke, the menu that shows it and the item's label. The window
// builds its menus and shortcuts from this table, so tests read what users get.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vandrelume {

enum class Action : std::uint8_t { Quit, CloseWindow, Undo, Redo, TogglePlay, ReturnToStart };

struct ActionInfo {
  Action action;
  std::string_view name;       // "vandrelume::Quit"
  std::string_view keystroke;  // "cmd-shift-z": modifiers then the key, joined by "-"
  std::string_view menu;       // one of menus()
  std::string_view label;      // the menu item
};

// In binding order (the table's order); menu items keep this order inside their menu.
[[nodiscard]] std::span<const ActionInfo> actions();

// The menu bar, left to right.
[[nodiscard]] std::span<const std::string_view> menus();

[[nodiscard]] const ActionInfo& info(Action action);
[[nodiscard]] std::optional<Action> action_named(std::string_view name);

// A keystroke in Qt's portable key-sequence text: "cmd" is Qt's Ctrl (Command on
// macOS), "shift-z" becomes "Shift+Z", "space" "Space", "home" "Home". Absent for a
// modifier or key this program does not use.
[[nodiscard]] std::optional<std::string> qt_key_sequence(std::string_view keystroke);

}  // namespace vandrelume
