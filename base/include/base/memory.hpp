// The machine's memory, and giving memory back before its buffer is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace base {

// Hands the whole pages inside [data, data + bytes) back to the system while the
// allocation holding them lives on; their contents are lost. For a large buffer
// consumed front to back whose output is built beside it: what has been read stops
// counting against the process at once, not when the whole buffer goes. A no-op where
// the system offers no such call.
void release_pages(void* data, std::size_t bytes);

// Bytes of physical memory the machine has; absent where the system does not say.
[[nodiscard]] std::optional<std::uint64_t> physical_memory();

}  // namespace base
