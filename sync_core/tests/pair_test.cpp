#include "sync_core/pair.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "pair_internal.hpp"
#include "pool.hpp"
#include "sync_core/analysis.hpp"
#include "testkit/signals.hpp"

namespace {

using sync_core::SyncParams;
using sync_core::analysis::Analysis;
using sync_core::pair::CoarseMatch;
using sync_core::pair::LineFit;
using sync_core::pair::PairResult;
using sync_core::pair::WindowLag;

constexpr double kRate = 8000.0;
constexpr double kSample = 1.0 / kRate;

// A second device: its own gain, a duller microphone (a symmetric filter, so no delay
// of its own), and its own noise. `position(u)` is the event sample heard at its sample u.
template <class Position>
std::vector<float> device(const std::vector<float>& s, std::size_t length, Position position, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.004f, 0.004f);
  const auto at = [&](double p) {
    if (p < 0.0 || p >= static_cast<double>(s.size() - 1)) return 0.0f;
    const auto i = static_cast<std::size_t>(p);
    const auto f = static_cast<float>(p - static_cast<double>(i));
    return s[i] * (1.0f - f) + s[i + 1] * f;  // linear interpolation
  };
  std::vector<float> raw(length);
  for (std::size_t k = 0; k < length; ++k) raw[k] = at(position(static_cast<double>(k)));
  std::vector<float> out(length);
  for (std::size_t k = 0; k < length; ++k) {
    const float prev = k > 0 ? raw[k - 1] : 0.0f;
    const float next = k + 1 < length ? raw[k + 1] : 0.0f;
    out[k] = 0.6f * (0.3f * prev + 0.4f * raw[k] + 0.3f * next) + u(rng);
  }
  return out;
}

Analysis analyse(std::vector<float> samples) {
  sync_core::decode::Decoded d;
  d.duration = static_cast<double>(samples.size()) / kRate;
  d.sample_rate = 8000;
  d.samples = std::move(samples);
  return sync_core::analysis::analyze_decoded("take.wav", std::move(d));
}

Analysis slice(const std::vector<float>& s, std::size_t first, std::size_t length) {
  return analyse(std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(first),
                                    s.begin() + static_cast<std::ptrdiff_t>(first + length)));
}

TEST(PairMatch, DelayedCopyOnAnotherDevice) {
  const std::vector<float> s = testkit::speech_bursts(64.0, 1);
  // 3.2 s plus 3 samples, so the fine stage must find more than the coarse grid.
  const std::size_t delay = 25603;
  const std::size_t length = 60 * 8000;
  struct Case {
    const char* name;
    bool b_later;
  };
  for (const Case& c : {Case{"B starts after A", true}, Case{"B starts before A", false}}) {
    SCOPED_TRACE(c.name);
    const std::size_t a_first = c.b_later ? 0 : delay;
    const std::size_t b_first = c.b_later ? delay : 0;
    const Analysis a = slice(s, a_first, length);
    const Analysis b = analyse(device(s, length - 8000, [&](double u) { return u + static_cast<double>(b_first); }, 2));
    const double truth = (static_cast<double>(b_first) - static_cast<double>(a_first)) / kRate;

    const auto r = sync_core::pair::match_pair(a, b, SyncParams{});
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->coarse_lag, truth, 0.01);
    EXPECT_GE(r->coarse_score, 10.0f);
    EXPECT_GE(r->coarse_ratio, 1.3f);
    ASSERT_TRUE(r->fine);
    EXPECT_NEAR(r->lag, truth, kSample);
    // About 56 s of overlap spreads the window times far less than 60 s: no drift fitted.
    EXPECT_EQ(r->drift_ppm, 0.0);
    EXPECT_GE(r->windows.size(), 12u);
    EXPECT_EQ(r->inliers, r->windows.size());
    const double start = std::max(truth, 0.0);
    const double end = std::min(a.duration, b.duration + r->coarse_lag);
    EXPECT_NEAR(r->mid, (std::max(r->coarse_lag, 0.0) + end) / 2.0, 1e-12);
    EXPECT_NEAR(r->overlap, end - start, 0.01);
    for (std::size_t i = 0; i < r->windows.size(); ++i) {
      EXPECT_TRUE(r->windows[i].used);
      EXPECT_GE(r->windows[i].ratio, 1.2f);
      EXPECT_NEAR(r->windows[i].lag, truth, kSample);
      if (i > 0) {
        EXPECT_GT(r->windows[i].time, r->windows[i - 1].time);
      }
    }
    EXPECT_DOUBLE_EQ(r->weight(), static_cast<double>(r->inliers));
  }
}

