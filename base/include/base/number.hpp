// Number conventions shared by every component: strict parsing of numbers read from
// project text, the two float-to-text forms (shortest positional, fixed precision),
// rounding half away from zero, saturating float-to-integer conversion and the IEEE
// total order used by stable sorts. None of it depends on the C locale, so a toolkit
// that switches to a decimal-comma locale cannot change what is read or written.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace base {

// The whole text must be a decimal literal: optional sign, digits with an optional
// point (at least one digit on either side), optional exponent; or inf, infinity, nan
// in any letter case. No hexadecimal, no surrounding blanks.
[[nodiscard]] std::optional<double> parse_f64(std::string_view text);

// Shortest decimal text that reads back as the same value, positional (no exponent),
// without a fractional part when whole: 25, 29.97, 0.0000001. NaN gives "NaN",
// infinities "inf" and "-inf"; negative zero gives "-0".
[[nodiscard]] std::string shortest(double value);

// The same shortest digits as JSON needs them: always with a fraction or an exponent
// (25.0, 1e+300), so a reader keeps the number a float.
[[nodiscard]] std::string shortest_json(double value);

// A number as a person reads it, for a value stored as a 32-bit float (a tempo): the
// shortest positional text that reads back as the same float, or, when that needs
// more than `max_decimals` decimals, the value rounded to `max_decimals` with trailing
// zeros dropped. 119.999992 gives "120", 92.5 "92.5", 33.3333 "33.33".
[[nodiscard]] std::string readable_float(double value, int max_decimals);

// Exactly `decimals` digits after the point, rounded to nearest as the decimal
// expansion of the binary value dictates (what "{:.2}" means in the system's texts).
[[nodiscard]] std::string fixed(double value, int decimals);

// Half away from zero (2.5 -> 3, -2.5 -> -3).
[[nodiscard]] inline double round_half_away(double value) { return std::round(value); }

// Float to integer: truncates toward zero, saturates at the type's limits, NaN gives 0.
template <class Int>
[[nodiscard]] constexpr Int saturate_cast(double value) {
  static_assert(std::is_integral_v<Int>);
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  // 2^bits as a double is exact; anything at or above it saturates.
  constexpr double hi_excl = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  if (value <= lo) return std::numeric_limits<Int>::min();
  if (value >= hi_excl) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

// Keys that order floats by IEEE 754 totalOrder when compared as signed integers:
// -NaN < -inf < negatives < -0 < +0 < positives < +inf < +NaN. Inline: sorts and
// selections call them for every comparison.
[[nodiscard]] constexpr std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  if (bits < 0) bits ^= std::numeric_limits<std::int64_t>::max();
  return bits;
}
[[nodiscard]] constexpr std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  if (bits < 0) bits ^= std::numeric_limits<std::int32_t>::max();
  return bits;
}

struct TotalLess {
  bool operator()(double a, double b) const { return total_order_key(a) < total_order_key(b); }
  bool operator()(float a, float b) const { return total_order_key(a) < total_order_key(b); }
};

}  // namespace base
