#include "app/qt_services.hpp"

#include "testkit/temp_dir.hpp"

#include <gtest/gtest.h>

#include <QtTest/QTest>

#include <atomic>
#include <thread>

namespace vandrelume {
namespace {

TEST(QtServices, BundleFoldersAreProjects) {
  testkit::TempDir dir("vandrelume-bundle");
  std::filesystem::create_directories(dir / "Show.fcpxmld");
  std::filesystem::create_directories(dir / "Loud.FCPXMLD");
  std::filesystem::create_directories(dir / "plain");
  dir.write("file.fcpxmld", "not a folder");
  EXPECT_TRUE(is_project_bundle(dir / "Show.fcpxmld"));
  EXPECT_TRUE(is_project_bundle(dir.path() / "Loud.FCPXMLD/"));
  EXPECT_FALSE(is_project_bundle(dir / "plain"));
  EXPECT_FALSE(is_project_bundle(dir / "file.fcpxmld"));
  EXPECT_FALSE(is_project_bundle(dir / "gone.fcpxmld"));
}

// The open dialog hands back a bundle folder instead of stepping into it, and a plain
// file as chosen.
TEST(QtServices, OpenDialogChoosesABundleFolderOrAFile) {
  testkit::TempDir dir("vandrelume-bundle");
  const auto bundle = dir / "Show.fcpxmld";
  std::filesystem::create_directories(bundle);
  dir.write("Show.fcpxmld/Info.fcpxml", "<fcpxml/>");
  const auto file = dir.write("cut.otio", "{}");
  std::filesystem::create_directories(dir / "plain");

  struct Case {
    std::filesystem::path select;
    std::optional<std::filesystem::path> chosen;
  };
  const Case cases[] = {{bundle, bundle}, {file, file}, {dir / "plain", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select.string());
    ProjectOpenDialog dialog(nullptr);
    dialog.setDirectory(QString::fromStdString(dir.path().string()));
    dialog.selectFile(QString::fromStdString(c.select.string()));
    dialog.accept();
    EXPECT_EQ(dialog.result() == QDialog::Accepted, c.chosen.has_value());
    EXPECT_EQ(dialog.chosen(), c.chosen);
  }
}

TEST(QtServices, PostFromAnotherThreadRunsOnTheUserInterfaceThread) {
  QtForeground foreground;
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    foreground.post([&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
  });
  worker.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.load(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  bool fired = false;
  foreground.after(std::chrono::milliseconds(1), [&] { fired = true; });
  EXPECT_FALSE(fired);
  EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }));
}

TEST(QtServices, ThreadHandleWaitsForItsThread) {
  ThreadLauncher launcher;
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  auto run = launcher.start([&] {
    while (!go.load()) std::this_thread::yield();
    done = true;
  });
  EXPECT_FALSE(run->finished());
  go = true;
  run.reset();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace vandrelume
