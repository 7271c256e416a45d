#include "project/ableton.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "copy_checks.hpp"
#include "project/export.hpp"
#include "project/lib.hpp"
#include "testkit/corpus.hpp"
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

const char* const outside_note = "Saved outside the project folder: Live will find samples by absolute path only.";

std::unique_ptr<project::Project> open_set(const fs::path& path) {
  auto p = project::open(path);
  if (!p) ADD_FAILURE() << p.error();
  return p ? std::move(*p) : nullptr;
}

// 120 BPM. Track "Room" has no clips; "Cam" has an unwarped clip at beat 8 playing
// 2.5 s to 4.5 s of Samples/a.wav, and a warped one without markers.
std::string two_tracks() {
  ClipXml plain;
  plain.loop_start = "2.5";
  plain.start_relative = "0";
  ClipXml warped;
  warped.warped = "true";
  warped.name = "";
  warped.current_start = "16";
  warped.current_end = "20";
  return set_xml(track_xml("1", "Room", "") + track_xml("2", "Cam", clip_xml(plain) + clip_xml(warped)));
}

TEST(Ableton, TracksAndClipsInSeconds) {
  const testkit::TempDir dir("ableton");
  dir.write("Samples/a.wav", "x");
  const fs::path path = dir.write("Show.ALS", testkit::gzip(two_tracks()));
  const auto p = open_set(path);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path(), path);
  EXPECT_EQ(p->description(), "Ableton Live 11.3, 120 BPM");
  EXPECT_EQ(p->tracks(), (std::vector<project::Track>{{"Room", false}, {"Cam", false}}));
  ASSERT_EQ(p->clips().size(), 2u);
  const project::ClipSpan& a = p->clips()[0];
  EXPECT_EQ(a.name, "take");
  EXPECT_EQ(a.path, dir / "Samples/a.wav");
  EXPECT_EQ(a.track, 1u);
  EXPECT_EQ(a.start, 4.0);
  EXPECT_EQ(a.source_start, 2.5);
  EXPECT_EQ(a.duration, 2.0);
  const project::ClipSpan& b = p->clips()[1];
  EXPECT_EQ(b.name, "");  // no fall-back to the file name
  EXPECT_EQ(b.start, 8.0);
  EXPECT_EQ(b.source_start, 2.5);  // warped without markers: beats taken as seconds
  EXPECT_EQ(b.duration, 4.0);
  EXPECT_EQ(p->suggested_output(), dir / "Show-sync.als");
  EXPECT_EQ(p->media(0), project::MediaInfo{});
  EXPECT_FALSE(p->frame_rate().has_value());
  EXPECT_TRUE(p->issues().empty());
}

TEST(Ableton, DescriptionAndIssuesInOrder) {
  const testkit::TempDir dir("ableton-issues");
  std::string xml = set_xml(track_xml("1", "Mic", clip_xml(ClipXml{})), "92.5",
                            testkit::live_set::tempo_envelope("92.5", "100"));
  xml.replace(xml.find(" Creator=\"Ableton Live 11.3\""), std::string(" Creator=\"Ableton Live 11.3\"").size(), "");
  const auto p = open_set(dir.write("Song.als", testkit::gzip(xml)));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->description(), ", 92.5 BPM");
  EXPECT_EQ(p->issues(), (std::vector<std::string>{
                             "tempo automation removed, using fixed 92.5 BPM",
                             "Mic / take: missing file " + (dir / "Samples/a.wav").string(),
                         }));
  dir.write("Samples/a.wav", "x");
  EXPECT_EQ(p->issues().size(), 1u);  // the disk is asked again
}

