// The decoder's insides, each part reachable on its own by the tests: the library's
// reader of one stretch of a file (PieceReader) and the decoding of a long file in
// pieces side by side, with its knobs (piece length, index budget) and its report of
// how the last file's pieces went (PieceOutcome, PieceRedo, PieceReport); the three
// routes (the engine's QuickTime PCM reader, the decoding library, the `ffmpeg` tool)
// and what they state before decoding (length, first frame); and the small process
// helpers the tool route is built on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sync_core/decode.hpp"
#include "sync_core/mov.hpp"
#include "piece_memory.hpp"
#include "sink.hpp"

namespace sync_core::decode::detail {

// Route 2's library opened for reading one stretch of a file: a seek to a position
// and the decoded frames from there, each with its place in the stream.
class PieceReader {
 public:
  struct Frame {
    std::vector<float> interleaved;
    std::size_t channels = 1;
    // Input frames from the stream's time zero, from the frame's timestamp; absent when
    // it has none.
    std::optional<std::int64_t> at;
    // A packet or frame between the one before and this one did not decode: the one pass
    // makes silence of what it lost, which pieces counting their frames cannot.
    bool after_damage = false;
  };
  struct Facts {
    std::uint32_t sample_rate = 0;
    double stated_seconds = 0.0;  // 0: not stated
    std::uint64_t file_bytes = 0;
    bool cuttable = false;  // a seekable regular file of a codec decoded in pieces
    bool lossless = false;  // PCM, FLAC or ALAC: frames decode alike after a seek
    // The container stamps every packet with its time (not an estimate from the byte
    // position after a seek, as in a bare MP3 or AAC stream).
    bool stamped = false;
    // A QuickTime or MP4 container: each reader holds the sample tables of every track,
    // megabytes an hour.
    bool indexed = false;
    // The demuxer builds its index of positions while it reads, so where a seek lands
    // depends on what the reader read before; the reader then passes over the packets
    // before the frame sought, and the decoder starts at the same packet whatever ran
    // before.
    bool seek_varies = false;
  };
  // A stretch of the stream's packets read in one go, decoded apart from the reader
  // that read them, so that one reader serves the pieces of a file whose readers are
  // costly while each piece decodes on its own thread.
  class Run {
   public:
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run();
    // As PieceReader::next, from the packets read; false once they are all decoded.
    [[nodiscard]] std::expected<bool, Error> next(Frame& out);
    // The packets read reach the end of the stream: only then is their last frame the
    // stream's.
    [[nodiscard]] bool to_end() const;

   private:
    friend class PieceReader;
    struct Impl;
    Run();
    std::unique_ptr<Impl> impl_;
  };
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;
  ~PieceReader();
  // Failures are Decode texts or Io, as route 2 gives them; the decode in pieces
  // gives up on any of them and leaves the file to the routes.
  [[nodiscard]] static std::expected<std::unique_ptr<PieceReader>, Error> open(const std::filesystem::path& path);
  [[nodiscard]] const Facts& facts() const { return facts_; }
  // Goes to a point at or before input frame `frame` from time zero with a new decoder;
  // what comes next starts there or earlier, unless the container cannot seek that far
  // back. Where the seek varies, what comes next starts with the packet that holds
  // `frame`.
  [[nodiscard]] bool seek(std::int64_t frame);
  // The next decoded frame; false at the end of the stream.
  [[nodiscard]] std::expected<bool, Error> next(Frame& out);
  // Goes to `frame` as seek() does and reads the packets from there up to the first one
  // stamped at or after input frame `until`, or to the end of the stream, for a decoder
  // of their own. The reader's own decoder is left as it was.
  [[nodiscard]] std::expected<std::unique_ptr<Run>, Error> read_run(std::int64_t frame, std::int64_t until);

 private:
  struct Impl;
  PieceReader();
  std::unique_ptr<Impl> impl_;
  Facts facts_;
};

// A long file cut at fixed positions of its 8000 Hz output and decoded piece by piece
// side by side on the pool, the pieces joined into what one pass from start to end
// gives. Absent when the file is not cut (too short, not seekable, a codec not cut,
// a header without a length, timestamps coarser than an input frame) or when a piece
// failed where no earlier piece could take its place (the first piece, or one decoded
// again): the caller then decodes it in one pass, as every route does.
[[nodiscard]] std::optional<std::expected<Decoded, Error>> decode_in_pieces(const std::filesystem::path& path,
                                                                           const CancelFlag& cancel,
                                                                           Listener* listener);

// Output samples per piece.
[[nodiscard]] std::size_t piece_samples();
// The number of pieces a file stating `seconds` is cut into; 1: decoded in one pass.
[[nodiscard]] std::size_t piece_count(double seconds);

// While one lives, pieces hold `seconds` of output each, and files of two pieces and
// more are cut: for tests on short fixtures.
class PieceLength {
 public:
  explicit PieceLength(double seconds);
  PieceLength(const PieceLength&) = delete;
  PieceLength& operator=(const PieceLength&) = delete;
  ~PieceLength();

