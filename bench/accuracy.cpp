// Accuracy and speed of the whole road on generated multi-device events: generate a
// scenario, open its project, analyse, sync and place as the application does, and
// compare every file's placement with the truth.
//
//   vandrelume_accuracy [--preset NAME]... [--seed N] [--threads N] [--keep DIR]
//   vandrelume_accuracy --project FILE --truth FILE [--threads N]
//
// Each scenario ends with one line "placed N of M, median E ms, worst W ms, T s;
// ffmpeg F s, wall ratio R, CPU ratio C; engine decode D s, floor ratio Q, P MiB per
// hour of media; wall ÷ (CPU ÷ threads) B; peak K MiB of L MiB allowed (64 + 150 per
// hour of media)" (T: analysis plus sync wall time, generation not counted; F: the
// `ffmpeg` tool decoding the files the run decoded to 8000 Hz mono floats, as many at
// once as the run has threads; R and C: the run's wall and CPU time over the tool's;
// D: the engine's own decode of the same files to its 8000 Hz sink, all started at
// once on the run's threads, nothing analysed; Q: the run's wall time over D; P: the
// run's peak memory over the hours of media; B: 1 when every thread was busy from
// start to end; K and L: the run's peak memory and the bound it is held to, with
// " (over)" after it when K passes L).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "integration/accuracy_check.hpp"
#include "decode_internal.hpp"
#include "measure.hpp"
#include "pool.hpp"
#include "testkit/scenario.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::Expect;

struct Options {
  std::vector<std::string> presets;
  std::uint64_t seed = 1;
  std::optional<std::size_t> threads;
  fs::path keep;
  fs::path project;
  fs::path truth;
};

using bench::cpu_seconds;
using bench::whole_number;

std::string usage() {
  return fmt::format(
      "usage: vandrelume_accuracy [--preset NAME]... [--seed N] [--threads N] [--keep DIR]\n"
      "       vandrelume_accuracy --project FILE --truth FILE [--threads N]\n"
      "presets: {}\n",
      fmt::join(testkit::preset_names(), ", "));
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (!has_value) {
      fmt::print(stderr, "{} needs a value\n", arg);
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    if (arg == "--preset") {
      if (!testkit::preset_named(value)) {
        fmt::print(stderr, "unknown preset: {}\n", value);
        return std::nullopt;
      }
      o.presets.emplace_back(value);
    } else if (arg == "--seed") {
      const auto seed = whole_number<std::uint64_t>(value);
      if (!seed) {
        fmt::print(stderr, "the seed must be a whole number: {}\n", value);
        return std::nullopt;
      }
      o.seed = *seed;
    } else if (arg == "--threads") {
      const auto threads = whole_number<std::size_t>(value);
      if (!threads || *threads == 0) {
        fmt::print(stderr, "threads must be a whole number above 0: {}\n", value);
        return std::nullopt;
      }
      o.threads = *threads;
    } else if (arg == "--keep") {
      o.keep = fs::path(std::string(value));
    } else if (arg == "--project") {
      o.project = fs::path(std::string(value));
    } else if (arg == "--truth") {
      o.truth = fs::path(std::string(value));
    } else {
      fmt::print(stderr, "unknown option: {}\n", arg);
      return std::nullopt;
    }
  }
  if (o.project.empty() != o.truth.empty()) {
    fmt::print(stderr, "--project and --truth go together\n");
    return std::nullopt;
  }
  if (!o.project.empty() && (!o.presets.empty() || !o.keep.empty())) {
    fmt::print(stderr, "--project runs on existing files: no --preset or --keep with it\n");
    return std::nullopt;
  }
  if (o.project.empty() && o.presets.empty()) o.presets.emplace_back("small");
  return o;
}

struct Speed {
  double road_cpu = 0.0;   // s of CPU, this process and any tool it started
  double tool_wall = 0.0;  // s
  double tool_cpu = 0.0;   // s
  std::size_t tool_failures = 0;
  double floor_wall = 0.0;  // s, the engine's decode alone
  double floor_cpu = 0.0;   // s
  std::size_t floor_failures = 0;
  std::size_t compared = 0;  // files both decoded again
  double peak_mib = 0.0;
  double resident_before_mib = 0.0;  // what the process held as the run began
  double media_hours = 0.0;
  std::size_t threads = 1;
};

