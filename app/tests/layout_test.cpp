#include "app/layout.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMimeData>
#include <QStyleHints>
#include <QScrollBar>
#include <QUrl>
#include <QWheelEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>

#include <deque>
#include <map>

#include "app/startup.hpp"
#include "app/window.hpp"
#include "fixture.hpp"
#include "layout_widget.hpp"
#include "testkit/gzip.hpp"
#include "testkit/live_set.hpp"
#include "testkit/signals.hpp"
#include "testkit/temp_dir.hpp"

// A rectangle as its place and size, for failure messages (found by argument lookup).
inline void PrintTo(const QRect& r, std::ostream* os) {
  *os << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}

namespace vandrelume::layout {
namespace {

using Kind = sync_core::Progress::Kind;

TEST(Layout, StatusLine) {
  struct Case {
    const char* name;
    Status status;
    std::optional<sync_core::Progress> progress;
    std::string text;
    Role color;
    std::optional<float> value;
  };
  const Case cases[] = {
      {"info", Status::info("Cancelled."), std::nullopt, "Cancelled.", Role::MutedText, std::nullopt},
      {"error", Status::error("x: bad"), std::nullopt, "x: bad", Role::Danger, std::nullopt},
      {"starting", Status::busy(), std::nullopt, "Starting…", Role::MutedText, 0.0f},
      {"analysing", Status::busy(), sync_core::Progress::analyzing(3, 6), "Decoding and analysing audio 3/6",
       Role::MutedText, 40.0f},
      // A total of 0 divides by 1.
      {"matching 0/0", Status::busy(), sync_core::Progress::matching(0, 0), "Matching file pairs 0/0",
       Role::MutedText, 80.0f},
      {"matching", Status::busy(), sync_core::Progress::matching(5, 10), "Matching file pairs 5/10", Role::MutedText,
       90.0f},
      {"solving", Status::busy(), sync_core::Progress::solving(), "Solving placement…", Role::MutedText, 100.0f},
  };
  for (const Case& c : cases) {
    const StatusView v = status_view(c.status, c.progress);
    EXPECT_EQ(v.text, c.text) << c.name;
    EXPECT_EQ(v.color, c.color) << c.name;
    ASSERT_EQ(v.progress.has_value(), c.value.has_value()) << c.name;
    if (v.progress) {
      EXPECT_FLOAT_EQ(*v.progress, *c.value) << c.name;
    }
  }
}

TEST(Layout, ExportLabelAndPanelHeight) {
  EXPECT_EQ(export_label("OpenTimelineIO, 25 fps", "otio"), "OpenTimelineIO (.otio)");
  EXPECT_EQ(export_label("Reaper project", "rpp"), "Reaper project (.rpp)");
  EXPECT_EQ(export_label("OpenTimelineIO, 25 fps", "OTIO"), "OpenTimelineIO (.OTIO)");
  EXPECT_EQ(timeline_panel_height(0), 104);  // 36 px held at the lower limit
  EXPECT_EQ(timeline_panel_height(3), 3 * 76 + 36);
  EXPECT_EQ(timeline_panel_height(100), 4000);
}

const timeline::Snapshot& root_snapshot(const QWidget& window) {
  return *window.findChild<TimelineWidget*>()->snapshot();
}

// A main view over the four-track project and its layout, on scripted services.
class Window : public ::testing::Test {
 protected:
  Window() { projects.by_path["/shows/Gig.otio"] = testing::four_track_project(); }

  void make(bool open, bool analysed = false, std::optional<std::filesystem::path> result_path = std::nullopt) {
    ViewServices s;
    s.foreground = foreground;
    s.launcher = launcher;
    s.dialogs = dialogs;
    s.audio = std::make_shared<fakes::AudioHost>(false);
    // The made-up result of the four-track project; every file placed for others.
    s.run = [this](std::shared_ptr<const Sources> sources, std::shared_ptr<ProgressSlot>,
                   std::shared_ptr<sync_core::CancelFlag>) -> RunOutcome {
      if (!next_outcomes.empty()) {
        RunOutcome o = std::move(next_outcomes.front());
        next_outcomes.pop_front();
        return o;
      }
      if (sources->size() == 4) return testing::made_up_output();
      return fakes::outcome(sources->size(), sources->size());
    };
    if (!real_files) s.open = projects.opener();
    std::optional<std::filesystem::path> project;
    if (open) project = "/shows/Gig.otio";
    view = std::make_unique<AudioSync>(std::move(s), project, std::move(result_path));
    root = std::make_unique<MainLayout>(*view);
    root->resize(1400, 800);
    root->show();
    QApplication::processEvents();
    if (analysed) {
      if (!view->busy()) view->analyze();
      finish();
    }
  }
  void finish() {
    launcher->finish(launcher->started.size() - 1);
    foreground->run_posted();
    QApplication::processEvents();
  }
  template <class W = Button>
  W* find(const char* id) const {
    return root->findChild<W*>(QString::fromUtf8(id));
  }

