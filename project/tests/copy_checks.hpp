// One check of the copies a user can make of an opened project, shared by the readers'
// tests over real documents: its own format, FCPXML and XMEML, as they are and with
// every clip moved, each checked by xmllint (FCPXML also against the DTD of the version
// it declares, where the shared corpus brings it) and opened again.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "project/export.hpp"
#include "project/lib.hpp"
#include "testkit/corpus.hpp"
#include "use_checks.hpp"

namespace project::testing {

inline bool shows(const ClipSpan& c, const MediaInfo& m) { return c.picture.value_or(m.has_video); }

// Seconds of one step of the grid a clip's in-point lies on in its project: the frames
// it was counted in, the file's frames for a picture, the file's samples for a sound.
inline double in_point_step(const ClipSpan& c, const MediaInfo& m, double fps) {
  if (c.source_frame_rate && *c.source_frame_rate > 0.0) return 1.0 / *c.source_frame_rate;
  if (shows(c, m)) return 1.0 / (m.frame_rate && *m.frame_rate > 0.0 ? *m.frame_rate : fps);
  return 1.0 / m.sample_rate.value_or(48000);
}

// The FCPXML definitions the shared corpus brings, by version (1, 10).
inline std::map<std::pair<int, int>, std::filesystem::path> fcpxml_definitions() {
  std::map<std::pair<int, int>, std::filesystem::path> out;
  const auto dtds = testkit::corpus_dir("dtd");
  if (!dtds) return out;
  for (const auto& entry : std::filesystem::directory_iterator(*dtds)) {
    int major = 0;
    int minor = 0;
    if (std::sscanf(entry.path().filename().c_str(), "FCPXMLv%d_%d.dtd", &major, &minor) == 2) {
      out[{major, minor}] = entry.path();
    }
  }
  return out;
}

inline void expect_xmllint_valid(const std::filesystem::path& file, bool fcpxml) {
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "xmllint is not installed (libxml2-utils)";
    return;
  }
  std::filesystem::path checked = file;
  std::string dtd;
  // An FCPXML copy declares 1.10, or the later version of the input whose items it
  // carries as they were written: checked against that version's definition, or the
  // latest one the corpus brings, which the later versions only add to.
  if (const auto definitions = fcpxml ? fcpxml_definitions() : decltype(fcpxml_definitions()){};
      !definitions.empty()) {
    pugi::xml_document d;
    EXPECT_TRUE(d.load_file(file.c_str())) << file;
    std::pair<int, int> version{1, 10};
    EXPECT_EQ(std::sscanf(d.document_element().attribute("version").value(), "%d.%d", &version.first,
                          &version.second),
              2)
        << file;
    EXPECT_GE(version, (std::pair<int, int>{1, 10})) << file;
    auto at = definitions.upper_bound(version);
    if (at != definitions.begin()) {
      --at;
      if (at->first != version) {
        d.document_element().attribute("version").set_value(fmt::format("{}.{}", at->first.first, at->first.second).c_str());
        checked = file.parent_path() / (file.stem().native() + "-as-defined.fcpxml");
        EXPECT_TRUE(d.save_file(checked.c_str(), "", pugi::format_raw)) << checked;
      }
      dtd = "--dtdvalid '" + at->second.native() + "' ";
    }
  }
  const std::string command = "xmllint --noout " + dtd + "'" + checked.native() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << file;
  if (checked != file) std::filesystem::remove(checked);
}

// The use of `back` not yet taken nearest to `c` moved to `start`: the same file, on
// the timeline and in its media within a second in all; `back.size()` when none is.
inline std::size_t nearest_use(const std::vector<ClipSpan>& back, const std::vector<bool>& taken, const ClipSpan& c,
                               double start) {
  std::size_t best = back.size();
  double nearest = 1.0;  // s: a use further off is another use
  for (std::size_t j = 0; j < back.size(); ++j) {
    if (taken[j] || !equal_paths(back[j].path, c.path)) continue;
    const double d = std::abs(back[j].start - start) + std::abs(back[j].source_start - c.source_start);
    if (d < nearest) {
      nearest = d;
      best = j;
    }
  }
  return best;
}

