/*
 * Tests how an opened OTIO timeline is rebuilt and written after clips are moved, trimmed or left
 * alone. Small builders nest RationalTime into TimeRange, that into Clip, Gap and Track, and those
 * into a Timeline whose Stack holds the tracks. The fixture writes each document into a temporary
 * folder and opens it with Otio::open. Each test then passes a list of ClipMove values to synced
 * or write and checks the rebuilt track children, the notes and the bytes on disk. The tests use a
 * ClipMove's first field as an optional new length in seconds, the second as a clip index and the
 * third as a start in seconds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "copy_checks.hpp"
#include "json_write.hpp"
#include "otio_internal.hpp"
#include "project/export.hpp"
#include "project/otio.hpp"
#include "project/reaper.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

using project::ClipMove;
using project::otio::Json;
using project::otio::Otio;

// Takes both arguments as doubles, so rate and value are stored as floating-point numbers. Tests
// later check that the written numbers stay floats.
Json rational(double rate, double value) {
  return Json{{"OTIO_SCHEMA", "RationalTime.1"}, {"rate", rate}, {"value", value}};
}

// Keys are in the order duration, then start_time, as in the handwritten texts below. Both times
// use the same rate.
Json range(double rate, double start_frames, double duration_frames) {
  return Json{{"OTIO_SCHEMA", "TimeRange.1"},
              {"duration", rational(rate, duration_frames)},
              {"start_time", rational(rate, start_frames)}};
}

// A clip as DaVinci Resolve writes one; positions in frames at `rate`.
Json clip(const std::string& name, const std::string& file, double rate, double in_frames, double frames) {
  // The available range is frames 0 to 100000, so no trim in these tests falls outside it. The
  // name is used for both the clip and its one DEFAULT_MEDIA reference, and the file is appended
  // to a fixed file URL.
  return Json{{"OTIO_SCHEMA", "Clip.2"},
              {"metadata", {{"Resolve_OTIO", {{"Link Group ID", 1}}}}},
              {"name", name},
              {"source_range", range(rate, in_frames, frames)},
              {"effects", Json::array()},
              {"markers", Json::array()},
              {"enabled", true},
              {"media_references",
               {{"DEFAULT_MEDIA",
                 {{"OTIO_SCHEMA", "ExternalReference.1"},
                  {"metadata", Json::object()},
                  {"name", name},
                  {"available_range", range(rate, 0.0, 100000.0)},
                  {"available_image_bounds", nullptr},
                  {"target_url", "file:///media/" + file}}}}},
              {"active_media_reference_key", "DEFAULT_MEDIA"}};
}

Json gap(double rate, double frames) {
  // Same seven keys in the same order as kNewGap. The gap always starts at frame 0, and only its
  // duration carries information.
  return Json{{"OTIO_SCHEMA", "Gap.1"}, {"metadata", Json::object()}, {"name", ""},
              {"source_range", range(rate, 0.0, frames)}, {"effects", Json::array()},
              {"markers", Json::array()}, {"enabled", true}};
}

// The children are moved into the track's array, so callers may pass temporaries.
Json track(const std::string& name, const std::string& kind, std::vector<Json> children) {
  return Json{{"OTIO_SCHEMA", "Track.1"},
              {"metadata", {{"Resolve_OTIO", {{"Locked", false}}}}},
              {"name", name},
              {"source_range", nullptr},
              {"effects", Json::array()},
              {"markers", Json::array()},
              {"enabled", true},
              {"children", Json(std::move(children))},
              {"kind", kind}};
}

// The name is a Json so tests can pass a non-string such as null or a number. The rate is used
// only for global_start_time, which is 90000 frames.
Json timeline(Json name, std::vector<Json> tracks, double rate = 25.0) {
  Json doc{{"OTIO_SCHEMA", "Timeline.1"},
           {"metadata", {{"Resolve_OTIO", {{"Resolve OTIO Meta Version", "1.0"}}}}},
           {"name", std::move(name)},
           {"global_start_time", rational(rate, 90000.0)},
           {"tracks",
            {{"OTIO_SCHEMA", "Stack.1"},
             {"metadata", Json::object()},
             {"name", ""},
             {"source_range", nullptr},
             {"effects", Json::array()},
             {"markers", Json::array()},
             {"enabled", true},
             {"children", Json(std::move(tracks))}}}};
  return doc;
}

// Returns the children array of the track at that index within the root Stack. For example, track
// 0 is the first entry in "tracks"/"children".
const Json& children(const Json& doc, std::size_t track) { return doc["tracks"]["children"][track]["children"]; }

// Returns the length in frames at the child's own rate, not in seconds. For example, a 2 s gap at
// 25 fps reads 50.
double frames_of(const Json& child) { return child["source_range"]["duration"]["value"].get<double>(); }

// Each test gets its own temporary folder. Every opened timeline and every written copy lives in
// that folder.
class OtioSynced : public ::testing::Test {
 protected:

  // Records the path in input_ so tests can later check that the input is unchanged or refused as
  // an output. EXPECT rather than ASSERT lets the helper return nullptr on failure, and callers
  // then ASSERT on the pointer.
  std::unique_ptr<Otio> open_text(const std::string& text, const std::string& name = "show.otio") {
    input_ = dir_ / name;
    EXPECT_TRUE(base::write_file_atomic(input_, text));
    auto opened = Otio::open(input_);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? std::move(*opened) : nullptr;
  }
  // Serialises with the project's own JSON writer before opening, so the input text has the same
  // formatting as the output.
  std::unique_ptr<Otio> open_doc(const Json& doc) { return open_text(project::detail::write_json(doc)); }

  // Declared before dir_, so it is constructed first. dir_ reads its path during initialisation,
  // which depends on this order.
  const testkit::TempDir tmp_{"project-otio-synced"};
  const fs::path dir_ = tmp_.path();
  // Holds the path of the most recent open_text call. It stays empty until then.
  fs::path input_;
};

// ---------------------------------------------------------------------------------
// The whole output, byte for byte, for a timeline written without moves: the input's
// gap and transition are gone, a computed gap stands in front of the first clip, the
// name gets its suffix, and every other byte (integer kinds, a float nlohmann alone would
// print longer, non-ASCII text, key order) is as it was.

constexpr const char* kHead = R"({
  "OTIO_SCHEMA": "Timeline.1",
  "metadata": {
    "Resolve_OTIO": {
      "Resolve OTIO Meta Version": "1.0"
    },
    "count": 3,
    "offset": 4143.775000000001,
    "note": "tab\there \"quoted\" a/b"
  },
  "name": "@NAME@",
  "global_start_time": {
    "OTIO_SCHEMA": "RationalTime.1",
    "rate": 25.0,
    "value": 90000.0
  },
  "tracks": {
    "OTIO_SCHEMA": "Stack.1",
    "metadata": {},
    "name": "",
    "source_range": null,
    "effects": [],
    "markers": [],
    "enabled": true,
    "children": [
      {
        "OTIO_SCHEMA": "Track.1",
        "metadata": {},
        "name": "Dialog",
        "source_range": null,
        "effects": [],
        "markers": [],
        "enabled": true,
        "children": [
)";

// Closes the Dialog track's children, gives the track kind Audio and closes the document. It is
// shared by the input and the expected output.
constexpr const char* kTail = R"(
        ],
        "kind": "Audio"
      }
    ]
  }
})";

// Integer rate and value (25, 50) in the input. This gap is dropped, and kNewGap, with float
// numbers, takes its place in the output.
constexpr const char* kInputGap = R"(          {
            "OTIO_SCHEMA": "Gap.1",
            "metadata": {},
            "name": "",
            "source_range": {
              "OTIO_SCHEMA": "TimeRange.1",
              "duration": {
                "OTIO_SCHEMA": "RationalTime.1",
                "rate": 25,
                "value": 50
              },
              "start_time": {
                "OTIO_SCHEMA": "RationalTime.1",
                "rate": 25,
                "value": 0
              }
            },
            "effects": [],
            "markers": [],
            "enabled": true
          })";

// Mixes integer and float numbers, a non-ASCII name and a percent-encoded URL. All of it must come
// through byte for byte.
constexpr const char* kClipA = R"(          {
            "OTIO_SCHEMA": "Clip.2",
            "metadata": {},
            "name": "Interview é",
            "source_range": {
              "OTIO_SCHEMA": "TimeRange.1",
              "duration": {
                "OTIO_SCHEMA": "RationalTime.1",
                "rate": 25,
                "value": 100
              },
              "start_time": {
                "OTIO_SCHEMA": "RationalTime.1",
                "rate": 25.0,
                "value": 10.0
              }
            },
            "effects": [],
            "markers": [],
            "enabled": true,
            "media_references": {
              "DEFAULT_MEDIA": {
                "OTIO_SCHEMA": "ExternalReference.1",
                "metadata": {},
                "name": "a b.wav",
                "available_range": {
                  "OTIO_SCHEMA": "TimeRange.1",
                  "duration": {
                    "OTIO_SCHEMA": "RationalTime.1",
                    "rate": 25.0,
                    "value": 1000.0
                  },
                  "start_time": {
                    "OTIO_SCHEMA": "RationalTime.1",
                    "rate": 25.0,
                    "value": 0.0
                  }
                },
                "available_image_bounds": null,
                "target_url": "file:///media/a%20b.wav"
              }
            },
            "active_media_reference_key": "DEFAULT_MEDIA"
          })";

// Present only in the input. The rebuilt children leave it out, and B follows A directly.
constexpr const char* kTransition = R"(          {
            "OTIO_SCHEMA": "Transition.1",
            "metadata": {},
            "name": "Cross Dissolve",
            "transition_type": "SMPTE_Dissolve",
            "in_offset": {
              "OTIO_SCHEMA": "RationalTime.1",
              "rate": 25.0,
              "value": 12.0
            },
            "out_offset": {
              "OTIO_SCHEMA": "RationalTime.1",
              "rate": 25.0,
              "value": 12.0
            }
          })";

constexpr const char* kClipB = R"(          {
            "OTIO_SCHEMA": "Clip.1",
            "metadata": {},
            "name": "B",
            "source_range": {
              "OTIO_SCHEMA": "TimeRange.1",
              "duration": {
                "OTIO_SCHEMA": "RationalTime.1",
                "rate": 25.0,
                "value": 75.0
              },
              "start_time": {
                "OTIO_SCHEMA": "RationalTime.1",
                "rate": 25.0,
                "value": 0.0
              }
            },
            "effects": [],
            "markers": [],
            "enabled": true,
            "media_reference": {
              "OTIO_SCHEMA": "ExternalReference.1",
              "metadata": {},
              "name": "b.wav",
              "available_range": null,
              "target_url": "file:///media/b.wav"
            }
          })";

// 50 frames at 25 fps is A's 2 s start, the same span as the input gap, now with float numbers.
constexpr const char* kNewGap = R"(          {
            "OTIO_SCHEMA": "Gap.1",
            "metadata": {},
            "name": "",
            "source_range": {
              "OTIO_SCHEMA": "TimeRange.1",
              "duration": {
                "OTIO_SCHEMA": "RationalTime.1",
                "rate": 25.0,
                "value": 50.0
              },
              "start_time": {
                "OTIO_SCHEMA": "RationalTime.1",
                "rate": 25.0,
                "value": 0.0
              }
            },
            "effects": [],
            "markers": [],
            "enabled": true
          })";

// Replaces the first "@NAME@", whose length is 6. kHead contains exactly one.
std::string with_name(std::string head, const std::string& name) {
  head.replace(head.find("@NAME@"), 6, name);
  return head;
}

TEST_F(OtioSynced, NoMovesKeepsEverythingButTheRebuiltChildren) {
  // The input order is gap, A, transition, B. The expected output is the new gap, A, then B, with
  // " (synced)" appended to the name.
  const std::string input = with_name(kHead, "Show \xc3\xa9") + kInputGap + ",\n" + kClipA + ",\n" + kTransition +
                            ",\n" + kClipB + kTail;
  const std::string expected =
      with_name(kHead, "Show \xc3\xa9 (synced)") + kNewGap + ",\n" + kClipA + ",\n" + kClipB + kTail;
  auto otio = open_text(input);
  ASSERT_TRUE(otio);
  // Only A and B count as clips. The gap and the transition do not.
  ASSERT_EQ(otio->clips().size(), 2u);

  const fs::path out = dir_ / "show-sync.otio";
  // An empty move list still rebuilds the children. No notes are expected.
  const auto notes = otio->write(out, {});
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_TRUE(notes->empty());
  EXPECT_EQ(base::read_file(out).value(), expected);
  // Writing must leave the input file as it was read.
  EXPECT_EQ(base::read_file(input_).value(), input);
}

TEST_F(OtioSynced, ClipMovedToTenSecondsGetsAGapOf250Frames) {
  auto otio = open_doc(timeline("Show", {track("A1", "Audio", {clip("A", "a.wav", 25.0, 0.0, 100.0)})}));
  ASSERT_TRUE(otio);
  // A 10 s start at 25 fps gives 10 × 25 = 250 frames of gap before A.
  const std::vector<ClipMove> moves = {{std::nullopt, 0, 10.0}};
  const auto synced = otio->synced(moves);
  EXPECT_TRUE(synced.notes.empty());
  const Json& kids = children(synced.document, 0);
  // The gap comes first, then the clip.
  ASSERT_EQ(kids.size(), 2u);
  EXPECT_EQ(kids[1]["name"], "A");
  // The seven keys in this order, every number a float.
  EXPECT_EQ(project::detail::write_json(kids[0]), project::detail::write_json(gap(25.0, 250.0)));
  // Collects the keys in document order, so the check below also covers their order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : kids[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"OTIO_SCHEMA", "metadata", "name", "source_range", "effects", "markers",
                                            "enabled"}));
  EXPECT_TRUE(kids[0]["source_range"]["duration"]["value"].is_number_float());
  EXPECT_TRUE(kids[0]["source_range"]["duration"]["rate"].is_number_float());
}

TEST_F(OtioSynced, PositionsRoundToFramesWithANote) {
  struct Case {
    double start;
    double gap_frames;
    std::vector<std::string> notes;
  };
  // At 25 fps a frame is 40 ms. 10.01 s is 250.25 frames and rounds to 250, a 10 ms shift. 10.015
  // s is 250.375 frames, a 15 ms shift. A negative start ends at 0 with no gap and is reported as
  // a 3000 ms shift.
  const Case cases[] = {
      {10.01, 250.0, {"Positions rounded to whole frames at 25 fps (up to 10.0 ms)."}},
      {10.015, 250.0, {"Positions rounded to whole frames at 25 fps (up to 15.0 ms)."}},
      {10.0000001, 250.0, {}},  // 0.0001 ms: below a microsecond, no note
      {-3.0, 0.0, {"Positions rounded to whole frames at 25 fps (up to 3000.0 ms)."}},
  };
  auto otio = open_doc(timeline("Show", {track("A1", "Audio", {clip("A", "a.wav", 25.0, 0.0, 100.0)})}));
  ASSERT_TRUE(otio);
  // One Otio serves every case, so each synced call is expected to start from the opened document
  // and return only its own notes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const std::vector<ClipMove> moves = {{std::nullopt, 0, c.start}};
    const auto synced = otio->synced(moves);
    EXPECT_EQ(synced.notes, c.notes);
    const Json& kids = children(synced.document, 0);
    // A start at 0 produces no gap child at all, not a zero-length gap.
    if (c.gap_frames > 0.0) {
      ASSERT_EQ(kids.size(), 2u);
      EXPECT_EQ(frames_of(kids[0]), c.gap_frames);
    } else {
      ASSERT_EQ(kids.size(), 1u);
    }
  }
}

TEST_F(OtioSynced, DurationsRewrittenOnlyAboveAHundredthOfAFrame) {
  // The clip counts in its own rate (48000), the timeline in 25 fps; a hundredth of a
  // frame is 0.0004 s.
  auto otio = open_doc(timeline("Show", {track("A1", "Audio", {clip("A", "a.wav", 48000.0, 4800.0, 192000.0)})}));
  ASSERT_TRUE(otio);
  // Copied by value, so the comparisons below see the source range as it was read.
  const Json original = children(otio->document().json, 0)[0]["source_range"];

  // The clip lasts 192000 / 48000 = 4 s. 4.0003 s differs by 0.0003 s, under 0.0004 s, so the
  // range must stay untouched.
  const std::vector<ClipMove> small = {{4.0003, 0, 0.0}};
  EXPECT_EQ(children(otio->synced(small).document, 0)[0]["source_range"], original);

  // 3.5 s × 48000 = 168000 in the clip's own rate. Only the duration changes, and start_time keeps
  // 4800.
  const std::vector<ClipMove> larger = {{3.5, 0, 0.0}};
  const auto synced = otio->synced(larger);
  const Json& rewritten = children(synced.document, 0)[0]["source_range"];
  Json expected = original;
  expected["duration"] = rational(48000.0, 168000.0);
  EXPECT_EQ(rewritten, expected);
  EXPECT_EQ(project::detail::write_json(rewritten), project::detail::write_json(expected));  // key order too
}

TEST_F(OtioSynced, ClipWithoutSourceRangeIsCutByARangeOfItsOwn) {
  // A plays its whole available range (frames 250 to 750 at 25 fps, 20 s); trimmed to
  // 19 s, it must end there, or B, which follows it on the lane, would start late.
  for (const Json& missing : {Json(nullptr), Json("absent")}) {
    // Each pass tests one way of lacking a source range: an explicit null or no key.
    SCOPED_TRACE(missing.dump());
    // Its own source range is replaced or removed below, so its length comes only from the
    // available range.
    Json a = clip("A", "a.wav", 25.0, 0.0, 0.0);
    // Frames 250 to 750 at 25 fps, 500 frames, which is 20 s.
    a["media_references"]["DEFAULT_MEDIA"]["available_range"] = range(25.0, 250.0, 500.0);
    if (missing.is_null()) {
      a["source_range"] = nullptr;
    } else {
      a.erase("source_range");
    }
    auto otio = open_doc(timeline("Show", {track("A1", "Audio", {a, clip("B", "b.wav", 25.0, 0.0, 100.0)})}));
    ASSERT_TRUE(otio);
    ASSERT_EQ(otio->clips().size(), 2u);
    // The 20 s comes from the available range, 500 / 25.
    ASSERT_EQ(otio->clips()[0].duration, 20.0);

    // A is trimmed to 19 s at 0, and B, index 1, is placed at 19 s, right at A's new end.
    const std::vector<ClipMove> moves = {{19.0, 0, 0.0}, {std::nullopt, 1, 19.0}};
    const fs::path out = dir_ / "show-sync.otio";
    ASSERT_TRUE(otio->write(out, moves));
    const auto back = Otio::open(out);
    ASSERT_TRUE(back) << back.error();
    const Json& kids = children((*back)->document().json, 0);
    ASSERT_EQ(kids.size(), 2u);
    // A new range of A's own starts where the available range starts, 250. It lasts 19 × 25 = 475
    // frames.
    Json own = range(25.0, 250.0, 475.0);
    EXPECT_EQ(project::detail::write_json(kids[0]["source_range"]), project::detail::write_json(own));
    // The in-point is the available range's start, as the reader took it.
    EXPECT_EQ((*back)->clips()[0].source_start, 0.0);
    EXPECT_EQ((*back)->clips()[0].duration, 19.0);
    EXPECT_EQ((*back)->clips()[1].start, 19.0);

    // Without a change of duration the clip is written as it was read.
    const auto unchanged = otio->synced({});
    EXPECT_EQ(children(unchanged.document, 0)[0], children(otio->document().json, 0)[0]);
  }
}

TEST_F(OtioSynced, OverlappingClipGoesToAnExtraTrackRightAfterItsTrack) {
  // Dialog holds A and B back to back, 4 s each. Music holds one 2 s clip.
  auto otio = open_doc(timeline("Show", {track("Dialog", "Audio",
                                               {clip("A", "a.wav", 25.0, 0.0, 100.0),
                                                clip("B", "b.wav", 25.0, 0.0, 100.0)}),
                                         track("Music", "Audio", {clip("M", "m.wav", 25.0, 0.0, 50.0)})}));
  ASSERT_TRUE(otio);
  // B moves onto A's second half.
  const std::vector<ClipMove> moves = {{std::nullopt, 1, 2.0}};
  const auto synced = otio->synced(moves);
  EXPECT_EQ(synced.notes, std::vector<std::string>{"1 overlapping clip(s) moved to extra tracks."});

  const Json& tracks = synced.document["tracks"]["children"];
  // The extra track is inserted right after Dialog, before Music, and its name gains " (2)".
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0]["name"], "Dialog");
  EXPECT_EQ(tracks[1]["name"], "Dialog (2)");
  EXPECT_EQ(tracks[2]["name"], "Music");
  // Same kind and other keys, in the same order; only name and children differ.
  Json extra = tracks[1];
  Json first = tracks[0];
  extra["name"] = "";
  extra["children"] = nullptr;
  first["name"] = "";
  first["children"] = nullptr;
  EXPECT_EQ(project::detail::write_json(extra), project::detail::write_json(first));

  ASSERT_EQ(tracks[0]["children"].size(), 1u);
  EXPECT_EQ(tracks[0]["children"][0]["name"], "A");
  // The extra track starts with a 50-frame gap (2 s) and then B. A stays alone on Dialog.
  ASSERT_EQ(tracks[1]["children"].size(), 2u);
  EXPECT_EQ(frames_of(tracks[1]["children"][0]), 50.0);
  EXPECT_EQ(tracks[1]["children"][1]["name"], "B");
}

TEST_F(OtioSynced, LaneChoiceAllowsHalfAFrameAndGapsKeepFractions) {
  // A lasts 100.25 frames, so its lane ends between two frames.
  struct Case {
    const char* what;
    double b_start;
    std::size_t tracks;
    double gap_before_b;  // 0: B follows A directly
  };
  // A ends at 100.25 / 25 = 4.01 s. At 4.0 s, B starts a quarter frame (0.01 s) early, within half
  // a frame, so it stays on the lane. At 5.0 s, the gap is 125 − 100.25 = 24.75 frames. At 3.96 s,
  // frame 99, the overlap is 1.25 frames.
  const Case cases[] = {
      {"a quarter frame before the end: same lane, directly after", 4.0, 1, 0.0},
      {"fractional gap", 5.0, 1, 24.75},
      {"a frame and a quarter before the end: extra track", 3.96, 2, 0.0},
  };
  // The 200-frame input gap is discarded, and the gap before B is computed from B's start.
  auto otio = open_doc(timeline("Show", {track("A1", "Audio",
                                               {clip("A", "a.wav", 25.0, 0.0, 100.25),
                                                gap(25.0, 200.0),
                                                clip("B", "b.wav", 25.0, 0.0, 10.0)})}));
  ASSERT_TRUE(otio);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<ClipMove> moves = {{std::nullopt, 1, c.b_start}};
    const auto synced = otio->synced(moves);
    const Json& tracks = synced.document["tracks"]["children"];
    ASSERT_EQ(tracks.size(), c.tracks);
    // For the extra-track case only the track count is checked.
    if (c.tracks == 2) continue;
    const Json& kids = tracks[0]["children"];
    ASSERT_EQ(kids.size(), c.gap_before_b > 0.0 ? 3u : 2u);
    EXPECT_EQ(kids[0]["name"], "A");
    if (c.gap_before_b > 0.0) {
      EXPECT_EQ(frames_of(kids[1]), c.gap_before_b);
    }
    EXPECT_EQ(kids.back()["name"], "B");
  }
}

TEST_F(OtioSynced, TwinsMoveAndAreCutWithTheirClip) {
  // Video first in the document; its clip repeats the audio clip (same file, position
  // and in-point) and is read as a twin.
  auto otio = open_doc(timeline("Show", {track("V1", "Video", {clip("A", "a.mov", 25.0, 10.0, 100.0)}),
                                         track("A1", "Audio", {clip("A", "a.mov", 25.0, 10.0, 100.0)})}));
  ASSERT_TRUE(otio);
  // The video clip counts as an item but not as a separate clip.
  ASSERT_EQ(otio->clips().size(), 1u);
  ASSERT_EQ(otio->items().size(), 2u);

  struct Case {
    double length;
    double audio_frames;
    double video_frames;  // a twin is never made longer than it was
  };
  // A 2 s cut shortens both tracks to 50 frames. A 6 s length lengthens only the audio, to 150
  // frames, and the video keeps 100.
  for (const Case c : {Case{2.0, 50.0, 50.0}, Case{6.0, 150.0, 100.0}}) {
    SCOPED_TRACE(c.length);
    // A start of 3 s puts a 75-frame gap before the clip on both tracks.
    const std::vector<ClipMove> moves = {{c.length, 0, 3.0}};
    const auto synced = otio->synced(moves);
    for (std::size_t t : {0u, 1u}) {
      SCOPED_TRACE(t);
      const Json& kids = children(synced.document, t);
      ASSERT_EQ(kids.size(), 2u);
      EXPECT_EQ(frames_of(kids[0]), 75.0);
      // Track 0 is the video track, because it comes first in the document.
      EXPECT_EQ(frames_of(kids[1]), t == 0 ? c.video_frames : c.audio_frames);
      // The in-point of 10 frames is kept on both tracks.
      EXPECT_EQ(kids[1]["source_range"]["start_time"], rational(25.0, 10.0));
    }
  }
}

// What the editor switched off stays off: in the copy, also on an extra track, and
// in every export (FCPXML enabled="0" or srcEnable, XMEML FALSE, Reaper MUTE).
TEST_F(OtioSynced, SwitchedOffClipsStayOffInTheCopyAndEveryExport) {
  // Takes the clip by value and returns a switched-off copy.
  const auto off = [](Json c) {
    c["enabled"] = false;
    return c;
  };
  // P is on in video and off in audio. Q is the reverse. S is audio only and off. In the audio
  // track P, Q and S lie at 0–2, 2–4 and 4–6 s.
  auto otio = open_doc(timeline("Show", {track("V1", "Video", {clip("P", "p.mov", 25.0, 0.0, 50.0),
                                                               off(clip("Q", "q.mov", 25.0, 0.0, 50.0))}),
                                         track("A1", "Audio", {off(clip("P", "p.mov", 25.0, 0.0, 50.0)),
                                                               clip("Q", "q.mov", 25.0, 0.0, 50.0),
                                                               off(clip("S", "s.wav", 25.0, 0.0, 50.0))})}));
  ASSERT_TRUE(otio);
  // The twins merge, leaving P, Q and S.
  ASSERT_EQ(otio->clips().size(), 3u);
  // In these cases enabled follows the audio item and picture_enabled the video twin: P's audio is
  // off, while Q's audio is on and its video off.
  EXPECT_FALSE(otio->clips()[0].enabled);
  EXPECT_TRUE(otio->clips()[1].enabled);
  EXPECT_FALSE(otio->clips()[1].picture_enabled);
  EXPECT_FALSE(otio->clips()[2].enabled);

  // S moved onto Q: it goes to an extra track, still switched off.
  const std::vector<ClipMove> moves = {{std::nullopt, 2, 2.5}};
  const auto synced = otio->synced(moves);
  ASSERT_EQ(synced.document["tracks"]["children"].size(), 3u);
  // Q's video item, second on V1, keeps enabled false.
  EXPECT_EQ(children(synced.document, 0)[1]["enabled"], false);
  // A1 keeps P (off) and Q (on). S has left it.
  ASSERT_EQ(children(synced.document, 1).size(), 2u);
  EXPECT_EQ(children(synced.document, 1)[0]["enabled"], false);
  EXPECT_EQ(children(synced.document, 1)[1]["enabled"], true);
  const Json& extra = children(synced.document, 2);
  ASSERT_EQ(extra.size(), 2u);
  EXPECT_EQ(extra[1]["name"], "S");
  EXPECT_EQ(extra[1]["enabled"], false);

  project::testing::expect_copies_keep_the_clips(*otio, dir_, "show");

  const fs::path rpp = dir_ / "show.rpp";
  // Exports to Reaper without moves. Media for each clip index is looked up through the Otio.
  const auto notes = project::export_::export_(project::Target::Reaper, *otio, {},
                                               [&](std::size_t i) { return otio->media(i); }, rpp);
  ASSERT_TRUE(notes) << notes.error();
  // Reopens the Reaper file through the generic opener, so each clip's enabled flag is read back
  // from that format.
  const auto back = project::open(rpp);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ((*back)->clips().size(), 3u);
  for (const project::ClipSpan& c : (*back)->clips()) {
    SCOPED_TRACE(c.name);
    // Q is the only clip that was on in audio.
    EXPECT_EQ(c.enabled, c.name == "Q");
  }
}

TEST_F(OtioSynced, RootWithoutTextNameChangesOnlyItsTracks) {
  // Neither value is text, so no " (synced)" suffix can be appended.
  for (const Json& name : {Json(nullptr), Json(7)}) {
    SCOPED_TRACE(name.dump());
    const Json input = timeline(name, {track("A1", "Audio", {gap(25.0, 25.0), clip("A", "a.wav", 25.0, 0.0, 50.0)})});
    auto otio = open_doc(input);
    ASSERT_TRUE(otio);
    const auto synced = otio->synced({});
    Json expected = input;
    // Splices in the rebuilt tracks, so the comparison covers every other key, its value and its
    // order.
    expected["tracks"]["children"] = synced.document["tracks"]["children"];
    EXPECT_EQ(project::detail::write_json(synced.document), project::detail::write_json(expected));
  }
}

TEST_F(OtioSynced, WrittenCopyReadsBackWithItsNewStarts) {
  auto otio = open_doc(timeline("Show", {track("A1", "Audio",
                                               {clip("A", "a.wav", 25.0, 0.0, 100.0),
                                                clip("B", "b.wav", 48000.0, 0.0, 96000.0)}),
                                         track("A2", "Audio", {clip("C", "c.wav", 25.0, 0.0, 100.0)})}));
  ASSERT_TRUE(otio);
  // A starts at 1.6 s (40 frames). B at 48000 Hz is cut to 1 s and placed at 12 s. C on A2 starts
  // at 0.04 s, one frame.
  const std::vector<ClipMove> moves = {{std::nullopt, 0, 1.6}, {1.0, 1, 12.0}, {std::nullopt, 2, 0.04}};
  const fs::path out = dir_ / "show-sync.otio";
  const auto notes = otio->write(out, moves);
  ASSERT_TRUE(notes) << notes.error();

  const auto back = project::open(out);
  ASSERT_TRUE(back) << back.error();
  const auto& clips = (*back)->clips();
  ASSERT_EQ(clips.size(), 3u);
  // The reader sums gap and clip lengths in seconds, so whole frames come back within
  // a few rounding steps of a double.
  EXPECT_NEAR(clips[0].start, 1.6, 1e-12);
  EXPECT_NEAR(clips[1].start, 12.0, 1e-12);
  // A whole second at 48000 is exactly 48000 samples, so the length comes back exact.
  EXPECT_EQ(clips[1].duration, 1.0);
  EXPECT_NEAR(clips[2].start, 0.04, 1e-12);
  // A at 1.6–5.6 s and B at 12–13 s do not overlap, so no extra track appears.
  EXPECT_EQ((*back)->tracks().size(), 2u);
  // A copy of the copy with the same moves changes nothing more than the name.
  const auto again = (*back)->write(dir_ / "again.otio", moves);
  ASSERT_TRUE(again) << again.error();
  std::string first = base::read_file(out).value();
  std::string second = base::read_file(dir_ / "again.otio").value();
  const std::string suffix = " (synced)";
  // Removes the first " (synced)", which leaves one. Every other byte must then match the first
  // copy.
  second.erase(second.find(suffix), suffix.size());
  EXPECT_EQ(second, first);
}

TEST_F(OtioSynced, RefusesTheInputUnderAnyNameAndLeavesItUntouched) {
  auto otio = open_doc(timeline("Show", {track("A1", "Audio", {clip("A", "a.wav", 25.0, 0.0, 100.0)})}));
  ASSERT_TRUE(otio);
  const std::string before = base::read_file(input_).value();
  // A symlink, a hard link and a folder to build a ".." path through.
  fs::create_symlink(input_, dir_ / "link.otio");
  fs::create_hard_link(input_, dir_ / "hard.otio");
  fs::create_directories(dir_ / "sub");

  const std::vector<ClipMove> moves = {{std::nullopt, 0, 10.0}};
  // Each entry reaches the input file, by plain path, through ".", through a doubled slash,
  // through "sub/..", through the symlink or through the hard link.
  const fs::path names[] = {
      input_,
      dir_ / "." / "show.otio",
      fs::path(dir_.native() + "//show.otio"),
      dir_ / "sub" / ".." / "show.otio",
      dir_ / "link.otio",
      dir_ / "hard.otio",
  };
  for (const fs::path& out : names) {
    SCOPED_TRACE(out.native());
    const auto result = otio->write(out, moves);
    ASSERT_FALSE(result);
    // The refusal comes before anything is written, so the input's bytes stay as they were.
    EXPECT_EQ(result.error(), "refusing to overwrite the input timeline");
    EXPECT_EQ(base::read_file(input_).value(), before);
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.otio"));
  // The hard link still exists, so the input was not replaced by a new file.
  EXPECT_EQ(fs::hard_link_count(input_), 2u);
  // Nothing else appeared in the folder (no temporary left behind).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);

  // A copy of the input under its own inode is another file and may be replaced.
  fs::copy_file(input_, dir_ / "copy.otio");
  EXPECT_TRUE(otio->write(dir_ / "copy.otio", moves));
  EXPECT_EQ(base::read_file(input_).value(), before);
}

TEST_F(OtioSynced, WriteFailureNamesTheOutput) {
  auto otio = open_doc(timeline("Show", {track("A1", "Audio", {clip("A", "a.wav", 25.0, 0.0, 100.0)})}));
  ASSERT_TRUE(otio);
  // The folder "missing" does not exist, so the write must fail.
  const fs::path out = dir_ / "missing" / "out.otio";
  const auto result = otio->write(out, {});
  ASSERT_FALSE(result);
  // The error begins with the output path, followed by the system's text for a missing file.
  EXPECT_EQ(result.error(), out.native() + ": No such file or directory");
}

TEST_F(OtioSynced, DeepDocumentsNeitherCrashNorFillMemory) {
  // Builds depth opening brackets followed by as many closing ones. For example, 3 gives "[[[]]]".
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Each deep value is the last member of every object around it: nlohmann's parser
  // copies the members of an ordered object when it grows, and that copy recurses.
  auto document = [&](std::size_t kept, std::size_t dropped) {
    // The deep value goes under a new last key, "deep", of a normal clip.
    Json deep_clip = clip("A", "a.wav", 25.0, 0.0, 100.0);
    deep_clip["deep"] = "@KEPT@";
    // The first child is a Stack without a source range, holding the placeholder for the dropped
    // depth. The clip with the kept depth comes second.
    Json audio{{"OTIO_SCHEMA", "Track.1"}, {"kind", "Audio"}, {"name", "A1"},
               {"children", {Json{{"OTIO_SCHEMA", "Stack.1"}, {"children", "@DROPPED@"}}, deep_clip}}};
    // Serialises, then swaps each quoted placeholder for raw nested brackets. The quoted forms are
    // 8 and 11 characters long.
    std::string t = project::detail::write_json(timeline("Show", {audio}));
    t.replace(t.find("\"@KEPT@\""), 8, nest(kept));
    t.replace(t.find("\"@DROPPED@\""), 11, nest(dropped));
    return t;
  };

  // Files that deep are refused on opening; a document handed over already parsed
  // is not, so the writer guards itself as well.
  auto from_text = [&](const std::string& text) -> std::unique_ptr<Otio> {
    // Parsed directly, not via Otio::open, so the depth check made on opening is skipped.
    project::otio::Document doc;
    doc.json = Json::parse(text);
    auto made = Otio::from_value(dir_ / "show.otio", std::move(doc));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? std::move(*made) : nullptr;
  };

  // A child without a source range is not written, however deep it is.
  auto otio = from_text(document(1, 100000));
  ASSERT_TRUE(otio);
  const auto written = otio->write(dir_ / "out.otio", {});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(base::read_file(dir_ / "out.otio").value().find("[["), std::string::npos);

  // What would be written that deep is refused before the text is made.
  otio = from_text(document(1200, 1));
  ASSERT_TRUE(otio);
  const fs::path out = dir_ / "deep-sync.otio";
  const auto refused = otio->write(out, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), out.native() + ": the timeline is nested more than 1000 levels deep");
  // The refusal comes before any file is created at the output path.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
