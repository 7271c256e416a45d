// The engine's one data-parallel worker pool (oneTBB): a parallel map whose results
// come back in input order while the calling thread takes part and waits. Maps nest
// (windows inside a pair inside a run) without extra threads, and a limit caps the
// threads of every map while it lives.
//
// The engine reports failures as values, and a result type of std::expected carries
// them back in order. An exception from the work function (an allocation that fails)
// ends the map and is thrown again to its caller, whose entry point turns it into an
// error; it never ends the program from a worker.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace sync_core::detail {

namespace pool_impl {

// Work started on the pool that no thread has taken up yet. While there is some, a
// pipe's stage does not keep its thread waiting for the next block.
inline std::atomic<std::size_t>& unstarted() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// fn, counted as unstarted until a thread takes it up.
template <class F>
auto counted(F&& fn) {
  unstarted().fetch_add(1);
  return [f = std::forward<F>(fn)]() {
    unstarted().fetch_sub(1);
    f();
  };
}

// How many waits for work of its own the calling thread is in. What the pool hands it
// while it waits must not keep it, since its own work goes on when the wait ends.
inline thread_local int own_waits = 0;

class OwnWait {
 public:
  OwnWait() { ++own_waits; }
  ~OwnWait() { --own_waits; }
  OwnWait(const OwnWait&) = delete;
  OwnWait& operator=(const OwnWait&) = delete;
};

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
  // As with the pool, an exception (an allocation that fails) ends the map and comes
  // back to the caller instead of ending the program from a helper thread.
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) body(i);
    } catch (...) {
      next = count;
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

// Plain threads take no other work while they wait.
template <class F>
void isolated(F&& fn) {
  fn();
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

inline std::size_t threads() {
  const std::size_t cap = thread_cap().load();
  return cap != 0 ? cap : std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// Pieces of work started on plain threads, from the caller or from one another;
// wait() returns once every one started before it returns has ended.
class Group {
 public:
  template <class F>
  void run(F&& fn) {
    const std::lock_guard lock(mutex_);
    threads_.emplace_back(counted(std::forward<F>(fn)));
  }
  void wait() {
    for (;;) {
      std::thread t;
      {
        const std::lock_guard lock(mutex_);
        if (threads_.empty()) return;
        t = std::move(threads_.front());
        threads_.pop_front();
      }
      t.join();
    }
  }
  ~Group() { wait(); }

 private:
  std::mutex mutex_;
  std::deque<std::thread> threads_;
};

// One piece of work started beside the caller, on a plain thread.
// A pipe starts its next task only once the last one has left its stage, so joining
// that one first costs no more than its return.
class Background {
 public:
  template <class F>
  void run(F&& fn) {
    wait();
    thread_ = std::thread(counted(std::forward<F>(fn)));
  }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  ~Background() { wait(); }

 private:
  std::thread thread_;
};
#else
template <class Body>
void for_each_index(std::size_t count, Body&& body) {
  const OwnWait waiting;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
  });
}

// A thread waiting inside fn for maps that fn started runs only their work, never a
// task from outside: a stage that takes up another stage's task (which may be the one
// that feeds it) while it waits could wait for itself.
template <class F>
void isolated(F&& fn) {
  tbb::this_task_arena::isolate(std::forward<F>(fn));
}

class Cap {
 public:
  explicit Cap(std::size_t threads) : control_(tbb::global_control::max_allowed_parallelism, threads) {}

 private:
  tbb::global_control control_;
};

inline std::size_t threads() {
  return std::max<std::size_t>(
      1, std::min<std::size_t>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism),
                               static_cast<std::size_t>(tbb::this_task_arena::max_concurrency())));
}

// Pieces of work started on the pool, from the caller or from one another; wait()
// takes part in them and returns once every one has ended.
class Group {
 public:
  template <class F>
  void run(F&& fn) {
    group_.run(counted(std::forward<F>(fn)));
  }
  void wait() { group_.wait(); }
  ~Group() { group_.wait(); }

 private:
  tbb::task_group group_;
};

// One piece of work started beside the caller, on the pool: a group of one, whose
// wait() runs it on the calling thread if no worker has taken it yet.
using Background = Group;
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

