// The new-project writer of the Reaper module: a minimal project made from the neutral
// timeline, for exports of other formats to Reaper.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/number.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "names.hpp"
#include "project/export.hpp"
#include "project/reaper.hpp"

namespace project::reaper {
namespace {

namespace fs = std::filesystem;

constexpr int kDecimals = 14;

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in UTF-8). Reaper
// ends a line at a line feed or a carriage return; the others are no better in a
// one-line value.
std::size_t control_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (control_at(text, i) > 0) return true;
  }
  return false;
}

// A name must stay on its line: every control character becomes one blank.
std::string blanked(std::string_view raw) {
  const std::string text = base::lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = control_at(text, i)) {
      out += ' ';
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The kind word of a SOURCE chunk, which Reaper uses to pick its decoder.
std::string_view source_kind(const fs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "VIDEO";
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!base::is_valid_utf8(ext)) return "VIDEO";
  const std::string lower = base::ascii_lower(ext);
  for (const std::string_view wave : {"wav", "bwf", "w64", "aif", "rf64", "aiff", "aifc"}) {
    if (lower == wave) return "WAVE";
  }
  if (lower == "mp3") return "MP3";
  if (lower == "ogg") return "VORBIS";
  if (lower == "flac") return "FLAC";
  if (lower == "opus") return "OPUS";
  return "VIDEO";
}

std::string seconds(double value) { return base::fixed(value, kDecimals); }

// Reaper's channel mode of a take that plays one channel of its file alone: 3 its first
// channel, 4 its second and so on (0, the default, plays them all).
constexpr int kFirstMonoChannelMode = 3;
constexpr int kMostChannels = 64;  // of a file, as Reaper plays them one by one

// The one channel a channel text names ("2"); nothing for several ("1, 2"), none or
// anything else.
std::optional<int> single_channel(std::string_view text) {
  text = base::trim(text);
  int channel = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), channel);
  if (error != std::errc() || end != text.data() + text.size() || channel < 1 || channel > kMostChannels) {
    return std::nullopt;
  }
  return channel;
}

// The clips written as one item per channel. A Reaper item plays its file's channels
// together over one length, so a clip whose further channel items have edges of their
// own (a stereo pair whose right channel runs on past the left) would lose the rest of
// the longer one. Such a clip, and each of its channel items, becomes an item that
// plays its own channel over its own edges; only where each of them names its one
// channel. Every other clip stays one item.
struct ChannelItems {
  std::set<std::size_t> split;  // by OutClip::link
  std::set<std::size_t> twin_plays;  // by OutClip::link: a switched-off clip whose twin plays
};

ChannelItems channel_items(const Timeline& timeline) {
  constexpr double kSameEdge = 1e-6;  // s: frame counts' float noise, far below a sample
  std::map<std::size_t, const OutClip*> own;
  for (const OutTrack& track : timeline.tracks) {
    for (const auto& lane : track.lanes) {
      for (const OutClip& clip : lane) {
        if (clip.link) own.emplace(*clip.link, &clip);
      }
    }
  }
  const auto same_edges = [&](const OutClip& a, const OutClip& b) {
    return std::abs(a.start - b.start) <= kSameEdge && std::abs(a.duration - b.duration) <= kSameEdge &&
           std::abs(a.source_start - b.source_start) <= kSameEdge;
  };
  ChannelItems out;
  std::set<std::size_t> differing;
  std::set<std::size_t> unnamed;
  for (const OutTrack& track : timeline.further) {
    for (const auto& lane : track.lanes) {
      for (const OutClip& use : lane) {
        if (!use.link || !use.sound_used) continue;
        const auto clip = own.find(*use.link);
        if (clip == own.end()) continue;
        if (!single_channel(use.channel)) unnamed.insert(*use.link);
        const OutClip& c = *clip->second;
        if (!same_edges(use, c)) {
          differing.insert(*use.link);
        } else if (!c.enabled && use.enabled && !use.picture.value_or(false) && use.channel == c.channel) {
          // A clip switched off whose twin, the same channels of its file over the same
          // edges on another track or lane, plays: the editor hears the twin, and the one
          // item that stands for both must play too.
          out.twin_plays.insert(*use.link);
        }
      }
    }
  }
  for (const std::size_t link : differing) {
    const OutClip& c = *own.at(link);
    if (!unnamed.contains(link) && c.sound_used && single_channel(c.channel)) out.split.insert(link);
  }
  return out;
}

