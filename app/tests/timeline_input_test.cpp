#include "app/timeline_input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/main_view.hpp"
#include "fixture.hpp"

namespace vandrelume::timeline_input {
namespace {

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
    const auto hit = pill_at(c.x, c.y, 0.0f);
    ASSERT_EQ(hit.has_value(), c.pill.has_value()) << c.x << ", " << c.y;
    if (hit) {
      EXPECT_EQ(hit->pill, *c.pill) << c.x << ", " << c.y;
      EXPECT_EQ(hit->row, c.row);
    }
  }
}

TEST(TimelineInput, ClipUnderThePointer) {
  const auto clips = testing::four_clips();
  const auto sources = sync_core::sources(clips);
  std::vector<std::pair<double, double>> spans;
  for (const auto& c : clips) spans.emplace_back(c.start, c.duration);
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
    const auto hit = clip_at(clips, spans, sources, c.track, c.t);
    ASSERT_EQ(hit.has_value(), c.clip.has_value()) << c.track << " " << c.t;
    if (hit) {
      EXPECT_EQ(hit->clip, *c.clip);
      EXPECT_EQ(hit->source, *c.clip);  // one source per clip here
    }
  }
  // A clip that no source holds is no hit.
  std::vector<sync_core::Source> partial(sources.begin(), sources.begin() + 2);
  EXPECT_FALSE(clip_at(clips, spans, partial, 2, 50.0));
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

namespace vandrelume::timeline_input {
namespace {

// A main view on the four-track project, with the made-up result delivered through a
// scripted run when asked.
class Pointer : public ::testing::Test {
 protected:
  Pointer() {
    projects.by_path["/shows/Gig.otio"] = testing::four_track_project();
    projects.add("/shows/other.otio");
  }

  std::unique_ptr<AudioSync> make(bool analysed, std::optional<std::filesystem::path> result_path = std::nullopt) {
    ViewServices s;
    s.foreground = foreground;
    s.launcher = launcher;
    s.dialogs = std::make_shared<fakes::Dialogs>();
    s.audio = std::make_shared<fakes::AudioHost>(false);
    s.run = [](std::shared_ptr<const Sources>, std::shared_ptr<ProgressSlot>,
               std::shared_ptr<sync_core::CancelFlag>) -> RunOutcome { return testing::made_up_output(); };
    s.open = projects.opener();
    auto view = std::make_unique<AudioSync>(std::move(s), "/shows/Gig.otio", std::move(result_path));
    if (analysed && !view->busy()) view->analyze();
    if (view->busy()) {
      launcher->finish(launcher->started.size() - 1);
      foreground->run_posted();
    }
    QObject::connect(view.get(), &AudioSync::changed, [this] { ++notices; });
    // Zoom 10 px/s from time 0: x = 190 + 10 t.
    view->zoom = 10.0;
    view->scroll = 0.0;
    return view;
  }

