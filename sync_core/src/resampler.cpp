#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/number.hpp"
#include "sync_core/dsp.hpp"

namespace sync_core {

namespace {

// floor(pos) as an input index; saturates, NaN gives 0.
std::int64_t floor_index(double pos) { return base::saturate_cast<std::int64_t>(std::floor(pos)); }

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

void Resampler::push(std::span<const float> input, std::vector<float>& out) {
  history_.insert(history_.end(), input.begin(), input.end());
  const auto len = static_cast<std::int64_t>(history_.size());
  const auto half = static_cast<std::int64_t>(half_);
  const std::size_t width = 2 * half_;
  // Output at k needs input k + half; written as a difference so a saturated k cannot overflow.
  const std::int64_t last_needed = base_ + len - half;
  std::int64_t k = floor_index(pos_);
  while (k < last_needed) {
    const auto row = static_cast<std::size_t>(std::clamp<std::int64_t>(
        base::saturate_cast<std::int64_t>(base::round_half_away((pos_ - static_cast<double>(k)) * 256.0)), 0,
        static_cast<std::int64_t>(kPhases)));
    const auto s = static_cast<std::size_t>(k - half + 1 - base_);
    const float* x = history_.data() + s;
    const float* tap = taps_.data() + row * width;
    float y = 0.0f;
    for (std::size_t t = 0; t < width; ++t) y += x[t] * tap[t];
    out.push_back(y);
    pos_ += ratio_;
    k = floor_index(pos_);
  }
  const std::int64_t consumed = k - half + 1 - base_;
  if (consumed > 0) {
    const std::int64_t n = std::min(consumed, len);
    history_.erase(history_.begin(), history_.begin() + n);
    base_ += n;
  }
}

void Resampler::finish(std::vector<float>& out) {
  const std::vector<float> zeros(half_, 0.0f);
  push(zeros, out);
}

}  // namespace sync_core
