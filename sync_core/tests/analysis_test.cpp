#include "sync_core/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>
#include <random>
#include <vector>

#include "analysis_internal.hpp"
#include "testkit/signals.hpp"

namespace {

using sync_core::analysis::Analysis;
using sync_core::analysis::analyze_decoded;
using sync_core::decode::Decoded;

constexpr double kRate = 8000.0;

Analysis run(std::vector<float> samples, std::vector<std::size_t> clipped = {}) {
  Decoded d;
  d.duration = static_cast<double>(samples.size()) / kRate;
  d.sample_rate = 48000;
  d.samples = std::move(samples);
  d.clipped = std::move(clipped);
  return analyze_decoded("take.wav", std::move(d));
}

int max_abs(std::span<const std::int16_t> s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  int m = 0;
  for (std::size_t k = from; k < std::min(to, s.size()); ++k) m = std::max(m, std::abs(static_cast<int>(s[k])));
  return m;
}

TEST(Analysis, SilenceGivesFlatFeatures) {
  const Analysis a = run(std::vector<float>(8000, 0.0f));
  EXPECT_EQ(a.path, "take.wav");
  EXPECT_EQ(a.sample_rate, 48000u);
  EXPECT_DOUBLE_EQ(a.duration, 1.0);
  ASSERT_EQ(a.envelope.size(), 100u);
  ASSERT_EQ(a.mask.size(), 100u);
  ASSERT_EQ(a.peaks.size(), 100u);
  ASSERT_EQ(a.samples.size(), 8000u);
  EXPECT_TRUE(std::all_of(a.envelope.begin(), a.envelope.end(), [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::none_of(a.mask.begin(), a.mask.end(), [](bool m) { return m; }));
  EXPECT_TRUE(std::all_of(a.peaks.begin(), a.peaks.end(), [](float v) { return v == 0.0f; }));
  EXPECT_EQ(max_abs(a.samples), 0);
  EXPECT_EQ(a.repetition, 0.0f);
}

TEST(Analysis, ShortAndEmptyDecodes) {
  // 50 samples: no full frame, one partial peak block, samples still scaled.
  std::vector<float> x(50);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = (k % 2 == 0 ? 0.5f : -0.25f);
  const Analysis a = run(x);
  EXPECT_TRUE(a.envelope.empty());
  EXPECT_TRUE(a.mask.empty());
  EXPECT_EQ(a.repetition, 0.0f);
  ASSERT_EQ(a.peaks.size(), 1u);
  EXPECT_EQ(a.peaks[0], 0.5f);
  ASSERT_EQ(a.samples.size(), 50u);
  EXPECT_EQ(max_abs(a.samples), 32000);
  EXPECT_EQ(a.masked_fraction(), 0.0f);

  const Analysis e = run({});
  EXPECT_TRUE(e.envelope.empty());
  EXPECT_TRUE(e.mask.empty());
  EXPECT_TRUE(e.peaks.empty());
  EXPECT_TRUE(e.samples.empty());
  EXPECT_EQ(e.repetition, 0.0f);

  // 161 samples: two full frames, a third partial peak block.
  const Analysis p = run(testkit::noise(161, 1, 0.3f));
  EXPECT_EQ(p.envelope.size(), 2u);
  EXPECT_EQ(p.peaks.size(), 3u);
}

TEST(Analysis, PeaksAreRawBlockMaxima) {
  std::vector<float> x(200, 0.0f);
  x[10] = -0.75f;
  x[90] = std::nanf("");  // passed over
  x[91] = 0.125f;
  x[199] = 0.5f;
  const Analysis a = run(x);
  ASSERT_EQ(a.peaks.size(), 3u);
  EXPECT_EQ(a.peaks[0], 0.75f);
  EXPECT_EQ(a.peaks[1], 0.125f);
  EXPECT_EQ(a.peaks[2], 0.5f);
}

TEST(Analysis, SamplesScaledToPeak32000AtAnyLevel) {
  for (const float level : {1e-3f, 1.0f, 100.0f}) {
    std::vector<float> x = testkit::noise(4000, 7, level);
    EXPECT_EQ(max_abs(run(x).samples), 32000) << level;
  }
  // Below 1e-9 after filtering the divisor is held at 1e-9, so the samples stay
  // proportionally smaller: a 1e-13 tone at 1000 Hz comes out near 1e-13 / 1e-9 * 32000.
  std::vector<float> tiny(4000);
  for (std::size_t k = 0; k < tiny.size(); ++k) {
    tiny[k] = 1e-13f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(k) / kRate));
  }
  const int m = max_abs(run(tiny).samples);
  EXPECT_GE(m, 2);
  EXPECT_LE(m, 4);
}

double rms(std::span<const std::int16_t> s, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t k = from; k < to; ++k) sum += static_cast<double>(s[k]) * s[k];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(Analysis, HighPassPassesSpeechBandAndCutsRumble) {
  // Tones of amplitude 1 at 3000, 1000 and 100 Hz, one second each with 50 ms fades and
  // 0.25 s of silence between them, so no switching transient sets the peak. The
  // samples are normalised, so levels are compared with the 3000 Hz tone, which the
  // filter passes unchanged.
  const double freqs[] = {3000.0, 1000.0, 100.0};
  std::vector<float> x;
  for (const double f : freqs) {
    for (std::size_t k = 0; k < 8000; ++k) {
      const double fade = std::min({1.0, static_cast<double>(k) / 400.0, static_cast<double>(8000 - k) / 400.0});
      x.push_back(static_cast<float>(fade * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(k) / kRate)));
    }
    x.insert(x.end(), 2000, 0.0f);
  }
  const Analysis a = run(x);
  ASSERT_TRUE(std::none_of(a.mask.begin(), a.mask.end(), [](bool m) { return m; }));
  // Steady middle 0.6 s of each tone.
  const double ref = rms(a.samples, 1600, 6400);
  const double at1000 = rms(a.samples, 10000 + 1600, 10000 + 6400) / ref;
  const double at100 = rms(a.samples, 20000 + 1600, 20000 + 6400) / ref;
  EXPECT_NEAR(at1000, 1.0, 0.005);
  // A fourth-order Butterworth at 150 Hz passes 1 / sqrt(1 + 1.5^8) = 0.194 at 100 Hz;
  // the bilinear design moves that slightly.
  EXPECT_NEAR(at100, 0.19, 0.01);
}

