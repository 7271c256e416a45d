// Decoding one media file to what the analysis needs: the first audio track mixed to
// mono and resampled to 8000 Hz, the 10 ms blocks in which the input clipped, the
// duration and the native rate. Routes, each tried only when the one before gave no
// audio: the engine's own QuickTime PCM reader, the decoding library, the `ffmpeg` tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "sync_core/dsp.hpp"
#include "sync_core/records.hpp"

namespace sync_core::decode {

struct Decoded {
  std::vector<float> samples;        // 8000 Hz mono, nominally in [-1, 1]
  std::vector<std::size_t> clipped;  // ascending 80-sample block indices
  double duration = 0.0;             // input frames / input rate
  std::uint32_t sample_rate = 0;     // the rate the route delivered
};

// The input rates every route accepts. A header stating any other rate is broken or
// hostile: a resampler sized by it would take gigabytes, or turn a few megabytes of
// input into hours of output, so the file is refused before anything is allocated.
inline constexpr std::uint32_t kMinRate = 1'000;
inline constexpr std::uint32_t kMaxRate = 768'000;
[[nodiscard]] constexpr bool plausible_rate(std::uint64_t rate) { return rate >= kMinRate && rate <= kMaxRate; }

// The accumulator every route feeds. By default it works as a pipeline stage: the
// route's decoding goes on while the blocks it pushed are mixed, resampled and checked
// for clipping on the engine's pool, block after block in order, so the output is the
// same, bit for bit, as working on the caller's thread (Sink::Sequential).
class Sink {
 public:
  enum class Mode { Pipelined, Sequential };
  // `sample_rate` must be plausible (see above).
  Sink(std::uint32_t sample_rate, const CancelFlag& cancel, Mode mode);
  // Pipelined, unless a test asks for every sink to be sequential.
  Sink(std::uint32_t sample_rate, const CancelFlag& cancel);
  Sink(Sink&&) = delete;
  Sink& operator=(Sink&&) = delete;
  ~Sink();
  // Room for the output of `seconds` of input, as the file's header states it, so the
  // samples are written once instead of growing by doubling (each step copying them
  // all and, for a moment, holding them twice). A header can lie: at most 16 output
  // samples per byte of a file of `file_bytes` are reserved, none for a non-positive
  // or unknown length, and a longer output still grows.
  void reserve(double seconds, std::uint64_t file_bytes);
  // Whole interleaved frames of `channels` samples; fails only with Cancelled.
  [[nodiscard]] std::expected<void, Error> push(std::span<const float> interleaved, std::size_t channels);
  [[nodiscard]] Decoded finish() &&;

 private:
  struct Block {
    std::vector<float> interleaved;
    std::size_t channels = 1;
  };
  class Stage;
  void work(std::span<const float> interleaved, std::size_t channels);
  void hand_over();

  std::unique_ptr<Stage> stage_;  // null when sequential
  Block pending_;                 // frames not yet handed over, all of one channel count
  Resampler resampler_;
  std::vector<float> samples_;
  std::vector<std::size_t> clipped_;
  std::vector<float> scratch_;
  const CancelFlag* cancel_;
  std::uint64_t frames_ = 0;
  std::uint32_t sample_rate_;
};

// Never throws: running out of memory, or any other failure inside a library, is a
// Decode error naming the file.
[[nodiscard]] std::expected<Decoded, Error> decode(const std::filesystem::path& path, const CancelFlag& cancel);

}  // namespace sync_core::decode
