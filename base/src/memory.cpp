#include "base/memory.hpp"

#include <cstdint>

#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif
#if defined(__APPLE__)
#include <sys/sysctl.h>
#include <sys/types.h>
#endif

namespace base {

void release_pages(void* data, std::size_t bytes) {
#if defined(MADV_DONTNEED)
  static const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || data == nullptr) return;
  const auto size = static_cast<std::uintptr_t>(page);
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Only pages that lie wholly inside the range: the ones at its edges may hold
  // other data, or the allocator's own.
  const std::uintptr_t first = (begin + size - 1) / size * size;
  const std::uintptr_t last = (begin + bytes) / size * size;
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
  (void)data;
  (void)bytes;
#endif
}

void populate_pages(void* data, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  static const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || data == nullptr || bytes == 0) return;
  const auto size = static_cast<std::uintptr_t>(page);
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Every page the range touches: populating never changes what a page holds, so
  // edge pages shared with other data are safe.
  const std::uintptr_t first = begin / size * size;
  const std::uintptr_t last = (begin + bytes + size - 1) / size * size;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

std::optional<std::uint64_t> physical_memory() {
#if defined(__APPLE__)
  std::uint64_t bytes = 0;
  std::size_t size = sizeof bytes;
  if (::sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) != 0 || size != sizeof bytes || bytes == 0)
    return std::nullopt;
  return bytes;
#elif defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  const auto p = static_cast<std::uint64_t>(pages);
  const auto size = static_cast<std::uint64_t>(page);
  if (p > UINT64_MAX / size) return UINT64_MAX;
  return p * size;
#else
  return std::nullopt;
#endif
}

}  // namespace base
