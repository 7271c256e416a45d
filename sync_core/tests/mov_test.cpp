#include "sync_core/mov.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>

#include "testkit/media.hpp"

namespace {

using namespace testkit::media;
namespace mov = sync_core::mov;
using mov::SampleFormat;

// Reads every frame of a track, dropping the skip, as the decoder does.
std::vector<float> read_all(mov::PcmTrack& t) {
  const std::size_t size = mov::sample_size(t.format);
  const std::size_t frame = size * t.channels;
  std::vector<float> out;
  std::uint64_t owed = static_cast<std::uint64_t>(t.skip);
  for (auto [offset, frames] : t.chunks) {
    Buf bytes(frames * frame);
    EXPECT_TRUE(t.file.read_at(offset, bytes).has_value());
    const std::uint64_t d = std::min(frames, owed);
    owed -= d;
    for (std::size_t at = d * frame; at + size <= bytes.size(); at += size)
      out.push_back(mov::decode_pcm(mov::Bytes(bytes).subspan(at, size), t.format, t.big_endian));
  }
  return out;
}

std::expected<std::optional<mov::PcmTrack>, sync_core::Error> open_bytes(const TempDir& dir, const Buf& file) {
  const auto p = dir / "t.mov";
  write(p, file);
  return mov::open(p);
}

// ---- tests ----

TEST(Mov, DecodePcmConversions) {
  struct Case {
    Buf bytes;
    SampleFormat format;
    bool big;
    float expected;
  };
  const float max16 = 32767.0f / 32768.0f;
  const Case cases[] = {
      {{0x80, 0x00}, SampleFormat::I16, true, -1.0f},
      {{0x00, 0x80}, SampleFormat::I16, false, -1.0f},
      {{0x7F, 0xFF}, SampleFormat::I16, true, max16},
      {{0x00}, SampleFormat::U8, true, -1.0f},
      {{0x80}, SampleFormat::U8, true, 0.0f},
      {{0xFF}, SampleFormat::U8, false, 127.0f / 128.0f},
      {{0x80}, SampleFormat::I8, true, -1.0f},
      {{0x40}, SampleFormat::I8, true, 0.5f},
      {{0x80, 0x00, 0x00}, SampleFormat::I24, true, -1.0f},
      {{0xFF, 0xFF, 0xFF}, SampleFormat::I24, true, -0x1p-23f},  // sign extension
      {{0x00, 0x00, 0x40}, SampleFormat::I24, false, 0.5f},
      {{0x80, 0, 0, 0}, SampleFormat::I32, true, -1.0f},
      {{0, 0, 0, 0x40}, SampleFormat::I32, false, 0.5f},
      {{0x3E, 0x80, 0, 0}, SampleFormat::F32, true, 0.25f},
      {{0, 0, 0x80, 0xBE}, SampleFormat::F32, false, -0.25f},
      {{0x3F, 0xE8, 0, 0, 0, 0, 0, 0}, SampleFormat::F64, true, 0.75f},
      {{0, 0, 0, 0, 0, 0, 0xE8, 0x3F}, SampleFormat::F64, false, 0.75f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mov::decode_pcm(c.bytes, c.format, c.big), c.expected)
        << "format " << int(c.format) << " big " << c.big;
  }
  // A span shorter than the sample reads nothing.
  EXPECT_EQ(mov::decode_pcm(Buf{0x40}, SampleFormat::I16, true), 0.0f);
  // I32 goes through a 32-bit float: 0x7FFFFFFF rounds to 1.0.
  EXPECT_EQ(mov::decode_pcm(Buf{0x7F, 0xFF, 0xFF, 0xFF}, SampleFormat::I32, true), 1.0f);
}

// The bulk conversion must give exactly the bits of the one-sample conversion for every
// coding and byte order, over random bytes and over the float patterns where a
// conversion could differ: NaNs with payloads (quiet and signalling), infinities,
// signed zeros, denormals, and doubles that round to a float denormal, overflow or sit
// halfway between two floats.
TEST(Mov, DecodePcmBlockMatchesOneSampleAtATime) {
  std::mt19937_64 gen(11);
  const std::vector<std::uint32_t> f32_bits = {
      0x7FC00000, 0x7FC00001, 0xFFC12345, 0x7F800001, 0x7FA00000, 0xFF800001,  // NaNs
      0x7F800000, 0xFF800000, 0x00000000, 0x80000000, 0x00000001, 0x807FFFFF,  // inf, zeros, denormals
      0x00800000, 0x7F7FFFFF, 0x3F800000, 0xBF7FFFFF};
  const std::vector<std::uint64_t> f64_bits = {
      0x7FF8000000000000, 0x7FF8000000000001, 0xFFF0000000000001, 0x7FF4000000000000,  // NaNs
      0x7FF0000000000000, 0xFFF0000000000000, 0x0000000000000000, 0x8000000000000000,
      0x0000000000000001, 0x800FFFFFFFFFFFFF,  // double denormals: round to zero
      0x36A0000000000000, 0x3690000000000001, 0xB7F0000000000000,  // near float denormals
      0x47EFFFFFE0000000, 0x47EFFFFFF0000000, 0xC7F0000000000000,  // float max, overflow
      0x3FF0000010000000, 0x3FF0000030000000, 0x3FF000000FFFFFFF};  // halfway, ties to even
  for (const SampleFormat format : {SampleFormat::U8, SampleFormat::I8, SampleFormat::I16, SampleFormat::I24,
                                    SampleFormat::I32, SampleFormat::F32, SampleFormat::F64}) {
    const std::size_t size = mov::sample_size(format);
    for (const bool big : {true, false}) {
      // 4099 samples and a trailing partial one, starting one byte into the buffer so
      // no sample is aligned.
      Buf bytes(1 + 4099 * size + (size - 1));
      for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
      const auto place = [&](std::size_t sample, std::uint64_t bits) {
        for (std::size_t i = 0; i < size; ++i) {
          const auto byte = static_cast<std::uint8_t>(bits >> (8 * (size - 1 - i)));
          bytes[1 + sample * size + (big ? i : size - 1 - i)] = byte;
        }
      };
      if (format == SampleFormat::F32)
        for (std::size_t i = 0; i < f32_bits.size(); ++i) place(7 * i, f32_bits[i]);
      if (format == SampleFormat::F64)
        for (std::size_t i = 0; i < f64_bits.size(); ++i) place(7 * i, f64_bits[i]);
      const mov::Bytes samples = mov::Bytes(bytes).subspan(1);

      std::vector<float> out(9000, 3.0f);  // longer than needed: must be cut to the count
      mov::decode_pcm_block(samples, format, big, out);
      ASSERT_EQ(out.size(), 4099u) << "format " << int(format);
      for (std::size_t i = 0; i < out.size(); ++i) {
        const float one = mov::decode_pcm(samples.subspan(i * size, size), format, big);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(one))
            << "format " << int(format) << " big " << big << " sample " << i;
      }
    }
    // Fewer bytes than one sample give no samples.
    std::vector<float> out(5, 1.0f);
    mov::decode_pcm_block(mov::Bytes(Buf(size - 1, 0xFF)), format, true, out);
    EXPECT_TRUE(out.empty());
  }
}