 private:
  double previous_;
};

// While one lives, the readers of the pieces keep an index of at most `bytes` of
// positions each (0: the library's own limit, a megabyte), which the library thins out
// as it fills: for tests of what a seek does on short fixtures.
class IndexBudget {
 public:
  explicit IndexBudget(unsigned bytes);
  IndexBudget(const IndexBudget&) = delete;
  IndexBudget& operator=(const IndexBudget&) = delete;
  ~IndexBudget();

 private:
  unsigned previous_;
};

// How the decode of one piece ended.
enum class PieceOutcome : std::uint8_t {
  Held,       // decoded through its seam: its output and the input both sides decode are kept
  Ended,      // the stream ended in it: it is the file's last piece
  SeekPast,   // the seek landed after the piece's first frame
  RanShort,   // what it read ran out before its seam, or it ended with nothing of its own
  Damaged,    // sound after its first frame did not decode: only the one pass keeps it in place
  NoFrame,    // no frame came, or the first came without a timestamp to place it by
  Unread,     // the library could not open, seek or read the file for it
  Cancelled,  // the run's cancel flag was seen
  Stopped,    // the join no longer needed it (another piece failed, or the stream ended before it)
};

// A piece decoded again from the start of the one before, and why: its own decode's
// outcome, which is Held or Ended when it was its seam with the piece before that did
// not hold.
struct PieceRedo {
  std::size_t piece = 0;
  PieceOutcome outcome = PieceOutcome::Held;
  [[nodiscard]] bool seam_failed() const { return outcome == PieceOutcome::Held || outcome == PieceOutcome::Ended; }
};

// What the last decode in pieces on this thread did: for tests and benchmarks.
struct PieceReport {
  std::size_t pieces = 0;        // 0: not cut
  bool joined = false;           // the pieces' output was used
  float seam_error = 0.0f;       // largest |difference| of the input the pieces both decoded
  double seam_energy = 0.0;      // largest energy of that difference over the seam's
  std::size_t seams_checked = 0;
  std::vector<PieceRedo> redone;  // in the order they were decided
};
[[nodiscard]] PieceReport last_piece_report();

// Route 1. Absent: the file is not a QuickTime PCM file and no message was made.
// Every failure but Cancelled comes back as a Decode text ready to be joined.
// `refused` is set when the track states an implausible rate: the later routes would
// read the same header, so the decoder ends there.
[[nodiscard]] std::optional<std::expected<Decoded, Error>> decode_quicktime(const std::filesystem::path& path,
                                                                           const CancelFlag& cancel, bool& refused,
                                                                           Listener* listener = nullptr);
[[nodiscard]] std::optional<std::expected<Decoded, Error>> decode_quicktime(const std::filesystem::path& path,
                                                                           const CancelFlag& cancel);

// Route 1's reading of a track, chunk by chunk with the track's skip, its first frame
// placed `start` frames after the file's time zero (see Sink::start_at).
[[nodiscard]] std::expected<Decoded, Error> read_track(mov::PcmTrack& track, const CancelFlag& cancel,
                                                       Listener* listener = nullptr, std::int64_t start = 0);

// Route 2: the decoding library. `refused` as for route 1; the tool would then be
// handed a stream it cannot resample in bounded time and memory either.
[[nodiscard]] std::expected<Decoded, Error> decode_library(const std::filesystem::path& path,
                                                           const CancelFlag& cancel, bool& refused,
                                                           Listener* listener = nullptr);
[[nodiscard]] std::expected<Decoded, Error> decode_library(const std::filesystem::path& path,
                                                           const CancelFlag& cancel);

// Route 2's reading of the container's header: the stated length in seconds of the
// stream it would decode; absent when it cannot open the file or states none.
[[nodiscard]] std::optional<double> library_stated_seconds(const std::filesystem::path& path);

// Where the first frame the library decodes from an audio stream lies on the file's
// timeline: `which` is the first audio stream (the one the tool route converts, its
// "0:a:0") or the one the library route decodes (the stream marked default, else the
// first). Absent when the library cannot open the file or decode that frame, and for
// anything but a regular file.
enum class FirstStream { First, Default };
[[nodiscard]] std::optional<TimelineStart> library_first_frame(const std::filesystem::path& path,
                                                               FirstStream which = FirstStream::First);

// Route 3: the `ffmpeg` tool. A Decode failure carries the tool route's own text only
// ("ffmpeg: {}" or "{path}: {error output}"); the caller joins it to route 2's.
[[nodiscard]] std::expected<Decoded, Error> decode_ffmpeg(const std::filesystem::path& path,
                                                          const CancelFlag& cancel, Listener* listener = nullptr);

// The tool can be started from the search path as it is now and `ffmpeg -version`
// exits with status 0.
[[nodiscard]] bool ffmpeg_available();

// Starts `program` (looked up on the search path at the time of the call) with
// `args`, no shell, standard input, output and error on /dev/null, and does not wait
// for it: the process id, or the errno value when it could not be started.
[[nodiscard]] std::expected<int, int> spawn_quiet(const std::string& program, const std::vector<std::string>& args);

// Runs `program` (looked up on the search path at the time of the call) with `args`,
// no shell, standard input from /dev/null and both outputs discarded, and waits for
// it. The exit status, or the system's error text when it could not be started or
// did not exit normally.
[[nodiscard]] std::expected<int, std::string> run_quiet(const std::string& program,
                                                        const std::vector<std::string>& args);

}  // namespace sync_core::decode::detail