// The project's markers, as Reaper writes them in the project chunk: "MARKER {number}
// {position} {name} 0 0 1 B", and a region as two lines of one number, its start with
// the name and flag 1, its end with an empty name. Markers and regions are numbered
// apart, from 1, in time order; one lasting no longer than `moment` (a frame, as
// editors mark a moment) is a marker. Reaper's timeline starts at 0: a marker before
// it (or at no time) is left out and counted in `before_start`; a marker's note has no
// place in the line and is counted in `notes_left_out`.
std::string marker_lines(std::vector<Marker> markers, double moment, std::size_t& before_start,
                         std::size_t& notes_left_out) {
  std::stable_sort(markers.begin(), markers.end(),
                   [](const Marker& a, const Marker& b) { return base::TotalLess{}(a.start, b.start); });
  std::string out;
  int marker_number = 0;
  int region_number = 0;
  for (const Marker& m : markers) {
    if (!std::isfinite(m.start) || m.start < 0.0) {
      ++before_start;
      continue;
    }
    if (!m.note.empty()) ++notes_left_out;
    const std::string name = quote(blanked(m.name));
    if (const double end = m.start + m.duration; m.duration > moment * (1.0 + 1e-9) && std::isfinite(end)) {
      ++region_number;
      out += fmt::format("  MARKER {0} {1} {2} 1 0 1 B\n  MARKER {0} {3} \"\" 1 0 1 B\n", region_number,
                         seconds(m.start), name, seconds(end));
    } else {
      out += fmt::format("  MARKER {} {} {} 0 0 1 B\n", ++marker_number, seconds(m.start), name);
    }
  }
  return out;
}

}  // namespace

std::string quote(std::string_view text) {
  for (const char q : {'"', '\'', '`'}) {
    if (text.find(q) == std::string_view::npos) return fmt::format("{}{}{}", q, text, q);
  }
  // No quote character is free: give up the double quotes, the only lossy case.
  std::string inner(text);
  for (char& c : inner) {
    if (c == '"') c = '\'';
  }
  return fmt::format("\"{}\"", inner);
}

namespace {

// The project a Reaper export writes: its markers, then its tracks top first, each
// lane of a track a track of its own; one function per kind of item.
class ProjectWriter {
 public:
  ProjectWriter(const Timeline& timeline, const fs::path& media_folder)
      : timeline_(timeline), media_folder_(media_folder), channels_(channel_items(timeline)) {}

  Document run() {
    out_ += "<REAPER_PROJECT 0.1 \"6.0\" 0\n";
    out_ += "  SAMPLERATE 48000 0 0\n";
    out_ += marker_lines(all_markers(), one_frame(), markers_before_start_, marker_notes_);
    write_tracks();
    out_ += ">\n";
    Document doc{std::move(out_), {}};
    notes(doc.notes);
    return doc;
  }

 private:
  // The timeline's markers, and those set on clips and carried items at their place: a
  // Reaper item holds none, and the editor finds the moment they mark where the synced
  // clip plays it.
  std::vector<Marker> all_markers() const {
    std::vector<Marker> markers = timeline_.markers;
    for (const std::vector<OutTrack>* tracks : {&timeline_.tracks, &timeline_.further}) {
      for (const OutTrack& track : *tracks) {
        for (const auto& lane : track.lanes) {
          for (const OutClip& clip : lane) markers.insert(markers.end(), clip.markers.begin(), clip.markers.end());
        }
      }
    }
    for (const CarriedTrack& track : timeline_.carried) {
      for (const auto& lane : track.lanes) {
        for (const OutCarried& c : lane) markers.insert(markers.end(), c.markers.begin(), c.markers.end());
      }
    }
    return markers;
  }

  // A marker no longer than a frame marks a moment, as a Reaper marker does.
  double one_frame() const { return 1.0 / timeline_.frame_rate; }

  // The pictures no clip plays are items of their own: a Reaper item of a file without
  // sound shows its picture and plays nothing. They go on tracks above the clips', as
  // Reaper shows the video of the upper track over the lower; the items the sync left
  // alone go among the clips' tracks where the input had them.
  void write_tracks() {
    std::vector<OutTrack> pictures;
    for (const OutTrack& track : timeline_.further) {
      OutTrack only{track.name, {}, track.project_track};
      for (const auto& lane : track.lanes) {
        std::vector<OutClip> kept;
        std::copy_if(lane.begin(), lane.end(), std::back_inserter(kept), [](const OutClip& c) { return !c.file_sound; });
        if (!kept.empty()) only.lanes.push_back(std::move(kept));
      }
      if (!only.lanes.empty()) pictures.push_back(std::move(only));
    }
    own_tracks_ = pictures.size() + timeline_.tracks.size();
    for (const OutTrack& track : pictures) write_clip_track({&track, false});
    auto carried = timeline_.carried.begin();
    for (const TrackRef ref : tracks_in_order(timeline_)) {
      for (; carried != timeline_.carried.end() && carried->project_track < ref.track->project_track; ++carried) {
        write_carried_track(*carried);
      }
      write_clip_track(ref);
    }
    for (; carried != timeline_.carried.end(); ++carried) write_carried_track(*carried);
  }