TEST(PairMatch, ClockDriftOverLongOverlap) {
  // B's clock runs 50 ppm slow against A's: B's sample u is the event at A-sample
  // d + 1.00005 u. The lag at A-time t is t - (t - d / 8000) / 1.00005, a line of slope
  // 1 - 1 / 1.00005 = 49.9975 ppm. A drift is only fitted when the window times spread
  // more than 60 s (standard deviation), so the overlap is 300 s.
  const double stretch = 1.00005;
  const double d = 98765.0;
  const std::vector<float> s = testkit::speech_bursts(335.0, 3);
  const Analysis a = slice(s, 0, 330 * 8000);
  const Analysis b = analyse(device(s, 300 * 8000, [&](double u) { return d + stretch * u; }, 4));

  const auto r = sync_core::pair::match_pair(a, b, SyncParams{});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->fine);
  // Each window's lag is good to a small fraction of a sample (125 us); divided by the
  // spread of the window times (about 87 s) over some 75 windows that leaves the slope
  // uncertain by well under 0.1 ppm. 1 ppm leaves room for the bias of the test's
  // linear interpolation.
  EXPECT_NEAR(r->drift_ppm, (1.0 - 1.0 / stretch) * 1e6, 1.0);
  const double truth = r->mid - (r->mid - d / kRate) / stretch;
  EXPECT_NEAR(r->lag, truth, kSample);
  EXPECT_GE(r->inliers, 70u);
  // The coarse lag lies on the drifting line somewhere inside the overlap.
  EXPECT_NEAR(r->coarse_lag, truth, 0.02);
}

std::vector<float> click_track(double seconds, std::size_t offset, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
  for (float& v : x) v = 0.002f * u(rng);
  for (std::size_t k = offset; k + 160 < x.size(); k += 4000) {  // a click every 0.5 s
    for (std::size_t j = 0; j < 160; ++j) x[k + j] += 0.7f * u(rng) * std::exp(-static_cast<float>(j) / 40.0f);
  }
  return x;
}

TEST(PairMatch, ClickTrackIsRefusedAsAmbiguous) {
  const Analysis a = analyse(click_track(60.0, 1000, 5));
  const Analysis b = analyse(click_track(50.0, 3000, 6));
  EXPECT_GT(a.repetition, 0.5f);
  EXPECT_GT(b.repetition, 0.5f);
  EXPECT_FALSE(sync_core::pair::match_pair(a, b, SyncParams{}).has_value());
  // Without the ratio test the same envelopes match, and the ratio shows why not.
  SyncParams lax;
  lax.min_ratio = 0.0f;
  const auto c = sync_core::pair::coarse(a.envelope, b.envelope, lax);
  ASSERT_TRUE(c.has_value());
  EXPECT_LT(c->ratio, 1.3f);
}

TEST(PairMatch, SilenceAndShortFilesGiveNoMatch) {
  const Analysis silent = analyse(std::vector<float>(40 * 8000, 0.0f));
  EXPECT_FALSE(sync_core::pair::match_pair(silent, silent, SyncParams{}).has_value());
  const std::vector<float> s = testkit::speech_bursts(40.0, 7);
  const Analysis a = slice(s, 0, 40 * 8000);
  const Analysis short_b = slice(s, 8000, 19 * 8000);  // less than the 20 s overlap
  EXPECT_FALSE(sync_core::pair::match_pair(a, short_b, SyncParams{}).has_value());
}

TEST(PairMatch, WithoutUsableWindowsKeepsTheCoarseLag) {
  const std::vector<float> s = testkit::speech_bursts(45.0, 8);
  const Analysis a = slice(s, 0, 40 * 8000);
  Analysis b = slice(s, 16000, 30 * 8000);
  // Digital silence in B's samples (its envelope unchanged): every window fails.
  b.samples = sync_core::analysis::Samples(std::vector<std::int16_t>(b.samples.size(), 0));
  const auto r = sync_core::pair::match_pair(a, b, SyncParams{});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->fine);
  EXPECT_TRUE(r->windows.empty());
  EXPECT_EQ(r->lag, r->coarse_lag);
  EXPECT_NEAR(r->lag, 2.0, 0.01);
  EXPECT_EQ(r->inliers, 0u);
  EXPECT_EQ(r->drift_ppm, 0.0);
  EXPECT_EQ(r->weight(), 0.5);
}

