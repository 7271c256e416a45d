// Ableton Live Sets (gzip-compressed XML): the set's audio tracks, their arrangement
// audio clips, sample files, tempo and warp markers, read into plain records. The
// whole decompressed text is kept, and every value the synced writer may change
// carries the byte range of its attribute value in that text, so a synced copy is the
// same text with new values spliced in and nothing else touched.
//
// No threads, no global state. A `LiveSet` never changes after reading.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace als {

// Byte offsets (start, end) into `LiveSet::xml`; end is exclusive.
using ByteRange = std::pair<std::size_t, std::size_t>;

// One attribute value: the raw text between its quotes, as written (entity references
// counted as written), and its parsed value.
template <class T>
struct Field {
  ByteRange range{0, 0};
  T value{};
};

struct WarpMarker {
  double sec_time = 0.0;   // seconds in the sample file
  double beat_time = 0.0;  // beats on the arrangement
};

// One arrangement audio clip. Times are beats unless said otherwise; the Loop values
// are seconds of the sample file when the clip is not warped and beats when it is.
struct Clip {
  std::optional<Field<double>> hidden_loop_start;
  std::optional<Field<double>> hidden_loop_end;
  std::string name;
  std::vector<WarpMarker> warp_markers;
  // The resolved sample file (may be empty): the first of the relative reference, the
  // absolute Path and the search hint's folders whose file exists, else the first of
  // the Path, the relative one and the hint. Relative references start from the set's folder made absolute
  // (or the Live Project's root, where the set says so), so this never depends on the
  // working directory of whoever reads it later.
  std::filesystem::path path;
  // Set for a reference too long to be a path (`path` is then empty): what the
  // missing-file issue shows instead.
  std::optional<std::string> overlong;
  // The relative reference as the set holds it: the RelativePath value, or the folder
  // list of sets before Live 11 written as a path ("../Samples/a.wav").
  std::optional<std::string> relative_path;
  std::optional<std::string> absolute_path;
  Field<bool> loop_on;
  Field<bool> is_warped;
  Field<double> time;
  Field<double> current_start;  // where the clip starts on the arrangement
  Field<double> current_end;
  Field<double> loop_start;
  Field<double> loop_end;
  Field<double> start_relative;  // playback start, from loop_start
  // Deactivated in Live (its Disabled value "true"): the clip plays nothing. Only read;
  // a synced copy keeps the value as the set has it.
  bool disabled = false;

  // Seconds from the start of the sample file of the first and the last sample the
  // clip plays, at `bpm` beats per minute. Reads only the values; never fails.
  [[nodiscard]] std::pair<double, double> source_range_secs(double bpm) const;
};

struct Track {
  std::string id;
  std::string name;
  std::vector<Clip> clips;  // the Arrangement's
  // Audio clips in the track's Session View slots: counted, not read, since only the
  // Arrangement places clips in time.
  std::size_t session_clips = 0;
};

// A locator of the arrangement: a named moment, in beats.
struct Locator {
  std::string name;
  std::string annotation;
  double time = 0.0;
};

class Error {
 public:
  enum Kind {
    Io,         // input/output, the gzip codec, invalid UTF-8
    Xml,        // the XML reader refused the text
    Structure,  // the document is not a set as expected
  };

  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  // An Io error about the bytes of a file that was read: they are not gzip, the
  // stream is damaged, or the text is not UTF-8.
  [[nodiscard]] static Error unreadable_bytes(std::string detail);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "io: {}", "xml: {}" or "unexpected set structure: {}".
  [[nodiscard]] std::string text() const;
  // The file was read, but what it holds is no set the library can read: bytes that
  // are not a gzip stream of UTF-8 text, or text that is not XML. False for a file
  // that could not be opened or read, and for a set that lacks what a set has.
  [[nodiscard]] bool not_a_set() const { return kind_ == Xml || bytes_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
  std::string detail_;
  bool bytes_ = false;
};

// Where one clip of the set goes in a synced copy.
struct Placement {
  std::optional<double> length;  // seconds; absent keeps the length the clip plays now
  std::size_t track = 0;         // index into LiveSet::tracks
  std::size_t clip = 0;          // index into that track's clips
  double start = 0.0;            // seconds on the arrangement
};

// A synced copy's text and the notes for the user about clips written differently
// from the rest.
struct Synced {
  std::string xml;
  std::vector<std::string> notes;
};

struct LiveSet {
  std::filesystem::path path;  // as given
  // The set's folder as given (empty for a bare file name).
  std::filesystem::path dir;
  // `dir` made absolute when the set was read: the base of relative sample paths and
  // of the Samples check.
  std::filesystem::path base_dir;
  std::string creator;
  std::string xml;  // the whole decompressed text; every range points into it
  // Varying tempo automation envelopes, cut out when writing.
  std::vector<ByteRange> removals;
  std::vector<Track> tracks;
  std::vector<Locator> locators;  // in the set's order; one whose time is no number is left out
  std::vector<std::string> warnings;
  // Beats per minute, finite and above zero: the main track's Tempo value, or in a
  // Live 8 set its earliest tempo event.
  Field<double> tempo;

  // Reads a gzip-compressed set through a 32 KiB buffer. A stream that is not gzip,
  // a corrupt one, more than 2 GiB of text or text that is not UTF-8: Error::Io.
  [[nodiscard]] static std::expected<LiveSet, Error> open(const std::filesystem::path& path);
  // Reads the set from its decompressed text, taking over both arguments. The first
  // error ends the reading; nothing partial is returned.
  [[nodiscard]] static std::expected<LiveSet, Error> from_xml(std::filesystem::path path, std::string xml);

  // Clips whose sample file is missing ("missing file") or lies outside the set's
  // Samples folder ("outside Samples"); looks at the disk at every call.
  [[nodiscard]] std::vector<std::string> sample_issues() const;
  // "{stem}-sync.als" beside the set.
  [[nodiscard]] std::filesystem::path sync_path() const;

  // The synced text: the removals cut out and every clip's timing rewritten, placed
  // clips where their placement puts them (the last placement of a clip wins), the
  // others where they are now; an unplaced clip that already plays one unwarped,
  // unlooped pass is left as it is. A value whose number does not change keeps its
  // text. The notes name the clips left as they were, and count the warped or looped
  // clips made one plain pass (and those of them whose length changes with it). Never
  // fails.
  [[nodiscard]] Synced synced(std::span<const Placement> placements) const;
  [[nodiscard]] std::string synced_xml(std::span<const Placement> placements) const;
  // Writes the synced copy, gzip-compressed, replacing `out` only once it is complete.
  // Refuses the set's own file. Gives the notes of `synced`.
  [[nodiscard]] std::expected<std::vector<std::string>, Error> write_synced_to(
      const std::filesystem::path& out, std::span<const Placement> placements) const;
};

}  // namespace als