// A quiet bed of noise with one frame 20 dB louder at frame 100.
std::vector<float> bed_with_burst(bool burst) {
  std::vector<float> x = testkit::noise(300 * 80, 3, 0.05f);
  if (burst) {
    const std::vector<float> b = testkit::noise(80, 4, 0.5f);
    std::copy(b.begin(), b.end(), x.begin() + 8000);
  }
  return x;
}

TEST(Analysis, LoudFrameMasksElevenFramesWithRampedMute) {
  const Analysis loud = run(bed_with_burst(true));
  ASSERT_EQ(loud.mask.size(), 300u);
  for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ(loud.mask[i], i >= 95 && i <= 105) << i;
  EXPECT_NEAR(loud.masked_fraction(), 11.0f / 300.0f, 1e-7f);

  // The same bed without the burst and without muting: the ramp is the ratio of the two.
  const Analysis plain = run(bed_with_burst(false));
  ASSERT_TRUE(std::none_of(plain.mask.begin(), plain.mask.end(), [](bool m) { return m; }));
  // The scale differs (the muted burst region held part of the bed's peak); fit it away
  // from the muted span, where both signals are the same filtered bed.
  double sxy = 0.0;
  double sxx = 0.0;
  for (std::size_t k = 0; k < loud.samples.size(); ++k) {
    if (k >= 7000 && k < 9500) continue;
    sxy += static_cast<double>(loud.samples[k]) * plain.samples[k];
    sxx += static_cast<double>(plain.samples[k]) * plain.samples[k];
  }
  const double scale = sxy / sxx;
  for (std::size_t k = 7400; k < 8700; ++k) {
    // Gain 1 up to frame 94's centre (7560), 0 from frame 95's (7640) to frame 105's
    // (8440), 1 again from frame 106's (8520), linear in between.
    const double u = (static_cast<double>(k) - 40.0) / 80.0;
    double g = 1.0;
    if (u > 94.0 && u < 95.0) g = 95.0 - u;
    if (u >= 95.0 && u <= 105.0) g = 0.0;
    if (u > 105.0 && u < 106.0) g = u - 105.0;
    // Two truncations to integers and the filter's ringing after the burst: 3 units.
    EXPECT_NEAR(loud.samples[k], g * scale * plain.samples[k], 3.0) << k;
  }
  EXPECT_EQ(loud.samples[8040], 0);
}

