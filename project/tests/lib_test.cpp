#include "project/lib.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "project/export.hpp"
#include "testkit/current_dir.hpp"
#include "testkit/gzip.hpp"
#include "testkit/live_set.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;


TEST(Lib, EqualPathsCompareComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"a/b.wav", "a//b.wav", true},  {"a/b.wav", "a/./b.wav", true}, {"a/b.wav", "a/b.wav/", true},
      {"./b.wav", "b.wav", false},    {"/a/b", "a/b", false},         {"a/../b", "b", false},
      {"A/b", "a/b", false},          {"//x", "/x", true},            {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(project::equal_paths(c.a, c.b), c.equal);
  }
}

TEST(Lib, OpenDispatchesOnTheLowerCasedExtension) {
  const testkit::TempDir dir("project-lib");
  const std::string unsupported = ": unsupported project type (expected als, otio, fcpxml, fcpxmld, xml, rpp)";
  struct Case {
    std::string name;
    std::string reason;  // what follows "{path}"
  };
  const Case cases[] = {
      // The FCPXML reader is reached: these files do not exist.
      {"Show.FCPXMLD", ": No such file or directory"},
      {"Show.fcpxml", ": No such file or directory"},
      // A bundle folder as shell completion types it: the separator hides no name.
      {"Show.fcpxmld/", ": No such file or directory"},
      {"Show.fcpxmld//.", ": No such file or directory"},
      {"Set.Als", ": io: No such file or directory"},  // reaches the Live Set reader
      {"cut.XML", ": No such file or directory"},  // the XMEML reader, which finds no file
      {"mix.RpP", ": No such file or directory"},  // the Reaper reader, which finds no file
      {"notes.txt", unsupported},
      {"README", unsupported},
      {".als", unsupported},          // the only dot leads the name: no extension
      {"take.", unsupported},         // an empty extension
      {"take.\xff\xfe", unsupported},  // not UTF-8
      {"take.otio.bak", unsupported},  // only the last extension counts
      {"als", unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / c.name;
    const auto r = project::open(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), base::path_text(p) + c.reason);  // the path lossily as text
  }
  // The extension of the last component only, even when a folder has one.
  const fs::path in_folder = dir.path() / "Set.als" / "notes";
  ASSERT_FALSE(project::open(in_folder).has_value());
  EXPECT_EQ(project::open(in_folder).error(), in_folder.string() + unsupported);
}

TEST(Lib, OpenHandsOtioToItsReader) {
  const testkit::TempDir dir("project-lib");
  // A missing file reaches the reader, whose error is the operating system's text.
  const fs::path missing = dir.path() / "Missing.OTIO";
  const auto r = project::open(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), missing.string() + ": No such file or directory");

  const fs::path hidden = dir.write(".cut.otio",
                                    R"({"OTIO_SCHEMA": "Timeline.1", "tracks": {"OTIO_SCHEMA": "Stack.1",
                                        "children": []}})");
  const auto opened = project::open(hidden);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)->path(), hidden);
  EXPECT_EQ((*opened)->description(), "OpenTimelineIO, 25 fps");
  EXPECT_TRUE((*opened)->clips().empty());
}

