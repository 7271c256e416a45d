// Text conventions: Unicode white-space trimming, UTF-8 validation, lossy conversion
// (invalid sequences become U+FFFD) for paths shown to the user or turned into names,
// and ASCII-only case folding for extensions and keywords.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// Strips characters with the Unicode White_Space property from both ends.
[[nodiscard]] std::string_view trim(std::string_view text);

// Byte length of the white-space character (same property as `trim`) that begins at
// byte `at`; 0 when another character, a broken sequence or the end is there.
[[nodiscard]] std::size_t white_space_at(std::string_view text, std::size_t at);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes one U+FFFD, as the WHATWG decoder does.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// A path as text for messages and names (lossy).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

[[nodiscard]] std::string ascii_lower(std::string_view text);

// The last path component as lossy text; empty when the path has no file name.
[[nodiscard]] std::string file_name_text(const std::filesystem::path& path);

}  // namespace base