// The gain of every sample as defined: u = (k - 40) / 80 with k as a 32-bit float, so
// that past 2^24 samples (35 minutes) k rounds and neighbouring samples share a u.
TEST(Analysis, MutingFollowsTheGainsDefinitionSampleBySample) {
  constexpr std::size_t kFar = std::size_t{1} << 24;
  const struct {
    std::size_t lo, hi;
  } ranges[] = {{0, 4000}, {37, 1234}, {kFar - 4000, kFar + 4000}, {kFar + 7, kFar + 411}, {2 * kFar - 900, 2 * kFar + 900}};
  std::vector<float> x(2 * kFar + 1000, 1.0f);
  const std::size_t frames = x.size() / 80;
  std::vector<std::uint8_t> masked(frames, 0);
  std::mt19937 rng(9);
  for (std::size_t f = 0; f < frames; ++f) masked[f] = rng() % 3 == 0 ? 1 : 0;
  for (const auto& r : ranges) {
    // All verdicts known, and only those up to a frame in the middle of the range.
    for (const std::size_t n : {frames, (r.lo + r.hi) / 2 / 80}) {
      std::fill(x.begin() + static_cast<std::ptrdiff_t>(r.lo), x.begin() + static_cast<std::ptrdiff_t>(r.hi), 1.0f);
      sync_core::analysis::detail::mute_samples(x, r.lo, r.hi, masked, n);
      for (std::size_t k = r.lo; k < r.hi; ++k) {
        const float u = (static_cast<float>(k) - 40.0f) / 80.0f;
        const float fl = std::max(std::floor(u), 0.0f);
        const auto p = static_cast<std::size_t>(fl);
        const float f = std::min(1.0f, std::max(0.0f, u - fl));
        const float g0 = (p < n && masked[p] != 0) ? 0.0f : 1.0f;
        const float g1 = (p + 1 < n && masked[p + 1] != 0) ? 0.0f : f;
        const float want = 1.0f * ((1.0f - f) * g0 + g1);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(x[k]), std::bit_cast<std::uint32_t>(want)) << k << " of " << n;
      }
    }
  }
}

TEST(Analysis, LoudMeansMoreThanTwelveDecibelsAboveTheNeighbourhood) {
  // A steady 1000 Hz tone (ten whole cycles per frame, so every frame has the same
  // level) with frame 150 raised by a given number of decibels. The 0.9 quantile of the
  // neighbourhood is the tone's level; the raised frame is loud only when it stands more
  // than 12 dB above it. 2 dB on either side leaves room for the high-pass spreading the
  // step over the neighbouring frames.
  for (const double raise_db : {10.0, 14.0}) {
    std::vector<float> x(300 * 80);
    for (std::size_t k = 0; k < x.size(); ++k) {
      const double gain = k / 80 == 150 ? std::pow(10.0, raise_db / 20.0) : 1.0;
      x[k] = static_cast<float>(0.01 * gain * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(k) / kRate));
    }
    const Analysis a = run(x);
    ASSERT_EQ(a.mask.size(), 300u);
    const bool loud = raise_db > 12.0;
    for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ(a.mask[i], loud && i >= 145 && i <= 155) << raise_db << " dB, frame " << i;
  }
}

