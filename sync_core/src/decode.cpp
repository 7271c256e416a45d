// The route order, and route 1: the QuickTime PCM reader.
#include "sync_core/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "decode_internal.hpp"
#include "guard.hpp"
#include "sink.hpp"
#include "sync_core/mov.hpp"

namespace sync_core::decode {

namespace {

// One read per chunk; a larger chunk than this can only come from a broken table and
// would make the route allocate it whole.
constexpr std::uint64_t kMaxChunkBytes = 268'435'456;
// Bytes of PCM read and converted at once.
constexpr std::uint64_t kSliceBytes = 1 << 20;

}  // namespace

namespace detail {

std::expected<Decoded, Error> read_track(mov::PcmTrack& track, const CancelFlag& cancel, Listener* listener,
                                         std::int64_t start) {
  const auto implausible = [] {
    return std::unexpected(Error::decode("malformed QuickTime audio track: implausible chunk size"));
  };
  const std::size_t size = mov::sample_size(track.format);
  const std::uint64_t b = static_cast<std::uint64_t>(track.channels) * size;
  // The work is bounded by the file before any of it is done: every chunk lies within
  // the file, and the chunks together are no larger than it (a table that lists one
  // stretch of sound many times over would otherwise decode hours from seconds).
  const auto length = track.file.length();
  if (!length) return std::unexpected(length.error());
  std::uint64_t total = 0;
  for (const auto& [offset, frames] : track.chunks) {
    if (b != 0 && frames > kMaxChunkBytes / b) return implausible();
    const std::uint64_t n = frames * b;
    if (offset > *length || n > *length - offset || n > *length - total) return implausible();
    total += n;
  }

  Sink sink(track.sample_rate, cancel, listener);
  const std::uint64_t stored = b != 0 ? total / b : 0;
  const std::uint64_t skipped = track.skip > 0 ? static_cast<std::uint64_t>(track.skip) : 0;
  if (stored > skipped) {
    const double lead = start > 0 ? static_cast<double>(start) : 0.0;
    sink.reserve((static_cast<double>(stored - skipped) + lead) / static_cast<double>(track.sample_rate), *length);
  }
  if (auto r = sink.start_at(start); !r) return std::unexpected(r.error());
  std::uint64_t owed = track.skip > 0 ? static_cast<std::uint64_t>(track.skip) : 0;
  std::vector<std::uint8_t> bytes;
  std::vector<float> floats;
  // A chunk can hold the whole track: it is read a slice at a time, so neither its
  // bytes nor its floats are ever held whole. Skipped frames are not read at all.
  const std::uint64_t slice = b != 0 ? std::max<std::uint64_t>(1, kSliceBytes / b) : 1;
  for (const auto& [offset, frames] : track.chunks) {
    if (b == 0) break;  // frames of no bytes: nothing to read
    const std::uint64_t d = std::min(frames, owed);
    owed -= d;
    for (std::uint64_t at = d; at < frames; at += slice) {
      const std::uint64_t count = std::min(slice, frames - at);
      bytes.resize(static_cast<std::size_t>(count * b));
      if (auto r = track.file.read_at(offset + at * b, bytes); !r) return std::unexpected(r.error());
      mov::decode_pcm_block(bytes, track.format, track.big_endian, floats);
      if (auto r = sink.push(floats, track.channels); !r) return std::unexpected(r.error());
    }
  }
  return std::move(sink).finish();
}

namespace {

std::string with_path(const std::filesystem::path& path, const Error& e) {
  return fmt::format("{}: {}", base::path_text(path), e.detail());
}

// The seconds of sound a track holds after its skip, as its tables state them; a
// hostile table cannot wrap the count around to something small. Absent for a track
// whose frames have no size.
std::optional<double> track_sound_seconds(const mov::PcmTrack& track) {
  const std::uint64_t size = static_cast<std::uint64_t>(track.channels) * mov::sample_size(track.format);
  if (size == 0 || track.sample_rate == 0) return std::nullopt;
  std::uint64_t frames = 0;
  for (const auto& chunk : track.chunks) frames = chunk.second > ~frames ? ~std::uint64_t{0} : frames + chunk.second;
  const auto skipped = static_cast<std::uint64_t>(std::max<std::int64_t>(track.skip, 0));
  if (frames <= skipped) return 0.0;
  return static_cast<double>(frames - skipped) / static_cast<double>(track.sample_rate);
}

TimelineStart track_start(const mov::PcmTrack& track) {
  const auto length = track.file.length();
  const double bytes_per_second = static_cast<double>(track.channels) *
                                  static_cast<double>(mov::sample_size(track.format)) * track.sample_rate;
  return {.seconds = track.delay,
          .stated_seconds = track.movie_seconds,
          .file_bytes = length ? *length : 0,
          .sound_seconds = track_sound_seconds(track),
          .pcm_bytes_per_second = bytes_per_second};
}

// The track's media header times its samples as they last, where it states a length:
// a time scale that contradicts the rate has the library cut or misplace the sound, so
// this route refuses it too, and both read the file alike. Route 1 itself needs the
// scale only for the edit list's media time.
std::optional<Error> timing_refusal(const std::filesystem::path& path, const mov::PcmTrack& track) {
  if (!track.time_scale) return std::nullopt;
  // A chunk table that lists more sound than the file holds is broken itself, which
  // reading the track says.
  std::optional<double> sound = track_sound_seconds(track);
  if (const auto length = track.file.length(); sound && length) {
    const TimelineStart start = track_start(track);
    sound = std::min(*sound, most_sound_seconds(*length, start.pcm_bytes_per_second));
  }
  const double skipped = static_cast<double>(std::max<std::int64_t>(track.skip, 0)) / track.sample_rate;
  if (*track.time_scale == 0) return timing_refused(path, 0, NAN, sound.value_or(0.0) + skipped);
  if (!track.media_units || !sound) return std::nullopt;
  const double stated = static_cast<double>(*track.media_units) / *track.time_scale;
  if (timing_fits(stated, *sound + skipped)) return std::nullopt;
  return timing_refused(path, *track.time_scale, stated, *sound + skipped);
}

}  // namespace

std::optional<std::expected<Decoded, Error>> decode_quicktime(const std::filesystem::path& path,
                                                             const CancelFlag& cancel) {
  bool refused = false;
  return decode_quicktime(path, cancel, refused);
}

std::optional<std::expected<Decoded, Error>> decode_quicktime(const std::filesystem::path& path,
                                                             const CancelFlag& cancel, bool& refused,
                                                             Listener* listener) {
  auto opened = mov::open(path);
  if (!opened) {
    const Error& e = opened.error();
    if (e.kind() == Error::Kind::Io) return std::unexpected(Error::decode(with_path(path, e)));
    return std::unexpected(e);
  }
  if (!opened->has_value()) return std::nullopt;
  mov::PcmTrack& track = **opened;
  if (!plausible_rate(track.sample_rate)) {
    refused = true;
    return std::unexpected(rate_refused(path, track.sample_rate));
  }
  if (auto timing = timing_refusal(path, track)) {
    refused = true;
    return std::unexpected(std::move(*timing));
  }
  const auto start = start_frames(path, track_start(track), track.sample_rate);
  if (!start) {
    refused = true;
    return std::unexpected(start.error());
  }
  auto decoded = read_track(track, cancel, listener, *start);
  if (!decoded && decoded.error().kind() == Error::Kind::Io) {
    return std::unexpected(Error::decode(with_path(path, decoded.error())));
  }
  if (decoded) {
    if (auto held = lead_held(path, *start, *decoded); !held) {
      refused = true;
      return std::unexpected(held.error());
    }
  }
  return decoded;
}

}  // namespace detail

namespace {

// An earlier route's failure joined in front of a later one's as "{earlier}{glue}{later}":
// the cause is the later one's, unless only the earlier one's says more than that the
// route could not read the file.
Error joined(const Error& earlier, std::string_view glue, const Error& later) {
  const Error::Cause cause = later.cause() != Error::Cause::Unreadable ? later.cause() : earlier.cause();
  return Error::decode(fmt::format("{}{}{}", earlier.detail(), glue, later.detail()), cause);
}

std::expected<Decoded, Error> decode_routes(const std::filesystem::path& path, const CancelFlag& cancel,
                                            Listener* listener) {
  // A long file is decoded in pieces side by side; everything else, and a file whose
  // pieces do not join, as below.
  if (auto pieces = detail::decode_in_pieces(path, cancel, listener)) return std::move(*pieces);
  bool refused = false;
  // The first route's failure, joined in front of the later routes' failure.
  std::optional<Error> first;
  if (auto r1 = detail::decode_quicktime(path, cancel, refused, listener)) {
    if (*r1 || refused) return std::move(*r1);
    if (r1->error().kind() == Error::Kind::Cancelled) return std::unexpected(r1->error());
    first = r1->error();
  }

  auto result = detail::decode_library(path, cancel, refused, listener);
  if (!result && !refused && result.error().kind() == Error::Kind::Decode && detail::ffmpeg_available()) {
    auto tool = detail::decode_ffmpeg(path, cancel, listener);
    if (tool || tool.error().kind() != Error::Kind::Decode) {
      result = std::move(tool);
    } else {
      result = std::unexpected(joined(result.error(), "; ffmpeg: ", tool.error()));
    }
  }
  if (result || result.error().kind() != Error::Kind::Decode || !first) return result;
  return std::unexpected(joined(*first, "; ", result.error()));
}

}  // namespace

std::optional<double> stated_seconds(const std::filesystem::path& path) {
  return sync_core::detail::guarded(base::path_text(path), [&]() -> std::expected<std::optional<double>, Error> {
    // The routes in their order: a QuickTime PCM track is read by the first one.
    auto opened = mov::open(path);
    if (opened && opened->has_value()) {
      const mov::PcmTrack& track = **opened;
      const detail::TimelineStart start = detail::track_start(track);
      return detail::with_lead(path, start, start.sound_seconds);
    }
    // Compressed sound in a movie: its headers state its length, where the library
    // would first build the index of every sample of every track (a quarter of a
    // second for hours of camera video, with the rest of the run waiting for it).
    if (opened) {
      if (const std::optional<mov::StatedSound> stated = mov::stated_sound(path)) {
        return detail::with_lead(path,
                                 {.seconds = stated->delay,
                                  .stated_seconds = stated->movie_seconds,
                                  .file_bytes = stated->file_bytes,
                                  .sound_seconds = stated->seconds,
                                  .pcm_bytes_per_second = std::nullopt},
                                 stated->seconds);
      }
    }
    return detail::library_stated_seconds(path);
  }).value_or(std::nullopt);
}

std::expected<Decoded, Error> decode(const std::filesystem::path& path, const CancelFlag& cancel) {
  return sync_core::detail::guarded(base::path_text(path), [&] { return decode_routes(path, cancel, nullptr); });
}

std::expected<Decoded, Error> decode(const std::filesystem::path& path, const CancelFlag& cancel, Listener& listener) {
  return sync_core::detail::guarded(base::path_text(path), [&] { return decode_routes(path, cancel, &listener); });
}

}  // namespace sync_core::decode
