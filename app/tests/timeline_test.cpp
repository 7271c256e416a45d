#include "app/timeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "app/canvas.hpp"
#include "fixture.hpp"

namespace vandrelume::timeline {
namespace {

using Kind = RecordingCanvas::Kind;
using Op = RecordingCanvas::Op;

constexpr Rect kBounds{10.0f, 50.0f, 1000.0f, 300.0f};

Snapshot two_rows() {
  Snapshot s;
  s.row_names = {"Cam A", "Zoom H5"};
  s.rows = {{.muted = true, .soloed = false}, {.muted = false, .soloed = true}};
  s.scroll = 0.0;
  s.zoom = 10.0;
  return s;
}

ClipDraw clip(std::size_t row, double start, double duration, std::string name = "take1") {
  ClipDraw c;
  c.source = row;
  c.name = std::move(name);
  c.row = row;
  c.start = start;
  c.duration = duration;
  return c;
}

// The quads drawn at a given absolute rectangle.
std::vector<Op> quads_at(const RecordingCanvas& canvas, Rect r) {
  std::vector<Op> out;
  for (const Op& op : canvas.of(Kind::Quad)) {
    if (op.rect == r) out.push_back(op);
  }
  return out;
}

TEST(Timeline, ClockTexts) {
  struct Case {
    double t;
    double step;
    const char* text;
  };
  const Case cases[] = {
      {75.5, 0.01, "1:15.50"},
      {3725.0, 1.0, "1:02:05"},
      {-2.5, 0.01, "-0:02.50"},
      {0.0, 0.5, "0:00.00"},
      // Rounded before minutes and seconds are split: never "0:60.00" or "59:60".
      {59.996, 0.01, "1:00.00"},
      {3599.999, 0.01, "1:00:00.00"},
      {119.9999, 1.0, "1:59"},
      {0.004, 0.01, "0:00.00"},
      // A value that reads as zero carries no sign.
      {-0.001, 0.01, "0:00.00"},
      {std::numeric_limits<double>::quiet_NaN(), 0.01, "0:00.00"},
      {36000.0 + 61.25, 0.01, "10:01:01.25"},
  };
  for (const Case& c : cases) EXPECT_EQ(clock(c.t, c.step), c.text) << c.t << " step " << c.step;
  // Saturates instead of overflowing.
  EXPECT_FALSE(clock(std::numeric_limits<double>::infinity(), 1.0).empty());
  EXPECT_FALSE(clock(-1e300, 0.01).empty());
}

TEST(Timeline, TickStepIsTheFirstAtLeastNinetyPixelsApart) {
  EXPECT_EQ(tick_step(0.1), 900.0);
  EXPECT_EQ(tick_step(2000.0), 0.05);
  EXPECT_EQ(tick_step(9000.0), 0.01);
  EXPECT_EQ(tick_step(0.01), 3600.0);
  EXPECT_EQ(tick_step(90.0), 1.0);
}

TEST(Timeline, TicksStartAtZeroAndStayBounded) {
  // Negative scroll: the first tick is time 0.
  const TickRange r = ticks(-30.0, 10.0, 10.0, 800.0f);
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.count, 6);  // 0, 10, ..., 50 = ceil((80 - 30) / 10)
  // A far scroll and a tiny zoom used to make the tick loop run for ever: now it is
  // one tick per pixel at most.
  const TickRange far = ticks(1e18, 1e-300, 3600.0, 800.0f);
  EXPECT_LE(far.count, 802);
  const TickRange big = ticks(0.0, 1e-12, 3600.0, 800.0f);
  EXPECT_LE(big.count, 802);
  EXPECT_EQ(ticks(0.0, 0.0, 3600.0, 800.0f).count, 0);
  EXPECT_EQ(ticks(0.0, std::numeric_limits<double>::quiet_NaN(), 3600.0, 800.0f).count, 0);
  EXPECT_EQ(ticks(-1e300, 1.0, 3600.0, 800.0f).count, 0);
}

TEST(Timeline, RulerTicksAndLabels) {
  Snapshot s = two_rows();
  s.scroll = -5.0;  // time 0 at x = 240
  RecordingCanvas canvas;
  paint(kBounds, s, canvas);
  // Zoom 10: step 10 s; lanes 810 px = 81 s from -5 s: ticks at 0..70.
  const auto zero = canvas.texts("0:00");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].rect, (Rect{10.0f + 240.0f + 4.0f, 56.0f, 0.0f, 0.0f}));
  EXPECT_EQ(zero[0].size, 11.0f);
  EXPECT_EQ(zero[0].fill, s.colors[kMutedText]);
  EXPECT_EQ(canvas.texts("1:10").size(), 1u);
  EXPECT_EQ(canvas.texts("1:20").size(), 1u);  // the last tick may lie past the edge
  EXPECT_TRUE(canvas.texts("1:30").empty());
  // Tick mark and grid line at x = 240.
  EXPECT_EQ(quads_at(canvas, {250.0f, 70.0f, 1.0f, 8.0f}).size(), 1u);
  const auto grid = quads_at(canvas, {250.0f, 78.0f, 1.0f, 272.0f});
  ASSERT_EQ(grid.size(), 1u);
  EXPECT_FLOAT_EQ(grid[0].fill.a, s.colors[kBorder].a * 0.35f);
}

