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

// A sound track whose timestamps count fewer than kMinRate units a second (a media
// header stating 0 or 1) cannot time its samples: its edit list and start cannot be
// followed, and the library keeps a handful of samples from it. A broken or hostile
// header, refused by every route alike with the one text made here.
[[nodiscard]] bool plausible_time_scale(std::uint64_t scale);
[[nodiscard]] Error time_scale_refused(const std::filesystem::path& path, std::uint32_t rate);

// Where a route's first frame lies on the file's own timeline, as input frames at
// `rate` from the file's time zero: `seconds` as the file's timestamps state it,
// rounded to the nearest frame. A start that a real file does not state is broken or
// hostile (an edit list claiming hours would have the sink make hours of silence in
// front of seconds of sound): a Decode text, and the later routes, which read the same
// timestamps, are not tried. Such a start is one further from zero than the file is
// long (what it states, `stated_seconds`, and never more than its bytes could hold at
// 16 output samples per byte), or a silent lead longer than a day or than
// kLeadPerSound times the sound's own length (`sound_seconds`). What is not known is
// not checked, and with neither length known a start within a day is left out.
inline constexpr double kMostLead = kMostSeconds;
inline constexpr double kLeadPerSound = 10.0;
struct TimelineStart {
  double seconds = 0.0;                  // the first frame's time on the file's timeline
  std::optional<double> stated_seconds;  // the file's stated length
  std::uint64_t file_bytes = 0;          // 0: unknown
  std::optional<double> sound_seconds;   // the sound's own stated length, lead left out
};
[[nodiscard]] std::expected<std::int64_t, Error> start_frames(const std::filesystem::path& path,
                                                              const TimelineStart& start, std::uint32_t rate);

// A stated length of `sound` seconds with the silence before a late start, which is
// held like the sound itself; a lead the decoder would refuse adds nothing. Absent for
// a sound of no length.
[[nodiscard]] std::optional<double> with_lead(const std::filesystem::path& path, const TimelineStart& start,
                                              std::optional<double> sound);

}  // namespace sync_core::decode::detail