TEST(Lib, PathToUrlEscapesEveryOtherByte) {
  struct Case {
    std::string path;
    std::string url;
  };
  const Case cases[] = {
      {"/Volumes/Media/a.wav", "file:///Volumes/Media/a.wav"},
      {"/Media/Day 1/Caf\xc3\xa9.wav", "file:///Media/Day%201/Caf%C3%A9.wav"},
      // A relative path is a relative reference: "file://rel/..." would name a host.
      {"rel/a-b_c~d.WAV", "rel/a-b_c~d.WAV"},
      {"media/909 kick.wav", "media/909%20kick.wav"},
      {"", ""},
      {"/x/100%+#?.wav", "file:///x/100%25%2B%23%3F.wav"},
      {std::string("/x/\x01.wav"), "file:///x/%01.wav"},
      {"/x/\xff.wav", "file:///x/%EF%BF%BD.wav"},  // invalid UTF-8 becomes U+FFFD first
      // A drive path is absolute: three slashes, the drive's colon as it stands, and
      // slashes for the separators Windows writes.
      {"C:/Users/Ann/take 1.wav", "file:///C:/Users/Ann/take%201.wav"},
      {"D:\\media\\a:b.wav", "file:///D:/media/a%3Ab.wav"},
      {"g:", "file:///g:"},
      // A network path names its machine as the host.
      {"//studio-nas/share/Day 1/a.wav", "file://studio-nas/share/Day%201/a.wav"},
      {"\\\\studio-nas\\share\\a.wav", "file://studio-nas/share/a.wav"},
      // Not a drive: a colon further on, or no separator after it.
      {"CD:/a.wav", "CD%3A/a.wav"},
      {"C:a.wav", "C%3Aa.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(project::path_to_url(c.path), c.url);
  }
}

TEST(Lib, UrlToPathDecodesEscapesAndDropsTheFileHost) {
  struct Case {
    std::string url;
    std::string path;
  };
  const Case cases[] = {
      {"file:///Volumes/Media/a.wav", "/Volumes/Media/a.wav"},
      {"file://localhost/Volumes/Media/a.wav", "/Volumes/Media/a.wav"},
      {"file://localhost", ""},
      {"/plain/path with blank.wav", "/plain/path with blank.wav"},
      {"/Media/Day%201/Caf%c3%A9.wav", "/Media/Day 1/Caf\xc3\xa9.wav"},
      // A relative name that merely begins with the word is a file name; as a host it
      // is another machine.
      {"localhost_take2.wav", "localhost_take2.wav"},
      {"localhost/a.wav", "localhost/a.wav"},
      {"file://localhost_take2.wav", "//localhost_take2.wav"},
      // A file on a share, in each form writers give it, keeps its host and slashes.
      {"file://studio-nas/share/a%20b.wav", "//studio-nas/share/a b.wav"},
      {"file:////studio-nas/share/a.wav", "//studio-nas/share/a.wav"},
      {"file://///studio-nas/share/a.wav", "//studio-nas/share/a.wav"},
      {"file://localhost//studio-nas/share/a.wav", "//studio-nas/share/a.wav"},
      {"file://localhost/%5C%5Cstudio-nas/share/a.wav", "//studio-nas/share/a.wav"},
      {"file:///%5c%5cstudio-nas%5cshare%5ca.wav", "//studio-nas/share/a.wav"},
      // Not hosts: a drive, folder steps; and a plain path stays as written.
      {"file://D:/media/a.wav", "D:/media/a.wav"},
      {"file://./a.wav", "./a.wav"},
      {"file://../a.wav", "../a.wav"},
      {"\\\\studio-nas\\share\\a.wav", "\\\\studio-nas\\share\\a.wav"},
      // Three slashes are this machine's root, however many follow.
      {"file:///tmp/a.wav", "/tmp/a.wav"},
      // Malformed escapes stay literal, scanning goes on after the percent sign.
      {"a%4.wav", "a%4.wav"},
      {"a%-1.wav", "a%-1.wav"},
      {"a%", "a%"},
      {"a%2", "a%2"},
      {"a%%41", "a%A"},
      {"a%FF.wav", "a\xef\xbf\xbd.wav"},  // a decoded byte that is not UTF-8
      {"file:/abs/a.wav", "file:/abs/a.wav"},
      // A drive path in a URL has no slash before its letter.
      {"file:///C:/Users/Ann/a.wav", "C:/Users/Ann/a.wav"},
      {"file://localhost/D%3a/media/a%20b.wav", "D:/media/a b.wav"},
      {"file://localhost/D%3A", "D:"},
      {"/E:/x.wav", "E:/x.wav"},
      {"C:/plain.wav", "C:/plain.wav"},
      // A one-letter folder with a colon in its name further on stays a path here.
      {"file:///a/C:/x.wav", "/a/C:/x.wav"},
      {"file:///CD:/x.wav", "/CD:/x.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(project::url_to_path(c.url).native(), c.path);
  }
}

TEST(Lib, UrlsRoundTrip) {
  const char* paths[] = {"/Media/Day 1/Caf\xc3\xa9 \xe5\xa3\xb0.wav", "/a/100% sure.wav", "rel/x.mov", "/",
                         "C:/Users/Ann/100% take.wav", "//studio-nas/share/100% take.wav"};
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(project::url_to_path(project::path_to_url(p)).native(), p);
  }
}

TEST(Lib, MediaUrlsResolveRelativeReferencesAgainstTheDocumentsFolder) {
  struct Case {
    std::string url;
    fs::path folder;
    fs::path path;
    bool local;
    std::optional<fs::path> relative;
  };
  const Case cases[] = {
      {"media/take%201.wav", "/p", "/p/media/take 1.wav", true, "media/take 1.wav"},
      {"../up.wav", "/p/q", "/p/q/../up.wav", true, "../up.wav"},
      // A host is the machine of a share; the form earlier exports wrote for a relative
      // path names it only where the folder holds the file (below).
      {"file://media/a.wav", "/p", "//media/a.wav", false, std::nullopt},
      {"/abs/a.wav", "/p", "/abs/a.wav", true, std::nullopt},
      {"file:///abs/a.wav", "/p", "/abs/a.wav", true, std::nullopt},
      {"media/a.wav", "", "media/a.wav", true, std::nullopt},
      // Nothing named: not the folder itself.
      {"", "/p", "", true, std::nullopt},
      {"file://localhost", "/p", "", true, std::nullopt},
      // Never joined: other schemes and Windows paths name no file here.
      {"http://host/a.wav", "/p", "http://host/a.wav", false, std::nullopt},
      {"C:/media/a.wav", "/p", "C:/media/a.wav", false, std::nullopt},
      {"file://localhost/D%3a/media/a.wav", "/p", "D:/media/a.wav", false, std::nullopt},
      {"file:///C:/media/a.wav", "/p", "C:/media/a.wav", false, std::nullopt},
      {"\\\\server\\share\\a.wav", "/p", "\\\\server\\share\\a.wav", false, std::nullopt},
      {"//server/share/a.wav", "/p", "//server/share/a.wav", false, std::nullopt},
      {"file://server/share/a.wav", "/p", "//server/share/a.wav", false, std::nullopt},
      {"file://localhost/%5C%5Cserver/share/a.wav", "/p", "//server/share/a.wav", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const project::MediaUrl m = project::media_url(c.url, c.folder);
    EXPECT_EQ(m.name.path, c.path);
    EXPECT_FALSE(m.name.overlong.has_value());
    EXPECT_EQ(m.local, c.local);
    EXPECT_EQ(m.relative, c.relative);
  }

  // Where the folder holds the file, the host form is the relative reference it was.
  const testkit::TempDir dir("media-url-host");
  const fs::path file = dir.write("media/a.wav", "RIFF");
  const project::MediaUrl beside = project::media_url("file://media/a.wav", dir.path());
  EXPECT_EQ(beside.name.path, file);
  EXPECT_TRUE(beside.local);
  EXPECT_EQ(beside.relative, fs::path("media/a.wav"));
}

TEST(Lib, HasUrlSchemeSeesSchemePrefixes) {
  struct Case {
    const char* text;
    bool scheme;
  };
  const Case cases[] = {
      {"http://host/a.wav", true}, {"https://h/a", true}, {"concat:a.wav|b.wav", true},
      {"file:/a.wav", true},       {"svn+ssh://x", true}, {"a.b-c:x", true},
      {"/abs/a:b.wav", false},     {"rel/a:b", false},    {"1http://x", false},
      {":x", false},               {"", false},           {"plain.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(project::has_url_scheme(c.text), c.scheme);
  }
}

TEST(Lib, RefuseOverwriteCatchesTheInputFile) {
  const testkit::TempDir dir("project-lib");
  const fs::path input = dir.write("in.otio", "input bytes");
  const fs::path other = dir.write("other.otio", "x");
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(input, dir.path() / "link.otio");
  fs::create_hard_link(input, dir.path() / "hard.otio");
  dir.write("Show.fcpxmld/Info.fcpxml", "bundle");
  fs::create_directory_symlink(dir.path() / "Show.fcpxmld", dir.path() / "alias.fcpxmld");
  const std::string d = dir.path().string();

  struct Case {
    std::string out;
    std::string in;
    bool refused;
  };
  const Case cases[] = {
      {d + "/in.otio", d + "/in.otio", true},
      {d + "//in.otio", d + "/in.otio", true},
      {d + "/in.otio/", d + "/in.otio", true},
      {d + "/./in.otio", d + "/in.otio", true},
      {d + "/sub/../in.otio", d + "/in.otio", true},  // another spelling of an existing file
      {d + "/link.otio", d + "/in.otio", true},       // a symbolic link to it
      {d + "/hard.otio", d + "/in.otio", true},       // a hard link: the same inode
      {d + "/other.otio", d + "/in.otio", false},
      {d + "/new.otio", d + "/in.otio", false},
      // A file that does not exist yet is compared as spelled.
      {d + "/sub/../new.otio", d + "/new.otio", false},
      {d + "/new.otio", d + "//new.otio", true},
      // A folder project is refused as a whole, inside and by any spelling.
      {d + "/Show.fcpxmld/Info.fcpxml", d + "/Show.fcpxmld", true},
      {d + "/Show.fcpxmld/new/x.fcpxml", d + "/Show.fcpxmld/", true},
      {d + "/alias.fcpxmld/Info.fcpxml", d + "/Show.fcpxmld", true},
      {d + "/sub/../Show.fcpxmld/y.fcpxml", d + "/Show.fcpxmld", true},
      {d + "/Show.fcpxmld-sync.fcpxml", d + "/Show.fcpxmld", false},
      {d + "/Show.fcpxmld", d + "/Show.fcpxmld/Info.fcpxml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out + " vs " + c.in);
    const auto r = project::refuse_overwrite(c.out, c.in);
    EXPECT_EQ(!r.has_value(), c.refused);
    if (!r) {
      EXPECT_EQ(r.error(), "refusing to overwrite the input project");
    }
  }
  EXPECT_EQ(base::read_file(input).value(), "input bytes");
  (void)other;
}

TEST(Lib, TwinOfNeedsBothTimesStrictlyWithinTolerance) {
  const std::vector<project::ClipSpan> clips = {
      {"a", "/m/a.wav", 0, 10.0, 1.0, 5.0},
      {"b", "/m/b.wav", 0, 0.0, 0.0, 5.0},
      {"a again", "/m/a.wav", 1, 10.01, 1.0, 5.0},
      {"a third", "/m//a.wav", 1, 10.0, 1.0, 5.0},
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* path;
    double start;
    double source_start;
    std::optional<std::size_t> twin;
  };
  const Case cases[] = {
      {"/m/a.wav", 10.0, 1.0, 0},      // the earliest of several matches
      {"/m/./a.wav", 10.01, 1.0, 0},   // equal paths, not equal spellings
      {"/m/b.wav", 0.0199, -0.0199, 1},
      {"/m/b.wav", 0.02, 0.0, std::nullopt},  // exactly the tolerance is not within it
      {"/m/b.wav", 0.0, -0.02, std::nullopt},
      {"/m/a.wav", 10.025, 1.0, 2},  // only the later clip is close enough
      {"/m/c.wav", 10.0, 1.0, std::nullopt},
      {"/m/a.wav", nan, 1.0, std::nullopt},
      {"/m/a.wav", 10.0, nan, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.start) + " " + std::to_string(c.source_start));
    EXPECT_EQ(project::twin_of(clips, c.path, c.start, c.source_start, 0.02), c.twin);
  }
  EXPECT_EQ(project::twin_of(clips, "/m/a.wav", 10.0, 1.0, nan), std::nullopt);
}

TEST(Lib, SyncNameKeepsFolderAndLastExtension) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/p/Show.fcpxmld", "/p/Show-sync.fcpxmld"}, {"/p/a.b.xml", "/p/a.b-sync.xml"},
      {"/p/Project", "/p/Project-sync"},           {"/p/.als", "/p/.als-sync"},
      {"cut.otio", "cut-sync.otio"},               {"/p/Caf\xc3\xa9.rpp", "/p/Caf\xc3\xa9-sync.rpp"},
      {"/p/bad\xff.xml", "/p/bad\xef\xbf\xbd-sync.xml"},
      // The copy of a bundle folder goes beside it, never inside it.
      {"/p/Show.fcpxmld/", "/p/Show-sync.fcpxmld"}, {"/p/Show.fcpxmld/.", "/p/Show-sync.fcpxmld"},
      {"/", "/-sync"},                             {"", "-sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(project::sync_name(c.in).native(), c.out);
  }
}

// A gzip-compressed Live Set with one clip on the track "Mics" naming these sample files.
std::string live_set_with(const std::string& relative, const std::string& absolute) {
  testkit::live_set::ClipXml c;
  c.relative = relative;
  c.absolute = absolute;
  namespace ls = testkit::live_set;
  return testkit::gzip(ls::set_xml(ls::track_xml("1", "Mics", ls::clip_xml(c))));
}

TEST(Lib, OverlongMediaNamesAreMissingFilesInEveryFormat) {
  // 40 KiB of "../" would be 14 000 path components; no path is made of it.
  std::string dots;
  while (dots.size() < 40 * 1024) dots += "../";
  const std::string url = "file:///" + dots + "a.wav";
  const std::string plain = dots + "a.wav";
  testkit::TempDir dir;
  dir.write("Samples/a.wav", "x");
  struct Case {
    std::string file;
    std::string document;
    std::string issue;  // before the overlong text
    std::string overlong;
  };
  const std::vector<Case> cases = {
      {"cut.fcpxml",
       R"(<?xml version="1.0"?><fcpxml version="1.10"><resources><format id="r1" frameDuration="1/25s"/>)"
       R"(<asset id="r2" start="0s" duration="60s" hasAudio="1"><media-rep kind="original-media" src=")" +
           url + R"("/></asset></resources><library><event name="E"><project name="P"><sequence format="r1">)"
                 R"(<spine><asset-clip ref="r2" offset="0s" duration="10s"/></spine></sequence></project></event>)"
                 R"(</library></fcpxml>)",
       "Storyline: missing file ", url},
      {"cut.xml",
       "<?xml version=\"1.0\"?><xmeml version=\"4\"><sequence><name>S</name><rate><timebase>25</timebase></rate>"
       "<media><audio><track><clipitem><name>c</name><start>0</start><end>100</end><in>0</in><out>100</out>"
       "<file id=\"f\"><pathurl>" +
           url + "</pathurl><rate><timebase>25</timebase></rate><media><audio/></media></file></clipitem></track>"
                 "</audio></media></sequence></xmeml>",
       "A1: missing file ", url},
      {"cut.rpp",
       "<REAPER_PROJECT 0.1 \"7.0\" 0\n  <TRACK\n    NAME Cam\n    <ITEM\n      POSITION 0\n      LENGTH 1\n"
       "      <SOURCE WAVE\n        FILE \"" +
           plain + "\"\n      >\n    >\n  >\n>\n",
       "Cam: missing file ", plain},
      {"song.als", live_set_with(plain, ""), "Mics / take: missing file ", plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto p = project::open(dir.write(c.file, c.document));
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ((*p)->clips().size(), 1u);
    EXPECT_TRUE((*p)->clips()[0].path.empty());
    const std::vector<std::string> issues = (*p)->issues();
    ASSERT_FALSE(issues.empty());
    EXPECT_EQ(issues[0], c.issue + c.overlong.substr(0, 64) + "... (" + std::to_string(c.overlong.size()) + " bytes)");
  }

  // A Live Set's overlong relative reference names no file: its absolute one is used.
  const auto set =
      project::open(dir.write("other.als", live_set_with(plain, (dir.path() / "Samples" / "a.wav").string())));
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ((*set)->clips().size(), 1u);
  EXPECT_EQ((*set)->clips()[0].path, dir.path() / "Samples" / "a.wav");
}

// One clip of one file in each of the five formats, naming its media as given: as a
// URL (FCPXML, XMEML, OpenTimelineIO), as a Reaper FILE and as a Live Set Path. Each
// is a file name with its document, the document and the name of the clip's track.
struct Naming {
  std::string fcpxml_src, xmeml_url, otio_url, reaper_file, live_path;
};

struct Document {
  std::string file;
  std::string text;
  std::string track;
};

std::vector<Document> documents_naming(const Naming& n) {
  return {
      {"cut.fcpxml",
       R"(<?xml version="1.0"?><fcpxml version="1.10"><resources><format id="r1" frameDuration="1/25s"/>)"
       R"(<asset id="r2" start="0s" duration="60s" hasAudio="1"><media-rep kind="original-media" )"
       R"(src=")" + n.fcpxml_src + R"("/></asset></resources><library><event name="E"><project name="P">)"
       R"(<sequence format="r1"><spine><asset-clip ref="r2" offset="0s" duration="10s"/></spine></sequence>)"
       R"(</project></event></library></fcpxml>)",
       "Storyline"},
      {"cut.xml",
       "<?xml version=\"1.0\"?><xmeml version=\"4\"><sequence><name>S</name><rate><timebase>25</timebase></rate>"
       "<media><audio><track><clipitem><name>c</name><start>0</start><end>100</end><in>0</in><out>100</out>"
       "<file id=\"f\"><pathurl>" +
           n.xmeml_url + "</pathurl><rate><timebase>25</timebase></rate><media><audio/></media></file></clipitem>"
                         "</track></audio></media></sequence></xmeml>",
       "A1"},
      {"cut.otio",
       R"({"OTIO_SCHEMA": "Timeline.1", "tracks": {"OTIO_SCHEMA": "Stack.1", "children": [{"OTIO_SCHEMA": "Track.1",
          "name": "A1", "kind": "Audio", "children": [{"OTIO_SCHEMA": "Clip.2", "name": "c",
          "source_range": {"start_time": {"rate": 25, "value": 0}, "duration": {"rate": 25, "value": 100}},
          "media_reference": {"OTIO_SCHEMA": "ExternalReference.1", "target_url": ")" +
           n.otio_url + R"("}}]}]}})",
       "A1"},
      {"cut.rpp",
       "<REAPER_PROJECT 0.1 \"7.0\" 0\n  <TRACK\n    NAME Cam\n    <ITEM\n      POSITION 0\n      LENGTH 4\n"
       "      <SOURCE WAVE\n        FILE \"" + n.reaper_file + "\"\n      >\n    >\n  >\n>\n",
       "Cam"},
      {"song.als", live_set_with("", n.live_path), "Mics / take"},
  };
}

