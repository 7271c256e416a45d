// The two halves of an analysis run: decoding and analysing every source, then
// matching every pair of sources on different tracks and solving their positions.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "admission.hpp"
#include "base/memory.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "guard.hpp"
#include "piece_memory.hpp"
#include "pool.hpp"
#include "sync_core/lib.hpp"

namespace sync_core {
namespace {

// A timestamp edge only places what audio cannot: next to any audio edge (weight 0.5
// and up) it barely pulls, yet alone it decides the position.
constexpr double kTimestampWeight = 0.0001;
// Above this the material repeats enough to fool the matcher.
constexpr float kRepetitive = 0.5f;
// A file whose clock drifts more than this many milliseconds off at its clip ends is
// no longer placed to the millisecond, and the warnings say so.
constexpr double kDriftMs = 1.0;
// A warning about groups that match only among themselves names this many files of
// each group and this many groups; the rest are counted.
constexpr std::size_t kGroupNames = 3;
constexpr std::size_t kGroupsNamed = 4;

void report(const ProgressFn& progress, Progress p) {
  if (progress) progress(p);
}

AnalysisRef analysis_at(std::span<const AnalysisRef> analyses, std::size_t i) {
  return i < analyses.size() ? analyses[i] : nullptr;
}

// Each group keeps its own reference where the project had it, so two groups that no
// edge joins are each right within themselves and unknown against each other. Files
// that match nothing are named on their own lines already, so only groups of two or
// more count, and only when there are two or more of them.
std::vector<std::vector<std::size_t>> unjoined_groups(std::span<const Source> sources, const SyncResult& result) {
  std::vector<Edge> joining;
  for (const Edge& e : result.edges) {
    if (e.a < sources.size() && e.b < sources.size()) joining.push_back(e);
  }
  std::vector<std::vector<std::size_t>> groups;
  for (auto& members : solve::components(sources.size(), joining)) {
    if (members.size() >= 2) groups.push_back(std::move(members));
  }
  if (groups.size() < 2) groups.clear();
  return groups;
}

std::optional<std::string> groups_warning(std::span<const Source> sources, const SyncResult& result) {
  const std::vector<std::vector<std::size_t>> groups = unjoined_groups(sources, result);
  if (groups.empty()) return std::nullopt;
  std::string text = fmt::format(
      "{} groups of files match only among themselves, so their placement against each other is unknown: ",
      groups.size());
  for (std::size_t g = 0; g < groups.size() && g < kGroupsNamed; ++g) {
    if (g > 0) text += "; ";
    text += fmt::format("group {}: ", g + 1);
    const auto& members = groups[g];
    for (std::size_t k = 0; k < members.size() && k < kGroupNames; ++k) {
      if (k > 0) text += ", ";
      text += base::file_name_text(sources[members[k]].path);
    }
    if (members.size() > kGroupNames) text += fmt::format(" and {} more", members.size() - kGroupNames);
  }
  if (groups.size() > kGroupsNamed) {
    const std::size_t more = groups.size() - kGroupsNamed;
    text += fmt::format("; and {} more {}", more, more == 1 ? "group" : "groups");
  }
  return text;
}

// One warning for all of a file's damaged stretches: a badly damaged file would
// otherwise bury every other warning. A stretch whose length the stream does not time
// was given the length its bytes held, which the user is told may be off.
std::string damaged_warning(const std::string& name, std::span<const decode::Damaged> damaged) {
  double seconds = 0.0;
  bool estimated = false;
  for (const decode::Damaged& d : damaged) {
    seconds += d.seconds;
    estimated = estimated || d.estimated;
  }
  const char* about = estimated ? "about " : "";
  const char* why = estimated ? " (the file does not time it: its length is estimated from its bytes, so the sound "
                                "after it may be placed a little off)"
                              : "";
  if (damaged.size() == 1) {
    return fmt::format("{}: {}{:.1f} s of damaged sound at {:.1f} s could not be decoded and is silent{}", name, about,
                       seconds, damaged.front().at, why);
  }
  return fmt::format(
      "{}: {}{:.1f} s of damaged sound in {} stretches, the first at {:.1f} s, could not be decoded and is silent{}",
      name, about, seconds, damaged.size(), damaged.front().at, why);
}

// A file's clock against its group's reference, and the overlap of the match that
// tells it.
struct ClockDrift {
  double ppm = 0.0;  // positive: the file's clock runs fast against the reference's
  double overlap = 0.0;
};

// Each file's clock against its group's reference, through the fine matches that reach
// the reference in the fewest steps, the heaviest at each step, adding up the drifts
// along the way. Absent for references and for files that no fine match reaches.
std::vector<std::optional<ClockDrift>> clock_drifts(std::size_t count, const SyncResult& result) {
  std::vector<std::optional<ClockDrift>> out(count);
  std::vector<double> rate(count, 0.0);
  std::vector<bool> reached(count, false);
  std::vector<bool> level(count, false);
  for (std::size_t i = 0; i < count && i < result.status.size(); ++i) {
    level[i] = reached[i] = result.status[i] == SourceStatus::Reference;
  }
  const auto fine_pair = [&](const Edge& e) -> const PairResult* {
    if (e.rejected || e.from_timestamp || !e.pair || *e.pair >= result.pairs.size()) return nullptr;
    const PairResult& m = std::get<2>(result.pairs[*e.pair]);
    return m.fine ? &m : nullptr;
  };
  for (;;) {
    std::vector<std::optional<std::size_t>> via(count);
    for (std::size_t k = 0; k < result.edges.size(); ++k) {
      const Edge& e = result.edges[k];
      if (e.a >= count || e.b >= count || !fine_pair(e)) continue;
      for (const auto& [from, to] : {std::pair{e.a, e.b}, std::pair{e.b, e.a}}) {
        if (level[from] && !reached[to] && (!via[to] || e.weight > result.edges[*via[to]].weight)) via[to] = k;
      }
    }
    std::vector<bool> next(count, false);
    for (std::size_t s = 0; s < count; ++s) {
      if (!via[s]) continue;
      const Edge& e = result.edges[*via[s]];
      const PairResult& m = *fine_pair(e);
      // The pair's drift is the slope of B's lag on A's time: B's clock running fast
      // makes the lag shrink.
      const double against_other = s == e.b ? -m.measured_drift_ppm : m.measured_drift_ppm;
      rate[s] = rate[s == e.b ? e.a : e.b] + against_other;
      out[s] = ClockDrift{rate[s], m.overlap};
      next[s] = reached[s] = true;
    }
    if (std::ranges::find(next, true) == next.end()) break;
    level = std::move(next);
  }
  return out;
}

// The file and the stretch of a pair that lined up only with one clock stretched.
std::optional<std::pair<std::size_t, double>> drifting_miss(std::size_t s, const SyncResult& result) {
  for (const auto& [a, b, ppm] : result.drifting_misses) {
    if (a == s || b == s) return std::pair{a == s ? b : a, ppm};
  }
  return std::nullopt;
}

bool has_audio_edge(std::size_t s, const SyncResult& result) {
  return std::ranges::any_of(result.edges,
                             [&](const Edge& e) { return !e.rejected && !e.from_timestamp && (e.a == s || e.b == s); });
}

std::string unplaced_warning(std::span<const Source> sources, std::size_t i, const SyncResult& result) {
  const std::string name = base::file_name_text(sources[i].path);
  // A file is only matched against other tracks' files: with none, it did not fail to
  // match, it had nothing to be matched with.
  const bool alone = std::none_of(sources.begin(), sources.end(),
                                  [&](const Source& other) { return other.track != sources[i].track; });
  if (alone) return fmt::format("{}: nothing to sync it with (no other track holds a file), left in place", name);
  if (const auto miss = drifting_miss(i, result)) {
    return fmt::format(
        "{}: its clock and {}'s run about {} ppm apart, and across that drift the sound does not line up surely "
        "enough to place it; left in place",
        name, base::file_name_text(sources[miss->first].path), base::fixed(std::fabs(miss->second), 0));
  }
  return fmt::format("{}: no match with other tracks, left in place", name);
}

std::vector<std::string> drift_warnings(std::span<const Source> sources, const SyncResult& result) {
  std::vector<std::string> out;
  const std::vector<std::optional<ClockDrift>> drifts = clock_drifts(sources.size(), result);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    if (!drifts[s]) continue;
    // How far apart the two clocks drift over half the overlap.
    const double ms = drifts[s]->overlap * (std::fabs(drifts[s]->ppm) * 0.000001) * 0.5 * 1000.0;
    if (!(ms > kDriftMs)) continue;
    out.push_back(fmt::format("{}: clock drift {} ppm against another mic, up to {} ms off at the clip ends",
                              base::file_name_text(sources[s].path), base::fixed(drifts[s]->ppm, 0),
                              base::fixed(ms, 0)));
  }
  return out;
}

std::vector<std::string> rival_warnings(std::span<const Source> sources, const SyncResult& result) {
  std::vector<std::string> out;
  for (const Edge& e : result.edges) {
    if (e.rejected || !e.pair || *e.pair >= result.pairs.size()) continue;
    const auto& [a, b, m] = result.pairs[*e.pair];
    if (!m.fine || !m.rival_offset || a >= sources.size() || b >= sources.size()) continue;
    out.push_back(fmt::format(
        "{} and {}: the sound lines up at two offsets {} ms apart (reverberant rooms?); placed at the one most of it "
        "agrees with, check by listening",
        base::file_name_text(sources[a].path), base::file_name_text(sources[b].path),
        base::fixed(std::fabs(*m.rival_offset) * 1000.0, 1)));
  }
  return out;
}

}  // namespace

