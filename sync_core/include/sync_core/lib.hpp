// The sync engine's entry points: sources from a project's clips, the analysis run over
// all sources, the sync run (matching, solving, warnings) and what turns its result into
// clip placements, overlap notes and media facts.
//
// Long operations take a progress callback (called from any worker thread, only
// observing) and a shared cancel flag that the caller sets and the engine only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "project/lib.hpp"
#include "sync_core/analysis.hpp"
#include "sync_core/pair.hpp"
#include "sync_core/records.hpp"
#include "sync_core/solve.hpp"

namespace sync_core {

using analysis::Analysis;
using pair::PairResult;
using pair::WindowLag;

// An optional, borrowed analysis per source (null where the source's analysis failed).
using AnalysisRef = const Analysis*;

struct SyncResult {
  // (source A, source B, match) for every candidate pair the coarse stage matched;
  // A < B, candidate order.
  std::vector<std::tuple<std::size_t, std::size_t, PairResult>> pairs;
  // Candidate pairs that found no match, whose envelopes lined up only with B's clock
  // stretched against A's, too faintly to match: (source A, source B, the stretch in
  // ppm as `PairResult::drift_ppm` counts it). The warnings name them for a file that
  // stays unplaced.
  std::vector<std::tuple<std::size_t, std::size_t, double>> drifting_misses;
  std::vector<Edge> edges;
  std::vector<double> positions;
  std::vector<SourceStatus> status;
  std::vector<std::string> warnings;
  // How many groups of files match only among themselves, placed within each group
  // but not against each other: 0, or two and more, and then the last of the warnings
  // names them.
  std::size_t groups = 0;

  // One move per clip of every source, in source order then clip order: the source's
  // position (where its time zero goes) plus the clip's source start plus the clip's
  // own distance from the source's origin (0 where that is not finite), so clips of
  // one file placed apart stay apart. `overrides` holds the user's manual positions (a
  // shorter list: no override beyond it). A clip moved less than a second into the
  // next clip of its track, against that clip, gets the length that ends it there; an
  // overlap the project already had, its two clips moved alike, keeps every length.
  [[nodiscard]] std::vector<project::ClipMove> placements(const std::vector<project::ClipSpan>& clips,
                                                          std::span<const Source> sources,
                                                          std::span<const std::optional<double>> overrides) const;
};

// Groups clips into sources: one per distinct (track, equal path), in order of first
// appearance. Never fails.
[[nodiscard]] std::vector<Source> sources(const std::vector<project::ClipSpan>& clips);

// Decodes and analyses every source on the worker pool; one entry per source, in order.
// A source that fails (even for want of memory) fails alone; the others go on.
[[nodiscard]] std::vector<std::expected<Analysis, Error>> analyze_sources(std::span<const Source> sources,
                                                                          const ProgressFn& progress,
                                                                          const CancelFlag& cancel);

// Matches every pair of sources on different tracks and solves the positions. Fails
// with Cancelled, or with a Decode error when memory runs out ("{A} ~ {B}: out of
// memory" for a pair, "sync: out of memory" otherwise).
[[nodiscard]] std::expected<SyncResult, Error> sync_sources(std::span<const Source> sources,
                                                            std::span<const AnalysisRef> analyses,
                                                            const SyncParams& params, const ProgressFn& progress,
                                                            const CancelFlag& cancel);

// The steps of a sync run after matching, for callers that already hold the pairs.
//
// Edges that chain each track's sources whose file names carry a date and time, in
// time order, neighbour to neighbour, weight 0.0001 (a hint, never an outlier). Sources
// without an analysis take no part: they are left where the project put them.
[[nodiscard]] std::vector<Edge> timestamp_edges(std::span<const Source> sources,
                                                std::span<const AnalysisRef> analyses);
// The per-source warnings in source order, then the clock-drift warnings in source
// order, then one line for each pair whose sound lines up at two lags, then, when the
// edges leave two or more groups of matched files with nothing between them, one line
// naming the groups, from a result whose pairs, edges and statuses are set. A file's
// clock drift is given against its group's reference, through the fine matches that
// reach it; the reference itself gets none. `unread` as SyncParams::unread_warnings.
[[nodiscard]] std::vector<std::string> sync_warnings(std::span<const Source> sources,
                                                     std::span<const AnalysisRef> analyses,
                                                     const SyncResult& result, bool unread = true);

// Why a source's file could not be analysed, as far as its user needs to know: it
// could not be opened (gone, or not readable), it holds no audio track, its data is
// nothing any route can read (a damaged or incomplete file, or no media at all), the
// machine ran out of memory on it, or the decoder refused what its header states (a
// sample rate, timing that cannot place its samples, a start no recording has). The
// error's own text keeps the details.
enum class Unreadable : std::uint8_t { CannotOpen, NoSound, Damaged, OutOfMemory, SampleRate, Timing, Start };
[[nodiscard]] Unreadable unreadable(const Error& error);

// Notes for clips that still overlap on a track after placement.
[[nodiscard]] std::vector<std::string> overlaps(const std::vector<project::Track>& tracks,
                                                const std::vector<project::ClipSpan>& clips,
                                                std::span<const project::ClipMove> moves);

// Media facts per clip: the project's first, then the probe's, then the analysis's.
// Each distinct (equal) path is probed once per call, when first met.
[[nodiscard]] std::vector<project::MediaInfo> media_infos(const project::Project& project,
                                                          std::span<const AnalysisRef> analyses);

// The same with the probe supplied by the caller (the one above uses the media probe).
using ProbeFn = std::function<project::MediaInfo(const std::filesystem::path&)>;
[[nodiscard]] std::vector<project::MediaInfo> media_infos(const project::Project& project,
                                                          std::span<const AnalysisRef> analyses,
                                                          const ProbeFn& probe);

}  // namespace sync_core
