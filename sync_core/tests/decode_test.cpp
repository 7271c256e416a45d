#include "sync_core/decode.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "decode_internal.hpp"
#include "pool.hpp"
#include "testkit/media.hpp"
#include "sync_core/dsp.hpp"
#include "sync_core/lib.hpp"
#include "testkit/signals.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using sync_core::CancelFlag;
using sync_core::Error;
using sync_core::decode::Decoded;
using sync_core::decode::Sink;
namespace detail = sync_core::decode::detail;
using testkit::TempDir;
namespace mf = testkit::media;

bool run_ffmpeg(const std::vector<std::string>& args) { return mf::ffmpeg(args); }
using mf::encoder_available;


// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// No tool process (running or unreaped) is left behind by the decoder.
bool no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// 3 s of silence at `rate` with a 20 ms 1 kHz burst of amplitude 0.5 from 1.000 s,
// identical in every channel, and one full-scale sample at 2.500 s in the last channel.
std::string probe_signal(int rate, int channels) {
  const std::string burst = "if(between(t,1,1.02),0.5*sin(2*PI*1000*(t-1)),0)";
  const std::string click = "if(eq(n," + std::to_string(rate * 5 / 2) + "),1,0)";
  std::string expr;
  for (int c = 0; c < channels; ++c) {
    if (c) expr += "|";
    expr += c + 1 == channels ? burst + "+" + click : burst;
  }
  return "aevalsrc='" + expr + "':s=" + std::to_string(rate) + ":d=3";
}

// Energy centroid of the burst in 8000 Hz samples, looked for between 0.5 s and 1.5 s.
double burst_centre(const std::vector<float>& samples) {
  double sum = 0.0;
  double weighted = 0.0;
  for (std::size_t i = 4000; i < std::min<std::size_t>(samples.size(), 12000); ++i) {
    const double e = static_cast<double>(samples[i]) * samples[i];
    sum += e;
    weighted += e * static_cast<double>(i);
  }
  return sum > 0.0 ? weighted / sum : -1.0;
}

// The burst's energy centroid lies at 1.010 s: sample 8080 at 8000 Hz, as the
// resampler adds no delay.
constexpr double kBurstCentre = 8080.0;

std::vector<float> resampled(std::uint32_t rate, const std::vector<float>& mono) {
  sync_core::Resampler r(rate, 8000);
  std::vector<float> out;
  r.push(mono, out);
  r.finish(out);
  const auto n = static_cast<std::size_t>(std::llround(8000.0 * static_cast<double>(mono.size()) / rate));
  if (out.size() > n) out.resize(n);
  return out;
}

// ---------------------------------------------------------------- Sink

TEST(Decode, SinkMixesToMonoBeforeResampling) {
  const CancelFlag cancel{false};
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
  struct Case {
    std::uint32_t rate;
    std::size_t channels;
  };
  for (const Case c : {Case{48000, 2}, Case{44100, 3}, Case{8000, 1}, Case{96000, 6}}) {
    std::vector<float> interleaved(4801 * c.channels);
    for (float& s : interleaved) s = dist(gen);
    std::vector<float> mono;
    for (std::size_t i = 0; i < 4801; ++i) {
      float sum = 0.0f;
      for (std::size_t ch = 0; ch < c.channels; ++ch) sum += interleaved[i * c.channels + ch];
      mono.push_back(sum / static_cast<float>(c.channels));
    }
    // Pushed in uneven blocks: the result must not depend on the split.
    Sink sink(c.rate, cancel);
    const std::size_t cuts[] = {0, 1, 100, 2222, 4801};
    for (std::size_t k = 0; k + 1 < std::size(cuts); ++k) {
      const std::span<const float> all(interleaved);
      ASSERT_TRUE(sink.push(all.subspan(cuts[k] * c.channels, (cuts[k + 1] - cuts[k]) * c.channels), c.channels));
    }
    const Decoded d = std::move(sink).finish();
    EXPECT_EQ(d.samples, resampled(c.rate, mono)) << c.rate << " Hz, " << c.channels << " channels";
    EXPECT_EQ(d.sample_rate, c.rate);
    EXPECT_DOUBLE_EQ(d.duration, 4801.0 / c.rate);
    EXPECT_TRUE(d.clipped.empty());
  }
}

TEST(Decode, SinkOppositeChannelsCancelAndPartialFramesDrop) {
  const CancelFlag cancel{false};
  Sink sink(48000, cancel);
  std::vector<float> frames;
  for (int i = 0; i < 4800; ++i) frames.insert(frames.end(), {0.5f, -0.5f});
  frames.push_back(0.25f);  // half a frame: dropped
  ASSERT_TRUE(sink.push(frames, 2));
  // Channels 0 counts as one channel.
  Sink mono(8000, cancel);
  ASSERT_TRUE(mono.push(std::vector<float>(80, 0.0f), 0));
  const Decoded d = std::move(sink).finish();
  EXPECT_EQ(d.samples, std::vector<float>(800, 0.0f));
  EXPECT_DOUBLE_EQ(d.duration, 0.1);
  EXPECT_DOUBLE_EQ(std::move(mono).finish().duration, 0.01);
}

TEST(Decode, SinkMarksEachClippedBlockOnce) {
  const CancelFlag cancel{false};
  struct Case {
    std::uint32_t rate;
    std::vector<std::pair<std::size_t, float>> hits;  // (frame, value in the second channel)
    std::vector<std::size_t> blocks;
  };
  const std::vector<Case> cases = {
      {48000, {{480, 1.0f}}, {1}},
      {48000, {{479, 1.0f}}, {0}},
      {48000, {{480, -0.999f}}, {1}},
      {48000, {{480, 0.9989f}}, {}},  // just under the level
      {44100, {{441, 1.0f}, {442, 1.0f}, {882, 1.5f}, {44099, 1.0f}}, {1, 2, 99}},
      {8000, {{79, 1.0f}, {80, 1.0f}}, {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<float> frames(2 * c.rate, 0.0f);
    for (const auto& [frame, value] : c.hits) frames[2 * frame + 1] = value;
    // Two pushes, cut inside the clipped region, so block numbers count earlier pushes.
    Sink sink(c.rate, cancel);
    const std::span<const float> all(frames);
    ASSERT_TRUE(sink.push(all.first(2 * 481), 2));
    ASSERT_TRUE(sink.push(all.subspan(2 * 481), 2));
    EXPECT_EQ(std::move(sink).finish().clipped, c.blocks) << c.rate;
  }
  // A run of clipped frames across a push boundary stays one entry.
  Sink sink(48000, cancel);
  std::vector<float> hot(2 * 21, 1.0f);
  ASSERT_TRUE(sink.push(std::vector<float>(2 * 480, 0.0f), 2));
  ASSERT_TRUE(sink.push(std::span<const float>(hot).first(20), 2));
  ASSERT_TRUE(sink.push(std::span<const float>(hot).subspan(20), 2));
  EXPECT_EQ(std::move(sink).finish().clipped, (std::vector<std::size_t>{1}));
}

// Mixing and clipping against a plain frame-by-frame reference, for channel counts
// with and without a dedicated mixing path, with clipped samples scattered over random
// frames and channels (alone, in runs and across push boundaries) and NaNs that must
// never count as clipped.
TEST(Decode, SinkMatchesFrameByFrameReference) {
  const CancelFlag cancel{false};
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> level(-0.99f, 0.99f);
  for (const std::size_t c : {1u, 2u, 4u, 5u, 7u, 8u}) {
    const std::uint32_t rate = c % 2 == 0 ? 48000 : 44100;
    const std::size_t count = 9001;
    std::vector<float> frames(count * c);
    for (float& s : frames) s = level(gen);
    std::uniform_int_distribution<std::size_t> pick(0, frames.size() - 1);
    for (int k = 0; k < 40; ++k) frames[pick(gen)] = k % 2 == 0 ? 0.999f : -1.25f;
    for (std::size_t i = 3000; i < 3200; ++i) frames[i * c + c - 1] = 1.0f;  // a run of clipped frames
    for (int k = 0; k < 5; ++k) frames[pick(gen)] = std::numeric_limits<float>::quiet_NaN();

    std::vector<float> mono;
    std::vector<std::size_t> blocks;
    for (std::size_t i = 0; i < count; ++i) {
      float sum = 0.0f;
      bool hot = false;
      for (std::size_t ch = 0; ch < c; ++ch) {
        sum += frames[i * c + ch];
        hot = hot || std::fabs(frames[i * c + ch]) >= 0.999f;
      }
      mono.push_back(sum / static_cast<float>(c));
      const auto k = static_cast<std::size_t>(std::floor(static_cast<double>(i) * ((8000.0 / rate) / 80.0)));
      if (hot && (blocks.empty() || blocks.back() != k)) blocks.push_back(k);
    }
    // NaNs reach the output; compare after the resampler only where the reference is a number.
    const std::vector<float> want = resampled(rate, mono);

    Sink sink(rate, cancel);
    const std::size_t cuts[] = {0, 1, 63, 65, 3100, 3101, 8000, count};
    const std::span<const float> all(frames);
    for (std::size_t k = 0; k + 1 < std::size(cuts); ++k)
      ASSERT_TRUE(sink.push(all.subspan(cuts[k] * c, (cuts[k + 1] - cuts[k]) * c), c));
    const Decoded d = std::move(sink).finish();
    EXPECT_EQ(d.clipped, blocks) << c << " channels";
    ASSERT_EQ(d.samples.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (std::isnan(want[i])) {
        EXPECT_TRUE(std::isnan(d.samples[i])) << i;
      } else {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(d.samples[i]), std::bit_cast<std::uint32_t>(want[i]))
            << c << " channels, sample " << i;
      }
    }
  }
}

TEST(Decode, SinkFinishCutsToTheExactLength) {
  const CancelFlag cancel{false};
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    std::size_t samples;
  };
  for (const Case c : {Case{44100, 44100, 8000}, Case{48000, 6001, 1000}, Case{44100, 11, 2}, Case{96000, 0, 0},
                       Case{22050, 22050 * 3 + 7, 24003}}) {
    Sink sink(c.rate, cancel);
    ASSERT_TRUE(sink.push(std::vector<float>(c.frames, 0.1f), 1));
    const Decoded d = std::move(sink).finish();
    EXPECT_EQ(d.samples.size(), c.samples) << c.rate << " " << c.frames;
    EXPECT_DOUBLE_EQ(d.duration, static_cast<double>(c.frames) / c.rate);
  }
}

TEST(Decode, SinkRefusesEveryPushOnceCancelled) {
  CancelFlag cancel{false};
  Sink sink(8000, cancel);
  ASSERT_TRUE(sink.push(std::vector<float>(800, 0.2f), 1));
  cancel = true;
  const auto r = sink.push(std::vector<float>(800, 1.0f), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::cancelled());
  // Nothing of the refused push was taken.
  const Decoded d = std::move(sink).finish();
  EXPECT_DOUBLE_EQ(d.duration, 0.1);
  EXPECT_TRUE(d.clipped.empty());
}

// ---------------------------------------------------------------- media through every route

struct Media {
  const char* name;
  const char* file;     // output name; the extension picks the container
  std::vector<std::string> codec;  // encoder and muxer arguments
  int rate;
  int channels;
  bool lossless;
  bool quicktime_pcm;  // read by the engine's own QuickTime reader
};

void PrintTo(const Media& m, std::ostream* os) { *os << m.name; }

class DecodeMedia : public testing::TestWithParam<Media> {};

TEST_P(DecodeMedia, BurstDurationAndClippingComeOutRight) {
  const Media& m = GetParam();
  TempDir dir;
  const fs::path file = dir / m.file;
  std::vector<std::string> args = {"-f", "lavfi", "-i", probe_signal(m.rate, m.channels)};
  args.insert(args.end(), m.codec.begin(), m.codec.end());
  args.push_back(file.string());
  if (!run_ffmpeg(args)) {
    const std::string encoder = m.codec[1];
    if (!encoder_available(encoder)) GTEST_SKIP() << "ffmpeg has no encoder " << encoder;
    FAIL() << "ffmpeg could not make " << m.file;
  }

  const CancelFlag cancel{false};
  const auto route1 = detail::decode_quicktime(file, cancel);
  EXPECT_EQ(route1.has_value(), m.quicktime_pcm);

  const auto d = sync_core::decode::decode(file, cancel);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->sample_rate, static_cast<std::uint32_t>(m.rate));
  if (m.lossless) {
    EXPECT_DOUBLE_EQ(d->duration, 3.0);
    EXPECT_EQ(d->samples.size(), 24000u);
    // The filter's ringing at the burst's edges is symmetric, so the centroid stays put
    // to a small fraction of a sample.
    EXPECT_NEAR(burst_centre(d->samples), kBurstCentre, 0.5);
    EXPECT_EQ(d->clipped, (std::vector<std::size_t>{250}));
  } else {
    // Lossy codecs pad the end to whole codec frames (1024 frames for AAC, about 23 ms
    // at 44100 Hz) where the container does not say how much to drop.
    EXPECT_NEAR(d->duration, 3.0, 0.03);
    EXPECT_NEAR(static_cast<double>(d->samples.size()), 24000.0, 240.0);
    // The encoder delay is stated by every one of these containers (edit list, LAME
    // header, Ogg and Matroska pre-skip) and trimmed by the library; two samples
    // (0.25 ms) are left for how a codec's filtering shifts the burst's energy.
    EXPECT_NEAR(burst_centre(d->samples), kBurstCentre, 2.0);
  }
  if (route1) {
    ASSERT_TRUE(*route1) << route1->error().text();
    EXPECT_EQ((*route1)->samples, d->samples);
  }
  // What the header says, before anything is decoded.
  const auto stated = sync_core::decode::stated_seconds(file);
  ASSERT_TRUE(stated);
  EXPECT_NEAR(*stated, d->duration, 0.05);
}

