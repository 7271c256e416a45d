#include "project/reaper.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "copy_checks.hpp"
#include "project/export.hpp"
#include "testkit/corpus.hpp"
#include "testkit/current_dir.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using project::ClipMove;
using project::ClipSpan;
using project::reaper::ItemLines;
using project::reaper::Reaper;

std::unique_ptr<Reaper> read(std::string_view text, const fs::path& path = "/p/x.rpp") {
  auto r = Reaper::from_str(path, text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? std::move(*r) : nullptr;
}

// A project holding `body` inside one TRACK chunk.
std::string in_track(std::string_view body) {
  return "<REAPER_PROJECT 0.1 \"7.0\" 0\n  <TRACK\n    NAME Cam\n" + std::string(body) + "  >\n>\n";
}

std::string item(std::string_view position, std::string_view length, std::string_view extra = "",
                 std::string_view file = "FILE \"a.wav\"", std::string_view after_source = "") {
  return "    <ITEM\n      POSITION " + std::string(position) + "\n      LENGTH " + std::string(length) + "\n" +
         std::string(extra) + "      <SOURCE WAVE\n        " + std::string(file) + "\n      >\n" +
         std::string(after_source) + "    >\n";
}

// A second take as Reaper writes it: after the first take's source.
std::string with_take(std::string_view extra = "") {
  return item("0", "1", extra, "FILE a.wav", "      TAKE\n      NAME other\n      <SOURCE WAVE\n        FILE b.wav\n      >\n");
}

// Splits at "\n" keeping every line's own end, for line-by-line comparisons.
std::vector<std::string> raw_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

TEST(Reaper, Tokenizer) {
  struct Case {
    const char* line;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"  NAME Cam  ", {"NAME", "Cam"}},
      {"FILE \"sub dir/a.wav\" 1", {"FILE", "sub dir/a.wav", "1"}},
      {"NAME 'say \"hi\"'", {"NAME", "say \"hi\""}},
      {"NAME `it's \"x\"`", {"NAME", "it's \"x\""}},
      {"NAME \"\"", {"NAME", ""}},
      {"NAME \"never closed", {"NAME", "never closed"}},
      {"\"a b\"c", {"a b", "c"}},             // a closing quote ends the token
      {"hel\"lo x", {"hel\"lo", "x"}},         // a quote inside a word is a character
      {"A\xC2\xA0" "B\xE3\x80\x80" "C\xC2\x85" "D", {"A", "B", "C", "D"}},  // U+00A0, U+3000, U+0085
      {"\xE3\x80\x80 KEY \t", {"KEY"}},
      {"A\xE2\x80\x8B" "B", {"A\xE2\x80\x8B" "B"}},  // zero-width space is no separator
      {"", {}},
      {"   ", {}},
      {"'' `` \"\"", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(project::reaper::tokens(c.line), c.tokens);
  }
}

TEST(Reaper, QuoteReadsBackThroughTheTokenizer) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  const Case cases[] = {
      {"Cam", "\"Cam\""},
      {"", "\"\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "`it's \"x\"`"},
      {"a\"b'c`d", "\"a'b'c`d\""},  // all three: the only case that loses a character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string quoted = project::reaper::quote(c.text);
    EXPECT_EQ(quoted, c.quoted);
    const auto back = project::reaper::tokens("NAME " + quoted);
    ASSERT_EQ(back.size(), 2u);
    if (std::string_view(c.text) != "a\"b'c`d") {
      EXPECT_EQ(back[1], c.text);
    }
  }
}

TEST(Reaper, HeaderCheck) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"<REAPER_PROJECT 0.1 \"7.0\" 0\n>\n", true},
      {"\n\n   \t<REAPER_PROJECT\n>", true},
      {"\xE3\x80\x80<REAPER_PROJECT\n>", true},  // Unicode white space before it
      {"<REAPER_PROJECT", true},
      {"\xEF\xBB\xBF<REAPER_PROJECT 0.1\n>\n", false},  // byte-order mark
      {"<reaper_project 0.1\n>\n", false},
      {"REAPER_PROJECT\n", false},
      {"<REAPER_PROJEC", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = Reaper::from_str("/p/Caf\xc3\xa9.rpp", c.text);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error(), "/p/Caf\xc3\xa9.rpp: not a Reaper project");
    }
  }
}

TEST(Reaper, LinesAndNewline) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string newline;
  };
  const std::string h = "<REAPER_PROJECT";
  const Case cases[] = {
      {h + "\nA\n", {h, "A"}, "\n"},
      {h + "\r\nA\r\n", {h, "A"}, "\r\n"},
      {h + "\nA\r\nB\n", {h, "A", "B"}, "\r\n"},  // one pair anywhere decides
      {h + "\nA", {h, "A"}, "\n"},                  // no final line end
      {h + "\nA\n\n", {h, "A", ""}, "\n"},          // two give one empty last line
      {h + "\nA\rB\r\r\n", {h, "A\rB\r"}, "\r\n"},  // only the \r before \n goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = read(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lines(), c.lines);
    EXPECT_EQ(r->newline(), c.newline);
  }
}

TEST(Reaper, ReadsTracksAndItems) {
  const std::string text =
      "<REAPER_PROJECT 0.1 \"7.0\" 0\n"
      "  >\n"  // stray closers
      ">\n"
      "<REAPER_PROJECT\n"
      "  <ITEM\n"  // directly in the project: no item
      "    POSITION 1\n    LENGTH 1\n    <SOURCE WAVE\n      FILE /x/top.wav\n    >\n"
      "  >\n"
      "  <TRACK {GUID-1}\n"
      "    NAME Cam\n"
      "    NAME \"Cam A\"\n"  // a later name wins
      "    <ITEM\n"
      "      POSITION 10\n"
      "      LENGTH 5.5\n"
      "      SOFFS 1.25\n"
      "      NAME 'Take \"one\"'\n"
      "      <SOURCE WAVE\n"
      "        FILE \"sub dir/a.wav\" 1\n"
      "      >\n"
      "    >\n"
      "    <ITEM\n"
      "      LENGTH 2\n"
      "      POSITION -0.5\n"
      "      SOFFS bad\n"
      "      <SOURCE FLAC\n"
      "        FILE /abs/b.flac\n"
      "      >\n"
      "    >\n"
      "  >\n"
      "  <TRACK\n"
      "    NAME \"\"\n"  // empty keeps the default
      "  >\n"
      "  <TRACK\n"
      "    <ITEM\n"  // the same file twice, at the same place: two clips
      "      POSITION 3\n      LENGTH 4\n      <SOURCE WAVE\n        FILE /abs/b.flac\n      >\n"
      "    >\n"
      "    <ITEM\n"
      "      POSITION 3\n      LENGTH 4\n      <SOURCE WAVE\n        FILE /abs/b.flac\n      >\n"
      "    >\n"
      "  >\n"
      "  <TRACK\n"  // a name holding all three quotes: the NAME chunk spells it whole
      "    NAME `''''''\"\"\"`\n"
      "    <NAME\n"
      "      |'''```\"\"\"\n"
      "    >\n"
      "  >\n"
      "  <TRACK\n"
      "    <NAME\n"
      "      |two \n"
      "      |lines\n"
      "    >\n"
      "  >\n"
      ">\n";
  const auto r = read(text, "/p/x.rpp");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->description(), "Reaper project");
  const std::vector<project::Track> tracks = {{"Cam A", false},
                                              {"Track 2", false},
                                              {"Track 3", false},
                                              {"'''```\"\"\"", false},
                                              {"two \nlines", false}};
  EXPECT_EQ(r->tracks(), tracks);

  const auto& clips = r->clips();
  ASSERT_EQ(clips.size(), 4u);
  EXPECT_EQ(clips[0].name, "Take \"one\"");
  EXPECT_EQ(clips[0].path, "/p/sub dir/a.wav");
  EXPECT_EQ(clips[0].track, 0u);
  EXPECT_EQ(clips[0].start, 10.0);
  EXPECT_EQ(clips[0].duration, 5.5);
  EXPECT_EQ(clips[0].source_start, 1.25);
  EXPECT_EQ(clips[1].name, "b.flac");  // no NAME: the file's name
  EXPECT_EQ(clips[1].path, "/abs/b.flac");
  EXPECT_EQ(clips[1].start, -0.5);
  EXPECT_EQ(clips[1].source_start, 0.0);  // not a number
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(clips[i].track, 2u);
    EXPECT_EQ(clips[i].path, "/abs/b.flac");
    EXPECT_EQ(clips[i].start, 3.0);
  }

  // The recorded lines are the POSITION and LENGTH lines, whatever their order.
  const std::vector<ItemLines> items = {{15, 16}, {25, 24}, {37, 38}, {44, 45}};
  EXPECT_EQ(r->items(), items);
  for (const ItemLines& at : r->items()) {
    EXPECT_EQ(project::reaper::tokens(r->lines()[at.position])[0], "POSITION");
    EXPECT_EQ(project::reaper::tokens(r->lines()[at.length])[0], "LENGTH");
  }

  EXPECT_EQ(r->suggested_output(), "/p/x-sync.rpp");
  EXPECT_EQ(r->media(0), project::MediaInfo{});
  EXPECT_FALSE(r->frame_rate());
}

