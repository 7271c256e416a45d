// The timeline's frame: building the snapshot from the session and painting it into
// an offscreen image, for a two-hour project of 20 files cut into 200 clips on 10
// tracks, at the fitted zoom and at the deepest zoom, and at the fitted zoom on a
// double-density image. A frame has 33 ms.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <memory>
#include <random>
#include <set>

#include "app/session.hpp"
#include "app/timeline.hpp"
#include "../app/src/qt_canvas.hpp"

namespace {

using namespace vandrelume;

// Ten tracks of two one-hour files, each file cut into ten clips, make 10 × 2 × 10 = 200 clips and
// two hours of material per track.
constexpr int kTracks = 10;
constexpr int kFilesPerTrack = 2;
constexpr int kClipsPerFile = 10;
constexpr double kFileSeconds = 3600.0;
constexpr int kWidth = 1400;
constexpr int kHeight = 800;

class BenchProject final : public project::Project {
 public:
  // Each file's clips have in-points 0, 360, …, 3240 s and run 358 s, leaving 2 s gaps. The value
  // ahead of the in-point is the file's hour plus the in-point plus 0.5 s per track index. Track
  // 3, file 1, clip 3 gets 3600 + 720 + 1.5 = 4321.5.
  BenchProject() {
    for (int t = 0; t < kTracks; ++t) {
      tracks_.push_back({"Track " + std::to_string(t + 1), t % 2 == 0});
      for (int f = 0; f < kFilesPerTrack; ++f) {
        const std::string file = "/media/t" + std::to_string(t) + "_f" + std::to_string(f) + ".wav";
        for (int c = 0; c < kClipsPerFile; ++c) {
          const double source_start = c * (kFileSeconds / kClipsPerFile);
          clips_.push_back({"take " + std::to_string(c + 1), file, static_cast<std::size_t>(t),
                            f * kFileSeconds + source_start + 0.5 * t, source_start,
                            kFileSeconds / kClipsPerFile - 2.0});
        }
      }
    }
  }
  const std::filesystem::path& path() const override { return path_; }
  std::string description() const override { return "Bench"; }
  const std::vector<project::Track>& tracks() const override { return tracks_; }
  const std::vector<project::ClipSpan>& clips() const override { return clips_; }
  std::vector<std::string> issues() const override { return {}; }
  std::filesystem::path suggested_output() const override { return "/tmp/bench-sync.otio"; }
  // Writing does nothing and returns an empty list of strings, so the bench leaves no output file.
  project::WriteResult write(const std::filesystem::path&, std::span<const project::ClipMove>) const override {
    return std::vector<std::string>{};
  }

