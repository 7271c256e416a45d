// The engine's numeric building blocks: the streaming `Resampler` (any integer rate to
// any other, polyphase windowed sinc, no delay), unnormalised real FFTs with plans
// cached per thread, circular cross-correlation and an order statistic.
//
// Thread-safety: a Resampler belongs to one user at a time. The transforms may be
// called from any number of threads at once; each thread plans a size once and keeps
// the plan until it ends.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sync_core {

class Resampler {
 public:
  // Both rates non-zero (Hz).
  Resampler(std::uint32_t in_rate, std::uint32_t out_rate);

  // Appends every output sample now computable to `out`; removes nothing from it.
  // The output does not depend on how the input is split into blocks. Allocates only
  // to grow `out`, the history (at most the block plus 2 * half samples) and, for an
  // integer ratio, a copy of it split by phase: once they have room for the largest
  // block, only `out` can grow.
  void push(std::span<const float> input, std::vector<float>& out);
  // Pushes `half` zeros so the last real input reaches the output.
  void finish(std::vector<float>& out);
  // Takes up the stream where a resampler fed from the start would stand just before
  // the output at input position `pos` (as its repeated addition of the ratio reaches
  // it): the input pushed next is sample floor(pos) - half + 1, the first that output
  // needs. From there the outputs are those of the resampler fed from the start, bit
  // for bit.
  void resume(double pos);
  // The position a resampler fed from the start stands at after `outputs` outputs, as
  // its repeated addition of the ratio reaches it, bit for bit, without making every
  // addition: hours of output take a few hundred steps.
  [[nodiscard]] double position_after(std::uint64_t outputs) const;

  [[nodiscard]] double ratio() const { return ratio_; }
  [[nodiscard]] std::size_t half() const { return half_; }
  [[nodiscard]] static constexpr std::size_t phases() { return kPhases; }
  // (phases + 1) rows of 2 * half taps, row after row.
  [[nodiscard]] const std::vector<float>& taps() const { return taps_; }

 private:
  static constexpr std::size_t kPhases = 256;
  // Outputs computed side by side in push.
  static constexpr std::size_t kLanes = 8;
  // An integer ratio from a whole position below 2^52: each output's position is exact
  // and on row 0.
  [[nodiscard]] bool integer_steps() const;
  std::vector<float> taps_;
  std::vector<float> history_;
  std::vector<float> phases_;  // the history split by input index mod the ratio
  std::vector<const float*> from_;  // for each tap, where the first output's input is
  double ratio_ = 1.0;
  std::size_t half_ = 0;
  std::int64_t base_ = 0;
  double pos_ = 0.0;
};

namespace dsp {

using Bin = std::complex<float>;

// n/2 + 1 bins of the forward transform of `signal` cut or zero-padded to n samples;
// no window, no scaling.
[[nodiscard]] std::vector<Bin> spectrum(std::span<const float> signal, std::size_t n);

// n real samples of the unnormalised inverse (no division by n); the imaginary parts
// of the first and last bins are ignored.
[[nodiscard]] std::vector<float> inverse_spectrum(std::vector<Bin> bins, std::size_t n);

// r[d] = n * sum_t a[(t + d) mod n] * b[t]; index d is lag d below n/2, d - n above.
[[nodiscard]] std::vector<float> xcorr(std::span<const float> a, std::span<const float> b, std::size_t n);

// The same correlation from a's spectrum at size n (`spectrum(a, n)`), bit for bit, so
// one signal is transformed once for many others.
[[nodiscard]] std::vector<float> xcorr(std::span<const Bin> spectrum_a, std::span<const float> b, std::size_t n);

// The value at position round(q * (len - 1)) in ascending IEEE total order (0 for an
// empty list). Reorders `values` in place; linear time with a guaranteed worst case.
[[nodiscard]] float quantile(std::span<float> values, double q);

}  // namespace dsp
}  // namespace sync_core
