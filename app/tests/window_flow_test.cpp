// The whole window as a user meets it, on Qt's offscreen platform: a generated
// multi-device event is opened, analysed for real, inspected, nudged and undone, and
// exported to every target; each written copy is opened again.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <fstream>

#include <fmt/format.h>

#include "app/actions.hpp"
#include "app/layout.hpp"
#include "app/main_view.hpp"
#include "app/qt_services.hpp"
#include "app/startup.hpp"
#include "app/window.hpp"
#include "base/file.hpp"
#include "layout_widget.hpp"
#include "testkit/gzip.hpp"
#include "testkit/live_set.hpp"
#include "testkit/media.hpp"
#include "testkit/scenario.hpp"
#include "testkit/signals.hpp"
#include "testkit/temp_dir.hpp"
#include "view_fakes.hpp"

namespace vandrelume {
namespace {

// The window as the program opens it on a project: real foreground and background
// services, dialogs that answer nothing and no audio device.
struct OpenedWindow {
  explicit OpenedWindow(const std::filesystem::path& project)
      : view(services(dialogs), project, std::nullopt), window(QStringLiteral("Vandrelume"), action_router(view)) {
    window.set_content(layout::main_layout(view));
    window.show();
    QApplication::processEvents();
  }

  static ViewServices services(std::shared_ptr<fakes::Dialogs> dialogs) {
    ViewServices s;
    s.foreground = std::make_shared<QtForeground>();
    s.launcher = std::make_shared<ThreadLauncher>();
    s.dialogs = std::move(dialogs);
    s.audio = std::make_shared<fakes::AudioHost>(false);
    return s;
  }

  // The lines the inspector's warnings show.
  [[nodiscard]] QStringList warnings() const {
    QStringList shown;
    for (QWidget* line : window.findChildren<QWidget*>("warning")) {
      for (QLabel* label : line->findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) shown << label->text();
      }
    }
    return shown;
  }

  ~OpenedWindow() { view.shutdown(); }
  OpenedWindow(const OpenedWindow&) = delete;
  OpenedWindow& operator=(const OpenedWindow&) = delete;

  // Clicks Analyze and waits for the run's end.
  void analyze() {
    ASSERT_TRUE(view.session()) << view.status().text;
    QTest::mouseClick(window.findChild<Button*>("analyze"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view.busy(); }, 120000));
    QApplication::processEvents();
  }

  std::shared_ptr<fakes::Dialogs> dialogs = std::make_shared<fakes::Dialogs>();  // answers nothing by itself
  AudioSync view;
  MainWindow window;
};

