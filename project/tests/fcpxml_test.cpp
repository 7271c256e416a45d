#include "project/fcpxml.hpp"
#include "project/export.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "copy_checks.hpp"
#include "expect_clips.hpp"
#include "fcpxml_internal.hpp"
#include "testkit/corpus.hpp"
#include "use_checks.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using project::ClipSpan;
using project::MediaInfo;
using project::Track;
using project::fcpxml::Fcpxml;

// A whole document around `spine` (the project's storyline) with `resources`.
std::string doc(const std::string& resources, const std::string& spine,
                const std::string& sequence_attrs = R"(format="r1" tcStart="0s")",
                const std::string& before_library = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE fcpxml>
<fcpxml version="1.10">
<resources>
)" + resources +
         "</resources>\n" + before_library + R"(<library><event name="E"><project name="Wedding">
<sequence )" + sequence_attrs +
         R"(>
<spine>
)" + spine + R"(</spine>
</sequence>
</project></event></library>
</fcpxml>
)";
}

const std::string kFormat25 = R"(<format id="r1" frameDuration="1/25s"/>)" "\n";

// An asset with audio (and video when `video`) for the media file /media/{name}.
std::string asset(const std::string& id, const std::string& name, bool video = true,
                  const std::string& extra = R"(start="0s" duration="600s")") {
  return "<asset id=\"" + id + "\" name=\"" + name + "\" " + extra + (video ? " hasVideo=\"1\" format=\"r1\"" : "") +
         " hasAudio=\"1\" audioChannels=\"2\" audioRate=\"48k\"><media-rep kind=\"original-media\" src=\"file:///media/" +
         name + "\"/></asset>\n";
}

std::unique_ptr<Fcpxml> read(const std::string& text, const fs::path& path = "/show/Cut.fcpxml") {
  auto r = Fcpxml::from_str(path, text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? std::move(*r) : nullptr;
}

std::string error_of(const std::string& text, const fs::path& path = "/show/Cut.fcpxml") {
  auto r = Fcpxml::from_str(path, text);
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error();
}

// Times in these documents are exact fractions; their double quotients differ from a
// decimal literal by at most a few units in the last place.
constexpr double kEps = 1e-9;

void expect_clip(const ClipSpan& c, const std::string& name, std::size_t track, double start, double source_start,
                 double duration) {
  SCOPED_TRACE(name);
  EXPECT_EQ(c.name, name);
  EXPECT_EQ(c.track, track);
  EXPECT_NEAR(c.start, start, kEps);
  EXPECT_NEAR(c.source_start, source_start, kEps);
  EXPECT_NEAR(c.duration, duration, kEps);
}

TEST(Fcpxml, TimeAttributes) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  const Case cases[] = {
      {"1001/30000s", 1001.0 / 30000.0}, {"3600s", 3600.0}, {"0s", 0.0},         {"12.5s", 12.5},
      {" 2s ", 2.0},                     {"-1/2s", -0.5},    {"1e30s", 1e30},      {"3600", std::nullopt},
      {"1/0s", std::nullopt},            {"s", std::nullopt}, {"", std::nullopt},  {"1/s", std::nullopt},
      {"0x10s", std::nullopt},           {"1/2/3s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    pugi::xml_document d;
    d.append_child("e").append_attribute("t").set_value(c.text);
    EXPECT_EQ(project::fcpxml::attr_time(d.child("e"), "t"), c.seconds);
  }
  pugi::xml_document d;
  EXPECT_FALSE(project::fcpxml::attr_time(d.append_child("e"), "t"));
}

TEST(Fcpxml, ReadsClipsLanesAndMediaFacts) {
  const std::string resources = kFormat25 + asset("r2", "camA.mov", true, R"(start="10s" duration="600s")") +
                                asset("r3", "rec.wav", false, R"(duration="3600s" audioRate="44.1k")") +
                                R"(<asset id="r4" hasAudio="1" audioRate="48 kHz" audioChannels="-2" src="file:///media/x.wav"/>)";
  const std::string spine = R"(
<asset-clip ref="r2" offset="0s" name="Cam A" start="12s" duration="10s">
  <asset-clip ref="r3" lane="-1" offset="13s" start="1s" duration="30s"/>
  <asset-clip ref="r4" lane="2" offset="12s" duration="4s"/>
</asset-clip>
<asset-clip ref="r2" offset="10s" duration="5s"/>
)";
  const auto p = read(doc(resources, spine));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->description(), "FCPXML \"Wedding\", 25 fps");
  EXPECT_EQ(p->project_name(), "Wedding");
  ASSERT_EQ(p->frame_rate(), 25.0);
  EXPECT_EQ(p->tracks(), (std::vector<Track>{{"Lane 2", false}, {"Storyline", true}, {"Lane -1", false}}));
  ASSERT_EQ(p->clips().size(), 4u);
  // Source starts leave out the asset's own start timecode (10 s for camA).
  expect_clip(p->clips()[0], "Cam A", 1, 0.0, 2.0, 10.0);
  // A connected clip sits at its parent's local time: 13 s - 12 s = 1 s on the timeline.
  // It runs past its parent's end, as the editor shows it.
  expect_clip(p->clips()[1], "rec.wav", 2, 1.0, 1.0, 30.0);
  expect_clip(p->clips()[2], "x.wav", 0, 0.0, 0.0, 4.0);
  // Without its own start an asset-clip starts at its asset's start: source start 0.
  expect_clip(p->clips()[3], "camA.mov", 1, 10.0, 0.0, 5.0);
  EXPECT_EQ(p->clips()[0].path, fs::path("/media/camA.mov"));

  MediaInfo cam;
  cam.duration = 600.0;
  cam.frame_rate = 25.0;
  cam.start_timecode = 10.0;
  cam.sample_rate = 48000;
  cam.channels = 2;
  cam.has_video = true;
  EXPECT_EQ(p->media(0), cam);
  MediaInfo rec;
  rec.duration = 3600.0;
  rec.start_timecode = 0.0;
  rec.sample_rate = 44100;
  rec.channels = 2;
  EXPECT_EQ(p->media(1), rec);
  MediaInfo x;  // "48 kHz" and "-2" are not readable; no start attribute gives 0
  x.start_timecode = 0.0;
  EXPECT_EQ(p->media(2), x);

  const std::vector<std::string> issues = {
      "Storyline: missing file /media/camA.mov",
      "Lane -1: missing file /media/rec.wav",
      "Lane 2: missing file /media/x.wav",
      "Storyline: missing file /media/camA.mov",
      "Export regenerates the timeline: effects and transitions are not carried over",
  };
  EXPECT_EQ(p->issues(), issues);
  auto first = p->issues();
  first.clear();
  EXPECT_EQ(p->issues(), issues);  // each call a fresh list
}

TEST(Fcpxml, AudioRatesAndChannels) {
  struct Case {
    const char* rate;
    std::optional<std::uint32_t> hz;
  };
  const Case cases[] = {
      {"44.1k", 44100}, {"48k", 48000},         {"48000", 48000},      {"+96000", 96000},
      {"48 kHz", std::nullopt}, {"-48000", std::nullopt}, {"", std::nullopt}, {"k", std::nullopt},
      {"99999999k", 4294967295u}, {"-1k", 0},   {"4294967296", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string a = std::string(R"(<asset id="r2" hasAudio="1" audioRate=")") + c.rate +
                          R"(" audioChannels="+6" src="/m/a.wav"/>)";
    const auto p = read(doc(kFormat25 + a, R"(<asset-clip ref="r2" offset="0s" duration="1s"/>)"));
    ASSERT_TRUE(p);
    ASSERT_EQ(p->clips().size(), 1u);
    EXPECT_EQ(p->media(0).sample_rate, c.hz);
    EXPECT_EQ(p->media(0).channels, 6u);
  }
}

TEST(Fcpxml, DropFrameRateAndSequenceStart) {
  // 29.97 with drop-frame timecode: the grid is 1001/30000 s whatever the timecode.
  const std::string resources = R"(<format id="r1" frameDuration="1001/30000s"/>)" "\n" + asset("r2", "a.mov");
  const std::string attrs = R"(format="r1" tcStart="3600s" tcFormat="DF")";
  {
    const auto p = read(doc(resources, R"(<asset-clip ref="r2" offset="108000000/30000s" duration="3003/30000s"/>
<asset-clip ref="r2" offset="108003003/30000s" start="1001/30000s" duration="1001/30000s"/>)", attrs));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->description(), "FCPXML \"Wedding\", 29.97 fps");
    EXPECT_NEAR(p->fps(), 30000.0 / 1001.0, 1e-12);
    ASSERT_EQ(p->clips().size(), 2u);
    // The first item sits at the sequence's 01:00:00;00, so positions count from there.
    expect_clip(p->clips()[0], "a.mov", 0, 0.0, 0.0, 0.1001);
    expect_clip(p->clips()[1], "a.mov", 0, 0.1001, 1001.0 / 30000.0, 1001.0 / 30000.0);
  }
  {
    // A first item before the sequence start leaves the origin at 0.
    const auto p = read(doc(resources, R"(<asset-clip ref="r2" offset="0s" duration="1s"/>
<asset-clip ref="r2" offset="3601s" duration="1s"/>)", attrs));
    ASSERT_TRUE(p);
    expect_clip(p->clips()[1], "a.mov", 0, 3601.0, 0.0, 1.0);
  }
  struct Case {
    std::string format;
    std::string attrs;
    const char* description;
  };
  const Case rates[] = {
      {R"(<format id="r1" frameDuration="2s"/>)", R"(format="r1")", "FCPXML \"Wedding\", 0.5 fps"},
      {R"(<format id="r1" frameDuration="100/2500s"/>)", R"(format="r1")", "FCPXML \"Wedding\", 25 fps"},
      {R"(<format id="r1" frameDuration="1001/24000s"/>)", R"(format="r1")", "FCPXML \"Wedding\", 23.976 fps"},
      {R"(<format id="r1"/>)", R"(format="r1")", "FCPXML \"Wedding\", 25 fps"},
      {R"(<format id="r1" frameDuration="0s"/>)", R"(format="r1")", "FCPXML \"Wedding\", 25 fps"},
      {R"(<format id="r1" frameDuration="1/30s"/>)", R"(format="r9")", "FCPXML \"Wedding\", 25 fps"},
      {R"(<format id="r1" frameDuration="1/30s"/>)", "", "FCPXML \"Wedding\", 25 fps"},
  };
  for (const auto& c : rates) {
    SCOPED_TRACE(c.format + " " + c.attrs);
    const auto p = read(doc(c.format, "", c.attrs));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->description(), c.description);
  }
}

TEST(Fcpxml, LanesSortAroundTheStoryline) {
  const std::string resources = kFormat25 + asset("r2", "a.wav", false);
  const std::string spine = R"(
<gap offset="0s" duration="100s">
  <asset-clip ref="r2" lane="-1" offset="0s" duration="1s"/>
  <asset-clip ref="r2" lane="2" offset="1s" duration="1s"/>
  <clip lane="1" offset="2s" duration="10s">
    <asset-clip ref="r2" offset="0s" duration="1s" name="in clip"/>
    <asset-clip ref="r2" lane="-1" offset="3s" duration="1s" name="nested"/>
  </clip>
  <asset-clip ref="r2" lane="-2" offset="3s" duration="1s"/>
  <asset-clip ref="r2" lane="x" offset="20s" duration="1s" name="unreadable lane"/>
  <asset-clip ref="r2" lane="+-1" offset="30s" duration="1s"/>
  <asset-clip ref="r2" lane="99999999999" offset="31s" duration="1s"/>
  <asset-clip ref="r2" lane="+2" offset="32s" duration="1s" name="plus two"/>
</gap>
<asset-clip ref="r2" offset="100s" duration="1s"/>
)";
  const auto p = read(doc(resources, spine));
  ASSERT_TRUE(p);
  std::vector<std::string> names;
  for (const Track& t : p->tracks()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Lane 2", "Lane 1 / -1", "Lane 1", "Storyline", "Lane -1", "Lane -2"}));
  ASSERT_EQ(p->clips().size(), 10u);
  EXPECT_EQ(p->clips()[3].name, "nested");
  EXPECT_EQ(p->clips()[3].track, 1u);
  EXPECT_NEAR(p->clips()[3].start, 5.0, kEps);
  EXPECT_EQ(p->clips()[5].name, "unreadable lane");  // its lane is its container's
  EXPECT_EQ(p->clips()[5].track, 3u);
  EXPECT_EQ(p->clips()[6].track, 3u);  // "+-1" and an overflowing lane read as none
  EXPECT_EQ(p->clips()[7].track, 3u);
  EXPECT_EQ(p->clips()[8].name, "plus two");
  EXPECT_EQ(p->clips()[8].track, 0u);
}

