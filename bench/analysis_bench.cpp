// Throughput of the audio analysis (one core) and of pair matching (all cores and one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "pair_internal.hpp"
#include "pool.hpp"
#include "sync_core/analysis.hpp"
#include "sync_core/pair.hpp"
#include "testkit/signals.hpp"

namespace {

constexpr double kRate = 8000.0;

sync_core::decode::Decoded decoded(std::vector<float> samples) {
  sync_core::decode::Decoded d;
  d.duration = static_cast<double>(samples.size()) / kRate;
  d.sample_rate = 8000;
  d.samples = std::move(samples);
  return d;
}

// Ten minutes of audio per iteration, reported as seconds of audio analysed per second.
void BM_AnalyzeDecoded(benchmark::State& state) {
  constexpr double kSeconds = 600.0;
  const sync_core::decode::Decoded input = decoded(testkit::speech_bursts(kSeconds, 1));
  for (auto _ : state) {
    state.PauseTiming();
    sync_core::decode::Decoded copy = input;
    state.ResumeTiming();
    benchmark::DoNotOptimize(sync_core::analysis::analyze_decoded("bench.wav", std::move(copy)));
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalyzeDecoded)->Unit(benchmark::kMillisecond);

// Two 30-minute analyses of one event, the second 1.25 s later with its own noise: full
// overlap but for the lag. Argument: thread limit, 0 for every core.
const std::pair<sync_core::analysis::Analysis, sync_core::analysis::Analysis>& half_hour_pair() {
  constexpr double kSeconds = 1800.0;
  static const auto pair = [] {
    const std::vector<float> s = testkit::speech_bursts(kSeconds + 2.0, 2);
    std::vector<float> a(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(kSeconds * kRate));
    std::vector<float> b(s.begin() + 10000, s.begin() + 10000 + static_cast<std::ptrdiff_t>(kSeconds * kRate));
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.004f, 0.004f);
    for (float& v : b) v = 0.6f * v + u(rng);
    return std::pair{sync_core::analysis::analyze_decoded("a.wav", decoded(std::move(a))),
                     sync_core::analysis::analyze_decoded("b.wav", decoded(std::move(b)))};
  }();
  return pair;
}

void BM_MatchPair(benchmark::State& state) {
  const auto& pair = half_hour_pair();
  std::optional<sync_core::detail::ThreadLimit> limit;
  if (state.range(0) > 0) limit.emplace(static_cast<std::size_t>(state.range(0)));
  std::size_t windows = 0;
  for (auto _ : state) {
    const auto r = sync_core::pair::match_pair(pair.first, pair.second, sync_core::SyncParams{});
    windows = r ? r->windows.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["windows"] = static_cast<double>(windows);
}
BENCHMARK(BM_MatchPair)->Arg(0)->Arg(4)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The serial coarse stage of the same pair alone: one envelope correlation.
void BM_CoarseHalfHour(benchmark::State& state) {
  const auto& pair = half_hour_pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sync_core::pair::coarse(pair.first.envelope, pair.second.envelope, sync_core::SyncParams{}));
  }
}
BENCHMARK(BM_CoarseHalfHour)->Unit(benchmark::kMillisecond);

}  // namespace