TEST(Timeline, RowPlacesAndHowFarTheyScroll) {
  EXPECT_EQ(row_at(28.0f, 0.0f), 0u);
  EXPECT_EQ(row_at(103.9f, 0.0f), 0u);
  EXPECT_EQ(row_at(104.0f, 0.0f), 1u);
  EXPECT_EQ(row_at(10.0f, 0.0f), 0u);  // above the rows: a negative quotient
  EXPECT_EQ(row_at(std::numeric_limits<float>::quiet_NaN(), 0.0f), 0u);
  // Scrolled up by a row and a half: the top of the lanes shows the middle of row 1.
  EXPECT_EQ(row_at(28.0f, 114.0f), 1u);
  EXPECT_EQ(row_at(28.0f + 37.9f, 114.0f), 1u);
  EXPECT_EQ(row_at(28.0f + 38.0f, 114.0f), 2u);
  EXPECT_EQ(row_top(2, 114.0f), 28.0f + 38.0f);
  EXPECT_EQ(row_at(row_top(39, 2000.0f), 2000.0f), 39u);
  // 40 rows under a 600 px canvas: the last row's bottom meets the bottom edge at
  // 28 + 40 × 76 - 600; rows that fit never scroll.
  EXPECT_EQ(max_row_offset(40, 600.0f), 28.0f + 40.0f * 76.0f - 600.0f);
  EXPECT_EQ(max_row_offset(3, 600.0f), 0.0f);
  EXPECT_EQ(clamp_row_offset(5000.0f, 40, 600.0f), 2468.0f);
  EXPECT_EQ(clamp_row_offset(-3.0f, 40, 600.0f), 0.0f);
  EXPECT_EQ(clamp_row_offset(std::numeric_limits<float>::quiet_NaN(), 40, 600.0f), 0.0f);
  EXPECT_EQ(clamp_row_offset(300.0f, 3, 600.0f), 0.0f);
}

