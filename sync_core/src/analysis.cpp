#include "sync_core/analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "base/number.hpp"
#include "base/text.hpp"
#include "analysis_internal.hpp"
#include "guard.hpp"
#include "pool.hpp"
#include "sync_core/dsp.hpp"

namespace sync_core::analysis {

namespace {

using detail::Split;

constexpr std::size_t kFrame = 80;  // 10 ms at 8000 Hz
constexpr std::size_t kFft = 256;   // 32 ms segment per frame, 31.25 Hz bins
constexpr std::size_t kBands = 20;

// Band edges in bins of the 256-point transform: round(19^(b/20) * 200 / 31.25). Taken
// as constants so that a different pow() cannot move an edge by one bin.
constexpr std::array<std::size_t, kBands + 1> kBandEdges = {6,  7,  9,  10, 12, 13, 15, 18, 21, 24, 28,
                                                            32, 37, 43, 50, 58, 67, 78, 91, 105, 122};

// Loud-burst detection works on blocks of 50 frames (0.5 s) judged against the 0.9
// quantile of the 3 s before and 3.5 s after the block's start.
constexpr std::size_t kLoudBlock = 50;
constexpr std::size_t kLoudBefore = 300;
constexpr std::size_t kLoudAfter = 350;
constexpr float kLoudMargin = 12.0f;  // dB above the neighbourhood's 0.9 quantile
constexpr std::size_t kWiden = 5;     // frames masked on each side of a loud one

// Local mean over 101 frames (about 1 s) centred on the frame.
constexpr std::size_t kMeanHalf = 50;

// Repetition lags: 0.25 s to 1.99 s.
constexpr std::size_t kRepFirst = 25;
constexpr std::size_t kRepEnd = 200;

// fn(lo, hi) over consecutive ranges of at most `grain` of [0, n), on the pool. Every
// stage run through it computes each element from inputs no other range writes, so
// the result is the same, bit for bit, however the ranges are spread over threads.
// The number of ranges of at most `grain` (any size up to SIZE_MAX) that cover n.
std::size_t range_count(std::size_t n, std::size_t grain) { return n / grain + (n % grain != 0 ? 1 : 0); }

template <class F>
void for_ranges(std::size_t n, std::size_t grain, F&& fn) {
  const std::size_t count = range_count(n, grain);
  if (count <= 1) {
    if (n > 0) fn(std::size_t{0}, n);
    return;
  }
  (void)sync_core::detail::parallel_map(count, [&](std::size_t r) {
    fn(r * grain, std::min(n, (r + 1) * grain));
    return true;
  });
}


struct Section {
  float b0;  // = b2
  float b1;
  float c1;  // negated first feedback coefficient
  float a2;
};

// Fourth-order Butterworth high-pass at 150 Hz for 8000 Hz, as two second-order
// sections (Q 0.5412 and 1.3066): removes handling noise, wind and mains rumble that
// would otherwise dominate the correlations.
constexpr std::array<Section, 2> kHighPass = {{
    {0.8989201f, -1.7978402f, 1.7915877f, 0.8040928f},
    {0.95363986f, -1.9072797f, 1.9006466f, 0.91391295f},
}};

// Both sections in one pass: each sample goes through the first section and then the
// second, the same operations in the same order as filtering the whole signal with one
// section after the other, with half the trips through memory.
void high_pass(std::vector<float>& x) {
  const Section& a = kHighPass[0];
  const Section& b = kHighPass[1];
  float a1 = 0.0f;
  float a2 = 0.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
  for (float& v : x) {
    const float ta = a.b0 * v;
    const float ya = a1 + ta;
    a1 = (a.c1 * ya + a.b1 * v) + a2;
    a2 = ta - a.a2 * ya;
    const float tb = b.b0 * ya;
    const float yb = b1 + tb;
    b1 = (b.c1 * yb + b.b1 * ya) + b2;
    b2 = tb - b.a2 * yb;
    v = yb;
  }
}

std::vector<float> block_peaks(std::span<const float> x, const Split& split) {
  std::vector<float> peaks((x.size() + kFrame - 1) / kFrame, 0.0f);
  for_ranges(peaks.size(), split.frames, [&](std::size_t lo, std::size_t hi) {
    const std::size_t end = std::min(x.size(), hi * kFrame);
    for (std::size_t i = lo * kFrame; i < end; ++i) {
      const float a = std::fabs(x[i]);
      float& p = peaks[i / kFrame];
      if (a > p) p = a;  // NaN compares false and is passed over
    }
  });
  return peaks;
}

std::vector<float> frame_db(std::span<const float> x, std::size_t n, const Split& split) {
  std::vector<float> db(n);
  for_ranges(n, split.frames, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < kFrame; ++k) {
        const float v = x[i * kFrame + k];
        sum += v * v;
      }
      // 1e-12 floors digital silence at -120 dB.
      db[i] = 10.0f * std::log10(sum / 80.0f + 1e-12f);
    }
  });
  return db;
}

