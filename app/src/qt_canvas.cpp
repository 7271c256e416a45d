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
    // The border is the ring between the outer shape and the shape inset by its
    // width, filled even-odd; the fill goes inside. Neither a stroker nor a path
    // subtraction runs, which matters with hundreds of clip boxes per frame.
    const QRectF inner_r = r.adjusted(border_width, border_width, -border_width, -border_width);
    const double ir = std::max(0.0, rad - border_width);
    QPainterPath ring;
    ring.setFillRule(Qt::OddEvenFill);
    ring.addRoundedRect(r, rad, rad);
    if (inner_r.width() > 0 && inner_r.height() > 0) {
      ring.addRoundedRect(inner_r, ir, ir);
      painter_.setBrush(to_qcolor(fill));
      painter_.drawRoundedRect(inner_r, ir, ir);
    }
    painter_.fillPath(ring, to_qcolor(border));
    painter_.setBrush(Qt::NoBrush);
    return;
  }
  if (rad > 0.0) {
    painter_.setBrush(to_qcolor(fill));
    painter_.drawRoundedRect(r, rad, rad);
    painter_.setBrush(Qt::NoBrush);
  } else {
    // Square fills (bands, lines, bars) need no edge coverage; without antialiasing
    // the raster engine fills them as spans, many times faster.
    painter_.setRenderHint(QPainter::Antialiasing, false);
    painter_.fillRect(r, to_qcolor(fill));
    painter_.setRenderHint(QPainter::Antialiasing, true);
  }
}

void QtCanvas::push_clip(const Rect& rect) {
  painter_.save();
  ++depth_;
  // Whole pixels: a clip with fractional edges becomes a path clip, under which every
  // later fill goes through a coverage mask.
  const QRect r = finite(rect) ? QRectF(rect.x, rect.y, std::max(rect.w, 0.0f), std::max(rect.h, 0.0f)).toRect()
                               : QRect();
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
  // The waveform outlines step one pixel per column: antialiasing their edges costs
  // most of a frame and shows no difference at that grain.
  painter_.setRenderHint(QPainter::Antialiasing, false);
  painter_.drawPolygon(poly, Qt::WindingFill);
  painter_.setRenderHint(QPainter::Antialiasing, true);
  painter_.setBrush(Qt::NoBrush);
}

const QtCanvas::FontAt& QtCanvas::font_at(float size) {
  const int px = std::max(1, static_cast<int>(std::lround(size)));
  for (const FontAt& f : fonts_) {
    if (f.px == px) return f;
  }
  FontAt f;
  f.px = px;
  f.font = painter_.font();
  f.font.setPixelSize(px);
  // Top-left at (x, y) in a line 1.3 × size high: the baseline sits where the ascent,
  // centred in that line, ends.
  const QFontMetricsF m(f.font);
  f.baseline = (1.3 * size - (m.ascent() + m.descent())) / 2.0 + m.ascent();
  fonts_.push_back(std::move(f));
  return fonts_.back();
}

void QtCanvas::text(std::string_view text, float x, float y, float size, Hsla color) {
  if (!std::isfinite(x) || !std::isfinite(y) || !(size > 0.0f)) return;
  const FontAt& f = font_at(size);
  painter_.setFont(f.font);
  painter_.setPen(to_qcolor(color));
  painter_.drawText(QPointF(x, y + f.baseline), QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  painter_.setPen(Qt::NoPen);
}

}  // namespace vandrelume
