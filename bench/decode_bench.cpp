// Decoding throughput on one core: ten minutes of 48 kHz stereo audio, as AAC in MP4
// (the library route) and as 16-bit PCM QuickTime (the engine's own reader), decoded to
// 8000 Hz mono; the resampler's share of that time; and the `ffmpeg` tool doing the same
// conversion on its own, for comparison.
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "decode_internal.hpp"
#include "sync_core/decode.hpp"
#include "sync_core/dsp.hpp"

namespace {

namespace fs = std::filesystem;
constexpr double kSeconds = 600.0;

// The media, made once per run in a temporary folder that is removed at exit.
class Media {
 public:
  Media() {
    std::string pattern = (fs::temp_directory_path() / "decode_bench_XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const std::string source = "anoisesrc=c=pink:r=48000:a=0.3:d=600";
    make({"-f", "lavfi", "-i", source, "-ac", "2", "-c:a", "aac", "-b:a", "192k", aac().string()});
    make({"-f", "lavfi", "-i", source, "-ac", "2", "-c:a", "pcm_s16le", pcm().string()});
  }
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;
  ~Media() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  [[nodiscard]] fs::path aac() const { return dir_ / "ten_minutes.mp4"; }
  [[nodiscard]] fs::path pcm() const { return dir_ / "ten_minutes.mov"; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  void make(std::vector<std::string> args) {
    args.insert(args.begin(), {"-v", "error", "-nostdin", "-y"});
    const auto status = sync_core::decode::detail::run_quiet("ffmpeg", args);
    ok_ = ok_ && status && *status == 0;
  }
  fs::path dir_;
  bool ok_ = true;
};

const Media& media() {
  static const Media m;
  return m;
}

enum class Which { AacMp4, PcmMov };

fs::path file_for(Which which) { return which == Which::AacMp4 ? media().aac() : media().pcm(); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Processor time of the calling thread: the decoder runs on it alone, so this is its
// cost on one core whatever else the machine is doing.
double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The resampler alone over ten minutes of 48 kHz mono, in the block size of a decoded
// AAC frame: what the decoder spends on it for one file.
double resample_seconds() {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
  std::vector<float> block(1024);
  for (float& x : block) x = dist(gen);
  sync_core::Resampler resampler(48000, 8000);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(kSeconds * 8000) + 16);
  const auto blocks = static_cast<std::size_t>(kSeconds * 48000 / 1024);
  const double start = thread_cpu();
  for (std::size_t b = 0; b < blocks; ++b) resampler.push(block, out);
  resampler.finish(out);
  benchmark::DoNotOptimize(out.data());
  return thread_cpu() - start;
}

void BM_Decode(benchmark::State& state, Which which) {
  if (!media().ok()) {
    state.SkipWithError("ffmpeg could not make the media");
    return;
  }
  const fs::path file = file_for(which);
  const sync_core::CancelFlag cancel{false};
  double wall = 0.0;
  double cpu = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu();
    auto d = sync_core::decode::decode(file, cancel);
    cpu += thread_cpu() - cpu_start;
    wall += seconds_since(start);
    if (!d) {
      state.SkipWithError(d.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(d->samples.data());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["audio_s_per_s"] = kSeconds / (wall / n);
  state.counters["audio_s_per_cpu_s"] = kSeconds / (cpu / n);
  state.counters["resampler_share"] = resample_seconds() / (cpu / n);
}
BENCHMARK_CAPTURE(BM_Decode, aac_mp4, Which::AacMp4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, pcm_mov, Which::PcmMov)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// `ffmpeg -v error -nostdin -i file -ac 1 -ar 8000 -f f32le -` to /dev/null. Its own
// threads may use more than one core, so its processor time is reported as well.
void BM_FfmpegTool(benchmark::State& state, Which which) {
  if (!media().ok()) {
    state.SkipWithError("ffmpeg could not make the media");
    return;
  }
  const fs::path file = file_for(which);
  const std::vector<std::string> args = {"-v", "error", "-nostdin", "-i", "file:" + file.string(),
                                         "-ac", "1", "-ar", "8000", "-f", "f32le", "-"};
  const auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  };
  double wall = 0.0;
  const double cpu_before = cpu();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto status = sync_core::decode::detail::run_quiet("ffmpeg", args);
    wall += seconds_since(start);
    if (!status || *status != 0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["audio_s_per_s"] = kSeconds / (wall / n);
  state.counters["audio_s_per_cpu_s"] = kSeconds / ((cpu() - cpu_before) / n);
}
BENCHMARK_CAPTURE(BM_FfmpegTool, aac_mp4, Which::AacMp4)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FfmpegTool, pcm_mov, Which::PcmMov)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
