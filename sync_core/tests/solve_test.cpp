#include "sync_core/solve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using sync_core::Edge;
using sync_core::SourceStatus;
namespace solve = sync_core::solve;

Edge audio(std::size_t a, std::size_t b, double offset, double weight) {
  return Edge{.pair = 0, .a = a, .b = b, .offset = offset, .weight = weight};
}

Edge stamp(std::size_t a, std::size_t b, double offset) {
  return Edge{.pair = std::nullopt, .a = a, .b = b, .offset = offset, .weight = 0.0001, .from_timestamp = true};
}

using Groups = std::vector<std::vector<std::size_t>>;

TEST(Solve, ComponentsListEverySourceOrderedBySmallestMember) {
  std::vector<Edge> edges = {audio(4, 1, 0, 1), audio(3, 0, 0, 1), audio(1, 5, 0, 1), audio(0, 2, 0, 1)};
  EXPECT_EQ(solve::components(7, edges), (Groups{{0, 2, 3}, {1, 4, 5}, {6}}));

  // A rejected edge joins nothing.
  edges[1].rejected = true;
  EXPECT_EQ(solve::components(7, edges), (Groups{{0, 2}, {1, 4, 5}, {3}, {6}}));

  // Chains that merge through already-joined roots.
  const std::vector<Edge> chain = {audio(0, 1, 0, 1), audio(2, 3, 0, 1), audio(1, 3, 0, 1), audio(4, 0, 0, 1)};
  EXPECT_EQ(solve::components(5, chain), (Groups{{0, 1, 2, 3, 4}}));
  EXPECT_TRUE(solve::components(0, {}).empty());
}

TEST(Solve, LongerSourceIsTheReference) {
  // a longer: b placed 5 s after a's origin.
  std::vector<Edge> edges = {audio(0, 1, 5.0, 1.0)};
  auto s = solve::solve(2, edges, std::vector{10.0, 99.0}, std::vector{60.0, 30.0});
  EXPECT_EQ(s.positions, (std::vector{10.0, 15.0}));
  EXPECT_EQ(s.status, (std::vector{SourceStatus::Reference, SourceStatus::Audio}));
  EXPECT_EQ(edges[0].residual, 0.0);

  // b longer: a placed 5 s before b's origin.
  s = solve::solve(2, edges, std::vector{10.0, 99.0}, std::vector{30.0, 60.0});
  EXPECT_EQ(s.positions, (std::vector{94.0, 99.0}));
  EXPECT_EQ(s.status, (std::vector{SourceStatus::Audio, SourceStatus::Reference}));
}

TEST(Solve, EqualDurationsChooseTheHighestIndex) {
  std::vector<Edge> edges = {audio(0, 1, 1.0, 1.0), audio(1, 2, 1.0, 1.0)};
  const auto s = solve::solve(3, edges, std::vector{0.0, 0.0, 7.0}, std::vector{5.0, 5.0, 5.0});
  EXPECT_EQ(s.status, (std::vector{SourceStatus::Audio, SourceStatus::Audio, SourceStatus::Reference}));
  EXPECT_DOUBLE_EQ(s.positions[2], 7.0);
  EXPECT_DOUBLE_EQ(s.positions[1], 6.0);
  EXPECT_DOUBLE_EQ(s.positions[0], 5.0);

  // Durations compare in IEEE total order: +NaN is above every number, -0 below +0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Edge> two = {audio(0, 1, 1.0, 1.0)};
  EXPECT_EQ(solve::solve(2, two, std::vector{0.0, 0.0}, std::vector{nan, 1e9}).status[0], SourceStatus::Reference);
  EXPECT_EQ(solve::solve(2, two, std::vector{0.0, 0.0}, std::vector{0.0, -0.0}).status[0], SourceStatus::Reference);
}

TEST(Solve, TriangleRejectsTheDisagreeingEdge) {
  std::vector<Edge> edges = {audio(0, 1, 1.0, 4.0), audio(1, 2, 2.0, 4.0), audio(0, 2, 3.5, 1.0)};
  // The first pass gives 13/12 and 19/6 (residuals 1/12, 1/12, -1/3; see the
  // timestamp-edge copy below), so 0->2 goes and the chain is met exactly.
  const auto s = solve::solve(3, edges, std::vector{0.0, 0.0, 0.0}, std::vector{100.0, 10.0, 10.0});
  EXPECT_TRUE(edges[2].rejected);
  EXPECT_FALSE(edges[0].rejected);
  EXPECT_FALSE(edges[1].rejected);
  // Sums of a few exactly representable terms: a couple of ulps at most.
  EXPECT_NEAR(s.positions[1], 1.0, 1e-12);
  EXPECT_NEAR(s.positions[2], 3.0, 1e-12);
  EXPECT_NEAR(edges[0].residual, 0.0, 1e-12);
  EXPECT_NEAR(edges[1].residual, 0.0, 1e-12);
  EXPECT_NEAR(edges[2].residual, -0.5, 1e-12);
  EXPECT_EQ(s.status, (std::vector{SourceStatus::Reference, SourceStatus::Audio, SourceStatus::Audio}));
}

