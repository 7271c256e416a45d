#include "project/xmeml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "copy_checks.hpp"
#include "expect_clips.hpp"
#include "project/export.hpp"
#include "testkit/corpus.hpp"
#include "use_checks.hpp"
#include "testkit/temp_dir.hpp"
#include "xmeml_internal.hpp"

namespace fs = std::filesystem;

namespace {

using project::ClipMove;
using project::ClipSpan;
using project::MediaInfo;
using project::OutClip;
using project::OutTrack;
using project::Timeline;
using project::Track;
using project::xmeml::Xmeml;

constexpr double kNtsc30 = 30000.0 / 1001.0;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">" + body + "</xmeml>\n";
}

// A sequence at `rate` holding the given audio tracks (each the text of its clip items).
std::string sequence(const std::vector<std::string>& audio_tracks, const std::string& rate = "25",
                     const std::string& video = "") {
  std::string s = "<sequence><name>Seq</name><rate><timebase>" + rate + "</timebase></rate><media><video>" + video +
                  "</video><audio>";
  for (const auto& t : audio_tracks) s += "<track>" + t + "</track>";
  return s + "</audio></media></sequence>";
}

std::string file_def(const std::string& id, const std::string& url, const std::string& media = "<media><audio/></media>") {
  return "<file id=\"" + id + "\"><pathurl>" + url + "</pathurl><rate><timebase>25</timebase></rate>" + media + "</file>";
}

std::string item(const std::string& file, const std::string& times, const std::string& name = "clip") {
  return "<clipitem><name>" + name + "</name>" + times + file + "</clipitem>";
}

const char* const kTimes = "<start>0</start><end>100</end><in>0</in><out>100</out>";

std::unique_ptr<Xmeml> open_text(const std::string& text) {
  auto r = Xmeml::from_str("/p/cut.xml", text);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? std::move(*r) : nullptr;
}

// xmllint is the reference check of well-formedness (scripts/install-deps.sh installs it).
bool have_xmllint() { return std::system("command -v xmllint >/dev/null 2>&1") == 0; }

void expect_xmllint_accepts(const fs::path& file) {
  if (!have_xmllint()) {
    ADD_FAILURE() << "xmllint is not installed (libxml2-utils)";
    return;
  }
  const std::string command = "xmllint --noout '" + file.native() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << file;
}

// ---------------------------------------------------------------------------------
// Reading

TEST(Xmeml, RateReadsTimebaseAndTheNtscFlag) {
  struct Case {
    const char* rate;
    std::optional<double> fps;
  };
  const Case cases[] = {
      {"<rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>", kNtsc30},
      {"<rate><timebase>30</timebase><ntsc> true </ntsc></rate>", kNtsc30},
      {"<rate><ntsc>TRUE</ntsc><timebase>24</timebase></rate>", 24000.0 / 1001.0},
      {"<rate><timebase>30</timebase><ntsc>False</ntsc></rate>", 30.0},
      {"<rate><timebase>30</timebase><ntsc>yes</ntsc></rate>", 30.0},
      {"<rate><timebase>30</timebase><ntsc/></rate>", 30.0},
      {"<rate><timebase> 25 </timebase></rate>", 25.0},
      {"<rate><timebase>0</timebase><ntsc>TRUE</ntsc></rate>", std::nullopt},
      {"<rate><timebase>-25</timebase></rate>", std::nullopt},
      {"<rate><timebase>nan</timebase></rate>", std::nullopt},
      {"<rate><timebase>25fps</timebase></rate>", std::nullopt},
      {"<rate><ntsc>TRUE</ntsc></rate>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    pugi::xml_document d;
    ASSERT_TRUE(d.load_string((std::string("<e>") + c.rate + "</e>").c_str()));
    const auto fps = project::xmeml::rate(d.child("e"));
    ASSERT_EQ(fps.has_value(), c.fps.has_value());
    if (fps) {
      EXPECT_DOUBLE_EQ(*fps, *c.fps);
    }
  }
}

TEST(Xmeml, FileDefinitionStatesItsMediaFacts) {
  struct Case {
    const char* what;
    const char* file;
    std::optional<MediaInfo> media;  // absent: no definition
    fs::path path;
    bool has_audio;
  };
  const Case cases[] = {
      {"full", R"(<file id="f"><pathurl> file://localhost/D%3a/Shoot/Cam%20A.mov </pathurl>
           <rate><timebase>25</timebase></rate><duration>250</duration>
           <media><video/><audio><samplecharacteristics><samplerate>48000</samplerate></samplecharacteristics>
           <channelcount>2</channelcount></audio></media></file>)",
       MediaInfo{10.0, 25.0, {}, 48000u, 2u, true}, "D:/Shoot/Cam A.mov", true},
      {"no media description: may give sound", R"(<file id="f"><pathurl>file:///a.wav</pathurl></file>)",
       MediaInfo{}, "/a.wav", true},
      {"video only", R"(<file id="f"><pathurl>/a.png</pathurl><media><video/></media></file>)",
       MediaInfo{{}, {}, {}, {}, {}, true}, "/a.png", false},
      {"duration without a rate", R"(<file><pathurl>a.wav</pathurl><duration>250</duration></file>)", MediaInfo{},
       "a.wav", true},
      {"counts saturate", R"(<file><pathurl>a.wav</pathurl><media><audio><samplecharacteristics>
           <samplerate>1e12</samplerate></samplecharacteristics><channelcount>-2</channelcount></audio></media></file>)",
       MediaInfo{{}, {}, {}, 4294967295u, 0u, false}, "a.wav", true},
      {"count of nan", R"(<file><pathurl>a.wav</pathurl><media><audio><channelcount>nan</channelcount></audio></media></file>)",
       MediaInfo{{}, {}, {}, {}, 0u, false}, "a.wav", true},
      {"blank url", "<file><pathurl>  </pathurl></file>", MediaInfo{}, "", true},
      {"reference", R"(<file id="f"/>)", std::nullopt, "", true},
      {"empty pathurl element", R"(<file id="f"><pathurl/></file>)", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pugi::xml_document d;
    ASSERT_TRUE(d.load_string(c.file, pugi::parse_default | pugi::parse_ws_pcdata_single));  // as the reader parses
    const auto def = project::xmeml::file_def(d.first_child());
    ASSERT_EQ(def.has_value(), c.media.has_value());
    if (!def) continue;
    EXPECT_EQ(def->media, *c.media);
    EXPECT_EQ(def->file.name.path, c.path);
    EXPECT_EQ(def->has_audio, c.has_audio);
  }
}

// Premiere Pro's shape: a sequence at 29.97 with drop-frame timecode, the file defined
// in full at its first clip item (a video item) and referenced by id afterwards, the
// linked audio items on A1 and A2, Windows paths as file://localhost/D%3a/ URLs, and a
// definition that stands after the first item referring to it.
const char* const kPremiere = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE xmeml>
<xmeml version="4">
<sequence id="sequence-1">
  <uuid>5ea30a6b</uuid>
  <duration>5400</duration>
  <rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>
  <name> Concert night </name>
  <timecode><rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate><string>00;00;00;00</string><frame>0</frame>
    <displayformat>DF</displayformat></timecode>
  <media>
    <video>
      <format><samplecharacteristics><width>1920</width><height>1080</height></samplecharacteristics></format>
      <track>
        <clipitem id="clipitem-1">
          <masterclipid>masterclip-1</masterclipid>
          <name>Cam A</name>
          <rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>
          <start>1800</start><end>2700</end><in>300</in><out>1200</out>
          <file id="file-1">
            <name>Cam A.mov</name>
            <pathurl>file://localhost/D%3a/Shoot/Cam%20A.mov</pathurl>
            <rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>
            <duration>3000</duration>
            <media>
              <video><duration>3000</duration></video>
              <audio><samplecharacteristics><depth>16</depth><samplerate>48000</samplerate></samplecharacteristics>
                <channelcount>2</channelcount></audio>
            </media>
          </file>
          <link><linkclipref>clipitem-1</linkclipref><mediatype>video</mediatype></link>
          <link><linkclipref>clipitem-3</linkclipref><mediatype>audio</mediatype></link>
        </clipitem>
        <transitionitem><start>2690</start><end>2710</end></transitionitem>
        <clipitem id="clipitem-2">
          <name>Logo</name>
          <start>0</start><end>150</end><in>0</in><out>150</out>
          <file id="file-2"><name>Logo.png</name><pathurl>file://localhost/D%3a/Shoot/Logo.png</pathurl>
            <media><video><duration>1</duration></video></media></file>
        </clipitem>
        <generatoritem><name>Color Matte</name><start>0</start><end>10</end></generatoritem>
      </track>
    </video>
    <audio>
      <numOutputChannels>2</numOutputChannels>
      <track>
        <clipitem id="clipitem-3">
          <name>Cam A</name>
          <rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>
          <start>1800</start><end>2700</end><in>300</in><out>1200</out>
          <file id="file-1"/>
          <sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack>
        </clipitem>
        <clipitem id="clipitem-4">
          <name>Zoom</name>
          <rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>
          <start>-1</start><end>5400</end><in>0</in><out>3600</out>
          <file id="file-3"/>
        </clipitem>
      </track>
      <track>
        <clipitem id="clipitem-5">
          <name>Cam A</name>
          <rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>
          <start>1800</start><end>2700</end><in>300</in><out>1200</out>
          <file id="file-1"/>
          <sourcetrack><mediatype>audio</mediatype><trackindex>2</trackindex></sourcetrack>
        </clipitem>
        <clipitem id="clipitem-6">
          <name></name>
          <rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>
          <start>0</start><end>900</end><in>1800</in><out>2700</out>
          <file id="file-3">
            <name>ZOOM0001.WAV</name>
            <pathurl>file://localhost/D%3a/Audio/Kra%CC%8Akeklubben%20%C3%B8/ZOOM0001.WAV</pathurl>
            <media><audio><channelcount>4</channelcount></audio></media>
          </file>
        </clipitem>
      </track>
    </audio>
  </media>
</sequence>
</xmeml>
)";

using project::testing::expect_clips;

TEST(Xmeml, ReadsAPremiereSequence) {
  const auto x = open_text(kPremiere);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->path(), fs::path("/p/cut.xml"));
  EXPECT_EQ(x->project_name(), "Concert night");
  EXPECT_EQ(x->description(), "Premiere / FCP 7 XML \"Concert night\", 29.97 fps");
  EXPECT_DOUBLE_EQ(x->fps(), kNtsc30);
  EXPECT_EQ(x->frame_rate(), x->fps());
  EXPECT_EQ(x->suggested_output(), fs::path("/p/cut-sync.xml"));
  const std::vector<Track> tracks = {{"V1", true}, {"A1", false}, {"A2", false}};
  EXPECT_EQ(x->tracks(), tracks);

  // Audio first. The video item and the second channel on A2 repeat the A1 clip and
  // fold into it; the drop-frame timecode does not change how frames count.
  const fs::path cam = "D:/Shoot/Cam A.mov";
  const fs::path zoom = "D:/Audio/Kra\xcc\x8akeklubben \xc3\xb8/ZOOM0001.WAV";
  expect_clips(x->clips(), {
                               {"Cam A", cam, 1, 1800 / kNtsc30, 300 / kNtsc30, 900 / kNtsc30},
                               {"Zoom", zoom, 1, 1800 / kNtsc30, 0.0, 3600 / kNtsc30},  // start from end - (out - in)
                               {"", zoom, 2, 0.0, 1800 / kNtsc30, 900 / kNtsc30},
                           });
  EXPECT_EQ(x->media(0), (MediaInfo{3000 / kNtsc30, kNtsc30, {}, 48000u, 2u, true}));
  EXPECT_EQ(x->media(1), (MediaInfo{{}, {}, {}, {}, 4u, false}));
  EXPECT_EQ(x->media(2), x->media(1));

  const std::vector<std::string> issues = {
      "A1: missing file D:/Shoot/Cam A.mov",
      "A1: missing file " + zoom.native(),
      "A2: missing file " + zoom.native(),
      "1 video-only clip(s) can't be synced by sound and stay where they are",
      "Export regenerates the sequence: effects and transitions are not carried over",
  };
  EXPECT_EQ(x->issues(), issues);
}

