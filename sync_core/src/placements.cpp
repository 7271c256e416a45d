// Turning a sync run's result into what the rest of the program writes and shows:
// clip moves, overlap notes and the media facts the export writers need.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "base/number.hpp"
#include "sync_core/lib.hpp"
#include "sync_core/probe.hpp"

namespace sync_core {
namespace {

// Overlaps shorter than this (s) are treated as slips of the solver or of the
// original edit and trimmed away; longer ones are real and left for the user to see.
constexpr double kTrimBelow = 1.0;
// Overlaps up to this (s) are not worth a note: ten milliseconds is one analysis frame.
constexpr double kNoteAbove = 0.01;

// Two clips whose moves differ by less than this (s) kept their distance: adding a
// position to a start leaves a few ulps, and no format writes a microsecond.
constexpr double kSameMove = 1e-6;

// The two clips moved apart or together: an overlap between them is one the placement
// made, not one the editor left in the input (a crossfade, a slipped edit).
bool moved_relative(const project::ClipMove& a, const project::ClipMove& b,
                    const std::vector<project::ClipSpan>& clips) {
  const double by = (a.start - clips[a.clip].start) - (b.start - clips[b.clip].start);
  return !(std::abs(by) < kSameMove);
}

// Shortens a clip that runs less than a second into the next clip of its track, so
// it ends where the later clip begins, where sync moved one of the two against the
// other; an overlap the project already had stays as the editor made it.
void trim_small_overlaps(std::vector<project::ClipMove>& moves, const std::vector<project::ClipSpan>& clips) {
  if (moves.size() < 2) return;
  std::vector<std::size_t> order(moves.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const std::size_t tx = clips[moves[x].clip].track;
    const std::size_t ty = clips[moves[y].clip].track;
    if (tx != ty) return tx < ty;
    return base::TotalLess{}(moves[x].start, moves[y].start);
  });
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    project::ClipMove& earlier = moves[order[i]];
    const project::ClipMove& later = moves[order[i + 1]];
    const project::ClipSpan& clip = clips[earlier.clip];
    if (clip.track != clips[later.clip].track) continue;
    const double f = earlier.start + clip.duration - later.start;
    if (f > 0.0 && f < kTrimBelow && moved_relative(earlier, later, clips)) earlier.length = clip.duration - f;
  }
}

}  // namespace

std::vector<project::ClipMove> SyncResult::placements(const std::vector<project::ClipSpan>& clips,
                                                      std::span<const Source> sources,
                                                      std::span<const std::optional<double>> overrides) const {
  std::vector<project::ClipMove> moves;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const double p = (i < overrides.size() && overrides[i]) ? *overrides[i] : positions[i];
    for (std::size_t c : sources[i].clips) {
      // Each clip keeps its own distance from its source's time zero: one sound used
      // at several places, or a clip the editor slipped, must not collapse onto the
      // others. Clips that share the origin have a slip of exactly zero.
      const project::ClipSpan& clip = clips[c];
      double slip = (clip.start - clip.source_start) - sources[i].origin;
      if (!std::isfinite(slip)) slip = 0.0;
      moves.push_back(project::ClipMove{.length = std::nullopt, .clip = c, .start = p + clip.source_start + slip});
    }
  }

  // Nothing may start before the timeline's zero: move everything right by the
  // earliest negative start, keeping every distance.
  double m = 0.0;
  for (const project::ClipMove& move : moves) {
    if (move.start < m) m = move.start;
  }
  if (m < 0.0) {
    for (project::ClipMove& move : moves) move.start -= m;
  }

  trim_small_overlaps(moves, clips);
  return moves;
}

std::vector<std::string> overlaps(const std::vector<project::Track>& tracks,
                                  const std::vector<project::ClipSpan>& clips,
                                  std::span<const project::ClipMove> moves) {
  struct Placed {
    double start;
    double end;
    const std::string* name;
  };
  std::vector<std::string> notes;
  std::vector<Placed> placed;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    placed.clear();
    for (const project::ClipMove& move : moves) {
      const project::ClipSpan& clip = clips[move.clip];
      if (clip.track != t) continue;
      placed.push_back(Placed{move.start, move.start + move.length.value_or(clip.duration), &clip.name});
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const Placed& x, const Placed& y) { return base::TotalLess{}(x.start, y.start); });
    // Only neighbours are compared: a long clip over the next two is reported once,
    // against the first of them.
    for (std::size_t i = 0; i + 1 < placed.size(); ++i) {
      const double d = placed[i].end - placed[i + 1].start;
      if (d > kNoteAbove) {
        notes.push_back(fmt::format("{}: {} overlaps {} by {} s", tracks[t].name, *placed[i].name,
                                    *placed[i + 1].name, base::fixed(d, 2)));
      }
    }
  }
  return notes;
}

std::vector<project::MediaInfo> media_infos(const project::Project& project, std::span<const AnalysisRef> analyses,
                                            const ProbeFn& probe) {
  const std::vector<project::ClipSpan>& clips = project.clips();
  // One probe per distinct path for this call. Equal paths are not a plain string
  // key, and projects use tens of files, so a linear search is enough.
  std::vector<std::pair<std::filesystem::path, project::MediaInfo>> cache;
  std::vector<project::MediaInfo> out;
  out.reserve(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const std::filesystem::path& path = clips[i].path;
    const project::MediaInfo* probed = nullptr;
    for (const auto& [cached_path, info] : cache) {
      if (project::equal_paths(cached_path, path)) {
        probed = &info;
        break;
      }
    }
    if (!probed) {
      cache.emplace_back(path, probe(path));
      probed = &cache.back().second;
    }
    const Analysis* analysis = nullptr;
    for (AnalysisRef a : analyses) {
      if (a && project::equal_paths(a->path, path)) {
        analysis = a;
        break;
      }
    }
    project::MediaInfo info = project.media(i);
    if (!info.duration) info.duration = probed->duration;
    if (!info.duration && analysis) info.duration = analysis->duration;
    if (!info.frame_rate) info.frame_rate = probed->frame_rate;
    if (!info.start_timecode) info.start_timecode = probed->start_timecode;
    if (!info.sample_rate) info.sample_rate = probed->sample_rate;
    if (!info.sample_rate && analysis) info.sample_rate = analysis->sample_rate;
    if (!info.channels) info.channels = probed->channels;
    info.has_video = info.has_video || probed->has_video;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<project::MediaInfo> media_infos(const project::Project& project, std::span<const AnalysisRef> analyses) {
  return media_infos(project, analyses, [](const std::filesystem::path& path) { return probe::probe(path); });
}

}  // namespace sync_core
