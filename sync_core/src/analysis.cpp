#include "sync_core/analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "base/memory.hpp"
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

// The buffers an analysis grows take hundreds of megabytes on long media, and faulting
// their pages in one at a time costs a tenth of a run; where the reserved room already
// holds the next `count` elements, their pages are mapped in one call.
template <class T>
void populate_next(std::vector<T>& v, std::size_t count) {
  if (count == 0 || count > v.capacity() - v.size()) return;
  base::populate_pages(v.data() + v.size(), count * sizeof(T));
}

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
// section after the other, with half the trips through memory. The state carries over
// from one call to the next, so a signal filtered in pieces comes out as if whole.
void high_pass(detail::HighPassState& st, std::span<float> x) {
  const Section& a = kHighPass[0];
  const Section& b = kHighPass[1];
  float a1 = st.a1;
  float a2 = st.a2;
  float b1 = st.b1;
  float b2 = st.b2;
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
  st = {a1, a2, b1, b2};
}

// Largest |x| of samples [lo, hi) into their blocks' peaks, which start at 0.
void add_peaks(std::span<const float> x, std::size_t lo, std::size_t hi, std::span<float> peaks) {
  constexpr std::size_t kLanes = 8;
  std::size_t i = lo;
  while (i < hi) {
    const std::size_t frame = i / kFrame;
    const std::size_t end = std::min(hi, (frame + 1) * kFrame);
    float& p = peaks[frame];
    // A whole block in lanes that vectorise. Only a larger magnitude replaces a peak
    // (NaN compares false and is passed over, and every magnitude is at least +0), so
    // the largest is the same value in whatever order the samples are looked at.
    if (i % kFrame == 0 && end - i == kFrame) {
      float lane[kLanes] = {};
      for (std::size_t j = 0; j < kFrame; j += kLanes) {
        for (std::size_t l = 0; l < kLanes; ++l) {
          const float a = std::fabs(x[i + j + l]);
          lane[l] = a > lane[l] ? a : lane[l];
        }
      }
      for (const float a : lane) {
        if (a > p) p = a;
      }
      i = end;
      continue;
    }
    for (; i < end; ++i) {
      const float a = std::fabs(x[i]);
      if (a > p) p = a;  // NaN compares false and is passed over
    }
  }
}

// Level of the frame starting at `x`, in dB; 1e-12 floors digital silence at -120 dB.
float frame_level(const float* x) {
  float sum = 0.0f;
  for (std::size_t k = 0; k < kFrame; ++k) {
    const float v = x[k];
    sum += v * v;
  }
  return 10.0f * std::log10(sum / 80.0f + 1e-12f);
}

// The loud-burst verdicts of one block of frames, out of `n`; `db` must hold the frames
// up to min(n, block start + 350).
void judge_block(std::span<const float> db, std::size_t n, std::size_t block, std::vector<float>& scratch,
                 std::uint8_t* loud) {
  const std::size_t first = block * kLoudBlock;
  const std::size_t lo = first >= kLoudBefore ? first - kLoudBefore : 0;
  const std::size_t hi = std::min(n, first + kLoudAfter);
  scratch.assign(db.begin() + static_cast<std::ptrdiff_t>(lo), db.begin() + static_cast<std::ptrdiff_t>(hi));
  const float threshold = dsp::quantile(scratch, 0.9) + kLoudMargin;
  const std::size_t last = std::min(first + kLoudBlock, n);
  for (std::size_t j = first; j < last; ++j) loud[j] = db[j] > threshold ? 1 : 0;
}

// Whether frame x is masked: a loud frame lies within kWiden frames of it, among the
// first `n`.
bool near_loud(std::span<const std::uint8_t> loud, std::size_t n, std::size_t x) {
  const std::size_t lo = x >= kWiden ? x - kWiden : 0;
  const std::size_t hi = std::min(n, x + kWiden + 1);
  for (std::size_t j = lo; j < hi; ++j) {
    if (loud[j] != 0) return true;
  }
  return false;
}

// The frame whose centre starts sample k's gain ramp; the next frame's centre ends it.
std::size_t ramp_frame(std::size_t k) {
  const float u = (static_cast<float>(k) - 40.0f) / 80.0f;
  return static_cast<std::size_t>(std::max(std::floor(u), 0.0f));
}

