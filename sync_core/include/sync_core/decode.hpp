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
#include <optional>
#include <span>
#include <vector>

#include "sync_core/dsp.hpp"
#include "sync_core/records.hpp"

namespace sync_core::decode {

// A stretch of the file's sound that could not be decoded: it comes out as silence of
// its length, so that what follows it stays where the file's timestamps put it.
struct Damaged {
  double at = 0.0;       // seconds from the output's start
  double seconds = 0.0;  // its length
  // Its length is what its bytes held at the stream's own rate: the stream does not
  // time it (a bare MP3 or ADTS stream of varying bit rate), or its stamps are broken.
  bool estimated = false;
};

struct Decoded {
  std::vector<float> samples;        // 8000 Hz mono, nominally in [-1, 1]
  std::vector<std::size_t> clipped;  // ascending 80-sample block indices
  double duration = 0.0;             // input frames / input rate
  std::uint32_t sample_rate = 0;     // the rate the route delivered
  std::vector<Damaged> damaged;      // in order; silent in `samples`
};

// The input rates every route accepts. A header stating any other rate is broken or
// hostile: a resampler sized by it would take gigabytes, or turn a few megabytes of
// input into hours of output, so the file is refused before anything is allocated.
inline constexpr std::uint32_t kMinRate = 1'000;
inline constexpr std::uint32_t kMaxRate = 768'000;
[[nodiscard]] constexpr bool plausible_rate(std::uint64_t rate) { return rate >= kMinRate && rate <= kMaxRate; }

// Takes a route's output while it is made, in place of all of it at the end: a sink
// given one keeps no samples of its own, and its Decoded has none. Called on one thread
// at a time, in order, the calls of one route before those of the next.
class Listener {
 public:
  virtual ~Listener() = default;
  // A route starts: whatever an earlier route delivered is void.
  virtual void begin() = 0;
  // Room for this many samples, as the sink would reserve it for itself.
  virtual void reserve(std::size_t samples) = 0;
  // `samples` follow the ones taken before. `clipped` lists the clipping blocks found
  // since the last call; no block below `blocks_settled` will be added any more, and
  // no sample below `samples_settled` will be cut from the end.
  virtual void take(std::span<const float> samples, std::span<const std::size_t> clipped, std::size_t blocks_settled,
                    std::size_t samples_settled) = 0;
  // The route is done: the output is its first `total` samples, every block settled.
  virtual void end(std::size_t total) = 0;
};

// The accumulator every route feeds. By default it works as a pipeline stage: the
// route's decoding goes on while the blocks it pushed are mixed, resampled and checked
// for clipping on the engine's pool, block after block in order, so the output is the
// same, bit for bit, as working on the caller's thread (Sink::Sequential).
class Sink {
 public:
  enum class Mode { Pipelined, Sequential };
  // `sample_rate` must be plausible (see above).
  Sink(std::uint32_t sample_rate, const CancelFlag& cancel, Mode mode, Listener* listener = nullptr);
  // Pipelined, unless a test asks for every sink to be sequential.
  Sink(std::uint32_t sample_rate, const CancelFlag& cancel, Listener* listener = nullptr);
  Sink(Sink&&) = delete;
  Sink& operator=(Sink&&) = delete;
  ~Sink();
  // Room for the output of `seconds` of input, as the file's header states it, so the
  // samples are written once instead of growing by doubling (each step copying them
  // all and, for a moment, holding them twice). A header can lie: at most 16 output
  // samples per byte of a file of `file_bytes` are reserved, none for a non-positive
  // or unknown length, and a longer output still grows.
  void reserve(double seconds, std::uint64_t file_bytes);
  // Where the route's first frame lies on the file's own timeline, in input frames
  // from the file's time zero; called before the first push. A later start is
  // preceded by that much silence, an earlier one loses its frames before zero. 0
  // changes nothing. Fails only with Cancelled.
  [[nodiscard]] std::expected<void, Error> start_at(std::int64_t frames);
  // Input frames of silence in place of a stretch of the file that could not be
  // decoded. Fails only with Cancelled.
  [[nodiscard]] std::expected<void, Error> silence(std::uint64_t frames);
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
  // The output's length for the input so far: what finish() cuts it to.
  [[nodiscard]] std::size_t output_length() const;

  std::unique_ptr<Stage> stage_;  // null when sequential
  Listener* listener_;            // null when the samples are kept here
  Block pending_;                 // frames not yet handed over, all of one channel count
  Resampler resampler_;
  std::vector<float> samples_;
  std::vector<std::size_t> clipped_;
  std::size_t clipped_told_ = 0;  // entries of clipped_ already given to the listener
  std::vector<float> scratch_;
  const CancelFlag* cancel_;
  std::uint64_t frames_ = 0;
  std::uint64_t dropping_ = 0;  // input frames still to drop: they lie before the file's time zero
  std::size_t delivered_ = 0;   // samples given to the listener
  std::uint32_t sample_rate_;
};

// How long the file says the audio it would be decoded from lasts, in seconds, from
// its headers alone: nothing is decoded. Absent when no route's header states it.
// The decoding can still come out longer or shorter; a header may be wrong.
[[nodiscard]] std::optional<double> stated_seconds(const std::filesystem::path& path);

// Never throws: running out of memory, or any other failure inside a library, is a
// Decode error naming the file.
[[nodiscard]] std::expected<Decoded, Error> decode(const std::filesystem::path& path, const CancelFlag& cancel);
// The same, with the samples going to `listener` as they are made.
[[nodiscard]] std::expected<Decoded, Error> decode(const std::filesystem::path& path, const CancelFlag& cancel,
                                                   Listener& listener);

}  // namespace sync_core::decode
