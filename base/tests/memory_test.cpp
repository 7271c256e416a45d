#include "base/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace
