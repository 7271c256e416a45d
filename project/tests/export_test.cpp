#include "project/export.hpp"

#include "base/file.hpp"
#include "testkit/current_dir.hpp"
#include "testkit/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using project::ClipMove;
using project::ClipSpan;
using project::MediaInfo;
using project::Target;
using project::Timeline;
using project::Track;

// A project as the export sees it; `write` records its call instead of writing.
class FakeProject final : public project::Project {
 public:
  fs::path path_ = "/media/show/Gig.als";
  std::vector<Track> tracks_;
  std::vector<ClipSpan> clips_;
  std::optional<double> rate_;
  mutable int writes_ = 0;
  mutable fs::path written_to_;
  mutable std::vector<ClipMove> written_moves_;

  const fs::path& path() const override { return path_; }
  std::string description() const override { return "Fake, 1 track"; }
  const std::vector<Track>& tracks() const override { return tracks_; }
  const std::vector<ClipSpan>& clips() const override { return clips_; }
  std::vector<std::string> issues() const override { return {}; }
  fs::path suggested_output() const override { return "/own/choice.als"; }
  project::WriteResult write(const fs::path& out, std::span<const ClipMove> moves) const override {
    ++writes_;
    written_to_ = out;
    written_moves_.assign(moves.begin(), moves.end());
    return std::vector<std::string>{"own writer note"};
  }
  std::optional<double> frame_rate() const override { return rate_; }

  void add(std::size_t track, double start, double duration, std::string name = "") {
    if (name.empty()) name = "clip" + std::to_string(clips_.size());
    clips_.push_back(ClipSpan{name, "/media/" + name + ".wav", track, start, 1.5, duration});
  }
};

project::MediaFn no_media() {
  return [](std::size_t) { return MediaInfo{}; };
}

// Lane layout as clip names, for compact comparisons.
std::vector<std::vector<std::string>> lanes_of(const project::OutTrack& track) {
  std::vector<std::vector<std::string>> out;
  for (const auto& lane : track.lanes) {
    auto& names = out.emplace_back();
    for (const auto& clip : lane) names.push_back(clip.name);
  }
  return out;
}

using Lanes = std::vector<std::vector<std::string>>;

class ExportTest : public ::testing::Test {
 protected:
  const testkit::TempDir tmp_{"project-export"};
  const fs::path dir_ = tmp_.path();
};

