// Time and peak memory of the project paths on large documents: for each format
// (OpenTimelineIO, FCPXML, XMEML, Reaper, Live Set), a project of N clips on one track
// and one of N tracks (FCPXML: lanes) holding a clip each, generated here. Each is
// opened as the application opens it (reader, issues, sources), its clips' media facts
// gathered as an export gathers them, written as its own synced copy with no moves, and
// exported to every other target. Every written document is read back (not timed) and
// must hold the N clips again.
//
//   vandrelume_project_scale [--format otio|fcpxml|xmeml|reaper|als]... [--layout track|tracks]...
//                            [--clips N]... [--media] [--keep DIR]
//
// Without --clips: 5,000, 10,000 and 20,000 clips. The media files are missing unless
// --media gives every clip a small real WAVE file of its own (hard links to one). One
// line per step: format, layout, clips, step, seconds, peak MiB (the process's
// resident high-water mark during the step); then the growth of each step's time from
// the fewest clips to four times as many, where both were run.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/number.hpp"
#include "measure.hpp"
#include "project/export.hpp"
#include "project/lib.hpp"
#include "sync_core/lib.hpp"
#include "testkit/gzip.hpp"
#include "testkit/live_set.hpp"

namespace {

namespace fs = std::filesystem;

enum class Format { otio, fcpxml, xmeml, reaper, als };
enum class Layout { one_track, many_tracks };

constexpr Format kFormats[] = {Format::otio, Format::fcpxml, Format::xmeml, Format::reaper, Format::als};

std::string_view name_of(Format f) {
  switch (f) {
    case Format::otio: return "otio";
    case Format::fcpxml: return "fcpxml";
    case Format::xmeml: return "xmeml";
    case Format::reaper: return "reaper";
    case Format::als: return "als";
  }
  return "?";
}

std::string_view name_of(Layout l) { return l == Layout::one_track ? "track" : "tracks"; }

std::string_view extension_of(Format f) {
  switch (f) {
    case Format::otio: return "otio";
    case Format::fcpxml: return "fcpxml";
    case Format::xmeml: return "xml";
    case Format::reaper: return "rpp";
    case Format::als: return "als";
  }
  return "";
}

// Every clip plays 10 s of its own file, which is 12 s long; on one track the clips
// follow one another, on tracks of their own each starts up to 99 s into the timeline.
constexpr double kClipSeconds = 10.0;
constexpr double kFileSeconds = 12.0;
constexpr int kFps = 25;

double start_of(Layout layout, std::size_t clip) {
  return layout == Layout::one_track ? kClipSeconds * static_cast<double>(clip) : static_cast<double>(clip % 100);
}

struct Plan {
  Format format = Format::otio;
  Layout layout = Layout::one_track;
  std::size_t clips = 0;
  fs::path folder;  // the document and its copies
  fs::path media;   // the clips' files, named clipNNNNNN.wav (FCPXML: .mov)
};

fs::path media_file(const Plan& p, std::size_t clip) {
  return p.media / fmt::format("clip{:06}.{}", clip, p.format == Format::fcpxml ? "mov" : "wav");
}

// ------------------------------------------------------------------ documents

// Clips of sound files on audio tracks, each track a gap before its clip.
std::string otio_document(const Plan& p) {
  const auto rational = [](double frames) {
    return fmt::format(R"({{"OTIO_SCHEMA": "RationalTime.1", "rate": {}, "value": {}}})", kFps, frames);
  };
  const auto range = [&](double start, double duration) {
    return fmt::format(R"({{"OTIO_SCHEMA": "TimeRange.1", "duration": {}, "start_time": {}}})", rational(duration),
                       rational(start));
  };
  const auto clip = [&](std::size_t i) {
    return fmt::format(
        R"({{"OTIO_SCHEMA": "Clip.1", "name": "clip {}", "source_range": {}, "enabled": true, "effects": [], )"
        R"("markers": [], "metadata": {{}}, "media_reference": {{"OTIO_SCHEMA": "ExternalReference.1", )"
        R"("name": "", "metadata": {{}}, "available_range": {}, "target_url": "{}"}}}})",
        i, range(0, kClipSeconds * kFps), range(0, kFileSeconds * kFps), project::path_to_url(media_file(p, i)));
  };
  const auto track = [](std::size_t t, const std::string& children) {
    return fmt::format(R"({{"OTIO_SCHEMA": "Track.1", "name": "A{}", "kind": "Audio", "enabled": true, )"
                       R"("effects": [], "markers": [], "metadata": {{}}, "source_range": null, "children": [{}]}})",
                       t + 1, children);
  };
  std::vector<std::string> tracks;
  if (p.layout == Layout::one_track) {
    std::string children;
    for (std::size_t i = 0; i < p.clips; ++i) children += (i ? ", " : "") + clip(i);
    tracks.push_back(track(0, children));
  } else {
    for (std::size_t i = 0; i < p.clips; ++i) {
      const std::string gap = fmt::format(
          R"({{"OTIO_SCHEMA": "Gap.1", "name": "", "enabled": true, "effects": [], "markers": [], "metadata": {{}}, )"
          R"("source_range": {}}})",
          range(0, start_of(p.layout, i) * kFps));
      tracks.push_back(track(i, gap + ", " + clip(i)));
    }
  }
  return fmt::format(R"({{"OTIO_SCHEMA": "Timeline.1", "name": "Scale", "metadata": {{}}, )"
                     R"("global_start_time": {}, "tracks": {{"OTIO_SCHEMA": "Stack.1", "name": "tracks", )"
                     R"("enabled": true, "effects": [], "markers": [], "metadata": {{}}, "source_range": null, )"
                     R"("children": [{}]}}}})",
                     rational(0), fmt::join(tracks, ",\n"));
}

// Camera files (picture and sound): on one track the storyline, else one gap in the
// storyline with every clip connected to it on a lane of its own.
std::string fcpxml_document(const Plan& p) {
  std::string resources = R"(<format id="r0" frameDuration="1/25s"/>)" "\n";
  std::string clips;
  for (std::size_t i = 0; i < p.clips; ++i) {
    resources += fmt::format(
        R"(<asset id="a{0}" name="clip {0}" start="0s" duration="{1}s" hasVideo="1" format="r0" hasAudio="1" )"
        R"(audioChannels="2" audioRate="48k"><media-rep kind="original-media" src="{2}"/></asset>)"
        "\n",
        i, kFileSeconds, project::path_to_url(media_file(p, i)));
    const std::string lane = p.layout == Layout::one_track ? "" : fmt::format(R"( lane="{}")", i + 1);
    clips += fmt::format(R"(<asset-clip ref="a{}"{} offset="{}s" duration="{}s"/>)" "\n", i, lane,
                         start_of(p.layout, i), kClipSeconds);
  }
  if (p.layout == Layout::many_tracks) clips = fmt::format("<gap offset=\"0s\" duration=\"120s\">\n{}</gap>\n", clips);
  return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE fcpxml>
<fcpxml version="1.10">
<resources>
{}</resources>
<library><event name="Scale"><project name="Scale">
<sequence format="r0" tcStart="0s">
<spine>
{}</spine>
</sequence>
</project></event></library>
</fcpxml>
)",
                     resources, clips);
}

