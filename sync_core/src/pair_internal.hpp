// The stages of pair matching, exposed to the module's own tests: the coarse envelope
// match, the fine windows, the window check and the robust line fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sync_core/pair.hpp"
#include "sync_core/records.hpp"

namespace sync_core::pair {

struct CoarseMatch {
  double lag = 0.0;  // s: a 0.01 s grid point plus a sub-frame fraction
  float score = 0.0f;
  float ratio = 0.0f;  // +inf when no distant lag correlates positively
};

struct LineFit {
  double offset = 0.0;  // lag at A-time 0 (s)
  double slope = 0.0;   // lag change per second of A-time
  std::size_t inliers = 0;
};

// Envelopes at 100 frames per second; absent when too short, too weak or ambiguous.
[[nodiscard]] std::optional<CoarseMatch> coarse(std::span<const float> envelope_a, std::span<const float> envelope_b,
                                                const SyncParams& params);

// The confident windows of [start, end] (A-time, s) around `coarse_lag`, searched
// within +-`search` s; in start order. Windows run in parallel on the engine's pool.
[[nodiscard]] std::vector<WindowLag> fine_windows(std::span<const std::int16_t> samples_a,
                                                  std::span<const std::int16_t> samples_b, double coarse_lag,
                                                  double start, double end, double search);

// `length` samples from `first` as floats; absent outside the samples, when mostly
// digital silence or when too quiet (RMS below 30).
[[nodiscard]] std::optional<std::vector<float>> window(std::span<const std::int16_t> samples, std::int64_t first,
                                                       std::size_t length);

// The peak of a phase-weighted correlation `r` (index j mod size is lag j) over the
// lags -search..search: the last lag of greatest magnitude, its magnitude over the
// best one more than 2 ms away, and its sub-sample fraction.
struct FinePeak {
  std::int64_t lag = 0;  // samples
  float magnitude = 0.0f;
  float ratio = 0.0f;
  float fraction = 0.0f;
};
[[nodiscard]] FinePeak fine_peak(std::span<const float> r, std::int64_t search);

// Line through the window lags, robust to outliers; sets every window's `used`.
[[nodiscard]] std::optional<LineFit> ransac(std::span<WindowLag> windows, double tolerance);

// Whether a line fit over `windows` windows is trusted for the lag and the drift.
[[nodiscard]] bool accepted(const std::optional<LineFit>& fit, std::size_t windows);

}  // namespace sync_core::pair