TEST(WindowFlow, OpenAnalyzeInspectNudgeUndoAndExport) {
  const testkit::TempDir dir("window-flow");
  auto scenario = testkit::generate(testkit::preset(testkit::Preset::small, 2), dir.path() / "event");
  if (!scenario) GTEST_SKIP() << "no scenario: " << scenario.error();

  auto dialogs = std::make_shared<fakes::Dialogs>();
  ViewServices services;
  services.foreground = std::make_shared<QtForeground>();
  services.launcher = std::make_shared<ThreadLauncher>();
  services.dialogs = dialogs;
  services.audio = std::make_shared<fakes::AudioHost>(false);
  AudioSync view(std::move(services), scenario->project, std::nullopt);
  MainWindow window(QStringLiteral("Vandrelume"), action_router(view));
  window.set_content(layout::main_layout(view));
  window.show();
  QApplication::processEvents();
  auto* root = window.findChild<MainLayout*>("root");
  ASSERT_NE(root, nullptr);
  auto* analyze = window.findChild<Button*>("analyze");
  ASSERT_TRUE(analyze->isEnabled());
  const auto original = view.session()->clip_spans(false);

  QTest::mouseClick(analyze, Qt::LeftButton);
  EXPECT_TRUE(view.busy());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !view.busy(); }, 300000));
  QApplication::processEvents();
  ASSERT_EQ(view.status().kind, Status::Kind::Info) << view.status().text;
  EXPECT_TRUE(view.status().text.starts_with("Placed ")) << view.status().text;
  EXPECT_EQ(view.mode, ViewMode::Synced);

  // The placed clips moved on the timeline.
  const auto& snap = root->timeline()->snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->clips.size(), original.size());
  std::size_t moved = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (std::fabs(snap->clips[i].start - original[i].first) > 0.01) ++moved;
  }
  EXPECT_GE(moved, 3u);
  EXPECT_TRUE(snap->analysis);

  // The inspector lists the matches of a file placed by its sound.
  const auto& result = *view.session()->result;
  std::optional<std::size_t> placed;
  for (std::size_t i = 0; i < result.status.size(); ++i) {
    if (result.status[i] == sync_core::SourceStatus::Audio) placed = placed.value_or(i);
  }
  ASSERT_TRUE(placed);
  for (ClickRow* row : root->findChildren<ClickRow*>("file")) {
    if (row->index() == *placed) row->click();
  }
  QApplication::processEvents();
  EXPECT_EQ(view.selected, placed);
  const auto pairs = root->findChildren<ClickRow*>("pair");
  EXPECT_FALSE(pairs.empty());
  EXPECT_TRUE(root->findChild<ScatterWidget*>("scatter"));

  // Drag the file's first clip 50 px right, then undo through the window's action.
  const std::size_t clip = (*view.session()->sources)[*placed].clips.front();
  const auto rows = view.session()->rows();
  const std::size_t track = view.session()->project->clips()[clip].track;
  const auto row = static_cast<int>(std::ranges::find(rows, track) - rows.begin());
  const auto spans = view.session()->clip_spans(true);
  const double mid = spans[clip].first + spans[clip].second / 2.0;
  const int x = 190 + static_cast<int>(std::lround((mid - view.scroll) * view.zoom));
  const int y = 28 + 76 * row + 40;
  TimelineWidget* canvas = root->timeline();
  QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(x, y));
  QTest::mouseMove(canvas, QPoint(x + 50, y));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(x + 50, y));
  ASSERT_TRUE(view.session()->manual_offsets[*placed]);
  EXPECT_EQ(view.session()->undo_stack.size(), 1u);
  EXPECT_NEAR(root->timeline()->snapshot()->clips[clip].start, spans[clip].first + 50.0 / view.zoom,
              1e-6);  // the common shift of the placements may take a rounding step
  window.action(Action::Undo)->trigger();
  EXPECT_FALSE(view.session()->manual_offsets[*placed]);
  EXPECT_NEAR(root->timeline()->snapshot()->clips[clip].start, spans[clip].first, 1e-9);

  // Export to every target; each copy opens again with the synced positions.
  const project::Target targets[] = {project::Target::Same, project::Target::Fcpxml, project::Target::Xmeml,
                                     project::Target::Reaper};
  for (const project::Target target : targets) {
    SCOPED_TRACE(target.extension(*view.session()->project));
    view.write(target);
    ASSERT_FALSE(dialogs->save_answers.empty());
    const auto out = dir.path() / ("copy-" + std::to_string(static_cast<int>(target)));
    dialogs->save_answers.back()(out);
    QApplication::processEvents();
    ASSERT_EQ(view.status().kind, Status::Kind::Info) << view.status().text;
    const auto path = with_extension(out, target.extension(*view.session()->project));
    auto reopened = project::open(path);
    ASSERT_TRUE(reopened) << reopened.error();
    const auto& clips = (*reopened)->clips();
    ASSERT_EQ(clips.size(), spans.size());
    // Writers store times on the timeline's frame grid: within half a frame (plus
    // float noise), else within a millisecond.
    const auto rate = view.session()->project->frame_rate();
    const double tolerance = rate && *rate > 0.0 ? 0.5 / *rate + 1e-9 : 1e-3;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      EXPECT_NEAR(clips[i].start, spans[i].first, tolerance) << clips[i].name;
    }
  }
  view.shutdown();
}

