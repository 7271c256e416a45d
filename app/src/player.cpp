/*
 * Plays a mix of tracks through an audio output stream. Engine renders kMixRate blocks from the
 * tracks' clips, resamples them to the device rate and queues the result; fill drains that queue
 * into the device buffer, copying each value to every channel of a frame. The stream's data
 * callback reaches the engine only through a try-lock on the shared mutex, while Player's methods
 * take the same lock to start, pause, seek or swap the mix. Position is the render cursor less
 * what still waits in the queue, converted back to mix samples.
 */
#include "app/player.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/number.hpp"

namespace vandrelume {

namespace {

using i64 = std::int64_t;

// On overflow the sign of b tells which way it went, so max + 1 gives max and min + (-1) gives
// min.
i64 add_sat(i64 a, i64 b) {
  i64 out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
}

// Subtracting a negative b can only overflow upward and a positive b only downward; the result
// clamps to that end.
i64 sub_sat(i64 a, i64 b) {
  i64 out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<i64>::max() : std::numeric_limits<i64>::min();
}

// Seconds to 8000 Hz samples: rounded half away from zero, saturating, NaN gives 0.
i64 to_samples(double seconds) {
  return base::saturate_cast<i64>(base::round_half_away(seconds * static_cast<double>(kMixRate)));
}

// Samples at 8000 Hz that `queued` device-rate samples stand for.
i64 queued_in_mix_samples(std::size_t queued, std::uint32_t rate) {
  // For example, 441 queued samples at 44100 Hz stand for 80 mix samples.
  return base::saturate_cast<i64>(
      base::round_half_away(static_cast<double>(queued) * static_cast<double>(kMixRate) / static_cast<double>(rate)));
}

constexpr float kInt16Scale = 1.0f / 32768.0f;  // 2^-15

// Turns a mix value in [-1, 1] into a device sample type; each type reached through std::visit
// below needs a specialisation.
template <class T>
T convert(float value);
template <>
float convert<float>(float value) { return value; }
template <>
std::int32_t convert<std::int32_t>(float value) { return to_i32(value); }
template <>
std::int16_t convert<std::int16_t>(float value) { return to_i16(value); }
template <>
std::uint16_t convert<std::uint16_t>(float value) { return to_u16(value); }

// Writes zero in the buffer's own sample type, so a uint16 buffer is filled with 32768, its
// midpoint.
void write_silence(audio::Buffer buffer) {
  std::visit([](auto span) {
    using T = typename decltype(span)::value_type;
    std::ranges::fill(span, convert<T>(0.0f));
  }, buffer);
}

}  // namespace

std::int32_t to_i32(float value) {
  // The scaling is done in double, so 1.0 saturates to the int32 maximum and -1.0 maps exactly to
  // the minimum.
  return base::saturate_cast<std::int32_t>(static_cast<double>(value) * 2147483648.0);
}

std::int16_t to_i16(float value) { return base::saturate_cast<std::int16_t>(static_cast<double>(value) * 32768.0); }

std::uint16_t to_u16(float value) {
  // Offset binary: the signed 16-bit value is shifted up by 32768, so -1.0 gives 0 and 0.0 gives
  // 32768.
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(to_i16(value)) + 32768);
}

// ---------------------------------------------------------------- engine

