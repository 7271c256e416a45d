/*
 * Runs a project through the application's whole path without a window and scores the result
 * against a scenario's truth. run_road opens the project, derives sources from its clips, analyses
 * and syncs them, then turns the result into clip moves, timing analysis and sync separately.
 * check maps each truth file to its source by path and recovers the solved time zero from its
 * first clip's move. It then measures an offset at a chosen point of the file, subtracts a common
 * shift and gives each file a verdict. complete_truth prepares a truth file read back from disk,
 * and check_pairs scores each matched pair's lag before solving.
 */
#include "integration/accuracy_check.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/number.hpp"
#include "base/text.hpp"

namespace integration {
namespace {

namespace fs = std::filesystem;
using sync_core::SourceStatus;
using testkit::Expect;
using testkit::FileTruth;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Only files the truth expects placed, at a finite position, enter overlaps, measuring points and
// the shift; the rest are judged by status alone.
bool placeable(const FileTruth& f) { return f.expect_placed && std::isfinite(f.position); }

// First and last event time of the file's sound.
std::pair<double, double> span_of(const FileTruth& f) { return {f.position, f.event_time(f.duration)}; }

// The track a truth file is on: the engine's track of its source, else its device.
std::size_t track_of(const FileTruth& f, const std::optional<std::size_t>& source,
                     std::span<const sync_core::Source> sources) {
  // A file absent from the project falls back to its device number as its track.
  return source ? sources[*source].track : f.device;
}

// Extent of the file's overlap with the placeable files of other tracks, in event time;
// empty (lo >= hi) when it overlaps none.
std::pair<double, double> overlap_extent(std::size_t file, std::span<const FileTruth> truth,
                                         std::span<const std::size_t> tracks) {
  // lo and hi take the outer bounds of all the file's overlaps rather than their intersection, so
  // gaps between them count. A file spanning 0–100 s that overlaps 10–30 and 60–80 on other tracks
  // gives 10..80, with its middle at 45.
  const auto [start, end] = span_of(truth[file]);
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  for (std::size_t o = 0; o < truth.size(); ++o) {
    if (o == file || tracks[o] == tracks[file] || !placeable(truth[o])) continue;
    const auto [os, oe] = span_of(truth[o]);
    const double a = std::max(start, os);
    const double b = std::min(end, oe);
    if (b <= a) continue;
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
  return {lo, hi};
}

}  // namespace

sync_core::SyncParams application_params() { return sync_core::SyncParams{}; }

std::vector<sync_core::AnalysisRef> Road::analysis_refs() const {
  std::vector<sync_core::AnalysisRef> refs;
  refs.reserve(analyses.size());
  // A failed analysis becomes a null ref at the same index, so refs stay parallel to sources.
  for (const auto& a : analyses) refs.push_back(a ? &*a : nullptr);
  return refs;
}

std::vector<fs::path> decoded_files(const Road& road) {
  std::vector<fs::path> files;
  // Stopping at the shorter of the two vectors keeps a source without an analysis entry out.
  for (std::size_t i = 0; i < road.sources.size() && i < road.analyses.size(); ++i)
    if (road.analyses[i]) files.push_back(road.sources[i].path);
  return files;
}

std::expected<Road, std::string> run_road(const fs::path& project_file) {
  Road road;
  auto opened = project::open(project_file);
  if (!opened) return std::unexpected(opened.error());
  road.project = std::move(*opened);
  const std::vector<project::ClipSpan>& clips = road.project->clips();
  road.sources = sync_core::sources(clips);

  // The flag stays false and progress is dropped, so the cancelled error can come only from the
  // engine itself.
  const sync_core::CancelFlag cancel{false};
  const sync_core::ProgressFn progress = [](sync_core::Progress) {};
  const auto analysis_start = std::chrono::steady_clock::now();
  road.analyses = sync_core::analyze_sources(road.sources, progress, cancel);
  road.analysis_seconds = seconds_since(analysis_start);

  // Sync time covers building the refs, sync_sources and the placements, but not the analysis.
  const auto sync_start = std::chrono::steady_clock::now();
  const std::vector<sync_core::AnalysisRef> refs = road.analysis_refs();
  auto synced = sync_core::sync_sources(road.sources, refs, application_params(), progress, cancel);
  if (!synced) return std::unexpected(synced.error().text());
  road.result = std::move(*synced);
  // Passing no overrides gives the engine's own placements.
  road.moves = road.result.placements(clips, road.sources, {});
  road.sync_seconds = seconds_since(sync_start);
  return road;
}

std::optional<std::size_t> source_of(std::span<const sync_core::Source> sources, const fs::path& path) {
  for (std::size_t s = 0; s < sources.size(); ++s)
    if (project::equal_paths(sources[s].path, path)) return s;
  return std::nullopt;
}

std::string status_name(SourceStatus status) {
  switch (status) {
    case SourceStatus::Reference: return "Reference";
    case SourceStatus::Audio: return "Audio";
    case SourceStatus::Timestamp: return "Timestamp";
    case SourceStatus::Unplaced: return "Unplaced";
  }
  // This is reached only for a value outside the four named statuses.
  return "?";
}

void complete_truth(std::vector<FileTruth>& truth, const Road& road) {
  std::vector<std::size_t> tracks(truth.size());
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const auto s = source_of(road.sources, truth[i].path);
    // A duration is filled only when the truth lacks one (zero or less) and the file decoded.
    if (s && road.analyses[*s] && truth[i].duration <= 0.0) truth[i].duration = road.analyses[*s]->duration;
    // Files with no source get distinct ids counting down from the largest size_t, so two of them
    // never count as the same track.
    tracks[i] = s ? road.sources[*s].track : std::numeric_limits<std::size_t>::max() - i;
  }
  const double least = application_params().min_overlap;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (!placeable(truth[i]) || truth[i].expect != Expect::audio) continue;
    double best = 0.0;
    const auto [start, end] = span_of(truth[i]);
    for (std::size_t o = 0; o < truth.size(); ++o) {
      if (o == i || tracks[o] == tracks[i] || !placeable(truth[o])) continue;
      const auto [os, oe] = span_of(truth[o]);
      // This is the overlap length with o, negative when they are disjoint, so best stays 0
      // without any overlap. A file spanning 0–100 s and another spanning 90–300 s share 10 s,
      // which becomes a timestamp expectation if min_overlap is larger.
      best = std::max(best, std::min(end, oe) - std::max(start, os));
    }
    if (best < least) {
      truth[i].expect = Expect::timestamp;
      truth[i].why_not = "shares too little sound with other tracks: only its file-name timestamp places it";
    }
  }
}

