// The timeline: an immutable `Snapshot` built from the session at every render, and
// the painter that draws it (ruler, rows with mute and solo pills, clips with their
// waveforms, masked spans and labels, the playhead) through a `Canvas`.
//
//   x = (t - scroll) * zoom + 190        t = (x - 190) / zoom + scroll
//
//   0          190                                           W
//   +----------+---------------------------------------------+  0
//   |          |  ruler: ticks and clock labels              |
//   +----------+---------------------------------------------+ 28
//   | name     | [clip box ~~~waveform~~~]   [clip ...]      |
//   | [M] [S]  |                                             |
//   +----------+---------------------------------------------+ 28 + 76 - row offset
//
// The rows scroll up under the fixed ruler by the row offset (px) when they are more
// than the canvas shows. Painting reads only the snapshot, never the view or the
// session.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/canvas.hpp"
#include "app/session.hpp"
#include "app/theme.hpp"
#include "app/view_mode.hpp"

namespace vandrelume::timeline {

inline constexpr float kLabelWidth = 190.0f;   // the label column left of the lanes
inline constexpr float kRulerHeight = 28.0f;
inline constexpr float kRowHeight = 76.0f;
inline constexpr float kFitMargin = 24.0f;     // kept free right of the last clip by the fit
inline constexpr double kMinZoom = 0.005;      // px per s
inline constexpr double kMaxZoom = 2000.0;

// Row hues, fractions of the circle; row r takes kRowHues[r % 8].
inline constexpr std::array<float, 8> kRowHues = {0.58f, 0.08f, 0.38f, 0.83f, 0.13f, 0.5f, 0.95f, 0.28f};

struct RowState {
  bool muted = false;
  bool soloed = false;
};

struct ClipDraw {
  std::optional<std::size_t> source;  // first source holding the clip
  std::string name;
  std::size_t row = 0;
  double start = 0.0;         // s, in the current view mode
  double duration = 0.0;      // s
  double source_start = 0.0;  // s: source time at the clip's left edge
  bool selected = false;
  bool moved = false;         // synced view and the source has a manual offset
};

// Indices into Snapshot::colors.
enum ColorIndex : std::size_t {
  kBackground = 0,
  kRulerBackground = 1,
  kBorder = 2,
  kText = 3,
  kMutedText = 4,
  kAccent = 5,
  kDanger = 6,
  kMuteColor = 7,
};

struct Snapshot {
  std::optional<double> playhead;  // present only with an analysis
  std::vector<std::string> row_names;
  std::vector<RowState> rows;
  std::vector<ClipDraw> clips;     // one per project clip, clip order
  double scroll = 0.0;
  double zoom = 0.1;
  float row_offset = 0.0f;         // px the rows are scrolled up by
  std::shared_ptr<const AnalysisSet> analysis;
  std::array<Hsla, 8> colors = timeline_colors();
};

// What the snapshot needs of the main view besides its session.
struct ViewState {
  ViewMode mode = ViewMode::Original;
  std::optional<std::size_t> selected;
  const std::set<std::size_t>* muted = nullptr;
  const std::set<std::size_t>* soloed = nullptr;
  double playhead = 0.0;  // the player's position
  double scroll = 0.0;
  double zoom = 0.1;
  float row_offset = 0.0f;
};

[[nodiscard]] Snapshot snapshot(const Session& session, const ViewState& view);

// Canvas-relative y of the top of row `row` with the rows scrolled up by `offset` px.
// The painter, the hit tests and the scroll bar all place rows through this pair.
[[nodiscard]] float row_top(std::size_t row, float offset);
// The row under canvas-relative y at or below the ruler; a negative or not-a-number
// quotient gives row 0.
[[nodiscard]] std::size_t row_at(float y, float offset);
// How far the rows can scroll: until the last row's bottom meets the canvas's bottom
// edge; 0 while every row fits under the ruler.
[[nodiscard]] float max_row_offset(std::size_t rows, float canvas_height);
// `offset` brought into 0..max_row_offset (NaN gives 0).
[[nodiscard]] float clamp_row_offset(float offset, std::size_t rows, float canvas_height);

// One frame into `bounds` (absolute canvas bounds: origin, width, height).
void paint(const Rect& bounds, const Snapshot& snapshot, Canvas& canvas);

// A clip's name pill inside its box (absolute), for the lanes starting at
// origin.x + 190.
void label(const ClipDraw& clip, const Rect& box, Canvas& canvas, Point origin, const std::array<Hsla, 8>& colors);

// Time text of the ruler and the toolbar: "m:ss", "h:mm:ss", or with a step below one
// second "m:ss.cc". Rounded before the split, so it never reads 60 seconds.
[[nodiscard]] std::string clock(double t, double step);

// The ruler's tick step: the first of 0.01 ... 1800 s that is at least 90 px apart at
// `zoom`, else 3600 s.
[[nodiscard]] double tick_step(double zoom);

// Tick indices i (time i × step) the ruler draws for lanes `lanes_width` px wide:
// none below time 0, and never more than a screenful, whatever scroll and zoom hold.
struct TickRange {
  std::int64_t first = 0;
  std::int64_t count = 0;
};
[[nodiscard]] TickRange ticks(double scroll, double zoom, double step, float lanes_width);

// The pyramid level for a column covering source seconds [t0, t1) with `levels` levels.
[[nodiscard]] std::size_t mip_level(double t0, double t1, std::size_t levels);

// Zoom that fits every span's end (never below 1 s) into a canvas `canvas_width` px wide
// with the fit margin; absent when the canvas is too narrow. Clamped to the zoom range,
// so clip times that are huge or infinite still give a drawable scale.
[[nodiscard]] std::optional<double> fit_zoom(float canvas_width, std::span<const std::pair<double, double>> spans);

}  // namespace vandrelume::timeline