TEST(Mov, ChildWalkBounds) {
  // Size 0 takes the rest of the payload.
  const Buf rest = cat(atom("free", {1, 2}), Buf{0, 0, 0, 0}, std::string_view("abcd"), Buf{9, 9, 9});
  auto c = mov::child(rest, "abcd");
  ASSERT_TRUE(c);
  EXPECT_EQ(Buf(c->begin(), c->end()), (Buf{9, 9, 9}));

  // A 64-bit size inside a payload.
  c = mov::child(cat(atom64("free", {1}), atom64("abcd", {7, 7})), "abcd");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 2u);

  // Size 1 with fewer than 16 bytes left ends the walk.
  EXPECT_FALSE(mov::child(cat(Buf{0, 0, 0, 1}, std::string_view("abcd"), Buf{0, 0}), "abcd"));
  // An atom overrunning its parent ends the walk; the valid atom after it is not reached.
  Buf over = atom("free", {1, 2, 3, 4});
  over[3] = 200;
  EXPECT_FALSE(mov::child(cat(over, atom("abcd", {})), "abcd"));
  // A size below the header length ends the walk (and never loops).
  EXPECT_FALSE(mov::child(cat(Buf{0, 0, 0, 4}, std::string_view("free"), atom("abcd", {})), "abcd"));
  Buf big = atom64("abcd", {1});
  big[15] = 15;  // 64-bit size 15 < 16-byte header
  EXPECT_FALSE(mov::child(big, "abcd"));
  EXPECT_FALSE(mov::child(Buf{0, 0, 0}, "abcd"));

  // path() tries only the first outer atom.
  const Buf two = cat(atom("mdia", atom("xxxx", {})), atom("mdia", atom("mdhd", {5})));
  EXPECT_FALSE(mov::path(two, {"mdia", "mdhd"}));
  EXPECT_TRUE(mov::path(cat(atom("mdia", atom("mdhd", {5}))), {"mdia", "mdhd"}));
}

