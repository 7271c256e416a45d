// The drawing surface the timeline and the offset scatter paint on: rounded
// rectangles with borders, nested clipping rectangles, filled polygons and single-line
// text. The screen gets a QPainter behind it; tests get `RecordingCanvas`, which keeps
// every call, so geometry is checked without a display.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/theme.hpp"

namespace vandrelume {

struct Point {
  float x = 0.0f;
  float y = 0.0f;
  friend constexpr bool operator==(const Point&, const Point&) = default;
};

// x, y is the top-left corner; pixels.
struct Rect {
  float x = 0.0f;
  float y = 0.0f;
  float w = 0.0f;
  float h = 0.0f;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

class Canvas {
 public:
  virtual ~Canvas() = default;
  // A rectangle filled with `fill` and, when `border_width` > 0, a border of that
  // width drawn inside its edge.
  virtual void quad(const Rect& rect, float radius, Hsla fill, float border_width = 0.0f, Hsla border = {}) = 0;
  // Clips later drawing to `rect` intersected with the current clip, until pop_clip.
  virtual void push_clip(const Rect& rect) = 0;
  virtual void pop_clip() = 0;
  // A closed polygon, filled (non-zero winding).
  virtual void path(std::span<const Point> points, Hsla fill) = 0;
  // One run of text with its top-left corner at (x, y), `size` px high, line
  // height 1.3 × size.
  virtual void text(std::string_view text, float x, float y, float size, Hsla color) = 0;
  // How wide `text` is when drawn by `text` at `size`, pixels.
  [[nodiscard]] virtual float text_width(std::string_view text, float size) = 0;
};

class RecordingCanvas final : public Canvas {
 public:
  enum class Kind { Quad, PushClip, PopClip, Path, Text };
  struct Op {
    Kind kind = Kind::Quad;
    Rect rect;           // Quad, PushClip
    float radius = 0.0f;
    Hsla fill;           // Quad, Path; Text: its colour
    float border_width = 0.0f;
    Hsla border;
    std::vector<Point> points;  // Path
    std::string text;           // Text, at rect.x, rect.y
    float size = 0.0f;          // Text
  };

  void quad(const Rect& rect, float radius, Hsla fill, float border_width, Hsla border) override;
  void push_clip(const Rect& rect) override;
  void pop_clip() override;
  void path(std::span<const Point> points, Hsla fill) override;
  void text(std::string_view text, float x, float y, float size, Hsla color) override;
  // Without fonts: 0.6 × size per character (code point).
  [[nodiscard]] float text_width(std::string_view text, float size) override;

  std::vector<Op> ops;

  // Conveniences for tests: the operations of one kind, in drawing order.
  [[nodiscard]] std::vector<Op> of(Kind kind) const;
  // The text operations whose text equals `text`.
  [[nodiscard]] std::vector<Op> texts(std::string_view text) const;
};

}  // namespace vandrelume
