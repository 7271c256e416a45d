/*
 * Turns pointer, wheel and gesture input on the timeline canvas into changes of an AudioSync view.
 * Pure helpers do the hit tests for pills and clips and the zoom and scroll arithmetic. `press`
 * chooses a pill toggle, a ruler scrub, a clip offset drag or a pan, and stores the choice in
 * view.drag. `move` applies whichever drag is stored, and `release`, or a move with the button up,
 * ends it through `end_drag`. Each handler that changes the view emits view.changed().
 */
#include "app/timeline_input.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/main_view.hpp"
#include "app/timeline.hpp"
#include "base/number.hpp"

namespace vandrelume::timeline_input {

using timeline::kLabelWidth;
using timeline::kRulerHeight;

// The bands match where the painter draws the pills: 46 to 64 px below the row top, and 22 px wide
// from x 14 (Mute) and x 40 (Solo). For example, x 20 at row top + 50 hits Mute.
std::optional<PillHit> pill_at(float x, float y, float row_offset) {
  if (!(x < kLabelWidth) || !(y >= kRulerHeight)) return std::nullopt;
  const std::size_t row = timeline::row_at(y, row_offset);
  const float f = y - timeline::row_top(row, row_offset);
  if (!(f >= 46.0f && f < 64.0f)) return std::nullopt;
  if (x >= 14.0f && x < 36.0f) return PillHit{row, Pill::Mute};
  if (x >= 40.0f && x < 62.0f) return PillHit{row, Pill::Solo};
  return std::nullopt;
}

// Only the first min(clips, spans) clips are tested, and both span ends count as inside. The first
// clip on the track that covers t decides the result, paired with the first source whose clip list
// contains it.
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

// Keeps the time under the pointer fixed. With zoom 100, scroll 10 and x = 290, g is 100 px and
// the time is 11 s. A factor of 2 gives z = 200 and scroll = 10 + 1 - 0.5 = 10.5, and 10.5 +
// 100/200 is still 11. A pointer over the names anchors at the lanes' left edge. An infinite
// product clamps to kMaxZoom.
ZoomScroll zoom_at(ZoomScroll view, float x, double factor) {
  const double product = view.zoom * factor;
  if (std::isnan(product)) return view;  // a NaN factor or zoom: keep what is shown
  const double g = static_cast<double>(std::max(x, kLabelWidth) - kLabelWidth);
  const double z = std::min(timeline::kMaxZoom, std::max(timeline::kMinZoom, product));
  return {z, view.scroll + g / view.zoom - g / z};
}

ZoomScroll wheel(ZoomScroll view, const Wheel& event) {
  // A line counts as 16 px.
  const float unit = event.lines ? 16.0f : 1.0f;
  const float dx = event.dx * unit;
  const float dy = event.dy * unit;
  // Zoom is exponential in the wheel distance. 120 px up multiplies the zoom by e^1.2 ≈ 3.3, and
  // the same distance down divides by it.
  if (event.zoom) return zoom_at(view, event.x, std::exp(static_cast<double>(dy) * 0.01));
  // Scrolls along the larger axis, and a tie goes to dy. A positive distance moves the view
  // earlier by d / zoom seconds.
  const float d = std::fabs(dy) < std::fabs(dx) ? dx : dy;
  return {view.zoom, view.scroll - static_cast<double>(d) / view.zoom};
}

// Returns the row distance, or nullopt when the event should zoom or scroll time instead.
std::optional<float> row_scroll(const Wheel& event) {
  if (event.zoom) return std::nullopt;
  const float unit = event.lines ? 16.0f : 1.0f;
  const float dx = event.dx * unit;
  const float dy = event.dy * unit;
  if (event.rows) return std::fabs(dy) < std::fabs(dx) ? dx : dy;
  const bool over_names = event.x < kLabelWidth && event.y >= kRulerHeight;
  // Over the track names, vertical-dominant movement scrolls rows even without the rows flag.
  if (over_names && dy != 0.0f && std::fabs(dy) >= std::fabs(dx)) return dy;
  return std::nullopt;
}

// The delta goes through exp, so a delta of 0 leaves the zoom alone and equal opposite deltas
// cancel.
ZoomScroll pinch(ZoomScroll view, float x, double delta) { return zoom_at(view, x, std::exp(delta)); }

namespace {

// erase returns the number removed, so an absent track is inserted and a present one is removed.
void toggle(std::set<std::size_t>& marks, std::size_t track) {
  if (!marks.erase(track)) marks.insert(track);
}

// Ends the drag in progress; a clip drag records one undo step when it moved the file.
void end_drag(AudioSync& view) {
  // view.drag is cleared first, whatever kind of drag it held. Only a Clip drag hands its
  // press-time offsets to the session's checkpoint.
  std::optional<DragState> drag = std::exchange(view.drag, std::nullopt);
  if (!drag) return;
  if (auto* clip = std::get_if<DragState::Clip>(&drag->value); clip != nullptr && view.session()) {
    view.session()->checkpoint(std::move(clip->before));
  }
}

// Inverse of the painter's x mapping, in doubles throughout.
double time_at(const AudioSync& view, float x) {
  return static_cast<double>(x - kLabelWidth) / view.zoom + view.scroll;
}

}  // namespace

// The order of tests matters. Pills lie inside the lanes' vertical range, so they are tested
// first. Next comes a press on the ruler over the lanes. Everything else selects or deselects a
// clip and starts a drag.
void press(AudioSync& view, float x, float y, int clicks) {
  auto& session = view.session();
  if (const auto pill = pill_at(x, y, view.row_offset)) {
    if (session) {
      const auto rows = session->rows();
      if (pill->row < rows.size()) toggle(pill->pill == Pill::Mute ? view.muted : view.soloed, rows[pill->row]);
    }
    // Emitted even without a session, when nothing was toggled.
    emit view.changed();
    return;
  }
  if (x >= kLabelWidth && y < kRulerHeight) {
    view.player().seek(time_at(view, x));
    view.drag = DragState{DragState::Scrub{}};
    emit view.changed();
    return;
  }
  std::optional<ClipHit> hit;
  if (y >= kRulerHeight && x >= kLabelWidth && session) {
    const auto rows = session->rows();
    const std::size_t row = timeline::row_at(y, view.row_offset);
    if (row < rows.size()) {
      const auto spans = session->clip_spans(view.mode == ViewMode::Synced);
      hit = clip_at(session->project->clips(), spans, *session->sources, rows[row], time_at(view, x));
    }
  }
  if (hit) {
    // The selected pair is dropped whenever the selection changes or is cleared.
    if (view.selected != hit->source) view.selected_pair.reset();
    view.selected = hit->source;
  } else {
    if (view.selected) view.selected_pair.reset();
    view.selected.reset();
  }
  // An unfinished clip drag is replaced without an undo step.
  if (hit && view.mode == ViewMode::Synced && view.offsets_editable()) {
    const std::size_t c = hit->source;
    if (clicks == 2) {
      view.drag.reset();
      // A double click clears the file's manual offset, so its position falls back to the one in
      // session->result.
      session->edit([c](Offsets& offsets) { offsets[c].reset(); });
    } else {
      const auto& manual = session->manual_offsets[c];
      // The drag starts from the offset the file currently uses, so a small move changes it
      // relative to where it already is.
      const double position = manual ? *manual : session->result->positions[c];
      view.drag = DragState{DragState::Clip{session->manual_offsets, c, position, x}};
    }
  } else {
    // A press on empty lanes, on the ruler over the names, or on a clip that cannot be moved pans
    // the view instead.
    view.drag = DragState{DragState::Pan{view.scroll, x}};
  }
  emit view.changed();
}

void move(AudioSync& view, float x, float, bool left_held) {
  if (!view.drag) return;
  // A move with the button up ends any drag without a release.
  if (!left_held) {
    // The button came up outside the timeline, where no release reached us.
    end_drag(view);
    return;
  }
  std::visit(
      [&](auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, DragState::Pan>) {
          const float dx = x - d.start_x;
          // Measured from the press each time. At zoom 50, dragging 100 px right moves scroll 2 s
          // earlier, so the content follows the pointer.
          view.scroll = d.start_scroll - static_cast<double>(dx) / view.zoom;
        } else if constexpr (std::is_same_v<D, DragState::Scrub>) {
          // Clamping to the lanes' edge keeps a scrub from seeking before the first visible time.
          view.player().seek(time_at(view, std::max(x, kLabelWidth)));
        } else {
          const float dx = x - d.start_x;
          // Within 2 px nothing changes, so a pointer brought back near the press point
          // leaves the last offset in place.
          if (std::fabs(dx) > 2.0f && view.session() && d.source < view.session()->manual_offsets.size()) {
            // Set from the press values rather than added up step by step, so repeated moves
            // cannot drift.
            view.session()->manual_offsets[d.source] = d.start_offset + static_cast<double>(dx) / view.zoom;
          }
        }
      },
      view.drag->value);
  emit view.changed();
}