std::vector<bool> loud_frames(std::span<const float> db, const Split& split) {
  const std::size_t n = db.size();
  // One byte per frame while blocks are judged in parallel: neighbouring bits of a
  // vector<bool> share a word, bytes do not.
  std::vector<std::uint8_t> loud(n, 0);
  const std::size_t blocks = range_count(n, kLoudBlock);
  const std::size_t grain = std::max<std::size_t>(split.frames / kLoudBlock, 1);
  for_ranges(blocks, grain, [&](std::size_t lo_block, std::size_t hi_block) {
    std::vector<float> scratch;
    scratch.reserve(kLoudBefore + kLoudAfter);
    for (std::size_t block = lo_block; block < hi_block; ++block) {
      const std::size_t first = block * kLoudBlock;
      const std::size_t lo = first >= kLoudBefore ? first - kLoudBefore : 0;
      const std::size_t hi = std::min(n, first + kLoudAfter);
      scratch.assign(db.begin() + static_cast<std::ptrdiff_t>(lo), db.begin() + static_cast<std::ptrdiff_t>(hi));
      const float threshold = dsp::quantile(scratch, 0.9) + kLoudMargin;
      const std::size_t last = std::min(first + kLoudBlock, n);
      for (std::size_t j = first; j < last; ++j) loud[j] = db[j] > threshold ? 1 : 0;
    }
  });
  return std::vector<bool>(loud.begin(), loud.end());
}

std::vector<bool> widen(const std::vector<bool>& loud) {
  const std::size_t n = loud.size();
  std::vector<bool> mask(n, false);
  for (std::size_t x = 0; x < n; ++x) {
    if (!loud[x]) continue;
    const std::size_t lo = x >= kWiden ? x - kWiden : 0;
    const std::size_t hi = std::min(n, x + kWiden + 1);
    for (std::size_t j = lo; j < hi; ++j) mask[j] = true;
  }
  return mask;
}

// The gain moves linearly between neighbouring frame centres (80i + 40), so a masked
// frame is silent at its centre without clicks at its edges.
void mute(std::vector<float>& x, const std::vector<bool>& mask, const Split& split) {
  const std::size_t n = mask.size();
  // One byte per frame plus a guard past the end: the per-sample loop reads it instead
  // of packed bits.
  std::vector<std::uint8_t> masked(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) masked[i] = mask[i] ? 1 : 0;
  for_ranges(x.size(), split.samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const float u = (static_cast<float>(k) - 40.0f) / 80.0f;
      const float fl = std::max(std::floor(u), 0.0f);
      const auto p = static_cast<std::size_t>(fl);
      const float f = std::min(1.0f, std::max(0.0f, u - fl));
      const float g0 = (p < n && masked[p] != 0) ? 0.0f : 1.0f;
      const float g1 = (p + 1 < n && masked[p + 1] != 0) ? 0.0f : f;
      x[k] *= (1.0f - f) * g0 + g1;
    }
  });
}