TEST(Fcpxml, VideoAndAudioOfOneClipFoldIntoOne) {
  const std::string resources = kFormat25 + asset("r2", "a.mov");
  const std::string spine = R"(
<clip name="Take" offset="0s" duration="10s">
  <video ref="r2" offset="0s" duration="10s"/>
  <audio ref="r2" lane="-1" offset="0s" duration="10s"/>
  <audio ref="r2" lane="-1" offset="0s" start="0.5s" duration="10s" name="other in-point"/>
</clip>
<clip offset="10s" start="30s" duration="10s">
  <audio ref="r2" lane="-1" offset="30s" duration="10s" name="first here"/>
  <video ref="r2" offset="30s" duration="10s"/>
</clip>
<clip offset="20s" duration="5s">
  <audio ref="r2" offset="0s" duration="5s" name="audio of one lane"/>
  <video ref="r2" offset="0s" duration="5s"/>
</clip>
)";
  const auto p = read(doc(resources, spine));
  ASSERT_TRUE(p);
  // An audio element never shows video; the storyline does, also through the video
  // elements folded into an earlier audio clip.
  EXPECT_EQ(p->tracks(), (std::vector<Track>{{"Storyline", true}, {"Lane -1", false}}));
  ASSERT_EQ(p->clips().size(), 4u);
  // What a named clip holds shows the clip's name, as the editor's timeline does.
  expect_clip(p->clips()[0], "Take", 0, 0.0, 0.0, 10.0);
  // A clip connected to it keeps its own name.
  expect_clip(p->clips()[1], "other in-point", 1, 0.0, 0.5, 10.0);
  expect_clip(p->clips()[2], "first here", 1, 10.0, 30.0, 10.0);
  expect_clip(p->clips()[3], "audio of one lane", 0, 20.0, 0.0, 5.0);
  EXPECT_TRUE(p->media(3).has_video);  // the file has video, whichever element was kept
}

TEST(Fcpxml, SpansAreCutToTheClipsAroundThem) {
  const std::string resources = kFormat25 + asset("r2", "a.mov") + asset("r3", "rec.wav", false);
  // The shape Final Cut Pro writes for a clip with its audio expanded: the audio sits in a
  // gap inside a 10 s clip whose in-point is 3.57 s.
  const std::string spine = R"(
<gap offset="0s" start="3600s" duration="10s">
  <clip lane="-1" offset="3600s" start="3.57s" duration="10s">
    <gap offset="0s" duration="23.13s">
      <audio lane="-1" offset="0s" ref="r3" duration="23.14s"/>
    </gap>
  </clip>
</gap>
<sync-clip offset="10s" start="5s" duration="4s" name="Synced">
  <video ref="r2" offset="0s" duration="20s"/>
  <asset-clip ref="r3" lane="-1" offset="2s" start="100s" duration="20s" name="synced sound"/>
</sync-clip>
<asset-clip ref="r2" offset="14s" duration="2s">
  <asset-clip ref="r3" lane="-1" offset="1s" duration="60s" name="long recording"/>
  <spine lane="1" offset="1s">
    <gap offset="0s" duration="1s"/>
    <asset-clip ref="r3" offset="1s" duration="5s" name="secondary storyline"/>
  </spine>
</asset-clip>
<clip offset="16s" duration="2s">
  <audio ref="r3" offset="10s" duration="1s" name="never seen"/>
  <audio ref="r3" offset="1s" duration="0s" name="no length"/>
</clip>
)";
  const auto p = read(doc(resources, spine));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->clips().size(), 7u);
  const auto& c = p->clips();
  // The audio starts 3.57 s before the clip shows anything and ends 13.57 s after it.
  expect_clip(c[0], "rec.wav", c[0].track, 0.0, 3.57, 10.0);
  expect_clip(c[1], "Synced", c[1].track, 10.0, 5.0, 4.0);
  // Connected to the sync clip: at 10 - 5 + 2 = 7 s, in-point 100 s, whole and with
  // its own name.
  expect_clip(c[2], "synced sound", c[2].track, 7.0, 100.0, 20.0);
  // Connected clips and secondary storylines run past the 2 s clip they hang from.
  expect_clip(c[3], "a.mov", c[3].track, 14.0, 0.0, 2.0);
  expect_clip(c[4], "long recording", c[4].track, 15.0, 0.0, 60.0);
  expect_clip(c[5], "secondary storyline", c[5].track, 16.0, 0.0, 5.0);
  EXPECT_EQ(p->tracks()[c[5].track].name, "Lane 1");
  // "never seen" lies wholly outside its clip and is left out; "no length" has no
  // length to cut.
  expect_clip(c[6], "no length", c[6].track, 17.0, 1.0, 0.0);
}

TEST(Fcpxml, SkippedClipsAreCounted) {
  const std::string resources = kFormat25 + asset("r2", "a.mov") +
                                R"(<asset id="r3" hasVideo="1" src="file:///media/silent.mov"/>
<asset id="r4" hasAudio="1"/>
<effect id="r5" name="Basic Title"/>
<media id="r6" name="Compound"><sequence><spine/></sequence></media>
)";
  const std::string spine = R"(
<asset-clip ref="r3" offset="0s" duration="5s">
  <asset-clip ref="r2" lane="1" offset="1s" duration="1s" name="under silent"/>
</asset-clip>
<asset-clip ref="r9" offset="5s" duration="5s">
  <asset-clip ref="r2" lane="1" offset="1s" duration="1s" name="under unknown"/>
</asset-clip>
<asset-clip ref="r4" offset="10s" duration="1s"/>
<video offset="11s" duration="1s"/>
<video ref="r5" offset="12s" duration="1s"/>
<title ref="r5" offset="13s" duration="1s"><asset-clip ref="r2" lane="1" offset="0s" duration="1s"/></title>
<mc-clip ref="r6" offset="14s" duration="1s"><asset-clip ref="r2" lane="1" offset="0s" duration="1s"/></mc-clip>
<ref-clip ref="r6" offset="15s" duration="1s"/>
<audition><asset-clip ref="r2" offset="16s" duration="1s"/></audition>
<transition offset="17s" duration="1s"/>
)";
  const auto p = read(doc(resources, spine));
  ASSERT_TRUE(p);
  // What is connected to a clip left out is a clip all the same: also under the title
  // and the multicam clip, which the copy carries.
  ASSERT_EQ(p->clips().size(), 4u);
  EXPECT_EQ(p->clips()[0].name, "under silent");
  EXPECT_EQ(p->clips()[1].name, "under unknown");
  EXPECT_EQ(p->clips()[2].start, 13.0);
  EXPECT_EQ(p->clips()[3].start, 14.0);
  const std::vector<std::string> issues = p->issues();
  ASSERT_EQ(issues.size(), 8u);
  EXPECT_EQ(issues[0], "Lane 1: missing file /media/a.mov");
  // r9 names nothing, r4 has no source, the bare video no reference; r5 is a title.
  EXPECT_EQ(issues[4], "3 clip(s) without a known asset were left out");
  EXPECT_EQ(issues[5], "3 multicam/compound clip(s) were skipped (break them apart first)");
  EXPECT_EQ(issues[6], "1 video-only clip(s) can't be synced by sound and stay where they are");
}

// A timeline of nothing the reader can sync but a multicam clip, as Final Cut Pro
// exports one: no clip, the multicam clip carried on the storyline, and the note on the
// skipped multicam clip comes first, as the main reason; with no effect or transition
// there is no note on what an export leaves out.
TEST(Fcpxml, OnlyMulticamClipsSayFirstThatTheyAreNotRead) {
  const std::string resources = kFormat25 + R"(
<asset id="r2" hasAudio="1" src="file:///media/angle.wav"/>
<media id="r6"><multicam><mc-angle name="A" angleID="a">
<asset-clip ref="r2" offset="0s" duration="10s"/>
</mc-angle></multicam></media>
)";
  const auto only = read(doc(resources, R"(<mc-clip ref="r6" offset="0s" duration="10s"/>
<asset-clip ref="r9" offset="10s" duration="1s"/>
)"));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->tracks(), (std::vector<Track>{{"Storyline", true}}));
  EXPECT_TRUE(only->clips().empty());
  ASSERT_EQ(only->sequence().carried.size(), 1u);
  EXPECT_EQ(only->issues(), (std::vector<std::string>{
                                "1 multicam/compound clip(s) were skipped (break them apart first)",
                                "1 clip(s) without a known asset were left out"}));
}

TEST(Fcpxml, MediaRepChoosesTheOriginal) {
  const std::string resources = kFormat25 + R"(
<asset id="r2" hasAudio="1" src="file:///own/a.wav">
  <media-rep kind="proxy-media" src="file:///proxy/a.mov"/>
  <media-rep kind="original-media"/>
</asset>
<asset id="r3" hasAudio="1" src="file:///own/b.wav"><media-rep src="file:///rep/b%20c.wav"/></asset>
<asset id="r4" hasAudio="1" src="http://host/c.wav"/>
<asset id="r5" hasAudio="1" src="file://localhost/Volumes/Media/d.wav"/>
<asset hasAudio="1" src="file:///no/id.wav"/>
<asset id="r2" hasAudio="1" src="file:///later/a.wav"/>
)";
  const std::string spine = R"(<asset-clip ref="r2" offset="0s" duration="1s"/>
<asset-clip ref="r3" offset="1s" duration="1s"/><asset-clip ref="r4" offset="2s" duration="1s"/>
<asset-clip ref="r5" offset="3s" duration="1s"/>)";
  const auto p = read(doc(resources, spine));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->clips().size(), 4u);
  EXPECT_EQ(p->clips()[0].path, fs::path("/later/a.wav"));  // a later asset of one id replaces it
  EXPECT_EQ(p->clips()[1].path, fs::path("/rep/b c.wav"));
  EXPECT_EQ(p->clips()[2].path, fs::path("http://host/c.wav"));
  EXPECT_EQ(p->clips()[3].path, fs::path("/Volumes/Media/d.wav"));
  EXPECT_EQ(p->issues()[2], "Storyline: missing file http://host/c.wav");
}

TEST(Fcpxml, TheProjectsSequenceIsTheTimeline) {
  const std::string resources = kFormat25 + asset("r2", "a.wav", false) + R"(
<media id="r3" name="Compound"><sequence format="r1"><spine>
  <asset-clip ref="r2" offset="0s" duration="1s" name="inside the compound"/>
</spine></sequence></media>
)";
  const auto p = read(doc(resources, R"(<asset-clip ref="r2" offset="0s" duration="2s" name="in the project"/>)"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->clips().size(), 1u);
  EXPECT_EQ(p->clips()[0].name, "in the project");
  EXPECT_EQ(p->project_name(), "Wedding");

  // A document holding only a compound clip reads its sequence.
  const std::string clip_only = "<fcpxml version=\"1.8\"><resources>" + resources +
                                "</resources><ref-clip ref=\"r3\" duration=\"1s\"/></fcpxml>";
  const auto q = read(clip_only);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->clips().size(), 1u);
  EXPECT_EQ(q->clips()[0].name, "inside the compound");
  EXPECT_EQ(q->description(), "FCPXML \"Compound\", 25 fps");
}

