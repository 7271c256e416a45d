// Allocation failures inside the engine: the process's allocation functions are
// replaced (in this test program only) by ones that refuse any single request above a
// limit while a test has one set, so that one source's decode runs out of memory on
// every machine, under every sanitizer, without a real memory limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "sync_core/lib.hpp"
#include "testkit/signals.hpp"
#include "testkit/temp_dir.hpp"

namespace {

// 0: no limit.
std::atomic<std::size_t> g_limit{0};

void* allocate(std::size_t size, std::size_t alignment) {
  const std::size_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) throw std::bad_alloc();
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_nothrow(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Refuses every single allocation above `bytes` while it lives.
class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t bytes) { g_limit.store(bytes); }
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
  ~AllocationLimit() { g_limit.store(0); }
};

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using sync_core::Error;
using sync_core::Source;

// Two short sources around a long one. At 8000 Hz a 2 s source's largest buffer is
// 64 KB, the 90 s one's decoded samples pass 1 MiB while they are still arriving.
constexpr std::size_t kLimit = 1 << 20;

TEST(AnalysisRun, ASourceThatRunsOutOfMemoryFailsAlone) {
  const testkit::TempDir dir("vandrelume-memory");
  testkit::write_wav(dir.path() / "a.wav", testkit::noise(2 * 8000, 1, 0.3f));
  testkit::write_wav(dir.path() / "long.wav", testkit::noise(90 * 8000, 2, 0.3f));
  testkit::write_wav(dir.path() / "c.wav", testkit::noise(2 * 8000, 3, 0.3f));
  const std::vector<Source> sources = {Source{dir.path() / "a.wav", {0}, 0, 0.0},
                                       Source{dir.path() / "long.wav", {1}, 1, 0.0},
                                       Source{dir.path() / "c.wav", {2}, 2, 0.0}};
  const sync_core::CancelFlag cancel{false};
  std::vector<std::expected<sync_core::Analysis, Error>> results;
  {
    const AllocationLimit limit(kLimit);
    results = sync_core::analyze_sources(sources, {}, cancel);
  }
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]) << results[0].error().text();
  EXPECT_NEAR(results[0]->duration, 2.0, 1e-9);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error(),
            Error::decode(sources[1].path.string() + ": out of memory", Error::Cause::OutOfMemory));
  // The user is told the machine ran short, not that the file is damaged.
  EXPECT_EQ(sync_core::unreadable(results[1].error()), sync_core::Unreadable::OutOfMemory);
  ASSERT_TRUE(results[2]) << results[2].error().text();
  EXPECT_NEAR(results[2]->duration, 2.0, 1e-9);

  // Without the limit the same source is analysed: the failure was the allocation's.
  const auto again = sync_core::analysis::analyze(sources[1].path, cancel);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_NEAR(again->duration, 90.0, 1e-9);
}

TEST(SyncRun, MatchingThatRunsOutOfMemoryIsAnError) {
  const testkit::TempDir dir("vandrelume-memory");
  const std::vector<float> event = testkit::speech_bursts(40.0, 5);
  testkit::write_wav(dir.path() / "a.wav", event);
  testkit::write_wav(dir.path() / "b.wav", std::vector<float>(event.begin() + 8000, event.end()));
  const sync_core::CancelFlag cancel{false};
  const auto a = sync_core::analysis::analyze(dir.path() / "a.wav", cancel);
  const auto b = sync_core::analysis::analyze(dir.path() / "b.wav", cancel);
  ASSERT_TRUE(a && b);
  const std::vector<Source> sources = {Source{dir.path() / "a.wav", {0}, 0, 0.0},
                                       Source{dir.path() / "b.wav", {1}, 1, 0.0}};
  const std::vector<sync_core::AnalysisRef> analyses = {&*a, &*b};
  std::expected<sync_core::SyncResult, Error> r;
  {
    // The fine stage's 32768-point spectra need 128 KiB each.
    const AllocationLimit limit(64 * 1024);
    r = sync_core::sync_sources(sources, analyses, {}, {}, cancel);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::decode("a.wav ~ b.wav: out of memory", Error::Cause::OutOfMemory));
  const auto unlimited = sync_core::sync_sources(sources, analyses, {}, {}, cancel);
  ASSERT_TRUE(unlimited) << unlimited.error().text();
  EXPECT_EQ(unlimited->pairs.size(), 1u);
}

}  // namespace
