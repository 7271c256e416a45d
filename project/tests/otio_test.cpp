#include "project/otio.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "copy_checks.hpp"
#include "expect_clips.hpp"
#include "use_checks.hpp"
#include "otio_internal.hpp"
#include "testkit/corpus.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using project::otio::ItemKind;
using project::otio::Json;
using project::otio::Otio;

// Small builders for hand-written timelines; times are in frames at `rate`.
Json rt(double value, double rate) { return Json{{"OTIO_SCHEMA", "RationalTime.1"}, {"rate", rate}, {"value", value}}; }

Json tr(double start, double duration, double rate = 25.0) {
  return Json{{"OTIO_SCHEMA", "TimeRange.1"}, {"duration", rt(duration, rate)}, {"start_time", rt(start, rate)}};
}

Json external(const std::string& url, Json available = nullptr) {
  Json r{{"OTIO_SCHEMA", "ExternalReference.1"}, {"target_url", url}};
  if (!available.is_null()) r["available_range"] = std::move(available);
  return r;
}

Json clip(const std::string& name, Json reference, Json source_range) {
  Json c{{"OTIO_SCHEMA", "Clip.2"}, {"name", name}, {"source_range", std::move(source_range)}};
  c["media_references"] = Json{{"DEFAULT_MEDIA", std::move(reference)}};
  c["active_media_reference_key"] = "DEFAULT_MEDIA";
  return c;
}

Json gap(double frames, double rate = 25.0) { return Json{{"OTIO_SCHEMA", "Gap.1"}, {"source_range", tr(0, frames, rate)}}; }

Json transition() { return Json{{"OTIO_SCHEMA", "Transition.1"}, {"name", "Cross Dissolve"}}; }

Json track(const std::string& name, const std::string& kind, Json children) {
  return Json{{"OTIO_SCHEMA", "Track.1"}, {"name", name}, {"kind", kind}, {"children", std::move(children)}};
}

Json timeline(Json tracks, std::optional<double> rate = 25.0) {
  Json t{{"OTIO_SCHEMA", "Timeline.1"}, {"name", "Cut"}};
  if (rate) t["global_start_time"] = rt(0, *rate);
  t["tracks"] = Json{{"OTIO_SCHEMA", "Stack.1"}, {"children", std::move(tracks)}};
  return t;
}

std::unique_ptr<Otio> read(Json doc, const fs::path& path = "/show/cut.otio") {
  auto r = Otio::from_value(path, project::otio::Document{std::move(doc)});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? std::move(*r) : nullptr;
}

std::string from_value_error(Json doc) {
  auto r = Otio::from_value("/show/cut.otio", project::otio::Document{std::move(doc)});
  return r ? std::string("opened") : r.error();
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

TEST(Otio, ReadsAResolveExport) {
  const testkit::TempDir dir("project-otio");
  const fs::path cam_a = dir.write("Day 1/Cam A.mov");
  const fs::path cam_b = dir.write("Day 1/Caf\xc3\xa9 \xe5\xa3\xb0.mov");
  const fs::path room = dir.write("room.wav");
  const auto fixture = base::read_file(fs::path(PROJECT_TEST_DATA) / "resolve_export.otio");
  ASSERT_TRUE(fixture.has_value());
  const fs::path file = dir.write("Day 1.otio", replace_all(*fixture, "@MEDIA@", project::path_to_url(dir.path())));

  const auto opened = Otio::open(file);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const Otio& otio = **opened;

  EXPECT_EQ(otio.path(), file);
  EXPECT_EQ(otio.description(), "OpenTimelineIO, 24 fps");
  EXPECT_EQ(otio.frame_rate(), 24.0);
  EXPECT_EQ(otio.suggested_output(), dir.path() / "Day 1-sync.otio");
  const std::vector<project::Track> tracks = {{"Video 1", true}, {"Audio 2", false}, {"Room mic", false}};
  EXPECT_EQ(otio.tracks(), tracks);

  // Audio tracks come first; the video clips repeat the audio clips and fold into them.
  const fs::path zoom = dir.path() / "zoom/ZOOM0001.WAV";
  const char* stream = "https://example.com/media/stream.wav";
  const auto& clips = otio.clips();
  ASSERT_EQ(clips.size(), 5u);
  const project::testing::ExpectedClip expected[] = {
      {"Cam A.mov", cam_a, 1, 0.0, 1.0, 10.0},      {"Cam B", cam_b, 1, 12.0, 2.0, 5.0},
      {"ZOOM0001.WAV", zoom, 1, 17.0, 0.0, 4.0},    {"Room", room, 2, 0.0, 0.0, 20.0},
      {"Stream", fs::path(stream), 2, 20.0, 0.0, 10.0},
  };
  project::testing::expect_clips(clips, expected);

  using project::MediaInfo;
  EXPECT_EQ(otio.media(0), (MediaInfo{100.0, 24.0, 3600.0, {}, {}, true}));
  EXPECT_EQ(otio.media(1), (MediaInfo{50.0, 24.0, 0.0, {}, {}, true}));
  EXPECT_EQ(otio.media(2), (MediaInfo{{}, {}, 0.0, {}, {}, false}));
  EXPECT_EQ(otio.media(3), (MediaInfo{20.0, 24.0, 1.0, {}, {}, false}));
  EXPECT_EQ(otio.media(4), (MediaInfo{20.0, 24.0, 0.0, {}, {}, false}));

  const std::vector<project::otio::Item> items = {
      {ItemKind::Clip, 0, 1, 0, 0.0, 10.0},  {ItemKind::Clip, 1, 1, 2, 12.0, 5.0},
      {ItemKind::Clip, 2, 1, 3, 17.0, 4.0},  {ItemKind::Clip, 3, 2, 0, 0.0, 20.0},
      {ItemKind::Clip, 4, 2, 1, 20.0, 10.0}, {ItemKind::Other, 0, 2, 2, 30.0, 1.0},
      {ItemKind::Twin, 0, 0, 0, 0.0, 10.0},  {ItemKind::Twin, 1, 0, 3, 12.0, 5.0},
      {ItemKind::Other, 0, 0, 4, 17.0, 2.0},
  };
  EXPECT_EQ(otio.items(), items);

  const std::vector<std::string> issues = {
      "Audio 2: missing file " + zoom.string(),
      std::string("Room mic: missing file ") + stream,
      "1 transition(s) will be dropped on export",
      "2 clip(s) without a usable media reference were left out",
  };
  EXPECT_EQ(otio.issues(), issues);
}

TEST(Otio, KeepsTheDocumentAsWritten) {
  const testkit::TempDir dir("project-otio");
  // Keys out of alphabetical order, an integer and a float of the same value.
  const std::string text =
      R"({"tracks":{"children":[],"OTIO_SCHEMA":"Stack.1"},"OTIO_SCHEMA":"Timeline.1",)"
      R"("name":"Caf\u00e9 \"cut\"","global_start_time":{"value":0,"rate":30.0,"OTIO_SCHEMA":"RationalTime.1"}})";
  const auto opened = Otio::open(dir.write("cut.otio", text));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)->document().json.dump(), replace_all(text, "\\u00e9", "\xc3\xa9"));
  EXPECT_EQ((*opened)->fps(), 30.0);
}