// The gain moves linearly between neighbouring frame centres (80i + 40), so a masked
// frame is silent at its centre without clicks at its edges. Samples [lo, hi) of x,
// with `masked` holding frame verdicts up to the last one these samples' ramps reach
// (or all `n`).
//
// The samples of one ramp share its two frames' verdicts, so each ramp is worked on
// as a run whose only per-sample work is the ramp itself, which vectorises: `fl` is
// the ramp's first frame as a float (the floor of every u in the run), g0 its gain.
template <bool SilentNext, class Index>
void ramp(float* x, Index lo, Index hi, float fl, float g0) {
  for (Index k = lo; k < hi; ++k) {
    const float u = (static_cast<float>(k) - 40.0f) / 80.0f;
    const float f = std::min(1.0f, std::max(0.0f, u - fl));
    const float g1 = SilentNext ? 0.0f : f;
    x[k] *= (1.0f - f) * g0 + g1;
  }
}

void mute_range(std::span<float> x, std::size_t lo, std::size_t hi, std::span<const std::uint8_t> masked,
                std::size_t n) {
  for (std::size_t k = lo; k < hi;) {
    const std::size_t p = ramp_frame(k);
    // The ramp ends where the next one starts, near the next frame's centre; found
    // exactly by the same arithmetic, which rounds once k no longer fits a float.
    std::size_t end = std::max(k + 1, std::min(hi, (p + 1) * kFrame + 40));
    while (end > k + 1 && ramp_frame(end - 1) != p) --end;
    while (end < hi && ramp_frame(end) == p) ++end;
    const auto fl = static_cast<float>(p);
    const float g0 = (p < n && masked[p] != 0) ? 0.0f : 1.0f;
    const bool silent_next = p + 1 < n && masked[p + 1] != 0;
    // A 32-bit index converts to float as the full one does, and in whole vectors.
    if (end <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      const auto a = static_cast<std::int32_t>(k);
      const auto b = static_cast<std::int32_t>(end);
      silent_next ? ramp<true>(x.data(), a, b, fl, g0) : ramp<false>(x.data(), a, b, fl, g0);
    } else {
      silent_next ? ramp<true>(x.data(), k, end, fl, g0) : ramp<false>(x.data(), k, end, fl, g0);
    }
    k = end;
  }
}

using Window = std::array<float, kFft>;

// Worked out when called, never folded into a constant: the compiler's own cosine can
// round differently from the library's in the last bit.
Window hann() {
  Window w{};
  for (std::size_t t = 0; t < kFft; ++t) {
    w[t] = 0.5f - 0.5f * std::cos((static_cast<float>(t) * 6.2831855f) * 0.00390625f);
  }
  return w;
}

// The band energies of frame i from the 256 samples centred on its centre 80i + 40,
// zero outside the signal of `len` samples; `x` must hold every sample of that span
// that lies below `len`.
void frame_energies(const float* x, std::ptrdiff_t len, std::size_t i, const Window& w, std::vector<float>& segment,
                    float* out) {
  const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(i * kFrame) - 88;
  if (first >= 0 && first + static_cast<std::ptrdiff_t>(kFft) <= len) {
    const float* from = x + first;
    for (std::size_t t = 0; t < kFft; ++t) segment[t] = from[t] * w[t];
  } else {
    for (std::size_t t = 0; t < kFft; ++t) {
      const std::ptrdiff_t k = first + static_cast<std::ptrdiff_t>(t);
      const float v = (k >= 0 && k < len) ? x[k] : 0.0f;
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
    out[b] = e;
  }
}

std::vector<float> block_peaks(std::span<const float> x, const Split& split) {
  std::vector<float> peaks((x.size() + kFrame - 1) / kFrame, 0.0f);
  for_ranges(peaks.size(), split.frames, [&](std::size_t lo, std::size_t hi) {
    add_peaks(x, lo * kFrame, std::min(x.size(), hi * kFrame), peaks);
  });
  return peaks;
}

std::vector<float> frame_db(std::span<const float> x, std::size_t n, const Split& split) {
  std::vector<float> db(n);
  for_ranges(n, split.frames, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) db[i] = frame_level(x.data() + i * kFrame);
  });
  return db;
}

