/*
 * Tests how mix_tracks turns a session's tracks into mixer rows, each with a gain and its clips'
 * timings, and how update_mix hands those rows to a player. A fake project supplies four tracks
 * and four clips, and Session::from_project builds the session from it. Only tracks that hold
 * clips become rows. Gains come from the mute and solo sets, and clip starts come from the view
 * mode. In Synced mode they also come from the sync results and manual offsets stored on the
 * session.
 */
#include "app/mix.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

namespace fs = std::filesystem;
using project::ClipSpan;
using vandrelume::MixClip;
using vandrelume::MixTrack;
using vandrelume::Session;
using vandrelume::ViewMode;

// A project held in memory with fixed tracks and clips. Every other query returns an empty value,
// and write always returns an error.
class FakeProject final : public project::Project {
 public:
  fs::path path_ = "/show/Gig.otio";
  std::vector<project::Track> tracks_ = {{"A", false}, {"B", false}, {"C", false}, {"D", false}};
  std::vector<ClipSpan> clips_;

  const fs::path& path() const override { return path_; }
  std::string description() const override { return "Fake"; }
  const std::vector<project::Track>& tracks() const override { return tracks_; }
  const std::vector<ClipSpan>& clips() const override { return clips_; }
  std::vector<std::string> issues() const override { return {}; }
  fs::path suggested_output() const override { return {}; }
  project::WriteResult write(const fs::path&, std::span<const project::ClipMove>) const override {
    return std::unexpected("not here");
  }
};

// Rows 0, 1 and 3 (track 2 holds nothing); track 3's clips play two files.
Session four_tracks() {
  auto p = std::make_shared<FakeProject>();
  p->clips_ = {
      ClipSpan{"a", "/m/a.wav", 0, 1.0, 0.5, 10.0},
      ClipSpan{"d1", "/m/d1.wav", 3, 2.0, 0.0, 5.0},
      ClipSpan{"b", "/m/b.wav", 1, 3.0, 0.0, 6.0},
      ClipSpan{"d2", "/m/d2.wav", 3, 9.0, 4.0, 5.0},
  };
  return Session::from_project(p);
}

// Collects each row's gain in row order, so that a case can be compared as one vector.
std::vector<float> gains(const std::vector<MixTrack>& tracks) {
  std::vector<float> out;
  for (const auto& t : tracks) out.push_back(t.gain);
  return out;
}

TEST(Mix, SoloWinsOverMute) {
  const auto s = four_tracks();
  struct Case {
    const char* name;
    std::set<std::size_t> muted;
    std::set<std::size_t> soloed;
    std::vector<float> gains;  // per row: tracks 0, 1, 3
  };
  // Once any track is soloed, the mute set is ignored and only the soloed rows keep gain 1.
  const Case cases[] = {
      {"nothing marked", {}, {}, {1, 1, 1}},
      {"one muted", {1}, {}, {1, 0, 1}},
      {"muting a track without a row", {2}, {}, {1, 1, 1}},
      {"one soloed", {}, {3}, {0, 0, 1}},
      {"soloed and muted: mute ignored", {3, 0}, {3}, {0, 0, 1}},
      {"two soloed", {}, {0, 1}, {1, 1, 0}},
      {"soloing a track without a row silences all", {}, {2}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gains(vandrelume::mix_tracks(s, c.muted, c.soloed, ViewMode::Original)), c.gains) << c.name;
  }
}

TEST(Mix, ClipsFollowTheViewMode) {
  auto s = four_tracks();
  const auto original = vandrelume::mix_tracks(s, {}, {}, ViewMode::Original);
  ASSERT_EQ(original.size(), 3u);
  ASSERT_EQ(original[2].clips.size(), 2u);
  // Track 3 is the third row, and d2 is its second clip.
  const MixClip d2 = original[2].clips[1];
  EXPECT_EQ(d2.start, 9.0);
  EXPECT_EQ(d2.length, 5.0);
  EXPECT_EQ(d2.source_pos, 4.0);
  EXPECT_EQ(d2.source, 3u);  // sources in order of first appearance: a, d1, b, d2

  // Positions are indexed by source. The manual offset of 30 for source 3 replaces the result's
  // 20, so d2 starts at 30 + its source_pos 4 = 34.
  sync_core::SyncResult r;
  r.positions = {0.0, 1.0, 2.0, 20.0};
  r.status.assign(4, sync_core::SourceStatus::Audio);
  s.set_results(vandrelume::AnalysisSet{}, r);
  s.manual_offsets[3] = 30.0;
  const auto synced = vandrelume::mix_tracks(s, {}, {}, ViewMode::Synced);
  EXPECT_EQ(synced[0].clips[0].start, 0.5);         // position 0 + source start 0.5
  EXPECT_EQ(synced[2].clips[1].start, 34.0);        // the manual offset + 4
  EXPECT_EQ(synced[2].clips[1].source_pos, 4.0);
  // Original mode ignores the stored results and offsets.
  EXPECT_EQ(vandrelume::mix_tracks(s, {}, {}, ViewMode::Original)[2].clips[1].start, 9.0);

  // The player gets the mix and the session's own analysis set.
  vandrelume::Player player(std::shared_ptr<vandrelume::audio::Host>{});
  // Track 1 is muted, so row 1 should reach the engine with gain 0.
  vandrelume::update_mix(s, {1}, {}, ViewMode::Synced, player);
  // The engine's state is read under its mutex, the lock the player's engine uses to guard that
  // state.
  std::lock_guard lock(player.engine()->mutex);
  const auto& e = player.engine()->engine;
  EXPECT_EQ(e.audio, s.analysis);
  EXPECT_EQ(gains(e.tracks), (std::vector<float>{1, 0, 1}));
  EXPECT_EQ(e.tracks[2].clips[1].start, 34.0);
}

}  // namespace
