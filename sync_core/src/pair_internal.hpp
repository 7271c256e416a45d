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

// The coarse lag line: lag + slope * t at A-time t.
struct CoarseMatch {
  double lag = 0.0;  // s at A-time 0: a 0.01 s grid point plus a sub-frame fraction when flat
  float score = 0.0f;
  float ratio = 0.0f;  // +inf when no distant lag correlates positively
  double slope = 0.0;  // 0 for the envelopes as they are; else the stretch they matched with
};

struct LineFit {
  double offset = 0.0;  // lag at A-time 0 (s)
  double slope = 0.0;   // lag change per second of A-time
  std::size_t inliers = 0;
  // The used windows' lag change per second of A-time: `slope` where the line took
  // one, else their least-squares slope where it stands clear of their scatter, else 0.
  double trend = 0.0;
  // A second group of windows, agreeing among themselves, this far from the line (s).
  std::optional<double> rival;
};

// Envelopes at 100 frames per second; absent when too short, too weak or ambiguous.
[[nodiscard]] std::optional<CoarseMatch> coarse(std::span<const float> envelope_a, std::span<const float> envelope_b,
                                                const SyncParams& params);

// The coarse stage for clocks that run apart: B's envelope stretched as a clock running
// up to 1000 ppm off A's would have recorded it, on a grid of stretches fine enough for
// the envelopes' length and then refined around the best. `match` passes the same
// minimum score and ratio as the plain stage; `best` is the best stretch found either
// way (absent only when the envelopes are too short).
struct DriftingCoarse {
  std::optional<CoarseMatch> match;
  std::optional<CoarseMatch> best;
};
[[nodiscard]] DriftingCoarse coarse_drifting(std::span<const float> envelope_a, std::span<const float> envelope_b,
                                             const SyncParams& params);

// B's envelope on A's frames for a lag line of `slope`: frame k holds B's envelope at
// its frame k (1 - slope), linearly interpolated.
[[nodiscard]] std::vector<float> stretch_envelope(std::span<const float> envelope, double slope);

// The confident windows of [start, end] (A-time, s) around the coarse lag line
// `coarse_lag` + `slope` * t, searched within +-`search` s; in start order. Windows run
// in parallel on the engine's pool.
[[nodiscard]] std::vector<WindowLag> fine_windows(std::span<const std::int16_t> samples_a,
                                                  std::span<const std::int16_t> samples_b, double coarse_lag,
                                                  double start, double end, double search, double slope = 0.0);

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

// Line through the window lags, robust to outliers; sets every window's `used`. Once
// the robust line stands, windows that agree with it only within the tolerance are
// looked at again: where the closest ones form a tight core and every other lies well
// apart from it, the line is fitted to the core alone and only the core is used.
[[nodiscard]] std::optional<LineFit> ransac(std::span<WindowLag> windows, double tolerance);

// Whether a line fit over `windows` windows is trusted for the lag and the drift.
[[nodiscard]] bool accepted(const std::optional<LineFit>& fit, std::size_t windows);

}  // namespace sync_core::pair