TEST(Otio, RejectsWhatIsNoTimeline) {
  EXPECT_EQ(from_value_error(Json{{"OTIO_SCHEMA", "Stack.1"}}), R"(/show/cut.otio: not an OTIO timeline (found "Stack.1"))");
  EXPECT_EQ(from_value_error(Json{{"name", "x"}}), R"(/show/cut.otio: not an OTIO timeline (found ""))");
  EXPECT_EQ(from_value_error(Json{{"OTIO_SCHEMA", 1}}), R"(/show/cut.otio: not an OTIO timeline (found ""))");
  EXPECT_EQ(from_value_error(Json::array()), R"(/show/cut.otio: not an OTIO timeline (found ""))");
  EXPECT_EQ(from_value_error(Json{{"OTIO_SCHEMA", "Time\"line.1"}}),
            R"(/show/cut.otio: not an OTIO timeline (found "Time\"line.1"))");
  EXPECT_EQ(from_value_error(Json{{"OTIO_SCHEMA", "timeline.1"}}),
            R"(/show/cut.otio: not an OTIO timeline (found "timeline.1"))");
  EXPECT_EQ(from_value_error(Json{{"OTIO_SCHEMA", "Timeline.1"}}), "/show/cut.otio: timeline has no tracks");
  EXPECT_EQ(from_value_error(Json{{"OTIO_SCHEMA", "Timeline.1"}, {"tracks", {{"children", Json::object()}}}}),
            "/show/cut.otio: timeline has no tracks");
  EXPECT_EQ(from_value_error(Json{{"OTIO_SCHEMA", "Timeline.1"}, {"tracks", Json::array()}}),
            "/show/cut.otio: timeline has no tracks");

  const auto empty = read(timeline(Json::array()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tracks().empty());
  EXPECT_TRUE(empty->clips().empty());
  EXPECT_TRUE(empty->issues().empty());
}

TEST(Otio, FileErrorsStartWithThePath) {
  const testkit::TempDir dir("project-otio");
  const fs::path missing = dir.path() / "none.otio";
  EXPECT_EQ(Otio::open(missing).error(), missing.string() + ": No such file or directory");

  const fs::path broken = dir.write("broken.otio", R"({"OTIO_SCHEMA": "Timeline.1", )");
  const std::string err = Otio::open(broken).error();
  EXPECT_TRUE(err.starts_with(broken.string() + ": parse error")) << err;

  const fs::path latin1 = dir.write("latin1.otio", "{\"name\": \"Caf\xe9\"}");
  EXPECT_EQ(Otio::open(latin1).error(), latin1.string() + ": the file is not valid UTF-8 text");

  const fs::path stack = dir.write("stack.otio", R"({"OTIO_SCHEMA": "SerializableCollection.1"})");
  EXPECT_EQ(Otio::open(stack).error(), stack.string() + R"(: not an OTIO timeline (found "SerializableCollection.1"))");
}

TEST(Otio, HostileNestingIsRefusedBeforeParsing) {
  const testkit::TempDir dir("project-otio");
  // A deep value followed by further members made the JSON library recurse once per
  // level while parsing; such files are refused before they are parsed.
  const std::size_t depth = 100000;
  const std::string text = R"({"OTIO_SCHEMA": "Timeline.1", "tracks": {"children": [{"kind": "Audio", "children": [)" +
                           std::string(depth, '[') + std::string(depth, ']') + R"(], "name": "A"}]}, "name": "x"})";
  const fs::path deep = dir.write("deep.otio", text);
  const auto opened = Otio::open(deep);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), deep.string() + ": the document is nested more than 1000 levels deep");

  // Brackets inside strings do not count, and ordinary nesting opens.
  const std::string fine = R"({"OTIO_SCHEMA": "Timeline.1", "name": ")" + std::string(5000, '[') +
                           R"(", "tracks": {"children": [{"kind": "Audio", "children": [[[[]]]]}]}})";
  const auto ok = Otio::open(dir.write("fine.otio", fine));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)->tracks(), (std::vector<project::Track>{{"Audio 1", false}}));
  EXPECT_TRUE((*ok)->items().empty());
}

TEST(Otio, RangeNeedsNumbersAndPositiveRates) {
  using project::otio::range;
  EXPECT_EQ(range(nullptr), std::nullopt);
  const Json good = tr(50, 100, 25);
  EXPECT_EQ(range(&good), (project::otio::Range{2.0, 4.0, 25.0}));
  // Integer numbers count as well, and the duration may have its own rate.
  const Json mixed = {{"start_time", {{"rate", 24}, {"value", 48}}}, {"duration", {{"rate", 48}, {"value", 96}}}};
  EXPECT_EQ(range(&mixed), (project::otio::Range{2.0, 2.0, 24.0}));
  const Json bad[] = {
      Json(nullptr),
      Json::object(),
      {{"duration", rt(1, 25)}},
      {{"start_time", rt(0, 25)}},
      {{"start_time", rt(0, 0)}, {"duration", rt(1, 25)}},
      {{"start_time", rt(0, 25)}, {"duration", rt(1, -25)}},
      {{"start_time", {{"rate", "25"}, {"value", 0}}}, {"duration", rt(1, 25)}},
      {{"start_time", {{"rate", 25}}}, {"duration", rt(1, 25)}},
      {{"start_time", rt(0, 25)}, {"duration", {{"rate", 25}, {"value", nullptr}}}},
      Json::array({1, 2}),
  };
  for (const Json& b : bad) {
    SCOPED_TRACE(b.dump());
    EXPECT_EQ(range(&b), std::nullopt);
  }
}

