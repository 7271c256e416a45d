#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "testkit/media.hpp"
#include "pool.hpp"
#include "sync_core/lib.hpp"
#include "testkit/signals.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using sync_core::Analysis;
using sync_core::AnalysisRef;
using sync_core::Edge;
using sync_core::PairResult;
using sync_core::Progress;
using sync_core::Source;
using sync_core::SourceStatus;
using sync_core::SyncResult;

// Collects reports from any thread.
class Reports {
 public:
  sync_core::ProgressFn fn(std::function<void(Progress)> also = {}) {
    return [this, also](Progress p) {
      {
        const std::lock_guard lock(mutex_);
        seen_.push_back(p);
      }
      if (also) also(p);
    };
  }
  std::vector<Progress> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Progress> seen_;
};

// An analysis too short for any coarse match (the envelopes are far below the
// 20 s minimum overlap), so matching is quick and always fails.
Analysis short_analysis(const char* path, double duration) {
  Analysis a;
  a.path = path;
  a.duration = duration;
  a.sample_rate = 48000;
  a.envelope.assign(50, 0.0f);
  a.samples = sync_core::analysis::Samples(std::vector<std::int16_t>(4000, 0));
  return a;
}

Source source(const char* path, std::size_t track, double origin = 0.0) { return Source{path, {}, track, origin}; }

TEST(SyncRun, OneSourceHasNoCandidates) {
  const std::vector<Source> sources = {source("takes/one.wav", 0, 4.0)};
  const Analysis a = short_analysis("takes/one.wav", 10.0);
  const std::vector<AnalysisRef> analyses = {&a};
  Reports reports;
  const sync_core::CancelFlag cancel{false};
  const auto r = sync_core::sync_sources(sources, analyses, {}, reports.fn(), cancel);
  ASSERT_TRUE(r);
  EXPECT_EQ(reports.seen(), (std::vector{Progress::matching(0, 0), Progress::solving()}));
  EXPECT_EQ(r->status, std::vector{SourceStatus::Unplaced});
  EXPECT_EQ(r->positions, std::vector{4.0});
  EXPECT_TRUE(r->pairs.empty());
  EXPECT_TRUE(r->edges.empty());
  EXPECT_EQ(r->warnings,
            std::vector<std::string>{"one.wav: nothing to sync it with (no other track holds a file), left in place"});
}

// Files of one track are never matched with each other: undated, they stay where they
// are, each with nothing to be matched with rather than with no match found.
TEST(SyncRun, FilesOfOneTrackAloneHaveNothingToSyncWith) {
  const std::vector<Source> sources = {source("take1.wav", 2), source("take2.wav", 2)};
  const Analysis a = short_analysis("take", 10.0);
  const std::vector<AnalysisRef> analyses = {&a, &a};
  const sync_core::CancelFlag cancel{false};
  const auto r = sync_core::sync_sources(sources, analyses, {}, {}, cancel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, (std::vector{SourceStatus::Unplaced, SourceStatus::Unplaced}));
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "take1.wav: nothing to sync it with (no other track holds a file), left in place",
                             "take2.wav: nothing to sync it with (no other track holds a file), left in place"}));
}

