#include "app/main_view.hpp"

#include "app/qt_services.hpp"
#include "testkit/scenario.hpp"
#include "testkit/temp_dir.hpp"
#include "view_fakes.hpp"

#include <gtest/gtest.h>

#include <QtTest/QSignalSpy>

#include <atomic>
#include <chrono>
#include <thread>

namespace vandrelume {
namespace {

using namespace std::chrono_literals;

// Runs the test harness drives: each keeps the slot and flag it was given, and ends
// with the outcome queued for it (a failure when none is).
struct Runs {
  std::vector<std::shared_ptr<ProgressSlot>> given_slots;
  std::vector<std::shared_ptr<sync_core::CancelFlag>> flags;
  std::deque<RunOutcome> outcomes;

  RunBody body() {
    return [this](std::shared_ptr<const Sources>, std::shared_ptr<ProgressSlot> slot,
                  std::shared_ptr<sync_core::CancelFlag> flag) -> RunOutcome {
      given_slots.push_back(slot);
      flags.push_back(flag);
      if (outcomes.empty()) return std::unexpected(std::string("no outcome scripted"));
      RunOutcome o = std::move(outcomes.front());
      outcomes.pop_front();
      return o;
    };
  }
};

class MainView : public ::testing::Test {
 protected:
  MainView() {
    projects.add("/p/show.otio");
    projects.add("/p/other.otio", {{"x", "/media/x.wav", 0, 0.0, 0.0, 5.0}}, {}, {{"Solo", false}});
  }

  std::unique_ptr<AudioSync> make(std::optional<std::filesystem::path> project = std::nullopt,
                                  std::optional<std::filesystem::path> result = std::nullopt,
                                  bool audio_device = true) {
    ViewServices s;
    s.foreground = foreground;
    s.launcher = launcher;
    s.dialogs = dialogs;
    s.audio = std::make_shared<fakes::AudioHost>(audio_device);
    s.run = runs.body();
    s.open = projects.opener();
    auto view = std::make_unique<AudioSync>(std::move(s), project, std::move(result));
    QObject::connect(view.get(), &AudioSync::changed, [this] { ++notices; });
    QObject::connect(view.get(), &AudioSync::quit_requested, [this] { ++quits; });
    return view;
  }

  // Runs the i-th started run to its end and delivers its result.
  void finish_run(std::size_t i, RunOutcome outcome) {
    runs.outcomes.push_back(std::move(outcome));
    launcher->finish(i);
    foreground->run_posted();
  }

  // A view on show.otio with a finished run placing every file.
  std::unique_ptr<AudioSync> analysed(std::optional<std::filesystem::path> result = std::nullopt) {
    auto view = make("/p/show.otio", result);
    if (!view->busy()) view->analyze();
    finish_run(launcher->started.size() - 1, fakes::outcome(3, 3));
    return view;
  }