TEST(PairMatch, SameResultWhateverTheThreadCount) {
  const std::vector<float> s = testkit::speech_bursts(70.0, 9);
  const Analysis a = slice(s, 0, 60 * 8000);
  const Analysis b = analyse(device(s, 50 * 8000, [](double u) { return u + 40000.5; }, 10));
  const auto many = sync_core::pair::match_pair(a, b, SyncParams{});
  std::optional<PairResult> one;
  {
    const sync_core::detail::ThreadLimit single(1);
    one = sync_core::pair::match_pair(a, b, SyncParams{});
  }
  ASSERT_TRUE(many.has_value());
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(many->windows.size(), one->windows.size());
  for (std::size_t i = 0; i < many->windows.size(); ++i) {
    EXPECT_EQ(many->windows[i].time, one->windows[i].time);
    EXPECT_EQ(many->windows[i].lag, one->windows[i].lag);
    EXPECT_EQ(many->windows[i].used, one->windows[i].used);
  }
  EXPECT_EQ(many->lag, one->lag);
  EXPECT_EQ(many->drift_ppm, one->drift_ppm);
  EXPECT_EQ(many->inliers, one->inliers);
}

// --- coarse stage ---------------------------------------------------------------

SyncParams open_params(double min_overlap) {
  SyncParams p;
  p.min_overlap = min_overlap;
  p.min_score = -std::numeric_limits<float>::infinity();
  p.min_ratio = 0.0f;
  return p;
}

TEST(PairCoarse, TiesAndEdgesOnExactTransforms) {
  // One frame of A against three of B: every lag overlaps one frame, v(d) = EB[-d], and
  // a transform of size 4 is exact, so ties are exact.
  struct Case {
    const char* name;
    std::vector<float> eb;
    double lag;
  };
  const std::vector<Case> cases = {
      // -1 and -2 tie: the earlier lag wins; the missing neighbour of -2 is replaced by
      // the best score, so the parabola is flat (den 0) and the fraction 0.
      {"tie keeps the smaller lag", {1.0f, 2.0f, 2.0f}, -0.02},
      // Best at the edge: neighbours (4 standing in, 2): fraction 0.5 * 2 / -2 = -0.5.
      {"edge refines with the best score standing in", {1.0f, 2.0f, 4.0f}, -0.025},
      // Interior: (1, 4, 2) gives 0.5 * (1 - 2) / (1 - 8 + 2) = 0.1 frame.
      {"interior parabola", {2.0f, 4.0f, 1.0f}, -0.009},
  };
  const std::vector<float> ea = {1.0f};
  for (const Case& c : cases) {
    const auto m = sync_core::pair::coarse(ea, c.eb, open_params(0.0));
    ASSERT_TRUE(m.has_value()) << c.name;
    EXPECT_NEAR(m->lag, c.lag, 1e-9) << c.name;
    EXPECT_EQ(m->ratio, std::numeric_limits<float>::infinity()) << c.name;  // no lag 100 frames away
  }
  // All-zero envelopes: every score is 0 and the first lag that counts wins.
  const std::vector<float> zeros(300, 0.0f);
  const auto z = sync_core::pair::coarse(zeros, zeros, open_params(1.0));
  ASSERT_TRUE(z.has_value());
  EXPECT_NEAR(z->lag, (100.0 - 300.0) / 100.0, 1e-12);
}

TEST(PairCoarse, MinimumOverlapAndScore) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g;
  std::vector<float> e(2000);
  for (float& v : e) v = g(rng);
  const std::vector<float> short_e(e.begin(), e.begin() + 1999);
  EXPECT_FALSE(sync_core::pair::coarse(short_e, e, open_params(20.0)).has_value());
  EXPECT_FALSE(sync_core::pair::coarse(e, short_e, open_params(20.0)).has_value());
  // 2000 frames each: only lag 0 overlaps 2000 frames; its neighbours do not count.
  const auto m = sync_core::pair::coarse(e, e, open_params(20.0));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->lag, 0.0);
  // Unit-variance noise against itself: score ~ sqrt(2000) = 44.7.
  EXPECT_NEAR(m->score, std::sqrt(2000.0f), 3.0f);
  SyncParams strict = open_params(20.0);
  strict.min_score = m->score;  // equal to the best passes
  EXPECT_TRUE(sync_core::pair::coarse(e, e, strict).has_value());
  strict.min_score = std::nextafter(m->score, 100.0f);
  EXPECT_FALSE(sync_core::pair::coarse(e, e, strict).has_value());
}