std::vector<Edge> timestamp_edges(std::span<const Source> sources, std::span<const AnalysisRef> analyses) {
  std::vector<std::size_t> tracks;
  for (const Source& s : sources) tracks.push_back(s.track);
  std::sort(tracks.begin(), tracks.end());
  tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());

  struct Dated {
    std::size_t source;
    double time;
  };
  std::vector<Edge> edges;
  std::vector<Dated> dated;
  for (std::size_t track : tracks) {
    dated.clear();
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].track != track || !analysis_at(analyses, i)) continue;
      const std::string name = base::file_name_text(sources[i].path);
      if (const std::optional<double> t = solve::filename_timestamp(name)) dated.push_back(Dated{i, *t});
    }
    if (dated.size() < 2) continue;
    std::stable_sort(dated.begin(), dated.end(),
                     [](const Dated& x, const Dated& y) { return base::TotalLess{}(x.time, y.time); });
    for (std::size_t k = 0; k + 1 < dated.size(); ++k) {
      edges.push_back(Edge{.pair = std::nullopt,
                           .a = dated[k].source,
                           .b = dated[k + 1].source,
                           .offset = dated[k + 1].time - dated[k].time,
                           .weight = kTimestampWeight,
                           .residual = 0.0,
                           .from_timestamp = true,
                           .rejected = false});
    }
  }
  return edges;
}