  // "{name}" for a track's first lane, "{name} (2)" for its second and so on.
  static std::string lane_name(const std::string& track, std::size_t lane) {
    return lane == 0 ? track : fmt::format("{} ({})", track, lane + 1);
  }

  void write_clip_track(const TrackRef ref) {
    const OutTrack& track = *ref.track;
    const std::string track_name = blanked(track.name);
    std::size_t written_lanes = 0;
    for (std::size_t lane = 0; lane < track.lanes.size(); ++lane) {
      // Of the further uses only the channel items written apart from their clip.
      std::vector<const OutClip*> items;
      for (const OutClip& clip : track.lanes[lane]) {
        if (!ref.further || (clip.link && channels_.split.contains(*clip.link) && clip.sound_used)) items.push_back(&clip);
      }
      if (ref.further && items.empty()) continue;
      if (!ref.further) ++lanes_;
      out_ += fmt::format("  <TRACK\n    NAME {}\n", quote(lane_name(track_name, written_lanes++)));
      for (const OutClip* clip : items) {
        if (!clip_item(*clip)) continue;
        if (ref.further) {
          ++channels_written_;
        } else if (lane > 0) {
          ++moved_to_extra_;
        }
      }
      out_ += "  >\n";
    }
  }

  // The items the sync left alone: a compound or multicam clip as the items of what it
  // plays, each where it plays; a title, generator, item of no media or clip of unknown
  // content as an empty item of its name and length.
  void write_carried_track(const CarriedTrack& track) {
    const std::string track_name = blanked(track.name);
    for (std::size_t lane = 0; lane < track.lanes.size(); ++lane) {
      out_ += fmt::format("  <TRACK\n    NAME {}\n", quote(lane_name(track_name, lane)));
      for (const OutCarried& c : track.lanes[lane]) {
        if (c.stood_for) continue;
        if (c.item->content) {
          content_items(c);
        } else {
          empty_item(c);
        }
      }
      out_ += "  >\n";
    }
  }

  // The uses of one compound or multicam clip, placed on the timeline: a picture and a
  // sound of one file over the same edges are one item, as every Reaper item shows its
  // file's picture and plays its sound.
  void content_items(const OutCarried& c) {
    struct Played {
      const InnerUse* use = nullptr;
      UseSpan span;
      bool sound = false;  // some use of its sound
      bool on = false;     // and one of them plays
    };
    std::vector<Played> items;
    std::map<std::tuple<std::string, double, double, double>, std::size_t> at;  // by path key and edges
    for (const InnerUse& u : c.item->content->uses) {
      if (u.picture ? !c.item->picture : !c.item->sound) continue;
      const auto span = placed_use(c.span, u.span);
      if (!span) continue;
      if (u.path.empty()) {
        // A title inside: an empty item, as one outside.
        empty_item(u.name, *span, u.enabled && c.item->enabled);
        stand_ins_.drawn.push_back(u.name);
        continue;
      }
      const auto [found, added] =
          at.try_emplace({detail::path_key(u.path), span->start, span->source_start, span->duration}, items.size());
      if (added) items.push_back({&u, *span, false, false});
      Played& p = items[found->second];
      if (!u.picture) {
        p.sound = true;
        p.on = p.on || (u.enabled && c.item->enabled);
      }
    }
    for (const Played& p : items) {
      OutClip clip{p.use->media, p.use->name, p.use->path, p.span.start, p.span.source_start, p.span.duration};
      // A picture alone plays its file's sound not: its item is muted.
      clip.enabled = p.sound ? p.on : false;
      clip.file_sound = true;
      clip_item(clip);
    }
  }

  void empty_item(const OutCarried& c) {
    empty_item(c.item->name, c.span, c.item->enabled);
    stand_ins_.add(*c.item);
  }

