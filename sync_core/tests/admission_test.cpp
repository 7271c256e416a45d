#include "admission.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

namespace {

using sync_core::detail::Admission;
using Starts = std::vector<std::size_t>;

std::vector<std::optional<double>> lengths(std::initializer_list<std::optional<double>> s) { return s; }

TEST(Admission, LongestFirstWhileTheFloatsFitTheKeptSamples) {
  // Floats take 4 bytes a sample and the kept samples 2, so the running sources' float
  // samples may cover half of all the seconds: 100 of 200 here.
  const auto s = lengths({10.0, 100.0, 50.0, 40.0});
  Admission a(s, 8);
  EXPECT_EQ(a.budget(), 200u * 8000u * 2u);
  EXPECT_EQ(a.cost(1), 100u * 8000u * 4u);
  EXPECT_EQ(a.admit(), (Starts{1}));  // 100 s fills the room; the others wait
  EXPECT_EQ(a.admit(), Starts{});
  a.finished(1);
  EXPECT_EQ(a.admit(), (Starts{2, 3, 0}));  // 50 + 40 + 10 fit exactly
  EXPECT_EQ(a.admit(), Starts{});
}

TEST(Admission, AShorterSourceThatFitsDoesNotWaitBehindALongerOne) {
  const auto s = lengths({60.0, 50.0, 45.0, 5.0});  // room for 80 s
  Admission a(s, 8);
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
  Admission a(s, 8);
  EXPECT_EQ(a.admit(), (Starts{1}));
  a.finished(1);
  EXPECT_EQ(a.admit(), (Starts{0, 2}));  // equal lengths keep the project's order
}

TEST(Admission, NoMoreAtOnceThanTheThreads) {
  const auto s = lengths({1.0, 1.0, 1.0, 1.0});
  Admission a(s, 2);
  EXPECT_EQ(a.admit(), (Starts{0, 1}));
  a.finished(1);
  EXPECT_EQ(a.admit(), (Starts{2}));
  a.finished(0);
  a.finished(2);
  EXPECT_EQ(a.admit(), (Starts{3}));
  Admission none(s, 0);  // no thread count is taken as one
  EXPECT_EQ(none.admit(), (Starts{0}));
}

TEST(Admission, UnknownAndUntrustworthyLengths) {
  {
    // An unknown length counts as the longest known one.
    const auto s = lengths({std::nullopt, 100.0, 20.0});
    Admission a(s, 8);
    EXPECT_EQ(a.cost(0), a.cost(1));
    EXPECT_EQ(a.budget(), 220u * 8000u * 2u);
    EXPECT_EQ(a.admit(), (Starts{0}));
    a.finished(0);
    EXPECT_EQ(a.admit(), (Starts{1}));
  }
  {
    // With no length known, only the threads limit the run.
    const auto s = lengths({std::nullopt, std::nullopt, std::nullopt});
    Admission a(s, 2);
    EXPECT_EQ(a.admit(), (Starts{0, 1}));
  }
  {
    // NaN and negative lengths are unknown; an absurd one is capped, not wrapped.
    const auto s = lengths({std::nan(""), -5.0, 1e300, 10.0});
    Admission a(s, 8);
    EXPECT_EQ(a.cost(0), a.cost(2));
    EXPECT_EQ(a.cost(1), a.cost(2));
    EXPECT_GT(a.cost(2), a.cost(3));
    EXPECT_LT(a.budget(), std::numeric_limits<std::uint64_t>::max());
    // Room for one and a half of the long ones: one at a time, the short one beside.
    EXPECT_EQ(a.admit(), (Starts{0, 3}));
    a.finished(0);
    EXPECT_EQ(a.admit(), (Starts{1}));
  }
  {
    Admission empty(std::vector<std::optional<double>>{}, 8);
    EXPECT_EQ(empty.admit(), Starts{});
  }
}

}  // namespace
