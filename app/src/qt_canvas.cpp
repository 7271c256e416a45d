#include "qt_canvas.hpp"

#include <QFont>
#include <QFontMetricsF>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>

#include "qt_theme.hpp"

namespace vandrelume {
namespace {

bool finite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

}  // namespace

QtCanvas::QtCanvas(QPainter& painter) : painter_(painter) {
  painter_.save();
  painter_.setRenderHint(QPainter::Antialiasing, true);
  painter_.setRenderHint(QPainter::TextAntialiasing, true);
  painter_.setPen(Qt::NoPen);
}

QtCanvas::~QtCanvas() {
  while (depth_ > 0) pop_clip();
  painter_.restore();
}

void QtCanvas::quad(const Rect& rect, float radius, Hsla fill, float border_width, Hsla border) {
  if (!finite(rect) || rect.w <= 0.0f || rect.h <= 0.0f) return;
  const QRectF r(rect.x, rect.y, rect.w, rect.h);
  painter_.setPen(Qt::NoPen);
  const double rad = std::min<double>(radius, std::min(rect.w, rect.h) / 2.0);
  if (border_width > 0.0f) {
    // The border lies inside the edge: the outer shape in the border colour, then the
    // fill inset by the border width.
    QPainterPath outer;
    outer.addRoundedRect(r, rad, rad);
    const QRectF inner_r = r.adjusted(border_width, border_width, -border_width, -border_width);
    QPainterPath inner;
    if (inner_r.width() > 0 && inner_r.height() > 0) {
      const double ir = std::max(0.0, rad - border_width);
      inner.addRoundedRect(inner_r, ir, ir);
    }
    painter_.fillPath(outer.subtracted(inner), to_qcolor(border));
    if (!inner.isEmpty()) painter_.fillPath(inner, to_qcolor(fill));
    return;
  }
  if (rad > 0.0) {
    painter_.setBrush(to_qcolor(fill));
    painter_.drawRoundedRect(r, rad, rad);
    painter_.setBrush(Qt::NoBrush);
  } else {
    painter_.fillRect(r, to_qcolor(fill));
  }
}

void QtCanvas::push_clip(const Rect& rect) {
  painter_.save();
  ++depth_;
  const QRectF r = finite(rect) ? QRectF(rect.x, rect.y, std::max(rect.w, 0.0f), std::max(rect.h, 0.0f)) : QRectF();
  painter_.setClipRect(r, painter_.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
}

void QtCanvas::pop_clip() {
  if (depth_ == 0) return;
  --depth_;
  painter_.restore();
}

void QtCanvas::path(std::span<const Point> points, Hsla fill) {
  if (points.size() < 3) return;
  QPolygonF poly;
  poly.reserve(static_cast<qsizetype>(points.size()));
  for (const Point& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
    poly.append(QPointF(p.x, p.y));
  }
  painter_.setPen(Qt::NoPen);
  painter_.setBrush(to_qcolor(fill));
  painter_.drawPolygon(poly, Qt::WindingFill);
  painter_.setBrush(Qt::NoBrush);
}

void QtCanvas::text(std::string_view text, float x, float y, float size, Hsla color) {
  if (!std::isfinite(x) || !std::isfinite(y) || !(size > 0.0f)) return;
  QFont font = painter_.font();
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(size))));
  painter_.setFont(font);
  painter_.setPen(to_qcolor(color));
  const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  // Top-left at (x, y) in a line 1.3 × size high: the baseline sits where the
  // ascent, centred in that line, ends.
  const QFontMetricsF m(font);
  const double line = 1.3 * size;
  const double baseline = y + (line - (m.ascent() + m.descent())) / 2.0 + m.ascent();
  painter_.drawText(QPointF(x, baseline), s);
  painter_.setPen(Qt::NoPen);
}

}  // namespace vandrelume
