#include "base/memory.hpp"

#include <cstdint>

#if __has_include(<sys/mman.h>) && __has_include(<unistd.h>)
#include <sys/mman.h>
#include <unistd.h>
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

}  // namespace base