TEST(Export, TargetExtensions) {
  struct Case {
    const char* input;
    const char* same;
  };
  const Case cases[] = {
      {"/x/Show.FCPXMLD", "fcpxml"}, {"/x/Show.fcpxmld", "fcpxml"}, {"/x/Show.fcpxmld/", "fcpxml"},
      {"/x/Cut.XML", "XML"},         {"/x/Gig.als", "als"},         {"/x/a.b.rpp", "rpp"},
      {"/x/Gig", ""},                {"/x/.als", ""},               {"/x/bad.\xff", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    FakeProject p;
    p.path_ = c.input;
    EXPECT_EQ(Target(Target::Same).extension(p), c.same);
    EXPECT_EQ(Target(Target::Fcpxml).extension(p), "fcpxml");
    EXPECT_EQ(Target(Target::Xmeml).extension(p), "xml");
    EXPECT_EQ(Target(Target::Reaper).extension(p), "rpp");
  }
}

TEST(Export, TargetSuggestedOutputs) {
  struct Case {
    const char* input;
    Target target;
    const char* suggested;
  };
  const Case cases[] = {
      {"/media/Gig.als", Target::Fcpxml, "/media/Gig-sync.fcpxml"},
      {"/media/Gig.als", Target::Xmeml, "/media/Gig-sync.xml"},
      {"/media/Gig.als", Target::Reaper, "/media/Gig-sync.rpp"},
      {"/media/Show.fcpxmld", Target::Xmeml, "/media/Show-sync.xml"},
      {"/media/Show.fcpxmld/", Target::Reaper, "/media/Show-sync.rpp"},
      {"/media/a.b.otio", Target::Fcpxml, "/media/a.b-sync.fcpxml"},
      {"/media/Gig", Target::Reaper, "/media/Gig-sync.rpp"},
      {"Gig.als", Target::Fcpxml, "Gig-sync.fcpxml"},
      {"/media/Gig.als", Target::Same, "/own/choice.als"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    FakeProject p;
    p.path_ = c.input;
    EXPECT_EQ(c.target.suggested_output(p), fs::path(c.suggested));
  }
}

TEST_F(ExportTest, SameTargetHandsOverToTheProjectsOwnWriter) {
  FakeProject p;
  p.tracks_ = {{"A", false}};
  p.add(0, 0.0, 5.0);
  const std::vector<ClipMove> moves = {{std::nullopt, 0, 3.0}, {2.0, 0, 4.0}};
  int media_calls = 0;
  const auto result = project::export_::export_(Target::Same, p, moves,
                                                [&](std::size_t) {
                                                  ++media_calls;
                                                  return MediaInfo{};
                                                },
                                                dir_ / "copy.als");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, std::vector<std::string>{"own writer note"});
  EXPECT_EQ(p.writes_, 1);
  EXPECT_EQ(p.written_to_, dir_ / "copy.als");
  ASSERT_EQ(p.written_moves_.size(), 2u);
  EXPECT_EQ(p.written_moves_[1].length, 2.0);
  EXPECT_EQ(media_calls, 0);
}

TEST_F(ExportTest, OtherTargetsRefuseTheInputBeforeBuilding) {
  const fs::path input = dir_ / "Gig.als";
  ASSERT_TRUE(base::write_file_atomic(input, "original set"));
  FakeProject p;
  p.path_ = input;
  p.tracks_ = {{"A", false}};
  p.add(0, 0.0, 5.0);
  int media_calls = 0;
  const project::MediaFn counting = [&](std::size_t) {
    ++media_calls;
    return MediaInfo{};
  };
  for (const fs::path& out : {input, dir_ / "." / "Gig.als", fs::path(dir_.native() + "//Gig.als")}) {
    for (const Target target : {Target::Fcpxml, Target::Xmeml, Target::Reaper}) {
      SCOPED_TRACE(out.native());
      const auto result = project::export_::export_(target, p, {}, counting, out);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "refusing to overwrite the input project");
    }
  }
  EXPECT_EQ(media_calls, 0);
  EXPECT_EQ(p.writes_, 0);
  EXPECT_EQ(base::read_file(input).value(), "original set");
}

