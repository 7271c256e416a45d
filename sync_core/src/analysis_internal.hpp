// How the analysis spreads its stages over the pool, for the tests that hold it to the
// sequential analysis bit for bit.
#pragma once

#include <cstddef>
#include <filesystem>

#include "sync_core/analysis.hpp"

namespace sync_core::analysis::detail {

// Range sizes of the stages that run in parallel ranges: samples for the per-sample
// stages, frames for the per-frame ones (the loud-burst blocks take frames / 50).
struct Split {
  std::size_t samples;
  std::size_t frames;
};
inline constexpr Split kPoolSplit{std::size_t{1} << 18, std::size_t{1} << 12};

// analyze_decoded with ranges of the given sizes.
[[nodiscard]] Analysis analyze_split(const std::filesystem::path& path, decode::Decoded decoded, const Split& split);

// analyze_decoded with every stage in one piece on the calling thread.
[[nodiscard]] Analysis analyze_sequential(const std::filesystem::path& path, decode::Decoded decoded);

}  // namespace sync_core::analysis::detail