TEST(Analysis, ClippedBlocksMaskLikeLoudFramesAndOutOfRangeOnesAreIgnored) {
  const std::vector<float> bed = bed_with_burst(false);
  const Analysis ignored = run(bed, {300, 301, 5000});  // n = 300: every index out of range
  const Analysis plain = run(bed);
  EXPECT_EQ(ignored.mask, plain.mask);
  EXPECT_EQ(ignored.samples, plain.samples);
  EXPECT_EQ(ignored.envelope, plain.envelope);

  const Analysis clipped = run(bed, {2, 100, 299});
  for (std::size_t i = 0; i < 300; ++i) {
    const bool want = i <= 7 || (i >= 95 && i <= 105) || i >= 294;
    EXPECT_EQ(clipped.mask[i], want) << i;
  }
  // The loud burst and a clipped block at the same frame mask the same frames.
  EXPECT_EQ(run(bed_with_burst(true)).mask, run(bed, {100}).mask);
}

// Noise bursts of `length` frames starting at the given frames, over a faint bed. Bursts
// must fill more than a tenth of the frames, or they count as loud and are masked.
std::vector<float> bursts_at(std::size_t frames, const std::vector<std::size_t>& onsets, std::size_t length = 8) {
  std::vector<float> x = testkit::noise(frames * 80, 11, 0.001f);
  const std::vector<float> b = testkit::noise(length * 80, 12, 0.4f);
  for (const std::size_t f : onsets) {
    for (std::size_t k = 0; k < b.size() && f * 80 + k < x.size(); ++k) x[f * 80 + k] += b[k];
  }
  return x;
}

TEST(Analysis, EnvelopeIsStandardisedAndRisesAtOnsets) {
  const std::vector<std::size_t> onsets = {50, 130, 210, 330, 400, 520};
  const Analysis a = run(bursts_at(600, onsets, 20));
  ASSERT_EQ(a.envelope.size(), 600u);
  ASSERT_EQ(a.masked_fraction(), 0.0f);
  double sum = 0.0;
  double sq = 0.0;
  for (const float v : a.envelope) {
    EXPECT_GE(v, -3.0f);
    EXPECT_LE(v, 8.0f);
    sum += v;
    sq += static_cast<double>(v) * v;
  }
  // z-scored before clamping; the clamp at 8 cuts the onset spikes a little.
  EXPECT_NEAR(sum / 600.0, 0.0, 0.1);
  EXPECT_NEAR(std::sqrt(sq / 600.0), 1.0, 0.1);
  for (const std::size_t f : onsets) {
    // The segment centred on frame f - 1 already reaches 48 samples into the burst.
    const float peak = std::max({a.envelope[f - 1], a.envelope[f], a.envelope[f + 1]});
    EXPECT_GT(peak, 3.0f) << f;
  }
  EXPECT_LT(a.envelope[300], 1.0f);
}

TEST(Analysis, RepetitionNeedsTwentySixFrames) {
  // Onsets at frames 8 and 16 only; frames 0 and 25 both lie below the mean, so the one
  // product at lag 25 is positive.
  const std::vector<float> x = bursts_at(26, {8, 16});
  const Analysis full = run(x);
  ASSERT_EQ(full.envelope.size(), 26u);
  double energy = 0.0;
  for (const float v : full.envelope) energy += static_cast<double>(v) * v;
  const double expected = static_cast<double>(full.envelope[0]) * full.envelope[25] / energy;
  ASSERT_GT(expected, 0.01);
  EXPECT_NEAR(full.repetition, expected, 1e-4);

  const Analysis short_one = run(std::vector<float>(x.begin(), x.begin() + 25 * 80));
  EXPECT_EQ(short_one.envelope.size(), 25u);
  EXPECT_EQ(short_one.repetition, 0.0f);
}

TEST(Analysis, ClickTrackIsRepetitive) {
  std::vector<std::size_t> clicks;
  for (std::size_t f = 20; f < 3000; f += 50) clicks.push_back(f);  // every 0.5 s
  EXPECT_GT(run(bursts_at(3000, clicks)).repetition, 0.5f);

  // Bursts at irregular spacing stay well below.
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::size_t> gap(20, 130);
  std::vector<std::size_t> irregular;
  for (std::size_t f = 20; f < 2900; f += gap(rng)) irregular.push_back(f);
  EXPECT_LT(run(bursts_at(3000, irregular)).repetition, 0.5f);
}

