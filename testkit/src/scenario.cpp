#include "testkit/scenario.hpp"

#include "base/file.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "project/lib.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

extern char** environ;

namespace testkit {
namespace detail {

// A started tool: its process and the descriptor of its captured error output.
struct Child {
  pid_t pid = 0;
  int log_fd = -1;
  std::string tool;
};
// stdin_fd < 0 gives the tool /dev/null as input.
std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, int stdin_fd,
                                        const std::filesystem::path& stdout_to);
// Waits for the tool; fails with its error output unless it exited with status 0.
std::expected<void, std::string> finish(const Child& child);

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// The speech-like layer is rendered once at this rate, band-limited well below its
// Nyquist frequency, and every device interpolates it at its own sample times.
constexpr double kSpeechRate = 16000.0;
// Samples per rendering block; partial oscillators are re-seeded exactly at every
// block start, which bounds the error of their float recurrence.
constexpr std::size_t kBlock = 4096;
constexpr double kProjectFps = 25.0;

// splitmix64: tiny, fast and good enough for synthesis; same stream on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  int integer(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
  // Uniform in [-1, 1).
  float noise() { return static_cast<float>(next() >> 40) * 0x1.0p-23f - 1.0f; }

 private:
  std::uint64_t state_;
};

// One exponentially decaying sinusoid with a linear attack, a continuous function of
// event time, so every device can sample it exactly at its own instants:
//   s(t) = amp * ramp(t - t0) * exp(-(t - t0) * rate) * sin(2 pi freq (t - t0) + phase)
// for t0 <= t < t1, 0 elsewhere.
struct Partial {
  double t0 = 0.0;
  double t1 = 0.0;
  double freq = 0.0;
  double phase = 0.0;
  double amp = 0.0;
  double attack = 0.0;
  double rate = 0.0;
};

struct Source {
  std::vector<Partial> partials;  // sorted by t0
  double longest = 0.0;           // the greatest t1 - t0
  std::vector<float> speech;      // at kSpeechRate, sample 0 at event time speech_origin
  double speech_origin = 0.0;
};

void add_note(std::vector<Partial>& out, Rng& rng, double t0, double f0, int harmonics, double amp, double tau,
              double attack) {
  for (int h = 1; h <= harmonics; ++h) {
    const double f = f0 * h;
    if (f > 9000.0) break;
    const double a = h == 1 ? amp : amp * rng.uniform(0.15, 0.6) / (h - 0.5);
    const double tau_h = tau / std::sqrt(static_cast<double>(h));
    // Five time constants: the partial has fallen by 43 dB when it is cut.
    out.push_back({t0, t0 + attack + 5.0 * tau_h, f, rng.uniform(0.0, kTwoPi), a, attack, 1.0 / tau_h});
  }
}

