// Writes a scenario into a folder, for trying a sync run by hand or feeding the
// accuracy benchmark:  scenario_make PRESET DIR [SEED]  (the presets are listed by its usage)
#include "testkit/scenario.hpp"

#include "base/number.hpp"
#include "base/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    fmt::print(stderr, "usage: scenario_make {} DIR [SEED]\n", fmt::join(testkit::preset_names(), "|"));
    return 2;
  }
  const auto which = testkit::preset_named(argv[1]);
  if (!which) {
    fmt::print(stderr, "unknown preset {}\n", argv[1]);
    return 2;
  }
  std::uint64_t seed = 1;
  if (argc == 4) {
    const auto v = base::parse_f64(argv[3]);
    if (!v || *v < 0 || *v != static_cast<double>(static_cast<std::uint64_t>(*v))) {
      fmt::print(stderr, "seed must be a whole number: {}\n", argv[3]);
      return 2;
    }
    seed = static_cast<std::uint64_t>(*v);
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto made = testkit::generate(testkit::preset(*which, seed), argv[2]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  if (!made) {
    fmt::print(stderr, "{}\n", made.error());
    return 1;
  }
  for (const testkit::FileTruth& f : made->files)
    fmt::print("{}\t{}\t{:.1f} s\t{} Hz\t{:.1f} ppm\n", base::file_name_text(f.path),
               std::isnan(f.position) ? std::string("unplaced") : base::fixed(f.position, 6), f.duration,
               f.sample_rate, f.drift_ppm);
  fmt::print("{}\n{}\ngenerated in {:.2f} s\n", base::path_text(made->project), base::path_text(made->truth),
             took.count());
  return 0;
}