// The run's peak memory may reach 64 MiB and 150 MiB per hour of its media.
double memory_bound_mib(double media_hours) { return 64.0 + 150.0 * media_hours; }

// The `ffmpeg` tool decoding every file to 8000 Hz mono 32-bit floats (thrown away),
// at most `threads` processes at once; sets the tool's wall and CPU time.
void ffmpeg_decode(const std::vector<fs::path>& files, std::size_t threads, Speed& speed) {
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = std::chrono::steady_clock::now();
  std::size_t next = 0;
  std::size_t running = 0;
  while (next < files.size() || running > 0) {
    while (running < threads && next < files.size()) {
      std::error_code ec;
      const fs::path absolute = fs::absolute(files[next++], ec);
      if (ec) {
        ++speed.tool_failures;
        continue;
      }
      const std::string input = "file:" + absolute.string();
      const std::vector<std::string> args = {"-v",  "error", "-nostdin", "-i", input, "-map", "0:a:0", "-vn", "-ac",
                                             "1",   "-ar",   "8000",     "-f", "f32le", "-y", "/dev/null"};
      const auto started = sync_core::decode::detail::spawn_quiet("ffmpeg", args);
      if (!started) {
        ++speed.tool_failures;
      } else {
        ++running;
      }
    }
    if (running == 0) break;
    int status = 0;
    const pid_t done = ::wait(&status);
    if (done < 0) {
      if (errno == EINTR) continue;
      break;
    }
    --running;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++speed.tool_failures;
  }
  speed.tool_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  speed.tool_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
}

// The engine's own decode of every file to its 8000 Hz sink, each file a piece of work
// of the pool started at once, as the run starts its sources, and nothing analysed: the
// least the run could take on these threads. Sets the wall and CPU time.
void engine_decode(const std::vector<fs::path>& files, Speed& speed) {
  const sync_core::CancelFlag cancel{false};
  std::atomic<std::size_t> failures{0};
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  {
    sync_core::detail::TaskGroup group;
    for (const fs::path& file : files) {
      group.run([&cancel, &failures, &file] {
        if (!sync_core::decode::decode(file, cancel)) failures.fetch_add(1);
      });
    }
    group.wait();
  }
  speed.floor_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  speed.floor_cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
  speed.floor_failures = failures.load();
}

std::string ms(double seconds) { return std::isfinite(seconds) ? base::fixed(seconds * 1000.0, 3) : "-"; }

std::string expect_name(Expect e) {
  switch (e) {
    case Expect::audio: return "audio";
    case Expect::timestamp: return "timestamp";
    case Expect::unplaced: return "unplaced";
  }
  return "?";
}