TEST(Mov, SampleEntryCodings) {
  struct Case {
    const char* name;
    Buf entry;
    std::optional<mov::PcmFormat> expected;
  };
  const auto pcm = [](std::size_t ch, std::uint32_t rate, bool big, SampleFormat f) {
    return std::optional<mov::PcmFormat>(mov::PcmFormat{ch, rate, big, f});
  };
  const Case cases[] = {
      {"sowt 16", sound_v0("sowt", 2, 16, 48000), pcm(2, 48000, false, SampleFormat::I16)},
      {"sowt 8", sound_v0("sowt", 1, 8, 8000), pcm(1, 8000, false, SampleFormat::I8)},
      {"twos 16", sound_v0("twos", 1, 16, 44100), pcm(1, 44100, true, SampleFormat::I16)},
      {"twos 8", sound_v0("twos", 1, 8, 44100), pcm(1, 44100, true, SampleFormat::I8)},
      {"raw", sound_v0("raw ", 1, 8, 11025), pcm(1, 11025, true, SampleFormat::U8)},
      {"in24 no enda", sound_v0("in24", 2, 24, 48000), pcm(2, 48000, true, SampleFormat::I24)},
      {"in24 wave enda 1", sound_v0("in24", 2, 24, 48000, atom("wave", enda(1))),
       pcm(2, 48000, false, SampleFormat::I24)},
      {"in24 enda 1 in region", sound_v0("in24", 2, 24, 48000, enda(1)), pcm(2, 48000, false, SampleFormat::I24)},
      {"in24 wave without enda, enda in region", sound_v0("in24", 1, 24, 48000, cat(atom("wave", {}), enda(1))),
       pcm(1, 48000, false, SampleFormat::I24)},
      {"in24 enda 0", sound_v0("in24", 1, 24, 48000, enda(0)), pcm(1, 48000, true, SampleFormat::I24)},
      {"in24 v1 enda", sound_v0("in24", 1, 24, 48000, atom("wave", enda(1)), 1),
       pcm(1, 48000, false, SampleFormat::I24)},
      {"in32", sound_v0("in32", 1, 32, 48000), pcm(1, 48000, true, SampleFormat::I32)},
      {"fl32 enda", sound_v0("fl32", 1, 32, 48000, enda(1)), pcm(1, 48000, false, SampleFormat::F32)},
      {"fl64", sound_v0("fl64", 1, 64, 48000), pcm(1, 48000, true, SampleFormat::F64)},
      {"lpcm v2 float LE 32", sound_v2("lpcm", 96000.0, 2, 32, 0b01), pcm(2, 96000, false, SampleFormat::F32)},
      {"lpcm v2 float BE 64", sound_v2("lpcm", 48000.0, 1, 64, 0b11), pcm(1, 48000, true, SampleFormat::F64)},
      {"lpcm v2 int BE 24", sound_v2("lpcm", 192000.0, 6, 24, 0b10), pcm(6, 192000, true, SampleFormat::I24)},
      {"lpcm v2 int LE 16", sound_v2("lpcm", 44100.9, 1, 16, 0), pcm(1, 44100, false, SampleFormat::I16)},
      {"lpcm v2 int 8", sound_v2("lpcm", 8000.0, 1, 8, 0), pcm(1, 8000, false, SampleFormat::I8)},
      {"lpcm v2 int 32", sound_v2("lpcm", 8000.0, 1, 32, 2), pcm(1, 8000, true, SampleFormat::I32)},
      {"lpcm v2 odd bits", sound_v2("lpcm", 48000.0, 1, 12, 0), std::nullopt},
      {"lpcm v2 float 16", sound_v2("lpcm", 48000.0, 1, 16, 1), std::nullopt},
      {"lpcm v0", sound_v0("lpcm", 1, 16, 48000), std::nullopt},
      {"lpcm v2 NaN rate", sound_v2("lpcm", std::nan(""), 1, 16, 0), std::nullopt},
      {"lpcm v2 negative rate", sound_v2("lpcm", -48000.0, 1, 16, 0), std::nullopt},
      {"lpcm v2 huge rate", sound_v2("lpcm", 1e300, 1, 16, 0), pcm(1, 4294967295u, false, SampleFormat::I16)},
      {"ipcm 24 LE", sound_v0("ipcm", 2, 24, 48000, pcmc(1, 24)), pcm(2, 48000, false, SampleFormat::I24)},
      {"ipcm 16 BE", sound_v0("ipcm", 2, 16, 48000, pcmc(0, 16)), pcm(2, 48000, true, SampleFormat::I16)},
      {"ipcm 32", sound_v0("ipcm", 1, 32, 48000, pcmc(0, 32)), pcm(1, 48000, true, SampleFormat::I32)},
      {"ipcm 8", sound_v0("ipcm", 1, 8, 48000, pcmc(0, 8)), std::nullopt},
      {"ipcm without pcmC", sound_v0("ipcm", 1, 16, 48000), std::nullopt},
      {"fpcm 32 BE", sound_v0("fpcm", 1, 32, 48000, pcmc(0, 32)), pcm(1, 48000, true, SampleFormat::F32)},
      {"fpcm 64 LE", sound_v0("fpcm", 1, 64, 48000, pcmc(1, 64)), pcm(1, 48000, false, SampleFormat::F64)},
      {"fpcm short pcmC", sound_v0("fpcm", 1, 32, 48000, atom("pcmC", cat(full(0), Buf{0}))), std::nullopt},
      {"mp4a", sound_v0("mp4a", 2, 16, 48000), std::nullopt},
      {"no channels", sound_v0("sowt", 0, 16, 48000), std::nullopt},
      {"no rate", sound_v0("sowt", 1, 16, 0), std::nullopt},
      {"version 3", sound_v0("sowt", 1, 16, 48000, {}, 3), std::nullopt},
  };
  for (const auto& c : cases) {
    const Buf p = cat(full(0), Buf{0, 0, 0, 1}, c.entry);
    EXPECT_EQ(mov::sample_entry(p), c.expected) << c.name;
  }

  // Structural limits of the description itself.
  Buf p = cat(full(0), Buf{0, 0, 0, 1}, sound_v0("sowt", 1, 16, 48000));
  Buf grown = p;
  grown[11] += 1;  // description claims one byte more than the table holds
  EXPECT_FALSE(mov::sample_entry(grown));
  Buf small = cat(full(0), Buf{0, 0, 0, 1}, Buf{0, 0, 0, 35}, Buf(31, 0));
  EXPECT_FALSE(mov::sample_entry(small));  // under 36 bytes
  Buf v2 = cat(full(0), Buf{0, 0, 0, 1}, sound_v2("lpcm", 48000.0, 1, 16, 0));
  v2.resize(8 + 63);
  v2[11] = 63;  // a version 2 description of 63 bytes
  EXPECT_FALSE(mov::sample_entry(v2));
  EXPECT_FALSE(mov::sample_entry(Buf(11, 0)));
}

TEST(Mov, OpenReadsEveryCodingFromChunks) {
  TempDir dir;
  struct Case {
    const char* name;
    Buf entry;
    Buf media;  // two mono samples
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"sowt", sound_v0("sowt", 1, 16, 48000), {0x00, 0x80, 0x00, 0x40}, {-1.0f, 0.5f}},
      {"twos", sound_v0("twos", 1, 16, 48000), {0x80, 0x00, 0x40, 0x00}, {-1.0f, 0.5f}},
      {"twos 8", sound_v0("twos", 1, 8, 48000), {0x80, 0x40}, {-1.0f, 0.5f}},
      {"in24 LE", sound_v0("in24", 1, 24, 48000, atom("wave", enda(1))), {0, 0, 0x80, 0, 0, 0x40}, {-1.0f, 0.5f}},
      {"in24 BE", sound_v0("in24", 1, 24, 48000), {0x80, 0, 0, 0x40, 0, 0}, {-1.0f, 0.5f}},
      {"in32 LE", sound_v0("in32", 1, 32, 48000, enda(1)), {0, 0, 0, 0x80, 0, 0, 0, 0xC0}, {-1.0f, -0.5f}},
      {"fl32 BE", sound_v0("fl32", 1, 32, 48000), {0x3E, 0x80, 0, 0, 0xBF, 0x80, 0, 0}, {0.25f, -1.0f}},
      {"fl64 LE", sound_v0("fl64", 1, 64, 48000, enda(1)),
       {0, 0, 0, 0, 0, 0, 0xE8, 0x3F, 0, 0, 0, 0, 0, 0, 0xE0, 0xBF}, {0.75f, -0.5f}},
      {"lpcm F32 LE", sound_v2("lpcm", 48000.0, 1, 32, 0b01), {0, 0, 0x80, 0x3E, 0, 0, 0, 0}, {0.25f, 0.0f}},
      {"lpcm I24 BE", sound_v2("lpcm", 48000.0, 1, 24, 0b10), {0xC0, 0, 0, 0x7F, 0xFF, 0xFF},
       {-0.5f, 8388607.0f / 8388608.0f}},
  };
  for (const auto& c : cases) {
    TrackLayout t;
    t.stsd_atom = stsd(c.entry);
    t.offsets = {kData};
    t.stsc = {{1, 2}};
    auto r = open_bytes(dir, movie(c.media, {t}));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ(read_all(**r), c.expected) << c.name;
  }
}