TEST(Reaper, MediaPathsStartFromTheProjectsFolder) {
  const testkit::TempDir dir("project-reaper");
  dir.write("show/Recordings/take.flac", "fLaC");
  dir.write("show/media/a.wav", "RIFF");
  struct Case {
    const char* what;
    std::string file;
    fs::path path;
    std::string issue;  // empty: found
  };
  const fs::path show = dir / "show";
  const Case cases[] = {
      {"relative", "FILE media/a.wav", show / "media/a.wav", ""},
      {"written on Windows", "FILE \"Recordings\\take.flac\"", show / "Recordings/take.flac", ""},
      // With a forward slash the backslash is a character of a name.
      {"a backslash in a name", "FILE \"media/a\\b.wav\"", show / "media/a\\b.wav", "missing"},
      {"a drive path", "FILE \"C:\\Audio\\take.wav\"", "C:\\Audio\\take.wav", "missing"},
      {"a share", "FILE \"\\\\studio\\audio\\take.wav\"", "\\\\studio\\audio\\take.wav", "missing"},
      {"an empty name is no folder", "FILE \"\"", "", "missing"},
  };
  // Opened by a relative path from the folder above, then looked at from elsewhere.
  std::vector<std::unique_ptr<project::Project>> opened;
  {
    const testkit::CurrentDir in(dir.path());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const fs::path file = dir.write(fs::path("show") / (std::string(c.what) + ".rpp"), in_track(item("0", "1", "", c.file)));
      auto p = project::open(fs::relative(file, dir.path()));
      ASSERT_TRUE(p) << p.error();
      opened.push_back(std::move(*p));
    }
  }
  for (std::size_t i = 0; i < opened.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_EQ(opened[i]->clips().size(), 1u);
    EXPECT_EQ(opened[i]->clips()[0].path, c.path);
    const auto issues = opened[i]->issues();
    EXPECT_EQ(issues.empty(), c.issue.empty());
    if (!c.issue.empty() && !issues.empty()) {
      EXPECT_EQ(issues[0], "Cam: missing file " + c.path.string());
    }
  }
}

TEST(Reaper, DropRulesAndTheirIssues) {
  struct Case {
    const char* what;
    std::string body;
    std::size_t clips;
    std::vector<std::string> issues;  // after the missing-file issues
  };
  const std::string section_nested_file_only =
      "    <ITEM\n      POSITION 0\n      LENGTH 1\n      <SOURCE SECTION\n        <SOURCE WAVE\n"
      "          FILE a.wav\n        >\n      >\n    >\n";
  const std::string section_with_outer_file =
      "    <ITEM\n      POSITION 0\n      LENGTH 1\n      <SOURCE SECTION\n        FILE a.wav\n"
      "        <SOURCE WAVE\n          FILE b.wav\n        >\n      >\n    >\n";
  const Case cases[] = {
      {"plain item", item("0", "1"), 1, {}},
      {"no LENGTH line", "    <ITEM\n      POSITION 0\n      <SOURCE WAVE\n        FILE a.wav\n      >\n    >\n", 0, {}},
      {"POSITION not a number", item("1,5", "1"), 0, {}},
      {"POSITION with no value", item("", "1"), 0, {}},
      {"a later bad POSITION undoes an earlier one", item("1", "1", "      POSITION x\n"), 0, {}},
      {"FILE with no value", item("0", "1", "", "FILE"), 0, {"1 item(s) without a media file were left out of syncing"}},
      {"a source without a file", item("0", "1", "", "HASDATA 1 960 QN"), 0,
       {"1 item(s) without a media file were left out of syncing"}},
      {"an empty item has no source at all", "    <ITEM\n      POSITION 0\n      LENGTH 1\n    >\n", 0, {}},
      {"a TAKE before the first source", item("0", "1", "      TAKE\n"), 0,
       {"1 item(s) with several takes were left out of syncing"}},
      {"takes and a play rate count once, as takes", with_take("      PLAYRATE 2 1 0\n"), 0,
       {"1 item(s) with several takes were left out of syncing"}},
      {"section with its FILE only inside", section_nested_file_only, 0,
       {"1 item(s) with section/reverse sources were left out of syncing"}},
      {"section with an outer FILE", section_with_outer_file, 0,
       {"1 item(s) with section/reverse sources were left out of syncing"}},
      {"play rate 1.5", item("0", "1", "      PLAYRATE 1.5 1 0\n"), 0,
       {"1 item(s) with a play rate other than 1.0 were left out of syncing"}},
      {"play rate within 1e-9 of 1", item("0", "1", "      PLAYRATE 1.0000000001\n"), 1, {}},
      {"play rate not a number is 1", item("0", "1", "      PLAYRATE fast\n"), 1, {}},
      {"three reasons in a fixed order",
       item("0", "1", "      PLAYRATE 2\n") + section_with_outer_file + with_take() + item("0", "1"),
       1,
       {"1 item(s) with several takes were left out of syncing",
        "1 item(s) with section/reverse sources were left out of syncing",
        "1 item(s) with a play rate other than 1.0 were left out of syncing"}},
      {"counts add up", with_take() + with_take(), 0,
       {"2 item(s) with several takes were left out of syncing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = read(in_track(c.body), "/nowhere/x.rpp");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->clips().size(), c.clips);
    EXPECT_EQ(r->items().size(), c.clips);
    auto issues = r->issues();
    ASSERT_GE(issues.size(), c.clips);
    for (std::size_t i = 0; i < c.clips; ++i) EXPECT_EQ(issues[i], "Cam: missing file /nowhere/a.wav");
    issues.erase(issues.begin(), issues.begin() + static_cast<std::ptrdiff_t>(c.clips));
    EXPECT_EQ(issues, c.issues);
  }

  // An item still open when the text ends is dropped: the file was cut short.
  const auto cut = read("<REAPER_PROJECT\n<TRACK\n<ITEM\nPOSITION 0\nLENGTH 1\n<SOURCE WAVE\nFILE a\n>\n");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->clips().empty());
  EXPECT_TRUE(cut->issues().empty());
}

// What is switched off plays no sound: a muted item, every item of a muted track.
// The own-format copy keeps those lines; a new project mutes each clip whose sound is
// off, so a round trip keeps every item's state.
TEST(Reaper, MutedItemsAndTracksAreSwitchedOffInEveryCopy) {
  struct Case {
    const char* what;
    std::string track_lines;
    std::string item_lines;
    bool enabled;
  };
  const Case cases[] = {
      {"plain", "", "", true},
      {"muted item", "", "      MUTE 1 0\n", false},
      {"MUTE 0 plays", "", "      MUTE 0 0\n", true},
      {"mute flag not a number plays", "", "      MUTE on\n", true},
      {"muted track", "    MUTESOLO 1 0 0\n", "", false},
      {"soloed track plays", "    MUTESOLO 0 1 0\n", "", true},
      {"the later MUTE line wins", "", "      MUTE 1 0\n      MUTE 0 0\n", true},
  };
  std::string body;
  for (const Case& c : cases) {
    body += "  <TRACK\n    NAME \"" + std::string(c.what) + "\"\n" + c.track_lines + item("1", "2", c.item_lines) + "  >\n";
  }
  const std::string text = "<REAPER_PROJECT 0.1 \"7.0\" 0\n" + body + ">\n";
  const auto r = read(text);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->clips().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(r->clips()[i].enabled, cases[i].enabled) << cases[i].what;
  EXPECT_EQ(r->synced({}), text);

  // Written anew, each switched-off clip is a muted item and nothing else is.
  const project::Timeline timeline = project::Timeline::build(*r, {}, {});
  const std::string written = project::reaper::write(timeline).text;
  const auto back = read(written);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->clips().size(), std::size(cases));
  std::size_t muted_lines = 0;
  for (const std::string& line : raw_lines(written)) muted_lines += line == "      MUTE 1 0\n";
  EXPECT_EQ(muted_lines, 2u);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(back->clips()[i].enabled, cases[i].enabled) << cases[i].what;
}