// Final Cut Pro 7's shape: a project with bins, the definitions in master clips before
// the sequence, a byte order mark, CRLF line ends, "False" in mixed case, and a clip
// item whose own rate differs from the sequence's.
TEST(Xmeml, ReadsAFinalCutPro7Project) {
  const std::string text = replace_all(
      "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<xmeml version=\"5\">\n<project><name>Show</name><children>\n"
      "<bin><name>Media</name><children>\n"
      "<clip id=\"Take 1\"><name>Take 1</name><rate><ntsc>False</ntsc><timebase>25</timebase></rate>\n"
      "<file id=\"Take 1 file\"><name>Take 1.WAV</name><pathurl>file://localhost/Volumes/Media/Take%201.WAV</pathurl>\n"
      "<rate><timebase>25</timebase><ntsc>False</ntsc></rate><duration>1500</duration>\n"
      "<media><audio><samplecharacteristics><samplerate>44100</samplerate></samplecharacteristics>"
      "<channelcount>1</channelcount></audio></media></file></clip>\n"
      "</children></bin>\n"
      "<sequence id=\"Main\"><name>Main</name><rate><ntsc>False</ntsc><timebase>25</timebase></rate>\n"
      "<media><audio><track>\n"
      "<clipitem id=\"a\"><name>Take 1</name><rate><timebase>50</timebase><ntsc>False</ntsc></rate>"
      "<start>100</start><end>300</end><in>100</in><out>300</out><file id=\"Take 1 file\"/></clipitem>\n"
      "<clipitem id=\"b\"><name>Nested</name><start>300</start><end>400</end><in>0</in><out>100</out>"
      "<sequence id=\"inner\"/></clipitem>\n"
      "<clipitem id=\"c\"><name>Gone</name>" + std::string(kTimes) + "<file id=\"undefined\"/></clipitem>\n"
      "<clipitem id=\"d\"><name>No out</name><start>0</start><in>0</in><file id=\"Take 1 file\"/></clipitem>\n"
      "<clipitem id=\"e\"><name>No place</name><start>-1</start><end>-1</end><in>0</in><out>10</out>"
      "<file id=\"Take 1 file\"/></clipitem>\n"
      "<group><clipitem><name>Deeper</name><start>0</start><end>10</end><in>0</in><out>10</out>"
      "<file id=\"Take 1 file\"/></clipitem></group>\n"
      "</track></audio></media></sequence>\n</children></project>\n</xmeml>\n",
      "\n", "\r\n");
  const auto x = open_text(text);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->description(), "Premiere / FCP 7 XML \"Main\", 25 fps");
  const std::vector<Track> tracks = {{"A1", false}};
  EXPECT_EQ(x->tracks(), tracks);
  // Start counts at the sequence's 25 fps, in and out at the item's own 50 fps.
  expect_clips(x->clips(), {{"Take 1", "/Volumes/Media/Take 1.WAV", 0, 4.0, 2.0, 4.0}});
  EXPECT_EQ(x->media(0), (MediaInfo{60.0, 25.0, {}, 44100u, 1u, false}));
  // The undefined id and the missing out; the item that neither starts nor ends
  // anywhere known is named. The item inside a group is not a track's own and is not
  // read at all. The nested sequence, defined nowhere, is carried as it is.
  const std::vector<std::string> issues = {
      "A1: missing file /Volumes/Media/Take 1.WAV",
      "A1: clip \"No place\" was skipped: where it starts and ends is not known",
      "2 clip(s) without usable media were skipped",
      "Export regenerates the sequence: effects and transitions are not carried over",
  };
  EXPECT_EQ(x->issues(), issues);
  ASSERT_EQ(x->sequence().carried.size(), 1u);
  EXPECT_EQ(x->sequence().carried[0].name, "Nested");
  EXPECT_FALSE(x->sequence().carried[0].content);
}

TEST(Xmeml, ClipItemStartFallsBackToItsEnd) {
  const char* const unplaced = "A1: clip \"clip\" was skipped: where it starts and ends is not known";
  const char* const unusable = "1 clip(s) without usable media were skipped";
  struct Case {
    const char* times;
    std::optional<double> start;  // seconds at 25 fps; absent: skipped
    const char* issue = nullptr;  // why it was skipped
  };
  const Case cases[] = {
      {"<start>100</start><end>200</end><in>0</in><out>100</out>", 4.0},
      {"<start>0</start><end>100</end><in>0</in><out>100</out>", 0.0},
      {"<start>-1</start><end>250</end><in>0</in><out>100</out>", 6.0},  // frame 150
      {"<end>250</end><in>0</in><out>100</out>", 6.0},
      {"<start>x</start><end>250</end><in>0</in><out>100</out>", 6.0},
      {"<start>nan</start><end>250</end><in>0</in><out>100</out>", 6.0},  // a NaN start places nothing
      {"<start>-1</start><end>nan</end><in>0</in><out>100</out>", std::nullopt, unplaced},
      {"<start>-1</start><end>-1</end><in>0</in><out>100</out>", std::nullopt, unplaced},
      {"<start>-1</start><in>0</in><out>100</out>", std::nullopt, unplaced},
      {"<start>0</start><end>100</end><out>100</out>", std::nullopt, unusable},
      {"<start>0</start><end>100</end><in>0</in>", std::nullopt, unusable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times);
    const auto x = open_text(doc(sequence({item(file_def("f", "/a.wav"), c.times)})));
    ASSERT_TRUE(x);
    ASSERT_EQ(x->clips().size(), c.start ? 1u : 0u);
    if (c.start) {
      EXPECT_DOUBLE_EQ(x->clips()[0].start, *c.start);
    } else {
      EXPECT_EQ(x->issues().at(0), c.issue);
    }
  }
}

TEST(Xmeml, FileDefinitionsAreFoundAnywhereAndTheLaterOneWins) {
  // Referenced before and after its definition, which stands outside the sequence; a
  // second definition of the same id later in the document replaces the first.
  const std::string text = doc(
      "<project><children><clip>" + file_def("f", "/old.wav") + "</clip></children></project>" +
      sequence({item("<file id=\"f\"/>", kTimes, "ref before") + item(file_def("g", "/g.wav"), kTimes)}) +
      "<bin><clip>" + file_def("f", "/new.wav") + "<file id=\"f\"/></clip></bin>");
  const auto x = open_text(text);
  ASSERT_TRUE(x);
  ASSERT_EQ(x->clips().size(), 2u);
  EXPECT_EQ(x->clips()[0].path, fs::path("/new.wav"));
  EXPECT_EQ(x->clips()[1].path, fs::path("/g.wav"));
}

TEST(Xmeml, SequenceIsTheRootsOwnElseTheFirstAnywhere) {
  const std::string nested = "<project><children><bin><children><sequence><name>in bin</name></sequence>"
                             "</children></bin></children></project>";
  const auto direct = open_text(doc(nested + "<sequence><name>direct</name></sequence>"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->project_name(), "direct");
  const auto in_bin = open_text(doc(nested));
  ASSERT_TRUE(in_bin);
  EXPECT_EQ(in_bin->project_name(), "in bin");
  // No rate, or a timebase of 0, leaves 25 fps; no media element leaves no tracks.
  EXPECT_EQ(in_bin->description(), "Premiere / FCP 7 XML \"in bin\", 25 fps");
  EXPECT_TRUE(in_bin->tracks().empty());
  const auto zero = open_text(doc("<sequence><rate><timebase>0</timebase></rate></sequence>"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->description(), "Premiere / FCP 7 XML, 25 fps");
  const auto ntsc = open_text(doc("<sequence><rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate></sequence>"));
  ASSERT_TRUE(ntsc);
  EXPECT_EQ(ntsc->description(), "Premiere / FCP 7 XML, 29.97 fps");
  // Nothing to export, so no note on what an export leaves out.
  EXPECT_TRUE(ntsc->issues().empty());
}

TEST(Xmeml, VideoItemsBecomeClipsOnlyWhenTheyCarrySoundOfTheirOwn) {
  // A video item of a file with sound that repeats no audio item is a clip of its
  // video track; a video item of a picture-only file is counted.
  const std::string video = "<track>" + item(file_def("v", "/cam.mov", "<media><video/><audio/></media>"), kTimes, "cam") +
                            item(file_def("p", "/still.png", "<media><video/></media>"), kTimes, "still") + "</track>";
  const auto x = open_text(doc(sequence({item(file_def("a", "/room.wav"), kTimes, "room")}, "25", video)));
  ASSERT_TRUE(x);
  ASSERT_EQ(x->clips().size(), 2u);
  EXPECT_EQ(x->clips()[0].name, "room");
  EXPECT_EQ(x->clips()[0].track, 1u);
  EXPECT_EQ(x->clips()[1].name, "cam");
  EXPECT_EQ(x->clips()[1].track, 0u);
  EXPECT_TRUE(x->media(1).has_video);
  EXPECT_EQ(x->issues().at(2), "1 video-only clip(s) can't be synced by sound and stay where they are");
}

TEST(Xmeml, MediaPathsAndTheMissingFileIssue) {
  const testkit::TempDir dir("project-xmeml");
  const fs::path present = dir.write("Caf\xc3\xa9 \xe5\xa3\xb0/Take 1.wav");
  const std::string url = "file://localhost" + project::path_to_url(present).substr(7);
  const auto x = open_text(doc(sequence({item(file_def("a", url), kTimes, "here") +
                                         item(file_def("b", "https://example.com/a%20b.wav"),
                                              "<start>200</start><end>300</end><in>0</in><out>100</out>", "web")})));
  ASSERT_TRUE(x);
  ASSERT_EQ(x->clips().size(), 2u);
  EXPECT_EQ(x->clips()[0].path, present);
  // Another scheme's URL stays as written and is never taken for a local file.
  EXPECT_EQ(x->clips()[1].path, fs::path("https://example.com/a%20b.wav"));
  EXPECT_EQ(x->issues().at(0), "A1: missing file https://example.com/a%20b.wav");
  EXPECT_EQ(x->issues().size(), 2u);
}

TEST(Xmeml, RefusesWithOneMessageThePathFirst) {
  struct Case {
    const char* what;
    std::string text;
    std::string reason;  // empty: the XML reader's own text
  };
  const Case cases[] = {
      {"not XML", "this is <not xml", ""},
      {"empty", "", ""},
      {"unclosed", "<xmeml><sequence></xmeml>", ""},
      {"another root", "<fcpxml version=\"1.10\"/>", "not a Premiere / Final Cut Pro 7 XML file"},
      {"no sequence", doc("<project><children><clip><name>x</name></clip></children></project>"), "no sequence"},
      // Searched without recursion: nesting this deep cannot exhaust the stack.
      {"deeply nested", "<xmeml>" + repeat("<bin>", 100000) + repeat("</bin>", 100000) + "</xmeml>", "no sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = Xmeml::from_str("/p/cut.xml", c.text);
    ASSERT_FALSE(r.has_value());
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error(), "/p/cut.xml: " + c.reason);
    } else {
      EXPECT_TRUE(r.error().starts_with("/p/cut.xml: ")) << r.error();
      EXPECT_GT(r.error().size(), std::string("/p/cut.xml: ").size());
    }
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
  }

  const testkit::TempDir dir("project-xmeml");
  const fs::path latin1 = dir.write("latin1.xml", doc(sequence({}) + "<!-- caf\xe9 -->"));
  EXPECT_EQ(project::open(latin1).error(), latin1.native() + ": the file is not valid UTF-8 text");
  const fs::path absent = dir / "absent.XML";
  EXPECT_EQ(project::open(absent).error(), absent.native() + ": No such file or directory");
}

// ---------------------------------------------------------------------------------
// Writing

OutClip out_clip(std::string name, fs::path path, double start, double source_start, double duration,
                 MediaInfo media = {}) {
  return OutClip{std::move(media), std::move(name), std::move(path), start, source_start, duration};
}

std::string rate_element(const char* timebase, const char* ntsc) {
  return std::string("<rate><timebase>") + timebase + "</timebase><ntsc>" + ntsc + "</ntsc></rate>";
}

TEST(XmemlWrite, WritesTheWholeDocument) {
  Timeline t;
  t.name = "Gig & Co (synced)";
  t.frame_rate = 25.0;
  t.tracks = {OutTrack{"Cam", {{out_clip("Cam A", "/m/Cam A.mov", 10.0, 2.0, 5.0, {20.0, 25.0, {}, 44100u, 1u, true}),
                                out_clip("Room", "/m/room.wav", 16.0, 0.0, 4.0)}}}};
  const auto written = project::xmeml::write(t);
  const std::string r = rate_element("25", "FALSE");
  // The video item comes first in the document, so it holds the file's definition.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n"
      "<sequence id=\"sequence-1\"><name>Gig &amp; Co (synced)</name><duration>500</duration>" + r +
      "<timecode>" + r + "<string>00:00:00:00</string><frame>0</frame><displayformat>NDF</displayformat></timecode>\n"
      "<media><video><format><samplecharacteristics>" + r +
      "<width>1920</width><height>1080</height></samplecharacteristics></format>\n"
      "<track>\n"
      "<clipitem id=\"clipitem-1\"><name>Cam A</name><enabled>TRUE</enabled><duration>500</duration>" + r +
      "<start>250</start><end>375</end><in>50</in><out>175</out>"
      "<file id=\"file-1\"><name>Cam A.mov</name><pathurl>file://localhost/m/Cam%20A.mov</pathurl>" + r +
      "<duration>500</duration><media><video><duration>500</duration></video><audio><samplecharacteristics>"
      "<depth>16</depth><samplerate>44100</samplerate></samplecharacteristics><channelcount>1</channelcount></audio>"
      "</media></file>"
      "<link><linkclipref>clipitem-1</linkclipref><mediatype>video</mediatype><trackindex>1</trackindex>"
      "<clipindex>1</clipindex></link>"
      "<link><linkclipref>clipitem-0</linkclipref><mediatype>audio</mediatype><trackindex>1</trackindex>"
      "<clipindex>1</clipindex></link></clipitem>\n"
      "</track>\n"
      "</video>\n<audio><numOutputChannels>2</numOutputChannels>\n"
      "<track>\n"
      "<clipitem id=\"clipitem-0\"><name>Cam A</name><enabled>TRUE</enabled><duration>500</duration>" + r +
      "<start>250</start><end>375</end><in>50</in><out>175</out><file id=\"file-1\"/>"
      "<sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack>"
      "<link><linkclipref>clipitem-0</linkclipref><mediatype>audio</mediatype><trackindex>1</trackindex>"
      "<clipindex>1</clipindex></link>"
      "<link><linkclipref>clipitem-1</linkclipref><mediatype>video</mediatype><trackindex>1</trackindex>"
      "<clipindex>1</clipindex></link></clipitem>\n"
      "<clipitem id=\"clipitem-2\"><name>Room</name><enabled>TRUE</enabled><duration>100</duration>" + r +
      "<start>400</start><end>500</end><in>0</in><out>100</out>"
      "<file id=\"file-2\"><name>room.wav</name><pathurl>file://localhost/m/room.wav</pathurl>" + r +
      "<duration>100</duration><media><audio><samplecharacteristics><depth>16</depth><samplerate>48000</samplerate>"
      "</samplecharacteristics><channelcount>2</channelcount></audio></media></file>"
      "<sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack></clipitem>\n"
      "</track>\n"
      "</audio></media></sequence>\n</xmeml>\n";
  EXPECT_EQ(written.text, expected);
  EXPECT_TRUE(written.notes.empty());
}

// The start, in, out and end elements of the first clip item in the document.
struct Frames {
  std::int64_t start, end, in, out;
  friend bool operator==(const Frames&, const Frames&) = default;
};

Frames first_frames(const std::string& text) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_string(text.c_str()));
  const pugi::xml_node item = d.select_node("//clipitem").node();
  auto get = [&](const char* name) { return std::stoll(item.child_value(name)); };
  return {get("start"), get("end"), get("in"), get("out")};
}

