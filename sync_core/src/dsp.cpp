#include "sync_core/dsp.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/number.hpp"
#include "pool.hpp"

namespace sync_core::dsp {

static_assert(sizeof(Bin) == sizeof(fftwf_complex), "std::complex<float> must match fftwf_complex");

namespace {

// FFTW's planner (plan creation and destruction) keeps global state and is not
// thread-safe; executing a finished plan is. Every planner call takes this lock. It
// is never destroyed, because threads may end (and drop their plans) after static
// destruction has begun.
std::mutex& planner_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

struct AlignedFree {
  void operator()(void* p) const { fftwf_free(p); }
};
template <class T>
using Aligned = std::unique_ptr<T[], AlignedFree>;

template <class T>
Aligned<T> aligned(std::size_t count) {
  void* p = fftwf_malloc(sizeof(T) * std::max<std::size_t>(count, 1));
  if (p == nullptr) std::abort();  // as std::vector would on exhaustion, without throwing
  return Aligned<T>(static_cast<T*>(p));
}

enum class Direction { Forward, Inverse };

// Transforms from this size up take long enough to be worth a thread of their own.
constexpr std::size_t kSideBySide = std::size_t{1} << 16;

// An immutable FFTW plan of one size and direction, made on aligned scratch arrays
// with FFTW_ESTIMATE (no timing measurements, so the same plan and the same bits on
// every run). It runs on any arrays of the same alignment through the new-array
// interface.
class Plan {
 public:
  Plan(std::size_t n, Direction dir) : n_(n) {
    auto real = aligned<float>(n);
    auto bins = aligned<fftwf_complex>(n / 2 + 1);
    const int size = static_cast<int>(n);
    const std::lock_guard guard(planner_lock());
    plan_ = dir == Direction::Forward
                ? fftwf_plan_dft_r2c_1d(size, real.get(), bins.get(), FFTW_ESTIMATE)
                : fftwf_plan_dft_c2r_1d(size, bins.get(), real.get(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    // FFTW has a real transform for every size >= 1; a missing plan is a broken library.
    if (plan_ == nullptr) std::abort();
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan() {
    const std::lock_guard guard(planner_lock());
    fftwf_destroy_plan(plan_);
  }

  // Destroys `in` for the inverse direction.
  void run(float* in, Bin* out) const {
    if (fftwf_alignment_of(in) == 0 && fftwf_alignment_of(reinterpret_cast<float*>(out)) == 0) {
      fftwf_execute_dft_r2c(plan_, in, reinterpret_cast<fftwf_complex*>(out));
      return;
    }
    auto a_in = aligned<float>(n_);
    auto a_out = aligned<fftwf_complex>(n_ / 2 + 1);
    std::memcpy(a_in.get(), in, sizeof(float) * n_);
    fftwf_execute_dft_r2c(plan_, a_in.get(), a_out.get());
    std::memcpy(static_cast<void*>(out), a_out.get(), sizeof(Bin) * (n_ / 2 + 1));
  }
  void run(Bin* in, float* out) const {
    if (fftwf_alignment_of(reinterpret_cast<float*>(in)) == 0 && fftwf_alignment_of(out) == 0) {
      fftwf_execute_dft_c2r(plan_, reinterpret_cast<fftwf_complex*>(in), out);
      return;
    }
    auto a_in = aligned<fftwf_complex>(n_ / 2 + 1);
    auto a_out = aligned<float>(n_);
    std::memcpy(a_in.get(), in, sizeof(Bin) * (n_ / 2 + 1));
    fftwf_execute_dft_c2r(plan_, a_in.get(), a_out.get());
    std::memcpy(out, a_out.get(), sizeof(float) * n_);
  }

 private:
  std::size_t n_;
  fftwf_plan plan_ = nullptr;
};

// Makes plans on first request and keeps them, keyed by size and direction.
class Planner {
 public:
  std::shared_ptr<const Plan> plan(std::size_t n, Direction dir) {
    auto& slot = plans_[{n, dir}];
    if (!slot) slot = std::make_shared<const Plan>(n, dir);
    return slot;
  }

 private:
  std::map<std::pair<std::size_t, Direction>, std::shared_ptr<const Plan>> plans_;
};

// One planner per thread, made on the thread's first transform and kept until the
// thread ends; only the thread itself touches it, so fetching a plan takes no lock
// (making one takes the planner lock).
struct Plans {
  Planner planner;
};
thread_local Plans PLANS;

std::shared_ptr<const Plan> fetch(std::size_t n, Direction dir) { return PLANS.planner.plan(n, dir); }

}  // namespace

std::vector<Bin> spectrum(std::span<const float> signal, std::size_t n) {
  if (n == 0) return {};
  const std::shared_ptr<const Plan> plan = fetch(n, Direction::Forward);
  auto input = aligned<float>(n);
  const std::size_t used = std::min(n, signal.size());
  std::copy_n(signal.begin(), used, input.get());
  std::fill(input.get() + used, input.get() + n, 0.0f);
  std::vector<Bin> out(n / 2 + 1);
  plan->run(input.get(), out.data());
  return out;
}

std::vector<float> inverse_spectrum(std::vector<Bin> bins, std::size_t n) {
  if (n == 0) return {};
  const std::shared_ptr<const Plan> plan = fetch(n, Direction::Inverse);
  // A short list is treated as zero-padded: the transform reads n/2 + 1 bins.
  bins.resize(n / 2 + 1);
  // A real signal has real DC and Nyquist bins (for n = 1 the one bin is both).
  bins.front().imag(0.0f);
  bins.back().imag(0.0f);
  std::vector<float> out(n);
  plan->run(bins.data(), out.data());
  return out;
}

namespace {

// a times the conjugate of b: the cross-spectrum bin of a correlation.
Bin cross(Bin a, Bin b) {
  const float are = a.real();
  const float aim = a.imag();
  const float bre = b.real();
  const float bim = b.imag();
  return Bin(are * bre + aim * bim, aim * bre - are * bim);
}

}  // namespace

std::vector<float> xcorr(std::span<const float> a, std::span<const float> b, std::size_t n) {
  // A signal against itself has one spectrum; the product below gives the same bits
  // with it as with a second transform of the same samples. Two long signals are
  // transformed side by side: each transform is the same whichever thread makes it.
  const bool same = a.data() == b.data() && a.size() == b.size();
  std::vector<Bin> p;
  std::vector<Bin> bs;
  if (same) {
    p = spectrum(a, n);
  } else if (n >= kSideBySide) {
    (void)sync_core::detail::parallel_map(2, [&](std::size_t k) {
      (k == 0 ? p : bs) = spectrum(k == 0 ? a : b, n);
      return true;
    });
  } else {
    p = spectrum(a, n);
    bs = spectrum(b, n);
  }
  // Each bin is read whole before it is written, so p may stand for both.
  const std::vector<Bin>& q = same ? p : bs;
  for (std::size_t k = 0; k < std::min(p.size(), q.size()); ++k) p[k] = cross(p[k], q[k]);
  return inverse_spectrum(std::move(p), n);
}

std::vector<float> xcorr(std::span<const Bin> spectrum_a, std::span<const float> b, std::size_t n) {
  std::vector<Bin> p = spectrum(b, n);
  for (std::size_t k = 0; k < std::min(p.size(), spectrum_a.size()); ++k) p[k] = cross(spectrum_a[k], p[k]);
  return inverse_spectrum(std::move(p), n);
}

float quantile(std::span<float> values, double q) {
  if (values.empty()) return 0.0f;
  const double want = base::round_half_away(q * static_cast<double>(values.size() - 1));
  // q outside [0, 1] stays inside the list rather than reading past it.
  const std::size_t k = std::min(base::saturate_cast<std::size_t>(want), values.size() - 1);
  // libstdc++'s nth_element is introselect: linear on average, and its fallback
  // (heap selection) bounds the worst case by O(n log n).
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(), base::TotalLess{});
  return values[k];
}

}  // namespace sync_core::dsp
