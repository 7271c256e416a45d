// The first whole path: a generated multi-device project is opened, analysed, synced,
// placed, and its synced copy written in its own format, reopened and compared with
// both the truth and the input document.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "integration/accuracy_check.hpp"
#include "project/export.hpp"
#include "project/lib.hpp"
#include "shared_road.hpp"

namespace {

namespace fs = std::filesystem;
using integration::testing::shared_road;
using json = nlohmann::ordered_json;
using sync_core::SourceStatus;
using testkit::Expect;

// The scenario's project runs at 25 frames per second; OpenTimelineIO ranges are whole
// frames, so a written start lies within one frame of the placement.
constexpr double kFrame = 1.0 / 25.0;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    road_ = shared_road();
    ASSERT_NE(road_, nullptr) << integration::testing::shared_road_error();
    const integration::Road& r = road_->road;
    refs_ = r.analysis_refs();
    media_ = sync_core::media_infos(*r.project, refs_);
  }
  project::WriteResult write(const fs::path& out) const {
    const project::MediaFn media = [this](std::size_t clip) { return media_.at(clip); };
    return project::export_::export_(project::Target::Same, *road_->road.project, road_->road.moves, media, out);
  }
  const integration::testing::SharedRoad* road_ = nullptr;
  std::vector<sync_core::AnalysisRef> refs_;
  std::vector<project::MediaInfo> media_;
};