std::vector<std::string> with(std::initializer_list<std::string> args) { return args; }

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeMedia,
    testing::Values(
        Media{"wav_s16", "a.wav", with({"-c:a", "pcm_s16le"}), 44100, 2, true, false},
        Media{"wav_s24", "a.wav", with({"-c:a", "pcm_s24le"}), 96000, 1, true, false},
        Media{"wav_f32", "a.wav", with({"-c:a", "pcm_f32le"}), 48000, 3, true, false},
        Media{"rf64", "a.wav", with({"-c:a", "pcm_s16le", "-rf64", "always"}), 48000, 2, true, false},
        Media{"aiff", "a.aiff", with({"-c:a", "pcm_s16be"}), 44100, 2, true, false},
        Media{"flac", "a.flac", with({"-c:a", "flac"}), 96000, 6, true, false},
        Media{"mp3", "a.mp3", with({"-c:a", "libmp3lame", "-b:a", "192k"}), 44100, 2, false, false},
        Media{"aac_mp4", "a.mp4", with({"-c:a", "aac", "-b:a", "192k"}), 48000, 2, false, false},
        Media{"aac_m4a", "a.m4a", with({"-c:a", "aac", "-b:a", "128k"}), 44100, 1, false, false},
        Media{"alac", "a.m4a", with({"-c:a", "alac"}), 48000, 2, true, false},
        Media{"vorbis_ogg", "a.ogg", with({"-c:a", "libvorbis", "-q:a", "6"}), 48000, 2, false, false},
        Media{"caf", "a.caf", with({"-c:a", "pcm_s24be"}), 48000, 2, true, false},
        Media{"opus_webm", "a.webm", with({"-c:a", "libopus", "-b:a", "128k"}), 48000, 2, false, false},
        Media{"vorbis_mkv", "a.mkv", with({"-c:a", "libvorbis"}), 44100, 2, false, false},
        Media{"adpcm_wav", "a.wav", with({"-c:a", "adpcm_ms"}), 44100, 2, false, false},
        Media{"mov_sowt", "a.mov", with({"-c:a", "pcm_s16le"}), 48000, 2, true, true},
        Media{"mov_twos", "a.mov", with({"-c:a", "pcm_s16be"}), 44100, 1, true, true},
        Media{"mov_in24", "a.mov", with({"-c:a", "pcm_s24be"}), 48000, 2, true, true},
        Media{"mov_in32", "a.mov", with({"-c:a", "pcm_s32be"}), 44100, 2, true, true},
        Media{"mov_fl32", "a.mov", with({"-c:a", "pcm_f32be"}), 48000, 1, true, true},
        Media{"mov_fl64", "a.mov", with({"-c:a", "pcm_f64be"}), 44100, 2, true, true},
        // Above 65535 Hz the muxer writes a version 2 "lpcm" description.
        Media{"mov_lpcm", "a.mov", with({"-c:a", "pcm_s24le"}), 96000, 2, true, true},
        Media{"mov_lpcm_float", "a.mov", with({"-c:a", "pcm_f32be"}), 96000, 1, true, true}),
    [](const testing::TestParamInfo<Media>& param) { return std::string(param.param.name); });


double rms(const std::vector<float>& samples) {
  double sum = 0.0;
  for (const float v : samples) sum += static_cast<double>(v) * v;
  return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// Two enabled audio tracks: the library route takes the first, as the QuickTime reader
// and the tool do, even where the library would rank the second higher by bit rate.
TEST(Decode, LibraryTakesTheFirstOfSeveralAudioTracks) {
  TempDir dir;
  const fs::path file = dir / "two.mp4";
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1,volume=0.05", "-f", "lavfi", "-i",
                          "sine=f=1000:d=1", "-map", "0", "-map", "1", "-c:a", "aac", "-b:a:0", "32k",
                          "-b:a:1", "192k", "-disposition:a:0", "default", "-disposition:a:1", "default",
                          file.string()}));
  const CancelFlag cancel{false};
  const auto d = detail::decode_library(file, cancel);
  ASSERT_TRUE(d) << d.error().text();
  // The lavfi sine has amplitude 1/8 (RMS 0.088); the first track is 0.05 of that
  // (RMS 0.0044). The bounds lie a factor of two and more from both.
  EXPECT_LT(rms(d->samples), 0.02);
  EXPECT_GT(rms(d->samples), 0.002);
}

// ---------------------------------------------------------------- route 1 reading

// A raw file of 16-bit little-endian samples read as a QuickTime track would be.
struct RawTrack {
  TempDir dir;
  fs::path file = dir / "raw.pcm";
  std::vector<float> values;  // every sample of the file as the reader converts it

  explicit RawTrack(std::size_t samples) {
    std::string bytes;
    for (std::size_t i = 0; i < samples; ++i) {
      const auto v = static_cast<std::int16_t>((static_cast<int>(i) * 37) % 20000 - 10000);
      const auto u = static_cast<std::uint16_t>(v);
      bytes.push_back(static_cast<char>(u & 0xff));
      bytes.push_back(static_cast<char>(u >> 8));
      values.push_back(static_cast<float>(v) * 0x1p-15f);
    }
    EXPECT_TRUE(base::write_file_atomic(file, bytes));
  }

  sync_core::mov::PcmTrack track(std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks, std::size_t channels,
                                 std::int64_t skip) {
    auto f = sync_core::mov::File::open(file);
    EXPECT_TRUE(f);
    return sync_core::mov::PcmTrack{std::move(chunks), channels, skip, std::move(*f), 8000, false,
                                    sync_core::mov::SampleFormat::I16, 0.0, std::nullopt, std::nullopt,
                                    std::nullopt};
  }
};

TEST(Decode, QuickTimeChunksHonourTheSkip) {
  RawTrack raw(1600);
  const CancelFlag cancel{false};
  // Skip 1000 frames over chunks of 600: all of the first, 400 of the second.
  auto track = raw.track({{0, 600}, {1200, 600}, {2400, 400}}, 1, 1000);
  const auto d = detail::read_track(track, cancel);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->samples, resampled(8000, std::vector<float>(raw.values.begin() + 1000, raw.values.end())));
  EXPECT_DOUBLE_EQ(d->duration, 600.0 / 8000);

  // Chunks are read where the table says, in table order, not back to back.
  auto reordered = raw.track({{2000, 200}, {0, 100}}, 2, 0);
  std::vector<float> expect(raw.values.begin() + 1000, raw.values.begin() + 1400);
  expect.insert(expect.end(), raw.values.begin(), raw.values.begin() + 200);
  std::vector<float> mono;
  for (std::size_t i = 0; i + 1 < expect.size(); i += 2) mono.push_back((expect[i] + expect[i + 1]) / 2.0f);
  const auto r = detail::read_track(reordered, cancel);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->samples, resampled(8000, mono));
}

// A chunk of several megabytes is read in slices; the skip ends inside one, and the
// output is that of the whole chunk read at once.
TEST(Decode, QuickTimeChunkLargerThanASlice) {
  RawTrack raw(1'500'000);
  const CancelFlag cancel{false};
  auto track = raw.track({{0, 1'400'000}, {2'800'000, 100'000}}, 1, 600'001);
  const auto d = detail::read_track(track, cancel);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_TRUE(d->samples == resampled(8000, std::vector<float>(raw.values.begin() + 600'001, raw.values.end())));
  EXPECT_DOUBLE_EQ(d->duration, 899'999.0 / 8000);
}

TEST(Decode, QuickTimeChunkFailures) {
  RawTrack raw(100);
  CancelFlag cancel{false};
  // 100,000,000 stereo 16-bit frames: 400 MB in one read.
  auto huge = raw.track({{0, 10}, {0, 100'000'000}}, 2, 0);
  const auto h = detail::read_track(huge, cancel);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), Error::decode("malformed QuickTime audio track: implausible chunk size"));
  // A frame count whose byte size overflows 64 bits is caught the same way.
  auto overflow = raw.track({{0, std::uint64_t{1} << 62}}, 8, 0);
  EXPECT_EQ(detail::read_track(overflow, cancel).error(),
            Error::decode("malformed QuickTime audio track: implausible chunk size"));
  // Cancellation is seen at the first push; a track without chunks never pushes.
  cancel = true;
  auto one = raw.track({{0, 10}}, 1, 0);
  EXPECT_EQ(detail::read_track(one, cancel).error(), Error::cancelled());
  auto none = raw.track({}, 1, 0);
  const auto n = detail::read_track(none, cancel);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->samples.empty());
  EXPECT_DOUBLE_EQ(n->duration, 0.0);
}

// ---------------------------------------------------------------- routes, messages, the tool

fs::path find_real_ffmpeg() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t at = 0;
  while (at <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / "ffmpeg";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// A stand-in `ffmpeg` in its own directory: answers "-version" with `version_status`,
// writes every argument of a conversion run to `args.txt` one a line, then runs `body`.
fs::path fake_ffmpeg(const TempDir& dir, int version_status, const std::string& body) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const std::string script = "#!/bin/sh\nif [ \"$1\" = \"-version\" ]; then exit " + std::to_string(version_status) +
                             "; fi\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir / "args.txt").string() +
                             "'\n" + body + "\n";
  EXPECT_TRUE(base::write_file_atomic(bin / "ffmpeg", script));
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  return bin;
}

std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  const auto text = base::read_file(file);
  if (!text) return out;
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t end = text->find('\n', at);
    out.push_back(text->substr(at, end - at));
    at = end == std::string::npos ? text->size() : end + 1;
  }
  return out;
}

fs::path make_wav(const TempDir& dir, const std::string& name, int rate, int channels) {
  const fs::path file = dir / name;
  EXPECT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", probe_signal(rate, channels), "-c:a", "pcm_s16le", file.string()}));
  return file;
}

fs::path text_named_wav(const TempDir& dir) {
  const fs::path file = dir / "notes.wav";
  EXPECT_TRUE(base::write_file_atomic(file, "these are not the samples you are looking for\n"));
  return file;
}

std::string library_message(const fs::path& file) {
  return file.string() + ": Invalid data found when processing input";
}

TEST(Decode, ToolRouteTakesOverWhenTheLibraryFails) {
  TempDir dir;
  const fs::path real = find_real_ffmpeg();
  ASSERT_FALSE(real.empty());
  const fs::path wav = make_wav(dir, "probe.wav", 44100, 2);
  const fs::path input = text_named_wav(dir);
  // The stand-in converts the probe file whatever it is given, so only the tool route
  // can produce audio for the text file.
  const fs::path bin = fake_ffmpeg(dir, 0, "exec '" + real.string() + "' -v error -nostdin -i '" + wav.string() +
                                               "' -ac 1 -ar 48000 -f f32le -");
  ScopedPath path(bin.string());
  const CancelFlag cancel{false};
  const auto d = sync_core::decode::decode(input, cancel);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->sample_rate, 48000u);
  EXPECT_DOUBLE_EQ(d->duration, 3.0);
  EXPECT_EQ(d->samples.size(), 24000u);
  EXPECT_NEAR(burst_centre(d->samples), kBurstCentre, 0.5);  // as for lossless media
  EXPECT_EQ(lines(dir / "args.txt"),
            (std::vector<std::string>{"-v", "error", "-nostdin", "-i", "file:" + input.string(), "-map", "0:a:0",
                                      "-vn", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"}));
  EXPECT_TRUE(no_children());
}

// A playlist that names another file: the library route must not follow it (a media
// file never makes the engine open something else), the tool reads local references
// of a local playlist on its own terms, so only route 3 decodes it.
TEST(Decode, PlaylistIsLeftToTheTool) {
  TempDir dir;
  const fs::path segment = dir / "segment.ts";
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", probe_signal(48000, 2), "-c:a", "aac", segment.string()}));
  const fs::path playlist = dir / "list.m3u8";
  ASSERT_TRUE(base::write_file_atomic(
      playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" + segment.string() + "\n#EXT-X-ENDLIST\n"));
  const CancelFlag cancel{false};
  const auto library = detail::decode_library(playlist, cancel);
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().kind(), Error::Kind::Decode);
  const auto d = sync_core::decode::decode(playlist, cancel);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->sample_rate, 48000u);
  // MPEG-TS states no encoder delay, so the AAC priming (1024 frames, 21 ms) stays in.
  EXPECT_NEAR(d->duration, 3.0, 0.05);
  EXPECT_NEAR(burst_centre(d->samples), kBurstCentre + 1024.0 / 6.0, 4.0);
  EXPECT_TRUE(no_children());
}

TEST(Decode, JoinsTheMessagesOfEveryRoute) {
  TempDir dir;
  const fs::path input = text_named_wav(dir);
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  const CancelFlag cancel{false};
  struct Case {
    const char* name;
    std::string path_env;
    std::string message;
  };
  TempDir failing_dir;
  TempDir broken_dir;
  const std::vector<Case> cases = {
      {"no ffmpeg on the search path", empty.string(), library_message(input)},
      {"ffmpeg -version fails", fake_ffmpeg(broken_dir, 3, "exit 0").string(), library_message(input)},
      {"ffmpeg fails", fake_ffmpeg(failing_dir, 0, "printf '  Invalid data\\n' >&2; exit 1").string(),
       library_message(input) + "; ffmpeg: " + input.string() + ": Invalid data"},
  };
  for (const Case& c : cases) {
    ScopedPath path(c.path_env);
    const auto d = sync_core::decode::decode(input, cancel);
    ASSERT_FALSE(d) << c.name;
    EXPECT_EQ(d.error(), Error::decode(c.message)) << c.name;
    EXPECT_EQ(d.error().text(), "decode: " + c.message) << c.name;
  }
  EXPECT_FALSE(fs::exists(broken_dir / "args.txt"));  // only the availability test ran

  {
    // The tool answers "-version" and is gone when the conversion is started.
    TempDir vanishing;
    const fs::path bin = vanishing / "bin";
    fs::create_directories(bin);
    ASSERT_TRUE(base::write_file_atomic(bin / "ffmpeg", "#!/bin/sh\n/bin/rm -f \"$0\"\nexit 0\n"));
    fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
    ScopedPath path(bin.string());
    const auto d = sync_core::decode::decode(input, cancel);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), Error::decode(library_message(input) + "; ffmpeg: ffmpeg: No such file or directory"));
  }

  // The real tool cannot read the text either; its trimmed error output follows.
  const auto d = sync_core::decode::decode(input, cancel);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), Error::Kind::Decode);
  const std::string prefix = library_message(input) + "; ffmpeg: " + input.string() + ": ";
  EXPECT_EQ(d.error().detail().substr(0, prefix.size()), prefix) << d.error().detail();
  EXPECT_NE(d.error().detail().back(), '\n');
}

