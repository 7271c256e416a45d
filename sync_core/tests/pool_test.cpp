#include "pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using sync_core::detail::parallel_map;

// Work of uneven length, so that late indices often finish before early ones.
std::uint64_t churn(std::size_t i) {
  std::uint64_t x = i + 1;
  for (std::size_t r = 0; r < (i % 7) * 2000; ++r) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
  return x ^ i;
}

TEST(Pool, KeepsInputOrder) {
  const std::vector<std::uint64_t> got = parallel_map(std::size_t{2000}, churn);
  ASSERT_EQ(got.size(), 2000u);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], churn(i)) << i;

  std::vector<int> items(500);
  std::iota(items.begin(), items.end(), -250);
  const std::vector<long> doubled = parallel_map(std::span(items), [](int v) { return 2L * v; });
  for (std::size_t i = 0; i < items.size(); ++i) ASSERT_EQ(doubled[i], 2L * items[i]);

  EXPECT_TRUE(parallel_map(std::size_t{0}, churn).empty());
}

TEST(Pool, MoveOnlyResultsWithoutDefaultConstructor) {
  struct Tag {
    explicit Tag(std::size_t v) : value(v) {}
    std::size_t value;
  };
  const auto got = parallel_map(std::size_t{300}, [](std::size_t i) { return std::make_unique<Tag>(i * 3); });
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i]->value, i * 3);
}

TEST(Pool, NestedMapsEachKeepOrder) {
  // Pairs inside a run, windows inside a pair.
  const auto outer = parallel_map(std::size_t{24}, [](std::size_t pair) {
    return parallel_map(std::size_t{150}, [pair](std::size_t window) { return churn(pair * 1000 + window); });
  });
  ASSERT_EQ(outer.size(), 24u);
  for (std::size_t p = 0; p < outer.size(); ++p) {
    ASSERT_EQ(outer[p].size(), 150u);
    for (std::size_t w = 0; w < outer[p].size(); ++w) ASSERT_EQ(outer[p][w], churn(p * 1000 + w)) << p << " " << w;
  }
}

TEST(Pool, EachIndexRunsOnce) {
  std::vector<std::atomic<int>> calls(5000);
  const auto got = parallel_map(calls.size(), [&](std::size_t i) { return ++calls[i]; });
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(calls[i].load(), 1) << i;
    ASSERT_EQ(got[i], 1);
  }
}

TEST(Pool, LimitOfOneRunsOnCallingThread) {
  const sync_core::detail::ThreadLimit limit(1);
  const std::thread::id caller = std::this_thread::get_id();
  const auto ids = parallel_map(std::size_t{64}, [](std::size_t i) {
    return parallel_map(std::size_t{8}, [i](std::size_t j) {
      (void)churn(i + j);
      return std::this_thread::get_id();
    });
  });
  for (const auto& inner : ids) {
    for (const std::thread::id id : inner) ASSERT_EQ(id, caller);
  }
}

// A pipe's stage waits a little for the producer's next block before its task ends.
// Every block is consumed once, in order and never two at once, whether the stage's
// task is waiting, has ended while the producer paused, or was never started (one
// thread), and a pipe finished half way goes on with the blocks after.
TEST(Pool, PipeConsumesEveryBlockOnceInOrder) {
  using namespace std::chrono_literals;
  for (const std::size_t threads : {1, 2, 8}) {
    const sync_core::detail::ThreadLimit limit(threads);
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    {
      sync_core::detail::Pipe<int> pipe(
          [&](int& block) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            seen.push_back(block);
            if (block % 7 == 0) std::this_thread::sleep_for(1ms);
            inside.fetch_sub(1);
          },
          2);
      for (int block = 0; block < 200; ++block) {
        pipe.push(block);
        // Longer than the stage waits for a block.
        if (block % 50 == 49) std::this_thread::sleep_for(40ms);
        if (block == 120) pipe.finish();
      }
      pipe.finish();
      EXPECT_EQ(seen.size(), 200u) << threads;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int>(i)) << threads;
    EXPECT_FALSE(overlapped) << threads;
  }
}

TEST(Pool, PipeHandsTheStagesFailureToTheProducer) {
  std::vector<int> seen;
  sync_core::detail::Pipe<int> pipe(
      [&](int& block) {
        if (block == 3) throw std::runtime_error("stage");
        seen.push_back(block);
      },
      2);
  EXPECT_THROW(
      {
        for (int block = 0; block < 100; ++block) pipe.push(block);
        pipe.finish();
      },
      std::runtime_error);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

}  // namespace