std::optional<json> read_json(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

json without(json object, std::initializer_list<const char*> drop) {
  for (const char* key : drop) object.erase(key);
  return object;
}

bool is_new_gap(const json& child) {
  if (!child.is_object() || child.value("OTIO_SCHEMA", "") != "Gap.1") return false;
  const std::vector<std::string> order = {"OTIO_SCHEMA", "metadata", "name", "source_range", "effects", "markers",
                                          "enabled"};
  if (keys_of(child) != order) return false;
  const json& range = child["source_range"];
  return child["metadata"] == json::object() && child["name"] == "" && child["effects"] == json::array() &&
         child["markers"] == json::array() && child["enabled"] == true &&
         range.value("OTIO_SCHEMA", "") == "TimeRange.1" && range["duration"]["value"].is_number_float() &&
         range["duration"]["value"].get<double>() > 0.0 && range["start_time"]["value"] == 0.0;
}

TEST_F(EndToEnd, SyncedCopyPutsEveryFileWhereTheTruthSays) {
  const integration::Road& r = road_->road;
  const fs::path out = road_->dir / "placed (synced).otio";
  auto written = write(out);
  ASSERT_TRUE(written) << written.error();
  auto reopened = project::open(out);
  ASSERT_TRUE(reopened) << reopened.error();
  const std::vector<project::ClipSpan>& in_clips = r.project->clips();
  const std::vector<project::ClipSpan>& out_clips = (*reopened)->clips();
  const integration::Check c = integration::check(r, road_->scenario.files);

  std::map<std::size_t, const project::ClipMove*> move_of;
  for (const project::ClipMove& m : r.moves) move_of[m.clip] = &m;

  std::size_t checked = 0;
  for (const integration::FileCheck& f : c.files) {
    const std::string name = base::file_name_text(f.truth.path);
    ASSERT_TRUE(f.source) << name;
    for (const std::size_t clip : r.sources[*f.source].clips) {
      const project::ClipSpan& in = in_clips[clip];
      const std::string& track = r.project->tracks()[in.track].name;
      std::vector<const project::ClipSpan*> found;
      for (const project::ClipSpan& o : out_clips) {
        const std::string& out_track = (*reopened)->tracks()[o.track].name;
        if (project::equal_paths(o.path, in.path) && std::abs(o.source_start - in.source_start) < 1e-6 &&
            (out_track == track || out_track.starts_with(track + " (")))
          found.push_back(&o);
      }
      ASSERT_EQ(found.size(), 1u) << name;
      const double start = found.front()->start;
      if (f.status == SourceStatus::Unplaced) {
        // Left where the project had it (moved only by the placements' common shift).
        const double common = f.origin - r.sources[*f.source].origin;
        EXPECT_NEAR(start, in.start + common, 0.5 * kFrame) << name;
        EXPECT_EQ(f.truth.expect, Expect::unplaced) << name;
      } else {
        ASSERT_TRUE(move_of.contains(clip));
        // Rounded to the nearest frame, or to the end of the lane's previous child
        // when that lies less than half a frame after it.
        EXPECT_NEAR(start, move_of[clip]->start, kFrame) << name;
        const double zero = start - in.source_start;
        const double error = zero + f.measured_at - f.truth.event_time(f.measured_at) - c.shift;
        // The truth's own tolerance (see the accuracy test) plus the frame grid.
        const double truth_tolerance = f.truth.expect == Expect::timestamp
                                           ? 1.5
                                           : 0.001 + 0.5 * std::abs(integration::drift_spread(f.truth));
        EXPECT_LE(std::abs(error), kFrame + truth_tolerance) << name;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, r.moves.size());
}

TEST_F(EndToEnd, SyncedCopyDiffersFromItsInputOnlyWhereTheWriterMayChangeIt) {
  const integration::Road& r = road_->road;
  const fs::path out = road_->dir / "compared (synced).otio";
  auto written = write(out);
  ASSERT_TRUE(written) << written.error();
  const auto in = read_json(r.project->path());
  const auto copy = read_json(out);
  ASSERT_TRUE(in && copy);

  ASSERT_EQ(keys_of(*copy), keys_of(*in));
  EXPECT_EQ((*copy)["name"], (*in)["name"].get<std::string>() + " (synced)");
  EXPECT_EQ(without(*copy, {"name", "tracks"}), without(*in, {"name", "tracks"}));
  const json& in_stack = (*in)["tracks"];
  const json& out_stack = (*copy)["tracks"];
  ASSERT_EQ(keys_of(out_stack), keys_of(in_stack));
  EXPECT_EQ(without(out_stack, {"children"}), without(in_stack, {"children"}));

  // A clip's rewritten duration must come from a length the placements set.
  const auto length_of = [&](const json& child) -> std::optional<double> {
    const fs::path path = project::url_to_path(child["media_reference"].value("target_url", ""));
    const json& start = child["source_range"]["start_time"];
    const double in_point = start["value"].get<double>() / start["rate"].get<double>();
    for (const project::ClipMove& m : r.moves) {
      const project::ClipSpan& clip = r.project->clips()[m.clip];
      if (project::equal_paths(clip.path, path) && std::abs(clip.source_start - in_point) < 1e-6) return m.length;
    }
    return std::nullopt;
  };

  const json& in_tracks = in_stack["children"];
  const json& out_tracks = out_stack["children"];
  std::size_t j = 0;
  std::size_t rewritten = 0;
  for (const json& track : in_tracks) {
    ASSERT_LT(j, out_tracks.size());
    const std::string name = track.value("name", "");
    EXPECT_EQ(keys_of(out_tracks[j]), keys_of(track)) << name;
    EXPECT_EQ(without(out_tracks[j], {"children"}), without(track, {"children"})) << name;
    std::vector<const json*> children;
    for (const json& child : out_tracks[j]["children"]) children.push_back(&child);
    ++j;
    // Clips that overlap after the moves go to extra tracks right after their own.
    for (int lane = 2; j < out_tracks.size() && out_tracks[j].value("name", "") == fmt::format("{} ({})", name, lane);
         ++lane, ++j) {
      EXPECT_EQ(without(out_tracks[j], {"children", "name"}), without(track, {"children", "name"})) << name;
      for (const json& child : out_tracks[j]["children"]) children.push_back(&child);
    }
    std::vector<bool> used(track["children"].size(), false);
    for (const json* child : children) {
      if (is_new_gap(*child)) continue;
      bool matched = false;
      for (std::size_t k = 0; k < used.size() && !matched; ++k) {
        const json& original = track["children"][k];
        if (used[k] || original.value("OTIO_SCHEMA", "") == "Gap.1") continue;
        json a = *child, b = original;
        if (!a.contains("source_range") || !b.contains("source_range")) continue;
        a["source_range"].erase("duration");
        b["source_range"].erase("duration");
        if (a != b) continue;
        matched = used[k] = true;
        if ((*child)["source_range"]["duration"] != original["source_range"]["duration"]) {
          ++rewritten;
          const json& d = (*child)["source_range"]["duration"];
          EXPECT_EQ(keys_of(d), (std::vector<std::string>{"OTIO_SCHEMA", "rate", "value"}));
          const auto length = length_of(*child);
          ASSERT_TRUE(length.has_value()) << name << ": duration rewritten without a length";
          EXPECT_NEAR(d["value"].get<double>() / d["rate"].get<double>(), *length, 1e-9) << name;
        }
      }
      EXPECT_TRUE(matched) << name << ": a child that is neither a new gap nor an input child: " << child->dump();
    }
    for (std::size_t k = 0; k < used.size(); ++k)
      if (track["children"][k].value("OTIO_SCHEMA", "") != "Gap.1") {
        EXPECT_TRUE(used[k]) << name << ": input child " << k << " lost";
      }
  }
  EXPECT_EQ(j, out_tracks.size()) << "tracks beyond the input's and their extra tracks";
  std::size_t lengths = 0;
  for (const project::ClipMove& m : r.moves) lengths += m.length ? 1 : 0;
  // Each length set rewrites the clip's duration (and its twin's, when it has one).
  EXPECT_GE(rewritten, lengths);
}

TEST_F(EndToEnd, WritingOverTheInputIsRefusedAndLeavesItUntouched) {
  const fs::path input = road_->road.project->path();
  const auto before = base::read_file(input);
  ASSERT_TRUE(before) << before.error();
  auto written = write(input);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "refusing to overwrite the input timeline");
  // The same file by another spelling of its path.
  auto again = write(input.parent_path() / "." / input.filename());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "refusing to overwrite the input timeline");
  const auto after = base::read_file(input);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, *before);
}

