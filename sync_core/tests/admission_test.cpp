#include "admission.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {

using sync_core::detail::Admission;
using Starts = std::vector<std::size_t>;

std::vector<std::optional<double>> lengths(std::initializer_list<std::optional<double>> s) { return s; }

// Bytes of float samples at 8000 Hz for this many seconds.
constexpr std::uint64_t floats(std::uint64_t seconds) { return seconds * 8000u * 4u; }
constexpr std::uint64_t kPlenty = std::uint64_t{4} << 30;

TEST(Admission, EverySourceStartsAtOnceLongestFirstWhenAllFit) {
  // Three recordings of about half an hour: 165 MiB of floats in all.
  const auto s = lengths({1800.0, 2160.0, 2040.0});
  Admission a(s, 8, kPlenty);
  EXPECT_EQ(a.cost(1), floats(2160));
  EXPECT_EQ(a.admit(), (Starts{1, 2, 0}));
  EXPECT_EQ(a.admit(), Starts{});
}

// The pieces a long source holds count with its samples: two sources whose samples
// alone would fit beside each other do not once their pieces are added.
TEST(Admission, PiecesCountWithTheirSource) {
  const auto s = lengths({100.0, 90.0});
  const std::vector<std::uint64_t> pieces = {floats(20), 0};
  Admission with(s, 8, floats(200), pieces);
  EXPECT_EQ(with.cost(0), floats(120));
  EXPECT_EQ(with.cost(1), floats(90));
  EXPECT_EQ(with.admit(), (Starts{0}));
  with.finished(0);
  EXPECT_EQ(with.admit(), (Starts{1}));
  Admission without(s, 8, floats(200));
  EXPECT_EQ(without.admit(), (Starts{0, 1}));
}

TEST(Admission, LongestFirstWhileTheFloatsFitTheBudget) {
  const auto s = lengths({10.0, 100.0, 50.0, 40.0});
  Admission a(s, 8, floats(100));
  EXPECT_EQ(a.admit(), (Starts{1}));  // 100 s fills the room; the others wait
  EXPECT_EQ(a.admit(), Starts{});
  a.finished(1);
  EXPECT_EQ(a.admit(), (Starts{2, 3, 0}));  // 50 + 40 + 10 fit exactly
  EXPECT_EQ(a.admit(), Starts{});
}

TEST(Admission, AShorterSourceThatFitsDoesNotWaitBehindALongerOne) {
  const auto s = lengths({60.0, 50.0, 45.0, 5.0});
  Admission a(s, 8, floats(80));
  // 50 does not fit beside 60; the 5 does.
  EXPECT_EQ(a.admit(), (Starts{0, 3}));
  a.finished(3);
  EXPECT_EQ(a.admit(), Starts{});
  a.finished(0);
  EXPECT_EQ(a.admit(), (Starts{1}));  // 50 + 45 is more than 80
  a.finished(1);
  EXPECT_EQ(a.admit(), (Starts{2}));
}

TEST(Admission, ASourceLargerThanTheRoomRunsAlone) {
  const auto s = lengths({10.0, 300.0, 10.0});
  Admission a(s, 8, floats(160));
  EXPECT_EQ(a.admit(), (Starts{1}));
  a.finished(1);
  EXPECT_EQ(a.admit(), (Starts{0, 2}));  // equal lengths keep the project's order
}

TEST(Admission, NoMoreAtOnceThanTheThreads) {
  const auto s = lengths({1.0, 1.0, 1.0, 1.0});
  Admission a(s, 2, kPlenty);
  EXPECT_EQ(a.admit(), (Starts{0, 1}));
  a.finished(1);
  EXPECT_EQ(a.admit(), (Starts{2}));
  a.finished(0);
  a.finished(2);
  EXPECT_EQ(a.admit(), (Starts{3}));
  Admission none(s, 0, kPlenty);  // no thread count is taken as one
  EXPECT_EQ(none.admit(), (Starts{0}));
}

TEST(Admission, UnknownAndUntrustworthyLengths) {
  {
    // An unknown length counts as the longest known one.
    const auto s = lengths({std::nullopt, 100.0, 20.0});
    Admission a(s, 8, floats(110));
    EXPECT_EQ(a.cost(0), a.cost(1));
    EXPECT_EQ(a.admit(), (Starts{0}));
    a.finished(0);
    EXPECT_EQ(a.admit(), (Starts{1}));
  }
  {
    // With no length known, only the threads limit the run.
    const auto s = lengths({std::nullopt, std::nullopt, std::nullopt});
    Admission a(s, 2, 1);
    EXPECT_EQ(a.admit(), (Starts{0, 1}));
  }
  {
    // NaN and negative lengths are unknown; an absurd one is capped, not wrapped.
    const auto s = lengths({std::nan(""), -5.0, 1e300, 10.0});
    const std::uint64_t capped = floats(1'000'000'000);
    Admission a(s, 8, capped / 2 * 3);
    EXPECT_EQ(a.cost(2), capped);
    EXPECT_EQ(a.cost(0), a.cost(2));
    EXPECT_EQ(a.cost(1), a.cost(2));
    // Room for one and a half of the long ones: one at a time, the short one beside.
    EXPECT_EQ(a.admit(), (Starts{0, 3}));
    a.finished(0);
    EXPECT_EQ(a.admit(), (Starts{1}));
  }
  {
    Admission empty(std::vector<std::optional<double>>{}, 8, kPlenty);
    EXPECT_EQ(empty.admit(), Starts{});
  }
}

TEST(Admission, TheBudgetIsAQuarterOfTheMachineAndAtLeast512MiB) {
  constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
  const struct {
    std::optional<std::uint64_t> physical;
    std::uint64_t budget;
  } cases[] = {
      {std::nullopt, 512 * MiB},
      {0, 512 * MiB},
      {1024 * MiB, 512 * MiB},
      {2048 * MiB, 512 * MiB},
      {3000 * MiB, 750 * MiB},
      {16384 * MiB, 4096 * MiB},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() / 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_core::detail::admission_budget(c.physical), c.budget) << c.physical.value_or(0);
  }
}

}  // namespace
