// Which sources the analysis run starts when. A source's 8000 Hz float samples live
// until its analysis ends (the 16-bit samples are scaled by the largest magnitude of
// the whole signal), so the sources running at once hold all of theirs together. As
// many run as the pool has threads while their float samples fit within a share of the
// machine's memory: on any event that fits, every source starts at once, and only an
// event too large for the machine waits. Sources start longest first, so the longest
// is not left to run alone at the end; a source that does not fit starts once enough
// others have ended, and alone if it must.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sync_core::detail {

// Bytes of float samples the sources running at once may hold, for a machine of
// `physical` bytes (absent: unknown): a quarter of it, and never less than 512 MiB.
[[nodiscard]] std::uint64_t admission_budget(std::optional<std::uint64_t> physical);

class Admission {
 public:
  // The sources' stated lengths in seconds (absent: unknown), how many may run at once
  // and the bytes their float samples may take together. A source of unknown length
  // counts as long as the longest known one; when no length is known at all, only
  // `most_at_once` limits the run.
  // `pieces` (empty, or one per source) adds the bytes a source decoded in pieces holds
  // in the pieces finished ahead of their turn.
  Admission(std::span<const std::optional<double>> seconds, std::size_t most_at_once, std::uint64_t budget,
            std::span<const std::uint64_t> pieces = {});

  // The sources that may start now, in the order to start them; they count as
  // running from here on.
  [[nodiscard]] std::vector<std::size_t> admit();
  // A running source has ended and given back its room.
  void finished(std::size_t source);

  [[nodiscard]] std::uint64_t cost(std::size_t source) const { return cost_[source]; }

 private:
  std::vector<std::uint64_t> cost_;   // bytes of float samples at 8000 Hz
  std::vector<std::size_t> waiting_;  // longest first
  std::uint64_t budget_;
  std::uint64_t held_ = 0;
  std::size_t running_ = 0;
  std::size_t most_at_once_;
};

}  // namespace sync_core::detail
