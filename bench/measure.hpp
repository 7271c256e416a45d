// What the benchmark programs measure of their own process: the kernel's high-water
// mark of resident memory (reset between steps), CPU time, and whole numbers of the
// command line.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace bench {

template <class Int>
std::optional<Int> whole_number(std::string_view text) {
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Starts a new high-water mark of resident memory (VmHWM), so that a step is measured
// without what the process held at its peak before it.
void reset_peak_memory();

// A "Vm...:" figure of /proc/self/status ("VmHWM:", "VmRSS:") in MiB; NaN when it cannot
// be read.
[[nodiscard]] double status_mib(std::string_view key);

// The process's peak resident memory over its whole life, MiB.
[[nodiscard]] double process_peak_mib();

// User plus system time, s, of this process (RUSAGE_SELF) or of its waited-for
// children (RUSAGE_CHILDREN).
[[nodiscard]] double cpu_seconds(int who);

}  // namespace bench
