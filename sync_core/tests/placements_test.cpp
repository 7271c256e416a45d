#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "project/export.hpp"
#include "sync_core/lib.hpp"
#include "testkit/corpus.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using project::ClipMove;
using project::ClipSpan;
using project::MediaInfo;
using sync_core::Source;
using sync_core::SyncResult;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A clip whose file's time zero is at 0 on the timeline: the origin the sources here
// are given.
ClipSpan clip(std::string name, const char* path, std::size_t track, double source_start, double duration) {
  return ClipSpan{std::move(name), path, track, source_start, source_start, duration};
}

SyncResult with_positions(std::vector<double> positions) {
  SyncResult r;
  r.positions = std::move(positions);
  return r;
}

std::vector<double> starts(const std::vector<ClipMove>& moves) {
  std::vector<double> out;
  for (const ClipMove& m : moves) out.push_back(m.start);
  return out;
}

TEST(Placements, StartFromPositionOrOverride) {
  const std::vector<ClipSpan> clips = {clip("a", "a.wav", 0, 0.0, 5.0), clip("b", "b.wav", 1, 2.0, 5.0),
                                       clip("a2", "a.wav", 0, 10.0, 5.0)};
  const std::vector<Source> sources = {{"a.wav", {0, 2}, 0, 0.0}, {"b.wav", {1}, 1, 0.0}};
  const SyncResult r = with_positions({3.0, 20.0});

  auto moves = r.placements(clips, sources, {});
  ASSERT_EQ(moves.size(), 3u);
  // Source order, then each source's clip order.
  EXPECT_EQ(moves[0].clip, 0u);
  EXPECT_EQ(moves[1].clip, 2u);
  EXPECT_EQ(moves[2].clip, 1u);
  EXPECT_EQ(starts(moves), (std::vector{3.0, 13.0, 22.0}));
  for (const ClipMove& m : moves) EXPECT_FALSE(m.length);

  const std::vector<std::optional<double>> first_only = {1.0};
  EXPECT_EQ(starts(r.placements(clips, sources, first_only)), (std::vector{1.0, 11.0, 22.0}));
  const std::vector<std::optional<double>> second_only = {std::nullopt, 50.0};
  EXPECT_EQ(starts(r.placements(clips, sources, second_only)), (std::vector{3.0, 13.0, 52.0}));
}

TEST(Placements, ClipsOfOneFileKeepTheirDistances) {
  // One sample used four times, as a kick in a drum track: the clips share a file but
  // not a time zero, and each keeps its own place relative to the others.
  std::vector<ClipSpan> clips;
  for (const double at : {0.0, 0.5, 1.0, 1.5}) clips.push_back(ClipSpan{"kick", "kick.wav", 0, at, 0.0, 0.5});
  const std::vector<Source> sources = sync_core::sources(clips);
  ASSERT_EQ(sources.size(), 1u);
  ASSERT_EQ(sources[0].origin, 0.0);

  // Left where the project has it: nothing moves, nothing is trimmed.
  const auto kept = with_positions({sources[0].origin}).placements(clips, sources, {});
  EXPECT_EQ(starts(kept), (std::vector{0.0, 0.5, 1.0, 1.5}));
  for (const ClipMove& m : kept) EXPECT_FALSE(m.length);
  // Placed 10 s later: every clip moves by the same 10 s.
  EXPECT_EQ(starts(with_positions({10.0}).placements(clips, sources, {})), (std::vector{10.0, 10.5, 11.0, 11.5}));
  const std::vector<std::optional<double>> moved = {3.0};
  EXPECT_EQ(starts(with_positions({10.0}).placements(clips, sources, moved)), (std::vector{3.0, 3.5, 4.0, 4.5}));

  // A clip slipped in its file keeps its slip; one without a finite start has none.
  const std::vector<ClipSpan> slipped = {ClipSpan{"a", "a.wav", 0, 1.0, 0.0, 1.0},
                                         ClipSpan{"b", "a.wav", 0, 7.0, 2.0, 1.0},
                                         ClipSpan{"c", "a.wav", 0, kNaN, 3.0, 1.0}};
  const std::vector<Source> one = sync_core::sources(slipped);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(starts(with_positions({one[0].origin}).placements(slipped, one, {})), (std::vector{1.0, 7.0, 4.0}));
  EXPECT_EQ(starts(with_positions({2.0}).placements(slipped, one, {})), (std::vector{2.0, 8.0, 5.0}));
}