TEST(Analysis, MaskedFraction) {
  Analysis a;
  EXPECT_EQ(a.masked_fraction(), 0.0f);
  a.mask.assign(100, false);
  for (std::size_t i = 0; i < 25; ++i) a.mask[i * 4] = true;
  EXPECT_EQ(a.masked_fraction(), 0.25f);
}

}  // namespace

namespace {

void expect_same(const Analysis& a, const Analysis& b) {
  EXPECT_EQ(a.samples, b.samples);
  // Bit patterns, so a NaN or a signed zero would count too.
  const auto bits = [](const std::vector<float>& v) {
    std::vector<std::uint32_t> out(v.size());
    if (!v.empty()) std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
    return out;
  };
  EXPECT_EQ(bits(a.envelope), bits(b.envelope));
  EXPECT_EQ(bits(a.peaks), bits(b.peaks));
  EXPECT_EQ(a.mask, b.mask);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(a.repetition), std::bit_cast<std::uint32_t>(b.repetition));
  EXPECT_EQ(a.duration, b.duration);
  EXPECT_EQ(a.sample_rate, b.sample_rate);
}

TEST(Analysis, RangesOnThePoolMatchTheSequentialAnalysis) {
  namespace detail = sync_core::analysis::detail;
  // Speech-like bursts with loud clicks (masked frames and their ramps), clipped
  // blocks, and a length that ends mid-frame.
  std::vector<float> x = testkit::speech_bursts(41.0, 9);
  x.resize(x.size() + 37, 0.01f);
  for (std::size_t k = 8000; k < x.size(); k += 52'711) x[k] = 0.99f;
  const std::vector<std::size_t> clipped = {3, 1999, 2000, 4100};
  const auto decoded = [&] {
    Decoded d;
    d.duration = static_cast<double>(x.size()) / kRate;
    d.sample_rate = 44100;
    d.samples = x;
    d.clipped = clipped;
    return d;
  };
  const Analysis reference = detail::analyze_sequential("take.wav", decoded());
  ASSERT_GT(reference.masked_fraction(), 0.0f);
  // Ranges that end inside frames, inside loud-burst blocks, at one frame, and the
  // sizes the engine uses.
  const detail::Split splits[] = {{97, 3}, {80 * 13 + 1, 50}, {4096, 64}, {100'003, 1'001}, detail::kPoolSplit};
  for (const detail::Split& split : splits) {
    SCOPED_TRACE(testing::Message() << split.samples << " samples, " << split.frames << " frames");
    expect_same(detail::analyze_split("take.wav", decoded(), split), reference);
  }
  expect_same(analyze_decoded("take.wav", decoded()), reference);
}

// Feeds a stream as a sink would: blocks of the given sizes, the settled samples
// `lag` behind what was delivered, each clipped block listed `late` frames after its
// samples are in (the settled blocks stopping short of it until then), and the last
// `extra` samples delivered but cut at the end.
struct Feed {
  std::size_t lag;
  std::size_t extra;
  std::size_t late;
};

Analysis stream_of(const std::vector<float>& x, const std::vector<std::size_t>& clipped,
                   const std::vector<std::size_t>& sizes, const Feed& feed,
                   sync_core::analysis::detail::Stream::Mode mode, bool restart) {
  const std::size_t lag = feed.lag;
  const std::size_t extra = feed.extra;
  namespace detail = sync_core::analysis::detail;
  detail::Stream stream(mode);
  std::vector<float> fed = x;
  fed.resize(x.size() + extra, 0.5f);
  if (restart) {
    // A route that gave up half way: all of it must be forgotten.
    stream.begin();
    stream.take(std::span(fed).first(fed.size() / 2), clipped, 7, fed.size() / 3);
  }
  stream.begin();
  stream.reserve(x.size());
  std::size_t at = 0;
  std::size_t listed = 0;
  for (std::size_t i = 0; at < fed.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], fed.size() - at);
    at += n;
    const std::size_t blocks = at / 80;
    const std::size_t first = listed;
    while (listed < clipped.size() && clipped[listed] + feed.late <= blocks) ++listed;
    const std::size_t unlisted = listed < clipped.size() ? clipped[listed] : blocks;
    const std::size_t settled = std::min(at > lag ? at - lag : 0, x.size());
    stream.take(std::span(fed).subspan(at - n, n), std::span(clipped).subspan(first, listed - first),
                std::min(blocks, unlisted), settled);
  }
  stream.take({}, std::span(clipped).subspan(listed), std::numeric_limits<std::size_t>::max(), x.size());
  stream.end(x.size());
  Decoded d;
  d.duration = static_cast<double>(x.size()) / kRate;
  d.sample_rate = 44100;
  return std::move(stream).result("take.wav", d);
}

