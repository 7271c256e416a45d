// The canvas over a QPainter: what the timeline and the scatter draw on screen and
// into offscreen images.
#pragma once

#include <QPainter>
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

 private:
  struct FontAt {
    int px = 0;
    QFont font;
    double baseline = 0.0;  // from the top of a 1.3 × size line
  };
  const FontAt& font_at(float size);

  QPainter& painter_;
  int depth_ = 0;
  std::vector<FontAt> fonts_;  // a handful of sizes per frame
};

}  // namespace vandrelume
