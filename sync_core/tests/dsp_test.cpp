#include "sync_core/dsp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

// Bit patterns, so that equality means the same bits (and -0.0 differs from +0.0).
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> b(v.size());
  std::transform(v.begin(), v.end(), b.begin(), [](float x) { return std::bit_cast<std::uint32_t>(x); });
  return b;
}

std::vector<float> noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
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

}  // namespace
