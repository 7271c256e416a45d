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
#include "testkit/media.hpp"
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
// digital silence for half a second around each of the times in `silent`.
std::vector<float> signal(int rate, int channels, const std::vector<double>& silent) {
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
      for (const double at : silent) {
        if (std::fabs(t - at) < 0.25) v = 0.0f;
      }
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
  std::vector<double> silent = {};
};

fs::path encode(const TempDir& dir, const Case& c) {
  const fs::path raw = dir / (std::string(c.name) + ".f32");
  const std::vector<float> s = signal(c.rate, c.channels, c.silent);
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(float)));
  }
  const fs::path file = dir / c.name;
  std::vector<std::string> args = {"-f", "f32le", "-ar", std::to_string(c.rate), "-ac", std::to_string(c.channels),
                                   "-i", raw.string()};
  args.insert(args.end(), c.codec.begin(), c.codec.end());
  EXPECT_TRUE(testkit::media::ffmpeg(args, file)) << c.name;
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
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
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

// Silence around every piece's start: a seam that matches at any lag.
std::vector<double> silent_seams() {
  std::vector<double> at;
  for (double t = kPiece; t < kSeconds; t += kPiece) at.push_back(t);
  return at;
}

// Over the containers people bring, each decoded in pieces on one, two and eight
// threads: the pieces join to the one pass's bits, or the file is decoded in one pass
// without a piece decoded first. Matroska (and WebM) stamps blocks in milliseconds,
// which cannot place an AAC frame to the input frame, whether its seams are silent or
// not. Only where the AAC encoder drew noise bands do the joined pieces differ from the
// one pass: the decoder's noise generator runs on from the file's start, so after a
// seek it draws other noise of the same level; the result is still the same on every
// thread count.
TEST(DecodePieces, EveryContainerJoinsToTheOnePassBitsOrIsLeftToIt) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  enum class Want { Bits, Noise, OnePass };
  struct Row {
    Case c;
    Want want;
  };
  const std::vector<Row> rows = {
      {{"screen.mkv", 48000, 2, {"-c:a", "aac", "-b:a", "160k"}, false, silent_seams()}, Want::OnePass},
      {{"game.mkv", 48000, 2, {"-c:a", "aac", "-b:a", "160k"}, false}, Want::OnePass},
      {{"screen.webm", 44100, 1, {"-c:a", "aac", "-f", "matroska"}, false, silent_seams()}, Want::OnePass},
      {{"phone.aac", 44100, 1, {"-c:a", "aac", "-b:a", "128k", "-f", "adts"}, false}, Want::Noise},
      {{"plain.aac", 48000, 1, {"-c:a", "aac", "-aac_pns", "0", "-f", "adts"}, false}, Want::Bits},
      {{"plain.m4a", 48000, 2, {"-c:a", "aac", "-aac_pns", "0"}, false}, Want::Bits},
      {cases()[6], Want::Noise},  // AAC in MP4
      {{"lame96.mp3", 44100, 1, {"-c:a", "libmp3lame", "-b:a", "96k"}, false}, Want::Bits},
      {cases()[0], Want::Bits},  // WAVE
      {cases()[3], Want::Bits},  // FLAC
  };
  const CancelFlag cancel{false};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.c.name);
    const fs::path file = encode(dir, row.c);
    const Decoded want = one_pass(file);
    ASSERT_FALSE(want.samples.empty());
    const detail::PieceLength short_pieces(kPiece);
    std::optional<Decoded> first;
    for (const std::size_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      const sync_core::detail::ThreadLimit limit(threads);
      auto got = sync_core::decode::decode(file, cancel);
      ASSERT_TRUE(got) << got.error().text();
      const detail::PieceReport report = detail::last_piece_report();
      EXPECT_EQ(got->duration, want.duration);
      ASSERT_EQ(got->samples.size(), want.samples.size());
      if (row.want == Want::OnePass) {
        EXPECT_EQ(report.pieces, 0u);
      } else {
        // A raw AAC stream states a length estimated from its bit rate, a little long
        // here.
        EXPECT_GE(report.pieces, static_cast<std::size_t>(std::floor(kSeconds / kPiece)));
        EXPECT_TRUE(report.joined);
      }
      if (row.want == Want::Noise) {
        // Other noise in the bands the encoder filled with it; near full scale, a block
        // may tip either way, and a seam there may differ by more than the noise's
        // share, and be decoded again.
        EXPECT_LE(worst_difference(got->samples, want.samples), 5e-3f);
      } else {
        EXPECT_TRUE(same_bits(got->samples, want.samples)) << "worst " << worst_difference(got->samples, want.samples);
        EXPECT_EQ(got->clipped, want.clipped);
      }
      if (!first) {
        first = std::move(*got);
      } else {
        EXPECT_TRUE(same_bits(got->samples, first->samples));
        EXPECT_EQ(got->clipped, first->clipped);
      }
    }
  }
}

