// The engine's entry points never throw: see base/guard.hpp.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string_view>
#include <type_traits>

#include "base/guard.hpp"
#include "sync_core/records.hpp"

namespace sync_core::detail {

// fn() (a std::expected<T, Error>), with every exception it throws turned into
// Error::Decode "{subject}: out of memory" (of that cause) or "{subject}: {what the
// library said}".
template <class F>
[[nodiscard]] std::invoke_result_t<F&> guarded(std::string_view subject, F&& fn) {
  return base::guarded(fn, [subject](std::string_view why) -> std::invoke_result_t<F&> {
    const auto cause = why == base::kOutOfMemory ? Error::Cause::OutOfMemory : Error::Cause::Unreadable;
    return std::unexpected(Error::decode(fmt::format("{}: {}", subject, why), cause));
  });
}

}  // namespace sync_core::detail