  std::shared_ptr<fakes::Foreground> foreground = std::make_shared<fakes::Foreground>();
  std::shared_ptr<fakes::Launcher> launcher = std::make_shared<fakes::Launcher>();
  std::shared_ptr<fakes::Dialogs> dialogs = std::make_shared<fakes::Dialogs>();
  fakes::Projects projects;
  Runs runs;
  int notices = 0;
  int quits = 0;
};

TEST_F(MainView, LaunchOpensAndInResolveModeAnalysesAtOnce) {
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> project;
    std::optional<std::filesystem::path> result;
    Status status;
    std::size_t runs;
  };
  const Case cases[] = {
      {"nothing", {}, {}, Status::info(std::string(kWelcome)), 0},
      {"project", "/p/show.otio", {}, Status::info("2 tracks, 3 files. Press Analyze."), 0},
      {"resolve with project", "/p/show.otio", "/out/r.otio", Status::busy(), 1},
      {"resolve, project fails", "/p/none.otio", "/out/r.otio", Status::error("/p/none.otio: cannot read the file"), 0},
      {"resolve alone", {}, "/out/r.otio", Status::info(std::string(kWelcome)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher->started.clear();
    auto view = make(c.project, c.result);
    EXPECT_EQ(view->status(), c.status);
    EXPECT_EQ(launcher->started.size(), c.runs);
    EXPECT_EQ(view->busy(), c.runs == 1);
    EXPECT_EQ(view->result_path(), c.result);
  }
}

TEST_F(MainView, OpenResetsTheViewAndAFailedOpenChangesOnlyTheStatus) {
  auto view = analysed();
  view->selected = 1;
  view->selected_pair = 0;
  view->muted = {0};
  view->soloed = {1};
  view->fit_pending = false;
  ASSERT_EQ(view->mode, ViewMode::Synced);

  view->open("/p/missing.otio");
  EXPECT_EQ(view->status(), Status::error("/p/missing.otio: cannot read the file"));
  EXPECT_EQ(view->mode, ViewMode::Synced);
  EXPECT_EQ(view->session()->file_name(), "show.otio");
  EXPECT_EQ(view->selected, 1u);
  EXPECT_EQ(view->muted, std::set<std::size_t>{0});

  const int before = notices;
  view->open("/p/other.otio");
  EXPECT_EQ(notices, before + 1);
  EXPECT_EQ(view->status(), Status::info("1 track, 1 file. Press Analyze."));
  EXPECT_EQ(view->session()->file_name(), "other.otio");
  EXPECT_EQ(view->mode, ViewMode::Original);
  EXPECT_TRUE(view->fit_pending);
  EXPECT_FALSE(view->selected);
  EXPECT_FALSE(view->selected_pair);
  EXPECT_TRUE(view->muted.empty());
  EXPECT_TRUE(view->soloed.empty());
}

TEST_F(MainView, AnalyzeRefusesProjectsWithMissingOrOutsideMedia) {
  projects.add("/p/missing.als", fakes::three_clips(),
               {"a.wav: missing file", "Missing file b (capital: not counted)", "b.wav: missing file",
                "c.wav: outside Samples", "d.wav: missing file; missing file again"});
  projects.add("/p/outside.als", fakes::three_clips(), {"c.wav: outside Samples"});
  struct Case {
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"/p/missing.als",
       "3 clip(s) reference missing media (see Warnings). Relink them and reopen the project."},
      {"/p/outside.als", "Some clips reference files outside Samples/. Use File > Collect All and Save in Live."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto view = make(c.path);
    const int before = notices;
    view->analyze();
    EXPECT_EQ(view->status(), Status::error(c.message));
    EXPECT_EQ(notices, before + 1);
    EXPECT_FALSE(view->busy());
    EXPECT_TRUE(launcher->started.empty());
  }

  auto empty = make();
  const int before = notices;
  empty->analyze();
  EXPECT_EQ(empty->status(), Status::info(std::string(kWelcome)));
  EXPECT_EQ(notices, before);
  EXPECT_TRUE(launcher->started.empty());
}

TEST_F(MainView, FinishedRunShowsPlacedCountAndTheSyncedView) {
  projects.add("/p/five.otio",
               {{"a", "/m/a.wav", 0, 0, 0, 5},
                {"b", "/m/b.wav", 1, 0, 0, 5},
                {"c", "/m/c.wav", 0, 9, 0, 5},
                {"d", "/m/d.wav", 1, 9, 0, 5},
                {"e", "/m/e.wav", 1, 20, 0, 5}});
  for (const bool resolve : {false, true}) {
    SCOPED_TRACE(resolve);
    launcher->started.clear();
    auto view = make("/p/five.otio", resolve ? std::optional<std::filesystem::path>("/o/r.otio") : std::nullopt);
    if (!resolve) view->analyze();
    ASSERT_EQ(launcher->started.size(), 1u);
    EXPECT_EQ(view->status(), Status::busy());
    view->fit_pending = false;
    finish_run(0, fakes::outcome(5, 4));
    EXPECT_EQ(view->status(),
              Status::info(resolve ? "Placed 4 of 5 files. Press Space to listen, then Apply."
                                   : "Placed 4 of 5 files. Press Space to listen, then Export."));
    EXPECT_EQ(view->mode, ViewMode::Synced);
    EXPECT_TRUE(view->fit_pending);
    EXPECT_FALSE(view->busy());
    EXPECT_TRUE(view->session()->result);
  }
}

// A run in which no file could be analysed is no success: the status says why,
// whether the files went missing after the open or none of them decodes.
TEST_F(MainView, RunThatAnalysedNothingSaysWhy) {
  testkit::TempDir dir("vandrelume-nothing");
  const auto here = dir.write("here.wav", "not audio");
  const auto also = dir.write("also.wav", "not audio");
  struct Case {
    std::vector<std::filesystem::path> media;
    const char* status;
  };
  const Case cases[] = {
      {{"/m/gone1.wav", "/m/gone2.wav"}, "Nothing could be analyzed: 2 of 2 files are missing (see Warnings)."},
      {{here, also}, "Nothing could be analyzed: none of the 2 files could be decoded (see Warnings)."},
      {{here, "/m/gone.wav"},
       "Nothing could be analyzed: 1 of 2 files is missing and the other could not be decoded (see Warnings)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<project::ClipSpan> clips;
    for (std::size_t i = 0; i < c.media.size(); ++i) clips.push_back({"clip", c.media[i], i, 0.0, 0.0, 5.0});
    projects.add("/p/gone.otio", clips, {}, {{"A", false}, {"B", false}});
    launcher->started.clear();
    auto view = make("/p/gone.otio");
    view->analyze();
    JobOutput out = fakes::outcome(2, 0);
    for (auto& a : out.set.analyses) a.reset();
    finish_run(0, std::move(out));
    EXPECT_EQ(view->status(), Status::error(c.status));
    EXPECT_FALSE(view->session()->result);
    EXPECT_EQ(view->mode, ViewMode::Original);
  }
  // A project without a clip that names a media file: its issue says why, as at open.
  projects.add("/p/empty.otio", {}, {"2 clip(s) without a usable media reference were left out"});
  launcher->started.clear();
  auto view = make("/p/empty.otio");
  view->analyze();
  finish_run(0, fakes::outcome(0, 0));
  EXPECT_EQ(view->status(), Status::error("Nothing to sync: 2 clip(s) without a usable media reference were left out."));
}

// A run that read the files but placed none of them is no success either: the status
// says why, the view stays as the user had it and an earlier result stays the one
// shown and exported.
TEST_F(MainView, RunThatPlacedNothingSaysWhyAndKeepsTheView) {
  struct Case {
    std::vector<std::size_t> tracks;  // per file
    std::vector<bool> read;           // per file
    const char* status;
  };
  const Case cases[] = {
      {{0}, {true}, "No file could be placed: the project has one file only, so there is nothing to sync it with."},
      {{1, 1, 1},
       {true, true, true},
       "No file could be placed: all 3 files are on one track, and files are synced only with other tracks' files "
       "(see Warnings)."},
      {{0, 1}, {true, true},
       "No file could be placed: no overlap of sound was found between the files of different tracks (see Warnings)."},
      {{0, 0, 1},
       {true, true, false},
       "No file could be placed: the files that could be read are all on one track (see Warnings)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<project::ClipSpan> clips;
    for (std::size_t i = 0; i < c.tracks.size(); ++i) {
      const double start = 10.0 * static_cast<double>(i);
      clips.push_back({"clip", "/m/f" + std::to_string(i) + ".wav", c.tracks[i], start, 0.0, 5.0});
    }
    projects.add("/p/alone.otio", clips, {}, {{"A", false}, {"B", false}});
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(earlier ? "after a run that placed" : "first run");
      launcher->started.clear();
      auto view = make("/p/alone.otio");
      std::shared_ptr<const sync_core::SyncResult> kept;
      if (earlier) {
        view->analyze();
        finish_run(0, fakes::outcome(c.tracks.size(), c.tracks.size(), 5.0, 0));
        ASSERT_TRUE(view->session()->result);
        kept = view->session()->result;
        view->mode = ViewMode::Original;
      }
      view->analyze();
      JobOutput out = fakes::outcome(c.tracks.size(), 0, 5.0, 0);
      out.result.pairs.clear();
      for (std::size_t i = 0; i < c.read.size(); ++i) {
        if (!c.read[i]) out.set.analyses[i].reset();
      }
      out.result.warnings.push_back("f0.wav: no match with other tracks, left in place");
      view->fit_pending = false;
      finish_run(launcher->started.size() - 1, std::move(out));
      EXPECT_EQ(view->status(), Status::error(c.status));
      EXPECT_EQ(view->mode, ViewMode::Original);
      EXPECT_FALSE(view->fit_pending);
      EXPECT_EQ(view->session()->result, kept);
      const auto warnings = view->session()->warnings();
      EXPECT_NE(std::ranges::find(warnings, "f0.wav: no match with other tracks, left in place"), warnings.end());
    }
  }
}

TEST_F(MainView, FailedRunKeepsThePreviousResultAndMode) {
  auto view = analysed();
  const auto previous = view->session()->result;
  view->mode = ViewMode::Original;
  view->analyze();
  finish_run(1, std::unexpected(std::string("io: disk gone")));
  EXPECT_EQ(view->status(), Status::error("io: disk gone"));
  EXPECT_EQ(view->session()->result, previous);
  EXPECT_EQ(view->mode, ViewMode::Original);
}

TEST_F(MainView, NewRunClearsManualOffsetsAndTheirHistory) {
  auto view = analysed();
  view->session()->edit([](Offsets& o) { o[0] = 4.0; });
  view->session()->edit([](Offsets& o) { o[1] = 2.0; });
  view->undo();
  ASSERT_FALSE(view->session()->redo_stack.empty());
  view->analyze();
  finish_run(1, fakes::outcome(3, 3));
  EXPECT_EQ(view->session()->manual_offsets, Offsets(3));
  EXPECT_TRUE(view->session()->undo_stack.empty());
  EXPECT_TRUE(view->session()->redo_stack.empty());
}

TEST_F(MainView, CancelStopsTheRunAndItsResultNeverArrives) {
  auto view = make("/p/show.otio");
  view->analyze();
  view->cancel_run();
  EXPECT_EQ(view->status(), Status::info("Cancelled."));
  EXPECT_FALSE(view->busy());
  finish_run(0, std::unexpected(std::string("cancelled")));
  ASSERT_EQ(runs.flags.size(), 1u);
  EXPECT_TRUE(runs.flags[0]->load());
  EXPECT_EQ(view->status(), Status::info("Cancelled."));
  EXPECT_FALSE(view->session()->result);
}

TEST_F(MainView, OpenDuringARunStopsItAndShowsTheOpensOutcome) {
  for (const char* path : {"/p/other.otio", "/p/nowhere.otio"}) {
    SCOPED_TRACE(path);
    launcher->started.clear();
    runs.flags.clear();
    auto view = make("/p/show.otio");
    view->analyze();
    view->open(path);
    EXPECT_FALSE(view->busy());
    const Status after_open = view->status();
    finish_run(0, fakes::outcome(3, 3));
    EXPECT_TRUE(runs.flags[0]->load());
    EXPECT_EQ(view->status(), after_open);
    EXPECT_NE(view->status().text, "cancelled");
    EXPECT_FALSE(view->session()->result);
  }
}

// A message over the busy status (a preview that could not start) leaves the run in
// charge: still busy, no second run beside it, and Cancel still stops it.
TEST_F(MainView, BusyComesFromTheRunNotTheStatusLine) {
  // A result first, so Space can play it during the next run.
  auto silent = make("/p/show.otio", std::nullopt, /*audio_device=*/false);
  silent->analyze();
  finish_run(launcher->started.size() - 1, fakes::outcome(3, 3));
  silent->analyze();
  const std::size_t started = launcher->started.size();
  ASSERT_TRUE(silent->busy());

  silent->handle(Action::TogglePlay);
  EXPECT_EQ(silent->status(), Status::error("No audio output device found."));
  EXPECT_TRUE(silent->busy());
  EXPECT_FALSE(silent->can_play());
  EXPECT_FALSE(silent->offsets_editable());

  silent->analyze();
  EXPECT_EQ(launcher->started.size(), started);
  EXPECT_EQ(silent->status(), Status::error("No audio output device found."));

  silent->cancel_run();
  EXPECT_EQ(silent->status(), Status::info("Cancelled."));
  EXPECT_FALSE(silent->busy());
  EXPECT_TRUE(silent->offsets_editable());
}

TEST_F(MainView, EachRunHasItsOwnProgressSlotAndFlag) {
  auto view = make("/p/show.otio");
  view->analyze();
  launcher->finish(0);  // the body records its slot; the result waits in the queue
  const auto first_slot = runs.given_slots.at(0);
  EXPECT_EQ(first_slot, view->progress());
  view->cancel_run();

  view->analyze();
  runs.outcomes.push_back(fakes::outcome(3, 3));
  EXPECT_NE(view->progress(), first_slot);
  first_slot->store(sync_core::Progress::matching(7, 9));  // the abandoned run reports late
  EXPECT_FALSE(view->progress()->load());

  launcher->finish(1);
  EXPECT_NE(runs.flags.at(1), runs.flags.at(0));
  EXPECT_TRUE(runs.flags.at(0)->load());
  EXPECT_FALSE(runs.flags.at(1)->load());
  foreground->run_posted();  // the first run's failure is dropped, the second's result lands
  EXPECT_EQ(view->status(), Status::info("Placed 3 of 3 files. Press Space to listen, then Export."));
}

TEST_F(MainView, RepaintLoopRunsEvery100MsWhileTheRunGoesOn) {
  auto view = make("/p/show.otio");
  view->analyze();
  ASSERT_EQ(foreground->pending_delays(), std::vector{100ms});
  int before = notices;
  EXPECT_EQ(foreground->fire_timers(), 1);
  EXPECT_EQ(notices, before + 1);
  EXPECT_EQ(foreground->pending_delays(), std::vector{100ms});

  finish_run(0, fakes::outcome(3, 3));
  before = notices;
  foreground->fire_timers();
  EXPECT_EQ(notices, before);
  EXPECT_TRUE(foreground->pending_delays().empty());
}

TEST_F(MainView, TasksDoNothingOnceTheViewIsGone) {
  auto view = analysed();
  view->analyze();          // a run with its repaint loop
  view->prompt_open();      // an open dialog waiting
  view->write(project::Target::Same);  // a save dialog waiting
  ASSERT_TRUE(view->player().play());
  view->handle(Action::TogglePlay);  // pause
  view->handle(Action::TogglePlay);  // play, with the playhead ticker
  runs.outcomes.push_back(fakes::outcome(3, 3));
  launcher->finish(1);
  view.reset();
  EXPECT_EQ(foreground->run_posted(), 1);  // the run's completion: dropped
  foreground->fire_timers();
  EXPECT_TRUE(foreground->pending_delays().empty());
  dialogs->open_answers.at(0)(std::filesystem::path("/p/other.otio"));
  dialogs->save_answers.at(0)(std::filesystem::path("/tmp/x.otio"));
  EXPECT_TRUE(projects.writes->paths.empty());
}

TEST_F(MainView, UndoAndRedoStepTheOffsetsAndAreFrozenDuringARun) {
  auto view = analysed();
  int before = notices;
  view->undo();
  view->redo();
  EXPECT_EQ(notices, before);

  view->session()->edit([](Offsets& o) { o[2] = 7.5; });
  view->undo();
  EXPECT_EQ(view->session()->manual_offsets, Offsets(3));
  EXPECT_EQ(notices, before + 1);
  view->redo();
  EXPECT_EQ(view->session()->manual_offsets[2], 7.5);
  EXPECT_EQ(notices, before + 2);
  EXPECT_EQ(view->mode, ViewMode::Synced);

  view->analyze();
  before = notices;
  view->handle(Action::Undo);
  EXPECT_EQ(view->session()->manual_offsets[2], 7.5);
  EXPECT_EQ(notices, before);
}

TEST_F(MainView, OpenDialogOpensTheChosenProjectOnly) {
  auto view = make();
  view->prompt_open();
  view->prompt_open();
  ASSERT_EQ(dialogs->open_answers.size(), 2u);
  dialogs->open_answers[0](std::nullopt);
  EXPECT_EQ(view->status(), Status::info(std::string(kWelcome)));
  dialogs->open_answers[1](std::filesystem::path("/p/show.otio"));
  EXPECT_EQ(view->status(), Status::info("2 tracks, 3 files. Press Analyze."));
}

TEST_F(MainView, ExportWithoutAResultAsksToAnalyzeFirst) {
  auto view = make("/p/show.otio");
  view->write(project::Target::Same);
  EXPECT_EQ(dialogs->save_folder, "/p");
  EXPECT_EQ(dialogs->save_name, "show-sync.otio");
  dialogs->save_answers.at(0)(std::filesystem::path("/tmp/out.otio"));
  EXPECT_EQ(view->status(), Status::error("Could not write: Analyze first."));
  EXPECT_TRUE(projects.writes->paths.empty());
}

// A chosen name that ends in the target's extension, in any case, is written as it
// stands; any other gets the target's extension added.
TEST_F(MainView, ExportAddsTheTargetsExtensionUnlessTheNameEndsInIt) {
  testkit::TempDir dir("vandrelume-export");
  auto view = analysed();
  struct Case {
    const char* chosen;
    project::Target target;
    const char* written;
  };
  const Case cases[] = {
      {"cut", project::Target::Fcpxml, "cut.fcpxml"},
      {"cut.FCPXML", project::Target::Fcpxml, "cut.FCPXML"},
      {"cut.fcpxml", project::Target::Fcpxml, "cut.fcpxml"},
      {"cut.XML", project::Target::Xmeml, "cut.XML"},
      {"cut.v2", project::Target::Same, "cut.v2.otio"},
      {"cut.xml", project::Target::Same, "cut.xml.otio"},
      {"cut", project::Target::Same, "cut.otio"},
      {"cut.otio", project::Target::Same, "cut.otio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    dialogs->save_answers.clear();
    projects.writes->paths.clear();
    view->write(c.target);
    dialogs->save_answers.at(0)(dir / c.chosen);
    const std::string written = (dir / c.written).string();
    if (c.target == project::Target::Same) {
      ASSERT_EQ(projects.writes->paths.size(), 1u);
      EXPECT_EQ(projects.writes->paths[0], dir / c.written);
      EXPECT_EQ(view->status(), Status::info("Wrote " + written));
    } else {
      // The new-document writers write that path.
      EXPECT_EQ(view->status().kind, Status::Kind::Info);
      EXPECT_TRUE(view->status().text.starts_with("Wrote " + written)) << view->status().text;
      EXPECT_TRUE(std::filesystem::exists(dir / c.written));
    }
  }
}

TEST_F(MainView, ExportShowsTheNotesOrTheFailure) {
  auto view = analysed();
  projects.writes->notes = {"Kept 2 gaps.", "Trimmed 1 clip."};
  view->write(project::Target::Same);
  dialogs->save_answers.at(0)(std::filesystem::path("/tmp/v/out.otio"));
  EXPECT_EQ(view->status(), Status::info("Wrote /tmp/v/out.otio. Kept 2 gaps. Trimmed 1 clip."));

  projects.writes->fail = "/tmp/v/out.otio: permission denied";
  view->write(project::Target::Same);
  dialogs->save_answers.at(1)(std::filesystem::path("/tmp/v/out.otio"));
  EXPECT_EQ(view->status(), Status::error("Could not write: /tmp/v/out.otio: permission denied"));

  const Status shown = view->status();
  view->write(project::Target::Same);
  dialogs->save_answers.at(2)(std::nullopt);
  EXPECT_EQ(view->status(), shown);
  EXPECT_EQ(projects.writes->paths.size(), 2u);
}

// The dialog confirmed "take" only: "take.otio", made from it, is an existing file the
// user never agreed to replace.
TEST_F(MainView, ExportAsksBeforeReplacingAFileTheExtensionLandsOn) {
  testkit::TempDir dir("vandrelume-export");
  const auto existing = dir.write("take.otio", "keep me");
  auto view = analysed();

  view->write(project::Target::Same);
  dialogs->save_answers.at(0)(dir / "take");
  ASSERT_EQ(dialogs->confirm_paths, std::vector{existing});
  EXPECT_TRUE(projects.writes->paths.empty());
  dialogs->confirm_answers.at(0)(false);
  EXPECT_TRUE(projects.writes->paths.empty());

  view->write(project::Target::Same);
  dialogs->save_answers.at(1)(dir / "take");
  dialogs->confirm_answers.at(1)(true);
  EXPECT_EQ(projects.writes->paths, std::vector{existing});

  // The path the dialog itself answered with was confirmed there.
  view->write(project::Target::Same);
  dialogs->save_answers.at(2)(existing);
  EXPECT_EQ(dialogs->confirm_paths.size(), 2u);
  EXPECT_EQ(projects.writes->paths.size(), 2u);
}

TEST_F(MainView, ApplyWritesTheOwnFormatToTheResultPathAndQuits) {
  auto view = analysed(std::filesystem::path("/resolve/out"));
  projects.writes->fail = "/resolve/out: read-only";
  view->apply();
  EXPECT_EQ(view->status(), Status::error("Could not write: /resolve/out: read-only"));
  EXPECT_EQ(quits, 0);

  projects.writes->fail.reset();
  projects.writes->notes = {"a note"};
  const Status before = view->status();
  view->apply();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(view->status(), before);
  // Used as given: no extension is forced on the host's path.
  EXPECT_EQ(projects.writes->paths, (std::vector<std::filesystem::path>{"/resolve/out", "/resolve/out"}));

  auto plain = analysed();
  plain->apply();
  EXPECT_EQ(quits, 1);
}

TEST_F(MainView, ResolveCancelQuitsWithoutWriting) {
  auto view = make("/p/show.otio", std::filesystem::path("/resolve/out.otio"));
  ASSERT_TRUE(view->busy());
  view->resolve_cancel();
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(projects.writes->paths.empty());
  ASSERT_EQ(launcher->started.size(), 1u);
  launcher->finish(0);
  EXPECT_TRUE(runs.flags.at(0)->load());
}

TEST_F(MainView, PlayStartsTheTickerOnlyWhenThePreviewStarts) {
  auto before_analysis = make("/p/show.otio");
  const int n = notices;
  before_analysis->play();
  EXPECT_FALSE(before_analysis->player().is_playing());
  EXPECT_EQ(notices, n);

  auto silent = make("/p/show.otio", std::nullopt, false);
  silent->analyze();
  finish_run(launcher->started.size() - 1, fakes::outcome(3, 3));
  foreground->fire_timers();  // the finished run's repaint loop ends
  silent->play();
  EXPECT_EQ(silent->status(), Status::error("No audio output device found."));
  EXPECT_FALSE(silent->ticking());
  EXPECT_TRUE(foreground->pending_delays().empty());

  auto view = analysed();
  foreground->fire_timers();
  view->play();
  EXPECT_TRUE(view->player().is_playing());
  EXPECT_TRUE(view->ticking());
  view->play();  // one ticker only
  EXPECT_EQ(foreground->pending_delays(), std::vector{33ms});
}

TEST_F(MainView, TickerStopsHalfASecondAfterTheLastClip) {
  // One clip of 5 s, placed where it was.
  auto view = make("/p/other.otio");
  view->analyze();
  finish_run(0, fakes::outcome(1, 1));
  view->play();
  view->player().seek(5.5);
  foreground->fire_timers();
  EXPECT_TRUE(view->player().is_playing());
  EXPECT_TRUE(view->ticking());
  view->player().seek(5.51);
  foreground->fire_timers();
  EXPECT_FALSE(view->player().is_playing());
  EXPECT_FALSE(view->ticking());
  EXPECT_TRUE(foreground->pending_delays().empty());
}

TEST_F(MainView, TickerFollowsThePlayheadPastTheRightEdge) {
  struct Case {
    const char* name;
    float width;
    double scroll;
    double position;
    bool dragging;
    double expect_scroll;
  };
  const Case cases[] = {
      // x = (90 - 0) * 10 + 190 = 1090 > 1000 - 24: one tenth of the 810 px lanes.
      {"past the edge", 1000, 0.0, 90.0, false, 90.0 - 0.1 * 810 / 10},
      {"inside", 1000, 0.0, 50.0, false, 0.0},
      {"left of the lanes", 1000, 60.0, 10.0, false, 60.0},
      {"no lanes", 190, 0.0, 90.0, false, 0.0},
      {"dragging", 1000, 0.0, 90.0, true, 0.0},
  };
  auto view = analysed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view->timeline_bounds->width = c.width;
    view->zoom = 10.0;
    view->scroll = c.scroll;
    view->drag.reset();
    if (c.dragging) view->drag = DragState{DragState::Scrub{}};
    view->play();
    view->player().seek(c.position);
    foreground->fire_timers();
    EXPECT_DOUBLE_EQ(view->scroll, c.expect_scroll);
    view->handle(Action::TogglePlay);
    foreground->fire_timers();  // the ticker ends after the pause
  }
}

TEST_F(MainView, ReturnToStartKeepsPlayingFromZero) {
  auto view = analysed();
  view->play();
  view->player().seek(12.0);
  view->scroll = 8.0;
  view->handle(Action::ReturnToStart);
  EXPECT_TRUE(view->player().is_playing());
  EXPECT_EQ(view->player().position(), 0.0);
  EXPECT_EQ(view->scroll, 0.0);
}

TEST_F(MainView, AuditionSolosTheTwoTracksAndSeeksBeforeTheOverlapMiddle) {
  auto view = analysed();
  view->mode = ViewMode::Original;
  view->muted = {1};
  view->soloed = {5};
  struct Case {
    double mid;
    double seek;
  };
  // File a (a.wav) has its time zero at 0 on the original timeline.
  for (const Case c : {Case{0.4, 0.0}, Case{6.0, 5.0}}) {
    SCOPED_TRACE(c.mid);
    auto& pairs = const_cast<sync_core::SyncResult&>(*view->session()->result).pairs;
    std::get<2>(pairs[0]).mid = c.mid;
    view->audition(0);
    EXPECT_EQ(view->soloed, (std::set<std::size_t>{0, 1}));
    EXPECT_EQ(view->muted, std::set<std::size_t>{1});
    EXPECT_DOUBLE_EQ(view->player().position(), c.seek);
    EXPECT_TRUE(view->player().is_playing());
  }
  const int n = notices;
  view->audition(1);
  EXPECT_EQ(notices, n);
}

// With real threads: every way of ending the view sets the run's flag and waits for
// its thread before it returns.
TEST(MainViewThreads, EndingTheViewStopsAndJoinsItsRuns) {
  for (const char* ending : {"destroy", "resolve cancel", "open then destroy"}) {
    SCOPED_TRACE(ending);
    auto probe = std::make_shared<fakes::BlockingRuns>();
    fakes::Projects projects;
    projects.add("/p/show.otio");
    const ViewServices s = fakes::threaded_services(
        std::make_shared<fakes::Foreground>(), projects,
        [probe](std::shared_ptr<const Sources>, std::shared_ptr<ProgressSlot>,
                std::shared_ptr<sync_core::CancelFlag> flag) { return probe->wait_for_cancel(*flag); });
    auto view = std::make_unique<AudioSync>(s, std::filesystem::path("/p/show.otio"),
                                            std::filesystem::path("/r/out.otio"));
    ASSERT_TRUE(view->busy());
    if (std::string_view(ending) == "resolve cancel") {
      view->resolve_cancel();
      EXPECT_EQ(probe->ended.load(), 1);
    }
    if (std::string_view(ending) == "open then destroy") {
      view->open("/p/show.otio");
      view->analyze();
      EXPECT_TRUE(view->busy());
    }
    view.reset();
    EXPECT_EQ(probe->ended.load(), probe->started.load());
    EXPECT_EQ(projects.writes->paths.size(), 0u);
  }
}

TEST(MainViewText, StatusTextsAndExtensionRule) {
  EXPECT_EQ(placed_message(0, 0, false), "Placed 0 of 0 files. Press Space to listen, then Export.");
  EXPECT_EQ(nothing_to_sync_message({}), "Nothing to sync: the project has no clips with media files.");
  EXPECT_EQ(nothing_analysed_message(1, 0), "Nothing could be analyzed: the file could not be decoded (see Warnings).");
  EXPECT_EQ(nothing_analysed_message(1, 1), "Nothing could be analyzed: 1 of 1 file is missing (see Warnings).");
  EXPECT_EQ(nothing_analysed_message(4, 2),
            "Nothing could be analyzed: 2 of 4 files are missing and the others could not be decoded (see Warnings).");
  struct Case {
    const char* chosen;
    const char* ext;
    const char* out;
  };
  const Case cases[] = {
      {"/a/b", "xml", "/a/b.xml"},          {"/a/b.XML", "xml", "/a/b.XML"},
      {"/a/b.xml", "xml", "/a/b.xml"},      {"/a/b.tar.gz", "rpp", "/a/b.tar.gz.rpp"},
      {"/a/.hidden", "otio", "/a/.hidden.otio"}, {"/a/b.", "xml", "/a/b.xml"},
      {"/a/b.v2", "", "/a/b.v2"},           {"/a/.rpp", "rpp", "/a/.rpp.rpp"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_extension(c.chosen, c.ext), c.out) << c.chosen;
}

}  // namespace
}  // namespace vandrelume

namespace vandrelume {
namespace {

// The DaVinci Resolve mode on a generated multi-device event, with the real run on
// its own thread: the project is analysed at launch, Apply writes the synced copy to
// the host's path exactly and quits, Cancel quits and writes nothing.
TEST(MainViewEndToEnd, ResolveModeAnalysesAppliesAndCancels) {
  testkit::TempDir dir("vandrelume-resolve");
  auto scenario = testkit::generate(testkit::preset(testkit::Preset::small, 3), dir / "event");
  ASSERT_TRUE(scenario) << scenario.error();

  for (const bool apply : {true, false}) {
    SCOPED_TRACE(apply ? "apply" : "cancel");
    const auto out = dir / (apply ? "applied" : "cancelled");  // no extension: used as given
    ViewServices s;
    s.foreground = std::make_shared<QtForeground>();
    s.launcher = std::make_shared<ThreadLauncher>();
    s.dialogs = std::make_shared<fakes::Dialogs>();
    s.audio = std::make_shared<fakes::AudioHost>(false);
    AudioSync view(s, scenario->project, out);
    QSignalSpy quit(&view, &AudioSync::quit_requested);
    ASSERT_TRUE(view.busy());
    EXPECT_EQ(view.status(), Status::busy());
    if (!apply) {
      view.resolve_cancel();
      EXPECT_EQ(quit.count(), 1);
      EXPECT_FALSE(view.busy());
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    QSignalSpy changed(&view, &AudioSync::changed);
    while (view.busy()) ASSERT_TRUE(changed.wait(120000)) << "the run did not end";
    ASSERT_EQ(view.status().kind, Status::Kind::Info) << view.status().text;
    EXPECT_TRUE(view.status().text.starts_with("Placed ")) << view.status().text;
    EXPECT_TRUE(view.status().text.ends_with(" files. Press Space to listen, then Apply.")) << view.status().text;
    EXPECT_EQ(view.mode, ViewMode::Synced);
    view.apply();
    EXPECT_EQ(quit.count(), 1);
    EXPECT_TRUE(std::filesystem::is_regular_file(out));
    EXPECT_TRUE(project::open(scenario->project).has_value());  // the input is still there to open
  }
}

}  // namespace
}  // namespace vandrelume