TEST(PairCoarse, DistantPeakCountsBeyondHundredFrames) {
  // A single event in A, two in B: the lags of the two peaks differ by `apart` frames.
  for (const std::int64_t apart : {100, 101}) {
    std::vector<float> ea(2000, 0.0f);
    std::vector<float> eb(2000, 0.0f);
    ea[1000] = 1.0f;
    eb[500] = 3.0f;                                     // lag 500, overlap 1500
    eb[static_cast<std::size_t>(500 - apart)] = 2.0f;  // lag 500 + apart
    const auto m = sync_core::pair::coarse(ea, eb, open_params(1.0));
    ASSERT_TRUE(m.has_value());
    EXPECT_NEAR(m->lag, 5.0, 1e-3);
    const float best = 3.0f / std::sqrt(1500.0f);
    if (apart == 100) {
      // Only transform round-off remains beyond 100 frames.
      EXPECT_GT(m->ratio, 1000.0f);
    } else {
      const float second = 2.0f / std::sqrt(1500.0f - 101.0f);
      EXPECT_NEAR(m->ratio, best / second, 1e-3f);
      SyncParams strict = open_params(1.0);
      strict.min_ratio = 1.3f;  // 1.61 passes
      EXPECT_TRUE(sync_core::pair::coarse(ea, eb, strict).has_value());
      strict.min_ratio = 1.7f;
      EXPECT_FALSE(sync_core::pair::coarse(ea, eb, strict).has_value());
    }
  }
}

// Onset envelopes of one event heard by two clocks: sparse onsets over a faint bed,
// A's frames at event time, B's from event time `from` on its own clock, whose lag on
// A's time grows by `slope` per second. `seed_b` other than `seed` gives B another
// event.
struct EnvelopePair {
  std::vector<float> a;
  std::vector<float> b;
};
EnvelopePair drifting_envelopes(double seconds, double from, double slope, unsigned seed, unsigned seed_b) {
  const auto events = [&](unsigned s) {
    std::mt19937 rng(s);
    std::uniform_real_distribution<double> when(0.0, seconds);
    std::uniform_real_distribution<float> height(1.0f, 5.0f);
    std::vector<std::pair<double, float>> out(static_cast<std::size_t>(seconds * 3.0));
    for (auto& e : out) e = {when(rng), height(rng)};
    return out;
  };
  const auto bed = [](std::size_t frames, unsigned s) {
    std::mt19937 rng(s);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<float> out(frames);
    for (float& v : out) v = g(rng);
    return out;
  };
  EnvelopePair out;
  out.a = bed(static_cast<std::size_t>(seconds * 100.0), seed + 100);
  out.b = bed(static_cast<std::size_t>((seconds - from) * (1.0 - slope) * 100.0), seed + 200);
  for (const auto& [t, h] : events(seed)) out.a[static_cast<std::size_t>(std::lround(t * 100.0)) % out.a.size()] += h;
  for (const auto& [t, h] : events(seed_b)) {
    // B-time u of event time t: (t - from) (1 - slope).
    const double u = (t - from) * (1.0 - slope);
    const auto k = std::lround(u * 100.0);
    if (k >= 0 && static_cast<std::size_t>(k) < out.b.size()) out.b[static_cast<std::size_t>(k)] += h;
  }
  return out;
}