TEST(Analysis, StreamMatchesTheWholeSignalOnEveryBlockSplit) {
  namespace detail = sync_core::analysis::detail;
  // As above: bursts, clicks that get masked, clipped blocks (the last one in the
  // partial frame past the end) and a length that ends mid-frame.
  std::vector<float> x = testkit::speech_bursts(23.0, 4);
  x.resize(x.size() + 37, 0.01f);
  for (std::size_t k = 8000; k < x.size(); k += 52'711) x[k] = 0.99f;
  // 1500 starts a loud-burst block on its own: the frames before it are masked only
  // through it.
  const std::vector<std::size_t> clipped = {0, 3, 1500, 1999, 2000, x.size() / 80};
  Decoded whole;
  whole.duration = static_cast<double>(x.size()) / kRate;
  whole.sample_rate = 44100;
  whole.samples = x;
  whole.clipped = clipped;
  const Analysis reference = detail::analyze_sequential("take.wav", std::move(whole));
  ASSERT_GT(reference.masked_fraction(), 0.0f);

  std::mt19937 gen(3);
  std::uniform_int_distribution<std::size_t> any(1, 20'000);
  std::vector<std::size_t> random;
  for (int i = 0; i < 60; ++i) random.push_back(any(gen));
  // One sample at a time, around a frame, the energy window and the loud-burst
  // look-ahead, past the stage's hand-over, the whole signal at once, and at random.
  const std::vector<std::vector<std::size_t>> splits = {{1}, {79}, {80}, {81}, {255, 257}, {4000}, {28'001},
                                                        {32'769}, {x.size()}, random};
  const Feed feeds[] = {{0, 0, 0}, {1, 3, 0}, {5'000, 41, 600}, {40'000, 0, 0}, {0, 0, 600}};
  for (const auto mode : {detail::Stream::Mode::Sequential, detail::Stream::Mode::Pipelined}) {
    for (const auto& sizes : splits) {
      for (const Feed& f : feeds) {
        // One sample at a time costs a call per sample: once is enough.
        if (sizes[0] == 1 && (f.lag != 5'000 || mode == detail::Stream::Mode::Pipelined)) continue;
        SCOPED_TRACE(testing::Message() << (mode == detail::Stream::Mode::Pipelined ? "pipelined" : "sequential")
                                        << ", first block " << sizes[0] << ", lag " << f.lag << ", extra "
                                        << f.extra << ", late " << f.late);
        expect_same(stream_of(x, clipped, sizes, f, mode, false), reference);
      }
    }
    SCOPED_TRACE("restarted");
    expect_same(stream_of(x, clipped, {3'001}, {100, 7, 600}, mode, true), reference);
  }
}

// Nothing, or less than a frame: the same edge values as the whole-signal analysis.
TEST(Analysis, StreamOfAShortSignal) {
  namespace detail = sync_core::analysis::detail;
  for (const std::size_t length : {0u, 1u, 79u, 80u, 81u, 200u}) {
    SCOPED_TRACE(length);
    std::vector<float> x(length);
    for (std::size_t k = 0; k < length; ++k) x[k] = (k % 3 == 0 ? 0.7f : -0.2f);
    Decoded whole;
    whole.duration = static_cast<double>(length) / kRate;
    whole.sample_rate = 44100;
    whole.samples = x;
    const Analysis reference = detail::analyze_sequential("take.wav", std::move(whole));
    expect_same(stream_of(x, {}, {7}, {0, 0, 0}, detail::Stream::Mode::Pipelined, false), reference);
  }
}

}  // namespace