// How every document reads its clip's media and every export writes it back.
struct MediaRead {
  std::string read;         // the path the readers give, and give again from each export
  std::string reaper_read;  // the Reaper reader's, where it keeps what it was given
  std::string fcpxml_url;   // what the FCPXML export writes as the media's src
  std::string xmeml_url;    // and the XMEML export as its pathurl
  std::string reaper_file;  // and the Reaper export as its FILE
  bool here = false;        // a file on this system: no missing-file issue anywhere
};

// The issues that say a clip's media is missing.
std::vector<std::string> missing_files(const project::Project& p) {
  std::vector<std::string> out;
  for (const std::string& issue : p.issues()) {
    if (issue.find("missing file") != std::string::npos) out.push_back(issue);
  }
  return out;
}

// Every document reads its clip's media as `want` says, a missing file unless it is
// here, and every export writes it back as `want` says, which reads back the same.
void expect_media_read_and_exported_as(const fs::path& dir, const std::vector<Document>& documents,
                                       const MediaRead& want) {
  for (const Document& d : documents) {
    SCOPED_TRACE(d.file);
    const auto p = project::open(dir / d.file);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ((*p)->clips().size(), 1u);
    const std::string path = d.file.ends_with(".rpp") ? want.reaper_read : want.read;
    EXPECT_EQ((*p)->clips()[0].path.native(), path);
    const std::vector<std::string> missing = missing_files(**p);
    if (want.here) {
      EXPECT_TRUE(missing.empty()) << missing.front();
    } else {
      EXPECT_EQ(missing, std::vector<std::string>{d.track + ": missing file " + path});
    }

    const project::MediaFn media = [&](std::size_t i) { return (*p)->media(i); };
    struct Export {
      project::Target target;
      std::string written;  // in the copy's text; "" for the own copy, whose text depends on the format
    };
    for (const Export& e : {Export{project::Target::Fcpxml, "src=\"" + want.fcpxml_url + "\""},
                            Export{project::Target::Xmeml, "<pathurl>" + want.xmeml_url + "</pathurl>"},
                            Export{project::Target::Reaper, "FILE \"" + want.reaper_file + "\"\n"},
                            Export{project::Target::Same, ""}}) {
      const fs::path out = dir / ("out-" + d.file + "-" + std::to_string(static_cast<int>(e.target)) + "." +
                                  e.target.extension(**p));
      SCOPED_TRACE(out.filename().native());
      const auto notes = project::export_::export_(e.target, **p, {}, media, out);
      ASSERT_TRUE(notes) << notes.error();
      if (!e.written.empty()) {
        EXPECT_NE(base::read_file(out).value().find(e.written), std::string::npos);
      }
      const auto back = project::open(out);
      ASSERT_TRUE(back) << back.error();
      ASSERT_EQ((*back)->clips().size(), 1u);
      // Reaper writes Windows' backslashes; the URLs read back with slashes.
      std::string again = (*back)->clips()[0].path.native();
      std::replace(again.begin(), again.end(), '\\', '/');
      EXPECT_EQ(again, want.read);
      EXPECT_EQ(missing_files(**back).size(), want.here ? 0u : 1u);
    }
  }
}

