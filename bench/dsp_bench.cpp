// Single-thread throughput of the engine's numeric building blocks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "sync_core/dsp.hpp"
#include "testkit/signals.hpp"

namespace {

using testkit::noise;

// Ten seconds of input per iteration in the decoder's block size; reported as seconds
// of input audio converted per second.
void BM_Resample(benchmark::State& state) {
  const auto in_rate = static_cast<std::uint32_t>(state.range(0));
  const auto out_rate = static_cast<std::uint32_t>(state.range(1));
  constexpr std::size_t kSeconds = 10;
  constexpr std::size_t kBlock = 4096;
  const std::vector<float> input = noise(in_rate * kSeconds, 1);
  sync_core::Resampler resampler(in_rate, out_rate);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(static_cast<double>(input.size()) / resampler.ratio()) + 16);
  for (auto _ : state) {
    out.clear();
    for (std::size_t at = 0; at < input.size(); at += kBlock) {
      resampler.push(std::span(input).subspan(at, std::min(kBlock, input.size() - at)), out);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(static_cast<double>(kSeconds * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample)->Args({48000, 8000})->Args({44100, 8000})->Args({8000, 48000})->Unit(benchmark::kMillisecond);

void BM_Spectrum(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<float> x = noise(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(sync_core::dsp::spectrum(x, n));
}
BENCHMARK(BM_Spectrum)->Arg(256)->Arg(32768)->Unit(benchmark::kMicrosecond);

// Two 30-minute onset envelopes at 100 frames per second.
void BM_XcorrEnvelopes(benchmark::State& state) {
  const std::vector<float> a = noise(180000, 3);
  const std::vector<float> b = noise(180000, 4);
  for (auto _ : state) benchmark::DoNotOptimize(sync_core::dsp::xcorr(a, b, 524288));
}
BENCHMARK(BM_XcorrEnvelopes)->Unit(benchmark::kMillisecond);

void BM_Quantile650(benchmark::State& state) {
  const std::vector<float> values = noise(650, 5);
  std::vector<float> work(values.size());
  for (auto _ : state) {
    work = values;
    benchmark::DoNotOptimize(sync_core::dsp::quantile(work, 0.95));
  }
}
BENCHMARK(BM_Quantile650)->Unit(benchmark::kMicrosecond);

}  // namespace