TEST(Fcpxml, Refusals) {
  struct Case {
    std::string text;
    std::string reason;
  };
  std::string deep = "<fcpxml><library><project><sequence><spine>";
  for (int i = 0; i < 1500; ++i) deep += "<clip duration=\"1s\">";
  for (int i = 0; i < 1500; ++i) deep += "</clip>";
  deep += "</spine></sequence></project></library></fcpxml>";
  const Case cases[] = {
      {"<fcpxml><resources>", "/show/Cut.fcpxml: "},
      {"<xmeml version=\"4\"/>", "/show/Cut.fcpxml: not an FCPXML file"},
      {"", "/show/Cut.fcpxml: "},
      {"<fcpxml version=\"1.10\"><resources/></fcpxml>", "/show/Cut.fcpxml: no project timeline (sequence) found"},
      {"<fcpxml><project><sequence/></project></fcpxml>", "/show/Cut.fcpxml: timeline has no spine"},
      {deep, "/show/Cut.fcpxml: the document is nested more than 1000 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string e = error_of(c.text);
    EXPECT_TRUE(e.starts_with(c.reason)) << e;
    EXPECT_GT(e.size(), c.reason.size() - 1);
  }
  EXPECT_GT(error_of("<fcpxml><resources>").size(), std::string("/show/Cut.fcpxml: ").size());
}

TEST(Fcpxml, OpensBundlesAndFiles) {
  const testkit::TempDir dir("fcpxml-bundle");
  const std::string text = doc(kFormat25 + asset("r2", "a.wav", false), R"(<asset-clip ref="r2" offset="0s" duration="2s"/>)");
  const fs::path bundle = dir.path() / "Show.fcpxmld";
  dir.write("Show.fcpxmld/Info.fcpxml", text);
  const fs::path file = dir.write("Cut.FCPXML", text);

  for (const fs::path& p : {bundle, fs::path(bundle.native() + "/"), file}) {
    SCOPED_TRACE(p.native());
    auto opened = project::open(p);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ((*opened)->path(), p);
    EXPECT_EQ((*opened)->clips().size(), 1u);
  }
  EXPECT_EQ(Fcpxml::open(bundle).value()->suggested_output(), dir.path() / "Show-sync.fcpxml");
  EXPECT_EQ(Fcpxml::open(file).value()->suggested_output(), dir.path() / "Cut-sync.fcpxml");

  // Errors name the file actually read.
  const fs::path empty = dir.path() / "Empty.fcpxmld";
  fs::create_directories(empty);
  EXPECT_EQ(project::open(empty).error(), (empty / "Info.fcpxml").native() + ": No such file or directory");
  const fs::path latin1 = dir.write("Latin.fcpxml", "<fcpxml name=\"\xe9\"/>");
  EXPECT_EQ(project::open(latin1).error(), latin1.native() + ": the file is not valid UTF-8 text");
}

TEST(Fcpxml, LaneNames) {
  EXPECT_EQ(project::fcpxml::lane_name({}), "Storyline");
  EXPECT_EQ(project::fcpxml::lane_name(std::vector<std::int32_t>{1}), "Lane 1");
  EXPECT_EQ(project::fcpxml::lane_name(std::vector<std::int32_t>{1, -2}), "Lane 1 / -2");
}

// Every document a test writes is checked against the FCPXML DTD of its version where
// the shared corpus brings them, and for well-formedness where not.
void expect_valid(const fs::path& file, const char* dtd) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  const auto dtds = testkit::corpus_dir("dtd");
  const std::string check = dtds ? "--dtdvalid '" + (*dtds / dtd).native() + "' " : std::string();
  const std::string command = "xmllint --noout " + check + "'" + file.native() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << file;
}

// FCPXML 1.0 to 1.2 keep the resources inside the project element, and a clip holds
// its picture and sound as video and audio elements.
TEST(Fcpxml, ResourcesInsideTheProject) {
  const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE fcpxml>
<fcpxml version="1.2">
<project name="Old Show">
<resources>
<format id="r1" frameDuration="100/3000s" width="1920" height="1080"/>
<asset id="r2" name="cam" src="file:///media/cam.mov" start="3600s" duration="600s" hasVideo="1" hasAudio="1" audioSources="1" audioChannels="2" audioRate="48k"/>
<asset id="r3" name="rec" src="file:///media/rec.wav" start="0s" duration="1200s" hasAudio="1" audioSources="1" audioChannels="2" audioRate="48k"/>
</resources>
<sequence format="r1" duration="10s" tcStart="0s" tcFormat="NDF" audioLayout="stereo" audioRate="48k">
<spine>
<clip name="Take 1" offset="0s" duration="10s" start="3610s" format="r1" tcFormat="NDF">
<video ref="r2" offset="3600s" duration="600s">
<audio ref="r2" lane="-1" offset="3600s" duration="600s"/>
</video>
<audio ref="r3" lane="-2" offset="3612s" start="2s" duration="30s"/>
</clip>
</spine>
</sequence>
</project>
</fcpxml>
)";
  const testkit::TempDir dir("fcpxml-1-2");
  const fs::path file = dir.write("Old Show.fcpxml", text);
  expect_valid(file, "FCPXMLv1_2.dtd");
  auto opened = project::open(file);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  EXPECT_EQ(p.description(), "FCPXML \"Old Show\", 30 fps");
  ASSERT_EQ(p.clips().size(), 2u);
  // The video shows from 10 s into the file; its sound, hung below it, folds into it.
  expect_clip(p.clips()[0], "Take 1", 0, 0.0, 10.0, 10.0);
  EXPECT_EQ(p.clips()[0].picture, true);
  EXPECT_TRUE(p.clips()[0].enabled);
  // The recording connected to the clip runs past it, under its own name.
  expect_clip(p.clips()[1], "rec.wav", 2, 2.0, 2.0, 30.0);
  EXPECT_EQ(p.clips()[1].picture, false);
  EXPECT_EQ(p.media(0).start_timecode, 3600.0);
  for (const std::string& issue : p.issues()) {
    EXPECT_EQ(issue.find("without a known asset"), std::string::npos) << issue;
  }
}

// DaVinci Resolve writes one asset per clip, starting at that clip's in-point: the
// assets of one file are one media file, and in-points count from its start.
TEST(Fcpxml, AssetsOfOneFileAreOneMediaFile) {
  auto resolve_asset = [](const char* id, const char* start, const char* duration, const char* file) {
    return std::string(R"(<asset id=")") + id + R"(" name="x" start=")" + start + R"(" duration=")" + duration +
           R"(" hasVideo="1" format="r0" hasAudio="1" audioSources="1" audioChannels="2"><media-rep kind="original-media" src="file:///m/)" +
           file + R"("/></asset>)" "\n";
  };
  const std::string resources = R"(<format id="r0" frameDuration="1/25s"/>)" "\n" +
                                resolve_asset("r1", "0/1s", "346/25s", "input.mov") +
                                resolve_asset("r2", "346/25s", "56/5s", "input.mov") +
                                resolve_asset("r3", "1000/25s", "100/25s", "input.mov") +
                                resolve_asset("r4", "86400s", "60s", "other.mov");
  const std::string spine = R"(
<asset-clip start="0/1s" name="input.mov" enabled="1" duration="346/25s" offset="3600/1s" format="r0" ref="r1"/>
<asset-clip start="346/25s" name="input.mov" enabled="1" duration="56/5s" offset="90346/25s" format="r0" ref="r2"/>
<asset-clip start="1000/25s" name="input.mov" enabled="1" duration="100/25s" offset="90626/25s" format="r0" ref="r3"/>
<asset-clip start="86410s" name="other.mov" duration="10s" offset="90726/25s" format="r0" ref="r4"/>
)";
  const std::string text = doc(resources, spine, R"(format="r0" tcStart="3600/1s")");
  const testkit::TempDir dir("fcpxml-resolve");
  const fs::path file = dir.write("Timeline 1.fcpxml", text);
  const auto p = Fcpxml::open(file);
  ASSERT_TRUE(p.has_value()) << p.error();
  const auto& c = (*p)->clips();
  ASSERT_EQ(c.size(), 4u);
  expect_clip(c[0], "input.mov", 0, 0.0, 0.0, 13.84);
  expect_clip(c[1], "input.mov", 0, 13.84, 13.84, 11.2);
  expect_clip(c[2], "input.mov", 0, 25.04, 40.0, 4.0);
  expect_clip(c[3], "other.mov", 0, 29.04, 10.0, 10.0);  // one asset: its own start is the file's
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*p)->media(i).start_timecode, 0.0);
    EXPECT_NEAR((*p)->media(i).duration.value(), 44.0, kEps);  // to the end of the furthest asset
  }
  EXPECT_EQ((*p)->media(3).start_timecode, 86400.0);

  // The copy has one asset for the file, spanning every clip, and the same in-points.
  const fs::path out = dir.path() / "copy.fcpxml";
  ASSERT_TRUE((*p)->write(out, {}).has_value());
  const std::string copy = base::read_file(out).value();
  EXPECT_NE(copy.find(R"(<asset id="r2" name="input" start="0s" duration="44s")"), std::string::npos) << copy;
  EXPECT_EQ(copy.find(R"(name="input" start="346/25s")"), std::string::npos);
  const auto back = Fcpxml::open(out);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ((*back)->clips().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR((*back)->clips()[i].source_start, c[i].source_start, kEps);
    EXPECT_NEAR((*back)->clips()[i].start, c[i].start, kEps);
  }
}

// Whether a clip shows picture and plays is its own fact: an audio element, an
// asset-clip of its sound alone, and an asset-clip hung below its parent (detached
// sound) show none; an asset-clip of its picture alone plays no sound; a switched-off
// clip switches off what it holds, but not the clips connected to it.
TEST(Fcpxml, WhatEachClipShowsAndPlays) {
  const std::string resources = kFormat25 + asset("r2", "cam.mov") + asset("r3", "cam2.mov") +
                                asset("r4", "rec.wav", false);
  const std::string spine = R"(
<gap offset="0s" duration="100s">
  <asset-clip ref="r2" lane="1" offset="0s" duration="10s" name="picture"/>
  <asset-clip ref="r2" lane="-1" offset="30s" start="30s" duration="10s" name="detached sound"/>
  <asset-clip ref="r3" lane="-2" offset="0s" start="20s" duration="10s" srcEnable="audio" name="sound alone"/>
  <asset-clip ref="r3" lane="2" offset="10s" start="50s" duration="10s" srcEnable="video" name="picture alone"/>
  <clip lane="-1" offset="20s" duration="10s" name="expanded">
    <audio ref="r3" offset="0s" start="70s" duration="10s" name="expanded sound"/>
  </clip>
  <asset-clip ref="r2" lane="1" offset="40s" start="40s" duration="10s" enabled="0" name="off">
    <asset-clip ref="r4" lane="-1" offset="40s" duration="10s" name="connected to off"/>
  </asset-clip>
  <clip lane="1" offset="60s" duration="10s" enabled="0" name="clip off">
    <video ref="r3" offset="0s" start="90s" duration="10s" name="held picture"/>
    <audio ref="r3" lane="-1" offset="0s" start="90s" duration="10s" name="held sound"/>
  </clip>
  <clip lane="1" offset="80s" duration="10s" name="dark">
    <video ref="r2" offset="0s" start="200s" duration="10s" enabled="0" name="dark picture">
      <audio ref="r2" lane="-1" offset="200s" duration="10s" name="its sound"/>
    </video>
  </clip>
</gap>
)";
  const std::string text = doc(resources, spine);
  const auto p = read(text);
  ASSERT_TRUE(p);
  const std::vector<project::testing::ExpectedUse> want = {
      {"picture", true, true, true},          {"detached sound", true, true, true},
      {"sound alone", false, true, true},     {"picture alone", true, false, true},
      {"expanded", false, true, true},         {"off", true, false, false},
      {"connected to off", false, true, true}, {"clip off", true, true, false},
      {"dark", true, true, false},
  };
  project::testing::expect_uses(p->clips(), want);
  // A clip connected below the storyline shows its picture all the same; the lane of
  // sound alone holds no video.
  for (const Track& t : p->tracks()) EXPECT_EQ(t.video, t.name != "Lane -2" && t.name != "Lane 1 / -1") << t.name;

  // The copy writes each as it was, sound below the storyline and picture above it
  // (a lane shows its pictures above the storyline's, whatever it holds besides).
  const testkit::TempDir dir("fcpxml-plays");
  const fs::path input = dir.write("Cut.fcpxml", text);
  const auto opened = Fcpxml::open(input);
  ASSERT_TRUE(opened.has_value());
  const fs::path out = dir.path() / "copy.fcpxml";
  ASSERT_TRUE((*opened)->write(out, {}).has_value());
  expect_valid(out, "FCPXMLv1_10.dtd");
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(out.c_str()));
  std::map<std::string, std::string> written;  // name -> lane sign, srcEnable, enabled
  for (const pugi::xpath_node n : d.select_nodes("//asset-clip")) {
    const pugi::xml_node e = n.node();
    written[e.attribute("name").value()] = std::string(e.attribute("lane").as_int() > 0 ? "above" : "below") + " " +
                                           e.attribute("srcEnable").as_string("all") + " " +
                                           e.attribute("enabled").as_string("1");
  }
  const std::map<std::string, std::string> want_written = {
      {"picture", "above all 1"},          {"detached sound", "above all 1"},  {"sound alone", "below audio 1"},
      {"picture alone", "above video 1"},  {"expanded", "above audio 1"},  {"off", "above all 0"},
      {"connected to off", "below all 1"},
  };
  EXPECT_EQ(written, want_written);
  // A clip is switched off as a whole: the dark picture over its playing sound is a clip
  // holding both, the video switched off; so is the clip switched off, whose connected
  // sound of the same file plays.
  for (const char* name : {"dark", "clip off"}) {
    SCOPED_TRACE(name);
    const pugi::xml_node dark = d.select_node(fmt::format("//clip[@name='{}']", name).c_str()).node();
    ASSERT_TRUE(dark);
    EXPECT_GT(dark.attribute("lane").as_int(), 0);
    EXPECT_STREQ(dark.child("video").attribute("enabled").value(), "0");
    EXPECT_STREQ(dark.child("video").child("audio").attribute("lane").value(), "-1");
  }
  const auto back = Fcpxml::open(out);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The copy lays the clips out lane by lane: compared by name.
  auto by_name = [](std::vector<project::testing::ExpectedUse> uses) {
    std::sort(uses.begin(), uses.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
    return uses;
  };
  std::vector<ClipSpan> again = (*back)->clips();
  std::sort(again.begin(), again.end(), [](const ClipSpan& x, const ClipSpan& y) { return x.name < y.name; });
  project::testing::expect_uses(again, by_name(want));
}