// Every clip comes back from every copy: on the timeline within one frame (the writers
// place on whole frames), its in-point within one step of its own grid, and exactly
// where that grid is the one its project counted it in (an XMEML item's rate, which
// both formats hold); an in-point that moved off the media's own grid in XMEML is named
// in the notes. What each clip shows and plays comes back as it was, and so do the
// further items of its recording.
inline void expect_copies_keep_the_clips(const Project& p, const std::filesystem::path& dir, const std::string& stem) {
  const double fps = p.frame_rate().value_or(25.0);
  const double frame = 1.0 / fps;
  constexpr double kNoise = 1e-6;  // float noise of frame counts and fractions
  const std::vector<ClipSpan>& clips = p.clips();
  const MediaFn media = [&](std::size_t i) { return p.media(i); };
  for (const double shift : {0.0, 1.2345}) {
    std::vector<ClipMove> moves;
    if (shift != 0.0) {
      for (std::size_t i = 0; i < clips.size(); ++i) moves.push_back({std::nullopt, i, clips[i].start + shift});
    }
    for (const Target target : {Target(Target::Same), Target(Target::Fcpxml), Target(Target::Xmeml)}) {
      const std::string ext = target.extension(p);
      SCOPED_TRACE(ext + (shift != 0.0 ? " moved" : " as it is"));
      const std::filesystem::path out =
          dir / (stem + "-" + std::to_string(static_cast<int>(target)) + (shift != 0.0 ? "-moved." : ".") + ext);
      const auto notes = export_::export_(target, p, moves, media, out);
      ASSERT_TRUE(notes.has_value()) << notes.error();
      if (ext == "fcpxml" || ext == "xml") expect_xmllint_valid(out, ext == "fcpxml");
      const auto again = open(out);
      ASSERT_TRUE(again.has_value()) << again.error();
      const std::vector<ClipSpan>& back = (*again)->clips();
      ASSERT_EQ(back.size(), clips.size());
      std::vector<bool> taken(back.size());
      for (std::size_t i = 0; i < clips.size(); ++i) {
        const ClipSpan& c = clips[i];
        const MediaInfo m = p.media(i);
        const double start = c.start + shift;
        const std::size_t best = nearest_use(back, taken, c, start);
        SCOPED_TRACE(c.name);
        ASSERT_LT(best, back.size()) << "no clip of " << c.path << " near " << start;
        taken[best] = true;
        const ClipSpan& b = back[best];
        const MediaInfo bm = (*again)->media(best);
        const double step = in_point_step(c, m, fps);
        EXPECT_EQ(b.name, c.name);
        EXPECT_NEAR(b.start, start, frame + kNoise);
        EXPECT_NEAR(b.duration, c.duration, std::max(frame, step) + kNoise);
        if (c.source_frame_rate) {
          EXPECT_NEAR(b.source_start, c.source_start, kNoise);
        } else {
          EXPECT_NEAR(b.source_start, c.source_start, (ext == "xml" && !shows(c, m) ? frame : step) + kNoise);
        }
        const bool moved_in = std::abs(b.source_start - c.source_start) > kNoise;
        if (ext == "xml" && !shows(c, m) && moved_in) {
          const bool named = std::any_of(notes->begin(), notes->end(), [&](const std::string& n) {
            return n.starts_with("Premiere XML counts in-points") && n.find(c.name + " by ") != std::string::npos;
          });
          EXPECT_TRUE(named) << "in-point moved by " << b.source_start - c.source_start;
        }
        EXPECT_EQ(shows(b, bm), shows(c, m));
        EXPECT_EQ(b.enabled, c.enabled);
        // A picture the clip does not show has no state to keep.
        if (shows(c, m)) {
          EXPECT_EQ(b.picture_enabled, c.picture_enabled);
        }
        // The further channels and pictures of its recording come back with it, each
        // moved as the clip was and on or off as it was.
        ASSERT_EQ(b.further.size(), c.further.size());
        for (std::size_t k = 0; k < c.further.size(); ++k) {
          EXPECT_EQ(b.further[k].picture, c.further[k].picture);
          EXPECT_EQ(b.further[k].enabled, c.further[k].enabled);
          EXPECT_NEAR(b.further[k].span.start, c.further[k].span.start + shift, frame + kNoise);
        }
      }
    }
  }
}

