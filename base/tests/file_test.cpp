#include "base/file.hpp"

#include "testkit/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

class FileTest : public ::testing::Test {
 protected:
  // Tests take write permission away from the folder; give it back so it can be removed.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }
  const testkit::TempDir tmp_{"base-file"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(FileTest, WritesAndReplacesWithoutLeavingTemporaries) {
  const fs::path target = dir_ / "out.otio";
  ASSERT_TRUE(base::write_file_atomic(target, "first"));
  ASSERT_TRUE(base::write_file_atomic(target, "second"));
  EXPECT_EQ(base::read_file(target).value(), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The temporary beside the target has a longer name; a target name at the file
// system's limit is still written.
TEST_F(FileTest, WritesANameAtTheFileSystemsLimit) {
  if (::pathconf(dir_.c_str(), _PC_NAME_MAX) < 255) GTEST_SKIP() << "names here are shorter";
  const fs::path target = dir_ / (std::string(251, 'n') + ".rpp");
  const auto written = base::write_file_atomic(target, "x");
  ASSERT_TRUE(written) << written.error();
  ASSERT_TRUE(base::write_file_atomic(target, "y"));
  EXPECT_EQ(base::read_file(target).value(), "y");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, KeepsPermissionsOfReplacedFile) {
  const fs::path target = dir_ / "keep.rpp";
  ASSERT_TRUE(base::write_file_atomic(target, "a"));
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(base::write_file_atomic(target, "b"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FileTest, ReportsFailuresAndLeavesTargetAlone) {
  auto missing = base::write_file_atomic(dir_ / "no" / "such" / "dir.xml", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder);
  EXPECT_FALSE(base::write_file_atomic(folder, "x"));
  EXPECT_TRUE(fs::is_directory(folder));

  EXPECT_FALSE(base::read_file(dir_ / "absent"));
  EXPECT_FALSE(base::read_file(folder));
}

TEST_F(FileTest, UnwritableFolderFailsAndOriginalSurvives) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const fs::path target = dir_ / "orig.xml";
  ASSERT_TRUE(base::write_file_atomic(target, "original"));
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(base::write_file_atomic(target, "new"));
  EXPECT_EQ(base::read_file(target).value(), "original");
}

TEST_F(FileTest, FileExistsFollowsLinksAndNeverHoldsForAnEmptyPath) {
  const fs::path file = dir_ / "a.wav";
  ASSERT_TRUE(base::write_file_atomic(file, "x"));
  fs::create_symlink(file, dir_ / "link.wav");
  fs::create_symlink(dir_ / "gone.wav", dir_ / "dangling.wav");
  EXPECT_TRUE(base::file_exists(file));
  EXPECT_TRUE(base::file_exists(dir_ / "link.wav"));
  EXPECT_FALSE(base::file_exists(dir_ / "dangling.wav"));
  EXPECT_FALSE(base::file_exists(dir_ / "gone.wav"));
  EXPECT_FALSE(base::file_exists(fs::path()));
}

}  // namespace