// A Reaper project of one track per file, all at 0 s, each file `seconds` long.
std::string reaper_project(const std::vector<std::string>& files, int seconds) {
  std::string rpp = "<REAPER_PROJECT 0.1 \"7.0\" 0\n";
  for (const std::string& file : files) {
    rpp += fmt::format("  <TRACK\n    NAME \"{0}\"\n    <ITEM\n      POSITION 0\n      LENGTH {1}\n      <SOURCE WAVE\n"
                       "        FILE \"{2}\"\n      >\n    >\n  >\n",
                       std::filesystem::path(file).stem().string(), seconds, file);
  }
  return rpp + ">\n";
}

// Two pairs of recorders that never heard the same sound, analysed for real in the
// window: each pair is placed within itself, and the status line and the inspector's
// first warning say that the pairs are not placed against each other, ahead of the
// line about a fifth file that matches nothing.
TEST(WindowFlow, GroupsJoinedByNoMatchAreNamedInTheWarnings) {
  const testkit::TempDir dir("window-groups");
  const auto hall = testkit::speech_bursts(60.0, 21);
  const auto yard = testkit::speech_bursts(60.0, 22);
  const auto from = [](const std::vector<float>& v, double seconds) {
    return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(seconds * 8000.0), v.end());
  };
  testkit::write_wav(dir.path() / "hall_a.wav", hall);
  testkit::write_wav(dir.path() / "hall_b.wav", from(hall, 4.0));
  testkit::write_wav(dir.path() / "yard_c.wav", yard);
  testkit::write_wav(dir.path() / "yard_d.wav", from(yard, 6.0));
  testkit::write_wav(dir.path() / "street_e.wav", testkit::speech_bursts(60.0, 23));
  const auto project = dir.write(
      "Two places.rpp", reaper_project({"hall_a.wav", "hall_b.wav", "yard_c.wav", "yard_d.wav", "street_e.wav"}, 50));

  OpenedWindow shown(project);
  ASSERT_NO_FATAL_FAILURE(shown.analyze());
  AudioSync& view = shown.view;
  ASSERT_EQ(view.status(), Status::info("Placed 4 of 5 files in 2 groups that match only among themselves (see "
                                        "Warnings). Press Space to listen, then Export."));
  EXPECT_EQ(shown.warnings(),
            (QStringList{"2 groups of files match only among themselves, so their placement against each "
                         "other is unknown: group 1: hall_a.wav, hall_b.wav; group 2: yard_c.wav, yard_d.wav",
                         "street_e.wav: no match with other tracks, left in place"}));
}

// Two recorders' files that the project names with a leading "//" (as a document made
// on a Mac may: the root there as here), analysed for real in the window: found, never
// missing, placed on Analyze, and written by every export as the local files they are,
// not as a share of a machine named after their first folder.
TEST(WindowFlow, LocalFilesWrittenAsSharesAreAnalysedAndExportedAsLocalFiles) {
  const testkit::TempDir dir("window-local-share");
  const auto hall = testkit::speech_bursts(60.0, 24);
  testkit::write_wav(dir.path() / "hall_a.wav", hall);
  testkit::write_wav(dir.path() / "hall_b.wav", std::vector<float>(hall.begin() + 4 * 8000, hall.end()));
  const std::string a = (dir.path() / "hall_a.wav").native();
  const std::string b = (dir.path() / "hall_b.wav").native();
  ASSERT_TRUE(a.starts_with("/"));
  const auto project = dir.write("Hall.rpp", reaper_project({"/" + a, "/" + b}, 50));

  OpenedWindow shown(project);
  for (const QString& line : shown.warnings()) EXPECT_FALSE(line.contains("missing file")) << line.toStdString();
  ASSERT_NO_FATAL_FAILURE(shown.analyze());
  AudioSync& view = shown.view;
  EXPECT_TRUE(view.status().text.starts_with("Placed 2 of 2 files")) << view.status().text;

  const std::string url = project::path_to_url(a);  // "file:///tmp/.../hall_a.wav"
  struct Export {
    project::Target target;
    std::string written;
  };
  for (const Export& e : {Export{project::Target::Fcpxml, "src=\"" + url + "\""},
                          Export{project::Target::Xmeml, "<pathurl>file://localhost" + url.substr(7) + "</pathurl>"},
                          Export{project::Target::Reaper, "FILE \"" + a + "\""}}) {
    SCOPED_TRACE(e.written);
    view.write(e.target);
    ASSERT_FALSE(shown.dialogs->save_answers.empty());
    const auto out = dir.path() / ("copy-" + std::to_string(static_cast<int>(e.target)));
    shown.dialogs->save_answers.back()(out);
    QApplication::processEvents();
    ASSERT_EQ(view.status().kind, Status::Kind::Info) << view.status().text;
    const auto path = with_extension(out, e.target.extension(*view.session()->project));
    EXPECT_NE(base::read_file(path).value_or("").find(e.written), std::string::npos);
    const auto reopened = project::open(path);
    ASSERT_TRUE(reopened) << reopened.error();
    for (const std::string& issue : (*reopened)->issues()) EXPECT_EQ(issue.find("missing file"), std::string::npos) << issue;
  }
}

