// Export of a synced copy: either the project writes itself in its own format, or the
// clips are laid out on the format-neutral `Timeline` (tracks split into lanes of clips
// that do not overlap) that the new-document writers (FCPXML, XMEML, Reaper) take.
//
//   track "Cam A":  lane 0  [A 0-10]   [C 12-20]
//                   lane 1       [B 5-15]
//
// The module's operations live in `project::export_` (`export` is a C++ keyword); the
// records are shared with the writers and live in `project`.
#pragma once

#include "project/lib.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace project {

// The output format of an export. Behaves like an enumeration (`Target::Same`, switch,
// comparison) and carries the two questions the save dialog asks.
class Target {
 public:
  enum Value : std::uint8_t { Same = 0, Fcpxml = 1, Xmeml = 2, Reaper = 3 };

  constexpr Target(Value value) : value_(value) {}  // implicit, as an enumerator converts
  constexpr operator Value() const { return value_; }

  // Extension without the dot. `Same` gives the input's own extension as written, except
  // that an FCPXML bundle ("fcpxmld", any case) gives "fcpxml": its own-format copy is a
  // single file. No extension, or one that is not UTF-8, gives "".
  [[nodiscard]] std::string extension(const Project& project) const;
  // Default path of the synced copy, beside the input: "Gig.als" suggests
  // "Gig-sync.fcpxml" for `Fcpxml`; `Same` asks the project. A name over 255 bytes
  // loses the end of its stem before "-sync", at a character boundary.
  [[nodiscard]] std::filesystem::path suggested_output(const Project& project) const;

 private:
  Value value_;
};

struct OutClip {
  MediaInfo media;
  std::string name;
  // Absolute, or relative to the folder the copy is written to.
  std::filesystem::path path;
  double start = 0.0;         // new timeline position, s
  double source_start = 0.0;  // unchanged by moves, s
  double duration = 0.0;      // s
  // As in ClipSpan: what of its file the copy shows and plays, and the grid its
  // in-point lies on.
  std::optional<bool> picture = std::nullopt;
  bool enabled = true;
  bool picture_enabled = true;
  std::optional<double> source_frame_rate = std::nullopt;
  // As in ClipSpan, moved with the clip.
  std::string channel = {};
  std::string role = {};
  std::optional<UseSpan> picture_span = std::nullopt;
  // The items of one recording share this number (the project's clip index), so that
  // a writer links them; absent for a clip of a timeline not built from a project.
  std::optional<std::size_t> link = std::nullopt;
  // A further use of the clip `link` names (ClipSpan::further): only its picture
  // (`picture` true) or only its sound; it plays when `enabled`.
  bool further = false;
  bool sound_used = true;  // as in ClipSpan
  std::vector<Marker> markers = {};  // moved with the clip
  // Those of the clip's markers the item of its picture (of a further use: its item)
  // repeats, moved with it: a format that writes each item apart writes them there
  // again (ClipSpan::picture_markers, FurtherUse::markers).
  std::vector<Marker> repeated_markers = {};
  // The file has sound: false for a picture no clip plays (PictureUse) of a file that
  // no clip plays either, which a document then describes without any.
  bool file_sound = true;
  // Where its picture stands in the stack: the level of the track it plays on
  // (Project::picture_levels); a picture covers those of lower levels.
  int level = 0;
};

// The clip shows its file's picture: as its project said, else when the file has video.
[[nodiscard]] bool shows_picture(const OutClip& clip);

struct OutTrack {
  std::string name;
  // Each lane in start order; the clips of one lane overlap by at most 0.0001 s. Lane 0
  // holds the track's earliest clip. Writers give every lane its own track or lane.
  std::vector<std::vector<OutClip>> lanes;
  std::size_t project_track = 0;  // its index in Project::tracks
};

