// Signal makers shared by the engine's tests and benchmarks, so both measure the same
// input. Each is fully set by its arguments: the same seed gives the same samples on
// every run and machine (std::mt19937 is specified bit for bit).
#pragma once

#include <cstddef>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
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

// An event at 8000 Hz: noise bursts of speech-like length and spacing with an attack
// and a decay, band-limited by a two-pole filter, over a faint bed.
inline std::vector<float> speech_bursts(double seconds, std::uint32_t seed) {
  constexpr double kRate = 8000.0;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_real_distribution<double> len(0.08, 0.4);
  std::uniform_real_distribution<double> gap(0.05, 0.6);
  std::uniform_real_distribution<float> amp(0.1f, 0.8f);
  const auto total = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> x(total);
  for (float& v : x) v = 0.003f * u(rng);
  double t = 0.1;
  while (t < seconds) {
    const auto first = static_cast<std::size_t>(t * kRate);
    const auto count = static_cast<std::size_t>(len(rng) * kRate);
    const float a = amp(rng);
    float lp1 = 0.0f;
    float lp2 = 0.0f;
    for (std::size_t k = 0; k < count && first + k < total; ++k) {
      const float attack = std::min(1.0f, static_cast<float>(k) / 80.0f);
      const float decay = std::exp(-static_cast<float>(k) / static_cast<float>(count) * 3.0f);
      const float n = u(rng);
      lp1 = 0.5f * lp1 + 0.5f * n;  // take the top off
      lp2 = 0.9f * lp2 + 0.1f * n;  // and the bottom
      x[first + k] += a * attack * decay * (lp1 - lp2) * 2.0f;
    }
    t += static_cast<double>(count) / kRate + gap(rng);
  }
  return x;
}

// 16-bit mono PCM WAVE at 8000 Hz, samples clamped to [-1, 1] and rounded.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  const auto put_le = [](std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  std::string data;
  for (float x : samples) {
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    put_le(data, static_cast<std::uint16_t>(v), 2);
  }
  std::string file = "RIFF";
  put_le(file, static_cast<std::uint32_t>(36 + data.size()), 4);
  file += "WAVEfmt ";
  put_le(file, 16, 4);
  put_le(file, 1, 2);      // PCM
  put_le(file, 1, 2);      // mono
  put_le(file, 8000, 4);   // rate
  put_le(file, 16000, 4);  // bytes per second
  put_le(file, 2, 2);      // block alignment
  put_le(file, 16, 2);     // bits
  file += "data";
  put_le(file, static_cast<std::uint32_t>(data.size()), 4);
  file += data;
  std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
}

}  // namespace testkit
