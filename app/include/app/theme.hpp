// The dark theme: one table of colour roles that every widget and both canvases (the
// timeline and the offset scatter) take their colours from, and the switch that puts
// the application's widget style on it. Colours are hue, saturation, lightness and
// alpha, each in [0, 1], so canvases can shade a role (opacity, a row hue) without Qt.
#pragma once

#include <array>
#include <cstddef>

namespace vandrelume {

struct Hsla {
  float h = 0.0f;
  float s = 0.0f;
  float l = 0.0f;
  float a = 1.0f;

  // The same colour at `alpha` times its opacity.
  [[nodiscard]] constexpr Hsla faded(float alpha) const { return {h, s, l, a * alpha}; }
  friend constexpr bool operator==(const Hsla&, const Hsla&) = default;
};

enum class Role : std::size_t {
  Background,           // canvas and panel background
  RulerBackground,      // the timeline ruler, the scatter's plot area
  Border,               // separators, toolbar and status bar borders, inactive pills
  Text,
  MutedText,
  Accent,               // active solo pill, selected clip, emphasised buttons, tolerance band
  Danger,               // error status, masked-span bars, rejected matches and windows
  Mute,                 // active mute pill; also the warning colour
  ToolbarBackground,
  StatusBarBackground,
  RowHover,             // file and match rows under the pointer
  Selection,            // the chosen match row
  UsedWindow,           // scatter dots of windows on the fitted line
  Button,               // the default button face
  ButtonHover,
  Count,
};

inline constexpr std::size_t kRoleCount = static_cast<std::size_t>(Role::Count);

[[nodiscard]] Hsla color(Role role);

// The eight colours a timeline snapshot carries, by index: background, ruler
// background, border, text, muted text, accent, danger, mute.
[[nodiscard]] std::array<Hsla, 8> timeline_colors();

// Qt's Fusion style with a palette made from the role table, on the running
// application. Call once after the QApplication exists.
void apply_dark_theme();

}  // namespace vandrelume