TEST(Solve, SmallDisagreementsAreAveraged) {
  // x1, x2 minimise 4(x1-1)^2 + 4(x2-x1-2)^2 + (x2-c)^2: x1 = (3+c)/6, x2 = (6+c)/3.
  // With c = 3.05 every residual stays within 0.05 s, so nothing is rejected.
  std::vector<Edge> edges = {audio(0, 1, 1.0, 4.0), audio(1, 2, 2.0, 4.0), audio(0, 2, 3.05, 1.0)};
  const auto s = solve::solve(3, edges, std::vector{0.0, 0.0, 0.0}, std::vector{100.0, 10.0, 10.0});
  for (const Edge& e : edges) EXPECT_FALSE(e.rejected);
  EXPECT_NEAR(s.positions[1], 6.05 / 6, 1e-12);
  EXPECT_NEAR(s.positions[2], 9.05 / 3, 1e-12);
  EXPECT_NEAR(edges[2].residual, 9.05 / 3 - 3.05, 1e-12);
}

TEST(Solve, TriangleResidualsBeforeRejectionMatchTheFirstPass) {
  // With only timestamp-flagged edges nothing is ever rejected, so the residuals
  // show the first pass of the audio triangle.
  std::vector<Edge> edges = {stamp(0, 1, 1.0), stamp(1, 2, 2.0), stamp(0, 2, 3.5)};
  edges[0].weight = 4.0;
  edges[1].weight = 4.0;
  edges[2].weight = 1.0;
  const auto s = solve::solve(3, edges, std::vector{0.0, 0.0, 0.0}, std::vector{100.0, 10.0, 10.0});
  EXPECT_NEAR(s.positions[1], 13.0 / 12.0, 1e-12);
  EXPECT_NEAR(s.positions[2], 19.0 / 6.0, 1e-12);
  EXPECT_NEAR(edges[0].residual, 1.0 / 12.0, 1e-12);
  EXPECT_NEAR(edges[1].residual, 1.0 / 12.0, 1e-12);
  EXPECT_NEAR(edges[2].residual, -1.0 / 3.0, 1e-12);
  EXPECT_EQ(s.status, (std::vector{SourceStatus::Reference, SourceStatus::Timestamp, SourceStatus::Timestamp}));
}

TEST(Solve, TimestampEdgesAreNeverRejected) {
  std::vector<Edge> edges = {stamp(0, 1, 3600.0)};
  const auto s = solve::solve(2, edges, std::vector{2.0, 0.0}, std::vector{100.0, 50.0});
  EXPECT_EQ(s.positions, (std::vector{2.0, 3602.0}));
  EXPECT_EQ(s.status, (std::vector{SourceStatus::Reference, SourceStatus::Timestamp}));

  // An audio edge outweighs a slightly different timestamp: the source is Audio and
  // the timestamp edge keeps its residual without being rejected.
  std::vector<Edge> near = {audio(0, 1, 1.0, 1.0), stamp(0, 1, 1.2)};
  const auto n = solve::solve(2, near, std::vector{0.0, 0.0}, std::vector{100.0, 50.0});
  EXPECT_FALSE(near[0].rejected);
  EXPECT_FALSE(near[1].rejected);
  EXPECT_NEAR(n.positions[1], 1.0, 1e-4);
  EXPECT_NEAR(near[1].residual, -0.2, 1e-4);
  EXPECT_EQ(n.status[1], SourceStatus::Audio);

  // 1000 s of disagreement pulls the audio edge's residual to about 0.1 s even at
  // weight 0.0001: the audio edge is rejected and the timestamp alone places it.
  std::vector<Edge> far = {audio(0, 1, 1.0, 1.0), stamp(0, 1, 1001.0)};
  const auto f = solve::solve(2, far, std::vector{0.0, 0.0}, std::vector{100.0, 50.0});
  EXPECT_TRUE(far[0].rejected);
  EXPECT_FALSE(far[1].rejected);
  EXPECT_EQ(f.positions[1], 1001.0);
  EXPECT_EQ(f.status, (std::vector{SourceStatus::Reference, SourceStatus::Timestamp}));
}