// Reaper silences every track inside a muted folder, nested folders too; a folder
// closes after the track whose ISBUS says so. Those clips are switched off in every
// export, and the own copy is the input itself, where Reaper mutes them.
TEST(Reaper, TracksInsideAMutedFolderAreSwitchedOffInEveryExport) {
  struct Row {
    const char* name;
    const char* lines;
    bool enabled;
  };
  const Row rows[] = {
      {"Band", "    MUTESOLO 1 0 0\n    ISBUS 1 1\n", false},
      {"Gtr", "    ISBUS 0 0\n", false},
      {"Keys", "    ISBUS 1 1\n", false},  // a folder inside the muted one
      {"Organ", "    ISBUS 2 -2\n", false},  // the last of both
      {"Vox", "    ISBUS 0 0\n", true},
      {"Live", "    ISBUS 1 1\n", true},
      {"Drums", "    MUTESOLO 1 0 0\n    ISBUS 1 1\n", false},  // a muted folder inside a playing one
      {"Kick", "    ISBUS 2 -1\n", false},
      {"Bass", "    ISBUS 2 -1\n", true},
      {"End", "", true},
  };
  std::string text = "<REAPER_PROJECT 0.1 \"7.0\" 0\n";
  for (const Row& row : rows) {
    // A file of its own on each track: the XML formats would fold one file used at
    // one place on several tracks into one clip.
    text += "  <TRACK\n    NAME " + std::string(row.name) + "\n" + row.lines +
            item("1", "2", "", "FILE \"" + std::string(row.name) + ".wav\"") + "  >\n";
  }
  text += ">\n";
  const testkit::TempDir dir("reaper-folders");
  const fs::path input = dir.write("band.rpp", text);
  const auto opened = project::open(input);
  ASSERT_TRUE(opened) << opened.error();
  const project::Project& p = **opened;
  const auto states = [](const project::Project& q) {
    std::vector<std::pair<std::string, bool>> out;
    for (const ClipSpan& c : q.clips()) out.emplace_back(q.tracks()[c.track].name, c.enabled);
    return out;
  };
  std::vector<std::pair<std::string, bool>> expected;
  for (const Row& row : rows) expected.emplace_back(row.name, row.enabled);
  EXPECT_EQ(states(p), expected);

  for (const project::Target target : {project::Target(project::Target::Same), project::Target(project::Target::Fcpxml),
                                       project::Target(project::Target::Xmeml), project::Target(project::Target::Reaper)}) {
    const fs::path out = dir / ("copy-" + std::to_string(static_cast<int>(target)) + "." + target.extension(p));
    SCOPED_TRACE(out.filename().native());
    const auto notes = project::export_::export_(target, p, {}, {}, out);
    ASSERT_TRUE(notes) << notes.error();
    const auto back = project::open(out);
    ASSERT_TRUE(back) << back.error();
    std::vector<bool> on;
    for (const ClipSpan& c : (*back)->clips()) on.push_back(c.enabled);
    std::vector<bool> expected_on;
    for (const Row& row : rows) expected_on.push_back(row.enabled);
    EXPECT_EQ(on, expected_on);
  }
  EXPECT_EQ(base::read_file(dir / "copy-0.rpp").value(), text);
}

// Items the sync leaves out stay in the own-format copy as they were, and every export
// to a new document, where they are missing, says so in its notes.
TEST(Reaper, ItemsLeftOutOfSyncingAreNamedInEveryExport) {
  const testkit::TempDir dir("project-reaper");
  const std::string text = in_track(item("0", "1") + item("2", "1", "      PLAYRATE 2\n") + with_take() + with_take());
  const fs::path input = dir.write("show/mix.rpp", text);
  const auto opened = project::open(input);
  ASSERT_TRUE(opened) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.clips().size(), 1u);
  const std::vector<std::string> left_out = {
      "2 item(s) with several takes are not in the copy: the sync leaves them out.",
      "1 item(s) with a play rate other than 1.0 are not in the copy: the sync leaves them out.",
  };
  EXPECT_EQ(p.not_exported(), left_out);

  const std::vector<ClipMove> moves = {{std::nullopt, 0, 3.0}};
  const auto own = project::export_::export_(project::Target::Same, p, moves, {}, dir.path() / "show/mix-sync.rpp");
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(own->empty());
  const auto copy_lines = raw_lines(base::read_file(dir.path() / "show/mix-sync.rpp").value());
  const auto input_lines = raw_lines(text);
  ASSERT_EQ(copy_lines.size(), input_lines.size());
  for (std::size_t i = 0; i < input_lines.size(); ++i) {
    if (i != dynamic_cast<const Reaper&>(p).items()[0].position) {
      EXPECT_EQ(copy_lines[i], input_lines[i]);
    }
  }

  for (const project::Target target : {project::Target(project::Target::Fcpxml), project::Target(project::Target::Xmeml),
                                       project::Target(project::Target::Reaper)}) {
    const fs::path out = dir.path() / ("mix-sync-new." + target.extension(p));
    SCOPED_TRACE(out.native());
    const auto notes = project::export_::export_(target, p, moves, {}, out);
    ASSERT_TRUE(notes) << notes.error();
    // After whatever the writer itself has to say.
    ASSERT_GE(notes->size(), left_out.size());
    EXPECT_TRUE(std::equal(left_out.begin(), left_out.end(), notes->end() - static_cast<std::ptrdiff_t>(left_out.size())));
  }
}

