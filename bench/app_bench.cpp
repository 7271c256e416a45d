// The application's hot paths: building a waveform pyramid over a long file's peaks,
// and mixing preview blocks (which the audio callback must do faster than real time).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/player.hpp"
#include "app/session.hpp"
#include "testkit/signals.hpp"

namespace {

// Peaks of ten hours of audio: one per 10 ms.
void BM_MipOverTenHours(benchmark::State& state) {
  constexpr std::size_t kPeaks = 10 * 3600 * 100;
  auto peaks = testkit::noise(kPeaks, 5, 1.0f);
  for (float& p : peaks) p = std::abs(p);
  for (auto _ : state) {
    vandrelume::Mip mip(peaks);
    benchmark::DoNotOptimize(mip.levels.data());
  }
  state.counters["peaks_per_s"] =
      benchmark::Counter(static_cast<double>(kPeaks) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MipOverTenHours)->Unit(benchmark::kMillisecond);

// 20 audible tracks of 50 one-minute clips each, every track sounding at the cursor,
// mixed and resampled to 48 kHz. Real time needs 8000 / 256 = 31.25 blocks per second.
void BM_RenderBlock(benchmark::State& state) {
  constexpr std::size_t kTracks = 20;
  constexpr std::size_t kClips = 50;
  constexpr double kClipSeconds = 60.0;
  auto set = std::make_shared<vandrelume::AnalysisSet>();
  for (std::size_t t = 0; t < kTracks; ++t) {
    sync_core::Analysis a;
    const auto noise = testkit::noise(static_cast<std::size_t>(kClipSeconds * 8000.0), static_cast<std::uint32_t>(t), 20000.0f);
    a.samples = sync_core::analysis::Samples(std::vector<std::int16_t>(noise.begin(), noise.end()));
    set->analyses.emplace_back(std::move(a));
  }
  vandrelume::Engine engine;
  engine.audio = set;
  engine.resampler = sync_core::Resampler(8000, 48000);
  engine.rate = 48000;
  for (std::size_t t = 0; t < kTracks; ++t) {
    vandrelume::MixTrack track;
    for (std::size_t c = 0; c < kClips; ++c) {
      // Each track slightly offset, as synced recordings are.
      const double start = static_cast<double>(c) * kClipSeconds + 0.013 * static_cast<double>(t);
      track.clips.push_back(vandrelume::MixClip{start, kClipSeconds, 0.0, t});
    }
    engine.tracks.push_back(std::move(track));
  }
  const std::int64_t end = static_cast<std::int64_t>(kClips * kClipSeconds * 8000.0);
  for (auto _ : state) {
    engine.render_block();
    engine.output_queue.clear();
    if (engine.render_cursor >= end) engine.render_cursor = 0;
    benchmark::DoNotOptimize(engine.block.data());
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / 31.25, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
