#include "app/player.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using vandrelume::AnalysisSet;
using vandrelume::Engine;
using vandrelume::MixClip;
using vandrelume::MixTrack;
using vandrelume::Player;
namespace audio = vandrelume::audio;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An output that plays nothing: it hands the player's callbacks to the test, which
// calls them as the audio thread would.
class FakeHost final : public audio::Host {
 public:
  struct FakeStream final : audio::Stream {
    std::optional<std::string> start_error;
    std::expected<void, std::string> start() override {
      if (start_error) return std::unexpected(*start_error);
      return {};
    }
  };

  bool has_device = true;
  std::expected<audio::OutputConfig, std::string> config =
      audio::OutputConfig{2, 48000, audio::SampleFormat::F32, "RTAUDIO_FLOAT32"};
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  int builds = 0;
  std::optional<audio::SampleFormat> built_format;
  audio::DataFn data;
  audio::ErrorFn error;

  std::optional<audio::Device> default_output_device() override {
    if (!has_device) return std::nullopt;
    return audio::Device{"fake", 0};
  }
  std::expected<audio::OutputConfig, std::string> default_output_config(const audio::Device&) override {
    return config;
  }
  std::expected<std::unique_ptr<audio::Stream>, std::string> build_output_stream(const audio::Device&,
                                                                                 const audio::OutputConfig&,
                                                                                 audio::SampleFormat format,
                                                                                 audio::DataFn d,
                                                                                 audio::ErrorFn e) override {
    ++builds;
    if (build_error) return std::unexpected(*build_error);
    built_format = format;
    data = std::move(d);
    error = std::move(e);
    auto s = std::make_unique<FakeStream>();
    s->start_error = start_error;
    return s;
  }
};

// One source whose samples count up from 0, so each mixed value tells which file
// sample it came from.
std::shared_ptr<const AnalysisSet> ramp_audio(std::size_t length, std::size_t sources = 1) {
  auto set = std::make_shared<AnalysisSet>();
  for (std::size_t s = 0; s < sources; ++s) {
    sync_core::Analysis a;
    std::vector<std::int16_t> ramp(length);
    for (std::size_t i = 0; i < length; ++i) ramp[i] = static_cast<std::int16_t>(i % 32768);
    a.samples = sync_core::analysis::Samples(ramp);
    set->analyses.emplace_back(std::move(a));
  }
  return set;
}

std::shared_ptr<const AnalysisSet> constant_audio(std::int16_t value, std::size_t length) {
  auto set = std::make_shared<AnalysisSet>();
  sync_core::Analysis a;
  a.samples = sync_core::analysis::Samples(std::vector<std::int16_t>(length, value));
  set->analyses.emplace_back(std::move(a));
  return set;
}

MixTrack track(std::vector<MixClip> clips, float gain = 1.0f) { return MixTrack{std::move(clips), gain}; }

// The factor one audible track of `n` gives a sample, as the mixer computes it.
float level(std::size_t n) { return (1.0f * (0.6f / std::sqrt(static_cast<float>(n)))) * (1.0f / 32768.0f); }

TEST(Engine, GainsShareTheHeadroomAmongAudibleTracks) {
  {
    Engine e;
    e.audio = constant_audio(32767, 1000);
    e.tracks = {track({MixClip{0.0, 1.0, 0.0, 0}})};
    e.render_block();
    // One audible row at full scale gives about 0.6.
    EXPECT_FLOAT_EQ(e.block[0], 32767.0f * level(1));
    EXPECT_NEAR(e.block[255], 0.6f, 1e-4f);  // 32767 / 32768 of 0.6
  }
  {
    // Three audible rows, two of them silent here: each counts, so the one that sounds
    // plays at 0.6 / sqrt(3); a muted row does not count.
    Engine e;
    e.audio = constant_audio(10000, 1000);
    e.tracks = {track({MixClip{0.0, 1.0, 0.0, 0}}), track({}), track({MixClip{5.0, 1.0, 0.0, 0}}),
                track({MixClip{0.0, 1.0, 0.0, 0}}, 0.0f)};
    e.render_block();
    EXPECT_FLOAT_EQ(e.block[10], 10000.0f * level(3));
  }
  {
    // Three rows playing the same sound sum to 3 x 0.6 / sqrt(3) of it, clamped at 1.
    Engine e;
    e.audio = constant_audio(32767, 1000);
    const MixClip c{0.0, 1.0, 0.0, 0};
    e.tracks = {track({c}), track({c}), track({c})};
    e.render_block();
    EXPECT_EQ(e.block[0], 1.0f);
    e.audio = constant_audio(-8000, 1000);
    e.render_block();  // the cursor is past the clip's first block: still inside it
    EXPECT_FLOAT_EQ(e.block[0], -8000.0f * level(3) + -8000.0f * level(3) + -8000.0f * level(3));
  }
}

