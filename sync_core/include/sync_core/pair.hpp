// Pair matching: where source B's recording lies in time against source A's (B after A
// in source order), from their analyses. A coarse lag from the onset envelopes, a fine
// lag per window of the 8000 Hz samples by phase-weighted cross-correlation, and a
// robust line fit through the window lags giving the lag at the middle of the overlap
// and the clock drift.
//
// A lag is the position of B's time zero on A's time axis: B's sample at B-time u plays
// at A-time u + lag.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "sync_core/analysis.hpp"
#include "sync_core/records.hpp"

namespace sync_core::pair {

struct WindowLag {
  double time = 0.0;   // window centre, A-time (s)
  double lag = 0.0;    // lag measured in this window (s)
  float ratio = 0.0f;  // peak over the best peak more than 2 ms away
  bool used = false;   // within tolerance of the final fitted line
};

struct PairResult {
  std::vector<WindowLag> windows;
  double coarse_lag = 0.0;
  float coarse_score = 0.0f;
  float coarse_ratio = 0.0f;
  double lag = 0.0;        // at `mid`: the fitted line when `fine`, else `coarse_lag`
  double mid = 0.0;        // middle of the overlap, A-time
  double drift_ppm = 0.0;
  std::size_t inliers = 0;
  double overlap = 0.0;
  bool fine = false;

  // Weight of the pair's edge in the solver.
  [[nodiscard]] double weight() const;
};

// Absent when the coarse stage finds no match.
[[nodiscard]] std::optional<PairResult> match_pair(const analysis::Analysis& a, const analysis::Analysis& b,
                                                   const SyncParams& params);

}  // namespace sync_core::pair