// An empty item holding the verse's notes and a muted click source name no media: the
// sync leaves them, and every export keeps them where they are, as a stand-in of their
// length its note names, or names them where the format has no form for them.
TEST(Reaper, ItemsWithoutMediaAreInEveryExport) {
  const testkit::TempDir dir("project-reaper-no-media");
  const std::string text = "<REAPER_PROJECT 0.1 \"7.0\" 0\n  <TRACK\n    NAME Cam\n" + item("0", "20") +
                           "    <ITEM\n      POSITION 10\n      LENGTH 4\n      NAME \"Verse notes\"\n    >\n  >\n"
                           "  <TRACK\n    NAME Click\n    <ITEM\n      POSITION 2\n      LENGTH 6\n      MUTE 1 0\n"
                           "      <SOURCE CLICK\n      >\n    >\n  >\n>\n";
  const fs::path input = dir.write("mix.rpp", text);
  const auto opened = project::open(input);
  ASSERT_TRUE(opened) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.clips().size(), 1u);
  const auto issues = p.issues();
  EXPECT_NE(std::find(issues.begin(), issues.end(), "1 item(s) without a media file were left out of syncing"),
            issues.end());
  EXPECT_TRUE(p.not_exported().empty());
  const std::vector<ClipMove> moves = {{std::nullopt, 0, 1.0}};
  const auto export_to = [&](project::Target target) {
    const fs::path out = dir.path() / ("mix-sync." + target.extension(p));
    const auto notes = project::export_::export_(target, p, moves, {}, out);
    EXPECT_TRUE(notes) << notes.error();
    return std::pair{out, notes ? *notes : std::vector<std::string>{}};
  };
  const auto has = [](const std::vector<std::string>& notes, const std::string& note) {
    return std::find(notes.begin(), notes.end(), note) != notes.end();
  };

  {
    SCOPED_TRACE("FCPXML");
    const auto [out, notes] = export_to(project::Target::Fcpxml);
    EXPECT_TRUE(has(notes, "2 items without media are written as gaps of their length: Verse notes, CLICK item"));
    pugi::xml_document d;
    ASSERT_TRUE(d.load_file(out.c_str()));
    const pugi::xml_node verse = d.select_node("//spine[@lane]/gap[@name='Verse notes']").node();
    ASSERT_TRUE(verse);
    EXPECT_STREQ(verse.parent().attribute("offset").value(), "10s");
    EXPECT_STREQ(verse.attribute("duration").value(), "4s");
    EXPECT_TRUE(d.select_node("//spine[@lane and @offset='2s']/gap[@name='CLICK item' and @duration='6s']"));
  }
  {
    SCOPED_TRACE("XMEML");
    const auto [out, notes] = export_to(project::Target::Xmeml);
    EXPECT_TRUE(has(notes, "1 items without media are written as generator items of their length: CLICK item"));
    EXPECT_TRUE(has(notes, "1 items without picture or sound are not in the copy: Verse notes"));
    pugi::xml_document d;
    ASSERT_TRUE(d.load_file(out.c_str()));
    const pugi::xml_node click = d.select_node("//audio/track/generatoritem[name='CLICK item']").node();
    ASSERT_TRUE(click);
    EXPECT_STREQ(click.child_value("start"), "50");
    EXPECT_STREQ(click.child_value("end"), "200");
    EXPECT_STREQ(click.child_value("enabled"), "FALSE");
  }
  {
    SCOPED_TRACE("Reaper");
    const auto [out, notes] = export_to(project::Target::Reaper);
    EXPECT_TRUE(has(notes, "2 items without media are written as empty items of their length: Verse notes, CLICK item"));
    std::vector<std::pair<double, double>> empty;
    bool click_muted = false;
    for (const project::testing::ReaperItem& i : project::testing::reaper_items(out)) {
      if (!i.file.empty()) continue;
      empty.emplace_back(i.start, i.length);
      if (i.start == 2.0) click_muted = i.muted;
    }
    std::sort(empty.begin(), empty.end());
    EXPECT_EQ(empty, (std::vector<std::pair<double, double>>{{2.0, 6.0}, {10.0, 4.0}}));
    EXPECT_TRUE(click_muted);
    const auto back = project::open(out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)->sequence().carried.size(), 2u);
  }
}

TEST(Reaper, MissingFilesComeFirstAndPresentOnesAreNotReported) {
  const testkit::TempDir dir("project-reaper");
  dir.write("media/here.wav", "RIFF");
  const std::string text = in_track(item("0", "1", "      PLAYRATE 2\n") + item("0", "1", "", "FILE media/here.wav") +
                                    item("5", "1", "", "FILE media/gone.wav"));
  const fs::path path = dir.write("show.RPP", text);
  const auto opened = project::open(path);
  ASSERT_TRUE(opened) << opened.error();
  const project::Project& p = **opened;
  ASSERT_EQ(p.clips().size(), 2u);
  const std::vector<std::string> issues = {
      "Cam: missing file " + (dir.path() / "media/gone.wav").string(),
      "1 item(s) with a play rate other than 1.0 were left out of syncing",
  };
  EXPECT_EQ(p.issues(), issues);
}

TEST(Reaper, OpenFailures) {
  const testkit::TempDir dir("project-reaper");
  const fs::path missing = dir.path() / "gone.rpp";
  auto r = Reaper::open(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), missing.string() + ": No such file or directory");

  const fs::path latin1 = dir.write("latin.rpp", "<REAPER_PROJECT\n  <TRACK\n    NAME Caf\xe9\n  >\n>\n");
  r = Reaper::open(latin1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), latin1.string() + ": the file is not valid UTF-8 text");

  const fs::path other = dir.write("song.rpp", "<?xml version=\"1.0\"?>\n");
  const auto p = project::open(other);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), other.string() + ": not a Reaper project");
}

// A project with mixed indentation and line ends, as hand edits and old saves leave them.
const std::string kMixed =
    "<REAPER_PROJECT 0.1 \"7.0\" 0\r\n"
    "  <TRACK\r\n"
    "    NAME \"Cam\"\n"
    "    <ITEM\r\n"
    "    POSITION 10 ; a comment Reaper drops\r\n"
    "\tLENGTH 3\r\n"
    "      <SOURCE WAVE\r\n"
    "        FILE \"a.wav\"\r\n"
    "      >\r\n"
    "    >\r\n"
    "    <ITEM\n"
    "\xE3\x80\x80POSITION 20\n"
    "      LENGTH 4\n"
    "      <SOURCE WAVE\n"
    "        FILE b.wav\n"
    "      >\n"
    "    >\n"
    "  >\r\n"
    ">";

TEST(ReaperSynced, WithoutMovesTheCopyIsTheInput) {
  const std::string h = "<REAPER_PROJECT\n";
  const std::string texts[] = {
      kMixed,
      in_track(item("0", "1")),
      h + "A\r\nB\rC\r\r\n\n\n",
      h + "  NOTES\t\xC2\xA0\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto r = read(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->synced({}), text);
  }
}

TEST(ReaperSynced, EveryPrefixOfAProjectCopiesItselfAndMovesStayInside) {
  // A file cut anywhere (a crashed save, a partial download) still opens, and its copy
  // changes nothing but the lines of the items it could read.
  const std::string whole = kMixed + "\n" + in_track(with_take() + item("1", "2", "      NAME \"x \"y\n"));
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    const std::string text = whole.substr(0, n);
    SCOPED_TRACE(n);
    auto r = Reaper::from_str("/p/x.rpp", text);
    if (!r) {
      EXPECT_EQ(r.error(), "/p/x.rpp: not a Reaper project");
      continue;
    }
    EXPECT_EQ((*r)->synced({}), text);
    std::vector<ClipMove> moves;
    for (std::size_t i = 0; i < (*r)->clips().size() + 1; ++i) moves.push_back({1.0, i, 2.0});
    EXPECT_EQ(raw_lines((*r)->synced(moves)).size(), raw_lines(text).size());
  }
}

