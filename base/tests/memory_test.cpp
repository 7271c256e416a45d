#include "base/memory.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace {

TEST(Memory, PhysicalMemoryIsKnownInWholePages) {
  const auto bytes = base::physical_memory();
#if defined(__linux__) || defined(__APPLE__)
  ASSERT_TRUE(bytes);
#endif
  if (!bytes) GTEST_SKIP() << "this system does not say";
  // Any machine that runs the tests has more than this; a page count and a page size
  // multiplied in too narrow a type would come out wrapped or zero.
  EXPECT_GE(*bytes, std::uint64_t{64} << 20);
  EXPECT_EQ(*bytes % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
}

TEST(Memory, PopulatedPagesAreResidentAndKeepWhatTheyHold) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // A mapping of its own, so that no page of it has been touched before.
  const std::size_t pages = 256;
  void* mapped = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(mapped);
  const std::size_t written = page * 2 + 77;
  for (std::size_t i = 0; i < written; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  // From inside the written part, across its edge page, into room never written.
  base::populate_pages(bytes + 5, page * 200);
  base::populate_pages(nullptr, page);
  base::populate_pages(bytes, 0);
  for (std::size_t i = 0; i < written; ++i) ASSERT_EQ(bytes[i], i % 251) << "byte " << i;
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // Kernels before 5.14 refuse the call, and then the pages come in as they are written.
  if (::madvise(bytes + (pages - 1) * page, page, MADV_POPULATE_WRITE) != 0) {
    ::munmap(mapped, pages * page);
    GTEST_SKIP() << "this kernel does not populate pages on request";
  }
  std::vector<unsigned char> resident(pages);
  ASSERT_EQ(::mincore(mapped, pages * page, resident.data()), 0);
  for (std::size_t i = 0; i <= 200; ++i) EXPECT_TRUE(resident[i] & 1) << "page " << i;
  for (std::size_t i = 202; i + 1 < pages; ++i) EXPECT_FALSE(resident[i] & 1) << "page " << i;
#endif
  // Read only now: reading a page never written maps it in too.
  for (std::size_t i = written; i < page * 201; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  ::munmap(mapped, pages * page);
}

}  // namespace
