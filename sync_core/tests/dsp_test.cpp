#include "sync_core/dsp.hpp"

#include "base/number.hpp"
#include "testkit/signals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <span>
#include <thread>
#include <vector>

namespace {

using sync_core::Resampler;
using testkit::noise;

// Bit patterns, so that equality means the same bits (and -0.0 differs from +0.0).
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> b(v.size());
  std::transform(v.begin(), v.end(), b.begin(), [](float x) { return std::bit_cast<std::uint32_t>(x); });
  return b;
}

std::vector<float> tone(std::size_t n, double freq, double rate) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  }
  return v;
}

std::vector<float> convert(std::uint32_t in_rate, std::uint32_t out_rate, const std::vector<float>& in) {
  Resampler r(in_rate, out_rate);
  std::vector<float> out;
  r.push(in, out);
  r.finish(out);
  return out;
}

// The conversion written as plainly as possible: the whole input at once, every output
// computed from absolute indices with one sequential 32-bit sum over the taps. The
// optimised resampler must agree with it bit for bit.
std::vector<float> reference(std::uint32_t in_rate, std::uint32_t out_rate, const std::vector<float>& in) {
  const Resampler shape(in_rate, out_rate);
  const auto half = static_cast<std::int64_t>(shape.half());
  const std::size_t width = 2 * shape.half();
  const std::vector<float>& taps = shape.taps();
  // Input with the leading zeros (indices -half..-1) and the trailing zeros of finish.
  std::vector<float> x(static_cast<std::size_t>(half), 0.0f);
  x.insert(x.end(), in.begin(), in.end());
  x.insert(x.end(), static_cast<std::size_t>(half), 0.0f);
  const auto available = static_cast<std::int64_t>(in.size()) + half;  // absolute end
  std::vector<float> out;
  double pos = 0.0;
  for (;;) {
    const auto k = static_cast<std::int64_t>(std::floor(pos));
    if (k + half >= available) break;
    const auto row = static_cast<std::size_t>(std::round((pos - static_cast<double>(k)) * 256.0));
    float y = 0.0f;
    for (std::size_t t = 0; t < width; ++t) {
      const std::int64_t n = k - half + 1 + static_cast<std::int64_t>(t);
      y += x[static_cast<std::size_t>(n + half)] * taps[row * width + t];
    }
    out.push_back(y);
    pos += shape.ratio();
  }
  return out;
}

struct RatePair {
  std::uint32_t in;
  std::uint32_t out;
};

constexpr RatePair kRates[] = {
    {48000, 8000}, {44100, 8000}, {96000, 8000}, {16000, 8000}, {22050, 8000},
    {8000, 8000},  {8000, 44100}, {8000, 48000}, {11025, 8000}, {7, 3},
};

TEST(Resampler, TableSizes) {
  struct Case {
    std::uint32_t in, out;
    std::size_t half;
  };
  const Case cases[] = {
      {48000, 8000, 54}, {44100, 8000, 49}, {96000, 8000, 107}, {16000, 8000, 18},
      {8000, 8000, 9},   {8000, 44100, 9},  {8000, 48000, 9},
  };
  for (const Case& c : cases) {
    const Resampler r(c.in, c.out);
    EXPECT_EQ(r.half(), c.half) << c.in << " -> " << c.out;
    EXPECT_EQ(r.taps().size(), 257 * 2 * c.half) << c.in << " -> " << c.out;
    EXPECT_DOUBLE_EQ(r.ratio(), static_cast<double>(c.in) / c.out);
  }
  EXPECT_EQ(Resampler::phases(), 256u);
}

TEST(Resampler, FirstOutputNeedsHalfPlusOneSamples) {
  Resampler r(8000, 8000);
  std::vector<float> out;
  for (int i = 0; i < 9; ++i) {
    const float one = 1.0f;
    r.push(std::span(&one, 1), out);
    EXPECT_TRUE(out.empty()) << "after sample " << i + 1;
  }
  const float one = 1.0f;
  r.push(std::span(&one, 1), out);
  ASSERT_EQ(out.size(), 1u);
  // Output 0 sees the ten ones at F = 0..9 of row 0 (F = 9 has a zero window): about
  // half the filter's unit DC gain, and more than the centre tap alone.
  EXPECT_GT(out[0], 0.5f);
  EXPECT_LT(out[0], 1.0f);
}