  std::shared_ptr<fakes::Foreground> foreground = std::make_shared<fakes::Foreground>();
  std::shared_ptr<fakes::Launcher> launcher = std::make_shared<fakes::Launcher>();
  std::shared_ptr<fakes::Dialogs> dialogs = std::make_shared<fakes::Dialogs>();
  fakes::Projects projects;
  // Open projects from files through the program's own opener.
  bool real_files = false;
  // Outcomes the next runs end with, before the made-up one.
  std::deque<RunOutcome> next_outcomes;
  std::unique_ptr<AudioSync> view;
  std::unique_ptr<MainLayout> root;
};

// A run of the four-track project in which no file could be analysed.
RunOutcome nothing_analysed() {
  JobOutput out = fakes::outcome(4, 0);
  for (auto& a : out.set.analyses) a.reset();
  out.result.pairs.clear();
  for (const char* name : {"a1.wav", "a2.wav", "b.wav", "c.wav"}) {
    out.set.warnings.push_back(fmt::format("/media/{}: io: no such file", name));
    out.result.warnings.push_back(fmt::format("{}: could not be decoded, left in place", name));
  }
  return out;
}

TEST_F(Window, NoProjectShowsTheEmptyStateAndDisablesCommands) {
  make(false);
  EXPECT_EQ(find<ElidedLabel>("title")->text(), "No project open");
  EXPECT_FALSE(find<ElidedLabel>("subtitle")->isVisible());
  EXPECT_EQ(find<QStackedWidget>("body")->currentWidget()->objectName(), "empty-state");
  for (const char* id : {"mode-original", "mode-synced", "fit", "undo", "redo", "play", "analyze"}) {
    EXPECT_FALSE(find(id)->isEnabled()) << id;
  }
  EXPECT_FALSE(find<DropDownButton>("write")->isEnabled());
  EXPECT_TRUE(find("open")->isEnabled());
  EXPECT_EQ(find("open-empty")->style_kind(), ButtonStyle::Emphasised);
  EXPECT_EQ(find<ElidedLabel>("message")->text(), QString::fromUtf8(kWelcome.data()));
  EXPECT_FALSE(find<QWidget>("progress")->isVisible());
  EXPECT_FALSE(root->findChild<QWidget*>("file"));  // no session: an empty inspector
}

TEST_F(Window, OpenedProjectBeforeAnalysis) {
  make(true);
  EXPECT_EQ(find<ElidedLabel>("title")->text(), "Gig.otio");
  // The track without a clip is not drawn, and not counted.
  EXPECT_EQ(find<ElidedLabel>("subtitle")->text(), "OpenTimelineIO, 25 fps · 3 tracks · 4 files");
  EXPECT_EQ(view->status(), Status::info("3 tracks, 4 files. Press Analyze."));
  EXPECT_EQ(find<QStackedWidget>("body")->currentWidget(), find<QSplitter>("split"));
  EXPECT_EQ(find("mode-original")->style_kind(), ButtonStyle::Emphasised);
  EXPECT_EQ(find("mode-synced")->style_kind(), ButtonStyle::Subdued);
  EXPECT_TRUE(find("mode-original")->isEnabled());
  EXPECT_FALSE(find("mode-synced")->isEnabled());
  EXPECT_FALSE(find("play")->isEnabled());
  EXPECT_FALSE(find<DropDownButton>("write")->isEnabled());
  EXPECT_TRUE(find("analyze")->isEnabled());
  // The export menu's first entry names the input's own format.
  EXPECT_EQ(find<DropDownButton>("write")->entry_labels(),
            (QStringList{"OpenTimelineIO (.otio)", "Final Cut Pro / Resolve (.fcpxml)",
                         "Premiere Pro / FCP 7 XML (.xml)", "Reaper project (.rpp)"}));
  // The fit ran once the canvas had its width: 120 s into the lanes.
  EXPECT_FALSE(view->fit_pending);
  const float lanes = view->timeline_bounds->width - 190.0f - 24.0f;
  EXPECT_DOUBLE_EQ(view->zoom, static_cast<double>(lanes) / 120.0);
  EXPECT_EQ(root->findChildren<ClickRow*>("file").size(), 4);
  // Three rows: 3 × 76 + 36 requested.
  EXPECT_EQ(find<QSplitter>("split")->sizes().front(), 3 * 76 + 36);
}

TEST_F(Window, FitAfterOpeningFromTheEmptyStateUsesTheShownCanvas) {
  make(false);
  // The whole window, as the program builds it: the canvas has never been shown.
  MainWindow window(QStringLiteral("Vandrelume"), [](Action) {});
  window.set_content(layout::main_layout(*view));
  window.show();
  QApplication::processEvents();
  view->open("/shows/Gig.otio");
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  auto* canvas = window.findChild<TimelineWidget*>();
  ASSERT_NE(canvas, nullptr);
  // The hidden canvas's placeholder size never reaches the fit.
  EXPECT_EQ(view->timeline_bounds->width, static_cast<float>(canvas->width()));
  EXPECT_FALSE(view->fit_pending);
  EXPECT_DOUBLE_EQ(view->zoom, static_cast<double>(canvas->width() - 214) / 120.0);
}

TEST_F(Window, BusyToolbarAndCancel) {
  make(true);
  find("analyze")->click();
  ASSERT_TRUE(view->busy());
  EXPECT_EQ(find("analyze")->text(), "Analyzing…");
  EXPECT_TRUE(find("analyze")->loading());
  EXPECT_FALSE(find("analyze")->isEnabled());
  EXPECT_FALSE(find("open")->isEnabled());
  EXPECT_TRUE(find("cancel")->isVisible());
  EXPECT_TRUE(find<QWidget>("progress")->isVisible());
  EXPECT_EQ(find<ElidedLabel>("message")->text(), "Starting…");
  view->progress()->store(sync_core::Progress::matching(1, 4));
  emit view->changed();
  EXPECT_EQ(find<ElidedLabel>("message")->text(), "Matching file pairs 1/4");
  EXPECT_EQ(find<QProgressBar>("progress")->value(), 85);
  find("cancel")->click();
  EXPECT_FALSE(view->busy());
  EXPECT_FALSE(find("cancel")->isVisible());
  EXPECT_EQ(find<ElidedLabel>("message")->text(), "Cancelled.");
  EXPECT_FALSE(find("analyze")->loading());
}

// A click of the pointer at `at` in `root`, on whatever is there.
void click_at(QWidget& root, QPoint at) {
  QWidget* under = root.childAt(at);
  ASSERT_NE(under, nullptr);
  QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(&root, at));
  QApplication::processEvents();
}

// Starting a run moves nothing in the toolbar, so a second click where Analyze was, by
// a user who saw nothing happen yet, lands on Analyze, now off, and the run goes on;
// Cancel, shown in the place kept for it beside Analyze, stops it at its first click.
TEST_F(Window, ASecondClickWhereAnalyzeWasDoesNotCancelTheRun) {
  for (const bool resolve : {false, true}) {
    SCOPED_TRACE(resolve ? "Resolve mode" : "own window");
    make(true, false, resolve ? std::optional<std::filesystem::path>("/out/synced.otio") : std::nullopt);
    // The Resolve mode starts its run at once: this one is started by hand.
    if (resolve) view->cancel_run();
    // Each shown button's place in the window, by id.
    auto places = [&] {
      std::map<std::string, QRect> at;
      for (Button* b : find<QWidget>("toolbar")->findChildren<Button*>()) {
        if (b->isVisible()) at[b->objectName().toStdString()] = QRect(b->mapTo(root.get(), QPoint(0, 0)), b->size());
      }
      return at;
    };
    const auto idle = places();
    Button* analyze = find("analyze");
    const QPoint at = analyze->mapTo(root.get(), analyze->rect().center());
    click_at(*root, at);
    ASSERT_TRUE(view->busy());
    auto busy = places();
    ASSERT_TRUE(busy.contains("cancel"));
    const QRect cancel = busy["cancel"];
    busy.erase("cancel");
    EXPECT_EQ(busy, idle);
    EXPECT_FALSE(cancel.contains(at));

    click_at(*root, at);
    EXPECT_EQ(view->status(), Status::busy());
    click_at(*root, cancel.center());
    EXPECT_FALSE(view->busy());
    EXPECT_EQ(view->status(), Status::info("Cancelled."));
    EXPECT_EQ(places(), idle);
  }
}

// While a run goes on, undo and redo would do nothing (its result replaces the
// offsets): the buttons and the Edit menu's items are off, and back on once the run
// has ended without a result.
TEST_F(Window, UndoAndRedoAreOffWhileARunGoesOn) {
  make(true, true);
  MainWindow window(QStringLiteral("Vandrelume"), action_router(*view));
  connect_edit_menu(*view, window);
  view->session()->edit([](Offsets& o) { o[2] = 1.0; });
  view->session()->edit([](Offsets& o) { o[2] = 2.0; });
  view->undo();
  auto available = [&] {
    return std::array{find("undo")->isEnabled(), find("redo")->isEnabled(), window.action(Action::Undo)->isEnabled(),
                      window.action(Action::Redo)->isEnabled()};
  };
  EXPECT_EQ(available(), (std::array{true, true, true, true}));
  find("analyze")->click();
  ASSERT_TRUE(view->busy());
  EXPECT_EQ(available(), (std::array{false, false, false, false}));
  find("cancel")->click();
  EXPECT_EQ(available(), (std::array{true, true, true, true}));
  // A finished run clears the history: nothing left to step through.
  find("analyze")->click();
  finish();
  EXPECT_EQ(available(), (std::array{false, false, false, false}));
}

TEST_F(Window, AnalysedProjectModesAndInspector) {
  make(true, true);
  EXPECT_EQ(view->mode, ViewMode::Synced);
  EXPECT_EQ(find("mode-synced")->style_kind(), ButtonStyle::Emphasised);
  EXPECT_TRUE(find<DropDownButton>("write")->isEnabled());
  EXPECT_TRUE(find("play")->isEnabled());
  EXPECT_EQ(find<ElidedLabel>("clock")->text(), "0:00.00");
  // The snapshot shows the synced placement: b.wav moved from 5 s.
  const auto& snap = root->timeline()->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_NE(snap->clips[2].start, 5.0);
  EXPECT_TRUE(snap->playhead);
  find("mode-original")->click();
  EXPECT_EQ(root->timeline()->snapshot()->clips[2].start, 5.0);

  // A file row opens the details with its matches, heaviest first.
  auto rows = root->findChildren<ClickRow*>("file");
  ASSERT_EQ(rows.size(), 4);
  rows[2]->click();
  QApplication::processEvents();
  EXPECT_EQ(view->selected, 2u);
  const auto pairs = root->findChildren<ClickRow*>("pair");
  ASSERT_EQ(pairs.size(), 2);
  EXPECT_EQ(pairs[0]->index(), 2u);
  EXPECT_TRUE(root->findChild<ScatterWidget*>("scatter"));
  EXPECT_TRUE(find("listen"));
  EXPECT_FALSE(find("reset"));
  pairs[1]->click();
  QApplication::processEvents();
  EXPECT_EQ(view->selected_pair, 0u);
  EXPECT_EQ(find<ElidedLabel>("summary")->text(), "a1.wav ↔ b.wav: lag -7.5000 s, 10 of 12 windows agree");

  // A manual offset: the reset button, which records one undo step and goes away.
  view->mode = ViewMode::Synced;
  view->session()->manual_offsets[2] = 30.0;
  emit view->changed();
  ASSERT_TRUE(find("reset"));
  EXPECT_TRUE(find<ElidedLabel>("placement")->text().endsWith(" · moved by hand"));
  find("reset")->click();
  QApplication::processEvents();
  EXPECT_FALSE(view->session()->manual_offsets[2]);
  EXPECT_EQ(view->session()->undo_stack.size(), 1u);
  EXPECT_FALSE(find("reset"));
  EXPECT_TRUE(find("undo")->isEnabled());
  find("back")->click();
  QApplication::processEvents();
  EXPECT_FALSE(view->selected);
  EXPECT_EQ(root->findChildren<ClickRow*>("file").size(), 4);
}

// Analyze that analysed nothing placed nothing: the view, the toolbar and any earlier
// result stay as they were, and the run's warnings say why.
TEST_F(Window, RunThatAnalysedNothingLeavesTheViewAndActionsAsTheyWere) {
  make(true);
  next_outcomes.push_back(nothing_analysed());
  find("analyze")->click();
  finish();
  EXPECT_EQ(view->status().kind, Status::Kind::Error);
  EXPECT_EQ(view->mode, ViewMode::Original);
  EXPECT_EQ(find("mode-original")->style_kind(), ButtonStyle::Emphasised);
  EXPECT_FALSE(find("mode-synced")->isEnabled());
  EXPECT_FALSE(find<DropDownButton>("write")->isEnabled());
  EXPECT_FALSE(find("play")->isEnabled());
  EXPECT_TRUE(find("analyze")->isEnabled());
  EXPECT_EQ(root->findChildren<QWidget*>("warning").size(), 8);

  // After a run that placed the files, one that analyses nothing keeps its result.
  find("analyze")->click();
  finish();
  ASSERT_EQ(view->mode, ViewMode::Synced);
  const auto earlier = view->session()->result;
  const auto spans = root->timeline()->snapshot()->clips;
  next_outcomes.push_back(nothing_analysed());
  find("analyze")->click();
  finish();
  EXPECT_EQ(view->status().kind, Status::Kind::Error);
  EXPECT_EQ(view->session()->result, earlier);
  EXPECT_EQ(view->mode, ViewMode::Synced);
  EXPECT_TRUE(find<DropDownButton>("write")->isEnabled());
  EXPECT_TRUE(find("play")->isEnabled());
  ASSERT_EQ(root->timeline()->snapshot()->clips.size(), spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(root->timeline()->snapshot()->clips[i].start, spans[i].start);
}

// After a run that placed files, one that places none: the timeline and the export
// keep the earlier placements, but the inspector shows the latest run alone, every
// file not placed and that run's warnings, never the earlier run's placements or
// warnings beside them; a selected file's details do not come back from the earlier run.
TEST_F(Window, AfterARunThatPlacedNothingTheInspectorShowsThatRunAlone) {
  make(true, true);
  const auto spans = root->timeline()->snapshot()->clips;
  root->findChildren<ClickRow*>("file").at(2)->click();
  QApplication::processEvents();
  ASSERT_NE(root->findChild<ElidedLabel*>("placement"), nullptr);

  JobOutput out = fakes::outcome(4, 0);
  out.result.pairs.clear();
  out.set.analyses[2].reset();
  out.set.unread.assign(4, "");
  out.set.errors.assign(4, "");
  out.set.unread[2] = "b.wav: not a media file the program can read (the file may be damaged or incomplete)";
  out.set.errors[2] = "decode: /media/b.wav: Invalid data found when processing input";
  out.set.warnings = {out.set.unread[2]};
  out.result.warnings = {"a1.wav: no match with other tracks, left in place"};
  next_outcomes.push_back(std::move(out));
  find("analyze")->click();
  finish();
  ASSERT_EQ(view->status().kind, Status::Kind::Error);

  EXPECT_EQ(root->findChild<ElidedLabel*>("placement"), nullptr);
  const auto rows = root->findChildren<ClickRow*>("file");
  ASSERT_EQ(rows.size(), 4);
  for (ClickRow* row : rows) {
    QStringList cells;
    for (ElidedLabel* cell : row->findChildren<ElidedLabel*>()) cells << cell->text();
    EXPECT_EQ(cells.mid(2), (QStringList{"not placed", "", ""})) << cells.join(" | ").toStdString();
  }
  EXPECT_TRUE(rows.at(2)->toolTip().startsWith("b.wav: not a media file")) << rows.at(2)->toolTip().toStdString();
  QStringList shown;
  for (QWidget* line : root->findChildren<QWidget*>("warning")) {
    for (QLabel* label : line->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) shown << label->text();
    }
  }
  EXPECT_EQ(shown, (QStringList{"The latest analysis placed no file: the Synced view and the export keep the "
                                "placements of the analysis before it.",
                                "b.wav: not a media file the program can read (the file may be damaged or incomplete)",
                                "a1.wav: no match with other tracks, left in place"}));
  // The earlier placements are still those shown on the timeline and exported.
  ASSERT_EQ(root->timeline()->snapshot()->clips.size(), spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(root->timeline()->snapshot()->clips[i].start, spans[i].start);
  EXPECT_TRUE(find<DropDownButton>("write")->isEnabled());
}

// A project whose clips all use one missing file lists that line once, with the
// number of clips it concerns, beside the lines that came once.
TEST_F(Window, RepeatedWarningsAreListedOnceWithTheirCount) {
  std::vector<std::string> issues(174, "/media/input.mov: missing file");
  issues.insert(issues.begin() + 3, "/media/other.mov: missing file");
  issues.emplace_back("/media/other.mov: missing file");
  issues.emplace_back("2 clip(s) without a usable media reference were left out");
  projects.by_path["/shows/Gig.otio"] = testing::four_track_project(issues);
  make(true);
  QStringList shown;
  for (QWidget* line : root->findChildren<QWidget*>("warning")) {
    for (QLabel* label : line->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) shown << label->text();
    }
  }
  EXPECT_EQ(shown, (QStringList{"/media/input.mov: missing file (174 clips)", "/media/other.mov: missing file (2 clips)",
                                "2 clip(s) without a usable media reference were left out"}));
  QStringList titles;
  for (ElidedLabel* section : root->findChildren<ElidedLabel*>("section")) titles << section->text();
  EXPECT_TRUE(titles.contains("WARNINGS (3)")) << titles.join(", ").toStdString();
}

// The open dialog answering with `path`, as the Open… button leads to it.
void open_through_dialog(Button* open, fakes::Dialogs& dialogs, const std::filesystem::path& path) {
  open->click();
  ASSERT_FALSE(dialogs.open_answers.empty());
  dialogs.open_answers.back()(path);
  QApplication::processEvents();
}

// A project file of no bytes, in any format, says so with its path; the project open
// before stays open.
TEST_F(Window, EmptyProjectFilesSayTheFileIsEmpty) {
  real_files = true;
  make(false);
  const testkit::TempDir dir("empty-projects");
  const auto kept = dir.write("Kept.rpp", "<REAPER_PROJECT 0.1\n>\n");
  open_through_dialog(find("open"), *dialogs, kept);
  ASSERT_EQ(find<ElidedLabel>("title")->text(), "Kept.rpp");
  struct Case {
    std::filesystem::path open;
    std::filesystem::path named;  // the document the message names
  };
  std::vector<Case> cases;
  for (const char* name : {"Set.als", "Cut.xml", "Cut.fcpxml", "Timeline.otio", "Mix.rpp", "LOUD.RPP"}) {
    const auto path = dir.write(name, "");
    cases.push_back({path, path});
  }
  const auto inside = dir.write("Show.fcpxmld/Info.fcpxml", "");
  cases.push_back({dir.path() / "Show.fcpxmld", inside});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open.string());
    open_through_dialog(find("open"), *dialogs, c.open);
    EXPECT_EQ(view->status(), Status::error(c.named.string() + ": the file is empty"));
    EXPECT_EQ(find<ElidedLabel>("message")->text(), QString::fromStdString(c.named.string() + ": the file is empty"));
    EXPECT_EQ(find<ElidedLabel>("title")->text(), "Kept.rpp");
  }
}