TEST(XmemlWrite, FrameGridFollowsTheNtscRule) {
  struct Case {
    double fps;
    const char* timebase;
    const char* ntsc;
    Frames frames;  // of a clip at 10 s, source start 2 s, 5 s long
  };
  const Case cases[] = {
      {25.0, "25", "FALSE", {250, 375, 50, 175}},
      {30000.0 / 1001.0, "30", "TRUE", {300, 450, 60, 210}},
      {29.97, "30", "TRUE", {300, 450, 60, 210}},
      {23.976, "24", "TRUE", {240, 360, 48, 168}},
      {59.94, "60", "TRUE", {599, 899, 120, 420}},  // 10 s is 599.4 frames
      {29.5, "30", "FALSE", {300, 450, 60, 210}},   // too far from 29.97: counted at 30
      {24.0, "24", "FALSE", {240, 360, 48, 168}},
      {0.2, "1", "FALSE", {10, 15, 2, 7}},
      {std::nan(""), "1", "FALSE", {10, 15, 2, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    Timeline t;
    t.frame_rate = c.fps;
    t.tracks = {OutTrack{"A", {{out_clip("a", "/a.wav", 10.0, 2.0, 5.0)}}}};
    const std::string text = project::xmeml::write(t).text;
    EXPECT_NE(text.find("<sequence id=\"sequence-1\"><name></name><duration>" + std::to_string(c.frames.end) +
                        "</duration>" + rate_element(c.timebase, c.ntsc)),
              std::string::npos);
    EXPECT_EQ(first_frames(text), c.frames);
  }
}

// One clip item as the document shows it.
struct Seen {
  std::string id, name, file;
  bool full;  // the file element holds the definition
  friend bool operator==(const Seen&, const Seen&) = default;
};

TEST(XmemlWrite, TracksLinksAndFileNumbers) {
  Timeline t;
  t.frame_rate = 25.0;
  const MediaInfo video{{}, {}, {}, {}, {}, true};
  // Lane 1 of "Cam" holds one video clip among audio clips; "Room" has no video. The
  // same file under two spellings is one file.
  t.tracks = {
      OutTrack{"Cam", {{out_clip("a", "/m/a.wav", 0.0, 0.0, 1.0), out_clip("b", "/m/b.wav", 2.0, 0.0, 1.0)},
                       {out_clip("c", "/m/a.wav", 0.5, 3.0, 1.0), out_clip("d", "/m/cam.mov", 2.0, 0.0, 1.0, video)}}},
      OutTrack{"Room", {{out_clip("e", "/m//./a.wav", 4.0, 0.0, 1.0)}}},
  };
  const std::string text = project::xmeml::write(t).text;
  pugi::xml_document d;
  ASSERT_TRUE(d.load_string(text.c_str()));
  const pugi::xml_node media = d.select_node("/xmeml/sequence/media").node();

  auto track_items = [](pugi::xml_node track) {
    std::vector<Seen> out;
    for (const pugi::xml_node i : track.children("clipitem")) {
      const pugi::xml_node f = i.child("file");
      out.push_back({i.attribute("id").value(), i.child_value("name"), f.attribute("id").value(),
                     !f.child("pathurl").empty()});
    }
    return out;
  };
  std::vector<std::vector<Seen>> video_tracks;
  for (const pugi::xml_node tr : media.child("video").children("track")) video_tracks.push_back(track_items(tr));
  std::vector<std::vector<Seen>> audio_tracks;
  for (const pugi::xml_node tr : media.child("audio").children("track")) audio_tracks.push_back(track_items(tr));

  // Items count in creation order: a0 b1 | c2 d3 d'4 | e5. Files are numbered in
  // document order, video tracks first, so cam.mov is file 1 and defined at d'.
  const std::vector<std::vector<Seen>> expected_video = {{{"clipitem-4", "d", "file-1", true}}};
  const std::vector<std::vector<Seen>> expected_audio = {
      {{"clipitem-0", "a", "file-2", true}, {"clipitem-1", "b", "file-3", true}},
      {{"clipitem-2", "c", "file-2", false}, {"clipitem-3", "d", "file-1", false}},
      {{"clipitem-5", "e", "file-2", false}},
  };
  EXPECT_EQ(video_tracks, expected_video);
  EXPECT_EQ(audio_tracks, expected_audio);

  // The video item of the lane's second clip is clip 1 of video track 1; its audio
  // item is clip 2 of audio track 2. Both carry the two links, their own first.
  const std::string links =
      "<link><linkclipref>clipitem-3</linkclipref><mediatype>audio</mediatype><trackindex>2</trackindex>"
      "<clipindex>2</clipindex></link><link><linkclipref>clipitem-4</linkclipref><mediatype>video</mediatype>"
      "<trackindex>1</trackindex><clipindex>1</clipindex></link>";
  const std::string reverse =
      "<link><linkclipref>clipitem-4</linkclipref><mediatype>video</mediatype><trackindex>1</trackindex>"
      "<clipindex>1</clipindex></link><link><linkclipref>clipitem-3</linkclipref><mediatype>audio</mediatype>"
      "<trackindex>2</trackindex><clipindex>2</clipindex></link>";
  EXPECT_NE(text.find("<sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack>" + links +
                      "</clipitem>"),
            std::string::npos);
  EXPECT_NE(text.find("<channelcount>2</channelcount></audio></media></file>" + reverse + "</clipitem>"),
            std::string::npos);
  EXPECT_EQ(d.select_nodes("//link").size(), 4u);
}

TEST(XmemlWrite, RoundingIsNotedAsTheShiftOfTheFile) {
  struct Case {
    double fps;
    double start, source_start;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {25.0, 10.0, 2.0, {}},
      {25.0, 10.01, 2.0, {"Premiere XML counts in whole frames: positions rounded at 25 fps (up to 10.0 ms)."}},
      // Start and in both round: the file's time zero stays, but a sound file's in-point
      // has no frames of its own, so its move is named.
      {25.0, 10.01, 2.01, {"Premiere XML counts in-points in whole frames: moved a by 10.0 ms."}},
      // 10 s is frame 299.7 at 30000/1001 per second, rounded to 300, which is 10.01 s.
      {29.97, 10.0, 0.0, {"Premiere XML counts in whole frames: positions rounded at 29.97 fps (up to 10.0 ms)."}},
      {30000.0 / 1001.0, 1.0, 0.0,
       {"Premiere XML counts in whole frames: positions rounded at 29.97 fps (up to 1.0 ms)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Timeline t;
    t.frame_rate = c.fps;
    t.tracks = {OutTrack{"A", {{out_clip("a", "/a.wav", c.start, c.source_start, 5.0)}}}};
    EXPECT_EQ(project::xmeml::write(t).notes, c.notes);
  }
}

// In and out count frames of the item's own rate: the rate its project counted the
// in-point in, else its file's frames, so a 25 fps camera clip on a 24 fps timeline
// keeps its in-point. A use of the sound alone has its in-point on samples, which no
// frame holds: it moves to the nearest frame, and the note names it.
TEST(XmemlWrite, InPointsKeepTheirOwnFrames) {
  Timeline t;
  t.frame_rate = 24.0;
  const MediaInfo cam{600.0, 25.0, {}, 48000u, 2u, true};
  OutClip counted = out_clip("counted", "/m/b.mov", 20.0, 44.0 / kNtsc30, 2.0, cam);
  counted.source_frame_rate = kNtsc30;
  OutClip sound = out_clip("sound", "/m/cam.mov", 30.0, 10.0101, 4.0, cam);
  sound.picture = false;
  t.tracks = {OutTrack{"Cam", {{out_clip("cam", "/m/cam.mov", 10.0, 37.0 / 25.0, 4.0, cam), counted, sound}}}};
  const auto written = project::xmeml::write(t);
  pugi::xml_document d;
  ASSERT_TRUE(d.load_string(written.text.c_str()));
  struct Want {
    const char* name;
    const char* timebase;
    std::int64_t start, end, in, out;
  };
  const Want want[] = {
      {"cam", "25", 240, 336, 37, 137},      // 4 s: 96 frames of the sequence, 100 of the file
      {"counted", "30", 480, 528, 44, 104},  // 30 with the NTSC flag
      {"sound", "25", 720, 816, 250, 350},   // 10.0101 s lies between the file's frames 250 and 251
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    const pugi::xml_node item =
        d.select_node((std::string("/xmeml/sequence/media/audio/track/clipitem[name='") + w.name + "']").c_str()).node();
    ASSERT_TRUE(item);
    EXPECT_STREQ(item.child("rate").child_value("timebase"), w.timebase);
    EXPECT_EQ((Frames{std::stoll(item.child_value("start")), std::stoll(item.child_value("end")),
                      std::stoll(item.child_value("in")), std::stoll(item.child_value("out"))}),
              (Frames{w.start, w.end, w.in, w.out}));
  }
  // The camera's sound alone gets no video item; the file keeps its own rate.
  EXPECT_EQ(d.select_nodes("/xmeml/sequence/media/video/track/clipitem").size(), 2u);
  EXPECT_EQ(d.select_nodes("//file[pathurl]/rate[timebase='25']").size(), 2u);
  EXPECT_EQ(written.notes, (std::vector<std::string>{
                               "Premiere XML counts in whole frames: positions rounded at 24 fps (up to 10.1 ms).",
                               "Premiere XML counts in-points in whole frames: moved sound by 10.1 ms.",
                           }));

  const auto x = open_text(written.text);
  ASSERT_TRUE(x);
  ASSERT_EQ(x->clips().size(), 3u);
  EXPECT_NEAR(x->clips()[0].source_start, 37.0 / 25.0, 1e-12);
  EXPECT_NEAR(x->clips()[0].duration, 4.0, 1e-12);
  EXPECT_NEAR(x->clips()[1].source_start, 44.0 / kNtsc30, 1e-12);
  EXPECT_NEAR(x->clips()[2].source_start, 10.0, 1e-12);
  EXPECT_EQ(x->media(0).frame_rate, 25.0);
}

TEST(XmemlWrite, HugeAndNonFiniteTimesSaturate) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double start, source_start, duration;
    Frames frames;
  };
  const Case cases[] = {
      {1e300, 0.0, 1.0, {max, max, 0, 25}},
      {inf, 0.0, 1.0, {max, max, 0, 25}},
      {-inf, 0.0, 1.0, {min, min + 25, 0, 25}},
      {nan, 0.0, 1.0, {0, 25, 0, 25}},
      {0.0, -1e300, 1.0, {0, 0, min, min}},
      {0.0, -1e300, 2e300, {0, max, min, max}},  // out - in overflows: the length saturates
      {1e18, 0.0, 1e18, {max, max, 0, max}},
      {0.0, nan, inf, {0, 0, 0, 0}},
  };
  const testkit::TempDir dir("project-xmeml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Timeline t;
    t.frame_rate = 25.0;
    t.tracks = {OutTrack{"A", {{out_clip("a", "/a.wav", c.start, c.source_start, c.duration,
                                         {nan, {}, {}, {}, {}, true})}}}};
    const std::string text = project::xmeml::write(t).text;
    EXPECT_EQ(first_frames(text), c.frames);
    expect_xmllint_accepts(dir.write("huge.xml", text));
  }
}

TEST(XmemlWrite, EveryDocumentIsWellFormed) {
  // Control characters from a project's names and paths, invalid UTF-8 and the five
  // special characters: dropped, replaced or escaped, never written raw.
  Timeline t;
  t.name = std::string("Ctl\x01\x1b (synced)");
  t.frame_rate = 25.0;
  t.tracks = {OutTrack{
      "A", {{out_clip("Take\x07 <1> & \"2\"\t'3'\xff", std::string("/m/bell\x07\x0b name&.wav"), 0.0,
                      0.0, 1.0),
             out_clip("\xef\xbf\xbf", "/m/caf\xe9.wav", 2.0, 0.0, 1.0)}}}};
  const std::string text = project::xmeml::write(t).text;
  const testkit::TempDir dir("project-xmeml");
  const fs::path file = dir.write("names.xml", text);
  expect_xmllint_accepts(file);
  const auto x = open_text(text);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->project_name(), "Ctl (synced)");
  ASSERT_EQ(x->clips().size(), 2u);
  EXPECT_EQ(x->clips()[0].name, "Take <1> & \"2\"\t'3'\xef\xbf\xbd");
  EXPECT_EQ(x->clips()[1].name, "");
  // The path itself travels percent-escaped in the URL, so it comes back whole.
  EXPECT_EQ(x->clips()[0].path, fs::path("/m/bell\x07\x0b name&.wav"));
  EXPECT_EQ(x->clips()[1].path, fs::path("/m/caf\xef\xbf\xbd.wav"));
}

void expect_near_clips(const std::vector<ClipSpan>& got, const std::vector<ClipSpan>& want, double within) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_NEAR(got[i].start, want[i].start, within);
    EXPECT_NEAR(got[i].source_start, want[i].source_start, within);
    EXPECT_NEAR(got[i].duration, want[i].duration, within);
  }
}

// The reopened clips match within one frame: start, in and out each round to the
// nearest frame (half a frame), and a duration is the difference of two such values.
void expect_within_a_frame(const std::vector<ClipSpan>& got, const std::vector<ClipSpan>& want, double fps) {
  expect_near_clips(got, want, 1.0 / fps);
}

