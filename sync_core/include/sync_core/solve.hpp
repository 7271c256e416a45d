// The position solver: pairwise offset constraints between sources become one position
// per source (where its file's time zero lies on the project timeline). Groups joined
// by edges each keep one reference source where the project put it; the others are
// solved by weighted least squares, rejecting the worst disagreeing audio edge until
// all agree. Also the reading of a date and time out of a file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sync_core {

// position[b] - position[a] = offset.
struct Edge {
  std::optional<std::size_t> pair;  // index into SyncResult::pairs; absent for timestamps
  std::size_t a = 0;
  std::size_t b = 0;
  double offset = 0.0;
  double weight = 0.0;
  double residual = 0.0;
  bool from_timestamp = false;
  bool rejected = false;

  friend bool operator==(const Edge&, const Edge&) = default;
};

enum class SourceStatus : std::uint8_t { Reference, Audio, Timestamp, Unplaced };

namespace solve {

struct Solution {
  std::vector<double> positions;
  std::vector<SourceStatus> status;
};

[[nodiscard]] Solution solve(std::size_t count, std::vector<Edge>& edges, std::span<const double> origins,
                             std::span<const double> durations);

// Groups over the unrejected edges; every source in exactly one list, members
// ascending, lists ordered by their smallest member.
[[nodiscard]] std::vector<std::vector<std::size_t>> components(std::size_t count, std::span<const Edge> edges);

// Seconds on a fixed scale, from eight digits, an underscore and six digits that form a
// real date and time of day (YYYYMMDD_HHMMSS); the leftmost such run counts.
[[nodiscard]] std::optional<double> filename_timestamp(std::string_view name);

}  // namespace solve
}  // namespace sync_core