std::vector<float> onset_flux(std::span<const float> x, const std::vector<bool>& mask, const Split& split) {
  const std::size_t n = mask.size();
  const auto len = static_cast<std::ptrdiff_t>(x.size());

  std::array<float, kFft> w{};
  for (std::size_t t = 0; t < kFft; ++t) {
    w[t] = 0.5f - 0.5f * std::cos((static_cast<float>(t) * 6.2831855f) * 0.00390625f);
  }

  // E[i][b], frame after frame; frames in parallel ranges, each frame on its own.
  std::vector<float> energy(kBands * n);
  for_ranges(n, split.frames, [&](std::size_t first_frame, std::size_t end_frame) {
    std::vector<float> segment(kFft);
    for (std::size_t i = first_frame; i < end_frame; ++i) {
      // 256 samples centred on the frame centre 80i + 40.
      const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(i * kFrame) - 88;
      if (first >= 0 && first + static_cast<std::ptrdiff_t>(kFft) <= len) {
        const float* from = x.data() + first;
        for (std::size_t t = 0; t < kFft; ++t) segment[t] = from[t] * w[t];
      } else {
        for (std::size_t t = 0; t < kFft; ++t) {
          const std::ptrdiff_t k = first + static_cast<std::ptrdiff_t>(t);
          const float v = (k >= 0 && k < len) ? x[static_cast<std::size_t>(k)] : 0.0f;
          segment[t] = v * w[t];
        }
      }
      const std::vector<dsp::Bin> bins = dsp::spectrum(segment, kFft);
      for (std::size_t b = 0; b < kBands; ++b) {
        const std::size_t hi = std::max(kBandEdges[b + 1], kBandEdges[b] + 1);
        float e = 0.0f;
        for (std::size_t k = kBandEdges[b]; k < hi; ++k) {
          const float re = bins[k].real();
          const float im = bins[k].imag();
          e += re * re + im * im;
        }
        energy[i * kBands + b] = e;
      }
    }
  });

  // A floor 60 dB below the mean band energy keeps the log differences of near-silent
  // bands from dominating the flux.
  float total = 0.0f;
  for (const float e : energy) total += e;
  const float eps = total / static_cast<float>(std::max<std::size_t>(kBands * n, 1)) * 0.001f + 1e-12f;

  // The energies become their logarithms in place: both at once would double the
  // largest buffer of the analysis (20 values per 10 ms).
  std::vector<float>& log_energy = energy;
  for_ranges(n, split.frames, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo * kBands; k < hi * kBands; ++k) log_energy[k] = std::log(log_energy[k] + eps);
  });

  std::vector<float> h(n, 0.0f);
  std::vector<std::uint8_t> masked(mask.begin(), mask.end());
  for_ranges(n, split.frames, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = std::max<std::size_t>(lo, 1); i < hi; ++i) {
      if (masked[i] != 0 || masked[i - 1] != 0) continue;  // flux 0 across masked frames, h = log1p(0)
      float flux = 0.0f;
      for (std::size_t b = 0; b < kBands; ++b) {
        const float d = log_energy[i * kBands + b] - log_energy[(i - 1) * kBands + b];
        if (d > 0.0f) flux += d;  // NaN compares false and counts 0
      }
      h[i] = std::log1p(flux);
    }
  });

  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t j = 0; j < n; ++j) prefix[j + 1] = prefix[j] + static_cast<double>(h[j]);
  std::vector<float> e(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i >= kMeanHalf ? i - kMeanHalf : 0;
    const std::size_t hi = std::min(n, i + kMeanHalf + 1);
    const double m = (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
    e[i] = h[i] - static_cast<float>(m);
  }

  double sum = 0.0;
  for (const float v : e) sum += static_cast<double>(v);
  const double mu = sum / static_cast<double>(n);
  double sq = 0.0;
  for (const float v : e) {
    const double d = static_cast<double>(v) - mu;
    sq += d * d;
  }
  const double sigma = std::max(std::sqrt(sq / static_cast<double>(n)), 1e-9);
  std::vector<float> envelope(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto z = static_cast<float>((static_cast<double>(e[i]) - mu) / sigma);
    envelope[i] = std::clamp(z, -3.0f, 8.0f);
  }
  return envelope;
}