// A seam that fails costs the pieces around it, not the file: the piece behind it is
// decoded again from the start of the one before, straight through, and the pieces
// after it stand; two failures in a row, and the rest is one pass from the last piece
// that held. A stream that ends before its header says (a raw AAC stream's length is
// estimated from its first frames' bit rate, a file cut short keeps its header) ends
// in the piece that holds its real end, and the pieces past it are not needed. Each is
// the one pass's bits, on one, two and eight threads.
TEST(DecodePieces, AFailedSeamOrAnEarlyEndCostsOnlyThePiecesAroundIt) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  // A bare MP3 stream's seams must have sound to count as checked: silence fails one.
  const fs::path one = encode(dir, Case{"quiet.mp3", 44100, 1, {"-c:a", "libmp3lame"}, false, {3 * kPiece}});
  const fs::path two =
      encode(dir, Case{"quieter.mp3", 44100, 1, {"-c:a", "libmp3lame"}, false, {3 * kPiece, 4 * kPiece}});
  // Two seconds of silence at the start, which take few bits: the estimate states
  // many times the real length.
  const fs::path lead = encode(
      dir, Case{"lead.aac", 44100, 1, {"-c:a", "aac", "-aac_pns", "0", "-f", "adts"}, false, {0.25, 0.75, 1.25, 1.75}});
  const std::optional<double> stated = detail::library_stated_seconds(lead);
  ASSERT_TRUE(stated);
  ASSERT_GT(*stated, kSeconds + 2 * kPiece);
  // The header keeps its length while a third of the samples are gone.
  const fs::path flac = encode(dir, cases()[3]);
  const fs::path cut = dir / "truncated.flac";
  fs::copy_file(flac, cut);
  fs::resize_file(cut, fs::file_size(flac) * 2 / 3);

  const CancelFlag cancel{false};
  struct Row {
    fs::path file;
    std::size_t redone;
  };
  for (const Row& row : {Row{one, 1}, Row{two, 2}, Row{lead, 0}, Row{cut, 0}}) {
    SCOPED_TRACE(row.file.filename().string());
    const Decoded want = one_pass(row.file);
    const detail::PieceLength pieces(kPiece);
    for (const std::size_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      const sync_core::detail::ThreadLimit limit(threads);
      auto got = sync_core::decode::decode(row.file, cancel);
      ASSERT_TRUE(got) << got.error().text();
      const detail::PieceReport report = detail::last_piece_report();
      EXPECT_TRUE(report.joined);
      EXPECT_EQ(report.redone.size(), row.redone);
      // Each was decoded again for its silent seam, not for a failure of its own.
      for (const detail::PieceRedo& redo : report.redone) EXPECT_TRUE(redo.seam_failed()) << redo.piece;
      EXPECT_TRUE(same_bits(got->samples, want.samples))
          << got->samples.size() << " against " << want.samples.size() << ", worst "
          << worst_difference(got->samples, want.samples);
      EXPECT_EQ(got->clipped, want.clipped);
      EXPECT_EQ(got->duration, want.duration);
    }
  }
}

// A raw AAC or MP3 stream's demuxer builds its index while it reads, and thins it out
// as it fills (a small budget here stands in for the hour it takes at the library's
// own): where a seek lands then depends on what the reader read before, which differs
// with the thread count. A piece's decoder starts at the packet that holds its frame
// all the same, so AAC's noise bands, drawn from the decoder's first packet on, come
// out the same on every thread count.
TEST(DecodePieces, APieceDecodesAlikeWhateverItsReaderReadBefore) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  const fs::path file = encode(dir, Case{"phone.aac", 44100, 1, {"-c:a", "aac", "-b:a", "96k", "-f", "adts"}, false});
  const Decoded want = one_pass(file);
  const detail::PieceLength short_pieces(kPiece);
  const detail::IndexBudget small_index(24 * 64);
  const CancelFlag cancel{false};
  std::optional<Decoded> first;
  for (const std::size_t threads : {1u, 2u, 8u, 1u}) {
    SCOPED_TRACE(threads);
    const sync_core::detail::ThreadLimit limit(threads);
    auto got = sync_core::decode::decode(file, cancel);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(detail::last_piece_report().joined);
    ASSERT_EQ(got->samples.size(), want.samples.size());
    EXPECT_LE(worst_difference(got->samples, want.samples), 5e-3f);
    if (!first) {
      first = std::move(*got);
    } else {
      EXPECT_TRUE(same_bits(got->samples, first->samples)) << "worst " << worst_difference(got->samples, first->samples);
    }
  }
}

// The analysis fed by the joined pieces is the analysis of the one pass, on every
// thread count: the pieces reach the streamed stages in order.
TEST(DecodePieces, AnalysisOfThePiecesIsTheAnalysisOfTheOnePass) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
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
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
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
// to settle after a seek, and sound that does not start at the file's time zero.
TEST(DecodePieces, FilesThatAreNotCutAreDecodedInOnePass) {
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
  TempDir dir;
  const fs::path flac = encode(dir, cases()[3]);
  const fs::path ogg = encode(dir, Case{"voice.ogg", 48000, 1, {"-c:a", "libvorbis"}, false});
  // Sound that starts a quarter second after the file's time zero: the one pass puts
  // it there, after silence, and the pieces leave such a file to it.
  const fs::path late = encode(
      dir, Case{"late.mp4", 48000, 1, {"-c:a", "aac", "-output_ts_offset", "0.25", "-movie_timescale", "48000"}, false});

  const CancelFlag cancel{false};
  struct Row {
    fs::path file;
    double piece;
    std::size_t pieces;  // tried, 0 when the file is not even tried
  };
  for (const Row& row : {Row{flac, kSeconds / 1.5, 0}, Row{ogg, kPiece, 0}, Row{late, kPiece, 0}}) {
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
  if (!testkit::media::have_ffmpeg()) GTEST_SKIP() << "no ffmpeg";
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

