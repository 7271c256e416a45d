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

// Maps in at once the pages of [data, data + bytes), which must lie inside one live
// allocation, before they are first written; their contents do not change. A page's
// first write otherwise costs a fault of its own, dear in a virtual machine; faulting
// a buffer's next stretch in one call costs about half. A no-op where the system
// offers no such call or refuses it.
void populate_pages(void* data, std::size_t bytes);

// Bytes of physical memory the machine has; absent where the system does not say.
[[nodiscard]] std::optional<std::uint64_t> physical_memory();

}  // namespace base
