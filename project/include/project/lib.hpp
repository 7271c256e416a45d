// The project model the whole program shares: the records of an opened editing
// project, the read-only `Project` interface every format implements, `project::open`
// (reader chosen by extension) and the path rules the readers and writers share.
//
// All times are seconds in 64-bit floats. A clip's position in `Project::clips` is its
// clip index everywhere in the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.hpp"

namespace project {

// Where one use of a media file plays, s, as ClipSpan's fields say it.
struct UseSpan {
  double start = 0.0;
  double source_start = 0.0;
  double duration = 0.0;

  friend bool operator==(const UseSpan&, const UseSpan&) = default;
};

// A marker the editor set, on the timeline or on a clip; times in timeline seconds.
struct Marker {
  std::string name;
  std::string note;
  double start = 0.0;
  double duration = 0.0;  // 0 for a marker at one instant

  friend bool operator==(const Marker&, const Marker&) = default;
};

// A further item of a clip's recording that the document wrote beside it and the reader
// folded into the clip: another channel of its sound (a stereo pair as two clip items on
// A1 and A2, a recorder's channels routed one by one), or its picture once more on
// another track. The clip is synced by its own item; these go with it.
struct FurtherUse {
  std::size_t track = 0;  // index into Project::tracks
  UseSpan span;
  bool picture = false;   // a use of the picture alone; else of the sound alone
  bool enabled = true;    // it plays
  std::string channel;    // as for ClipSpan::channel
  std::string role;
  // The clip's markers its own item repeats (Premiere sets a clip marker on each linked
  // item), timeline seconds.
  std::vector<Marker> markers = {};
};

struct Track {
  std::string name;
  bool video = false;

  friend bool operator==(const Track&, const Track&) = default;
};

// One clip of the project's flat clip list.
struct ClipSpan {
  std::string name;             // the format's clip name, else the media file's name
  std::filesystem::path path;   // the clip's media file
  std::size_t track = 0;        // index into Project::tracks
  double start = 0.0;           // timeline position of the clip's first sample
  double source_start = 0.0;    // offset of that sample from the media's first sample
  double duration = 0.0;        // length on the timeline
  // How the clip uses its file, where the project tells; the readers of formats that
  // cannot tell keep the defaults, under which the file's own facts decide.
  // Shows the file's picture: an audio track's use of a camera file does not. Absent:
  // MediaInfo::has_video decides.
  std::optional<bool> picture = std::nullopt;
  // Its sound plays: false when the editor switched it off, and for a use of the
  // picture alone (the file's sound still places it).
  bool enabled = true;
  // Its picture plays, when it shows one: false when the editor switched it off.
  bool picture_enabled = true;
  // Frames per second the project counts the clip's in-point in, where that is the
  // clip's own (an XMEML clip item's rate). Absent: the media's own grid, its frames
  // or its samples.
  std::optional<double> source_frame_rate = std::nullopt;
  // The media as the document names it when that is a path relative to the project's
  // folder (`path` holds it resolved there), so a copy beside the input can name it the
  // same way; absent for every other reference.
  std::optional<std::filesystem::path> relative = std::nullopt;
  // The source channels its sound uses and the role it is given, as the document names
  // them (an XMEML source track "2", an FCPXML srcCh "1, 2" and role "dialogue.MixL");
  // empty where it names none.
  std::string channel = {};
  std::string role = {};
  // Where the picture of a clip that holds picture and sound plays, when the document
  // gives it edges of its own (a split edit, a picture cut shorter than its sound);
  // absent: the clip's. The clip's own edges are then its sound's, which syncs it.
  std::optional<UseSpan> picture_span = std::nullopt;
  // The track its picture plays on, where that is not the clip's own: the video track
  // of an XMEML video item or OpenTimelineIO item whose sound, on an audio track, is
  // the clip. Absent: `track`.
  std::optional<std::size_t> picture_track = std::nullopt;
  std::vector<FurtherUse> further = {};
  // The document holds a use of its sound, playing or switched off; false for a use of
  // the picture alone (a video item, srcEnable="video"), whose file's sound still
  // places it.
  bool sound_used = true;
  // The markers set on the clip; they move with it.
  std::vector<Marker> markers = {};
  // Those of them the item of its picture repeats, where that is an item of its own
  // linked to the sound's.
  std::vector<Marker> picture_markers = {};
};

// A recording's timecode as a document states it for its file (an XMEML file's
// `timecode`: the source timecode editors show and relink by).
struct SourceTimecode {
  double frame = 0.0;                 // frames counted from 00:00:00:00
  std::optional<double> rate = 25.0;  // frames per second it counts; absent: the file's own
  bool drop_frame = false;
  std::string text;                   // as the document spells it ("01;00;00;00"); may be empty
  std::string reel;