TEST(Ableton, OpenErrorsCarryThePath) {
  const testkit::TempDir dir("ableton-open");
  std::string no_tempo = set_xml("");
  no_tempo.replace(no_tempo.find("<Tempo>"), 7, "<Tempi>");
  no_tempo.replace(no_tempo.find("</Tempo>"), 8, "</Tempi>");
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;
  };
  const std::string set = testkit::gzip(set_xml(""));
  const Case cases[] = {
      // Another file saved with the set's extension, or a set cut short, is said to be
      // no set; the library's own words follow.
      {"plain.als", set_xml(""), "not a Live Set, or a damaged one (io: not a gzip file)"},
      {"junk.als", "JUNK\n", "not a Live Set, or a damaged one (io: not a gzip file)"},
      {"cut.als", set.substr(0, set.size() / 2), "not a Live Set, or a damaged one (io: the gzip stream ends early)"},
      {"latin1.als", testkit::gzip("<Ableton><LiveSet>Caf\xe9</LiveSet></Ableton>"),
       "not a Live Set, or a damaged one (io: the set is not valid UTF-8 text)"},
      {"tempo.als", testkit::gzip(no_tempo), "unexpected set structure: missing Tempo"},
      {"nan.als", testkit::gzip(set_xml("", "NaN")), "unexpected set structure: not a usable tempo: \"NaN\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.write(c.name, c.bytes);
    const auto r = project::open(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), base::path_text(p) + ": " + c.reason);
  }
  // A set that cannot be opened at all is not said to be damaged.
  const auto gone = project::open(dir / "gone.als");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), base::path_text(dir / "gone.als") + ": io: No such file or directory");
}

// Session View clips are not synced: a set that has only such clips says that first,
// since it is why there is nothing to sync; one that has Arrangement clips as well
// says after its other issues that the others are left out.
TEST(Ableton, SessionViewClipsAreNamedAsLeftOut) {
  using testkit::live_set::session_slot;
  const testkit::TempDir dir("ableton-session");
  dir.write("Samples/a.wav", "x");
  const std::string slot = session_slot(clip_xml(ClipXml{}));
  struct Case {
    const char* name;
    std::string tracks;
    std::vector<std::string> issues;
  };
  ClipXml gone;
  gone.relative = "Samples/gone.wav";
  const Case cases[] = {
      {"only.als", track_xml("1", "Mics", "", slot + session_slot() + slot) + track_xml("2", "Room", "", slot),
       {"all 3 audio clips of the set are in Session View, and only clips in the Arrangement are synced: move them "
        "into the Arrangement in Live and save the set"}},
      {"one.als", track_xml("1", "Mics", "", slot),
       {"the set's one audio clip is in Session View, and only clips in the Arrangement are synced: move it into "
        "the Arrangement in Live and save the set"}},
      {"both.als", track_xml("1", "Mics", clip_xml(gone), slot + slot),
       {"Mics / take: missing file " + (dir / "Samples/gone.wav").string(),
        "2 audio clips in Session View are left out: only clips in the Arrangement are synced"}},
      {"arranged.als", track_xml("1", "Mics", clip_xml(ClipXml{}), session_slot()), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = project::open(dir.write(c.name, testkit::gzip(set_xml(c.tracks))));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)->issues(), c.issues);
  }
}

TEST(Ableton, ASetOpenedByARelativeNameGivesAbsoluteMediaPaths) {
  const testkit::TempDir dir("ableton-relative");
  dir.write("Samples/a.wav", "x");
  ClipXml up;
  up.relative = "../Samples/a.wav";
  dir.write("Show/Song.als", testkit::gzip(set_xml(track_xml("1", "A", clip_xml(up)))));
  const testkit::CurrentDir in(dir.path());
  const auto p = open_set("Show/Song.als");
  ASSERT_TRUE(p);
  const fs::path media = p->clips().at(0).path;
  // An export turns this path into a file URL; a relative one would name nothing.
  EXPECT_TRUE(media.is_absolute()) << media;
  EXPECT_TRUE(fs::equivalent(media, dir / "Samples/a.wav"));
  EXPECT_EQ(project::path_to_url(media).rfind("file:///", 0), 0u);
}

