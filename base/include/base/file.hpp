// Whole-file reading and the one crash-safe writer: every synced copy is written to a
// temporary file in the target folder, flushed to disk, closed and renamed over the
// target, so an interrupted or failed write never leaves a half-written file, and a
// failure is always reported.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// Error texts are the operating system's description ("No such file or directory").
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                                std::string_view contents);

// The operating system's text for an errno value.
[[nodiscard]] std::string os_error_text(int errnum);

}  // namespace base
