#include "qt_canvas.hpp"

#include <QFontMetricsF>
#include <QPainterPath>
#include <QPolygonF>
#include <QTransform>
#include <algorithm>
#include <cmath>

#include "qt_theme.hpp"

namespace vandrelume {
namespace {

// Rows per fill: the raster engine splits a blend of 96 or more rows across threads.
constexpr int kBandRows = 64;
// Past this many pixels from the origin a coordinate is not put on the pixel grid in
// int; such boxes are drawn as paths (and clipped away, in practice).
constexpr float kGridLimit = 1.0e7f;
// Style caches per frame: a timeline frame has one box style per row hue and state.
constexpr std::size_t kCacheLimit = 64;

bool finite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

bool within_grid(const Rect& r) {
  return finite(r) && std::fabs(r.x) < kGridLimit && std::fabs(r.y) < kGridLimit && std::fabs(r.w) < kGridLimit &&
         std::fabs(r.h) < kGridLimit;
}

// The pixel edge a non-antialiased fill starts or ends at: the nearest one, halves
// upwards, as the raster engine rounds a fractional rectangle.
int grid(float v) { return static_cast<int>(std::floor(static_cast<double>(v) + 0.5)); }

QRect on_grid(const Rect& r) {
  const int l = grid(r.x);
  const int t = grid(r.y);
  return {l, t, grid(r.x + r.w) - l, grid(r.y + r.h) - t};
}

// An antialiased rounded box whose border lies inside its edge. The border is the ring
// between the outer shape and the shape inset by its width, filled even-odd, and the
// fill goes inside: neither a stroker nor a path subtraction runs. The painter has
// antialiasing on and no pen.
void rounded_box(QPainter& painter, const QRectF& r, double radius, const QColor& fill, double border_width,
                 const QColor& border) {
  const double rad = std::min(radius, std::min(r.width(), r.height()) / 2.0);
  if (!(border_width > 0.0)) {
    painter.setBrush(fill);
    painter.drawRoundedRect(r, rad, rad);
    painter.setBrush(Qt::NoBrush);
    return;
  }
  const QRectF inner_r = r.adjusted(border_width, border_width, -border_width, -border_width);
  const double ir = std::max(0.0, rad - border_width);
  QPainterPath ring;
  ring.setFillRule(Qt::OddEvenFill);
  ring.addRoundedRect(r, rad, rad);
  if (inner_r.width() > 0 && inner_r.height() > 0) {
    ring.addRoundedRect(inner_r, ir, ir);
    painter.setBrush(fill);
    painter.drawRoundedRect(inner_r, ir, ir);
  }
  painter.fillPath(ring, border);
  painter.setBrush(Qt::NoBrush);
}

}  // namespace

QtCanvas::QtCanvas(QPainter& painter) : painter_(painter) {
  painter_.save();
  painter_.setRenderHint(QPainter::Antialiasing, false);
  painter_.setRenderHint(QPainter::TextAntialiasing, true);
  painter_.setPen(Qt::NoPen);
  painter_.setBrush(Qt::NoBrush);
  // A device that scales by a whole factor (a high-density screen) is drawn on in its
  // own pixels: the canvas maps every coordinate there and the painter maps nothing.
  const QTransform t = painter_.deviceTransform();
  const double scale = t.m11();
  whole_pixels_ = t.type() <= QTransform::TxScale && t.m22() == scale && scale >= 1.0 && scale <= 4.0 &&
                  scale == std::round(scale) && t.dx() == std::round(t.dx()) && t.dy() == std::round(t.dy());
  if (whole_pixels_) {
    to_device_ = t;
    scale_ = static_cast<float>(scale);
    if (!t.isIdentity()) painter_.setWorldTransform(t.inverted() * painter_.worldTransform());
  }
  // A clip that was there before (a paint event's) is kept by intersecting with it
  // through the painter's own states; without one, a clip is a plain rectangle set
  // and reset, which spares a state save and restore per label.
  own_clips_ = !painter_.hasClipping();
}

QtCanvas::~QtCanvas() {
  while (!clips_.empty() || depth_ > 0) pop_clip();
  painter_.restore();
}

void QtCanvas::set_antialiasing(bool on) {
  if (on == antialiasing_) return;
  antialiasing_ = on;
  painter_.setRenderHint(QPainter::Antialiasing, on);
}

void QtCanvas::set_pen(std::optional<QColor> color) {
  if (color == pen_) return;
  pen_ = color;
  if (color) {
    painter_.setPen(*color);
  } else {
    painter_.setPen(Qt::NoPen);
  }
}

QColor QtCanvas::rgb(Hsla c) {
  for (const auto& [key, value] : colors_) {
    if (key == c) return value;
  }
  // The raster engine blends in RGB; an HSL colour would be converted on every fill.
  const QColor value = to_qcolor(c).toRgb();
  if (colors_.size() < kCacheLimit) colors_.emplace_back(c, value);
  return value;
}

const QtCanvas::Corners& QtCanvas::corners(float radius, int border_width, Hsla fill, Hsla border) {
  for (const Corners& c : corners_) {
    if (c.radius == radius && c.border_width == border_width && c.fill == fill && c.border == border) return c;
  }
  if (corners_.size() >= kCacheLimit) corners_.clear();
  Corners c{radius, border_width, fill, border, static_cast<int>(std::ceil(radius)), {}};
  const int side = 2 * c.k + 1;
  c.image = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
  c.image.fill(Qt::transparent);
  {
    QPainter p(&c.image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    rounded_box(p, QRectF(0, 0, side, side), radius, rgb(fill), border_width, rgb(border));
  }
  corners_.push_back(std::move(c));
  return corners_.back();
}

void QtCanvas::fill(const QRect& r, const QColor& color) {
  if (r.isEmpty() || color.alpha() == 0) return;
  // An opaque fill is written straight into the image, never blended.
  if (color.alpha() == 255 || r.height() <= kBandRows) {
    painter_.fillRect(r, color);
    return;
  }
  for (int y = r.top(); y <= r.bottom(); y += kBandRows) {
    painter_.fillRect(QRect(r.left(), y, r.width(), std::min(kBandRows, r.bottom() - y + 1)), color);
  }
}

bool QtCanvas::grid_box(const Rect& rect, float radius, Hsla fill_color, float border_width, Hsla border_color) {
  if (!whole_pixels_ || !within_grid(rect) || !(radius > 0.0f) || radius > 64.0f) return false;
  const float bw_f = std::max(border_width, 0.0f);
  if (bw_f != std::floor(bw_f)) return false;
  const int bw = static_cast<int>(bw_f);
  const int k = static_cast<int>(std::ceil(radius));
  if (bw > k) return false;
  const QRect box = on_grid(rect);
  const int l = box.left();
  const int t = box.top();
  const int w = box.width();
  const int h = box.height();
  // Smaller boxes have no straight middle to stretch; the corners would overlap.
  if (w < 2 * k + 1 || h < 2 * k + 1) return false;

  //   +--+--------+--+     corners: cut from the image
  //   |c | border |c |     border:  bw rows or columns at each edge
  //   +--+--------+--+     fill:    the rest, as three rectangles
  //   |b |  fill  |b |
  //   +--+--------+--+
  //   |c | border |c |
  //   +--+--------+--+
  const Corners& c = corners(radius, bw, fill_color, border_color);
  painter_.drawImage(QPoint(l, t), c.image, QRect(0, 0, k, k));
  painter_.drawImage(QPoint(l + w - k, t), c.image, QRect(k + 1, 0, k, k));
  painter_.drawImage(QPoint(l, t + h - k), c.image, QRect(0, k + 1, k, k));
  painter_.drawImage(QPoint(l + w - k, t + h - k), c.image, QRect(k + 1, k + 1, k, k));
  const QColor f = rgb(fill_color);
  if (bw > 0) {
    const QColor b = rgb(border_color);
    fill(QRect(l + k, t, w - 2 * k, bw), b);
    fill(QRect(l + k, t + h - bw, w - 2 * k, bw), b);
    fill(QRect(l, t + k, bw, h - 2 * k), b);
    fill(QRect(l + w - bw, t + k, bw, h - 2 * k), b);
  }
  fill(QRect(l + bw, t + k, w - 2 * bw, h - 2 * k), f);
  fill(QRect(l + k, t + bw, w - 2 * k, k - bw), f);
  fill(QRect(l + k, t + h - k, w - 2 * k, k - bw), f);
  return true;
}

Rect QtCanvas::device(const Rect& r) const {
  if (to_device_.isIdentity()) return r;
  return {static_cast<float>(r.x * to_device_.m11() + to_device_.dx()),
          static_cast<float>(r.y * to_device_.m22() + to_device_.dy()), r.w * scale_, r.h * scale_};
}

void QtCanvas::quad(const Rect& logical, float radius_logical, Hsla fill_color, float border_logical, Hsla border) {
  if (!finite(logical) || logical.w <= 0.0f || logical.h <= 0.0f) return;
  const Rect rect = device(logical);
  const float radius = radius_logical * scale_;
  const float border_width = border_logical * scale_;
  if (radius > 0.0f || border_width > 0.0f) {
    if (grid_box(rect, radius, fill_color, border_width, border)) return;
    set_antialiasing(true);
    set_pen(std::nullopt);
    rounded_box(painter_, QRectF(rect.x, rect.y, rect.w, rect.h), std::max(radius, 0.0f), rgb(fill_color),
                border_width, rgb(border));
    return;
  }
  // Square fills (bands, lines, bars) need no edge coverage; without antialiasing
  // the raster engine fills them as spans.
  if (whole_pixels_ && within_grid(rect)) {
    fill(on_grid(rect), rgb(fill_color));
    return;
  }
  set_antialiasing(false);
  painter_.fillRect(QRectF(rect.x, rect.y, rect.w, rect.h), rgb(fill_color));
}

void QtCanvas::push_clip(const Rect& rect) {
  // Whole pixels: a clip with fractional edges becomes a path clip, under which every
  // later fill goes through a coverage mask.
  QRect r = finite(rect) ? QRectF(rect.x, rect.y, std::max(rect.w, 0.0f), std::max(rect.h, 0.0f)).toRect() : QRect();
  if (!to_device_.isIdentity()) r = to_device_.mapRect(r);
  if (own_clips_) {
    if (!clips_.empty()) r &= clips_.back();
    clips_.push_back(r);
    painter_.setClipRect(r, Qt::ReplaceClip);
    return;
  }
  painter_.save();
  ++depth_;
  painter_.setClipRect(r, Qt::IntersectClip);
}

void QtCanvas::pop_clip() {
  if (own_clips_) {
    if (clips_.empty()) return;
    clips_.pop_back();
    if (clips_.empty()) {
      painter_.setClipping(false);
    } else {
      painter_.setClipRect(clips_.back(), Qt::ReplaceClip);
    }
    return;
  }
  if (depth_ == 0) return;
  --depth_;
  // The saved state has the pen, brush and hints of its time.
  painter_.restore();
  antialiasing_ = painter_.testRenderHint(QPainter::Antialiasing);
  pen_ = painter_.pen().style() == Qt::NoPen ? std::nullopt : std::optional<QColor>(painter_.pen().color());
  font_px_ = 0;
}

bool QtCanvas::grid_polygon(std::span<const Point> points, const QColor& color) {
  if (!whole_pixels_) return false;
  for (const Point& p : points) {
    if (!(std::fabs(p.x) < kGridLimit && std::fabs(p.y) < kGridLimit)) return false;
  }
  // Only rows and columns that can show are walked: the device, within the clip. The
  // device's size goes through the device transform, which may hold the offset a widget
  // is rendered at as well as the scale (an image states its size in device pixels, so
  // its area comes out larger than it is: rows walked in vain, never rows missed).
  QRect area = to_device_.mapRect(QRect(0, 0, painter_.device()->width(), painter_.device()->height()));
  if (own_clips_ && !clips_.empty()) {
    area &= clips_.back();
  } else if (painter_.hasClipping()) {
    area &= painter_.clipBoundingRect().toAlignedRect();
  }
  if (area.isEmpty()) return true;

  // A pixel is inside when its centre is: an edge covers the rows whose centres lie
  // in [its top, its bottom), and a run the columns whose centres lie in [enter, leave).
  edges_.clear();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point& a = points[i];
    const Point& b = points[(i + 1) % points.size()];
    if (a.y == b.y) continue;
    const Point& upper = a.y < b.y ? a : b;
    const Point& lower = a.y < b.y ? b : a;
    Edge e;
    e.first_row = std::max(static_cast<int>(std::ceil(upper.y - 0.5)), area.top());
    e.last_row = std::min(static_cast<int>(std::ceil(lower.y - 0.5)) - 1, area.bottom());
    if (e.first_row > e.last_row) continue;
    e.dx = (static_cast<double>(lower.x) - upper.x) / (static_cast<double>(lower.y) - upper.y);
    e.x = upper.x + (e.first_row + 0.5 - upper.y) * e.dx;
    e.winding = b.y > a.y ? 1 : -1;
    edges_.push_back(e);
  }
  if (edges_.empty()) return true;
  std::ranges::sort(edges_, {}, &Edge::first_row);

  runs_.clear();
  active_.clear();
  // The runs of the row above, by index into runs_: a run that repeats it grows it
  // down instead, so a flat stretch of a shape is one rectangle.
  std::vector<std::size_t> above;
  std::vector<std::size_t> here;
  std::size_t next = 0;
  const int last = std::ranges::max(edges_, {}, &Edge::last_row).last_row;
  for (int row = edges_.front().first_row; row <= last; ++row) {
    while (next < edges_.size() && edges_[next].first_row <= row) active_.push_back(next++);
    std::erase_if(active_, [&](std::size_t e) { return edges_[e].last_row < row; });
    crossings_.clear();
    for (const std::size_t i : active_) {
      const Edge& e = edges_[i];
      crossings_.emplace_back(e.x + (row - e.first_row) * e.dx, e.winding);
    }
    std::ranges::sort(crossings_, {}, &std::pair<double, int>::first);
    here.clear();
    std::size_t j = 0;
    int winding = 0;
    double enter = 0.0;
    for (const auto& [x, w] : crossings_) {
      const int before = winding;
      winding += w;
      if (before == 0 && winding != 0) enter = x;
      if (before == 0 || winding != 0) continue;
      const int c0 = std::max(static_cast<int>(std::ceil(std::max(enter - 0.5, area.left() - 1.0))), area.left());
      const int c1 = std::min(static_cast<int>(std::ceil(std::min(x - 0.5, area.right() + 1.0))), area.right() + 1);
      if (c1 <= c0) continue;
      while (j < above.size() && runs_[above[j]].left() < c0) ++j;
      if (j < above.size() && runs_[above[j]].left() == c0 && runs_[above[j]].right() == c1 - 1) {
        runs_[above[j]].setBottom(row);
        here.push_back(above[j]);
      } else {
        here.push_back(runs_.size());
        runs_.emplace_back(c0, row, c1 - c0, 1);
      }
    }
    std::swap(above, here);
  }

  set_pen(std::nullopt);
  set_antialiasing(false);
  std::size_t kept = 0;
  for (const QRect& r : runs_) {
    if (r.height() > kBandRows) {
      fill(r, color);
    } else {
      runs_[kept++] = r;
    }
  }
  painter_.setBrush(color);
  painter_.drawRects(runs_.data(), static_cast<int>(kept));
  painter_.setBrush(Qt::NoBrush);
  return true;
}

void QtCanvas::path(std::span<const Point> logical, Hsla fill_color) {
  if (logical.size() < 3) return;
  for (const Point& p : logical) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
  }
  std::span<const Point> points = logical;
  if (!to_device_.isIdentity()) {
    mapped_.clear();
    for (const Point& p : logical) {
      mapped_.push_back({static_cast<float>(p.x * to_device_.m11() + to_device_.dx()),
                         static_cast<float>(p.y * to_device_.m22() + to_device_.dy())});
    }
    points = mapped_;
  }
  if (grid_polygon(points, rgb(fill_color))) return;
  QPolygonF poly;
  poly.reserve(static_cast<qsizetype>(points.size()));
  for (const Point& p : points) poly.append(QPointF(p.x, p.y));
  set_pen(std::nullopt);
  painter_.setBrush(rgb(fill_color));
  // The waveform outlines step one pixel per column: antialiasing their edges costs
  // most of a frame and shows no difference at that grain.
  set_antialiasing(false);
  painter_.drawPolygon(poly, Qt::WindingFill);
  painter_.setBrush(Qt::NoBrush);
}

