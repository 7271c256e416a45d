#include "app/canvas.hpp"

#include <algorithm>

namespace vandrelume {

void RecordingCanvas::quad(const Rect& rect, float radius, Hsla fill, float border_width, Hsla border) {
  Op op;
  op.kind = Kind::Quad;
  op.rect = rect;
  op.radius = radius;
  op.fill = fill;
  op.border_width = border_width;
  op.border = border;
  ops.push_back(std::move(op));
}

void RecordingCanvas::push_clip(const Rect& rect) {
  Op op;
  op.kind = Kind::PushClip;
  op.rect = rect;
  ops.push_back(std::move(op));
}

void RecordingCanvas::pop_clip() {
  Op op;
  op.kind = Kind::PopClip;
  ops.push_back(std::move(op));
}

void RecordingCanvas::path(std::span<const Point> points, Hsla fill) {
  Op op;
  op.kind = Kind::Path;
  op.fill = fill;
  op.points.assign(points.begin(), points.end());
  ops.push_back(std::move(op));
}

float RecordingCanvas::text_width(std::string_view text, float size) {
  // Every byte but the continuation bytes (10xxxxxx) starts a character.
  const auto characters = std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; });
  return 0.6f * size * static_cast<float>(characters);
}

void RecordingCanvas::text(std::string_view text, float x, float y, float size, Hsla color) {
  Op op;
  op.kind = Kind::Text;
  op.rect = {x, y, 0.0f, 0.0f};
  op.fill = color;
  op.text = std::string(text);
  op.size = size;
  ops.push_back(std::move(op));
}

std::vector<RecordingCanvas::Op> RecordingCanvas::of(Kind kind) const {
  std::vector<Op> out;
  for (const Op& op : ops) {
    if (op.kind == kind) out.push_back(op);
  }
  return out;
}

std::vector<RecordingCanvas::Op> RecordingCanvas::texts(std::string_view text) const {
  std::vector<Op> out;
  for (const Op& op : ops) {
    if (op.kind == Kind::Text && op.text == text) out.push_back(op);
  }
  return out;
}

}  // namespace vandrelume