TEST(Export, LanesSeparateOverlapsOnly) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> clips;  // start, duration on one track
    Lanes lanes;
  };
  const Case cases[] = {
      {"overlap of 0.00005 s shares a lane", {{0.0, 10.0}, {9.99995, 5.0}}, {{"clip0", "clip1"}}},
      {"overlap of 0.0002 s opens a lane", {{0.0, 10.0}, {9.9998, 5.0}}, {{"clip0"}, {"clip1"}}},
      {"first lane whose last clip has ended", {{0.0, 10.0}, {5.0, 10.0}, {12.0, 8.0}}, {{"clip0", "clip2"}, {"clip1"}}},
      {"sorted by start, not clip index", {{12.0, 8.0}, {0.0, 10.0}, {5.0, 10.0}}, {{"clip1", "clip0"}, {"clip2"}}},
      {"equal starts keep clip-index order", {{3.0, 1.0}, {3.0, 1.0}, {3.0, 1.0}}, {{"clip0"}, {"clip1"}, {"clip2"}}},
      {"touching clips share a lane", {{0.0, 1.0}, {1.0, 1.0}, {2.0, 1.0}}, {{"clip0", "clip1", "clip2"}}},
      {"a start that is not a number opens a lane", {{0.0, 1.0}, {std::nan(""), 1.0}, {5.0, 1.0}},
       {{"clip0", "clip2"}, {"clip1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProject p;
    p.tracks_ = {{"A", false}};
    for (const auto& [start, duration] : c.clips) p.add(0, start, duration);
    const Timeline timeline = Timeline::build(p, {}, no_media());
    ASSERT_EQ(timeline.tracks.size(), 1u);
    EXPECT_EQ(lanes_of(timeline.tracks[0]), c.lanes);
  }
}

TEST(Export, EqualStartsKeepClipIndexOrderInLargeTracks) {
  // Enough clips that an unstable sort would reorder equal starts: 20 clips at 0 s (one
  // lane each, as they all overlap), interleaved with 20 at 100 s that fill those lanes.
  FakeProject p;
  p.tracks_ = {{"A", false}};
  Lanes expected(20);
  for (std::size_t i = 0; i < 40; ++i) {
    p.add(0, (i % 2) * 100.0, 1.0);
    expected[i / 2].push_back("clip" + std::to_string(i));
  }
  const Timeline timeline = Timeline::build(p, {}, no_media());
  ASSERT_EQ(timeline.tracks.size(), 1u);
  EXPECT_EQ(lanes_of(timeline.tracks[0]), expected);
}

TEST(Export, TimelineAppliesMovesAndDropsEmptyTracks) {
  FakeProject p;
  p.path_ = "/media/Show.fcpxmld";
  p.tracks_ = {{"Cam", true}, {"Empty", false}, {"Mic", false}};
  p.add(2, 0.0, 8.0, "mic");    // 0
  p.add(0, 1.0, 4.0, "cam1");   // 1
  p.add(0, 20.0, 4.0, "cam2");  // 2
  const std::vector<ClipMove> moves = {
      {6.0, 1, 30.0},           // cam1: length 6 ...
      {std::nullopt, 1, 25.0},  // ... replaced: no length, so the project's 4 s again
      {2.5, 0, -1.25},
      {1.0, 7, 0.0},            // names no clip: ignored
  };
  std::vector<std::size_t> asked;
  const Timeline timeline = Timeline::build(p, moves, [&](std::size_t clip) {
    asked.push_back(clip);
    MediaInfo info;
    info.channels = static_cast<std::uint32_t>(clip + 1);
    return info;
  });
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(timeline.name, "Show (synced)");
  ASSERT_EQ(timeline.tracks.size(), 2u);
  EXPECT_EQ(timeline.tracks[0].name, "Cam");
  EXPECT_EQ(timeline.tracks[1].name, "Mic");
  EXPECT_EQ(lanes_of(timeline.tracks[0]), (Lanes{{"cam2", "cam1"}}));

  const project::OutClip& cam1 = timeline.tracks[0].lanes[0][1];
  EXPECT_EQ(cam1.start, 25.0);
  EXPECT_EQ(cam1.duration, 4.0);
  EXPECT_EQ(cam1.source_start, 1.5);
  EXPECT_EQ(cam1.path, fs::path("/media/cam1.wav"));
  EXPECT_EQ(cam1.media.channels, 2u);
  const project::OutClip& mic = timeline.tracks[1].lanes[0][0];
  EXPECT_EQ(mic.start, -1.25);
  EXPECT_EQ(mic.duration, 2.5);
  EXPECT_EQ(mic.media.channels, 1u);
}

TEST(Export, TimelineFrameRate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::optional<double> project_rate;
    std::vector<std::pair<bool, std::optional<double>>> media;  // has_video, frame_rate per clip
    double expected;
  };
  const Case cases[] = {
      {"project rate", 29.97, {{true, 50.0}}, 29.97},
      {"project rate of zero", 0.0, {{true, 50.0}}, 25.0},
      {"project rate not a number", nan, {}, 25.0},
      {"first clip with video", std::nullopt, {{false, 30.0}, {true, 50.0}, {true, 24.0}}, 50.0},
      {"first video clip without rate", std::nullopt, {{true, std::nullopt}, {true, 30.0}}, 25.0},
      {"first video clip with rate zero", std::nullopt, {{true, 0.0}, {true, 30.0}}, 25.0},
      {"no clip with video", std::nullopt, {{false, 30.0}}, 25.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProject p;
    p.path_ = "";
    p.rate_ = c.project_rate;
    p.tracks_ = {{"A", false}};
    for (std::size_t i = 0; i < c.media.size(); ++i) p.add(0, static_cast<double>(i) * 10.0, 1.0);
    const Timeline timeline = Timeline::build(p, {}, [&](std::size_t clip) {
      MediaInfo info;
      info.has_video = c.media[clip].first;
      info.frame_rate = c.media[clip].second;
      return info;
    });
    EXPECT_EQ(timeline.frame_rate, c.expected);
    EXPECT_EQ(timeline.name, " (synced)");
  }
}

// ---------------------------------------------------------------------------------
// Relative media references

// One clip of "media/take 1.wav", named as each format names a relative file.
std::string otio_doc(std::string_view url) {
  return R"({"OTIO_SCHEMA": "Timeline.1", "name": "Cut", "tracks": {"OTIO_SCHEMA": "Stack.1", "children": [
    {"OTIO_SCHEMA": "Track.1", "name": "Mic", "kind": "Audio", "children": [
      {"OTIO_SCHEMA": "Clip.2", "name": "take", "source_range": {"OTIO_SCHEMA": "TimeRange.1",
        "start_time": {"OTIO_SCHEMA": "RationalTime.1", "rate": 25.0, "value": 0},
        "duration": {"OTIO_SCHEMA": "RationalTime.1", "rate": 25.0, "value": 250}},
       "media_references": {"DEFAULT_MEDIA": {"OTIO_SCHEMA": "ExternalReference.1", "target_url": ")" +
         std::string(url) + R"("}}, "active_media_reference_key": "DEFAULT_MEDIA"}]}]}})";
}