// A Windows drive path, in whichever form a document writes it, is read as the drive
// path it is, missing here even where a folder of that name lies in the working
// directory, and is written by every export as that drive's path.
TEST(Lib, DrivePathsAreMissingHereAndExportedAsTheirDrivesPaths) {
  testkit::TempDir dir;
  dir.write("D:/media/a b.wav", "RIFF");  // a relative path on this system
  const testkit::CurrentDir in(dir.path());
  const std::string url = "file://localhost/D%3a/media/a%20b.wav";
  const auto documents = documents_naming({"file:///D:/media/a%20b.wav", url, url, "D:\\media\\a b.wav", "D:/media/a b.wav"});
  for (const Document& d : documents) dir.write(d.file, d.text);
  const std::string written = "file:///D:/media/a%20b.wav";
  expect_media_read_and_exported_as(dir.path(), documents,
                                    {"D:/media/a b.wav", "D:\\media\\a b.wav", written, written, "D:\\media\\a b.wav"});
}

// A file on a network share (UNC), in each form the formats write it, is read as the
// network path it is: missing here, never joined to the project's folder (which holds
// a file of the name a join would give), shown as written, and written back by every
// export as that share's URL or Reaper path.
TEST(Lib, NetworkPathsAreMissingHereAndExportedAsNetworkPaths) {
  testkit::TempDir dir;
  const std::string share = "//studio-nas/share/Day 1/a b.wav";
  const std::string windows = "\\\\studio-nas\\share\\Day 1\\a b.wav";
  const std::string url = "file://studio-nas/share/Day%201/a%20b.wav";
  dir.write(windows, "RIFF");  // one file name on this system, beside the documents
  const testkit::CurrentDir in(dir.path());
  for (const std::string& xmeml : {url, std::string("file://localhost/%5C%5Cstudio-nas/share/Day%201/a%20b.wav"),
                                   std::string("file:////studio-nas/share/Day%201/a%20b.wav")}) {
    SCOPED_TRACE(xmeml);
    const auto documents = documents_naming({url, xmeml, url, windows, share});
    for (const Document& d : documents) dir.write(d.file, d.text);
    expect_media_read_and_exported_as(dir.path(), documents, {share, windows, url, url, windows});
  }
  // A Live Set may name the share with backslashes, relative reference or Path alike.
  for (const auto& [relative, absolute] : {std::pair<std::string, std::string>{windows, ""}, {"", windows}}) {
    const auto set = project::open(dir.write("other.als", live_set_with(relative, absolute)));
    ASSERT_TRUE(set) << set.error();
    ASSERT_EQ((*set)->clips().size(), 1u);
    EXPECT_EQ((*set)->clips()[0].path.native(), windows);
    EXPECT_EQ((*set)->issues(), std::vector<std::string>{"Mics / take: missing file " + windows});
  }
}