TEST(Timeline, RowsAndPills) {
  const Snapshot s = two_rows();
  RecordingCanvas canvas;
  paint(kBounds, s, canvas);
  // Row 1: top 28 + 76.
  const float top = 50.0f + 28.0f + 76.0f;
  EXPECT_EQ(quads_at(canvas, {10.0f, top + 75.0f, 1000.0f, 1.0f}).size(), 1u);
  const auto stripe = quads_at(canvas, {10.0f, top, 4.0f, 75.0f});
  ASSERT_EQ(stripe.size(), 1u);
  EXPECT_EQ(stripe[0].fill, (Hsla{0.08f, 0.6f, 0.55f, 1.0f}));
  const auto name = canvas.texts("Zoom H5");
  ASSERT_EQ(name.size(), 1u);
  EXPECT_EQ(name[0].rect.x, 24.0f);
  EXPECT_EQ(name[0].rect.y, top + 12.0f);
  EXPECT_EQ(name[0].size, 13.0f);
  // Row 0 muted, row 1 soloed.
  const auto m0 = quads_at(canvas, {24.0f, 50.0f + 28.0f + 46.0f, 22.0f, 18.0f});
  ASSERT_EQ(m0.size(), 1u);
  EXPECT_EQ(m0[0].fill, s.colors[kMuteColor]);
  EXPECT_EQ(m0[0].radius, 3.0f);
  const auto s0 = quads_at(canvas, {50.0f, 50.0f + 28.0f + 46.0f, 22.0f, 18.0f});
  ASSERT_EQ(s0.size(), 1u);
  EXPECT_EQ(s0[0].fill, s.colors[kBackground]);
  EXPECT_EQ(s0[0].border, s.colors[kBorder]);
  const auto s1 = quads_at(canvas, {50.0f, top + 46.0f, 22.0f, 18.0f});
  ASSERT_EQ(s1.size(), 1u);
  EXPECT_EQ(s1[0].fill, s.colors[kAccent]);
  const auto letters = canvas.texts("S");
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].fill, s.colors[kMutedText]);
  EXPECT_EQ(letters[1].fill, s.colors[kBackground]);
  EXPECT_EQ(letters[1].rect.x, 57.0f);
  // A row without a RowState entry shows both pills inactive.
  Snapshot short_rows = two_rows();
  short_rows.rows.resize(1);
  RecordingCanvas c2;
  paint(kBounds, short_rows, c2);
  EXPECT_EQ(quads_at(c2, {50.0f, top + 46.0f, 22.0f, 18.0f})[0].fill, s.colors[kBackground]);
}

// Forty rows scrolled up by 30 rows and 20 px under a 300 px canvas: the rows 30 to
// 33 are drawn, moved up by the offset, inside a clip that keeps them off the ruler;
// clips follow their rows, and the ruler stays where it is.
TEST(Timeline, RowsScrollUnderTheFixedRuler) {
  Snapshot s;
  for (std::size_t r = 0; r < 40; ++r) {
    s.row_names.push_back("Track " + std::to_string(r));
    s.rows.push_back({});
    s.clips.push_back(clip(r, 0.0, 30.0, "clip " + std::to_string(r)));
  }
  s.zoom = 10.0;
  s.row_offset = 76.0f * 30.0f + 20.0f;
  RecordingCanvas canvas;
  paint(kBounds, s, canvas);
  for (std::size_t r = 0; r < 40; ++r) {
    EXPECT_EQ(canvas.texts("Track " + std::to_string(r)).size(), r >= 30 && r <= 33 ? 1u : 0u) << r;
    EXPECT_EQ(canvas.texts("clip " + std::to_string(r)).size(), r >= 30 && r <= 33 ? 1u : 0u) << r;
  }
  // Row 31's top: 28 + 76 × 31 - 2300 = 84 below the canvas origin.
  const float top = 50.0f + 84.0f;
  EXPECT_EQ(canvas.texts("Track 31")[0].rect.y, top + 12.0f);
  EXPECT_EQ(quads_at(canvas, {24.0f, top + 46.0f, 22.0f, 18.0f}).size(), 1u);  // its M pill
  EXPECT_EQ(quads_at(canvas, {10.0f + 190.0f, top + 4.0f, 300.0f, 67.0f}).size(), 1u);  // its clip box
  EXPECT_EQ(quads_at(canvas, {10.0f, 50.0f, 1000.0f, 28.0f}).size(), 1u);               // the ruler band
  // Row 30 reaches up under the ruler: its stripe is drawn inside the rows' clip,
  // which starts at the ruler's bottom edge.
  const Rect rows_clip{10.0f, 78.0f, 1000.0f, 272.0f};
  const Rect stripe{10.0f, 50.0f + 8.0f, 4.0f, 75.0f};
  std::vector<Rect> clips;
  bool stripe_clipped = false;
  for (const Op& op : canvas.ops) {
    if (op.kind == Kind::PushClip) clips.push_back(op.rect);
    if (op.kind == Kind::PopClip) clips.pop_back();
    if (op.kind == Kind::Quad && op.rect == stripe) stripe_clipped = !clips.empty() && clips.back() == rows_clip;
  }
  EXPECT_TRUE(stripe_clipped);
}