TEST(Mov, ChoosesFirstSoundTrackAfterVideo) {
  TempDir dir;
  TrackLayout video;
  video.handler = "vide";
  video.stsd_atom = stsd(sound_v0("avc1", 0, 0, 0));
  video.offsets = {kData};
  TrackLayout sound;
  sound.stsd_atom = stsd(sound_v0("sowt", 2, 16, 44100));
  sound.offsets = {kData + 4, kData + 12};
  sound.stsc = {{1, 2}};
  const Buf media = {0xAA, 0xAA, 0xAA, 0xAA,  // video bytes
                     0x00, 0x40, 0x00, 0xC0, 0x00, 0x20, 0x00, 0xE0, 0x00, 0x10, 0x00, 0xF0, 0x00, 0x08, 0x00, 0xF8};
  auto r = open_bytes(dir, movie(media, {video, sound}));
  ASSERT_TRUE(r.has_value() && r->has_value());
  auto& t = **r;
  EXPECT_EQ(t.channels, 2u);
  EXPECT_EQ(t.sample_rate, 44100u);
  EXPECT_FALSE(t.big_endian);
  EXPECT_EQ(t.format, SampleFormat::I16);
  EXPECT_EQ(t.skip, 0);
  EXPECT_EQ(t.chunks, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{kData + 4, 2}, {kData + 12, 2}}));
  EXPECT_EQ(read_all(t), (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f, 0.125f, -0.125f, 0.0625f, -0.0625f}));

  // Two sound tracks: the first is taken even when only the second is PCM.
  TrackLayout aac = sound;
  aac.stsd_atom = stsd(sound_v0("mp4a", 2, 16, 44100));
  r = open_bytes(dir, movie(media, {video, aac, sound}));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  // A track with a short "hdlr" is passed over.
  Buf broken = trak(sound);
  Buf stub = atom("trak", atom("mdia", atom("hdlr", Buf(11, 0))));
  const Buf file = cat(atom("ftyp", Buf(12, 0)), atom("mdat", media),
                       atom("moov", cat(stub, trak(sound))));
  r = open_bytes(dir, file);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((**r).sample_rate, 44100u);

  // No sound track at all; a sound track without a sample description.
  r = open_bytes(dir, movie(media, {video}));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  TrackLayout bare = sound;
  bare.stsd_atom = {};
  r = open_bytes(dir, movie(media, {bare}));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(Mov, EditListSkip) {
  TempDir dir;
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::optional<std::uint32_t> mdhd_scale;
    std::optional<std::int64_t> media_time;
    bool v1;
    std::int64_t skip;
  };
  const Case cases[] = {
      {"same scale", 48000, 48000, 2048, false, 2048},
      {"negative media time", 48000, 48000, -1, false, 0},
      {"half scale", 48000, 24000, 1000, false, 2000},
      {"rounded half away", 44100, 48000, 1000, false, 919},  // 918.75
      {"no mdhd uses rate", 44100, std::nullopt, 441, false, 441},
      {"zero mdhd scale uses rate", 44100, 0u, 441, false, 441},
      {"64-bit media time", 48000, 600, 6000000000LL, true, 480000000000LL},
      {"no edit list", 48000, 48000, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    TrackLayout t;
    t.stsd_atom = stsd(sound_v0("sowt", 1, 16, c.rate));
    t.offsets = {kData};
    t.mdhd_scale = c.mdhd_scale;
    t.edit_media_time = c.media_time;
    t.elst_v1 = c.v1;
    auto r = open_bytes(dir, movie(Buf(2, 0), {t}));
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
    EXPECT_EQ((**r).skip, c.skip) << c.name;
  }

  // Empty edits before the shown one delay the sound by their movie time, in the movie
  // header's scale; the shown edit's media time is still the skip. Without a movie
  // time scale they have no length, and the stated length comes from the header.
  struct Delayed {
    const char* name;
    std::vector<std::uint64_t> empty;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> movie;  // scale, duration
    std::int64_t media_time;
    bool v1;
    double delay;
    std::int64_t skip;
    std::optional<double> movie_seconds;
  };
  const Delayed delayed[] = {
      {"one empty edit", {250}, std::pair{1000u, 5000u}, 0, false, 0.25, 0, 5.0},
      {"two empty edits and a skip", {250, 125}, std::pair{1000u, 5000u}, 2048, false, 0.375, 2048, 5.0},
      {"64-bit entries", {3 * 48000}, std::pair{48000u, 480000u}, 0, true, 3.0, 0, 10.0},
      {"no movie header", {250}, std::nullopt, 2048, false, 0.0, 2048, std::nullopt},
      {"zero movie scale", {250}, std::pair{0u, 5000u}, 0, false, 0.0, 0, std::nullopt},
  };
  for (const auto& c : delayed) {
    TrackLayout t;
    t.stsd_atom = stsd(sound_v0("sowt", 1, 16, 48000));
    t.offsets = {kData};
    t.mdhd_scale = 48000;
    t.edit_media_time = c.media_time;
    t.empty_edits = c.empty;
    t.elst_v1 = c.v1;
    auto r = open_bytes(dir, movie(Buf(2, 0), {t}, c.movie ? mvhd(c.movie->first, c.movie->second) : Buf{}));
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
    EXPECT_EQ((**r).delay, c.delay) << c.name;
    EXPECT_EQ((**r).skip, c.skip) << c.name;
    EXPECT_EQ((**r).movie_seconds, c.movie_seconds) << c.name;
  }

  // A skip of 3 frames with chunks of 2 frames drops the first chunk and one frame of
  // the second.
  TrackLayout t;
  t.stsd_atom = stsd(sound_v0("twos", 1, 8, 8000));
  t.offsets = {kData, kData + 2, kData + 4};
  t.stsc = {{1, 2}};
  t.mdhd_scale = 8000;
  t.edit_media_time = 3;
  auto r = open_bytes(dir, movie(Buf{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, {t}));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ(read_all(**r), (std::vector<float>{0x40 / 128.0f, 0x50 / 128.0f, 0x60 / 128.0f}));
}

TEST(Mov, SampleToChunkTable) {
  TempDir dir;
  using Counts = std::vector<std::uint64_t>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc;
    Counts counts;  // of 6 chunks
  };
  const Case cases[] = {
      {"two runs", {{1, 1024}, {5, 512}}, {1024, 1024, 1024, 1024, 512, 512}},
      {"only entry starts at chunk 3", {{3, 7}}, {7, 7, 7, 7, 7, 7}},
      {"three runs", {{1, 1}, {2, 2}, {4, 3}}, {1, 2, 2, 3, 3, 3}},
      // The last entry in table order whose first chunk qualifies wins.
      {"out of order", {{5, 512}, {1, 1024}}, {1024, 1024, 1024, 1024, 1024, 1024}},
      {"first before", {{3, 9}, {1, 4}, {2, 5}}, {4, 5, 5, 5, 5, 5}},
      {"huge chunk size", {{1, 0xFFFFFFFFu}}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
                                               0xFFFFFFFFu}},
  };
  for (const auto& c : cases) {
    TrackLayout t;
    t.stsd_atom = stsd(sound_v0("sowt", 1, 16, 48000));
    t.offsets = {100, 200, 300, 400, 500, 600};
    t.stsc = c.stsc;
    auto r = open_bytes(dir, movie({}, {t}));
    ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
    Counts got;
    for (auto [o, n] : (**r).chunks) got.push_back(n);
    EXPECT_EQ(got, c.counts) << c.name;
  }
}

