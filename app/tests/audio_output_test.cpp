// The player on a real audio server: a PulseAudio server of the test's own with a null
// sink, whose monitor `parec` records while the player plays a known tone.
#include "app/audio_output.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/player.hpp"
#include "testkit/temp_dir.hpp"

extern char** environ;

// Leaks of the libraries, not ours, for the leak checker of the address-sanitizer
// build: libpulse keeps a few small allocations for the life of the process, and
// RtAudio 5.2 drops its stream handle when a connection to the server fails.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpulse.so\nleak:RtApiPulse::probeDeviceOpen\n";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// A child process with an argument vector, its output going to a file; stopped and
// reaped when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& out) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_.has_value(); }
  [[nodiscard]] bool running() {
    if (!pid_) return false;
    int status = 0;
    if (::waitpid(*pid_, &status, WNOHANG) == *pid_) {
      pid_.reset();
      return false;
    }
    return true;
  }
  void stop() {
    if (!pid_) return;
    ::kill(*pid_, SIGTERM);
    int status = 0;
    ::waitpid(*pid_, &status, 0);
    pid_.reset();
  }

 private:
  std::optional<pid_t> pid_;
};

// Polls `done` every 20 ms for at most `limit`: the server and the recorder start and
// fill at their own pace, and a loaded machine may be slow.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::size_t bytes_in(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::size_t>(n);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PulseAudio server private to one test: its own runtime and home folders, one null
// sink, an anonymous socket, no idle exit and no autospawn by the clients.
class PulseServer {
 public:
  explicit PulseServer(const fs::path& dir)
      : dir_(dir),
        socket_(dir / "native"),
        env_{{"XDG_RUNTIME_DIR", dir.string()},
             {"PULSE_RUNTIME_PATH", (dir / "pulse").string()},
             {"HOME", dir.string()},
             {"XDG_CONFIG_HOME", (dir / "config").string()},
             {"PULSE_SERVER", "unix:" + socket_.string()}} {
    fs::create_directories(dir / "pulse");
    fs::create_directories(dir / "config");
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                 "--use-pid-file=no", "--log-target=stderr", "--disable-shm=yes",
                                 "-L", "module-null-sink sink_name=vtest rate=48000 channels=2",
                                 "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string()},
        env_, dir / "server.log");
    if (!server_->started()) {
      why_ = "pulseaudio could not be started";
      return;
    }
    const bool up = wait_for([&] {
      if (!server_->running()) return true;
      Child info({"pactl", "info"}, env_, dir / "pactl.log");
      if (!info.started()) return false;
      wait_for([&] { return !info.running(); }, 5000ms);
      return read_text(dir / "pactl.log").find("Default Sink: vtest") != std::string::npos;
    }, 15000ms);
    if (!up || !server_->running()) why_ = "pulseaudio did not come up: " + read_text(dir / "server.log.err");
  }

  [[nodiscard]] const std::optional<std::string>& failure() const { return why_; }
  [[nodiscard]] const std::map<std::string, std::string>& env() const { return env_; }
  void stop() { server_->stop(); }

 private:
  fs::path dir_;
  fs::path socket_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> server_;
  std::optional<std::string> why_;
};