TEST(SyncRun, SameTrackSourcesArePlacedByFileNameDates) {
  const std::vector<Source> sources = {source("REC_20240101_120500.wav", 0, 0.0),
                                       source("REC_20240101_120000.wav", 0, 10.0)};
  const Analysis a0 = short_analysis("REC_20240101_120500.wav", 50.0);
  const Analysis a1 = short_analysis("REC_20240101_120000.wav", 100.0);
  const std::vector<AnalysisRef> analyses = {&a0, &a1};
  const sync_core::CancelFlag cancel{false};
  Reports reports;

  const auto r = sync_core::sync_sources(sources, analyses, {}, reports.fn(), cancel);
  ASSERT_TRUE(r);
  EXPECT_EQ(reports.seen(), (std::vector{Progress::matching(0, 0), Progress::solving()}));
  ASSERT_EQ(r->edges.size(), 1u);
  EXPECT_TRUE(r->edges[0].from_timestamp);
  EXPECT_FALSE(r->edges[0].pair);
  EXPECT_EQ(r->edges[0].a, 1u);  // the earlier date comes first
  EXPECT_EQ(r->edges[0].b, 0u);
  EXPECT_EQ(r->edges[0].offset, 300.0);
  EXPECT_EQ(r->edges[0].weight, 0.0001);
  // The longer source stays at its origin; the other is placed 5 minutes later.
  EXPECT_EQ(r->status, (std::vector{SourceStatus::Timestamp, SourceStatus::Reference}));
  EXPECT_EQ(r->positions, (std::vector{310.0, 10.0}));
  // The reference is where the project put it, and nothing says where that is in the
  // event.
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "REC_20240101_120500.wav: placed only from its filename timestamp (+/- seconds)",
                             "REC_20240101_120000.wav: no match with other tracks, left in place; its track's dated "
                             "files are placed from it by their filename timestamps"}));

  sync_core::SyncParams off;
  off.use_timestamps = false;
  const auto u = sync_core::sync_sources(sources, analyses, off, {}, cancel);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->edges.empty());
  EXPECT_EQ(u->status, (std::vector{SourceStatus::Unplaced, SourceStatus::Unplaced}));
  EXPECT_EQ(u->positions, (std::vector{0.0, 10.0}));
  EXPECT_EQ(u->warnings.size(), 2u);
}

TEST(SyncRun, TimestampEdgesChainEachTrackInTimeOrder) {
  const std::vector<Source> sources = {
      source("b/20240101_120000.wav", 5),  // track 5 listed first, chained after track 2
      source("a/20240101_130000.wav", 2),
      source("a/untimed.wav", 2),
      source("a/20240101_110000.wav", 2),
      source("a/x20240101_110000.wav", 2),  // same time as source 3: stays after it
      source("b/20240101_120100.wav", 5),
      source("c/20240101_100000.wav", 7),      // alone on its track
      source("b/20240101_115900.wav", 5),      // no analysis: takes no part
      source("a/20240101_120000.wav/", 2),     // no file name
  };
  const Analysis any = short_analysis("any", 1.0);
  std::vector<AnalysisRef> analyses(sources.size(), &any);
  analyses[7] = nullptr;

  const auto edges = sync_core::timestamp_edges(sources, analyses);
  struct Want {
    std::size_t a, b;
    double offset;
  } const want[] = {{3, 4, 0.0}, {4, 1, 7200.0}, {0, 5, 60.0}};
  ASSERT_EQ(edges.size(), std::size(want));
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EXPECT_EQ(edges[i].a, want[i].a) << i;
    EXPECT_EQ(edges[i].b, want[i].b) << i;
    EXPECT_EQ(edges[i].offset, want[i].offset) << i;
    EXPECT_TRUE(edges[i].from_timestamp);
    EXPECT_FALSE(edges[i].rejected);
    EXPECT_FALSE(edges[i].pair);
  }
}

PairResult fine_pair(double overlap, double drift_ppm) {
  PairResult m;
  m.fine = true;
  m.overlap = overlap;
  m.drift_ppm = drift_ppm;
  m.measured_drift_ppm = drift_ppm;
  m.inliers = 10;
  return m;
}

// A result as the run makes it from these pairs: one edge per pair, weighted as given.
SyncResult with_pairs(std::vector<std::tuple<std::size_t, std::size_t, PairResult>> pairs,
                      std::vector<SourceStatus> status, std::vector<double> weights = {}) {
  SyncResult r;
  r.pairs = std::move(pairs);
  r.status = std::move(status);
  for (std::size_t k = 0; k < r.pairs.size(); ++k) {
    r.edges.push_back(Edge{.pair = k, .a = std::get<0>(r.pairs[k]), .b = std::get<1>(r.pairs[k]), .offset = 0.0,
                           .weight = k < weights.size() ? weights[k] : 1.0, .residual = 0.0,
                           .from_timestamp = false, .rejected = false});
  }
  return r;
}

