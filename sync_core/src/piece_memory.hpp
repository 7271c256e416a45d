// What the decoding in pieces holds in memory, for the run's admission, which needs
// nothing else of the decoder's insides.
#pragma once

#include <cstdint>

namespace sync_core::decode::detail {

// The most bytes of output that the pieces of a file stating `seconds` hold besides the joined
// output, on the pool's threads now: 0 for a file decoded in one pass.
[[nodiscard]] std::uint64_t piece_bytes(double seconds);

}  // namespace sync_core::decode::detail