double drift_spread(const FileTruth& truth) {
  // A non-drifting clock spans its duration in event time and gives 0. A file of 3600 s whose
  // sound spans 3599.9 s of event time gives 0.1 s.
  return truth.duration - (truth.event_time(truth.duration) - truth.event_time(0.0));
}

std::vector<PairCheck> check_pairs(const Road& road, std::span<const FileTruth> truth) {
  std::vector<PairCheck> out;
  // This looks up the first truth file whose path equals the source's path, by linear scan.
  const auto file_of = [&](std::size_t source) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < truth.size(); ++i)
      if (project::equal_paths(truth[i].path, road.sources[source].path)) return i;
    return std::nullopt;
  };
  for (std::size_t k = 0; k < road.result.pairs.size(); ++k) {
    const auto& [a, b, m] = road.result.pairs[k];
    PairCheck pc;
    pc.pair = k;
    pc.file_a = file_of(a);
    pc.file_b = file_of(b);
    pc.error = kNaN;
    if (pc.file_a && pc.file_b) {
      const FileTruth& ta = truth[*pc.file_a];
      const FileTruth& tb = truth[*pc.file_b];
      // A's sample at A-time `mid` lines up with B's sample at mid - lag.
      if (placeable(ta) && placeable(tb)) pc.error = m.lag - (m.mid - tb.file_time(ta.event_time(m.mid)));
      // This is filled even when a side is not placeable. A at 0 ppm and B at +10 ppm give (1 −
      // 1.00001) × 1e6 = −10.
      pc.true_drift_ppm = (1.0 - (1.0 + tb.drift_ppm * 1e-6) / (1.0 + ta.drift_ppm * 1e-6)) * 1e6;
    }
    out.push_back(pc);
  }
  return out;
}

