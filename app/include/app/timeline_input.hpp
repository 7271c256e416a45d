// Pointer input on the timeline: the plain geometry (which mute or solo pill, row and
// clip a press lands on, what a wheel event asks for, zooming around the pointer) and
// the handlers that turn presses, moves, releases, wheel, pinch and file drops into
// changes of the main view. The handlers take no Qt event, so the drag state machine
// runs in tests without a display. Positions are canvas-relative (the pointer minus
// the canvas origin of the last paint).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "project/lib.hpp"
#include "sync_core/records.hpp"

namespace vandrelume::timeline_input {

enum class Pill { Mute, Solo };

struct PillHit {
  std::size_t row = 0;  // may be past the last row: the press is still taken by the pill
  Pill pill = Pill::Mute;
};

// A press on the M (x 14..36) or S (x 40..62) pill, in the 46..64 px band of a row,
// with the rows scrolled up by `row_offset` px.
[[nodiscard]] std::optional<PillHit> pill_at(float x, float y, float row_offset);

// The first clip in clip order on `track` whose span (start, length) holds time t, and
// its source (the first source listing it). A clip that no source holds is no hit.
struct ClipHit {
  std::size_t clip = 0;
  std::size_t source = 0;
};
[[nodiscard]] std::optional<ClipHit> clip_at(std::span<const project::ClipSpan> clips,
                                             std::span<const std::pair<double, double>> spans,
                                             std::span<const sync_core::Source> sources, std::size_t track, double t);

// A wheel event: deltas in pixels, or in lines (16 px per line on both axes).
struct Wheel {
  float dx = 0.0f;
  float dy = 0.0f;
  bool lines = false;
  bool zoom = false;  // command or control held
  float x = 0.0f;     // pointer, canvas-relative
  float y = 0.0f;
  bool rows = false;  // shift held
};

struct ZoomScroll {
  double zoom = 0.1;
  double scroll = 0.0;
  friend bool operator==(const ZoomScroll&, const ZoomScroll&) = default;
};

// Zoom by `factor` around canvas-relative x, which keeps the time under the pointer
// in place (the lanes' left edge over the label column); the zoom stays in
// 0.005..2000 px per second.
[[nodiscard]] ZoomScroll zoom_at(ZoomScroll view, float x, double factor);

// The new zoom and scroll after a wheel event: zoom by exp(dy × 0.01) with the
// modifier, else scroll by the larger axis (dy on a tie).
[[nodiscard]] ZoomScroll wheel(ZoomScroll view, const Wheel& event);

// How far a wheel event scrolls the rows (px, positive towards the first row), or
// nothing when it scrolls or zooms time instead. The rows take the wheel with shift
// held (its larger axis, since some systems turn a shifted wheel sideways) and over
// the track names below the ruler (its vertical part, when that is the larger);
// everywhere else the wheel keeps scrolling time.
[[nodiscard]] std::optional<float> row_scroll(const Wheel& event);

// A pinch of `delta` (the platform's magnification step) zooms by exp(delta).
[[nodiscard]] ZoomScroll pinch(ZoomScroll view, float x, double delta);

// The handlers. Each changes the view's fields directly and raises its change notice
// where the view must repaint.
//
//   press on a pill    -> mute or solo toggled, drag unchanged
//   press on the ruler -> Scrub (seek)
//   press on a clip    -> selection; in the synced view Clip, or a reset on a double press
//   any other press    -> Pan
//   move with button   -> scroll, seek or offset;  release / move without button -> end
}  // namespace vandrelume::timeline_input

namespace vandrelume {
class AudioSync;
}

namespace vandrelume::timeline_input {

void press(AudioSync& view, float x, float y, int clicks);
void move(AudioSync& view, float x, float y, bool left_held);
void release(AudioSync& view);
void wheel(AudioSync& view, const Wheel& event);
void pinch(AudioSync& view, float x, double delta);
// Opens the first path; ignored in the DaVinci Resolve mode and for an empty drop.
void drop(AudioSync& view, std::span<const std::filesystem::path> paths);

}  // namespace vandrelume::timeline_input