TEST(Mov, Co64OffsetsPreferredOverStco) {
  TempDir dir;
  TrackLayout t;
  t.stsd_atom = stsd(sound_v0("sowt", 1, 16, 48000));
  t.co64 = true;
  t.offsets = {0x123456789ULL, 0xFFFFFFFF00000000ULL};
  // A stco that disagrees: co64 wins.
  t.extra_stbl = atom("stco", cat(full(0), Buf{0, 0, 0, 1, 0, 0, 0, 9}));
  auto r = open_bytes(dir, movie({}, {t}));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((**r).chunks,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0x123456789ULL, 1}, {0xFFFFFFFF00000000ULL, 1}}));
  // An empty chunk table is a track without chunks.
  t.offsets = {};
  t.extra_stbl = {};
  r = open_bytes(dir, movie({}, {t}));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE((**r).chunks.empty());
}

TEST(Mov, MalformedTablesGiveTheirMessage) {
  TempDir dir;
  const auto base_track = [] {
    TrackLayout t;
    t.stsd_atom = stsd(sound_v0("sowt", 1, 16, 48000));
    t.offsets = {kData, kData + 2};
    return t;
  };
  const auto offsets_claiming = [](std::uint32_t count, std::size_t held) {
    Buf p = full(0);
    be32(p, count);
    for (std::size_t i = 0; i < held; ++i) be32(p, 1000);
    return atom("stco", p);
  };
  const auto stsc_raw = [](std::uint32_t count, std::size_t bytes_after_header) {
    Buf p = full(0);
    be32(p, count);
    for (std::size_t i = 0; i < bytes_after_header; ++i) p.push_back(i % 4 == 3 ? 1 : 0);
    return atom("stsc", p);
  };
  struct Case {
    const char* name;
    TrackLayout track;
    std::optional<std::string> message;  // absent: opens fine
  };
  std::vector<Case> cases;
  {
    auto t = base_track();
    t.omit_stsc = true;
    cases.push_back({"no stsc", t, "no stsc"});
  }
  {
    auto t = base_track();
    t.omit_offsets = true;
    cases.push_back({"no stco", t, "no stco"});
  }
  {
    auto t = base_track();
    t.omit_offsets = true;
    t.extra_stbl = atom("stco", full(0));
    cases.push_back({"short stco", t, "truncated table"});
  }
  {
    auto t = base_track();
    t.omit_offsets = true;
    t.extra_stbl = offsets_claiming(10, 9);
    cases.push_back({"10 claimed, 9 held", t, "truncated table"});
  }
  {
    auto t = base_track();
    t.omit_offsets = true;
    t.extra_stbl = offsets_claiming(0xFFFFFFFFu, 2);
    cases.push_back({"huge chunk count", t, "truncated table"});
  }
  {
    auto t = base_track();
    t.omit_offsets = true;
    t.co64 = true;
    t.extra_stbl = atom("co64", cat(full(0), Buf{0, 0, 0, 1}, Buf(7, 0)));
    cases.push_back({"co64 entry cut short", t, "truncated table"});
  }
  {
    auto t = base_track();
    t.omit_stsc = true;
    t.extra_stbl = atom("stsc", Buf(7, 0));
    cases.push_back({"short stsc", t, "truncated table"});
  }
  {
    auto t = base_track();
    t.omit_stsc = true;
    t.extra_stbl = stsc_raw(0, 12);
    cases.push_back({"empty stsc", t, "empty stsc"});
  }
  {
    auto t = base_track();
    t.omit_stsc = true;
    t.extra_stbl = stsc_raw(2, 12 + 7);
    cases.push_back({"second entry cut", t, "truncated stsc"});
  }
  {
    auto t = base_track();
    t.omit_stsc = true;
    t.extra_stbl = stsc_raw(0xFFFFFFFFu, 24);
    cases.push_back({"huge stsc count", t, "truncated stsc"});
  }
  {
    auto t = base_track();
    t.omit_stsc = true;
    t.extra_stbl = stsc_raw(2, 12 + 8);
    cases.push_back({"third field of last entry missing", t, std::nullopt});
  }
  for (const auto& c : cases) {
    auto r = open_bytes(dir, movie(Buf(4, 0), {c.track}));
    if (c.message) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), sync_core::Error::decode("malformed QuickTime audio track: " + *c.message)) << c.name;
    } else {
      ASSERT_TRUE(r.has_value() && r->has_value()) << c.name;
    }
  }
}