TEST(Ableton, ALive10SetFindsItsSamplesAndItsExportsNameThem) {
  // Live 10 names a sample by folder list only, with no Path.
  const testkit::TempDir dir("ableton-live10");
  const fs::path sample = dir.write("Show/Samples/Recorded/take 1.wav", "x");
  std::string clip = clip_xml(ClipXml{});
  const std::size_t from = clip.find("<FileRef>");
  clip.replace(from, clip.find("</FileRef>") + std::string("</FileRef>").size() - from,
               "<FileRef><HasRelativePath Value=\"true\" /><RelativePathType Value=\"1\" /><RelativePath>"
               "<RelativePathElement Id=\"1\" Dir=\"Samples\" /><RelativePathElement Id=\"2\" Dir=\"Recorded\" />"
               "</RelativePath><Name Value=\"take 1.wav\" /><Type Value=\"1\" /><SearchHint><PathHint>"
               "<RelativePathElement Id=\"0\" Dir=\"Users\" /></PathHint></SearchHint></FileRef>");
  dir.write("Show/Song.als", testkit::gzip(set_xml(track_xml("1", "Mic", clip))));
  std::unique_ptr<project::Project> p;
  {
    const testkit::CurrentDir in(dir.path());
    p = open_set("Show/Song.als");
  }
  ASSERT_TRUE(p);
  ASSERT_EQ(p->clips().size(), 1u);
  EXPECT_EQ(p->clips()[0].path, sample);
  EXPECT_TRUE(p->issues().empty()) << p->issues()[0];
  const auto written = project::export_::export_(project::Target::Fcpxml, *p, {}, {}, dir / "copy.fcpxml");
  ASSERT_TRUE(written) << written.error();
  EXPECT_NE(base::read_file(dir / "copy.fcpxml").value().find("src=\"" + project::path_to_url(sample) + "\""),
            std::string::npos);
}

std::string synced_text(const fs::path& p) { return testkit::gunzip(base::read_file(p).value()); }

TEST(Ableton, WriteHandsMovesToTheSetAndNotesAnotherFolder) {
  const testkit::TempDir dir("ableton-write");
  dir.write("Samples/a.wav", "x");
  const fs::path input = dir.write("Show.als", testkit::gzip(two_tracks()));
  const std::string before = base::read_file(input).value();
  const auto p = open_set(input);
  ASSERT_TRUE(p);
  const auto* set = dynamic_cast<const project::ableton::Ableton*>(p.get());
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->index(), (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {1, 1}}));

  // Clip 0 without a length keeps its 2 s; clip 1 is cut to 1 s.
  const std::vector<project::ClipMove> moves = {{std::nullopt, 0, 1.5}, {1.0, 1, 10.0}};
  const fs::path beside = dir / "Show-sync.als";
  const auto written = p->write(beside, moves);
  ASSERT_TRUE(written) << written.error();
  // The warped clip without markers took its beats as seconds of its sample.
  const std::vector<std::string> unwarped = {
      "1 warped or looped clip is unwarped and unlooped in the copy, playing its sample once at its own speed.",
      "It was warped to play faster or slower and now has the length of the sample it plays.",
  };
  EXPECT_EQ(*written, unwarped);
  const std::string text = synced_text(beside);
  EXPECT_EQ(text, set->set().synced_xml(std::vector<als::Placement>{{std::nullopt, 1, 0, 1.5}, {1.0, 1, 1, 10.0}}));
  EXPECT_NE(text.find("<AudioClip Id=\"0\" Time=\"3\">\n  <CurrentStart Value=\"3\" />\n  <CurrentEnd Value=\"7\" />"),
            std::string::npos);
  EXPECT_NE(text.find("<AudioClip Id=\"0\" Time=\"20\">\n  <CurrentStart Value=\"20\" />\n  <CurrentEnd Value=\"22\" />"),
            std::string::npos);

  fs::create_directories(dir / "Exports");
  const auto elsewhere = p->write(dir / "Exports" / "Show-sync.als", moves);
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(*elsewhere, (std::vector<std::string>{outside_note, unwarped[0], unwarped[1]}));

  // Over the set itself: the library's refusal alone, and the set untouched.
  const auto refused = p->write(input, moves);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unexpected set structure: refusing to overwrite the original set");
  EXPECT_EQ(base::read_file(input).value(), before);
  const auto failed = p->write(dir / "none" / "x.als", moves);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("io: ")) << failed.error();
}

