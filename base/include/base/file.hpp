// Whole-file reading and the one crash-safe writer: every synced copy is written to a
// temporary file in the target folder, flushed to disk, closed and renamed over the
// target, so an interrupted or failed write never leaves a half-written file, and a
// failure is always reported.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Error texts are the operating system's description ("No such file or directory").
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                                std::string_view contents);

// The operating system's text for an errno value.
[[nodiscard]] std::string os_error_text(int errnum);

// The file's metadata can be read (it exists; an empty path never does). Never throws,
// unlike std::filesystem::exists on an unreadable folder.
[[nodiscard]] bool file_exists(const std::filesystem::path& path);

// Owns one POSIX file descriptor and closes it when it goes out of scope; -1 is "none".
// Movable, not copyable, so exactly one owner ever closes a descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, ignoring the result (for read-only use).
  void reset() { (void)close(); }
  // Closes now and returns the errno close gives, 0 on success or when none is held.
  // Deferred write errors (NFS, full disks) surface here, so writers must look at it.
  [[nodiscard]] int close();

 private:
  int fd_ = -1;
};

}  // namespace base
