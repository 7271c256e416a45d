// One source's features: the 8000 Hz audio cleaned of rumble and loud bursts, the
// onset envelope (100 frames per second), the mask of unreliable frames, the raw
// level per 10 ms and a repetition score that warns of loops and click tracks.
// Frames are 80 samples (10 ms at 8000 Hz); frame i is centred at sample 80i + 40.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <new>
#include <span>
#include <vector>

#include "sync_core/decode.hpp"
#include "sync_core/records.hpp"

namespace sync_core::analysis {

namespace detail {
struct SamplesMaker;
}

// The 16-bit samples of an analysis. They are made in the storage of the float samples
// they are converted from: converting hours of audio takes no memory the process has
// not touched yet, which costs more than the conversion itself.
class Samples {
 public:
  Samples() = default;
  // A copy of `values`, for samples made by hand.
  explicit Samples(std::span<const std::int16_t> values);

  [[nodiscard]] const std::int16_t* data() const {
    return storage_.empty() ? nullptr : std::launder(reinterpret_cast<const std::int16_t*>(storage_.data()));
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] const std::int16_t* begin() const { return data(); }
  [[nodiscard]] const std::int16_t* end() const { return data() + size_; }
  const std::int16_t& operator[](std::size_t i) const { return data()[i]; }
  operator std::span<const std::int16_t>() const { return {data(), size_}; }
  friend bool operator==(const Samples& a, const Samples& b);

 private:
  friend struct detail::SamplesMaker;
  // Float storage whose first 2 * size_ bytes hold the 16-bit samples.
  std::vector<float> storage_;
  std::size_t size_ = 0;
};

// Immutable once made; shared read-only between threads.
struct Analysis {
  std::filesystem::path path;
  Samples samples;                    // high-passed, masked frames muted, peak 32000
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