TEST(Mov, TopLevelAtoms) {
  TempDir dir;
  TrackLayout t;
  t.stsd_atom = stsd(sound_v0("sowt", 1, 16, 48000));
  t.offsets = {kData};
  const Buf moov = atom("moov", trak(t));
  const Buf ftyp = atom("ftyp", Buf(12, 0));
  struct Case {
    const char* name;
    Buf file;
    bool found;
  };
  Buf ftyp0 = ftyp;
  ftyp0[3] = 0;  // size 0: runs to the end of the file
  Buf moov64 = atom64("moov", Buf(moov.begin() + 8, moov.end()));
  Buf overrun = atom("mdat", Buf(8, 0));
  overrun[2] = 1;  // claims 264 bytes more than the file
  Buf huge64 = atom64("mdat", Buf(4, 0));
  huge64[8] = 0x80;  // 64-bit size 2^63 + 20
  Buf too_small = atom("free", {});
  too_small[3] = 7;
  Buf truncated = cat(ftyp, moov);
  truncated.pop_back();
  const Case cases[] = {
      {"moov first", moov, true},
      {"after ftyp", cat(ftyp, atom("mdat", Buf(10, 0)), moov), true},
      {"64-bit sizes", cat(atom64("ftyp", Buf(12, 0)), moov64), true},
      {"unknown atom after ftyp is skipped", cat(ftyp, atom("abcd", Buf(3, 0)), moov), true},
      {"unknown first atom", cat(atom("abcd", Buf(12, 0)), moov), false},
      {"ftyp of size 0", cat(ftyp0, moov), false},
      {"atom overrunning the file", cat(ftyp, overrun, moov), false},
      {"size below header", cat(ftyp, too_small, moov), false},
      {"huge 64-bit size", cat(ftyp, huge64, moov), false},
      {"first atom larger than file", cat(overrun, moov), false},
      {"no moov", cat(ftyp, atom("mdat", Buf(10, 0))), false},
      {"truncated moov", truncated, false},
      {"short file", Buf{0, 0, 0, 8, 'f', 't', 'y'}, false},
      {"empty file", Buf{}, false},
      {"text file", cat(std::string_view("hello, this is not a movie\n")), false},
  };
  for (const auto& c : cases) {
    const auto p = dir / "top.mov";
    write(p, c.file);
    auto file = mov::File::open(p);
    ASSERT_TRUE(file);
    auto moov_payload = mov::find_moov(*file, c.file.size());
    ASSERT_TRUE(moov_payload.has_value()) << c.name;
    EXPECT_EQ(moov_payload->has_value(), c.found) << c.name;
    auto r = mov::open(p);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->has_value(), c.found) << c.name;
    EXPECT_EQ(mov::probe(p).has_value(), c.found) << c.name;
  }

  // A 64-bit size cut off by the end of the file is a read failure for open and an
  // absent result for the probe.
  const Buf cut = cat(ftyp, Buf{0, 0, 0, 1}, std::string_view("mdat"), Buf{0, 0});
  const auto p = dir / "cut.mov";
  write(p, cut);
  auto r = mov::open(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), sync_core::Error::io("unexpected end of file"));
  EXPECT_FALSE(mov::probe(p));

  // Files that cannot be opened.
  r = mov::open(dir / "missing.mov");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "io: No such file or directory");
  r = mov::open(dir / ".");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), sync_core::Error::Kind::Io);
  EXPECT_FALSE(mov::probe(dir / "missing.mov"));
}

TEST(Mov, FileReadsAcrossReadAheadBuffer) {
  TempDir dir;
  Buf bytes(200000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  const auto p = dir / "f.bin";
  write(p, bytes);
  auto f = mov::File::open(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->length(), bytes.size());
  // Small reads in and across the buffered window, then a large direct read.
  for (std::uint64_t at : {0ull, 65530ull, 10ull, 65536ull, 131070ull, 199990ull}) {
    Buf got(10);
    ASSERT_TRUE(f->read_at(at, got)) << at;
    EXPECT_EQ(got, Buf(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 10)) << at;
  }
  Buf large(100000);
  ASSERT_TRUE(f->read_at(50000, large));
  EXPECT_EQ(large, Buf(bytes.begin() + 50000, bytes.begin() + 150000));
  Buf past(11);
  EXPECT_EQ(f->read_at(199990, past).error(), sync_core::Error::io("unexpected end of file"));
  EXPECT_FALSE(f->read_at(~0ull - 2, past));
  Buf big_past(5000);
  EXPECT_FALSE(f->read_at(199990, big_past));
}

TEST(Mov, ProbeMovieFacts) {
  TempDir dir;
  const auto tmcd_stsd = [](std::uint32_t scale, std::uint32_t frame_duration) {
    Buf d;
    put(d, std::string_view("tmcd"));
    put(d, Buf(6, 0));
    be16(d, 1);
    be32(d, 0);  // reserved
    be32(d, 0);  // flags
    be32(d, scale);
    be32(d, frame_duration);
    put(d, {30, 0});
    Buf e;
    be32(e, static_cast<std::uint32_t>(4 + d.size()));
    put(e, d);
    return stsd(e);
  };
  TrackLayout video;
  video.handler = "vide";
  video.stsd_atom = stsd(sound_v0("avc1", 0, 0, 0));
  video.offsets = {kData};
  video.mdhd_scale = 30000;
  video.stts_delta = 1001;
  TrackLayout video2 = video;
  video2.mdhd_scale = 25;
  video2.stts_delta = 1;
  TrackLayout tc;
  tc.handler = "tmcd";
  tc.stsd_atom = tmcd_stsd(30000, 1001);
  tc.offsets = {kData};
  TrackLayout sound;
  sound.stsd_atom = stsd(sound_v0("in24", 2, 24, 48000));
  sound.offsets = {kData};
  TrackLayout sound2 = sound;
  sound2.stsd_atom = stsd(sound_v0("sowt", 6, 16, 44100));

  const Buf media = {0, 0, 0x07, 0x08};  // frame counter 1800
  auto p = dir / "facts.mov";
  write(p, movie(media, {video, tc, sound, video2, sound2}, mvhd(600, 1200)));
  auto info = mov::probe(p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->duration, 2.0);
  EXPECT_TRUE(info->has_video);
  EXPECT_EQ(info->frame_rate, 30000.0 / 1001.0);
  EXPECT_EQ(info->start_timecode, 1800.0 * 1001.0 / 30000.0);
  EXPECT_NEAR(*info->start_timecode, 60.06, 1e-12);
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->channels, 2u);

  // Time scale 0: no duration. A video track without stts gives no rate, the next
  // one does. A compressed sound track gives its version 0 fields.
  TrackLayout bare_video = video;
  bare_video.stts_delta.reset();
  TrackLayout aac = sound;
  aac.stsd_atom = stsd(sound_v0("mp4a", 1, 16, 44100));
  write(p, movie(media, {bare_video, video2, aac}, mvhd(0, 1200)));
  info = mov::probe(p);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->duration);
  EXPECT_EQ(info->frame_rate, 25.0);
  EXPECT_EQ(info->sample_rate, 44100u);
  EXPECT_EQ(info->channels, 1u);
  EXPECT_FALSE(info->start_timecode);

  // A timecode track whose first chunk lies beyond the end of the file leaves the fact
  // absent; sound only: no video.
  TrackLayout far_tc = tc;
  far_tc.offsets = {1u << 30};
  write(p, movie(media, {far_tc, sound}));
  info = mov::probe(p);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->start_timecode);
  EXPECT_FALSE(info->has_video);
  EXPECT_FALSE(info->frame_rate);
  EXPECT_FALSE(info->duration);
  EXPECT_EQ(info->sample_rate, 48000u);

  // A version 1 movie header with a 64-bit duration.
  Buf v1 = full(1);
  put(v1, Buf(16, 0));
  be32(v1, 1000);
  be64(v1, 5000000000ULL);
  write(p, movie({}, {}, atom("mvhd", v1)));
  info = mov::probe(p);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->duration, 5000000.0);
  EXPECT_EQ(*info, (project::MediaInfo{5000000.0, {}, {}, {}, {}, false}));
}

