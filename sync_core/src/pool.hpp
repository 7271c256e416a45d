// The engine's one data-parallel worker pool (oneTBB): a parallel map whose results
// come back in input order while the calling thread takes part and waits. Maps nest
// (windows inside a pair inside a run) without extra threads, and a limit caps the
// threads of every map while it lives.
//
// The work function must not throw: the engine reports failures as values, and a
// result type of std::expected carries them back in order.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace sync_core::detail {

namespace pool_impl {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see the synchronisation inside the (uninstrumented) oneTBB
// library and takes every task hand-off for a race. Under it the pool runs on plain
// threads, whose start and join it understands, so that races in the work itself are
// still found. Nested maps start their own threads.
inline std::atomic<std::size_t>& thread_cap() {
  static std::atomic<std::size_t> cap{0};
  return cap;
}

template <class Body>
void for_each_index(std::size_t count, Body&& body) {
  const std::size_t cap = thread_cap().load();
  const std::size_t limit = cap != 0 ? cap : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t threads = std::min(count, limit);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < count; i = next++) body(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

class Cap {
 public:
  explicit Cap(std::size_t threads) : previous_(thread_cap().exchange(threads)) {}
  Cap(const Cap&) = delete;
  Cap& operator=(const Cap&) = delete;
  ~Cap() { thread_cap().store(previous_); }

 private:
  std::size_t previous_;
};
#else
template <class Body>
void for_each_index(std::size_t count, Body&& body) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
  });
}

class Cap {
 public:
  explicit Cap(std::size_t threads) : control_(tbb::global_control::max_allowed_parallelism, threads) {}

 private:
  tbb::global_control control_;
};
#endif

}  // namespace pool_impl

// fn(i) for every i below count, results in index order. fn is called concurrently
// from several threads (each index once) and must be safe for that.
template <class F>
[[nodiscard]] auto parallel_map(std::size_t count, F&& fn) {
  using R = std::invoke_result_t<F&, std::size_t>;
  static_assert(!std::is_void_v<R>, "parallel_map collects one result per index");
  // optional, so results need no default constructor and can be move-only.
  std::vector<std::optional<R>> slots(count);
  pool_impl::for_each_index(count, [&](std::size_t i) { slots[i].emplace(std::invoke(fn, i)); });
  std::vector<R> out;
  out.reserve(count);
  for (std::optional<R>& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// fn(item) for every item of the list, results in list order.
template <class T, class F>
[[nodiscard]] auto parallel_map(std::span<T> items, F&& fn) {
  return parallel_map(items.size(), [&](std::size_t i) { return std::invoke(fn, items[i]); });
}

// At most `threads` threads (the caller included) work on any map while this lives;
// 1 runs everything on the calling thread. For benchmarks and tests: it is global to
// the process, and the innermost living limit wins.
class ThreadLimit {
 public:
  explicit ThreadLimit(std::size_t threads) : cap_(threads == 0 ? 1 : threads) {}

 private:
  pool_impl::Cap cap_;
};

}  // namespace sync_core::detail