// Prints the figures of one run; returns whether every file was handled correctly.
bool report(const integration::Road& road, std::span<const testkit::FileTruth> truth, bool drift_known,
            const Speed& speed) {
  const integration::Check c = integration::check(road, truth);
  fmt::print("{:<34} {:>9} {:>9} {:>12} {:>10} {:>10} {:>10}  {}\n", "file", "expect", "status", "drift ppm",
             "error ms", "start ms", "end ms", "verdict");
  for (const integration::FileCheck& f : c.files) {
    fmt::print("{:<34} {:>9} {:>9} {:>12} {:>10} {:>10} {:>10}  {}\n", base::file_name_text(f.truth.path),
               expect_name(f.truth.expect), integration::status_name(f.status),
               drift_known ? base::fixed(f.truth.drift_ppm, 1) : "?", ms(f.error), ms(f.error_start),
               ms(f.error_end), f.verdict);
  }
  fmt::print("errors after a common shift of {} s; drifting files measured at the middle of their overlap\n",
             base::fixed(c.shift, 6));
  if (!drift_known)
    fmt::print("the truth file holds no clock drift: a drifting file's error includes its drift at that point\n");
  bool any_unplaced = false;
  for (const integration::FileCheck& f : c.files) {
    if (f.source && f.status != sync_core::SourceStatus::Unplaced) continue;
    if (!any_unplaced) fmt::print("left unplaced:\n");
    any_unplaced = true;
    fmt::print("  {}: engine {}{}; truth expects {}{}{}\n", base::file_name_text(f.truth.path),
               f.source ? integration::status_name(f.status) : std::string("(not in the project)"),
               f.warnings.empty() ? std::string() : fmt::format(" (\"{}\")", fmt::join(f.warnings, "\", \"")),
               expect_name(f.truth.expect), f.truth.why_not.empty() ? "" : ": ", f.truth.why_not);
  }
  // Each matched pair against the truth: which part of an error comes from the match
  // itself and which from the solver reconciling pairs of drifting clocks.
  fmt::print("pairs (lag error at the pair's overlap middle, measured vs true drift):\n");
  for (const integration::PairCheck& pc : integration::check_pairs(road, truth)) {
    const auto& [a, b, m] = road.result.pairs[pc.pair];
    const auto name = [&](std::size_t s) { return base::file_name_text(road.sources[s].path); };
    fmt::print("  {} ~ {}: {}, {} windows, overlap {} s, lag error {} ms, drift {} ppm (true {}), weight {}\n",
               name(a), name(b), m.fine ? "fine" : "coarse only", m.inliers, base::fixed(m.overlap, 1), ms(pc.error),
               base::fixed(m.drift_ppm, 1), drift_known && pc.file_a && pc.file_b ? base::fixed(pc.true_drift_ppm, 1) : "-",
               base::fixed(m.weight(), 1));
  }
  for (const sync_core::Edge& e : road.result.edges)
    if (e.rejected) fmt::print("  rejected edge {} ~ {} (residual {} ms)\n", base::file_name_text(road.sources[e.a].path),
                               base::file_name_text(road.sources[e.b].path), ms(e.residual));
  for (const std::string& w : road.result.warnings) fmt::print("warning: {}\n", w);
  const double total = road.analysis_seconds + road.sync_seconds;
  fmt::print("analysis {} s, sync {} s, CPU {} s; peak memory {} MiB during the run ({} MiB resident as it began), "
             "{} MiB for the process; {} h of media\n",
             base::fixed(road.analysis_seconds, 2), base::fixed(road.sync_seconds, 2), base::fixed(speed.road_cpu, 2),
             base::fixed(speed.peak_mib, 1), base::fixed(speed.resident_before_mib, 1),
             base::fixed(bench::process_peak_mib(), 1), base::fixed(speed.media_hours, 3));
  const auto failed = [](std::size_t n) {
    return n > 0 ? fmt::format(", {} file(s) failed", n) : std::string();
  };
  if (speed.compared == 0) {
    fmt::print("ffmpeg tool and engine decode: the run decoded no file, nothing to compare\n");
  } else {
    fmt::print("ffmpeg tool: {} s wall, {} s CPU{}\n", base::fixed(speed.tool_wall, 2),
               base::fixed(speed.tool_cpu, 2), failed(speed.tool_failures));
    fmt::print("engine decode: {} s wall, {} s CPU{}\n", base::fixed(speed.floor_wall, 2),
               base::fixed(speed.floor_cpu, 2), failed(speed.floor_failures));
  }
  const auto ratio = [](double a, double b) { return b > 0.0 ? base::fixed(a / b, 2) : std::string("-"); };
  const double bound = memory_bound_mib(speed.media_hours);
  fmt::print("placed {} of {}, median {} ms, worst {} ms, {} s; ffmpeg {} s, wall ratio {}, CPU ratio {}; engine "
             "decode {} s, floor ratio {}, {} MiB per hour of media; wall ÷ (CPU ÷ threads) {}; peak {} MiB of {} MiB "
             "allowed (64 + 150 per hour of media){}\n",
             c.correct, c.files.size(), ms(c.median_error), ms(c.worst_error), base::fixed(total, 2),
             base::fixed(speed.tool_wall, 2), ratio(total, speed.tool_wall), ratio(speed.road_cpu, speed.tool_cpu),
             base::fixed(speed.floor_wall, 2), ratio(total, speed.floor_wall), ratio(speed.peak_mib, speed.media_hours),
             ratio(total, speed.road_cpu / static_cast<double>(speed.threads)), base::fixed(speed.peak_mib, 1),
             base::fixed(bound, 1), speed.peak_mib > bound ? " (over)" : "");
  return c.correct == c.files.size();
}