// A drifting file's warning gives its own clock against the reference's: the pair's
// drift is the slope of B's lag, so B's clock running fast makes it negative.
TEST(SyncRun, DriftWarningGivesTheFileAgainstTheReference) {
  const std::vector<Source> sources = {source("a.wav", 0), source("b.wav", 1)};
  const Analysis plain = short_analysis("plain", 1.0);
  const std::vector<AnalysisRef> analyses = {&plain, &plain};
  PairResult coarse = fine_pair(1000.0, 100.0);
  coarse.fine = false;
  const auto a_ref = std::vector{SourceStatus::Reference, SourceStatus::Audio};
  const auto b_ref = std::vector{SourceStatus::Audio, SourceStatus::Reference};
  struct Case {
    const char* what;
    PairResult pair;
    std::vector<SourceStatus> status;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"40 ppm over 600 s", fine_pair(600.0, 40.0), a_ref,
       {"b.wav: clock drift -40 ppm against another mic, up to 12 ms off at the clip ends"}},
      {"the other one the reference", fine_pair(600.0, 40.0), b_ref,
       {"a.wav: clock drift 40 ppm against another mic, up to 12 ms off at the clip ends"}},
      {"300 ppm over a 120 s overlap", fine_pair(120.0, -300.0), a_ref,
       {"b.wav: clock drift 300 ppm against another mic, up to 18 ms off at the clip ends"}},
      {"1.2 ms at the ends", fine_pair(120.0, 20.0), a_ref,
       {"b.wav: clock drift -20 ppm against another mic, up to 1 ms off at the clip ends"}},
      {"0.99 ms at the ends", fine_pair(60.0, 33.0), a_ref, {}},
      {"a coarse match only", coarse, a_ref, {}},
      // 12.5 ppm is an exact half and goes to the even 12, not away from zero; the
      // 2000 s overlap gives 12.4999999999999982 ms in binary, written 12.
      {"halves", fine_pair(2000.0, -12.5), a_ref,
       {"b.wav: clock drift 12 ppm against another mic, up to 12 ms off at the clip ends"}},
  };
  for (const Case& c : cases) {
    const SyncResult r = with_pairs({{0, 1, c.pair}}, c.status);
    EXPECT_EQ(sync_core::sync_warnings(sources, analyses, r), c.warnings) << c.what;
  }
}

// The run of the 60-minute benchmark preset: two recorders matched with the reference
// and with each other, and a camera matched only through one of them. Each file's
// figure comes from its own way to the reference, never from the pair of two drifting
// recorders, and the reference has none.
TEST(SyncRun, DriftWarningFollowsTheMatchesToTheReference) {
  const std::vector<Source> sources = {source("room.wav", 0), source("cam.mp4", 1), source("rec.flac", 2),
                                       source("kam.mov", 3), source("rec_later.flac", 2)};
  const Analysis plain = short_analysis("plain", 1.0);
  const std::vector<AnalysisRef> analyses(sources.size(), &plain);
  PairResult unsure = fine_pair(900.0, 500.0);
  unsure.fine = false;
  SyncResult r = with_pairs({{0, 1, fine_pair(1366.0, -58.8)},
                             {0, 2, fine_pair(1286.8, 86.8)},
                             {1, 2, fine_pair(886.5, 145.6)},
                             {1, 3, unsure},
                             {2, 3, fine_pair(1162.0, -13.6)}},
                            {SourceStatus::Reference, SourceStatus::Audio, SourceStatus::Audio, SourceStatus::Audio,
                             SourceStatus::Timestamp},
                            {335.0, 313.0, 400.0, 0.5, 289.0});
  r.edges.push_back(Edge{.pair = std::nullopt, .a = 2, .b = 4, .offset = 2600.0, .weight = 0.0001, .residual = 0.0,
                         .from_timestamp = true, .rejected = false});
  EXPECT_EQ(sync_core::sync_warnings(sources, analyses, r),
            (std::vector<std::string>{
                "rec_later.flac: placed only from its filename timestamp (+/- seconds)",
                "cam.mp4: clock drift 59 ppm against another mic, up to 40 ms off at the clip ends",
                "rec.flac: clock drift -87 ppm against another mic, up to 56 ms off at the clip ends",
                // -86.8 against the reference, +13.6 against the recorder: -73.2.
                "kam.mov: clock drift -73 ppm against another mic, up to 43 ms off at the clip ends",
            }));
}