TEST(Solve, RejectionTakesTheLastOfEqualResiduals) {
  // Two parallel edges with offsets 1 and 2 and equal weights: both residuals are
  // 0.5 in magnitude; the later one goes, the earlier one is then met exactly.
  std::vector<Edge> edges = {audio(0, 1, 1.0, 1.0), audio(0, 1, 2.0, 1.0)};
  const auto s = solve::solve(2, edges, std::vector{0.0, 0.0}, std::vector{10.0, 1.0});
  EXPECT_FALSE(edges[0].rejected);
  EXPECT_TRUE(edges[1].rejected);
  EXPECT_EQ(s.positions[1], 1.0);
  EXPECT_EQ(edges[1].residual, -1.0);
}

TEST(Solve, AgreementWithinExactlyFiftyMillisecondsKeepsTheEdges) {
  // Offsets 0 and 0.1 with equal weights: the solution is 0.1 / 2, so the residuals
  // are exactly +0.05 and -0.05 (halving is exact). Only a residual beyond 0.05 s
  // disagrees, so both edges stay.
  std::vector<Edge> edges = {audio(0, 1, 0.0, 1.0), audio(0, 1, 0.1, 1.0)};
  auto s = solve::solve(2, edges, std::vector{0.0, 0.0}, std::vector{10.0, 1.0});
  EXPECT_EQ(edges[0].residual, 0.05);
  EXPECT_EQ(edges[1].residual, -0.05);
  EXPECT_FALSE(edges[0].rejected);
  EXPECT_FALSE(edges[1].rejected);
  EXPECT_EQ(s.status, (std::vector{SourceStatus::Reference, SourceStatus::Audio}));

  // A nanosecond wider apart, both are beyond 0.05 s by the same amount: the later
  // edge goes and the earlier one is then met exactly.
  edges = {audio(0, 1, 0.0, 1.0), audio(0, 1, 0.1 + 1e-9, 1.0)};
  s = solve::solve(2, edges, std::vector{0.0, 0.0}, std::vector{10.0, 1.0});
  EXPECT_FALSE(edges[0].rejected);
  EXPECT_TRUE(edges[1].rejected);
  EXPECT_EQ(s.positions[1], 0.0);
}

TEST(Solve, SourcesWithoutEdgesKeepTheirOrigin) {
  std::vector<Edge> edges = {audio(1, 2, 4.0, 1.0)};
  const auto s = solve::solve(4, edges, std::vector{7.5, 0.0, 1.0, -3.0}, std::vector{1.0, 1.0, 2.0, 3.0});
  EXPECT_EQ(s.positions, (std::vector{7.5, -3.0, 1.0, -3.0}));
  EXPECT_EQ(s.status,
            (std::vector{SourceStatus::Unplaced, SourceStatus::Audio, SourceStatus::Reference, SourceStatus::Unplaced}));

  std::vector<Edge> none;
  const auto empty = solve::solve(0, none, {}, {});
  EXPECT_TRUE(empty.positions.empty());
  EXPECT_TRUE(empty.status.empty());
}

TEST(Solve, NearSingularSystemsLeaveVariablesAtZero) {
  // A diagonal below 1e-15 leaves its variable at 0 instead of dividing by it; just
  // above the threshold the division happens. Timestamp edges keep the residuals
  // from triggering rejection.
  std::vector<Edge> tiny = {stamp(0, 1, 0.0)};
  tiny[0].weight = 1e-16;
  auto s = solve::solve(2, tiny, std::vector{5.0, 5.0}, std::vector{10.0, 1.0});
  EXPECT_EQ(s.positions, (std::vector{5.0, 0.0}));
  EXPECT_EQ(s.status, (std::vector{SourceStatus::Reference, SourceStatus::Timestamp}));
  EXPECT_EQ(tiny[0].residual, -5.0);

  tiny[0].weight = 1e-14;
  s = solve::solve(2, tiny, std::vector{5.0, 5.0}, std::vector{10.0, 1.0});
  EXPECT_DOUBLE_EQ(s.positions[1], 5.0);

  // Reference 2 at 10; 1 is tied to it by weight 1, 0 to 1 by weight 1e-16. Column 0
  // holds two magnitudes of 1e-16: the later row is the pivot, which is too small to
  // eliminate with, so the rows stay swapped and both diagonals end up tiny: both
  // variables stay 0. (The earlier row as pivot would have solved source 1 to 7.)
  std::vector<Edge> chain = {stamp(0, 1, 0.0), stamp(1, 2, 3.0)};
  chain[0].weight = 1e-16;
  chain[1].weight = 1.0;
  s = solve::solve(3, chain, std::vector{0.0, 0.0, 10.0}, std::vector{1.0, 1.0, 10.0});
  EXPECT_EQ(s.positions, (std::vector{0.0, 0.0, 10.0}));
}