// Sound files on audio tracks, each clip item defining its file.
std::string xmeml_document(const Plan& p) {
  const std::string rate = "<rate><timebase>25</timebase><ntsc>FALSE</ntsc></rate>";
  const auto item = [&](std::size_t i) {
    const auto start = static_cast<long long>(start_of(p.layout, i) * kFps);
    const auto length = static_cast<long long>(kClipSeconds * kFps);
    return fmt::format(
        "<clipitem id=\"clipitem-{0}\"><name>clip {0}</name><enabled>TRUE</enabled><duration>{1}</duration>{2}"
        "<start>{3}</start><end>{4}</end><in>0</in><out>{5}</out><file id=\"file-{0}\"><name>clip {0}</name>"
        "<pathurl>{6}</pathurl>{2}<duration>{1}</duration><media><audio><samplecharacteristics><depth>16</depth>"
        "<samplerate>48000</samplerate></samplecharacteristics><channelcount>1</channelcount></audio></media></file>"
        "<sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack></clipitem>\n",
        i, static_cast<long long>(kFileSeconds * kFps), rate, start, start + length, length,
        project::path_to_url(media_file(p, i)));
  };
  std::string tracks;
  if (p.layout == Layout::one_track) {
    tracks = "<track>\n";
    for (std::size_t i = 0; i < p.clips; ++i) tracks += item(i);
    tracks += "</track>\n";
  } else {
    for (std::size_t i = 0; i < p.clips; ++i) tracks += "<track>\n" + item(i) + "</track>\n";
  }
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n"
                     "<sequence id=\"sequence-1\"><name>Scale</name>{}<media><audio>\n{}</audio></media></sequence>"
                     "</xmeml>\n",
                     rate, tracks);
}

