// One small generated scenario and one run of the road over it, shared by every test
// of the program: generating and analysing take seconds, so it is done once, on first
// use, and its folder is removed when the program ends.
#pragma once

#include <filesystem>

#include "integration/accuracy_check.hpp"
#include "testkit/scenario.hpp"

namespace integration::testing {

struct SharedRoad {
  std::filesystem::path dir;
  testkit::Scenario scenario;
  Road road;
};

// Null when generating or the road failed; `shared_road_error` then says why.
[[nodiscard]] const SharedRoad* shared_road();
[[nodiscard]] const std::string& shared_road_error();

}  // namespace integration::testing