TEST(Engine, ClipsMixAtTheirSamplesWithinTheBlock) {
  Engine e;
  e.audio = ramp_audio(400);
  // Starts 100 samples into the block, ends 50 samples later; its first sample is file
  // sample 20 (source_pos 2.5 ms).
  e.tracks = {track({MixClip{100.0 / 8000.0, 50.0 / 8000.0, 20.0 / 8000.0, 0}})};
  e.render_block();
  EXPECT_EQ(e.render_cursor, 256);
  for (std::size_t o = 0; o < 256; ++o) {
    const float expected = (o >= 100 && o < 150) ? static_cast<float>(20 + (o - 100)) * level(1) : 0.0f;
    ASSERT_EQ(e.block[o], expected) << o;
  }

  // The second block of a clip continues where the first stopped.
  e.tracks = {track({MixClip{0.0, 1.0, 0.0, 0}})};
  e.render_block();
  EXPECT_EQ(e.block[0], 256.0f * level(1));
  EXPECT_EQ(e.block[143], 399.0f * level(1));
  EXPECT_EQ(e.block[144], 0.0f);  // past the file's end
}

TEST(Engine, WhatLiesOutsideTheFileOrTheMixIsSilent) {
  struct Case {
    const char* name;
    std::vector<MixTrack> tracks;
    std::size_t first_sound;  // first block index that sounds, 256 for none
  };
  const Case cases[] = {
      {"file position before the file", {track({MixClip{0.0, 1.0, -100.0 / 8000.0, 0}})}, 100},
      {"file position past the file", {track({MixClip{0.0, 1.0, 1000.0, 0}})}, 256},
      {"source without an analysis", {track({MixClip{0.0, 1.0, 0.0, 1}})}, 256},
      {"source index beyond the set", {track({MixClip{0.0, 1.0, 0.0, 9}})}, 256},
      {"clip ends before the block", {track({MixClip{-1.0, 0.5, 0.0, 0}})}, 256},
      {"empty clip", {track({MixClip{0.0, 0.0, 0.0, 0}})}, 256},
      {"huge start", {track({MixClip{1e300, 1.0, 0.0, 0}})}, 256},
      {"endless clip from far back", {track({MixClip{-kInf, kInf, kInf, 0}})}, 256},
      {"NaN everywhere", {track({MixClip{kNaN, kNaN, kNaN, 0}})}, 256},
  };
  auto set = std::make_shared<AnalysisSet>(*ramp_audio(1000));
  set->analyses.emplace_back();  // source 1 failed
  for (const auto& c : cases) {
    Engine e;
    e.audio = set;
    e.tracks = c.tracks;
    e.render_block();
    std::size_t first = 256;
    for (std::size_t o = 0; o < 256; ++o) {
      if (e.block[o] != 0.0f) {
        first = o;
        break;
      }
    }
    // The ramp's sample 0 is silent too, so "first sound" is file sample 1.
    EXPECT_EQ(first, c.first_sound == 256 ? 256 : c.first_sound + 1) << c.name;
  }
}

TEST(Engine, CursorSaturatesAtTheEndOfTime) {
  Engine e;
  e.audio = ramp_audio(1000);
  e.tracks = {track({MixClip{0.0, kInf, 0.0, 0}})};
  e.render_cursor = std::numeric_limits<std::int64_t>::max() - 100;
  e.render_block();
  EXPECT_EQ(e.render_cursor, std::numeric_limits<std::int64_t>::max());
  e.render_block();
  EXPECT_EQ(e.render_cursor, std::numeric_limits<std::int64_t>::max());
}