TEST(Resampler, EmptyPushChangesNothing) {
  const std::vector<float> in = noise(500, 1);
  Resampler a(44100, 8000);
  Resampler b(44100, 8000);
  std::vector<float> out_a;
  std::vector<float> out_b;
  a.push({}, out_a);
  EXPECT_TRUE(out_a.empty());
  a.push(std::span(in).first(200), out_a);
  const std::size_t before = out_a.size();
  a.push({}, out_a);
  EXPECT_EQ(out_a.size(), before);
  a.push(std::span(in).subspan(200), out_a);
  b.push(in, out_b);
  EXPECT_EQ(bits(out_a), bits(out_b));
}

TEST(Resampler, EqualRatesImpulseIsSymmetric) {
  std::vector<float> in(300, 0.0f);
  in[100] = 1.0f;
  const std::vector<float> out = convert(8000, 8000, in);
  ASSERT_EQ(out.size(), 300u);
  const std::size_t peak = static_cast<std::size_t>(std::max_element(out.begin(), out.end()) - out.begin());
  EXPECT_EQ(peak, 100u);
  for (std::size_t d = 1; d < 20; ++d) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[100 + d]), std::bit_cast<std::uint32_t>(out[100 - d])) << d;
  }
  // The pulse is as wide as the filter: nothing beyond half - 1 samples from its centre.
  for (std::size_t d = 9; d < 20; ++d) EXPECT_EQ(out[100 + d], 0.0f) << d;
  EXPECT_NE(out[108], 0.0f);
}

// Pieces of a long file take up the stream where a resampler fed from the start stands;
// a position off by one ulp would put a piece's outputs on another grid than the one
// pass's. Through every change of the ulp, and past the one where the ratio falls
// half-way between two ulps.
TEST(Resampler, PositionAfterIsTheRepeatedAddition) {
  struct Case {
    std::uint32_t in;
    std::uint32_t out;
    std::uint64_t outputs;
  };
  const Case cases[] = {{44100, 8000, 1u << 26}, {48000, 8000, 1u << 22}, {47952, 8000, 1u << 26},
                        {44056, 8000, 1u << 25}, {11025, 8000, 1u << 24}, {8000, 44100, 1u << 24},
                        {37800, 8000, 1u << 24}, {7, 3, 1u << 24},
                        // A ratio of 1.5 + 2^-31 falls half-way between two ulps from
                        // position 2^22 on, and the sum that crosses into it is an odd
                        // number of ulps: the next addition rounds up, the others not.
                        {3221226241u, 2147483648u, 1u << 23}};
  for (const Case& c : cases) {
    const Resampler r(c.in, c.out);
    double pos = 0.0;
    std::size_t checked = 0;
    std::size_t wrong = 0;
    double edge = 1.0;  // the power of two next above pos
    for (std::uint64_t n = 0; n <= c.outputs; ++n) {
      // Every step near a power of two, where the ulp changes, and a spread between.
      while (edge <= pos) edge *= 2.0;
      const bool near_edge = edge - pos < 4.0 * r.ratio() || pos - edge / 2.0 < 4.0 * r.ratio();
      if (near_edge || n % 9973 == 0) {
        ++checked;
        if (std::bit_cast<std::uint64_t>(r.position_after(n)) != std::bit_cast<std::uint64_t>(pos)) ++wrong;
      }
      pos += r.ratio();
    }
    EXPECT_EQ(wrong, 0u) << c.in << " -> " << c.out << " of " << checked;
    EXPECT_GT(checked, 200u);
  }
}

TEST(Resampler, OutputDoesNotDependOnBlockSizes) {
  std::mt19937 gen(7);
  for (const RatePair& rp : kRates) {
    const std::vector<float> in = noise(20000, rp.in + rp.out);
    const std::vector<float> whole = convert(rp.in, rp.out, in);
    for (int trial = 0; trial < 3; ++trial) {
      Resampler r(rp.in, rp.out);
      std::vector<float> out;
      std::uniform_int_distribution<std::size_t> size(0, trial == 0 ? 3 : 700);
      std::size_t at = 0;
      while (at < in.size()) {
        const std::size_t n = std::min(size(gen), in.size() - at);
        r.push(std::span(in).subspan(at, n), out);
        at += n;
      }
      r.finish(out);
      EXPECT_EQ(bits(out), bits(whole)) << rp.in << " -> " << rp.out << " trial " << trial;
    }
  }
}