TEST(Solve, UnrejectedAudioEdgesAllAgreeAfterSolving) {
  // A small network with one bad measurement among redundant good ones.
  const double truth[] = {0.0, 2.0, 5.0, 9.0, 14.0};
  std::vector<Edge> edges;
  for (std::size_t a = 0; a < 5; ++a) {
    for (std::size_t b = a + 1; b < 5; ++b) edges.push_back(audio(a, b, truth[b] - truth[a], 1.0 + a + b));
  }
  edges[4].offset += 0.8;  // (1, 2)
  const auto s = solve::solve(5, edges, std::vector<double>(5, 0.0), std::vector{50.0, 1.0, 1.0, 1.0, 1.0});
  for (const Edge& e : edges) {
    if (!e.rejected) {
      EXPECT_LE(std::fabs(e.residual), 0.05);
    }
  }
  EXPECT_TRUE(edges[4].rejected);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(s.positions[i], truth[i], 1e-9);
}

TEST(Solve, FilenameTimestampForms) {
  const auto bare = solve::filename_timestamp("20240131_235959");
  ASSERT_TRUE(bare);
  EXPECT_EQ(solve::filename_timestamp("ZOOM_20240131_235959.WAV"), bare);
  EXPECT_EQ(*bare - *solve::filename_timestamp("20240131_000000"), 86399.0);
  EXPECT_EQ(*solve::filename_timestamp("cam 20240201_000000 b") - *bare, 1.0);
  // Unix time plus the fixed distance of 1 March of the year 0 to the epoch.
  EXPECT_EQ(solve::filename_timestamp("19700101_000000"), 62162035200.0);
  EXPECT_EQ(*solve::filename_timestamp("20240301_000000") - *solve::filename_timestamp("20240228_000000"),
            2 * 86400.0);  // leap year

  struct Case {
    const char* name;
    bool found;
  } const cases[] = {
      {"120240131_235959", false},        // ninth date digit before
      {"20240131_2359591", false},        // seventh time digit after
      {"0240131_235959", false},          // 14 bytes
      {"20240131-235959", false},         // no underscore
      {"2024013a_235959", false},         // a letter among the digits
      {"", false},
      {"x20240131_235959y", true},
      {"120240131_235959_20230101_120000", true},  // the first run fails, the second counts
  };
  for (const Case& c : cases) EXPECT_EQ(solve::filename_timestamp(c.name).has_value(), c.found) << c.name;

  EXPECT_EQ(solve::filename_timestamp("120240131_235959_20230101_120000"),
            solve::filename_timestamp("20230101_120000"));
  // The leftmost run counts.
  EXPECT_EQ(solve::filename_timestamp("20230101_120000_20240101_120000"),
            solve::filename_timestamp("20230101_120000"));
}

// A take counter or a clip number can stand in the same form as a date and time: only
// a real date and time of day counts, and a later run in the name may still hold one.
TEST(Solve, FilenameTimestampRefusesFieldsOutOfRange) {
  struct Case {
    const char* name;
    bool found;
  } const cases[] = {
      {"20240101_201074", false},  // 74 seconds
      {"20240101_206000", false},  // 60 minutes
      {"20240101_240000", false},
      {"20240101_235959", true},
      {"20241301_000000", false},
      {"20240001_000000", false},
      {"20240100_000000", false},
      {"20240131_000000", true},
      {"20240431_000000", false},  // April has 30 days
      {"20240229_000000", true},   // a leap year
      {"20230229_000000", false},
      {"21000229_000000", false},  // a century that is no leap year
      {"20000229_000000", true},   // one that is
  };
  for (const Case& c : cases) EXPECT_EQ(solve::filename_timestamp(c.name).has_value(), c.found) << c.name;
  EXPECT_EQ(solve::filename_timestamp("take_20241301_000000_20240101_120000.wav"),
            solve::filename_timestamp("20240101_120000"));
  // The year 0000 before March is negative: 1 March of year 0 is day 0, and year 0 is a
  // leap year.
  const auto year0 = solve::filename_timestamp("00000101_000000");
  ASSERT_TRUE(year0);
  EXPECT_EQ(*year0, -(31 + 29) * 86400.0);
}

}  // namespace
