// What the program is started with: the project to open, the DaVinci Resolve mode's
// result path and the window title, read from the launch arguments; and the program's
// standard error, which carries only its own two messages.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vandrelume {

struct Launch {
  std::optional<std::filesystem::path> project;
  // Present: the DaVinci Resolve mode, which writes its synced copy here.
  std::optional<std::filesystem::path> result;
  std::string title;
};

// `args` without the program path. Arguments beginning "-psn_" (added by the macOS
// launch service) are dropped first; "--result" takes the argument after it (later
// "--result" arguments are not looked at); the project is the first argument that
// neither begins with "--" nor directly follows "--result"; any other "--" option is
// skipped on its own.
[[nodiscard]] Launch parse_launch(std::span<const std::string> args);

[[nodiscard]] std::string window_title(bool resolve_mode);

// "vandrelume: could not open window: {reason}\n"
[[nodiscard]] std::string window_failure_message(std::string_view reason);

// Writes `message` to standard error as it is, unbuffered.
void write_stderr(std::string_view message);

// Routes every message Qt itself would print into silence, so standard error carries
// only the program's own two messages. A fatal message raised while the window is not
// open yet (no display, no platform plugin) is the window failing to open: it becomes
// the window-failure message and the process ends with status 1.
void install_message_handler();
// Called once the window is shown: a later fatal message is Qt's own abort.
void mark_window_open();

}  // namespace vandrelume