TEST(Fcpxml, SeveralProjectsReadTheFirst) {
  const std::string resources = kFormat25 + asset("r2", "a.wav", false);
  const std::string second = R"(<project name="Second"><sequence format="r1"><spine>
<asset-clip ref="r2" offset="0s" duration="5s" name="in the second"/></spine></sequence></project>)";
  std::string text = doc(resources, R"(<asset-clip ref="r2" offset="0s" duration="2s" name="in the first"/>)");
  text.replace(text.find("</event>"), 0, second + "\n");
  const auto p = read(text);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->clips().size(), 1u);
  EXPECT_EQ(p->clips()[0].name, "in the first");
  EXPECT_EQ(p->issues().at(0), "The document holds 2 projects; only the first, \"Wedding\", was read");
  const auto one = read(doc(resources, R"(<asset-clip ref="r2" offset="0s" duration="2s"/>)"));
  ASSERT_TRUE(one);
  for (const std::string& issue : one->issues()) EXPECT_EQ(issue.find("projects"), std::string::npos) << issue;
}

// Real documents from other products, where the shared corpus sits beside the
// checkout: each opens or is refused with one "{path}: ..." message, the ones looked at
// by hand read as the editor shows them, and every copy keeps their clips.
// Read apart from the program, the Reaper export of every corpus document plays each
// sound of it over its own edges and holds its markers.
// ---- What the sync leaves alone: where it stands, with what hangs on it.

// An asset of picture alone for /media/{name}.
std::string video_asset(const std::string& id, const std::string& name, const std::string& length = "600s") {
  return "<asset id=\"" + id + "\" name=\"" + name + "\" start=\"0s\" duration=\"" + length +
         "\" hasVideo=\"1\" format=\"r1\" hasAudio=\"0\"><media-rep kind=\"original-media\" src=\"file:///media/" +
         name + "\"/></asset>\n";
}

struct EveryCopy {
  std::vector<project::testing::Use> uses;  // of the input, read apart from the program
  fs::path own, xml, rpp;
  std::vector<std::string> own_notes, xml_notes, rpp_notes;
};

// The own copy, the XMEML and the Reaper export of `p` (read from `input`), nothing
// moved: each plays every use of the input and holds every marker at its time, read
// apart from the program (the Reaper export: every sound); each reopens.
EveryCopy expect_every_copy_keeps_it(const project::Project& p, const fs::path& input, const fs::path& dir) {
  EveryCopy out;
  out.uses = project::testing::fcpxml_uses(input);
  const std::vector<project::testing::Mark> marks = project::testing::fcpxml_markers(input);
  const double frame = 1.0 / p.frame_rate().value_or(25.0);
  const auto media = [&](std::size_t i) { return p.media(i); };
  out.own = dir / "copy.fcpxml";
  out.own_notes = project::export_::export_(project::Target::Same, p, {}, media, out.own).value_or(std::vector<std::string>{"failed"});
  {
    SCOPED_TRACE("own copy");
    project::testing::expect_xmllint_valid(out.own, true);
    project::testing::expect_same_uses(out.uses, project::testing::fcpxml_uses(out.own), frame, 1.0 / 48000.0);
    project::testing::expect_same_markers(marks, project::testing::fcpxml_markers(out.own), frame);
    EXPECT_TRUE(project::open(out.own).has_value());
  }
  out.xml = dir / "copy.xml";
  out.xml_notes = project::export_::export_(project::Target::Xmeml, p, {}, media, out.xml).value_or(std::vector<std::string>{"failed"});
  {
    SCOPED_TRACE("XMEML export");
    project::testing::expect_xmllint_valid(out.xml, false);
    project::testing::expect_same_uses(out.uses, project::testing::xmeml_uses(out.xml), frame, frame);
    project::testing::expect_same_markers(marks, project::testing::xmeml_markers(out.xml), frame);
    EXPECT_TRUE(project::open(out.xml).has_value());
  }
  out.rpp = dir / "copy.rpp";
  {
    SCOPED_TRACE("Reaper export");
    out.rpp_notes = project::testing::expect_reaper_export_plays_every_sound(p, out.uses, out.rpp).notes;
    project::testing::expect_same_markers(marks, project::testing::reaper_markers(out.rpp), frame);
    EXPECT_TRUE(project::open(out.rpp).has_value());
  }
  return out;
}

bool holds(const std::vector<std::string>& notes, const std::string& note) {
  return std::find(notes.begin(), notes.end(), note) != notes.end();
}

// A multicam clip and a compound clip stay as the editor cut them, and what hangs on
// them runs on past their ends, each clip its own, synced by its sound.
TEST(Fcpxml, ClipsConnectedToMulticamAndCompoundClipsAreClipsOfTheirOwn) {
  const std::string resources =
      kFormat25 + asset("r2", "cam.mov") + asset("r3", "music.wav", false) + asset("r4", "angA.mov") +
      asset("r5", "angB.mov") + asset("r6", "interview.wav", false) +
      R"(<media id="r7" name="Multicam"><multicam format="r1" tcStart="0s">
<mc-angle name="A" angleID="a"><asset-clip ref="r4" offset="0s" duration="60s" name="angle A"/></mc-angle>
<mc-angle name="B" angleID="b"><asset-clip ref="r5" offset="0s" duration="60s" name="angle B"/></mc-angle>
</multicam></media>
<media id="r8" name="Compound"><sequence format="r1" tcStart="0s" duration="30s"><spine>
<asset-clip ref="r2" offset="0s" start="5s" duration="30s" name="inner cam"/>
</spine></sequence></media>
)";
  const std::string spine = R"(<mc-clip ref="r7" offset="0s" start="10s" duration="10s" name="Multicam">
  <mc-source angleID="a" srcEnable="video"/><mc-source angleID="b" srcEnable="audio"/>
  <marker start="12s" duration="1/25s" value="mc marker"/>
  <asset-clip ref="r3" lane="-1" offset="11s" start="0s" duration="20s" name="music bed"/>
</mc-clip>
<ref-clip ref="r8" offset="10s" start="0s" duration="5s" name="Compound">
  <asset-clip ref="r6" lane="-2" offset="1s" start="0s" duration="8s" name="interview">
    <marker start="2s" value="interview marker"/>
  </asset-clip>
</ref-clip>
)";
  const testkit::TempDir dir("fcpxml-connected-to-multicam");
  const fs::path input = dir.write("cut.fcpxml", doc(resources, spine));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.clips().size(), 2u);
  expect_clip(p.clips()[0], "music bed", 1, 1.0, 0.0, 20.0);
  expect_clip(p.clips()[1], "interview", 2, 11.0, 0.0, 8.0);
  const std::vector<project::Carried>& carried = p.sequence().carried;
  ASSERT_EQ(carried.size(), 2u);
  EXPECT_EQ(carried[0].kind, project::CarriedKind::Multicam);
  EXPECT_EQ(carried[0].span, (project::UseSpan{0.0, 10.0, 10.0}));
  ASSERT_EQ(carried[0].markers.size(), 1u);
  EXPECT_DOUBLE_EQ(carried[0].markers[0].start, 2.0);
  EXPECT_EQ(carried[1].kind, project::CarriedKind::Compound);

  const EveryCopy copies = expect_every_copy_keeps_it(p, input, dir.path());
  // Angle A's picture, angle B's sound, the compound's camera: what the editor sees.
  std::set<std::string> files;
  for (const project::testing::Use& u : copies.uses) files.insert(u.file + (u.picture ? " picture" : " sound"));
  EXPECT_EQ(files, (std::set<std::string>{"angA.mov picture", "angB.mov sound", "cam.mov picture", "cam.mov sound",
                                          "interview.wav sound", "music.wav sound"}));
  // The own copy holds each as written, its media once.
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(copies.own.c_str()));
  EXPECT_EQ(d.select_nodes("//mc-clip[@name='Multicam']/mc-source").size(), 2u);
  EXPECT_EQ(d.select_nodes("//resources/media").size(), 2u);
  const pugi::xml_node ref = d.select_node("//ref-clip[@name='Compound']").node();
  ASSERT_TRUE(ref);
  EXPECT_TRUE(d.select_node(("//resources/media[@id='" + std::string(ref.attribute("ref").value()) + "']").c_str()));
}

// An opening title with the music bed and a switched-off temp track hung on it: the
// title stays in every copy with its one-frame marker, the sounds are clips.
TEST(Fcpxml, SoundConnectedToATitleIsAClipAndTheTitleStays) {
  const std::string resources =
      kFormat25 + asset("r2", "music.wav", false) + asset("r3", "temp.wav", false) + asset("r5", "cam.mov") +
      R"(<effect id="r4" name="Basic Title" uid=".../Titles.localized/Bumper:Opener.localized/Basic Title.localized/Basic Title.moti"/>
)";
  const std::string spine = R"(<title ref="r4" offset="0s" start="3600s" duration="5s" name="Opening title">
  <text><text-style ref="ts1">HELLO</text-style></text>
  <text-style-def id="ts1"><text-style font="Helvetica" fontSize="63"/></text-style-def>
  <marker start="3601s" duration="1/25s" value="title marker"/>
  <asset-clip ref="r2" lane="-1" offset="3600s" start="0s" duration="30s" name="music bed"/>
  <asset-clip ref="r3" lane="-2" offset="3600s" start="0s" duration="30s" name="temp" enabled="0"/>
</title>
<asset-clip ref="r5" offset="5s" start="0s" duration="20s" name="cam"/>
)";
  const testkit::TempDir dir("fcpxml-title-with-music");
  for (const char* version : {"1.10", "1.11"}) {
    SCOPED_TRACE(version);
    std::string text = doc(resources, spine);
    text.replace(text.find("version=\"1.10\""), 14, std::string("version=\"") + version + "\"");
    const fs::path input = dir.write(std::string("cut-") + version + ".fcpxml", text);
    const auto opened = project::open(input);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const project::Project& p = **opened;
    ASSERT_EQ(p.clips().size(), 3u);
    expect_clip(p.clips()[0], "music bed", 1, 0.0, 0.0, 30.0);
    expect_clip(p.clips()[1], "temp", 2, 0.0, 0.0, 30.0);
    EXPECT_FALSE(p.clips()[1].enabled);
    const std::vector<project::Carried>& carried = p.sequence().carried;
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0].kind, project::CarriedKind::Title);
    EXPECT_EQ(carried[0].name, "Opening title");
    ASSERT_EQ(carried[0].markers.size(), 1u);

    const EveryCopy copies = expect_every_copy_keeps_it(p, input, dir.path());
    pugi::xml_document d;
    ASSERT_TRUE(d.load_file(copies.own.c_str()));
    // As the input had it, its text style's id its own; the copy declares the version
    // the title was written in.
    const pugi::xml_node title = d.select_node("//title[@name='Opening title']").node();
    ASSERT_TRUE(title);
    const std::string style = title.child("text-style-def").attribute("id").value();
    EXPECT_EQ(title.child("text").child("text-style").attribute("ref").value(), style);
    EXPECT_STREQ(d.document_element().attribute("version").value(), version);
    EXPECT_TRUE(holds(copies.xml_notes, "1 titles and generators are written as generator items of their length: Opening title"));
    EXPECT_TRUE(holds(copies.rpp_notes, "1 titles and generators are written as empty items of their length: Opening title"));
    // A marker of one frame marks a moment in Reaper: a marker, not a region.
    const std::string rpp = base::read_file(copies.rpp).value();
    EXPECT_NE(rpp.find("\"title marker\" 0"), std::string::npos) << rpp;
  }
}

