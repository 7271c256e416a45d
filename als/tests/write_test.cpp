#include "als/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "base/file.hpp"
#include "set_text.hpp"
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
using als_test::writable;
using als_test::replaced;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::string text_of(const std::map<std::size_t, std::string>& edits, const als::Field<double>& f) {
  const auto it = edits.find(f.range.first);
  return it == edits.end() ? "(absent)" : it->second;
}

TEST(Write, FmtWritesShortestPositionalText) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {{0.0, "0"}, {-0.0, "0"}, {120.0, "120"}, {0.1, "0.1"}, {1e-7, "0.0000001"}, {-2.5, "-2.5"},
                        {1e21, "1000000000000000000000"}, {nan, "NaN"}, {inf, "inf"}, {-inf, "-inf"}};
  for (const Case& c : cases) EXPECT_EQ(als::write::fmt(c.x), c.text);
}

TEST(Write, SpliceAppliesEditsByStartAndSkipsOverlaps) {
  const std::string text = "0123456789";
  // Out of order; the edit at 2 overlaps the one at 1 and is skipped; equal starts keep
  // their list order (the empty range at 8 is inserted before the one after it).
  const std::vector<als::write::Edit> edits = {
      {{6, 7}, "six"}, {{1, 4}, "A"}, {{2, 3}, "skipped"}, {{8, 8}, "+"}, {{8, 9}, "8"}, {{9, 10}, ""}};
  EXPECT_EQ(als::write::splice(text, edits), "0A45six7+8");
  EXPECT_EQ(als::write::splice(text, {}), text);
}