TEST(Otio, FrameRateFallsBackToTheFirstRangeThenTwentyFive) {
  struct Case {
    const char* what;
    Json doc;
    double fps;
    const char* description;
  };
  const Json children = Json::array({Json{{"OTIO_SCHEMA", "Stack.1"}}, gap(24, 23.976), clip("x", external("/a.wav"), tr(0, 10, 30))});
  Json zero_rate = timeline(Json::array({track("", "Audio", children)}), std::nullopt);
  zero_rate["global_start_time"] = rt(0, 0);
  Json text_rate = timeline(Json::array({track("", "Audio", children)}), std::nullopt);
  text_rate["global_start_time"] = {{"rate", "30"}, {"value", 0}};
  Json no_value = timeline(Json::array({track("", "Audio", children)}), std::nullopt);
  no_value["global_start_time"] = {{"rate", 50.0}};
  const Case cases[] = {
      {"global rate", timeline(Json::array({track("", "Audio", children)}), 29.97002997), 29.97002997,
       "OpenTimelineIO, 29.97 fps"},
      {"first range, a gap", timeline(Json::array({track("", "Audio", children)}), std::nullopt), 23.976,
       "OpenTimelineIO, 23.976 fps"},
      {"rate 0 ignored", zero_rate, 23.976, "OpenTimelineIO, 23.976 fps"},
      {"text rate ignored", text_rate, 23.976, "OpenTimelineIO, 23.976 fps"},
      {"no value", no_value, 23.976, "OpenTimelineIO, 23.976 fps"},
      {"no range at all", timeline(Json::array({track("", "Audio", Json::array({transition()}))}), std::nullopt),
       25.0, "OpenTimelineIO, 25 fps"},
      {"integer rate", timeline(Json::array(), 60), 60.0, "OpenTimelineIO, 60 fps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto otio = read(c.doc);
    ASSERT_TRUE(otio);
    EXPECT_EQ(otio->fps(), c.fps);
    EXPECT_EQ(otio->frame_rate(), c.fps);
    EXPECT_EQ(otio->description(), c.description);
  }
}

TEST(Otio, PositionsRunOverGapsButNotTransitions) {
  const Json children = Json::array({
      gap(50),                                          // 2 s
      clip("a", external("/m/a.wav"), tr(0, 25)),      // at 2 s
      transition(),                                     // no time of its own
      clip("b", external("/m/b.wav"), tr(0, 50)),      // at 3 s
      Json{{"OTIO_SCHEMA", "Stack.1"}},                 // no range: skipped, no time
      Json{{"OTIO_SCHEMA", "Stack.1"}, {"source_range", tr(0, 25)}},  // placed, but no clip
      clip("c", external("/m/c.wav"), tr(0, 25)),      // at 6 s
      transition(),
  });
  const auto otio = read(timeline(Json::array({track("A", "Audio", children)})));
  ASSERT_TRUE(otio);
  ASSERT_EQ(otio->clips().size(), 3u);
  EXPECT_DOUBLE_EQ(otio->clips()[0].start, 2.0);
  EXPECT_DOUBLE_EQ(otio->clips()[1].start, 3.0);
  EXPECT_DOUBLE_EQ(otio->clips()[2].start, 6.0);
  const std::vector<project::otio::Item> items = {
      {ItemKind::Clip, 0, 0, 1, 2.0, 1.0},
      {ItemKind::Clip, 1, 0, 3, 3.0, 2.0},
      {ItemKind::Other, 0, 0, 5, 5.0, 1.0},
      {ItemKind::Clip, 2, 0, 6, 6.0, 1.0},
  };
  EXPECT_EQ(otio->items(), items);
  const auto issues = otio->issues();
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues.back(), "2 transition(s) will be dropped on export");
  // And each export says so too.
  const testkit::TempDir dir("project-otio-transitions");
  for (const project::Target target : {project::Target(project::Target::Fcpxml), project::Target(project::Target::Xmeml),
                                       project::Target(project::Target::Reaper)}) {
    const auto notes = project::export_::export_(target, *otio, {}, {}, dir.path() / ("copy." + target.extension(*otio)));
    ASSERT_TRUE(notes.has_value()) << notes.error();
    EXPECT_NE(std::find(notes->begin(), notes->end(), "2 transition(s) of the input are not in the copy"), notes->end());
  }
}

// A nested composition without a range of its own lasts as long as what it holds, so
// what follows it lands where the editor put it; the clips inside are counted.
TEST(Otio, NestedCompositionsTakeTheirContentsTime) {
  Json inner_track = track("inner", "Audio", Json::array({clip("in1", external("/m/i.wav"), tr(0, 25)), gap(12.5)}));
  Json longer = track("longer", "Audio", Json::array({clip("in2", external("/m/j.wav"), tr(0, 40))}));
  Json stack{{"OTIO_SCHEMA", "Stack.1"}, {"children", Json::array({inner_track, longer})}};  // 1.6 s: the longest
  Json nested_track{{"OTIO_SCHEMA", "Track.1"},
                    {"children", Json::array({clip("t1", external("/m/k.wav"), tr(0, 25)), transition(),
                                              clip("t2", external("/m/k.wav"), tr(25, 10))})}};  // 1.4 s: the sum
  // A stack of its own range lasts that long, whatever it holds.
  Json ranged{{"OTIO_SCHEMA", "Stack.1"}, {"source_range", tr(0, 5)},
              {"children", Json::array({track("x", "Audio", Json::array({clip("r", external("/m/r.wav"), tr(0, 50))}))})}};
  const Json children = Json::array({
      clip("a", external("/m/a.wav"), tr(0, 25)),  // 0 to 1 s
      stack,                                       // 1 to 2.6 s
      clip("b", external("/m/b.wav"), tr(0, 25)),  // at 2.6 s
      nested_track,                                // 3.6 to 5 s
      ranged,                                      // 5 to 5.2 s
      clip("c", external("/m/c.wav"), tr(0, 25)),  // at 5.2 s
  });
  const auto otio = read(timeline(Json::array({track("A", "Audio", children)})));
  ASSERT_TRUE(otio);
  ASSERT_EQ(otio->clips().size(), 3u);
  EXPECT_DOUBLE_EQ(otio->clips()[0].start, 0.0);
  EXPECT_DOUBLE_EQ(otio->clips()[1].start, 2.6);
  EXPECT_DOUBLE_EQ(otio->clips()[2].start, 5.2);
  const std::vector<project::otio::Item> items = {
      {ItemKind::Clip, 0, 0, 0, 0.0, 1.0},  {ItemKind::Other, 0, 0, 1, 1.0, 1.6}, {ItemKind::Clip, 1, 0, 2, 2.6, 1.0},
      {ItemKind::Other, 0, 0, 3, 3.6, 1.4}, {ItemKind::Other, 0, 0, 4, 5.0, 0.2}, {ItemKind::Clip, 2, 0, 5, 5.2, 1.0},
  };
  ASSERT_EQ(otio->items().size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(otio->items()[i].kind, items[i].kind);
    EXPECT_EQ(otio->items()[i].child, items[i].child);
    EXPECT_NEAR(otio->items()[i].start, items[i].start, 1e-12);  // sums of frame fractions
    EXPECT_NEAR(otio->items()[i].duration, items[i].duration, 1e-12);
  }
  const auto issues = otio->issues();
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues.back(), "5 clip(s) inside nested stacks or tracks were left out of syncing");
  EXPECT_EQ(otio->not_exported(),
            std::vector<std::string>{"5 clip(s) inside nested stacks or tracks are not in the copy."});
  // The rate comes from the first range the document states, not from a stack's content.
  EXPECT_DOUBLE_EQ(otio->fps(), 25.0);

  // The synced copy keeps each composition whole and in its place, and what follows
  // after it.
  const auto synced = otio->synced({});
  const Json& out = synced.document["tracks"]["children"][0]["children"];
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1], stack);
  EXPECT_EQ(out[3], nested_track);
  EXPECT_EQ(out[4], ranged);
}