std::string xmeml_doc(std::string_view url) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xmeml version=\"4\"><sequence><name>Cut</name><rate><timebase>25"
         "</timebase></rate><media><audio><track><clipitem><name>take</name><start>0</start><end>250</end><in>0</in>"
         "<out>250</out><file id=\"f\"><pathurl>" +
         std::string(url) + "</pathurl><media><audio/></media></file></clipitem></track></audio></media></sequence></xmeml>\n";
}

std::string fcpxml_doc(std::string_view src) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<fcpxml version=\"1.10\"><resources><format id=\"r1\" "
         "frameDuration=\"1/25s\"/><asset id=\"r2\" start=\"0s\" duration=\"10s\" hasAudio=\"1\" audioChannels=\"2\" "
         "audioRate=\"48000\"><media-rep kind=\"original-media\" src=\"" +
         std::string(src) + "\"/></asset></resources><library><event name=\"E\"><project name=\"Cut\"><sequence "
         "format=\"r1\"><spine><asset-clip ref=\"r2\" name=\"take\" offset=\"0s\" start=\"0s\" duration=\"10s\"/>"
         "</spine></sequence></project></event></library></fcpxml>\n";
}

std::string reaper_doc(std::string_view file) {
  return "<REAPER_PROJECT 0.1 \"7.0\" 0\n  <TRACK\n    NAME Mic\n    <ITEM\n      POSITION 0\n      LENGTH 10\n"
         "      <SOURCE WAVE\n        FILE \"" +
         std::string(file) + "\"\n      >\n    >\n  >\n>\n";
}

std::unique_ptr<project::Project> opened(const fs::path& path) {
  auto p = project::open(path);
  if (!p) ADD_FAILURE() << p.error();
  return p ? std::move(*p) : nullptr;
}

bool reports_missing(const project::Project& p) {
  const auto issues = p.issues();
  return std::any_of(issues.begin(), issues.end(),
                     [](const std::string& i) { return i.find("missing file") != std::string::npos; });
}