// An item the sync leaves alone (Carried), where the copy puts it: in place, or moved
// with the timeline.
struct OutCarried {
  std::shared_ptr<const Carried> item;
  UseSpan span;
  std::vector<Marker> markers;
  // Where its picture stands in the stack, as for OutClip::level.
  int level = 0;
  // Another item of its use (Carried::group) plays what it plays: the first that shows
  // the use's picture and the first that plays its sound stand for the others, and a
  // stand-in of the use (a gap, an empty item) is one, for the item of its picture. A
  // writer that does not write the items as their input did writes this one not.
  bool stood_for = false;
};

struct CarriedTrack {
  std::string name;
  // Each lane in start order; lane k overlaps none of lane k of the clips of its
  // project track (in Timeline::tracks), so a writer may make the two one track. A
  // lane may be empty.
  std::vector<std::vector<OutCarried>> lanes;
  std::size_t project_track = 0;  // its index in Project::tracks
};

// Media facts of a clip, by clip index.
using MediaFn = std::function<MediaInfo(std::size_t clip)>;

struct Timeline {
  std::string name;              // "{sequence name or stem} (synced)"
  std::vector<OutTrack> tracks;  // only tracks that keep a clip, in project order
  double frame_rate = 25.0;      // frames per second, always above 0
  // The further uses of the clips (other channels, pictures on other tracks), laid out
  // like `tracks` on the tracks they were read from. The writers that link items
  // write them beside their clips; a writer that cannot (one item per use of a file)
  // leaves them out, as the clip already plays their file. The pictures no clip plays
  // (Sequence::pictures) are here too, in place or moved as their file's first clip
  // was, linked to nothing; of a file no clip plays, `OutClip::file_sound` is false.
  std::vector<OutTrack> further;
  // From Project::sequence: the timeline's own timecode and markers (in place), and the
  // notes naming what no copy holds, which every export passes on.
  std::optional<double> start_timecode;
  bool drop_frame = false;
  std::vector<Marker> markers;
  std::vector<std::string> left_out;
  // The items the sync leaves alone, laid out like `tracks` on the tracks they were
  // read from, and the definitions their own format's copy needs (Sequence::definitions).
  std::vector<CarriedTrack> carried;
  std::map<std::string, Definition> definitions;
  // Effects and transitions of the input no new document holds.
  std::size_t effects = 0;
  std::size_t transitions = 0;

  // Applies `moves` (a later move of a clip replaces an earlier one; a move naming no
  // clip of the project is ignored) and calls `media` once per clip index, in order.
  // A clip the project names by a relative path (`ClipSpan::relative`) keeps that
  // path when it names the same file from the folder of `copy`, where the copy goes;
  // every other clip, and every clip without `copy`, has the path the project resolved.
  [[nodiscard]] static Timeline build(const Project& project, std::span<const ClipMove> moves,
                                      const MediaFn& media, const std::filesystem::path& copy = {});
  // What a compound or multicam clip plays, as a timeline of its own tracks for a writer
  // to nest: each use a clip of its picture alone or its sound alone, in place; a use of
  // no file (a title inside) an item of `carried`.
  [[nodiscard]] static Timeline of_content(const Content& content, double frame_rate);
};

// A track of a timeline, of its clips or of their further uses.
struct TrackRef {
  const OutTrack* track = nullptr;
  bool further = false;
};

// The tracks of the clips and of the further uses together, in the project's order (a
// track's clips before the further uses on it), so a writer lays them out as the input
// had them: a stereo pair's second channel on the track after its first.
[[nodiscard]] std::vector<TrackRef> tracks_in_order(const Timeline& timeline);

// A new document of one of the writers above: its whole text and the notes for the
// user about clips written differently from the rest.
struct Document {
  std::string text;
  std::vector<std::string> notes;
};

namespace export_ {

// Writes the synced copy of `project` to `out` (which already carries the target's
// extension). `Target::Same` hands over to `Project::write`; the other targets refuse
// to write over the input, build the `Timeline` and write the writer's document in one
// crash-safe step. Returns the writer's notes, then `Project::not_exported`, or one
// error text.
[[nodiscard]] WriteResult export_(Target target, const Project& project, std::span<const ClipMove> moves,
                                  const MediaFn& media, const std::filesystem::path& out);

}  // namespace export_
}  // namespace project