TEST(ReaperSynced, MovesChangeOnlyTheirItemsLines) {
  const auto r = read(kMixed);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->clips().size(), 2u);

  const std::vector<ClipMove> moves = {
      {9.0, 0, 99.0},  // replaced whole by the later move of the same clip, length too
      {std::nullopt, 0, 0.5},
      {2.0, 1, -1.25},
      {7.0, 5, 1.0},  // no such clip: ignored
  };
  const std::string copy = r->synced(moves);
  const auto in = raw_lines(kMixed);
  const auto out = raw_lines(copy);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 4) {
      EXPECT_EQ(out[i], "    POSITION 0.50000000000000\r\n");  // indentation and line end kept
    } else if (i == 11) {
      EXPECT_EQ(out[i], "\xE3\x80\x80POSITION -1.25000000000000\n");
    } else if (i == 12) {
      EXPECT_EQ(out[i], "      LENGTH 2.00000000000000\n");
    } else {
      EXPECT_EQ(out[i], in[i]);  // LENGTH 3 of the first item stays: its last move has no length
    }
  }

  const auto back = read(copy);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->clips().size(), 2u);
  EXPECT_EQ(back->clips()[0].start, 0.5);
  EXPECT_EQ(back->clips()[0].duration, 3.0);
  EXPECT_EQ(back->clips()[1].start, -1.25);
  EXPECT_EQ(back->clips()[1].duration, 2.0);
}

TEST(ReaperSynced, WriteRefusesTheInputAndNamesMediaAbsolutelyElsewhere) {
  const testkit::TempDir dir("project-reaper");
  const std::string text = in_track(item("10", "1") + item("12", "1", "", "FILE \"sub dir\\b.wav\" 1") + with_take() +
                                    item("14", "1", "", "FILE /abs/c.wav") + item("16", "1", "", "FILE \"D:\\d.wav\""));
  const fs::path input = dir.write("show/mix.rpp", text);
  const auto opened = Reaper::open(input);
  ASSERT_TRUE(opened) << opened.error();
  const Reaper& r = **opened;
  const std::vector<ClipMove> moves = {{std::nullopt, 0, 2.0}};

  for (const fs::path& out : {input, dir.path() / "show/./mix.rpp", fs::path(dir.path().native() + "/show//mix.rpp")}) {
    SCOPED_TRACE(out.native());
    const auto w = r.write(out, moves);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "refusing to overwrite the input project");
  }
  EXPECT_EQ(base::read_file(input).value(), text);

  // Beside the input, every FILE line stays as written.
  const auto same = r.write(dir.path() / "show" / "." / "mix-sync.rpp", moves);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->empty());
  EXPECT_EQ(base::read_file(dir.path() / "show/mix-sync.rpp").value(), r.synced(moves));

  // Elsewhere, each relative FILE (those of the left-out take too) names its file
  // absolutely, the rest of its line kept; absolute and drive paths stay.
  const auto other = r.write(dir.path() / "mix-sync.rpp", moves);
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(other->empty());
  const std::string copy = base::read_file(dir.path() / "mix-sync.rpp").value();
  const fs::path show = dir.path() / "show";
  for (const std::string& line : {"        FILE \"" + (show / "a.wav").native() + "\"\n",
                                  "        FILE \"" + (show / "sub dir/b.wav").native() + "\" 1\n",
                                  "        FILE \"" + (show / "b.wav").native() + "\"\n",
                                  std::string("        FILE /abs/c.wav\n"), std::string("        FILE \"D:\\d.wav\"\n")}) {
    EXPECT_NE(copy.find(line), std::string::npos) << line;
  }
  const auto back = read(copy, dir.path() / "mix-sync.rpp");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->clips().size(), r.clips().size());
  for (std::size_t i = 0; i < r.clips().size(); ++i) EXPECT_EQ(back->clips()[i].path, r.clips()[i].path);
  EXPECT_EQ(back->clips()[0].start, 2.0);
  // Only FILE and the moved POSITION lines differ from the input.
  const auto in = raw_lines(text);
  const auto out = raw_lines(copy);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == out[i]) continue;
    const std::string key = project::reaper::tokens(in[i])[0];
    EXPECT_TRUE(key == "FILE" || i == r.items()[0].position) << in[i];
  }

  const fs::path nowhere = dir.path() / "no such folder" / "mix-sync.rpp";
  const auto failed = r.write(nowhere, moves);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(nowhere.string() + ": ")) << failed.error();
}

project::OutClip out_clip(std::string name, fs::path path, double start, double duration, double source_start = 0.0) {
  return project::OutClip{{}, std::move(name), std::move(path), start, source_start, duration};
}

TEST(ReaperWrite, NewProjectLayout) {
  project::Timeline t;
  t.tracks.push_back({"Cam", {{out_clip("a", "/m/a.WAV", 0.0, 10.0, 1.5), out_clip("c", "/m/c.mp4", 12.0, 8.0)},
                              {out_clip("say \"b\"", "/m/b.flac", 5.0, 10.0)}}});
  t.tracks.push_back({"Mic", {{out_clip("m", "/m/m", -0.25, 1.0)}}});
  const auto doc = project::reaper::write(t);
  const std::string expected =
      "<REAPER_PROJECT 0.1 \"6.0\" 0\n"
      "  SAMPLERATE 48000 0 0\n"
      "  <TRACK\n    NAME \"Cam\"\n"
      "    <ITEM\n      POSITION 0.00000000000000\n      LENGTH 10.00000000000000\n      SOFFS 1.50000000000000\n"
      "      NAME \"a\"\n      <SOURCE WAVE\n        FILE \"/m/a.WAV\"\n      >\n    >\n"
      "    <ITEM\n      POSITION 12.00000000000000\n      LENGTH 8.00000000000000\n      SOFFS 0.00000000000000\n"
      "      NAME \"c\"\n      <SOURCE VIDEO\n        FILE \"/m/c.mp4\"\n      >\n    >\n"
      "  >\n"
      "  <TRACK\n    NAME \"Cam (2)\"\n"
      "    <ITEM\n      POSITION 5.00000000000000\n      LENGTH 10.00000000000000\n      SOFFS 0.00000000000000\n"
      "      NAME 'say \"b\"'\n      <SOURCE FLAC\n        FILE \"/m/b.flac\"\n      >\n    >\n"
      "  >\n"
      "  <TRACK\n    NAME \"Mic\"\n"
      "    <ITEM\n      POSITION -0.25000000000000\n      LENGTH 1.00000000000000\n      SOFFS 0.00000000000000\n"
      "      NAME \"m\"\n      <SOURCE VIDEO\n        FILE \"/m/m\"\n      >\n    >\n"
      "  >\n"
      ">\n";
  EXPECT_EQ(doc.text, expected);
  EXPECT_EQ(doc.notes, std::vector<std::string>{"1 overlapping item(s) moved to extra tracks."});

  // What the writer makes, the reader reads back.
  const auto back = read(doc.text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->clips().size(), 4u);
  EXPECT_EQ(back->clips()[2].name, "say \"b\"");
  EXPECT_EQ(back->clips()[0].source_start, 1.5);
  EXPECT_EQ(back->clips()[3].track, 2u);
}