// Analyze on files that place nothing, analysed for real in the window: a file alone,
// and two recorders that never heard the same sound. The status says so and why, the
// view stays the original one and Export stays off.
TEST(WindowFlow, RunThatPlacesNothingSaysWhyAndLeavesExportOff) {
  const testkit::TempDir dir("window-nothing-placed");
  testkit::write_wav(dir.path() / "hall.wav", testkit::speech_bursts(40.0, 31));
  testkit::write_wav(dir.path() / "yard.wav", testkit::speech_bursts(40.0, 32));
  struct Case {
    std::vector<std::string> files;
    const char* status;
    QStringList warnings;
  };
  const Case cases[] = {
      {{"hall.wav"},
       "No file could be placed: the project has one file only, so there is nothing to sync it with.",
       {"hall.wav: nothing to sync it with (no other track holds a file), left in place"}},
      {{"hall.wav", "yard.wav"},
       "No file could be placed: no overlap of sound was found between the files of different tracks (see Warnings).",
       {"hall.wav: no match with other tracks, left in place", "yard.wav: no match with other tracks, left in place"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto project = dir.write("Unsynced.rpp", reaper_project(c.files, 35));
    OpenedWindow shown(project);
    ASSERT_NO_FATAL_FAILURE(shown.analyze());
    AudioSync& view = shown.view;
    const MainWindow& window = shown.window;
    EXPECT_EQ(view.status(), Status::error(c.status));
    EXPECT_EQ(window.findChild<ElidedLabel*>("message")->text(), QString::fromUtf8(c.status));
    EXPECT_EQ(view.mode, ViewMode::Original);
    EXPECT_FALSE(window.findChild<DropDownButton*>("write")->isEnabled());
    EXPECT_FALSE(window.findChild<Button*>("mode-synced")->isEnabled());
    EXPECT_EQ(shown.warnings(), c.warnings);
  }
}

// A camera file whose recording stopped before its index was written: the file type,
// then sample data, and no movie atom.
void write_cut_short_camera_file(const std::filesystem::path& path) {
  std::string bytes("\0\0\0\x18" "ftypisom\0\0\x02\0" "isommp41", 24);
  bytes += std::string("\0\0\x10\x08" "mdat", 8);
  for (int i = 0; i < 4096; ++i) bytes += static_cast<char>((i * 7919) & 0xff);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Files that cannot be read, analysed for real in the window among two that place each
// other: one warning for each, in words, and the decoder's own text behind the file's
// row and in its details. A run of only such files says the same, once per file.
TEST(WindowFlow, UnreadableFilesGetOneWarningInWordsAndTheDecodersTextInTheirDetails) {
  const testkit::TempDir dir("window-unreadable");
  const auto hall = testkit::speech_bursts(60.0, 41);
  testkit::write_wav(dir.path() / "hall_a.wav", hall);
  testkit::write_wav(dir.path() / "hall_b.wav",
                     std::vector<float>(hall.begin() + 5 * 8000, hall.end()));
  write_cut_short_camera_file(dir.path() / "cam 3.mp4");
  std::ofstream(dir.path() / "notes.wav") << "take list: 1, 2, 3\n";
  const QStringList unreadable = {
      "cam 3.mp4: not a media file the program can read (the file may be damaged or incomplete)",
      "notes.wav: not a media file the program can read (the file may be damaged or incomplete)"};
  struct Case {
    std::vector<std::string> files;
    Status status;
  };
  const Case cases[] = {
      {{"hall_a.wav", "hall_b.wav", "cam 3.mp4", "notes.wav"},
       Status::info("Placed 2 of 4 files. Press Space to listen, then Export.")},
      {{"cam 3.mp4", "notes.wav"},
       Status::error("Nothing could be analyzed: none of the 2 files could be decoded (see Warnings).")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.text);
    const auto project = dir.write("Broken.rpp", reaper_project(c.files, 50));
    OpenedWindow shown(project);
    ASSERT_NO_FATAL_FAILURE(shown.analyze());
    AudioSync& view = shown.view;
    const MainWindow& window = shown.window;
    EXPECT_EQ(view.status(), c.status);
    EXPECT_EQ(shown.warnings(), unreadable);

    const std::size_t cam = c.files.size() - 2;
    ClickRow* row = nullptr;
    for (ClickRow* r : window.findChildren<ClickRow*>("file")) {
      if (r->index() == cam) row = r;
    }
    ASSERT_NE(row, nullptr);
    // The warning in words first, then what the decoder said, once, and the path once.
    const std::string tip = row->toolTip().toStdString();
    const std::string path = (dir.path() / "cam 3.mp4").string();
    EXPECT_EQ(tip.substr(0, tip.find('\n')), unreadable[0].toStdString()) << tip;
    EXPECT_NE(tip.find("\nThe decoder said: "), std::string::npos) << tip;
    EXPECT_NE(tip.find("moov atom not found"), std::string::npos) << tip;
    EXPECT_TRUE(tip.ends_with("\nFile: " + path)) << tip;
    EXPECT_EQ(tip.find(path), tip.rfind(path)) << tip;
    for (const char* noise : {"decode: ", "@ 0x", "file:"}) EXPECT_EQ(tip.find(noise), std::string::npos) << noise;
    if (view.session()->result) {
      row->click();
      QApplication::processEvents();
      EXPECT_EQ(window.findChild<ElidedLabel*>("placement")->text().toStdString(),
                "cam 3 · not placed · starts at 0:00.00 (+0.000 s)");
      auto* details = window.findChild<QLabel*>("read-error");
      ASSERT_NE(details, nullptr);
      EXPECT_EQ(details->text().toStdString(), tip);
    }
  }
}

// Files the decoder refuses for what their headers state, analysed for real in the
// window beside two that place each other: each warning says what was refused, not
// that the file may be damaged.
TEST(WindowFlow, RefusedFilesAreWordedByWhatTheirHeadersState) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const testkit::TempDir dir("window-refused");
  const auto hall = testkit::speech_bursts(60.0, 43);
  testkit::write_wav(dir.path() / "hall_a.wav", hall);
  testkit::write_wav(dir.path() / "hall_b.wav", std::vector<float>(hall.begin() + 5 * 8000, hall.end()));
  ASSERT_TRUE(testkit::media::write_with_rate(dir.path() / "hall_a.wav", 500, dir.path() / "rate.wav"));
  ASSERT_TRUE(testkit::media::write_untimed_track(dir.path() / "hall_a.wav", dir.path() / "scale.mov"));
  ASSERT_TRUE(testkit::media::write_long_lead(dir.path() / "hall_a.wav", dir.path() / "late.mp4"));
  const auto project =
      dir.write("Refused.rpp", reaper_project({"hall_a.wav", "hall_b.wav", "rate.wav", "scale.mov", "late.mp4"}, 60));
  OpenedWindow shown(project);
  ASSERT_NO_FATAL_FAILURE(shown.analyze());
  EXPECT_EQ(shown.view.status(), Status::info("Placed 2 of 5 files. Press Space to listen, then Export."));
  const QStringList words = {
      "rate.wav: its sound states a sample rate the program does not read (below 1000 Hz or above 768000 Hz), so "
      "its header is likely damaged",
      "scale.mov: its sound track's timing cannot place its samples (its header states a time scale or durations "
      "that do not fit its sound), so its header is likely damaged",
      "late.mp4: its header puts the sound where no recording starts (past the file's end, after more silence "
      "than sound, or more than an hour in), so its header is likely damaged"};
  EXPECT_EQ(shown.warnings(), words);
}

// Media on a network share, opened in the window from three formats: each file is shown
// as its document names it (a Reaper path with its backslashes, a file URL's share with
// slashes), reported missing, and Analyze refuses, though a file of the name a join to
// the project's folder would give lies beside the Reaper project.
TEST(WindowFlow, MediaOnANetworkShareIsShownAsWrittenAndNotAnalysed) {
  const testkit::TempDir dir("window-share");
  const std::string windows = "\\\\studio-nas\\share\\Day 1\\a b.wav";
  const std::string share = "//studio-nas/share/Day 1/a b.wav";
  testkit::write_wav(dir.path() / windows, testkit::speech_bursts(30.0, 7));
  testkit::live_set::ClipXml clip;
  clip.relative = "";
  clip.absolute = share;
  namespace ls = testkit::live_set;
  struct Case {
    std::string file;
    std::string text;
    std::string shown;    // the file's row
    std::string warning;
  };
  const Case cases[] = {
      {"cut.rpp",
       "<REAPER_PROJECT 0.1 \"7.0\" 0\n  <TRACK\n    NAME Cam\n    <ITEM\n      POSITION 0\n      LENGTH 20\n"
       "      <SOURCE WAVE\n        FILE \"" + windows + "\"\n      >\n    >\n  >\n>\n",
       windows, "Cam: missing file " + windows},
      {"cut.xml",
       "<?xml version=\"1.0\"?><xmeml version=\"4\"><sequence><name>S</name><rate><timebase>25</timebase></rate>"
       "<media><audio><track><clipitem><name>c</name><start>0</start><end>100</end><in>0</in><out>100</out>"
       "<file id=\"f\"><pathurl>file://localhost/%5C%5Cstudio-nas/share/Day%201/a%20b.wav</pathurl>"
       "<media><audio/></media></file></clipitem></track></audio></media></sequence></xmeml>",
       "a b.wav", "A1: missing file " + share},
      {"song.als", testkit::gzip(ls::set_xml(ls::track_xml("1", "Mics", ls::clip_xml(clip)))), "a b.wav",
       "Mics / take: missing file " + share},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    OpenedWindow opened(dir.write(c.file, c.text));
    AudioSync& view = opened.view;
    ASSERT_TRUE(view.session()) << view.status().text;

    QStringList files;
    for (ClickRow* row : opened.window.findChildren<ClickRow*>("file")) {
      for (ElidedLabel* cell : row->findChildren<ElidedLabel*>()) files << cell->text();
    }
    EXPECT_TRUE(files.contains(QString::fromStdString(c.shown))) << files.join(" | ").toStdString();
    const QStringList warnings = opened.warnings();
    EXPECT_TRUE(warnings.contains(QString::fromStdString(c.warning))) << warnings.join(" | ").toStdString();

    QTest::mouseClick(opened.window.findChild<Button*>("analyze"), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(view.busy());
    EXPECT_EQ(view.status(),
              Status::error("1 clip(s) reference missing media (see Warnings). Relink them and reopen the project."));
  }
}

}  // namespace
}  // namespace vandrelume
