#include "app/timeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/number.hpp"

namespace vandrelume::timeline {
namespace {

constexpr std::array<double, 16> kTickSteps = {0.01, 0.05, 0.1, 0.5, 1,   2,   5,   10,
                                               15,   30,   60,  120, 300, 600, 900, 1800};
constexpr double kMinTickSpacing = 90.0;  // px between two ruler labels

// Canvas-relative x of timeline time t: the product in 64 bits, then narrowed, so a far
// clip lands at a finite (or infinite) float instead of losing the 190 offset.
float x_of(double t, double scroll, double zoom) {
  return static_cast<float>((t - scroll) * zoom) + kLabelWidth;
}

Hsla hsla(float h, float s, float l, float a) { return {h, s, l, a}; }

void pill(Canvas& canvas, Point origin, float x, float top, bool active, Hsla on, const char* letter,
          const std::array<Hsla, 8>& c) {
  const Rect box{origin.x + x, origin.y + top + 46.0f, 22.0f, 18.0f};
  if (active) {
    canvas.quad(box, 3.0f, on, 1.0f, on);
  } else {
    canvas.quad(box, 3.0f, c[kBackground], 1.0f, c[kBorder]);
  }
  canvas.text(letter, origin.x + x + 7.0f, origin.y + top + 48.0f, 11.0f, active ? c[kBackground] : c[kMutedText]);
}

// Largest value of level[i0, i1), from 0; NaN is passed over.
float column_peak(const std::vector<float>& level, double t0, double t1, std::size_t p) {
  // Level p holds 100 / 4^p values per s; 4^p exactly, without a pow per column.
  const double scale = std::ldexp(1.0, 2 * static_cast<int>(p));
  const auto i0 = base::saturate_cast<std::size_t>(std::max(std::floor(t0 * 100.0 / scale), 0.0));
  const auto i1 = std::min(base::saturate_cast<std::size_t>(std::ceil(t1 * 100.0 / scale)), level.size());
  float m = 0.0f;
  for (std::size_t i = i0; i < i1; ++i) {
    if (level[i] > m) m = level[i];  // a NaN compares false and is skipped
  }
  return m;
}

void waveform(Canvas& canvas, const Snapshot& snap, const ClipDraw& clip, const Mip& mip, float left, float right,
              float width, Point origin, float top, float hue) {
  if (mip.levels.empty()) return;
  const float centre = top + 39.5f;
  const float end = std::min(right, width);
  std::vector<float> xs;
  std::vector<float> hs;
  for (float x = std::floor(std::max(left, kLabelWidth)); x < end; x += 1.0f) {
    const double t0 = (static_cast<double>(x) - kLabelWidth) / snap.zoom + snap.scroll - clip.start + clip.source_start;
    const double t1 = t0 + 1.0 / snap.zoom;
    const std::size_t p = mip_level(t0, t1, mip.levels.size());
    const float m = column_peak(mip.levels[p], t0, t1, p);
    xs.push_back(origin.x + x);
    hs.push_back(std::max(std::sqrt(m) * 24.5f, 0.5f));
  }
  if (xs.size() < 2) return;
  std::vector<Point> points;
  points.reserve(2 * xs.size() + 1);
  points.push_back({xs.front(), centre});
  for (std::size_t i = 0; i < xs.size(); ++i) points.push_back({xs[i], centre - hs[i]});
  for (std::size_t i = xs.size(); i-- > 0;) points.push_back({xs[i], centre + hs[i]});
  canvas.path(points, hsla(hue, 0.55f, 0.62f, 0.95f));
}

void masked_bars(Canvas& canvas, const Snapshot& snap, const ClipDraw& clip, std::span<const MaskedSpan> spans,
                 float width, Point origin, float top) {
  const double clip_end = clip.source_start + clip.duration;
  for (const auto& [a, b] : spans) {
    if (!(b > clip.source_start && a < clip_end)) continue;
    const float x0 = x_of(a + clip.start - clip.source_start, snap.scroll, snap.zoom);
    const float x1 = x_of(b + clip.start - clip.source_start, snap.scroll, snap.zoom);
    // Outside the lanes it would be clipped away anyway.
    if (x1 < kLabelWidth || x0 > width) continue;
    canvas.quad({origin.x + x0, top + 63.0f, std::max(x1 - x0, 1.5f), 3.0f}, 0.0f, snap.colors[kDanger]);
  }
}

}  // namespace

std::string clock(double t, double step) {
  const double a = std::fabs(t);
  std::int64_t hours = 0;
  std::int64_t minutes = 0;
  std::string seconds;
  bool zero = false;
  // Whole units are split off an integer count of the smallest unit shown, so 59.996 s
  // reads 1:00.00 and never 0:60.00.
  if (step < 1.0) {
    const auto cs = base::saturate_cast<std::int64_t>(base::round_half_away(a * 100.0));
    hours = cs / 360000;
    minutes = cs / 6000 % 60;
    seconds = fmt::format("{:02}.{:02}", cs % 6000 / 100, cs % 100);
    zero = cs == 0;
  } else {
    const auto s = base::saturate_cast<std::int64_t>(std::floor(a));
    hours = s / 3600;
    minutes = s / 60 % 60;
    seconds = fmt::format("{:02}", s % 60);
    zero = s == 0;
  }
  // A value that shows as zero gets no sign.
  const char* sign = t < 0.0 && !zero ? "-" : "";
  if (hours > 0) return fmt::format("{}{}:{:02}:{}", sign, hours, minutes, seconds);
  return fmt::format("{}{}:{}", sign, minutes, seconds);
}

double tick_step(double zoom) {
  for (const double s : kTickSteps) {
    if (s * zoom >= kMinTickSpacing) return s;
  }
  return 3600.0;
}

TickRange ticks(double scroll, double zoom, double step, float lanes_width) {
  if (!(zoom > 0.0) || !std::isfinite(zoom) || !(step > 0.0)) return {};
  auto first = base::saturate_cast<std::int64_t>(std::floor(scroll / step));
  const auto last = base::saturate_cast<std::int64_t>(std::ceil((lanes_width / zoom + scroll) / step));
  first = std::max<std::int64_t>(first, 0);  // ticks before time 0 are never drawn
  if (first > last) return {};
  // At most one tick per pixel of the lanes, plus the partial ones at both ends: far
  // scroll values or a tiny zoom must not make the loop run away.
  const double per_px = std::max(static_cast<double>(lanes_width), 0.0) / (step * zoom);
  const auto limit = std::min(base::saturate_cast<std::int64_t>(std::ceil(per_px)),
                              base::saturate_cast<std::int64_t>(std::max(lanes_width, 0.0f))) +
                     2;
  // first >= 0 here, so last - first cannot overflow; the + 1 comes after the cap.
  return {first, std::min(last - first, limit - 1) + 1};
}

std::size_t mip_level(double t0, double t1, std::size_t levels) {
  if (levels == 0) return 0;
  const double p = std::floor(0.5 * std::log2(std::max((t1 - t0) * 100.0, 1.0)));
  return std::min(base::saturate_cast<std::size_t>(p), levels - 1);
}

std::optional<double> fit_zoom(float canvas_width, std::span<const std::pair<double, double>> spans) {
  const float available = canvas_width - kLabelWidth - kFitMargin;
  if (!(available > 0.0f)) return std::nullopt;
  double end = 1.0;
  for (const auto& [start, length] : spans) {
    const double e = start + length;
    if (!std::isnan(e)) end = std::max(end, e);
  }
  // An end at 1e300 or infinity would give a zoom of (almost) zero, which no wheel step
  // brings back and at which the ruler and the waveforms have nothing left to resolve.
  return std::clamp(static_cast<double>(available) / end, kMinZoom, kMaxZoom);
}

void label(const ClipDraw& clip, const Rect& box, Canvas& canvas, Point origin, const std::array<Hsla, 8>& colors) {
  const float visible = std::min(box.x + box.w - (origin.x + kLabelWidth), box.w);
  if (!(visible >= 40.0f)) return;
  const std::string text = clip.moved ? fmt::format("{}  •  moved", clip.name) : clip.name;
  canvas.push_clip({box.x, box.y, box.w - 6.0f, box.h});
  const float px = std::max(box.x, origin.x + kLabelWidth) + 4.0f;
  const float py = box.y + 3.0f;
  // As wide as the text is drawn, with 5 px either side.
  const float pw = std::min(canvas.text_width(text, 11.0f) + 10.0f, visible - 8.0f);
  canvas.quad({px, py, pw, 16.0f}, 3.0f, colors[kBackground].faded(0.75f));
  canvas.text(text, px + 5.0f, py + 1.5f, 11.0f, colors[kText]);
  canvas.pop_clip();
}

void paint(const Rect& bounds, const Snapshot& snap, Canvas& canvas) {
  const auto& c = snap.colors;
  const Point origin{bounds.x, bounds.y};
  const float width = bounds.w;
  const float height = bounds.h;

  canvas.quad(bounds, 0.0f, c[kBackground]);
  canvas.quad({origin.x, origin.y, width, kRulerHeight}, 0.0f, c[kRulerBackground]);

  const double step = tick_step(snap.zoom);
  const TickRange range = ticks(snap.scroll, snap.zoom, step, width - kLabelWidth);
  for (std::int64_t k = 0; k < range.count; ++k) {
    const double t = static_cast<double>(range.first + k) * step;
    const float x = x_of(t, snap.scroll, snap.zoom);
    if (t < 0.0 || !(x >= kLabelWidth)) continue;
    canvas.quad({origin.x + x, origin.y + 20.0f, 1.0f, 8.0f}, 0.0f, c[kMutedText]);
    canvas.quad({origin.x + x, origin.y + kRulerHeight, 1.0f, height - kRulerHeight}, 0.0f, c[kBorder].faded(0.35f));
    canvas.text(clock(t, step), origin.x + x + 4.0f, origin.y + 6.0f, 11.0f, c[kMutedText]);
  }

  // Rows scrolled up pass under the ruler, which stays on top.
  canvas.push_clip({origin.x, origin.y + kRulerHeight, width, height - kRulerHeight});
  for (std::size_t r = 0; r < snap.row_names.size(); ++r) {
    const float top = row_top(r, snap.row_offset);
    if (!(top + kRowHeight > kRulerHeight && top < height)) continue;  // scrolled out of sight
    const float hue = kRowHues[r % kRowHues.size()];
    canvas.quad({origin.x, origin.y + top + 75.0f, width, 1.0f}, 0.0f, c[kBorder]);
    canvas.quad({origin.x, origin.y + top, 4.0f, 75.0f}, 0.0f, hsla(hue, 0.6f, 0.55f, 1.0f));
    canvas.push_clip({origin.x, origin.y + top, 182.0f, kRowHeight});
    canvas.text(snap.row_names[r], origin.x + 14.0f, origin.y + top + 12.0f, 13.0f, c[kText]);
    canvas.pop_clip();
    const RowState state = r < snap.rows.size() ? snap.rows[r] : RowState{};
    pill(canvas, origin, 14.0f, top, state.muted, c[kMuteColor], "M", c);
    pill(canvas, origin, 40.0f, top, state.soloed, c[kAccent], "S", c);
  }
  canvas.pop_clip();

  canvas.push_clip({origin.x + kLabelWidth, origin.y + kRulerHeight, width - kLabelWidth, height - kRulerHeight});
  for (const ClipDraw& clip : snap.clips) {
    const float left = x_of(clip.start, snap.scroll, snap.zoom);
    const float right = x_of(clip.start + clip.duration, snap.scroll, snap.zoom);
    if (std::isnan(left) || std::isnan(right)) continue;  // a clip with no place to be drawn
    if (left > width || right < kLabelWidth) continue;
    const float row = row_top(clip.row, snap.row_offset);
    if (!(row + kRowHeight > kRulerHeight && row < height)) continue;  // its row is scrolled out of sight
    const float hue = kRowHues[clip.row % kRowHues.size()];
    const float top = origin.y + row + 4.0f;
    // A box reaching far past an edge is cut a few pixels outside the lanes, where the
    // clipping hides the cut; what shows is the same and the painter never gets
    // coordinates it cannot represent.
    const float box_left = std::max(left, kLabelWidth - 8.0f);
    const float box_right = std::min(right, width + 8.0f);
    const Rect box{origin.x + box_left, top, std::max(box_right - box_left, 2.0f), 67.0f};
    if (clip.selected) {
      canvas.quad(box, 4.0f, hsla(hue, 0.45f, 0.5f, 0.22f), 2.0f, c[kAccent]);
    } else {
      canvas.quad(box, 4.0f, hsla(hue, 0.45f, 0.5f, 0.22f), 1.0f, hsla(hue, 0.5f, 0.45f, 1.0f));
    }
    const AnalysisSet* set = snap.analysis.get();
    const Mip* mip = nullptr;
    if (set != nullptr && clip.source && *clip.source < set->mips.size() && set->mips[*clip.source]) {
      mip = &*set->mips[*clip.source];
    }
    if (mip != nullptr) {
      waveform(canvas, snap, clip, *mip, left, right, width, origin, top, hue);
      if (*clip.source < set->masked_spans.size()) {
        masked_bars(canvas, snap, clip, set->masked_spans[*clip.source], width, origin, top);
      }
    }
    label(clip, box, canvas, origin, c);
  }
  std::optional<float> playhead_x;
  if (snap.playhead) {
    playhead_x = x_of(*snap.playhead, snap.scroll, snap.zoom);
    canvas.quad({origin.x + *playhead_x - 0.5f, origin.y + kRulerHeight, 1.5f, height - kRulerHeight}, 0.0f, c[kText]);
  }
  canvas.pop_clip();
  if (playhead_x && *playhead_x >= 189.5f && *playhead_x <= width) {
    canvas.quad({origin.x + *playhead_x - 5.0f, origin.y + 18.0f, 10.0f, 10.0f}, 2.0f, c[kText]);
  }
  canvas.quad({origin.x + kLabelWidth - 1.0f, origin.y, 1.0f, height}, 0.0f, c[kBorder]);
  canvas.quad({origin.x, origin.y + kRulerHeight - 1.0f, width, 1.0f}, 0.0f, c[kBorder]);
}

float row_top(std::size_t row, float offset) {
  return kRulerHeight + kRowHeight * static_cast<float>(row) - offset;
}

std::size_t row_at(float y, float offset) {
  const float q = std::floor((y - kRulerHeight + offset) / kRowHeight);
  return base::saturate_cast<std::size_t>(q > 0.0f ? q : 0.0f);
}

float max_row_offset(std::size_t rows, float canvas_height) {
  const float below = row_top(rows, 0.0f) - canvas_height;
  return below > 0.0f ? below : 0.0f;
}

float clamp_row_offset(float offset, std::size_t rows, float canvas_height) {
  if (!(offset > 0.0f)) return 0.0f;
  return std::min(offset, max_row_offset(rows, canvas_height));
}

Snapshot snapshot(const Session& session, const ViewState& view) {
  Snapshot snap;
  const bool synced = view.mode == ViewMode::Synced;
  const auto spans = session.clip_spans(synced);
  const auto rows = session.rows();
  const auto& clips = session.project->clips();
  const auto& tracks = session.project->tracks();
  snap.clips.reserve(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const project::ClipSpan& span = clips[i];
    ClipDraw d;
    d.source = session.source_of(i);
    d.name = span.name;
    const auto row = std::ranges::find(rows, span.track);
    d.row = row == rows.end() ? 0 : static_cast<std::size_t>(row - rows.begin());
    if (i < spans.size()) {
      d.start = spans[i].first;
      d.duration = spans[i].second;
    }
    d.source_start = span.source_start;
    d.selected = d.source && view.selected == d.source;
    d.moved = synced && d.source && *d.source < session.manual_offsets.size() &&
              session.manual_offsets[*d.source].has_value();
    snap.clips.push_back(std::move(d));
  }
  for (const std::size_t track : rows) {
    snap.row_names.push_back(track < tracks.size() ? tracks[track].name : std::string());
    snap.rows.push_back({view.muted != nullptr && view.muted->contains(track),
                         view.soloed != nullptr && view.soloed->contains(track)});
  }
  if (session.analysis) {
    snap.playhead = view.playhead;
    snap.analysis = session.analysis;
  }
  snap.scroll = view.scroll;
  snap.zoom = view.zoom;
  snap.row_offset = view.row_offset;
  snap.colors = timeline_colors();
  return snap;
}

}  // namespace vandrelume::timeline
