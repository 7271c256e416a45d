#include "sync_core/probe.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "testkit/media.hpp"

namespace {

using namespace testkit::media;
namespace probe = sync_core::probe;
using project::MediaInfo;

// A "fmt " body: PCM code, channels, rate, byte rate, block alignment, bits.
Buf fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  Buf b;
  le16(b, 1);
  le16(b, channels);
  le32(b, rate);
  le32(b, rate * channels * bits / 8);
  le16(b, static_cast<std::uint16_t>(channels * bits / 8));
  le16(b, bits);
  return chunk("fmt ", b);
}

Buf ds64(std::uint64_t data_size) {
  Buf b;
  le64(b, 0);  // RIFF size
  le64(b, data_size);
  le64(b, 0);  // sample count
  le32(b, 0);  // table length
  return chunk("ds64", b);
}

Buf bext(std::uint64_t time_reference) {
  Buf b(602, 0);
  for (int i = 0; i < 8; ++i) b[338 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(time_reference >> (8 * i));
  return chunk("bext", b);
}

// A data chunk header stating `size`, followed by `present` bytes.
Buf data_header(std::uint32_t size, std::size_t present = 0) {
  Buf b = cat(std::string_view("data"));
  le32(b, size);
  b.resize(b.size() + present);
  return b;
}

Buf wave(std::string_view magic, const Buf& chunks) {
  Buf b = cat(magic);
  le32(b, static_cast<std::uint32_t>(4 + chunks.size()));
  put(b, std::string_view("WAVE"));
  put(b, chunks);
  return b;
}

MediaInfo facts(std::optional<double> duration, std::optional<double> start, std::uint32_t rate,
                std::optional<std::uint32_t> channels) {
  MediaInfo m;
  m.duration = duration;
  m.start_timecode = start;
  m.sample_rate = rate;
  m.channels = channels;
  return m;
}

TEST(Probe, WaveFamilyHeaders) {
  TempDir dir;
  Buf short_fmt = cat(std::string_view("fmt "), Buf{16, 0, 0, 0}, Buf(10, 1));  // 16 declared, 10 present
  Buf fmt_no_align;
  {
    Buf b;
    le16(b, 1);
    le16(b, 2);
    le32(b, 48000);
    le32(b, 0);
    fmt_no_align = chunk("fmt ", b);  // 12 bytes: no block alignment
  }
  Buf fmt_channels_only = chunk("fmt ", Buf{1, 0, 2, 0, 0x80, 0xBB});
  struct Case {
    const char* name;
    Buf file;
    MediaInfo expected;
  };
  const Case cases[] = {
      {"48 kHz stereo 16-bit", wave("RIFF", cat(fmt(2, 48000, 16), data_header(192000, 192000))),
       facts(1.0, {}, 48000, 2u)},
      {"broadcast wave", wave("RIFF", cat(bext(3600ull * 48000), fmt(2, 48000, 24), data_header(288000, 16))),
       facts(1.0, 3600.0, 48000, 2u)},
      {"rf64 with ds64", wave("RF64", cat(ds64(4800000000ull), fmt(2, 48000, 16), data_header(0xFFFFFFFFu, 8))),
       facts(25000.0, {}, 48000, 2u)},
      {"bw64 with ds64", wave("BW64", cat(ds64(96000), fmt(1, 48000, 16), data_header(0xFFFFFFFFu))),
       facts(1.0, {}, 48000, 1u)},
      {"all-ones size without ds64 runs to the end",
       wave("RIFF", cat(fmt(1, 8000, 8), data_header(0xFFFFFFFFu, 4000))), facts(0.5, {}, 8000, 1u)},
      {"partial last frame counts fractionally", wave("RIFF", cat(fmt(2, 1000, 16), data_header(6))),
       facts(0.0015, {}, 1000, 2u)},
      {"odd LIST chunk is padded", wave("RIFF", cat(chunk("LIST", Buf(7, 'x')), fmt(1, 44100, 16),
                                                   chunk("junk", Buf(3, 0)), data_header(88200))),
       facts(1.0, {}, 44100, 1u)},
      {"later fmt replaces", wave("RIFF", cat(fmt(1, 8000, 16), fmt(2, 16000, 16), data_header(64000))),
       facts(1.0, {}, 16000, 2u)},
      {"no data chunk", wave("RIFF", cat(fmt(2, 48000, 16), bext(48000))), facts({}, 1.0, 48000, 2u)},
      {"no block alignment", wave("RIFF", cat(fmt_no_align, data_header(100))), facts({}, {}, 48000, 2u)},
      {"zero channels still stated", wave("RIFF", cat(fmt(0, 48000, 16), data_header(100))),
       facts({}, {}, 48000, 0u)},
      {"short bext gives no time reference",
       wave("RIFF", cat(chunk("bext", Buf(345, 0)), fmt(1, 48000, 16), data_header(96000))),
       facts(1.0, {}, 48000, 1u)},
      {"fmt after data", wave("RIFF", cat(data_header(4, 4), fmt(2, 48000, 16))), MediaInfo{}},
      {"fmt body cut short", wave("RIFF", short_fmt), MediaInfo{}},
      {"fmt without rate", wave("RIFF", cat(fmt_channels_only, data_header(4, 4))), MediaInfo{}},
      {"rate 0", wave("RIFF", cat(fmt(2, 0, 16), data_header(4, 4))), MediaInfo{}},
      {"huge fmt size cut short", wave("RIFF", cat(std::string_view("fmt "), Buf{0xFF, 0xFF, 0xFF, 0x7F}, Buf(100, 1))),
       MediaInfo{}},
      {"shorter than 20 bytes", wave("RIFF", Buf{'f', 'm', 't'}), MediaInfo{}},
      {"aiff", cat(std::string_view("FORM"), Buf{0, 0, 0, 30}, std::string_view("AIFFCOMM"), Buf(26, 0)),
       MediaInfo{}},
      {"riff that is not wave", cat(std::string_view("RIFF"), Buf{0, 0, 0, 30}, std::string_view("AVI "),
                                    fmt(2, 48000, 16)),
       MediaInfo{}},
      {"text", cat(std::string_view("just some words, not a media file\n")), MediaInfo{}},
      {"empty", Buf{}, MediaInfo{}},
  };
  for (const auto& c : cases) {
    const auto p = dir / "a.wav";
    write(p, c.file);
    EXPECT_EQ(probe::probe(p), c.expected) << c.name;
  }
  EXPECT_EQ(probe::probe(dir / "missing.wav"), MediaInfo{});
  EXPECT_EQ(probe::probe(dir / "."), MediaInfo{});
}

TEST(Probe, ManyTinyChunksAreWalkedToTheData) {
  // 200,000 empty chunks before the data: the walk still reaches it.
  TempDir dir;
  Buf chunks = fmt(1, 8000, 16);
  for (int i = 0; i < 200000; ++i) put(chunks, chunk("pad ", {}));
  put(chunks, data_header(16000));
  const auto p = dir / "many.wav";
  write(p, wave("RIFF", chunks));
  EXPECT_EQ(probe::probe(p), facts(1.0, {}, 8000, 1u));
}

TEST(Probe, QuickTimeIsAnsweredFromTheMovieAtom) {
  TempDir dir;
  // A movie header of time scale 600 and duration 1200, nothing else.
  Buf mvhd = full(0);
  be32(mvhd, 0);
  be32(mvhd, 0);
  be32(mvhd, 600);
  be32(mvhd, 1200);
  const auto p = dir / "m.mov";
  write(p, cat(atom("ftyp", Buf(12, 0)), atom("moov", atom("mvhd", mvhd))));
  MediaInfo want;
  want.duration = 2.0;
  EXPECT_EQ(probe::probe(p), want);
  EXPECT_FALSE(probe::wav(p));
  // A QuickTime file without a movie atom is tried as WAVE, and is neither.
  write(p, atom("ftyp", Buf(12, 0)));
  EXPECT_EQ(probe::probe(p), MediaInfo{});
}

TEST(Probe, RatesNoDecoderAcceptsAreNoRate) {
  TempDir dir;
  const auto p = dir / "r.wav";
  for (const std::uint32_t rate : {999u, 768'001u, 2'147'483'647u}) {
    SCOPED_TRACE(rate);
    write(p, wave("RIFF", cat(fmt(1, rate, 16), data_header(4, 4))));
    EXPECT_EQ(probe::probe(p).sample_rate, std::nullopt);
  }
  write(p, wave("RIFF", cat(fmt(1, 768'000, 16), data_header(4, 4))));
  EXPECT_EQ(probe::probe(p).sample_rate, 768'000u);

  // A QuickTime PCM description (version 2, 64-bit float rate) and a compressed one
  // (version 0, 16.16 rate) stating a rate out of range.
  const auto m = dir / "r.mov";
  std::vector<TrackLayout> tracks(1);
  tracks[0].offsets = {kData};
  for (const double rate : {4294967295.0, 999.0}) {
    SCOPED_TRACE(rate);
    tracks[0].stsd_atom = stsd(sound_v2("lpcm", rate, 2, 16, 2 | 4));
    write(m, movie(Buf(4, 0), tracks));
    const MediaInfo info = probe::probe(m);
    EXPECT_EQ(info.sample_rate, std::nullopt);
    EXPECT_EQ(info.channels, 2u);
  }
  tracks[0].stsd_atom = stsd(sound_v0("mp4a", 2, 16, 500));
  write(m, movie(Buf(4, 0), tracks));
  EXPECT_EQ(probe::probe(m).sample_rate, std::nullopt);
}

class ProbeFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not on PATH";
  }
  TempDir dir;
};

TEST_F(ProbeFfmpeg, WaveFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::uint32_t rate;
    std::uint32_t channels;
    std::optional<double> start;
  };
  const Case cases[] = {
      {"s16 stereo", {"-ac", "2", "-c:a", "pcm_s16le"}, 48000, 2, {}},
      {"s24 mono", {"-ar", "44100", "-c:a", "pcm_s24le"}, 44100, 1, {}},
      {"float", {"-ar", "96000", "-ac", "2", "-c:a", "pcm_f32le"}, 96000, 2, {}},
      {"rf64", {"-c:a", "pcm_s16le", "-rf64", "always"}, 48000, 1, {}},
      {"broadcast", {"-c:a", "pcm_s24le", "-write_bext", "1", "-metadata", "time_reference=172800000"}, 48000, 1,
       3600.0},
  };
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000:duration=1"};
  for (const auto& c : cases) {
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back((dir / (std::string(c.name) + ".wav")).string());
  }
  const auto aiff = dir / "f.aiff";
  args.push_back(aiff.string());
  ASSERT_TRUE(ffmpeg(args));
  for (const auto& c : cases) {
    const auto info = probe::probe(dir / (std::string(c.name) + ".wav"));
    EXPECT_EQ(info.sample_rate, c.rate) << c.name;
    EXPECT_EQ(info.channels, c.channels) << c.name;
    EXPECT_EQ(info.duration, 1.0) << c.name;
    EXPECT_EQ(info.start_timecode, c.start) << c.name;
    EXPECT_FALSE(info.frame_rate) << c.name;
    EXPECT_FALSE(info.has_video) << c.name;
  }
  // AIFF is neither family.
  EXPECT_EQ(probe::probe(aiff), MediaInfo{});
}

TEST_F(ProbeFfmpeg, MoviesWithVideoAndTimecode) {
  const auto mov = dir / "tc.mov";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "mpeg4", "-c:a", "pcm_s24le",
                      "-timecode", "01:00:00:00"},
                     mov));
  auto info = probe::probe(mov);
  EXPECT_TRUE(info.has_video);
  EXPECT_EQ(info.frame_rate, 25.0);
  EXPECT_EQ(info.start_timecode, 3600.0);
  EXPECT_EQ(info.sample_rate, 48000u);
  EXPECT_EQ(info.channels, 1u);
  ASSERT_TRUE(info.duration);
  // The movie header's time scale is ffmpeg's own; 2 s of both tracks within a frame.
  EXPECT_NEAR(*info.duration, 2.0, 0.04);

  const auto mp4 = dir / "aac.mp4";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30000/1001:duration=1", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "mpeg4", "-c:a", "aac", "-ac", "2"},
                     mp4));
  info = probe::probe(mp4);
  EXPECT_TRUE(info.has_video);
  ASSERT_TRUE(info.frame_rate);
  EXPECT_NEAR(*info.frame_rate, 30000.0 / 1001.0, 1e-9);
  EXPECT_FALSE(info.start_timecode);
  EXPECT_EQ(info.sample_rate, 44100u);
  EXPECT_EQ(info.channels, 2u);
  ASSERT_TRUE(info.duration);
  EXPECT_NEAR(*info.duration, 1.0, 0.05);  // AAC priming and padding lengthen the audio track
}

}  // namespace
