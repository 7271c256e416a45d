#include "measure.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "base/file.hpp"
#include "base/text.hpp"

namespace bench {

// The kernel resets the mark when 5 is written to clear_refs.
void reset_peak_memory() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const auto written = ::write(fd, "5", 1);
  ::close(fd);
}

double status_mib(std::string_view key) {
  auto status = base::read_file("/proc/self/status");
  if (!status) return std::nan("");
  const std::size_t at = status->find(key);
  if (at == std::string::npos) return std::nan("");
  std::string_view rest = std::string_view(*status).substr(at + key.size());
  rest = rest.substr(0, rest.find('\n'));
  rest = base::trim(rest);
  rest = rest.substr(0, rest.find(' '));
  const auto kib = whole_number<std::uint64_t>(rest);
  return kib ? static_cast<double>(*kib) / 1024.0 : std::nan("");
}

double process_peak_mib() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nan("");
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

namespace {
double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }
}  // namespace

double cpu_seconds(int who) {
  rusage usage{};
  if (::getrusage(who, &usage) != 0) return std::nan("");
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

}  // namespace bench
