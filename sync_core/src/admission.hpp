// Which sources the analysis run starts when. A source's 8000 Hz float samples live
// until its analysis ends (the 16-bit samples are scaled by the largest magnitude of
// the whole signal), so every source started at once would hold all of them together.
// Sources start longest first, so the longest is not left to run alone at the end,
// and only while the float samples of those running fit within what the 16-bit
// samples of all sources take: the run's peak stays near what it keeps. A source that
// does not fit starts once enough others have ended, and alone if it must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sync_core::detail {

class Admission {
 public:
  // The sources' stated lengths in seconds (absent: unknown) and how many may run at
  // once. A source of unknown length counts as long as the longest known one; when no
  // length is known at all, only `most_at_once` limits the run.
  Admission(std::span<const std::optional<double>> seconds, std::size_t most_at_once);

  // The sources that may start now, in the order to start them; they count as
  // running from here on.
  [[nodiscard]] std::vector<std::size_t> admit();
  // A running source has ended and given back its room.
  void finished(std::size_t source);

  [[nodiscard]] std::uint64_t budget() const { return budget_; }
  [[nodiscard]] std::uint64_t cost(std::size_t source) const { return cost_[source]; }

 private:
  std::vector<std::uint64_t> cost_;   // bytes of float samples at 8000 Hz
  std::vector<std::size_t> waiting_;  // longest first
  std::uint64_t budget_ = 0;
  std::uint64_t held_ = 0;
  std::size_t running_ = 0;
  std::size_t most_at_once_;
};

}  // namespace sync_core::detail
