// How the analysis spreads its stages over the pool, for the tests that hold it to the
// sequential analysis bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "pool.hpp"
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

// The muting of samples [lo, hi) of x by the verdicts of the first n frames, as the
// analysis does it: for the test that holds it to the gain's definition, sample by
// sample, also where a sample index no longer fits a float.
void mute_samples(std::span<float> x, std::size_t lo, std::size_t hi, std::span<const std::uint8_t> masked,
                  std::size_t n);

// What the high-pass remembers from one piece of a signal to the next.
struct HighPassState {
  float a1 = 0.0f;
  float a2 = 0.0f;
  float b1 = 0.0f;
  float b2 = 0.0f;
};

// The analysis fed block by block as a route decodes: the peaks, the high-pass, the
// frame levels, the loud-burst mask, the muting and the band energies follow the audio
// as it arrives, and what needs the whole signal (the energy floor, the envelope's
// statistics, the sample scale) runs at the end. The result is the same, bit for bit,
// as analyze_decoded on the route's output.
//
// Pipelined (the default), the stages run on the pool beside the route's decoding and
// the sink's resampling, blocks handed over through a bounded queue; sequential, on
// the thread that feeds the stream. Both give the same bits.
class Stream final : public decode::Listener {
 public:
  enum class Mode { Pipelined, Sequential };
  explicit Stream(Mode mode = Mode::Pipelined);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  void begin() override;
  void reserve(std::size_t samples) override;
  void take(std::span<const float> samples, std::span<const std::size_t> clipped, std::size_t blocks_settled,
            std::size_t samples_settled) override;
  void end(std::size_t total) override;

  // The analysis of what the last route delivered; `decoded` gives its duration and
  // rate (its samples are not looked at).
  [[nodiscard]] Analysis result(const std::filesystem::path& path, const decode::Decoded& decoded) &&;

 private:
  // Positions are samples or frames from the start; each stage is done below its own.
  struct State {
    std::vector<float> y;              // raw, then high-passed below `filtered`, muted below `muted`
    std::vector<std::size_t> clipped;  // every block listed so far
    std::size_t clipped_applied = 0;
    std::size_t settled = 0;         // samples that stay
    std::size_t blocks_settled = 0;  // clipping blocks that are all listed
    bool ended = false;
    std::size_t filtered = 0;
    HighPassState high_pass;
    std::vector<float> peaks;
    std::vector<float> db;
    std::size_t judged = 0;  // loud-burst blocks
    std::vector<std::uint8_t> loud;
    std::vector<std::uint8_t> mask;
    std::size_t muted = 0;
    std::vector<float> energy;  // 20 per frame
    std::size_t energised = 0;
    float total = 0.0f;
    std::vector<float> scratch;
  };
  // What the feeding thread hands to the stage.
  struct Block {
    std::vector<float> samples;
    std::vector<std::size_t> clipped;
    std::size_t blocks_settled = 0;
    std::size_t samples_settled = 0;
  };
  void consume(Block& block);
  void hand_over();
  void drain();
  void advance(bool last);

  Mode mode_;
  State state_;
  Block pending_;
  std::unique_ptr<sync_core::detail::Pipe<Block>> pipe_;
};

}  // namespace sync_core::analysis::detail