// The clients of this process (RtAudio's PulseAudio layer) find the test's server
// through these variables while the guard lives.
class EnvGuard {
 public:
  explicit EnvGuard(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

constexpr double kToneHz = 440.0;
constexpr std::int16_t kToneAmplitude = 16000;

std::shared_ptr<const vandrelume::AnalysisSet> tone(double seconds) {
  auto set = std::make_shared<vandrelume::AnalysisSet>();
  sync_core::Analysis a;
  const auto n = static_cast<std::size_t>(seconds * 8000.0);
  std::vector<std::int16_t> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = static_cast<std::int16_t>(
        std::lround(kToneAmplitude * std::sin(2.0 * std::numbers::pi * kToneHz * static_cast<double>(i) / 8000.0)));
  }
  a.samples = sync_core::analysis::Samples(samples);
  set->analyses.emplace_back(std::move(a));
  return set;
}

std::vector<float> read_f32(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

TEST(AudioOutput, PlaysTheMixThroughAPulseAudioServer) {
  testkit::TempDir dir("vandrelume-pulse");
  PulseServer server(dir.path());
  if (server.failure()) {
    if (in_ci()) FAIL() << *server.failure();
    GTEST_SKIP() << "no PulseAudio server could start here: " << *server.failure();
  }
  EnvGuard env(server.env());

  const fs::path recording = dir / "monitor.raw";
  Child recorder({"parec", "-d", "vtest.monitor", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                  "--latency-msec=20"},
                 server.env(), recording);
  ASSERT_TRUE(recorder.started());

  vandrelume::Player player;
  player.set_mix({vandrelume::MixTrack{{vandrelume::MixClip{0.0, 30.0, 0.0, 0}}, 1.0f}}, tone(30.0));
  testing::internal::CaptureStderr();
  const auto played = player.play();
  // Choosing the audio system explicitly keeps the others (JACK) from complaining.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(played) << played.error();
  {
    std::lock_guard lock(player.engine()->mutex);
    EXPECT_EQ(player.engine()->engine.rate, 48000u);  // the sink's rate, as the device reports it
  }
  // Three seconds of recording (48000 float samples each), the first of them maybe
  // silence from before the stream started.
  ASSERT_TRUE(wait_for([&] { return bytes_in(recording) >= 3 * 48000 * sizeof(float); }, 30000ms))
      << read_text(recording.string() + ".err");
  EXPECT_GT(player.position(), 0.0);
  player.pause();
  recorder.stop();

  const auto x = read_f32(recording);
  std::size_t first = 0;
  while (first < x.size() && std::abs(x[first]) < 0.05f) ++first;
  ASSERT_LT(first + 48000, x.size()) << "the tone never reached the sink";
  // Chunks of 100 ms of steady tone from 0.1 s after it began. A loaded machine may
  // let the stream run dry now and then, and the sink then fills in silence, so the
  // median chunk is what the tone sounded like.
  constexpr std::size_t kChunk = 4800;
  std::vector<double> crossings;
  std::vector<double> levels;
  for (std::size_t start = first + kChunk; start + kChunk <= x.size(); start += kChunk) {
    std::size_t up = 0;
    double energy = 0.0;
    for (std::size_t i = start; i < start + kChunk; ++i) {
      if (x[i - 1] < 0.0f && x[i] >= 0.0f) ++up;
      energy += static_cast<double>(x[i]) * x[i];
    }
    crossings.push_back(static_cast<double>(up));
    levels.push_back(std::sqrt(energy / kChunk));
  }
  ASSERT_GE(crossings.size(), 10u);
  const auto median = [](std::vector<double> v) {
    std::ranges::nth_element(v, v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
    return v[v.size() / 2];
  };
  // 44 upward zero crossings per 100 ms of 440 Hz; one either way for where a chunk cuts.
  const double per_chunk = median(crossings);
  EXPECT_NEAR(per_chunk, kToneHz / 10.0, 1.0);
  // One audible track plays at 0.6 of full scale: an RMS of 0.6 x amplitude / sqrt 2.
  const double rms = median(levels);
  const double expected = 0.6 * kToneAmplitude / 32768.0 / std::sqrt(2.0);
  RecordProperty("crossings_per_100ms", std::to_string(per_chunk));
  RecordProperty("rms", std::to_string(rms));
  // The resampler's passband ripple and PulseAudio's float path stay well inside 2 %.
  EXPECT_NEAR(rms, expected, 0.02 * expected);
}

TEST(AudioOutput, AServerThatGoesAwayIsReportedAtTheNextPlay) {
  testkit::TempDir dir("vandrelume-pulse");
  auto server = std::make_unique<PulseServer>(dir.path() / "one");
  if (server->failure()) {
    if (in_ci()) FAIL() << *server->failure();
    GTEST_SKIP() << "no PulseAudio server could start here: " << *server->failure();
  }
  EnvGuard env(server->env());
  vandrelume::Player player;
  player.set_mix({vandrelume::MixTrack{{vandrelume::MixClip{0.0, 60.0, 0.0, 0}}, 1.0f}}, tone(60.0));
  ASSERT_TRUE(player.play());
  ASSERT_TRUE(wait_for([&] { return player.position() > 0.2; }, 20000ms));

  testing::internal::CaptureStderr();
  server->stop();
  // Until the stream reports the loss, play has nothing to say; then it must.
  std::optional<std::string> message;
  wait_for([&] {
    auto p = player.play();
    if (!p) message = p.error();
    return message.has_value();
  }, 20000ms);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(message) << "a dead stream went unnoticed";
  RecordProperty("message", *message);
  // The stream's own error, although no new stream could open without a server.
  EXPECT_EQ(message->rfind("Audio output: ", 0), 0u) << *message;
  EXPECT_FALSE(player.has_stream());
  // Only our own line: the fallback to ALSA keeps alsa-lib quiet.
  EXPECT_EQ(printed.find("ALSA lib"), std::string::npos) << printed;
  EXPECT_NE(printed.find("vandrelume: audio output: "), std::string::npos) << printed;

  // A new server: the next play opens a stream on it and plays again.
  server = std::make_unique<PulseServer>(dir.path() / "two");
  ASSERT_FALSE(server->failure()) << *server->failure();
  EnvGuard env2(server->env());
  player.seek(0.0);
  const auto again = player.play();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(wait_for([&] { return player.position() > 0.2; }, 20000ms));
}

}  // namespace