  void empty_item(const std::string& name, const UseSpan& span, bool on) {
    out_ += fmt::format("    <ITEM\n      POSITION {start}\n      LENGTH {length}\n{mute}      NAME {name}\n"
                        "      <SOURCE EMPTY\n      >\n    >\n",
                        fmt::arg("start", seconds(span.start)), fmt::arg("length", seconds(span.duration)),
                        fmt::arg("mute", on ? "" : "      MUTE 1 0\n"), fmt::arg("name", quote(blanked(name))));
  }

  // One item of a clip's file; false when its media path cannot be written.
  bool clip_item(const OutClip& clip) {
    // A URL ("http://...") or a Windows path ("D:/...", "\\server\share") is not
    // relative to any folder, and an empty path names no file in one.
    const bool relative = clip.path.is_relative() && !clip.path.empty() && !has_url_scheme(clip.path.native()) &&
                          !detail::windows_absolute(clip.path.native());
    const fs::path media = relative && !media_folder_.empty() ? media_folder_ / clip.path : clip.path;
    std::string file = base::path_text(media);
    if (detail::windows_drive(file) || base::is_network_path(file)) std::replace(file.begin(), file.end(), '/', '\\');
    if (has_control(file)) {
      // Blanking would name another file, and the raw text would break the line.
      ++unsafe_paths_;
      return false;
    }
    const std::optional<int> channel =
        clip.link && channels_.split.contains(*clip.link) ? single_channel(clip.channel) : std::nullopt;
    const bool twin_plays = !clip.further && clip.link && channels_.twin_plays.contains(*clip.link) &&
                            !channels_.split.contains(*clip.link);
    // A picture no clip plays is muted when the picture is switched off.
    const bool on = clip.file_sound ? clip.enabled || twin_plays : clip.picture_enabled;
    out_ += fmt::format(
        "    <ITEM\n      POSITION {start}\n      LENGTH {length}\n{mute}      SOFFS {in}\n      NAME {name}\n"
        "{channel}      <SOURCE {kind}\n        FILE {file}\n      >\n    >\n",
        fmt::arg("start", seconds(clip.start)), fmt::arg("length", seconds(clip.duration)),
        fmt::arg("mute", on ? "" : "      MUTE 1 0\n"), fmt::arg("in", seconds(clip.source_start)),
        fmt::arg("name", quote(blanked(clip.name))),
        fmt::arg("channel",
                 channel ? fmt::format("      CHANMODE {}\n", *channel + kFirstMonoChannelMode - 1) : std::string()),
        fmt::arg("kind", source_kind(media)), fmt::arg("file", quote(file)));
    return true;
  }

  void notes(std::vector<std::string>& out) const {
    if (lanes_ > own_tracks_ && moved_to_extra_ > 0) {
      out.push_back(fmt::format("{} overlapping item(s) moved to extra tracks.", moved_to_extra_));
    }
    if (unsafe_paths_ > 0) {
      out.push_back(fmt::format(
          "{} item(s) were left out: their media path holds a line break or another control character.",
          unsafe_paths_));
    }
    // A Reaper project holds none of the further uses: each clip plays its file once.
    std::size_t further = 0;
    for (const OutTrack& track : timeline_.further) {
      for (const auto& lane : track.lanes) {
        further += static_cast<std::size_t>(
            std::count_if(lane.begin(), lane.end(), [](const OutClip& c) { return c.file_sound; }));
      }
    }
    further -= std::min(further, channels_written_);
    if (markers_before_start_ > 0) out.push_back(detail::markers_left_out_note(markers_before_start_));
    if (marker_notes_ > 0) {
      out.push_back(fmt::format("{} markers' notes are not in the copy: a Reaper marker holds a name alone",
                                marker_notes_));
    }
    if (further > 0) {
      out.push_back(fmt::format(
          "{} further channel or picture items of clips are not in the copy: each clip plays its file once", further));
    }
    stand_ins_.notes("empty items", out);
  }

  const Timeline& timeline_;
  const fs::path& media_folder_;
  const ChannelItems channels_;
  std::string out_;
  std::size_t markers_before_start_ = 0;
  std::size_t marker_notes_ = 0;
  std::size_t own_tracks_ = 0;
  std::size_t lanes_ = 0;
  std::size_t moved_to_extra_ = 0;
  std::size_t unsafe_paths_ = 0;
  std::size_t channels_written_ = 0;
  detail::StandIns stand_ins_;  // the items written as empty items
};

}  // namespace

Document write(const Timeline& timeline, const fs::path& media_folder) {
  return ProjectWriter(timeline, media_folder).run();
}

}  // namespace project::reaper