// A stage of a pipeline: `consume` runs on the blocks one producer hands over, one
// at a time and in the order handed over, on the pool while the producer goes on
// making the next ones. At most `depth` blocks wait; past that the producer waits for
// the stage, or runs it itself when no worker has started it, so the pipe never waits
// for a thread that is not coming (a pool of one thread runs everything in order on
// the producer). `consume` may throw: the exception is kept, the blocks after it are
// dropped, and push or finish rethrows it to the producer.
template <class Block>
class Pipe {
 public:
  Pipe(std::function<void(Block&)> consume, std::size_t depth) : consume_(std::move(consume)), depth_(depth) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
      more_.notify_one();
    }
    const pool_impl::OwnWait waiting;
    background_.wait();
  }

  void push(Block block) {
    std::unique_lock lock(mutex_);
    rethrow(lock);
    queue_.push_back(std::move(block));
    if (!task_) {
      task_ = true;
      lock.unlock();
      background_.run([this] { drain_task(); });
      lock.lock();
    } else if (lingering_) {
      more_.notify_one();
    }
    while (queue_.size() > depth_ && !failure_) {
      // A task that has not started yet is not waited for; one that waits for blocks
      // has just been woken.
      if (!busy_ && !lingering_) {
        run_queue(lock);
      } else {
        done_.wait(lock);
      }
    }
    rethrow(lock);
  }

  // Every block handed over has been consumed when this returns.
  void finish() {
    {
      // What no worker has started yet is run here rather than left to the wait,
      // which may take up other work of the pool first.
      std::unique_lock lock(mutex_);
      closing_ = true;
      more_.notify_one();
      if (!busy_ && !lingering_) run_queue(lock);
    }
    {
      const pool_impl::OwnWait waiting;
      background_.wait();
    }
    std::unique_lock lock(mutex_);
    closing_ = false;
    if (!busy_) run_queue(lock);
    rethrow(lock);
  }

 private:
  // Runs the stage, and stays for the next block while the producer is still at work
  // and the thread is not wanted elsewhere: a task started for every block would wake
  // the pool's idle threads each time, which then look for work in vain before they go
  // back to sleep. The task ends when the producer pauses longer than kLinger, when
  // other work waits for a thread (looked at every kSlice), and at once on a thread
  // that took it up while waiting for work of its own.
  static constexpr std::chrono::milliseconds kLinger{20};
  static constexpr std::chrono::milliseconds kSlice{1};

  void drain_task() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!busy_) run_queue(lock);
      if (closing_ || failure_ || pool_impl::own_waits > 0) break;
      lingering_ = true;
      bool more = false;
      for (auto waited = std::chrono::milliseconds{0}; waited < kLinger && pool_impl::unstarted().load() == 0;
           waited += kSlice) {
        // While the producer works the stage itself, its blocks are not this task's.
        more = more_.wait_for(lock, kSlice, [this] { return (!busy_ && !queue_.empty()) || closing_ || failure_; });
        if (more) break;
      }
      lingering_ = false;
      if (!more) break;
    }
    task_ = false;
    // A producer waiting for room while this task waited runs the stage itself now.
    done_.notify_all();
  }

  // With the lock held and the stage free: consumes until the queue is empty.
  void run_queue(std::unique_lock<std::mutex>& lock) {
    busy_ = true;
    while (!queue_.empty() && !failure_) {
      Block block = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        pool_impl::isolated([&] { consume_(block); });
      } catch (...) {
        lock.lock();
        failure_ = std::current_exception();
        queue_.clear();
        break;
      }
      lock.lock();
      // A producer waiting for room goes on as soon as there is some.
      done_.notify_all();
    }
    busy_ = false;
    done_.notify_all();
  }

  void rethrow(std::unique_lock<std::mutex>& lock) {
    if (!failure_) return;
    std::exception_ptr failure = failure_;
    lock.unlock();
    std::rethrow_exception(failure);
  }

  std::function<void(Block&)> consume_;
  std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::condition_variable more_;
  std::deque<Block> queue_;
  bool busy_ = false;       // a thread is consuming
  bool task_ = false;       // the stage's task has been started and has not ended
  bool lingering_ = false;  // that task waits for the next block
  bool closing_ = false;    // the producer waits for the stage to end
  std::exception_ptr failure_;
  pool_impl::Background background_;
};

// The threads a map may use now, the caller's included.
[[nodiscard]] inline std::size_t pool_threads() { return pool_impl::threads(); }

// Work started on the pool from the caller or from other work of the group, each
// piece on its own; wait() returns once all have ended.
using TaskGroup = pool_impl::Group;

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