TEST(XmemlWrite, ReopensWithTheSameClips) {
  Timeline t;
  t.name = "Gig (synced)";
  t.frame_rate = 29.97;
  const MediaInfo cam{100.0, 29.97, {}, 48000u, 2u, true};
  const MediaInfo wav{600.0, {}, {}, 96000u, 1u, false};
  // Cam: lane 0 [A C], lane 1 [B]; Room: lane 0 [D]. A Windows path, a non-ASCII name
  // with a blank, a relative path, and one file used twice.
  t.tracks = {
      OutTrack{"Cam", {{out_clip("A", "D:/Shoot/Cam A.mov", 0.0, 1.234, 10.0, cam),
                        out_clip("C", "D:/Shoot/Cam A.mov", 12.345, 40.0, 7.5, cam)},
                       {out_clip("B", "/m/Caf\xc3\xa9 \xe5\xa3\xb0.wav", 5.0, 0.0, 10.0, wav)}}},
      OutTrack{"Room", {{out_clip("D", "takes/t 1.wav", 3.21, 0.5, 300.0)}}},
  };
  const auto written = project::xmeml::write(t);
  const testkit::TempDir dir("project-xmeml");
  const fs::path file = dir.write("gig.xml", written.text);
  expect_xmllint_accepts(file);

  const auto x = Xmeml::open(file);
  ASSERT_TRUE(x.has_value()) << x.error();
  const std::vector<Track> tracks = {{"V1", true}, {"A1", false}, {"A2", false}, {"A3", false}};
  EXPECT_EQ((*x)->tracks(), tracks);
  EXPECT_DOUBLE_EQ((*x)->fps(), kNtsc30);
  EXPECT_EQ((*x)->project_name(), "Gig (synced)");
  // The video items repeat their audio items and fold into them.
  std::vector<ClipSpan> want;
  for (const auto& [track, c] : {std::pair{1u, &t.tracks[0].lanes[0][0]}, {1u, &t.tracks[0].lanes[0][1]},
                                 {2u, &t.tracks[0].lanes[1][0]}, {3u, &t.tracks[1].lanes[0][0]}}) {
    // The relative path reads back relative to the document's folder; the drive path
    // is absolute where it was written.
    const bool relative = c->path == fs::path("takes/t 1.wav");
    want.push_back({c->name, relative ? dir.path() / c->path : c->path, track, c->start, c->source_start,
                    c->duration});
  }
  expect_within_a_frame((*x)->clips(), want, kNtsc30);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*x)->clips()[i].track, want[i].track);

  const MediaInfo a = (*x)->media(0);
  EXPECT_NEAR(a.duration.value(), 100.0, 0.5 / kNtsc30);  // the file's length rounds to a frame
  EXPECT_EQ(a.sample_rate, 48000u);
  EXPECT_EQ(a.channels, 2u);
  EXPECT_TRUE(a.has_video);
  EXPECT_EQ((*x)->media(2).sample_rate, 96000u);
  EXPECT_FALSE((*x)->media(2).has_video);
  EXPECT_EQ((*x)->media(3).sample_rate, 48000u);  // no facts: the defaults
  EXPECT_EQ((*x)->media(3).channels, 2u);
  EXPECT_NEAR((*x)->media(3).duration.value(), 300.5, 0.5 / kNtsc30);  // covers the clip
}

// ---------------------------------------------------------------------------------
// Synced copies and export

TEST(Xmeml, SyncedCopyIsWrittenAndReopens) {
  const testkit::TempDir dir("project-xmeml");
  const fs::path input = dir.write("cut.xml", kPremiere);
  auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.clips().size(), 3u);

  const std::vector<ClipMove> moves = {{std::nullopt, 0, 100.0}, {20.0, 1, 3.0}, {std::nullopt, 2, 0.0}};
  const fs::path out = p.suggested_output();
  EXPECT_EQ(out, dir.path() / "cut-sync.xml");
  const auto notes = p.write(out, moves);
  ASSERT_TRUE(notes.has_value()) << notes.error();
  // 100 s and 3 s are off the 29.97 grid; the regenerated sequence holds no transition.
  ASSERT_EQ(notes->size(), 2u);
  EXPECT_TRUE(notes->at(0).starts_with("Premiere XML counts in whole frames: positions rounded at 29.97 fps"));
  EXPECT_EQ(notes->at(1), "1 transition(s) of the input are not in the copy");
  expect_xmllint_accepts(out);

  auto again = project::open(out);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The copy keeps the sequence's name, marked as the synced one.
  EXPECT_EQ((*again)->description(), "Premiere / FCP 7 XML \"Concert night (synced)\", 29.97 fps");
  std::vector<ClipSpan> want = p.clips();
  want[0].start = 100.0;
  want[1].start = 3.0;
  want[1].duration = 20.0;
  want[2].start = 0.0;
  // The colour matte, as it was, makes V1 again, Cam A's video and the logo without
  // sound each a video track of their own above it, in place. Within a track the clips
  // go by start, so the moved Zoom clip now comes first on A1. Cam A's second channel is
  // an item of its own again, on a track after the clips' own.
  const std::vector<Track> tracks = {{"V1", true},  {"V2", true},  {"V3", true},
                                     {"A1", false}, {"A2", false}, {"A3", false}};
  EXPECT_EQ((*again)->tracks(), tracks);
  const std::vector<project::Carried> matte = (*again)->sequence().carried;
  ASSERT_EQ(matte.size(), 1u);
  EXPECT_EQ(matte[0].name, "Color Matte");
  EXPECT_EQ((*again)->tracks()[matte[0].track].name, "V1");
  EXPECT_EQ(matte[0].span, (project::UseSpan{0.0, 0.0, 10.0 / kNtsc30}));
  const std::vector<ClipSpan> by_document = {want[1], want[0], want[2]};
  expect_within_a_frame((*again)->clips(), by_document, kNtsc30);
  for (std::size_t i = 0; i < by_document.size(); ++i) {
    EXPECT_EQ((*again)->tracks()[(*again)->clips()[i].track].name, p.tracks()[by_document[i].track].name);
  }
  const std::vector<project::PictureUse> logo = (*again)->sequence().pictures;
  ASSERT_EQ(logo.size(), 1u);
  EXPECT_EQ(logo[0].name, "Logo");
  EXPECT_EQ(logo[0].span, (project::UseSpan{0.0, 0.0, 150.0 / kNtsc30}));
  const ClipSpan& cam = (*again)->clips()[1];
  EXPECT_EQ(cam.channel, "1");
  ASSERT_EQ(cam.further.size(), 1u);
  EXPECT_EQ(cam.further[0].channel, "2");
  EXPECT_EQ((*again)->tracks()[cam.further[0].track].name, "A3");
  EXPECT_NEAR(cam.further[0].span.start, 100.0, 0.5 / kNtsc30);  // moved with its clip
  EXPECT_NEAR(cam.further[0].span.source_start, cam.source_start, 1e-9);
  EXPECT_EQ((*again)->media(1), p.media(0));  // the stated facts carry over (on the grid already)
}

TEST(Xmeml, SyncedCopyNeverReplacesItsInput) {
  const testkit::TempDir dir("project-xmeml");
  const fs::path input = dir.write("cut.xml", kPremiere);
  auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  for (const fs::path& out : {input, dir.path() / "." / "cut.xml", fs::path(dir.path().native() + "//cut.xml")}) {
    SCOPED_TRACE(out.native());
    const auto r = (*opened)->write(out, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "refusing to overwrite the input project");
  }
  EXPECT_EQ(base::read_file(input).value(), kPremiere);
  const fs::path nowhere = dir.path() / "no such folder" / "out.xml";
  const auto r = (*opened)->write(nowhere, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with(nowhere.native() + ": ")) << r.error();
}

TEST(Xmeml, OtioProjectExportsToXmemlAndReopens) {
  const testkit::TempDir dir("project-xmeml");
  dir.write("Day 1/Cam A.mov");
  dir.write("room.wav");
  const auto fixture = base::read_file(fs::path(PROJECT_TEST_DATA) / "resolve_export.otio");
  ASSERT_TRUE(fixture.has_value());
  const fs::path file = dir.write("Day 1.otio", replace_all(*fixture, "@MEDIA@", project::path_to_url(dir.path())));
  auto otio = project::open(file);
  ASSERT_TRUE(otio.has_value()) << otio.error();
  const project::Project& p = **otio;

  std::vector<ClipMove> moves;
  for (std::size_t i = 0; i < p.clips().size(); ++i) moves.push_back({std::nullopt, i, p.clips()[i].start + 1.5});
  const fs::path out = project::Target(project::Target::Xmeml).suggested_output(p);
  EXPECT_EQ(out, dir.path() / "Day 1-sync.xml");
  const auto media = [&](std::size_t clip) { return p.media(clip); };
  const auto notes = project::export_::export_(project::Target::Xmeml, p, moves, media, out);
  ASSERT_TRUE(notes.has_value()) << notes.error();
  // 24 fps, and every time is a whole number of frames; only the generator, the clip
  // whose media is missing from the timeline and the transition stay behind.
  EXPECT_EQ(*notes, (std::vector<std::string>{"2 clip(s) without a usable media reference are not in the copy.",
                                              "1 transition(s) of the input are not in the copy"}));
  expect_xmllint_accepts(out);

  auto x = project::open(out);
  ASSERT_TRUE(x.has_value()) << x.error();
  EXPECT_EQ((*x)->description(), "Premiere / FCP 7 XML \"Day 1 (synced)\", 24 fps");
  // Every clip is back, moved, in the audio-first order of its tracks' lanes; the
  // video clips of the OTIO timeline were already folded into their audio clips.
  const auto& got = (*x)->clips();
  ASSERT_EQ(got.size(), p.clips().size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const ClipSpan& want = p.clips()[i];
    EXPECT_EQ(got[i].name, want.name);
    EXPECT_EQ(got[i].path, want.path);
    // Whole frames at 24 fps read back exactly, within one division's rounding.
    EXPECT_DOUBLE_EQ(got[i].start, want.start + 1.5);
    EXPECT_DOUBLE_EQ(got[i].source_start, want.source_start);
    EXPECT_DOUBLE_EQ(got[i].duration, want.duration);
    EXPECT_EQ((*x)->media(i).has_video, p.media(i).has_video);
  }
}

TEST(Xmeml, OpenDispatchesXmlInAnyLetterCase) {
  const testkit::TempDir dir("project-xmeml");
  const fs::path file = dir.write("cut.XML", kPremiere);
  auto opened = project::open(file);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)->description(), "Premiere / FCP 7 XML \"Concert night\", 29.97 fps");
  EXPECT_EQ((*opened)->path(), file);
}

// ---------------------------------------------------------------------------------
// What the editor cut, kept from the sequence to its copy

// One clip item: its name, start, end, in and out frames, and its file element.
std::string frames_item(const std::string& name, int start, int end, int in, int out, const std::string& file,
                        const std::string& extra = "") {
  return "<clipitem><name>" + name + "</name>" + extra + "<start>" + std::to_string(start) + "</start><end>" +
         std::to_string(end) + "</end><in>" + std::to_string(in) + "</in><out>" + std::to_string(out) + "</out>" +
         file + "</clipitem>";
}

std::string transition_item(int start, int end, const std::string& alignment) {
  return "<transitionitem><start>" + std::to_string(start) + "</start><end>" + std::to_string(end) +
         "</end><alignment>" + alignment + "</alignment><effect><name>Cross Dissolve</name></effect></transitionitem>";
}

// The copy of `text` written through the project's own writer, opened again.
std::unique_ptr<project::Project> own_copy(const testkit::TempDir& dir, const std::string& text,
                                           std::vector<std::string>* notes = nullptr) {
  const fs::path input = dir.write("cut.xml", text);
  auto opened = project::open(input);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return nullptr;
  const fs::path out = dir.path() / "cut-sync.xml";
  auto written = (*opened)->write(out, {});
  EXPECT_TRUE(written.has_value()) << written.error();
  if (notes != nullptr && written) *notes = *written;
  expect_xmllint_accepts(out);
  auto again = project::open(out);
  EXPECT_TRUE(again.has_value()) << again.error();
  return again ? std::move(*again) : nullptr;
}

// Whole frames read back exactly, within the rounding of a few divisions; what each
// clip shows and plays comes back as it was.
void expect_same_clips(const std::vector<ClipSpan>& got, const std::vector<ClipSpan>& want) {
  expect_near_clips(got, want, 1e-9);
  project::testing::expect_uses(got, project::testing::uses_of(want));
}

