// The preview mix as the main view shows it: one track per timeline row, with the
// row's clips at their positions in the current view mode, muted or soloed.
#pragma once

#include <cstddef>
#include <set>
#include <vector>

#include "app/player.hpp"
#include "app/session.hpp"
#include "app/view_mode.hpp"

namespace vandrelume {

// One MixTrack per row: gain 1.0 for soloed rows when any row is soloed (mute is then
// ignored), else 0.0 for muted rows and 1.0 for the others. Clips that belong to no
// source are left out.
[[nodiscard]] std::vector<MixTrack> mix_tracks(const Session& session, const std::set<std::size_t>& muted,
                                               const std::set<std::size_t>& soloed, ViewMode mode);

// Hands the mix and the session's analysis set to the player.
void update_mix(const Session& session, const std::set<std::size_t>& muted, const std::set<std::size_t>& soloed,
                ViewMode mode, Player& player);

}  // namespace vandrelume