TEST(Write, PlacedClipsBecomeOneUnwarpedPass) {
  // 120 BPM. Clip 0: unwarped, loop values seconds: plays 2.5 s to 4.5 s of its sample.
  // Clip 1: no hidden loop values, plays 1 s to 10 s. Clip 2: warped, looped once.
  ClipXml plain;
  ClipXml bare;
  bare.hidden = false;
  bare.loop_start = "1";
  bare.start_relative = "0";
  bare.current_start = "0";
  bare.current_end = "18";
  ClipXml warped;
  warped.warped = "true";
  warped.loop_on = "true";
  warped.loop_start = "4";
  warped.loop_end = "8";
  warped.start_relative = "0";
  warped.current_start = "16";
  warped.current_end = "20";
  warped.markers = "<WarpMarker SecTime=\"0\" BeatTime=\"0\" /><WarpMarker SecTime=\"1\" BeatTime=\"2\" />";
  const als::LiveSet set = read(set_xml(track_xml("1", "A", clip_xml(plain) + clip_xml(bare) + clip_xml(warped))));

  struct Case {
    const char* what;
    std::size_t clip;
    double start;
    std::optional<double> length;
    std::vector<std::string> texts;  // Time, CurrentStart, CurrentEnd, LoopStart, LoopEnd, StartRelative
  };
  const Case cases[] = {
      {"1.5 s at 120 BPM is beat 3", 0, 1.5, std::nullopt, {"3", "3", "7", "2.5", "4.5", "0"}},
      {"minus zero writes 0", 0, -0.0, std::nullopt, {"0", "0", "4", "2.5", "4.5", "0"}},
      {"a length only shortens", 1, 0.0, 2.0, {"0", "0", "4", "1", "3", "0"}},
      {"a longer length keeps the end", 1, 0.0, 60.0, {"0", "0", "18", "1", "10", "0"}},
      {"an infinite length keeps the end", 1, 0.0, inf, {"0", "0", "18", "1", "10", "0"}},
      {"a NaN length keeps the end", 1, 0.0, nan, {"0", "0", "18", "1", "10", "0"}},
      // Beats 4..8 through the markers (0.5 s per beat) are 2 s to 4 s of the sample.
      {"a warped clip is mapped to seconds", 2, 10.0, std::nullopt, {"20", "20", "24", "2", "4", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<als::Placement> placements = {{c.length, 0, c.clip, c.start}};
    const als::Synced synced = set.synced(placements);
    // Clip 2 is unwarped whether placed or not; its warping kept the sample's speed.
    EXPECT_EQ(synced.notes, std::vector<std::string>{"1 warped or looped clip is unwarped and unlooped in the "
                                                     "copy, playing its sample once at its own speed."});
    const auto edits = replaced(set.xml, synced.xml, writable(set));
    const als::Clip& clip = set.tracks[0].clips[c.clip];
    const std::vector<std::string> got = {text_of(edits, clip.time),       text_of(edits, clip.current_start),
                                          text_of(edits, clip.current_end), text_of(edits, clip.loop_start),
                                          text_of(edits, clip.loop_end),   text_of(edits, clip.start_relative)};
    EXPECT_EQ(got, c.texts);
    EXPECT_EQ(edits.at(clip.loop_on.range.first), "false");
    EXPECT_EQ(edits.at(clip.is_warped.range.first), "false");
    if (clip.hidden_loop_start) {
      EXPECT_EQ(text_of(edits, *clip.hidden_loop_start), c.texts[3]);
      EXPECT_EQ(text_of(edits, *clip.hidden_loop_end), c.texts[4]);
    }
  }

  // Eight edits without the hidden loop values, ten with them.
  std::vector<als::write::Edit> edits;
  EXPECT_EQ(als::write::clip_edits(set.tracks[0].clips[1], 120, 0, std::nullopt, edits), als::write::ClipEdit::Unwarped);
  EXPECT_EQ(edits.size(), 8u);
  edits.clear();
  EXPECT_EQ(als::write::clip_edits(set.tracks[0].clips[0], 120, 0, std::nullopt, edits), als::write::ClipEdit::Unwarped);
  EXPECT_EQ(edits.size(), 10u);
}

TEST(Write, AValueThatDoesNotChangeKeepsItsText) {
  // At 119.999992 BPM, beat 34 through seconds and back is 34.00000000000001.
  ClipXml plain;  // one unwarped, unlooped pass already
  plain.time = plain.current_start = "34";
  plain.current_end = "38";
  plain.loop_start = "2.0";
  plain.start_relative = "0";
  plain.loop_end = "10.0";
  ClipXml warped = plain;
  warped.warped = "true";
  ClipXml repeats = testkit::live_set::looped("4", "34", "70");
  const als::LiveSet set = read(set_xml(track_xml("1", "A", clip_xml(plain) + clip_xml(warped) + clip_xml(repeats)),
                                        "119.999992"));
  const als::Clip& p = set.tracks[0].clips[0];
  const als::Clip& w = set.tracks[0].clips[1];

  // Not moved: only the warped clip changes, into an unwarped one at the same beat.
  const auto kept = replaced(set.xml, set.synced_xml({}), writable(set));
  for (const als::Clip& c : {set.tracks[0].clips[0], set.tracks[0].clips[2]}) {
    for (const auto* f : {&c.time, &c.current_start, &c.current_end, &c.loop_start, &c.loop_end, &c.start_relative}) {
      EXPECT_EQ(text_of(kept, *f), set.xml.substr(f->range.first, f->range.second - f->range.first));
    }
  }
  EXPECT_EQ(text_of(kept, w.time), "34");
  EXPECT_EQ(text_of(kept, w.current_start), "34");
  EXPECT_EQ(text_of(kept, w.loop_start), "2.0");  // the same number, as written
  EXPECT_EQ(kept.at(w.is_warped.range.first), "false");

  // Placed where it is, by seconds: the same beat. Moved: the new beat, but a loop
  // start that stays 2 keeps its spelling.
  const double here = 34 * 60.0 / 119.999992;
  const auto in_place = replaced(set.xml, set.synced_xml(std::vector<als::Placement>{{std::nullopt, 0, 0, here}}),
                                 writable(set));
  EXPECT_EQ(text_of(in_place, p.time), "34");
  EXPECT_EQ(text_of(in_place, p.current_end), "38");
  const auto moved = replaced(set.xml, set.synced_xml(std::vector<als::Placement>{{std::nullopt, 0, 0, 30.0}}),
                              writable(set));
  EXPECT_EQ(text_of(moved, p.time), "59.999996");
  EXPECT_EQ(text_of(moved, p.loop_start), "2.0");
  EXPECT_EQ(text_of(moved, p.start_relative), "0");
}

TEST(Write, UnplacedClipsKeepTheirPlaceAndTheLastPlacementWins) {
  ClipXml c;
  c.warped = "true";
  const als::LiveSet set = read(set_xml(track_xml("1", "A", clip_xml(c) + clip_xml(c))));
  const std::vector<als::Placement> placements = {
      {std::nullopt, 0, 1, 1.0}, {std::nullopt, 0, 1, 2.0}, {std::nullopt, 3, 0, 9.0}, {std::nullopt, 0, 7, 9.0}};
  const auto edits = replaced(set.xml, set.synced_xml(placements), writable(set));
  const als::Clip& first = set.tracks[0].clips[0];
  const als::Clip& second = set.tracks[0].clips[1];
  // Unplaced: still at beat 8, now unwarped (warped without markers: beats as seconds).
  EXPECT_EQ(text_of(edits, first.time), "8");
  EXPECT_EQ(text_of(edits, first.loop_start), "2.5");
  EXPECT_EQ(text_of(edits, first.loop_end), "6.5");
  EXPECT_EQ(edits.at(first.is_warped.range.first), "false");
  EXPECT_EQ(text_of(edits, second.time), "4");  // 2 s at 120 BPM
}

TEST(Write, ALoopedClipThatRepeatsOnlyMoves) {
  // Plays beats 0..4 of its loop 14 times over (a real Live 11 drum loop's shape).
  ClipXml loop = testkit::live_set::looped("4", "64", "120.5");
  loop.name = "snr2";
  const als::LiveSet set = read(set_xml(track_xml("1", "Drums", clip_xml(loop))));
  const als::Clip& clip = set.tracks[0].clips[0];

  const std::vector<als::Placement> moved = {{std::nullopt, 0, 0, 2.0}};
  const als::Synced synced = set.synced(moved);
  const auto edits = replaced(set.xml, synced.xml, writable(set));
  EXPECT_EQ(text_of(edits, clip.time), "4");
  EXPECT_EQ(text_of(edits, clip.current_start), "4");
  EXPECT_EQ(text_of(edits, clip.current_end), "60.5");
  // Loop, warp and flags untouched: their ranges still hold the original text.
  EXPECT_EQ(text_of(edits, clip.loop_end), "4");
  EXPECT_EQ(edits.at(clip.loop_on.range.first), "true");
  EXPECT_EQ(edits.at(clip.is_warped.range.first), "true");
  EXPECT_EQ(synced.notes,
            std::vector<std::string>{"Drums / snr2: a looped clip that repeats keeps its loop; only its position was changed"});

  // A length shortens it in beats at the set's tempo (3 s at 120 BPM: 6 beats).
  const std::vector<als::Placement> cut = {{3.0, 0, 0, 2.0}};
  EXPECT_EQ(text_of(replaced(set.xml, set.synced_xml(cut), writable(set)), clip.current_end), "10");

  // Not moved: the same values come back and no note is given.
  const als::Synced kept = set.synced({});
  EXPECT_EQ(kept.xml, set.xml);
  EXPECT_TRUE(kept.notes.empty());

  // Playing the loop exactly once is one pass and is unwarped as usual.
  loop.current_end = "68";
  std::vector<als::write::Edit> once;
  EXPECT_EQ(als::write::clip_edits(read(set_xml(track_xml("1", "D", clip_xml(loop)))).tracks[0].clips[0], 120, 0,
                                   std::nullopt, once),
            als::write::ClipEdit::Unwarped);
}

// The copy says how many clips lose their warping or looping, and how many of those
// change length because their warping played the sample at another speed.
TEST(Write, ClipsThatLoseTheirWarpingOrLoopingAreCounted) {
  ClipXml plain;                 // one plain pass already: untouched
  ClipXml looped_once = plain;   // plays 2.5 s to 4.5 s of a loop that ends at 10 s
  looped_once.loop_on = "true";
  ClipXml same_speed;            // 0.5 s of sample per beat: 120 BPM, the set's tempo
  same_speed.warped = "true";
  same_speed.markers = "<WarpMarker SecTime=\"0\" BeatTime=\"0\" /><WarpMarker SecTime=\"1\" BeatTime=\"2\" />";
  ClipXml twice = same_speed;    // 1 s per beat: the sample ran at twice its speed
  twice.markers = "<WarpMarker SecTime=\"0\" BeatTime=\"0\" /><WarpMarker SecTime=\"1\" BeatTime=\"1\" />";
  const ClipXml repeats = testkit::live_set::looped("4", "64", "120.5");  // keeps its loop
  ClipXml bad;
  bad.warped = "true";
  bad.loop_start = "inf";
  bad.name = "bad";
  const als::LiveSet set = read(set_xml(track_xml(
      "1", "A", clip_xml(plain) + clip_xml(looped_once) + clip_xml(same_speed) + clip_xml(twice) + clip_xml(repeats) +
                    clip_xml(bad))));
  for (const std::vector<als::Placement>& placements :
       {std::vector<als::Placement>{}, std::vector<als::Placement>{{std::nullopt, 0, 3, 1.0}}}) {
    SCOPED_TRACE(placements.size());
    EXPECT_EQ(set.synced(placements).notes,
              (std::vector<std::string>{
                  "A / bad: left as it was, its timing is not a finite number",
                  "3 warped or looped clips are unwarped and unlooped in the copy, each playing its sample once at "
                  "its own speed.",
                  "1 of them was warped to play faster or slower and now has the length of the sample it plays.",
              }));
  }
  // The clip that ran twice as fast now lasts the 4 s of sample it played, 8 beats.
  const als::Clip& fast = set.tracks[0].clips[3];
  const auto edits = replaced(set.xml, set.synced_xml({}), writable(set));
  EXPECT_EQ(text_of(edits, fast.current_end), "16");
}

TEST(Write, ClipsWithValuesThatAreNotFiniteAreLeftAlone) {
  ClipXml bad;
  bad.loop_start = "inf";
  bad.name = "bad";
  ClipXml good;
  good.name = "good";
  const als::LiveSet set = read(set_xml(track_xml("1", "A", clip_xml(bad) + clip_xml(good))));
  const als::Clip& g = set.tracks[0].clips[1];

  const std::vector<als::Placement> placements = {{std::nullopt, 0, 0, 1.0}, {std::nullopt, 0, 1, nan}};
  const als::Synced synced = set.synced(placements);
  EXPECT_EQ(synced.xml.find("NaN"), std::string::npos);
  EXPECT_EQ(synced.xml, set.xml);  // both skipped: nothing changed
  EXPECT_EQ(synced.notes, (std::vector<std::string>{"A / bad: left as it was, its timing is not a finite number",
                                                    "A / good: left as it was, its timing is not a finite number"}));
  std::vector<als::write::Edit> edits;
  EXPECT_EQ(als::write::clip_edits(g, 120, inf, std::nullopt, edits), als::write::ClipEdit::Skipped);
  EXPECT_TRUE(edits.empty());
}

TEST(Write, VaryingTempoAutomationIsCutWithItsWholeElement) {
  const std::string envelope = testkit::live_set::tempo_envelope("120", "140");
  const als::LiveSet set = read(set_xml("", "120", envelope));
  const std::string synced = set.synced_xml({});
  std::string expected = set.xml;
  expected.erase(expected.find(envelope), envelope.size());
  EXPECT_EQ(synced, expected);
  EXPECT_NE(synced.find("<Envelopes>\n\n</Envelopes>"), std::string::npos);  // white space around stays
  // Nothing to change: the text comes back byte for byte.
  const als::LiveSet steady = read(set_xml(track_xml("1", "A", ""), "120", testkit::live_set::tempo_envelope("120", "120")));
  EXPECT_EQ(steady.synced_xml({}), steady.xml);
}

TEST(Write, WriteSyncedToGzipsWithAFixedHeaderAndRefusesTheSet) {
  const testkit::TempDir dir("als-write");
  const std::string xml = set_xml(track_xml("1", "A", clip_xml(ClipXml{})), "120", testkit::live_set::tempo_envelope("1", "2"));
  const fs::path input = dir.write("Song.als", testkit::gzip(xml));
  auto set = als::LiveSet::open(input);
  ASSERT_TRUE(set) << set.error().text();

  const std::vector<als::Placement> placements = {{std::nullopt, 0, 0, 3.0}};
  const fs::path out = dir / "Song-sync.als";
  auto written = set->write_synced_to(out, placements);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(written->empty());
  const std::string bytes = base::read_file(out).value();
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(testkit::gunzip(bytes), set->synced_xml(placements));
  // The envelope is gone and the clip moved; nothing else differs.
  ASSERT_EQ(set->removals.size(), 1u);
  const auto edits = replaced(xml, testkit::gunzip(bytes), writable(*set));
  EXPECT_EQ(edits.at(set->removals[0].first), "");
  EXPECT_EQ(edits.at(set->tracks[0].clips[0].time.range.first), "6");

  // Refused before anything is touched: the set itself, another spelling, a symbolic
  // link and a hard link to it.
  fs::create_symlink(input, dir / "link.als");
  fs::create_hard_link(input, dir / "hard.als");
  const std::string before = base::read_file(input).value();
  for (const fs::path& p : {input, dir / "." / "Song.als", dir / "link.als", dir / "hard.als"}) {
    SCOPED_TRACE(p.string());
    auto refused = set->write_synced_to(p, placements);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "unexpected set structure: refusing to overwrite the original set");
  }
  EXPECT_EQ(base::read_file(input).value(), before);

  // A path that does not exist yet is compared as written.
  EXPECT_FALSE(als::write::same_file(dir / "new.als", input));
  EXPECT_TRUE(als::write::same_file(dir / "new.als", dir / "new.als/"));
  auto no_folder = set->write_synced_to(dir / "missing" / "x.als", placements);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), als::Error::Io);
}

TEST(Write, ACopyWithoutClipsOrVaryingTempoIsTheSameText) {
  const testkit::TempDir dir("als-same");
  const std::string xml = set_xml(track_xml("1", "Empty", "") + "<MidiTrack Id=\"2\" />\n");
  const fs::path input = dir.write("In.als", testkit::gzip(xml, 9));
  auto set = als::LiveSet::open(input);
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_TRUE(set->write_synced_to(dir / "Out.als", {}));
  EXPECT_EQ(testkit::gunzip(base::read_file(dir / "Out.als").value()), xml);
}

}  // namespace