void Engine::render_block() {
  // Renders kBlock mix samples from render_cursor into block, advances the cursor and appends the
  // resampled output to output_queue.
  const i64 a = render_cursor;
  std::ranges::fill(block, 0.0f);
  const auto audible = static_cast<std::size_t>(std::ranges::count_if(tracks, [](const MixTrack& t) { return t.gain > 0.0f; }));
  // The shared gain shrinks with the square root of the audible track count: one track gets 0.6
  // and four get 0.3. The max keeps the divisor at 1 when every track is silent.
  const float g = 0.6f / std::sqrt(static_cast<float>(std::max<std::size_t>(audible, 1)));
  const i64 block_end = add_sat(a, static_cast<i64>(kBlock));

  if (audio) {
    const auto& analyses = audio->analyses;
    for (const auto& track : tracks) {
      if (!(track.gain > 0.0f)) continue;
      // Track gain, shared gain and the int16 scale are folded into one factor, so samples in the
      // int16 range come out within [-1, 1) before gain.
      const float factor = (track.gain * g) * kInt16Scale;
      for (const auto& clip : track.clips) {
        // A clip whose source index is out of range, or whose analysis is empty, is skipped.
        if (clip.source >= analyses.size() || !analyses[clip.source]) continue;
        const auto& samples = analyses[clip.source]->samples;
        const i64 m = to_samples(clip.start);
        const i64 e = add_sat(m, to_samples(clip.length));
        const i64 lo = std::max(a, m);
        const i64 hi = std::min(e, block_end);
        // [lo, hi) is the clip's span [m, e) intersected with this block [a, block_end); an empty
        // range means the clip misses the block.
        if (lo >= hi) continue;
        // File sample of timeline sample o: first + (o - m). Only the part of [lo, hi)
        // whose file samples lie inside the file is mixed.
        const i64 first = add_sat(to_samples(clip.source_pos), sub_sat(lo, m));
        const i64 size = static_cast<i64>(samples.size());
        for (i64 o = lo; o < hi; ++o) {
          const i64 i = add_sat(first, o - lo);
          // File indices before the start are skipped; once one is past the end, every later one
          // is too, so the loop stops.
          if (i < 0) continue;
          if (i >= size) break;
          block[static_cast<std::size_t>(o - a)] += static_cast<float>(samples[static_cast<std::size_t>(i)]) * factor;
        }
      }
    }
  }
  // Clamping after every track is summed keeps overlapping clips within [-1, 1] for the integer
  // conversions.
  for (auto& v : block) v = std::clamp(v, -1.0f, 1.0f);
  render_cursor = block_end;
  // scratch is reused across blocks and is cleared so that push leaves only this block's output in
  // it.
  scratch.clear();
  resampler.push(block, scratch);
  output_queue.insert(output_queue.end(), scratch.begin(), scratch.end());
}

void Engine::fill(audio::Buffer buffer, std::uint16_t channels) {
  // A channel count of 0 is treated as 1, so the frame stride is never zero.
  const std::size_t c = std::max<std::size_t>(channels, 1);
  std::visit([&](auto span) {
    using T = typename decltype(span)::value_type;
    const std::size_t frames = span.size() / c;
    if (playing) {
      while (output_queue.size() < frames) render_block();
    }
    for (std::size_t i = 0; i < span.size(); i += c) {
      float value = 0.0f;
      // When the engine is paused, the frame is silent and nothing is taken from the queue.
      if (playing && !output_queue.empty()) {
        value = output_queue.front();
        output_queue.pop_front();
      }
      const T out = convert<T>(value);
      // The last frame may be partial when the span size is not a multiple of the channel count.
      const std::size_t end = std::min(span.size(), i + c);
      for (std::size_t j = i; j < end; ++j) span[j] = out;
    }
  }, buffer);
}

// ---------------------------------------------------------------- player

// What the running stream's error callback leaves for the next play.
struct Player::StreamState {
  std::mutex mutex;
  std::optional<std::string> error;

  std::optional<std::string> failure() {
    std::lock_guard lock(mutex);
    return error;
  }
};

Player::Player() : Player(std::shared_ptr<audio::Host>(audio::rtaudio_host())) {}

Player::Player(std::shared_ptr<audio::Host> host) : host_(std::move(host)), engine_(std::make_shared<SharedEngine>()) {}

Player::~Player() {
  // The stream goes first so that no callback runs while the rest is torn down.
  stream_.reset();
}

