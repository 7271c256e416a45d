#include "app/timeline_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.hpp"

namespace vandrelume::timeline_input {
namespace {

TEST(TimelineInput, RowUnderThePointer) {
  EXPECT_EQ(row_at(28.0f), 0u);
  EXPECT_EQ(row_at(103.9f), 0u);
  EXPECT_EQ(row_at(104.0f), 1u);
  EXPECT_EQ(row_at(10.0f), 0u);  // above the rows: a negative quotient
  EXPECT_EQ(row_at(std::numeric_limits<float>::quiet_NaN()), 0u);
}

TEST(TimelineInput, PillHits) {
  struct Case {
    float x;
    float y;
    std::optional<Pill> pill;
    std::size_t row;
  };
  const float band = 28.0f + 46.0f;  // row 0's pill band starts here
  const Case cases[] = {
      {14.0f, band, Pill::Mute, 0},
      {35.9f, band + 17.9f, Pill::Mute, 0},
      {36.0f, band, std::nullopt, 0},  // upper bounds are exclusive
      {40.0f, band, Pill::Solo, 0},
      {62.0f, band, std::nullopt, 0},
      {20.0f, 28.0f + 64.0f, std::nullopt, 0},
      {20.0f, 28.0f + 45.9f, std::nullopt, 0},
      {20.0f, band + 76.0f * 5.0f, Pill::Mute, 5},  // a row that may not exist: still the pill
      {20.0f, 20.0f, std::nullopt, 0},              // on the ruler's left corner
      {200.0f, band, std::nullopt, 0},              // in the lanes
  };
  for (const Case& c : cases) {
    const auto hit = pill_at(c.x, c.y);
    ASSERT_EQ(hit.has_value(), c.pill.has_value()) << c.x << ", " << c.y;
    if (hit) {
      EXPECT_EQ(hit->pill, *c.pill) << c.x << ", " << c.y;
      EXPECT_EQ(hit->row, c.row);
    }
  }
}

TEST(TimelineInput, ClipUnderThePointer) {
  const auto project = testing::four_tracks();
  const auto sources = sync_core::sources(project->clips_);
  std::vector<std::pair<double, double>> spans;
  for (const auto& c : project->clips_) spans.emplace_back(c.start, c.duration);
  struct Case {
    std::size_t track;
    double t;
    std::optional<std::size_t> clip;
  };
  const Case cases[] = {
      {0, 0.0, 0}, {0, 60.0, 0},  // both ends count
      {0, 65.0, std::nullopt}, {0, 70.0, 1}, {0, 100.0, 1}, {0, 100.01, std::nullopt},
      {2, 50.0, 2}, {1, 50.0, std::nullopt}, {3, -0.1, std::nullopt}, {3, 119.0, 3},
  };
  for (const Case& c : cases) {
    const auto hit = clip_at(project->clips_, spans, sources, c.track, c.t);
    ASSERT_EQ(hit.has_value(), c.clip.has_value()) << c.track << " " << c.t;
    if (hit) {
      EXPECT_EQ(hit->clip, *c.clip);
      EXPECT_EQ(hit->source, *c.clip);  // one source per clip here
    }
  }
  // A clip that no source holds is no hit.
  std::vector<sync_core::Source> partial(sources.begin(), sources.begin() + 2);
  EXPECT_FALSE(clip_at(project->clips_, spans, partial, 2, 50.0));
}

TEST(TimelineInput, ZoomKeepsTheTimeUnderThePointer) {
  const ZoomScroll start{10.0, 5.0};
  const ZoomScroll z = zoom_at(start, 390.0f, std::exp(1.0));
  EXPECT_DOUBLE_EQ(z.zoom, 10.0 * std::exp(1.0));
  // The time under x = 390 (200 px into the lanes) was 25 s and still is.
  EXPECT_NEAR(200.0 / z.zoom + z.scroll, 25.0, 1e-12);  // a few ulps from the two divisions
  // At the ceiling nothing moves; over the label column the anchor is the lanes' edge.
  EXPECT_EQ(zoom_at({2000.0, 5.0}, 390.0f, 1.5), (ZoomScroll{2000.0, 5.0}));
  EXPECT_EQ(zoom_at({0.005, 5.0}, 390.0f, 0.5), (ZoomScroll{0.005, 5.0}));
  EXPECT_DOUBLE_EQ(zoom_at(start, 100.0f, 2.0).scroll, 5.0);
  EXPECT_EQ(zoom_at(start, 390.0f, std::nan("")), start);
}

TEST(TimelineInput, WheelScrollsOrZooms) {
  const ZoomScroll start{10.0, 5.0};
  // Command-wheel at dy = 100 multiplies the zoom by e.
  EXPECT_DOUBLE_EQ(wheel(start, {.dx = 0, .dy = 100, .lines = false, .zoom = true, .x = 190}).zoom,
                   10.0 * std::exp(1.0));
  // Scroll by dy, by dx when it is larger, by dy on a tie; lines count 16 px.
  EXPECT_DOUBLE_EQ(wheel(start, {.dx = 0, .dy = 30, .lines = false, .zoom = false, .x = 0}).scroll, 2.0);
  EXPECT_DOUBLE_EQ(wheel(start, {.dx = -40, .dy = 30, .lines = false, .zoom = false, .x = 0}).scroll, 9.0);
  EXPECT_DOUBLE_EQ(wheel(start, {.dx = 20, .dy = -20, .lines = false, .zoom = false, .x = 0}).scroll, 7.0);
  EXPECT_DOUBLE_EQ(wheel(start, {.dx = 0, .dy = 1, .lines = true, .zoom = false, .x = 0}).scroll, 3.4);
  // Scroll is never clamped: left of time 0 is fine.
  EXPECT_DOUBLE_EQ(wheel(start, {.dx = 0, .dy = 100, .lines = false, .zoom = false, .x = 0}).scroll, -5.0);
  EXPECT_DOUBLE_EQ(pinch(start, 190.0f, std::log(2.0)).zoom, 20.0);
}

}  // namespace
}  // namespace vandrelume::timeline_input
