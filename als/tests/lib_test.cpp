#include "als/lib.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "set_text.hpp"
#include "testkit/current_dir.hpp"
#include "testkit/gzip.hpp"
#include "testkit/live_set.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::live_set::ClipXml;
using testkit::live_set::clip_xml;
using testkit::live_set::set_xml;
using testkit::live_set::track_xml;
using als_test::read;

std::string raw(const als::LiveSet& set, als::ByteRange r) { return set.xml.substr(r.first, r.second - r.first); }

std::string error_of(const std::string& xml) {
  auto set = als::LiveSet::from_xml("/m/Song.als", xml);
  return set ? std::string("(opened)") : set.error().text();
}

TEST(Lib, ReadsTracksClipsTempoAndMarkers) {
  ClipXml warped;
  warped.warped = "true";
  warped.loop_on = "true";
  warped.hidden = false;
  warped.name = "Kick &amp; Snare";
  warped.markers = "<WarpMarker Id=\"1\" SecTime=\"0\" BeatTime=\"0\" /><WarpMarker Id=\"2\" SecTime=\"1.5\" BeatTime=\"3\" />";
  const std::string xml =
      set_xml(track_xml("12", "Empty", "") + "<MidiTrack Id=\"3\" />\n" +
                  track_xml("14", "Drums", clip_xml(ClipXml{}) + clip_xml(warped)),
              "92.5");
  const als::LiveSet set = read(xml);
  EXPECT_EQ(set.creator, "Ableton Live 11.3");
  EXPECT_EQ(set.dir, fs::path("/m"));
  EXPECT_EQ(set.xml, xml);
  EXPECT_EQ(set.tempo.value, 92.5);
  EXPECT_EQ(raw(set, set.tempo.range), "92.5");
  ASSERT_EQ(set.tracks.size(), 2u);
  EXPECT_EQ(set.tracks[0].id, "12");
  EXPECT_EQ(set.tracks[0].name, "Empty");
  EXPECT_TRUE(set.tracks[0].clips.empty());
  ASSERT_EQ(set.tracks[1].clips.size(), 2u);

  const als::Clip& a = set.tracks[1].clips[0];
  EXPECT_EQ(a.name, "take");
  EXPECT_EQ(a.time.value, 8.0);
  EXPECT_EQ(a.current_end.value, 12.0);
  EXPECT_EQ(a.loop_start.value, 2.0);
  EXPECT_EQ(a.start_relative.value, 0.5);
  EXPECT_FALSE(a.loop_on.value);
  EXPECT_FALSE(a.is_warped.value);
  ASSERT_TRUE(a.hidden_loop_end.has_value());
  EXPECT_EQ(a.hidden_loop_end->value, 20.0);
  EXPECT_EQ(a.relative_path, "Samples/a.wav");
  EXPECT_FALSE(a.absolute_path.has_value());  // an empty Path counts as none

  const als::Clip& b = set.tracks[1].clips[1];
  EXPECT_EQ(b.name, "Kick & Snare");
  EXPECT_TRUE(b.loop_on.value);
  EXPECT_TRUE(b.is_warped.value);
  EXPECT_FALSE(b.hidden_loop_start.has_value());
  ASSERT_EQ(b.warp_markers.size(), 2u);
  EXPECT_EQ(b.warp_markers[1].sec_time, 1.5);
  EXPECT_EQ(b.warp_markers[1].beat_time, 3.0);

  // Every recorded range holds exactly the raw text the value was read from.
  for (const als::Clip& c : set.tracks[1].clips) {
    EXPECT_EQ(raw(set, c.time.range), "8");
    EXPECT_EQ(raw(set, c.current_start.range), "8");
    EXPECT_EQ(raw(set, c.current_end.range), "12");
    EXPECT_EQ(raw(set, c.loop_start.range), "2");
    EXPECT_EQ(raw(set, c.loop_end.range), "10");
    EXPECT_EQ(raw(set, c.start_relative.range), "0.5");
    EXPECT_EQ(raw(set, c.loop_on.range), c.loop_on.value ? "true" : "false");
    EXPECT_EQ(raw(set, c.is_warped.range), c.is_warped.value ? "true" : "false");
  }
  EXPECT_EQ(raw(set, a.hidden_loop_start->range), "0");
}