TEST(SyncRun, WarningsForTwoLagsClocksApartAndDatedAnchors) {
  const std::vector<Source> sources = {source("hall.wav", 0), source("cam.mp4", 1), source("phone.m4a", 2),
                                       source("A_20240101_120000.wav", 3), source("A_20240101_121000.wav", 3)};
  const Analysis plain = short_analysis("plain", 1.0);
  const std::vector<AnalysisRef> analyses(sources.size(), &plain);
  PairResult echo = fine_pair(60.0, 0.0);
  echo.rival_offset = -0.0102;
  SyncResult r = with_pairs({{0, 1, echo}}, {SourceStatus::Reference, SourceStatus::Audio, SourceStatus::Unplaced,
                                              SourceStatus::Audio, SourceStatus::Reference});
  r.drifting_misses.emplace_back(1, 2, -612.4);
  r.edges.push_back(Edge{.pair = std::nullopt, .a = 3, .b = 4, .offset = 600.0, .weight = 0.0001, .residual = 0.0,
                         .from_timestamp = true, .rejected = false});
  r.status[3] = SourceStatus::Timestamp;
  EXPECT_EQ(sync_core::sync_warnings(sources, analyses, r),
            (std::vector<std::string>{
                "phone.m4a: its clock and cam.mp4's run about 612 ppm apart, and across that drift the sound does not "
                "line up surely enough to place it; left in place",
                "A_20240101_120000.wav: placed only from its filename timestamp (+/- seconds)",
                "A_20240101_121000.wav: no match with other tracks, left in place; its track's dated files are "
                "placed from it by their filename timestamps",
                "hall.wav and cam.mp4: the sound lines up at two offsets 10.2 ms apart (reverberant rooms?); placed "
                "at the one most of it agrees with, check by listening",
                "2 groups of files match only among themselves, so their placement against each other is unknown: "
                "group 1: hall.wav, cam.mp4; group 2: A_20240101_120000.wav, A_20240101_121000.wav",
            }));
}

TEST(SyncRun, CancelBeforeMatchingReportsOnlyTheStart) {
  const std::vector<Source> sources = {source("a.wav", 0), source("b.wav", 1), source("c.wav", 2)};
  const Analysis a = short_analysis("a.wav", 1.0);
  const std::vector<AnalysisRef> analyses(3, &a);
  Reports reports;
  const sync_core::CancelFlag cancel{true};
  const auto r = sync_core::sync_sources(sources, analyses, {}, reports.fn(), cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sync_core::Error::cancelled());
  EXPECT_EQ(reports.seen(), std::vector{Progress::matching(0, 3)});
}

TEST(SyncRun, CancelDuringMatchingDropsTheResult) {
  std::vector<Source> sources;
  const char* names[] = {"0.wav", "1.wav", "2.wav", "3.wav", "4.wav", "5.wav", "6.wav", "7.wav"};
  for (std::size_t i = 0; i < std::size(names); ++i) sources.push_back(source(names[i], i));
  const Analysis a = short_analysis("a.wav", 1.0);
  const std::vector<AnalysisRef> analyses(sources.size(), &a);
  sync_core::CancelFlag cancel{false};
  Reports reports;
  const auto r = sync_core::sync_sources(sources, analyses, {},
                                         reports.fn([&](Progress p) {
                                           if (p.kind == Progress::Kind::Matching && p.done == 1) cancel = true;
                                         }),
                                         cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sync_core::Error::cancelled());
  const auto seen = reports.seen();
  // Never Solving; pairs started before the flag was seen still report.
  for (const Progress& p : seen) EXPECT_EQ(p.kind, Progress::Kind::Matching);
  EXPECT_GE(seen.size(), 2u);
  EXPECT_LE(seen.size(), 1u + 28u);
}