TEST(Resampler, MatchesPlainReferenceBitForBit) {
  for (const RatePair& rp : kRates) {
    const std::vector<float> in = noise(30011, rp.in * 3 + rp.out);
    EXPECT_EQ(bits(convert(rp.in, rp.out, in)), bits(reference(rp.in, rp.out, in))) << rp.in << " -> " << rp.out;
  }
  // Short inputs: fewer samples than the filter is wide, and none at all.
  for (std::size_t n : {0u, 1u, 5u, 53u, 54u, 55u, 120u}) {
    const std::vector<float> in = noise(n, 3);
    EXPECT_EQ(bits(convert(48000, 8000, in)), bits(reference(48000, 8000, in))) << n;
    EXPECT_EQ(bits(convert(8000, 48000, in)), bits(reference(8000, 48000, in))) << n;
  }
}

TEST(Resampler, OutputCountAndUnitGain) {
  const std::vector<float> ones(48000, 1.0f);
  const std::vector<float> out = convert(48000, 8000, ones);
  ASSERT_EQ(out.size(), 8000u);
  // Away from the ends (half = 54 input samples, 9 outputs) the filter sees only ones;
  // its DC gain differs from 1 by the window's truncation ripple, well under 0.1 %.
  for (std::size_t i = 10; i + 10 < out.size(); ++i) ASSERT_NEAR(out[i], 1.0f, 1e-3f) << i;
  // The first output sees only the taps at F >= 0: half the filter plus the other half
  // of its centre tap (h = 0.15), so about 0.575.
  EXPECT_NEAR(out.front(), 0.575f, 0.01f);
  // 8000 -> 48000: about ceil(N / ratio) outputs, all positions below N.
  EXPECT_EQ(convert(8000, 48000, std::vector<float>(8000, 1.0f)).size(), 48000u);
}

// Peak level of the middle of a converted tone (the ends see a half-filled filter).
float middle_peak(const std::vector<float>& v) {
  float peak = 0.0f;
  for (std::size_t i = v.size() / 4; i < v.size() * 3 / 4; ++i) peak = std::max(peak, std::abs(v[i]));
  return peak;
}

TEST(Resampler, PassesBandAndStopsAboveCutOff) {
  struct Case {
    std::uint32_t in, out;
    double freq;
    float lo, hi;  // expected peak level range
  };
  // Pass band up to 0.45 of the lower rate at unit gain (the output peak of a sampled
  // sine also misses the crest by up to cos(pi f / rate)); above half the lower rate the
  // Blackman window's side lobes keep everything below about -60 dB.
  const Case cases[] = {
      {48000, 8000, 1000.0, 0.92f, 1.01f},  {44100, 8000, 440.0, 0.98f, 1.01f},
      {48000, 8000, 3000.0, 0.5f, 1.01f},   {8000, 48000, 1000.0, 0.99f, 1.01f},
      {48000, 8000, 5000.0, 0.0f, 1e-3f},   {48000, 8000, 9000.0, 0.0f, 1e-3f},
      {44100, 8000, 6000.0, 0.0f, 1e-3f},   {96000, 8000, 20000.0, 0.0f, 1e-3f},
  };
  for (const Case& c : cases) {
    const std::vector<float> out = convert(c.in, c.out, tone(c.in, c.freq, c.in));
    const float peak = middle_peak(out);
    EXPECT_GE(peak, c.lo) << c.in << " -> " << c.out << " at " << c.freq << " Hz";
    EXPECT_LE(peak, c.hi) << c.in << " -> " << c.out << " at " << c.freq << " Hz";
  }
}

using sync_core::dsp::Bin;

void expect_bins(const std::vector<Bin>& got, const std::vector<Bin>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k].real(), want[k].real(), tol) << "bin " << k;
    EXPECT_NEAR(got[k].imag(), want[k].imag(), tol) << "bin " << k;
  }
}