// Two uses of one recording at one place, one switched off, stand as one item in a
// Reaper export: it plays when either use plays, as the editor hears it, and is muted
// only when both are off. Whichever the reader kept as the clip, the XMEML items on
// two audio tracks or the FCPXML clips on the storyline and below it or on two lanes.
TEST(ReaperWrite, AUseSwitchedOffBesideItsPlayingTwinPlays) {
  const auto xmeml_item = [](bool on, bool define) {
    return std::string("<clipitem><name>rec</name>") + (on ? "" : "<enabled>FALSE</enabled>") +
           "<start>0</start><end>250</end><in>0</in><out>250</out>" +
           (define ? "<file id=\"rec\"><pathurl>file://localhost/m/rec.wav</pathurl><media><audio/></media></file>"
                   : "<file id=\"rec\"/>") +
           "</clipitem>";
  };
  const auto xmeml = [&](bool a1, bool a2) {
    return "<?xml version=\"1.0\"?><xmeml version=\"4\"><sequence><name>S</name><rate><timebase>25</timebase>"
           "</rate><media><audio><track>" +
           xmeml_item(a1, true) + "</track><track>" + xmeml_item(a2, false) +
           "</track></audio></media></sequence></xmeml>";
  };
  const auto fcpxml = [](const std::string& spine) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<fcpxml version="1.10"><resources><format id="r1" frameDuration="1/25s"/>
<asset id="r2" name="rec.wav" start="0s" duration="600s" hasAudio="1" audioChannels="2" audioRate="48k">
<media-rep kind="original-media" src="file:///m/rec.wav"/></asset>
<asset id="r3" name="cam.mov" start="0s" duration="600s" hasVideo="1" format="r1" hasAudio="1" audioChannels="2"
 audioRate="48k"><media-rep kind="original-media" src="file:///m/cam.mov"/></asset>
</resources><library><event name="E"><project name="P"><sequence format="r1" tcStart="0s"><spine>)" +
           spine + "</spine></sequence></project></event></library></fcpxml>";
  };
  struct Case {
    const char* form;
    const char* name;
    std::string text;
    bool plays;
  };
  const Case cases[] = {
      {"XMEML A1 off, A2 on", "cut.xml", xmeml(false, true), true},
      {"XMEML A1 on, A2 off", "cut.xml", xmeml(true, false), true},
      {"XMEML both off", "cut.xml", xmeml(false, false), false},
      {"FCPXML storyline off, lane -1 on", "cut.fcpxml",
       fcpxml(R"(<asset-clip ref="r2" offset="0s" duration="10s" name="rec" enabled="0">)"
              R"(<asset-clip ref="r2" lane="-1" offset="0s" duration="10s" name="rec"/></asset-clip>)"),
       true},
      {"FCPXML lane 1 off, lane 2 on", "cut.fcpxml",
       fcpxml(R"(<gap offset="0s" duration="20s"><asset-clip ref="r3" lane="1" offset="0s" duration="10s" name="cam" )"
              R"(enabled="0"/><asset-clip ref="r3" lane="2" offset="0s" duration="10s" name="cam"/></gap>)"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const testkit::TempDir dir("reaper-twin-plays");
    const auto opened = project::open(dir.write(c.name, c.text));
    ASSERT_TRUE(opened) << opened.error();
    const project::Project& p = **opened;
    const fs::path out = dir / "cut.rpp";
    const auto notes =
        project::export_::export_(project::Target::Reaper, p, {}, [&](std::size_t i) { return p.media(i); }, out);
    ASSERT_TRUE(notes) << notes.error();
    const std::vector<project::testing::ReaperItem> items = project::testing::reaper_items(out);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NEAR(items[0].start, 0.0, 1e-9);
    EXPECT_NEAR(items[0].length, 10.0, 1e-9);
    EXPECT_EQ(items[0].muted, !c.plays);
    // The twin it stands for is named as left out.
    EXPECT_TRUE(std::any_of(notes->begin(), notes->end(), [](const std::string& n) {
      return n.find("further channel or picture items of clips are not in the copy") != std::string::npos;
    }));
  }
}

// A Reaper item plays its file's channels over one length. A stereo pair whose
// right channel runs on past the left (an XMEML pair of two items) is written as one
// item per channel, each playing its channel over its own length; a pair of one
// length stays one item playing both, its second channel named in the note.
TEST(ReaperWrite, ChannelItemsOfTheirOwnLengthStayTheirOwnItems) {
  const testkit::TempDir dir("reaper-channels");
  const auto pair_item = [](const char* id, const char* file, int channel, int start, int end) {
    const std::string def = std::string("<file id=\"") + file + "\"><pathurl>" + file +
                            ".wav</pathurl><media><audio><channelcount>2</channelcount></audio></media></file>";
    return std::string("<clipitem id=\"") + id + "\"><name>" + file + "</name><start>" + std::to_string(start) +
           "</start><end>" + std::to_string(end) + "</end><in>0</in><out>" + std::to_string(end - start) + "</out>" +
           def + "<sourcetrack><mediatype>audio</mediatype><trackindex>" + std::to_string(channel) +
           "</trackindex></sourcetrack></clipitem>";
  };
  const std::string xml =
      "<?xml version=\"1.0\"?><xmeml version=\"4\"><sequence><name>S</name><rate><timebase>25</timebase></rate>"
      "<media><audio><track>" +
      pair_item("a1", "even", 1, 0, 100) + pair_item("b1", "runs", 1, 125, 150) + "</track><track>" +
      pair_item("a2", "even", 2, 0, 100) + pair_item("b2", "runs", 2, 125, 188) +
      "</track></audio></media></sequence></xmeml>";
  const auto opened = project::open(dir.write("cut.xml", xml));
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ((*opened)->clips().size(), 2u);
  const fs::path out = dir / "cut.rpp";
  const auto notes = project::export_::export_(project::Target::Reaper, **opened, {}, {}, out);
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(*notes, std::vector<std::string>{
                        "1 further channel or picture items of clips are not in the copy: each clip plays its file once"});

  const std::string text = base::read_file(out).value();
  const auto back = read(text, out);
  ASSERT_TRUE(back);
  struct Item {
    std::string file;
    std::string track;
    double start, duration;
    std::string mode;  // the CHANMODE line, if any
  };
  std::vector<Item> items;
  std::vector<std::string> modes;
  for (const std::string& line : raw_lines(text)) {
    const auto words = project::reaper::tokens(line);
    if (words.size() == 1 && words[0] == "<ITEM") modes.emplace_back();
    if (words.size() == 2 && words[0] == "CHANMODE") modes.back() = words[1];
  }
  ASSERT_EQ(modes.size(), back->clips().size());
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const ClipSpan& c = back->clips()[i];
    items.push_back({base::file_name_text(c.path), back->tracks()[c.track].name, c.start, c.duration, modes[i]});
  }
  // Each channel's own length, to the frame: 1 s of the left, 2.52 s of the right.
  const std::vector<std::tuple<std::string, std::string, double, double, std::string>> expected = {
      {"even.wav", "A1", 0.0, 4.0, ""}, {"runs.wav", "A1", 5.0, 1.0, "3"}, {"runs.wav", "A2", 5.0, 2.52, "4"}};
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].file, std::get<0>(expected[i]));
    EXPECT_EQ(items[i].track, std::get<1>(expected[i]));
    EXPECT_NEAR(items[i].start, std::get<2>(expected[i]), 1e-9);
    EXPECT_NEAR(items[i].duration, std::get<3>(expected[i]), 1e-9);
    EXPECT_EQ(items[i].mode, std::get<4>(expected[i]));
  }
}