std::expected<void, std::string> Player::open() {
  // A missing host and a host with no default device give the same message.
  if (!host_) return std::unexpected("No audio output device found.");
  const auto device = host_->default_output_device();
  if (!device) return std::unexpected("No audio output device found.");
  const auto config = host_->default_output_config(*device);
  if (!config) return std::unexpected(fmt::format("Audio output: {}", config.error()));
  // The resampler needs a rate to convert to; a device without one cannot play.
  if (config->sample_rate == 0) {
    return std::unexpected(fmt::format("Audio output: the device reports a sample rate of 0 Hz"));
  }
  {
    std::lock_guard lock(engine_->mutex);
    auto& e = engine_->engine;
    // Reconfigures the engine for this device's rate. Queued samples made for an earlier rate are
    // dropped.
    e.rate = config->sample_rate;
    e.output_queue.clear();
    e.resampler = sync_core::Resampler(kMixRate, e.rate);
  }
  if (!config->format) {
    return std::unexpected(fmt::format("Audio output: unsupported sample format {}", config->format_name));
  }

  auto state = std::make_shared<StreamState>();
  // The callback never waits on the mutex: if a Player method holds it, this buffer is written as
  // silence instead.
  audio::DataFn data = [engine = engine_, channels = config->channels](audio::Buffer buffer) {
    std::unique_lock lock(engine->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      write_silence(buffer);
      return;
    }
    engine->engine.fill(buffer, channels);
  };
  // Only the first error text is kept; play reads it through failure().
  audio::ErrorFn error = [state](const std::string& text) {
    std::lock_guard lock(state->mutex);
    // A dead stream tends to report the same failure for every buffer; the first
    // report is the one worth showing.
    if (state->error) return;
    state->error = text;
    std::fputs(fmt::format("vandrelume: audio output: {}\n", text).c_str(), stderr);
  };
  auto built = host_->build_output_stream(*device, *config, *config->format, std::move(data), std::move(error));
  if (!built) return std::unexpected(fmt::format("Audio output: {}", built.error()));
  auto stream = std::move(*built);
  if (auto started = stream->start(); !started) {
    return std::unexpected(fmt::format("Audio output: {}", started.error()));
  }
  // These are set only after a successful start, so a failed open leaves any earlier stream_ as it
  // was.
  stream_ = std::move(stream);
  stream_state_ = std::move(state);
  return {};
}

std::expected<void, std::string> Player::play() {
  std::optional<std::string> died;
  if (stream_) {
    // A stream that failed while running stays silent for ever: replace it, and say why.
    if (auto failure = stream_state_->failure()) {
      died = fmt::format("Audio output: {}", *failure);
      stream_.reset();
      stream_state_.reset();
    }
  }
  if (!stream_) {
    auto opened = open();
    // The loss of the old stream is the news; a failed reopen is tried again next time.
    if (died) {
      // A reopened stream starts playing, but the caller still gets the old stream's error.
      if (opened) set_playing();
      return std::unexpected(std::move(*died));
    }
    if (!opened) return opened;
  }
  set_playing();
  return {};
}

void Player::set_playing() {
  std::lock_guard lock(engine_->mutex);
  engine_->engine.playing = true;
}

void Player::pause() {
  std::lock_guard lock(engine_->mutex);
  auto& e = engine_->engine;
  if (!e.playing) return;
  e.playing = false;
  // Moves the cursor back by what was queued but not yet played, so a later play resumes where the
  // sound stopped. For example, 4410 queued samples at 44100 Hz pull it back 800 mix samples. The
  // cursor never goes below 0.
  e.render_cursor = std::max<i64>(0, sub_sat(e.render_cursor, queued_in_mix_samples(e.output_queue.size(), e.rate)));
  e.output_queue.clear();
  // The resampler is rebuilt so that none of its state from the dropped samples carries into the
  // next render.
  e.resampler = sync_core::Resampler(kMixRate, e.rate);
}

void Player::seek(double seconds) {
  std::lock_guard lock(engine_->mutex);
  auto& e = engine_->engine;
  // NaN and negative times seek to 0.
  e.render_cursor = std::isnan(seconds) ? 0 : to_samples(std::max(seconds, 0.0));
  e.output_queue.clear();
  e.resampler = sync_core::Resampler(kMixRate, e.rate);
}

void Player::set_mix(std::vector<MixTrack> tracks, std::shared_ptr<const AnalysisSet> audio) {
  std::shared_ptr<const AnalysisSet> old_audio;
  std::vector<MixTrack> old_tracks;
  {
    std::lock_guard lock(engine_->mutex);
    auto& e = engine_->engine;
    // std::exchange installs the new mix and leaves the old one in these locals.
    old_tracks = std::exchange(e.tracks, std::move(tracks));
    old_audio = std::exchange(e.audio, std::move(audio));
  }
  // The old mix is freed here, outside the lock, so the audio callback never waits on it.
}

double Player::position() const {
  std::lock_guard lock(engine_->mutex);
  const auto& e = engine_->engine;
  // Subtracts the queued output from the render cursor, as pause does, and clamps the result at 0
  // before converting it to seconds.
  const i64 heard = sub_sat(e.render_cursor, queued_in_mix_samples(e.output_queue.size(), e.rate));
  return static_cast<double>(std::max<i64>(0, heard)) / static_cast<double>(kMixRate);
}

bool Player::is_playing() const {
  std::lock_guard lock(engine_->mutex);
  return engine_->engine.playing;
}

bool Player::has_stream() const { return stream_ != nullptr; }

}  // namespace vandrelume
