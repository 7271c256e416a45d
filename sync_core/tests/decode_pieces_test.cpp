// The decoding of a long file in pieces side by side against the one pass from start to
// end, on files the `ffmpeg` tool encodes from one synthesised signal. Short pieces
// (a few seconds) stand in for the minutes a real file is cut into.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iterator>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "analysis_internal.hpp"
#include "decode_internal.hpp"
#include "media_fixture.hpp"
#include "pool.hpp"
#include "sync_core/analysis.hpp"
#include "sync_core/decode.hpp"
#include "sync_core/lib.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace detail = sync_core::decode::detail;
using sync_core::CancelFlag;
using sync_core::decode::Decoded;
using testkit::TempDir;

constexpr double kSeconds = 31.0;
constexpr double kPiece = 4.0;
// Far longer than any fixture: the file is decoded in one pass.
constexpr double kNoPieces = 1e6;

// Music-like material: tones that change every 0.3 s over noise, and stretches driven
// past full scale (clipped in every encoding) that straddle piece starts; digital
// silence for half a second around `silent_at` seconds when it is given.
std::vector<float> signal(int rate, int channels, double silent_at) {
  std::mt19937 gen(11);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const auto frames = static_cast<std::size_t>(kSeconds * rate);
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  double f = 440.0;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    if (i % static_cast<std::size_t>(0.3 * rate) == 0) f = 200.0 + 1800.0 * std::uniform_real_distribution<>(0, 1)(gen);
    const double wrap = std::fmod(t, kPiece);
    const bool hot = wrap < 0.02 || wrap > kPiece - 0.02;
    for (int c = 0; c < channels; ++c) {
      float v = static_cast<float>(0.4 * std::sin(2.0 * M_PI * f * t + c)) + noise(gen);
      if (hot) v = v >= 0.0f ? 1.2f : -1.2f;
      if (std::fabs(t - silent_at) < 0.25) v = 0.0f;
      out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
    }
  }
  return out;
}

struct Case {
  const char* name;
  int rate;
  int channels;
  std::vector<std::string> codec;  // the tool's output options
  bool lossless;
  double silent_at = -1.0;
};

fs::path encode(const TempDir& dir, const Case& c) {
  const fs::path raw = dir / (std::string(c.name) + ".f32");
  const std::vector<float> s = signal(c.rate, c.channels, c.silent_at);
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(float)));
  }
  const fs::path file = dir / c.name;
  std::vector<std::string> args = {"-f", "f32le", "-ar", std::to_string(c.rate), "-ac", std::to_string(c.channels),
                                   "-i", raw.string()};
  args.insert(args.end(), c.codec.begin(), c.codec.end());
  EXPECT_TRUE(media_fixture::ffmpeg(args, file)) << c.name;
  return file;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"pcm16.wav", 48000, 2, {"-c:a", "pcm_s16le"}, true},
      {"pcm24.wav", 44100, 1, {"-c:a", "pcm_s24le"}, true},
      {"float.wav", 96000, 1, {"-c:a", "pcm_f32le"}, true},
      {"lossless.flac", 48000, 2, {"-c:a", "flac"}, true},
      {"lossless44.flac", 44100, 1, {"-c:a", "flac", "-sample_fmt", "s32"}, true},
      {"lossless.m4a", 44100, 2, {"-c:a", "alac"}, true},
      {"camera.m4a", 48000, 1, {"-c:a", "aac", "-b:a", "128k"}, false},
      {"phone.mp3", 44100, 1, {"-c:a", "libmp3lame", "-b:a", "128k"}, false},
      {"stereo.mp3", 48000, 2, {"-c:a", "libmp3lame", "-b:a", "192k"}, false},
      // A camera's file: its sound interleaved with pictures, whose packets the pieces
      // reading through one reader pass over.
      {"camera.mp4",
       48000,
       2,
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-shortest", "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "256k"},
       false},
  };
  return all;
}