TEST(Decode, QuickTimeMessageComesFirst) {
  TempDir dir;
  const fs::path mov = dir / "broken.mov";
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", probe_signal(48000, 2), "-c:a", "pcm_s16le", mov.string()}));
  // Claim 100,000,000 frames per chunk in the sample-to-chunk table.
  auto bytes = base::read_file(mov);
  ASSERT_TRUE(bytes);
  const std::size_t stsc = bytes->find("stsc");
  ASSERT_NE(stsc, std::string::npos);
  const std::uint32_t frames = 100'000'000;
  for (int k = 0; k < 4; ++k) (*bytes)[stsc + 16 + k] = static_cast<char>((frames >> (24 - 8 * k)) & 0xff);
  ASSERT_TRUE(base::write_file_atomic(mov, *bytes));

  const CancelFlag cancel{false};
  const auto route1 = detail::decode_quicktime(mov, cancel);
  ASSERT_TRUE(route1.has_value());
  ASSERT_FALSE(*route1);
  const std::string first = "malformed QuickTime audio track: implausible chunk size";
  EXPECT_EQ(route1->error(), Error::decode(first));

  const fs::path empty = dir / "empty";
  fs::create_directories(empty);
  ScopedPath path(empty.string());
  const auto d = sync_core::decode::decode(mov, cancel);
  // The library may still make sense of the file, and then the message is dropped.
  if (!d) {
    const auto library = detail::decode_library(mov, cancel);
    ASSERT_FALSE(library);
    EXPECT_EQ(d.error(), Error::decode(first + "; " + library.error().detail()));
  }
}

TEST(Decode, NoStatedLengthWithoutAReadableHeader) {
  TempDir dir;
  EXPECT_FALSE(sync_core::decode::stated_seconds(dir / "missing.wav"));
  ASSERT_TRUE(base::write_file_atomic(dir / "notes.wav", std::string("not a sound file at all")));
  EXPECT_FALSE(sync_core::decode::stated_seconds(dir / "notes.wav"));
}

TEST(Decode, MissingFileIsAnIoErrorAndRunsNoTool) {
  TempDir dir;
  const fs::path bin = fake_ffmpeg(dir, 0, "exit 0");
  ScopedPath path(bin.string());
  const CancelFlag cancel{false};
  const auto d = sync_core::decode::decode(dir / "absent.mov", cancel);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), Error::Kind::Io);
  EXPECT_EQ(d.error().text(), "io: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "args.txt"));
}

TEST(Decode, NamesThatLookLikeOptionsOrProtocolsAreLocalFiles) {
  TempDir dir;
  const CancelFlag cancel{false};
  char* old = ::getcwd(nullptr, 0);
  ASSERT_NE(old, nullptr);
  // Relative names, as a project may hold them; the tool would take "-x.wav" for an
  // option and "concat:x.wav" for a protocol.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const std::string name : {"-x.wav", "concat:x.wav", "http:x.wav"}) {
    make_wav(dir, name, 48000, 1);
    const auto library = sync_core::decode::decode(name, cancel);
    ASSERT_TRUE(library) << name << ": " << library.error().text();
    EXPECT_EQ(library->sample_rate, 48000u);
    const auto tool = detail::decode_ffmpeg(name, cancel);
    ASSERT_TRUE(tool) << name << ": " << tool.error().text();
    EXPECT_EQ(tool->samples.size(), 24000u) << name;
    EXPECT_NEAR(burst_centre(tool->samples), kBurstCentre, 0.5) << name;
  }
  EXPECT_EQ(::chdir(old), 0);
  std::free(old);
  EXPECT_TRUE(no_children());
}

TEST(Decode, CancelledBeforeTheStartOnEveryRoute) {
  TempDir dir;
  const fs::path wav = make_wav(dir, "a.wav", 48000, 2);
  const fs::path mov = dir / "a.mov";
  ASSERT_TRUE(run_ffmpeg({"-i", wav.string(), "-c:a", "pcm_s16le", mov.string()}));
  const CancelFlag cancel{true};
  EXPECT_EQ(sync_core::decode::decode(mov, cancel).error(), Error::cancelled());
  EXPECT_EQ(sync_core::decode::decode(wav, cancel).error(), Error::cancelled());
  EXPECT_EQ(detail::decode_library(wav, cancel).error(), Error::cancelled());
  EXPECT_EQ(detail::decode_ffmpeg(wav, cancel).error(), Error::cancelled());
  EXPECT_TRUE(no_children());
}

// The decode reads from a FIFO that gets half a file, then the flag, then the rest: the
// route is surely mid-file when it sees the flag, as it cannot reach the end before.
TEST(Decode, CancelledMidFileStopsTheRoute) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer outlives a killed tool
  TempDir dir;
  const fs::path wav = make_wav(dir, "a.wav", 48000, 2);
  const auto bytes = base::read_file(wav);
  ASSERT_TRUE(bytes);
  using Route = std::expected<Decoded, Error> (*)(const fs::path&, const CancelFlag&);
  const std::pair<const char*, Route> routes[] = {
      {"library", [](const fs::path& p, const CancelFlag& c) { return detail::decode_library(p, c); }},
      {"ffmpeg", [](const fs::path& p, const CancelFlag& c) { return detail::decode_ffmpeg(p, c); }}};
  for (const auto& [name, route] : routes) {
    const fs::path fifo = dir / (std::string(name) + ".wav");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    CancelFlag cancel{false};
    std::thread writer([&, fifo] {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      const auto put = [fd](const char* p, std::size_t n) {
        while (n > 0) {
          const ssize_t w = ::write(fd, p, n);
          if (w <= 0) return false;
          p += w;
          n -= static_cast<std::size_t>(w);
        }
        return true;
      };
      const std::size_t half = bytes->size() / 2;
      if (put(bytes->data(), half)) {
        cancel = true;
        put(bytes->data() + half, bytes->size() - half);
      }
      ::close(fd);
    });
    const auto d = route(fifo, cancel);
    writer.join();
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error(), Error::cancelled()) << name;
    EXPECT_TRUE(no_children()) << name;
  }
}


// ---------------------------------------------------------------- hostile headers

// A 16-bit mono WAVE file whose header states `rate`, with `frames` frames of a ramp.
mf::Buf wave_at(std::uint32_t rate, std::size_t frames) {
  mf::Buf fmt;
  mf::le16(fmt, 1);
  mf::le16(fmt, 1);
  mf::le32(fmt, rate);
  mf::le32(fmt, rate * 2);
  mf::le16(fmt, 2);
  mf::le16(fmt, 16);
  mf::Buf data;
  for (std::size_t i = 0; i < frames; ++i) mf::le16(data, static_cast<std::uint16_t>(i * 97));
  const mf::Buf chunks = mf::cat(mf::chunk("fmt ", fmt), mf::chunk("data", data));
  mf::Buf b = mf::cat(std::string_view("RIFF"));
  mf::le32(b, static_cast<std::uint32_t>(4 + chunks.size()));
  mf::put(b, std::string_view("WAVE"));
  mf::put(b, chunks);
  return b;
}

// A QuickTime movie of one big-endian 16-bit mono PCM track (version 2 description at
// `rate`) whose chunk table lists `chunks` chunks of `frames` frames, all at the start
// of the same `frames` frames of sound.
mf::Buf movie_at(double rate, std::size_t frames, std::size_t chunks) {
  mf::Buf media;
  for (std::size_t i = 0; i < frames; ++i) mf::be16(media, static_cast<std::uint16_t>(i * 97));
  mf::TrackLayout t;
  t.stsd_atom = mf::stsd(mf::sound_v2("lpcm", rate, 1, 16, 2 | 4));
  t.stsc = {{1, static_cast<std::uint32_t>(frames)}};
  t.offsets.assign(chunks, mf::kData);
  return mf::movie(media, {t});
}