TEST(SyncRun, EachMatchingCountIsReportedOnce) {
  // Tracks 0 1 0 1 and an unanalysed source on track 2: candidates (0,1) (0,3) (1,2)
  // (2,3). None matches, but each counts.
  const std::vector<Source> sources = {source("a.wav", 0), source("b.wav", 1), source("c.wav", 0),
                                       source("d.wav", 1), source("e.wav", 2)};
  const Analysis a = short_analysis("a.wav", 1.0);
  const std::vector<AnalysisRef> analyses = {&a, &a, &a, &a, nullptr};
  Reports reports;
  const sync_core::CancelFlag cancel{false};
  const auto r = sync_core::sync_sources(sources, analyses, {}, reports.fn(), cancel);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->pairs.empty());
  auto seen = reports.seen();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.front(), Progress::matching(0, 4));
  EXPECT_EQ(seen.back(), Progress::solving());
  std::vector<std::size_t> done;
  for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, Progress::Kind::Matching);
    EXPECT_EQ(seen[i].total, 4u);
    done.push_back(seen[i].done);
  }
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::size_t>{1, 2, 3, 4}));
}

// Band-limited noise with a little loudness variation, so the envelope has onsets.
std::vector<float> noise(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 0.2f);
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float burst = (i / 2000) % 7 == 0 ? 2.0f : 0.5f;
    out[i] = std::clamp(dist(gen) * burst, -1.0f, 1.0f);
  }
  return out;
}

Analysis analysed(const char* path, std::vector<float> samples) {
  sync_core::decode::Decoded d;
  d.duration = static_cast<double>(samples.size()) / 8000.0;
  d.sample_rate = 8000;
  d.samples = std::move(samples);
  return sync_core::analysis::analyze_decoded(path, std::move(d));
}

TEST(SyncRun, MatchesADelayedCopyAcrossTracks) {
  constexpr std::size_t kRate = 8000;
  const std::vector<float> base = noise(70 * kRate, 7);
  // B's first sample is A's sample at 2.5 s: B starts 2.5 s after A, and ends 10 s
  // before it, so A is the longer one.
  const std::vector<float> later(base.begin() + static_cast<std::ptrdiff_t>(2.5 * kRate),
                                 base.end() - static_cast<std::ptrdiff_t>(10 * kRate));
  const Analysis a = analysed("cam/a.wav", base);
  const Analysis b = analysed("mic/b.wav", later);
  const std::vector<Source> sources = {source("cam/a.wav", 0, 100.0), source("mic/b.wav", 1, 0.0)};
  const std::vector<AnalysisRef> analyses = {&a, &b};
  const sync_core::CancelFlag cancel{false};
  Reports reports;

  const auto r = sync_core::sync_sources(sources, analyses, {}, reports.fn(), cancel);
  ASSERT_TRUE(r);
  EXPECT_EQ(reports.seen(),
            (std::vector{Progress::matching(0, 1), Progress::matching(1, 1), Progress::solving()}));
  ASSERT_EQ(r->pairs.size(), 1u);
  const auto& [pa, pb, m] = r->pairs[0];
  EXPECT_EQ(pa, 0u);
  EXPECT_EQ(pb, 1u);
  EXPECT_TRUE(m.fine);
  ASSERT_EQ(r->edges.size(), 1u);
  EXPECT_EQ(r->edges[0].pair, 0u);
  EXPECT_EQ(r->edges[0].offset, m.lag);
  EXPECT_EQ(r->edges[0].weight, m.weight());
  EXPECT_EQ(r->status, (std::vector{SourceStatus::Reference, SourceStatus::Audio}));
  EXPECT_EQ(r->positions[0], 100.0);
  // Sample-exact delay: the fine stage resolves well under a millisecond.
  EXPECT_NEAR(r->positions[1], 102.5, 0.001);
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->groups, 0u);

  // The same input gives the same result.
  const auto again = sync_core::sync_sources(sources, analyses, {}, {}, cancel);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->positions, r->positions);
  EXPECT_EQ(again->edges, r->edges);
}