TEST(Mov, DamagedMoviesStayWithinTheirBytes) {
  // Every prefix of a movie and 400 byte-damaged copies: each answer is a
  // track, absent, or one of the reader's errors, and a track never lists more chunks
  // than the file has room for 4-byte offsets.
  TempDir dir;
  TrackLayout video;
  video.handler = "vide";
  video.stsd_atom = stsd(sound_v0("avc1", 0, 0, 0));
  video.offsets = {kData};
  video.stts_delta = 1;
  video.mdhd_scale = 25;
  TrackLayout sound;
  sound.stsd_atom = stsd(sound_v2("lpcm", 48000.0, 2, 24, 2, atom("wave", enda(1))));
  sound.offsets = {kData, kData + 6, kData + 12};
  sound.stsc = {{1, 1}, {3, 2}};
  sound.mdhd_scale = 48000;
  sound.edit_media_time = 1;
  const Buf good = movie(Buf(24, 0x11), {video, sound});
  const auto p = dir / "d.mov";

  const auto check = [&](const Buf& bytes, const char* what, std::size_t n) {
    write(p, bytes);
    auto r = mov::open(p);
    if (r.has_value()) {
      if (r->has_value()) {
        EXPECT_LE((**r).chunks.size() * 4, bytes.size()) << what << " " << n;
      }
    } else if (r.error().kind() == sync_core::Error::Kind::Decode) {
      EXPECT_TRUE(r.error().detail().starts_with("malformed QuickTime audio track: ")) << what << " " << n;
    } else {
      EXPECT_EQ(r.error().kind(), sync_core::Error::Kind::Io) << what << " " << n;
    }
    (void)mov::probe(p);
    if (const auto stated = mov::stated_sound(p)) {
      EXPECT_TRUE(std::isfinite(stated->seconds) && stated->seconds >= 0.0) << what << " " << n;
      EXPECT_TRUE(std::isfinite(stated->delay) && stated->delay >= 0.0) << what << " " << n;
    }
  };
  for (std::size_t n = 0; n < good.size(); ++n) check(Buf(good.begin(), good.begin() + static_cast<long>(n)), "prefix", n);
  std::mt19937 gen(12345);
  for (std::size_t n = 0; n < 400; ++n) {
    Buf bad = good;
    for (int k = 0; k < 3; ++k) {
      const auto at = std::uniform_int_distribution<std::size_t>(0, bad.size() - 1)(gen);
      bad[at] = static_cast<std::uint8_t>(gen() % 4 == 0 ? 0xFF : gen());
    }
    check(bad, "damaged", n);
  }
}

// ---- real files made by the ffmpeg tool ----

class MovFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg not on PATH";
  }
  TempDir dir;
};