TEST(Decode, RatesOutsideTheAcceptedRangeAreRefusedBeforeDecoding) {
  TempDir dir;
  // A stand-in tool records whether it was started: a refused rate must not reach it,
  // as it would resample the same header.
  const ScopedPath path(fake_ffmpeg(dir, 0, "exit 1").string());
  const CancelFlag cancel{false};
  struct Case {
    const char* name;
    mf::Buf bytes;
    std::uint64_t rate;
  };
  const Case refused[] = {
      {"top.wav", wave_at(2'147'483'647, 1000), 2'147'483'647},
      {"above.wav", wave_at(768'001, 1000), 768'001},
      {"below.wav", wave_at(999, 1000), 999},
      {"one.wav", wave_at(1, 1000), 1},
      // The version 2 description's 64-bit float rate, saturated to 32 bits.
      {"top.mov", movie_at(4294967295.0, 1000, 1), 4'294'967'295},
      {"huge.mov", movie_at(1e300, 1000, 1), 4'294'967'295},
      {"below.mov", movie_at(999.0, 1000, 1), 999},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    mf::write(file, c.bytes);
    const auto d = sync_core::decode::decode(file, cancel);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), Error::decode(file.string() + ": unsupported sample rate " + std::to_string(c.rate) + " Hz",
                                       Error::Cause::SampleRate));
    EXPECT_FALSE(fs::exists(dir / "args.txt"));
  }
  // The bounds themselves are accepted, on both routes.
  const Case accepted[] = {
      {"low.wav", wave_at(1000, 1000), 1000},
      {"high.wav", wave_at(768'000, 7680), 768'000},
      {"low.mov", movie_at(1000.0, 1000, 1), 1000},
      {"high.mov", movie_at(768000.0, 7680, 1), 768'000},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / c.name;
    mf::write(file, c.bytes);
    const auto d = sync_core::decode::decode(file, cancel);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->sample_rate, c.rate);
    EXPECT_DOUBLE_EQ(d->duration, 1.0 * (c.rate == 1000 ? 1000 : 7680) / static_cast<double>(c.rate));
  }
}

TEST(Decode, QuickTimeChunksAreBoundedByTheFile) {
  TempDir dir;
  const CancelFlag cancel{false};
  const auto implausible = Error::decode("malformed QuickTime audio track: implausible chunk size");
  const auto read = [&](const mf::Buf& bytes) {
    const fs::path file = dir / "t.mov";
    mf::write(file, bytes);
    auto track = sync_core::mov::open(file);
    EXPECT_TRUE(track && *track);
    return detail::read_track(**track, cancel);
  };
  // One stretch of 800 frames listed 20,000 times: each chunk lies in the file, but
  // together they are 20,000 times its sound.
  EXPECT_EQ(read(movie_at(8000.0, 800, 20'000)).error(), implausible);

  RawTrack raw(100);
  // A chunk reaching past the end of the file, by one frame or by far.
  auto beyond = raw.track({{150, 26}}, 1, 0);
  EXPECT_EQ(detail::read_track(beyond, cancel).error(), implausible);
  auto far = raw.track({{1'000'000, 1}}, 1, 0);
  EXPECT_EQ(detail::read_track(far, cancel).error(), implausible);
  auto last = raw.track({{150, 25}}, 1, 0);
  EXPECT_TRUE(detail::read_track(last, cancel));

  // The decoder goes on to the library, which reads the chunk table its own way; it
  // finishes (or fails) without decoding 20,000 copies of the sound.
  const fs::path file = dir / "copies.mov";
  mf::write(file, movie_at(8000.0, 800, 20'000));
  const auto d = sync_core::decode::decode(file, cancel);
  if (d) {
    EXPECT_LE(d->samples.size(), 800u);
  } else {
    EXPECT_TRUE(d.error().detail().starts_with("malformed QuickTime audio track: implausible chunk size; "))
        << d.error().text();
  }
}

}  // namespace

namespace {

// The pipelined sink against the sequential one: the same samples, clipped blocks and
// duration, bit for bit, whatever the blocks the route pushes.
// Noise below full scale, with a clipped sample (`clip`) every `step` from `first`.
std::vector<float> noise_with_clips(std::mt19937& gen, std::size_t samples, std::size_t first, std::size_t step,
                                    float clip) {
  std::uniform_real_distribution<float> value(-0.9f, 0.9f);
  std::vector<float> in(samples);
  for (float& v : in) v = value(gen);
  for (std::size_t k = first; k < in.size(); k += step) in[k] = clip;
  return in;
}

// What a sequential sink keeps of `in`, pushed whole.
Decoded sequential_output(std::uint32_t rate, std::span<const float> in, std::size_t channels) {
  const CancelFlag cancel{false};
  Sink reference(rate, cancel, Sink::Mode::Sequential);
  EXPECT_TRUE(reference.push(in, channels));
  return std::move(reference).finish();
}

TEST(Decode, PipelinedSinkMatchesTheSequentialOneOnEverySplit) {
  const CancelFlag cancel{false};
  std::mt19937 gen(11);
  for (const auto& [rate, channels] : {std::pair{48000u, 2u}, std::pair{44100u, 1u}, std::pair{96000u, 6u}}) {
    constexpr std::size_t kFrames = 150'000;
    const std::vector<float> in = noise_with_clips(gen, kFrames * channels, 501, 40'009, 1.0f);
    const Decoded want = sequential_output(rate, in, channels);
    ASSERT_FALSE(want.clipped.empty());

    // Pushes of one frame, around a frame block and the hand-over size, and at random.
    std::vector<std::vector<std::size_t>> splits;
    for (const std::size_t size : {1u, 79u, 80u, 81u, 4095u, 16'383u, 16'384u, 16'385u, 32'769u, 100'000u})
      splits.push_back({size});
    std::uniform_int_distribution<std::size_t> any(1, 50'000);
    std::vector<std::size_t> random;
    for (int i = 0; i < 40; ++i) random.push_back(any(gen));
    splits.push_back(random);
    for (const auto& sizes : splits) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " channels, first push " << sizes[0]);
      Sink sink(rate, cancel, Sink::Mode::Pipelined);
      std::size_t at = 0;
      for (std::size_t i = 0; at < kFrames; ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], kFrames - at);
        ASSERT_TRUE(sink.push(std::span<const float>(in).subspan(at * channels, n * channels), channels));
        at += n;
      }
      const Decoded got = std::move(sink).finish();
      EXPECT_TRUE(got.samples == want.samples);
      EXPECT_EQ(got.clipped, want.clipped);
      EXPECT_EQ(got.duration, want.duration);
    }
  }
}

// Records what a sink tells its listener and checks the promises as they are made.
class Recorder final : public sync_core::decode::Listener {
 public:
  void begin() override {
    ++begins;
    samples.clear();
    clipped.clear();
    settled_samples = 0;
    settled_blocks = 0;
  }
  void reserve(std::size_t n) override { reserved = n; }
  void take(std::span<const float> s, std::span<const std::size_t> c, std::size_t blocks, std::size_t samples_settled)
      override {
    samples.insert(samples.end(), s.begin(), s.end());
    for (const std::size_t k : c) {
      // A block below what was settled before must have been listed then.
      EXPECT_GE(k, settled_blocks);
      clipped.push_back(k);
    }
    EXPECT_GE(blocks, settled_blocks);
    EXPECT_GE(samples_settled, settled_samples);
    EXPECT_LE(samples_settled, samples.size());
    settled_blocks = blocks;
    settled_samples = samples_settled;
  }
  void end(std::size_t total) override {
    EXPECT_GE(total, settled_samples);  // nothing settled is cut
    ended = total;
  }

  int begins = 0;
  std::size_t reserved = 0;
  std::vector<float> samples;
  std::vector<std::size_t> clipped;
  std::size_t settled_samples = 0;
  std::size_t settled_blocks = 0;
  std::optional<std::size_t> ended;
};

// A sink that hands its output on keeps none of it, and what the listener gets, cut
// where it is told, is what the sink would have kept, pipelined or not.
TEST(Decode, ListenerGetsTheSinksOutputAsItIsMade) {
  const CancelFlag cancel{false};
  std::mt19937 gen(5);
  for (const auto& [rate, channels] : {std::pair{48000u, 2u}, std::pair{44100u, 1u}, std::pair{8000u, 1u}}) {
    constexpr std::size_t kFrames = 120'001;
    const std::vector<float> in = noise_with_clips(gen, kFrames * channels, 333, 30'011, -1.0f);
    const Decoded want = sequential_output(rate, in, channels);
    for (const Sink::Mode mode : {Sink::Mode::Sequential, Sink::Mode::Pipelined}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << (mode == Sink::Mode::Pipelined ? "pipelined" : "sequential"));
      Recorder recorder;
      Sink sink(rate, cancel, mode, &recorder);
      EXPECT_EQ(recorder.begins, 1);
      sink.reserve(static_cast<double>(kFrames) / rate, 1u << 30);
      EXPECT_GE(recorder.reserved, want.samples.size());
      for (std::size_t at = 0; at < kFrames; at += 7'001) {
        const std::size_t n = std::min<std::size_t>(7'001, kFrames - at);
        ASSERT_TRUE(sink.push(std::span<const float>(in).subspan(at * channels, n * channels), channels));
      }
      const Decoded got = std::move(sink).finish();
      EXPECT_TRUE(got.samples.empty());
      ASSERT_TRUE(recorder.ended);
      ASSERT_LE(*recorder.ended, recorder.samples.size());
      recorder.samples.resize(*recorder.ended);
      EXPECT_TRUE(recorder.samples == want.samples);
      EXPECT_EQ(recorder.clipped, want.clipped);
      EXPECT_EQ(got.clipped, want.clipped);
      EXPECT_EQ(got.duration, want.duration);
    }
  }
}

// Through the routes: the listener of a decode hears what the plain decode returns.
TEST(Decode, ListenerOfTheWholeDecodeMatchesThePlainOne) {
  TempDir dir;
  const fs::path wav = make_wav(dir, "a.wav", 44100, 2);
  const CancelFlag cancel{false};
  const auto plain = sync_core::decode::decode(wav, cancel);
  ASSERT_TRUE(plain) << plain.error().text();
  Recorder recorder;
  const auto heard = sync_core::decode::decode(wav, cancel, recorder);
  ASSERT_TRUE(heard) << heard.error().text();
  EXPECT_GE(recorder.begins, 1);
  ASSERT_TRUE(recorder.ended);
  recorder.samples.resize(*recorder.ended);
  EXPECT_TRUE(recorder.samples == plain->samples);
  EXPECT_EQ(recorder.clipped, plain->clipped);
  EXPECT_EQ(heard->duration, plain->duration);
}

// ---------------------------------------------------------------- the file's own timeline

// A late start is the same as that many silent frames in front of the sound, an early
// one the same as the sound without its first frames, clipped blocks included, in
// either mode of the sink.
TEST(Decode, SinkStartPadsOrDropsAsTheFramesWould) {
  const CancelFlag cancel{false};
  std::mt19937 gen(3);
  constexpr std::uint32_t kRate = 48000;
  constexpr std::size_t kChannels = 2;
  constexpr std::size_t kFrames = 90'000;
  const std::vector<float> in = noise_with_clips(gen, kFrames * kChannels, 20'001, 30'000, 1.0f);
  for (const std::int64_t start : {std::int64_t{12'000}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{-12'345},
                                   std::int64_t{-200'000}}) {
    std::vector<float> want_in;
    if (start > 0) want_in.assign(static_cast<std::size_t>(start) * kChannels, 0.0f);
    const std::size_t dropped = start < 0 ? std::min<std::size_t>(kFrames, static_cast<std::size_t>(-start)) : 0;
    want_in.insert(want_in.end(), in.begin() + static_cast<std::ptrdiff_t>(dropped * kChannels), in.end());
    const Decoded want = sequential_output(kRate, want_in, kChannels);
    for (const Sink::Mode mode : {Sink::Mode::Sequential, Sink::Mode::Pipelined}) {
      SCOPED_TRACE(testing::Message() << "start " << start << (mode == Sink::Mode::Pipelined ? " pipelined" : ""));
      Sink sink(kRate, cancel, mode);
      ASSERT_TRUE(sink.start_at(start));
      // Pushes that end inside the frames to drop, and one that straddles them.
      for (std::size_t at = 0; at < kFrames; at += 7'000) {
        const std::size_t n = std::min<std::size_t>(7'000, kFrames - at);
        ASSERT_TRUE(sink.push(std::span<const float>(in).subspan(at * kChannels, n * kChannels), kChannels));
      }
      const Decoded got = std::move(sink).finish();
      EXPECT_TRUE(got.samples == want.samples);
      EXPECT_EQ(got.clipped, want.clipped);
      EXPECT_EQ(got.duration, want.duration);
    }
  }
  // The silence is pushed like sound, so a cancelled run makes none of it.
  const CancelFlag cancelled{true};
  Sink sink(kRate, cancelled, Sink::Mode::Sequential);
  EXPECT_EQ(sink.start_at(48'000).error(), Error::cancelled());
}

struct TimelineCase {
  const char* name;
  std::vector<std::string> args;  // between the inputs and the output
  const char* file;
  double late;  // seconds: the audio input's offset against the picture
  double truth;  // seconds on the file's timeline where the reference's start lies
  std::optional<std::int32_t> media_time;  // rewritten into the sound's shown edit
};

// One picture, and the reference's sound `late` seconds after it.
bool make_timeline_fixture(const fs::path& reference, const TimelineCase& c, const fs::path& out) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:d=25"};
  if (c.late != 0.0) args.insert(args.end(), {"-itsoffset", fmt::format("{}", c.late)});
  args.insert(args.end(), {"-i", reference.string(), "-map", "0:v", "-map", "1:a", "-ar", "48000"});
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back(out.string());
  if (!run_ffmpeg(args)) return false;
  return !c.media_time || mf::rewrite_late_edit(out, std::nullopt, c.media_time);
}

const TimelineCase kTimelineCases[] = {
    {"PCM MOV, an empty edit", {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}, "empty.mov", 0.25, 0.25, {}},
    // The shown edit starts 0.1 s into the media: the reference's start comes 0.1 s
    // before the end of the empty edit.
    {"PCM MOV, an empty edit and a media-time skip", {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}, "skip.mov", 0.25, 0.15,
     4800},
    {"PCM MOV, sound before the picture", {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}, "early.mov", -0.1, -0.1, {}},
    // A movie time scale of the audio rate: the empty edit is stated to the sample.
    {"AAC MP4, sound late",
     {"-c:v", "mpeg4", "-c:a", "aac", "-movie_timescale", "48000"}, "late.mp4", 0.25, 0.25, {}},
    // Matroska states times to the millisecond; the truth is read from the file below.
    {"Opus MKV, sound late", {"-c:v", "mpeg4", "-c:a", "libopus"}, "late.mkv", 0.25, 0.25, {}},
    {"MPEG-TS AC-3, sound late", {"-c:v", "mpeg2video", "-c:a", "ac3", "-f", "mpegts"}, "late.mts", 0.25, 0.25, {}},
    {"MPEG-TS AC-3, with the picture", {"-c:v", "mpeg2video", "-c:a", "ac3", "-f", "mpegts"}, "with.mts", 0.0, 0.0, {}},
    {"MPEG-PS MP2, with the picture", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}, "with.mpg", 0.0, 0.0, {}},
};

// Each file is synced against the reference it was made from, through the run's own
// analysis and matching: it lands where its timestamps put its sound, as an editor
// shows the file.
TEST(Decode, FilesArePlacedOnTheirOwnTimeline) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  for (const char* encoder : {"aac", "libopus", "ac3", "mp2", "mpeg4", "mpeg2video"}) {
    if (encoder != std::string("mpeg4") && encoder != std::string("mpeg2video") && !encoder_available(encoder)) {
      GTEST_SKIP() << encoder << " encoder not available";
    }
  }
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(25.0, 31));
  const CancelFlag cancel{false};
  for (const TimelineCase& c : kTimelineCases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.file;
    ASSERT_TRUE(make_timeline_fixture(reference, c, file));
    double truth = c.truth;
    if (file.extension() == ".mkv") {
      // This muxer may write the first block at the first decoded sample, pre-skip
      // included, instead of adding the codec delay; whatever it wrote is the file's
      // statement, and the sound's truth on its timeline.
      const auto stated = mf::first_matroska_block(file, 2);
      ASSERT_TRUE(stated);
      EXPECT_NEAR(*stated, c.late, 0.008);
      truth = *stated;
    }
    const std::vector<sync_core::Source> sources = {{reference, {0}, 0, 0.0}, {file, {1}, 1, 0.0}};
    const auto analyses = sync_core::analyze_sources(sources, {}, cancel);
    ASSERT_TRUE(analyses[0] && analyses[1]) << (analyses[1] ? "" : analyses[1].error().text());
    const std::vector<sync_core::AnalysisRef> refs = {&*analyses[0], &*analyses[1]};
    const auto synced = sync_core::sync_sources(sources, refs, {}, {}, cancel);
    ASSERT_TRUE(synced);
    // Whichever of the two is the reference, the other is placed by the match.
    ASSERT_TRUE(synced->status[0] == sync_core::SourceStatus::Audio ||
                synced->status[1] == sync_core::SourceStatus::Audio);
    // The file's zero lies `truth` before the reference's start. A tenth of a
    // millisecond: under a sample at 8000 Hz, and well over the encoders' and the
    // fine match's own spread on clean material.
    const double placed = synced->positions[1] - synced->positions[0];
    EXPECT_NEAR(placed, -truth, 1e-4) << "off by " << (placed + truth) * 1e3 << " ms";

    // What is drawn and played follows the same timeline: nothing before the sound.
    const sync_core::Analysis& a = *analyses[1];
    if (truth > 0.1) {
      const auto silent = static_cast<std::size_t>(truth * 100.0) - 3;
      ASSERT_GT(a.peaks.size(), silent);
      EXPECT_TRUE(std::all_of(a.peaks.begin(), a.peaks.begin() + static_cast<std::ptrdiff_t>(silent),
                              [](float p) { return p == 0.0f; }));
      ASSERT_GT(a.samples.size(), silent * 80);
      EXPECT_TRUE(std::all_of(a.samples.begin(), a.samples.begin() + static_cast<std::ptrdiff_t>(silent * 80),
                              [](std::int16_t v) { return v == 0; }));
      EXPECT_GT(a.duration, truth + 24.0);
      // The run's admission counts the silence as it counts the sound.
      const auto stated = sync_core::decode::stated_seconds(file);
      ASSERT_TRUE(stated);
      EXPECT_GT(*stated, truth + 24.0);
    }
  }
}

// A stated start far beyond the file's end (an empty edit claiming many hours, in a
// file of seconds) is refused before any silence is made, by the route that reads the
// file and by the tool route, which reads the same timestamps.
TEST(Decode, StartBeyondTheFileIsRefused) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  if (!encoder_available("aac")) GTEST_SKIP() << "aac encoder not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(5.0, 5));
  const CancelFlag cancel{false};
  // Ten hours in the PCM movie's time scale of 1000; a day in the MP4's of 48000.
  const std::pair<const TimelineCase*, std::uint32_t> hostile[] = {{&kTimelineCases[0], 36'000'000u},
                                                                   {&kTimelineCases[3], 0xfff00000u}};
  for (const auto& [c, empty] : hostile) {
    SCOPED_TRACE(c->name);
    const fs::path file = dir.path() / c->file;
    ASSERT_TRUE(make_timeline_fixture(reference, *c, file));
    ASSERT_TRUE(mf::rewrite_late_edit(file, empty, std::nullopt));
    const auto d = sync_core::decode::decode(file, cancel);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), Error::Kind::Decode);
    EXPECT_NE(d.error().detail().find("beyond the file's length"), std::string::npos) << d.error().detail();
    const auto tool = detail::decode_ffmpeg(file, cancel);
    ASSERT_FALSE(tool);
    EXPECT_NE(tool.error().detail().find("beyond the file's length"), std::string::npos) << tool.error().detail();
    EXPECT_TRUE(no_children());
  }
}

// The tool route places what the tool converts as the library route places its own
// decode: the same samples, from the same start.
TEST(Decode, ToolRouteIsOnTheSameTimeline) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  for (const char* encoder : {"aac", "libopus", "ac3", "mp2"}) {
    if (!encoder_available(encoder)) GTEST_SKIP() << encoder << " encoder not available";
  }
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(5.0, 7));
  const CancelFlag cancel{false};
  for (const TimelineCase& c : kTimelineCases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.file;
    ASSERT_TRUE(make_timeline_fixture(reference, c, file));
    const auto library = detail::decode_library(file, cancel);
    const auto tool = detail::decode_ffmpeg(file, cancel);
    ASSERT_TRUE(library) << library.error().text();
    ASSERT_TRUE(tool) << tool.error().text();
    // Both convert the same mono 48000 Hz frames; the tool rounds its float output
    // differently only in the last bits.
    ASSERT_EQ(tool->samples.size(), library->samples.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < tool->samples.size(); ++i) {
      worst = std::max(worst, std::fabs(tool->samples[i] - library->samples[i]));
    }
    EXPECT_LT(worst, 1e-5f);
    EXPECT_NEAR(tool->duration, library->duration, 1.0 / 48000);
  }
}

// ---------------------------------------------------------------- the timeline, bounded and in place

// Ogg streams cut from a live stream have a first granule far above zero. Such a file
// plays from its first sample, as the same stream starting at zero does; the codec's
// own pre-skip still applies, so both decode to the same samples.
TEST(Decode, OggStreamStartingAboveZeroPlaysFromItsFirstSample) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(5.0, 41));
  const CancelFlag cancel{false};
  bool any = false;
  for (const char* codec : {"libopus", "libvorbis", "flac"}) {
    if (!encoder_available(codec)) continue;
    any = true;
    SCOPED_TRACE(codec);
    const fs::path plain = dir.path() / fmt::format("{}.ogg", codec);
    const fs::path cut = dir.path() / fmt::format("{}-3600.ogg", codec);
    ASSERT_TRUE(run_ffmpeg({"-i", reference.string(), "-ar", "48000", "-c:a", codec, plain.string()}));
    ASSERT_TRUE(run_ffmpeg({"-i", plain.string(), "-c", "copy", "-output_ts_offset", "3600", cut.string()}));
    const auto want = sync_core::decode::decode(plain, cancel);
    const auto got = sync_core::decode::decode(cut, cancel);
    ASSERT_TRUE(want) << want.error().text();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->samples.size(), want->samples.size());
    EXPECT_TRUE(got->samples == want->samples);
    EXPECT_EQ(got->duration, want->duration);
    // No hour of silence in front counted by the admission. The library states an Ogg
    // FLAC stream's length as the time of its last sample, with nothing to tell the
    // two apart.
    const auto stated = sync_core::decode::stated_seconds(cut);
    ASSERT_TRUE(stated);
    if (codec != std::string("flac")) {
      EXPECT_LT(*stated, 6.0);
    }

    // Cut in pieces, the stream gives the one pass's bits.
    const detail::PieceLength short_pieces(1.0);
    const auto pieces = sync_core::decode::decode(cut, cancel);
    ASSERT_TRUE(pieces) << pieces.error().text();
    if (detail::last_piece_report().joined) {
      EXPECT_TRUE(pieces->samples == got->samples);
    }
  }
  if (!any) GTEST_SKIP() << "no Ogg encoder available";
}

// An MPEG transport stream's clock runs modulo 2^33 ticks of 90 kHz: a sound stamped
// just before the wrap and its picture just after lie half a second apart, as in the
// same recording stamped away from the wrap. Written picture first, the file leaves
// the library nothing to unwrap the sound's stamps against.
TEST(Decode, TransportStreamAcrossTheClockWrapKeepsItsSoundInPlace) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  if (!encoder_available("ac3")) GTEST_SKIP() << "ac3 encoder not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(5.0, 43));
  const CancelFlag cancel{false};
  const auto make = [&](const fs::path& out, double picture, double sound) {
    return run_ffmpeg({"-itsoffset", fmt::format("{:.6f}", picture), "-f", "lavfi", "-i",
                       "testsrc=size=64x48:rate=25:d=6", "-itsoffset", fmt::format("{:.6f}", sound), "-i",
                       reference.string(), "-map", "0:v", "-map", "1:a", "-ar", "48000", "-c:v", "mpeg2video", "-c:a",
                       "ac3", "-copyts", "-muxdelay", "0", "-muxpreload", "0", "-f", "mpegts", out.string()});
  };
  const double wrap = static_cast<double>(std::uint64_t{1} << 33) / 90'000.0;
  const fs::path across = dir.path() / "across.ts";
  const fs::path away = dir.path() / "away.ts";
  // The sound half a second before the picture: 0.25 s before the wrap and after it,
  // and the same at 10 s.
  ASSERT_TRUE(make(across, 0.25, wrap - 0.25));
  ASSERT_TRUE(make(away, 10.25, 9.75));
  const auto want = sync_core::decode::decode(away, cancel);
  const auto got = sync_core::decode::decode(across, cancel);
  ASSERT_TRUE(want) << want.error().text();
  ASSERT_TRUE(got) << got.error().text();
  // The sound's first half second lies before the picture, the file's zero: it is
  // dropped in both, and the rest is the same. The library stamps the first frame of
  // the wrapped stream a few ticks of 90 kHz later than the other: a tenth of a
  // millisecond holds that, under a sample at 8000 Hz.
  EXPECT_NEAR(want->duration, 4.5, 0.05);
  EXPECT_NEAR(got->duration, want->duration, 1e-4);
  EXPECT_NEAR(static_cast<double>(got->samples.size()), static_cast<double>(want->samples.size()), 1.0);
  const auto first = detail::library_first_frame(across, detail::FirstStream::Default);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->seconds, -0.4953, 1e-4);
  const auto stated = sync_core::decode::stated_seconds(across);
  ASSERT_TRUE(stated);
  EXPECT_LT(*stated, 7.0);
}

