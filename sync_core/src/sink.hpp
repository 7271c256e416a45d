// The sink's steps and the timeline of a route's first frame, shared by the decoding
// routes and the decoding in pieces. Dependencies run one way: the route order calls the
// routes, the routes call this, and this calls none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "sync_core/decode.hpp"

namespace sync_core::decode::detail {

// The rate of every route's output: what the analysis and the preview work at.
inline constexpr std::uint32_t kOutRate = 8000;
// The longest output a file is given room, pieces or silence for: a day.
inline constexpr double kMostSeconds = 86'400.0;

// While one lives, every Sink made without a mode works sequentially, in the whole
// process: for the tests that hold the pipelined decode to the sequential one.
class SequentialSinks {
 public:
  SequentialSinks();
  SequentialSinks(const SequentialSinks&) = delete;
  SequentialSinks& operator=(const SequentialSinks&) = delete;
  ~SequentialSinks();
};

// The sink's steps, shared with the decoding in pieces so that both give the same bits.
// Appends the clipping blocks of whole frames whose first is input frame `first_frame`.
void find_clipped(std::span<const float> interleaved, std::size_t channels, std::uint64_t first_frame,
                  std::uint32_t sample_rate, std::vector<std::size_t>& clipped);
// Mono of `count` whole frames of `channels` samples (0 counts as 1).
void mix_mono(const float* in, std::size_t count, std::size_t channels, float* out);
// The clipping blocks no frame from `frames` on can reach any more.
[[nodiscard]] std::size_t settled_blocks(std::uint64_t frames, std::uint32_t sample_rate);
// The output samples a sink reserves for a stated length (0: none).
[[nodiscard]] std::size_t reserved_samples(double seconds, std::uint64_t file_bytes);

// "{path}: unsupported sample rate {rate} Hz", for a header stating a rate outside
// kMinRate..kMaxRate.
[[nodiscard]] Error rate_refused(const std::filesystem::path& path, std::uint64_t rate);

// The fewest bytes a second of compressed sound takes (4 kbit/s, below the rate of any
// codec a recorder uses): the most seconds of sound a file's bytes can hold, where its
// coding is not PCM, whose bytes state its length exactly. The output of a second at
// this rate, 16 samples a byte, is also the most a sink gives room for.
inline constexpr double kLeastBytesPerSecond = 500.0;
[[nodiscard]] double most_sound_seconds(std::uint64_t bytes, std::optional<double> pcm_bytes_per_second);

// A sound track's timestamps place its samples when they time them as the samples
// last: `stated` seconds by the timestamps against `sound` seconds of samples at the
// track's rate. A media time scale that contradicts the rate (a header stating 0, 1,
// 600 where the durations are counted in samples, one the library reads as negative)
// has the library cut the sound at the stated end after a few percent of it, or place
// it anywhere. Such a header is refused by every route alike, with the text made here
// (`scale` as the header states it).
[[nodiscard]] bool timing_fits(double stated, double sound);
[[nodiscard]] Error timing_refused(const std::filesystem::path& path, std::uint64_t scale, double stated,
                                   double sound);
// The decoding library reads a media time scale as a signed 32-bit number: one of 2^31
// and more comes out as 1.
inline constexpr std::uint64_t kLibraryMostTimeScale = 0x7fff'ffff;
[[nodiscard]] Error time_scale_unread(const std::filesystem::path& path, std::uint64_t scale);

// Where a route's first frame lies on the file's own timeline, as input frames at
// `rate` from the file's time zero: `seconds` as the file's timestamps state it,
// rounded to the nearest frame. A start that a real file does not state is broken or
// hostile (an edit list claiming hours would have the sink make hours of silence in
// front of seconds of sound): a Decode text of cause Start, and the later routes,
// which read the same timestamps, are not tried. Such a start is one further from zero
// than the file is long (what it states, `stated_seconds`, and never more than its
// bytes could hold at kLeastBytesPerSecond), or a silent lead longer than an hour
// (kMostLead), or longer than kFreeLead and than the sound itself: the sound's stated
// length (`sound_seconds`), never more than its bytes can hold. The silence then costs
// no more than the sound. What is not known is not checked, and with neither length
// known a start within an hour is left out.
inline constexpr double kMostLead = 3'600.0;
inline constexpr double kFreeLead = 10.0;
struct TimelineStart {
  double seconds = 0.0;                  // the first frame's time on the file's timeline
  std::optional<double> stated_seconds;  // the file's stated length
  std::uint64_t file_bytes = 0;          // 0: unknown
  std::optional<double> sound_seconds;   // the sound's own stated length, lead left out
  std::optional<double> pcm_bytes_per_second;  // the sound's bytes a second, when it is PCM
};
[[nodiscard]] std::expected<std::int64_t, Error> start_frames(const std::filesystem::path& path,
                                                              const TimelineStart& start, std::uint32_t rate);
// The sound's length as far as the file can hold it: its stated length, never more than
// its bytes hold; absent when neither is known.
[[nodiscard]] std::optional<double> sound_bound(const TimelineStart& start);
// After the decode, the lead held against the sound that came: a header can overstate
// the sound as it can the lead. `lead_frames` as start_frames gave it.
[[nodiscard]] std::expected<void, Error> lead_held(const std::filesystem::path& path, std::int64_t lead_frames,
                                                   const Decoded& decoded);

// A stated length of `sound` seconds with the silence before a late start, which is
// held like the sound itself; a lead the decoder would refuse adds nothing. Absent for
// a sound of no length.
[[nodiscard]] std::optional<double> with_lead(const std::filesystem::path& path, const TimelineStart& start,
                                              std::optional<double> sound);

}  // namespace sync_core::decode::detail