// A file of this system written with a leading "//", as a path or in a file URL
// ("file:////tmp/...", "file://///tmp/...", or with its first folder as the URL's host,
// "file://tmp/..."), is that file: found, never missing, and written back by every
// export as a local path and URL. The same text names a share where no such file is
// here (above), and a share written with backslashes stays one whatever this system
// holds.
TEST(Lib, LocalFilesWrittenAsSharesAreFoundAndExportedAsLocalPaths) {
  testkit::TempDir dir;
  const fs::path local = dir.write("Samples/take 1.wav", "RIFF");
  ASSERT_TRUE(local.is_absolute());
  const std::string text = local.native();
  const std::string doubled = "/" + text;  // "//tmp/.../Samples/take 1.wav"
  const std::string escaped = project::path_to_url(local).substr(std::string("file://").size());
  ASSERT_TRUE(escaped.starts_with("/"));
  const std::string fcpxml_url = "file://" + escaped;  // "file:///tmp/.../take%201.wav"
  const std::string xmeml_url = "file://localhost" + escaped;
  for (const std::string& url : {"file:///" + escaped, "file://" + escaped.substr(1), "file:////" + escaped}) {
    SCOPED_TRACE(url);
    const auto documents = documents_naming({url, url, url, doubled, doubled});
    for (const Document& d : documents) dir.write(d.file, d.text);
    expect_media_read_and_exported_as(dir.path(), documents,
                                      {text, text, fcpxml_url, xmeml_url, text, /*here=*/true});
  }
  // A Live Set's relative reference may be written so too; the sample is in its
  // Samples folder, as Live wants it.
  const auto set = project::open(dir.write("other.als", live_set_with(doubled, "")));
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ((*set)->clips().size(), 1u);
  EXPECT_EQ((*set)->clips()[0].path.native(), text);
  EXPECT_TRUE((*set)->issues().empty()) << (*set)->issues().front();

  // Windows' own forms of a share name it even where this system has a file there.
  for (const std::string& url : {"file://localhost/%5C%5C" + escaped.substr(1), "file:///%5C%5C" + escaped.substr(1)}) {
    SCOPED_TRACE(url);
    const project::MediaUrl m = project::media_url(url, dir.path());
    EXPECT_FALSE(m.local);
    EXPECT_TRUE(base::is_network_path(m.name.path.native())) << m.name.path;
  }
}

}  // namespace