// In a window about 1000 px wide the file names stay whole: the track, status, offset
// and masked columns give way to the width of their texts first. Where there is room
// every column has its full width.
TEST_F(Window, FileNamesGiveWayLastInANarrowWindow) {
  std::vector<project::ClipSpan> clips;
  const std::vector<std::string> names = {"room_recorder.wav", "CAMA_0001_interview.mp4", "lavalier_guest_2.wav",
                                          "phone memo.mp3"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    clips.push_back({"clip", "/media/" + names[i], i, 10.0 * static_cast<double>(i), 0.0, 60.0});
  }
  projects.add("/shows/Gig.otio", clips, {},
               {{"Room recorder", false}, {"Camera A (wide)", true}, {"Guest", false}, {"Phone", false}});
  make(true, true);
  ASSERT_EQ(view->mode, ViewMode::Synced);
  for (const int width : {1400, 1000}) {
    SCOPED_TRACE(width);
    root->resize(width, 800);
    QApplication::processEvents();
    const auto rows = root->findChildren<ClickRow*>("file");
    ASSERT_EQ(rows.size(), 4);
    for (ClickRow* row : rows) {
      auto* name = row->findChild<ElidedLabel*>("file-name");
      ASSERT_NE(name, nullptr);
      EXPECT_GE(name->width(), name->fontMetrics().horizontalAdvance(name->text())) << name->text().toStdString();
      if (width == 1400) {
        std::vector<int> widths;
        for (ElidedLabel* cell : row->findChildren<ElidedLabel*>()) {
          if (cell != name) widths.push_back(cell->width());
        }
        EXPECT_EQ(widths, (std::vector<int>{150, 110, 90, 90}));
      }
    }
  }
}