TEST(PairCoarse, StretchedEnvelopesMatchClocksThatRunApart) {
  struct Case {
    const char* name;
    double slope;
    bool same_event;
  };
  const Case cases[] = {
      {"+500 ppm", 500e-6, true},
      {"-300 ppm", -300e-6, true},
      {"-950 ppm", -950e-6, true},
      {"another event", 400e-6, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvelopePair e = drifting_envelopes(600.0, 30.0, c.slope, 7, c.same_event ? 7 : 8);
    // 570 s of overlap: as they are, the envelopes stay within a frame of each other
    // for a few tens of seconds only.
    EXPECT_FALSE(sync_core::pair::coarse(e.a, e.b, SyncParams{}).has_value());
    const auto d = sync_core::pair::coarse_drifting(e.a, e.b, SyncParams{});
    ASSERT_TRUE(d.best.has_value());
    if (!c.same_event) {
      EXPECT_FALSE(d.match.has_value());
      continue;
    }
    ASSERT_TRUE(d.match.has_value());
    // The refinement stops once the stretch moves the overlap's ends by under a frame:
    // 0.01 s over 570 s is 18 ppm, halved on the way.
    EXPECT_NEAR(d.match->slope, c.slope, 9e-6);
    // B starts 30 s into A's time: the lag there is 30 s, to a frame.
    EXPECT_NEAR(d.match->lag + d.match->slope * 30.0, 30.0, 0.01);
    EXPECT_GE(d.match->score, 10.0f);
  }
}

TEST(PairCoarse, StretchedEnvelopeInterpolatesBetweenFrames) {
  const std::vector<float> e = {0.0f, 10.0f, 20.0f, 30.0f};
  // A lag slope of 0.5: A's frame k holds B's frame k / 2.
  EXPECT_EQ(sync_core::pair::stretch_envelope(e, 0.5), (std::vector<float>{0.0f, 5.0f, 10.0f, 15.0f, 20.0f, 25.0f, 30.0f}));
  // -1: two of B's frames per frame of A.
  EXPECT_EQ(sync_core::pair::stretch_envelope(e, -1.0), (std::vector<float>{0.0f, 20.0f}));
  EXPECT_EQ(sync_core::pair::stretch_envelope(e, 0.0), e);
}


// B's envelope a faint copy of A's under its own bed: where the stretched envelopes
// line up clearly better than the plain ones but below the minimum score, the pair
// does not match, and the attempt says by how much the clocks run apart. A faint
// match of another event says nothing.
TEST(PairCoarse, FaintDriftingMatchSaysTheClocksRunApart) {
  const auto analysis_of = [](std::vector<float> envelope) {
    Analysis a;
    a.duration = static_cast<double>(envelope.size()) / 100.0;
    a.envelope = std::move(envelope);
    return a;
  };
  for (const bool same_event : {true, false}) {
    SCOPED_TRACE(same_event ? "the same event" : "another event");
    EnvelopePair e = drifting_envelopes(600.0, 30.0, 500e-6, 7, same_event ? 7 : 8);
    std::mt19937 rng(3);
    std::normal_distribution<float> bed(0.0f, 1.0f);
    for (float& v : e.b) v = 0.2f * v + bed(rng);
    const sync_core::pair::Attempt r = sync_core::pair::attempt(analysis_of(e.a), analysis_of(e.b), SyncParams{});
    EXPECT_FALSE(r.match.has_value());
    ASSERT_EQ(r.drifting_miss_ppm.has_value(), same_event);
    if (same_event) {
      EXPECT_NEAR(*r.drifting_miss_ppm, 500.0, 18.0);  // the grid's finest step over 570 s
    }
  }
}

// --- fine stage -----------------------------------------------------------------

TEST(PairWindow, RejectsOutsideSilentAndQuiet) {
  std::vector<std::int16_t> loud(1000, 100);
  std::vector<std::int16_t> half(1000, 0);
  for (std::size_t k = 0; k < 500; ++k) half[k] = 100;  // exactly half zeros: kept
  std::vector<std::int16_t> most(1000, 0);
  for (std::size_t k = 0; k < 499; ++k) most[k] = 100;  // 501 zeros: mostly silence
  const std::vector<std::int16_t> quiet(1000, 29);      // RMS 29
  const std::vector<std::int16_t> edge(1000, 30);       // RMS 30 exactly
  struct Case {
    const char* name;
    const std::vector<std::int16_t>* samples;
    std::int64_t first;
    std::size_t length;
    bool kept;
  };
  const Case cases[] = {
      {"inside", &loud, 100, 800, true},
      {"negative start", &loud, -1, 800, false},
      {"ends at the last sample", &loud, 200, 800, true},
      {"one past the end", &loud, 201, 800, false},
      {"far past the end", &loud, 5000, 800, false},
      {"half zeros", &half, 0, 1000, true},
      {"more than half zeros", &most, 0, 1000, false},
      {"RMS below 30", &quiet, 0, 1000, false},
      {"RMS 30", &edge, 0, 1000, true},
  };
  for (const Case& c : cases) {
    const auto w = sync_core::pair::window(*c.samples, c.first, c.length);
    EXPECT_EQ(w.has_value(), c.kept) << c.name;
    if (w) {
      ASSERT_EQ(w->size(), c.length);
      EXPECT_EQ((*w)[0], static_cast<float>((*c.samples)[static_cast<std::size_t>(c.first)])) << c.name;
    }
  }
}

TEST(PairFinePeak, TiesSecondPeakAndFraction) {
  std::vector<float> r(32768, 0.0f);
  const auto at = [&](std::int64_t j) -> float& { return r[static_cast<std::size_t>((j + 32768) % 32768)]; };
  at(-7) = -5.0f;  // magnitudes count
  at(12) = 5.0f;
  at(20) = 3.0f;    // 8 away from 12: not a second peak
  at(-4) = 4.0f;    // 16 away: still too close to count
  at(-30) = 1.0f;   // more than 16 away from 12 only counts if larger than others beyond
  at(29) = 2.0f;    // 17 away: the second peak
  auto p = sync_core::pair::fine_peak(r, 400);
  EXPECT_EQ(p.lag, 12);  // equal to -7 in magnitude: the larger lag wins
  EXPECT_EQ(p.magnitude, 5.0f);
  // -7 is 19 away from 12 and as large: the ratio is 1 and the window would be dropped.
  EXPECT_EQ(p.ratio, 1.0f);
  at(-7) = 0.0f;
  p = sync_core::pair::fine_peak(r, 400);
  EXPECT_EQ(p.ratio, 2.5f);
  EXPECT_EQ(p.fraction, 0.0f);  // both neighbours 0: symmetric
  at(13) = 1.0f;
  p = sync_core::pair::fine_peak(r, 400);
  // 0.5 * (0 - 1) / (0 - 10 + 1)
  EXPECT_FLOAT_EQ(p.fraction, 0.5f / 9.0f);
  // Lags outside the search are not peaks, but a neighbour just outside still refines.
  std::vector<float> q(32768, 0.0f);
  q[400] = 4.0f;
  q[401] = 2.0f;
  q[5000] = 100.0f;
  p = sync_core::pair::fine_peak(q, 400);
  EXPECT_EQ(p.lag, 400);
  EXPECT_FLOAT_EQ(p.fraction, 0.5f * (0.0f - 2.0f) / (0.0f - 8.0f + 2.0f));
  EXPECT_FLOAT_EQ(p.ratio, 4.0f / 1e-12f);  // nothing else: the floor of the second peak
}

TEST(PairFineWindows, LayoutAndWindowsOutsideEitherFile) {
  const std::vector<float> s = testkit::speech_bursts(40.0, 11);
  const Analysis a = slice(s, 0, 40 * 8000);
  const Analysis b = slice(s, 12000, 24 * 8000);  // lag 1.5 s
  const double hop = 31968.0 / kRate;
  // From A-time 0: B's window lies 1.5 s before B's start for the first window; from
  // 26 s B has ended. Kept windows are those lying wholly inside both files.
  const auto w = sync_core::pair::fine_windows(a.samples, b.samples, 1.5, 0.0, 40.0, 0.05);
  ASSERT_FALSE(w.empty());
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double start = w[i].time - 31968.0 / 16000.0;
    const double k = start / hop;
    EXPECT_NEAR(k, std::round(k), 1e-9);  // on the hop grid from 0
    EXPECT_GE(start, 1.5);
    EXPECT_LE(start + hop, 25.5);
    EXPECT_NEAR(w[i].lag, 1.5, kSample);
    EXPECT_FALSE(w[i].used);
    if (i > 0) {
      EXPECT_NEAR(w[i].time - w[i - 1].time, hop, 1e-9);
    }
  }
  EXPECT_EQ(w.size(), 5u);  // starts 4.0, 8.0, 12.0, 16.0, 20.0 (k = 1 .. 5)

  // The last start must leave a whole hop before the end.
  EXPECT_TRUE(sync_core::pair::fine_windows(a.samples, a.samples, 0.0, 0.0, hop - 1e-9, 0.05).empty());
  EXPECT_EQ(sync_core::pair::fine_windows(a.samples, a.samples, 0.0, 0.0, hop, 0.05).size(), 1u);
  // A search so wide that no window fits into the transform gives no windows.
  EXPECT_TRUE(sync_core::pair::fine_windows(a.samples, a.samples, 0.0, 0.0, 40.0, 2.048).empty());
}

