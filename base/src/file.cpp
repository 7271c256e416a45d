#include "base/file.hpp"

#include "base/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace base {
namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  auto v = gen();
  for (int i = 0; i < 12; ++i) {
    s += hex[v & 0xF];
    v >>= 4;
  }
  return s;
}

}  // namespace

std::string os_error_text(int errnum) { return std::system_category().message(errnum); }

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // The descriptor is gone after close even when it fails (Linux), so never retry.
  return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view contents) {
  if (!path.has_filename()) return std::unexpected(os_error_text(EISDIR));
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  // Keep the permissions of a file being replaced; a new file gets the usual 0666 & ~umask.
  struct stat existing {};
  const bool replacing = ::stat(path.c_str(), &existing) == 0;
  if (replacing && S_ISDIR(existing.st_mode)) return std::unexpected(os_error_text(EISDIR));

  std::filesystem::path tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    // The temporary's name is the target's with 18 bytes more: shortened so that a
    // target name at the file system's limit still gets a temporary beside it.
    std::string name = ".";
    name += fit_name(path.filename().native(), kMaxNameBytes - 18);
    name += ".tmp-";
    name += random_suffix();
    tmp = dir / name;
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  if (raw < 0) return std::unexpected(os_error_text(EEXIST));
  UniqueFd fd(raw);

  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  };

  const char* p = contents.data();
  std::size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (replacing && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (const int err = fd.close(); err != 0) return fail(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace base