// A two-pole resonator (constant 0 dB peak band-pass) or low-pass, direct form I.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  static Biquad band_pass(double f, double q, double fs) {
    const double w = kTwoPi * f / fs;
    const double alpha = std::sin(w) / (2.0 * q);
    const double a0 = 1.0 + alpha;
    return {alpha / a0, 0.0, -alpha / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha) / a0};
  }
  static Biquad low_pass(double f, double q, double fs) {
    const double w = kTwoPi * f / fs;
    const double alpha = std::sin(w) / (2.0 * q);
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    return {(1.0 - c) / 2.0 / a0, (1.0 - c) / a0, (1.0 - c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
  }
  double step(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// Speech-like bursts: syllables of 80 to 320 ms (glottal pulse trains or hiss shaped by
// two formants) in phrases of about 1 to 4 s, with pauses between phrases.
void render_speech(Source& src, Rng& rng, double begin, double end) {
  src.speech_origin = begin;
  const auto total = static_cast<std::size_t>((end - begin) * kSpeechRate) + 4;
  src.speech.assign(total, 0.0f);
  std::vector<double> syllable;
  double t = begin + rng.uniform(0.0, 1.0);
  while (t < end) {
    const double phrase_end = t + rng.uniform(0.8, 4.0);
    while (t < phrase_end && t < end) {
      const double len = rng.uniform(0.08, 0.32);
      const auto first = static_cast<std::size_t>(std::ceil((t - begin) * kSpeechRate));
      const auto count = std::min(static_cast<std::size_t>(len * kSpeechRate), total - std::min(total, first));
      const bool voiced = rng.uniform() < 0.75;
      Biquad f1 = Biquad::band_pass(rng.uniform(300.0, 900.0), 4.0, kSpeechRate);
      Biquad f2 = voiced ? Biquad::band_pass(rng.uniform(900.0, 2600.0), 6.0, kSpeechRate)
                         : Biquad::band_pass(rng.uniform(2500.0, 4500.0), 2.0, kSpeechRate);
      const double g1 = voiced ? 1.0 : 0.2;
      const double pitch0 = rng.uniform(90.0, 230.0);
      const double pitch1 = pitch0 * rng.uniform(0.85, 1.15);
      syllable.assign(count, 0.0);
      double phase = rng.uniform();
      double energy = 0.0;
      for (std::size_t k = 0; k < count; ++k) {
        const double u = static_cast<double>(k) / static_cast<double>(count);
        double e = 0.1 * rng.noise();
        if (voiced) {
          phase += (pitch0 + (pitch1 - pitch0) * u) / kSpeechRate;
          if (phase >= 1.0) {
            phase -= 1.0;
            e += 1.0;
          }
        } else {
          e *= 10.0;
        }
        const double v = g1 * f1.step(e) + f2.step(e);
        syllable[k] = v;
        energy += v * v;
      }
      const double rms = std::sqrt(energy / std::max<double>(1.0, static_cast<double>(count)));
      const double scale = rms > 0.0 ? rng.uniform(0.05, 0.15) / rms : 0.0;
      for (std::size_t k = 0; k < count; ++k) {
        const double env = std::sin(std::numbers::pi * static_cast<double>(k) / static_cast<double>(count));
        src.speech[first + k] += static_cast<float>(syllable[k] * scale * env);
      }
      t += len + rng.uniform(0.03, 0.25);
    }
    t += rng.uniform(0.4, 3.0);
  }
  // Keeps the layer far below the 8 kHz Nyquist limit, so cubic interpolation at the
  // devices' rates adds no audible error. The filter's delay is the same for everyone.
  Biquad lp1 = Biquad::low_pass(5000.0, 0.7071, kSpeechRate);
  for (float& v : src.speech) v = static_cast<float>(lp1.step(v));
}

// The event's sound over [begin, end): two voices of plucked notes, clicks with a low
// thump at irregular intervals, and speech-like phrases; nothing repeats.
Source make_source(std::uint64_t seed, double begin, double end) {
  Source src;
  Rng rng(seed);
  // Melody: 220 to 880 Hz, short notes.
  for (double t = begin + rng.uniform(0.0, 0.3); t < end;) {
    const double f0 = 220.0 * std::exp2(rng.integer(0, 24) / 12.0);
    add_note(src.partials, rng, t, f0, 3, rng.uniform(0.05, 0.18), rng.uniform(0.06, 0.35), rng.uniform(0.002, 0.008));
    t += rng.uniform(0.12, 0.6);
    if (rng.uniform() < 0.08) t += rng.uniform(0.8, 2.5);
  }
  // Bass: 55 to 220 Hz, longer notes; its fundamental lies partly below what a sync
  // engine listens to, its harmonics do not.
  for (double t = begin + rng.uniform(0.0, 0.5); t < end;) {
    const double f0 = 55.0 * std::exp2(rng.integer(0, 24) / 12.0);
    add_note(src.partials, rng, t, f0, 4, rng.uniform(0.08, 0.2), rng.uniform(0.15, 0.7), rng.uniform(0.003, 0.01));
    t += rng.uniform(0.3, 1.2);
    if (rng.uniform() < 0.1) t += rng.uniform(1.0, 3.0);
  }
  // Clicks: a few fast-decaying high partials over a low thump.
  for (double t = begin + rng.uniform(0.0, 1.0); t < end; t += rng.uniform(0.25, 2.0)) {
    for (int k = 0; k < 3; ++k) {
      const double tau = rng.uniform(0.0015, 0.005);
      src.partials.push_back({t, t + 0.0003 + 6.0 * tau, rng.uniform(1500.0, 6000.0), rng.uniform(0.0, kTwoPi),
                              rng.uniform(0.1, 0.25), 0.0003, 1.0 / tau});
    }
    const double tau = rng.uniform(0.03, 0.06);
    src.partials.push_back(
        {t, t + 0.001 + 5.0 * tau, rng.uniform(60.0, 130.0), rng.uniform(0.0, kTwoPi), 0.25, 0.001, 1.0 / tau});
  }
  std::stable_sort(src.partials.begin(), src.partials.end(),
                   [](const Partial& a, const Partial& b) { return base::TotalLess{}(a.t0, b.t0); });
  for (const Partial& p : src.partials) src.longest = std::max(src.longest, p.t1 - p.t0);
  render_speech(src, rng, begin, end);
  return src;
}

// Adds samples [ka, kb) of partial p to out; sample k lies at event time
// t_first + (k - ka) * dt.
void add_partial(float* out, std::size_t ka, std::size_t kb, const Partial& p, double t_first, double dt) {
  const double w = kTwoPi * p.freq;
  std::size_t k = ka;
  double tau = t_first - p.t0;
  // The attack ramp, evaluated directly: at most a few hundred samples per note.
  for (; k < kb && tau < p.attack; ++k, tau = t_first + static_cast<double>(k - ka) * dt - p.t0) {
    out[k] += static_cast<float>(p.amp * (tau / p.attack) * std::exp(-tau * p.rate) * std::sin(w * tau + p.phase));
  }
  if (k >= kb) return;
  // The rest by a rotating, shrinking phasor; four lanes a step apart so the loop
  // vectorises.
  const double mag = p.amp * std::exp(-tau * p.rate);
  const double arg = w * tau + p.phase;
  const double step_mag = std::exp(-dt * p.rate);
  float zr[4];
  float zi[4];
  for (int j = 0; j < 4; ++j) {
    const double m = mag * std::pow(step_mag, j);
    const double a = arg + w * dt * j;
    zr[j] = static_cast<float>(m * std::cos(a));
    zi[j] = static_cast<float>(m * std::sin(a));
  }
  const auto rr = static_cast<float>(std::pow(step_mag, 4) * std::cos(4.0 * w * dt));
  const auto ri = static_cast<float>(std::pow(step_mag, 4) * std::sin(4.0 * w * dt));
  for (; k + 4 <= kb; k += 4) {
    for (int j = 0; j < 4; ++j) out[k + static_cast<std::size_t>(j)] += zi[j];
    for (int j = 0; j < 4; ++j) {
      const float nr = zr[j] * rr - zi[j] * ri;
      const float ni = zr[j] * ri + zi[j] * rr;
      zr[j] = nr;
      zi[j] = ni;
    }
  }
  for (int j = 0; k < kb; ++k, ++j) out[k] += zi[j];
}

enum class Container { wav24, flac, mp3, m4a, mp4_video, mov_pcm_video, mov_aac_video, adts, mkv_aac, ogg_vorbis, ogg_opus, mxf_pcm_video };

bool has_picture(Container c) {
  return c == Container::mp4_video || c == Container::mov_pcm_video || c == Container::mov_aac_video ||
         c == Container::mxf_pcm_video;
}

// How a device colours the sound: level, microphone and distance (one-pole high- and
// low-pass, one early reflection), its own noise floor and mains hum.
struct Colour {
  double gain = 0.5;
  double hp_hz = 80.0;
  double lp_hz = 10000.0;
  double echo_s = 0.01;
  double echo_gain = 0.2;
  double noise_rms = 0.001;
  double hum = 0.0;
};

struct FilePlan {
  const Source* source = nullptr;
  double start = 0.0;  // event time of sample 0
  double drift_ppm = 0.0;
  unsigned rate = 48000;
  unsigned channels = 1;
  std::size_t frames = 0;
  Colour colour;
  std::uint64_t noise_seed = 0;
  Container container = Container::wav24;
  unsigned mp3_kbps = 192;
  // Frames [silent_from, silent_to) are digital silence: every sample 0.
  std::size_t silent_from = 0;
  std::size_t silent_to = 0;
  std::uint32_t video_colour = 0x404040;
  fs::path path;
};

// Zeroes the block's frames that lie in the plan's stretch of digital silence; the
// block holds frames [n0, n0 + count).
void silence(const FilePlan& plan, std::size_t n0, std::size_t count, std::vector<float>& out) {
  const std::size_t from = std::max(plan.silent_from, n0);
  const std::size_t to = std::min(plan.silent_to, n0 + count);
  if (from >= to) return;
  std::fill(out.begin() + static_cast<std::ptrdiff_t>((from - n0) * plan.channels),
            out.begin() + static_cast<std::ptrdiff_t>((to - n0) * plan.channels), 0.0f);
}

// Renders the file's interleaved samples block by block and hands each block to sink.
template <class Sink>
void render(const FilePlan& plan, Sink&& sink) {
  const Source& src = *plan.source;
  const double fs_nominal = plan.rate;
  // The device clock runs fast by drift: it takes rate * (1 + drift) samples per
  // second of event time.
  const double dt = 1.0 / (fs_nominal * (1.0 + plan.drift_ppm * 1e-6));
  const Colour& c = plan.colour;
  const double rc_hp = 1.0 / (kTwoPi * c.hp_hz);
  const double rc_lp = 1.0 / (kTwoPi * c.lp_hz);
  const double t_s = 1.0 / fs_nominal;
  const auto a_hp = static_cast<float>(rc_hp / (rc_hp + t_s));
  const auto a_lp = static_cast<float>(t_s / (rc_lp + t_s));
  const auto gain = static_cast<float>(c.gain);
  const auto echo_gain = static_cast<float>(c.echo_gain);
  // Uniform noise of width 2 has variance 1/3.
  const auto noise_amp = static_cast<float>(c.noise_rms * std::sqrt(3.0));
  std::vector<float> echo(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(c.echo_s * fs_nominal))), 0.0f);
  std::size_t echo_at = 0;
  float hp_x1 = 0.0f;
  float hp_y1 = 0.0f;
  float lp_y1 = 0.0f;
  // Mains hum at 50 Hz of the device's own clock, by a phasor re-seeded every block.
  const double hum_w = kTwoPi * 50.0 / fs_nominal;
  const double hum_cos = std::cos(hum_w);
  const double hum_sin = std::sin(hum_w);
  Rng noise(plan.noise_seed);

  std::vector<float> mono(kBlock);
  std::vector<float> out(kBlock * plan.channels);
  const std::vector<Partial>& partials = src.partials;
  std::size_t lo = 0;
  const double sx0 = (plan.start - src.speech_origin) * kSpeechRate;
  const double sdx = dt * kSpeechRate;
  const float* speech = src.speech.data();
  const auto speech_size = static_cast<std::int64_t>(src.speech.size());

  for (std::size_t n0 = 0; n0 < plan.frames; n0 += kBlock) {
    const std::size_t count = std::min(kBlock, plan.frames - n0);
    std::fill(mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(count), 0.0f);
    const double tb = plan.start + static_cast<double>(n0) * dt;
    const double te = plan.start + static_cast<double>(n0 + count - 1) * dt;
    while (lo < partials.size() && partials[lo].t0 < tb - src.longest) ++lo;
    for (std::size_t j = lo; j < partials.size() && partials[j].t0 <= te; ++j) {
      const Partial& p = partials[j];
      if (p.t1 < tb) continue;
      const double first = std::ceil((p.t0 - plan.start) / dt) - static_cast<double>(n0);
      const double last = std::floor((p.t1 - plan.start) / dt) - static_cast<double>(n0);
      const auto ka = static_cast<std::size_t>(std::max(0.0, first));
      const auto kb = static_cast<std::size_t>(std::clamp(last + 1.0, 0.0, static_cast<double>(count)));
      if (ka >= kb) continue;
      add_partial(mono.data(), ka, kb, p, plan.start + static_cast<double>(n0 + ka) * dt, dt);
    }
    for (std::size_t k = 0; k < count; ++k) {
      const double x = sx0 + static_cast<double>(n0 + k) * sdx;
      const double fl = std::floor(x);
      const auto i = static_cast<std::int64_t>(fl);
      if (i < 1 || i + 2 >= speech_size) continue;
      const auto f = static_cast<float>(x - fl);
      const float p0 = speech[i - 1];
      const float p1 = speech[i];
      const float p2 = speech[i + 1];
      const float p3 = speech[i + 2];
      // Catmull-Rom: symmetric, so it adds no delay.
      mono[k] += p1 + 0.5f * f *
                          (p2 - p0 + f * (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3 + f * (3.0f * (p1 - p2) + p3 - p0)));
    }
    const double hum_phase = std::fmod(hum_w * static_cast<double>(n0), kTwoPi);
    double hum_re = std::cos(hum_phase);
    double hum_im = std::sin(hum_phase);
    for (std::size_t k = 0; k < count; ++k) {
      const float x = mono[k] * gain;
      hp_y1 = a_hp * (hp_y1 + x - hp_x1);
      hp_x1 = x;
      lp_y1 += a_lp * (hp_y1 - lp_y1);
      const float delayed = echo[echo_at];
      echo[echo_at] = lp_y1;
      echo_at = echo_at + 1 == echo.size() ? 0 : echo_at + 1;
      float y = lp_y1 + echo_gain * delayed;
      if (c.hum > 0.0) {
        y += static_cast<float>(c.hum * hum_im);
        const double re = hum_re * hum_cos - hum_im * hum_sin;
        hum_im = hum_re * hum_sin + hum_im * hum_cos;
        hum_re = re;
      }
      if (plan.channels == 1) {
        out[k] = y + noise_amp * noise.noise();
      } else {
        // The second channel: the same sound a little quieter, its own noise.
        out[2 * k] = y + noise_amp * noise.noise();
        out[2 * k + 1] = 0.8f * y + noise_amp * noise.noise();
      }
    }
    silence(plan, n0, count, out);
    sink(out.data(), count);
  }
}

void put_u16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put_u32(std::string& s, std::uint32_t v) {
  put_u16(s, v & 0xffff);
  put_u16(s, v >> 16);
}

std::expected<std::string, std::string> wav24(const FilePlan& plan) {
  const std::uint64_t data = static_cast<std::uint64_t>(plan.frames) * plan.channels * 3;
  // RIFF sizes are 32-bit; longer files would need RF64.
  if (data + 36 > 0xffffffffULL) return std::unexpected(fmt::format("{}: too long for WAVE", base::path_text(plan.path)));
  std::string s;
  s.reserve(44 + data);
  s += "RIFF";
  put_u32(s, static_cast<std::uint32_t>(36 + data));
  s += "WAVEfmt ";
  put_u32(s, 16);
  put_u16(s, 1);  // integer PCM
  put_u16(s, plan.channels);
  put_u32(s, plan.rate);
  put_u32(s, plan.rate * plan.channels * 3);
  put_u16(s, plan.channels * 3);
  put_u16(s, 24);
  s += "data";
  put_u32(s, static_cast<std::uint32_t>(data));
  std::string block;
  render(plan, [&](const float* v, std::size_t frames) {
    const std::size_t n = frames * plan.channels;
    block.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      // Round half away from zero on the clamped value; the clamp keeps it in 24 bits.
      const double x = std::clamp(static_cast<double>(v[i]), -1.0, 1.0) * 8388607.0;
      const auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(x + (x < 0.0 ? -0.5 : 0.5)));
      block[3 * i] = static_cast<char>(u & 0xff);
      block[3 * i + 1] = static_cast<char>((u >> 8) & 0xff);
      block[3 * i + 2] = static_cast<char>((u >> 16) & 0xff);
    }
    s.append(block);
  });
  return s;
}

