#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/number.hpp"
#include "sync_core/dsp.hpp"

namespace sync_core {

namespace {

// floor(pos) as an input index; saturates, NaN gives 0. Positions a stream reaches
// take the short way: truncation is floor for them.
std::int64_t floor_index(double pos) {
  if (pos >= 0.0 && pos < 0x1p62) return static_cast<std::int64_t>(pos);
  return base::saturate_cast<std::int64_t>(std::floor(pos));
}

// round((pos - k) * 256) half away from zero, kept to the table's rows 0..256. The
// product lies in [0, 256) for k = floor(pos); splitting off its integer part is
// exact, so the comparison with one half rounds exactly as std::round does, without
// the library call.
std::size_t phase_row(double pos, std::int64_t k, std::size_t phases) {
  const double v = (pos - static_cast<double>(k)) * 256.0;
  if (v >= 0.0 && v < 0x1p52) {
    auto r = static_cast<std::size_t>(v);
    if (v - static_cast<double>(r) >= 0.5) ++r;
    return std::min(r, phases);
  }
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(base::saturate_cast<std::int64_t>(base::round_half_away(v)), 0,
                               static_cast<std::int64_t>(phases)));
}

// Eight dot products side by side, each summed strictly in order of t in 32-bit
// floats, so every output keeps the bits of a plain sequential loop. The speed comes
// from working across outputs instead of across taps: each step loads four taps of
// every lane, transposes them 4x4 and adds tap t of all lanes in one vector
// operation, with two independent groups of four lanes to hide the add latency.
using V4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));

V4 load4(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Cols {
  V4 c[4];
};

// c[j] holds element j of a, b, c, d.
Cols transpose(V4 a, V4 b, V4 c, V4 d) {
  const V4 ab_lo = __builtin_shuffle(a, b, I4{0, 4, 1, 5});
  const V4 cd_lo = __builtin_shuffle(c, d, I4{0, 4, 1, 5});
  const V4 ab_hi = __builtin_shuffle(a, b, I4{2, 6, 3, 7});
  const V4 cd_hi = __builtin_shuffle(c, d, I4{2, 6, 3, 7});
  return Cols{{__builtin_shuffle(ab_lo, cd_lo, I4{0, 1, 4, 5}), __builtin_shuffle(ab_lo, cd_lo, I4{2, 3, 6, 7}),
               __builtin_shuffle(ab_hi, cd_hi, I4{0, 1, 4, 5}), __builtin_shuffle(ab_hi, cd_hi, I4{2, 3, 6, 7})}};
}

void dot_lanes(const float* const* x, const float* const* tap, std::size_t width, float* y) {
  V4 acc0 = {0.0f, 0.0f, 0.0f, 0.0f};
  V4 acc1 = acc0;
  std::size_t t = 0;
  // Integer ratios take dot_phases; here each lane has a row of its own.
  for (; t + 4 <= width; t += 4) {
    const Cols x0 = transpose(load4(x[0] + t), load4(x[1] + t), load4(x[2] + t), load4(x[3] + t));
    const Cols x1 = transpose(load4(x[4] + t), load4(x[5] + t), load4(x[6] + t), load4(x[7] + t));
    const Cols h0 = transpose(load4(tap[0] + t), load4(tap[1] + t), load4(tap[2] + t), load4(tap[3] + t));
    const Cols h1 = transpose(load4(tap[4] + t), load4(tap[5] + t), load4(tap[6] + t), load4(tap[7] + t));
    for (int j = 0; j < 4; ++j) {
      acc0 = acc0 + x0.c[j] * h0.c[j];
      acc1 = acc1 + x1.c[j] * h1.c[j];
    }
  }
  for (std::size_t l = 0; l < 4; ++l) {
    y[l] = acc0[l];
    y[l + 4] = acc1[l];
  }
  for (; t < width; ++t) {
    for (std::size_t l = 0; l < 8; ++l) y[l] += x[l][t] * tap[l][t];
  }
}

// Outputs of an integer ratio computed side by side in one pass over the taps.
constexpr std::size_t kWideLanes = 16;

// Outputs of an integer ratio d on one row of taps: output n is the sum over t of
// x[d * n + t] * h[t]. Split into its d phases, lane vectors need no transposing: for
// tap t the inputs of outputs n..n+3 are four neighbours in phase t mod d, at n + t / d,
// which `from[t]` points to for n = 0. Every output is summed in order of t, as the
// plain loop sums it.
void dot_phases(const float* const* from, const float* h, std::size_t width, std::size_t n0, float* y) {
  V4 acc0 = {0.0f, 0.0f, 0.0f, 0.0f};
  V4 acc1 = acc0;
  V4 acc2 = acc0;
  V4 acc3 = acc0;
  for (std::size_t t = 0; t < width; ++t) {
    const float* x = from[t] + n0;
    const V4 tap = {h[t], h[t], h[t], h[t]};
    acc0 = acc0 + load4(x) * tap;
    acc1 = acc1 + load4(x + 4) * tap;
    acc2 = acc2 + load4(x + 8) * tap;
    acc3 = acc3 + load4(x + 12) * tap;
  }
  std::memcpy(y, &acc0, sizeof acc0);
  std::memcpy(y + 4, &acc1, sizeof acc1);
  std::memcpy(y + 8, &acc2, sizeof acc2);
  std::memcpy(y + 12, &acc3, sizeof acc3);
}

}  // namespace

