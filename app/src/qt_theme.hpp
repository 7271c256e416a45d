// Qt-side helpers of the theme, private to the application library: a role as a
// QColor and the style-sheet text the widgets share.
#pragma once

#include <QColor>
#include <QString>

#include "app/theme.hpp"

namespace vandrelume {

[[nodiscard]] QColor to_qcolor(Hsla c);
[[nodiscard]] QColor role_qcolor(Role role);
// "#rrggbb" (or rgba(...) when not opaque) for style sheets.
[[nodiscard]] QString css(Role role);
[[nodiscard]] QString css(Hsla c);

// The application's base font size in pixels: the "rem" that every text size,
// gap and padding is measured in.
[[nodiscard]] double rem_px();
[[nodiscard]] int rem(double r);

}  // namespace vandrelume