TEST(ReaperWrite, NotesAndSourceKinds) {
  struct Case {
    const char* file;
    const char* kind;
  };
  const Case cases[] = {
      {"a.wav", "WAVE"},   {"a.WAV", "WAVE"},    {"a.bwf", "WAVE"},    {"a.w64", "WAVE"},  {"a.aif", "WAVE"},
      {"a.rf64", "WAVE"},  {"a.AIFF", "WAVE"},   {"a.aifc", "WAVE"},   {"a.mp3", "MP3"},   {"a.Ogg", "VORBIS"},
      {"a.flac", "FLAC"},  {"a.opus", "OPUS"},   {"a.m4a", "VIDEO"},   {"a", "VIDEO"},     {".wav", "VIDEO"},
      {"a.wav.mov", "VIDEO"}, {"a.\xff", "VIDEO"},
  };
  project::Timeline t;
  auto& lane = t.tracks.emplace_back(project::OutTrack{"T", {{}}}).lanes[0];
  for (const auto& c : cases) lane.push_back(out_clip("x", fs::path("/m") / c.file, 0.0, 1.0));
  const auto doc = project::reaper::write(t);
  EXPECT_TRUE(doc.notes.empty());  // one lane per track
  std::vector<std::string> kinds;
  for (const auto& line : raw_lines(doc.text)) {
    const auto words = project::reaper::tokens(line);
    if (words.size() == 2 && words[0] == "<SOURCE") kinds.push_back(words[1]);
  }
  ASSERT_EQ(kinds.size(), std::size(cases));
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], cases[i].kind) << cases[i].file;

  // Two extra-lane clips give one note with their count.
  project::Timeline two;
  two.tracks.push_back({"Cam", {{out_clip("1", "/a", 0, 9), out_clip("2", "/a", 10, 1), out_clip("3", "/a", 20, 1)},
                                {out_clip("4", "/a", 1, 1), out_clip("5", "/a", 11, 1)}}});
  EXPECT_EQ(project::reaper::write(two).notes,
            std::vector<std::string>{"2 overlapping item(s) moved to extra tracks."});
}

TEST(ReaperWrite, ControlCharactersCannotInjectLines) {
  project::Timeline t;
  t.tracks.push_back(
      {"Cam\n  <TRACK", {{out_clip("take\r\n      POSITION 999", "/m/a.wav", 1.0, 2.0),
                          out_clip("tab\there\xC2\x85next", "/m/b.wav", 4.0, 1.0),
                          out_clip("bad path", "/m/evil\n        FILE /etc/passwd.wav", 6.0, 1.0),
                          out_clip("bell", "/m/bell\x07.wav", 8.0, 1.0)}}});
  const auto doc = project::reaper::write(t);
  EXPECT_EQ(doc.notes, std::vector<std::string>{"2 item(s) were left out: their media path holds a line break or "
                                                "another control character."});
  EXPECT_EQ(doc.text.find("passwd"), std::string::npos);
  EXPECT_EQ(doc.text.find('\r'), std::string::npos);

  const auto back = read(doc.text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->tracks().size(), 1u);
  EXPECT_EQ(back->tracks()[0].name, "Cam   <TRACK");
  ASSERT_EQ(back->clips().size(), 2u);
  EXPECT_EQ(back->clips()[0].name, "take        POSITION 999");
  EXPECT_EQ(back->clips()[0].start, 1.0);
  EXPECT_EQ(back->clips()[1].name, "tab here next");
  EXPECT_EQ(back->clips()[1].path, "/m/b.wav");
}

TEST(ReaperWrite, RelativeMediaIsJoinedToTheGivenFolder) {
  project::Timeline t;
  t.tracks.push_back({"T", {{out_clip("r", "media/a.wav", 0, 1), out_clip("a", "/abs/b.wav", 2, 1),
                             out_clip("u", "http://host/c.wav", 4, 1), out_clip("d", "D:/media/d.wav", 6, 1)}}});
  const std::string text = project::reaper::write(t, "/show").text;
  const auto joined = read(text);
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->clips().size(), 4u);
  EXPECT_EQ(joined->clips()[0].path, "/show/media/a.wav");
  EXPECT_EQ(joined->clips()[1].path, "/abs/b.wav");
  // Neither a URL nor a drive path lies in the folder: the URL is written as it is,
  // the drive path as Reaper on Windows writes it.
  EXPECT_NE(text.find("FILE \"http://host/c.wav\"\n"), std::string::npos);
  EXPECT_NE(text.find("FILE \"D:\\media\\d.wav\"\n"), std::string::npos);
  EXPECT_EQ(joined->clips()[3].path, "D:\\media\\d.wav");
  // Without a folder the path stays as the timeline has it.
  EXPECT_NE(project::reaper::write(t).text.find("FILE \"media/a.wav\""), std::string::npos);
}

