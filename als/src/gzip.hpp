// The gzip codec of the library over zlib: reading a whole set file into its text,
// with a bound on the text so a small hostile file cannot exhaust memory, and
// compressing a synced copy with a fixed header so equal texts give equal files.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "als/lib.hpp"

namespace als::detail {

// 2 GiB: far beyond any real set (the largest seen are tens of MiB of text).
inline constexpr std::size_t max_text_bytes = std::size_t{1} << 31;

// The decompressed contents of a gzip file (concatenated members allowed), read in
// 32 KiB pieces. More than `limit` bytes of text: Error::Io.
[[nodiscard]] std::expected<std::string, Error> gunzip_file(const std::filesystem::path& path,
                                                            std::size_t limit = max_text_bytes);

// One gzip member at level 6 with the header 1f 8b 08 00 00 00 00 00 00 ff (no
// flags, no time, unknown system).
[[nodiscard]] std::expected<std::string, Error> gzip(std::string_view text);

}  // namespace als::detail