// Edges written as -1 lie inside a transition: at its cut (centred, on the earlier
// whole frame for an odd length; at its start or end when aligned there or fading
// from or to black), while in and out cover all the clip plays under it. The picture
// and the sound of each clip are linked items of one recording.
TEST(Xmeml, EdgesInsideTransitionsAreTheirCuts) {
  std::string track;
  auto add = [&](const std::string& piece) { track += piece; };
  auto file = [](const std::string& name) {
    return file_def(name, "/m/" + name + ".mov", "<media><video/><audio/></media>");
  };
  add(frames_item("A", 0, -1, 0, 60, file("A")));         // plays 0..60
  add(transition_item(40, 61, "center"));                 // cut at 50
  add(frames_item("B", -1, -1, 100, 200, file("B")));     // plays 40..140, between two transitions
  add(transition_item(120, 140, "start"));                // cut at 120
  add(frames_item("C", -1, 200, 0, 80, file("C")));       // plays 120..200
  add(frames_item("D", 300, -1, 0, 50, file("D")));       // plays 300..350
  add(transition_item(330, 350, "end-black"));            // fades out to its end
  add(transition_item(400, 410, "start-black"));          // fades in from its start
  add(frames_item("E", -1, 460, 0, 60, file("E")));       // plays 400..460
  add(frames_item("G", -1, -1, 0, 10, file("G")));        // touches no transition
  add(frames_item("H", -1, -1, 0, 30, file("H")));        // plays 480..510, only the transition after it
  add(transition_item(500, 510, "CENTER"));               // cut at 505
  add(frames_item("I", -1, 560, 0, 60, file("I")));       // plays 500..560
  const std::string text = doc(sequence({track}, "25", "<track>" + track + "</track>"));

  const auto x = open_text(text);
  ASSERT_TRUE(x);
  struct Want {
    const char* name;
    double start, source_start, duration;  // frames at 25 fps
  };
  const Want want[] = {
      {"A", 0, 0, 50}, {"B", 50, 110, 70}, {"C", 120, 0, 80}, {"D", 300, 0, 50},
      {"E", 400, 0, 60}, {"H", 480, 0, 25}, {"I", 505, 5, 55},
  };
  ASSERT_EQ(x->clips().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const ClipSpan& c = x->clips()[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(c.name, want[i].name);
    EXPECT_EQ(c.track, 1u);  // A1: the video items fold into their sound
    // Frame counts over 25: equal within the rounding of a few divisions.
    EXPECT_NEAR(c.start, want[i].start / 25.0, 1e-12);
    EXPECT_NEAR(c.source_start, want[i].source_start / 25.0, 1e-12);
    EXPECT_NEAR(c.duration, want[i].duration / 25.0, 1e-12);
    EXPECT_EQ(c.picture, true);
  }
  const std::vector<std::string> issues = {
      "A1: missing file /m/A.mov", "A1: missing file /m/B.mov", "A1: missing file /m/C.mov",
      "A1: missing file /m/D.mov", "A1: missing file /m/E.mov", "A1: missing file /m/H.mov",
      "A1: missing file /m/I.mov",
      "A1: clip \"G\" was skipped: where it starts and ends is not known",
      "V1: clip \"G\" was skipped: where it starts and ends is not known",
      "Export regenerates the sequence: effects and transitions are not carried over",
  };
  EXPECT_EQ(x->issues(), issues);

  // The copy places every clip by its cut, on whole frames: it reopens exactly.
  const testkit::TempDir dir("project-xmeml-transitions");
  const auto again = own_copy(dir, text);
  ASSERT_TRUE(again);
  expect_same_clips(again->clips(), x->clips());
}

// An editor may define a file twice, the picture in one definition and the sound in
// the other, or only once as the picture and refer to it from the audio items: whether
// an item gives sound is a fact of its track, and the file has what any of its
// definitions states.
TEST(Xmeml, SplitDefinitionsKeepEveryItem) {
  const std::string picture = "<file id=\"cam\"><pathurl>/m/cam.mov</pathurl><rate><timebase>25</timebase></rate>"
                              "<duration>1000</duration><media><video/></media></file>";
  const std::string sound = "<file id=\"cam\"><pathurl>/m/cam.mov</pathurl><media><audio><samplecharacteristics>"
                            "<samplerate>48000</samplerate></samplecharacteristics><channelcount>2</channelcount>"
                            "</audio></media></file>";
  const std::string only_picture = "<file id=\"cam2\"><pathurl>/m/cam2.mov</pathurl><rate><timebase>25</timebase>"
                                   "</rate><media><video/></media></file>";
  struct Case {
    const char* what;
    std::string bin;  // a master clip before the sequence
    std::string video_file, audio_file;
  };
  const Case cases[] = {
      // The sound's definition comes later in the document and describes the same file.
      {"picture first", "", picture, sound},
      // A master clip defines the sound before the sequence's picture-only definition.
      {"sound first", "<bin><children><clip>" + sound + "</clip></children></bin>", picture, "<file id=\"cam\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string video = "<track>" + frames_item("cam", 0, 100, 0, 100, c.video_file) +
                              frames_item("cam2", 100, 200, 0, 100, only_picture) +
                              frames_item("cam J", 190, 300, 290, 400, "<file id=\"cam\"/>") + "</track>";
    const std::string audio = frames_item("cam", 0, 100, 0, 100, c.audio_file) +
                              frames_item("cam2", 100, 200, 0, 100, "<file id=\"cam2\"/>") +
                              frames_item("cam L", 200, 300, 300, 400, "<file id=\"cam\"/>");
    const auto x = open_text(doc(c.bin + sequence({audio}, "25", video)));
    ASSERT_TRUE(x);
    expect_clips(x->clips(), {{"cam", "/m/cam.mov", 1, 0.0, 0.0, 4.0},
                              {"cam2", "/m/cam2.mov", 1, 4.0, 0.0, 4.0},
                              {"cam L", "/m/cam.mov", 1, 8.0, 12.0, 4.0},
                              {"cam J", "/m/cam.mov", 0, 7.6, 11.6, 4.4}});
    // The linked pictures fold into their sound; the J-cut's picture starts earlier and
    // stays a clip of its own, whose sound the sequence does not play.
    const bool pictures[] = {true, true, false, true};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(x->clips()[i].picture, pictures[i]) << i;
    EXPECT_FALSE(x->clips()[3].enabled);
    EXPECT_EQ(x->media(0), (MediaInfo{40.0, 25.0, {}, 48000u, 2u, true}));
    for (const std::string& issue : x->issues()) EXPECT_EQ(issue.find("video-only"), std::string::npos) << issue;
  }
}

// What each item plays survives into the copy: a disabled item (or an item of a
// disabled track) stays disabled, a camera file's sound used without its picture gets
// no video item, and a picture without its sound is its video item alone. A picture
// switched off on V1 and played again on V3 (Premiere's way of keeping a variant) keeps
// both items, each on or off as it was.
TEST(Xmeml, CopiesPlayWhatTheSequencePlayed) {
  const std::string cam = file_def("cam", "/m/cam.mov", "<media><video/><audio/></media>");
  const std::string off = "<enabled>FALSE</enabled>";
  const std::string video =
      "<track>" + frames_item("muted sound", 0, 100, 0, 100, cam) +
      frames_item("dark picture", 100, 200, 100, 200, "<file id=\"cam\"/>", "<enabled>false</enabled>") +
      frames_item("picture only", 400, 500, 400, 500, "<file id=\"cam\"/>") +
      frames_item("variant", 600, 700, 50, 150, "<file id=\"cam\"/>", off) + "</track><track></track><track>" +
      frames_item("variant", 600, 700, 50, 150, "<file id=\"cam\"/>") + "</track>";
  const std::string a1 = frames_item("muted sound", 0, 100, 0, 100, "<file id=\"cam\"/>", off) +
                         frames_item("variant", 600, 700, 50, 150, "<file id=\"cam\"/>") +
                         frames_item("dark picture", 100, 200, 100, 200, "<file id=\"cam\"/>") +
                         frames_item("sound only", 200, 300, 600, 700, "<file id=\"cam\"/>");
  const std::string a2 = std::string("<enabled>FALSE</enabled>") +
                         frames_item("track off", 0, 100, 900, 1000, "<file id=\"cam\"/>");
  const std::string text = doc(sequence({a1, a2}, "25", video));
  const auto x = open_text(text);
  ASSERT_TRUE(x);
  const std::vector<project::testing::ExpectedUse> want = {
      {"muted sound", true, false, true}, {"variant", true, true, false},      {"dark picture", true, true, false},
      {"sound only", false, true, true},  {"track off", false, false, true}, {"picture only", true, false, true},
  };
  project::testing::expect_uses(x->clips(), want);
  const auto variant = std::find_if(x->clips().begin(), x->clips().end(),
                                    [](const ClipSpan& c) { return c.name == "variant"; });
  ASSERT_NE(variant, x->clips().end());
  ASSERT_EQ(variant->further.size(), 1u);
  EXPECT_TRUE(variant->further[0].picture);
  EXPECT_TRUE(variant->further[0].enabled);
  EXPECT_EQ(x->tracks()[variant->further[0].track].name, "V3");

  const testkit::TempDir dir("project-xmeml-plays");
  const auto again = own_copy(dir, text);
  ASSERT_TRUE(again);
  // The copy lays out each track's clips by start, so they are compared by name.
  auto by_name = [](std::vector<ClipSpan> clips) {
    std::sort(clips.begin(), clips.end(), [](const ClipSpan& a, const ClipSpan& b) { return a.name < b.name; });
    return clips;
  };
  expect_same_clips(by_name(again->clips()), by_name(x->clips()));

  // In the copy's document: the items of each clip and whether they play.
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file((dir.path() / "cut-sync.xml").c_str()));
  std::map<std::string, std::string> items;  // name -> "V:TRUE A:FALSE" and so on
  for (const char* kind : {"video", "audio"}) {
    const std::string path = std::string("/xmeml/sequence/media/") + kind + "/track/clipitem";
    for (const pugi::xpath_node n : d.select_nodes(path.c_str())) {
      std::string& seen = items[n.node().child_value("name")];
      if (!seen.empty()) seen += ' ';
      seen += std::string(kind == std::string("video") ? "V:" : "A:") + n.node().child_value("enabled");
    }
  }
  const std::map<std::string, std::string> want_items = {
      {"muted sound", "V:TRUE A:FALSE"}, {"dark picture", "V:FALSE A:TRUE"}, {"sound only", "A:TRUE"},
      {"track off", "A:FALSE"},          {"picture only", "V:TRUE"},
      {"variant", "V:FALSE V:TRUE A:TRUE"},
  };
  EXPECT_EQ(items, want_items);
}

// A stereo camera clip as Premiere writes it: the picture on V1, cut shorter than its
// sound, and one clip item per channel on A1 and A2, all linked. Every copy and export
// keeps each item with its own channel and edges, moved with its file.
TEST(Xmeml, StereoPairsAndShorterPicturesKeepTheirItems) {
  const std::string cam = file_def("cam", "/m/cam.mov", "<media><video/><audio><channelcount>2</channelcount></audio></media>");
  auto channel = [](int n) {
    return "<sourcetrack><mediatype>audio</mediatype><trackindex>" + std::to_string(n) + "</trackindex></sourcetrack>";
  };
  const std::string video = "<track>" + frames_item("take", 100, 200, 50, 150, cam) + "</track>";
  const std::string a1 = frames_item("take", 100, 300, 50, 250, "<file id=\"cam\"/>" + channel(1));
  const std::string a2 = frames_item("take", 100, 300, 50, 250, "<file id=\"cam\"/>" + channel(2));
  const std::string text = doc(sequence({a1, a2}, "25", video));
  const testkit::TempDir dir("project-xmeml-stereo");
  const fs::path input = dir.write("cut.xml", text);
  auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.clips().size(), 1u);
  const ClipSpan& c = p.clips()[0];
  // The clip is its sound, which syncs it; the picture keeps its own end.
  EXPECT_NEAR(c.duration, 8.0, 1e-9);
  ASSERT_TRUE(c.picture_span);
  EXPECT_EQ(*c.picture_span, (project::UseSpan{4.0, 2.0, 4.0}));
  EXPECT_EQ(c.channel, "1");
  ASSERT_EQ(c.further.size(), 1u);
  EXPECT_EQ(c.further[0].channel, "2");
  EXPECT_EQ(p.tracks()[c.further[0].track].name, "A2");

  const std::vector<ClipMove> moves = {{std::nullopt, 0, 10.0}};  // 6 s later
  for (const project::Target target : {project::Target(project::Target::Same), project::Target(project::Target::Fcpxml)}) {
    SCOPED_TRACE(target.extension(p));
    const fs::path out = dir.path() / ("copy." + target.extension(p));
    ASSERT_TRUE(project::export_::export_(target, p, moves, [&](std::size_t i) { return p.media(i); }, out).has_value());
    const auto back = project::open(out);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ((*back)->clips().size(), 1u);
    const ClipSpan& b = (*back)->clips()[0];
    EXPECT_NEAR(b.start, 10.0, 1e-9);
    EXPECT_NEAR(b.duration, 8.0, 1e-9);
    ASSERT_TRUE(b.picture_span);
    EXPECT_NEAR(b.picture_span->start, 10.0, 1e-9);
    EXPECT_NEAR(b.picture_span->source_start, 2.0, 1e-9);
    EXPECT_NEAR(b.picture_span->duration, 4.0, 1e-9);
    EXPECT_EQ(b.channel, "1");
    ASSERT_EQ(b.further.size(), 1u);
    EXPECT_EQ(b.further[0].channel, "2");
    EXPECT_EQ(b.further[0].span, (project::UseSpan{10.0, 2.0, 8.0}));
    EXPECT_TRUE(b.further[0].enabled);
  }

  // In the XMEML copy the three items link to each other, each listing all three.
  const fs::path copy = dir.path() / "copy.xml";
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(copy.c_str()));
  const pugi::xpath_node_set items = d.select_nodes("//clipitem");
  ASSERT_EQ(items.size(), 3u);
  std::set<std::string> ids;
  for (const pugi::xpath_node n : items) ids.insert(n.node().attribute("id").value());
  for (const pugi::xpath_node n : items) {
    std::set<std::string> linked;
    for (const pugi::xml_node l : n.node().children("link")) linked.insert(l.child_value("linkclipref"));
    EXPECT_EQ(linked, ids) << n.node().attribute("id").value();
  }
  EXPECT_EQ(d.select_nodes("//video/track/clipitem[start='250' and end='350' and in='50' and out='150']").size(), 1u);
  EXPECT_EQ(d.select_nodes("//audio/track/clipitem[start='250' and end='450' and in='50' and out='250']").size(), 2u);

  // A Reaper project plays each clip's file once: the second channel is not an item of
  // its own there, and the note says so.
  const auto reaper = project::export_::export_(project::Target::Reaper, p, moves,
                                                [&](std::size_t i) { return p.media(i); }, dir.path() / "copy.rpp");
  ASSERT_TRUE(reaper.has_value()) << reaper.error();
  const std::vector<std::string> want_notes = {
      "1 further channel or picture items of clips are not in the copy: each clip plays its file once"};
  EXPECT_EQ(*reaper, want_notes);
}