Resampler::Resampler(std::uint32_t in_rate, std::uint32_t out_rate) {
  ratio_ = static_cast<double>(in_rate) / static_cast<double>(out_rate);
  // Filter bandwidth relative to the input Nyquist frequency: the pass band ends at
  // 0.45 of the lower rate, leaving 10 % of it for the transition.
  const double h = 2.0 * (0.45 * std::min(1.0 / ratio_, 1.0));
  half_ = std::max<std::size_t>(4, base::saturate_cast<std::size_t>(std::ceil(8.0 / h)));

  const std::size_t width = 2 * half_;
  const double half_d = static_cast<double>(half_);
  taps_.resize((kPhases + 1) * width);
  for (std::size_t p = 0; p <= kPhases; ++p) {
    for (std::size_t j = 0; j < width; ++j) {
      // Distance in input samples from the output position to the sample under tap j.
      const double f = ((static_cast<double>(j) - half_d) + 1.0) - static_cast<double>(p) * (1.0 / 256.0);
      double sinc = h;
      if (std::abs(h * f) >= 1e-12) {
        const double a = h * f * std::numbers::pi;
        sinc = std::sin(a) / a * h;
      }
      const double x = f / half_d;
      double window = 0.0;
      if (std::abs(x) < 1.0) {
        window = (std::cos(std::numbers::pi * x) * 0.5 + 0.42) + std::cos(2.0 * std::numbers::pi * x) * 0.08;
      }
      taps_[p * width + j] = static_cast<float>(sinc * window);
    }
  }
  history_.assign(half_, 0.0f);
  base_ = -static_cast<std::int64_t>(half_);
  pos_ = 0.0;
}

bool Resampler::integer_steps() const {
  return ratio_ >= 1.0 && ratio_ == std::floor(ratio_) && pos_ >= 0.0 && pos_ < 0x1p52 && pos_ == std::floor(pos_);
}

