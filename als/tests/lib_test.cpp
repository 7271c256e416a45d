#include "als/lib.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// Clips in Session View slots are counted, never read as clips: only the Arrangement
// places a clip in time.
TEST(Lib, SessionViewClipsAreCountedNotRead) {
  using testkit::live_set::session_slot;
  ClipXml arranged;
  arranged.name = "arranged";
  ClipXml held;
  held.name = "in a slot";
  const std::string slots = session_slot(clip_xml(held)) + session_slot() + session_slot(clip_xml(held)) +
                            "<ClipSlot Id=\"3\"><ClipSlot><Value><MidiClip Id=\"0\" /></Value></ClipSlot></ClipSlot>";
  const als::LiveSet set =
      read(set_xml(track_xml("1", "Both", clip_xml(arranged), slots) + track_xml("2", "Plain", clip_xml(arranged))));
  ASSERT_EQ(set.tracks.size(), 2u);
  EXPECT_EQ(set.tracks[0].session_clips, 2u);
  ASSERT_EQ(set.tracks[0].clips.size(), 1u);
  EXPECT_EQ(set.tracks[0].clips[0].name, "arranged");
  EXPECT_EQ(set.tracks[1].session_clips, 0u);
}

TEST(Lib, TrackNameIsTheShownNameElseTheUsersName) {
  struct Case {
    const char* name_xml;
    const char* name;
  };
  const Case cases[] = {
      {"<Name><EffectiveName Value=\"1-Room\" /><UserName Value=\"\" /></Name>", "1-Room"},
      {"<Name><EffectiveName Value=\"Stage\" /><UserName Value=\"Stage L\" /></Name>", "Stage"},
      // Live 8 writes no shown name.
      {"<Name><UserName Value=\"Drums\" /><Annotation Value=\"\" /></Name>", "Drums"},
      {"<Name><UserName Value=\"\" /></Name>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_xml);
    std::string track = track_xml("1", "", clip_xml(ClipXml{}));
    const std::string plain = "<Name><EffectiveName Value=\"\" /></Name>";
    track.replace(track.find(plain), plain.size(), c.name_xml);
    EXPECT_EQ(read(set_xml(track)).tracks.at(0).name, c.name);
  }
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

// A set as Live 8 saves it: the master mixer under MasterChain, and the tempo only as
// automation events (the one at the earliest time is the set's own tempo).
std::string live8_xml(std::string_view events) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton MajorVersion=\"4\" Creator=\"Ableton Live 8.1.4\">\n";
  s.append("<LiveSet>\n<Tracks>\n").append(track_xml("1", "A", clip_xml(ClipXml{}))).append("</Tracks>\n");
  s.append("<MasterTrack><MasterChain><Mixer><Tempo><ArrangerAutomation><Events>\n").append(events);
  s.append("\n</Events></ArrangerAutomation><ModulationTarget Id=\"3\" /></Tempo></Mixer></MasterChain></MasterTrack>\n");
  s.append("</LiveSet>\n</Ableton>\n");
  return s;
}

TEST(Lib, Live8TempoIsItsEarliestTempoEvent) {
  const std::string own = "<FloatEvent Time=\"-63072000\" Value=\"95.3\" />";
  const std::string same = "<FloatEvent Time=\"0\" Value=\"95.3\" />";
  const std::string faster = "<FloatEvent Time=\"4\" Value=\"138.3\" />";
  struct Case {
    const char* what;
    std::string events;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      {"steady", own + "\n" + same, {}},
      {"the tempo alone", own, {}},
      {"automated: the later events go", own + "\n" + same + "\n" + faster, {same, faster}},
      {"the earliest need not come first", faster + "\n" + own, {faster}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const als::LiveSet set = read(live8_xml(c.events));
    EXPECT_EQ(set.tempo.value, 95.3);
    EXPECT_EQ(raw(set, set.tempo.range), "95.3");
    EXPECT_EQ(set.tracks.at(0).clips.size(), 1u);
    std::vector<std::string> removed;
    for (const als::ByteRange& r : set.removals) removed.push_back(raw(set, r));
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(set.warnings, c.removed.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{"tempo automation removed, using fixed 95.3 BPM"});
    // The event that holds the tempo stays in the copy.
    EXPECT_NE(set.synced_xml({}).find(own), std::string::npos);
  }
  // Nothing that holds a tempo: refused as before.
  EXPECT_EQ(error_of(live8_xml("")), "unexpected set structure: missing Manual@Value");
  EXPECT_EQ(error_of(live8_xml("<FloatEvent Time=\"-63072000\" Value=\"fast\" />")),
            "unexpected set structure: not a number: \"fast\"");
  EXPECT_EQ(error_of(live8_xml("<FloatEvent Time=\"-63072000\" Value=\"0\" />")),
            "unexpected set structure: not a usable tempo: \"0\"");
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

// A FileRef as Live 8 to 10 write it: no Path, the folders from the base to the sample
// as elements ("" for the parent folder), the file's Name apart, and the absolute
// folders as a search hint. Live 10 numbers the elements, earlier versions do not.
struct ListRef {
  std::vector<std::string> dirs;
  std::string name = "a.wav";
  std::vector<std::string> hint;
  std::string type = "1";
  std::string has_relative = "true";
  bool numbered = true;
};

std::string elements(const std::vector<std::string>& dirs, bool numbered) {
  std::string s;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    s += "<RelativePathElement " + (numbered ? "Id=\"" + std::to_string(i) + "\" " : std::string()) + "Dir=\"" +
         dirs[i] + "\" />";
  }
  return s;
}

std::string list_ref(const ListRef& r) {
  return "<FileRef><HasRelativePath Value=\"" + r.has_relative + "\" /><RelativePathType Value=\"" + r.type +
         "\" /><RelativePath>" + elements(r.dirs, r.numbered) + "</RelativePath><Name Value=\"" + r.name +
         "\" /><Type Value=\"2\" /><Data>00</Data><RefersToFolder Value=\"false\" /><SearchHint><PathHint>" +
         elements(r.hint, r.numbered) + "</PathHint><FileSize Value=\"1\" /></SearchHint></FileRef>";
}

// A clip whose FileRef is `file_ref`.
std::string clip_with(const std::string& file_ref, const std::string& name = "take") {
  ClipXml c;
  c.name = name;
  std::string xml = clip_xml(c);
  const std::size_t from = xml.find("<FileRef>");
  const std::size_t to = xml.find("</FileRef>") + std::string("</FileRef>").size();
  return xml.replace(from, to - from, file_ref);
}

// The folders of an absolute path, as a search hint lists them.
std::vector<std::string> folders_of(const fs::path& folder) {
  std::vector<std::string> out;
  for (const fs::path& part : folder.relative_path()) out.push_back(part.string());
  return out;
}

TEST(Lib, SamplePathsOfLive8To10AreBuiltFromTheirFolderLists) {
  const testkit::TempDir dir("als-list");
  dir.write("Sets/Samples/a.wav", "x");
  dir.write("Sets/sub/.keep", "");
  dir.write("Audio/a.wav", "x");
  dir.write("Elsewhere/b.wav", "x");
  dir.write("Project/Ableton Project Info/.keep", "");
  dir.write("Project/Samples/Recorded/a.wav", "x");
  const fs::path set_path = dir / "Sets/Song.als";
  struct Case {
    const char* what;
    fs::path set;
    ListRef ref;
    fs::path path;
    std::string relative;
  };
  ListRef live10{{"Samples"}, "a.wav", {}, "1", "true", true};
  ListRef live9 = live10;
  live9.numbered = false;
  ListRef up{{"", "Audio"}, "a.wav", {"nowhere"}, "1", "true", false};
  ListRef hinted{{"Samples"}, "b.wav", folders_of(dir / "Elsewhere"), "1", "true", true};
  ListRef nowhere{{"Samples"}, "gone.wav", folders_of(dir / "Elsewhere"), "1", "true", true};
  ListRef past_root{std::vector<std::string>(40, ""), "a.wav", {}, "1", "true", true};
  past_root.dirs.push_back("top");
  std::string past_root_text;
  for (int i = 0; i < 40; ++i) past_root_text += "../";
  past_root_text += "top/a.wav";
  ListRef in_project{{"Samples", "Recorded"}, "a.wav", {}, "3", "true", false};
  ListRef no_relative = hinted;
  no_relative.has_relative = "false";
  const Case cases[] = {
      {"Live 10: beside the set", set_path, live10, dir / "Sets/Samples/a.wav", "Samples/a.wav"},
      {"Live 9: beside the set", set_path, live9, dir / "Sets/Samples/a.wav", "Samples/a.wav"},
      {"an empty folder name is the parent", set_path, up, dir / "Audio/a.wav", "../Audio/a.wav"},
      {"a \".\" in the set's path is no folder", dir / "Sets/./Song.als", up, dir / "Audio/a.wav", "../Audio/a.wav"},
      {"a \"..\" ending the set's folder is one", dir / "Sets/sub/../Song.als", up,
       dir / "Sets/sub/../../Audio/a.wav", "../Audio/a.wav"},
      {"not beside the set: the search hint", set_path, hinted, dir / "Elsewhere/b.wav", "Samples/b.wav"},
      {"nowhere: the relative one", set_path, nowhere, dir / "Sets/Samples/gone.wav", "Samples/gone.wav"},
      {"never above the root", set_path, past_root, "/top/a.wav", past_root_text},
      // Type 3 is relative to the Live Project's root, here the set's parent.
      {"relative to the project", dir / "Project/Sets/Song.als", in_project, dir / "Project/Samples/Recorded/a.wav",
       "Samples/Recorded/a.wav"},
      {"no project: the set's folder", set_path, in_project, dir / "Sets/Samples/Recorded/a.wav",
       "Samples/Recorded/a.wav"},
      {"no relative path: the hint alone", set_path, no_relative, dir / "Elsewhere/b.wav", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const als::LiveSet set = read(set_xml(track_xml("1", "A", clip_with(list_ref(c.ref)))), c.set);
    const als::Clip& clip = set.tracks.at(0).clips.at(0);
    EXPECT_EQ(clip.path, c.path);
    EXPECT_FALSE(clip.absolute_path.has_value());
    EXPECT_EQ(clip.relative_path.value_or(""), c.relative);
  }
}

TEST(Lib, EveryClipOfAListedSetHasItsPath) {
  // Live 10 sets name every sample by folder list only; none may come out empty.
  const testkit::TempDir dir("als-many");
  std::string clips;
  for (int i = 0; i < 154; ++i) {
    const std::string name = fmt::format("s{}.wav", i);
    if (i % 2 == 0) dir.write(fs::path("Samples") / name, "x");
    clips += clip_with(list_ref({{"Samples"}, name, {"Users", "mark", "Samples"}, "1", "true", true}));
  }
  const als::LiveSet set = read(set_xml(track_xml("1", "A", clips)), dir / "Song.als");
  ASSERT_EQ(set.tracks.at(0).clips.size(), 154u);
  for (std::size_t i = 0; i < 154; ++i) {
    EXPECT_EQ(set.tracks[0].clips[i].path, dir / "Samples" / fmt::format("s{}.wav", i));
  }
  const std::vector<std::string> issues = set.sample_issues();
  EXPECT_EQ(issues.size(), 77u);  // the odd ones are missing, the others found in Samples
  EXPECT_EQ(issues.front(), "A / take: missing file " + (dir / "Samples/s1.wav").string());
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
    EXPECT_TRUE(set.error().not_a_set());
  }
  // A file that could not be read, or a set that lacks its tempo, is no damage.
  auto missing = als::LiveSet::open(dir / "none.als");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "io: No such file or directory");
  EXPECT_EQ(missing.error().kind(), als::Error::Io);
  EXPECT_FALSE(missing.error().not_a_set());
  std::string no_tempo = set_xml("");
  no_tempo.replace(no_tempo.find("<Tempo>"), 7, "<Tempi>");
  no_tempo.replace(no_tempo.find("</Tempo>"), 8, "</Tempi>");
  auto structure = als::LiveSet::open(dir.write("tempo.als", testkit::gzip(no_tempo)));
  ASSERT_FALSE(structure);
  EXPECT_FALSE(structure.error().not_a_set());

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
