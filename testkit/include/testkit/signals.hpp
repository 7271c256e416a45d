// Signal makers shared by the engine's tests and benchmarks, so both measure the same
// input. Each is fully set by its arguments: the same seed gives the same samples on
// every run and machine (std::mt19937 is specified bit for bit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace testkit {

// White noise, uniform in [-amplitude, amplitude).
inline std::vector<float> noise(std::size_t n, std::uint32_t seed, float amplitude = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

}  // namespace testkit
