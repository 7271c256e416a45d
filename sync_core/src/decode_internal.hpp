// The decoder's routes as separate steps, so that each can be exercised on its own,
// and the small process helper the tool route is built on.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sync_core/decode.hpp"
#include "sync_core/mov.hpp"

namespace sync_core::decode::detail {

// While one lives, every Sink made without a mode works sequentially, in the whole
// process: for the tests that hold the pipelined decode to the sequential one.
class SequentialSinks {
 public:
  SequentialSinks();
  SequentialSinks(const SequentialSinks&) = delete;
  SequentialSinks& operator=(const SequentialSinks&) = delete;
  ~SequentialSinks();
};

// "{path}: unsupported sample rate {rate} Hz", for a header stating a rate outside
// kMinRate..kMaxRate.
[[nodiscard]] Error rate_refused(const std::filesystem::path& path, std::uint64_t rate);

// Where a route's first frame lies on the file's own timeline, as input frames at
// `rate` from the file's time zero: `seconds` as the file's timestamps state it,
// rounded to the nearest frame. A start further from zero than the file is long is
// broken or hostile (an edit list claiming hours would have the sink make hours of
// silence): a Decode text, and the later routes, which read the same timestamps,
// are not tried. The length is what the file states (`stated_seconds`), and never
// more than its bytes could hold at 16 output samples per byte; with neither known,
// a start cannot be checked and is left out.
struct TimelineStart {
  double seconds = 0.0;                 // the first frame's time on the file's timeline
  std::optional<double> stated_seconds;  // the file's stated length
  std::uint64_t file_bytes = 0;          // 0: unknown
};
[[nodiscard]] std::expected<std::int64_t, Error> start_frames(const std::filesystem::path& path,
                                                              const TimelineStart& start, std::uint32_t rate);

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

// Where the first frame the library decodes from the file's first audio stream (the
// one the tool route converts) lies on the file's timeline; absent when the library
// cannot open the file or decode that frame, and for anything but a regular file.
[[nodiscard]] std::optional<TimelineStart> library_first_frame(const std::filesystem::path& path);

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