void release(AudioSync& view) {
  end_drag(view);
  emit view.changed();
}

void wheel(AudioSync& view, const Wheel& event) {
  if (const auto d = row_scroll(event)) {
    const std::size_t rows = view.session() ? view.session()->rows().size() : 0;
    // The distance is subtracted, so a positive dy lowers the offset. The result stays between 0
    // and the offset that shows the last row.
    view.row_offset = timeline::clamp_row_offset(view.row_offset - *d, rows, view.timeline_bounds->height);
    emit view.changed();
    return;
  }
  const ZoomScroll next = wheel(ZoomScroll{view.zoom, view.scroll}, event);
  view.zoom = next.zoom;
  view.scroll = next.scroll;
  emit view.changed();
}

void pinch(AudioSync& view, float x, double delta) {
  const ZoomScroll next = pinch(ZoomScroll{view.zoom, view.scroll}, x, delta);
  view.zoom = next.zoom;
  view.scroll = next.scroll;
  emit view.changed();
}

void drop(AudioSync& view, std::span<const std::filesystem::path> paths) {
  // Ignored once result_path is set. Of several dropped files, only the first is opened.
  if (view.result_path() || paths.empty()) return;
  view.open(std::filesystem::path(paths.front()));
}

}  // namespace vandrelume::timeline_input
