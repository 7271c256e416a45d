// The engine's own reader of QuickTime and MP4 (ISO base media) atoms, without the
// decoding library: the file read with a read-ahead buffer (`File`) and its atoms
// walked (`child`, `path`, `find_moov`, `sample_entry`); the first sound track as
// uncompressed PCM chunks ready to be read, with its media time scale and stated
// length in units (`open`, `decode_pcm`, `decode_pcm_block`); what the headers of the
// first sound track of any coding state, its sample table's durations included
// (`stated_sound`); and the media facts the movie atom states (`probe`).
//
// Everything read from the file is untrusted: every size, count and offset is checked
// against the bytes actually present before it is used, so a malformed file gives an
// absent result or a `sync_core::Error::Decode` text, never a crash. Integers in atoms
// are big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.hpp"

#include "project/lib.hpp"
#include "sync_core/records.hpp"

namespace sync_core::mov {

using Bytes = std::span<const std::uint8_t>;

// PCM sample codings; the conversion to float takes the bytes in big-endian order.
enum class SampleFormat : std::uint8_t {
  U8 = 0,   // (byte - 128) / 128
  I8 = 1,   // signed byte / 128
  I16 = 2,  // x * 2^-15
  I24 = 3,  // sign-extended x * 2^-23
  I32 = 4,  // float(x) * 2^-31
  F32 = 5,  // IEEE single as is
  F64 = 6,  // IEEE double narrowed to single
};

// Bytes per sample of a coding: 1, 1, 2, 3, 4, 4, 8.
[[nodiscard]] std::size_t sample_size(SampleFormat format);

// What a sound sample description says when it is uncompressed PCM.
struct PcmFormat {
  std::size_t channels = 0;       // never 0
  std::uint32_t sample_rate = 0;  // Hz, never 0
  bool big_endian = true;
  SampleFormat format = SampleFormat::I16;

  friend bool operator==(const PcmFormat&, const PcmFormat&) = default;
};

// A read-only media file, closed when dropped. Small reads (atom and chunk headers)
// are served from a read-ahead buffer, so walking many tiny atoms costs few system
// calls; large reads go straight to the file. Not for use by two threads at once.
class File {
 public:
  // Io with the system's text when the file cannot be opened or is a directory.
  [[nodiscard]] static std::expected<File, Error> open(const std::filesystem::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Length in bytes at the time of the call.
  [[nodiscard]] std::expected<std::uint64_t, Error> length() const;
  // Fills all of `out` from `offset`; a file that ends first is Io
  // "unexpected end of file".
  [[nodiscard]] std::expected<void, Error> read_at(std::uint64_t offset, std::span<std::uint8_t> out);

 private:
  explicit File(int fd) : fd_(fd) {}
  base::UniqueFd fd_;
  std::vector<std::uint8_t> ahead_;  // bytes [ahead_at_, ahead_at_ + ahead_.size())
  std::uint64_t ahead_at_ = 0;
};

// An uncompressed sound track. A frame is one sample of every channel, interleaved in
// channel order; a chunk is a run of whole frames stored contiguously at its offset.
struct PcmTrack {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;  // (file offset, frames), chunk-table order
  std::size_t channels = 0;
  std::int64_t skip = 0;  // leading frames to drop (the first shown edit's media time); never negative
  File file;
  std::uint32_t sample_rate = 0;  // Hz
  bool big_endian = true;
  SampleFormat format = SampleFormat::I16;
  double delay = 0.0;  // seconds of movie time before the first frame shows (the leading empty edits)
  std::optional<double> movie_seconds;  // the movie's stated length, when its header states one
  std::optional<std::uint32_t> time_scale;  // the media header's time scale as stated, 0 included
  // The media header's stated length in its time scale; absent when it states none
  // (missing, 0 or all ones).
  std::optional<std::uint64_t> media_units;
};

// The payload of the first child atom of `type` (four characters) inside `payload`.
// An invalid atom ends the walk: the rest of the payload is ignored.
[[nodiscard]] std::optional<Bytes> child(Bytes payload, std::string_view type);

// The payload of the child `inner` of the first child `outer`; later `outer` atoms
// are not tried.
[[nodiscard]] std::optional<Bytes> path(Bytes payload, std::array<std::string_view, 2> outer_inner);

// The movie atom's payload. Absent when the file is not QuickTime (first atom of an
// unknown type) or has no valid movie atom; Io when a seek or read fails.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, Error> find_moov(File& file,
                                                                                     std::uint64_t file_length);

// The first entry of a sample description table ("stsd" payload) as PCM, or absent
// (compressed audio, an unknown coding, a short or malformed entry).
[[nodiscard]] std::optional<PcmFormat> sample_entry(Bytes stsd_payload);

// The first sound track of the file when it is uncompressed PCM. Absent for a
// compressed track, no sound track or a file that is not QuickTime. Io when the file
// cannot be opened, sized or read; Decode "malformed QuickTime audio track: {}" for a
// broken chunk table.
[[nodiscard]] std::expected<std::optional<PcmTrack>, Error> open(const std::filesystem::path& file_path);

// What the headers of the first sound track state, whatever its coding.
struct StatedSound {
  double seconds = 0.0;  // its media's length, less the media time its first shown edit skips
  double delay = 0.0;    // seconds of movie time before it shows (the leading empty edits)
  std::optional<double> movie_seconds;  // the movie's stated length, when its header states one
  std::uint64_t file_bytes = 0;
  std::uint32_t time_scale = 0;  // the media header's, as stated (never 0 here)
  std::uint64_t media_units = 0;  // the media header's length in its time scale
  // The sample table's durations summed, in the same units; absent without a table.
  std::optional<std::uint64_t> table_units;
};

// The first sound track's stated length from the movie atom alone, without reading its
// sample tables. Absent when the file is not QuickTime, has no sound track, is
// fragmented (its fragments hold the samples) or its media header states no length.
[[nodiscard]] std::optional<StatedSound> stated_sound(const std::filesystem::path& file_path);

// One sample as a float; `sample_bytes` holds exactly the sample's bytes in file order
// (sample_size(format) of them; a shorter span gives 0).
[[nodiscard]] float decode_pcm(Bytes sample_bytes, SampleFormat format, bool big_endian);

// Every whole sample of `bytes` (samples back to back in file order), each the same
// float, bit for bit, as decode_pcm gives for it; a trailing partial sample is
// ignored. `out` is resized to the sample count, so a list reused from chunk to chunk
// allocates only when a chunk is larger than any before it.
void decode_pcm_block(Bytes bytes, SampleFormat format, bool big_endian, std::vector<float>& out);

// Duration, video frame rate, start time code, audio rate and channels and presence
// of video as the movie atom states them (an audio rate outside what the decoder
// accepts is left absent). Absent when the file cannot be read or is not QuickTime;
// never an error.
[[nodiscard]] std::optional<project::MediaInfo> probe(const std::filesystem::path& file_path);

}  // namespace sync_core::mov
