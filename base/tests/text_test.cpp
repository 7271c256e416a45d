#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(base::trim(" 25 "), "25");
  EXPECT_EQ(base::trim("\t\n a b \r"), "a b");
  EXPECT_EQ(base::trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(base::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(base::trim("   "), "");
  EXPECT_EQ(base::trim("x\xC2"), "x\xC2");  // a broken tail stops trimming
}

TEST(Text, WhiteSpaceAtAPosition) {
  const std::string_view s = "a\xC2\xA0" "b\xE2\x80\x8B" "c\xC2";
  EXPECT_EQ(base::white_space_at(s, 0), 0u);
  EXPECT_EQ(base::white_space_at(s, 1), 2u);  // no-break space
  EXPECT_EQ(base::white_space_at(s, 4), 0u);  // zero-width space is not white space
  EXPECT_EQ(base::white_space_at(s, 8), 0u);  // a broken sequence
  EXPECT_EQ(base::white_space_at(s, 9), 0u);  // past the end
  EXPECT_EQ(base::white_space_at("\xE3\x80\x80", 0), 3u);
  EXPECT_EQ(base::white_space_at("\xC2\x85", 0), 2u);  // next line, U+0085
}

TEST(Text, Utf8ValidationAndLossyConversion) {
  EXPECT_TRUE(base::is_valid_utf8("Caf\xC3\xA9 \xF0\x9F\x8E\xB5"));
  EXPECT_FALSE(base::is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(base::is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(base::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_EQ(base::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one replacement, then the next byte as it is.
  EXPECT_EQ(base::lossy_utf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(base::lossy_utf8("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, PathsAndNames) {
  EXPECT_EQ(base::file_name_text("/a/b/clip.wav"), "clip.wav");
  EXPECT_EQ(base::file_name_text("/a/b/"), "");
  EXPECT_EQ(base::path_text(std::filesystem::path("/x/\xFF.wav")), "/x/\xEF\xBF\xBD.wav");
  EXPECT_EQ(base::ascii_lower("Show.FCPXMLD\xC3\x89"), "show.fcpxmld\xC3\x89");
}

}  // namespace