// The sequence's markers stay in place and a clip's move with it; the timecode, its
// drop-frame counting and the sequence's name come back; a nested sequence the document
// does not define stays in the copy as it was, and an FCPXML export, which cannot nest
// what it does not know, holds a gap of its length and names it.
TEST(Xmeml, MarkersTimecodeAndNestedSequencesComeBack) {
  const std::string cam = file_def("cam", "/m/cam.mov", "<media><video/><audio/></media>");
  const std::string clip_marker = "<marker><name>clap</name><comment>take 2</comment><in>60</in><out>-1</out></marker>";
  const std::string nested = "<clipitem><name>Opening</name><start>300</start><end>400</end><in>0</in><out>100</out>"
                             "<sequence id=\"inner\"><name>Opening</name></sequence></clipitem>";
  const std::string video = "<track>" + nested + "</track>";
  const std::string a1 =
      frames_item("take", 100, 200, 50, 150, cam, "<rate><timebase>25</timebase></rate>") + nested;
  std::string text = doc(sequence({a1}, "25", video));
  // The clip's marker, the sequence's own, and a timecode of 01:00:00:00.
  text = replace_all(text, "</clipitem><clipitem><name>Opening", clip_marker + "</clipitem><clipitem><name>Opening");
  text = replace_all(text, "<media><video>",
                     "<timecode><rate><timebase>25</timebase></rate><string>01:00:00:00</string><frame>90000</frame>"
                     "<displayformat>NDF</displayformat></timecode><marker><name>chorus</name><in>500</in>"
                     "<out>550</out></marker><media><video>");
  const testkit::TempDir dir("project-xmeml-markers");
  const fs::path input = dir.write("cut.xml", text);
  auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  const project::Sequence seq = p.sequence();
  EXPECT_EQ(seq.name, "Seq");
  EXPECT_EQ(seq.start_timecode, 3600.0);
  EXPECT_FALSE(seq.drop_frame);
  ASSERT_EQ(seq.markers.size(), 1u);
  EXPECT_EQ(seq.markers[0], (project::Marker{"chorus", "", 20.0, 2.0}));
  EXPECT_TRUE(seq.left_out.empty());
  ASSERT_EQ(seq.carried.size(), 2u);  // its picture and its sound
  ASSERT_EQ(p.clips().size(), 1u);
  ASSERT_EQ(p.clips()[0].markers.size(), 1u);
  // Media frame 60 of a clip whose in-point 50 plays at 4 s.
  EXPECT_EQ(p.clips()[0].markers[0], (project::Marker{"clap", "take 2", 4.4, 0.0}));

  const std::vector<ClipMove> moves = {{std::nullopt, 0, 6.0}};
  for (const project::Target target : {project::Target(project::Target::Same), project::Target(project::Target::Fcpxml)}) {
    SCOPED_TRACE(target.extension(p));
    const fs::path out = dir.path() / ("copy." + target.extension(p));
    const auto notes = project::export_::export_(target, p, moves, [&](std::size_t i) { return p.media(i); }, out);
    ASSERT_TRUE(notes.has_value()) << notes.error();
    const std::string gap = "1 nested sequences and multicam clips of unknown content are written as gaps of their "
                            "length: Opening";
    EXPECT_EQ(std::find(notes->begin(), notes->end(), gap) != notes->end(), target == project::Target::Fcpxml);
    const auto back = project::open(out);
    ASSERT_TRUE(back.has_value()) << back.error();
    const project::Sequence again = (*back)->sequence();
    // A gap is no item of its own when read again.
    ASSERT_EQ(again.carried.size(), target == project::Target::Fcpxml ? 0u : 2u);
    if (!again.carried.empty()) {
      EXPECT_EQ(again.carried[0].name, "Opening");
      EXPECT_NEAR(again.carried[0].span.start, 12.0, 1e-9);
    }
    EXPECT_EQ(again.name, "Seq (synced)");
    EXPECT_EQ(again.start_timecode, 3600.0);
    EXPECT_FALSE(again.drop_frame);
    ASSERT_EQ(again.markers.size(), 1u);
    EXPECT_NEAR(again.markers[0].start, 20.0, 1e-9);
    EXPECT_NEAR(again.markers[0].duration, 2.0, 1e-9);
    ASSERT_EQ((*back)->clips().size(), 1u);
    ASSERT_EQ((*back)->clips()[0].markers.size(), 1u);
    EXPECT_NEAR((*back)->clips()[0].markers[0].start, 6.4, 1e-9);  // moved 2 s with its clip
    EXPECT_EQ((*back)->clips()[0].markers[0].note, "take 2");
  }
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file((dir.path() / "copy.xml").c_str()));
  EXPECT_STREQ(d.select_node("/xmeml/sequence/timecode/string").node().child_value(), "01:00:00:00");

  // The Reaper export holds both as the project's own, in time order: the clip's moved
  // with it, the sequence's a region over its length. A Reaper marker has no comment:
  // the note counts the one left out.
  const fs::path rpp = dir.path() / "copy.rpp";
  const auto notes = project::export_::export_(project::Target::Reaper, p, moves,
                                               [&](std::size_t i) { return p.media(i); }, rpp);
  ASSERT_TRUE(notes.has_value()) << notes.error();
  EXPECT_NE(std::find(notes->begin(), notes->end(),
                      "1 markers' notes are not in the copy: a Reaper marker holds a name alone"),
            notes->end());
  std::vector<std::string> marker_lines;
  std::istringstream written(base::read_file(rpp).value());
  for (std::string line; std::getline(written, line);) {
    if (base::trim(line).starts_with("MARKER")) marker_lines.push_back(line);
  }
  const std::vector<std::string> want_lines = {"  MARKER 1 6.40000000000000 \"clap\" 0 0 1 B",
                                               "  MARKER 1 20.00000000000000 \"chorus\" 1 0 1 B",
                                               "  MARKER 1 22.00000000000000 \"\" 1 0 1 B"};
  EXPECT_EQ(marker_lines, want_lines);
  const auto reaper = project::open(rpp);
  ASSERT_TRUE(reaper.has_value()) << reaper.error();
  const std::vector<project::Marker> in_reaper = (*reaper)->sequence().markers;
  ASSERT_EQ(in_reaper.size(), 2u);
  EXPECT_EQ(in_reaper[0].name, "clap");
  EXPECT_NEAR(in_reaper[0].start, 6.4, 1e-12);
  EXPECT_EQ(in_reaper[1].name, "chorus");
  EXPECT_NEAR(in_reaper[1].start, 20.0, 1e-12);
  EXPECT_NEAR(in_reaper[1].duration, 2.0, 1e-12);
}

// ---------------------------------------------------------------------------------
// Real files from other products, where the shared corpus sits beside the checkout.

// What the reader may skip of a real document, counted from the document itself: the
// clip items of the sequence's tracks whose file is defined nowhere, and the video items
// of files that can give no sound (no definition describes sound and no audio item uses
// them). Every other item is a clip or folds into one.
struct Skippable {
  std::size_t unknown = 0;
  std::size_t video_only = 0;
};

Skippable skippable(const fs::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single));
  pugi::xml_node seq = d.document_element().child("sequence");
  if (!seq) seq = d.select_node("//sequence").node();
  std::map<std::string, bool> sound;  // id -> some definition may give sound
  for (const pugi::xpath_node f : d.select_nodes("//file[@id and pathurl]")) {
    const pugi::xml_node media = f.node().child("media");
    sound[f.node().attribute("id").value()] |= !media || media.child("audio");
  }
  std::set<std::string> heard;
  for (const pugi::xpath_node f : seq.select_nodes("media/audio/track/clipitem/file[@id]")) {
    heard.insert(f.node().attribute("id").value());
  }
  Skippable out;
  for (const char* kind : {"video", "audio"}) {
    for (const pugi::xpath_node n : seq.select_nodes((std::string("media/") + kind + "/track/clipitem").c_str())) {
      const std::string id = n.node().child("file").attribute("id").value();
      // A nested sequence, a multicam clip and a file of no path (a title) are carried.
      const bool carried = n.node().child("sequence") || n.node().child("multiclip") ||
                           d.select_node(("//file[@id='" + id + "' and not(pathurl) and *]").c_str());
      if (carried) continue;
      if (!sound.contains(id)) {
        ++out.unknown;
      } else if (kind == std::string("video") && !sound.at(id) && !heard.contains(id)) {
        ++out.video_only;
      }
    }
  }
  return out;
}

// Read apart from the program, the Reaper export of every corpus sequence plays each
// sound of it over its own edges (a channel item longer or shorter than its pair's
// other channel is not cut to the other's length) and holds its markers.
TEST(Xmeml, CorpusReaperExportsPlayEverySoundAndHoldEveryMarker) {
  const auto found = testkit::corpus_dir("xmeml");
  if (!found) GTEST_SKIP() << testkit::corpus_absent("xmeml");
  const testkit::TempDir dir("project-xmeml-corpus-rpp");
  for (const auto& entry : fs::directory_iterator(*found)) {
    if (entry.path().extension() != ".xml") continue;
    SCOPED_TRACE(entry.path().native());
    auto opened = project::open(entry.path());
    if (!opened) continue;  // refused, as the corpus test above expects
    const project::Project& p = **opened;
    const fs::path rpp = dir.path() / (entry.path().stem().native() + ".rpp");
    const project::testing::ReaperExport written =
        project::testing::expect_reaper_export_plays_every_sound(p, project::testing::xmeml_uses(entry.path()), rpp);
    RecordProperty(entry.path().filename().native() + " sounds", static_cast<int>(written.sounds));
    // And it holds every marker of the sequence at its time, but those its note counts.
    const std::vector<project::testing::Mark> marks = project::testing::xmeml_markers(entry.path());
    project::testing::expect_same_markers(marks, project::testing::reaper_markers(rpp),
                                          1.0 / p.frame_rate().value_or(25.0),
                                          project::testing::markers_noted(written.notes));
    RecordProperty(entry.path().filename().native() + " markers", static_cast<int>(marks.size()));
  }
}

// B-roll on V2 over the camera: a picture of a file without sound is not synced and
// every copy keeps it, where it was while the camera moves, switched off where it
// was off, its markers with it; the note at open says so.
TEST(Xmeml, PicturesWithoutSoundAreInEveryCopy) {
  const std::string cam = file_def("cam", "file://localhost/m/cam.mov",
                                   "<media><video/><audio><channelcount>2</channelcount></audio></media>");
  const std::string broll = file_def("broll", "file://localhost/m/broll.mov", "<media><video/></media>");
  const std::string v1 = "<track>" + frames_item("Interview", 0, 500, 0, 500, cam) + "</track>";
  const std::string v2 = "<track>" +
                         frames_item("B-roll", 100, 200, 50, 150, broll,
                                     "<marker><name>cut here</name><in>75</in><out>-1</out></marker>") +
                         frames_item("B-roll off", 300, 350, 0, 50, "<file id=\"broll\"/>",
                                     "<enabled>FALSE</enabled>") +
                         "</track>";
  const std::string a1 = frames_item("Interview", 0, 500, 0, 500, "<file id=\"cam\"/>");
  const std::string text = doc(sequence({a1}, "25", v1 + v2));
  const testkit::TempDir dir("project-xmeml-broll");
  const fs::path input = dir.write("cut.xml", text);
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  const auto issues = p.issues();
  EXPECT_NE(std::find(issues.begin(), issues.end(), "2 video-only clip(s) can't be synced by sound and stay where they are"),
            issues.end());
  ASSERT_EQ(p.clips().size(), 1u);
  const std::vector<project::PictureUse> pictures = p.sequence().pictures;
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(p.tracks()[pictures[0].track].name, "V2");
  EXPECT_EQ(pictures[0].span, (project::UseSpan{4.0, 2.0, 4.0}));
  ASSERT_EQ(pictures[0].markers.size(), 1u);
  EXPECT_DOUBLE_EQ(pictures[0].markers[0].start, 5.0);  // frame 75 of the file, whose zero lies at 2 s
  EXPECT_FALSE(pictures[1].enabled);

  const std::vector<ClipMove> moves = {{std::nullopt, 0, 1.0}};  // the camera 1 s later
  std::vector<project::testing::Use> want = project::testing::xmeml_uses(input);
  ASSERT_EQ(want.size(), 4u);
  for (project::testing::Use& u : want) {
    if (u.file == "cam.mov") u.origin += 1.0;
  }
  const std::vector<project::testing::Mark> marks = {{"cut here", 5.0}};
  for (const project::Target target : {project::Target(project::Target::Same), project::Target(project::Target::Fcpxml)}) {
    SCOPED_TRACE(target.extension(p));
    const fs::path out = dir.path() / ("copy." + target.extension(p));
    ASSERT_TRUE(project::export_::export_(target, p, moves, [&](std::size_t i) { return p.media(i); }, out).has_value());
    const bool xml = target == project::Target::Same;
    if (xml) expect_xmllint_accepts(out);
    project::testing::expect_same_uses(want, xml ? project::testing::xmeml_uses(out) : project::testing::fcpxml_uses(out),
                                       0.04, 0.04);
    project::testing::expect_same_markers(
        marks, xml ? project::testing::xmeml_markers(out) : project::testing::fcpxml_markers(out), 0.04);
    const auto back = project::open(out);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ((*back)->clips().size(), 1u);
    EXPECT_EQ((*back)->sequence().pictures.size(), 2u);
  }
  // In Reaper an item of a file without sound shows its picture.
  const fs::path rpp = dir.path() / "copy.rpp";
  ASSERT_TRUE(project::export_::export_(project::Target::Reaper, p, moves, [&](std::size_t i) { return p.media(i); }, rpp)
                  .has_value());
  const auto reaper = project::open(rpp);
  ASSERT_TRUE(reaper.has_value()) << reaper.error();
  std::vector<std::pair<double, bool>> items;
  for (const ClipSpan& c : (*reaper)->clips()) {
    if (c.path.filename() == "broll.mov") items.emplace_back(c.start, c.enabled);
  }
  const std::vector<std::pair<double, bool>> want_items = {{4.0, true}, {12.0, false}};
  EXPECT_EQ(items, want_items);
}

