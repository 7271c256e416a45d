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
// place) adds what it plays: a video item its picture to the audio item's clip, a
// second channel its sound where the first was switched off.
void fold_twin(ClipSpan& kept, const ClipSpan& twin);

// "{path}: {reason}", the error of every reader and writer of the project layer.
[[nodiscard]] std::unexpected<std::string> path_error(const std::filesystem::path& path, std::string_view reason);

}  // namespace project::detail