// The copy in the project's own format, written without moves to `out` (another
// folder than the input's, as a user may choose), reopens with every use of every file
// the input has: the same file, start, length and in-point within one frame, and the
// same sound and picture switched on or off; and it finds no fewer of its files.
inline void expect_own_copy_keeps_every_use(const Project& p, const std::filesystem::path& out) {
  const double frame = 1.0 / p.frame_rate().value_or(25.0);
  constexpr double kNoise = 1e-6;  // float noise of frame counts and fractions
  const auto notes = export_::export_(Target::Same, p, {}, {}, out);
  ASSERT_TRUE(notes.has_value()) << notes.error();
  const auto again = open(out);
  ASSERT_TRUE(again.has_value()) << again.error();
  const std::vector<ClipSpan>& clips = p.clips();
  const std::vector<ClipSpan>& back = (*again)->clips();
  ASSERT_EQ(back.size(), clips.size());
  std::vector<bool> taken(back.size());
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const ClipSpan& c = clips[i];
    SCOPED_TRACE(c.name + " at " + std::to_string(c.start));
    const std::size_t best = nearest_use(back, taken, c, c.start);
    ASSERT_LT(best, back.size()) << "no use of " << c.path << " near " << c.start;
    taken[best] = true;
    const ClipSpan& b = back[best];
    EXPECT_NEAR(b.start, c.start, frame + kNoise);
    EXPECT_NEAR(b.duration, c.duration, frame + kNoise);
    EXPECT_NEAR(b.source_start, c.source_start, frame + kNoise);
    EXPECT_EQ(b.enabled, c.enabled);
    if (shows(c, p.media(i))) {
      EXPECT_EQ(b.picture_enabled, c.picture_enabled);
    }
  }
  const auto missing = [](const std::vector<std::string>& issues) {
    return std::count_if(issues.begin(), issues.end(),
                         [](const std::string& s) { return s.find("missing file") != std::string::npos; });
  };
  EXPECT_EQ(missing((*again)->issues()), missing(p.issues()));
}

// How many markers a write note counts as lying where the document cannot hold them.
inline std::size_t markers_noted(const std::vector<std::string>& notes) {
  for (const std::string& n : notes) {
    if (n.find(" markers lie before the start of the timeline or of their file") != std::string::npos) {
      return static_cast<std::size_t>(std::stoul(n));
    }
  }
  return 0;
}

// The FCPXML, XMEML and Reaper exports of `p`, no clip moved, read apart from the
// program: every marker of `want` (timeline seconds) at its time within a frame, but
// for those the note counts as lying before the timeline's or their file's start
// (`before` of them, where given); and the timeline's start timecode, which a Reaper
// project does not state. Returns, for each export, the markers it holds and those its
// note counts.
struct MarkersWritten {
  std::size_t held = 0;
  std::size_t noted = 0;
  friend bool operator==(const MarkersWritten&, const MarkersWritten&) = default;
};

// The markers of `p` as its reader found them: the timeline's and its clips', in
// timeline seconds.
inline std::vector<Mark> markers_of(const Project& p) {
  std::vector<Mark> out;
  for (const Marker& m : p.sequence().markers) out.push_back({m.name, m.start});
  for (const ClipSpan& c : p.clips()) {
    for (const Marker& m : c.markers) out.push_back({m.name, m.start});
  }
  for (const PictureUse& u : p.sequence().pictures) {
    for (const Marker& m : u.markers) out.push_back({m.name, m.start});
  }
  return out;
}

inline std::vector<MarkersWritten> expect_exports_keep_markers(const Project& p, const std::filesystem::path& dir,
                                                               const std::string& stem, const std::vector<Mark>& want,
                                                               double timecode,
                                                               std::optional<std::size_t> before = {}) {
  const double frame = 1.0 / p.frame_rate().value_or(25.0);
  const MediaFn media = [&](std::size_t i) { return p.media(i); };
  std::vector<MarkersWritten> held;
  for (const Target target : {Target(Target::Fcpxml), Target(Target::Xmeml), Target(Target::Reaper)}) {
    const std::string ext = target.extension(p);
    SCOPED_TRACE(ext + " export");
    const std::filesystem::path out = dir / (stem + "-markers." + ext);
    const auto notes = export_::export_(target, p, {}, media, out);
    if (!notes) {
      ADD_FAILURE() << notes.error();
      held.push_back({});
      continue;
    }
    const std::vector<Mark> marks = target == Target::Fcpxml  ? fcpxml_markers(out)
                                    : target == Target::Xmeml ? xmeml_markers(out)
                                                              : reaper_markers(out);
    const std::size_t noted = markers_noted(*notes);
    if (before) {
      EXPECT_EQ(noted, *before);
    }
    expect_same_markers(want, marks, frame, noted);
    if (target == Target::Fcpxml) {
      EXPECT_NEAR(fcpxml_start_timecode(out), timecode, frame + 1e-6);
    } else if (target == Target::Xmeml) {
      EXPECT_NEAR(xmeml_start_timecode(out), timecode, frame + 1e-6);
    }
    held.push_back({marks.size(), noted});
  }
  return held;
}

}  // namespace project::testing