// The FCPXML export of the XMEML document at `input`, nothing moved, beside it.
fs::path fcpxml_export(const fs::path& input) {
  const fs::path out = input.parent_path() / (input.stem().native() + "-export.fcpxml");
  const auto opened = project::open(input);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return out;
  const auto written = project::export_::export_(project::Target::Fcpxml, **opened, {},
                                                 [&](std::size_t i) { return (*opened)->media(i); }, out);
  EXPECT_TRUE(written.has_value()) << written.error();
  return out;
}

// A sound that runs on past its picture, the picture switched off: the FCPXML export
// writes the clip holding both with the sound's own range, so no sound is cut to its
// picture.
TEST(Xmeml, FcpxmlExportKeepsASoundLongerThanItsPicture) {
  const std::string cam = file_def("cam", "file://localhost/m/cam.mov",
                                   "<media><video/><audio><channelcount>2</channelcount></audio></media>");
  const std::string video =
      "<track>" + frames_item("take", 100, 200, 50, 150, cam, "<enabled>FALSE</enabled>") + "</track>";
  const std::string a1 = frames_item("take", 100, 300, 50, 250, "<file id=\"cam\"/>");
  const testkit::TempDir dir("project-xmeml-long-sound");
  const fs::path input = dir.write("cut.xml", doc(sequence({a1}, "25", video)));
  const fs::path out = fcpxml_export(input);
  project::testing::expect_same_uses(project::testing::xmeml_uses(input), project::testing::fcpxml_uses(out), 0.04,
                                     1e-6);
  const auto back = project::open(out);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ((*back)->clips().size(), 1u);
  EXPECT_NEAR((*back)->clips()[0].duration, 8.0, 1e-9);
}

// Two uses of one file stacked at one place, the upper switched off: the FCPXML export
// stacks them so, the switched-off picture above the one that plays.
TEST(Xmeml, FcpxmlExportStacksUsesOfOneFileAsTheSequenceDid) {
  const std::string cam = file_def("cam", "file://localhost/m/cam.mov",
                                   "<media><video/><audio><channelcount>2</channelcount></audio></media>");
  const std::string v1 = "<track>" + frames_item("take", 0, 250, 0, 250, cam) + "</track>";
  const std::string v2 =
      "<track>" + frames_item("take", 0, 250, 0, 250, "<file id=\"cam\"/>", "<enabled>FALSE</enabled>") + "</track>";
  const std::string a1 = frames_item("take", 0, 250, 0, 250, "<file id=\"cam\"/>");
  const testkit::TempDir dir("project-xmeml-stacked");
  const fs::path input = dir.write("cut.xml", doc(sequence({a1}, "25", v1 + v2)));
  const fs::path out = fcpxml_export(input);
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(out.c_str()));
  std::map<int, std::string> by_lane;  // lane -> enabled
  for (const pugi::xpath_node n : d.select_nodes("//asset-clip")) {
    by_lane[n.node().attribute("lane").as_int()] = n.node().attribute("enabled").as_string("1");
  }
  const std::map<int, std::string> want = {{1, "1"}, {2, "0"}};
  EXPECT_EQ(by_lane, want);
  project::testing::expect_same_uses(project::testing::xmeml_uses(input), project::testing::fcpxml_uses(out), 0.04,
                                     1e-6);
}

// A close-up on V1, its sound on A1, under a wide shot on V2 whose file has sound but no
// audio item: the own copy keeps the close-up on V1 and the wide shot on V2 above it,
// and the FCPXML export stacks the wide shot over the close-up.
TEST(Xmeml, CopiesAndExportsKeepThePicturesStacked) {
  const std::string media = "<media><video/><audio><channelcount>2</channelcount></audio></media>";
  const std::string close = file_def("close", "file://localhost/m/close.mov", media);
  const std::string wide = file_def("wide", "file://localhost/m/wide.mov", media);
  const std::string v1 = "<track>" + frames_item("close", 0, 250, 0, 250, close) + "</track>";
  const std::string v2 = "<track>" + frames_item("wide", 100, 200, 0, 100, wide) + "</track>";
  const std::string a1 = frames_item("close", 0, 250, 0, 250, "<file id=\"close\"/>");
  const testkit::TempDir dir("project-xmeml-stacking");
  const fs::path input = dir.write("cut.xml", doc(sequence({a1}, "25", v1 + v2)));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  const std::vector<project::testing::Use> uses = project::testing::xmeml_uses(input);

  const fs::path copy = dir.path() / "copy.xml";
  ASSERT_TRUE(p.write(copy, {}).has_value());
  project::testing::expect_same_uses(uses, project::testing::xmeml_uses(copy), 0.04, 0.04);
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(copy.c_str()));
  std::vector<std::string> video_tracks;
  for (const pugi::xpath_node t : d.select_nodes("/xmeml/sequence/media/video/track")) {
    std::string names;
    for (const pugi::xml_node item : t.node().children("clipitem")) names += item.child_value("name");
    video_tracks.push_back(names);
  }
  EXPECT_EQ(video_tracks, (std::vector<std::string>{"close", "wide"}));

  const fs::path out = fcpxml_export(input);
  project::testing::expect_same_uses(uses, project::testing::fcpxml_uses(out), 0.04, 1e-6);
  pugi::xml_document f;
  ASSERT_TRUE(f.load_file(out.c_str()));
  std::map<std::string, int> lanes;
  for (const pugi::xpath_node n : f.select_nodes("//asset-clip")) {
    lanes[n.node().attribute("name").value()] = n.node().attribute("lane").as_int();
  }
  EXPECT_GT(lanes["wide"], lanes["close"]);
  EXPECT_GT(lanes["close"], 0);
}

// Each file's own timecode (the source timecode the editor shows and relinks by) comes
// back in the copy: its frame count, rate, counting and reel.
TEST(Xmeml, CopiesKeepEachFilesTimecode) {
  const std::string tc =
      "<timecode><rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate><string>01;00;00;00</string>"
      "<frame>107892</frame><displayformat>DF</displayformat><reel><name>A001</name></reel></timecode>";
  const std::string cam = "<file id=\"cam\"><pathurl>file://localhost/m/cam.mov</pathurl><rate><timebase>30</timebase>"
                          "<ntsc>TRUE</ntsc></rate><duration>3000</duration>" + tc +
                          "<media><video/><audio><channelcount>2</channelcount></audio></media></file>";
  const std::string a1 = frames_item("take", 0, 300, 0, 300, cam);
  const testkit::TempDir dir("project-xmeml-file-timecode");
  const fs::path input = dir.write("cut.xml", doc(sequence({a1}, "30")));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const std::optional<project::SourceTimecode> stated = (*opened)->media(0).source_timecode;
  ASSERT_TRUE(stated);
  EXPECT_EQ(*stated, (project::SourceTimecode{107892.0, kNtsc30, true, "01;00;00;00", "A001"}));
  const fs::path out = dir.path() / "copy.xml";
  const std::vector<ClipMove> moves = {{std::nullopt, 0, 5.0}};
  ASSERT_TRUE((*opened)->write(out, moves).has_value());
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(out.c_str()));
  const pugi::xml_node written = d.select_node("//file[@id]/timecode").node();
  ASSERT_TRUE(written);
  EXPECT_STREQ(written.child_value("string"), "01;00;00;00");
  EXPECT_STREQ(written.child_value("frame"), "107892");
  EXPECT_STREQ(written.child_value("displayformat"), "DF");
  EXPECT_STREQ(written.child("reel").child_value("name"), "A001");
  EXPECT_STREQ(written.child("rate").child_value("timebase"), "30");
  const auto back = project::open(out);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ((*back)->media(0).source_timecode, stated);
}

// A colour matte, a title (a file of no path) and a nested sequence used twice, once
// from its second second: each stays where it was in every copy, what it draws or
// plays with it, the nested sequence defined once.
TEST(Xmeml, GeneratorsTitlesAndNestedSequencesAreInEveryCopy) {
  const std::string cam = file_def("cam", "file://localhost/m/cam.mov",
                                   "<media><video/><audio><channelcount>2</channelcount></audio></media>");
  const std::string inner_file = file_def("inner", "file://localhost/m/inner.mov",
                                          "<media><video/><audio><channelcount>2</channelcount></audio></media>");
  const std::string opening =
      "<sequence id=\"opening\"><name>Opening</name><duration>100</duration><rate><timebase>25</timebase></rate>"
      "<media><video><track>" + frames_item("inner take", 0, 100, 0, 100, inner_file) +
      "</track></video><audio><track>" + frames_item("inner take", 0, 100, 0, 100, "<file id=\"inner\"/>") +
      "</track></audio></media></sequence>";
  const auto nested = [](const std::string& id, int start, int end, int in, const std::string& sequence) {
    return "<clipitem id=\"" + id + "\"><name>Opening</name><start>" + std::to_string(start) + "</start><end>" +
           std::to_string(end) + "</end><in>" + std::to_string(in) + "</in><out>" + std::to_string(in + end - start) +
           "</out>" + sequence + "</clipitem>";
  };
  const std::string matte =
      "<generatoritem id=\"matte\"><name>Color Matte</name><start>50</start><end>100</end><in>0</in><out>50</out>"
      "<effect><name>Color</name><effectid>Color</effectid><effecttype>generator</effecttype>"
      "<mediatype>video</mediatype></effect><marker><name>matte marker</name><in>10</in><out>-1</out></marker>"
      "</generatoritem>";
  const std::string title = "<clipitem id=\"title\"><name>test_title</name><start>100</start><end>150</end><in>0</in>"
                            "<out>50</out><file id=\"drawn\"><name>test_title</name><mediaSource>GraphicAndType"
                            "</mediaSource><rate><timebase>25</timebase></rate><duration>50</duration><media><video/>"
                            "</media></file></clipitem>";
  const std::string v1 = "<track>" + frames_item("take", 0, 250, 0, 250, cam) + nested("v-open1", 250, 350, 0, opening) +
                         nested("v-open2", 400, 450, 25, "<sequence id=\"opening\"/>") + "</track>";
  const std::string v2 = "<track>" + matte + title + "</track>";
  const std::string a1 = frames_item("take", 0, 250, 0, 250, "<file id=\"cam\"/>") +
                         nested("a-open1", 250, 350, 0, "<sequence id=\"opening\"/>") +
                         nested("a-open2", 400, 450, 25, "<sequence id=\"opening\"/>");
  const testkit::TempDir dir("project-xmeml-carried");
  const fs::path input = dir.write("cut.xml", doc(sequence({a1}, "25", v1 + v2)));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.clips().size(), 1u);
  const project::Sequence seq = p.sequence();
  std::multiset<std::string> kinds;
  for (const project::Carried& c : seq.carried) {
    kinds.insert(c.name + (c.picture ? " picture" : "") + (c.sound ? " sound" : ""));
  }
  EXPECT_EQ(kinds, (std::multiset<std::string>{"Color Matte picture", "test_title picture", "Opening picture",
                                               "Opening picture", "Opening sound", "Opening sound"}));

  const std::vector<project::testing::Use> uses = project::testing::xmeml_uses(input);
  const std::vector<project::testing::Mark> marks = project::testing::xmeml_markers(input);
  ASSERT_EQ(marks.size(), 1u);
  // The second use plays the nested sequence from its frame 25: inner.mov's zero at 15 s.
  EXPECT_EQ(std::count_if(uses.begin(), uses.end(),
                          [](const project::testing::Use& u) { return u.file == "inner.mov" && u.origin == 15.0; }),
            2);
  const auto media = [&](std::size_t i) { return p.media(i); };
  {
    SCOPED_TRACE("own copy");
    const fs::path out = dir.path() / "copy.xml";
    ASSERT_TRUE(project::export_::export_(project::Target::Same, p, {}, media, out).has_value());
    expect_xmllint_accepts(out);
    project::testing::expect_same_uses(uses, project::testing::xmeml_uses(out), 0.04, 0.04);
    project::testing::expect_same_markers(marks, project::testing::xmeml_markers(out), 0.04);
    pugi::xml_document d;
    ASSERT_TRUE(d.load_file(out.c_str()));
    EXPECT_EQ(d.select_nodes("//sequence[media]").size(), 2u);  // the copy's and the nested one
    EXPECT_EQ(d.select_nodes("//file[mediaSource]").size(), 1u);
    const auto back = project::open(out);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ((*back)->sequence().carried.size(), seq.carried.size());
  }
  {
    SCOPED_TRACE("FCPXML export");
    const fs::path out = dir.path() / "copy.fcpxml";
    const auto notes = project::export_::export_(project::Target::Fcpxml, p, {}, media, out);
    ASSERT_TRUE(notes.has_value()) << notes.error();
    project::testing::expect_xmllint_valid(out, true);
    EXPECT_NE(std::find(notes->begin(), notes->end(),
                        "2 titles and generators are written as gaps of their length: Color Matte, test_title"),
              notes->end());
    project::testing::expect_same_uses(project::testing::drawn_as_gaps_left_out(uses, *notes),
                                       project::testing::fcpxml_uses(out), 0.04, 1e-6);
    project::testing::expect_same_markers(marks, project::testing::fcpxml_markers(out), 0.04);
    pugi::xml_document d;
    ASSERT_TRUE(d.load_file(out.c_str()));
    // One compound clip of what the nested sequence plays; each use, as its items did,
    // shows its picture and plays its sound apart.
    EXPECT_EQ(d.select_nodes("//resources/media").size(), 1u);
    EXPECT_EQ(d.select_nodes("//ref-clip[@name='Opening' and @srcEnable='video']").size(), 2u);
    EXPECT_EQ(d.select_nodes("//ref-clip[@name='Opening' and @srcEnable='audio']").size(), 2u);
  }
  {
    SCOPED_TRACE("Reaper export");
    const fs::path out = dir.path() / "copy.rpp";
    const auto written = project::testing::expect_reaper_export_plays_every_sound(p, uses, out);
    EXPECT_EQ(written.sounds, 3u);  // the camera, and what the nested sequence plays at each use
    project::testing::expect_same_markers(marks, project::testing::reaper_markers(out), 0.04);
  }
}