// A clip of 3 s with a connected storyline of B-roll and a music bed, both longer:
// what hangs on it is not cut at its end.
TEST(Fcpxml, WhatIsConnectedToAClipRunsOnPastIt) {
  const std::string resources = kFormat25 + asset("r2", "cam.mov") + video_asset("r3", "broll.mov") +
                                video_asset("r4", "still.png") + asset("r5", "music.wav", false);
  const std::string spine = R"(<clip name="Interview" offset="0s" start="0s" duration="3s" format="r1">
  <asset-clip ref="r2" offset="0s" start="0s" duration="3s" name="cam"/>
  <spine lane="1" offset="1s">
    <asset-clip ref="r3" offset="0s" start="0s" duration="4s" name="B-roll"/>
    <asset-clip ref="r4" offset="4s" start="0s" duration="14s" name="Still"/>
  </spine>
  <asset-clip ref="r5" lane="-1" offset="0s" start="0s" duration="8s" name="music bed"/>
</clip>
)";
  const testkit::TempDir dir("fcpxml-clip-connected");
  const fs::path input = dir.write("cut.fcpxml", doc(resources, spine));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  const auto music = std::find_if(p.clips().begin(), p.clips().end(), [](const ClipSpan& c) { return c.name == "music bed"; });
  ASSERT_NE(music, p.clips().end());
  EXPECT_DOUBLE_EQ(music->duration, 8.0);
  const std::vector<project::PictureUse>& pictures = p.sequence().pictures;
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].name, "B-roll");
  EXPECT_EQ(pictures[0].span, (project::UseSpan{1.0, 0.0, 4.0}));
  EXPECT_EQ(pictures[1].name, "Still");
  EXPECT_EQ(pictures[1].span, (project::UseSpan{5.0, 0.0, 14.0}));
  expect_every_copy_keeps_it(p, input, dir.path());
}

// A camera clip hung below the storyline without srcEnable plays picture and sound.
TEST(Fcpxml, AClipBelowTheStorylineKeepsItsPicture) {
  const std::string resources = kFormat25 + asset("r2", "wide.mov") + asset("r3", "close.mov");
  const std::string spine = R"(<asset-clip ref="r2" offset="0s" start="0s" duration="10s" name="wide">
  <asset-clip ref="r3" lane="-1" offset="2s" start="0s" duration="5s" name="close"/>
</asset-clip>
)";
  const testkit::TempDir dir("fcpxml-below");
  const fs::path input = dir.write("cut.fcpxml", doc(resources, spine));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.clips().size(), 2u);
  EXPECT_EQ(p.clips()[1].name, "close");
  EXPECT_EQ(p.clips()[1].picture, true);
  const EveryCopy copies = expect_every_copy_keeps_it(p, input, dir.path());
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(copies.own.c_str()));
  const pugi::xml_node close = d.select_node("//asset-clip[@name='close']").node();
  ASSERT_TRUE(close);
  EXPECT_STRNE(close.attribute("srcEnable").value(), "audio");
}

TEST(Fcpxml, CorpusReaperExportsPlayEverySoundAndHoldEveryMarker) {
  const auto found = testkit::corpus_dir("fcpxml");
  if (!found) GTEST_SKIP() << testkit::corpus_absent("fcpxml");
  const testkit::TempDir dir("fcpxml-corpus-rpp");
  for (const auto& entry : fs::directory_iterator(*found)) {
    SCOPED_TRACE(entry.path().native());
    auto opened = project::open(entry.path());
    if (!opened) continue;  // refused, as the corpus test below expects
    const project::Project& p = **opened;
    const fs::path document = fs::is_directory(entry.path()) ? entry.path() / "Info.fcpxml" : entry.path();
    const fs::path rpp = dir.path() / (entry.path().stem().native() + ".rpp");
    const project::testing::ReaperExport written =
        project::testing::expect_reaper_export_plays_every_sound(p, project::testing::fcpxml_uses(document), rpp);
    RecordProperty(entry.path().filename().native() + " sounds", static_cast<int>(written.sounds));
    // And it holds every marker of the document at its time, but those its note counts.
    const std::vector<project::testing::Mark> marks = project::testing::fcpxml_markers(document);
    project::testing::expect_same_markers(marks, project::testing::reaper_markers(rpp),
                                          1.0 / p.frame_rate().value_or(25.0),
                                          project::testing::markers_noted(written.notes));
    RecordProperty(entry.path().filename().native() + " markers", static_cast<int>(marks.size()));
  }
}

TEST(Fcpxml, CorpusDocumentsOpenOrAreRefused) {
  const auto found = testkit::corpus_dir("fcpxml");
  if (!found) GTEST_SKIP() << testkit::corpus_absent("fcpxml");
  const fs::path& corpus = *found;

  struct Known {
    const char* name;
    std::size_t clips;
    std::vector<std::string> tracks;
  };
  const Known known[] = {
      {"29.97d.fcpxml", 10, {"Lane 1", "Storyline"}},
      // Its only asset has no audio: six pictures on the storyline, no clip to sync.
      {"2997fps-rubric-clips.fcpxmld", 0, {"Storyline"}},
      {"AudioOnly.fcpxml", 5, {"Storyline", "Lane -1"}},
      {"CompoundClips.fcpxml", 0, {"Storyline"}},
      {"FCPXML_1_9.fcpxml", 173, {"Storyline"}},
      {"MulticamSample.fcpxml", 0, {"Storyline"}},
      {"fcpx_clips.fcpxml", 5, {"Lane 1", "Storyline", "Lane -1 / -1"}},
      {"fcpx_project.fcpxml", 11, {"Lane 2", "Lane 1", "Storyline", "Lane -1 / -1", "Lane -1"}},
  };
  const testkit::TempDir dir("fcpxml-corpus");
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(corpus)) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& p : inputs) {
    SCOPED_TRACE(p.native());
    auto opened = project::open(p);
    if (!opened) {
      EXPECT_TRUE(opened.error().starts_with(p.native() + ": ")) << opened.error();
      EXPECT_EQ(opened.error().find('\n'), std::string::npos);
      continue;
    }
    const project::Project& proj = **opened;
    for (const ClipSpan& c : proj.clips()) {
      EXPECT_LT(c.track, proj.tracks().size());
      EXPECT_TRUE(std::isfinite(c.start) && std::isfinite(c.source_start) && c.duration >= 0.0);
    }
    for (const Known& k : known) {
      if (p.filename() != k.name) continue;
      EXPECT_EQ(proj.clips().size(), k.clips);
      std::vector<std::string> tracks;
      for (const Track& t : proj.tracks()) tracks.push_back(t.name);
      EXPECT_EQ(tracks, k.tracks);
    }
    const std::string name = p.filename().native();
    const auto& c = proj.clips();
    if (name == "fcpx_project.fcpxml" && c.size() == 11) {
      // The audio of IMG_0687 lies in a gap inside a 10 s clip whose in-point is
      // 2571768/720000 s: it is heard from 40 s for 10 s, not from 36.4 s for 23 s.
      // Both show the names of the clips that hold them.
      expect_clip(c[3], "IMG_0687", 3, 40.0, 2571768.0 / 720000.0, 10.0);
      // A clip of a secondary storyline: in-point 0.5 s, 9.5 s long, past its gap's end.
      expect_clip(c[5], "IMG_0740", 1, 59.5, 0.5, 9.5);
    }
    if (name == "AudioOnly.fcpxml" && c.size() == 5) {
      // The connected recording runs on past the clip it hangs from.
      expect_clip(c[3], "Water Lake 3", 1, 1550549.0 / 24000.0 + 455817.0 / 20000.0, 0.0, 44901810.0 / 720000.0);
      EXPECT_EQ(proj.description(), "FCPXML \"Audio Only_01\", 23.976 fps");
    }
    if (name == "fcpx_clips.fcpxml") {
      EXPECT_EQ(proj.description(), "FCPXML \"compound_clip_1\", 30 fps");
    }
    if (name == "fcpx_project.fcpxml" && c.size() == 11) {
      // Sound detached from its picture (audio elements below their clips) shows none.
      for (const std::size_t i : {2u, 3u, 8u}) EXPECT_EQ(c[i].picture, false) << i;
      EXPECT_EQ(c[0].picture, true);  // its picture and the sound hung below it, one clip
    }
    if (name == "FCPXML_1_9.fcpxml") {
      // DaVinci Resolve's asset per clip: each clip's in-point is its start in the file,
      // whose earliest asset starts at 0.
      pugi::xml_document d;
      ASSERT_TRUE(d.load_file(p.c_str()));
      const pugi::xpath_node_set spine = d.select_nodes("//spine/asset-clip");
      ASSERT_EQ(spine.size(), c.size());
      for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_NEAR(c[i].source_start, project::fcpxml::attr_time(spine[i].node(), "start").value(), kEps) << i;
      }
    }

    // No clip with a known asset is left out: the only elements not read are those of
    // assets without sound, and compound clips.
    for (const std::string& issue : proj.issues()) {
      EXPECT_EQ(issue.find("without a known asset"), std::string::npos) << issue;
    }
    project::testing::expect_copies_keep_the_clips(proj, dir.path(), p.stem().native());

    // Read apart from the program, the copy that moves nothing plays every use of the
    // input, its in-points within one media sample, and holds its markers at their
    // times and its start timecode, its timeline as long as all it holds.
    const fs::path copy = dir.path() / (p.stem().native() + "-uses.fcpxml");
    const auto own_notes = proj.write(copy, {});
    ASSERT_TRUE(own_notes.has_value());
    const fs::path document = fs::is_directory(p) ? p / "Info.fcpxml" : p;
    std::vector<project::testing::Use> uses = project::testing::fcpxml_uses(document);
    const double frame = 1.0 / proj.frame_rate().value_or(25.0);
    const auto [in_uses, copy_uses] =
        project::testing::expect_same_uses(uses, project::testing::fcpxml_uses(copy), frame, 1.0 / 48000.0);
    RecordProperty(name, fmt::format("{} uses, {} in the copy", in_uses, copy_uses));
    const std::vector<project::testing::Mark> marks = project::testing::fcpxml_markers(document);
    const double start = project::testing::fcpxml_timeline_start(document);
    project::testing::expect_same_markers(marks, project::testing::fcpxml_markers(copy), frame,
                                          project::testing::markers_noted(*own_notes));
    EXPECT_NEAR(project::testing::fcpxml_start_timecode(copy), start, 1e-6);
    // A sound's edges lie on samples, each rounded apart: it may end a sample past.
    project::testing::expect_length_covers(project::testing::fcpxml_length(copy), project::testing::fcpxml_uses(copy),
                                           project::testing::fcpxml_markers(copy), 1.0 / 48000.0);
    // And so does the XMEML export, within a frame: its items count whole frames, and
    // one names a single source channel, the first.
    const fs::path xml = dir.path() / (p.stem().native() + "-uses.xml");
    const auto xml_notes = project::export_::export_(project::Target::Xmeml, proj, {},
                                                     [&](std::size_t i) { return proj.media(i); }, xml);
    ASSERT_TRUE(xml_notes.has_value());
    for (project::testing::Use& u : uses) u.channel = u.channel.substr(0, u.channel.find(','));
    {
      SCOPED_TRACE("XMEML export");
      project::testing::expect_same_uses(uses, project::testing::xmeml_uses(xml), frame, frame);
      project::testing::expect_same_markers(marks, project::testing::xmeml_markers(xml), frame,
                                            project::testing::markers_noted(*xml_notes));
      EXPECT_NEAR(project::testing::xmeml_start_timecode(xml), start, frame);
      project::testing::expect_length_covers(project::testing::xmeml_length(xml), project::testing::xmeml_uses(xml),
                                             project::testing::xmeml_markers(xml), 0.0);
    }
  }
}

}  // namespace

namespace {

// The clip items of an XMEML document by name: "V start-end in-out on" for a video
// item, "A{source track} start-end in-out on" for an audio item, in document order.
std::map<std::string, std::vector<std::string>> xmeml_items(const fs::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str()));
  std::map<std::string, std::vector<std::string>> out;
  for (const char* kind : {"video", "audio"}) {
    const std::string path = std::string("/xmeml/sequence/media/") + kind + "/track/clipitem";
    for (const pugi::xpath_node n : d.select_nodes(path.c_str())) {
      const pugi::xml_node e = n.node();
      const std::string channel = kind == std::string("audio") ? e.child("sourcetrack").child_value("trackindex") : "";
      out[e.child_value("name")].push_back(fmt::format("{}{} {}-{} {}-{} {}", kind[0] == 'v' ? "V" : "A", channel,
                                                       e.child_value("start"), e.child_value("end"),
                                                       e.child_value("in"), e.child_value("out"),
                                                       e.child_value("enabled")));
    }
  }
  return out;
}

}  // namespace