std::vector<std::string> encoder_args(const FilePlan& plan) {
  std::vector<std::string> a = {"ffmpeg",   "-nostdin", "-hide_banner",       "-loglevel",
                                "error",    "-y",       "-f",                 "f32le",
                                "-ar",      fmt::format("{}", plan.rate), "-ac", fmt::format("{}", plan.channels),
                                // With a second input, a short input queue makes
                                // the encoder wait on the socket several times over.
                                "-thread_queue_size", "4096", "-i", "pipe:0"};
  if (has_picture(plan.container)) {
    // A tiny grey picture at the project's frame rate, at least as long as the sound.
    const double seconds = std::ceil(static_cast<double>(plan.frames) / plan.rate * kProjectFps) / kProjectFps;
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       fmt::format("color=c=0x{:06x}:s=64x36:r=25:d={}", plan.video_colour, base::shortest(seconds))});
    if (plan.container == Container::mxf_pcm_video) {
      // MXF OP1a wants its one picture stream first, in a codec it maps: MPEG-2.
      a.insert(a.end(), {"-map", "1:v", "-map", "0:a", "-c:v", "mpeg2video", "-b:v", "100k", "-threads", "1"});
    } else {
      a.insert(a.end(), {"-map", "0:a", "-map", "1:v", "-c:v", "libx264", "-preset", "ultrafast", "-threads", "1",
                         "-pix_fmt", "yuv420p"});
    }
  }
  switch (plan.container) {
    // The encoders' fastest settings: generation time is spent mostly in them.
    case Container::flac: a.insert(a.end(), {"-c:a", "flac", "-sample_fmt", "s16", "-compression_level", "0"}); break;
    case Container::mp3:
      a.insert(a.end(), {"-c:a", "libmp3lame", "-b:a", fmt::format("{}k", plan.mp3_kbps), "-compression_level", "7"});
      break;
    case Container::m4a:
    case Container::mp4_video:
    case Container::mov_aac_video:
    case Container::adts:
    case Container::mkv_aac: a.insert(a.end(), {"-c:a", "aac", "-aac_coder", "fast", "-b:a", "160k"}); break;
    case Container::mov_pcm_video:
    case Container::mxf_pcm_video: a.insert(a.end(), {"-c:a", "pcm_s16le"}); break;
    case Container::ogg_vorbis: a.insert(a.end(), {"-c:a", "libvorbis", "-q:a", "4"}); break;
    case Container::ogg_opus: a.insert(a.end(), {"-c:a", "libopus", "-b:a", "64k"}); break;
    case Container::wav24: break;
  }
  // No dates or tool versions in the files, so a seed always gives the same bytes.
  a.insert(a.end(), {"-fflags", "+bitexact", "-flags", "+bitexact", "-map_metadata", "-1", plan.path.string()});
  return a;
}