std::vector<std::string> sync_warnings(std::span<const Source> sources, std::span<const AnalysisRef> analyses,
                                       const SyncResult& result, bool unread) {
  std::vector<std::string> warnings;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string name = base::file_name_text(sources[i].path);
    const AnalysisRef analysis = analysis_at(analyses, i);
    const SourceStatus status = i < result.status.size() ? result.status[i] : SourceStatus::Unplaced;
    if (!analysis) {
      if (unread) warnings.push_back(fmt::format("{}: could not be decoded, left in place", name));
    } else if (analysis->repetition > kRepetitive) {
      warnings.push_back(fmt::format("{}: very repetitive material (click track or loops?), check the result", name));
    }
    if (analysis && !analysis->damaged.empty()) warnings.push_back(damaged_warning(name, analysis->damaged));
    if (status == SourceStatus::Unplaced && analysis) warnings.push_back(unplaced_warning(sources, i, result));
    if (status == SourceStatus::Reference && !has_audio_edge(i, result)) {
      // It anchors files placed from it by their dates, but nothing places it.
      warnings.push_back(fmt::format(
          "{}: no match with other tracks, left in place; its track's dated files are placed from it by their "
          "filename timestamps",
          name));
    }
    if (status == SourceStatus::Timestamp) {
      warnings.push_back(fmt::format("{}: placed only from its filename timestamp (+/- seconds)", name));
    }
  }

  const std::optional<std::string> groups = groups_warning(sources, result);
  for (std::string& w : drift_warnings(sources, result)) warnings.push_back(std::move(w));
  for (std::string& w : rival_warnings(sources, result)) warnings.push_back(std::move(w));
  if (groups) warnings.push_back(*groups);
  return warnings;
}

