#include "app/actions.hpp"

#include <array>
#include <cctype>

namespace vandrelume {

namespace {

constexpr std::array<ActionInfo, 6> kActions{{
    {Action::Quit, "vandrelume::Quit", "cmd-q", "Vandrelume", "Quit Vandrelume"},
    {Action::CloseWindow, "vandrelume::CloseWindow", "cmd-w", "File", "Close Window"},
    {Action::Undo, "vandrelume::Undo", "cmd-z", "Edit", "Undo Move"},
    {Action::Redo, "vandrelume::Redo", "cmd-shift-z", "Edit", "Redo Move"},
    {Action::TogglePlay, "vandrelume::TogglePlay", "space", "Playback", "Play / Pause"},
    {Action::ReturnToStart, "vandrelume::ReturnToStart", "home", "Playback", "Return to Start"},
}};

constexpr std::array<std::string_view, 4> kMenus{"Vandrelume", "File", "Edit", "Playback"};

}  // namespace

std::span<const ActionInfo> actions() { return kActions; }

std::span<const std::string_view> menus() { return kMenus; }

const ActionInfo& info(Action action) {
  for (const ActionInfo& a : kActions)
    if (a.action == action) return a;
  return kActions.front();  // unreachable: every enumerator has a row
}

std::optional<Action> action_named(std::string_view name) {
  for (const ActionInfo& a : kActions)
    if (a.name == name) return a.action;
  return std::nullopt;
}

std::optional<std::string> qt_key_sequence(std::string_view keystroke) {
  // Qt writes modifiers in the order Ctrl, Shift; a keystroke may list them in any order.
  bool ctrl = false;
  bool shift = false;
  std::string_view rest = keystroke;
  for (;;) {
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash + 1 == rest.size()) break;
    const std::string_view mod = rest.substr(0, dash);
    if (mod == "cmd") {
      ctrl = true;
    } else if (mod == "shift") {
      shift = true;
    } else {
      return std::nullopt;
    }
    rest.remove_prefix(dash + 1);
  }
  std::string key;
  if (rest.size() == 1 && std::isalnum(static_cast<unsigned char>(rest[0])) != 0) {
    key = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
  } else if (rest == "space") {
    key = "Space";
  } else if (rest == "home") {
    key = "Home";
  } else {
    return std::nullopt;
  }
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (shift) out += "Shift+";
  return out + key;
}

}  // namespace vandrelume