TEST(Timeline, ClipBoxGeometryAndSelection) {
  Snapshot s = two_rows();
  s.clips = {clip(0, 2.0, 30.0), clip(1, 10.0, 0.05, "tiny"), clip(1, 500.0, 10.0, "off screen")};
  s.clips[0].selected = true;
  RecordingCanvas canvas;
  paint(kBounds, s, canvas);
  // left = 2 × 10 + 190 = 210; top = 76 × row + 32 from the canvas origin.
  const auto box = quads_at(canvas, {10.0f + 210.0f, 50.0f + 32.0f, 300.0f, 67.0f});
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0].radius, 4.0f);
  EXPECT_EQ(box[0].border_width, 2.0f);
  EXPECT_EQ(box[0].border, s.colors[kAccent]);
  EXPECT_EQ(box[0].fill, (Hsla{0.58f, 0.45f, 0.5f, 0.22f}));
  // Half a pixel wide: drawn 2 px wide, with its row's own border.
  const auto tiny = quads_at(canvas, {10.0f + 290.0f, 50.0f + 76.0f + 32.0f, 2.0f, 67.0f});
  ASSERT_EQ(tiny.size(), 1u);
  EXPECT_EQ(tiny[0].border_width, 1.0f);
  EXPECT_EQ(tiny[0].border, (Hsla{0.08f, 0.5f, 0.45f, 1.0f}));
  // x = 5190 > W: skipped before anything is drawn for it.
  EXPECT_TRUE(canvas.texts("off screen").empty());
  for (const Op& op : canvas.of(Kind::Quad)) {
    if (op.rect.h == 67.0f) {
      EXPECT_LT(op.rect.x, 10.0f + 1000.0f);
    }
  }
}

TEST(Timeline, LabelsAreAsWideAsTheirTextAndNeedFortyPixels) {
  Snapshot s = two_rows();
  s.clips = {clip(0, 0.0, 30.0), clip(1, 40.0, 3.5, "short")};
  s.clips[0].moved = true;
  RecordingCanvas canvas;
  paint(kBounds, s, canvas);
  const auto text = canvas.texts("take1  •  moved");
  ASSERT_EQ(text.size(), 1u);
  // The text as the canvas measures it, 15 characters of 6.6 px (the bullet is one,
  // though three bytes), and 5 px either side.
  std::vector<Op> pill;
  for (const Op& op : canvas.of(Kind::Quad)) {
    if (op.rect.x == 10.0f + 194.0f && op.rect.y == 50.0f + 35.0f && op.rect.h == 16.0f) pill.push_back(op);
  }
  ASSERT_EQ(pill.size(), 1u);
  EXPECT_NEAR(pill[0].rect.w, 15 * 6.6 + 10.0, 1e-4);  // float products
  EXPECT_FLOAT_EQ(pill[0].fill.a, s.colors[kBackground].a * 0.75f);
  EXPECT_EQ(text[0].rect, (Rect{10.0f + 199.0f, 50.0f + 36.5f, 0.0f, 0.0f}));
  // 35 px visible: no label.
  EXPECT_TRUE(canvas.texts("short").empty());

  // A clip reaching left of the lanes: the pill starts at the lanes' edge and is no
  // wider than the visible part allows.
  RecordingCanvas c2;
  ClipDraw partly = clip(0, -20.0, 25.0, "a long name for a short view");
  label(partly, {10.0f + 182.0f, 82.0f, 58.0f, 67.0f}, c2, {10.0f, 50.0f}, s.colors);
  const auto p = c2.of(Kind::Quad);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].rect.x, 10.0f + 194.0f);
  EXPECT_FLOAT_EQ(p[0].rect.w, 50.0f - 8.0f);
  const auto clips = c2.of(Kind::PushClip);
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].rect, (Rect{10.0f + 182.0f, 82.0f, 52.0f, 67.0f}));
}