// Two pairs of devices that never heard the same sound: each pair is placed within
// itself, and one warning says that the pairs are not placed against each other.
TEST(SyncRun, GroupsJoinedByNoMatchAreNamed) {
  constexpr std::size_t kRate = 8000;
  const std::vector<float> hall = noise(60 * kRate, 11);
  const std::vector<float> yard = noise(60 * kRate, 12);
  const auto from = [](const std::vector<float>& v, double seconds) {
    return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(seconds * kRate), v.end());
  };
  const Analysis a = analysed("hall/a.wav", hall);
  const Analysis b = analysed("hall/b.wav", from(hall, 3.0));
  const Analysis c = analysed("yard/c.wav", yard);
  const Analysis d = analysed("yard/d.wav", from(yard, 5.0));
  const std::vector<Source> sources = {source("hall/a.wav", 0), source("yard/c.wav", 1), source("hall/b.wav", 2),
                                       source("yard/d.wav", 3)};
  const std::vector<AnalysisRef> analyses = {&a, &c, &b, &d};
  const sync_core::CancelFlag cancel{false};
  const auto r = sync_core::sync_sources(sources, analyses, {}, {}, cancel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, (std::vector{SourceStatus::Reference, SourceStatus::Reference, SourceStatus::Audio,
                                    SourceStatus::Audio}));
  EXPECT_EQ(r->warnings, std::vector<std::string>{
                             "2 groups of files match only among themselves, so their placement against each other "
                             "is unknown: group 1: a.wav, b.wav; group 2: c.wav, d.wav"});
  EXPECT_EQ(r->groups, 2u);
}

// Past the first few files of a group and the first few groups, the rest are counted;
// a rejected edge joins nothing, and unmatched files are no group.
TEST(SyncRun, GroupsWarningNamesTheFirstFewAndCountsTheRest) {
  std::vector<Source> sources;
  for (int i = 0; i < 14; ++i) sources.push_back(Source{fmt::format("f{}.wav", i), {}, static_cast<std::size_t>(i), 0.0});
  const Analysis plain = short_analysis("plain", 1.0);
  const std::vector<AnalysisRef> analyses(sources.size(), &plain);
  SyncResult r;
  r.status.assign(sources.size(), SourceStatus::Audio);
  const auto join = [&r](std::size_t a, std::size_t b, bool rejected = false) {
    r.edges.push_back(Edge{.pair = std::nullopt, .a = a, .b = b, .offset = 0.0, .weight = 1.0, .residual = 0.0,
                           .from_timestamp = false, .rejected = rejected});
  };
  for (std::size_t i = 0; i < 4; ++i) join(i, i + 1);  // f0..f4
  join(4, 5, true);                                      // rejected: f5 stays apart
  for (std::size_t i = 6; i < 13; i += 2) join(i, i + 1);  // f6-f7, f8-f9, f10-f11, f12-f13
  join(12, 5);                                           // f5 joins f12 and f13
  EXPECT_EQ(sync_core::sync_warnings(sources, analyses, r),
            std::vector<std::string>{"5 groups of files match only among themselves, so their placement against "
                                     "each other is unknown: group 1: f0.wav, f1.wav, f2.wav and 2 more; group 2: "
                                     "f5.wav, f12.wav, f13.wav; group 3: f6.wav, f7.wav; group 4: f8.wav, f9.wav; "
                                     "and 1 more group"});
}