namespace {

std::expected<SyncResult, Error> sync_run(std::span<const Source> sources, std::span<const AnalysisRef> analyses,
                                          const SyncParams& params, const ProgressFn& progress,
                                          const CancelFlag& cancel) {
  // A track's sources are takes of one device, one after another: only pairs across
  // tracks are matched. A is always the earlier source.
  std::vector<std::pair<std::size_t, std::size_t>> candidates;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!analysis_at(analyses, i)) continue;
    for (std::size_t j = i + 1; j < sources.size(); ++j) {
      if (sources[i].track != sources[j].track && analysis_at(analyses, j)) candidates.emplace_back(i, j);
    }
  }
  const std::size_t total = candidates.size();
  report(progress, Progress::matching(0, total));

  // Each tried candidate takes the next done count, so every count from 1 to the
  // number tried is reported exactly once, though reports may arrive out of order.
  std::atomic<std::size_t> tried{0};
  // No exception may cross the pool: a pair that runs out of memory comes back as its
  // error, and the run fails with it rather than solving without that pair.
  using Match = std::expected<pair::Attempt, Error>;
  std::vector<Match> matches = detail::parallel_map(total, [&](std::size_t k) -> Match {
    if (cancel.load()) return pair::Attempt{};
    const auto [i, j] = candidates[k];
    const std::string subject = fmt::format("{} ~ {}", base::file_name_text(sources[i].path),
                                            base::file_name_text(sources[j].path));
    Match m = detail::guarded(subject, [&]() -> Match { return pair::attempt(*analyses[i], *analyses[j], params); });
    const std::size_t done = tried.fetch_add(1) + 1;
    report(progress, Progress::matching(done, total));
    return m;
  });
  if (cancel.load()) return std::unexpected(Error::cancelled());
  for (const Match& m : matches) {
    if (!m) return std::unexpected(m.error());
  }
  report(progress, Progress::solving());

  SyncResult result;
  for (std::size_t k = 0; k < total; ++k) {
    const auto [i, j] = candidates[k];
    pair::Attempt& attempt = *matches[k];
    if (attempt.match) result.pairs.emplace_back(i, j, std::move(*attempt.match));
    if (attempt.drifting_miss_ppm) result.drifting_misses.emplace_back(i, j, *attempt.drifting_miss_ppm);
  }
  for (std::size_t k = 0; k < result.pairs.size(); ++k) {
    const auto& [a, b, m] = result.pairs[k];
    result.edges.push_back(Edge{.pair = k,
                                .a = a,
                                .b = b,
                                .offset = m.lag,
                                .weight = m.weight(),
                                .residual = 0.0,
                                .from_timestamp = false,
                                .rejected = false});
  }
  if (params.use_timestamps) {
    for (Edge& e : timestamp_edges(sources, analyses)) result.edges.push_back(e);
  }

  std::vector<double> origins;
  std::vector<double> durations;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    origins.push_back(sources[i].origin);
    const AnalysisRef a = analysis_at(analyses, i);
    durations.push_back(a ? a->duration : 0.0);
  }
  solve::Solution solution = solve::solve(sources.size(), result.edges, origins, durations);
  result.positions = std::move(solution.positions);
  result.status = std::move(solution.status);
  result.groups = unjoined_groups(sources, result).size();
  result.warnings = sync_warnings(sources, analyses, result, params.unread_warnings);
  return result;
}

}  // namespace

std::expected<SyncResult, Error> sync_sources(std::span<const Source> sources, std::span<const AnalysisRef> analyses,
                                              const SyncParams& params, const ProgressFn& progress,
                                              const CancelFlag& cancel) {
  return detail::guarded("sync", [&] { return sync_run(sources, analyses, params, progress, cancel); });
}

std::vector<std::expected<Analysis, Error>> analyze_sources(std::span<const Source> sources,
                                                            const ProgressFn& progress, const CancelFlag& cancel) {
  const std::size_t total = sources.size();
  report(progress, Progress::analyzing(0, total));
  // Headers only: a few reads per file, against minutes of decoding.
  const std::vector<std::optional<double>> seconds = detail::parallel_map(
      total, [&](std::size_t i) { return decode::stated_seconds(sources[i].path); });
  // A long source is decoded in pieces; those finished ahead of their turn wait with
  // their output until the ones before them are done.
  std::vector<std::uint64_t> pieces(total, 0);
  for (std::size_t i = 0; i < total; ++i) {
    if (seconds[i]) pieces[i] = decode::detail::piece_bytes(*seconds[i]);
  }
  detail::Admission admission(seconds, detail::pool_threads(), detail::admission_budget(base::physical_memory()),
                              pieces);
  std::vector<std::optional<std::expected<Analysis, Error>>> results(total);
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;
  detail::TaskGroup group;
  // A source that ends starts the ones its room lets in, so no thread waits for room.
  std::function<void()> start_admitted;
  const auto analyze_one = [&](std::size_t i) {
    // Never throws, so a source that fails, even by running out of memory, fails alone.
    results[i].emplace(analysis::analyze(sources[i].path, cancel));
    const std::size_t done = finished.fetch_add(1) + 1;
    report(progress, Progress::analyzing(done, total));
    {
      const std::lock_guard lock(mutex);
      admission.finished(i);
    }
    start_admitted();
  };
  start_admitted = [&] {
    std::vector<std::size_t> now;
    {
      const std::lock_guard lock(mutex);
      now = admission.admit();
    }
    for (const std::size_t i : now) group.run([&analyze_one, i] { analyze_one(i); });
  };
  start_admitted();
  group.wait();
  std::vector<std::expected<Analysis, Error>> out;
  out.reserve(total);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace sync_core
