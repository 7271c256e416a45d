// Entry points that promise failures as values keep that promise with this: an
// allocation that fails (a file stating sizes no machine holds, or just a full
// machine) or a library that throws ends the one call with that call's own error,
// never the run or the program.
#pragma once

#include <exception>
#include <new>
#include <string_view>
#include <type_traits>

namespace base {

// What `guarded` hands on for a failed allocation.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// fn(), or on_failure(why) when fn throws, with `why` kOutOfMemory for a failed
// allocation, else the exception's own text. Both return the same type.
template <class F, class G>
[[nodiscard]] std::invoke_result_t<F&> guarded(F&& fn, G&& on_failure) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return on_failure(kOutOfMemory);
  } catch (const std::exception& e) {
    return on_failure(std::string_view(e.what()));
  } catch (...) {
    return on_failure(std::string_view("unexpected failure"));
  }
}

}  // namespace base