TEST(Placements, NegativeStartsShiftEverythingRight) {
  const std::vector<ClipSpan> clips = {clip("a", "a.wav", 0, 0.0, 1.0), clip("b", "b.wav", 1, 0.5, 1.0),
                                       clip("c", "c.wav", 2, 0.0, 1.0)};
  const std::vector<Source> sources = {{"a.wav", {0}, 0, 0.0}, {"b.wav", {1}, 1, 0.0}, {"c.wav", {2}, 2, 0.0}};

  EXPECT_EQ(starts(with_positions({-2.5, 1.0, 0.0}).placements(clips, sources, {})), (std::vector{0.0, 4.0, 2.5}));
  // A NaN start is passed over when finding the shift and stays NaN.
  const auto nan_moves = with_positions({-1.0, kNaN, 4.0}).placements(clips, sources, {});
  EXPECT_EQ(nan_moves[0].start, 0.0);
  EXPECT_TRUE(std::isnan(nan_moves[1].start));
  EXPECT_EQ(nan_moves[2].start, 5.0);
  // An override before 0 moves the whole placement by the same amount.
  const std::vector<std::optional<double>> early = {std::nullopt, -10.5};
  EXPECT_EQ(starts(with_positions({0.0, 0.0, 0.0}).placements(clips, sources, early)),
            (std::vector{10.0, 0.0, 10.0}));
  // Nothing negative: nothing moves.
  EXPECT_EQ(starts(with_positions({0.0, 1.0, 2.0}).placements(clips, sources, {})), (std::vector{0.0, 1.5, 2.0}));
}

TEST(Placements, TrimsOnlyOverlapsBelowOneSecondOnOneTrack) {
  struct Case {
    const char* what;
    double second_start;
    std::size_t second_track;
    std::optional<double> first_length;
  } const cases[] = {
      {"0.6 s overlap", 9.4, 0, 9.4},
      {"1.0 s overlap", 9.0, 0, std::nullopt},
      {"touching", 10.0, 0, std::nullopt},
      {"gap", 12.0, 0, std::nullopt},
      {"other track", 9.4, 1, std::nullopt},
      {"0.001 s overlap", 9.999, 0, 9.999},
  };
  for (const Case& c : cases) {
    const std::vector<ClipSpan> clips = {clip("first", "a.wav", 0, 0.0, 10.0),
                                         clip("second", "b.wav", c.second_track, 0.0, 10.0)};
    const std::vector<Source> sources = {{"a.wav", {0}, 0, 0.0}, {"b.wav", {1}, c.second_track, 0.0}};
    const auto moves = with_positions({0.0, c.second_start}).placements(clips, sources, {});
    ASSERT_EQ(moves.size(), 2u);
    ASSERT_EQ(moves[0].length.has_value(), c.first_length.has_value()) << c.what;
    // duration - (start + duration - next start): a few ulps off the next start.
    if (c.first_length) {
      EXPECT_NEAR(*moves[0].length, *c.first_length, 1e-12) << c.what;
    }
    EXPECT_FALSE(moves[1].length) << c.what;
  }
}

TEST(Placements, TrimFollowsTimeOrderNotListOrder) {
  // Listed late-first: the clip that starts first in time is the one trimmed, and a
  // NaN start sorts last on its track without trimming anything.
  const std::vector<ClipSpan> clips = {clip("late", "b.wav", 0, 0.0, 10.0), clip("early", "a.wav", 0, 0.0, 10.0),
                                       clip("lost", "c.wav", 0, 0.0, 10.0)};
  const std::vector<Source> sources = {{"b.wav", {0}, 0, 0.0}, {"a.wav", {1}, 0, 0.0}, {"c.wav", {2}, 0, 0.0}};
  const auto moves = with_positions({19.5, 10.0, kNaN}).placements(clips, sources, {});
  EXPECT_FALSE(moves[0].length);
  ASSERT_TRUE(moves[1].length);
  EXPECT_NEAR(*moves[1].length, 9.5, 1e-12);
  EXPECT_FALSE(moves[2].length);
}