TEST(Conversion, FourSampleTypesWithSaturation) {
  struct Case {
    float value;
    std::int32_t i32;
    std::int16_t i16;
    std::uint16_t u16;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.0f, 0, 0, 32768},
      {0.5f, 1073741824, 16384, 49152},
      {-0.5f, -1073741824, -16384, 16384},
      {1.0f, 2147483647, 32767, 65535},     // 2^31 and 32768 saturate
      {-1.0f, -2147483647 - 1, -32768, 0},
      {2.0f, 2147483647, 32767, 65535},
      {-0.00002f, -42949, 0, 32768},        // truncated toward zero
      {0.99999f, 2147462144, 32767, 65535},
      {nan, 0, 0, 32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vandrelume::to_i32(c.value), c.i32) << c.value;
    EXPECT_EQ(vandrelume::to_i16(c.value), c.i16) << c.value;
    EXPECT_EQ(vandrelume::to_u16(c.value), c.u16) << c.value;
  }
}

// A player on a fake output, opened and playing one constant source from time 0.
struct Rig {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::unique_ptr<Player> player;

  explicit Rig(audio::OutputConfig config = {2, 48000, audio::SampleFormat::F32, "RTAUDIO_FLOAT32"}) {
    host->config = config;
    player = std::make_unique<Player>(host);
    player->set_mix({track({MixClip{0.0, 100.0, 0.0, 0}})}, constant_audio(16384, 800000));
  }
  std::size_t queued() const {
    std::lock_guard lock(player->engine()->mutex);
    return player->engine()->engine.output_queue.size();
  }
  std::int64_t cursor() const {
    std::lock_guard lock(player->engine()->mutex);
    return player->engine()->engine.render_cursor;
  }
};

TEST(Player, CallbackWritesTheMonoValueToEveryChannelInTheStreamsType) {
  struct Case {
    audio::SampleFormat format;
    const char* name;
  };
  for (const auto c : {Case{audio::SampleFormat::F32, "f32"}, Case{audio::SampleFormat::I32, "i32"},
                       Case{audio::SampleFormat::I16, "i16"}, Case{audio::SampleFormat::U16, "u16"}}) {
    Rig rig({2, 8000, c.format, c.name});
    ASSERT_TRUE(rig.player->play()) << c.name;
    ASSERT_TRUE(rig.host->built_format && *rig.host->built_format == c.format) << c.name;
    // At 8000 Hz the resampler passes the mix through; the source plays at 0.6 x 0.5.
    const float v = 16384.0f * level(1);
    std::vector<float> f32(64);
    std::vector<std::int32_t> i32(64);
    std::vector<std::int16_t> i16(64);
    std::vector<std::uint16_t> u16(64);
    switch (c.format) {
      case audio::SampleFormat::F32: rig.host->data(std::span(f32)); break;
      case audio::SampleFormat::I32: rig.host->data(std::span(i32)); break;
      case audio::SampleFormat::I16: rig.host->data(std::span(i16)); break;
      case audio::SampleFormat::U16: rig.host->data(std::span(u16)); break;
    }
    // Past the resampler's start-up the values are the source's; check the last frame.
    for (std::size_t ch = 62; ch < 64; ++ch) {
      switch (c.format) {
        case audio::SampleFormat::F32: EXPECT_NEAR(f32[ch], v, 1e-3f) << c.name; break;  // sinc ripple
        case audio::SampleFormat::I32: EXPECT_NEAR(i32[ch], vandrelume::to_i32(v), 3e6) << c.name; break;
        case audio::SampleFormat::I16: EXPECT_NEAR(i16[ch], vandrelume::to_i16(v), 40) << c.name; break;
        case audio::SampleFormat::U16: EXPECT_NEAR(u16[ch], vandrelume::to_u16(v), 40) << c.name; break;
      }
    }
    EXPECT_EQ(f32[62], f32[63]);
    EXPECT_EQ(i32[62], i32[63]);
    EXPECT_EQ(i16[62], i16[63]);
    EXPECT_EQ(u16[62], u16[63]);

    // Paused: silence in the type's own zero, and nothing rendered or consumed.
    rig.player->pause();
    const auto cursor = rig.cursor();
    std::ranges::fill(u16, 7);
    std::ranges::fill(i16, 7);
    if (c.format == audio::SampleFormat::U16) {
      rig.host->data(std::span(u16));
      EXPECT_EQ(u16, std::vector<std::uint16_t>(64, 32768)) << c.name;
    }
    if (c.format == audio::SampleFormat::I16) {
      rig.host->data(std::span(i16));
      EXPECT_EQ(i16, std::vector<std::int16_t>(64, 0)) << c.name;
    }
    EXPECT_EQ(rig.cursor(), cursor);
    EXPECT_EQ(rig.queued(), 0u);
  }
}