float repetition(std::span<const float> envelope) {
  const std::size_t n = envelope.size();
  // Below 26 frames no lag of 0.25 s or more is examined; the correlation would be
  // thrown away.
  if (n <= kRepFirst) return 0.0f;
  std::size_t size = 1;
  while (size < 2 * n) size *= 2;
  const std::vector<float> r = dsp::xcorr(envelope, envelope, size);
  const float r0 = std::max(r[0], 1e-9f);
  float best = 0.0f;
  const std::size_t end = std::min(n, kRepEnd);
  for (std::size_t l = kRepFirst; l < end; ++l) {
    const float v = r[l] / r0;
    if (v > best) best = v;  // NaN compares false and is passed over
  }
  return best;
}

std::vector<std::int16_t> to_samples(std::span<const float> y, const Split& split) {
  // The largest magnitude does not depend on the order it is looked for in (all are
  // +0 or more, NaN is passed over), so ranges find theirs in parallel.
  const std::size_t ranges = range_count(y.size(), split.samples);
  std::vector<float> peaks(std::max<std::size_t>(ranges, 1), 0.0f);
  for_ranges(y.size(), split.samples, [&](std::size_t lo, std::size_t hi) {
    float peak = 0.0f;
    for (std::size_t k = lo; k < hi; ++k) {
      const float a = std::fabs(y[k]);
      if (a > peak) peak = a;
    }
    peaks[lo / split.samples] = peak;
  });
  float peak = 0.0f;
  for (const float p : peaks) {
    if (p > peak) peak = p;
  }
  peak = std::max(peak, 1e-9f);
  std::vector<std::int16_t> out(y.size());
  for_ranges(y.size(), split.samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      // Truncates toward zero and clamps; a NaN sample becomes 0.
      out[k] = base::saturate_cast<std::int16_t>(static_cast<double>(y[k] / peak * 32000.0f));
    }
  });
  return out;
}

}  // namespace

float Analysis::masked_fraction() const {
  const auto masked = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
  return static_cast<float>(masked) / static_cast<float>(std::max<std::size_t>(mask.size(), 1));
}

namespace detail {

Analysis analyze_split(const std::filesystem::path& path, decode::Decoded decoded, const Split& split) {
  std::vector<float> x = std::move(decoded.samples);
  const std::size_t n = x.size() / kFrame;

  Analysis out;
  out.path = path;
  out.duration = decoded.duration;
  out.sample_rate = decoded.sample_rate;
  out.peaks = block_peaks(x, split);

  high_pass(x);
  std::vector<bool> loud = loud_frames(frame_db(x, n, split), split);
  for (const std::size_t c : decoded.clipped) {
    if (c < n) loud[c] = true;
  }
  out.mask = widen(loud);
  mute(x, out.mask, split);
  if (n >= 1) out.envelope = onset_flux(x, out.mask, split);
  out.repetition = repetition(out.envelope);
  out.samples = to_samples(x, split);
  return out;
}

Analysis analyze_sequential(const std::filesystem::path& path, decode::Decoded decoded) {
  const std::size_t whole = std::numeric_limits<std::size_t>::max();
  return analyze_split(path, std::move(decoded), Split{whole, whole});
}

}  // namespace detail

Analysis analyze_decoded(const std::filesystem::path& path, decode::Decoded decoded) {
  return detail::analyze_split(path, std::move(decoded), detail::kPoolSplit);
}

std::expected<Analysis, Error> analyze(const std::filesystem::path& path, const CancelFlag& cancel) {
  return sync_core::detail::guarded(base::path_text(path), [&]() -> std::expected<Analysis, Error> {
    auto decoded = decode::decode(path, cancel);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return analyze_decoded(path, std::move(*decoded));
  });
}

}  // namespace sync_core::analysis