// What the editor routed and cut stays as it was in the copy and in the XMEML export: a
// recorder's channels routed one by one, each with its role and lane; a split edit,
// picture and sound each with their own edges; a sync-clip whose camera sound is
// switched off for the recorder's.
TEST(Fcpxml, ChannelsSplitEditsAndSilencedSourcesKeepTheirOwnItems) {
  const std::string resources = kFormat25 + asset("r2", "cam.mov") + asset("r3", "rec.wav", false);
  const std::string spine = R"(
<clip offset="0s" duration="20s" name="routed">
  <audio ref="r3" offset="0s" start="5s" duration="20s" srcCh="1" role="dialogue.MixL" name="routed">
    <audio ref="r3" lane="-1" offset="5s" duration="20s" srcCh="2" role="dialogue.MixR" name="routed"/>
    <audio ref="r3" lane="-2" offset="5s" duration="20s" srcCh="3" role="dialogue.Boom" name="routed"/>
  </audio>
</clip>
<asset-clip ref="r2" offset="20s" start="10s" duration="10s" audioStart="9s" audioDuration="12s" name="split"/>
<sync-clip offset="30s" duration="10s" name="synced">
  <asset-clip ref="r2" offset="0s" start="100s" duration="10s" name="synced cam"/>
  <asset-clip ref="r3" lane="-1" offset="0s" start="200s" duration="10s" name="synced rec"/>
  <sync-source sourceID="storyline"><audio-role-source role="dialogue" active="0"/></sync-source>
</sync-clip>
)";
  const testkit::TempDir dir("fcpxml-routed");
  const fs::path input = dir.write("Cut.fcpxml", doc(resources, spine));
  const auto opened = Fcpxml::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;

  struct Routed {
    std::string track, channel, role;
  };
  auto routing = [](const project::Project& q, const ClipSpan& c) {
    std::vector<Routed> out{{q.tracks()[c.track].name, c.channel, c.role}};
    for (const project::FurtherUse& u : c.further) out.push_back({q.tracks()[u.track].name, u.channel, u.role});
    return out;
  };
  auto expect_routing = [&](const project::Project& q, const ClipSpan& c, double shift) {
    const std::vector<Routed> got = routing(q, c);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].channel + got[1].channel + got[2].channel, "123");
    EXPECT_EQ(got[0].role, "dialogue.MixL");
    EXPECT_EQ(got[1].role, "dialogue.MixR");
    EXPECT_EQ(got[2].role, "dialogue.Boom");
    // Each channel on a lane of its own, all three moved with the clip.
    EXPECT_NE(got[1].track, got[0].track);
    EXPECT_NE(got[2].track, got[1].track);
    for (const project::FurtherUse& u : c.further) {
      EXPECT_NEAR(u.span.start, shift, kEps);
      EXPECT_NEAR(u.span.source_start, 5.0, kEps);
      EXPECT_NEAR(u.span.duration, 20.0, kEps);
      EXPECT_TRUE(u.enabled);
    }
  };
  auto find = [](const project::Project& q, const std::string& name) -> const ClipSpan* {
    for (const ClipSpan& c : q.clips()) {
      if (c.name == name) return &c;
    }
    return nullptr;
  };
  // What the sync clip holds shows its name: told apart by file.
  auto find_synced = [](const project::Project& q, const std::string& file) -> const ClipSpan* {
    for (const ClipSpan& c : q.clips()) {
      if (c.name == "synced" && c.path.filename() == file) return &c;
    }
    return nullptr;
  };

  ASSERT_EQ(p.clips().size(), 4u);
  const ClipSpan* routed = find(p, "routed");
  ASSERT_TRUE(routed);
  expect_routing(p, *routed, 0.0);
  // The split edit syncs by its sound; its picture keeps its own edges.
  const ClipSpan* split = find(p, "split");
  ASSERT_TRUE(split);
  expect_clip(*split, "split", split->track, 19.0, 9.0, 12.0);
  ASSERT_TRUE(split->picture_span);
  EXPECT_EQ(*split->picture_span, (project::UseSpan{20.0, 10.0, 10.0}));
  const ClipSpan* cam = find_synced(p, "cam.mov");
  ASSERT_TRUE(cam);
  EXPECT_FALSE(cam->enabled);
  EXPECT_TRUE(cam->picture_enabled);
  ASSERT_TRUE(find(p, "synced rec"));
  EXPECT_TRUE(find(p, "synced rec")->enabled);

  // The copy, as it is and with every clip moved by 3 s.
  for (const double shift : {0.0, 3.0}) {
    SCOPED_TRACE(shift);
    std::vector<project::ClipMove> moves;
    for (std::size_t i = 0; i < p.clips().size(); ++i) moves.push_back({std::nullopt, i, p.clips()[i].start + shift});
    const fs::path out = dir.path() / fmt::format("copy-{}.fcpxml", shift);
    ASSERT_TRUE(p.write(out, moves).has_value());
    expect_valid(out, "FCPXMLv1_10.dtd");
    const auto back = Fcpxml::open(out);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ((*back)->clips().size(), 4u);
    const ClipSpan* r = find(**back, "routed");
    ASSERT_TRUE(r);
    expect_routing(**back, *r, shift);
    const ClipSpan* s = find(**back, "split");
    ASSERT_TRUE(s);
    expect_clip(*s, "split", s->track, 19.0 + shift, 9.0, 12.0);
    ASSERT_TRUE(s->picture_span);
    EXPECT_EQ(*s->picture_span, (project::UseSpan{20.0 + shift, 10.0, 10.0}));
    EXPECT_FALSE(find_synced(**back, "cam.mov")->enabled);
    ASSERT_TRUE(find(**back, "synced rec"));
    EXPECT_TRUE(find(**back, "synced rec")->enabled);
    if (shift == 0.0) {
      project::testing::expect_same_uses(project::testing::fcpxml_uses(input), project::testing::fcpxml_uses(out),
                                         0.04, 1.0 / 48000.0);
    }
  }

  // The XMEML export: a channel per source track, the split edit's picture and sound
  // each on its own edges, the camera's sound switched off.
  const fs::path xml = dir.path() / "export.xml";
  ASSERT_TRUE(project::export_::export_(project::Target::Xmeml, p, {},
                                        [&](std::size_t i) { return p.media(i); }, xml)
                  .has_value());
  const auto items = xmeml_items(xml);
  const std::vector<std::string> want_routed = {"A1 0-500 125-625 TRUE", "A2 0-500 125-625 TRUE",
                                                "A3 0-500 125-625 TRUE"};
  EXPECT_EQ(items.at("routed"), want_routed);
  const std::vector<std::string> want_split = {"V 500-750 250-500 TRUE", "A1 475-775 225-525 TRUE"};
  EXPECT_EQ(items.at("split"), want_split);
  // The sync clip's camera named after it, the recorder connected to it by its own name.
  std::vector<std::string> synced = items.at("synced");
  std::sort(synced.begin(), synced.end());
  const std::vector<std::string> want_synced = {"A1 750-1000 2500-2750 FALSE", "V 750-1000 2500-2750 TRUE"};
  EXPECT_EQ(synced, want_synced);
  EXPECT_EQ(items.at("synced rec"), std::vector<std::string>{"A1 750-1000 5000-5250 TRUE"});
}

// What the timeline holds beside its clips comes back in the copy, moved or not, and in
// the XMEML export: markers on the timeline stay in place, those on a clip move with
// it; the start timecode, drop-frame counting and the project's name are kept; the
// multicam and compound clips no copy holds are named in the write note.
TEST(Fcpxml, MarkersTimecodeAndWhatIsLeftOutComeBack) {
  const std::string resources = R"(<format id="r1" frameDuration="1001/30000s"/>)" "\n" + asset("r2", "cam.mov") +
                                asset("r3", "rec.wav", false) + R"(<media id="r4" name="Nested"/>)" "\n";
  const std::string spine = R"(
<gap offset="3600s" start="3600s" duration="100s">
  <asset-clip ref="r2" lane="1" offset="3610s" start="20s" duration="10s" name="cam">
    <marker start="25s" duration="1001/30000s" value="clap" note="take 2"/>
  </asset-clip>
  <asset-clip ref="r3" lane="-1" offset="3600s" duration="60s" name="rec"/>
  <mc-clip ref="r4" lane="2" offset="3650s" duration="5s" name="Interview"/>
  <ref-clip ref="r4" lane="3" offset="3660s" duration="5s" name="Titles"/>
  <marker start="3630s" value="chorus"/>
</gap>
)";
  const testkit::TempDir dir("fcpxml-markers");
  const fs::path input = dir.write("Cut.fcpxml", doc(resources, spine, R"(format="r1" tcStart="3600s" tcFormat="DF")"));
  const auto opened = Fcpxml::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  const project::Sequence seq = p.sequence();
  EXPECT_EQ(seq.name, "Wedding");
  EXPECT_EQ(seq.start_timecode, 3600.0);
  EXPECT_TRUE(seq.drop_frame);
  ASSERT_EQ(seq.markers.size(), 1u);
  EXPECT_EQ(seq.markers[0], (project::Marker{"chorus", "", 30.0, 0.0}));
  // The multicam and compound clips are carried, each to its place.
  EXPECT_TRUE(seq.left_out.empty());
  const auto carried_names = [](const project::Sequence& s) {
    std::vector<std::string> out;
    for (const project::Carried& c : s.carried) out.push_back(fmt::format("{} {:.1f}", c.name, c.span.start));
    return out;
  };
  const std::vector<std::string> carried = {"Interview 50.0", "Titles 60.0"};
  EXPECT_EQ(carried_names(seq), carried);
  ASSERT_EQ(p.clips().size(), 2u);
  const ClipSpan& cam = p.clips()[0];
  ASSERT_EQ(cam.markers.size(), 1u);
  EXPECT_NEAR(cam.markers[0].start, 15.0, kEps);  // 5 s into a clip placed at 10 s
  EXPECT_EQ(cam.markers[0].note, "take 2");

  const std::vector<project::ClipMove> moves = {{std::nullopt, 0, 12.0}, {std::nullopt, 1, 2.0}};
  for (const project::Target target : {project::Target(project::Target::Same), project::Target(project::Target::Xmeml)}) {
    SCOPED_TRACE(target.extension(p));
    const fs::path out = dir.path() / ("copy." + target.extension(p));
    const auto notes = project::export_::export_(target, p, moves, [&](std::size_t i) { return p.media(i); }, out);
    ASSERT_TRUE(notes.has_value()) << notes.error();
    const auto back = project::open(out);
    ASSERT_TRUE(back.has_value()) << back.error();
    const project::Sequence again = (*back)->sequence();
    std::vector<std::string> again_carried = carried_names(again);
    std::sort(again_carried.begin(), again_carried.end());
    EXPECT_EQ(again_carried, carried);
    EXPECT_EQ(again.name, "Wedding (synced)");
    ASSERT_TRUE(again.start_timecode);
    EXPECT_NEAR(*again.start_timecode, 3600.0, 0.5 * 1001.0 / 30000.0);  // XMEML counts it in frames
    EXPECT_TRUE(again.drop_frame);
    ASSERT_EQ(again.markers.size(), 1u);
    EXPECT_EQ(again.markers[0].name, "chorus");
    EXPECT_NEAR(again.markers[0].start, 30.0, 0.5 * 1001.0 / 30000.0);
    const auto& clips = (*back)->clips();
    const auto moved = std::find_if(clips.begin(), clips.end(), [](const ClipSpan& c) { return c.name == "cam"; });
    ASSERT_NE(moved, clips.end());
    ASSERT_EQ(moved->markers.size(), 1u);
    EXPECT_NEAR(moved->markers[0].start, 17.0, 1001.0 / 30000.0);  // moved 2 s with its clip
    EXPECT_NEAR(moved->markers[0].duration, 1001.0 / 30000.0, 1e-6);
    EXPECT_EQ(moved->markers[0].name, "clap");
    EXPECT_EQ(moved->markers[0].note, "take 2");
  }
  expect_valid(dir.path() / "copy.fcpxml", "FCPXMLv1_10.dtd");
  // 3600 s at 29.97 frames counted drop-frame reads 01:00:00:00 again.
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file((dir.path() / "copy.xml").c_str()));
  EXPECT_STREQ(d.select_node("/xmeml/sequence/timecode/string").node().child_value(), "01;00;00;00");
  EXPECT_STREQ(d.select_node("/xmeml/sequence/timecode/frame").node().child_value(), "107892");
}

