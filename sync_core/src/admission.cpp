#include "admission.hpp"

#include <algorithm>
#include <cmath>

#include "base/number.hpp"

namespace sync_core::detail {

namespace {

constexpr double kRate = 8000.0;
constexpr std::uint64_t kFloatBytes = 4;
// The rest of the machine's memory is left to the decoders, the analysis's other
// buffers, the matching and everything else the machine runs.
constexpr std::uint64_t kShare = 4;
constexpr std::uint64_t kLeastBudget = std::uint64_t{512} << 20;

}  // namespace

std::uint64_t admission_budget(std::optional<std::uint64_t> physical) {
  return std::max(physical.value_or(0) / kShare, kLeastBudget);
}

Admission::Admission(std::span<const std::optional<double>> seconds, std::size_t most_at_once, std::uint64_t budget,
                     std::span<const std::uint64_t> pieces)
    : cost_(seconds.size(), 0), budget_(budget), most_at_once_(std::max<std::size_t>(most_at_once, 1)) {
  std::uint64_t longest = 0;
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    const std::optional<double>& s = seconds[i];
    if (!s || !(*s >= 0.0)) continue;
    // A header stating centuries is not trusted with an overflow.
    cost_[i] = base::saturate_cast<std::uint64_t>(std::ceil(std::min(*s, 1e9) * kRate)) * kFloatBytes;
    longest = std::max(longest, cost_[i]);
  }
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    if (!seconds[i] || !(*seconds[i] >= 0.0)) cost_[i] = longest;
  }
  for (std::size_t i = 0; i < pieces.size() && i < cost_.size(); ++i) {
    cost_[i] = pieces[i] > ~cost_[i] ? ~std::uint64_t{0} : cost_[i] + pieces[i];
  }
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