// One byte per frame while blocks are judged in parallel: neighbouring bits of a
// vector<bool> share a word, bytes do not.
std::vector<std::uint8_t> loud_frames(std::span<const float> db, const Split& split) {
  const std::size_t n = db.size();
  std::vector<std::uint8_t> loud(n, 0);
  const std::size_t blocks = range_count(n, kLoudBlock);
  const std::size_t grain = std::max<std::size_t>(split.frames / kLoudBlock, 1);
  for_ranges(blocks, grain, [&](std::size_t lo_block, std::size_t hi_block) {
    std::vector<float> scratch;
    scratch.reserve(kLoudBefore + kLoudAfter);
    for (std::size_t block = lo_block; block < hi_block; ++block) judge_block(db, n, block, scratch, loud.data());
  });
  return loud;
}

std::vector<std::uint8_t> widen(const std::vector<std::uint8_t>& loud) {
  const std::size_t n = loud.size();
  std::vector<std::uint8_t> mask(n, 0);
  for (std::size_t x = 0; x < n; ++x) mask[x] = near_loud(loud, n, x) ? 1 : 0;
  return mask;
}

void mute(std::vector<float>& x, const std::vector<std::uint8_t>& mask, const Split& split) {
  for_ranges(x.size(), split.samples,
             [&](std::size_t lo, std::size_t hi) { mute_range(x, lo, hi, mask, mask.size()); });
}

std::vector<float> band_energies(std::span<const float> x, std::size_t n, const Split& split) {
  // E[i][b], frame after frame; frames in parallel ranges, each frame on its own.
  std::vector<float> energy(kBands * n);
  const Window w = hann();
  for_ranges(n, split.frames, [&](std::size_t first_frame, std::size_t end_frame) {
    std::vector<float> segment(kFft);
    for (std::size_t i = first_frame; i < end_frame; ++i) {
      frame_energies(x.data(), static_cast<std::ptrdiff_t>(x.size()), i, w, segment, energy.data() + i * kBands);
    }
  });
  return energy;
}

// The energies summed in frame order, band after band.
float energy_total(std::span<const float> energy) {
  float total = 0.0f;
  for (const float e : energy) total += e;
  return total;
}

// The onset envelope of `n` frames from their band energies (turned into their
// logarithms in place) and the energies' total.
std::vector<float> envelope_of(std::vector<float>& energy, float total, std::span<const std::uint8_t> masked,
                               std::size_t n, const Split& split) {
  // A floor 60 dB below the mean band energy keeps the log differences of near-silent
  // bands from dominating the flux.
  const float eps = total / static_cast<float>(std::max<std::size_t>(kBands * n, 1)) * 0.001f + 1e-12f;

  // The energies become their logarithms in place: both at once would double the
  // largest buffer of the analysis (20 values per 10 ms).
  std::vector<float>& log_energy = energy;
  for_ranges(n, split.frames, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo * kBands; k < hi * kBands; ++k) log_energy[k] = std::log(log_energy[k] + eps);
  });

  std::vector<float> h(n, 0.0f);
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

}  // namespace

namespace detail {

struct SamplesMaker {
  // Consumes y: the 16-bit samples are written over its first half, and the pages of
  // the other half go back to the system.
  static Samples convert(std::vector<float>& y, const Split& split) {
    // The largest magnitude does not depend on the order it is looked for in (all are
    // +0 or more, NaN is passed over), so ranges find theirs in parallel.
    const std::size_t n = y.size();
    const std::size_t ranges = range_count(n, split.samples);
    std::vector<float> peaks(std::max<std::size_t>(ranges, 1), 0.0f);
    for_ranges(n, split.samples, [&](std::size_t lo, std::size_t hi) {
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
    auto* bytes = reinterpret_cast<std::byte*>(y.data());
    const auto convert_range = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        // Truncates toward zero and clamps, as a saturating cast does: every value of
        // (-32768, 32768) truncates into the 16 bits, and clamping first to
        // [-32768, 32767] keeps the truncation of every other; a NaN sample becomes 0.
        const float v = y[k] / peak * 32000.0f;
        const float c = std::isnan(v) ? 0.0f : std::min(std::max(v, -32768.0f), 32767.0f);
        const auto s = static_cast<std::int16_t>(static_cast<std::int32_t>(c));
        std::memcpy(bytes + k * sizeof(std::int16_t), &s, sizeof s);
      }
    };
    // Sample k lands on the bytes of float k / 2, read before it. In order on one
    // thread that always holds; after the first [0, a), the samples of [a, 2a) land on
    // floats of [a / 2, a), all read already, so their ranges run in parallel.
    std::size_t done = std::min(n, split.samples);
    convert_range(0, done);
    while (done < n) {
      const std::size_t a = done;
      const std::size_t b = a <= n - a ? 2 * a : n;
      for_ranges(b - a, split.samples, [&](std::size_t lo, std::size_t hi) { convert_range(a + lo, a + hi); });
      done = b;
    }
    base::release_pages(bytes + n * sizeof(std::int16_t), y.capacity() * sizeof(float) - n * sizeof(std::int16_t));
    // Only the floats that hold samples stay, so a copy reads no given-back page.
    y.resize((n + 1) / 2);
    Samples out;
    out.storage_ = std::move(y);
    out.size_ = n;
    y = {};
    return out;
  }
};

}  // namespace detail

