#include "admission.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/number.hpp"

namespace sync_core::detail {

namespace {

constexpr double kRate = 8000.0;
constexpr std::uint64_t kFloatBytes = 4;
constexpr std::uint64_t kKeptBytes = 2;  // each 16-bit sample the analysis keeps

}  // namespace

Admission::Admission(std::span<const std::optional<double>> seconds, std::size_t most_at_once)
    : cost_(seconds.size(), 0), most_at_once_(std::max<std::size_t>(most_at_once, 1)) {
  std::uint64_t longest = 0;
  bool any_known = false;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    const std::optional<double>& s = seconds[i];
    if (!s || !(*s >= 0.0)) continue;
    any_known = true;
    // A header stating centuries is not trusted with an overflow.
    cost_[i] = base::saturate_cast<std::uint64_t>(std::ceil(std::min(*s, 1e9) * kRate)) * kFloatBytes;
    longest = std::max(longest, cost_[i]);
  }
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    if (!seconds[i] || !(*seconds[i] >= 0.0)) cost_[i] = longest;
    kept += cost_[i] / kFloatBytes * kKeptBytes;
  }
  budget_ = any_known ? kept : std::numeric_limits<std::uint64_t>::max();
  waiting_.resize(seconds.size());
  for (std::size_t i = 0; i < waiting_.size(); ++i) waiting_[i] = i;
  // Equal lengths keep the project's order.
  std::stable_sort(waiting_.begin(), waiting_.end(), [&](std::size_t a, std::size_t b) { return cost_[a] > cost_[b]; });
}

std::vector<std::size_t> Admission::admit() {
  std::vector<std::size_t> out;
  // The first that fits, longest first: a long source waiting for room does not keep
  // shorter ones that fit beside the running ones from starting.
  for (auto it = waiting_.begin(); it != waiting_.end() && running_ < most_at_once_;) {
    const std::uint64_t c = cost_[*it];
    if (running_ > 0 && c > budget_ - std::min(held_, budget_)) {
      ++it;
      continue;
    }
    out.push_back(*it);
    held_ += c;
    ++running_;
    it = waiting_.erase(it);
  }
  return out;
}

void Admission::finished(std::size_t source) {
  held_ -= std::min(held_, cost_[source]);
  if (running_ > 0) --running_;
}

}  // namespace sync_core::detail