TEST(Player, CallbackRendersOnlyWhatTheBufferNeeds) {
  Rig rig;  // stereo at 48000 Hz
  ASSERT_TRUE(rig.player->play());
  std::vector<float> buffer(2 * 1000);
  rig.host->data(std::span(buffer));
  // 1000 frames need 1000 queued samples; each block adds about 1536.
  EXPECT_EQ(rig.cursor(), 256);
  const std::size_t left = rig.queued();
  EXPECT_LT(left, 1536u);
  // An odd buffer length: the short last frame gets a value too.
  std::vector<float> odd(7, 9.0f);
  rig.host->data(std::span(odd));
  EXPECT_EQ(rig.queued(), left - 4);
  EXPECT_EQ(odd[0], odd[1]);
  EXPECT_NE(odd[6], 9.0f);
}

TEST(Player, BusyLockGivesSilenceAndMovesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.player->play());
  std::vector<float> buffer(64, 5.0f);
  {
    // The user-interface thread holds the lock while the audio thread calls back.
    std::lock_guard lock(rig.player->engine()->mutex);
    std::thread audio_thread([&] { rig.host->data(std::span(buffer)); });
    audio_thread.join();
  }
  EXPECT_EQ(buffer, std::vector<float>(64, 0.0f));
  EXPECT_EQ(rig.cursor(), 0);
  EXPECT_EQ(rig.queued(), 0u);
}

TEST(Player, PauseRewindsByTheUnheardQueue) {
  Rig rig;  // 48000 Hz
  ASSERT_TRUE(rig.player->play());
  {
    // Right after one block was queued: 256 samples at 8000 Hz are 1536 at 48000 Hz.
    std::lock_guard lock(rig.player->engine()->mutex);
    auto& e = rig.player->engine()->engine;
    e.render_cursor = 256;
    e.output_queue.assign(1536, 0.25f);
  }
  EXPECT_EQ(rig.player->position(), 0.0);
  rig.player->pause();
  EXPECT_EQ(rig.cursor(), 0);
  EXPECT_EQ(rig.queued(), 0u);
  EXPECT_FALSE(rig.player->is_playing());
  rig.player->pause();  // a second pause changes nothing
  EXPECT_EQ(rig.cursor(), 0);

  // After real playing the cursor goes back to exactly what was heard.
  rig.player->seek(1.0);
  ASSERT_TRUE(rig.player->play());
  std::vector<float> buffer(2 * 2000);
  rig.host->data(std::span(buffer));
  rig.host->data(std::span(buffer));
  const double heard = rig.player->position();
  const auto queued = rig.queued();
  EXPECT_GT(queued, 0u);
  EXPECT_EQ(rig.cursor() - std::llround(static_cast<double>(queued) / 6.0), std::llround(heard * 8000.0));
  rig.player->pause();
  EXPECT_EQ(rig.cursor(), std::llround(heard * 8000.0));
  EXPECT_EQ(rig.player->position(), heard);
}

TEST(Player, SeekAndPositionNeverGoBelowZero) {
  Rig rig;
  const struct {
    double t;
    std::int64_t cursor;
  } cases[] = {{-5.0, 0}, {kNaN, 0}, {1.5, 12000}, {0.0000624, 0}, {0.0000625, 1}, {kInf, std::numeric_limits<std::int64_t>::max()}};
  for (const auto& c : cases) {
    rig.player->seek(c.t);
    EXPECT_EQ(rig.cursor(), c.cursor) << c.t;
    EXPECT_GE(rig.player->position(), 0.0);
  }
  // A queue longer than the cursor would put the heard time before zero.
  {
    std::lock_guard lock(rig.player->engine()->mutex);
    auto& e = rig.player->engine()->engine;
    e.render_cursor = 10;
    e.output_queue.assign(48000, 0.0f);
  }
  EXPECT_EQ(rig.player->position(), 0.0);
  // Seeking keeps playing or paused as it was, and empties the queue.
  ASSERT_TRUE(rig.player->play());
  rig.player->seek(2.0);
  EXPECT_TRUE(rig.player->is_playing());
  EXPECT_EQ(rig.queued(), 0u);
  EXPECT_DOUBLE_EQ(rig.player->position(), 2.0);
}