std::size_t thread_count(const Options& o) {
  return o.threads ? *o.threads : std::max(1u, std::thread::hardware_concurrency());
}

// The road with its CPU time, peak memory and hours of media, then the tool's and the
// engine's decode of the files it decoded.
std::expected<integration::Road, std::string> measured_road(const fs::path& project, std::size_t threads,
                                                             Speed& speed) {
  speed.threads = threads;
  bench::reset_peak_memory();
  speed.resident_before_mib = bench::status_mib("VmRSS:");
  const double cpu_before = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
  auto road = integration::run_road(project);
  speed.road_cpu = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  speed.peak_mib = bench::status_mib("VmHWM:");
  if (!road) return road;
  double seconds = 0.0;
  for (const auto& a : road->analyses) {
    if (a) seconds += a->duration;
  }
  speed.media_hours = seconds / 3600.0;
  const std::vector<fs::path> files = integration::decoded_files(*road);
  speed.compared = files.size();
  if (files.empty()) return road;
  ffmpeg_decode(files, threads, speed);
  engine_decode(files, speed);
  return road;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_args(argc, argv);
  if (!parsed) {
    fmt::print(stderr, "{}", usage());
    return 2;
  }
  const Options& o = *parsed;
  std::optional<sync_core::detail::ThreadLimit> limit;
  if (o.threads) limit.emplace(*o.threads);
  bool all_correct = true;

  if (!o.project.empty()) {
    auto truth = testkit::read_truth(o.truth);
    if (!truth) {
      fmt::print(stderr, "{}\n", truth.error());
      return 1;
    }
    fmt::print("== {}, {} threads\n", base::path_text(o.project), thread_count(o));
    Speed speed;
    auto road = measured_road(o.project, thread_count(o), speed);
    if (!road) {
      fmt::print(stderr, "{}\n", road.error());
      return 1;
    }
    integration::complete_truth(*truth, *road);
    all_correct = report(*road, *truth, false, speed);
    return all_correct ? 0 : 1;
  }

  for (const std::string& name : o.presets) {
    const testkit::Preset which = *testkit::preset_named(name);
    const bool keep = !o.keep.empty();
    std::error_code tmp_error;
    const fs::path tmp = keep ? fs::path() : fs::temp_directory_path(tmp_error);
    if (tmp_error) {
      fmt::print(stderr, "{}: no folder for temporary files: {}\n", name, tmp_error.message());
      return 1;
    }
    const fs::path dir =
        keep ? o.keep / name : tmp / fmt::format("vandrelume-accuracy-{}-{}-{}", ::getpid(), name, o.seed);
    const auto gen_start = std::chrono::steady_clock::now();
    auto scenario = testkit::generate(testkit::preset(which, o.seed), dir);
    const double gen_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - gen_start).count();
    if (!scenario) {
      fmt::print(stderr, "{}: {}\n", name, scenario.error());
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
      return 1;
    }
    fmt::print("== {}, seed {}: {} files from {} devices over {} s, {} threads (generated in {} s{})\n", name,
               o.seed, scenario->files.size(), scenario->devices.size(), base::shortest(scenario->event_seconds),
               thread_count(o), base::fixed(gen_seconds, 1),
               keep ? fmt::format(", kept in {}", base::path_text(dir)) : std::string());
    Speed speed;
    auto road = measured_road(scenario->project, thread_count(o), speed);
    if (!road) {
      fmt::print(stderr, "{}: {}\n", name, road.error());
      all_correct = false;
    } else {
      all_correct = report(*road, scenario->files, true, speed) && all_correct;
    }
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
  }
  return all_correct ? 0 : 1;
}