TEST(Export, RelativeMediaIsTheProjectsWhateverTheWorkingDirectory) {
  struct Case {
    const char* what;
    fs::path project;  // below the test folder
    std::string text;
    fs::path media;    // where the reference leads, below the test folder
    Target copy;       // the new document the copy is
    std::string beside;     // the reference in a copy beside the input
    std::string elsewhere;  // its start in a copy in another folder
  };
  const Case cases[] = {
      // Another format's editor may not look for a relative reference: the export names
      // the file absolutely, beside the input too.
      {"OpenTimelineIO", "show/cut.otio", otio_doc("media/take%201.wav"), "show/media/take 1.wav", Target::Xmeml,
       "<pathurl>file://localhost/", "<pathurl>file://localhost/"},
      {"XMEML", "show/cut.xml", xmeml_doc("media/take%201.wav"), "show/media/take 1.wav", Target::Xmeml,
       "<pathurl>media/take%201.wav</pathurl>", "<pathurl>file://localhost/"},
      {"FCPXML", "show/cut.fcpxml", fcpxml_doc("media/take%201.wav"), "show/media/take 1.wav", Target::Fcpxml,
       "src=\"media/take%201.wav\"", "src=\"file:///"},
      // A bundle's references start inside it; its copy beside it is a single file.
      {"FCPXML bundle", "show/Cut.fcpxmld/Info.fcpxml", fcpxml_doc("media/take%201.wav"),
       "show/Cut.fcpxmld/media/take 1.wav", Target::Fcpxml, "src=\"file:///", "src=\"file:///"},
      {"Reaper", "show/cut.rpp", reaper_doc("media/take 1.wav"), "show/media/take 1.wav", Target::Fcpxml,
       "src=\"file:///", "src=\"file:///"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testkit::TempDir dir("project-relative");
    dir.write(c.project, c.text);
    dir.write(c.media, "RIFF");
    const bool bundle = c.project.parent_path().extension() == ".fcpxmld";
    const fs::path input = bundle ? c.project.parent_path() : c.project;
    const fs::path media = dir.path() / c.media;
    const testkit::TempDir away("project-relative-away");
    const fs::path far_copy = away.path() / (c.copy == Target::Xmeml ? "copy.xml" : "copy.fcpxml");

    // Opened and exported from the folder above the project, by relative paths.
    std::unique_ptr<project::Project> p;
    fs::path beside;
    {
      const testkit::CurrentDir in(dir.path());
      p = opened(input);
      ASSERT_TRUE(p);
      beside = c.copy.suggested_output(*p);
      ASSERT_TRUE(beside.is_relative());
      const auto written = project::export_::export_(c.copy, *p, {}, no_media(), beside);
      ASSERT_TRUE(written) << written.error();
    }
    const auto written = project::export_::export_(c.copy, *p, {}, no_media(), far_copy);
    ASSERT_TRUE(written) << written.error();

    // From another working directory the media are still found where the project says.
    const testkit::CurrentDir in(far_copy.parent_path());
    ASSERT_EQ(p->clips().size(), 1u);
    EXPECT_EQ(p->clips()[0].path, media);
    EXPECT_FALSE(reports_missing(*p));
    const std::string near = base::read_file(dir.path() / beside).value();
    const std::string far = base::read_file(far_copy).value();
    EXPECT_NE(near.find(c.beside), std::string::npos) << near;
    EXPECT_NE(far.find(c.elsewhere + dir.path().relative_path().string()), std::string::npos) << far;
    for (const fs::path& copy : {dir.path() / beside, far_copy}) {
      SCOPED_TRACE(copy.string());
      const auto back = opened(copy);
      ASSERT_TRUE(back);
      ASSERT_EQ(back->clips().size(), 1u);
      EXPECT_EQ(back->clips()[0].path, media);
      EXPECT_FALSE(reports_missing(*back));
    }
  }
}

TEST(Export, AnOpenTimelineIoCopyKeepsItsRelativeMedia) {
  const testkit::TempDir dir("project-relative");
  dir.write("show/cut.otio", otio_doc("media/take%201.wav"));
  dir.write("show/media/take 1.wav", "RIFF");
  const testkit::CurrentDir in(dir.path());
  const auto p = opened("show/cut.otio");
  ASSERT_TRUE(p);
  ASSERT_TRUE(project::export_::export_(Target::Same, *p, {}, no_media(), p->suggested_output()));
  const std::string copy = base::read_file(dir / "show/cut-sync.otio").value();
  EXPECT_NE(copy.find("\"target_url\": \"media/take%201.wav\""), std::string::npos) << copy;

  // In another folder the relative reference would name nothing: it names the file
  // by its absolute URL, and the copy opens with its media found.
  fs::create_directories(dir / "elsewhere");
  ASSERT_TRUE(project::export_::export_(Target::Same, *p, {}, no_media(), dir / "elsewhere/cut-sync.otio"));
  const std::string moved = base::read_file(dir / "elsewhere/cut-sync.otio").value();
  EXPECT_NE(moved.find("\"target_url\": \"" + project::path_to_url(dir / "show/media/take 1.wav") + "\""),
            std::string::npos)
      << moved;
  const auto reopened = opened("elsewhere/cut-sync.otio");
  ASSERT_TRUE(reopened);
  ASSERT_EQ(reopened->clips().size(), 1u);
  EXPECT_EQ(reopened->clips()[0].path, p->clips()[0].path);
  EXPECT_TRUE(reopened->issues().empty()) << reopened->issues()[0];
}

}  // namespace