std::expected<void, std::string> produce(const FilePlan& plan) {
  if (plan.container == Container::wav24) {
    auto bytes = wav24(plan);
    if (!bytes) return std::unexpected(bytes.error());
    return base::write_file_atomic(plan.path, *bytes);
  }
  // The samples stream to the encoder while they are rendered. A socket rather than a
  // pipe, so that an encoder that dies makes send fail instead of raising SIGPIPE.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return std::unexpected(fmt::format("socket: {}", base::os_error_text(errno)));
  auto child = detail::spawn(encoder_args(plan), sv[1], {});
  ::close(sv[1]);
  if (!child) {
    ::close(sv[0]);
    return std::unexpected(fmt::format("{}: {}", base::path_text(plan.path), child.error()));
  }
  int send_error = 0;
  render(plan, [&](const float* v, std::size_t frames) {
    if (send_error != 0) return;
    // f32le: this is a little-endian host.
    const char* at = reinterpret_cast<const char*>(v);
    std::size_t left = frames * plan.channels * sizeof(float);
    while (left > 0) {
      const ssize_t n = ::send(sv[0], at, left, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        send_error = errno;
        return;
      }
      at += n;
      left -= static_cast<std::size_t>(n);
    }
  });
  ::close(sv[0]);
  auto done = detail::finish(*child);
  if (!done) return std::unexpected(fmt::format("{}: {}", base::path_text(plan.path), done.error()));
  if (send_error != 0)
    return std::unexpected(fmt::format("{}: feeding the encoder: {}", base::path_text(plan.path), base::os_error_text(send_error)));
  return {};
}

json rational(double value) {
  json j;
  j["OTIO_SCHEMA"] = "RationalTime.1";
  j["rate"] = kProjectFps;
  j["value"] = value;
  return j;
}

json time_range(double start_frames, double duration_frames) {
  json j;
  j["OTIO_SCHEMA"] = "TimeRange.1";
  j["duration"] = rational(duration_frames);
  j["start_time"] = rational(start_frames);
  return j;
}

json item_common(const char* schema, const std::string& name, json source_range) {
  json j;
  j["OTIO_SCHEMA"] = schema;
  j["metadata"] = json::object();
  j["name"] = name;
  j["source_range"] = std::move(source_range);
  j["effects"] = json::array();
  j["markers"] = json::array();
  j["enabled"] = true;
  return j;
}

struct PlacedFile {
  std::size_t file = 0;  // index into the files
  double gap_frames = 0;
  double in_frames = 0;
  double duration_frames = 0;
};

// One track's children: a gap before every clip, then the clip. Audio tracks use the
// current clip schema (a map of media references), video tracks the older single
// reference, so both forms a reader meets are present.
json track_json(const std::string& name, bool video, const std::vector<PlacedFile>& placed,
                const std::vector<FileTruth>& files) {
  json track = item_common("Track.1", name, nullptr);
  json children = json::array();
  for (const PlacedFile& pf : placed) {
    children.push_back(item_common("Gap.1", "", time_range(0.0, pf.gap_frames)));
    const FileTruth& f = files[pf.file];
    const std::string file_name = base::file_name_text(f.path);
    json ref;
    ref["OTIO_SCHEMA"] = "ExternalReference.1";
    ref["metadata"] = json::object();
    ref["name"] = file_name;
    ref["available_range"] = time_range(0.0, f.duration * kProjectFps);
    ref["available_image_bounds"] = nullptr;
    ref["target_url"] = project::path_to_url(f.path);
    json clip = item_common(video ? "Clip.1" : "Clip.2", file_name, time_range(pf.in_frames, pf.duration_frames));
    if (video) {
      clip["media_reference"] = std::move(ref);
    } else {
      clip["media_references"] = json::object({{"DEFAULT_MEDIA", std::move(ref)}});
      clip["active_media_reference_key"] = "DEFAULT_MEDIA";
    }
    children.push_back(std::move(clip));
  }
  track["children"] = std::move(children);
  track["kind"] = video ? "Video" : "Audio";
  return track;
}

struct DeviceRole {
  std::string name;
  std::string role;
  Container container;
  unsigned rate;
  unsigned channels;
};

std::string extension(Container c) {
  switch (c) {
    case Container::wav24: return ".wav";
    case Container::flac: return ".flac";
    case Container::mp3: return ".mp3";
    case Container::m4a: return ".m4a";
    case Container::mp4_video: return ".mp4";
    case Container::mov_pcm_video:
    case Container::mov_aac_video: return ".mov";
    case Container::adts: return ".aac";
    case Container::mkv_aac: return ".mkv";
    case Container::ogg_vorbis: return ".ogg";
    case Container::ogg_opus: return ".opus";
    case Container::mxf_pcm_video: return ".mxf";
  }
  return {};
}