TEST(Ableton, ABareNameAlwaysGetsTheNoteAndLoopNotesFollowIt) {
  const testkit::TempDir dir("ableton-bare");
  ClipXml loop = testkit::live_set::looped("1", "8", "12");
  loop.name = "beat";
  dir.write("Song.als", testkit::gzip(set_xml(track_xml("1", "Drums", clip_xml(loop)))));
  const testkit::CurrentDir in(dir.path());
  const auto p = open_set("Song.als");
  ASSERT_TRUE(p);
  const std::vector<project::ClipMove> moves = {{std::nullopt, 0, 1.0}};
  const auto written = p->write("Song-sync.als", moves);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, (std::vector<std::string>{
                          outside_note,
                          "Drums / beat: a looped clip that repeats keeps its loop; only its position was changed",
                      }));
  // The loop plays 4 times over; it is only moved, to beat 2.
  const std::string text = synced_text(dir / "Song-sync.als");
  EXPECT_NE(text.find("<CurrentStart Value=\"2\" />\n  <CurrentEnd Value=\"6\" />"), std::string::npos);
  EXPECT_NE(text.find("<LoopOn Value=\"true\" />"), std::string::npos);
}

// A clip deactivated in Live plays nothing there: it is read switched off, every
// export writes it switched off, and the set's own copy keeps its Disabled value as
// the set has it. A clip that is active, or that names no value, plays.
TEST(Ableton, ADeactivatedClipStaysOffInTheCopyAndEveryExport) {
  const testkit::TempDir dir("ableton-disabled");
  dir.write("Samples/a.wav", "x");
  ClipXml off;
  off.name = "off";
  off.disabled = "true";
  ClipXml on = off;
  on.name = "on";
  on.disabled = "false";
  on.time = on.current_start = "16";
  on.current_end = "20";
  ClipXml unsaid;
  unsaid.name = "unsaid";
  unsaid.time = unsaid.current_start = "24";
  unsaid.current_end = "28";
  const fs::path input =
      dir.write("Show.als", testkit::gzip(set_xml(track_xml("1", "Mic", clip_xml(off) + clip_xml(on) + clip_xml(unsaid)))));
  const auto p = open_set(input);
  ASSERT_TRUE(p);
  const auto states = [](const project::Project& q) {
    std::vector<std::pair<std::string, bool>> out;
    for (const project::ClipSpan& c : q.clips()) out.emplace_back(c.name, c.enabled);
    return out;
  };
  const std::vector<std::pair<std::string, bool>> expected = {{"off", false}, {"on", true}, {"unsaid", true}};
  EXPECT_EQ(states(*p), expected);

  const project::MediaFn media = [&](std::size_t i) { return p->media(i); };
  const std::vector<project::ClipMove> moves = {{std::nullopt, 0, 1.0}};
  for (const project::Target target : {project::Target(project::Target::Same), project::Target(project::Target::Fcpxml),
                                       project::Target(project::Target::Xmeml), project::Target(project::Target::Reaper)}) {
    const fs::path out = dir / ("copy-" + std::to_string(static_cast<int>(target)) + "." + target.extension(*p));
    SCOPED_TRACE(out.filename().string());
    const auto written = project::export_::export_(target, *p, moves, media, out);
    ASSERT_TRUE(written) << written.error();
    const auto back = open_set(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(states(*back), expected);
  }
  const std::string copy = synced_text(dir / "copy-0.als");
  EXPECT_NE(copy.find("<Disabled Value=\"true\" />"), std::string::npos);
  EXPECT_NE(copy.find("<Disabled Value=\"false\" />"), std::string::npos);
  // Switched off as a muted item is, one MUTE line for the one clip that is off.
  const std::string rpp = base::read_file(dir / "copy-3.rpp").value();
  EXPECT_EQ(rpp.find("MUTE 1 0"), rpp.rfind("MUTE 1 0"));
}

// The arrangement's locators are markers of every export, at their beats in seconds.
TEST(Ableton, LocatorsAreMarkersOfTheExports) {
  std::string xml = two_tracks();
  const std::string locators = R"(<Locators><Locators>
<Locator Id="1"><LomId Value="0" /><Time Value="8" /><Name Value="Verse" /><Annotation Value="first" /><IsSongStart Value="false" /></Locator>
<Locator Id="2"><Time Value="64" /><Name Value="Chorus" /><Annotation Value="" /></Locator>
<Locator Id="3"><Time Value="nope" /><Name Value="Unreadable" /></Locator>
</Locators></Locators>
)";
  xml.insert(xml.find("</LiveSet>"), locators);
  const testkit::TempDir dir("ableton-locators");
  const auto p = open_set(dir.write("Show.als", testkit::gzip(xml)));
  ASSERT_TRUE(p);
  const std::vector<project::Marker> want = {{"Verse", "first", 4.0, 0.0}, {"Chorus", "", 32.0, 0.0}};
  EXPECT_EQ(p->sequence().markers, want);
  const auto held = project::testing::expect_exports_keep_markers(
      *p, dir.path(), "show", {{"Verse", 4.0}, {"Chorus", 32.0}}, 0.0, 0);
  const project::testing::MarkersWritten both{2, 0};
  EXPECT_EQ(held, (std::vector<project::testing::MarkersWritten>{both, both, both}));
}