std::string reaper_document(const Plan& p) {
  const auto item = [&](std::size_t i) {
    return fmt::format("    <ITEM\n      POSITION {}\n      LENGTH {}\n      NAME \"clip {}\"\n      <SOURCE WAVE\n"
                       "        FILE \"{}\"\n      >\n    >\n",
                       base::shortest(start_of(p.layout, i)), base::shortest(kClipSeconds), i,
                       media_file(p, i).string());
  };
  std::string text = "<REAPER_PROJECT 0.1 \"7.0\" 0\n";
  if (p.layout == Layout::one_track) {
    text += "  <TRACK\n    NAME \"A1\"\n";
    for (std::size_t i = 0; i < p.clips; ++i) text += item(i);
    text += "  >\n";
  } else {
    for (std::size_t i = 0; i < p.clips; ++i) text += fmt::format("  <TRACK\n    NAME \"A{}\"\n{}  >\n", i + 1, item(i));
  }
  return text + ">\n";
}

// At 120 beats a minute, 2 beats a second; every sample in the set's Samples folder.
std::string live_set_document(const Plan& p) {
  const auto clip = [&](std::size_t i) {
    testkit::live_set::ClipXml c;
    const double at = 2.0 * start_of(p.layout, i);
    c.time = base::shortest(at);
    c.current_start = c.time;
    c.current_end = base::shortest(at + 2.0 * kClipSeconds);
    c.loop_start = "0";
    c.loop_end = base::shortest(kClipSeconds);
    c.start_relative = "0";
    c.name = fmt::format("clip {}", i);
    c.relative = "Samples/" + media_file(p, i).filename().string();
    c.absolute = media_file(p, i).string();
    return testkit::live_set::clip_xml(c);
  };
  std::string tracks;
  if (p.layout == Layout::one_track) {
    std::string clips;
    for (std::size_t i = 0; i < p.clips; ++i) clips += clip(i);
    tracks = testkit::live_set::track_xml("0", "A1", clips);
  } else {
    for (std::size_t i = 0; i < p.clips; ++i)
      tracks += testkit::live_set::track_xml(fmt::format("{}", i), fmt::format("A{}", i + 1), clip(i));
  }
  return testkit::gzip(testkit::live_set::set_xml(tracks), 1);
}

std::string document(const Plan& p) {
  switch (p.format) {
    case Format::otio: return otio_document(p);
    case Format::fcpxml: return fcpxml_document(p);
    case Format::xmeml: return xmeml_document(p);
    case Format::reaper: return reaper_document(p);
    case Format::als: return live_set_document(p);
  }
  return {};
}

