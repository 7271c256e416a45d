// Inside the project component only: the FCPXML time grammar over pugixml's tree and
// the writer's rational time text, for the reader, the writer and their tests.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace project::fcpxml {

// An FCPXML time attribute in seconds: "1001/30000s", "3600s", "12.5s". Absent when
// the attribute is missing, lacks the "s", does not parse, or divides by zero.
[[nodiscard]] std::optional<double> attr_time(pugi::xml_node element, const char* name);

// A grid of `ticks` per second stepped `step` ticks at a time: (30000, 1001) for
// 29.97 frames, (25, 1) for 25 frames, (48000, 1) for samples.
struct Quantum {
  std::uint32_t ticks = 1;
  std::uint32_t step = 1;
};

// `seconds` on the grid as a reduced fraction, "{n}s" or "{n}/{d}s". The step count is
// rounded half away from zero and saturates at the 64-bit limits (NaN gives 0); the
// fraction is formed in 128 bits, so no count overflows it. A duration is at least
// one step.
[[nodiscard]] std::string time_text(double seconds, Quantum quantum, bool duration);

// The step count `time_text` writes for `seconds`.
[[nodiscard]] std::int64_t steps(double seconds, Quantum quantum, bool duration);

}  // namespace project::fcpxml