// "enabled": false on a clip or its track switches off what that item plays: the
// sound of an audio track's clip, the picture of a video track's. A twin adds the part
// the clip lacks; one repeating a part the clip has is another use of it, on its own
// track and on or off as it is, and where the clip is off and the other use plays, the
// clip is the use that plays.
TEST(Otio, SwitchedOffClipsAndTracksAreReadSwitchedOff) {
  const auto off = [](Json c) {
    c["enabled"] = false;
    return c;
  };
  auto off_track = track("A off", "Audio", Json::array({clip("t", external("/m/t.wav"), tr(0, 25))}));
  off_track["enabled"] = false;
  const Json doc = timeline(Json::array({
      track("V", "Video", Json::array({
                              clip("pa", external("/m/pa.mov"), tr(0, 25)),       // picture on, sound off
                              off(clip("ps", external("/m/ps.mov"), tr(0, 25))),  // sound on, picture off
                              off(clip("v", external("/m/v.mov"), tr(0, 25))),    // a picture alone, off
                          })),
      track("A", "Audio", Json::array({
                              off(clip("pa", external("/m/pa.mov"), tr(0, 25))),
                              clip("ps", external("/m/ps.mov"), tr(0, 25)),
                              clip("on", external("/m/on.wav"), tr(0, 25)),
                              off(clip("so", external("/m/so.wav"), tr(0, 25))),  // another item plays it
                          })),
      track("A2", "Audio", Json::array({gap(50), clip("on", external("/m/on.wav"), tr(0, 25)),
                                        clip("so", external("/m/so.wav"), tr(0, 25))})),
      off_track,
      // Both of a pair off: the second one adds nothing.
      track("A4", "Audio", Json::array({gap(100), off(clip("x", external("/m/x.wav"), tr(0, 25)))})),
      track("A5", "Audio", Json::array({gap(100), off(clip("x", external("/m/x.wav"), tr(0, 25)))})),
  }));
  const auto otio = read(doc);
  ASSERT_TRUE(otio);
  struct Want {
    const char* name;
    bool enabled;
    bool picture_enabled;
    bool video;
  };
  const Want want[] = {
      {"pa", false, true, true}, {"ps", true, false, true}, {"on", true, true, false}, {"so", true, true, false},
      {"t", false, true, false}, {"x", false, true, false}, {"v", false, false, true},
  };
  ASSERT_EQ(otio->clips().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(otio->clips()[i].name, want[i].name);
    EXPECT_EQ(otio->clips()[i].enabled, want[i].enabled);
    EXPECT_EQ(otio->clips()[i].picture_enabled, want[i].picture_enabled);
    EXPECT_EQ(otio->media(i).has_video, want[i].video);
  }
  // The second item of "on" and "x" on the next track, and the first of "so", which
  // is off: a further sound each.
  struct Further {
    std::size_t clip;
    std::size_t track;
    bool enabled;
  };
  for (const Further f : {Further{2, 2, true}, Further{3, 1, false}, Further{5, 5, false}}) {
    const project::ClipSpan& c = otio->clips()[f.clip];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.further.size(), 1u);
    EXPECT_FALSE(c.further[0].picture);
    EXPECT_EQ(c.further[0].track, f.track);
    EXPECT_EQ(c.further[0].enabled, f.enabled);
    EXPECT_EQ(c.further[0].span, (project::UseSpan{c.start, c.source_start, c.duration}));
  }
}

