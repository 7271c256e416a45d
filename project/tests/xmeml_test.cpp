#include "project/xmeml.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "expect_clips.hpp"
#include "project/export.hpp"
#include "testkit/corpus.hpp"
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
       MediaInfo{10.0, 25.0, {}, 48000u, 2u, true}, "/D:/Shoot/Cam A.mov", true},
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
  const fs::path cam = "/D:/Shoot/Cam A.mov";
  const fs::path zoom = "/D:/Audio/Kra\xcc\x8akeklubben \xc3\xb8/ZOOM0001.WAV";
  expect_clips(x->clips(), {
                               {"Cam A", cam, 1, 1800 / kNtsc30, 300 / kNtsc30, 900 / kNtsc30},
                               {"Zoom", zoom, 1, 1800 / kNtsc30, 0.0, 3600 / kNtsc30},  // start from end - (out - in)
                               {"", zoom, 2, 0.0, 1800 / kNtsc30, 900 / kNtsc30},
                           });
  EXPECT_EQ(x->media(0), (MediaInfo{3000 / kNtsc30, kNtsc30, {}, 48000u, 2u, true}));
  EXPECT_EQ(x->media(1), (MediaInfo{{}, {}, {}, {}, 4u, false}));
  EXPECT_EQ(x->media(2), x->media(1));

  const std::vector<std::string> issues = {
      "A1: missing file /D:/Shoot/Cam A.mov",
      "A1: missing file " + zoom.native(),
      "A2: missing file " + zoom.native(),
      "1 video-only clip(s) can't be synced by sound and were skipped",
      "Export regenerates the sequence: effects, titles and transitions are not carried over",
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
  // The nested sequence, the undefined id, the missing out and the unplaceable item;
  // the item inside a group is not a track's own and is not read at all.
  const std::vector<std::string> issues = {
      "A1: missing file /Volumes/Media/Take 1.WAV",
      "4 clip(s) without usable media were skipped",
      "Export regenerates the sequence: effects, titles and transitions are not carried over",
  };
  EXPECT_EQ(x->issues(), issues);
}