// --- line fit -------------------------------------------------------------------

std::vector<WindowLag> on_line(std::size_t count, double t0, double dt, double offset, double slope) {
  std::vector<WindowLag> w;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = t0 + dt * static_cast<double>(i);
    w.push_back(WindowLag{t, offset + slope * t, 2.0f, false});
  }
  return w;
}

TEST(PairRansac, ConstantAndDriftingLines) {
  std::vector<WindowLag> none;
  EXPECT_FALSE(sync_core::pair::ransac(none, 0.015).has_value());

  auto one = on_line(1, 10.0, 4.0, 0.25, 0.0);
  auto fit = sync_core::pair::ransac(one, 0.015);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->inliers, 1u);
  EXPECT_EQ(fit->offset, 0.25);
  EXPECT_EQ(fit->slope, 0.0);
  EXPECT_TRUE(one[0].used);
  EXPECT_FALSE(sync_core::pair::accepted(fit, 1));

  // Drift of 40 ppm over 400 s with every fifth window an outlier.
  auto drift = on_line(100, 2.0, 4.0, 1.0, 40e-6);
  for (std::size_t i = 0; i < drift.size(); i += 5) drift[i].lag += 0.03 + 0.001 * static_cast<double>(i);
  fit = sync_core::pair::ransac(drift, 0.015);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->inliers, 80u);
  EXPECT_NEAR(fit->slope, 40e-6, 1e-12);
  EXPECT_NEAR(fit->offset, 1.0, 1e-9);
  for (std::size_t i = 0; i < drift.size(); ++i) EXPECT_EQ(drift[i].used, i % 5 != 0) << i;

  // The same drift over 40 s: the times spread far less than 60 s, so the line is flat
  // at the inliers' mean lag.
  auto brief = on_line(10, 2.0, 4.0, 1.0, 40e-6);
  fit = sync_core::pair::ransac(brief, 0.015);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->slope, 0.0);
  double mean = 0.0;
  for (const WindowLag& w : brief) mean += w.lag / 10.0;
  EXPECT_NEAR(fit->offset, mean, 1e-12);

  // Four inliers spread widely are still too few for a drift.
  auto few = on_line(4, 0.0, 200.0, 1.0, 40e-6);
  fit = sync_core::pair::ransac(few, 0.015);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->slope, 0.0);
  EXPECT_EQ(fit->inliers, 4u);
}