TEST(Lib, StructureErrorsNameWhatIsMissing) {
  const auto with_clip = [](ClipXml c) { return set_xml(track_xml("1", "A", clip_xml(c))); };
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string plain = with_clip(ClipXml{});
  struct Case {
    std::string xml;
    std::string error;
  };
  ClipXml bad_loop;
  bad_loop.loop_start = "2 ";
  ClipXml bad_marker;
  bad_marker.markers = "<WarpMarker SecTime=\"a\\b\" BeatTime=\"0\" />";
  const Case cases[] = {
      {"<Ableton Creator=\"x\"><Other /></Ableton>", "unexpected set structure: missing LiveSet"},
      {replaced(replaced(set_xml(""), "<MainTrack>", "<Main>"), "</MainTrack>", "</Main>"),
       "unexpected set structure: missing MainTrack"},
      {replaced(replaced(set_xml(""), "<Tempo>", "<Tempi>"), "</Tempo>", "</Tempi>"),
       "unexpected set structure: missing Tempo"},
      {replaced(set_xml(""), "Manual Value", "Manual Val"), "unexpected set structure: missing Manual@Value"},
      {set_xml("", "fast"), "unexpected set structure: not a number: \"fast\""},
      {replaced(plain, " Time=\"8\"", ""), "unexpected set structure: missing AudioClip@Time"},
      {replaced(plain, " Time=\"8\"", " Time=\"8s\""), "unexpected set structure: not a number: \"8s\""},
      {replaced(replaced(plain, "<Loop>", "<Lope>"), "</Loop>", "</Lope>"), "unexpected set structure: missing Loop"},
      {replaced(replaced(plain, "<FileRef>", "<File>"), "</FileRef>", "</File>"),
       "unexpected set structure: missing SampleRef/FileRef"},
      {replaced(plain, "<CurrentStart Value=\"8\" />", ""), "unexpected set structure: missing CurrentStart@Value"},
      {replaced(plain, "<CurrentEnd Value=\"12\" />", "<CurrentEnd />"),
       "unexpected set structure: missing CurrentEnd@Value"},
      {with_clip(bad_loop), "unexpected set structure: not a number: \"2 \""},
      {replaced(plain, "<LoopOn Value=\"false\" />", ""), "unexpected set structure: missing LoopOn@Value"},
      {replaced(plain, "<IsWarped Value=\"false\" />", ""), "unexpected set structure: missing IsWarped@Value"},
      {with_clip(bad_marker), "unexpected set structure: not a number: \"a\\\\b\""},
      {replaced(plain, "<LoopEnd Value=\"10\"", "<LoopEnd Value=\"1&#10;0\""),
       "unexpected set structure: not a number: \"1\\n0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    EXPECT_EQ(error_of(c.xml), c.error);
  }
  // The XML reader's own text, with where it stopped.
  const std::string mismatched = replaced(plain, "<Mixer>", "<Mixer2>");
  EXPECT_EQ(error_of(mismatched),
            "xml: Start-end tags mismatch at byte " + std::to_string(mismatched.find("</Mixer>") + 2));
}

TEST(Lib, ATempoThatIsNotAFiniteNumberAboveZeroIsRefused) {
  // Each would make clip times NaN or infinite, and those would be written into the copy.
  for (const char* tempo : {"0", "-0", "-120", "nan", "inf", "-Infinity"}) {
    SCOPED_TRACE(tempo);
    EXPECT_EQ(error_of(set_xml("", tempo)),
              std::string("unexpected set structure: not a usable tempo: \"") + tempo + "\"");
  }
  EXPECT_EQ(read(set_xml("", "1e-3")).tempo.value, 0.001);
}

TEST(Lib, OptionalPartsAndFallbacks) {
  // The master track of sets before Live 12 holds the tempo.
  EXPECT_EQ(read(set_xml("", "133", "", "MasterTrack")).tempo.value, 133.0);

  std::string no_tracks = set_xml("");
  no_tracks.erase(no_tracks.find("<Tracks>"), std::string("<Tracks>\n</Tracks>\n").size());
  EXPECT_TRUE(read(no_tracks).tracks.empty());
  EXPECT_TRUE(read(set_xml("<MidiTrack Id=\"1\" /><ReturnTrack Id=\"2\" />")).tracks.empty());

  // No names, a marker without SecTime, "True" that is not "true", a hidden loop value
  // that is no number, and a Time written with a character reference.
  ClipXml c;
  c.time = "&#56;";
  c.loop_on = "True";
  c.markers = "<WarpMarker BeatTime=\"4\" />";
  std::string clip = clip_xml(c);
  clip.replace(clip.find("<Name Value=\"take\" />"), std::string("<Name Value=\"take\" />").size(), "");
  clip.replace(clip.find("HiddenLoopStart Value=\"0\""), std::string("HiddenLoopStart Value=\"0\"").size(),
               "HiddenLoopStart Value=\"zero\"");
  std::string track = track_xml("", "", clip);
  track.replace(track.find("<Name><EffectiveName Value=\"\" /></Name>"),
                std::string("<Name><EffectiveName Value=\"\" /></Name>").size(), "");
  const als::LiveSet set = read(set_xml(track));
  ASSERT_EQ(set.tracks.size(), 1u);
  EXPECT_EQ(set.tracks[0].id, "");
  EXPECT_EQ(set.tracks[0].name, "");
  const als::Clip& got = set.tracks[0].clips.at(0);
  EXPECT_EQ(got.name, "");
  EXPECT_FALSE(got.loop_on.value);
  EXPECT_FALSE(got.hidden_loop_start.has_value());
  EXPECT_TRUE(got.hidden_loop_end.has_value());
  ASSERT_EQ(got.warp_markers.size(), 1u);
  EXPECT_EQ(got.warp_markers[0].sec_time, 0.0);
  EXPECT_EQ(got.warp_markers[0].beat_time, 4.0);
  EXPECT_EQ(got.time.value, 8.0);
  EXPECT_EQ(raw(set, got.time.range), "&#56;");
}

TEST(Lib, OnlyAVaryingTempoAutomationIsRemoved) {
  struct Case {
    const char* a;
    const char* b;
    bool removed;
  };
  // Compared as text: 120 and 120.0 are a change, as Live would see two events.
  const Case cases[] = {{"120", "120", false}, {"120", "120.0", true}, {"120", "90", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const std::string envelope = testkit::live_set::tempo_envelope(c.a, c.b);
    const std::string other = "<AutomationEnvelope Id=\"9\"><EnvelopeTarget><PointeeId Value=\"80\" /></EnvelopeTarget>"
                              "<Automation><Events><FloatEvent Value=\"1\" /><FloatEvent Value=\"2\" /></Events>"
                              "</Automation></AutomationEnvelope>";
    const als::LiveSet set = read(set_xml("", "120.5", other + "\n" + envelope));
    if (!c.removed) {
      EXPECT_TRUE(set.removals.empty());
      EXPECT_TRUE(set.warnings.empty());
      continue;
    }
    ASSERT_EQ(set.removals.size(), 1u);
    EXPECT_EQ(raw(set, set.removals[0]), envelope);
    EXPECT_EQ(set.warnings, std::vector<std::string>{"tempo automation removed, using fixed 120.5 BPM"});
  }
}

TEST(Lib, SamplePathsResolveBesideTheSetAndAreAbsolute) {
  const testkit::TempDir dir("als-lib");
  dir.write("Samples/a.wav", "x");
  struct Case {
    std::string relative;
    std::string absolute;
    fs::path expected;
  };
  const Case cases[] = {
      {"Samples/a.wav", "/elsewhere/a.wav", dir / "Samples/a.wav"},  // exists beside the set
      {"Samples/gone.wav", "/elsewhere/a.wav", "/elsewhere/a.wav"},  // the Path, existing or not
      {"Samples/gone.wav", "", dir / "Samples/gone.wav"},
      {"", "/elsewhere/a.wav", "/elsewhere/a.wav"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative + " | " + c.absolute);
    ClipXml x;
    x.relative = c.relative;
    x.absolute = c.absolute;
    const als::LiveSet set = read(set_xml(track_xml("1", "A", clip_xml(x))), dir / "Song.als");
    EXPECT_EQ(set.tracks.at(0).clips.at(0).path, c.expected);
  }

  // Opened by a bare name: the sample path must not depend on the working directory.
  const testkit::CurrentDir in(dir.path());
  dir.write("Song.als", testkit::gzip(set_xml(track_xml("1", "A", clip_xml(ClipXml{})))));
  auto set = als::LiveSet::open("Song.als");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->dir, fs::path());
  const fs::path p = set->tracks.at(0).clips.at(0).path;
  EXPECT_TRUE(p.is_absolute()) << p;
  EXPECT_TRUE(fs::equivalent(p, dir / "Samples/a.wav"));
  EXPECT_TRUE(set->sample_issues().empty());
}

TEST(Lib, OpenRefusesWhatIsNotAGzipSetOfUtf8Text) {
  const testkit::TempDir dir("als-open");
  const std::string good = testkit::gzip(set_xml(""));
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"plain.als", set_xml(""), "io: not a gzip file"},
      {"empty.als", "", "io: not a gzip file"},
      {"one.als", "\x1f", "io: not a gzip file"},
      {"cut.als", good.substr(0, good.size() / 2), "io: the gzip stream ends early"},
      {"latin1.als", testkit::gzip(set_xml(track_xml("1", "Caf\xe9", ""))), "io: the set is not valid UTF-8 text"},
      {"doctype.als", testkit::gzip("<!DOCTYPE Ableton [<!ENTITY a \"b\">]>" + set_xml("")),
       "xml: document type declarations are not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = als::LiveSet::open(dir.write(c.name, c.bytes));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), c.error);
  }
  auto missing = als::LiveSet::open(dir / "none.als");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "io: No such file or directory");
  EXPECT_EQ(missing.error().kind(), als::Error::Io);

  auto opened = als::LiveSet::open(dir.write("good.als", good));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->xml, set_xml(""));
  EXPECT_EQ(opened->path, dir / "good.als");
}

