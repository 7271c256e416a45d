// Pair matching: where source B's recording lies in time against source A's (B after A
// in source order), from their analyses. A coarse lag from the onset envelopes (tried
// again with B's envelope stretched as a drifting clock would record it where they do
// not match as they are), a fine lag per window of the 8000 Hz samples by
// phase-weighted cross-correlation, and a robust line fit through the window lags
// giving the lag at the middle of the overlap and the clock drift.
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
  double coarse_lag = 0.0;  // at `mid`
  float coarse_score = 0.0f;
  float coarse_ratio = 0.0f;
  // The lag's change per million seconds of A-time that the coarse stage followed: 0
  // where the envelopes matched as they are, else the stretch of B's envelope they
  // matched with; the fine windows are searched along that line.
  double coarse_drift_ppm = 0.0;
  double lag = 0.0;        // at `mid`: the fitted line when `fine`, else `coarse_lag`
  double mid = 0.0;        // middle of the overlap, A-time
  double drift_ppm = 0.0;  // slope of the fitted line (0 where it is flat)
  // The clock drift the used windows' lags show, with the sign of `drift_ppm`: equal to
  // it where the line took a slope, else their least-squares slope where it stands
  // clear of their scatter; 0 when not fine. The lag stays on the fitted line; this
  // only tells how far apart the two clocks run over the overlap.
  double measured_drift_ppm = 0.0;
  std::size_t inliers = 0;
  double overlap = 0.0;
  bool fine = false;
  // Where a second group of windows, agreeing among themselves, lies against the line
  // (s, positive when later): reverberant rooms can line up at two lags a few
  // milliseconds apart. The line follows the larger group; absent when there is none.
  std::optional<double> rival_offset;

  // Weight of the pair's edge in the solver.
  [[nodiscard]] double weight() const;
};

// Absent when the coarse stage finds no match.
[[nodiscard]] std::optional<PairResult> match_pair(const analysis::Analysis& a, const analysis::Analysis& b,
                                                   const SyncParams& params);

// One pair's matching with what a failed one still tells: where the envelopes lined up
// only with B's clock stretched against A's, and then too faintly to match, how fast
// B's lag ran against A-time (ppm, the sign of `PairResult::drift_ppm`).
struct Attempt {
  std::optional<PairResult> match;
  std::optional<double> drifting_miss_ppm;
};
[[nodiscard]] Attempt attempt(const analysis::Analysis& a, const analysis::Analysis& b, const SyncParams& params);

}  // namespace sync_core::pair