// Overstates the sound track's own length by `seconds`: its media header's duration
// and its last sample's duration in the sample table (version 0 atoms, as the tool
// writes them), and the shown edit with them.
bool overstate_sound(const fs::path& file, std::uint32_t seconds) {
  mf::Buf b = mf::read(file);
  const auto mdhd = mf::sound_mdhd(b);
  const auto stts = mf::payloads(b, "stbl/stts", "soun");
  const auto elst = mf::late_edit(b);
  if (!mdhd || b[*mdhd] != 0 || stts.size() != 1 || !elst) return false;
  const std::uint32_t scale = mf::get_be32(b, *mdhd + 12);
  const std::uint32_t more = seconds * scale;
  mf::set_be32(b, *mdhd + 16, mf::get_be32(b, *mdhd + 16) + more);
  const std::size_t last = *stts.begin() + 8 + 8 * (mf::get_be32(b, *stts.begin() + 4) - 1) + 4;
  mf::set_be32(b, last, mf::get_be32(b, last) + more);
  const std::size_t shown = *elst + 8 + 12;  // the shown edit's duration, in the movie's scale of 1000
  mf::set_be32(b, shown, mf::get_be32(b, shown) + seconds * 1000);
  mf::write(file, b);
  return true;
}

// A header can claim any lead before the sound: an empty edit of a minute in front of
// two seconds, in a movie stated to last weeks, is within what the file's bytes could
// hold but not what a recording holds. A lead may cost no more than the sound: both
// routes that read the file, and the tool route, which is placed by the same
// timestamps, refuse it before making any silence, and the run's admission does not
// count it. The sound's own stated length can lie as well: overstated to a minute, it
// no longer refuses the lead beforehand, and the decode refuses it once the sound that
// came is known.
TEST(Decode, SilentLeadIsBoundedByTheSound) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  if (!encoder_available("aac")) GTEST_SKIP() << "aac encoder not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(2.0, 47));
  const CancelFlag cancel{false};
  struct Case {
    const char* name;
    const char* codec;
    const char* file;
    std::uint32_t overstated;  // seconds added to the sound's own stated length
    const char* refusal;
  };
  const Case cases[] = {
      {"PCM MOV", "pcm_s16le", "lead.mov", 0, "a silent lead longer than the 2.000 s of sound the file can hold"},
      {"AAC MP4", "aac", "lead.mp4", 0, "a silent lead longer than the 2.021 s of sound the file can hold"},
      {"AAC MP4 stating a minute of sound", "aac", "overstated.mp4", 60, "a silent lead longer than the 2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.file;
    ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:d=2", "-itsoffset", "0.25", "-i",
                            reference.string(), "-map", "0:v", "-map", "1:a", "-ar", "48000", "-c:v", "mpeg4", "-c:a",
                            c.codec, "-movie_timescale", "1000", file.string()}));
    ASSERT_TRUE(mf::rewrite_late_edit(file, 60'000, std::nullopt));
    // Nearly 50 days in its time scale of 1000, so that only the bounds on the lead itself
    // can catch a hostile empty edit.
    ASSERT_TRUE(mf::state_movie_length(file, 0xfff00000u));
    if (c.overstated > 0) {
      ASSERT_TRUE(overstate_sound(file, c.overstated));
      const auto library_stated = detail::library_stated_seconds(file);
      ASSERT_TRUE(library_stated);
      ASSERT_GT(*library_stated, 60.0);
    }
    // Under the old bound of 16 output samples per byte, this lead was made.
    ASSERT_LT(60.0, 16.0 * static_cast<double>(fs::file_size(file)) / 8000.0);
    const auto d = sync_core::decode::decode(file, cancel);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), Error::Kind::Decode);
    EXPECT_EQ(d.error().cause(), Error::Cause::Start);
    EXPECT_NE(d.error().detail().find(std::string("sound stated to start at 60.000 s, ") + c.refusal),
              std::string::npos)
        << d.error().detail();
    // Refused only once the sound that came is known.
    EXPECT_EQ(c.overstated > 0, d.error().detail().ends_with(" s of sound it holds")) << d.error().detail();
    bool refused = false;
    const auto library = detail::decode_library(file, cancel, refused);
    ASSERT_FALSE(library);
    EXPECT_TRUE(refused);
    EXPECT_NE(library.error().detail().find("silent lead"), std::string::npos) << library.error().detail();
    const auto tool = detail::decode_ffmpeg(file, cancel);
    ASSERT_FALSE(tool);
    EXPECT_NE(tool.error().detail().find("silent lead"), std::string::npos) << tool.error().detail();
    if (c.overstated == 0) {
      const auto stated = sync_core::decode::stated_seconds(file);
      ASSERT_TRUE(stated);
      EXPECT_LT(*stated, 3.0);
    }
  }
}

