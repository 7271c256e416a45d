#include "shared_road.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <system_error>

namespace integration::testing {
namespace {

namespace fs = std::filesystem;

struct State {
  std::unique_ptr<SharedRoad> road;
  std::string error;
  bool tried = false;
};

State& state() {
  static State s;
  return s;
}

// Removes the scenario's folder once every test has run.
class Cleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    State& s = state();
    if (s.road) {
      std::error_code ec;
      fs::remove_all(s.road->dir, ec);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

}  // namespace

const SharedRoad* shared_road() {
  State& s = state();
  if (s.tried) return s.road.get();
  s.tried = true;
  const fs::path dir = fs::temp_directory_path() / ("vandrelume-integration-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(dir, ec);
  // Seed 1 of the small preset: six devices, eight files, about three and a half minutes.
  auto scenario = testkit::generate(testkit::preset(testkit::Preset::small, 1), dir);
  if (!scenario) {
    s.error = scenario.error();
    fs::remove_all(dir, ec);
    return nullptr;
  }
  auto road = run_road(scenario->project);
  if (!road) {
    s.error = road.error();
    fs::remove_all(dir, ec);
    return nullptr;
  }
  s.road = std::make_unique<SharedRoad>(SharedRoad{dir, std::move(*scenario), std::move(*road)});
  return s.road.get();
}

const std::string& shared_road_error() { return state().error; }

}  // namespace integration::testing
