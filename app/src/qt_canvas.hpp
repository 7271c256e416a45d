// The canvas over a QPainter: what the timeline and the scatter draw on screen and
// into offscreen images.
//
// A timeline frame is thousands of small fills. Qt's raster engine hands any fill of
// 96 or more spans to its thread pool, and the hand-off costs far more than blending a
// clip box, so where logical pixels are whole device pixels the canvas keeps every fill
// under that size: boxes go on the pixel grid as plain rectangles plus four corners cut
// from a small antialiased image drawn once per box style, tall translucent fills are
// cut into bands, and polygons are filled as runs of whole pixels. Elsewhere (a scaled
// painter) it draws Qt's paths.
#pragma once

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QTransform>
#include <optional>
#include <utility>
#include <vector>

#include "app/canvas.hpp"

namespace vandrelume {

class QtCanvas final : public Canvas {
 public:
  explicit QtCanvas(QPainter& painter);
  ~QtCanvas() override;
  QtCanvas(const QtCanvas&) = delete;
  QtCanvas& operator=(const QtCanvas&) = delete;

  void quad(const Rect& rect, float radius, Hsla fill, float border_width, Hsla border) override;
  void push_clip(const Rect& rect) override;
  void pop_clip() override;
  void path(std::span<const Point> points, Hsla fill) override;
  void text(std::string_view text, float x, float y, float size, Hsla color) override;
  [[nodiscard]] float text_width(std::string_view text, float size) override;

 private:
  struct FontAt {
    int px = 0;  // device pixels
    QFont font;
    QFontMetricsF metrics{QFont()};
    double baseline = 0.0;  // from the top of a 1.3 × size line, device pixels
  };
  // The four corners of one box style, in an image of (2k + 1)² px whose k × k corners
  // are drawn as they are and whose middle row and column are straight.
  struct Corners {
    float radius = 0.0f;
    int border_width = 0;
    Hsla fill;
    Hsla border;
    int k = 0;
    QImage image;
  };
  // A polygon edge over the rows whose pixel centres it crosses.
  struct Edge {
    int first_row = 0;
    int last_row = 0;
    double x = 0.0;   // at the centre of first_row
    double dx = 0.0;  // per row
    int winding = 0;
  };

  [[nodiscard]] Rect device(const Rect& r) const;
  const FontAt& font_at(float logical_size);
  QColor rgb(Hsla c);
  const Corners& corners(float radius, int border_width, Hsla fill, Hsla border);
  void set_antialiasing(bool on);
  void set_pen(std::optional<QColor> color);
  // A fill without antialiasing, cut into bands of rows when it would be blended.
  void fill(const QRect& r, const QColor& color);
  // A polygon filled at pixel centres, non-zero winding, as a batch of rectangles:
  // false when it is not on the pixel grid.
  bool grid_polygon(std::span<const Point> points, const QColor& color);
  // Whole-pixel boxes; false when the box does not fit the corner pieces.
  bool grid_box(const Rect& rect, float radius, Hsla fill, float border_width, Hsla border);

  QPainter& painter_;
  // On whole device pixels (a device transform of a whole scale and translation) the
  // painter draws in device pixels and to_device_ maps the canvas's coordinates there;
  // every coordinate below is a device pixel.
  bool whole_pixels_ = false;
  QTransform to_device_;
  float scale_ = 1.0f;
  bool own_clips_ = false;     // no clip at start: clips are a stack of rectangles
  std::vector<QRect> clips_;   // own_clips_: the effective clip of each level
  int depth_ = 0;              // otherwise: saved painter states
  bool antialiasing_ = false;
  std::optional<QColor> pen_;  // none: Qt::NoPen
  int font_px_ = 0;
  std::vector<std::pair<Hsla, QColor>> colors_;  // a few dozen per frame
  std::vector<Corners> corners_;                 // one per clip colour and state
  std::vector<FontAt> fonts_;                    // a handful of sizes per frame
  // Scratch kept across calls: a path's points in device pixels, and grid_polygon's.
  std::vector<Point> mapped_;
  std::vector<Edge> edges_;
  std::vector<std::size_t> active_;
  std::vector<std::pair<double, int>> crossings_;
  std::vector<QRect> runs_;
};

}  // namespace vandrelume