Samples::Samples(std::span<const std::int16_t> values)
    : storage_((values.size() + 1) / 2), size_(values.size()) {
  if (!values.empty()) std::memcpy(storage_.data(), values.data(), values.size_bytes());
}

bool operator==(const Samples& a, const Samples& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(std::int16_t)) == 0);
}

namespace {

Samples to_samples(std::vector<float>& y, const Split& split) { return detail::SamplesMaker::convert(y, split); }

}  // namespace

float Analysis::masked_fraction() const {
  const auto masked = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
  return static_cast<float>(masked) / static_cast<float>(std::max<std::size_t>(mask.size(), 1));
}

namespace detail {

void mute_samples(std::span<float> x, std::size_t lo, std::size_t hi, std::span<const std::uint8_t> masked,
                  std::size_t n) {
  mute_range(x, lo, hi, masked, n);
}

Analysis analyze_split(const std::filesystem::path& path, decode::Decoded decoded, const Split& split) {
  std::vector<float> x = std::move(decoded.samples);
  const std::size_t n = x.size() / kFrame;

  Analysis out;
  out.path = path;
  out.duration = decoded.duration;
  out.sample_rate = decoded.sample_rate;
  out.damaged = std::move(decoded.damaged);
  out.peaks = block_peaks(x, split);

  detail::HighPassState fresh;
  high_pass(fresh, x);
  std::vector<std::uint8_t> loud = loud_frames(frame_db(x, n, split), split);
  for (const std::size_t c : decoded.clipped) {
    if (c < n) loud[c] = 1;
  }
  const std::vector<std::uint8_t> mask = widen(loud);
  loud = {};
  mute(x, mask, split);
  if (n >= 1) {
    std::vector<float> energy = band_energies(x, n, split);
    const float total = energy_total(energy);
    out.envelope = envelope_of(energy, total, mask, n, split);
  }
  out.mask.assign(mask.begin(), mask.end());
  out.repetition = repetition(out.envelope);
  out.samples = to_samples(x, split);
  return out;
}

// Output samples gathered before a hand-over to the stage: 4 s at 8000 Hz, enough
// for the stage's start-up and the lock to be nothing next to the work.
constexpr std::size_t kStreamHandOver = 32'768;
// Blocks that may wait for the stage.
constexpr std::size_t kStreamDepth = 4;
// Frames of band energies worked out together on the pool (about 20 s of audio), and
// the frames of one range there.
constexpr std::size_t kEnergyBatch = 2048;
constexpr std::size_t kEnergyGrain = 256;

Stream::Stream(Mode mode) : mode_(mode) {}

Stream::~Stream() {
  // A route that failed mid-file leaves blocks in flight: the stage must be idle
  // before the state it works on goes.
  try {
    if (pipe_) pipe_->finish();
  } catch (...) {  // the failure has already been reported, or no one is left to hear it
  }
}

void Stream::begin() {
  drain();
  pipe_.reset();
  pending_ = Block{};
  state_ = State{};
  if (mode_ == Mode::Pipelined) {
    pipe_ = std::make_unique<sync_core::detail::Pipe<Block>>([this](Block& b) { consume(b); }, kStreamDepth);
  }
}

// The per-frame buffers too: grown by doubling, the band energies (a quarter of the
// samples' size) would take twice their room and, while copied, three times.
void Stream::reserve(std::size_t samples) {
  drain();
  State& s = state_;
  if (samples <= s.y.capacity()) return;
  const std::size_t frames = samples / kFrame + 1;
  s.y.reserve(samples);
  s.peaks.reserve(frames);
  s.db.reserve(frames);
  s.loud.reserve(frames);
  s.mask.reserve(frames);
  s.energy.reserve(frames * kBands);
}

void Stream::take(std::span<const float> samples, std::span<const std::size_t> clipped, std::size_t blocks_settled,
                  std::size_t samples_settled) {
  Block& b = pending_;
  b.samples.insert(b.samples.end(), samples.begin(), samples.end());
  b.clipped.insert(b.clipped.end(), clipped.begin(), clipped.end());
  b.blocks_settled = blocks_settled;
  b.samples_settled = samples_settled;
  if (!pipe_ || b.samples.size() >= kStreamHandOver) hand_over();
}

void Stream::hand_over() {
  if (!pipe_) {
    consume(pending_);
    pending_.samples.clear();
    pending_.clipped.clear();
    return;
  }
  Block next;
  next.samples.reserve(kStreamHandOver + 8192);
  next.blocks_settled = pending_.blocks_settled;
  next.samples_settled = pending_.samples_settled;
  std::swap(next, pending_);
  pipe_->push(std::move(next));
}

// Everything handed over has been worked on when this returns.
void Stream::drain() {
  if (!pending_.samples.empty() || !pending_.clipped.empty()) hand_over();
  if (pipe_) pipe_->finish();
}

void Stream::consume(Block& block) {
  State& s = state_;
  populate_next(s.y, block.samples.size());
  s.y.insert(s.y.end(), block.samples.begin(), block.samples.end());
  s.clipped.insert(s.clipped.end(), block.clipped.begin(), block.clipped.end());
  s.blocks_settled = std::max(s.blocks_settled, block.blocks_settled);
  s.settled = std::max(s.settled, std::min(block.samples_settled, s.y.size()));
  advance(false);
}

void Stream::end(std::size_t total) {
  drain();
  State& s = state_;
  // Only samples past every settled one can be cut; a route that claims otherwise
  // keeps what has been worked on.
  if (total < s.y.size()) s.y.resize(std::max(total, s.settled));
  s.settled = s.y.size();
  s.blocks_settled = std::numeric_limits<std::size_t>::max();
  s.ended = true;
}

// Every stage takes as far as what the stages before it have made final allows, so
// each sample and frame gets the values the whole-signal analysis gives it. The
// signal's length, and with it the frame count n, is known only once the route ends;
// before that a stage stops where its result could still depend on them.
void Stream::advance(bool last) {
  State& s = state_;
  const std::size_t len = last ? s.y.size() : s.settled;
  // Peaks of the raw samples, then the high-pass in place.
  if (len > s.filtered) {
    s.peaks.resize((len + kFrame - 1) / kFrame, 0.0f);
    add_peaks(s.y, s.filtered, len, s.peaks);
    high_pass(s.high_pass, std::span(s.y).subspan(s.filtered, len - s.filtered));
    s.filtered = len;
  }
  // Levels of whole frames.
  const std::size_t frames = s.filtered / kFrame;
  if (frames > s.db.size()) {
    std::size_t i = s.db.size();
    s.db.resize(frames);
    for (; i < frames; ++i) s.db[i] = frame_level(s.y.data() + i * kFrame);
  }
  // Loud-burst verdicts: a block looks 3.5 s ahead, or to the end.
  const std::size_t n = last ? frames : std::numeric_limits<std::size_t>::max();
  const std::size_t blocks = last ? range_count(frames, kLoudBlock) : std::numeric_limits<std::size_t>::max();
  while (s.judged < blocks) {
    const std::size_t first = s.judged * kLoudBlock;
    if (!last && first + kLoudAfter > s.db.size()) break;
    s.loud.resize(std::min(first + kLoudBlock, frames), 0);
    judge_block(s.db, last ? n : s.db.size(), s.judged, s.scratch, s.loud.data());
    ++s.judged;
  }
  // Clipped frames are loud too, once their verdict is in and no more can come.
  const std::size_t loud_final = std::min({s.judged * kLoudBlock, s.loud.size(), s.blocks_settled});
  while (s.clipped_applied < s.clipped.size() && s.clipped[s.clipped_applied] < loud_final) {
    s.loud[s.clipped[s.clipped_applied++]] = 1;
  }
  // The mask of a frame waits for the frames kWiden after it.
  const std::size_t mask_end = last ? frames : (loud_final > kWiden ? loud_final - kWiden : 0);
  if (mask_end > s.mask.size()) {
    std::size_t x = s.mask.size();
    s.mask.resize(mask_end);
    for (; x < mask_end; ++x) s.mask[x] = near_loud(s.loud, last ? frames : loud_final, x) ? 1 : 0;
  }
  // Muting a sample needs the verdicts of both frames its gain ramp runs between.
  std::size_t mute_end = s.filtered;
  if (!last) {
    // The first sample whose ramp reaches past the mask: near 80 (m - 1) + 40 for m
    // frames, found exactly by the same arithmetic as the muting's.
    const std::size_t m = s.mask.size();
    std::size_t k = m >= 2 ? (m - 1) * kFrame + 40 : 0;
    while (k > 0 && ramp_frame(k - 1) + 1 >= m) --k;
    while (ramp_frame(k) + 1 < m) ++k;
    mute_end = std::max(s.muted, std::min(k, s.filtered));
  }
  if (mute_end > s.muted) {
    mute_range(s.y, s.muted, mute_end, s.mask, last ? frames : s.mask.size());
    s.muted = mute_end;
  }
  // Band energies of each frame whose 256 samples are all muted (or the signal ended).
  const std::size_t energy_end = last ? frames
                                      : std::min(frames, s.muted >= kFft - 88 ? (s.muted - (kFft - 88)) / kFrame + 1 : 0);
  // Worked on in batches big enough to spread over the pool.
  if (energy_end > s.energised && (last || energy_end - s.energised >= kEnergyBatch)) {
    std::size_t i = s.energised;
    populate_next(s.energy, energy_end * kBands - s.energy.size());
    s.energy.resize(energy_end * kBands);
    const auto known = static_cast<std::ptrdiff_t>(last ? s.y.size() : s.muted);
    const Window w = hann();
    // Each frame on its own, in parallel ranges; the total in frame order after.
    for_ranges(energy_end - i, kEnergyGrain, [&](std::size_t lo, std::size_t hi) {
      std::vector<float> segment(kFft);
      for (std::size_t f = i + lo; f < i + hi; ++f) frame_energies(s.y.data(), known, f, w, segment, s.energy.data() + f * kBands);
    });
    for (std::size_t k = i * kBands; k < energy_end * kBands; ++k) s.total += s.energy[k];
    s.energised = energy_end;
  }
}

Analysis Stream::result(const std::filesystem::path& path, const decode::Decoded& decoded) && {
  drain();
  State& s = state_;
  if (!s.ended) end(s.y.size());
  advance(true);
  const std::size_t n = s.y.size() / kFrame;
  Analysis out;
  out.path = path;
  out.duration = decoded.duration;
  out.sample_rate = decoded.sample_rate;
  out.damaged = decoded.damaged;
  out.peaks = std::move(s.peaks);
  s.db = {};
  s.loud = {};
  if (n >= 1) out.envelope = envelope_of(s.energy, s.total, s.mask, n, kPoolSplit);
  s.energy = {};
  out.mask.assign(s.mask.begin(), s.mask.end());
  s.mask = {};
  // The repetition's transform takes one thread; the conversion beside it the others.
  (void)sync_core::detail::parallel_map(2, [&](std::size_t k) {
    if (k == 0) {
      out.repetition = repetition(out.envelope);
    } else {
      out.samples = to_samples(s.y, kPoolSplit);
    }
    return true;
  });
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
    // The analysis follows the audio as it is decoded; only what needs the whole
    // signal waits for the end.
    detail::Stream stream;
    auto decoded = decode::decode(path, cancel, stream);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(stream).result(path, *decoded);
  });
}

}  // namespace sync_core::analysis
