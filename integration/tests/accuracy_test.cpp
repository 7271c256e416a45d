#include "integration/accuracy_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "shared_road.hpp"
#include "testkit/gzip.hpp"
#include "testkit/live_set.hpp"
#include "testkit/signals.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using integration::testing::shared_road;
using sync_core::SourceStatus;
using testkit::Expect;

class Accuracy : public ::testing::Test {
 protected:
  void SetUp() override {
    road_ = shared_road();
    ASSERT_NE(road_, nullptr) << integration::testing::shared_road_error();
  }
  const integration::testing::SharedRoad* road_ = nullptr;
};

TEST_F(Accuracy, EveryMatchedPairLinesUpWithinAMillisecond) {
  const auto pairs = integration::check_pairs(road_->road, road_->scenario.files);
  ASSERT_FALSE(pairs.empty());
  for (const integration::PairCheck& pc : pairs) {
    ASSERT_TRUE(pc.file_a && pc.file_b);
    const auto& f = road_->scenario.files;
    // The unrelated recording must match nothing.
    EXPECT_TRUE(f[*pc.file_a].expect_placed && f[*pc.file_b].expect_placed)
        << base::file_name_text(f[*pc.file_a].path) << " ~ " << base::file_name_text(f[*pc.file_b].path);
    // At its overlap middle a pair's lag is the match itself, untouched by drift.
    EXPECT_LE(std::abs(pc.error), 0.001) << base::file_name_text(f[*pc.file_a].path) << " ~ "
                                         << base::file_name_text(f[*pc.file_b].path);
  }
}

TEST_F(Accuracy, FilesArePlacedAsTheTruthExpects) {
  const integration::Check c = integration::check(road_->road, road_->scenario.files);
  std::size_t by_audio = 0, by_timestamp = 0, unplaced = 0;
  for (const integration::FileCheck& f : c.files) {
    const std::string name = base::file_name_text(f.truth.path);
    ASSERT_TRUE(f.source) << name;
    switch (f.truth.expect) {
      case Expect::audio: {
        ++by_audio;
        EXPECT_TRUE(f.status == SourceStatus::Audio || f.status == SourceStatus::Reference)
            << name << ": " << integration::status_name(f.status);
        // One position per file cannot follow a drifting clock everywhere, and the
        // solver reconciles pairs measured at different overlap middles, so a drifting
        // file may sit off its own middle by up to half of what its clock runs away
        // over the file; a non-drifting file gets only the millisecond.
        const double allowance = 0.001 + 0.5 * std::abs(integration::drift_spread(f.truth));
        EXPECT_LE(std::abs(f.error), allowance) << name << ": error " << f.error * 1000.0 << " ms";
        break;
      }
      case Expect::timestamp:
        ++by_timestamp;
        EXPECT_EQ(f.status, SourceStatus::Timestamp) << name;
        // The names hold whole seconds, each cut from the real start.
        EXPECT_LE(std::abs(f.error), 1.5) << name;
        EXPECT_NE(std::find(f.warnings.begin(), f.warnings.end(),
                            name + ": placed only from its filename timestamp (+/- seconds)"),
                  f.warnings.end())
            << name;
        break;
      case Expect::unplaced:
        ++unplaced;
        EXPECT_EQ(f.status, SourceStatus::Unplaced) << name;
        EXPECT_EQ(f.solved, f.origin) << name << " moved";
        EXPECT_NE(std::find(f.warnings.begin(), f.warnings.end(), name + ": no match with other tracks, left in place"),
                  f.warnings.end())
            << name;
        break;
    }
    EXPECT_TRUE(f.correct || f.truth.expect == Expect::audio) << name << ": " << f.verdict;
  }
  // The scenario has all three kinds, so none of the checks above ran empty.
  EXPECT_GE(by_audio, 5u);
  EXPECT_EQ(by_timestamp, 1u);
  EXPECT_EQ(unplaced, 1u);
  EXPECT_TRUE(std::isfinite(c.median_error));
}

TEST_F(Accuracy, ATruthFileReadBackJudgesTheSameFiles) {
  auto truth = testkit::read_truth(road_->scenario.truth);
  ASSERT_TRUE(truth) << truth.error();
  integration::complete_truth(*truth, road_->road);
  ASSERT_EQ(truth->size(), road_->scenario.files.size());
  for (std::size_t i = 0; i < truth->size(); ++i) {
    // Durations come from the decoded audio: lossy codecs pad their last frames (AAC
    // frames are 1024 samples, MP3 frames 1152), a few tens of milliseconds at most.
    EXPECT_NEAR((*truth)[i].duration, road_->scenario.files[i].duration, 0.05);
    EXPECT_EQ((*truth)[i].expect, road_->scenario.files[i].expect) << base::file_name_text((*truth)[i].path);
  }
}

// A speed comparison decodes again only what the run decoded: a clip without a path
// and one whose file is missing failed in the run and are left out, so the comparison
// neither stumbles over an empty path nor starts a decoder for nothing.
TEST(DecodedFiles, AreTheSourcesTheRunAnalysed) {
  const testkit::TempDir dir("integration-decoded");
  const std::filesystem::path wav = dir.path() / "Samples" / "room.wav";
  std::filesystem::create_directories(wav.parent_path());
  testkit::write_wav(wav, testkit::speech_bursts(30.0, 3));
  namespace ls = testkit::live_set;
  const auto clip = [](const std::string& relative) {
    ls::ClipXml c;
    c.relative = relative;
    return ls::clip_xml(c);
  };
  // A sample reference with no path at all, a sample that is missing, and one there.
  const std::string set = ls::set_xml(ls::track_xml("1", "A", clip("")) + ls::track_xml("2", "B", clip("Samples/gone.wav")) +
                                      ls::track_xml("3", "C", clip("Samples/room.wav")));
  ASSERT_TRUE(base::write_file_atomic(dir.path() / "event.als", testkit::gzip(set)));
  const auto road = integration::run_road(dir.path() / "event.als");
  ASSERT_TRUE(road) << road.error();
  ASSERT_EQ(road->sources.size(), 3u);
  EXPECT_TRUE(road->sources[0].path.empty()) << road->sources[0].path;
  EXPECT_FALSE(road->analyses[0]);
  EXPECT_FALSE(road->analyses[1]);
  ASSERT_TRUE(road->analyses[2]) << road->analyses[2].error().text();
  const std::vector<std::filesystem::path> files = integration::decoded_files(*road);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(project::equal_paths(files[0], wav)) << files[0];
}

}  // namespace