// An OpenTimelineIO timeline with one relative and one absolute media reference.
std::string otio_text(const std::string& absolute_media) {
  auto clip = [](const std::string& name, const std::string& url, int start, int duration) {
    return R"({"OTIO_SCHEMA": "Clip.2", "name": ")" + name + R"(",
      "source_range": {"OTIO_SCHEMA": "TimeRange.1",
        "start_time": {"OTIO_SCHEMA": "RationalTime.1", "rate": 25.0, "value": )" + std::to_string(start) + R"(},
        "duration": {"OTIO_SCHEMA": "RationalTime.1", "rate": 25.0, "value": )" + std::to_string(duration) + R"(}},
      "media_references": {"DEFAULT_MEDIA": {"OTIO_SCHEMA": "ExternalReference.1", "target_url": ")" + url + R"("}},
      "active_media_reference_key": "DEFAULT_MEDIA"})";
  };
  return R"({"OTIO_SCHEMA": "Timeline.1", "name": "Cut",
    "global_start_time": {"OTIO_SCHEMA": "RationalTime.1", "rate": 25.0, "value": 0.0},
    "tracks": {"OTIO_SCHEMA": "Stack.1", "children": [
      {"OTIO_SCHEMA": "Track.1", "name": "Cam A", "kind": "Audio", "children": [)" +
         clip("one", "media/take%201.wav", 25, 50) + "," + clip("two", "file://" + absolute_media, 0, 100) +
         R"(]}]}})";
}

TEST(ReaperWrite, ExportFromOpenTimelineIoReopensWithTheSameClips) {
  const testkit::TempDir dir("project-reaper");
  const fs::path absolute_media = dir.write("elsewhere/b.wav", "RIFF");
  dir.write("show/media/take 1.wav", "RIFF");
  const fs::path input = dir.write("show/cut.otio", otio_text(absolute_media.string()));
  const auto opened = project::open(input);
  ASSERT_TRUE(opened) << opened.error();
  const project::Project& otio = **opened;
  ASSERT_EQ(otio.clips().size(), 2u);

  const std::vector<ClipMove> moves = {{std::nullopt, 0, 7.5}, {3.0, 1, 0.25}};
  // Saved in another folder than the timeline: the relative media must still be found.
  const fs::path out = dir.path() / "exports" / "cut-sync.rpp";
  fs::create_directories(out.parent_path());
  const auto written =
      project::export_::export_(project::Target::Reaper, otio, moves, [](std::size_t) { return project::MediaInfo{}; }, out);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(written->empty());

  const auto back = project::open(out);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE((*back)->issues().empty()) << (*back)->issues()[0];
  ASSERT_EQ((*back)->tracks().size(), 1u);
  EXPECT_EQ((*back)->tracks()[0].name, "Cam A");
  const auto& clips = (*back)->clips();
  ASSERT_EQ(clips.size(), 2u);
  // Clip order follows the lane's start order: "two" now starts first.
  const ClipSpan& two = clips[0];
  const ClipSpan& one = clips[1];
  EXPECT_EQ(one.name, "one");
  EXPECT_EQ(one.path, dir.path() / "show" / "media/take 1.wav");
  EXPECT_EQ(one.start, 7.5);
  EXPECT_EQ(one.duration, otio.clips()[0].duration);
  EXPECT_EQ(one.source_start, otio.clips()[0].source_start);
  EXPECT_EQ(two.name, "two");
  EXPECT_EQ(two.path, absolute_media);
  EXPECT_EQ(two.start, 0.25);
  EXPECT_EQ(two.duration, 3.0);
}

// The project's markers and regions are markers of every export: a region as a marker
// with its length.
TEST(Reaper, MarkersAndRegionsAreMarkersOfTheExports) {
  const std::string text = R"(<REAPER_PROJECT 0.1 "6.13/linux64" 1600000000
  MARKER 1 2.5 Intro 0 0 1 B {11111111-1111-1111-1111-111111111111} 0
  MARKER 2 10 "Second verse" 1 0 1 R {22222222-2222-2222-2222-222222222222} 0
  MARKER 2 18 "" 1
  MARKER 3 30 "" 0 0 1
  <TRACK
    NAME Mic
    <ITEM
      POSITION 0
      LENGTH 40
      <SOURCE WAVE
        FILE "mic.wav"
      >
    >
  >
>
)";
  const auto r = read(text);
  ASSERT_TRUE(r);
  const std::vector<project::Marker> want = {
      {"Intro", "", 2.5, 0.0}, {"Second verse", "", 10.0, 8.0}, {"", "", 30.0, 0.0}};
  EXPECT_EQ(r->sequence().markers, want);
  const testkit::TempDir dir("project-reaper-markers");
  const auto held = project::testing::expect_exports_keep_markers(
      *r, dir.path(), "mix", {{"Intro", 2.5}, {"Second verse", 10.0}, {"", 30.0}}, 0.0, 0);
  const project::testing::MarkersWritten all{3, 0};
  EXPECT_EQ(held, (std::vector<project::testing::MarkersWritten>{all, all, all}));
}

// Reaper shows the video of a higher track over that of the tracks below it: the
// exports stack the first track's picture over the second's.
TEST(Reaper, ExportsStackTheFirstTracksPictureOnTop) {
  const std::string text = "<REAPER_PROJECT 0.1 \"7.0\" 0\n  <TRACK\n    NAME Top\n" +
                           item("2", "4", "", "FILE \"/m/top.mov\"") + "  >\n  <TRACK\n    NAME Below\n" +
                           item("0", "10", "", "FILE \"/m/below.mov\"") + "  >\n>\n";
  const testkit::TempDir dir("project-reaper-stacking");
  const auto opened = project::open(dir.write("cut.rpp", text));
  ASSERT_TRUE(opened) << opened.error();
  const project::Project& p = **opened;
  // The facts the engine probes from the files.
  const project::MediaFn camera = [](std::size_t) {
    project::MediaInfo m;
    m.has_video = true;
    m.frame_rate = 25.0;
    return m;
  };
  for (const project::Target target : {project::Target(project::Target::Fcpxml), project::Target(project::Target::Xmeml)}) {
    SCOPED_TRACE(target.extension(p));
    auto levels =
        project::testing::exported_picture_levels(p, target, camera, dir.path() / ("export." + target.extension(p)));
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_GT(project::testing::stacking(levels["top.mov"], levels["below.mov"]), 0);
  }
}

// Real projects of other products, where the shared corpus is there.
TEST(Reaper, CorpusProjectsOpenOrAreRefusedAndCopyFaithfully) {
  const auto found = testkit::corpus_dir("rpp");
  if (!found) GTEST_SKIP() << testkit::corpus_absent("rpp");
  const fs::path& folder = *found;
  std::size_t projects = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || base::ascii_lower(entry.path().extension().string()) != ".rpp") continue;
    ++projects;
    const fs::path& path = entry.path();
    SCOPED_TRACE(path.string());
    const auto opened = project::open(path);
    if (!opened) {
      EXPECT_TRUE(opened.error().starts_with(path.string() + ": ")) << opened.error();
      continue;
    }
    const auto& r = dynamic_cast<const Reaper&>(**opened);
    const std::string text = base::read_file(path).value();
    EXPECT_EQ(r.synced({}), text);

    std::vector<ClipMove> moves;
    for (std::size_t i = 0; i < r.clips().size(); ++i) moves.push_back({std::nullopt, i, r.clips()[i].start + 1.0});
    const auto in = raw_lines(text);
    const auto out = raw_lines(r.synced(moves));
    ASSERT_EQ(out.size(), in.size());
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] != out[i]) changed.push_back(i);
    }
    std::vector<std::size_t> positions;
    for (const ItemLines& at : r.items()) positions.push_back(at.position);
    std::sort(positions.begin(), positions.end());
    EXPECT_EQ(changed, positions);

    // Written into another folder, the copy has every use, switched on or off as here,
    // and finds as many of its files.
    const testkit::TempDir copies("project-reaper-corpus");
    project::testing::expect_own_copy_keeps_every_use(r, copies.path() / path.filename());
    // Every marker and region of the project (its MARKER lines, a region's two once) is a
    // marker of the exports.
    std::size_t stated = 0;
    std::set<std::string> regions;
    for (const std::string& line : raw_lines(text)) {
      const std::vector<std::string> words = project::reaper::tokens(line);
      if (words.size() < 3 || words[0] != "MARKER") continue;
      const bool region = words.size() > 4 && (std::stoi(words[4]) & 1) != 0;
      if (!region || regions.insert(words[1]).second) ++stated;
    }
    for (const auto& w : project::testing::expect_exports_keep_markers(r, copies.path(), path.stem().string(),
                                                                      project::testing::markers_of(r), 0.0, 0)) {
      EXPECT_EQ(w.held, stated);
    }

    // Written anew, the project reads back with the same clips.
    const project::Timeline timeline = project::Timeline::build(r, {}, {});
    const auto again = read(project::reaper::write(timeline).text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->clips().size(), r.clips().size());

    // The two projects that bring their media find all of it, also opened by a path
    // relative to another working directory than the one it is used from.
    if (path.filename() == "ReaperSession.RPP" || path.filename() == "audio-file-x4.RPP") {
      EXPECT_FALSE(r.clips().empty());
      EXPECT_TRUE(r.issues().empty()) << r.issues()[0];
      std::unique_ptr<project::Project> relative;
      {
        const testkit::CurrentDir above(path.parent_path().parent_path());
        auto p = project::open(path.parent_path().filename() / path.filename());
        ASSERT_TRUE(p) << p.error();
        relative = std::move(*p);
      }
      const testkit::TempDir elsewhere("project-reaper");
      const testkit::CurrentDir away(elsewhere.path());
      EXPECT_TRUE(relative->issues().empty()) << relative->issues()[0];
      for (const ClipSpan& c : relative->clips()) EXPECT_TRUE(base::file_exists(c.path)) << c.path;
      // Exported elsewhere, every media file is an absolute file URL, never a host.
      const auto written = project::export_::export_(project::Target::Fcpxml, *relative, {}, {}, elsewhere / "x.fcpxml");
      ASSERT_TRUE(written) << written.error();
      const std::string fcpxml = base::read_file(elsewhere / "x.fcpxml").value();
      for (std::size_t at = fcpxml.find("src=\""); at != std::string::npos; at = fcpxml.find("src=\"", at + 1)) {
        EXPECT_EQ(fcpxml.substr(at, 13), "src=\"file:///");
      }
    }
    if (path.filename() == "tricky-strings.RPP") {
      ASSERT_GE(r.tracks().size(), 11u);
      EXPECT_EQ(r.tracks()[10].name, "'''```\"\"\"");
    }
  }
  EXPECT_GT(projects, 0u);
}

}  // namespace