// The run's admission reads a movie's compressed sound's length from the movie atom,
// without the library's index of every sample: it must state what the library states,
// the sound's own length and its lead, not the picture's; a fragmented movie, whose
// fragments hold the samples, is left to the library.
TEST(Decode, AMoviesCompressedSoundStatesWhatTheLibraryStates) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  if (!encoder_available("aac")) GTEST_SKIP() << "aac encoder not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(3.0, 53));
  const CancelFlag cancel{false};
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> args;  // after the picture and the sound inputs
  };
  const std::vector<std::string> picture_and_sound = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:d=5", "-i",
                                                      reference.string()};
  const std::vector<std::string> late_sound = {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:d=5", "-itsoffset",
                                               "0.5", "-i", reference.string()};
  const std::vector<std::string> mapped = {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-ar", "48000"};
  const auto join = [](std::vector<std::string> a, const std::vector<std::string>& b,
                       std::initializer_list<std::string> c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  const Case cases[] = {
      {"AAC in MP4, the picture longer", "camera.mp4", join(picture_and_sound, mapped, {"-c:a", "aac"})},
      {"AAC in MOV, the sound late", "late.mov", join(late_sound, mapped, {"-c:a", "aac"})},
      {"ALAC in M4A", "take.m4a", {"-i", reference.string(), "-c:a", "alac"}},
      {"fragmented MP4", "fragments.mp4",
       join(picture_and_sound, mapped, {"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / c.file;
    std::vector<std::string> args = c.args;
    args.push_back(file.string());
    ASSERT_TRUE(run_ffmpeg(args));
    const std::optional<double> library = detail::library_stated_seconds(file);
    const std::optional<double> stated = sync_core::decode::stated_seconds(file);
    ASSERT_EQ(stated.has_value(), library.has_value());
    if (!stated) continue;
    EXPECT_NEAR(*stated, *library, 0.03);
    const auto d = sync_core::decode::decode(file, cancel);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_NEAR(*stated, d->duration, 0.05);
    EXPECT_LT(*stated, 4.0);
  }
}

// Bytes zeroed in the middle of a file: the packets there do not decode. Where the
// container stamps its packets, the stretch becomes silence of its length, so the
// rest of the file stays where it was, and the run warns about it by the file's name.
TEST(Decode, DamagedStretchBecomesSilenceAndTheRestStaysInPlace) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  if (!encoder_available("aac")) GTEST_SKIP() << "aac encoder not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(30.0, 53));
  const CancelFlag cancel{false};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* file;
  };
  const Case cases[] = {
      {"AAC MP4", {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"}, "damaged.mp4"},
      {"FLAC", {"-c:a", "flac"}, "damaged.flac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path whole = dir.path() / (std::string("whole-") + c.file);
    const fs::path file = dir.path() / c.file;
    std::vector<std::string> args = {"-i", reference.string(), "-ar", "48000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(whole.string());
    ASSERT_TRUE(run_ffmpeg(args));
    mf::Buf bytes = mf::read(whole);
    const std::size_t middle = bytes.size() / 2;
    ASSERT_GT(bytes.size(), middle + 65'536);
    mf::damage(bytes, middle, 65'536);
    mf::write(file, bytes);

    const auto want = sync_core::decode::decode(whole, cancel);
    const auto got = sync_core::decode::decode(file, cancel);
    ASSERT_TRUE(want) << want.error().text();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(want->damaged.empty());
    ASSERT_FALSE(got->damaged.empty());
    double silent = 0.0;
    for (const auto& stretch : got->damaged) silent += stretch.seconds;
    const double first = got->damaged.front().at;
    EXPECT_GT(silent, 0.5);
    EXPECT_GT(first, 5.0);
    EXPECT_LT(first + silent, 25.0);
    // The same length, and the last seconds the same sound at the same place. A
    // thousandth of full scale: the lossy decoder has long settled after the damage.
    EXPECT_NEAR(static_cast<double>(got->samples.size()), static_cast<double>(want->samples.size()), 8.0);
    const std::size_t n = std::min(got->samples.size(), want->samples.size());
    ASSERT_GT(n, 40'000u);
    float worst = 0.0f;
    for (std::size_t i = n - 40'000; i < n; ++i) worst = std::max(worst, std::fabs(got->samples[i] - want->samples[i]));
    EXPECT_LT(worst, 1e-3f);

    // Cut in pieces, the file gives the one pass's bits: a piece that lost a stretch
    // does not join its neighbours, and the file is left to the one pass.
    {
      const detail::PieceLength short_pieces(4.0);
      const auto pieces = sync_core::decode::decode(file, cancel);
      ASSERT_TRUE(pieces) << pieces.error().text();
      EXPECT_GT(detail::last_piece_report().pieces, 1u);
      EXPECT_FALSE(detail::last_piece_report().joined);
      EXPECT_TRUE(pieces->samples == got->samples);
    }

    // The run places the file by all of its sound and names the stretch.
    const std::vector<sync_core::Source> sources = {{reference, {0}, 0, 0.0}, {file, {1}, 1, 0.0}};
    const auto analyses = sync_core::analyze_sources(sources, {}, cancel);
    ASSERT_TRUE(analyses[0] && analyses[1]);
    ASSERT_EQ(analyses[1]->damaged.size(), got->damaged.size());
    const std::vector<sync_core::AnalysisRef> refs = {&*analyses[0], &*analyses[1]};
    const auto synced = sync_core::sync_sources(sources, refs, {}, {}, cancel);
    ASSERT_TRUE(synced);
    // Well within a sample at 8000 Hz: both hold the same sound at the same time.
    EXPECT_NEAR(synced->positions[1] - synced->positions[0], 0.0, 1e-4);
    const std::string named = std::string(c.file) + ": ";
    const auto warned = std::find_if(synced->warnings.begin(), synced->warnings.end(), [&](const std::string& w) {
      return w.starts_with(named) && w.find("of damaged sound") != std::string::npos &&
             w.ends_with("could not be decoded and is silent");
    });
    EXPECT_NE(warned, synced->warnings.end()) << fmt::format("{}", fmt::join(synced->warnings, " | "));
  }
}

// Where the run places `file` against `reference`, with its warnings.
struct Placed {
  double position = 0.0;  // of the file's zero, against the reference's
  std::vector<std::string> warnings;
};
std::optional<Placed> place_against(const fs::path& reference, const fs::path& file) {
  const CancelFlag cancel{false};
  const std::vector<sync_core::Source> sources = {{reference, {0}, 0, 0.0}, {file, {1}, 1, 0.0}};
  const auto analyses = sync_core::analyze_sources(sources, {}, cancel);
  if (!analyses[0] || !analyses[1]) return std::nullopt;
  const std::vector<sync_core::AnalysisRef> refs = {&*analyses[0], &*analyses[1]};
  const auto synced = sync_core::sync_sources(sources, refs, {}, {}, cancel);
  // Whichever of the two is the reference, the other is placed by the match.
  if (!synced || (synced->status[0] != sync_core::SourceStatus::Audio &&
                  synced->status[1] != sync_core::SourceStatus::Audio)) {
    return std::nullopt;
  }
  return Placed{synced->positions[1] - synced->positions[0], synced->warnings};
}

// A bare MP3 or ADTS stream states no time: a stretch of it that does not decode (noise
// written over it) or that its parser passes over (zeros) is put back as silence of what
// its bytes held at the stream's rate, so what follows stays in place, and the run warns
// by the file's name. At a constant bit rate every frame is one size and the length is
// exact; at a varying one, or in ADTS, it is an estimate, and the warning says so.
TEST(Decode, DamagedBareStreamKeepsTheTimeOfItsDamage) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  if (!encoder_available("libmp3lame") || !encoder_available("aac")) GTEST_SKIP() << "no MP3 or AAC encoder";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(40.0, 67));
  const CancelFlag cancel{false};
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    const char* file;
    double at;            // where the damage starts, as a share of the file's bytes (0: at byte 5000)
    std::uint32_t noise;  // its seed; 0 for zeros
    bool estimated;
  };
  // Early damage leaves most of the sound after it, so the placement is that sound's.
  const Case cases[] = {
      // The demo's phone: 192 kbit/s at 44.1 kHz, 20,000 bytes of noise at byte 5000.
      {"constant rate MP3, noise near the start", {"-c:a", "libmp3lame", "-b:a", "192k"}, "phone.mp3", 0.0, 7, false},
      {"constant rate MP3, zeros in the middle", {"-c:a", "libmp3lame", "-b:a", "128k"}, "zeros.mp3", 0.5, 0, false},
      {"varying rate MP3, noise early on", {"-c:a", "libmp3lame", "-q:a", "2"}, "varying.mp3", 0.1, 9, true},
      // The ADTS demuxer passes over bytes without a frame header unseen: only the file's
      // own bytes show where the stream picks up again.
      {"ADTS AAC, noise early on", {"-c:a", "aac", "-b:a", "128k", "-f", "adts"}, "memo.aac", 0.1, 11, true},
      {"ADTS AAC, zeros early on", {"-c:a", "aac", "-b:a", "128k", "-f", "adts"}, "zeros.aac", 0.1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path whole = dir.path() / (std::string("whole-") + c.file);
    const fs::path file = dir.path() / c.file;
    std::vector<std::string> args = {"-i", reference.string(), "-ar", "44100"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    args.push_back(whole.string());
    ASSERT_TRUE(run_ffmpeg(args));
    mf::Buf bytes = mf::read(whole);
    const std::size_t from = c.at > 0.0 ? static_cast<std::size_t>(c.at * static_cast<double>(bytes.size())) : 5000;
    ASSERT_GT(bytes.size(), from + 20'000);
    mf::damage(bytes, from, 20'000, c.noise);
    mf::write(file, bytes);

    const auto want = sync_core::decode::decode(whole, cancel);
    const auto got = sync_core::decode::decode(file, cancel);
    ASSERT_TRUE(want && got);
    // Noise may hold what reads as a frame or two, which split the stretch.
    ASSERT_FALSE(got->damaged.empty());
    double lost = 0.0;
    for (const sync_core::decode::Damaged& d : got->damaged) {
      lost += d.seconds;
      EXPECT_EQ(d.estimated, c.estimated);
    }
    // At a constant rate a byte's time is its share of the file's: the stretch is where
    // the bytes were and as long as the frames they touched, each 26 ms (the first
    // frame holds the stream's header, and the priming is trimmed: two frames early).
    const double seconds_per_byte = want->duration / static_cast<double>(bytes.size());
    if (!c.estimated) {
      EXPECT_NEAR(got->damaged.front().at, static_cast<double>(from) * seconds_per_byte, 0.06);
      EXPECT_NEAR(lost, 20'000 * seconds_per_byte, 0.06);
    }
    // Tolerated: a tenth of the stretch where it is an estimate (its frames' sizes are
    // unknown: this speech's run from -100 to +130 ms over six others and three places),
    // and a millisecond where it is exact.
    const double tolerance = c.estimated ? 0.1 * lost + 0.03 : 1e-3;
    // The encoder's padding at the end, which the library trims by its count of frames,
    // stays after a stretch: the length is the intact one's within a frame.
    EXPECT_NEAR(got->duration, want->duration, tolerance + 0.03);

    const auto intact = place_against(reference, whole);
    const auto damaged = place_against(reference, file);
    ASSERT_TRUE(intact && damaged);
    EXPECT_NEAR(damaged->position, intact->position, tolerance)
        << "off by " << (damaged->position - intact->position) * 1e3 << " ms";
    const std::string named = std::string(c.file) + ": " + (c.estimated ? "about " : "");
    const auto warned = std::find_if(damaged->warnings.begin(), damaged->warnings.end(), [&](const std::string& w) {
      return w.starts_with(named) && w.find(" s of damaged sound ") != std::string::npos &&
             (w.find("estimated from its bytes") != std::string::npos) == c.estimated;
    });
    EXPECT_NE(warned, damaged->warnings.end()) << fmt::format("{}", fmt::join(damaged->warnings, " | "));

    // Cut in pieces, the damaged stream is left to the one pass, which alone keeps the
    // stretch's time.
    const detail::PieceLength short_pieces(4.0);
    const auto pieces = sync_core::decode::decode(file, cancel);
    ASSERT_TRUE(pieces);
    EXPECT_FALSE(detail::last_piece_report().joined);
    EXPECT_TRUE(pieces->samples == got->samples);
  }
}

// Lengthens what the movie, the sound's track, its media and its shown edits state by
// `seconds` (version 0 headers, as the tool writes them).
bool state_sound_longer(mf::Buf& b, std::uint32_t seconds) {
  const auto mvhd = mf::payloads(b, "moov/mvhd");
  const auto mdhd = mf::sound_mdhd(b);
  const auto tkhd = mf::payloads(b, "trak/tkhd", "soun");
  if (mvhd.size() != 1 || b[mvhd[0]] != 0 || !mdhd || b[*mdhd] != 0 || tkhd.empty() || b[tkhd[0]] != 0) return false;
  const auto add = [&](std::size_t at, std::uint32_t units) { mf::set_be32(b, at, mf::get_be32(b, at) + units); };
  const std::uint32_t movie = seconds * mf::get_be32(b, mvhd[0] + 12);
  add(mvhd[0] + 16, movie);
  add(tkhd[0] + 20, movie);
  add(*mdhd + 16, seconds * mf::get_be32(b, *mdhd + 12));
  for (const std::size_t elst : mf::payloads(b, "trak/edts/elst", "soun")) {
    if (b[elst] != 0) return false;
    for (std::uint32_t e = 0; e < mf::get_be32(b, elst + 4); ++e) {
      if (mf::get_be32(b, elst + 8 + 12 * e + 4) != 0xffffffffu) add(elst + 8 + 12 * e, movie);
    }
  }
  return true;
}

// A stamp is data, and damage can break it as it breaks the sound: packets zeroed in
// an AAC MP4, one of whose stamps leaps far ahead. The leap is a broken stamp where the
// zeroed bytes could not have held it, and the stretch is as many frames as it had
// packets: the sound after it is where the intact file has it, none of it cut off,
// within seconds and without a day of silence. So too where the headers state the leap
// as the file's length, and where they state the length as written, the sample table
// contradicting them (the library would drop all the sound past the shown edit's end).
TEST(Decode, BrokenStampInADamagedStretchIsNotFilled) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  if (!encoder_available("aac")) GTEST_SKIP() << "aac encoder not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(30.0, 71));
  const fs::path whole = dir.path() / "whole.mp4";
  ASSERT_TRUE(run_ffmpeg({"-i", reference.string(), "-ar", "48000", "-c:a", "aac", "-b:a", "64k", whole.string()}));
  const CancelFlag cancel{false};
  const auto want = sync_core::decode::decode(whole, cancel);
  ASSERT_TRUE(want) << want.error().text();
  struct Case {
    const char* name;
    const char* file;
    std::uint32_t leap;  // seconds
    bool last;           // the last damaged packet leaps (else one in the middle of them)
    bool stated;         // the headers state the leap
  };
  const Case cases[] = {
      {"a stamp 40,000 s ahead after the damage", "far.mp4", 40'000, true, true},
      {"a 20 s leap inside the damage", "leap.mp4", 20, false, true},
      {"a 20 s leap, the length as written", "cut.mp4", 20, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mf::Buf b = mf::read(whole);
    const auto at = mf::samples(b);
    std::vector<std::uint32_t> durations = mf::sample_durations(b);
    ASSERT_EQ(at.size(), durations.size());
    ASSERT_GT(at.size(), 1000u);
    // 32 KB from the packet at 40 %: about 4 s of packets.
    const std::size_t first = at.size() * 2 / 5;
    std::size_t last = first;
    while (at[last + 1].first < at[first].first + 32'768) ++last;
    mf::damage(b, at[first].first, at[last].first + at[last].second - at[first].first);
    durations[c.last ? last : (first + last) / 2] += c.leap * 48'000;
    ASSERT_TRUE(mf::set_sample_durations(b, durations));
    if (c.stated) {
      ASSERT_TRUE(state_sound_longer(b, c.leap));
    }
    const fs::path file = dir.path() / c.file;
    mf::write(file, b);

    const auto started = std::chrono::steady_clock::now();
    const auto got = sync_core::decode::decode(file, cancel);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 5.0);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->damaged.size(), 1u);
    // The priming of 1024 samples is not shown.
    EXPECT_NEAR(got->damaged.front().at, static_cast<double>(first * 1024 - 1024) / 48'000.0, 1e-6);
    EXPECT_NEAR(got->damaged.front().seconds, static_cast<double>((last - first + 1) * 1024) / 48'000.0, 1e-6);
    EXPECT_FALSE(got->damaged.front().estimated);
    // The last 10 s are the intact file's, in place: the lossy decoder has long settled.
    ASSERT_EQ(got->samples.size(), want->samples.size());
    const std::size_t n = got->samples.size();
    float worst = 0.0f;
    for (std::size_t i = n - 80'000; i < n; ++i) worst = std::max(worst, std::fabs(got->samples[i] - want->samples[i]));
    EXPECT_LT(worst, 1e-3f);

    // Cut in pieces, the file is left to the one pass.
    const detail::PieceLength short_pieces(4.0);
    const auto pieces = sync_core::decode::decode(file, cancel);
    ASSERT_TRUE(pieces) << pieces.error().text();
    EXPECT_FALSE(detail::last_piece_report().joined);
    EXPECT_TRUE(pieces->samples == got->samples);
  }
}

// The offset of a FLAC file's first frame: past the marker and its metadata blocks.
std::optional<std::size_t> first_flac_frame(const mf::Buf& b) {
  if (b.size() < 4 || std::memcmp(b.data(), "fLaC", 4) != 0) return std::nullopt;
  for (std::size_t at = 4; at + 4 <= b.size();) {
    const bool last = (b[at] & 0x80) != 0;
    at += 4 + ((std::size_t{b[at + 1]} << 16) | (std::size_t{b[at + 2]} << 8) | b[at + 3]);
    if (last) return at;
  }
  return std::nullopt;
}

// A recorder's FLAC whose first frames are zeroed: the first frame that decodes is
// stamped with its first sample, and stays there. The lost head is a damaged stretch
// from the start, named by the run, and everything after it is the intact file's
// sound, bit for bit, in place: the run places the file where it places the intact one.
TEST(Decode, FlacDamagedAtItsStartKeepsItsPlace) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(30.0, 73));
  const fs::path whole = dir.path() / "whole.flac";
  const fs::path file = dir.path() / "recorder.flac";
  ASSERT_TRUE(run_ffmpeg({"-i", reference.string(), "-ar", "48000", "-c:a", "flac", whole.string()}));
  mf::Buf bytes = mf::read(whole);
  const auto frames = first_flac_frame(bytes);
  ASSERT_TRUE(frames);
  mf::damage(bytes, *frames, 100'000);
  mf::write(file, bytes);
  const CancelFlag cancel{false};

  const auto want = sync_core::decode::decode(whole, cancel);
  const auto got = sync_core::decode::decode(file, cancel);
  ASSERT_TRUE(want && got);
  ASSERT_EQ(got->damaged.size(), 1u);
  const sync_core::decode::Damaged& head = got->damaged.front();
  EXPECT_EQ(head.at, 0.0);
  EXPECT_FALSE(head.estimated);
  // Whole frames of 4608 samples (96 ms) are lost: 100,000 bytes of this speech.
  const double frame = 4608.0 / 48'000.0;
  EXPECT_GT(head.seconds, 1.0);
  EXPECT_NEAR(head.seconds / frame, std::round(head.seconds / frame), 1e-9);
  ASSERT_EQ(got->samples.size(), want->samples.size());
  const auto after = static_cast<std::ptrdiff_t>(std::ceil(head.seconds * 8000.0)) + 800;
  EXPECT_TRUE(std::equal(got->samples.begin() + after, got->samples.end(), want->samples.begin() + after));

  const detail::PieceLength short_pieces(4.0);
  const auto pieces = sync_core::decode::decode(file, cancel);
  ASSERT_TRUE(pieces);
  EXPECT_TRUE(pieces->samples == got->samples);

  const auto intact = place_against(reference, whole);
  const auto damaged = place_against(reference, file);
  ASSERT_TRUE(intact && damaged);
  EXPECT_NEAR(damaged->position, intact->position, 1e-4)
      << "off by " << (damaged->position - intact->position) * 1e3 << " ms";
  const auto warned = std::find_if(damaged->warnings.begin(), damaged->warnings.end(), [](const std::string& w) {
    return w.starts_with("recorder.flac: ") && w.find(" s of damaged sound at 0.0 s") != std::string::npos;
  });
  EXPECT_NE(warned, damaged->warnings.end()) << fmt::format("{}", fmt::join(damaged->warnings, " | "));
}

// The CRC of an Ogg page, its own CRC field taken as zero.
std::uint32_t ogg_crc(const mf::Buf& b, std::size_t page, std::size_t size) {
  std::uint32_t crc = 0;
  for (std::size_t i = page; i < page + size; ++i) {
    const std::uint8_t byte = i >= page + 22 && i < page + 26 ? 0 : b[i];
    crc ^= std::uint32_t{byte} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

// Sets the granule of the Ogg page at `share` of the file's bytes (the first page from
// there) and mends its CRC; false when there is none.
bool set_ogg_granule(mf::Buf& b, double share, std::uint64_t granule) {
  const std::string_view magic = "OggS";
  auto it = std::search(b.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(b.size())), b.end(),
                        magic.begin(), magic.end());
  if (it == b.end()) return false;
  const auto page = static_cast<std::size_t>(it - b.begin());
  if (page + 27 > b.size()) return false;
  const std::size_t segments = b[page + 26];
  std::size_t size = 27 + segments;
  for (std::size_t s = 0; s < segments; ++s) size += b[page + 27 + s];
  if (page + size > b.size()) return false;
  for (std::size_t i = 0; i < 8; ++i) b[page + 6 + i] = static_cast<std::uint8_t>(granule >> (8 * i));
  const std::uint32_t crc = ogg_crc(b, page, size);
  for (std::size_t i = 0; i < 4; ++i) b[page + 22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return true;
}

// Stamps a hostile file can carry: a Matroska cluster timed so that its first block
// lies a few samples short of the end of 64 bits and the next past it (the library's
// rescaling then gives the lowest 64-bit number), right after the first block; an Ogg page's granule near the end of
// 64 bits; an AVI sound stream counting time in units of 68 years, whose every stamp
// but the first overflows when rescaled. Such stamps are dropped where they are read,
// before any difference or sum is taken of them: the file decodes whole, in one pass
// and in pieces alike, its frames placed one after another. (The sanitizer build checks
// that nothing overflows on the way.)
TEST(Decode, HostileStampsAreDroppedBeforeAnyDifference) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  const std::vector<float> sound = testkit::speech_bursts(20.0, 79);
  testkit::write_wav(reference, sound);
  const CancelFlag cancel{false};
  struct Case {
    const char* name;
    const char* codec;  // the tool's, whose file is patched; none for the Matroska writer's PCM
    const char* file;
    bool (*patch)(mf::Buf& b);
  };
  const Case cases[] = {
      {"Matroska PCM, its second cluster at the end of 64 bits", nullptr, "edge.mkv", nullptr},
      {"Ogg FLAC, a granule near the end of 64 bits", "flac", "far.ogg",
       [](mf::Buf& b) { return set_ogg_granule(b, 0.5, 0x7fffffffffffff00u); }},
      {"AVI PCM counting in units of 2^31 s", "pcm_s16le", "hostile.avi",
       [](mf::Buf& b) {
         const std::string_view strh = "strh";
         for (auto it = std::search(b.begin(), b.end(), strh.begin(), strh.end()); it != b.end();
              it = std::search(it + 4, b.end(), strh.begin(), strh.end())) {
           const auto at = static_cast<std::size_t>(it - b.begin()) + 8;
           if (std::memcmp(&b[at], "auds", 4) != 0) continue;
           for (std::size_t i = 0; i < 4; ++i) b[at + 20 + i] = i < 3 ? 0xff : 0x7f;  // dwScale: 2^31 - 1
           for (std::size_t i = 0; i < 4; ++i) b[at + 24 + i] = i == 0 ? 1 : 0;       // dwRate: 1
           return true;
         }
         return false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path whole = dir.path() / (std::string("whole-") + c.file);
    const fs::path file = dir.path() / c.file;
    if (c.codec) {
      ASSERT_TRUE(run_ffmpeg({"-i", reference.string(), "-ar", "48000", "-c:a", c.codec, whole.string()}));
      mf::Buf bytes = mf::read(whole);
      ASSERT_TRUE(c.patch(bytes));
      mf::write(file, bytes);
    } else {
      std::vector<std::int16_t> pcm;  // the sound at 48 kHz, each sample held for six
      for (const float x : sound) pcm.insert(pcm.end(), 6, static_cast<std::int16_t>(std::lround(x * 32767.0f)));
      // A first cluster of one block, then one whose milliseconds of 48 samples each
      // end 32 samples short of 2^63.
      mf::write(whole, mf::matroska_pcm(pcm, 48'000, {}, 1));
      mf::write(file, mf::matroska_pcm(pcm, 48'000, {0, (std::uint64_t{1} << 63) / 48}, 1));
    }

    const auto want = sync_core::decode::decode(whole, cancel);
    const auto got = sync_core::decode::decode(file, cancel);
    ASSERT_TRUE(want) << want.error().text();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->damaged.empty());
    EXPECT_EQ(got->duration, want->duration);
    EXPECT_TRUE(got->samples == want->samples);
    // Pieces are placed by the stamps their seeks land on: a file whose stamps mislead
    // its seeks is left to the one pass, never joined out of place.
    for (const double length : {4.0, 0.25}) {
      const detail::PieceLength pieces_of(length);
      for (const std::size_t threads : {1u, 2u, 8u}) {
        SCOPED_TRACE(fmt::format("pieces of {} s on {} threads", length, threads));
        const sync_core::detail::ThreadLimit limit(threads);
        const auto pieces = sync_core::decode::decode(file, cancel);
        ASSERT_TRUE(pieces) << pieces.error().text();
        EXPECT_TRUE(pieces->samples == got->samples);
      }
    }
  }
}

// The first sample of `samples` whose magnitude reaches a hundredth; the size when none.
std::size_t first_sound(const std::vector<float>& samples) {
  const auto it = std::find_if(samples.begin(), samples.end(), [](float v) { return std::fabs(v) >= 0.01f; });
  return static_cast<std::size_t>(it - samples.begin());
}

// Edit lists that QuickTime and MP4 files state but rarely hold. The engine's own PCM
// reader and the library read the same file alike: the same placement and length, or
// both refuse it with the same kind of error.
TEST(Decode, OddEditListsReadAlikeOnBothRoutes) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(3.0, 59));
  const CancelFlag cancel{false};
  struct Case {
    const char* name;
    void (*patch)(mf::Buf& bytes, std::size_t elst, std::size_t scale);
  };
  // The sound's edit list holds an empty edit of 0.25 s and a shown edit from media
  // time 0; `scale` is where its media header states the time scale.
  const Case cases[] = {
      {"as written", [](mf::Buf&, std::size_t, std::size_t) {}},
      {"a lone empty edit", [](mf::Buf& b, std::size_t elst, std::size_t) { mf::set_be32(b, elst + 4, 1); }},
      {"a media time of -2",
       [](mf::Buf& b, std::size_t elst, std::size_t) {
         mf::set_be32(b, mf::late_edit_media_time_at(elst), 0xfffffffeu);
       }},
      {"a shown edit from media time 0.1 s",
       [](mf::Buf& b, std::size_t elst, std::size_t) { mf::set_be32(b, mf::late_edit_media_time_at(elst), 4800); }},
  };
  const fs::path written = dir.path() / "written.mov";
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:d=3", "-itsoffset", "0.25", "-i",
                          reference.string(), "-map", "0:v", "-map", "1:a", "-ar", "48000", "-c:v", "mpeg4", "-c:a",
                          "pcm_s16le", written.string()}));
  const mf::Buf original = mf::read(written);
  const std::optional<std::size_t> elst = mf::late_edit(original);
  const std::optional<std::size_t> mdhd = mf::sound_mdhd(original);
  ASSERT_TRUE(elst && mdhd);
  const std::size_t scale = mf::mdhd_scale_at(original, *mdhd);
  ASSERT_EQ(mf::get_be32(original, scale), 48'000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mf::Buf bytes = original;
    c.patch(bytes, *elst, scale);
    const fs::path file = dir.path() / "odd.mov";
    mf::write(file, bytes);
    bool refused = false;
    const auto own = detail::decode_quicktime(file, cancel, refused);
    ASSERT_TRUE(own);
    const auto library = detail::decode_library(file, cancel, refused);
    ASSERT_EQ(own->has_value(), library.has_value())
        << (*own ? library.error().text() : own->error().text());
    if (!library) {
      EXPECT_EQ(own->error().kind(), library.error().kind());
      EXPECT_EQ(own->error().cause(), library.error().cause());
      // And the file as a whole: no later route, which would read the same header.
      const auto whole = sync_core::decode::decode(file, cancel);
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().detail(), own->error().detail());
      continue;
    }
    const Decoded& a = **own;
    const Decoded& b = *library;
    EXPECT_EQ(a.samples.size(), b.samples.size());
    EXPECT_EQ(first_sound(a.samples), first_sound(b.samples));
  }
}

// How much of a sound track a test counts in another time scale: the scale alone, the
// media header's duration and the edits' media times with it (all the engine's own PCM
// reader reads), or its sample table's durations too, as a muxer writing that scale
// would.
enum class Retime { Scale, Header, All };

// The sound track of `file` (a version 0 media header) timed in `scale` units a second,
// as far as `how` says; each value rescaled must come out whole.
bool retime_sound(const fs::path& file, std::uint32_t scale, Retime how) {
  mf::Buf b = mf::read(file);
  const auto mdhd = mf::sound_mdhd(b);
  if (!mdhd || b[*mdhd] != 0) return false;
  const std::uint64_t old = mf::get_be32(b, *mdhd + 12);
  mf::set_be32(b, *mdhd + 12, scale);
  const auto rescaled = [&](std::size_t at) {
    const std::uint64_t v = mf::get_be32(b, at) * std::uint64_t{scale};
    if (v % old != 0 || v / old > 0xffffffffu) return false;
    mf::set_be32(b, at, static_cast<std::uint32_t>(v / old));
    return true;
  };
  if (how != Retime::Scale) {
    if (!rescaled(*mdhd + 16)) return false;
  }
  if (how == Retime::All) {
    for (const std::size_t stts : mf::payloads(b, "stbl/stts", "soun")) {
      for (std::uint32_t e = 0; e < mf::get_be32(b, stts + 4); ++e) {
        if (!rescaled(stts + 8 + 8 * e + 4)) return false;
      }
    }
  }
  if (how != Retime::Scale) {
    for (const std::size_t elst : mf::payloads(b, "edts/elst", "soun")) {
      for (std::uint32_t e = 0; e < mf::get_be32(b, elst + 4); ++e) {
        if (mf::get_be32(b, elst + 8 + 12 * e + 4) != 0xffffffffu && !rescaled(elst + 8 + 12 * e + 4)) return false;
      }
    }
  }
  mf::write(file, b);
  return true;
}

// A media time scale is refused only where it cannot place the track's samples: one
// that contradicts the sound's rate (0, 1, 600 or 1000 where the durations count
// samples), where the library would keep a few percent of the sound and place it
// anywhere, is refused by every route alike in words that say so. A track counted
// throughout in a scale of its own decodes, whatever the scale: 600 and 750 units a
// second, and 2^31 and 2^32 - 1, which the engine's own reader reads as they are and the
// library, which reads the field as signed, says it cannot.
TEST(Decode, TimeScalesAreRefusedOnlyWhereTheyCannotPlaceTheSamples) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  if (!encoder_available("aac")) GTEST_SKIP() << "aac encoder not available";
  TempDir dir;
  const fs::path reference = dir.path() / "reference.wav";
  testkit::write_wav(reference, testkit::speech_bursts(1.0, 61));
  const CancelFlag cancel{false};
  const fs::path pcm = dir.path() / "pcm.mov";
  const fs::path aac = dir.path() / "aac.mp4";
  ASSERT_TRUE(run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:d=1", "-itsoffset", "0.25", "-i",
                          reference.string(), "-map", "0:v", "-map", "1:a", "-ar", "48000", "-c:v", "mpeg4", "-c:a",
                          "pcm_s16le", pcm.string()}));
  ASSERT_TRUE(run_ffmpeg({"-i", reference.string(), "-ar", "48000", "-c:a", "aac", aac.string()}));
  struct Case {
    const char* name;
    const fs::path* from;
    std::uint32_t scale;
    Retime how;
    const char* refused;  // the start of the refusal after the path; null: decoded as written
  };
  const Case cases[] = {
      {"PCM, 0", &pcm, 0, Retime::Scale,
       "sound track timed in a media time scale of 0 units a second, which cannot time"},
      {"PCM, 1", &pcm, 1, Retime::Scale,
       "sound track timed in a media time scale of 1 units a second, by which its samples"},
      {"PCM, 600 where the durations count samples", &pcm, 600, Retime::Scale,
       "sound track timed in a media time scale of 600 units a second, by which its samples last"},
      {"PCM, 600 throughout", &pcm, 600, Retime::Header, nullptr},
      {"PCM, 2^31 throughout", &pcm, 0x8000'0000u, Retime::Header, nullptr},
      {"PCM, 2^32 - 1 throughout", &pcm, 0xffff'ffffu, Retime::Header, nullptr},
      {"AAC, 1000 where the durations count samples", &aac, 1000, Retime::Scale,
       "sound track timed in a media time scale of 1000 units a second, by which its samples last"},
      {"AAC, 96000 where the durations count samples at 48000", &aac, 96'000, Retime::Scale,
       "sound track timed in a media time scale of 96000 units a second, by which its samples last"},
      {"AAC, 750 throughout", &aac, 750, Retime::All, nullptr},
      {"AAC, 2^31", &aac, 0x8000'0000u, Retime::Scale,
       "sound track timed in a media time scale of 2147483648 units a second, more than the decoding library reads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / (std::string("retimed") + c.from->extension().string());
    fs::copy_file(*c.from, file, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(retime_sound(file, c.scale, c.how));
    const auto want = sync_core::decode::decode(*c.from, cancel);
    const auto got = sync_core::decode::decode(file, cancel);
    ASSERT_TRUE(want) << want.error().text();
    {
      // Cut in pieces, which are placed by their stamps, the file comes out the same.
      const detail::PieceLength short_pieces(0.25);
      const auto pieces = sync_core::decode::decode(file, cancel);
      ASSERT_EQ(pieces.has_value(), got.has_value());
      if (got) {
        EXPECT_TRUE(pieces->samples == got->samples);
      }
    }
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().cause(), Error::Cause::Timing);
      EXPECT_TRUE(got.error().detail().starts_with(file.string() + ": " + c.refused)) << got.error().detail();
      EXPECT_EQ(sync_core::unreadable(got.error()), sync_core::Unreadable::Timing);
      // Both routes that read the track say so, and the tool, which would read it as the
      // library does, is not tried.
      bool refused = false;
      const auto library = detail::decode_library(file, cancel, refused);
      ASSERT_FALSE(library);
      EXPECT_TRUE(refused);
      EXPECT_EQ(library.error().cause(), Error::Cause::Timing) << library.error().detail();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // The same sound at the same place: the track's timing is only counted otherwise.
    EXPECT_EQ(got->samples.size(), want->samples.size());
    EXPECT_EQ(first_sound(got->samples), first_sound(want->samples));
    EXPECT_TRUE(got->damaged.empty());
  }
}

}  // namespace