TEST(PairRansac, DriftNeedsFiveInliersSpreadMoreThanSixtySeconds) {
  // (Four inliers are covered above.) Windows on a line of 40 ppm, few enough that every one is an inlier of the first
  // constant line or of the first drawn line through two of them. The refit fits the
  // slope only with at least 5 inliers whose times spread strictly more than 60 s
  // (standard deviation); otherwise the line is flat at the mean lag.
  struct Case {
    const char* name;
    std::vector<double> times;
    bool drift;
  };
  const Case cases[] = {
      {"five inliers", {0.0, 200.0, 400.0, 600.0, 800.0}, true},
      // Three each at 100 s and 220 s: the deviation from the mean 160 s is exactly 60 s.
      {"spread of exactly 60 s", {100.0, 100.0, 100.0, 220.0, 220.0, 220.0}, false},
      {"spread just above 60 s", {100.0, 100.0, 100.0, 220.5, 220.5, 220.5}, true},
  };
  for (const Case& c : cases) {
    std::vector<WindowLag> w;
    for (const double t : c.times) w.push_back(WindowLag{t, 1.0 + 40e-6 * t, 2.0f, false});
    const auto fit = sync_core::pair::ransac(w, 0.015);
    ASSERT_TRUE(fit.has_value()) << c.name;
    EXPECT_EQ(fit->inliers, c.times.size()) << c.name;
    if (c.drift) {
      EXPECT_NEAR(fit->slope, 40e-6, 1e-12) << c.name;
    } else {
      EXPECT_EQ(fit->slope, 0.0) << c.name;
    }
  }
}

// Windows 4 s apart from A-time 2 s, with these lags (ms) on a line of `ppm`.
std::vector<WindowLag> windows_at(const std::vector<double>& lags_ms, double ppm = 0.0) {
  std::vector<WindowLag> w;
  for (std::size_t i = 0; i < lags_ms.size(); ++i) {
    const double t = 2.0 + 4.0 * static_cast<double>(i);
    w.push_back(WindowLag{t, 1.0 + lags_ms[i] * 0.001 + ppm * 1e-6 * t, 2.0f, false});
  }
  return w;
}

// Rooms with reverberation of their own can line up a second time a few milliseconds
// from the direct sound, inside the 15 ms tolerance. The fit keeps the windows that
// agree closely and names the others' group; lags that only spread keep the line.
TEST(PairRansac, SecondGroupOfLagsIsLeftOutAndNamed) {
  std::vector<double> stray(40, 0.0);
  for (std::size_t i = 0; i < stray.size(); ++i) stray[i] = i % 2 == 0 ? 0.05 : -0.05;
  stray[17] = 10.0;
  std::vector<double> split_drift(30, 0.0);
  for (const std::size_t i : {2, 5, 9, 13, 16, 20, 24, 27}) split_drift[i] = 10.0;
  struct Case {
    const char* name;
    std::vector<double> lags_ms;
    double ppm;
    bool split;  // the windows at 5 ms and more are a second group
    std::optional<double> rival_ms;
  };
  const Case cases[] = {
      {"seven at 0, four at +10 ms", {0, 10, 0, 0, 10, 0, 10, 0, 0, 10, 0}, 0.0, true, 10.0},
      {"six at 0, five at +10 ms", {0, 10, 0, 10, 0, 10, 0, 10, 0, 10, 0}, 0.0, true, 10.0},
      {"one stray window among forty", stray, 0.0, true, std::nullopt},
      // A short overlap's flat line: the second group is found about the drifting lags.
      {"eight of thirty at +10 ms, drifting 60 ppm", split_drift, 60.0, true, 10.0},
      {"lags that spread over 5 ms", {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5}, 0.0, false, std::nullopt},
      {"a clean match", {0.1, -0.1, 0.1, 0.1, -0.1, 0.0, -0.1, 0.1, 0.0, -0.1, 0.1}, 0.0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WindowLag> w = windows_at(c.lags_ms, c.ppm);
    const auto fit = sync_core::pair::ransac(w, 0.015);
    ASSERT_TRUE(fit.has_value());
    // The line is flat at the mean lag of the windows it keeps, summed in order as the
    // fit sums them, so a match without a second group keeps its line to the bit.
    std::size_t kept = 0;
    double sum = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const bool core = !c.split || c.lags_ms[i] < 5.0;
      EXPECT_EQ(w[i].used, core) << i;
      if (!core) continue;
      ++kept;
      sum += w[i].lag;
    }
    EXPECT_EQ(fit->inliers, kept);
    EXPECT_EQ(fit->slope, 0.0);
    EXPECT_EQ(fit->offset, sum / static_cast<double>(kept));
    if (c.split && c.ppm == 0.0) {
      EXPECT_NEAR(fit->offset, 1.0, 0.0001);  // within 0.1 ms of the core's lag
    }
    ASSERT_EQ(fit->rival.has_value(), c.rival_ms.has_value());
    if (c.rival_ms) {
      EXPECT_NEAR(*fit->rival * 1000.0, *c.rival_ms, 0.05);
    }
  }
}

