#include "sync_core/lib.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

project::ClipSpan clip(const char* path, std::size_t track, double start, double source_start) {
  return project::ClipSpan{"", path, track, start, source_start, 1.0};
}

TEST(Sources, GroupsByTrackAndEqualPath) {
  const std::vector<project::ClipSpan> clips = {
      clip("a/b.wav", 0, 0, 0), clip("a//b.wav", 0, 5, 0), clip("a/b.wav", 1, 0, 0),
      clip("./b.wav", 0, 0, 0), clip("b.wav", 0, 0, 0),
  };
  const auto s = sync_core::sources(clips);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].path, "a/b.wav");  // written as the first clip has it
  EXPECT_EQ(s[0].clips, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(s[1].track, 1u);
  EXPECT_EQ(s[2].path, "./b.wav");
  EXPECT_EQ(s[3].path, "b.wav");
  EXPECT_TRUE(sync_core::sources({}).empty());
}

TEST(Sources, OriginIsEarliestFileZeroPassingOverNaN) {
  const double nan = std::nan("");
  auto s = sync_core::sources({clip("x.wav", 0, 10.0, 2.0), clip("x.wav", 0, 30.0, 25.0), clip("x.wav", 0, nan, 0)});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].origin, 5.0);

  s = sync_core::sources({clip("y.wav", 0, nan, 0)});
  EXPECT_TRUE(std::isnan(s[0].origin));
  s = sync_core::sources({clip("y.wav", 0, nan, 0), clip("y.wav", 0, 4.0, 1.0)});
  EXPECT_EQ(s[0].origin, 3.0);
}

TEST(Error, DisplayTexts) {
  EXPECT_EQ(sync_core::Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).text(),
            "io: No such file or directory");
  EXPECT_EQ(sync_core::Error::decode("a.wav: no audio track").text(), "decode: a.wav: no audio track");
  EXPECT_EQ(sync_core::Error::cancelled().text(), "cancelled");
}

}  // namespace