std::shared_ptr<AnalysisSet> one_mip(std::vector<std::vector<float>> levels, std::vector<MaskedSpan> spans = {}) {
  auto set = std::make_shared<AnalysisSet>();
  Mip mip;
  mip.levels = std::move(levels);
  set->mips.push_back(std::move(mip));
  set->masked_spans.push_back(std::move(spans));
  set->analyses.resize(1);
  return set;
}

TEST(Timeline, WaveformColumnsFromTheMatchingLevel) {
  Snapshot s = two_rows();
  s.zoom = 100.0;  // one level-0 value per pixel
  // Level 0: 0.25 everywhere but 1.0 at 0.10 s; level 1 is never chosen at this zoom.
  std::vector<float> l0(400, 0.25f);
  l0[10] = 1.0f;
  l0[11] = std::numeric_limits<float>::quiet_NaN();
  s.analysis = one_mip({l0, std::vector<float>(100, 0.0f), {0.0f}});
  s.clips = {clip(0, 0.0, 0.2)};  // 20 columns, x 190..209
  RecordingCanvas canvas;
  paint(kBounds, s, canvas);
  const auto paths = canvas.of(Kind::Path);
  ASSERT_EQ(paths.size(), 1u);
  const auto& pts = paths[0].points;
  ASSERT_EQ(pts.size(), 41u);  // start, 20 tops, 20 bottoms
  const float centre = 50.0f + 32.0f + 39.5f;
  EXPECT_EQ(pts[0], (Point{200.0f, centre}));
  // Column x = 190 covers [0, 0.01) s: index 0 → √0.25 × 24.5.
  EXPECT_EQ(pts[1], (Point{200.0f, centre - 0.5f * 24.5f}));
  // Column 200 covers value 10: full height; column 201 holds NaN only: the minimum.
  EXPECT_EQ(pts[11].y, centre - 24.5f);
  EXPECT_EQ(pts[12].y, centre - 0.5f);
  EXPECT_EQ(pts[21], (Point{219.0f, centre + 0.5f * 24.5f}));
  EXPECT_EQ(pts[40], (Point{200.0f, centre + 0.5f * 24.5f}));
  EXPECT_EQ(paths[0].fill, (Hsla{0.58f, 0.55f, 0.62f, 0.95f}));
}

TEST(Timeline, LevelChoiceFollowsZoom) {
  EXPECT_EQ(mip_level(0.0, 1.0 / 200.0, 8), 0u);
  EXPECT_EQ(mip_level(0.0, 1.0 / 20.0, 8), 1u);
  EXPECT_EQ(mip_level(0.0, 1.0 / 5.0, 8), 2u);
  EXPECT_EQ(mip_level(0.0, 1000.0, 3), 2u);  // never past the coarsest
  EXPECT_EQ(mip_level(0.0, std::numeric_limits<double>::infinity(), 3), 2u);
  EXPECT_EQ(mip_level(0.0, std::numeric_limits<double>::quiet_NaN(), 3), 0u);
}