// The date and time that a device writes into a file name for a recording started at
// event time t: the event began at `base_clock` seconds after midnight of 2026-12-16.
std::string clock_name(int base_clock, double t) {
  const int s = base_clock + static_cast<int>(std::floor(t));
  return fmt::format("20261216_{:02}{:02}{:02}", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

double FileTruth::event_time(double t) const { return position + t / (1.0 + drift_ppm * 1e-6); }
double FileTruth::file_time(double t) const { return (t - position) * (1.0 + drift_ppm * 1e-6); }

namespace {

struct PresetName {
  std::string_view name;
  Preset preset;
};

constexpr PresetName kPresetNames[] = {
    {"small", Preset::small},       {"10min", Preset::ten_minutes},   {"60min", Preset::sixty_minutes},
    {"few-long", Preset::few_long}, {"many-clips", Preset::many_clips}, {"day", Preset::day},
    {"day96", Preset::day96},       {"concert", Preset::concert},     {"10h", Preset::ten_hours},
    {"one-wav", Preset::one_wav},   {"one-flac", Preset::one_flac},   {"one-mp4", Preset::one_mp4},
    {"one-mov", Preset::one_mov},   {"one-mp3", Preset::one_mp3},     {"one-adts", Preset::one_adts},
    {"one-mkv", Preset::one_mkv},   {"one-ogg", Preset::one_ogg},     {"one-opus", Preset::one_opus},
    {"one-mxf", Preset::one_mxf},
    {"mp3-25min", Preset::mp3_25min},
    {"mp3-25min-quiet", Preset::mp3_25min_quiet},
    {"adts-25min", Preset::adts_25min},
    {"adts-25min-quiet", Preset::adts_25min_quiet},
};

ScenarioOptions shaped(std::uint64_t seed, Shape shape, int devices, double event_seconds) {
  ScenarioOptions s;
  s.seed = seed;
  s.shape = shape;
  s.devices = devices;
  s.event_seconds = event_seconds;
  return s;
}

// An hour of one file: long enough that a decoder's pieces and seeks all matter.
ScenarioOptions single(std::uint64_t seed, SingleForm form) {
  ScenarioOptions s = shaped(seed, Shape::single, 1, 3'600.0);
  s.single = form;
  return s;
}

}  // namespace

ScenarioOptions preset(Preset which, std::uint64_t seed) {
  ScenarioOptions s;
  s.seed = seed;
  switch (which) {
    case Preset::small: s.event_seconds = 210.0; break;
    case Preset::ten_minutes: s.event_seconds = 600.0; break;
    case Preset::sixty_minutes: s.event_seconds = 3600.0; break;
    case Preset::few_long: return shaped(seed, Shape::few_long, 3, 2160.0);
    case Preset::many_clips: return shaped(seed, Shape::many_clips, 4, 1500.0);
    // The lossless recorder, the AAC camera and the MP3 phone of few-long, each
    // recording 2.5 to 4 hours.
    case Preset::day: return shaped(seed, Shape::few_long, 3, 13'500.0);
    case Preset::day96:
      s = preset(Preset::day, seed);
      s.mp3_kbps = 96;
      break;
    case Preset::concert: return shaped(seed, Shape::concert, 7, 605.0);
    case Preset::ten_hours:
      // A recorder of 4.3 h, a camera of about 4.1 h and the phone's 2 hours.
      s = shaped(seed, Shape::few_long, 3, 15'480.0);
      s.phone_seconds = 7'200.0;
      s.mp3_kbps = 96;
      break;
    case Preset::one_wav: return single(seed, SingleForm::wave);
    case Preset::one_flac: return single(seed, SingleForm::flac);
    case Preset::one_mp4: return single(seed, SingleForm::aac_mp4);
    case Preset::one_mov: return single(seed, SingleForm::aac_mov);
    case Preset::one_mp3: {
      s = single(seed, SingleForm::mp3);
      s.mp3_kbps = 96;
      break;
    }
    case Preset::one_adts: return single(seed, SingleForm::adts);
    case Preset::one_mkv: return single(seed, SingleForm::aac_mkv);
    case Preset::one_ogg: return single(seed, SingleForm::vorbis_ogg);
    case Preset::one_opus: return single(seed, SingleForm::opus_ogg);
    case Preset::one_mxf: return single(seed, SingleForm::pcm_mxf);
    case Preset::mp3_25min:
    case Preset::mp3_25min_quiet:
    case Preset::adts_25min:
    case Preset::adts_25min_quiet: {
      const bool mp3 = which == Preset::mp3_25min || which == Preset::mp3_25min_quiet;
      s = single(seed, mp3 ? SingleForm::mp3 : SingleForm::adts);
      s.event_seconds = 1'500.0;
      s.mp3_kbps = 96;
      if (which == Preset::mp3_25min_quiet || which == Preset::adts_25min_quiet) s.silence_seconds = 75.0;
      break;
    }
  }
  return s;
}

std::optional<Preset> preset_named(std::string_view name) {
  for (const auto& [n, p] : kPresetNames)
    if (n == name) return p;
  return std::nullopt;
}

std::vector<std::string_view> preset_names() {
  std::vector<std::string_view> out;
  for (const auto& named : kPresetNames) out.push_back(named.name);
  return out;
}

namespace {

// The devices of each shape, in track order. The first never drifts: event time is
// its own time.
// The one device of a single file, in the form asked for.
DeviceRole single_role(SingleForm form) {
  switch (form) {
    case SingleForm::wave: return {"Recorder", "WAVE 24-bit 48 kHz", Container::wav24, 48000, 1};
    case SingleForm::flac: return {"Recorder", "FLAC 48 kHz", Container::flac, 48000, 1};
    case SingleForm::aac_mp4: return {"Camera", "AAC in MP4 with video", Container::mp4_video, 48000, 1};
    case SingleForm::aac_mov: return {"Camera", "AAC in QuickTime with video", Container::mov_aac_video, 48000, 1};
    case SingleForm::mp3: return {"Phone", "MP3 44.1 kHz", Container::mp3, 44100, 1};
    case SingleForm::adts: return {"Recorder", "AAC in ADTS", Container::adts, 48000, 1};
    case SingleForm::aac_mkv: return {"Recorder", "AAC in Matroska", Container::mkv_aac, 48000, 1};
    case SingleForm::vorbis_ogg: return {"Recorder", "Vorbis in Ogg", Container::ogg_vorbis, 48000, 1};
    case SingleForm::opus_ogg: return {"Recorder", "Opus in Ogg", Container::ogg_opus, 48000, 1};
    case SingleForm::pcm_mxf: return {"Camera", "PCM in MXF with video", Container::mxf_pcm_video, 48000, 1};
  }
  return {"Recorder", "WAVE 24-bit 48 kHz", Container::wav24, 48000, 1};
}

std::vector<DeviceRole> roles_of(const ScenarioOptions& options) {
  switch (options.shape) {
    case Shape::few_long:
      return {
          {"Recorder", "FLAC 48 kHz, the whole event, no drift", Container::flac, 48000, 1},
          {"Camera", "AAC in MP4 with video, most of the event", Container::mp4_video, 48000, 1},
          {"Phone", "MP3 44.1 kHz, most of the event, strong drift", Container::mp3, 44100, 1},
      };
    case Shape::many_clips:
      return {
          {"Camera A", "AAC in MP4 with video, takes of 1.5 to 3 min", Container::mp4_video, 48000, 1},
          {"Action cam", "AAC in MP4 with video, stereo, takes of 1.5 to 4 min", Container::mp4_video, 48000, 2},
          {"Camera B", "PCM in QuickTime with video, stereo, hum, clips of 20 s to 2 min", Container::mov_pcm_video,
           48000, 2},
          {"Phone", "AAC in M4A 44.1 kHz, voice memos of 30 s to 4 min, strong drift", Container::m4a, 44100, 1},
      };
    case Shape::concert:
      return {
          {"Desk", "WAVE 24-bit 48 kHz from the desk, the whole set, no drift", Container::wav24, 48000, 1},
          {"Camera A", "AAC in MP4 with video, 60 to 95 % of the set", Container::mp4_video, 48000, 1},
          {"Camera B", "PCM in QuickTime with video, stereo, hum, 40 to 70 %", Container::mov_pcm_video, 48000, 2},
          {"Room", "FLAC 48 kHz, 50 to 80 %", Container::flac, 48000, 1},
          {"Action cam", "AAC in MP4 with video, stereo, 20 to 40 %", Container::mp4_video, 48000, 2},
          {"Phone", "MP3 44.1 kHz, 30 to 60 %, strong drift", Container::mp3, 44100, 1},
          {"Phone 2", "AAC in M4A 44.1 kHz, 20 to 30 %", Container::m4a, 44100, 1},
      };
    case Shape::single: return {single_role(options.single)};
    case Shape::event:
      break;
  }
  return {
      {"Room recorder", "WAVE 24-bit 48 kHz, the whole event, no drift", Container::wav24, 48000, 1},
      {"Camera A", "AAC in MP4 with video, stopped and restarted, dated names", Container::mp4_video, 48000, 1},
      {"Dated recorder", "FLAC 96 kHz, dated names, second file after everyone stopped", Container::flac, 96000, 1},
      {"Next room", "AAC in M4A 44.1 kHz, unrelated sound", Container::m4a, 44100, 1},
      {"Camera B", "PCM in QuickTime with video, stereo, hum", Container::mov_pcm_video, 48000, 2},
      {"Phone", "MP3 44.1 kHz, strong drift", Container::mp3, 44100, 1},
  };
}

struct DeviceRange {
  int least;
  int most;
};

DeviceRange devices_of(Shape shape) {
  switch (shape) {
    case Shape::few_long: return {2, 3};
    case Shape::many_clips: return {3, 4};
    case Shape::concert: return {7, 7};
    case Shape::single: return {1, 1};
    case Shape::event: break;
  }
  return {4, 6};
}

struct Span {
  double start = 0.0;
  double end = 0.0;
};

// The span among `spans` that holds event time t and goes on longest after it; when
// none holds it, the first to start after it.
const Span* holding(const std::vector<Span>& spans, double t) {
  const Span* best = nullptr;
  for (const Span& s : spans)
    if (s.start <= t && t < s.end && (!best || s.end > best->end)) best = &s;
  if (best) return best;
  for (const Span& s : spans)
    if (s.start > t && (!best || s.start < best->start)) best = &s;
  return best;
}

}  // namespace

std::expected<Scenario, std::string> generate(const ScenarioOptions& options, const fs::path& dir) {
  const DeviceRange range = devices_of(options.shape);
  if (options.devices < range.least || options.devices > range.most)
    return std::unexpected(
        fmt::format("devices must be {} to {}, not {}", range.least, range.most, options.devices));
  // The layouts below need room for a 20 s match on every piece of every device.
  if (!(options.event_seconds >= 150.0 && options.event_seconds <= 5.0 * 3600.0))
    return std::unexpected(fmt::format("event_seconds must be 150 to 18000, not {}", base::shortest(options.event_seconds)));
  if (!(options.phone_seconds >= 0.0 && options.phone_seconds <= options.event_seconds - 30.0))
    return std::unexpected(fmt::format("phone_seconds must be 0 to the event less 30 s, not {}",
                                       base::shortest(options.phone_seconds)));
  if (!(options.silence_seconds >= 0.0 && options.silence_seconds <= 0.5 * options.event_seconds))
    return std::unexpected(fmt::format("silence_seconds must be 0 to half the event, not {}",
                                       base::shortest(options.silence_seconds)));
  if (options.mp3_kbps < 32 || options.mp3_kbps > 320)
    return std::unexpected(fmt::format("mp3_kbps must be 32 to 320, not {}", options.mp3_kbps));
  if (!(options.max_drift_ppm >= 0.0 && options.max_drift_ppm <= 1000.0))
    return std::unexpected(fmt::format("max_drift_ppm must be 0 to 1000, not {}", base::shortest(options.max_drift_ppm)));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", base::path_text(dir), ec.message()));
  const fs::path root = fs::absolute(dir, ec).lexically_normal();
  if (ec) return std::unexpected(fmt::format("{}: {}", base::path_text(dir), ec.message()));

  const double e = options.event_seconds;
  // Everyone but the dated recorder stops by r; the tail after it belongs to that
  // recorder's second file alone, so only its file-name timestamp can place it.
  const double tail = std::clamp(0.1 * e, 30.0, 240.0);
  const double r = e - tail;
  Rng rng(options.seed);
  const int base_clock = 14 * 3600 + rng.integer(0, 1800);
  auto drift = [&] { return rng.uniform(-options.max_drift_ppm, options.max_drift_ppm); };

  const std::vector<DeviceRole> roles = roles_of(options);

  const Source event = make_source(options.seed ^ 0x6576656e74ULL, -1.0, e + 1.0);
  std::vector<Source> unrelated;
  unrelated.reserve(1);

  Scenario out;
  out.event_seconds = e;
  std::vector<FilePlan> plans;
  std::vector<FileTruth>& files = out.files;
  auto add_file = [&](std::size_t device, const Source& src, double start, double end, const std::string& stem,
                      const Colour& colour, Expect expect, std::string why) {
    const DeviceRole& role = roles[device];
    FilePlan p;
    p.source = &src;
    p.start = start;
    p.drift_ppm = out.devices[device].drift_ppm;
    p.rate = role.rate;
    p.channels = role.channels;
    p.frames = static_cast<std::size_t>(std::lround((end - start) * role.rate * (1.0 + p.drift_ppm * 1e-6)));
    p.colour = colour;
    p.noise_seed = options.seed * 0x100000001b3ULL + plans.size() + 1;
    p.container = role.container;
    p.mp3_kbps = options.mp3_kbps;
    p.video_colour = 0x202020u + 0x181818u * static_cast<std::uint32_t>(device);
    p.path = root / (stem + extension(role.container));
    FileTruth f;
    f.path = p.path;
    f.position = expect == Expect::unplaced ? std::numeric_limits<double>::quiet_NaN() : start;
    f.drift_ppm = p.drift_ppm;
    f.device = device;
    f.expect = expect;
    f.expect_placed = expect != Expect::unplaced;
    f.why_not = std::move(why);
    f.duration = static_cast<double>(p.frames) / role.rate;
    f.sample_rate = role.rate;
    f.channels = role.channels;
    f.has_video = has_picture(role.container);
    plans.push_back(std::move(p));
    files.push_back(std::move(f));
  };
  auto colour = [&] {
    Colour c;
    c.gain = rng.uniform(0.35, 0.9);
    c.hp_hz = rng.uniform(50.0, 220.0);
    c.lp_hz = rng.uniform(3500.0, 14000.0);
    c.echo_s = rng.uniform(0.004, 0.03);
    c.echo_gain = rng.uniform(0.08, 0.35);
    c.noise_rms = std::pow(10.0, rng.uniform(-62.0, -42.0) / 20.0);
    return c;
  };
  // A phone's clock drifts strongly.
  auto add_device = [&](std::size_t d, bool strong_drift) {
    Device dev;
    dev.name = roles[d].name;
    dev.role = roles[d].role;
    dev.sample_rate = roles[d].rate;
    dev.drift_ppm = d == 0 ? 0.0 : drift();
    if (strong_drift) dev.drift_ppm = std::copysign(rng.uniform(0.6, 1.0) * options.max_drift_ppm, dev.drift_ppm);
    out.devices.push_back(dev);
  };

  switch (options.shape) {
    case Shape::event:
      for (int d = 0; d < options.devices; ++d) {
        const auto du = static_cast<std::size_t>(d);
        add_device(du, d == 5);
        Colour c = colour();
        switch (d) {
          case 0:
            add_file(du, event, rng.uniform(0.0, 1.5), r - rng.uniform(0.0, 1.5), "room_recorder", c, Expect::audio, "");
            break;
          case 1: {
            const double a0 = rng.uniform(0.04, 0.1) * r;
            const double a1 = rng.uniform(0.42, 0.5) * r;
            const double b0 = a1 + rng.uniform(0.03, 0.08) * r;
            const double b1 = rng.uniform(0.85, 0.95) * r;
            add_file(du, event, a0, a1, "CAMA_" + clock_name(base_clock, a0), c, Expect::audio, "");
            add_file(du, event, b0, b1, "CAMA_" + clock_name(base_clock, b0), c, Expect::audio, "");
            break;
          }
          case 2: {
            // The second file starts a whole number of seconds after the first, so the
            // difference of the names' times is exactly the difference of the starts. A
            // start on a 1/1024 s grid keeps that sum and difference exact in binary.
            const double a0 = std::round(rng.uniform(0.15, 0.25) * r * 1024.0) / 1024.0;
            const double a1 = rng.uniform(0.6, 0.7) * r;
            const double b0 = a0 + std::ceil(r + rng.uniform(2.0, 4.0) - a0);
            const double b1 = e - rng.uniform(0.2, 1.0);
            add_file(du, event, a0, a1, clock_name(base_clock, a0), c, Expect::audio, "");
            add_file(du, event, b0, b1, clock_name(base_clock, b0), c, Expect::timestamp,
                     "recorded after every other device stopped: only its file-name timestamp places it");
            break;
          }
          case 3: {
            const double a0 = rng.uniform(0.3, 0.4) * r;
            const double a1 = rng.uniform(0.6, 0.75) * r;
            unrelated.push_back(make_source(options.seed ^ 0x6f74686572ULL, a0 - 1.0, a1 + 1.0));
            c.gain *= 0.6;
            add_file(du, unrelated.back(), a0, a1, "next_room", c, Expect::unplaced,
                     "unrelated sound, recorded elsewhere");
            break;
          }
          case 4:
            c.hum = 0.004;
            add_file(du, event, rng.uniform(0.05, 0.15) * r, rng.uniform(0.75, 0.85) * r,
                     "Kamera B \xe2\x80\x93 B\xc3\xbchne", c, Expect::audio, "");
            break;
          default:
            add_file(du, event, rng.uniform(0.3, 0.4) * r, r - rng.uniform(1.0, 3.0), "phone memo", c, Expect::audio,
                     "");
            break;
        }
      }
      break;

    case Shape::few_long:
      // One file per device, each most of the event long:
      //   Recorder  |==================================|
      //   Camera     |================================|
      //   Phone        |=============================|
      for (int d = 0; d < options.devices; ++d) {
        const auto du = static_cast<std::size_t>(d);
        add_device(du, d == 2);
        const Colour c = colour();
        switch (d) {
          case 0: add_file(du, event, rng.uniform(0.0, 3.0), e - rng.uniform(0.0, 3.0), "recorder", c, Expect::audio, ""); break;
          case 1:
            add_file(du, event, rng.uniform(0.01, 0.03) * e, e - rng.uniform(0.02, 0.04) * e, "camera", c, Expect::audio,
                     "");
            break;
          default:
            if (options.phone_seconds > 0.0) {
              const double start = rng.uniform(0.1, 0.5) * (e - options.phone_seconds);
              add_file(du, event, start, start + options.phone_seconds, "phone", c, Expect::audio, "");
              break;
            }
            add_file(du, event, rng.uniform(0.04, 0.07) * e, e - rng.uniform(0.04, 0.08) * e, "phone", c, Expect::audio,
                     "");
            break;
        }
      }
      break;

    case Shape::concert: {
      // The desk records the whole set; every other device one stretch inside it, of
      // the length its role names:
      //   Desk      |==================================|
      //   Camera A     |=========================|
      //   Camera B          |==============|
      //   ...             |=======|
      add_device(0, false);
      const double desk0 = rng.uniform(3.0, 8.0);
      const double desk1 = e - rng.uniform(3.0, 8.0);
      add_file(0, event, desk0, desk1, "desk", colour(), Expect::audio, "");
      // Lengths as parts of the desk's: of a 10-minute set, 2 to 9.5 minutes.
      const struct {
        const char* stem;
        double least;
        double most;
      } stretches[] = {{"camera_a", 0.6, 0.95}, {"camera_b", 0.4, 0.7}, {"room", 0.5, 0.8}, {"action", 0.2, 0.4},
                       {"phone", 0.3, 0.6},     {"phone_2", 0.2, 0.3}};
      for (std::size_t d = 1; d < roles.size(); ++d) {
        add_device(d, d == 5);
        Colour c = colour();
        if (d == 2) c.hum = 0.004;
        const auto& [stem, least, most] = stretches[d - 1];
        const double length = rng.uniform(least, most) * (desk1 - desk0);
        const double start = desk0 + rng.uniform() * (desk1 - desk0 - length);
        add_file(d, event, start, start + length, stem, c, Expect::audio, "");
      }
      break;
    }

    case Shape::single: {
      add_device(0, false);
      // Alone in its project, it has nothing to be synced with: a right run leaves it.
      add_file(0, event, rng.uniform(0.0, 2.0), e - rng.uniform(0.0, 2.0), "recording", colour(), Expect::unplaced,
               "the project's only file: nothing to sync it with");
      if (options.silence_seconds > 0.0) {
        // Two fifths into the file, as a desk feed muted between two sets.
        FilePlan& plan = plans.back();
        const auto length = static_cast<std::size_t>(std::lround(options.silence_seconds * plan.rate));
        plan.silent_from = static_cast<std::size_t>(0.4 * static_cast<double>(plan.frames));
        plan.silent_to = std::min(plan.frames, plan.silent_from + length);
      }
      break;
    }

    case Shape::many_clips: {
      // No device records the whole event. Camera A and the action cam take turns, each
      // take starting before the other's stops, so that together they hear all of it;
      // Camera B's clips lie wholly inside one of their takes and each phone memo
      // shares at least 25 s with one, so every clip can be placed by its sound:
      //   Camera A    |======|       |=====|         |======|
      //   Action cam       |==========|   |===========|
      //   Camera B     |==|  |=|  |===|   |=|   |====|
      //   Phone          |=======|            |=====|
      std::vector<Colour> colours;
      for (int d = 0; d < options.devices; ++d) {
        add_device(static_cast<std::size_t>(d), d == 3);
        colours.push_back(colour());
      }
      colours[2].hum = 0.004;
      // Takes overlap by 25 to 40 s and are at least 85 s long, so one device's takes
      // never overlap each other.
      std::vector<Span> takes;
      std::size_t counts[4] = {0, 0, 0, 0};
      const auto name = [&](std::size_t d) {
        const std::size_t k = ++counts[d];
        switch (d) {
          case 0: return fmt::format("C{:04}", k);
          case 1: return fmt::format("GX01{:04}", k);
          case 2: return fmt::format("B{:03}", k);
          default: return fmt::format("memo {:02}", k);
        }
      };
      double t = rng.uniform(0.0, 5.0);
      for (std::size_t d = 0; e - 1.0 - t >= 45.0; d = 1 - d) {
        const double length = d == 0 ? rng.uniform(85.0, 180.0) : rng.uniform(90.0, 240.0);
        const double end = std::min(t + length, e - rng.uniform(0.2, 1.0));
        add_file(d, event, t, end, name(d), colours[d], Expect::audio, "");
        takes.push_back({t, end});
        t = end - rng.uniform(25.0, 40.0);
      }
      for (double at = rng.uniform(0.0, 20.0);;) {
        const Span* take = holding(takes, at);
        if (!take) break;
        at = std::max(at, take->start);
        if (take->end - 0.5 - at < 21.0) break;
        const double length = std::min(rng.uniform(21.0, 120.0), take->end - 0.5 - at);
        add_file(2, event, at, at + length, name(2), colours[2], Expect::audio, "");
        at += length + rng.uniform(5.0, 45.0);
      }
      if (options.devices < 4) break;
      for (double at = rng.uniform(10.0, 60.0);;) {
        const Span* take = holding(takes, at);
        if (!take) break;
        at = std::max(at, take->start);
        if (take->end - at < 25.0 || e - 0.5 - at < 30.0) break;
        const double end = std::min(at + rng.uniform(30.0, 240.0), e - 0.5);
        add_file(3, event, at, end, name(3), colours[3], Expect::audio, "");
        at = end + rng.uniform(20.0, 150.0);
      }
      break;
    }
  }

  // Render and encode, the longest files first, several at a time.
  std::vector<std::size_t> order(plans.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return plans[a].frames * plans[a].channels > plans[b].frames * plans[b].channels;
  });
  std::vector<std::string> errors(plans.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= order.size()) return;
      const std::size_t k = order[i];
      try {
        if (auto made = produce(plans[k]); !made) errors[k] = made.error();
      } catch (const std::bad_alloc&) {
        errors[k] = fmt::format("{}: out of memory", base::path_text(plans[k].path));
      }
    }
  };
  {
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const unsigned jobs = std::min<unsigned>(options.jobs == 0 ? hw : options.jobs, static_cast<unsigned>(plans.size()));
    std::vector<std::jthread> pool;
    for (unsigned j = 0; j < jobs; ++j) pool.emplace_back(worker);
  }
  for (const std::string& err : errors)
    if (!err.empty()) return std::unexpected(err);

  // The unsynced project: a video track per device with pictures (its clips twins of
  // the audio clips), then one audio track per device; each track starts with a random
  // gap and puts its files one after another with random gaps between them.
  std::vector<std::vector<PlacedFile>> layout(out.devices.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    FileTruth& f = files[i];
    std::vector<PlacedFile>& track = layout[f.device];
    PlacedFile pf;
    pf.file = i;
    pf.gap_frames = static_cast<double>(rng.integer(track.empty() ? 0 : 25, 20 * 25));
    // The room recorder's clip is trimmed by two seconds at its head, as an editor
    // would; the others start at the file's beginning.
    pf.in_frames = f.device == 0 ? 50.0 : 0.0;
    pf.duration_frames = std::floor(f.duration * kProjectFps) - pf.in_frames;
    double at = 0.0;
    for (const PlacedFile& before : track) at += before.gap_frames + before.duration_frames;
    at += pf.gap_frames;
    f.project_start = (at - pf.in_frames) / kProjectFps;
    track.push_back(pf);
  }
  json doc;
  doc["OTIO_SCHEMA"] = "Timeline.1";
  doc["metadata"] = json::object();
  doc["name"] = fmt::format("Scenario {}", options.seed);
  // 01:00:00:00, the start DaVinci Resolve gives a new timeline.
  doc["global_start_time"] = rational(3600.0 * kProjectFps);
  json stack = item_common("Stack.1", "tracks", nullptr);
  json tracks = json::array();
  int video_tracks = 0;
  for (std::size_t d = 0; d < out.devices.size(); ++d) {
    if (!layout[d].empty() && files[layout[d].front().file].has_video)
      tracks.push_back(track_json(fmt::format("Video {}", ++video_tracks), true, layout[d], files));
  }
  for (std::size_t d = 0; d < out.devices.size(); ++d)
    tracks.push_back(track_json(out.devices[d].name, false, layout[d], files));
  stack["children"] = std::move(tracks);
  doc["tracks"] = std::move(stack);

  out.project = root / "scenario.otio";
  if (auto w = base::write_file_atomic(out.project, doc.dump(4)); !w) return std::unexpected(w.error());
  out.truth = root / "truth.tsv";
  if (auto w = write_truth(out.truth, files); !w) return std::unexpected(w.error());
  return out;
}

std::expected<void, std::string> write_truth(const fs::path& path, const std::vector<FileTruth>& files) {
  std::string text;
  for (const FileTruth& f : files) {
    const std::string p = f.path.string();
    if (p.find_first_of("\t\n\r") != std::string::npos)
      return std::unexpected(fmt::format("{}: a tab or line break in the path cannot be written", base::path_text(f.path)));
    text += p;
    text += '\t';
    text += std::isnan(f.position) ? std::string("nan") : base::shortest(f.position);
    text += '\n';
  }
  return base::write_file_atomic(path, text);
}

std::expected<std::vector<FileTruth>, std::string> read_truth(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::unexpected(fmt::format("{}: {}", base::path_text(path), text.error()));
  std::vector<FileTruth> files;
  std::string_view rest = *text;
  std::size_t line = 0;
  while (!rest.empty()) {
    ++line;
    const std::size_t nl = rest.find('\n');
    const std::string_view row = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (row.empty()) continue;
    const std::size_t tab = row.find('\t');
    if (tab == std::string_view::npos || tab == 0 || row.find('\t', tab + 1) != std::string_view::npos)
      return std::unexpected(fmt::format("{}:{}: expected a path, a tab and a position", base::path_text(path), line));
    const auto position = base::parse_f64(row.substr(tab + 1));
    if (!position || std::isinf(*position))
      return std::unexpected(fmt::format("{}:{}: not a position: {}", base::path_text(path), line,
                                         base::lossy_utf8(row.substr(tab + 1))));
    FileTruth f;
    f.path = fs::path(std::string(row.substr(0, tab)));
    f.position = *position;
    f.expect = std::isnan(*position) ? Expect::unplaced : Expect::audio;
    f.expect_placed = !std::isnan(*position);
    files.push_back(std::move(f));
  }
  return files;
}

namespace detail {

std::expected<Child, std::string> spawn(const std::vector<std::string>& argv, int stdin_fd, const fs::path& stdout_to) {
  if (argv.empty()) return std::unexpected(std::string("no tool to run"));
  const fs::path log_template = fs::temp_directory_path() / "testkit-tool-XXXXXX";
  std::string log_name = log_template.string();
  const int log_fd = ::mkostemp(log_name.data(), O_CLOEXEC);
  if (log_fd < 0) return std::unexpected(fmt::format("temporary file: {}", base::os_error_text(errno)));
  ::unlink(log_name.c_str());  // stays readable through the descriptor

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  const std::string out_path = stdout_to.empty() ? std::string("/dev/null") : stdout_to.string();
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ::close(log_fd);
    return std::unexpected(fmt::format("cannot start {}: {}", argv[0], base::os_error_text(spawned)));
  }
  return Child{pid, log_fd, argv[0]};
}

std::expected<void, std::string> finish(const Child& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ::close(child.log_fd);
      return std::unexpected(fmt::format("{}: {}", child.tool, base::os_error_text(errno)));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    ::close(child.log_fd);
    return {};
  }
  std::string log;
  char buf[4096];
  ::lseek(child.log_fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(child.log_fd, buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
  ::close(child.log_fd);
  if (log.size() > 2000) log = log.substr(log.size() - 2000);
  const std::string how = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                            : fmt::format("signal {}", WTERMSIG(status));
  return std::unexpected(fmt::format("{} failed ({}): {}", child.tool, how, base::lossy_utf8(base::trim(log))));
}

}  // namespace detail

std::expected<void, std::string> run_tool(const std::vector<std::string>& argv, const fs::path& stdout_to) {
  auto child = detail::spawn(argv, -1, stdout_to);
  if (!child) return std::unexpected(child.error());
  return detail::finish(*child);
}

std::expected<std::vector<float>, std::string> decode_with_ffmpeg(const fs::path& path, unsigned rate) {
  std::string name = (fs::temp_directory_path() / "testkit-decode-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("temporary file: {}", base::os_error_text(errno)));
  ::close(fd);
  const fs::path tmp = name;
  auto ran = run_tool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", path.string(), "-vn", "-ac",
                       "1", "-ar", fmt::format("{}", rate), "-f", "f32le", "-"},
                      tmp);
  auto bytes = ran ? base::read_file(tmp) : std::expected<std::string, std::string>(std::unexpected(ran.error()));
  std::error_code ec;
  fs::remove(tmp, ec);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", base::path_text(path), bytes.error()));
  std::vector<float> samples(bytes->size() / sizeof(float));
  std::memcpy(samples.data(), bytes->data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace testkit
