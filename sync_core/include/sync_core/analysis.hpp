// One source's features: the 8000 Hz audio cleaned of rumble and loud bursts, the
// onset envelope (100 frames per second), the mask of unreliable frames, the raw
// level per 10 ms and a repetition score that warns of loops and click tracks.
// Frames are 80 samples (10 ms at 8000 Hz); frame i is centred at sample 80i + 40.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "sync_core/decode.hpp"
#include "sync_core/records.hpp"

namespace sync_core::analysis {

// Immutable once made; shared read-only between threads.
struct Analysis {
  std::filesystem::path path;
  std::vector<std::int16_t> samples;  // high-passed, masked frames muted, peak 32000
  std::vector<float> envelope;        // floor(L / 80) values, z-scored, in [-3, 8]
  std::vector<bool> mask;             // one per full frame: true where masked
  std::vector<float> peaks;           // ceil(L / 80): largest |x| per block before filtering
  double duration = 0.0;
  std::uint32_t sample_rate = 0;
  float repetition = 0.0f;
  std::vector<decode::Damaged> damaged;  // stretches that could not be decoded, silent

  // Share of masked frames, in [0, 1].
  [[nodiscard]] float masked_fraction() const;
};

// Decodes `path` and analyses it; decoding errors come back unchanged. Never throws:
// running out of memory is a Decode error "{path}: out of memory".
[[nodiscard]] std::expected<Analysis, Error> analyze(const std::filesystem::path& path, const CancelFlag& cancel);

// The analysis of already decoded audio; `analyze` is decode followed by this.
[[nodiscard]] Analysis analyze_decoded(const std::filesystem::path& path, decode::Decoded decoded);

}  // namespace sync_core::analysis