// Where the line stays flat, the lags' own slope still says how far apart the clocks
// run, once it stands clear of their scatter.
TEST(PairRansac, MeasuredDriftOfFlatAndSlopedLines) {
  std::mt19937 rng(5);
  std::normal_distribution<double> jitter(0.0, 0.05);
  std::vector<double> noisy(30);
  for (double& l : noisy) l = jitter(rng);
  struct Case {
    const char* name;
    std::vector<WindowLag> windows;
    double slope;
    double trend;
  };
  const Case cases[] = {
      {"300 ppm over 120 s", on_line(30, 2.0, 4.0, 1.0, 300e-6), 0.0, 300e-6},
      {"-40 ppm over 40 s", on_line(10, 2.0, 4.0, 1.0, -40e-6), 0.0, -40e-6},
      {"scatter of 0.05 ms without drift", windows_at(noisy), 0.0, 0.0},
      {"two windows", on_line(2, 2.0, 4.0, 1.0, 300e-6), 0.0, 0.0},
      {"a slope the line took", on_line(100, 2.0, 4.0, 1.0, 40e-6), 40e-6, 40e-6},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    const auto fit = sync_core::pair::ransac(c.windows, 0.015);
    ASSERT_TRUE(fit.has_value());
    EXPECT_NEAR(fit->slope, c.slope, 1e-12);
    EXPECT_NEAR(fit->trend, c.trend, 1e-11);
    if (c.slope != 0.0) {
      EXPECT_EQ(fit->trend, fit->slope);
    }
  }
}

TEST(PairRansac, AcceptanceNeedsThreeInliersAndThirtyPercent) {
  struct Case {
    std::size_t windows;
    std::size_t inliers;
    bool fine;
  };
  const Case cases[] = {
      {10, 3, true}, {100, 30, false}, {100, 31, true}, {2, 2, false}, {3, 3, true}, {11, 3, false},
  };
  for (const Case& c : cases) {
    const std::optional<LineFit> fit = LineFit{0.0, 0.0, c.inliers, 0.0, std::nullopt};
    EXPECT_EQ(sync_core::pair::accepted(fit, c.windows), c.fine) << c.inliers << " of " << c.windows;
  }
  EXPECT_FALSE(sync_core::pair::accepted(std::nullopt, 0));

  // Through the fit: 30 windows on one lag and 70 spread 0.1 s apart give 30 inliers.
  std::vector<WindowLag> w;
  for (std::size_t i = 0; i < 100; ++i) {
    const double lag = i < 30 ? 0.5 : 1.0 + 0.1 * static_cast<double>(i);
    w.push_back(WindowLag{4.0 * static_cast<double>(i), lag, 2.0f, false});
  }
  auto fit = sync_core::pair::ransac(w, 0.015);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->inliers, 30u);
  EXPECT_FALSE(sync_core::pair::accepted(fit, w.size()));
  w[30].lag = 0.5;
  fit = sync_core::pair::ransac(w, 0.015);
  EXPECT_EQ(fit->inliers, 31u);
  EXPECT_TRUE(sync_core::pair::accepted(fit, w.size()));
}

TEST(PairResultWeight, InliersTimesShare) {
  PairResult r;
  r.fine = true;
  r.inliers = 10;
  r.windows.resize(20);
  EXPECT_EQ(r.weight(), 5.0);
  r.fine = false;
  EXPECT_EQ(r.weight(), 0.5);
}

}  // namespace
