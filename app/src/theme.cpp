/*
 * Holds the application's fixed colour set and turns it into the forms the UI needs. Each role
 * maps to one HSLA entry. `color` reads that entry, `to_qcolor` converts it into a QColor, and
 * `css` turns it into a style-sheet string. `apply_dark_theme` installs the Fusion style, a 16 px
 * font and a palette built from these roles. `rem` then scales sizes by that font.
 */
#include "app/theme.hpp"

#include <QApplication>
#include <QFont>
#include <QPalette>
#include <QStyleFactory>
#include <cmath>

#include "qt_theme.hpp"

namespace vandrelume {
namespace {

// One entry per role, in the order of the enumeration. Hues are fractions of the
// circle; the greys carry a faint blue so the canvases and the widgets read as one.
constexpr std::array<Hsla, kRoleCount> kRoles = {{
    {0.611f, 0.14f, 0.105f, 1.0f},  // Background
    {0.611f, 0.13f, 0.145f, 1.0f},  // RulerBackground
    {0.611f, 0.10f, 0.235f, 1.0f},  // Border
    {0.611f, 0.16f, 0.900f, 1.0f},  // Text
    {0.611f, 0.08f, 0.600f, 1.0f},  // MutedText
    {0.586f, 0.85f, 0.600f, 1.0f},  // Accent
    {0.000f, 0.72f, 0.620f, 1.0f},  // Danger
    {0.106f, 0.90f, 0.560f, 1.0f},  // Mute
    {0.611f, 0.14f, 0.135f, 1.0f},  // ToolbarBackground
    {0.611f, 0.14f, 0.085f, 1.0f},  // StatusBarBackground
    {0.611f, 0.12f, 0.175f, 1.0f},  // RowHover
    {0.586f, 0.45f, 0.250f, 1.0f},  // Selection
    {0.405f, 0.55f, 0.550f, 1.0f},  // UsedWindow
    {0.611f, 0.12f, 0.195f, 1.0f},  // Button
    {0.611f, 0.12f, 0.240f, 1.0f},  // ButtonHover
}};

}  // namespace

// Indexes the table by the enum's numeric value, so the table's entries must stay in the
// enumeration's order.
Hsla color(Role role) { return kRoles[static_cast<std::size_t>(role)]; }

// The painter reads this array by index, so the order here decides which colour each index gets.
std::array<Hsla, 8> timeline_colors() {
  return {color(Role::Background), color(Role::RulerBackground), color(Role::Border), color(Role::Text),
          color(Role::MutedText),  color(Role::Accent),          color(Role::Danger), color(Role::Mute)};
}

QColor to_qcolor(Hsla c) {
  // Clamps a component into [0, 1]. Any non-finite value, +inf included, becomes 0 rather than 1.
  auto unit = [](float v) { return std::isfinite(v) ? std::fmin(std::fmax(v, 0.0f), 1.0f) : 0.0f; };
  // Wraps the hue around the circle, so 1.25 becomes 0.25 and -0.1 becomes 0.9. An infinite hue
  // gives inf - inf = NaN, which the next line maps to 0.
  float h = c.h - std::floor(c.h);
  if (!std::isfinite(h)) h = 0.0f;
  return QColor::fromHslF(h, unit(c.s), unit(c.l), unit(c.a));
}

QColor role_qcolor(Role role) { return to_qcolor(color(role)); }

QString css(Hsla c) {
  const QColor q = to_qcolor(c);
  // Opaque colours give "#rrggbb". Any alpha below full gives rgba() with the alpha written to
  // three decimals, for example "0.750".
  if (q.alpha() == 255) return q.name(QColor::HexRgb);
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(q.red()).arg(q.green()).arg(q.blue()).arg(q.alphaF(), 0, 'f', 3);
}

QString css(Role role) { return css(color(role)); }

double rem_px() {
  const QFont f = QApplication::font();
  // Uses the font's pixel size when it has one. After apply_dark_theme that size is 16.
  if (f.pixelSize() > 0) return f.pixelSize();
  // Point sizes at Qt's logical 96 dpi; 16 px when the font states neither.
  return f.pointSizeF() > 0 ? f.pointSizeF() * 96.0 / 72.0 : 16.0;
}

// Rounds r times the font size, so 1.5 rem at 16 px gives 24 and 12 pt gives 16 px per rem.
int rem(double r) { return static_cast<int>(std::lround(r * rem_px())); }

void apply_dark_theme() {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QFont font = QApplication::font();
  // A fixed pixel size makes rem_px return 16 whatever the platform's point size.
  font.setPixelSize(16);
  QApplication::setFont(font);

  QPalette p;
  const QColor window = role_qcolor(Role::ToolbarBackground);
  const QColor base = role_qcolor(Role::Background);
  const QColor text = role_qcolor(Role::Text);
  const QColor muted = role_qcolor(Role::MutedText);
  // Active and Inactive get the same colours, so an unfocused window looks like a focused one.
  for (const auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, base);
    p.setColor(group, QPalette::AlternateBase, role_qcolor(Role::RulerBackground));
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::Button, role_qcolor(Role::Button));
    p.setColor(group, QPalette::ButtonText, text);
    p.setColor(group, QPalette::Highlight, role_qcolor(Role::Accent));
    // Highlighted text uses the darkest role so it stays readable on the accent colour.
    p.setColor(group, QPalette::HighlightedText, base);
    p.setColor(group, QPalette::ToolTipBase, role_qcolor(Role::RulerBackground));
    p.setColor(group, QPalette::ToolTipText, text);
    p.setColor(group, QPalette::PlaceholderText, muted);
    p.setColor(group, QPalette::Mid, role_qcolor(Role::Border));
    p.setColor(group, QPalette::Dark, role_qcolor(Role::StatusBarBackground));
    p.setColor(group, QPalette::Light, role_qcolor(Role::ButtonHover));
    p.setColor(group, QPalette::Link, role_qcolor(Role::Accent));
  }
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    // darker(130) divides the muted colour's value by 1.3 for the three text roles.
    p.setColor(QPalette::Disabled, role, muted.darker(130));
  }
  p.setColor(QPalette::Disabled, QPalette::Window, window);
  p.setColor(QPalette::Disabled, QPalette::Base, base);
  // Any Disabled roles not set here keep the default palette's colours.
  p.setColor(QPalette::Disabled, QPalette::Button, role_qcolor(Role::Button).darker(120));
  QApplication::setPalette(p);
}

}  // namespace vandrelume
