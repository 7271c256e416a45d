#include "app/timeline_input.hpp"

#include <algorithm>
#include <cmath>

#include "app/timeline.hpp"
#include "base/number.hpp"

namespace vandrelume::timeline_input {

using timeline::kLabelWidth;
using timeline::kRowHeight;
using timeline::kRulerHeight;

std::size_t row_at(float y) {
  const float q = std::floor((y - kRulerHeight) / kRowHeight);
  return base::saturate_cast<std::size_t>(q > 0.0f ? q : 0.0f);
}

std::optional<PillHit> pill_at(float x, float y) {
  if (!(x < kLabelWidth) || !(y >= kRulerHeight)) return std::nullopt;
  const std::size_t row = row_at(y);
  const float f = (y - kRulerHeight) - kRowHeight * static_cast<float>(row);
  if (!(f >= 46.0f && f < 64.0f)) return std::nullopt;
  if (x >= 14.0f && x < 36.0f) return PillHit{row, Pill::Mute};
  if (x >= 40.0f && x < 62.0f) return PillHit{row, Pill::Solo};
  return std::nullopt;
}

std::optional<ClipHit> clip_at(std::span<const project::ClipSpan> clips,
                               std::span<const std::pair<double, double>> spans,
                               std::span<const sync_core::Source> sources, std::size_t track, double t) {
  const std::size_t n = std::min(clips.size(), spans.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (clips[i].track != track) continue;
    const auto [start, length] = spans[i];
    if (!(start <= t && t <= start + length)) continue;
    for (std::size_t s = 0; s < sources.size(); ++s) {
      if (std::ranges::find(sources[s].clips, i) != sources[s].clips.end()) return ClipHit{i, s};
    }
    return std::nullopt;  // the first clip under the pointer belongs to no file
  }
  return std::nullopt;
}

ZoomScroll zoom_at(ZoomScroll view, float x, double factor) {
  const double product = view.zoom * factor;
  if (std::isnan(product)) return view;  // a NaN factor or zoom: keep what is shown
  const double g = static_cast<double>(std::max(x, kLabelWidth) - kLabelWidth);
  const double z = std::min(timeline::kMaxZoom, std::max(timeline::kMinZoom, product));
  return {z, view.scroll + g / view.zoom - g / z};
}

ZoomScroll wheel(ZoomScroll view, const Wheel& event) {
  const float unit = event.lines ? 16.0f : 1.0f;
  const float dx = event.dx * unit;
  const float dy = event.dy * unit;
  if (event.zoom) return zoom_at(view, event.x, std::exp(static_cast<double>(dy) * 0.01));
  const float d = std::fabs(dy) < std::fabs(dx) ? dx : dy;
  return {view.zoom, view.scroll - static_cast<double>(d) / view.zoom};
}

ZoomScroll pinch(ZoomScroll view, float x, double delta) { return zoom_at(view, x, std::exp(delta)); }

}  // namespace vandrelume::timeline_input