TEST(Spectrum, ImpulseAndCutSignal) {
  const std::vector<float> impulse = {1, 0, 0, 0};
  EXPECT_EQ(sync_core::dsp::spectrum(impulse, 4), std::vector<Bin>(3, Bin(1, 0)));
  // Zero-padded to 8.
  EXPECT_EQ(sync_core::dsp::spectrum(impulse, 8), std::vector<Bin>(5, Bin(1, 0)));
  // Only the first four samples count: [1, 2, 3, 4] -> 10, -2+2i, -2.
  const std::vector<float> ten = {1, 2, 3, 4, 100, 200, 300, 400, 500, 600};
  expect_bins(sync_core::dsp::spectrum(ten, 4), {Bin(10, 0), Bin(-2, 2), Bin(-2, 0)}, 1e-5f);
  // n = 1: the one bin is the first sample.
  EXPECT_EQ(sync_core::dsp::spectrum(ten, 1), std::vector<Bin>{Bin(1, 0)});
}

TEST(Spectrum, MatchesDirectSumUnnormalised) {
  const std::vector<float> x = noise(64, 11);
  const std::vector<Bin> got = sync_core::dsp::spectrum(x, 64);
  std::vector<Bin> want(33);
  for (std::size_t k = 0; k < want.size(); ++k) {
    std::complex<double> sum = 0;
    for (std::size_t t = 0; t < 64; ++t) {
      sum += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * t) / 64.0);
    }
    want[k] = Bin(static_cast<float>(sum.real()), static_cast<float>(sum.imag()));
  }
  // 64 terms of magnitude <= 1 summed in single precision: errors of a few 1e-6.
  expect_bins(got, want, 1e-4f);
}

TEST(Spectrum, InverseIsUnnormalised) {
  for (std::size_t n : {1u, 2u, 8u, 1024u}) {
    const std::vector<float> x = noise(n, static_cast<std::uint32_t>(n));
    const std::vector<float> back = sync_core::dsp::inverse_spectrum(sync_core::dsp::spectrum(x, n), n);
    ASSERT_EQ(back.size(), n);
    // Round trip error grows with log n; relative 1e-5 of n covers single precision.
    for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(back[t], static_cast<float>(n) * x[t], 1e-5f * static_cast<float>(n)) << n;
  }
}

TEST(Spectrum, InverseIgnoresImaginaryPartsOfEndBins) {
  const std::vector<float> x = {0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.75f, 1.5f, 0.0f};
  std::vector<Bin> bins = sync_core::dsp::spectrum(x, 8);
  const std::vector<float> clean = sync_core::dsp::inverse_spectrum(bins, 8);
  bins.front().imag(5.0f);
  bins.back().imag(-7.0f);
  EXPECT_EQ(sync_core::dsp::inverse_spectrum(bins, 8), clean);
  for (std::size_t t = 0; t < 8; ++t) EXPECT_NEAR(clean[t], 8.0f * x[t], 1e-4f);
}

TEST(Spectrum, XcorrLagPlacement) {
  const std::vector<float> a = {0, 0, 1};
  const std::vector<float> b = {1};
  struct Case {
    std::span<const float> a, b;
    std::size_t at;
  };
  // a's content at t + lag matches b's at t: lag 2 at index 2, lag -2 at index n - 2.
  for (const Case& c : {Case{a, b, 2}, Case{b, a, 6}}) {
    const std::vector<float> r = sync_core::dsp::xcorr(c.a, c.b, 8);
    ASSERT_EQ(r.size(), 8u);
    for (std::size_t d = 0; d < 8; ++d) EXPECT_NEAR(r[d], d == c.at ? 8.0f : 0.0f, 1e-5f) << "index " << d;
  }
}

TEST(Spectrum, XcorrFindsKnownDelay) {
  // b is a delayed by 37 samples, so a's content at t - 37 matches b's at t: the peak is
  // at lag -37 (index n - 37) and worth n times a's energy.
  const std::vector<float> a = noise(300, 5);
  std::vector<float> b(37, 0.0f);
  b.insert(b.end(), a.begin(), a.end());
  const std::size_t n = 1024;
  const std::vector<float> r = sync_core::dsp::xcorr(a, b, n);
  const auto peak = static_cast<std::size_t>(std::max_element(r.begin(), r.end()) - r.begin());
  EXPECT_EQ(peak, n - 37);
  double energy = 0;
  for (float v : a) energy += static_cast<double>(v) * v;
  EXPECT_NEAR(r[peak], static_cast<float>(n * energy), 1e-3 * n * energy);
  // From a's spectrum, made once for many others, the same bits.
  EXPECT_EQ(sync_core::dsp::xcorr(sync_core::dsp::spectrum(a, n), b, n), r);
}