TEST(Placements, TrimsAnOverlapTheProjectHadOnlyWhenSyncMovesOneOfItsClips) {
  // As the project has them: "first" from 0 for 10 s and "second" from 9.5 s, half a
  // second over it (a cross-fade the editor made), and a clip on another track.
  const std::vector<ClipSpan> clips = {ClipSpan{"first", "a.wav", 0, 0.0, 0.0, 10.0},
                                       ClipSpan{"second", "b.wav", 0, 9.5, 0.0, 10.0},
                                       ClipSpan{"other", "c.wav", 1, 0.0, 0.0, 10.0}};
  const std::vector<Source> sources = sync_core::sources(clips);
  ASSERT_EQ(sources.size(), 3u);
  struct Case {
    const char* what;
    std::vector<double> positions;  // origins: 0, 9.5 and 0
    std::optional<double> first_length;
  } const cases[] = {
      {"nothing placed", {0.0, 9.5, 0.0}, std::nullopt},
      {"both moved alike", {4.0, 13.5, 0.0}, std::nullopt},
      // The other clip would start at -4: the whole cut shifts 4 s right.
      {"the whole cut shifted", {0.0, 9.5, -4.0}, std::nullopt},
      {"second moved 0.2 s later", {0.0, 9.7, 0.0}, 9.7},
      {"second moved 0.2 s earlier", {0.0, 9.3, 0.0}, 9.3},
      {"first moved 0.3 s later", {0.3, 9.5, 0.0}, 9.2},
      {"moved apart until they meet", {0.0, 10.0, 0.0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto moves = with_positions(c.positions).placements(clips, sources, {});
    ASSERT_EQ(moves.size(), 3u);
    ASSERT_EQ(moves[0].length.has_value(), c.first_length.has_value());
    // A length ends the clip at the next start: a few ulps off it.
    if (c.first_length) {
      EXPECT_NEAR(*moves[0].length, *c.first_length, 1e-12);
    }
    EXPECT_FALSE(moves[1].length);
  }

  // Two clips of one file overlapping on its track move together, whatever the
  // position: their overlap is the editor's.
  const std::vector<ClipSpan> one_file = {ClipSpan{"a1", "a.wav", 0, 0.0, 0.0, 10.0},
                                          ClipSpan{"a2", "a.wav", 0, 9.5, 12.0, 10.0}};
  const std::vector<Source> one = sync_core::sources(one_file);
  ASSERT_EQ(one.size(), 1u);
  for (const ClipMove& m : with_positions({one[0].origin + 5.125}).placements(one_file, one, {})) {
    EXPECT_FALSE(m.length) << m.clip;
  }
}

// Premiere writes items of one track that overlap as they are: the first plays frames
// 0 to 221 at 30 fps and the next one starts at frame 208, 13 frames (0.43 s) before
// the first ends.
constexpr const char* kOverlap = R"(<?xml version="1.0" encoding="UTF-8"?>
<xmeml version="4"><sequence><name>Cut</name><rate><timebase>30</timebase><ntsc>FALSE</ntsc></rate>
<media><audio><track>
<clipitem id="c1"><name>first</name><rate><timebase>30</timebase><ntsc>FALSE</ntsc></rate>
<start>0</start><end>221</end><in>0</in><out>221</out>
<file id="f1"><name>first.wav</name><pathurl>first.wav</pathurl><rate><timebase>30</timebase></rate>
<media><audio><channelcount>1</channelcount></audio></media></file></clipitem>
<clipitem id="c2"><name>second</name><rate><timebase>30</timebase><ntsc>FALSE</ntsc></rate>
<start>208</start><end>302</end><in>6</in><out>100</out>
<file id="f2"><name>second.wav</name><pathurl>second.wav</pathurl><rate><timebase>30</timebase></rate>
<media><audio><channelcount>1</channelcount></audio></media></file></clipitem>
</track></audio></media></sequence></xmeml>
)";

// The length of the use of `file` in the document at `path`, read back.
std::optional<double> length_of(const std::filesystem::path& path, std::string_view file) {
  const auto opened = project::open(path);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
  if (!opened) return std::nullopt;
  for (const ClipSpan& c : (*opened)->clips()) {
    if (c.path.filename() == file) return c.duration;
  }
  return std::nullopt;
}

TEST(Placements, CopiesKeepAnOverlapOfTheProjectUntilSyncMovesOneOfItsClips) {
  const testkit::TempDir dir("placements-dissolve");
  const auto input = dir.write("cut.xml", kOverlap);
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  const std::vector<Source> sources = sync_core::sources(p.clips());
  ASSERT_EQ(sources.size(), 2u);
  std::vector<double> origins;
  for (const Source& s : sources) origins.push_back(s.origin);
  const project::MediaFn media = [&](std::size_t i) { return p.media(i); };
  constexpr double kFrame = 1.0 / 30.0;
  constexpr double kNoise = 1e-6;  // float noise of frame counts and fractions

  struct Case {
    const char* what;
    double second_moved;  // s, against its place in the project
    double first_length;  // s
  } const cases[] = {
      {"nothing placed", 0.0, 221 * kFrame},
      // Three frames later: the first now ends where the second begins.
      {"second moved", 0.1, 211 * kFrame},
  };
  for (const Case& c : cases) {
    SyncResult r = with_positions(origins);
    r.positions[1] += c.second_moved;
    const auto moves = r.placements(p.clips(), sources, {});
    for (const project::Target target : {project::Target(project::Target::Same),
                                         project::Target(project::Target::Fcpxml),
                                         project::Target(project::Target::Xmeml),
                                         project::Target(project::Target::Reaper)}) {
      const std::string ext = target.extension(p);
      SCOPED_TRACE(std::string(c.what) + ", " + ext + " copy");
      const auto out = dir.path() / ("copy-" + std::to_string(static_cast<int>(target)) + "." + ext);
      const auto written = project::export_::export_(target, p, moves, media, out);
      ASSERT_TRUE(written.has_value()) << written.error();
      const auto length = length_of(out, "first.wav");
      ASSERT_TRUE(length.has_value());
      EXPECT_NEAR(*length, c.first_length, kNoise);
      EXPECT_NEAR(length_of(out, "second.wav").value_or(0.0), 94 * kFrame, kNoise);
    }
  }
}

// The project files of the shared corpus, bundles as their folders.
std::vector<std::filesystem::path> corpus_projects() {
  std::vector<std::filesystem::path> out;
  for (const char* format : {"als", "fcpxml", "otio", "rpp", "xmeml"}) {
    const auto dir = testkit::corpus_dir(format);
    if (!dir) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(*dir)) {
      std::string ext = entry.path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
      const bool in_bundle = entry.path().parent_path().extension() == ".fcpxmld";
      if (!in_bundle && (ext == ".als" || ext == ".fcpxml" || ext == ".fcpxmld" || ext == ".otio" ||
                         ext == ".rpp" || ext == ".xml")) {
        out.push_back(entry.path());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each file's use lengths in the document at `path`, in order.
std::vector<std::pair<std::string, double>> use_lengths(const std::filesystem::path& path) {
  const auto opened = project::open(path);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error());
  std::vector<std::pair<std::string, double>> out;
  if (!opened) return out;
  for (const ClipSpan& c : (*opened)->clips()) out.emplace_back(c.path.string(), c.duration);
  std::sort(out.begin(), out.end());
  return out;
}

// Real documents of other products, where the shared corpus is there: with nothing
// placed no clip gets a length, and every copy and export holds each use as long as
// the one written without moves does, however its clips overlap.
TEST(Placements, CorpusCopiesWithNothingPlacedKeepEveryLength) {
  const std::vector<std::filesystem::path> projects = corpus_projects();
  if (projects.empty()) GTEST_SKIP() << "no corpus (set VANDRELUME_CORPUS)";
  const testkit::TempDir dir("placements-corpus");
  std::size_t checked = 0;
  for (const std::filesystem::path& path : projects) {
    const auto opened = project::open(path);
    if (!opened) continue;  // the corpus holds broken files on purpose
    SCOPED_TRACE(path.filename().string());
    const project::Project& p = **opened;
    const std::vector<Source> sources = sync_core::sources(p.clips());
    SyncResult r;
    for (const Source& s : sources) r.positions.push_back(s.origin);
    const auto moves = r.placements(p.clips(), sources, {});
    for (const ClipMove& m : moves) EXPECT_FALSE(m.length) << p.clips()[m.clip].name;
    const project::MediaFn media = [&](std::size_t i) { return p.media(i); };
    for (const project::Target target : {project::Target(project::Target::Same),
                                         project::Target(project::Target::Fcpxml),
                                         project::Target(project::Target::Xmeml),
                                         project::Target(project::Target::Reaper)}) {
      const std::string ext = target.extension(p);
      SCOPED_TRACE(ext + " copy");
      const auto as_is = dir.path() / ("as-is." + ext);
      const auto placed = dir.path() / ("placed." + ext);
      ASSERT_TRUE(project::export_::export_(target, p, {}, media, as_is).has_value());
      ASSERT_TRUE(project::export_::export_(target, p, moves, media, placed).has_value());
      const auto want = use_lengths(as_is);
      const auto got = use_lengths(placed);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first);
        // Float noise of frame counts and fractions.
        EXPECT_NEAR(got[i].second, want[i].second, 1e-6) << want[i].first;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(Overlaps, NotesNeighboursWithTwoDecimals) {
  const std::vector<project::Track> tracks = {{"Cam", true}, {"Mics", false}, {"Empty", false}};
  const std::vector<ClipSpan> clips = {
      clip("long", "l.mov", 0, 0.0, 100.0), clip("inside1", "i.mov", 0, 0.0, 10.0),
      clip("inside2", "j.mov", 0, 0.0, 10.0), clip("m1", "m.wav", 1, 0.0, 10.0),
      clip("m2", "n.wav", 1, 0.0, 10.0),     clip("m3", "o.wav", 1, 0.0, 10.0),
  };
  const std::vector<ClipMove> moves = {
      {std::nullopt, 2, 40.0},  // listed before the clip it follows in time
      {std::nullopt, 0, 0.0},
      {std::nullopt, 1, 10.0},
      {std::nullopt, 3, 0.0},
      {9.99, 4, 10.25},         // the length when set counts, not the clip's duration
      {std::nullopt, 5, 20.0},  // m2 ends at 20.24: overlaps by 0.24 s
  };
  // m1 ends at 10.0 and m2 starts at 10.25: a gap, no note. The long clip overlaps
  // only its neighbour inside1 by 90 s; inside2 is compared against inside1 only.
  const auto notes = sync_core::overlaps(tracks, clips, moves);
  EXPECT_EQ(notes, (std::vector<std::string>{"Cam: long overlaps inside1 by 90.00 s",
                                             "Mics: m2 overlaps m3 by 0.24 s"}));
}

TEST(Overlaps, ThresholdIsOneHundredthOfASecond) {
  const std::vector<project::Track> tracks = {{"T", false}};
  struct Case {
    double first_duration;
    double second_start;
    const char* note;
  } const cases[] = {
      {10.01, 10.0, nullptr},  // 0.01 s in binary is just below 0.01
      {10.25, 10.0, "T: a overlaps b by 0.25 s"},
      {10.0, 7.0, "T: a overlaps b by 3.00 s"},  // always two decimals
      {10.125, 10.0, "T: a overlaps b by 0.12 s"},  // an exact half goes to the even digit
      {10.0, 10.0, nullptr},
  };
  for (const Case& c : cases) {
    const std::vector<ClipSpan> clips = {clip("a", "a.wav", 0, 0.0, c.first_duration), clip("b", "b.wav", 0, 0.0, 5.0)};
    const std::vector<ClipMove> moves = {{std::nullopt, 0, 0.0}, {std::nullopt, 1, c.second_start}};
    const auto notes = sync_core::overlaps(tracks, clips, moves);
    if (c.note) {
      EXPECT_EQ(notes, std::vector<std::string>{c.note});
    } else {
      EXPECT_TRUE(notes.empty()) << notes.front();
    }
  }
}

TEST(Overlaps, AfterPlacementOnlyLongOverlapsRemain) {
  const std::vector<project::Track> tracks = {{"T", false}};
  const std::vector<ClipSpan> clips = {clip("a", "a.wav", 0, 0.0, 10.0), clip("b", "b.wav", 0, 0.0, 10.0),
                                       clip("c", "c.wav", 0, 0.0, 10.0)};
  const std::vector<Source> sources = {{"a.wav", {0}, 0, 0.0}, {"b.wav", {1}, 0, 0.0}, {"c.wav", {2}, 0, 0.0}};
  const auto moves = with_positions({0.0, 9.5, 18.0}).placements(clips, sources, {});
  EXPECT_EQ(sync_core::overlaps(tracks, clips, moves), std::vector<std::string>{"T: b overlaps c by 1.50 s"});
}

constexpr std::nullopt_t no = std::nullopt;

MediaInfo facts(std::optional<double> duration, std::optional<double> frame_rate, std::optional<double> timecode,
                std::optional<std::uint32_t> sample_rate, std::optional<std::uint32_t> channels, bool video) {
  MediaInfo m;
  m.duration = duration;
  m.frame_rate = frame_rate;
  m.start_timecode = timecode;
  m.sample_rate = sample_rate;
  m.channels = channels;
  m.has_video = video;
  return m;
}

class FakeProject final : public project::Project {
 public:
  FakeProject(std::vector<ClipSpan> clips, std::map<std::size_t, MediaInfo> media)
      : clips_(std::move(clips)), media_(std::move(media)) {}

  const std::filesystem::path& path() const override { return path_; }
  std::string description() const override { return "Fake"; }
  const std::vector<project::Track>& tracks() const override { return tracks_; }
  const std::vector<ClipSpan>& clips() const override { return clips_; }
  std::vector<std::string> issues() const override { return {}; }
  std::filesystem::path suggested_output() const override { return {}; }
  project::WriteResult write(const std::filesystem::path&, std::span<const ClipMove>) const override {
    return std::unexpected("not written");
  }
  MediaInfo media(std::size_t clip) const override {
    const auto it = media_.find(clip);
    return it == media_.end() ? MediaInfo{} : it->second;
  }

 private:
  std::filesystem::path path_ = "fake.proj";
  std::vector<project::Track> tracks_ = {{"A", false}, {"B", false}};
  std::vector<ClipSpan> clips_;
  std::map<std::size_t, MediaInfo> media_;
};

TEST(MediaInfos, ProjectThenProbeThenAnalysis) {
  const FakeProject project(
      {clip("x", "x.wav", 0, 0, 1), clip("y", "y.mov", 0, 0, 1), clip("z", "z.wav", 0, 0, 1)},
      {{0, facts(12.0, no, no, no, 1, false)}, {1, MediaInfo{}}, {2, facts(no, no, no, no, no, true)}});
  const auto probe = [](const std::filesystem::path& p) {
    if (p == "x.wav") return facts(99.0, no, no, 44100, 2, false);
    if (p == "y.mov") return facts(no, 25.0, 3600.0, no, 2, true);
    return MediaInfo{};  // z.wav: unreadable
  };
  sync_core::Analysis ax;
  ax.path = "x.wav";
  ax.duration = 50.0;
  ax.sample_rate = 8000;
  sync_core::Analysis ay;
  ay.path = "y.mov";
  ay.duration = 7.5;
  ay.sample_rate = 48000;
  const std::vector<sync_core::AnalysisRef> analyses = {&ay, nullptr, &ax};

  const auto infos = sync_core::media_infos(project, analyses, probe);
  ASSERT_EQ(infos.size(), 3u);
  // x: the project's duration and channels win over the probe's and the analysis's.
  EXPECT_EQ(infos[0], facts(12.0, no, no, 44100, 1, false));
  // y: duration and rate only from the analysis; video from the probe.
  EXPECT_EQ(infos[1], facts(7.5, 25.0, 3600.0, 48000, 2, true));
  // z: no probe facts and no analysis: the project's alone.
  EXPECT_EQ(infos[2], facts(no, no, no, no, no, true));
}

TEST(MediaInfos, ProbesEachEqualPathOnceAndTakesTheFirstAnalysis) {
  const FakeProject project({clip("1", "d/a.wav", 0, 0, 1), clip("2", "d//a.wav", 0, 0, 1),
                             clip("3", "d/./a.wav", 1, 0, 1), clip("4", "b.wav", 1, 0, 1),
                             clip("5", "./b.wav", 1, 0, 1)},
                            {});
  std::map<std::string, int> calls;
  const auto probe = [&](const std::filesystem::path& p) {
    ++calls[p.string()];
    return MediaInfo{};
  };
  // The same file on two tracks: two sources, two analyses; the first one counts.
  sync_core::Analysis first;
  first.path = "d/a.wav";
  first.duration = 1.0;
  sync_core::Analysis second;
  second.path = "d/a.wav/";
  second.duration = 2.0;
  const std::vector<sync_core::AnalysisRef> analyses = {nullptr, &first, &second};

  const auto infos = sync_core::media_infos(project, analyses, probe);
  ASSERT_EQ(infos.size(), 5u);
  // "./b.wav" and "b.wav" are different paths: each is probed.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"d/a.wav", 1}, {"b.wav", 1}, {"./b.wav", 1}}));
  EXPECT_EQ(infos[0].duration, 1.0);
  EXPECT_EQ(infos[1].duration, 1.0);
  EXPECT_EQ(infos[2].duration, 1.0);
  EXPECT_FALSE(infos[3].duration);
}

TEST(MediaInfos, ProbesRealFilesByDefault) {
  // A 2 s mono 16-bit WAVE file at 16000 Hz, written here.
  const testkit::TempDir tmp("vandrelume-media");
  const auto& dir = tmp.path();
  const auto wav = dir / "take.wav";
  {
    std::string file = "RIFF";
    const auto le = [&](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) file.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const std::uint32_t data = 2 * 16000 * 2;
    le(36 + data, 4);
    file += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(1, 2);
    le(16000, 4);
    le(32000, 4);
    le(2, 2);
    le(16, 2);
    file += "data";
    le(data, 4);
    file.append(data, '\0');
    tmp.write(wav.filename(), file);
  }
  const FakeProject project({clip("1", wav.c_str(), 0, 0, 1), clip("2", wav.c_str(), 1, 0, 1),
                             clip("3", (dir / "none.wav").c_str(), 1, 0, 1)},
                            {{1, facts(5.0, no, no, no, no, false)}});
  sync_core::Analysis analysis;
  analysis.path = dir / "none.wav";
  analysis.duration = 4.0;
  analysis.sample_rate = 44100;
  const std::vector<sync_core::AnalysisRef> analyses = {&analysis};
  const auto infos = sync_core::media_infos(project, analyses);

  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0], facts(2.0, no, no, 16000, 1, false));
  // The project's own duration wins over the probe's.
  EXPECT_EQ(infos[1], facts(5.0, no, no, 16000, 1, false));
  // Nothing to probe: the analysis's duration and rate.
  EXPECT_EQ(infos[2], facts(4.0, no, no, 44100, no, false));
}

}  // namespace