// A file that is no Live Set, opened as one, says so with its path; the project open
// before stays open.
TEST_F(Window, AFileThatIsNoLiveSetSaysSo) {
  real_files = true;
  make(false);
  const testkit::TempDir dir("junk-set");
  open_through_dialog(find("open"), *dialogs, dir.write("Kept.rpp", "<REAPER_PROJECT 0.1\n>\n"));
  const auto junk = dir.write("junk.als", "JUNK\n");
  open_through_dialog(find("open"), *dialogs, junk);
  EXPECT_EQ(view->status(), Status::error(junk.string() + ": not a Live Set, or a damaged one (io: not a gzip file)"));
  EXPECT_EQ(find<ElidedLabel>("title")->text(), "Kept.rpp");
}

// A project opened through Open… says what it holds in words that count right, and one
// with no clip to sync says so and why instead of "0 tracks, 0 files": an FCPXML
// timeline of a multicam clip alone, whose clips are not read.
TEST_F(Window, OpenedProjectSaysWhatItHoldsOrWhyThereIsNothingToSync) {
  real_files = true;
  make(false);
  const testkit::TempDir dir("opened-status");
  testkit::write_wav(dir.path() / "room.wav", std::vector<float>(8000, 0.0f));
  const auto one = dir.write("One.rpp", "<REAPER_PROJECT 0.1\n  <TRACK\n    <ITEM\n      POSITION 0\n      LENGTH 1\n"
                                        "      <SOURCE WAVE\n        FILE \"room.wav\"\n      >\n    >\n  >\n>\n");
  const auto multicam = dir.write(
      "Interview.fcpxml",
      "<fcpxml version=\"1.10\"><resources><format id=\"r1\" frameDuration=\"1/25s\"/>"
      "<asset id=\"r2\" hasAudio=\"1\" src=\"file:///media/angle.wav\"/><media id=\"r3\"><multicam><mc-angle "
      "angleID=\"a\"><asset-clip ref=\"r2\" offset=\"0s\" duration=\"10s\"/></mc-angle></multicam></media></resources>"
      "<library><event><project name=\"Interview\"><sequence format=\"r1\"><spine><mc-clip ref=\"r3\" offset=\"0s\" "
      "duration=\"10s\"/></spine></sequence></project></event></library></fcpxml>");
  const auto empty = dir.write("Empty.rpp", "<REAPER_PROJECT 0.1\n>\n");
  namespace ls = testkit::live_set;
  const std::string slot = ls::session_slot(ls::clip_xml(ls::ClipXml{}));
  const auto session = dir.write("Jam.als", testkit::gzip(ls::set_xml(ls::track_xml("1", "Mics", "", slot + slot))));
  const char* session_why =
      "Nothing to sync: all 2 audio clips of the set are in Session View, and only clips in the Arrangement are "
      "synced: move them into the Arrangement in Live and save the set.";
  struct Case {
    std::filesystem::path project;
    const char* status;
    const char* subtitle_end;
  };
  const Case cases[] = {
      {session, session_why, " · 0 tracks · 0 files"},
      {one, "1 track, 1 file. Press Analyze.", " · 1 track · 1 file"},
      // The copy keeps the multicam clip, but the timeline draws no row for a storyline
      // that holds nothing to sync.
      {multicam, "Nothing to sync: 1 multicam/compound clip(s) were skipped (break them apart first).",
       " · 0 tracks · 0 files"},
      {empty, "Nothing to sync: the project has no clips with media files.", " · 0 tracks · 0 files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project.string());
    open_through_dialog(find("open"), *dialogs, c.project);
    ASSERT_TRUE(view->session()) << view->status().text;
    EXPECT_EQ(view->session()->project->path(), c.project);
    EXPECT_EQ(find<ElidedLabel>("message")->text().toStdString(), c.status);
    EXPECT_TRUE(find<ElidedLabel>("subtitle")->text().endsWith(QString::fromUtf8(c.subtitle_end)))
        << find<ElidedLabel>("subtitle")->text().toStdString();
  }
  // Analyze says the same why, not that the project has no clips.
  open_through_dialog(find("open"), *dialogs, session);
  find("analyze")->click();
  finish();
  EXPECT_EQ(view->status(), Status::error(session_why));
}

// A Reaper, FCPXML or XMEML project can be exported to its own format two ways: as a
// synced copy of itself, or as a new project of that format. The two menu entries say
// which is which, and the save dialog each opens lists its own format's files.
TEST_F(Window, ExportEntriesOfTheOwnFormatSayWhatEachWrites) {
  real_files = true;
  make(false);
  const testkit::TempDir dir("export-entries");
  const auto rpp = dir.write("Live Show.RPP", "<REAPER_PROJECT 0.1\n>\n");
  dir.write("Cut.fcpxmld/Info.fcpxml",
            "<fcpxml version=\"1.10\"><library><event><project name=\"Cut\"><sequence><spine/></sequence>"
            "</project></event></library></fcpxml>");
  const auto xml = dir.write("Cut.xml",
                             "<xmeml version=\"4\"><sequence><name>Seq</name><rate><timebase>25</timebase></rate>"
                             "<media><audio/></media></sequence></xmeml>");
  struct Case {
    std::filesystem::path project;
    QStringList labels;
    std::size_t twin;  // the entry that writes a new project of the input's format
  };
  const Case cases[] = {
      {rpp,
       {"Synced copy of this project (.RPP)", "Final Cut Pro / Resolve (.fcpxml)", "Premiere Pro / FCP 7 XML (.xml)",
        "New Reaper project (.rpp)"},
       3},
      {dir.path() / "Cut.fcpxmld",
       {"Synced copy of this project (.fcpxml)", "New Final Cut Pro / Resolve project (.fcpxml)",
        "Premiere Pro / FCP 7 XML (.xml)", "Reaper project (.rpp)"},
       1},
      {xml,
       {"Synced copy of this project (.xml)", "Final Cut Pro / Resolve (.fcpxml)",
        "New Premiere Pro / FCP 7 XML project (.xml)", "Reaper project (.rpp)"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project.string());
    open_through_dialog(find("open"), *dialogs, c.project);
    ASSERT_TRUE(view->session()) << view->status().text;
    auto* write = find<DropDownButton>("write");
    EXPECT_EQ(write->entry_labels(), c.labels);
    const auto entries = write->menu_widget()->actions();
    for (const std::size_t i : {std::size_t{0}, c.twin}) {
      entries[static_cast<qsizetype>(i)]->trigger();
      QString label = c.labels[static_cast<qsizetype>(i)];
      EXPECT_EQ(QString::fromStdString(dialogs->save_filter), label.replace("(.", "(*."));
    }
  }
}

// Live keeps a tempo of 120 as the 32-bit float 119.999992; the header reads 120 BPM.
TEST_F(Window, LiveSetTempoReadsAsAPersonWritesIt) {
  real_files = true;
  make(false);
  const testkit::TempDir dir("tempo");
  const auto path = dir.write(
      "Show.als", testkit::gzip(testkit::live_set::set_xml(testkit::live_set::track_xml("1", "Room", ""), "119.999992")));
  open_through_dialog(find("open"), *dialogs, path);
  EXPECT_EQ(find<ElidedLabel>("subtitle")->text(), "Ableton Live 11.3, 120 BPM · 0 tracks · 0 files");
}

// A clip's label is as wide as its name is drawn, whatever letters it has: the
// label's background ends a few pixels past the text's ink, on screen.
TEST_F(Window, ClipLabelsEndWhereTheirTextEnds) {
  const std::vector<std::string> names = {"Kamera B \u2013 B\u00fchne.mov", "cam-a.mov", "\u00c4\u00d6\u00dc \u00e9t\u00e9 \u2014 \u00fcber.wav"};
  std::vector<project::ClipSpan> clips;
  for (std::size_t i = 0; i < names.size(); ++i) clips.push_back({names[i], "/media/" + names[i], i, 5.0, 0.0, 100.0});
  projects.by_path["/shows/Names.otio"] = std::make_shared<fakes::Project>(
      "/shows/Names.otio", std::vector<project::Track>{{"A", false}, {"B", false}, {"C", false}}, clips,
      std::vector<std::string>{}, projects.writes);
  make(false);
  view->open("/shows/Names.otio");
  QApplication::processEvents();
  TimelineWidget* canvas = root->timeline();
  const QImage image = canvas->grab().toImage();
  // Where the painter puts each label: the same snapshot on a recording canvas.
  RecordingCanvas where;
  timeline::paint({0.0f, 0.0f, static_cast<float>(canvas->width()), static_cast<float>(canvas->height())},
                  *canvas->snapshot(), where);
  const auto near = [](QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const auto text = where.texts(name);
    ASSERT_EQ(text.size(), 1u);
    const int px = static_cast<int>(std::lround(text[0].rect.x - 5.0f));
    const int py = static_cast<int>(std::lround(text[0].rect.y - 1.5f));
    const QRgb background = image.pixel(px + 2, py + 8);
    // The background's end on a row below the letters (none of these names descends).
    int end = px + 2;
    while (end < image.width() && near(image.pixel(end, py + 14), background, 8)) ++end;
    int ink = px;
    for (int y = py + 1; y < py + 15; ++y) {
      for (int x = px + 3; x < std::min(end + 20, image.width()); ++x) {
        if (!near(image.pixel(x, y), background, 40)) ink = std::max(ink, x + 1);
      }
    }
    ASSERT_GT(ink, px + 20);
    // 5 px of padding, less the last letter's side bearing and the corner's edge.
    EXPECT_GE(end - ink, 2);
    EXPECT_LE(end - ink, 7);
  }
}

// A status too long for the bar is cut off there; its tooltip holds all of it.
TEST_F(Window, StatusLineShowsItsWholeTextAsTooltip) {
  make(true);
  const std::string path = "/shows/" + std::string(400, 'x') + ".otio";
  view->open(path);
  auto* message = find<ElidedLabel>("message");
  const QString text = QString::fromStdString(path + ": cannot read the file");
  EXPECT_EQ(message->text(), text);
  EXPECT_EQ(message->toolTip(), text);
  EXPECT_GT(message->fontMetrics().horizontalAdvance(text), message->width());
}

// An event with 40 devices in the program's window: the rows scroll under the fixed
// ruler with the scroll bar beside them, with shift and the wheel over the track names,
// and every row can be muted, soloed, dragged and reset once it is in sight.
TEST_F(Window, FortyRowsScrollUnderTheFixedRuler) {
  std::vector<project::Track> tracks;
  std::vector<project::ClipSpan> clips;
  for (std::size_t i = 0; i < 40; ++i) {
    tracks.push_back({"Device " + std::to_string(i), false});
    clips.push_back({"take", "/media/device" + std::to_string(i) + ".wav", i, 0.0, 0.0, 60.0});
  }
  projects.add("/shows/Forty.otio", clips, {}, tracks);
  make(false);
  root.reset();  // the window below holds the layout, as in the program
  MainWindow window(QStringLiteral("Vandrelume"), action_router(*view));
  window.set_content(layout::main_layout(*view));
  window.show();
  QApplication::processEvents();
  view->open("/shows/Forty.otio");
  view->analyze();
  finish();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  auto* canvas = window.findChild<TimelineWidget*>();
  auto* bar = window.findChild<QScrollBar*>(QStringLiteral("timeline-rows"));
  ASSERT_NE(canvas, nullptr);
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(bar->isVisible());
  const int rows_height = 28 + 40 * 76;
  EXPECT_EQ(bar->maximum(), rows_height - canvas->height());
  EXPECT_EQ(bar->geometry().top(), 28);  // beside the rows, below the ruler
  EXPECT_EQ(bar->geometry().right(), canvas->width() - 1);

  // To the last row with the bar, as dragging its handle does.
  bar->setValue(bar->maximum());
  QApplication::processEvents();
  const int top = 28 + 39 * 76 - bar->value();  // row 39, at the canvas's bottom
  EXPECT_EQ(top + 76, canvas->height());
  QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(20, top + 50));
  QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(45, top + 50));
  EXPECT_EQ(view->muted, (std::set<std::size_t>{39}));
  EXPECT_EQ(view->soloed, (std::set<std::size_t>{39}));
  const auto spans = view->session()->clip_spans(true);
  const int x = 190 + static_cast<int>(std::lround((spans[39].first + 10.0 - view->scroll) * view->zoom));
  const int y = top + 40;
  QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(x, y));
  QTest::mouseMove(canvas, QPoint(x + 40, y));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(x + 40, y));
  ASSERT_TRUE(view->session()->manual_offsets[39]);
  EXPECT_EQ(view->session()->undo_stack.size(), 1u);
  EXPECT_TRUE(root_snapshot(window).clips[39].moved);
  QTest::mouseDClick(canvas, Qt::LeftButton, {}, QPoint(x + 40, y));
  EXPECT_FALSE(view->session()->manual_offsets[39]);

  // The wheel: over the track names it scrolls the rows (a notch of 3 lines of
  // 16 px), over the lanes time, and with shift the rows again.
  const int notch = QApplication::wheelScrollLines() * 16;
  auto turn = [&](QPoint at, int angle, Qt::KeyboardModifiers modifiers) {
    QWheelEvent event(at, canvas->mapToGlobal(at), QPoint(), QPoint(0, angle), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &event);
    QApplication::processEvents();
  };
  const double scroll = view->scroll;
  turn({100, 300}, 120, Qt::NoModifier);
  EXPECT_EQ(bar->value(), bar->maximum() - notch);
  EXPECT_EQ(view->scroll, scroll);
  turn({600, 300}, 120, Qt::NoModifier);
  EXPECT_EQ(bar->value(), bar->maximum() - notch);
  EXPECT_NE(view->scroll, scroll);
  turn({600, 300}, -120, Qt::ShiftModifier);
  EXPECT_EQ(bar->value(), bar->maximum());

  // A taller window shows more rows and leaves less to scroll.
  window.resize(1900, 1060);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(bar->maximum(), rows_height - canvas->height());
  EXPECT_EQ(bar->value(), bar->maximum());

  // A project dropped on the window opens with its rows from the top: three rows fit.
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/shows/Gig.otio"))});
  auto* layout = window.findChild<MainLayout*>(QStringLiteral("root"));
  QDragEnterEvent enter(QPoint(300, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(layout, &enter);  // Qt hands the drop to the widget that took the drag
  QDropEvent drop(QPointF(300, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(layout, &drop);
  QApplication::processEvents();
  EXPECT_EQ(view->session()->file_name(), "Gig.otio");
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(root_snapshot(window).row_offset, 0.0f);
}

// The keys the window names are the ones its shortcuts take, in the platform's own
// names: Ctrl on Linux and Windows, Command (⌘) on macOS.
TEST_F(Window, KeysAreNamedAsThePlatformNamesThem) {
  make(true, true);
  MainWindow window(QStringLiteral("Vandrelume"), action_router(*view));
#ifdef Q_OS_MACOS
  const QString undo = QStringLiteral("⌘Z");
  const QString redo = QStringLiteral("⇧⌘Z");
  const QString zoom = QStringLiteral("⌘-scroll zoom");
#else
  const QString undo = QStringLiteral("Ctrl+Z");
  const QString redo = QStringLiteral("Ctrl+Shift+Z");
  const QString zoom = QStringLiteral("Ctrl+scroll zoom");
#endif
  EXPECT_EQ(window.action(Action::Undo)->shortcut().toString(QKeySequence::NativeText), undo);
  EXPECT_EQ(window.action(Action::Redo)->shortcut().toString(QKeySequence::NativeText), redo);
  EXPECT_EQ(find("undo")->toolTip(), QStringLiteral("Undo move (%1)").arg(undo));
  EXPECT_EQ(find("redo")->toolTip(), QStringLiteral("Redo move (%1)").arg(redo));
  EXPECT_EQ(find<ElidedLabel>("hint")->text(),
            QStringLiteral("Space play · click ruler to seek · drag a clip to nudge · double-click to reset · "
                           "%1 undo · %2")
                .arg(undo, zoom));
#ifndef Q_OS_MACOS
  for (const QString& text : {find("undo")->toolTip(), find("redo")->toolTip(), find<ElidedLabel>("hint")->text()}) {
    EXPECT_FALSE(text.contains(QStringLiteral("⌘")) || text.contains(QStringLiteral("⇧"))) << text.toStdString();
  }
#endif
}

// While the Resolve mode's analysis runs two buttons read "Cancel"; each says what it
// ends, and each does only that.
TEST_F(Window, ResolveModeCancelButtonsSayWhatTheyDo) {
  make(true, false, "/out/result.otio");
  int quits = 0;
  QObject::connect(view.get(), &AudioSync::quit_requested, [&quits] { ++quits; });
  ASSERT_TRUE(view->busy());
  Button* stop = find("cancel");
  Button* quit = find("resolve-cancel");
  ASSERT_TRUE(stop->isVisible());
  ASSERT_TRUE(quit->isVisible());
  EXPECT_EQ(stop->text(), quit->text());
  EXPECT_EQ(stop->toolTip(), "Stop the analysis; the project stays as it was");
  EXPECT_EQ(quit->toolTip(), "Quit without writing a synced copy for DaVinci Resolve");
  stop->click();
  EXPECT_FALSE(view->busy());
  EXPECT_EQ(quits, 0);
  quit->click();
  EXPECT_EQ(quits, 1);
}

TEST_F(Window, ResolveModeToolbar) {
  make(true, true, "/out/result.otio");
  EXPECT_FALSE(find("open"));
  EXPECT_FALSE(find<DropDownButton>("write"));
  ASSERT_TRUE(find("apply"));
  EXPECT_TRUE(find("apply")->isEnabled());
  EXPECT_EQ(find("apply")->style_kind(), ButtonStyle::Emphasised);
  EXPECT_TRUE(find("resolve-cancel"));
}

TEST_F(Window, PointerOnTheCanvasDragsAndUndoes) {
  make(true, true);
  TimelineWidget* canvas = root->timeline();
  const auto spans = view->session()->clip_spans(true);
  const int x = 190 + static_cast<int>(std::lround((spans[2].first + 1.0 - view->scroll) * view->zoom));
  const int y = 28 + 76 + 30;  // row 1: b.wav
  QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(x, y));
  QTest::mouseMove(canvas, QPoint(x + 40, y));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(x + 40, y));
  ASSERT_TRUE(view->session()->manual_offsets[2]);
  EXPECT_NEAR(*view->session()->manual_offsets[2], 7.5 + 40.0 / view->zoom, 1e-9);  // float pixels
  EXPECT_EQ(view->session()->undo_stack.size(), 1u);
  EXPECT_TRUE(root->timeline()->snapshot()->clips[2].moved);
  find("undo")->click();
  EXPECT_FALSE(view->session()->manual_offsets[2]);
  EXPECT_FALSE(root->timeline()->snapshot()->clips[2].moved);
  EXPECT_TRUE(find("redo")->isEnabled());
}

}  // namespace
}  // namespace vandrelume::layout
