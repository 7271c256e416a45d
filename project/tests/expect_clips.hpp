// One check for the clips a reader found, shared by the readers' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "project/lib.hpp"

namespace project::testing {

struct ExpectedClip {
  std::string name;
  std::filesystem::path path;
  std::size_t track;
  double start, source_start, duration;
};

inline void expect_clips(const std::vector<ClipSpan>& clips, std::span<const ExpectedClip> expected) {
  ASSERT_EQ(clips.size(), expected.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clips[i].name, expected[i].name);
    EXPECT_EQ(clips[i].path, expected[i].path);
    EXPECT_EQ(clips[i].track, expected[i].track);
    // Frame counts divided by the rate: equal within the rounding of one division.
    EXPECT_DOUBLE_EQ(clips[i].start, expected[i].start);
    EXPECT_DOUBLE_EQ(clips[i].source_start, expected[i].source_start);
    EXPECT_DOUBLE_EQ(clips[i].duration, expected[i].duration);
  }
}

inline void expect_clips(const std::vector<ClipSpan>& clips, const std::vector<ExpectedClip>& expected) {
  expect_clips(clips, std::span<const ExpectedClip>(expected));
}

// What a clip shows and plays.
struct ExpectedUse {
  std::string name;
  bool picture, enabled, picture_enabled;
};

inline void expect_uses(const std::vector<ClipSpan>& clips, std::span<const ExpectedUse> expected) {
  ASSERT_EQ(clips.size(), expected.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(clips[i].name, expected[i].name);
    EXPECT_EQ(clips[i].picture, expected[i].picture);
    EXPECT_EQ(clips[i].enabled, expected[i].enabled);
    EXPECT_EQ(clips[i].picture_enabled, expected[i].picture_enabled);
  }
}

inline std::vector<ExpectedUse> uses_of(const std::vector<ClipSpan>& clips) {
  std::vector<ExpectedUse> out;
  for (const ClipSpan& c : clips) out.push_back({c.name, c.picture.value_or(false), c.enabled, c.picture_enabled});
  return out;
}

}  // namespace project::testing