TEST(Lib, SourceRangeInSeconds) {
  struct Case {
    const char* what;
    bool warped;
    double loop_start, start_relative, current_start, current_end;
    std::vector<als::WarpMarker> markers;
    double s0, s1;
  };
  const Case cases[] = {
      {"unwarped: loop values are seconds", false, 2.0, 0.5, 8, 12, {}, 2.5, 4.5},
      {"warped, no markers: beats taken as seconds", true, 4, 1, 0, 2, {}, 5, 7},
      {"warped, one marker: one beat counts one second", true, 6, 0, 0, 2, {{10, 4}}, 12, 14},
      {"warped, two markers: both ends extrapolate", true, 4, 0, 0, 2, {{0, 0}, {1, 2}}, 2.0, 3.0},
      // On beat 4 exactly: the later segment (4 to 8, slope 0.25 s per beat) holds it.
      {"warped, start on a marker", true, 4, 0, 0, 4, {{0, 0}, {4, 4}, {5, 8}}, 4, 5},
      {"warped, before the second marker", true, 1, 0, 0, 1, {{0, 0}, {4, 4}, {5, 8}}, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    als::Clip clip;
    clip.is_warped.value = c.warped;
    clip.loop_start.value = c.loop_start;
    clip.start_relative.value = c.start_relative;
    clip.current_start.value = c.current_start;
    clip.current_end.value = c.current_end;
    clip.warp_markers = c.markers;
    const auto [s0, s1] = clip.source_range_secs(120.0);
    EXPECT_EQ(s0, c.s0);
    EXPECT_EQ(s1, c.s1);
  }
}

TEST(Lib, SampleIssuesMarkMissingFilesAndFilesOutsideSamples) {
  const testkit::TempDir dir("als-issues");
  dir.write("Samples/in.wav", "x");
  dir.write("Samples2/next.wav", "x");
  dir.write("Other/out.wav", "x");
  const auto clip = [](std::string name, std::string rel) {
    ClipXml c;
    c.name = std::move(name);
    c.relative = std::move(rel);
    return clip_xml(c);
  };
  const std::string tracks =
      track_xml("1", "Cam", clip("in", "Samples/in.wav") + clip("next", "Samples2/next.wav")) +
      track_xml("2", "Mic", clip("out", "Other/out.wav") + clip("gone", "Samples/gone.wav") + clip("none", ""));
  const als::LiveSet set = read(set_xml(tracks), dir / "Song.als");
  const std::string d = dir.path().string();
  EXPECT_EQ(set.sample_issues(),
            (std::vector<std::string>{
                "Cam / next: " + d + "/Samples2/next.wav is outside Samples/ (use File > Collect All and Save in Live)",
                "Mic / out: " + d + "/Other/out.wav is outside Samples/ (use File > Collect All and Save in Live)",
                "Mic / gone: missing file " + d + "/Samples/gone.wav",
                "Mic / none: missing file ",
            }));
  // Computed at each call: collecting the sample clears its issue.
  dir.write("Samples/gone.wav", "x");
  EXPECT_EQ(set.sample_issues().size(), 3u);
}

TEST(Lib, SyncPathIsBesideTheSetAlwaysLowerCaseAls) {
  const auto sync = [](fs::path p) {
    als::LiveSet s;
    s.path = p;
    s.dir = p.parent_path();
    return s.sync_path();
  };
  EXPECT_EQ(sync("/m/Song.als"), fs::path("/m/Song-sync.als"));
  EXPECT_EQ(sync("/m/Song.v2.ALS"), fs::path("/m/Song.v2-sync.als"));
  EXPECT_EQ(sync("Song.als"), fs::path("Song-sync.als"));
}

}  // namespace