// One second of silence at 8 kHz, 16 bits, mono.
std::string small_wave() {
  constexpr std::uint32_t kRate = 8000;
  constexpr std::uint32_t kBytes = kRate * 2;
  std::string s = "RIFF";
  const auto u32 = [&s](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  };
  const auto u16 = [&s](std::uint32_t v) {
    for (int k = 0; k < 2; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  };
  u32(36 + kBytes);
  s += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  s += "data";
  u32(kBytes);
  s.append(kBytes, '\0');
  return s;
}

// Every clip's file, as hard links to one small file where the file system allows
// (a copy elsewhere, and a new file once a file has as many links as it may).
std::expected<void, std::string> make_media(const Plan& p) {
  std::error_code ec;
  fs::create_directories(p.media, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", p.media.string(), ec.message()));
  const std::string wave = small_wave();
  fs::path source;
  for (std::size_t i = 0; i < p.clips; ++i) {
    const fs::path file = media_file(p, i);
    if (!source.empty()) {
      fs::create_hard_link(source, file, ec);
      if (!ec) continue;
    }
    if (auto w = base::write_file_atomic(file, wave); !w) return std::unexpected(w.error());
    source = file;
  }
  return {};
}

// ------------------------------------------------------------------ steps

struct Row {
  Format format;
  Layout layout;
  std::size_t clips;
  std::string step;
  double seconds;
  double peak_mib;
};

// Runs one step with the peak memory reset before it; prints and keeps its row.
template <class Fn>
auto measured(const Plan& p, std::string step, std::vector<Row>& rows, Fn&& fn) {
  // What earlier steps freed goes back to the system first, so it is not counted here.
  ::malloc_trim(0);
  bench::reset_peak_memory();
  const auto start = std::chrono::steady_clock::now();
  auto result = fn();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = bench::status_mib("VmHWM:");
  fmt::print("{:<7} {:<7} {:>7} {:<16} {:>9} {:>9}\n", name_of(p.format), name_of(p.layout), p.clips, step,
             base::fixed(seconds, 3), base::fixed(peak, 1));
  std::fflush(stdout);
  rows.push_back({p.format, p.layout, p.clips, std::move(step), seconds, peak});
  return result;
}

// A written document must read back with every clip.
std::expected<void, std::string> read_back(const fs::path& out, std::size_t clips) {
  auto reopened = project::open(out);
  if (!reopened) return std::unexpected(reopened.error());
  const std::size_t got = (*reopened)->clips().size();
  if (got != clips) return std::unexpected(fmt::format("{}: reads back {} clips of {}", out.string(), got, clips));
  return {};
}

std::vector<project::Target> targets_of(Format f) {
  std::vector<project::Target> out = {project::Target::Same};
  if (f != Format::fcpxml) out.push_back(project::Target::Fcpxml);
  if (f != Format::xmeml) out.push_back(project::Target::Xmeml);
  if (f != Format::reaper) out.push_back(project::Target::Reaper);
  return out;
}

std::string_view step_name(project::Target t) {
  switch (t) {
    case project::Target::Same: return "copy";
    case project::Target::Fcpxml: return "export fcpxml";
    case project::Target::Xmeml: return "export xmeml";
    case project::Target::Reaper: return "export reaper";
  }
  return "?";
}

// Makes, opens, copies and exports one project; fails with the first step's error.
std::expected<void, std::string> run_case(const Plan& p, bool with_media, std::vector<Row>& rows) {
  std::error_code ec;
  fs::create_directories(p.folder, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", p.folder.string(), ec.message()));
  if (with_media) {
    if (auto made = make_media(p); !made) return made;
  }
  const fs::path input = p.folder / fmt::format("project.{}", extension_of(p.format));
  if (auto w = base::write_file_atomic(input, document(p)); !w) return std::unexpected(w.error());

  using Opened = std::expected<std::unique_ptr<project::Project>, std::string>;
  Opened opened = measured(p, "open", rows, [&]() -> Opened {
    auto o = project::open(input);
    if (!o) return o;
    [[maybe_unused]] const auto issues = (*o)->issues();
    [[maybe_unused]] const auto sources = sync_core::sources((*o)->clips());
    return o;
  });
  if (!opened) return std::unexpected(opened.error());
  const project::Project& project = **opened;
  if (project.clips().size() != p.clips)
    return std::unexpected(fmt::format("{}: the reader found {} clips of {}", input.string(), project.clips().size(), p.clips));

  const std::vector<project::MediaInfo> infos =
      measured(p, "media facts", rows, [&] { return sync_core::media_infos(project, {}); });
  const project::MediaFn media = [&infos](std::size_t clip) {
    return clip < infos.size() ? infos[clip] : project::MediaInfo{};
  };
  for (const project::Target target : targets_of(p.format)) {
    const fs::path out = p.folder / fmt::format("out.{}", target.extension(project));
    const project::WriteResult written = measured(p, std::string(step_name(target)), rows, [&] {
      return project::export_::export_(target, project, {}, media, out);
    });
    if (!written) return std::unexpected(fmt::format("{}: {}", step_name(target), written.error()));
    if (auto back = read_back(out, p.clips); !back) return back;
  }
  return {};
}

// The time of each step at the fewest clips run and at four times as many.
void print_growth(const std::vector<Row>& rows) {
  std::map<std::tuple<Format, Layout, std::string>, std::map<std::size_t, double>> times;
  for (const Row& r : rows) times[{r.format, r.layout, r.step}][r.clips] = r.seconds;
  bool header = false;
  for (const auto& [key, by_clips] : times) {
    const auto& [format, layout, step] = key;
    for (const auto& [clips, seconds] : by_clips) {
      const auto four = by_clips.find(4 * clips);
      if (four == by_clips.end()) continue;
      if (!header) fmt::print("\ngrowth of the time with four times the clips:\n");
      header = true;
      fmt::print("{:<7} {:<7} {:<16} {:>7} -> {:>7}: {:>6} times\n", name_of(format), name_of(layout), step, clips,
                 4 * clips, seconds > 0.0 ? base::fixed(four->second / seconds, 2) : std::string("-"));
    }
  }
}

struct Options {
  std::vector<Format> formats;
  std::vector<Layout> layouts;
  std::vector<std::size_t> clips;
  bool media = false;
  fs::path keep;
};

constexpr std::string_view kUsage =
    "usage: vandrelume_project_scale [--format otio|fcpxml|xmeml|reaper|als]... [--layout track|tracks]...\n"
    "                                [--clips N]... [--media] [--keep DIR]\n";

std::optional<Format> format_named(std::string_view name) {
  for (const Format f : kFormats)
    if (name_of(f) == name) return f;
  return std::nullopt;
}

std::optional<Options> parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--media") {
      o.media = true;
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "{} needs a value\n", arg);
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    if (arg == "--format") {
      const auto f = format_named(value);
      if (!f) {
        fmt::print(stderr, "unknown format: {}\n", value);
        return std::nullopt;
      }
      o.formats.push_back(*f);
    } else if (arg == "--layout") {
      if (value != "track" && value != "tracks") {
        fmt::print(stderr, "the layout is track or tracks, not {}\n", value);
        return std::nullopt;
      }
      o.layouts.push_back(value == "track" ? Layout::one_track : Layout::many_tracks);
    } else if (arg == "--clips") {
      const auto n = bench::whole_number<std::size_t>(value);
      if (!n || *n == 0 || *n > 1'000'000) {
        fmt::print(stderr, "clips must be a whole number from 1 to 1000000: {}\n", value);
        return std::nullopt;
      }
      o.clips.push_back(*n);
    } else if (arg == "--keep") {
      o.keep = fs::path(std::string(value));
    } else {
      fmt::print(stderr, "unknown option: {}\n", arg);
      return std::nullopt;
    }
  }
  if (o.formats.empty()) o.formats.assign(std::begin(kFormats), std::end(kFormats));
  if (o.layouts.empty()) o.layouts = {Layout::one_track, Layout::many_tracks};
  if (o.clips.empty()) o.clips = {5'000, 10'000, 20'000};
  std::ranges::sort(o.clips);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_args(argc, argv);
  if (!parsed) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  const Options& o = *parsed;
  std::error_code ec;
  const fs::path root = !o.keep.empty() ? o.keep
                                        : fs::temp_directory_path(ec) / fmt::format("vandrelume-scale-{}", ::getpid());
  if (ec) {
    fmt::print(stderr, "no folder for temporary files: {}\n", ec.message());
    return 1;
  }
  fmt::print("{:<7} {:<7} {:>7} {:<16} {:>9} {:>9}\n", "format", "layout", "clips", "step", "seconds", "peak MiB");
  std::vector<Row> rows;
  bool failed = false;
  for (const Format format : o.formats) {
    for (const Layout layout : o.layouts) {
      for (const std::size_t clips : o.clips) {
        Plan plan{format, layout, clips, {}, {}};
        plan.folder = root / fmt::format("{}-{}-{}", name_of(format), name_of(layout), clips);
        // A Live Set's samples sit in its own Samples folder.
        plan.media = format == Format::als ? plan.folder / "Samples" : plan.folder / "media";
        if (auto ran = run_case(plan, o.media, rows); !ran) {
          fmt::print(stderr, "{} {} {}: {}\n", name_of(format), name_of(layout), clips, ran.error());
          failed = true;
        }
        if (o.keep.empty()) fs::remove_all(plan.folder, ec);
      }
    }
  }
  if (o.keep.empty()) fs::remove_all(root, ec);
  print_growth(rows);
  return failed ? 1 : 0;
}
