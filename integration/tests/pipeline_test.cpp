// The analysis run on real containers and codecs: what the pool's pipeline made of the
// generated event's files is, bit for bit, what decoding and analysing each file one
// stage after the other on one thread makes of it.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis_internal.hpp"
#include "base/text.hpp"
#include "decode_internal.hpp"
#include "shared_road.hpp"

namespace {

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out(v.size());
  std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  return out;
}

TEST(Pipeline, ScenarioFilesAnalyseAsInSequence) {
  const integration::testing::SharedRoad* shared = integration::testing::shared_road();
  ASSERT_NE(shared, nullptr) << integration::testing::shared_road_error();
  const integration::Road& road = shared->road;
  ASSERT_FALSE(road.sources.empty());
  const sync_core::decode::detail::SequentialSinks sequential;
  const sync_core::CancelFlag cancel{false};
  for (std::size_t i = 0; i < road.sources.size(); ++i) {
    const auto& path = road.sources[i].path;
    SCOPED_TRACE(base::file_name_text(path));
    ASSERT_TRUE(road.analyses[i]) << road.analyses[i].error().text();
    const sync_core::Analysis& piped = *road.analyses[i];
    auto decoded = sync_core::decode::decode(path, cancel);
    ASSERT_TRUE(decoded) << decoded.error().text();
    const sync_core::Analysis one = sync_core::analysis::detail::analyze_sequential(path, std::move(*decoded));
    EXPECT_EQ(piped.samples, one.samples);
    EXPECT_EQ(bits(piped.envelope), bits(one.envelope));
    EXPECT_EQ(piped.mask, one.mask);
    EXPECT_EQ(bits(piped.peaks), bits(one.peaks));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(piped.repetition), std::bit_cast<std::uint32_t>(one.repetition));
    EXPECT_EQ(piped.duration, one.duration);
  }
}

}  // namespace