// A track switched off beside one that plays the same file at the same place (the
// same recording on two tracks): the clip is the use that plays, and the one switched
// off stays a use of its own, off in every export that holds it and named where one
// cannot.
TEST(Otio, AnItemOnASwitchedOffTrackStaysOffBesideItsPlayingTwinInEveryExport) {
  const testkit::TempDir dir("otio-off-track");
  dir.write("a.wav", "RIFF");
  dir.write("b.mov", "moov");
  const auto off = [](Json t) {
    t["enabled"] = false;
    return t;
  };
  const auto one = [&](const char* name, const char* file) {
    return Json::array({clip(name, external((dir / file).string()), tr(0, 50))});
  };
  dir.write("c.mov", "moov");
  // A shot with no sound track, at 2 s on V2 (off) and V3 (on).
  const Json shot_item = clip("shot", external((dir / "c.mov").string()), tr(0, 50));
  Json v2 = one("cam", "b.mov");
  v2.push_back(shot_item);
  const Json doc = timeline(Json::array({
      track("V1", "Video", one("cam", "b.mov")),
      off(track("V2", "Video", v2)),
      track("V3", "Video", Json::array({gap(50), shot_item})),
      off(track("A1", "Audio", one("mic", "a.wav"))),
      track("A2", "Audio", one("mic", "a.wav")),
      track("A3", "Audio", one("cam", "b.mov")),
  }));
  const fs::path input = dir.write("cut.otio", doc.dump());
  const auto opened = project::open(input);
  ASSERT_TRUE(opened) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.clips().size(), 3u);
  // Each clip plays where its use plays (a clip of a video track is its picture); the
  // use switched off beside it is a further use, off.
  struct Want {
    const char* name;
    std::size_t track;
    std::size_t further_track;
    bool further_picture;
  };
  const Want want[] = {{"mic", 4, 3, false}, {"cam", 5, 1, true}, {"shot", 2, 1, true}};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const project::ClipSpan& c = p.clips()[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(c.name, want[i].name);
    EXPECT_EQ(c.track, want[i].track);
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.picture_enabled);
    ASSERT_EQ(c.further.size(), 1u);
    EXPECT_EQ(c.further[0].track, want[i].further_track);
    EXPECT_EQ(c.further[0].picture, want[i].further_picture);
    EXPECT_FALSE(c.further[0].enabled);
  }

  // Every use of the input, each on or off as it was: (file, picture, on). Of the shot
  // only its pictures: the sound a video track's clip gets in an export is not this
  // test's.
  using Kept = std::tuple<std::string, bool, bool>;
  const std::vector<Kept> uses = {{"a.wav", false, false}, {"a.wav", false, true}, {"b.mov", false, true},
                                  {"b.mov", true, false},  {"b.mov", true, true},  {"c.mov", true, false},
                                  {"c.mov", true, true}};
  const auto kept = [](const std::vector<project::testing::Use>& found) {
    std::vector<Kept> out;
    for (const auto& u : found) {
      if (u.picture || u.file != "c.mov") out.emplace_back(u.file, u.picture, u.on);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const project::MediaFn media = [&](std::size_t i) { return p.media(i); };
  for (const project::Target target : {project::Target(project::Target::Fcpxml), project::Target(project::Target::Xmeml)}) {
    const fs::path out = dir / ("copy." + target.extension(p));
    SCOPED_TRACE(out.filename().native());
    const auto notes = project::export_::export_(target, p, {}, media, out);
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(kept(target == project::Target::Fcpxml ? project::testing::fcpxml_uses(out)
                                                      : project::testing::xmeml_uses(out)),
              uses);
  }
  // One item per clip, playing: the uses switched off are the ones it cannot hold.
  const auto notes = project::export_::export_(project::Target::Reaper, p, {}, media, dir / "copy.rpp");
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_NE(std::find(notes->begin(), notes->end(),
                      "3 further channel or picture items of clips are not in the copy: each clip plays its file once"),
            notes->end());
  EXPECT_EQ(base::read_file(dir / "copy.rpp").value().find("MUTE"), std::string::npos);

  // The timeline's own copy keeps both items of each pair, and reads back alike.
  const auto own = project::export_::export_(project::Target::Same, p, {}, media, dir / "cut-sync.otio");
  ASSERT_TRUE(own) << own.error();
  const auto back = project::open(dir / "cut-sync.otio");
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ((*back)->clips().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*back)->clips()[i].track, p.clips()[i].track);
    EXPECT_EQ((*back)->clips()[i].enabled, p.clips()[i].enabled);
    ASSERT_EQ((*back)->clips()[i].further.size(), 1u);
    EXPECT_FALSE((*back)->clips()[i].further[0].enabled);
  }
}