 private:
  std::filesystem::path path_ = "/tmp/bench.otio";
  std::vector<project::Track> tracks_;
  std::vector<project::ClipSpan> clips_;
};

Session& bench_session() {
  // The session is built once, on first call, and shared by every benchmark, so the fake analysis
  // stays outside the timed loops. Each source gets random peaks, 200 masked spans, and a position
  // a quarter second after its origin with status Audio. The fixed seed 7 gives the same data on
  // every run.
  static Session session = [] {
    Session s = Session::from_project(std::make_shared<BenchProject>());
    const std::size_t n = s.sources->size();
    AnalysisSet set;
    set.analyses.resize(n);
    set.mips.resize(n);
    set.masked_spans.resize(n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> peak(0.0f, 1.0f);
    sync_core::SyncResult result;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> peaks(static_cast<std::size_t>(kFileSeconds * 100.0));
      // There are 3600 × 100 = 360,000 peaks per source, each the product of two uniform draws, so
      // values lean toward zero.
      for (float& p : peaks) p = peak(rng) * peak(rng);
      set.mips[i] = Mip(peaks);
      // Spans of 0.3 s start every 17 s: 0–0.3, 17–17.3, …, 3383–3383.3.
      for (int k = 0; k < 200; ++k) set.masked_spans[i].push_back({k * 17.0, k * 17.0 + 0.3});
      result.positions.push_back((*s.sources)[i].origin + 0.25);
      result.status.push_back(sync_core::SourceStatus::Audio);
    }
    s.set_results(std::move(set), std::move(result));
    return s;
  }();
  return session;
}

timeline::Snapshot build(double zoom, double scroll) {
  // The sets are static, so the pointers passed in the view options stay valid after build
  // returns.
  static const std::set<std::size_t> muted = {1};
  static const std::set<std::size_t> soloed;
  // The playhead sits at 3600, the one-hour mark between each track's two files.
  return timeline::snapshot(bench_session(), {.mode = ViewMode::Synced,
                                              .selected = 3,
                                              .muted = &muted,
                                              .soloed = &soloed,
                                              .playhead = 3600.0,
                                              .scroll = scroll,
                                              .zoom = zoom});
}

double fitted_zoom() {
  const auto spans = bench_session().clip_spans(true);
  // This is the zoom at which the clip spans fit the 1400-pixel width.
  return *timeline::fit_zoom(static_cast<float>(kWidth), spans);
}

// `dpr` device pixels per logical one: 2 is a high-density screen.
void frame(benchmark::State& state, double zoom, double scroll, int dpr = 1) {
  // The image is sized in device pixels: with dpr 2 it is 2800 × 1600, while painting still uses
  // the 1400 × 800 logical rectangle.
  QImage image(dpr * kWidth, dpr * kHeight, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  for (auto _ : state) {
    // The snapshot is rebuilt inside the loop, so each timed frame includes building it as well as
    // painting.
    const timeline::Snapshot snap = build(zoom, scroll);
    QPainter painter(&image);
    {
      // The canvas lives in its own scope, so it is destroyed while the painter is still active,
      // before end().
      QtCanvas canvas(painter);
      timeline::paint({0.0f, 0.0f, static_cast<float>(kWidth), static_cast<float>(kHeight)}, snap, canvas);
    }
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["zoom"] = zoom;
}

// The painter's own work, without Qt: what the frame asks of the canvas.
void recorded(benchmark::State& state, double zoom, double scroll) {
  // The counters report the last iteration, and points is reset each pass so it does not pile up
  // across iterations.
  std::size_t ops = 0;
  std::size_t points = 0;
  for (auto _ : state) {
    const timeline::Snapshot snap = build(zoom, scroll);
    RecordingCanvas canvas;
    timeline::paint({0.0f, 0.0f, static_cast<float>(kWidth), static_cast<float>(kHeight)}, snap, canvas);
    ops = canvas.ops.size();
    points = 0;
    for (const auto& op : canvas.ops) points += op.points.size();
    benchmark::DoNotOptimize(canvas.ops.data());
  }
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["path_points"] = static_cast<double>(points);
}

void BM_RecordedFitted(benchmark::State& state) { recorded(state, fitted_zoom(), 0.0); }
// Deepest zoom, scrolled to 3601, one past the playhead at 3600.
void BM_RecordedDeepest(benchmark::State& state) { recorded(state, timeline::kMaxZoom, 3601.0); }
BENCHMARK(BM_RecordedFitted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordedDeepest)->Unit(benchmark::kMillisecond);

void BM_SnapshotOnly(benchmark::State& state) {
  const double zoom = fitted_zoom();
  for (auto _ : state) benchmark::DoNotOptimize(build(zoom, 0.0));
}

void BM_FrameFitted(benchmark::State& state) { frame(state, fitted_zoom(), 0.0); }
void BM_FrameDeepest(benchmark::State& state) { frame(state, timeline::kMaxZoom, 3601.0); }
void BM_FrameFittedDoubleDensity(benchmark::State& state) { frame(state, fitted_zoom(), 0.0, 2); }

BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameFitted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameDeepest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrameFittedDoubleDensity)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Without a chosen platform the offscreen one is used, so no display is needed, while a platform
  // the user set is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);  // fonts for the painted text
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