TEST_F(MovFfmpeg, PcmCodecsDecodeTheTone) {
  struct Case {
    const char* codec;
    std::uint32_t rate;  // above 65535 Hz ffmpeg writes a version 2 "lpcm" description
    SampleFormat format;
    bool big;
    float quantum;  // one step of the coding
  };
  const Case cases[] = {
      {"pcm_s16le", 48000, SampleFormat::I16, false, 0x1p-15f},
      {"pcm_s16be", 48000, SampleFormat::I16, true, 0x1p-15f},
      {"pcm_s24be", 48000, SampleFormat::I24, true, 0x1p-23f},
      {"pcm_s24le", 48000, SampleFormat::I24, false, 0x1p-23f},
      {"pcm_s32le", 48000, SampleFormat::I32, false, 0x1p-23f},
      {"pcm_f32be", 48000, SampleFormat::F32, true, 0x1p-23f},
      {"pcm_f32le", 48000, SampleFormat::F32, false, 0x1p-23f},
      {"pcm_f64be", 48000, SampleFormat::F64, true, 0x1p-23f},
      {"pcm_u8", 48000, SampleFormat::U8, true, 0x1p-7f},
      {"pcm_s24le", 96000, SampleFormat::I24, false, 0x1p-23f},
      {"pcm_f32be", 96000, SampleFormat::F32, true, 0x1p-23f},
      {"pcm_s16be", 96000, SampleFormat::I16, true, 0x1p-15f},
  };
  const auto name = [&](const Case& c) { return dir / (std::string(c.codec) + "_" + std::to_string(c.rate) + ".mov"); };
  // One run of the tool: input 0 at 48 kHz, input 1 at 96 kHz, one output per case.
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=0.5",
                                   "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=96000:duration=0.5"};
  for (const auto& c : cases) {
    for (const char* a : {"-map", c.rate == 48000 ? "0:a" : "1:a", "-af", "pan=stereo|c0=c0|c1=-1*c0", "-c:a", c.codec})
      args.emplace_back(a);
    args.push_back(name(c).string());
  }
  ASSERT_TRUE(ffmpeg(args));
  for (const auto& c : cases) {
    const std::string label = name(c).filename().string();
    auto r = mov::open(name(c));
    ASSERT_TRUE(r.has_value()) << label << ": " << r.error().text();
    ASSERT_TRUE(r->has_value()) << label;
    auto& t = **r;
    EXPECT_EQ(t.format, c.format) << label;
    if (c.format != SampleFormat::U8) {
      EXPECT_EQ(t.big_endian, c.big) << label;
    }
    EXPECT_EQ(t.channels, 2u) << label;
    EXPECT_EQ(t.sample_rate, c.rate) << label;
    const auto samples = read_all(t);
    ASSERT_EQ(samples.size(), std::size_t{c.rate} - 2u * static_cast<std::size_t>(t.skip)) << label;
    // The lavfi tone has amplitude 1/8; the second channel carries it inverted.
    // ffmpeg's generator is itself approximate to about 1e-4, and its conversion to a
    // coding may truncate, so up to one step of the coding more.
    const double tol = c.quantum + 2e-4;
    double worst = 0.0;
    for (std::size_t i = 0; i < samples.size(); i += 2) {
      const double n = static_cast<double>(i / 2 + static_cast<std::size_t>(t.skip));
      const double want = std::sin(2.0 * std::numbers::pi * 1000.0 * n / c.rate) / 8.0;
      worst = std::max({worst, std::abs(samples[i] - want), std::abs(samples[i + 1] + want)});
    }
    EXPECT_LE(worst, tol) << label;
  }
}

TEST_F(MovFfmpeg, VideoFirstAndCompressedAudio) {
  const auto pcm = dir / "video_pcm.mov";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "mpeg4", "-c:a", "pcm_s16le"},
                     pcm));
  auto r = mov::open(pcm);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((**r).sample_rate, 44100u);
  std::uint64_t frames = 0;
  for (auto [o, n] : (**r).chunks) frames += n;
  EXPECT_EQ(frames, 44100u);

  const auto aac = dir / "video_aac.mp4";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "mpeg4", "-c:a", "aac", "-ac", "2"},
                     aac));
  r = mov::open(aac);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  const auto info = mov::probe(aac);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->has_video);
  EXPECT_EQ(info->frame_rate, 25.0);
  EXPECT_EQ(info->sample_rate, 44100u);
  EXPECT_EQ(info->channels, 2u);
  ASSERT_TRUE(info->duration);
  // The movie lasts as long as its longest track: AAC adds priming and padding frames.
  EXPECT_NEAR(*info->duration, 1.0, 0.05);
}

// What the headers of a compressed sound track state, read from the tool's file and
// from copies patched through the same walkers the decoder's tests use: the media
// header's scale and length, and the sample table's durations summed, which a leap in
// one of them puts past the header's length, and which saturates rather than wraps
// when the table's runs hold more than 64 bits of time.
TEST_F(MovFfmpeg, StatedSoundSumsTheSampleTableBesideTheMediaHeader) {
  const auto file = dir / "camera.mp4";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2", "-f", "lavfi", "-i",
                      "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "mpeg4", "-c:a", "aac"},
                     file));
  Buf bytes = read(file);
  const auto mdhd = sound_mdhd(bytes);
  ASSERT_TRUE(mdhd);
  ASSERT_EQ(bytes[*mdhd], 0);
  std::vector<std::uint32_t> durations = sample_durations(bytes);
  ASSERT_GT(durations.size(), 50u);
  std::uint64_t sum = 0;
  for (const std::uint32_t d : durations) sum += d;

  const auto stated = mov::stated_sound(file);
  ASSERT_TRUE(stated);
  EXPECT_EQ(stated->time_scale, get_be32(bytes, *mdhd + 12));
  EXPECT_EQ(stated->media_units, get_be32(bytes, *mdhd + 16));
  ASSERT_TRUE(stated->table_units);
  EXPECT_EQ(*stated->table_units, sum);

  // A leap of 20 s in the middle, the header as written; the table grows, the samples
  // stay where they are.
  durations[durations.size() / 2] += 20 * stated->time_scale;
  Buf leap = bytes;
  ASSERT_TRUE(set_sample_durations(leap, durations));
  EXPECT_EQ(samples(leap), samples(bytes));
  write(dir / "leap.mp4", leap);
  const auto leaped = mov::stated_sound(dir / "leap.mp4");
  ASSERT_TRUE(leaped);
  EXPECT_EQ(leaped->media_units, stated->media_units);
  EXPECT_EQ(*leaped->table_units, sum + 20 * stated->time_scale);

  // Two runs of 2^32 - 1 samples of 2^32 - 1 units each.
  Buf table = full(0);
  be32(table, 2);
  for (int run = 0; run < 2; ++run) {
    be32(table, 0xffffffffu);
    be32(table, 0xffffffffu);
  }
  Buf huge = bytes;
  replace_payload(huge, payloads(huge, "stbl/stts", "soun").front(), table);
  write(dir / "huge.mp4", huge);
  const auto saturated = mov::stated_sound(dir / "huge.mp4");
  ASSERT_TRUE(saturated);
  ASSERT_TRUE(saturated->table_units);
  EXPECT_EQ(*saturated->table_units, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