TEST(Timeline, MaskedSpansAndMissingAnalysis) {
  Snapshot s = two_rows();
  s.analysis = one_mip({std::vector<float>(10, 0.5f), {0.5f, 0.5f, 0.5f}},
                       {{0.5, 1.0}, {3.0, 3.01}, {100.0, 200.0}, {-5.0, 0.2}});
  // The clip shows source seconds 0.2 .. 10.2 at timeline 1 s.
  s.clips = {clip(0, 1.0, 10.0), clip(1, 0.0, 10.0, "no pyramid")};
  s.clips[0].source_start = 0.2;
  s.clips[1].source = 1;  // no mips entry: box and label only
  RecordingCanvas canvas;
  paint(kBounds, s, canvas);
  std::vector<Op> bars;
  for (const Op& op : canvas.of(Kind::Quad)) {
    if (op.fill == s.colors[kDanger]) bars.push_back(op);
  }
  ASSERT_EQ(bars.size(), 2u);
  // (0.5 + 1 - 0.2) × 10 + 190 = 203; to (1.0 + 0.8) × 10 + 190 = 208.
  EXPECT_FLOAT_EQ(bars[0].rect.x, 10.0f + 203.0f);
  EXPECT_FLOAT_EQ(bars[0].rect.w, 5.0f);
  EXPECT_EQ(bars[0].rect.y, 50.0f + 32.0f + 63.0f);
  EXPECT_EQ(bars[0].rect.h, 3.0f);
  EXPECT_FLOAT_EQ(bars[1].rect.w, 1.5f);  // 0.1 px wide: at least 1.5
  // The span ending at 0.2 (the clip's first source second) is not drawn; the one at
  // 100 s is past the clip's end.
  EXPECT_EQ(canvas.of(Kind::Path).size(), 1u);
  EXPECT_EQ(canvas.texts("no pyramid").size(), 1u);
}

TEST(Timeline, NoAnalysisMeansNoWaveformAndNoPlayhead) {
  Snapshot s = two_rows();
  s.clips = {clip(0, 0.0, 30.0)};
  RecordingCanvas canvas;
  paint(kBounds, s, canvas);
  EXPECT_TRUE(canvas.of(Kind::Path).empty());
  for (const Op& op : canvas.of(Kind::Quad)) EXPECT_NE(op.rect.w, 1.5f);
}

TEST(Timeline, PlayheadLineIsClippedAndHandleHidden) {
  struct Case {
    double playhead;
    bool handle;
  };
  const Case cases[] = {{10.0, true}, {-0.05, true}, {-0.2, false}, {81.0, true}, {81.2, false}};
  for (const Case& c : cases) {
    Snapshot s = two_rows();
    s.playhead = c.playhead;
    RecordingCanvas canvas;
    paint(kBounds, s, canvas);
    const float x = static_cast<float>(c.playhead * 10.0) + 190.0f;
    // The line is drawn inside the lanes' clip.
    std::size_t depth = 0;
    bool line_clipped = false;
    bool handle = false;
    for (const Op& op : canvas.ops) {
      if (op.kind == Kind::PushClip) ++depth;
      if (op.kind == Kind::PopClip) --depth;
      if (op.kind == Kind::Quad && op.rect == Rect{10.0f + x - 0.5f, 78.0f, 1.5f, 272.0f}) line_clipped = depth == 1;
      if (op.kind == Kind::Quad && op.rect == Rect{10.0f + x - 5.0f, 68.0f, 10.0f, 10.0f}) handle = true;
    }
    EXPECT_TRUE(line_clipped) << c.playhead;
    EXPECT_EQ(handle, c.handle) << c.playhead;
  }
}

TEST(Timeline, FarAndNonFiniteClipTimesPaintBoundedFrames) {
  Snapshot s = two_rows();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  s.clips = {clip(0, 1e300, 10.0), clip(0, -1e300, 2e300), clip(1, 0.0, inf), clip(1, nan, 1.0),
             clip(0, 0.0, nan)};
  s.analysis = one_mip({std::vector<float>(10, 0.5f), {0.5f, 0.5f, 0.5f}});
  for (const double zoom : {kMinZoom, 10.0, kMaxZoom, 1e-300}) {
    for (const double scroll : {0.0, -1e300, 1e300, inf}) {
      s.zoom = zoom;
      s.scroll = scroll;
      RecordingCanvas canvas;
      paint(kBounds, s, canvas);
      EXPECT_LT(canvas.ops.size(), 20000u) << zoom << " " << scroll;
      for (const Op& op : canvas.ops) {
        if (op.kind != Kind::Quad) continue;
        EXPECT_FALSE(std::isnan(op.rect.x) || std::isnan(op.rect.w)) << zoom << " " << scroll;
      }
      for (const Op& op : canvas.of(Kind::Path)) EXPECT_LE(op.points.size(), 2u * 1000u + 1u);
    }
  }
}

