#include "base/path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testkit/temp_dir.hpp"

namespace {

TEST(Path, FitNameCutsTheStemAtACharacterBoundary) {
  const std::string long_stem(250, 'g');
  struct Case {
    const char* what;
    std::string name;
    std::size_t max;
    std::size_t keep;
    std::string fitted;
  };
  const Case cases[] = {
      {"fits", "Gig-sync.otio", 13, 5, "Gig-sync.otio"},
      {"stem cut, tail and extension kept", "Gig-2024-sync.otio", 13, 5, "Gig-sync.otio"},
      {"the limit", long_stem + "-sync.fcpxml", 255, 5, std::string(243, 'g') + "-sync.fcpxml"},
      // "ü" is two bytes: half of it never stays.
      {"multi-byte character", "a\xC3\xBC\xC3\xBC-sync.rpp", 12, 5, "a\xC3\xBC-sync.rpp"},
      {"multi-byte character cut", "a\xC3\xBC\xC3\xBC-sync.rpp", 11, 5, "a-sync.rpp"},
      {"three-byte character", "\xE2\x80\x93\xE2\x80\x93.rpp", 8, 0, "\xE2\x80\x93.rpp"},
      {"no extension", "abcdefgh", 5, 0, "abcde"},
      {"a leading dot is stem", ".abcdefgh", 5, 0, ".abcd"},
      {"nothing of the stem can go", "ab.extension", 5, 0, "ab.extension"},
      {"the tail is all there is", "-sync.otio", 5, 5, "-sync.otio"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::fit_name(c.name, c.max, c.keep), c.fitted) << c.what;
}

TEST(Path, NetworkPathsBeginWithTwoSeparatorsAndTheMachine) {
  struct Case {
    const char* path;
    bool network;
  };
  const Case cases[] = {
      {"\\\\studio-nas\\share\\a.wav", true}, {"//studio-nas/share/a.wav", true}, {"\\\\nas", true},
      {"/\\nas/a.wav", true},  // as Windows reads it: two separators
      {"///nas/a.wav", false},   // the root, written with extra slashes
      {"/nas/a.wav", false},     {"//", false}, {"\\\\", false}, {"D:/a.wav", false}, {"nas/a.wav", false}, {"", false},
      // Windows' prefixes of a local path, not machines.
      {"\\\\?\\C:\\a.wav", false}, {"\\\\.\\C:\\a.wav", false}, {"//.nas/a.wav", true},
  };
  for (const Case& c : cases) EXPECT_EQ(base::is_network_path(c.path), c.network) << c.path;
}

TEST(Path, ShareWrittenWithSlashesIsTheLocalFileOfThatPathWhereOneExists) {
  const testkit::TempDir dir("path-share");
  const std::filesystem::path file = dir.write("media/take1.wav", "RIFF");
  const std::string text = file.native();  // absolute: "/tmp/..."
  std::string backslashed = text;
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  struct Case {
    std::string path;
    bool here;
  };
  const Case cases[] = {
      {"/" + text, true},
      {"/" + text + ".missing", false},  // a share as far as anyone here knows
      {"\\" + backslashed, false},        // Windows' form: its share, whatever is here
      {"/\\" + text.substr(1), false},
      {text, false},                      // no share at all: nothing to read otherwise
      {"//" + text, false},               // the root written with extra slashes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto local = base::local_file_of_share(c.path);
    ASSERT_EQ(local.has_value(), c.here);
    if (local) {
      EXPECT_EQ(local->native(), text);
    }
  }
}

}  // namespace