TEST(Otio, AudioTracksGetTheFirstClipIndices) {
  const Json doc = timeline(Json::array({
      track("V", "Video", Json::array({clip("v", external("/m/v.mov"), tr(0, 25))})),
      track("Other kind", "Effects", Json::array({clip("e", external("/m/e.wav"), tr(0, 25))})),
      track("A1", "Audio", Json::array({clip("a1", external("/m/a1.wav"), tr(0, 25))})),
      track("Lower case", "audio", Json::array({clip("l", external("/m/l.wav"), tr(0, 25))})),
      track("A2", "Audio", Json::array({clip("a2", external("/m/a2.wav"), tr(0, 25))})),
  }));
  const auto otio = read(doc);
  ASSERT_TRUE(otio);
  std::vector<std::string> names;
  std::vector<std::size_t> track_of;
  for (const auto& c : otio->clips()) {
    names.push_back(c.name);
    track_of.push_back(c.track);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a1", "a2", "v", "e", "l"}));
  EXPECT_EQ(track_of, (std::vector<std::size_t>{2, 4, 0, 1, 3}));
  ASSERT_EQ(otio->tracks().size(), 5u);
  EXPECT_EQ(otio->tracks()[0], (project::Track{"V", true}));
  EXPECT_EQ(otio->tracks()[2], (project::Track{"A1", false}));
  EXPECT_EQ(otio->media(0).has_video, false);
  EXPECT_EQ(otio->media(2).has_video, true);
}

TEST(Otio, TwinsFoldWithinHalfAFrame) {
  // At 25 fps half a frame is 0.02 s: 0.48 frames is inside, 0.52 outside.
  const Json doc = timeline(Json::array({
      track("V", "Video", Json::array({
                              clip("near", external("/m/a.mov"), tr(0.48, 25)),  // in-point 0.48 frames later
                              gap(25),
                              clip("far", external("/m/a.mov"), tr(25.52, 25)),  // 2 s; in-point 0.52 frames off
                          })),
      track("A", "Audio", Json::array({
                              clip("a", external("/m/a.mov"), tr(0, 25)),
                              gap(25),
                              clip("a", external("/m/a.mov"), tr(25, 25)),
                          })),
      track("A copy", "Audio", Json::array({clip("dup", external("/m//a.mov"), tr(0, 25))})),
  }));
  const auto otio = read(doc);
  ASSERT_TRUE(otio);
  ASSERT_EQ(otio->clips().size(), 3u);
  // The audio copy folds into the first audio clip but does not mark it as video.
  EXPECT_EQ(otio->items()[2], (project::otio::Item{ItemKind::Twin, 0, 2, 0, 0.0, 1.0}));
  EXPECT_EQ(otio->items()[3], (project::otio::Item{ItemKind::Twin, 0, 0, 0, 0.0, 1.0}));
  EXPECT_TRUE(otio->media(0).has_video);
  EXPECT_FALSE(otio->media(1).has_video);
  // The far one is its own clip, on the video track.
  EXPECT_EQ(otio->clips()[2].name, "far");
  EXPECT_EQ(otio->clips()[2].track, 0u);
  EXPECT_TRUE(otio->media(2).has_video);
  EXPECT_EQ(otio->items()[4], (project::otio::Item{ItemKind::Clip, 2, 0, 2, 2.0, 1.0}));
}

TEST(Otio, ChoosesTheMediaReference) {
  const testkit::TempDir dir("project-otio");
  const std::string url = project::path_to_url(dir.write("a.wav"));
  Json missing_key = clip("missing key", external("/nowhere/first.wav"), tr(0, 25));
  missing_key["media_references"]["other"] = external(url);
  missing_key["active_media_reference_key"] = "HIGH_RES";
  Json active = clip("active", external("/nowhere/default.wav"), tr(0, 25));
  active["media_references"]["proxy"] = external(url);
  active["active_media_reference_key"] = "proxy";
  Json no_key = clip("no key", external(url), tr(0, 25));
  no_key.erase("active_media_reference_key");
  Json single = Json{{"OTIO_SCHEMA", "Clip.1"}, {"name", "single"}, {"source_range", tr(0, 25)}, {"media_reference", external(url)}};
  Json empty_refs = clip("empty refs", external(url), tr(0, 25));
  empty_refs["media_references"] = Json::object();
  Json generator = clip("generator", Json{{"OTIO_SCHEMA", "GeneratorReference.1"}}, tr(0, 25));
  Json no_url = clip("no url", Json{{"OTIO_SCHEMA", "ExternalReference.1"}, {"target_url", nullptr}}, tr(0, 25));
  Json no_ref = Json{{"OTIO_SCHEMA", "Clip.2"}, {"name", "no ref"}, {"source_range", tr(0, 25)}};

  const auto otio = read(timeline(Json::array({track("A", "Audio", Json::array({missing_key, active, no_key, single,
                                                                                 empty_refs, generator, no_url, no_ref}))})));
  ASSERT_TRUE(otio);
  ASSERT_EQ(otio->clips().size(), 4u);
  EXPECT_EQ(otio->clips()[0].path, "/nowhere/first.wav");  // the first entry in document order
  EXPECT_EQ(otio->clips()[1].path, dir.path() / "a.wav");
  EXPECT_EQ(otio->clips()[2].path, dir.path() / "a.wav");
  EXPECT_EQ(otio->clips()[3].path, dir.path() / "a.wav");
  std::vector<ItemKind> kinds;
  for (const auto& item : otio->items()) kinds.push_back(item.kind);
  EXPECT_EQ(kinds, (std::vector<ItemKind>{ItemKind::Clip, ItemKind::Clip, ItemKind::Clip, ItemKind::Clip,
                                          ItemKind::Other, ItemKind::Other, ItemKind::Other, ItemKind::Other}));
  const std::vector<std::string> issues = {"A: missing file /nowhere/first.wav",
                                           "4 clip(s) without a usable media reference were left out"};
  EXPECT_EQ(otio->issues(), issues);
}

TEST(Otio, AnEmptyTargetUrlIsNoMedia) {
  // Six tracks with an empty reference at the same place: no file at the empty path,
  // and nothing for the other five to repeat.
  Json tracks = Json::array();
  for (int i = 0; i < 6; ++i) {
    tracks.push_back(track(fmt::format("T{}", i), "Audio", Json::array({gap(25), clip("blank", external(""), tr(0, 50))})));
  }
  const auto otio = read(timeline(std::move(tracks)));
  ASSERT_TRUE(otio);
  EXPECT_TRUE(otio->clips().empty());
  ASSERT_EQ(otio->items().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(otio->items()[i], (project::otio::Item{ItemKind::Other, 0, i, 1, 1.0, 2.0}));
  }
  EXPECT_EQ(otio->issues(), std::vector<std::string>{"6 clip(s) without a usable media reference were left out"});
}

TEST(Otio, NamesTracksAndClips) {
  Json unnamed = clip("", external("/m/Take%201.wav"), tr(0, 25));
  Json no_name = clip("", external("/m/b.wav"), tr(0, 25));
  no_name.erase("name");
  Json number_name = clip("", external("/m/c.wav"), tr(0, 25));
  number_name["name"] = 7;
  Json no_kind = Json{{"OTIO_SCHEMA", "Track.1"}, {"children", Json::array()}};
  const auto otio = read(timeline(Json::array({
      track("", "Video", Json::array()),
      track("Dialogue", "Audio", Json::array({unnamed, no_name, number_name, clip("Boom", external("/m/d.wav"), tr(0, 25))})),
      track("", "Audio", Json::array()),
      no_kind,
      Json("not a track"),
  })));
  ASSERT_TRUE(otio);
  const std::vector<project::Track> tracks = {
      {"Video 1", true}, {"Dialogue", false}, {"Audio 3", false}, {"Audio 4", false}, {"Audio 5", false}};
  EXPECT_EQ(otio->tracks(), tracks);
  std::vector<std::string> names;
  for (const auto& c : otio->clips()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Take 1.wav", "b.wav", "c.wav", "Boom"}));
}

TEST(Otio, SourceStartAndMediaFactsComeFromTheAvailableRange) {
  const testkit::TempDir dir("project-otio");
  const std::string url = project::path_to_url(dir.write("a.wav"));
  Json no_source_range = clip("whole", external(url, tr(250, 500)), nullptr);
  no_source_range.erase("source_range");
  const Json children = Json::array({
      clip("timecoded", external(url, tr(90000, 1000)), tr(90050, 100)),  // 1 h timecode, 2 s in
      clip("no available", external(url), tr(75, 25)),
      clip("null range", external(url, tr(250, 500)), nullptr),
      no_source_range,
      clip("null, nothing available", external(url), nullptr),
      clip("rate 0", external(url, tr(0, 500)), tr(0, 25, 0)),
  });
  const auto otio = read(timeline(Json::array({track("A", "Audio", children)})));
  ASSERT_TRUE(otio);
  const auto& clips = otio->clips();
  ASSERT_EQ(clips.size(), 4u);
  EXPECT_DOUBLE_EQ(clips[0].source_start, 2.0);
  EXPECT_DOUBLE_EQ(clips[0].start, 0.0);
  EXPECT_EQ(otio->media(0), (project::MediaInfo{40.0, 25.0, 3600.0, {}, {}, false}));
  EXPECT_DOUBLE_EQ(clips[1].source_start, 3.0);
  EXPECT_DOUBLE_EQ(clips[1].start, 4.0);
  EXPECT_EQ(otio->media(1), (project::MediaInfo{{}, {}, 0.0, {}, {}, false}));
  // A null source range plays the whole available range.
  EXPECT_EQ(clips[2].name, "null range");
  EXPECT_DOUBLE_EQ(clips[2].start, 5.0);
  EXPECT_DOUBLE_EQ(clips[2].source_start, 0.0);
  EXPECT_DOUBLE_EQ(clips[2].duration, 20.0);
  // An absent source range means the same.
  EXPECT_DOUBLE_EQ(clips[3].start, 25.0);
  EXPECT_DOUBLE_EQ(clips[3].duration, 20.0);
  EXPECT_EQ(otio->media(3), (project::MediaInfo{20.0, 25.0, 10.0, {}, {}, false}));
  EXPECT_EQ(otio->items()[3], (project::otio::Item{ItemKind::Clip, 3, 0, 3, 25.0, 20.0}));
  // The two clips without any usable range take no place and no index.
  EXPECT_EQ(otio->items().size(), 4u);
  EXPECT_EQ(otio->issues(), (std::vector<std::string>{"2 clip(s) without a usable time range were left out"}));
}

TEST(Otio, OnlyLocalFilesArePresent) {
  const testkit::TempDir dir("project-otio");
  const fs::path here = dir.write("Caf\xc3\xa9 take.wav");
  const fs::path lookalike = dir.write("localhost_take2.wav");
  const Json children = Json::array({
      clip("escaped", external(project::path_to_url(here)), tr(0, 25)),
      clip("localhost", external("file://localhost" + here.string()), tr(25, 25)),
      clip("plain path", external(here.string()), tr(50, 25)),
      clip("http", external("http://example.com/a.wav"), tr(0, 25)),
      clip("concat", external("concat:" + here.string() + "|" + here.string()), tr(0, 25)),
      // The file exists, but "file:" without "//" leaves a scheme in the path.
      clip("file no slashes", external("file:" + here.string()), tr(0, 25)),
      clip("gone", external(project::path_to_url(dir.path() / "gone.wav")), tr(0, 25)),
      clip("relative lookalike", external(lookalike.string()), tr(0, 25)),
  });
  const auto otio = read(timeline(Json::array({track("Mics", "Audio", children)})));
  ASSERT_TRUE(otio);
  const auto& clips = otio->clips();
  ASSERT_EQ(clips.size(), 8u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(clips[i].path, here);
  EXPECT_EQ(clips[3].path, "http://example.com/a.wav");
  EXPECT_EQ(clips[4].path.native(), "concat:" + here.string() + "|" + here.string());
  EXPECT_EQ(clips[5].path.native(), "file:" + here.string());
  const std::vector<std::string> issues = {
      "Mics: missing file http://example.com/a.wav",
      "Mics: missing file concat:" + here.string() + "|" + here.string(),
      "Mics: missing file file:" + here.string(),
      "Mics: missing file " + (dir.path() / "gone.wav").string(),
  };
  EXPECT_EQ(otio->issues(), issues);
}

TEST(Otio, OverlongMediaUrlsAreMissingFilesNotPaths) {
  // A run of "../" costs a path component per three bytes; past 32 KiB no path is made.
  std::string dots;
  while (dots.size() <= base::kMaxPathBytes) dots += "../";
  const std::string overlong = "file://" + dots + "a.wav";
  const std::string longest = "/" + std::string(base::kMaxPathBytes - 1, 'x');
  const Json children = Json::array({
      clip("overlong", external(overlong), tr(0, 25)),
      clip("longest", external(longest), tr(25, 25)),
  });
  const auto otio = read(timeline(Json::array({track("Mics", "Audio", children)})));
  ASSERT_TRUE(otio);
  const auto& clips = otio->clips();
  ASSERT_EQ(clips.size(), 2u);
  // The clip stays in the project, without a path.
  EXPECT_EQ(clips[0].name, "overlong");
  EXPECT_TRUE(clips[0].path.empty());
  EXPECT_EQ(clips[1].path.native(), longest);
  const std::vector<std::string> issues = {
      "Mics: missing file " + overlong.substr(0, 64) + "... (" + std::to_string(overlong.size()) + " bytes)",
      "Mics: missing file " + longest,
  };
  EXPECT_EQ(otio->issues(), issues);
}

Json marker(const std::string& name, double frame, double frames = 0.0, double rate = 25.0) {
  return Json{{"OTIO_SCHEMA", "Marker.2"}, {"name", name}, {"comment", name + " note"},
              {"marked_range", tr(frame, frames, rate)}, {"color", "RED"}};
}

// The timeline's markers reach the FCPXML and XMEML exports: the stack's and a track's
// at their timeline times, a gap's and a clip's without media in place, a clip's with
// its clip (counted in its media's time), one before the timeline's start counted in
// the note; its global start time is their start timecode.
TEST(Otio, MarkersAndTheStartTimecodeReachTheExports) {
  Json a1 = track("A1", "Audio", Json::array({gap(25), clip("rec", external("/m/rec.wav"), tr(50, 250)),
                                               clip("lost", Json{{"OTIO_SCHEMA", "MissingReference.1"}}, tr(0, 50))}));
  a1["children"][0]["markers"] = Json::array({marker("on the gap", 10)});
  a1["children"][1]["markers"] = Json::array({marker("clap", 100, 5)});  // 2 s after the clip's in-point
  a1["children"][2]["markers"] = Json::array({marker("on missing media", 25)});
  a1["markers"] = Json::array({marker("on the track", 200)});
  Json doc = timeline(Json::array({a1}));
  doc["global_start_time"] = rt(90000, 25);  // 01:00:00:00
  doc["tracks"]["markers"] = Json::array({marker("chorus", 75), marker("before", -50)});
  const auto otio = read(doc);
  ASSERT_TRUE(otio);
  const project::Sequence seq = otio->sequence();
  EXPECT_EQ(seq.start_timecode, 3600.0);
  ASSERT_EQ(otio->clips().size(), 1u);
  ASSERT_EQ(otio->clips()[0].markers.size(), 1u);
  EXPECT_EQ(otio->clips()[0].markers[0], (project::Marker{"clap", "clap note", 3.0, 0.2}));

  const testkit::TempDir dir("project-otio-markers");
  const std::vector<project::testing::Mark> want = {{"chorus", 3.0},        {"before", -2.0},
                                                    {"on the track", 8.0},  {"on the gap", 0.4},
                                                    {"clap", 3.0},          {"on missing media", 12.0}};
  const auto held = project::testing::expect_exports_keep_markers(*otio, dir.path(), "cut", want,
                                                                                     3600.0, 1);
  const project::testing::MarkersWritten five{5, 1};
  EXPECT_EQ(held, (std::vector<project::testing::MarkersWritten>{five, five, five}));
  // The Reaper project opens with them as its own, the clap a region over its length,
  // moved with its clip; its note counts the notes, which a Reaper marker cannot hold.
  const fs::path rpp = dir.path() / "cut.rpp";
  const std::vector<project::ClipMove> later = {{std::nullopt, 0, 3.0}};  // the clip 2 s later
  const auto notes = project::export_::export_(project::Target::Reaper, *otio, later, {}, rpp);
  ASSERT_TRUE(notes.has_value());
  EXPECT_NE(std::find(notes->begin(), notes->end(),
                      "5 markers' notes are not in the copy: a Reaper marker holds a name alone"),
            notes->end());
  const auto reaper = project::open(rpp);
  ASSERT_TRUE(reaper.has_value()) << reaper.error();
  const std::vector<project::Marker> in_reaper = {{"on the gap", "", 0.4, 0.0},
                                                  {"chorus", "", 3.0, 0.0},
                                                  {"clap", "", 5.0, 0.2},
                                                  {"on the track", "", 8.0, 0.0},
                                                  {"on missing media", "", 12.0, 0.0}};
  const std::vector<project::Marker> back = (*reaper)->sequence().markers;
  ASSERT_EQ(back.size(), in_reaper.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].name, in_reaper[i].name);
    EXPECT_NEAR(back[i].start, in_reaper[i].start, 1e-12);
    EXPECT_NEAR(back[i].duration, in_reaper[i].duration, 1e-12);
  }
}

// A use of one file repeated on another track at the same place, switched off there:
// the exports keep it, off, beside the use that plays.
TEST(Otio, ARepeatedUseSwitchedOffIsInTheExports) {
  Json off = clip("take", external("/m/take.wav"), tr(0, 100));
  off["enabled"] = false;
  const Json doc = timeline(Json::array({track("A1", "Audio", Json::array({clip("take", external("/m/take.wav"), tr(0, 100))})),
                                         track("A2", "Audio", Json::array({off}))}));
  const auto otio = read(doc);
  ASSERT_TRUE(otio);
  const testkit::TempDir dir("project-otio-repeated");
  for (const project::Target target : {project::Target(project::Target::Fcpxml), project::Target(project::Target::Xmeml)}) {
    SCOPED_TRACE(target.extension(*otio));
    const fs::path out = dir.path() / ("cut." + target.extension(*otio));
    ASSERT_TRUE(project::export_::export_(target, *otio, {}, [&](std::size_t i) { return otio->media(i); }, out)
                    .has_value());
    const std::vector<project::testing::Use> uses = target == project::Target::Fcpxml
                                                        ? project::testing::fcpxml_uses(out)
                                                        : project::testing::xmeml_uses(out);
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_NE(uses[0].on, uses[1].on);
    for (const project::testing::Use& u : uses) {
      EXPECT_NEAR(u.origin, 0.0, 1e-9);
      EXPECT_NEAR(*u.length, 4.0, 1e-9);
    }
  }
}

// A close-up on the first video track, its sound on the audio track, under a wide shot
// on the second: the exports keep the wide shot on top, the close-up on its own video
// track below it.
TEST(Otio, ExportsKeepThePicturesStacked) {
  const Json close = clip("close", external("/m/close.mov"), tr(0, 250));
  const Json wide = clip("wide", external("/m/wide.mov"), tr(0, 100));
  const Json doc = timeline(Json::array({track("V1", "Video", Json::array({close})),
                                         track("V2", "Video", Json::array({gap(100), wide})),
                                         track("A1", "Audio", Json::array({close}))}));
  const testkit::TempDir dir("project-otio-stacking");
  const auto opened = project::open(dir.write("cut.otio", doc.dump()));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  for (const project::Target target : {project::Target(project::Target::Fcpxml), project::Target(project::Target::Xmeml)}) {
    SCOPED_TRACE(target.extension(p));
    auto levels = project::testing::exported_picture_levels(p, target, [&](std::size_t i) { return p.media(i); },
                                                            dir.path() / ("export." + target.extension(p)));
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_LT(project::testing::stacking(levels["close.mov"], levels["wide.mov"]), 0);
  }
}

// Real timelines of other products, where the shared corpus is there: each opens, its
// no-move copy keeps every use, drive paths are read as the drive paths they are,
// and clips inside nested compositions are counted.
TEST(Otio, CorpusTimelinesCopyEveryUse) {
  const auto found = testkit::corpus_dir("otio");
  if (!found) GTEST_SKIP() << testkit::corpus_absent("otio");
  const testkit::TempDir copies("project-otio-corpus");
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(*found)) {
    if (entry.path().extension() != ".otio") continue;
    ++seen;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const auto opened = project::open(entry.path());
    ASSERT_TRUE(opened) << opened.error();
    const project::Project& p = **opened;
    project::testing::expect_own_copy_keeps_every_use(p, copies.path() / name);
    // The exports hold every marker of the stack, the tracks and their children (counted
    // in the document apart from the reader) but those the note counts, and start at
    // the timeline's global start time.
    const Json doc = Json::parse(base::read_file(entry.path()).value());
    std::size_t stated = 0;
    const auto count = [&](const Json& item) {
      if (item.contains("markers") && item["markers"].is_array()) stated += item["markers"].size();
    };
    count(doc["tracks"]);
    for (const Json& track : doc["tracks"]["children"]) {
      count(track);
      for (const Json& child : track["children"]) count(child);
    }
    double start = 0.0;
    if (const Json& g = doc.value("global_start_time", Json()); g.is_object()) start = g["value"].get<double>() / g["rate"].get<double>();
    for (const auto& w : project::testing::expect_exports_keep_markers(p, copies.path(), entry.path().stem().string(),
                                                                      project::testing::markers_of(p), start)) {
      EXPECT_EQ(w.held + w.noted, stated);
    }
    for (const project::ClipSpan& c : p.clips()) {
      EXPECT_FALSE(c.path.native().starts_with("/") && c.path.native().find(':') == 2) << c.path;
    }
    const auto issues = p.issues();
    const auto has = [&](const std::string& text) {
      return std::find(issues.begin(), issues.end(), text) != issues.end();
    };
    if (name == "premiere_example.otio") {
      EXPECT_TRUE(has("Audio 6: missing file D:/media/sc01_placeholder.wav")) << testing::PrintToString(issues);
    }
    if (name == "nested_example.otio") {
      EXPECT_TRUE(has("3 clip(s) inside nested stacks or tracks were left out of syncing"));
    }
  }
  EXPECT_GT(seen, 0u);
}

TEST(Otio, IssuesAreFreshCopies) {
  const auto otio = read(timeline(Json::array({track("A", "Audio", Json::array({clip("a", external("/nowhere/a.wav"), tr(0, 25))}))})));
  ASSERT_TRUE(otio);
  auto first = otio->issues();
  first.clear();
  EXPECT_EQ(otio->issues(), (std::vector<std::string>{"A: missing file /nowhere/a.wav"}));
}

}  // namespace
