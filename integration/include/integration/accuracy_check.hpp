// The user's main road without a window (open the project, group its sources, analyse,
// sync, place) and the comparison of the placements with a scenario's truth. Shared by
// the accuracy benchmark and the integration tests, so both judge a run the same way.
//
// Positions are relative: a sync run pins one reference where the project has it, so
// the solved positions and the true ones differ by one common shift. It is taken as
// the median (the lower middle value, an actual file's offset) over the files placed
// by audio that the truth says are placeable; one misplaced file cannot move it.
//
// A drifting device's clock runs at another speed than the event, so its file cannot
// be right everywhere: the engine lines it up at the middle of its overlap with the
// other tracks, and its error is measured there (its ends are reported beside it).
//
//   event time   |----- other tracks' recordings ------------------|
//   file              [=========== file ===========]
//                          ^ middle of the overlap: error measured here
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "project/lib.hpp"
#include "sync_core/lib.hpp"
#include "testkit/scenario.hpp"

namespace integration {

// The parameters the application always passes.
[[nodiscard]] sync_core::SyncParams application_params();

struct Road {
  std::unique_ptr<project::Project> project;
  std::vector<sync_core::Source> sources;
  std::vector<std::expected<sync_core::Analysis, sync_core::Error>> analyses;
  sync_core::SyncResult result;
  std::vector<project::ClipMove> moves;  // SyncResult::placements without overrides
  double analysis_seconds = 0.0;         // wall time of analyze_sources
  double sync_seconds = 0.0;             // wall time of sync_sources and placements

  [[nodiscard]] std::vector<sync_core::AnalysisRef> analysis_refs() const;
};

// The files the road decoded, one per source whose analysis succeeded, in source
// order: what a speed comparison decodes again. A source whose file is missing, has no
// path or holds no audio failed and is left out.
[[nodiscard]] std::vector<std::filesystem::path> decoded_files(const Road& road);

// Opens the project and runs the road with the application's parameters. Fails with
// the opening error, or "cancelled" (nothing cancels here, so only in theory).
[[nodiscard]] std::expected<Road, std::string> run_road(const std::filesystem::path& project_file);

// Tolerances of a correct placement.
struct Tolerances {
  // By audio: a millisecond is what an editor hears as "in sync" for two microphones.
  double audio = 0.001;
  // By file-name timestamp: the names hold whole seconds, each truncated from the real
  // start, so two names differ from the true distance by less than 1 s; half a second
  // more leaves room for clock drift across the gap.
  double timestamp = 1.5;
};

struct FileCheck {
  testkit::FileTruth truth;
  std::optional<std::size_t> source;  // the engine's source of this file (absent: not in the project)
  sync_core::SourceStatus status = sync_core::SourceStatus::Unplaced;
  std::vector<std::string> warnings;  // the engine's warnings naming this file
  double solved = 0.0;                // where the placements put the file's time zero
  double origin = 0.0;                // where the project had it, on the same (shifted) scale
  double measured_at = 0.0;           // file time, s, of the point where the error is measured
  // Solved minus true timeline time, s, after the common shift: at measured_at, at the
  // file's first and at its last sample. NaN where the file has no true position or is
  // not placed.
  double error = 0.0;
  double error_start = 0.0;
  double error_end = 0.0;
  bool correct = false;
  std::string verdict;  // one line: why correct or not
};

struct Check {
  std::vector<FileCheck> files;  // in truth order
  double shift = 0.0;            // the common shift removed, s
  std::size_t correct = 0;
  double median_error = 0.0;     // |error| over the files placed by audio, s; NaN when none
  double worst_error = 0.0;
};

// Fills what a truth file read back (testkit::read_truth) does not hold: each file's
// duration from its analysis, and the expectation `timestamp` for a placeable file
// that shares less than the least matching overlap with any other track's placeable
// file. Clock drift stays unknown (0).
void complete_truth(std::vector<testkit::FileTruth>& truth, const Road& road);

[[nodiscard]] Check check(const Road& road, std::span<const testkit::FileTruth> truth,
                          const Tolerances& tolerances = {});

// How far the clock of a drifting file runs from the event's over the whole file, s:
// no single position can be closer than half of this at both of its ends.
[[nodiscard]] double drift_spread(const testkit::FileTruth& truth);

// The matched pair's lag at its overlap middle against the truth there (lag minus true
// lag, s): the match's own error, before the solver reconciles the pairs. NaN when a
// side has no true position or is not in the truth.
struct PairCheck {
  std::size_t pair = 0;  // index into SyncResult::pairs
  std::optional<std::size_t> file_a, file_b;  // indices into the truth
  double error = 0.0;
  // As PairResult::drift_ppm counts it: the lag's change per second of A-time, so a B
  // clock that runs fast gives a negative value.
  double true_drift_ppm = 0.0;
};
[[nodiscard]] std::vector<PairCheck> check_pairs(const Road& road, std::span<const testkit::FileTruth> truth);

// The source index of the file, by equal path; the first one when it is on several tracks.
[[nodiscard]] std::optional<std::size_t> source_of(std::span<const sync_core::Source> sources,
                                                   const std::filesystem::path& path);

[[nodiscard]] std::string status_name(sync_core::SourceStatus status);

}  // namespace integration