TEST(Quantile, PositionsAndEmpty) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> values;
    double q;
    float want;
  };
  const Case cases[] = {
      {{3, 1, 2}, 0.5, 2.0f},
      {{5}, 0.9, 5.0f},
      {{}, 0.9, 0.0f},
      {{4, 1, 3, 2}, 0.5, 3.0f},  // position round(1.5) = 2
      {{4, 1, 3, 2}, 0.0, 1.0f},
      {{4, 1, 3, 2}, 1.0, 4.0f},
      {{-0.0f, 0.0f, -0.0f}, 0.5, -0.0f},
      {{inf, -inf, 7, -7}, 1.0, inf},
  };
  for (const Case& c : cases) {
    std::vector<float> v = c.values;
    const float got = sync_core::dsp::quantile(v, c.q);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.want)) << c.values.size() << " q " << c.q;
  }
}

TEST(Quantile, NaNsTakeTheirTotalOrderPlaces) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float neg_nan = -nan;
  std::vector<float> v = {1, nan, -inf, neg_nan, inf, 0};
  EXPECT_TRUE(std::isnan(sync_core::dsp::quantile(v, 1.0)));
  EXPECT_FALSE(std::signbit(sync_core::dsp::quantile(v, 1.0)));
  EXPECT_EQ(sync_core::dsp::quantile(v, 0.8), inf);  // position 4
  const float low = sync_core::dsp::quantile(v, 0.0);
  EXPECT_TRUE(std::isnan(low) && std::signbit(low));
  EXPECT_EQ(sync_core::dsp::quantile(v, 0.2), -inf);  // position 1
  // A long list with NaNs scattered in it: the selection still partitions around k.
  std::vector<float> long_list = noise(650, 9);
  for (std::size_t i = 0; i < long_list.size(); i += 13) long_list[i] = nan;
  std::vector<float> sorted = long_list;
  std::stable_sort(sorted.begin(), sorted.end(), base::TotalLess{});
  for (double q : {0.0, 0.1, 0.5, 0.95, 1.0}) {
    std::vector<float> w = long_list;
    const auto k = static_cast<std::size_t>(std::round(q * 649));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sync_core::dsp::quantile(w, q)), std::bit_cast<std::uint32_t>(sorted[k])) << q;
    for (std::size_t i = 0; i < k; ++i) ASSERT_FALSE(base::TotalLess{}(w[k], w[i]));
    for (std::size_t i = k + 1; i < w.size(); ++i) ASSERT_FALSE(base::TotalLess{}(w[i], w[k]));
  }
}

TEST(Spectrum, PlansWorkFromManyThreadsAtOnce) {
  // Every thread plans its own sizes at the same time (the planner itself is shared
  // FFTW state); each result must equal the same transform on this thread.
  const std::size_t sizes[] = {16, 256, 1000, 4096, 32768};
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<Bin>> want;
  std::vector<std::vector<float>> want_xcorr;
  for (std::size_t n : sizes) {
    inputs.push_back(noise(n, static_cast<std::uint32_t>(n) + 1));
    want.push_back(sync_core::dsp::spectrum(inputs.back(), n));
    want_xcorr.push_back(sync_core::dsp::xcorr(inputs.back(), inputs.front(), n));
  }
  constexpr int kThreads = 8;
  std::vector<int> failures(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&, th] {
        for (int round = 0; round < 3; ++round) {
          for (std::size_t i = 0; i < std::size(sizes); ++i) {
            const std::size_t s = (i + static_cast<std::size_t>(th)) % std::size(sizes);
            if (sync_core::dsp::spectrum(inputs[s], sizes[s]) != want[s]) ++failures[static_cast<std::size_t>(th)];
            if (sync_core::dsp::xcorr(inputs[s], inputs.front(), sizes[s]) != want_xcorr[s]) {
              ++failures[static_cast<std::size_t>(th)];
            }
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