Decoded one_pass(const fs::path& file) {
  const detail::PieceLength whole(kNoPieces);
  const CancelFlag cancel{false};
  auto d = sync_core::decode::decode(file, cancel);
  EXPECT_TRUE(d) << d.error().text();
  EXPECT_EQ(detail::last_piece_report().pieces, 0u);
  return d ? std::move(*d) : Decoded{};
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

float worst_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// The joined pieces are the one pass: bit for bit for PCM, FLAC and ALAC; for AAC and
// MP3 the same length and clipping, and samples within what a seek leaves of a lossy
// decoder's state. The same on one, two and eight threads.
TEST(DecodePieces, JoinedPiecesAreTheOnePass) {
  if (!media_fixture::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const fs::path file = encode(dir, c);
    const Decoded want = one_pass(file);
    ASSERT_FALSE(want.samples.empty());
    ASSERT_FALSE(want.clipped.empty());
    const detail::PieceLength short_pieces(kPiece);
    std::optional<Decoded> first;
    for (const std::size_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      const sync_core::detail::ThreadLimit limit(threads);
      const CancelFlag cancel{false};
      auto got = sync_core::decode::decode(file, cancel);
      ASSERT_TRUE(got) << got.error().text();
      const detail::PieceReport report = detail::last_piece_report();
      EXPECT_EQ(report.pieces, static_cast<std::size_t>(std::floor(kSeconds / kPiece)));
      ASSERT_TRUE(report.joined);
      EXPECT_EQ(report.seams_checked, report.pieces - 1);
      EXPECT_EQ(got->sample_rate, want.sample_rate);
      EXPECT_EQ(got->duration, want.duration);
      ASSERT_EQ(got->samples.size(), want.samples.size());
      if (c.lossless) {
        EXPECT_EQ(got->clipped, want.clipped);
        EXPECT_TRUE(same_bits(got->samples, want.samples));
        EXPECT_EQ(report.seam_error, 0.0f);
      } else {
        const float worst = worst_difference(got->samples, want.samples);
        // A lossy decoder's noise substitution draws from a generator that runs on from
        // the file's start, so after a seek its noise bands differ: at full scale a block
        // near the clipping level may tip either way.
        EXPECT_LE(worst, 2e-3f);
        std::vector<std::size_t> differing;
        std::set_symmetric_difference(got->clipped.begin(), got->clipped.end(), want.clipped.begin(),
                                      want.clipped.end(), std::back_inserter(differing));
        EXPECT_LE(differing.size(), report.pieces);
        std::printf("%s: seam error %g (energy ratio %g), output error %g, %zu clipping blocks differ\n", c.name,
                    static_cast<double>(report.seam_error), report.seam_energy, static_cast<double>(worst),
                    differing.size());
      }
      if (!first) {
        first = std::move(*got);
      } else {
        EXPECT_TRUE(same_bits(got->samples, first->samples));
      }
    }
  }
}

// The analysis fed by the joined pieces is the analysis of the one pass, on every
// thread count: the pieces reach the streamed stages in order.
TEST(DecodePieces, AnalysisOfThePiecesIsTheAnalysisOfTheOnePass) {
  if (!media_fixture::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  const Case& c = cases()[3];  // FLAC
  const fs::path file = encode(dir, c);
  const CancelFlag cancel{false};
  std::optional<sync_core::analysis::Analysis> want;
  {
    const detail::PieceLength whole(kNoPieces);
    auto a = sync_core::analysis::analyze(file, cancel);
    ASSERT_TRUE(a) << a.error().text();
    want = std::move(*a);
  }
  const detail::PieceLength short_pieces(kPiece);
  for (const std::size_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    const sync_core::detail::ThreadLimit limit(threads);
    auto got = sync_core::analysis::analyze(file, cancel);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->samples == want->samples);
    EXPECT_TRUE(got->envelope == want->envelope);
    EXPECT_TRUE(got->mask == want->mask);
    EXPECT_TRUE(got->peaks == want->peaks);
    EXPECT_EQ(got->duration, want->duration);
    EXPECT_EQ(got->repetition, want->repetition);
  }
}

// Several long files of one run take the pieces in turn, the earliest first; whatever
// the turns and the threads, each file's analysis is the one its one pass gives.
TEST(DecodePieces, FilesOfOneRunTakingTurnsAnalyseAsEachAlone) {
  if (!media_fixture::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  std::vector<sync_core::Source> sources;
  for (const std::size_t k : {3u, 0u, 7u}) {  // FLAC, 16-bit WAV, MP3
    sources.push_back(sync_core::Source{encode(dir, cases()[k]), {sources.size()}, sources.size(), 0.0});
  }
  const CancelFlag cancel{false};
  std::vector<sync_core::analysis::Analysis> want;
  {
    const detail::PieceLength whole(kNoPieces);
    for (const sync_core::Source& s : sources) {
      auto a = sync_core::analysis::analyze(s.path, cancel);
      ASSERT_TRUE(a) << a.error().text();
      want.push_back(std::move(*a));
    }
  }
  const detail::PieceLength short_pieces(kPiece);
  for (const std::size_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(threads);
    const sync_core::detail::ThreadLimit limit(threads);
    const auto got = sync_core::analyze_sources(sources, {}, cancel);
    ASSERT_EQ(got.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      SCOPED_TRACE(sources[i].path.filename().string());
      ASSERT_TRUE(got[i]) << got[i].error().text();
      EXPECT_TRUE(got[i]->samples == want[i].samples);
      EXPECT_TRUE(got[i]->envelope == want[i].envelope);
      EXPECT_TRUE(got[i]->peaks == want[i].peaks);
      EXPECT_EQ(got[i]->duration, want[i].duration);
    }
  }
}

// What is not cut: a file shorter than two pieces, a codec whose decoder is not known
// to settle after a seek, a header that overstates the length (the pieces past the
// real end find nothing, and the one pass decodes what is there) and a seam that
// cannot be checked.
TEST(DecodePieces, FilesThatAreNotCutAreDecodedInOnePass) {
  if (!media_fixture::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  const fs::path flac = encode(dir, cases()[3]);
  const fs::path ogg = encode(dir, Case{"voice.ogg", 48000, 1, {"-c:a", "libvorbis"}, false});
  // A bare MP3 stream has no timestamps of its own: where a seam is silent, nothing
  // shows that the seek put the piece in its place.
  const fs::path quiet = encode(dir, Case{"quiet.mp3", 44100, 1, {"-c:a", "libmp3lame"}, false, 3 * kPiece});
  // Sound that starts a quarter second after the file's time zero: the one pass puts
  // it there, after silence, and the pieces leave such a file to it.
  const fs::path late = encode(
      dir, Case{"late.mp4", 48000, 1, {"-c:a", "aac", "-output_ts_offset", "0.25", "-movie_timescale", "48000"}, false});
  // The header keeps its length while a third of the samples are gone.
  const fs::path cut = dir / "truncated.flac";
  fs::copy_file(flac, cut);
  fs::resize_file(cut, fs::file_size(flac) * 2 / 3);

  const CancelFlag cancel{false};
  struct Row {
    fs::path file;
    double piece;
    std::size_t pieces;  // tried, 0 when the file is not even tried
  };
  for (const Row& row : {Row{flac, kSeconds / 1.5, 0}, Row{ogg, kPiece, 0}, Row{late, kPiece, 0}, Row{cut, kPiece, 7},
                         Row{quiet, kPiece, 7}}) {
    SCOPED_TRACE(row.file.filename().string());
    const Decoded want = one_pass(row.file);
    const detail::PieceLength pieces(row.piece);
    auto got = sync_core::decode::decode(row.file, cancel);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(detail::last_piece_report().pieces, row.pieces);
    EXPECT_FALSE(detail::last_piece_report().joined);
    EXPECT_TRUE(same_bits(got->samples, want.samples));
    EXPECT_EQ(got->clipped, want.clipped);
    EXPECT_EQ(got->duration, want.duration);
    if (row.file == late) {
      // 0.2 s of the lead, short of where the resampler's taps reach the sound.
      ASSERT_GT(got->samples.size(), 1600u);
      EXPECT_TRUE(std::all_of(got->samples.begin(), got->samples.begin() + 1600, [](float v) { return v == 0.0f; }));
    }
  }
}

// A listener that raises the cancel flag when it first hears from the pieces.
class CancelOnTake final : public sync_core::decode::Listener {
 public:
  explicit CancelOnTake(CancelFlag& cancel) : cancel_(cancel) {}
  void begin() override {}
  void reserve(std::size_t) override {}
  void take(std::span<const float>, std::span<const std::size_t>, std::size_t, std::size_t) override {
    ++takes;
    cancel_.store(true);
  }
  void end(std::size_t) override { ended = true; }
  int takes = 0;
  bool ended = false;

 private:
  CancelFlag& cancel_;
};

// Cancelling stops every piece: the decode ends Cancelled with nothing more handed on,
// and no route is tried after it.
TEST(DecodePieces, CancelStopsEveryPiece) {
  if (!media_fixture::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  const fs::path file = encode(dir, cases()[6]);
  const detail::PieceLength short_pieces(kPiece);
  {
    const CancelFlag cancel{true};
    auto got = sync_core::decode::decode(file, cancel);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), sync_core::Error::Kind::Cancelled);
  }
  for (const std::size_t threads : {1u, 8u}) {
    const sync_core::detail::ThreadLimit limit(threads);
    CancelFlag cancel{false};
    CancelOnTake listener(cancel);
    auto got = sync_core::decode::decode(file, cancel, listener);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), sync_core::Error::Kind::Cancelled);
    EXPECT_EQ(listener.takes, 1);
    EXPECT_FALSE(listener.ended);
  }
}

}  // namespace
