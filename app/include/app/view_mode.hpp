// Which clip positions the timeline shows and the preview plays: where the project has
// them, or where the latest sync result and the user's manual offsets put them.
#pragma once

#include <cstdint>

namespace vandrelume {

enum class ViewMode : std::uint8_t {
  Original = 0,
  Synced = 1,
};

}  // namespace vandrelume