TEST(Player, SetMixKeepsCursorAndQueue) {
  Rig rig;
  ASSERT_TRUE(rig.player->play());
  std::vector<float> buffer(2 * 100);
  rig.host->data(std::span(buffer));
  const auto cursor = rig.cursor();
  const auto queued = rig.queued();
  rig.player->set_mix({}, nullptr);
  EXPECT_EQ(rig.cursor(), cursor);
  EXPECT_EQ(rig.queued(), queued);
  std::lock_guard lock(rig.player->engine()->mutex);
  EXPECT_TRUE(rig.player->engine()->engine.tracks.empty());
  EXPECT_EQ(rig.player->engine()->engine.audio, nullptr);
}

TEST(Player, OpeningFailuresLeaveNoStreamAndAreTriedAgain) {
  struct Case {
    const char* name;
    bool has_device;
    std::expected<audio::OutputConfig, std::string> config;
    std::optional<std::string> build_error;
    std::optional<std::string> start_error;
    std::string message;
  };
  const Case cases[] = {
      {"no device", false, audio::OutputConfig{}, {}, {}, "No audio output device found."},
      {"no configuration", true, std::unexpected("device busy"), {}, {}, "Audio output: device busy"},
      {"rate of zero", true, audio::OutputConfig{2, 0, audio::SampleFormat::F32, "RTAUDIO_FLOAT32"}, {}, {},
       "Audio output: the device reports a sample rate of 0 Hz"},
      {"64-bit float", true, audio::OutputConfig{2, 48000, std::nullopt, "RTAUDIO_FLOAT64"}, {}, {},
       "Audio output: unsupported sample format RTAUDIO_FLOAT64"},
      {"8-bit", true, audio::OutputConfig{2, 48000, std::nullopt, "RTAUDIO_SINT8"}, {}, {},
       "Audio output: unsupported sample format RTAUDIO_SINT8"},
      {"build fails", true, audio::OutputConfig{2, 48000, audio::SampleFormat::I16, "RTAUDIO_SINT16"},
       "no such device", {}, "Audio output: no such device"},
      {"start fails", true, audio::OutputConfig{2, 44100, audio::SampleFormat::I16, "RTAUDIO_SINT16"}, {},
       "server refused", "Audio output: server refused"},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeHost>();
    host->has_device = c.has_device;
    host->config = c.config;
    host->build_error = c.build_error;
    host->start_error = c.start_error;
    Player player(host);
    const auto played = player.play();
    ASSERT_FALSE(played) << c.name;
    EXPECT_EQ(played.error(), c.message) << c.name;
    EXPECT_FALSE(player.has_stream()) << c.name;
    EXPECT_FALSE(player.is_playing()) << c.name;
    const int builds = host->builds;
    EXPECT_FALSE(player.play()) << c.name;
    // Nothing was kept: the second play went through the whole opening again.
    EXPECT_EQ(host->builds, builds == 0 ? 0 : builds + 1) << c.name;
  }
  // Once the device is there, the next play succeeds at its rate.
  auto host = std::make_shared<FakeHost>();
  host->has_device = false;
  Player player(host);
  EXPECT_FALSE(player.play());
  host->has_device = true;
  host->config = audio::OutputConfig{1, 44100, audio::SampleFormat::F32, "RTAUDIO_FLOAT32"};
  EXPECT_TRUE(player.play());
  EXPECT_TRUE(player.has_stream());
  std::lock_guard lock(player.engine()->mutex);
  EXPECT_EQ(player.engine()->engine.rate, 44100u);
}

TEST(Player, AStreamThatDiedIsReplacedAtTheNextPlay) {
  Rig rig;
  ASSERT_TRUE(rig.player->play());
  ASSERT_EQ(rig.host->builds, 1);
  auto first_error = rig.host->error;
  // The server goes away while playing; the stream reports it from its own thread,
  // more than once.
  testing::internal::CaptureStderr();
  std::thread([&] {
    first_error("Connection terminated");
    first_error("Connection terminated");
  }).join();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "vandrelume: audio output: Connection terminated\n");
  EXPECT_TRUE(rig.player->is_playing());  // nothing else changed yet

  const auto played = rig.player->play();
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error(), "Audio output: Connection terminated");
  EXPECT_EQ(rig.host->builds, 2);  // a new stream is open and playing
  EXPECT_TRUE(rig.player->has_stream());
  EXPECT_TRUE(rig.player->is_playing());
  std::vector<float> buffer(64);
  rig.host->data(std::span(buffer));
  EXPECT_NE(buffer[63], 0.0f);

  // The new stream is healthy: the next play neither fails nor reopens.
  EXPECT_TRUE(rig.player->play());
  EXPECT_EQ(rig.host->builds, 2);
}

}  // namespace