void Resampler::push(std::span<const float> input, std::vector<float>& out) {
  history_.insert(history_.end(), input.begin(), input.end());
  const auto len = static_cast<std::int64_t>(history_.size());
  const auto half = static_cast<std::int64_t>(half_);
  const std::size_t width = 2 * half_;
  // Output at k needs input k + half; written as a difference so a saturated k cannot overflow.
  const std::int64_t last_needed = base_ + len - half;
  std::int64_t k = floor_index(pos_);
  if (k < last_needed && integer_steps()) {
    // An integer ratio from a whole position: every output is on row 0 and the
    // position moves by exact additions.
    const auto d = static_cast<std::size_t>(ratio_);
    const auto count = static_cast<std::size_t>((last_needed - k + static_cast<std::int64_t>(d) - 1) /
                                                static_cast<std::int64_t>(d));
    const std::size_t first = static_cast<std::size_t>(k - half + 1 - base_);
    const std::size_t padded = (count + kWideLanes - 1) / kWideLanes * kWideLanes;
    const std::size_t span = padded + (width + d - 1) / d;
    phases_.resize(d * span);
    for (std::size_t p = 0; p < d; ++p) {
      float* dst = phases_.data() + p * span;
      for (std::size_t m = 0; m < span; ++m) {
        const std::size_t i = first + d * m + p;
        dst[m] = i < history_.size() ? history_[i] : 0.0f;
      }
    }
    from_.resize(width);
    for (std::size_t t = 0; t < width; ++t) from_[t] = phases_.data() + (t % d) * span + t / d;
    const float* h = taps_.data();
    float y[kWideLanes];
    for (std::size_t n0 = 0; n0 < count; n0 += kWideLanes) {
      dot_phases(from_.data(), h, width, n0, y);
      out.insert(out.end(), y, y + std::min(kWideLanes, count - n0));
    }
    pos_ += static_cast<double>(count) * ratio_;
    k = floor_index(pos_);
  }
  const float* x[kLanes];
  const float* tap[kLanes];
  float y[kLanes];
  while (k < last_needed) {
    // Up to kLanes outputs at once; spare lanes repeat the last real one and are dropped.
    std::size_t n = 0;
    while (n < kLanes && k < last_needed) {
      const std::size_t row = phase_row(pos_, k, kPhases);
      x[n] = history_.data() + (k - half + 1 - base_);
      tap[n] = taps_.data() + row * width;
      ++n;
      pos_ += ratio_;
      k = floor_index(pos_);
    }
    for (std::size_t l = n; l < kLanes; ++l) {
      x[l] = x[n - 1];
      tap[l] = tap[n - 1];
    }
    dot_lanes(x, tap, width, y);
    out.insert(out.end(), y, y + n);
  }
  const std::int64_t consumed = k - half + 1 - base_;
  if (consumed > 0) {
    const std::int64_t n = std::min(consumed, len);
    history_.erase(history_.begin(), history_.begin() + n);
    base_ += n;
  }
}

void Resampler::resume(double pos) {
  history_.clear();
  pos_ = pos;
  base_ = floor_index(pos) - static_cast<std::int64_t>(half_) + 1;
}

double Resampler::position_after(std::uint64_t outputs) const {
  // Between two powers of two every double is a multiple of one ulp u, so adding the
  // ratio adds the same multiple of u each time: the ratio rounded to u, or, where it
  // falls exactly half-way, whichever multiple keeps the sum even, which is one fixed
  // multiple once a rounded sum has been made. So after two real additions inside a
  // binade the rest of it is covered in one multiplication, exact because every
  // partial sum is a double of that binade; the additions near its upper end, where
  // the ulp changes, are made one by one.
  const double r = ratio_;
  double pos = 0.0;
  std::uint64_t left = outputs;
  while (left > 0) {
    pos += r;
    --left;
    if (left == 0 || !(pos > 0.0) || !std::isfinite(pos)) continue;
    int e = 0;
    (void)std::frexp(pos, &e);
    const double top = std::ldexp(1.0, e);
    double next = pos + r;
    if (next >= top) continue;
    pos = next;
    --left;
    next = pos + r;
    if (left == 0 || next >= top) continue;
    const double step = next - pos;
    if (!(step > 0.0)) continue;
    // Keep two steps clear of the binade's end.
    const double room = (top - pos) / step - 2.0;
    if (!(room >= 1.0)) continue;
    auto k = static_cast<std::uint64_t>(std::min(room, 0x1p52));
    k = std::min(k, left);
    while (k > 0 && pos + static_cast<double>(k) * step > top - 2.0 * step) --k;
    pos += static_cast<double>(k) * step;
    left -= k;
  }
  return pos;
}

void Resampler::finish(std::vector<float>& out) {
  // The same as pushing half zeros, without a buffer for them.
  history_.insert(history_.end(), half_, 0.0f);
  push({}, out);
}

}  // namespace sync_core
