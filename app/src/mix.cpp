/*
 * Builds the per-row track list that the player mixes from a session. Each row gets a gain from
 * the mute and solo sets and holds the clips on that row that have a source, placed by the spans
 * for the view mode. update_mix hands the result, with the session's analysis, to the player.
 */
#include "app/mix.hpp"

#include <utility>

namespace vandrelume {

std::vector<MixTrack> mix_tracks(const Session& session, const std::set<std::size_t>& muted,
                                 const std::set<std::size_t>& soloed, ViewMode mode) {
  const auto spans = session.clip_spans(mode == ViewMode::Synced);
  const auto& clips = session.project->clips();
  std::vector<MixTrack> tracks;
  for (const std::size_t t : session.rows()) {
    MixTrack track;
    // Solo wins: with any row soloed, mute marks do not count.
    if (!soloed.empty()) {
      track.gain = soloed.contains(t) ? 1.0f : 0.0f;
    } else {
      track.gain = muted.contains(t) ? 0.0f : 1.0f;
    }
    for (std::size_t i = 0; i < clips.size(); ++i) {
      if (clips[i].track != t) continue;
      const auto source = session.source_of(i);
      // A clip whose source_of gives nothing is left out of its row; the row keeps its gain.
      if (!source) continue;
      track.clips.push_back(MixClip{spans[i].first, spans[i].second, clips[i].source_start, *source});
    }
    tracks.push_back(std::move(track));
  }
  return tracks;
}

void update_mix(const Session& session, const std::set<std::size_t>& muted, const std::set<std::size_t>& soloed,
                ViewMode mode, Player& player) {
  player.set_mix(mix_tracks(session, muted, soloed, mode), session.analysis);
}

}  // namespace vandrelume
