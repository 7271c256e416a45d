// A small project with a made-up sync result, for the timeline, input and inspector
// tests: four tracks (the second holds no clip), four files, three matches.
//
//   track 0 "Cam A":    a1.wav [0, 60)   a2.wav [70, 100)
//   track 1 "Empty":    -
//   track 2 "Cam B":    b.wav  [5, 95)
//   track 3 "Recorder": r.wav  [0, 120)   (source start 1.5 s)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/session.hpp"
#include "project/lib.hpp"
#include "sync_core/lib.hpp"
#include "view_fakes.hpp"

namespace vandrelume::testing {

inline std::vector<project::Track> four_tracks() {
  return {{"Cam A", true}, {"Empty", false}, {"Cam B", true}, {"Recorder", false}};
}

inline std::vector<project::ClipSpan> four_clips() {
  return {
      {"a1", "/media/a1.wav", 0, 0.0, 0.0, 60.0},
      {"a2", "/media/a2.wav", 0, 70.0, 0.0, 30.0},
      {"b", "/media/b.wav", 2, 5.0, 0.0, 90.0},
      {"r", "/media/r.wav", 3, 0.0, 1.5, 120.0},
  };
}

inline std::shared_ptr<fakes::Project> four_track_project(std::vector<std::string> issues = {}) {
  return std::make_shared<fakes::Project>("/shows/Gig.otio", four_tracks(), four_clips(), std::move(issues),
                                          std::make_shared<fakes::Writes>());
}

inline sync_core::PairResult match(double lag, std::size_t inliers, std::size_t windows, bool fine,
                                   double drift_ppm = 0.0) {
  sync_core::PairResult m;
  m.lag = lag;
  m.inliers = inliers;
  m.fine = fine;
  m.drift_ppm = drift_ppm;
  m.mid = 30.0;
  for (std::size_t i = 0; i < windows; ++i) {
    m.windows.push_back({.time = 4.0 * static_cast<double>(i), .lag = lag, .ratio = 2.0f, .used = i < inliers});
  }
  return m;
}

// Sources: 0 a1, 1 a2, 2 b, 3 r. Positions put b 2.5 s later than the project did
// and a2 is not placed.
inline sync_core::SyncResult made_up_result() {
  sync_core::SyncResult r;
  r.pairs = {{0, 2, match(-7.5, 10, 12, true, 1.25)},   // weight 10 × 10/12
             {0, 3, match(1.5, 3, 12, false)},          // coarse only: 0.5
             {2, 3, match(9.0, 12, 12, true)}};         // 12, but its edge is rejected
  r.edges = {{.pair = 0, .a = 0, .b = 2, .offset = 7.5, .weight = 8.3, .residual = 0.0, .from_timestamp = false, .rejected = false},
             {.pair = 2, .a = 2, .b = 3, .offset = -9.0, .weight = 12.0, .residual = 0.0, .from_timestamp = false, .rejected = true}};
  r.positions = {0.0, 70.0, 7.5, -1.5};
  r.status = {sync_core::SourceStatus::Reference, sync_core::SourceStatus::Unplaced, sync_core::SourceStatus::Audio,
              sync_core::SourceStatus::Audio};
  return r;
}

inline AnalysisSet made_up_set(std::size_t sources) {
  AnalysisSet set;
  set.analyses.resize(sources);
  set.mips.resize(sources);
  set.masked_spans.resize(sources);
  for (std::size_t i = 0; i < sources; ++i) {
    if (i == 1) {
      set.warnings.push_back("/media/a2.wav: decode: damaged");
      continue;  // a2 failed to analyse
    }
    sync_core::Analysis a;
    a.mask.assign(1000, false);
    for (std::size_t f = 0; f < 123; ++f) a.mask[f] = true;  // 12.3 % masked
    a.peaks.assign(1000, 0.5f);
    set.mips[i] = Mip(a.peaks);
    set.masked_spans[i] = {{0.0, 1.23}};
    set.analyses[i] = std::move(a);
  }
  return set;
}

inline JobOutput made_up_output() { return {made_up_set(4), made_up_result()}; }

// A session over four_tracks, analysed with the made-up result when `analysed`.
inline Session session(bool analysed) {
  Session s = Session::from_project(four_track_project());
  if (analysed) s.set_results(made_up_set(s.sources->size()), made_up_result());
  return s;
}

}  // namespace vandrelume::testing