  std::shared_ptr<fakes::Foreground> foreground = std::make_shared<fakes::Foreground>();
  std::shared_ptr<fakes::Launcher> launcher = std::make_shared<fakes::Launcher>();
  fakes::Projects projects;
  int notices = 0;
};

// Row tops: row r at 28 + 76 r. Rows: 0 Cam A, 1 Cam B, 2 Recorder.
constexpr float kRow1 = 28.0f + 76.0f + 30.0f;
constexpr float kPillBand = 28.0f + 50.0f;

TEST_F(Pointer, PillsToggleMarksWithoutSelecting) {
  auto view = make(true);
  view->selected = 3;
  press(*view, 20.0f, kPillBand + 76.0f, 1);  // M of row 1: track 2
  EXPECT_EQ(view->muted, (std::set<std::size_t>{2}));
  EXPECT_EQ(view->selected, 3u);
  EXPECT_FALSE(view->drag);
  press(*view, 20.0f, kPillBand + 76.0f, 1);
  EXPECT_TRUE(view->muted.empty());
  press(*view, 45.0f, kPillBand + 152.0f, 1);  // S of row 2: track 3
  EXPECT_EQ(view->soloed, (std::set<std::size_t>{3}));
  // A pill of a row that does not exist: nothing at all, also no selection change.
  press(*view, 20.0f, kPillBand + 76.0f * 7.0f, 1);
  EXPECT_TRUE(view->muted.empty());
  EXPECT_EQ(view->selected, 3u);
  EXPECT_EQ(notices, 4);
}

TEST_F(Pointer, RulerSeeksAndScrubs) {
  auto view = make(true);
  view->scroll = 2.0;
  press(*view, 190.0f, 10.0f, 1);
  EXPECT_DOUBLE_EQ(view->player().position(), 2.0);
  ASSERT_TRUE(view->drag);
  EXPECT_TRUE(std::holds_alternative<DragState::Scrub>(view->drag->value));
  move(*view, 290.0f, 10.0f, true);
  EXPECT_DOUBLE_EQ(view->player().position(), 12.0);
  move(*view, 100.0f, 10.0f, true);  // left of the lanes: the scroll position
  EXPECT_DOUBLE_EQ(view->player().position(), 2.0);
  release(*view);
  EXPECT_FALSE(view->drag);
}

TEST_F(Pointer, OriginalViewSelectsAndPans) {
  auto view = make(true);
  view->mode = ViewMode::Original;
  view->selected_pair = 1;
  press(*view, 190.0f + 500.0f, kRow1, 1);  // Cam B at 50 s: b.wav
  EXPECT_EQ(view->selected, 2u);
  EXPECT_FALSE(view->selected_pair);  // another file: the match choice goes
  ASSERT_TRUE(std::holds_alternative<DragState::Pan>(view->drag->value));
  move(*view, 190.0f + 400.0f, kRow1, true);
  EXPECT_DOUBLE_EQ(view->scroll, 10.0);
  release(*view);
  EXPECT_TRUE(view->session()->undo_stack.empty());
  EXPECT_FALSE(view->session()->manual_offsets[2]);

  // The same file again keeps the chosen match; an empty spot clears both.
  view->selected_pair = 0;
  press(*view, 190.0f + 100.0f, kRow1, 1);  // now 20 s after the pan: still b.wav
  EXPECT_EQ(view->selected, 2u);
  EXPECT_EQ(view->selected_pair, 0u);
  press(*view, 190.0f + 100.0f, kRow1 + 76.0f * 5.0f, 1);
  EXPECT_FALSE(view->selected);
  EXPECT_FALSE(view->selected_pair);
}

TEST_F(Pointer, BeforeAnalysisAClipOnlySelects) {
  auto view = make(false);
  view->mode = ViewMode::Synced;  // no result: the project's positions
  press(*view, 190.0f + 500.0f, kRow1, 1);
  EXPECT_EQ(view->selected, 2u);
  EXPECT_TRUE(std::holds_alternative<DragState::Pan>(view->drag->value));
}

TEST_F(Pointer, ClipDragMovesTheFileWithOneUndoStep) {
  auto view = make(true);
  ASSERT_EQ(view->mode, ViewMode::Synced);
  const auto spans = view->session()->clip_spans(true);
  const float x = 190.0f + static_cast<float>(spans[2].first + 1.0) * 10.0f;
  // 2 px or less: nothing, and no undo step.
  press(*view, x, kRow1, 1);
  ASSERT_TRUE(std::holds_alternative<DragState::Clip>(view->drag->value));
  move(*view, x + 2.0f, kRow1, true);
  EXPECT_FALSE(view->session()->manual_offsets[2]);
  release(*view);
  EXPECT_TRUE(view->session()->undo_stack.empty());
  // 3 px: 3 / zoom seconds, one undo step however many moves.
  press(*view, x, kRow1, 1);
  move(*view, x + 10.0f, kRow1, true);
  move(*view, x + 3.0f, kRow1, true);
  EXPECT_DOUBLE_EQ(*view->session()->manual_offsets[2], 7.5 + 0.3);
  // Brought back within 2 px: the last offset stays.
  move(*view, x + 1.0f, kRow1, true);
  EXPECT_DOUBLE_EQ(*view->session()->manual_offsets[2], 7.5 + 0.3);
  release(*view);
  EXPECT_EQ(view->session()->undo_stack.size(), 1u);
  view->undo();
  EXPECT_FALSE(view->session()->manual_offsets[2]);
}

TEST_F(Pointer, DoublePressResetsAndTriplePressDragsAgain) {
  auto view = make(true);
  view->session()->manual_offsets[2] = 20.0;
  const float x = 190.0f + 250.0f;  // 25 s: inside b.wav placed at 20 s
  press(*view, x, kRow1, 1);
  release(*view);
  press(*view, x, kRow1, 2);
  EXPECT_FALSE(view->drag);
  EXPECT_FALSE(view->session()->manual_offsets[2]);
  EXPECT_EQ(view->session()->undo_stack.size(), 1u);
  view->undo();
  EXPECT_EQ(view->session()->manual_offsets[2], 20.0);
  press(*view, x, kRow1, 3);
  ASSERT_TRUE(view->drag);
  EXPECT_TRUE(std::holds_alternative<DragState::Clip>(view->drag->value));
}

TEST_F(Pointer, ReleaseOutsideEndsTheDragAtTheNextMove) {
  auto view = make(true);
  const auto spans = view->session()->clip_spans(true);
  const float x = 190.0f + static_cast<float>(spans[2].first + 1.0) * 10.0f;
  press(*view, x, kRow1, 1);
  move(*view, x + 50.0f, kRow1, true);
  const int before = notices;
  move(*view, x + 80.0f, kRow1, false);  // the button came up elsewhere
  EXPECT_FALSE(view->drag);
  EXPECT_EQ(notices, before);  // no repaint of its own
  EXPECT_DOUBLE_EQ(*view->session()->manual_offsets[2], 7.5 + 5.0);
  EXPECT_EQ(view->session()->undo_stack.size(), 1u);
  move(*view, x, kRow1, false);  // no drag: nothing
  EXPECT_EQ(notices, before);
}

TEST_F(Pointer, WheelAndPinch) {
  auto view = make(true);
  wheel(*view, Wheel{.dx = 0, .dy = 100, .lines = false, .zoom = true, .x = 190});
  EXPECT_DOUBLE_EQ(view->zoom, 10.0 * std::exp(1.0));
  pinch(*view, 190.0f, std::log(0.5));
  EXPECT_NEAR(view->zoom, 5.0 * std::exp(1.0), 1e-12);  // exp and log round once each
  wheel(*view, Wheel{.dx = 0, .dy = 2000, .lines = false, .zoom = true, .x = 190});
  EXPECT_EQ(view->zoom, 2000.0);
}

// Rows scrolled up by one row under a canvas 150 px high: every press lands on the
// row drawn under it.
TEST_F(Pointer, ScrolledRowsTakeTheirPressesDragsAndResets) {
  auto view = make(true);
  view->timeline_bounds->height = 150.0f;
  view->row_offset = 76.0f;
  press(*view, 20.0f, kPillBand, 1);  // the M pill at the top: row 1, track 2
  EXPECT_EQ(view->muted, (std::set<std::size_t>{2}));
  press(*view, 45.0f, kPillBand + 76.0f, 1);  // the S pill below it: row 2, track 3
  EXPECT_EQ(view->soloed, (std::set<std::size_t>{3}));
  const auto spans = view->session()->clip_spans(true);
  const float x = 190.0f + static_cast<float>(spans[2].first + 1.0) * 10.0f;
  const float y = kRow1 - 76.0f;  // where row 1 (b.wav) is drawn now
  press(*view, x, y, 1);
  EXPECT_EQ(view->selected, 2u);
  move(*view, x + 30.0f, y, true);
  release(*view);
  EXPECT_DOUBLE_EQ(*view->session()->manual_offsets[2], 7.5 + 3.0);
  EXPECT_EQ(view->session()->undo_stack.size(), 1u);
  press(*view, x + 30.0f, y, 2);  // on the clip where it was moved to
  EXPECT_FALSE(view->session()->manual_offsets[2]);
  press(*view, 190.0f + 50.0f, y + 76.0f, 1);  // row 2: r.wav
  EXPECT_EQ(view->selected, 3u);
}

// The wheel scrolls the rows with shift or over the track names, and time elsewhere;
// the rows stop at their ends.
TEST_F(Pointer, WheelScrollsRowsWithShiftOrOverTheNames) {
  struct Case {
    Wheel wheel;
    float row_offset;  // from 50 px, under a 150 px canvas (at most 106 px)
    double scroll;     // from 0 s at 10 px/s
  };
  const Case cases[] = {
      {{.dx = 0, .dy = -30, .lines = false, .zoom = false, .x = 600, .y = 100, .rows = true}, 80.0f, 0.0},
      {{.dx = -30, .dy = 0, .lines = false, .zoom = false, .x = 600, .y = 100, .rows = true}, 80.0f, 0.0},
      {{.dx = 0, .dy = 1, .lines = true, .zoom = false, .x = 600, .y = 100, .rows = true}, 34.0f, 0.0},
      {{.dx = 0, .dy = -500, .lines = false, .zoom = false, .x = 100, .y = 100, .rows = false}, 106.0f, 0.0},
      {{.dx = 0, .dy = 500, .lines = false, .zoom = false, .x = 100, .y = 100, .rows = false}, 0.0f, 0.0},
      {{.dx = -40, .dy = 30, .lines = false, .zoom = false, .x = 100, .y = 100, .rows = false}, 50.0f, 4.0},
      {{.dx = 0, .dy = -30, .lines = false, .zoom = false, .x = 100, .y = 10, .rows = false}, 50.0f, 3.0},
      {{.dx = 0, .dy = -30, .lines = false, .zoom = false, .x = 600, .y = 100, .rows = false}, 50.0f, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector{c.wheel.dx, c.wheel.dy, c.wheel.x, c.wheel.y}) +
                 (c.wheel.rows ? " shift" : ""));
    auto view = make(true);
    view->timeline_bounds->height = 150.0f;
    view->row_offset = 50.0f;
    wheel(*view, c.wheel);
    EXPECT_EQ(view->row_offset, c.row_offset);
    EXPECT_DOUBLE_EQ(view->scroll, c.scroll);
    EXPECT_EQ(view->zoom, 10.0);
  }
  // The zoom modifier wins over shift.
  auto view = make(true);
  wheel(*view, Wheel{.dx = 0, .dy = 100, .lines = false, .zoom = true, .x = 190, .y = 100, .rows = true});
  EXPECT_DOUBLE_EQ(view->zoom, 10.0 * std::exp(1.0));
  EXPECT_EQ(view->row_offset, 0.0f);
}

TEST_F(Pointer, DropOpensTheFirstPath) {
  auto view = make(true);
  const std::vector<std::filesystem::path> paths = {"/shows/other.otio", "/shows/Gig.otio"};
  drop(*view, {});
  EXPECT_EQ(view->session()->file_name(), "Gig.otio");
  drop(*view, paths);
  EXPECT_EQ(view->session()->file_name(), "other.otio");
  EXPECT_EQ(view->status(), Status::info("2 tracks, 3 files. Press Analyze."));
}

TEST_F(Pointer, DropIsIgnoredInTheResolveMode) {
  auto view = make(false, "/out/result.otio");
  const std::vector<std::filesystem::path> paths = {"/shows/other.otio"};
  drop(*view, paths);
  EXPECT_EQ(view->session()->file_name(), "Gig.otio");
}

}  // namespace
}  // namespace vandrelume::timeline_input