Check check(const Road& road, std::span<const FileTruth> truth, const Tolerances& tolerances) {
  Check out;
  const std::vector<project::ClipSpan>& clips = road.project->clips();
  const std::span<const sync_core::Source> sources = road.sources;

  // Where the placements put each clip; a source's time zero is any of its clips' start
  // minus that clip's in-point.
  std::vector<std::optional<double>> clip_start(clips.size());
  // Clips without a move keep no start, and a move naming a clip index out of range is ignored.
  for (const project::ClipMove& m : road.moves)
    if (m.clip < clips.size()) clip_start[m.clip] = m.start;

  std::vector<std::size_t> tracks(truth.size());
  out.files.reserve(truth.size());
  for (std::size_t i = 0; i < truth.size(); ++i) {
    FileCheck fc;
    fc.truth = truth[i];
    fc.source = source_of(sources, truth[i].path);
    tracks[i] = track_of(truth[i], fc.source, sources);
    // Every value starts as NaN, so a file with no source or no moved clip reports NaN instead of
    // 0.
    fc.error = fc.error_start = fc.error_end = kNaN;
    fc.solved = fc.origin = kNaN;
    if (fc.source) {
      const sync_core::Source& src = sources[*fc.source];
      fc.status = road.result.status[*fc.source];
      if (!src.clips.empty() && clip_start[src.clips.front()]) {
        // A first clip moved to 125 s with an in-point of 20 s puts the file's time zero at 105 s.
        fc.solved = *clip_start[src.clips.front()] - clips[src.clips.front()].source_start;
        // The placements' shift to keep every clip at or after zero applies to the
        // origin as well.
        fc.origin = src.origin + (fc.solved - road.result.positions[*fc.source]);
      }
      // Warnings are matched by the "name: " prefix, so two sources with the same file name share
      // warnings.
      const std::string prefix = base::file_name_text(src.path) + ": ";
      for (const std::string& w : road.result.warnings)
        if (w.starts_with(prefix)) fc.warnings.push_back(w);
    }
    out.files.push_back(std::move(fc));
  }

  // The measuring point of each placeable file, and its offset (solved minus true
  // timeline time there) before the common shift.
  std::vector<double> offset(truth.size(), kNaN);
  for (std::size_t i = 0; i < truth.size(); ++i) {
    FileCheck& fc = out.files[i];
    if (!placeable(truth[i])) continue;
    const auto [lo, hi] = overlap_extent(i, truth, tracks);
    // With no overlap, the measuring point falls back to the file's own start, at time 0.
    const double mid_event = lo < hi ? 0.5 * (lo + hi) : truth[i].position;
    // A file placed only by its name's timestamp is chained time zero to time zero.
    fc.measured_at = truth[i].expect == Expect::timestamp || !(lo < hi) ? 0.0 : truth[i].file_time(mid_event);
    if (std::isfinite(fc.solved) && fc.status != SourceStatus::Unplaced)
      offset[i] = fc.solved + fc.measured_at - truth[i].event_time(fc.measured_at);
  }

  std::vector<double> by_audio;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const SourceStatus st = out.files[i].status;
    // Only files expected by audio and placed by audio or as reference define the shift.
    if (truth[i].expect == Expect::audio && (st == SourceStatus::Audio || st == SourceStatus::Reference) &&
        std::isfinite(offset[i]))
      by_audio.push_back(offset[i]);
  }
  std::stable_sort(by_audio.begin(), by_audio.end(), base::TotalLess{});
  // This is the lower middle value, an actual file's offset. For four offsets of −0.2, 0.0, 0.1
  // and 0.3 s, index 1 gives a shift of 0.0 s.
  out.shift = by_audio.empty() ? 0.0 : by_audio[(by_audio.size() - 1) / 2];

  std::vector<double> audio_errors;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    FileCheck& fc = out.files[i];
    const FileTruth& t = truth[i];
    if (std::isfinite(offset[i])) {
      fc.error = offset[i] - out.shift;
      // These are the errors at the file's first and last samples. For a drifting file they differ
      // from the error at the measuring point.
      fc.error_start = fc.solved - t.event_time(0.0) - out.shift;
      fc.error_end = fc.solved + t.duration - t.event_time(t.duration) - out.shift;
    }
    const bool by_sound = fc.status == SourceStatus::Audio || fc.status == SourceStatus::Reference;
    if (!fc.source) {
      fc.verdict = "not in the project";
    } else if (t.expect == Expect::unplaced) {
      // An unplaced file is correct only if its placement stays within 1e-9 s of where the project
      // had it.
      const bool stayed = fc.status == SourceStatus::Unplaced && std::isfinite(fc.solved) &&
                          std::abs(fc.solved - fc.origin) <= 1e-9;
      fc.correct = stayed;
      fc.verdict = stayed ? "left in place, as it should be"
                          : fmt::format("should stay unplaced, but is {}", status_name(fc.status));
    } else if (t.expect == Expect::timestamp) {
      // An unplaced file keeps a NaN error, and abs(NaN) ≤ tolerance is false, so such a file is
      // never ok.
      const bool ok = fc.status == SourceStatus::Timestamp && std::abs(fc.error) <= tolerances.timestamp;
      fc.correct = ok;
      fc.verdict = fc.status != SourceStatus::Timestamp
                       ? fmt::format("should be placed by its timestamp, but is {}", status_name(fc.status))
                       : fmt::format("{} by its timestamp (within {} s)", ok ? "placed" : "misplaced",
                                     base::shortest(tolerances.timestamp));
    } else if (!by_sound) {
      // A file expected by audio but placed another way keeps correct false.
      fc.verdict = fmt::format("should be placed by audio, but is {}", status_name(fc.status));
    } else {
      fc.correct = std::abs(fc.error) <= tolerances.audio;
      fc.verdict = fmt::format("{} by audio (within {} ms)", fc.correct ? "placed" : "misplaced",
                               base::shortest(tolerances.audio * 1000.0));
    }
    // The error statistics count only files expected by audio and placed by sound. A timestamp
    // file's second-scale error never enters them.
    if (t.expect == Expect::audio && by_sound && std::isfinite(fc.error)) audio_errors.push_back(std::abs(fc.error));
    if (fc.correct) ++out.correct;
  }
  std::stable_sort(audio_errors.begin(), audio_errors.end(), base::TotalLess{});
  if (audio_errors.empty()) {
    out.median_error = out.worst_error = kNaN;
  } else {
    const std::size_t n = audio_errors.size();
    // Here the true median is used, averaging the two middle values. Errors of 0.1, 0.2, 0.4 and
    // 0.9 ms give 0.3 ms.
    out.median_error = n % 2 == 1 ? audio_errors[n / 2] : 0.5 * (audio_errors[n / 2 - 1] + audio_errors[n / 2]);
    out.worst_error = audio_errors.back();
  }
  return out;
}

}  // namespace integration