  friend bool operator==(const SourceTimecode&, const SourceTimecode&) = default;
};

// Facts about one media file; every fact optional, the empty value is the default.
struct MediaInfo {
  std::optional<double> duration;
  std::optional<double> frame_rate;
  std::optional<double> start_timecode;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  bool has_video = false;
  // As the project's document states it, for a copy in its format to write it back.
  std::optional<SourceTimecode> source_timecode = std::nullopt;

  friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};

// A use of a file's picture that no clip plays: the file has no sound to sync by (a
// B-roll shot, a still). The engine never sees it; a copy keeps it where it was, or
// moved with its file where another use of that file is placed.
struct PictureUse {
  std::string name;
  std::filesystem::path path;
  std::optional<std::filesystem::path> relative = std::nullopt;  // as in ClipSpan
  std::size_t track = 0;  // index into Project::tracks
  UseSpan span;
  bool enabled = true;  // the picture plays
  std::optional<double> source_frame_rate = std::nullopt;  // as in ClipSpan
  MediaInfo media;  // the facts the document states of its file
  std::vector<Marker> markers = {};  // set on it; they move with it
};

// What an item of the timeline the program does not sync is.
enum class CarriedKind : std::uint8_t {
  Compound,   // plays a timeline of its own: a compound clip, a nested sequence
  Multicam,   // plays the active angles of a multicam clip
  Title,      // a title or graphic, drawn by the editor, of no media file
  Generator,  // a picture the editor generates: slug, colour matte, bars and tone
  Empty,      // an item of no media: a Reaper notes item, a source that names no file
};

// One use of a media file inside what a compound or multicam clip plays, in that
// content's own seconds; a title or generator inside is a use of its picture with an
// empty path.
struct InnerUse {
  std::string name;
  std::filesystem::path path;
  std::size_t track = 0;  // index into Content::tracks
  UseSpan span;
  bool picture = false;  // a use of the picture, else of the sound
  bool enabled = true;
  std::string channel;   // as in ClipSpan
  std::optional<double> source_frame_rate = std::nullopt;  // as in ClipSpan
  MediaInfo media;       // the facts the document states of its file
};

// What a compound clip, nested sequence or multicam clip plays: the uses of its files
// on tracks of its own (a multicam clip's active video and audio angles), at the
// times of its own timeline.
struct Content {
  std::string name;
  std::vector<Track> tracks;
  std::vector<InnerUse> uses;
  double duration = 0.0;  // s: how long its timeline runs
};

// A piece of an item's element as its document wrote it: its own text, a definition
// it uses (written in full where the document first needs it, referred to after), or
// where a copy writes the item's place, whether it plays, or the links to the other
// items of its use.
struct Piece {
  enum class Kind : std::uint8_t { Text, Definition, Place, Enabled, Links };
  Kind kind = Kind::Text;
  std::string text;  // the text, or the definition's key
};

// A definition several items may use (an XMEML nested sequence or generator file, an
// FCPXML resource), once in a document and referred to elsewhere.
struct Definition {
  std::string full;
  std::string reference;  // empty where the format refers to it by id alone (FCPXML)
};

// An item as its own document wrote it, for a copy in that format to write back:
// its element with what it holds, its ids renamed so that none meets the copy's own.
struct AsWritten {
  std::string format;                  // the document's kind: "fcpxml", "xmeml"
  std::string version;                 // its version, which a copy holding it declares at least
  std::string id;                      // the id its element has in a copy, where the format links by it
  std::vector<Piece> pieces;
  std::vector<std::string> resources;  // keys of Sequence::definitions among the resources
};

// An item of the timeline the sync leaves alone (a title, generator, compound or
// multicam clip, nested sequence, an item without media): a copy keeps it where the
// editor put it, and nothing inside it is analysed or moved.
struct Carried {
  CarriedKind kind = CarriedKind::Compound;
  std::string name;
  std::size_t track = 0;   // index into Project::tracks
  UseSpan span;            // its place; `source_start` is where in its content it starts
  bool picture = true;     // shows a picture
  bool sound = false;      // plays sound
  bool enabled = true;
  std::vector<Marker> markers;  // set on it, timeline seconds
  // What a compound or multicam clip plays; one for all its uses.
  std::shared_ptr<const Content> content = nullptr;
  // A title's or generator's own name for what it draws ("Basic Title", "Slug").
  std::string effect = {};
  // The items of one use on several tracks (a nested sequence's picture and its two
  // sounds) share a number; absent for an item standing alone.
  std::optional<std::size_t> group = std::nullopt;
  std::shared_ptr<const AsWritten> own = nullptr;  // as its document wrote it
};

// Where a use of a carried item's content (`use`, in the content's seconds) plays on
// the timeline, the item placed at `item`: cut to the item's own edges, so absent
// where it plays none of it.
[[nodiscard]] std::optional<UseSpan> placed_use(const UseSpan& item, const UseSpan& use);

// What a project's timeline holds beside its clips, for a copy to keep or to name.
struct Sequence {
  std::string name;                      // the sequence's own name; empty where none
  std::optional<double> start_timecode;  // s: the timecode its first frame shows
  bool drop_frame = false;               // its timecode counts drop-frame
  std::vector<Marker> markers;           // set on the timeline itself
  std::vector<PictureUse> pictures;      // the pictures no clip plays
  std::vector<Carried> carried;          // the items no clip plays
  std::map<std::string, Definition> definitions;  // what the carried items use, by key
  // One note for each kind of thing a copy cannot hold, naming them: "2 auditions are
  // not in the copy: Interview, Stage".
  std::vector<std::string> left_out;
  // Effects and transitions the reader does not carry, for the write notes.
  std::size_t effects = 0;
  std::size_t transitions = 0;
};

// The new placement of one clip. `start - ClipSpan::source_start` is where the file's
// time zero lands on the timeline.
struct ClipMove {
  std::optional<double> length;  // absent: keep ClipSpan::duration
  std::size_t clip = 0;
  double start = 0.0;
};

// Notes for the user (possibly none), or one error text.
using WriteResult = std::expected<std::vector<std::string>, std::string>;

// An opened project. Immutable after opening, so it may be read from several threads.
class Project {
 public:
  virtual ~Project() = default;