// Real sets from the shared corpus, where it is there: the no-move copy keeps every
// use, and a set that names its samples by drive paths reports them missing as
// written, never with a slash before the drive. Live finds samples relative to the
// set's own folder, so each set is copied to a folder of its own and its copy
// written beside it there.
TEST(Ableton, CorpusSetsCopyEveryUse) {
  const auto found = testkit::corpus_dir("als");
  if (!found) GTEST_SKIP() << testkit::corpus_absent("als");
  const testkit::TempDir copies("ableton-corpus");
  std::size_t opened_sets = 0;
  for (const auto& entry : fs::directory_iterator(*found)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const fs::path set = copies.write("sets/" + name, base::read_file(entry.path()).value());
    const auto opened = project::open(set);
    if (!opened) continue;  // the corpus holds broken files on purpose
    ++opened_sets;
    project::testing::expect_own_copy_keeps_every_use(**opened, (*opened)->suggested_output());
    // Every locator of the set (counted in its text apart from the reader) is a marker
    // of the exports.
    const std::string text = testkit::gunzip(base::read_file(entry.path()).value());
    std::size_t locators = 0;
    for (const std::string_view tag : {"<Locator>", "<Locator "}) {
      for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) ++locators;
    }
    for (const auto& w : project::testing::expect_exports_keep_markers(
             **opened, copies.path(), set.stem().string(), project::testing::markers_of(**opened), 0.0, 0)) {
      EXPECT_EQ(w.held, locators);
    }
    if (name == "11.0.12.als") {
      const auto issues = (*opened)->issues();
      ASSERT_FALSE(issues.empty());
      for (const std::string& issue : issues) EXPECT_NE(issue.find("missing file D:/"), std::string::npos) << issue;
    }
  }
  EXPECT_GT(opened_sets, 0u);
}

}  // namespace
