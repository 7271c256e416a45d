// The last name of a path as the project layer's path rules see it, shared by opening
// (the extension picks the reader), synced-copy names and the export's targets; the
// key under which equal paths meet in a table; what a folded twin adds to its clip;
// and the one shape of every error the project layer returns.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/lib.hpp"

namespace project::detail {

struct LastName {
  std::filesystem::path folder;  // the path without its last name
  std::string name;              // raw bytes of the last name
};

// Trailing separators and trailing "." components do not hide the name, so a bundle
// folder typed as "Show.fcpxmld/" (as shell completion gives it) is still named
// Show.fcpxmld. Absent when the path ends in its root or "..", or is empty or ".".
[[nodiscard]] std::optional<LastName> last_name(const std::filesystem::path& path);

// A key that is the same for two paths exactly when `project::equal_paths` says they
// are equal, for tables looked up by path.
[[nodiscard]] std::string path_key(const std::filesystem::path& path);

// "{track}: missing file {media}" when the clip's media names no local file (another
// scheme's URL, a name too long to be a path, nothing on disk there), else nothing.
[[nodiscard]] std::optional<std::string> missing_file(std::string_view track, const std::filesystem::path& path,
                                                      const std::optional<std::string>& overlong, bool local = true);

// A clip dropped as a twin of `kept` (another item of the same recording at the same
// place) adds what it plays: a video item its picture (and that picture's own edges) to
// the audio item's clip, a sound its sound to a picture without one; another channel,
// or the picture once more on another track, stays a further use of the clip.
void fold_twin(ClipSpan& kept, const ClipSpan& twin);

// The folder a document's relative media references start from: the folder of the
// file `document`, made absolute now (the working directory for a bare file name), so
// that what they name never depends on the working directory at a later time.
[[nodiscard]] std::filesystem::path project_folder(const std::filesystem::path& document);

// A media file as a document names it by a plain path: joined to `folder` when it is
// relative and not empty (an empty one names nothing, not the folder), `relative` then
// keeping it as written; an absolute Windows path is kept as written and is not local,
// but for a share written with slashes that names a file here, which is that file.
// No path is made of one longer than base::kMaxPathBytes, before or after the join.
[[nodiscard]] MediaUrl local_media(std::string_view written, const std::filesystem::path& folder);

// A path that is absolute on Windows: a drive letter and a colon before a separator or
// the end ("D:\take.wav", "D:/take.wav"), a leading backslash ("\\server\share"), or a
// network path written with slashes ("//server/share"). It names no file here and is
// never joined to a folder.
[[nodiscard]] bool windows_absolute(std::string_view path);

// A path on a Windows drive: a drive letter and a colon, then a separator or the end
// ("C:\Users\a.wav", "D:/media/a.wav", "E:").
[[nodiscard]] bool windows_drive(std::string_view path);

// "{count} video-only clip(s) can't be synced by sound and stay where they are": the
// pictures of files without sound, which every copy keeps as they are.
[[nodiscard]] std::string video_only_issue(std::size_t count);

// "{count} markers lie before the start of the timeline or of their file and are not
// in the copy": where a new document has no time to put them at.
[[nodiscard]] std::string markers_left_out_note(std::size_t count);

// "{count} {what} are not in the copy: {names}", the first ten names listed.
[[nodiscard]] std::string left_out_note(std::size_t count, std::string_view what,
                                        const std::vector<std::string>& names);

// "{count} effect(s) and {count} transition(s) of the input are not in the copy", either
// part alone where the other counts none; nothing where both count none.
[[nodiscard]] std::optional<std::string> effects_note(std::size_t effects, std::size_t transitions);

// The carried items a new document writes as stand-ins of their length (a gap, an
// empty item, a generator item), by kind, for its notes.
struct StandIns {
  std::vector<std::string> drawn;    // titles and generators
  std::vector<std::string> unknown;  // compound and multicam clips whose content is unknown
  std::vector<std::string> empty;    // items of no media

  void add(const Carried& c);
  // "{count} titles and generators are written as {form} of their length: {names}",
  // and the like for the other kinds, the first ten names listed.
  void notes(std::string_view form, std::vector<std::string>& out) const;
};

// A timeline read as a project's, for what a compound clip or nested sequence plays.
struct TimelineRead {
  std::vector<Track> tracks;
  std::vector<ClipSpan> clips;
  std::vector<MediaInfo> media;  // of each clip
  std::vector<PictureUse> pictures;
  std::vector<Carried> carried;
};

// Adds what `read` plays to `content`, on tracks of its own (named "{angle} / {track}"
// where `angle` is given): each clip's picture and sound and its further uses, the
// pictures no clip plays, each title and generator as a picture of no file, and what
// its own compound clips play, in place. Only its pictures where `with_pictures`, its
// sounds where `with_sounds`.
void add_uses(Content& content, const TimelineRead& read, bool with_pictures, bool with_sounds,
              std::string_view angle = {});

// "{path}: {reason}", the error of every reader and writer of the project layer.
[[nodiscard]] std::unexpected<std::string> path_error(const std::filesystem::path& path, std::string_view reason);

}  // namespace project::detail