TEST(Xmeml, ClipItemStartFallsBackToItsEnd) {
  struct Case {
    const char* times;
    std::optional<double> start;  // seconds at 25 fps; absent: skipped
  };
  const Case cases[] = {
      {"<start>100</start><end>200</end><in>0</in><out>100</out>", 4.0},
      {"<start>0</start><end>100</end><in>0</in><out>100</out>", 0.0},
      {"<start>-1</start><end>250</end><in>0</in><out>100</out>", 6.0},  // frame 150
      {"<end>250</end><in>0</in><out>100</out>", 6.0},
      {"<start>x</start><end>250</end><in>0</in><out>100</out>", 6.0},
      {"<start>nan</start><end>250</end><in>0</in><out>100</out>", 6.0},  // a NaN start places nothing
      {"<start>-1</start><end>nan</end><in>0</in><out>100</out>", std::nullopt},
      {"<start>-1</start><end>-1</end><in>0</in><out>100</out>", std::nullopt},
      {"<start>-1</start><in>0</in><out>100</out>", std::nullopt},
      {"<start>0</start><end>100</end><out>100</out>", std::nullopt},
      {"<start>0</start><end>100</end><in>0</in>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.times);
    const auto x = open_text(doc(sequence({item(file_def("f", "/a.wav"), c.times)})));
    ASSERT_TRUE(x);
    ASSERT_EQ(x->clips().size(), c.start ? 1u : 0u);
    if (c.start) {
      EXPECT_DOUBLE_EQ(x->clips()[0].start, *c.start);
    } else {
      EXPECT_EQ(x->issues().at(0), "1 clip(s) without usable media were skipped");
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
  EXPECT_EQ(ntsc->issues(), std::vector<std::string>{
                                "Export regenerates the sequence: effects, titles and transitions are not carried over"});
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
  EXPECT_EQ(x->issues().at(2), "1 video-only clip(s) can't be synced by sound and were skipped");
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
    std::string note;  // empty: none
  };
  const Case cases[] = {
      {25.0, 10.0, 2.0, ""},
      {25.0, 10.01, 2.0, "Premiere XML counts in whole frames: positions rounded at 25 fps (up to 10.0 ms)."},
      // Start and in both round; only the shift of the file's time zero counts.
      {25.0, 10.01, 2.01, ""},
      // 10 s is frame 299.7 at 30000/1001 per second, rounded to 300, which is 10.01 s.
      {29.97, 10.0, 0.0, "Premiere XML counts in whole frames: positions rounded at 29.97 fps (up to 10.0 ms)."},
      {30000.0 / 1001.0, 1.0, 0.0, "Premiere XML counts in whole frames: positions rounded at 29.97 fps (up to 1.0 ms)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    Timeline t;
    t.frame_rate = c.fps;
    t.tracks = {OutTrack{"A", {{out_clip("a", "/a.wav", c.start, c.source_start, 5.0)}}}};
    const auto written = project::xmeml::write(t);
    if (c.note.empty()) {
      EXPECT_TRUE(written.notes.empty()) << written.notes.at(0);
    } else {
      EXPECT_EQ(written.notes, std::vector<std::string>{c.note});
    }
  }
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

// The reopened clips match within one frame: start, in and out each round to the
// nearest frame (half a frame), and a duration is the difference of two such values.
void expect_within_a_frame(const std::vector<ClipSpan>& got, const std::vector<ClipSpan>& want, double fps) {
  ASSERT_EQ(got.size(), want.size());
  const double frame = 1.0 / fps;
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_NEAR(got[i].start, want[i].start, frame);
    EXPECT_NEAR(got[i].source_start, want[i].source_start, frame);
    EXPECT_NEAR(got[i].duration, want[i].duration, frame);
  }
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
      OutTrack{"Cam", {{out_clip("A", "/D:/Shoot/Cam A.mov", 0.0, 1.234, 10.0, cam),
                        out_clip("C", "/D:/Shoot/Cam A.mov", 12.345, 40.0, 7.5, cam)},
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
    // The relative path reads back relative to the document's folder.
    want.push_back({c->name, c->path.is_relative() ? dir.path() / c->path : c->path, track, c->start, c->source_start,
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
  // 100 s and 3 s are off the 29.97 grid.
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_TRUE(notes->at(0).starts_with("Premiere XML counts in whole frames: positions rounded at 29.97 fps"));
  expect_xmllint_accepts(out);

  auto again = project::open(out);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)->description(), "Premiere / FCP 7 XML \"cut (synced)\", 29.97 fps");
  std::vector<ClipSpan> want = p.clips();
  want[0].start = 100.0;
  want[1].start = 3.0;
  want[1].duration = 20.0;
  want[2].start = 0.0;
  // The empty video track is gone; Cam A's video makes V1 again. Within a track the
  // clips go by start, so the moved Zoom clip now comes first on A1.
  const std::vector<Track> tracks = {{"V1", true}, {"A1", false}, {"A2", false}};
  EXPECT_EQ((*again)->tracks(), tracks);
  const std::vector<ClipSpan> by_document = {want[1], want[0], want[2]};
  expect_within_a_frame((*again)->clips(), by_document, kNtsc30);
  for (std::size_t i = 0; i < by_document.size(); ++i) EXPECT_EQ((*again)->clips()[i].track, by_document[i].track);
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
  EXPECT_TRUE(notes->empty());  // 24 fps, and every time is a whole number of frames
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
// Real files from other products, where the shared corpus sits beside the checkout.

TEST(Xmeml, CorpusFilesOpenOrRefuseAndTheirCopiesReopen) {
  const auto found = testkit::corpus_dir("xmeml");
  if (!found) GTEST_SKIP() << "no xmeml corpus (set VANDRELUME_CORPUS)";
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
      {"fcp.sample.xml", Known{11, 55}},
      {"kdenlive_example_from_fcp.xml", Known{11, 64}},
      {"premiere_example.xml", Known{12, 10}},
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

    const fs::path out = dir.path() / ("copy-" + name);
    const auto notes = p.write(out, {});
    ASSERT_TRUE(notes.has_value()) << notes.error();
    expect_xmllint_accepts(out);
    auto again = project::open(out);
    ASSERT_TRUE(again.has_value()) << again.error();
    // The copy lays each track out in lanes ordered by start, so the clips are compared
    // by file and start rather than by index.
    auto by_file = [](std::vector<ClipSpan> clips) {
      std::stable_sort(clips.begin(), clips.end(), [](const ClipSpan& a, const ClipSpan& b) {
        return a.path != b.path ? a.path < b.path : a.start < b.start;
      });
      return clips;
    };
    expect_within_a_frame(by_file((*again)->clips()), by_file(p.clips()), p.frame_rate().value());
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
