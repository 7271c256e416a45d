#include "gzip.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/file.hpp"
#include "set_text.hpp"
#include "testkit/gzip.hpp"
#include "testkit/temp_dir.hpp"

namespace {

TEST(Gzip, RoundTripsThroughAnIndependentCodec) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 104729) + ' ';
  for (const std::string& text : {std::string(), std::string("<a/>"), big}) {
    const std::string packed = als::detail::gzip(text).value();
    EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(testkit::gunzip(packed), text);
    // Equal texts give equal files: no time or host in the header.
    EXPECT_EQ(als::detail::gzip(text).value(), packed);
  }
}

TEST(Gzip, ReadsMembersInPiecesAndConcatenatedMembers) {
  const testkit::TempDir dir("als-gzip");
  std::string big;
  for (int i = 0; i < 100000; ++i) big += std::to_string(i) + '\n';
  // Stored without compression, so the file spans many 32 KiB reads.
  const std::string stored = testkit::gzip(big, 0);
  ASSERT_GT(stored.size(), 4u * 32768u);
  EXPECT_EQ(als::detail::gunzip_file(dir.write("big.gz", stored)).value(), big);
  const std::string two = testkit::gzip("first ") + testkit::gzip("second");
  EXPECT_EQ(als::detail::gunzip_file(dir.write("two.gz", two)).value(), "first second");
}

TEST(Gzip, DecompressionStopsAtTheTextBound) {
  const testkit::TempDir dir("als-bomb");
  // 8 MiB of zeros pack into a few KiB: the shape of a file built to exhaust memory.
  const std::string bomb = testkit::gzip(std::string(std::size_t{8} << 20, '\0'), 9);
  ASSERT_LT(bomb.size(), 64u * 1024u);
  const auto path = dir.write("bomb.als", bomb);
  auto refused = als::detail::gunzip_file(path, std::size_t{1} << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "io: the set holds more than 1048576 bytes of text");
  // Exactly at the bound is still read.
  EXPECT_EQ(als::detail::gunzip_file(path, std::size_t{8} << 20).value().size(), std::size_t{8} << 20);
  EXPECT_EQ(als::detail::max_text_bytes, std::size_t{2} << 30);
}

TEST(Gzip, CorruptStreamsAreIoErrors) {
  const testkit::TempDir dir("als-corrupt");
  std::string damaged = testkit::gzip("<Ableton><LiveSet/></Ableton>");
  damaged[12] = static_cast<char>(damaged[12] ^ 0x55);
  std::string bad_crc = testkit::gzip("<Ableton/>");
  bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 1);
  for (const std::string& bytes : {damaged, bad_crc, testkit::gzip("x") + "trailing junk"}) {
    auto got = als::detail::gunzip_file(dir.write("bad.als", bytes));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), als::Error::Io);
    EXPECT_TRUE(got.error().text().starts_with("io: corrupt gzip stream (")) << got.error().text();
  }
}

}  // namespace