namespace {

// An asset of a file without sound (B-roll, a still): /media/{name}.
std::string picture_asset(const std::string& id, const std::string& name) {
  return "<asset id=\"" + id + "\" name=\"" + name +
         "\" start=\"0s\" duration=\"600s\" hasVideo=\"1\" format=\"r1\"><media-rep kind=\"original-media\" "
         "src=\"file:///media/" +
         name + "\"/></asset>\n";
}

// The own copy, the XMEML export and the Reaper export of `p` with `moves`, each with
// its notes.
struct Written {
  fs::path own, xml, rpp;
  std::vector<std::string> own_notes, xml_notes, rpp_notes;
};

Written write_every_copy(const project::Project& p, const fs::path& dir, std::span<const project::ClipMove> moves) {
  Written w{dir / "copy.fcpxml", dir / "export.xml", dir / "export.rpp", {}, {}, {}};
  const auto media = [&](std::size_t i) { return p.media(i); };
  auto own = p.write(w.own, moves);
  auto xml = project::export_::export_(project::Target::Xmeml, p, moves, media, w.xml);
  auto rpp = project::export_::export_(project::Target::Reaper, p, moves, media, w.rpp);
  EXPECT_TRUE(own && xml && rpp);
  if (own) w.own_notes = *own;
  if (xml) w.xml_notes = *xml;
  if (rpp) w.rpp_notes = *rpp;
  return w;
}

std::vector<project::testing::Use> pictures_in(std::vector<project::testing::Use> uses) {
  std::erase_if(uses, [](const project::testing::Use& u) { return !u.picture; });
  return uses;
}

}  // namespace

// A picture whose file has no sound (B-roll, a still) is not synced, and every copy
// keeps it: in place while the clips around it move, switched off where it was, with its
// markers; a picture of a file whose sound is placed elsewhere moves with that file.
TEST(Fcpxml, PicturesWithoutSoundAreInEveryCopy) {
  const std::string resources = kFormat25 + asset("r2", "cam.mov") + picture_asset("r3", "broll.mov") +
                                picture_asset("r4", "title.png") +
                                // The camera file once more, described without its sound.
                                "<asset id=\"r5\" name=\"cam\" start=\"0s\" duration=\"600s\" hasVideo=\"1\" "
                                "format=\"r1\"><media-rep kind=\"original-media\" src=\"file:///media/cam.mov\"/>"
                                "</asset>\n";
  const std::string spine = R"(
<gap offset="0s" duration="60s">
  <asset-clip ref="r2" lane="1" offset="0s" duration="20s" name="Interview"/>
  <asset-clip ref="r3" lane="2" offset="5s" start="30s" duration="4s" name="B-roll">
    <marker start="31s" value="cut here"/>
  </asset-clip>
  <asset-clip ref="r4" lane="2" offset="12s" duration="3s" name="Title card" enabled="0"/>
  <asset-clip ref="r5" lane="3" offset="30s" start="100s" duration="2s" name="Insert"/>
</gap>
)";
  const testkit::TempDir dir("fcpxml-pictures");
  const fs::path input = dir.write("Cut.fcpxml", doc(resources, spine));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  const auto issues = p.issues();
  EXPECT_NE(std::find(issues.begin(), issues.end(), "3 video-only clip(s) can't be synced by sound and stay where they are"),
            issues.end());
  // Only the camera's clip is synced; the pictures are beside it.
  ASSERT_EQ(p.clips().size(), 1u);
  const std::vector<project::PictureUse> pictures = p.sequence().pictures;
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(pictures[0].name, "B-roll");
  EXPECT_EQ(pictures[0].span, (project::UseSpan{5.0, 30.0, 4.0}));
  ASSERT_EQ(pictures[0].markers.size(), 1u);
  EXPECT_NEAR(pictures[0].markers[0].start, 6.0, kEps);
  EXPECT_FALSE(pictures[1].enabled);
  for (const project::PictureUse& u : pictures) EXPECT_TRUE(p.tracks()[u.track].video);

  // The camera placed 2 s later: its insert moves with it, the others stay.
  const std::vector<project::ClipMove> moves = {{std::nullopt, 0, 2.0}};
  const Written w = write_every_copy(p, dir.path(), moves);
  expect_valid(w.own, "FCPXMLv1_10.dtd");
  std::vector<project::testing::Use> want = pictures_in(project::testing::fcpxml_uses(input));
  ASSERT_EQ(want.size(), 4u);  // the camera's own picture and the three others
  for (project::testing::Use& u : want) {
    if (u.file == "cam.mov") u.origin += 2.0;
  }
  const double frame = 1.0 / 25.0;
  {
    SCOPED_TRACE("own copy");
    project::testing::expect_same_uses(want, pictures_in(project::testing::fcpxml_uses(w.own)), frame, frame);
    const auto back = project::open(w.own);
    ASSERT_TRUE(back.has_value()) << back.error();
    // The B-roll and the still stay pictures of files without sound; the insert reads
    // as a use of the camera file's picture, which its sound places.
    const std::vector<ClipSpan>& clips = (*back)->clips();
    ASSERT_EQ(clips.size(), 2u);
    const auto insert = std::find_if(clips.begin(), clips.end(), [](const ClipSpan& c) { return c.name == "Insert"; });
    ASSERT_NE(insert, clips.end());
    EXPECT_FALSE(insert->sound_used);
    EXPECT_EQ(insert->start, 32.0);
    const std::vector<project::PictureUse> again = (*back)->sequence().pictures;
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].span, pictures[0].span);
    ASSERT_EQ(again[0].markers.size(), 1u);
    EXPECT_NEAR(again[0].markers[0].start, 6.0, kEps);
    EXPECT_FALSE(again[1].enabled);
  }
  {
    SCOPED_TRACE("XMEML export");
    project::testing::expect_same_uses(want, pictures_in(project::testing::xmeml_uses(w.xml)), frame, frame);
    pugi::xml_document d;
    ASSERT_TRUE(d.load_file(w.xml.c_str()));
    // A file without sound is described without it.
    const pugi::xml_node broll = d.select_node("//file[name='broll.mov']").node();
    ASSERT_TRUE(broll);
    EXPECT_TRUE(broll.child("media").child("video"));
    EXPECT_FALSE(broll.child("media").child("audio"));
    const auto back = project::open(w.xml);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ((*back)->sequence().pictures.size(), 2u);
  }
  {
    // A Reaper item of a file without sound shows its picture: the B-roll and the
    // still (muted, as it was off) are items; the camera's insert is not, as the
    // camera's item plays that file already.
    SCOPED_TRACE("Reaper export");
    const auto back = project::open(w.rpp);
    ASSERT_TRUE(back.has_value()) << back.error();
    std::map<std::string, std::pair<double, bool>> items;
    for (const ClipSpan& c : (*back)->clips()) items[c.name] = {c.start, c.enabled};
    ASSERT_TRUE(items.contains("B-roll") && items.contains("Title card"));
    EXPECT_EQ(items["B-roll"], std::make_pair(5.0, true));
    EXPECT_EQ(items["Title card"], std::make_pair(12.0, false));
    EXPECT_FALSE(items.contains("Insert"));
    EXPECT_EQ(items["Interview"].first, 2.0);
  }
}

// Split edits on clips and sync-clips: the sound of what a clip holds is heard over the
// clip's audioStart and audioDuration (either alone too), in its local time, through
// nested clips whose own start shifts what they hold. The sound syncs the clip, its
// picture keeps its own edges, and both come back so in the copy and every export.
TEST(Fcpxml, SplitEditsOnClipsKeepTheSoundsOwnRange) {
  const std::string resources = kFormat25 + asset("r2", "cam.mov") + asset("r3", "rec.wav", false);
  const std::string spine = R"(
<gap offset="0s" duration="10s"/>
<clip name="J cut" offset="10s" start="3600s" duration="10s" audioStart="3598s" audioDuration="13s">
  <video ref="r2" offset="3600s" start="20s" duration="30s">
    <audio ref="r2" lane="-1" offset="18s" start="18s" duration="32s"/>
  </video>
</clip>
<sync-clip name="Synced" offset="20s" start="0s" duration="83/25s" audioDuration="64/25s">
  <asset-clip ref="r2" offset="0s" start="100s" duration="10s"/>
  <asset-clip ref="r3" lane="-1" offset="0s" start="200s" duration="10s"/>
</sync-clip>
<clip name="Only start" offset="30s" start="0s" duration="5s" audioStart="1s">
  <clip offset="0s" start="7s" duration="20s">
    <video ref="r2" offset="7s" start="300s" duration="20s"/>
    <audio ref="r2" lane="-1" offset="7s" start="300s" duration="20s"/>
  </clip>
</clip>
)";
  const testkit::TempDir dir("fcpxml-split-clips");
  const fs::path input = dir.write("Cut.fcpxml", doc(resources, spine));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  const auto find = [](const project::Project& q, const std::string& name, const std::string& file) {
    const auto& c = q.clips();
    return std::find_if(c.begin(), c.end(), [&](const ClipSpan& x) { return x.name == name && x.path.filename() == file; });
  };
  struct Want {
    const char* name;
    const char* file;
    project::UseSpan sound;
    std::optional<project::UseSpan> picture;
  };
  const Want want[] = {
      // Heard from 2 s before the picture, 13 s long; the picture 10 s from 20 s in.
      {"J cut", "cam.mov", {8.0, 18.0, 13.0}, project::UseSpan{10.0, 20.0, 10.0}},
      // Heard 2.56 s of a 3.32 s picture; the recorder connected to it is heard whole.
      {"Synced", "cam.mov", {20.0, 100.0, 2.56}, project::UseSpan{20.0, 100.0, 3.32}},
      {"rec.wav", "rec.wav", {20.0, 200.0, 10.0}, std::nullopt},
      // Heard from 1 s into the clip for its length, through the nested clip's start.
      {"Only start", "cam.mov", {31.0, 301.0, 5.0}, project::UseSpan{30.0, 300.0, 5.0}},
  };
  const auto expect_spans = [&](const project::Project& q, double shift) {
    ASSERT_EQ(q.clips().size(), std::size(want));
    for (const Want& w : want) {
      SCOPED_TRACE(w.name);
      const auto c = find(q, w.name, w.file);
      ASSERT_NE(c, q.clips().end());
      EXPECT_NEAR(c->start, w.sound.start + shift, kEps);
      EXPECT_NEAR(c->source_start, w.sound.source_start, kEps);
      EXPECT_NEAR(c->duration, w.sound.duration, kEps);
      EXPECT_TRUE(c->sound_used && c->enabled);
      ASSERT_EQ(c->picture_span.has_value(), w.picture.has_value());
      if (w.picture) {
        EXPECT_NEAR(c->picture_span->start, w.picture->start + shift, kEps);
        EXPECT_NEAR(c->picture_span->source_start, w.picture->source_start, kEps);
        EXPECT_NEAR(c->picture_span->duration, w.picture->duration, kEps);
      }
    }
  };
  expect_spans(p, 0.0);

  for (const double shift : {0.0, 2.0}) {
    SCOPED_TRACE(shift);
    std::vector<project::ClipMove> moves;
    for (std::size_t i = 0; i < p.clips().size(); ++i) moves.push_back({std::nullopt, i, p.clips()[i].start + shift});
    const testkit::TempDir out(fmt::format("fcpxml-split-{}", shift));
    const Written w = write_every_copy(p, out.path(), moves);
    expect_valid(w.own, "FCPXMLv1_10.dtd");
    const auto back = project::open(w.own);
    ASSERT_TRUE(back.has_value()) << back.error();
    expect_spans(**back, shift);
    if (shift != 0.0) continue;
    const std::vector<project::testing::Use> uses = project::testing::fcpxml_uses(input);
    ASSERT_EQ(uses.size(), 7u);
    project::testing::expect_same_uses(uses, project::testing::fcpxml_uses(w.own), 0.04, 1.0 / 48000.0);
    project::testing::expect_same_uses(uses, project::testing::xmeml_uses(w.xml), 0.04, 0.04);
  }
}