// One event recorded by two devices whose clocks run 300 ppm fast and 300 ppm slow,
// made by the `ffmpeg` tool: 48 kHz files whose sound was played 300 ppm slower or
// faster (40000 Hz samples relabelled 39988 or 40012 Hz). Over their 360 s overlap the
// two clocks move 216 ms apart: the envelopes as they are line up over half a minute,
// enough for a coarse lag whose windows leave the 50 ms search a minute either side of
// it, so the pair was placed by its coarse lag alone. Matched with B's envelope
// stretched, the windows follow the drifting lag.
TEST(SyncRun, ClocksThatRunApartStillMatch) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  const testkit::TempDir dir("vandrelume-drift");
  testkit::write_wav(dir.path() / "event.wav", testkit::speech_bursts(420.0, 41));
  const auto device = [&](const char* name, const char* from, const char* seconds, const char* rate) {
    return testkit::media::ffmpeg({"-ss", from, "-t", seconds, "-i", (dir.path() / "event.wav").string(), "-af",
                                  fmt::format("aresample=40000,asetrate={},aresample=48000", rate), "-ar", "48000"},
                                 dir.path() / name);
  };
  // The recorder starts with the event and records 400 s; the phone from 20 s, 360 s.
  ASSERT_TRUE(device("recorder.wav", "0", "400", "39988"));
  ASSERT_TRUE(device("phone.wav", "20", "360", "40012"));
  const std::vector<Source> sources = {Source{dir.path() / "recorder.wav", {0}, 0, 0.0},
                                       Source{dir.path() / "phone.wav", {1}, 1, 0.0}};
  const sync_core::CancelFlag cancel{false};
  const auto analysed = sync_core::analyze_sources(sources, {}, cancel);
  ASSERT_TRUE(analysed[0] && analysed[1]);
  const std::vector<AnalysisRef> analyses = {&*analysed[0], &*analysed[1]};
  const auto r = sync_core::sync_sources(sources, analyses, {}, {}, cancel);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->pairs.size(), 1u);
  const PairResult& m = std::get<2>(r->pairs[0]);
  EXPECT_NE(m.coarse_drift_ppm, 0.0);
  ASSERT_TRUE(m.fine);
  // Event time e is recorder time e * 40000 / 39988 and phone time (e - 20) * 40000 /
  // 40012: the phone plays faster, so it covers the event in less time.
  const double recorder = 40000.0 / 39988.0;
  const double phone = 40000.0 / 40012.0;
  const double truth = m.mid - (m.mid / recorder - 20.0) * phone;
  // Sample-exact resampling: the fine stage resolves well under a millisecond.
  EXPECT_NEAR(m.lag, truth, 0.0005);
  EXPECT_NEAR(m.drift_ppm, (1.0 - 39988.0 / 40012.0) * 1e6, 2.0);
  EXPECT_EQ(r->status, (std::vector{SourceStatus::Reference, SourceStatus::Audio}));
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_TRUE(r->warnings[0].starts_with("phone.wav: clock drift -599 ppm against another mic")) << r->warnings[0];
}

// B's sample u is the event at A-time `from` + `stretch` * u / 8000 (linear
// interpolation): a clock running slow by (stretch - 1).
std::vector<float> drifted(const std::vector<float>& event, double from, double seconds, double stretch) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 8000.0));
  for (std::size_t u = 0; u < out.size(); ++u) {
    const double p = from * 8000.0 + stretch * static_cast<double>(u);
    const auto i = static_cast<std::size_t>(p);
    const auto f = static_cast<float>(p - static_cast<double>(i));
    out[u] = i + 1 < event.size() ? event[i] * (1.0f - f) + event[i + 1] * f : 0.0f;
  }
  return out;
}

// A phone 300 ppm slow over two minutes: too short an overlap for the line to take
// the drift, so the phone is placed right at the middle and 18 ms off at its ends,
// and the warning says so.
TEST(SyncRun, DriftOverAShortOverlapIsWarned) {
  const std::vector<float> event = testkit::speech_bursts(160.0, 43);
  const Analysis a = analysed("room.wav", std::vector<float>(event.begin(), event.begin() + 150 * 8000));
  const Analysis b = analysed("phone.wav", drifted(event, 12.5, 120.0, 1.0003));
  const std::vector<Source> sources = {source("room.wav", 0), source("phone.wav", 1)};
  const std::vector<AnalysisRef> analyses = {&a, &b};
  const sync_core::CancelFlag cancel{false};
  const auto r = sync_core::sync_sources(sources, analyses, {}, {}, cancel);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->pairs.size(), 1u);
  const PairResult& m = std::get<2>(r->pairs[0]);
  ASSERT_TRUE(m.fine);
  EXPECT_EQ(m.drift_ppm, 0.0);  // the line stays flat over 120 s
  // Slope 1 - 1 / 1.0003 of the lag on A's time. Each window of 4 s smears its peak
  // over 1.2 ms of drift, which costs the slope about a ppm.
  EXPECT_NEAR(m.measured_drift_ppm, (1.0 - 1.0 / 1.0003) * 1e6, 2.0);
  // The flat line sits at the lags' mean, where the windows lie, within a window's
  // time of the overlap's middle: 2 s at 300 ppm.
  EXPECT_NEAR(m.lag, m.mid - (m.mid - 12.5) / 1.0003, 0.0007);
  EXPECT_EQ(r->warnings, std::vector<std::string>{
                             "phone.wav: clock drift -299 ppm against another mic, up to 18 ms off at the clip ends"});
}

