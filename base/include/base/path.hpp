// Paths compared as the whole program compares them: component by component, the
// root of an absolute path first, with repeated and trailing separators and
// non-leading "." components left out and nothing else normalised (".." stays,
// letter case matters).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Views into `path`'s own text: the path must outlive the result.
[[nodiscard]] std::vector<std::string_view> path_components(const std::filesystem::path& path);

// `folder` made absolute against the working directory now (an empty one is the
// working directory itself), its "." components left out; as given when the working
// directory cannot be had. The base that relative media paths of a document start
// from, fixed when it is read so they never depend on a later working directory.
[[nodiscard]] std::filesystem::path absolute_folder(const std::filesystem::path& folder);

// A Windows network (UNC) path: two separators, each a slash or a backslash, then the
// machine's name ("\\studio-nas\share\a.wav", "//studio-nas/share/a.wav"). It names a
// file on another machine, never one here, whatever this system makes of "//".
[[nodiscard]] bool is_network_path(std::string_view path);

// The file here that a network path written with two slashes names, where that file
// exists: Linux and macOS read "//srv/media/a.wav" as "/srv/media/a.wav", and a
// document made on them may write it so. Given with one slash. Absent where no such
// file exists, and for a path written with a backslash ("\\srv\share", "/\srv"),
// which only Windows writes and which names its share.
[[nodiscard]] std::optional<std::filesystem::path> local_file_of_share(std::string_view path);

// Media URLs and paths longer than this name no file anyone made. Held as a path they
// cost memory per component (a 16 MiB run of "../" makes 5.6 million of them, about
// 500 MB), so readers report such a clip's media missing and make no path of it.
inline constexpr std::size_t kMaxPathBytes = 32'768;

// The longest file name (one path component) the common file systems take, in bytes:
// ext4, XFS and Btrfs count bytes, APFS and NTFS characters, 255 of either.
inline constexpr std::size_t kMaxNameBytes = 255;

// `name` shortened to at most `max_bytes` bytes by cutting its stem, the part before the
// extension, at a UTF-8 character boundary; the extension and the last `keep` bytes of
// the stem ("-sync") stay. As it is when it fits, or when nothing of the stem can go.
[[nodiscard]] std::string fit_name(std::string_view name, std::size_t max_bytes, std::size_t keep = 0);

// How an issue shows a URL or path longer than kMaxPathBytes: its first 64 bytes
// (lossy UTF-8), then "... ({n} bytes)".
[[nodiscard]] std::string overlong_text(std::string_view text);

// A clip's media file as a reader holds it: its path, or, for a name longer than
// kMaxPathBytes, no path and the text its missing-file issue shows.
struct MediaName {
  std::filesystem::path path;
  std::optional<std::string> overlong;
};

// What an issue shows of a clip's media file: the overlong text where there is one,
// else the path.
[[nodiscard]] std::string media_text(const std::filesystem::path& path, const std::optional<std::string>& overlong);

// The plain path `text` names, joined to `folder` when relative; over kMaxPathBytes
// (before or after the join) no path is made.
[[nodiscard]] MediaName media_name(std::string_view text, const std::filesystem::path& folder = {});

}  // namespace base