// A recorder's tracks routed one by one on an asset-clip, one of them switched off,
// each with its role: every source comes back on the clip in the copy, and as an item
// of its own in the XMEML export.
TEST(Fcpxml, EveryChannelSourceOfAnAssetClipIsKept) {
  const std::string resources = kFormat25 + asset("r2", "rec.wav", false, R"(start="0s" duration="600s" audioSources="1")");
  const std::string spine = R"(
<asset-clip ref="r2" offset="0s" start="10s" duration="20s" name="Recorder">
  <audio-channel-source srcCh="1" role="dialogue.boom"/>
  <audio-channel-source srcCh="2" role="dialogue.lav1"/>
  <audio-channel-source srcCh="3" role="dialogue.lav2" active="0"/>
  <audio-channel-source srcCh="4" role="dialogue.lav3"/>
</asset-clip>
)";
  const testkit::TempDir dir("fcpxml-channel-sources");
  const fs::path input = dir.write("Cut.fcpxml", doc(resources, spine));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  struct Source {
    std::string channel, role;
    bool on;
    bool operator==(const Source&) const = default;
  };
  const std::vector<Source> want = {{"1", "dialogue.boom", true},
                                    {"2", "dialogue.lav1", true},
                                    {"3", "dialogue.lav2", false},
                                    {"4", "dialogue.lav3", true}};
  const auto sources_of = [](const project::Project& q, double shift) {
    std::vector<Source> out;
    if (q.clips().size() != 1) return out;
    const ClipSpan& c = q.clips()[0];
    out.push_back({c.channel, c.role, c.enabled});
    for (const project::FurtherUse& u : c.further) {
      EXPECT_FALSE(u.picture);
      EXPECT_EQ(u.track, c.track);
      EXPECT_NEAR(u.span.start, shift, kEps);
      EXPECT_NEAR(u.span.source_start, 10.0, kEps);
      EXPECT_NEAR(u.span.duration, 20.0, kEps);
      out.push_back({u.channel, u.role, u.enabled});
    }
    return out;
  };
  EXPECT_EQ(sources_of(p, 0.0), want);

  const std::vector<project::ClipMove> moves = {{std::nullopt, 0, 3.0}};
  const Written w = write_every_copy(p, dir.path(), moves);
  expect_valid(w.own, "FCPXMLv1_10.dtd");
  const auto back = project::open(w.own);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(sources_of(**back, 3.0), want);
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(w.own.c_str()));
  EXPECT_EQ(d.select_nodes("//asset-clip/audio-channel-source").size(), 4u);
  EXPECT_EQ(d.select_nodes("//asset-clip").size(), 1u);

  std::vector<project::testing::Use> uses = project::testing::fcpxml_uses(input);
  ASSERT_EQ(uses.size(), 4u);
  for (project::testing::Use& u : uses) u.origin += 3.0;
  project::testing::expect_same_uses(uses, project::testing::fcpxml_uses(w.own), 0.04, 1.0 / 48000.0);
  project::testing::expect_same_uses(uses, project::testing::xmeml_uses(w.xml), 0.04, 0.04);
}

// Uses of one file stacked at one place, one of them switched off: each keeps its own
// sound and picture, on or off, in the copy and the exports.
TEST(Fcpxml, StackedUsesOfOneFileKeepTheirOwnOnAndOff) {
  const std::string resources = kFormat25 + asset("r2", "cam.mov");
  const std::string spine = R"(
<gap offset="0s" duration="20s">
  <asset-clip ref="r2" lane="1" offset="0s" duration="10s" name="take"/>
  <asset-clip ref="r2" lane="2" offset="0s" duration="10s" name="take" enabled="0"/>
</gap>
)";
  const testkit::TempDir dir("fcpxml-stacked");
  const fs::path input = dir.write("Cut.fcpxml", doc(resources, spine));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const Written w = write_every_copy(**opened, dir.path(), {});
  const std::vector<project::testing::Use> uses = project::testing::fcpxml_uses(input);
  ASSERT_EQ(uses.size(), 4u);
  project::testing::expect_same_uses(uses, project::testing::fcpxml_uses(w.own), 0.04, 0.04);
  project::testing::expect_same_uses(uses, project::testing::xmeml_uses(w.xml), 0.04, 0.04);
}

// The lanes stack the pictures: a close-up at lane 1 and an insert at lane 2 over the
// wide shot on the storyline, a picture-in-picture at lane 1 with a frame at lane -1
// inside it (below the picture it is connected to, above the storyline), the recorder
// below at lane -1. The own copy and the XMEML export stack every picture so; the
// Reaper export lists its tracks top first as the reader does, the top one covering
// the others in Reaper as the highest lane does here.
TEST(Fcpxml, CopiesAndExportsKeepThePicturesStacked) {
  const std::string resources = kFormat25 + asset("r2", "wide.mov") + asset("r3", "close.mov") +
                                asset("r4", "insert.mov") + asset("r5", "rec.wav", false) +
                                asset("r6", "pip.mov") + asset("r7", "frame.mov");
  const std::string spine = R"(
<asset-clip ref="r2" offset="0s" start="0s" duration="20s" name="wide">
  <asset-clip ref="r3" lane="1" offset="2s" start="0s" duration="10s" name="close"/>
  <asset-clip ref="r4" lane="2" offset="4s" start="0s" duration="4s" name="insert"/>
  <asset-clip ref="r5" lane="-1" offset="0s" start="0s" duration="20s" name="rec"/>
  <clip lane="1" offset="12s" duration="6s" name="pip">
    <asset-clip ref="r6" offset="0s" start="0s" duration="6s" name="pip"/>
    <asset-clip ref="r7" lane="-1" offset="0s" start="0s" duration="6s" srcEnable="video" name="frame"/>
  </clip>
</asset-clip>
)";
  const testkit::TempDir dir("fcpxml-stacking");
  const fs::path input = dir.write("Cut.fcpxml", doc(resources, spine));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  std::vector<std::string> tracks;
  for (const Track& t : p.tracks()) tracks.push_back(t.name);
  const std::vector<std::string> top_first = {"Lane 2", "Lane 1 / -1", "Lane 1", "Storyline", "Lane -1"};
  ASSERT_EQ(tracks, top_first);

  const std::vector<project::testing::Use> uses = project::testing::fcpxml_uses(input);
  ASSERT_EQ(pictures_in(uses).size(), 5u);
  const Written w = write_every_copy(p, dir.path(), {});
  project::testing::expect_same_uses(uses, project::testing::fcpxml_uses(w.own), 0.04, 0.04);
  project::testing::expect_same_uses(uses, project::testing::xmeml_uses(w.xml), 0.04, 0.04);

  // Bottom to top, by file: the wide shot, the frame, the close-up and the
  // picture-in-picture side by side as they were, the insert.
  using Stack = std::map<std::string, int>;
  const Stack want = {{"wide", 1}, {"frame", 2}, {"close", 3}, {"pip", 3}, {"insert", 4}};
  pugi::xml_document copy;
  ASSERT_TRUE(copy.load_file(w.own.c_str()));
  std::map<std::string, std::string> asset_names;
  for (const pugi::xpath_node n : copy.select_nodes("//asset")) {
    asset_names[n.node().attribute("id").value()] = n.node().attribute("name").value();
  }
  Stack lanes;
  for (const pugi::xpath_node n : copy.select_nodes("//asset-clip")) {
    const pugi::xml_node e = n.node();
    if (e.attribute("lane").as_int() > 0) lanes[asset_names[e.attribute("ref").value()]] = e.attribute("lane").as_int();
  }
  EXPECT_EQ(lanes, want);
  pugi::xml_document xml;
  ASSERT_TRUE(xml.load_file(w.xml.c_str()));
  std::map<std::string, std::string> file_names;
  for (const pugi::xpath_node n : xml.select_nodes("//file[name]")) {
    file_names[n.node().attribute("id").value()] = fs::path(n.node().child_value("name")).stem().native();
  }
  Stack video_tracks;
  int number = 0;
  for (const pugi::xpath_node t : xml.select_nodes("/xmeml/sequence/media/video/track")) {
    ++number;
    for (const pugi::xml_node item : t.node().children("clipitem")) {
      video_tracks[file_names[item.child("file").attribute("id").value()]] = number;
    }
  }
  EXPECT_EQ(video_tracks, want);

  const auto reaper = project::open(w.rpp);
  ASSERT_TRUE(reaper.has_value()) << reaper.error();
  std::vector<std::string> rpp_tracks;
  for (const Track& t : (*reaper)->tracks()) rpp_tracks.push_back(t.name);
  EXPECT_EQ(rpp_tracks, top_first);
}

// What the timeline shows: a clip's name as its editor gave it, also for the video and
// audio it holds; a clip connected to it, and an element in no named clip, keeps its
// own name, else its file's.
TEST(Fcpxml, CopiesKeepTheNamesTheEditorGave) {
  const std::string resources = kFormat25 + asset("r2", "IMG_0233.MOV") + asset("r3", "rec.wav", false);
  const std::string spine = R"(
<clip name="Opening shot" offset="0s" duration="10s">
  <video ref="r2" offset="0s" duration="10s">
    <audio ref="r2" lane="-1" offset="0s" duration="10s"/>
  </video>
  <asset-clip ref="r3" lane="-2" offset="0s" duration="10s" name="inner name"/>
</clip>
<asset-clip ref="r2" offset="10s" start="20s" duration="5s" name="Wide"/>
<clip offset="15s" duration="5s">
  <video ref="r2" offset="0s" start="40s" duration="5s"/>
</clip>
)";
  const testkit::TempDir dir("fcpxml-names");
  const fs::path input = dir.write("Cut.fcpxml", doc(resources, spine));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto names = [](const project::Project& q) {
    std::multiset<std::string> out;
    for (const ClipSpan& c : q.clips()) out.insert(c.name);
    return out;
  };
  const std::multiset<std::string> want = {"Opening shot", "inner name", "Wide", "IMG_0233.MOV"};
  EXPECT_EQ(names(**opened), want);
  const Written w = write_every_copy(**opened, dir.path(), {});
  for (const fs::path& copy : {w.own, w.xml, w.rpp}) {
    SCOPED_TRACE(copy.filename().native());
    const auto back = project::open(copy);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(names(**back), want);
  }
}

// Where the copy's timeline ends: past its last picture (a picture longer than its
// sound), its last further use and its last marker, so the editor keeps them all.
TEST(Fcpxml, TheCopysTimelineCoversEveryUseAndMarker) {
  const std::string resources = kFormat25 + asset("r2", "cam.mov") + picture_asset("r3", "broll.mov");
  const std::string spine = R"(
<gap offset="0s" duration="60s">
  <asset-clip ref="r2" lane="1" offset="0s" duration="20s" audioDuration="8s" name="long picture"/>
  <asset-clip ref="r3" lane="2" offset="18s" duration="4s" name="B-roll"/>
  <marker start="30s" value="after everything"/>
</gap>
)";
  const testkit::TempDir dir("fcpxml-length");
  const fs::path input = dir.write("Cut.fcpxml", doc(resources, spine));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const Written w = write_every_copy(**opened, dir.path(), {});
  EXPECT_GE(project::testing::fcpxml_length(w.own), 30.0);
  EXPECT_GE(project::testing::xmeml_length(w.xml), 30.0);
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(w.own.c_str()));
  EXPECT_EQ(project::fcpxml::attr_time(d.select_node("//gap").node(), "duration"), 30.0);
  for (const fs::path& copy : {w.own, w.xml}) {
    SCOPED_TRACE(copy.filename().native());
    const auto uses = copy == w.own ? project::testing::fcpxml_uses(copy) : project::testing::xmeml_uses(copy);
    const auto marks = copy == w.own ? project::testing::fcpxml_markers(copy) : project::testing::xmeml_markers(copy);
    EXPECT_EQ(marks.size(), 1u);
    project::testing::expect_length_covers(copy == w.own ? project::testing::fcpxml_length(copy)
                                                         : project::testing::xmeml_length(copy),
                                           uses, marks, 0.0);
  }
  // A timeline of markers on a gap alone keeps them in its own copy: the gap reaches them.
  const fs::path markers_only =
      dir.write("Markers.fcpxml", doc(kFormat25, R"(<gap offset="0s" duration="100s"><marker start="10s" value="one"/>
<marker start="90s" value="two"/></gap>)"));
  const auto only = project::open(markers_only);
  ASSERT_TRUE(only.has_value()) << only.error();
  const fs::path copy = dir.path() / "markers-copy.fcpxml";
  ASSERT_TRUE((*only)->write(copy, {}).has_value());
  project::testing::expect_same_markers(project::testing::fcpxml_markers(markers_only),
                                        project::testing::fcpxml_markers(copy), 0.04);
  EXPECT_GE(project::testing::fcpxml_length(copy), 90.0);
}

// A document holding several projects: the first is the copy's, and the write note
// names the others.
TEST(Fcpxml, OtherProjectsOfTheDocumentAreNamedInTheWriteNote) {
  const std::string resources = kFormat25 + asset("r2", "a.wav", false);
  std::string text = doc(resources, R"(<asset-clip ref="r2" offset="0s" duration="2s" name="in the first"/>)");
  const std::string others = R"(<project name="Trailer"><sequence format="r1"><spine/></sequence></project>
<project name="Teaser"><sequence format="r1"><spine/></sequence></project>
)";
  text.replace(text.find("</event>"), 0, others);
  const testkit::TempDir dir("fcpxml-projects");
  const fs::path input = dir.write("Cut.fcpxml", text);
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const std::string note = "2 other projects of the document are not in the copy: Trailer, Teaser";
  const Written w = write_every_copy(**opened, dir.path(), {});
  for (const auto* notes : {&w.own_notes, &w.xml_notes, &w.rpp_notes}) {
    EXPECT_NE(std::find(notes->begin(), notes->end(), note), notes->end()) << testing::PrintToString(*notes);
  }
}