const QtCanvas::FontAt& QtCanvas::font_at(float logical_size) {
  // The logical pixel size, rounded, then in device pixels, as the screen would scale it.
  const int px = std::max(1, static_cast<int>(std::lround(logical_size))) * static_cast<int>(scale_);
  const float size = logical_size * scale_;
  for (const FontAt& f : fonts_) {
    if (f.px == px) return f;
  }
  FontAt f;
  f.px = px;
  f.font = painter_.font();
  f.font.setPixelSize(px);
  // Top-left at (x, y) in a line 1.3 × size high: the baseline sits where the ascent,
  // centred in that line, ends.
  f.metrics = QFontMetricsF(f.font);
  const QFontMetricsF& m = f.metrics;
  f.baseline = (1.3 * size - (m.ascent() + m.descent())) / 2.0 + m.ascent();
  fonts_.push_back(std::move(f));
  return fonts_.back();
}

void QtCanvas::text(std::string_view text, float x, float y, float size, Hsla color) {
  if (!std::isfinite(x) || !std::isfinite(y) || !(size > 0.0f)) return;
  const QPointF at = to_device_.map(QPointF(x, y));
  const FontAt& f = font_at(size);
  if (f.px != font_px_) {
    painter_.setFont(f.font);
    font_px_ = f.px;
  }
  set_pen(rgb(color));
  painter_.drawText(at + QPointF(0.0, f.baseline),
                    QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

float QtCanvas::text_width(std::string_view text, float size) {
  if (!(size > 0.0f)) return 0.0f;
  // The advance of the same font `text` draws with, in device pixels, back to logical.
  const FontAt& f = font_at(size);
  const qreal advance = f.metrics.horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  return static_cast<float>(advance) / scale_;
}

}  // namespace vandrelume