// Premiere sets a clip marker on each linked item of a recording: the clip holds it
// once, and the copy sets it on each item again, moved with the clip; a marker of one
// item alone stays one.
TEST(Xmeml, MarkersRepeatedOnLinkedItemsAreRepeatedInTheCopy) {
  const std::string cam = file_def("cam", "file://localhost/m/cam.mov",
                                   "<media><video/><audio><channelcount>2</channelcount></audio></media>");
  const std::string sync = "<marker><name>sync</name><in>100</in><out>-1</out></marker>";
  const std::string picture = "<marker><name>picture only</name><in>200</in><out>-1</out></marker>";
  const auto channel = [](int n) {
    return "<file id=\"cam\"/><sourcetrack><mediatype>audio</mediatype><trackindex>" + std::to_string(n) +
           "</trackindex></sourcetrack>";
  };
  const std::string v1 = "<track>" + frames_item("take", 0, 500, 0, 500, cam, sync + picture) + "</track>";
  const std::string a1 = frames_item("take", 0, 500, 0, 500, channel(1), sync);
  const std::string a2 = frames_item("take", 0, 500, 0, 500, channel(2), sync);
  const testkit::TempDir dir("project-xmeml-repeated-markers");
  const fs::path input = dir.write("cut.xml", doc(sequence({a1, a2}, "25", v1)));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.clips().size(), 1u);
  EXPECT_EQ(p.clips()[0].markers.size(), 2u);
  const std::vector<project::testing::Mark> marks = project::testing::xmeml_markers(input);
  ASSERT_EQ(marks.size(), 4u);

  const std::vector<ClipMove> moves = {{std::nullopt, 0, 1.0}};
  std::vector<project::testing::Mark> want = marks;
  for (project::testing::Mark& m : want) m.at += 1.0;
  const fs::path copy = dir.path() / "copy.xml";
  ASSERT_TRUE(project::export_::export_(project::Target::Same, p, moves, [&](std::size_t i) { return p.media(i); }, copy)
                  .has_value());
  project::testing::expect_same_markers(want, project::testing::xmeml_markers(copy), 0.04);
  const auto back = project::open(copy);
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ((*back)->clips().size(), 1u);
  EXPECT_EQ((*back)->clips()[0].markers.size(), 2u);
  // A format of one clip for the recording sets each once.
  const fs::path fcpxml = dir.path() / "copy.fcpxml";
  ASSERT_TRUE(
      project::export_::export_(project::Target::Fcpxml, p, moves, [&](std::size_t i) { return p.media(i); }, fcpxml)
          .has_value());
  project::testing::expect_same_markers({{"sync", 5.0}, {"picture only", 9.0}}, project::testing::fcpxml_markers(fcpxml),
                                        0.04);
}

// B-roll of a file without sound that states a source timecode: no one probes it, so
// the document's timecode is where it starts. The copy states it again, and the
// FCPXML export starts its asset there and counts the clip's in-point from it.
TEST(Xmeml, PicturesWithoutSoundKeepTheirFilesTimecode) {
  const std::string cam = file_def("cam", "file://localhost/m/cam.mov",
                                   "<media><video/><audio><channelcount>2</channelcount></audio></media>");
  const std::string broll = "<file id=\"broll\"><pathurl>file://localhost/m/broll.mov</pathurl><rate><timebase>25"
                            "</timebase></rate><duration>1000</duration><timecode><rate><timebase>25</timebase></rate>"
                            "<string>00:00:10:00</string><frame>250</frame><displayformat>NDF</displayformat>"
                            "</timecode><media><video/></media></file>";
  const std::string v1 = "<track>" + frames_item("Interview", 0, 500, 0, 500, cam) + "</track>";
  const std::string v2 = "<track>" + frames_item("B-roll", 100, 200, 50, 150, broll) + "</track>";
  const std::string a1 = frames_item("Interview", 0, 500, 0, 500, "<file id=\"cam\"/>");
  const testkit::TempDir dir("project-xmeml-broll-timecode");
  const fs::path input = dir.write("cut.xml", doc(sequence({a1}, "25", v1 + v2)));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.sequence().pictures.size(), 1u);
  EXPECT_EQ(p.sequence().pictures[0].media.start_timecode, std::optional(10.0));

  const project::MediaFn media = [&](std::size_t i) {
    project::MediaInfo m = p.media(i);
    m.start_timecode = 0.0;  // the camera's, as a probe finds it
    return m;
  };
  const fs::path xml = dir.path() / "copy.xml";
  ASSERT_TRUE(project::export_::export_(project::Target::Same, p, {}, media, xml).has_value());
  EXPECT_EQ(project::testing::xmeml_file_timecodes(xml)["broll.mov"], (std::set<std::string>{"00:00:10:00 250"}));

  const fs::path fcpxml = dir.path() / "copy.fcpxml";
  const auto notes = project::export_::export_(project::Target::Fcpxml, p, {}, media, fcpxml);
  ASSERT_TRUE(notes.has_value()) << notes.error();
  for (const std::string& n : *notes) EXPECT_EQ(n.find("no readable start timecode"), std::string::npos) << n;
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(fcpxml.c_str()));
  const pugi::xml_node asset = d.select_node("//asset[@name='broll']").node();
  ASSERT_TRUE(asset);
  EXPECT_STREQ(asset.attribute("start").value(), "10s");
  // Frame 50 of the file, 2 s past its first frame, plays at 4 s.
  project::testing::expect_same_uses(project::testing::xmeml_uses(input), project::testing::fcpxml_uses(fcpxml), 0.04,
                                     1e-6);
  const pugi::xml_node clip = d.select_node("//asset-clip[@name='B-roll']").node();
  ASSERT_TRUE(clip);
  EXPECT_STREQ(clip.attribute("start").value(), "12s");
}

TEST(Xmeml, CorpusFilesOpenOrRefuseAndTheirCopiesReopen) {
  const auto found = testkit::corpus_dir("xmeml");
  if (!found) GTEST_SKIP() << testkit::corpus_absent("xmeml");
  const fs::path& folder = *found;
  // What each document holds: the tracks of its sequence, and the clips its clip items
  // with sound fold into (linked video items and the other channels of a recording
  // repeat an audio item). Absent: the file is refused.
  struct Known {
    std::size_t tracks, clips;
  };
  const std::map<std::string, std::optional<Known>> known = {
      {"EMPTY_SEQUENCE.xml", std::nullopt},       // a master clip and no sequence
      {"Final Cut Pro XMEML.xml", Known{3, 6}},   // six cuts of one file, a relative pathurl
      {"Icebreaker-d\xc3\xb8vetolk.xml", Known{9, 1}},  // one recording on V1 and A1 to A8
      {"Multicam_Moser_1.xml", Known{16, 28}},   // most items are nested multicam sequences
      // An item lying between two transitions is read (its twin on the next track folds
      // into it); two video items starting inside a dissolve now start at its cut and
      // fold into the sound that starts there.
      {"fcp.sample.xml", Known{11, 54}},
      {"kdenlive_example_from_fcp.xml", Known{11, 64}},
      {"premiere_example.xml", Known{12, 9}},  // a video item folds into its sound on A8 the same way
  };
  const testkit::TempDir dir("project-xmeml-corpus");
  std::size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".xml") continue;
    ++seen;
    SCOPED_TRACE(entry.path().native());
    auto opened = project::open(entry.path());
    const std::string name = entry.path().filename().native();
    if (!opened) {
      EXPECT_TRUE(opened.error().starts_with(entry.path().native() + ": ")) << opened.error();
      EXPECT_EQ(opened.error().find('\n'), std::string::npos);
      EXPECT_TRUE(known.contains(name) && !known.at(name)) << opened.error();
      continue;
    }
    const project::Project& p = **opened;
    for (const ClipSpan& c : p.clips()) EXPECT_LT(c.track, p.tracks().size());
    if (const auto k = known.find(name); k != known.end()) {
      ASSERT_TRUE(k->second.has_value());
      EXPECT_EQ(p.tracks().size(), k->second->tracks);
      EXPECT_EQ(p.clips().size(), k->second->clips);
    }

    // No clip item with a known file and sound is lost: every edge written as -1 lies
    // against a transition, and the only items skipped are those the document itself
    // leaves without a file or without sound.
    const Skippable skip = skippable(entry.path());
    const std::vector<std::string> issues = p.issues();
    auto has = [&](const std::string& text) { return std::find(issues.begin(), issues.end(), text) != issues.end(); };
    EXPECT_EQ(has(fmt::format("{} clip(s) without usable media were skipped", skip.unknown)), skip.unknown > 0);
    EXPECT_EQ(has(fmt::format("{} video-only clip(s) can't be synced by sound and stay where they are", skip.video_only)),
              skip.video_only > 0);
    for (const std::string& issue : issues) {
      EXPECT_EQ(issue.find("was skipped: where it starts and ends"), std::string::npos) << issue;
    }
    for (const ClipSpan& c : p.clips()) EXPECT_TRUE(c.source_frame_rate.has_value()) << c.name;

    project::testing::expect_copies_keep_the_clips(p, dir.path(), entry.path().stem().native());

    // Read apart from the program, the copy that moves nothing plays every use of the
    // input: each channel item and each picture, on or off as it was; it holds the
    // markers at their times and the start timecode, and lasts as long as all it holds.
    const fs::path copy = dir.path() / (entry.path().stem().native() + "-uses.xml");
    const auto own_notes = p.write(copy, {});
    ASSERT_TRUE(own_notes.has_value());
    const double frame = 1.0 / p.frame_rate().value_or(25.0);
    const std::vector<project::testing::Use> uses = project::testing::xmeml_uses(entry.path());
    const auto [in_uses, copy_uses] =
        project::testing::expect_same_uses(uses, project::testing::xmeml_uses(copy), frame, frame);
    RecordProperty(name, fmt::format("{} uses, {} in the copy", in_uses, copy_uses));
    const std::vector<project::testing::Mark> marks = project::testing::xmeml_markers(entry.path());
    const double start = project::testing::xmeml_start_timecode(entry.path());
    project::testing::expect_same_markers(marks, project::testing::xmeml_markers(copy), frame,
                                          project::testing::markers_noted(*own_notes));
    EXPECT_NEAR(project::testing::xmeml_start_timecode(copy), start, 1e-6);
    project::testing::expect_length_covers(project::testing::xmeml_length(copy), project::testing::xmeml_uses(copy),
                                           project::testing::xmeml_markers(copy), 0.0);
    // Each file's own timecode is in the copy as the input stated it.
    {
      const auto stated = project::testing::xmeml_file_timecodes(entry.path());
      const auto written = project::testing::xmeml_file_timecodes(copy);
      for (const auto& [file, timecodes] : written) {
        for (const std::string& timecode : timecodes) EXPECT_TRUE(stated.at(file).contains(timecode)) << file << " " << timecode;
      }
      for (const project::testing::Use& u : project::testing::xmeml_uses(copy)) {
        EXPECT_EQ(written.contains(u.file), stated.contains(u.file)) << u.file;
      }
    }
    // And so does the FCPXML export, which counts the in-points in the same frames.
    const fs::path fcpxml = dir.path() / (entry.path().stem().native() + "-uses.fcpxml");
    const auto fcpxml_notes = project::export_::export_(project::Target::Fcpxml, p, {},
                                                        [&](std::size_t i) { return p.media(i); }, fcpxml);
    ASSERT_TRUE(fcpxml_notes.has_value());
    {
      SCOPED_TRACE("FCPXML export");
      project::testing::expect_same_uses(project::testing::drawn_as_gaps_left_out(uses, *fcpxml_notes),
                                         project::testing::fcpxml_uses(fcpxml), frame, 1e-6);
      project::testing::expect_same_markers(marks, project::testing::fcpxml_markers(fcpxml), frame,
                                            project::testing::markers_noted(*fcpxml_notes));
      EXPECT_NEAR(project::testing::fcpxml_start_timecode(fcpxml), start, frame);
      // A sound's edges lie on samples, each rounded apart: it may end a sample past.
      project::testing::expect_length_covers(project::testing::fcpxml_length(fcpxml),
                                             project::testing::fcpxml_uses(fcpxml),
                                             project::testing::fcpxml_markers(fcpxml), 1.0 / 48000.0);
    }
  }
  EXPECT_GT(seen, 0u);

  // Items between transitions, as the editor cut them: on A6 of fcp.sample.xml a clip
  // fades in from black at frame 3776 and dissolves out, centred on frame 4905.
  if (const auto p = project::open(folder / "fcp.sample.xml")) {
    const auto& c = (*p)->clips();
    const auto between = std::find_if(c.begin(), c.end(), [](const ClipSpan& x) {
      return x.name == "SCD082120" && std::abs(x.source_start) < 1e-9;
    });
    ASSERT_NE(between, c.end());
    EXPECT_NEAR(between->start, 3776.0 / 25.0, 1e-9);
    EXPECT_NEAR(between->duration, (4905.0 - 3776.0) / 25.0, 1e-9);
    EXPECT_EQ(between->picture, false);
  }
}

}  // namespace
