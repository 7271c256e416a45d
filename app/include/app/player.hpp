// The preview player: a mono mix of the audible timeline rows, each clip playing its
// source's analysed 8000 Hz audio at the clip's position in the current view, mixed
// in 256-sample blocks on demand inside the audio callback, converted to the device
// rate and written to every channel of the output.
//
// Threads: every Player operation takes the engine's lock, waiting; the audio callback
// only tries it and plays silence while it is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/audio_output.hpp"
#include "app/session.hpp"
#include "sync_core/dsp.hpp"

namespace vandrelume {

struct MixClip {
  double start = 0.0;       // s, timeline position in the current view mode
  double length = 0.0;      // s
  double source_pos = 0.0;  // s, position in the media file of the clip's first sample
  std::size_t source = 0;   // index into Session::sources and AnalysisSet::analyses
};

// One timeline row of the mix.
struct MixTrack {
  std::vector<MixClip> clips;
  float gain = 1.0f;  // 1.0 audible, 0.0 muted
};

inline constexpr std::size_t kBlock = 256;      // samples at 8000 Hz per mixed block
inline constexpr std::uint32_t kMixRate = 8000;  // Hz

struct Engine {
  std::vector<MixTrack> tracks;
  sync_core::Resampler resampler{kMixRate, 48000};
  std::deque<float> output_queue;        // mono at the device rate, not yet heard
  std::vector<float> block = std::vector<float>(kBlock);
  std::vector<float> scratch;            // the resampler's output for one block
  std::int64_t render_cursor = 0;        // 8000 Hz samples: timeline time of the next block
  std::shared_ptr<const AnalysisSet> audio;
  std::uint32_t rate = 48000;            // device rate, Hz
  bool playing = false;

  // Mixes the block at the cursor, advances the cursor by one block and queues the
  // block at the device rate. Called with the lock held.
  void render_block();
  // Fills one interleaved buffer of `channels` channels, the audio callback's work
  // once it holds the lock: renders while playing until the queue covers the frames,
  // then writes one queued sample (or silence) to every channel of each frame.
  void fill(audio::Buffer buffer, std::uint16_t channels);
};

// The engine behind its one lock, shared by the player and the audio callback.
struct SharedEngine {
  std::mutex mutex;
  Engine engine;
};

// The four output conversions of a mixed value in [-1, 1].
[[nodiscard]] std::int32_t to_i32(float value);   // x 2^31, saturating; NaN gives 0
[[nodiscard]] std::int16_t to_i16(float value);   // x 32768, clamped, toward zero
[[nodiscard]] std::uint16_t to_u16(float value);  // to_i16 + 32768, wrapping

class Player {
 public:
  // The system's audio output (RtAudio).
  Player();
  explicit Player(std::shared_ptr<audio::Host> host);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Opens the output on first use (and again after the stream reported an error),
  // then plays. Fails with "No audio output device found.", "Audio output: {}" or
  // "Audio output: unsupported sample format {}". A stream that died while running
  // makes this return its error as "Audio output: {}"; a new stream is opened in its
  // place (and plays) when it can be, else the next play tries again.
  [[nodiscard]] std::expected<void, std::string> play();
  // Stops and moves the cursor back by what was queued but not heard.
  void pause();
  // Moves the cursor to `seconds` (negative and NaN give 0) and drops the queue.
  void seek(double seconds);
  // Replaces the mix and its audio; what is queued still plays first.
  void set_mix(std::vector<MixTrack> tracks, std::shared_ptr<const AnalysisSet> audio);
  // The time being heard, seconds, never negative.
  [[nodiscard]] double position() const;
  [[nodiscard]] bool is_playing() const;
  // A stream is open.
  [[nodiscard]] bool has_stream() const;

  [[nodiscard]] const std::shared_ptr<SharedEngine>& engine() const { return engine_; }

 private:
  struct StreamState;
  [[nodiscard]] std::expected<void, std::string> open();
  void set_playing();

  std::shared_ptr<audio::Host> host_;
  std::shared_ptr<SharedEngine> engine_;
  std::shared_ptr<StreamState> stream_state_;
  std::unique_ptr<audio::Stream> stream_;
};

}  // namespace vandrelume