  // The file as opened (for an FCPXML bundle, the bundle folder).
  [[nodiscard]] virtual const std::filesystem::path& path() const = 0;
  // One-line summary, the format first; the part before the first comma names the
  // own-format export entry.
  [[nodiscard]] virtual std::string description() const = 0;
  [[nodiscard]] virtual const std::vector<Track>& tracks() const = 0;
  [[nodiscard]] virtual const std::vector<ClipSpan>& clips() const = 0;
  // A fresh list on every call.
  [[nodiscard]] virtual std::vector<std::string> issues() const = 0;
  [[nodiscard]] virtual std::filesystem::path suggested_output() const = 0;
  // Writes the synced copy in the project's own format; never over the input.
  [[nodiscard]] virtual WriteResult write(const std::filesystem::path& out,
                                          std::span<const ClipMove> moves) const = 0;
  // `clip` must be a valid clip index.
  [[nodiscard]] virtual MediaInfo media(std::size_t clip) const;
  [[nodiscard]] virtual std::optional<double> frame_rate() const;
  // What of the project a new document of another format does not carry, one text per
  // kind, for the notes of such an export: the items the reader leaves out of syncing
  // stay in the own-format copy but are in no new document. Empty by default.
  [[nodiscard]] virtual std::vector<std::string> not_exported() const;
  // The timeline's name, start timecode and markers, and what of it no copy holds;
  // the default states none.
  [[nodiscard]] virtual Sequence sequence() const;
  // Where the pictures of each track stand in the editor's stack, one level per track
  // of `tracks()`: a picture covers those of lower levels; equal levels state no order.
  // The default stacks the tracks up in their order, the first lowest, as XMEML and
  // OpenTimelineIO list their video tracks.
  [[nodiscard]] virtual std::vector<int> picture_levels() const;
};

// Opens the project at `path` with the reader its extension (ASCII case ignored)
// selects; the content is never sniffed. Errors are "{path}: {reason}"; nothing is
// thrown (a document too large for memory is "{path}: out of memory").
[[nodiscard]] std::expected<std::unique_ptr<Project>, std::string> open(const std::filesystem::path& path);

// Two paths are equal when their component sequences are: repeated and trailing
// separators and non-leading "." components are ignored, nothing else is normalised.
[[nodiscard]] bool equal_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Every byte outside [A-Za-z0-9-._~/] percent-escaped in upper case, after "file://"
// for an absolute path. A relative path becomes a relative reference without a
// scheme: "file://media/a.wav" would name a host "media". A Windows drive path is
// absolute too: "C:\a b.wav" gives "file:///C:/a%20b.wav"; a network path names its
// machine as the host: "\\studio-nas\share\a.wav" gives "file://studio-nas/share/a.wav".
[[nodiscard]] std::string path_to_url(const std::filesystem::path& path);

// A clip's media file as a document names it by URL (or plain path).
struct MediaUrl {
  base::MediaName name;
  // False for a URL of another scheme than file (http:, concat:, ...), for an absolute
  // Windows path (a drive's or a network share's, but for a share written with slashes
  // that names a file here) and for a name too long to be a path: never a local file,
  // whatever the file system holds.
  bool local = true;
  // The relative path the document wrote, when `name.path` is it joined to the folder.
  std::optional<std::filesystem::path> relative;
};

// Another scheme's URL is kept as written, so the user sees what the document names;
// a file URL or plain path becomes its path, a relative one joined to `folder` (the
// document's own folder, absolute) so that it names the same file from any working
// directory. A network path is never joined; only a file URL whose host is a folder
// beside the document holding the file ("file://media/a.wav", as copies of long ago
// named a relative file) names that file. One written with slashes whose local form is
// a file here ("//srv/a.wav", "file:////srv/a.wav", "file://srv/a.wav" where
// /srv/a.wav exists) is that file; elsewhere, and written with backslashes, it names
// the share. Longer than base::kMaxPathBytes as written or as decoded (undecodable
// bytes grow threefold as replacement characters), before or after the join: no path
// is made.
[[nodiscard]] MediaUrl media_url(std::string_view url, const std::filesystem::path& folder = {});

// Inverse of path_to_url; never fails (a malformed escape stays literal text).
// "localhost" is dropped only as the host of a file URL (before "/" or the end). A
// drive path keeps no slash before its letter: "file://localhost/D%3a/a.wav" gives
// "D:/a.wav". Another host names a share: "file://studio-nas/share/a.wav", and the
// older forms "file:////studio-nas/share/a.wav" and
// "file://localhost/%5C%5Cstudio-nas/share/a.wav", give "//studio-nas/share/a.wav".
[[nodiscard]] std::filesystem::path url_to_path(std::string_view url);

// The text begins with a URL scheme and its colon ("http:", "concat:", "file:"). Such a
// media path names no local file, and a decoder could take it as a protocol, so
// readers report it missing instead of handing it on.
[[nodiscard]] bool has_url_scheme(std::string_view text);

// Fails with "refusing to overwrite the input project" when `out` is the input file:
// the same canonical path when both resolve (else the same path as passed in), or the
// same file by device and inode (a hard link).
[[nodiscard]] std::expected<void, std::string> refuse_overwrite(const std::filesystem::path& out,
                                                               const std::filesystem::path& input);

// First earlier clip with the same media path whose start and source start both lie
// strictly within `tolerance` of the given ones (the track is not compared).
[[nodiscard]] std::optional<std::size_t> twin_of(std::span<const ClipSpan> clips, const std::filesystem::path& path,
                                                 double start, double source_start, double tolerance);

// "{stem}-sync.{ext}" in the same folder.
[[nodiscard]] std::filesystem::path sync_name(const std::filesystem::path& path);

}  // namespace project