TEST(AnalysisRun, NoSourcesReportsOnce) {
  Reports reports;
  const sync_core::CancelFlag cancel{false};
  const auto results = sync_core::analyze_sources({}, reports.fn(), cancel);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(reports.seen(), std::vector{Progress::analyzing(0, 0)});
}

TEST(AnalysisRun, ResultsInSourceOrderWithFailuresInPlace) {
  const testkit::TempDir dir("vandrelume-run");
  testkit::write_wav(dir.path() / "one.wav", noise(3 * 8000, 1));
  testkit::write_wav(dir.path() / "three.wav", noise(5 * 8000, 3));
  const std::vector<Source> sources = {Source{dir.path() / "one.wav", {0}, 0, 0.0},
                                       Source{dir.path() / "missing.wav", {1}, 1, 0.0},
                                       Source{dir.path() / "three.wav", {2}, 2, 0.0}};
  Reports reports;
  const sync_core::CancelFlag cancel{false};
  const auto results = sync_core::analyze_sources(sources, reports.fn(), cancel);
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]) << results[0].error().text();
  EXPECT_EQ(results[0]->path, sources[0].path);
  EXPECT_NEAR(results[0]->duration, 3.0, 1e-9);
  EXPECT_FALSE(results[1]);
  ASSERT_TRUE(results[2]) << results[2].error().text();
  EXPECT_NEAR(results[2]->duration, 5.0, 1e-9);

  const auto seen = reports.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.front(), Progress::analyzing(0, 3));
  std::vector<std::size_t> done;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, Progress::Kind::Analyzing);
    EXPECT_EQ(seen[i].total, 3u);
    done.push_back(seen[i].done);
  }
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::size_t>{1, 2, 3}));
}

// Sources start longest first and a few at a time; the results still come back in
// the sources' order, each as the source analysed alone gives it.
TEST(AnalysisRun, StartOrderDoesNotChangeTheResults) {
  const testkit::TempDir dir("vandrelume-run");
  const std::vector<std::size_t> seconds = {1, 4, 2, 6, 3, 2};
  std::vector<Source> sources;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    const auto file = dir.path() / fmt::format("s{}.wav", i);
    testkit::write_wav(file, noise(seconds[i] * 8000, static_cast<std::uint32_t>(i + 1)));
    sources.push_back(Source{file, {i}, i, 0.0});
  }
  const sync_core::CancelFlag cancel{false};
  const sync_core::detail::ThreadLimit two(2);
  Reports reports;
  const auto results = sync_core::analyze_sources(sources, reports.fn(), cancel);
  ASSERT_EQ(results.size(), sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    EXPECT_EQ(results[i]->path, sources[i].path);
    EXPECT_NEAR(results[i]->duration, static_cast<double>(seconds[i]), 1e-9);
    const auto alone = sync_core::analysis::analyze(sources[i].path, cancel);
    ASSERT_TRUE(alone);
    EXPECT_EQ(results[i]->samples, alone->samples);
    EXPECT_EQ(results[i]->envelope, alone->envelope);
  }
  EXPECT_EQ(reports.seen().size(), sources.size() + 1);
}

TEST(AnalysisRun, CancelledSourcesHoldCancelled) {
  const testkit::TempDir dir("vandrelume-run");
  testkit::write_wav(dir.path() / "a.wav", noise(2 * 8000, 1));
  testkit::write_wav(dir.path() / "b.wav", noise(2 * 8000, 2));
  const std::vector<Source> sources = {Source{dir.path() / "a.wav", {0}, 0, 0.0},
                                       Source{dir.path() / "b.wav", {1}, 1, 0.0}};
  const sync_core::CancelFlag cancel{true};
  Reports reports;
  const auto results = sync_core::analyze_sources(sources, reports.fn(), cancel);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sync_core::Error::cancelled());
  }
  EXPECT_EQ(reports.seen().size(), 3u);  // the start and one per source
}

}  // namespace