// The same placements exported as FCPXML: every clip reopens within one frame of its
// move, and the FCPXML project's own synced copy reopens with the same clips.
TEST_F(EndToEnd, FcpxmlExportAndItsOwnCopyKeepThePlacements) {
  const integration::Road& r = road_->road;
  const fs::path out = road_->dir / "placed.fcpxml";
  const project::MediaFn media = [this](std::size_t clip) { return media_.at(clip); };
  auto exported = project::export_::export_(project::Target::Fcpxml, *r.project, r.moves, media, out);
  ASSERT_TRUE(exported) << exported.error();
  auto reopened = project::open(out);
  ASSERT_TRUE(reopened) << reopened.error();
  const std::vector<project::ClipSpan>& in_clips = r.project->clips();
  const std::vector<project::ClipSpan>& out_clips = (*reopened)->clips();
  ASSERT_EQ(out_clips.size(), in_clips.size());
  for (const project::ClipMove& m : r.moves) {
    const project::ClipSpan& in = in_clips[m.clip];
    SCOPED_TRACE(in.name);
    // Video clips sit on whole frames of the timeline, audio-only clips on samples.
    const auto match = std::find_if(out_clips.begin(), out_clips.end(), [&](const project::ClipSpan& o) {
      return project::equal_paths(o.path, in.path) && std::abs(o.source_start - in.source_start) <= kFrame &&
             std::abs(o.start - m.start) <= kFrame;
    });
    ASSERT_NE(match, out_clips.end());
    EXPECT_NEAR(match->duration, m.length.value_or(in.duration), kFrame);
  }

  const fs::path copy = (*reopened)->suggested_output();
  auto written = (*reopened)->write(copy, {});
  ASSERT_TRUE(written) << written.error();
  auto again = project::open(copy);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ((*again)->clips().size(), out_clips.size());
  for (const project::ClipSpan& o : out_clips) {
    const auto match = std::find_if((*again)->clips().begin(), (*again)->clips().end(), [&](const project::ClipSpan& a) {
      return project::equal_paths(a.path, o.path) && std::abs(a.start - o.start) <= kFrame &&
             std::abs(a.source_start - o.source_start) <= kFrame && std::abs(a.duration - o.duration) <= kFrame;
    });
    EXPECT_NE(match, (*again)->clips().end()) << o.name;
  }
}

}  // namespace