TEST(Timeline, FitClampsTheZoom) {
  using Spans = std::vector<std::pair<double, double>>;
  EXPECT_FALSE(fit_zoom(0.0f, Spans{{0.0, 10.0}}));
  EXPECT_FALSE(fit_zoom(214.0f, Spans{{0.0, 10.0}}));
  EXPECT_DOUBLE_EQ(*fit_zoom(1214.0f, Spans{{0.0, 10.0}, {5.0, 95.0}}), 10.0);
  // Clips ending before 1 s fit as if they ended at 1 s.
  EXPECT_DOUBLE_EQ(*fit_zoom(1214.0f, Spans{{0.0, 0.25}}), 1000.0);
  EXPECT_DOUBLE_EQ(*fit_zoom(2214.0f, Spans{{0.0, 0.5}}), 2000.0);
  // A wider canvas would ask for more; the zoom range holds.
  EXPECT_DOUBLE_EQ(*fit_zoom(5000.0f, Spans{{0.0, 0.5}}), kMaxZoom);
  // Far or infinite ends: the smallest zoom instead of (almost) zero; NaN ends skipped.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_DOUBLE_EQ(*fit_zoom(1214.0f, Spans{{1e300, 1e300}}), kMinZoom);
  EXPECT_DOUBLE_EQ(*fit_zoom(1214.0f, Spans{{0.0, inf}}), kMinZoom);
  EXPECT_DOUBLE_EQ(*fit_zoom(1214.0f, Spans{{std::nan(""), 1.0}, {0.0, 100.0}}), 10.0);
}

}  // namespace
}  // namespace vandrelume::timeline

namespace vandrelume::timeline {
namespace {

TEST(Timeline, SnapshotFromTheSession) {
  Session s = testing::session(true);
  s.manual_offsets[2] = 9.0;
  const std::set<std::size_t> muted = {0};
  const std::set<std::size_t> soloed = {3};
  ViewState view{.mode = ViewMode::Synced, .selected = 2, .muted = &muted, .soloed = &soloed, .playhead = 4.0,
                 .scroll = -1.0, .zoom = 3.0};
  const Snapshot snap = snapshot(s, view);
  // Rows are the tracks holding clips: 0, 2, 3 ("Empty" has none).
  EXPECT_EQ(snap.row_names, (std::vector<std::string>{"Cam A", "Cam B", "Recorder"}));
  ASSERT_EQ(snap.rows.size(), 3u);
  EXPECT_TRUE(snap.rows[0].muted);
  EXPECT_FALSE(snap.rows[0].soloed);
  EXPECT_TRUE(snap.rows[2].soloed);
  ASSERT_EQ(snap.clips.size(), 4u);
  EXPECT_EQ(snap.clips[2].row, 1u);
  EXPECT_EQ(snap.clips[3].row, 2u);
  EXPECT_EQ(snap.clips[3].source_start, 1.5);
  EXPECT_TRUE(snap.clips[2].selected);
  EXPECT_TRUE(snap.clips[2].moved);
  EXPECT_FALSE(snap.clips[0].moved);
  const auto spans = s.clip_spans(true);
  EXPECT_EQ(snap.clips[2].start, spans[2].first);
  EXPECT_EQ(snap.playhead, 4.0);
  EXPECT_EQ(snap.analysis, s.analysis);
  EXPECT_EQ(snap.scroll, -1.0);
  EXPECT_EQ(snap.zoom, 3.0);

  // The original view: the project's positions, nothing marked as moved.
  view.mode = ViewMode::Original;
  const Snapshot original = snapshot(s, view);
  EXPECT_EQ(original.clips[2].start, 5.0);
  EXPECT_FALSE(original.clips[2].moved);

  // Before any analysis: no playhead, no waveforms.
  const Snapshot fresh = snapshot(testing::session(false), view);
  EXPECT_FALSE(fresh.playhead);
  EXPECT_FALSE(fresh.analysis);
}

}  // namespace
}  // namespace vandrelume::timeline
