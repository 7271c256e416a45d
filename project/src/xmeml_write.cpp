// The new XMEML document made from the neutral timeline. Every lane of a track becomes
// an audio track; a lane holding clips with video also becomes a video track (one for
// each level of the stack its pictures stood at, V1 the lowest) whose items are linked
// to their audio items:
//
//   lane [a (video), b, c (video)]  ->  V: [a' c']      A: [a b c]
//                                        a' <-> a, c' <-> c  (link elements)
//
// Positions are whole frames of the sequence, so rounding may shift a file's time zero
// by up to half a frame; the largest shift is reported in a note. In and out count
// frames of the item's own rate: the rate the clip's project counted its in-point in,
// else its file's where the file has video, so a 25 fps camera clip keeps its in-point
// on a 24 fps timeline. A use of a file's sound has its in-point on samples, which no
// frame rate holds: the clips whose in-points moved are named in a note.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/number.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "names.hpp"
#include "project/xmeml.hpp"
#include "xml.hpp"

namespace project::xmeml {

// One item of a sequence: a clip item of a clip's picture or sound, or an item the
// sync left alone (a nested sequence, a generator, one as its input wrote it).
struct Item {
  std::optional<std::size_t> link;  // the partner item: the video item of an audio item and back
  const OutClip* clip = nullptr;
  const OutCarried* carried = nullptr;
  std::size_t track = 0;  // number of its track within its kind, from 1
  std::size_t index = 0;  // position within its track, from 1
  bool video = false;
  UseSpan span;           // where it plays: the clip's, or its picture's or sound's own
  std::size_t group = 0;  // the items of one recording, linked to each other
};

namespace {

// A rounding shift below this is noise of the float arithmetic, not of the grid.
constexpr double kShiftNoted = 1e-6;

// The timeline rate as XMEML states it: a whole timebase, with the NTSC flag for the
// 1000/1001 rates (29.97 is timebase 30 with "TRUE").
struct Grid {
  std::uint32_t timebase = 25;
  bool ntsc = false;
  double q = 25.0;  // frames per second the document counts in
  std::string rate;
};

Grid grid_of(double fps) {
  double r = base::round_half_away(fps);
  if (!(r >= 1.0)) r = 1.0;
  Grid g;
  g.timebase = base::saturate_cast<std::uint32_t>(r);
  g.ntsc = std::abs(fps - r * 1000.0 / 1001.0) < 0.01 && std::abs(fps - r) > 0.001;
  g.q = g.ntsc ? g.timebase * 1000.0 / 1001.0 : static_cast<double>(g.timebase);
  g.rate = fmt::format("<rate><timebase>{}</timebase><ntsc>{}</ntsc></rate>", g.timebase, g.ntsc ? "TRUE" : "FALSE");
  return g;
}

// Half away from zero; huge and infinite times saturate, NaN gives frame 0.
std::int64_t frames(double seconds, double q) {
  return base::saturate_cast<std::int64_t>(base::round_half_away(seconds * q));
}

std::int64_t add_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

std::int64_t sub_saturated(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

// Premiere and Final Cut Pro 7 write file://localhost URLs; a relative path has no such
// form and is written as an escaped relative reference, which reads back unchanged. A
// file on a share has its machine as the host.
std::string pathurl(const std::filesystem::path& path) {
  constexpr std::string_view scheme = "file://";
  const std::string url = path_to_url(path);
  if (path.is_absolute() && !base::is_network_path(path.native())) return "file://localhost" + url.substr(scheme.size());
  return url;
}

struct FileEntry {
  std::size_t number = 0;
  bool written = false;
  double covered = 0.0;  // s: the media's stated length, or as far as its clips reach
  bool video = false;    // the file has video, or one of its clips shows picture
  bool sound = false;    // the file has sound: every clip but a picture no clip plays says so
};

// The span one part of a clip plays: its own where the document gave it some.
UseSpan span_of(const OutClip& clip, const std::optional<UseSpan>& own) {
  return own.value_or(UseSpan{clip.start, clip.source_start, clip.duration});
}

// What the sequences of one document share: the files, each defined in full once, the
// nested sequences of the compound and multicam clips, the definitions written as the
// input wrote them, and what the notes count.
struct DocumentState {
  struct Nested {
    std::size_t number = 0;  // sequence-{number}
    Timeline timeline;
    bool written = false;
  };

  explicit DocumentState(double rate) : frame_rate(rate) {}

  // Every clip of a file widens what the file covers, so none runs past the length its
  // definition states.
  void note_file(const OutClip& clip) {
    const auto [at, added] = files.try_emplace(detail::path_key(clip.path), FileEntry{});
    FileEntry& file = at->second;
    if (added) file.covered = clip.media.duration.value_or(0.0);
    for (const std::optional<UseSpan>& part : {clip.picture_span, std::optional<UseSpan>()}) {
      const UseSpan span = span_of(clip, part);
      if (const double used = span.source_start + span.duration; used > file.covered || std::isnan(file.covered)) {
        file.covered = used;
      }
    }
    file.video = file.video || clip.media.has_video || shows_picture(clip);
    file.sound = file.sound || clip.file_sound;
  }

  // The files of a timeline and of every nested one, before any is written.
  void note_timeline(const Timeline& t) {
    for (const std::vector<OutTrack>* tracks : {&t.tracks, &t.further}) {
      for (const OutTrack& track : *tracks) {
        for (const auto& lane : track.lanes) {
          for (const OutClip& clip : lane) note_file(clip);
        }
      }
    }
    for (const CarriedTrack& track : t.carried) {
      for (const auto& lane : track.lanes) {
        for (const OutCarried& c : lane) {
          const Content* content = c.item->content.get();
          const bool own = c.item->own && c.item->own->format == "xmeml";
          if (own || content == nullptr || nested.contains(content)) continue;
          Nested& n = nested[content];
          n.number = ++sequences;
          n.timeline = Timeline::of_content(*content, frame_rate);
          note_timeline(n.timeline);
        }
      }
    }
  }

  const double frame_rate;
  std::unordered_map<std::string, FileEntry> files;  // by path key
  std::size_t numbered = 0;                          // files met in the document so far
  std::size_t sequences = 1;                         // sequence-1 is the document's own
  std::unordered_map<const Content*, Nested> nested;
  std::unordered_set<std::string> definitions_written;  // keys of Timeline::definitions
  double largest_shift = 0.0;
  std::vector<std::string> moved_in_points;  // one per clip whose in-point left its place
  std::size_t markers_left_out = 0;          // with no frame to be counted at
  std::vector<std::string> unwritten;        // carried items of no form here, by name
  detail::StandIns stand_ins;                // the items written as generator items
};

// One sequence of the document: the timeline's own, or what a compound or multicam
// clip plays, nested in the clip item that uses it.
class Writer {
 public:
  Writer(const Timeline& timeline, DocumentState& state, std::string prefix)
      : timeline_(timeline), state_(state), grid_(grid_of(timeline.frame_rate)), prefix_(std::move(prefix)) {}

  // The sequence element, `id` its id.
  std::string sequence_text(std::string_view id) {
    build_items();
    auto o = std::back_inserter(out_);
    const std::string& rate = grid_.rate;
    const std::int64_t tc_frame = std::max<std::int64_t>(0, frames(timeline_.start_timecode.value_or(0.0), grid_.q));
    const bool drop = timeline_.drop_frame && drops_frames(grid_);
    fmt::format_to(o,
                   "<sequence id=\"{id}\"><name>{name}</name><duration>{duration}</duration>{rate}<timecode>{rate}"
                   "<string>{timecode}</string><frame>{frame}</frame><displayformat>{format}</displayformat>"
                   "</timecode>\n",
                   fmt::arg("id", id), fmt::arg("name", xml::esc(timeline_.name)),
                   fmt::arg("duration", sequence_duration()), fmt::arg("rate", rate),
                   fmt::arg("timecode", timecode_text(tc_frame, grid_, drop)), fmt::arg("frame", tc_frame),
                   fmt::arg("format", drop ? "DF" : "NDF"));
    fmt::format_to(o,
                   "<media><video><format><samplecharacteristics>{}<width>1920</width><height>1080</height>"
                   "</samplecharacteristics></format>\n",
                   rate);
    for (const auto& track : video_tracks_) write_track(track);
    out_ += "</video>\n<audio><numOutputChannels>2</numOutputChannels>\n";
    for (const auto& track : audio_tracks_) write_track(track);
    out_ += "</audio></media>";
    if (const std::string marks = markers_text(timeline_.markers, 0.0, grid_.q); !marks.empty()) {
      out_ += '\n';
      out_ += marks;
    }
    out_ += "</sequence>";
    return std::move(out_);
  }

 private:
  // The items of one recording share a group: those of a clip and of its further uses,
  // by the clip's link; a clip without one links its own two items only.
  std::size_t group_of(const OutClip& clip) {
    if (!clip.link) return new_group();
    const auto [at, added] = group_by_link_.try_emplace(*clip.link, groups_.size());
    if (added) groups_.emplace_back();
    return at->second;
  }

  std::size_t new_group() { return groups_.emplace_back(), groups_.size() - 1; }

  std::size_t add_item(Item item) {
    const std::size_t i = items_.size();
    groups_[item.group].push_back(i);
    items_.push_back(item);
    return i;
  }

  std::size_t add_clip_item(const OutClip& clip, bool video, std::size_t group) {
    const UseSpan span = span_of(clip, video && !clip.further ? clip.picture_span : std::nullopt);
    return add_item({std::nullopt, &clip, nullptr, 0, 0, video, span, group});
  }

  // One lane of a project track as the document writes it: an audio track of its own,
  // if it gets items, and a video track for each level its pictures stand at. A lane
  // of the clips and the same lane of the carried items of one project track are one.
  struct Slot {
    bool further = false;
    std::vector<std::size_t> audio;
  };

  std::size_t slot(const void* track, std::size_t lane, bool further) {
    const auto [at, added] = slot_of_.try_emplace({track, lane}, slots_.size());
    if (added) slots_.push_back({further, {}});
    return at->second;
  }

  // The clips' tracks with the further channels and the carried items among them, as
  // the input had them; the further pictures last, so a picture used again on a higher
  // track (V3 over V1) stays above the clips' own pictures of its level. The tracks are
  // then numbered, the video tracks stacked by their pictures' levels.
  void build_items() {
    auto pictures = [](const OutTrack& t) {
      return std::any_of(t.lanes.begin(), t.lanes.end(), [](const std::vector<OutClip>& lane) {
        return std::any_of(lane.begin(), lane.end(), [](const OutClip& c) { return shows_picture(c); });
      });
    };
    const std::vector<TrackRef> order = tracks_in_order(timeline_);
    for (const OutTrack& t : timeline_.tracks) clips_of_.try_emplace(t.project_track, &t);
    auto carried = timeline_.carried.begin();
    const auto carried_before = [&](std::size_t project_track) {
      for (; carried != timeline_.carried.end() && carried->project_track < project_track; ++carried) {
        add_carried(*carried);
      }
    };
    for (const TrackRef ref : order) {
      carried_before(ref.track->project_track);
      if (!ref.further) {
        add_clips(*ref.track);
        if (carried != timeline_.carried.end() && carried->project_track == ref.track->project_track) {
          add_carried(*carried++);
        }
      } else if (!pictures(*ref.track)) {
        add_further(*ref.track);
      }
    }
    carried_before(std::numeric_limits<std::size_t>::max());
    for (const TrackRef ref : order) {
      if (ref.further && pictures(*ref.track)) add_further(*ref.track);
    }
    number_audio_tracks();
    stack_pictures();
  }

  // A video item of a lane, on the video track of its lane and level; its track and
  // place there are counted once every track is stacked.
  void add_to_picture_track(std::size_t i, std::size_t lane, int level) {
    const auto [at, added] = picture_track_of_.try_emplace({lane, level}, picture_tracks_.size());
    if (added) picture_tracks_.push_back({level, slots_[lane].further, {}});
    picture_tracks_[at->second].items.push_back(i);
  }

  // In start order, as each track lists its items.
  void in_start_order(std::vector<std::size_t>& track) const {
    std::stable_sort(track.begin(), track.end(), [&](std::size_t a, std::size_t b) {
      return base::TotalLess{}(items_[a].span.start, items_[b].span.start);
    });
  }

  void number_audio_tracks() {
    for (Slot& s : slots_) {
      if (s.audio.empty()) continue;
      in_start_order(s.audio);
      for (std::size_t j = 0; j < s.audio.size(); ++j) {
        items_[s.audio[j]].track = audio_tracks_.size() + 1;
        items_[s.audio[j]].index = j + 1;
      }
      audio_tracks_.push_back(std::move(s.audio));
    }
  }

  // V1 is the bottom of the stack: the video tracks from the lowest level up, the clips'
  // own before the further pictures of one level.
  void stack_pictures() {
    std::vector<std::size_t> order(picture_tracks_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const PictureTrack& x = picture_tracks_[a];
      const PictureTrack& y = picture_tracks_[b];
      return x.level != y.level ? x.level < y.level : !x.further && y.further;
    });
    for (const std::size_t k : order) {
      std::vector<std::size_t>& track = picture_tracks_[k].items;
      in_start_order(track);
      for (std::size_t j = 0; j < track.size(); ++j) {
        items_[track[j]].track = video_tracks_.size() + 1;
        items_[track[j]].index = j + 1;
      }
      video_tracks_.push_back(std::move(track));
    }
  }

  void add_clips(const OutTrack& track) {
    for (std::size_t k = 0; k < track.lanes.size(); ++k) {
      const std::size_t lane = slot(&track, k, false);
      for (const OutClip& clip : track.lanes[k]) {
        const std::size_t group = group_of(clip);
        const bool picture = shows_picture(clip);
        // A picture used alone is its video item only; its file's sound still places
        // it when the copy is read again.
        std::optional<std::size_t> a;
        if (clip.sound_used || !picture) {
          a = add_clip_item(clip, false, group);
          slots_[lane].audio.push_back(*a);
        }
        if (!picture) continue;
        const std::size_t v = add_clip_item(clip, true, group);
        add_to_picture_track(v, lane, clip.level);
        if (a) {
          items_[*a].link = v;
          items_[v].link = a;
        }
      }
    }
  }

  // A further use is one item: a picture on a video track, a sound on an audio track.
  void add_further(const OutTrack& track) {
    for (std::size_t k = 0; k < track.lanes.size(); ++k) {
      const std::size_t lane = slot(&track, k, true);
      for (const OutClip& clip : track.lanes[k]) {
        const std::size_t i = add_clip_item(clip, shows_picture(clip), group_of(clip));
        if (shows_picture(clip)) {
          add_to_picture_track(i, lane, clip.level);
        } else {
          slots_[lane].audio.push_back(i);
        }
      }
    }
  }

  static bool own_form(const Carried& item) { return item.own && item.own->format == "xmeml"; }

  // An item the sync left alone: as its input wrote it, on the track of its kind, its
  // partners the items of its use; else a picture item and a sound item of what it
  // shows and plays, linked. An item of no picture nor sound has no form here.
  void add_carried(const CarriedTrack& track) {
    const auto clips = clips_of_.find(track.project_track);
    const void* shared = clips != clips_of_.end() ? static_cast<const void*>(clips->second) : &track;
    for (std::size_t k = 0; k < track.lanes.size(); ++k) {
      const std::size_t lane = slot(shared, k, false);
      for (const OutCarried& c : track.lanes[k]) {
        const Carried& item = *c.item;
        const bool own = own_form(item);
        if (!own && c.stood_for) continue;
        const bool picture = item.picture;
        const bool sound = item.sound && !(own && picture);
        if (!picture && !sound) {
          state_.unwritten.push_back(item.name);
          continue;
        }
        std::size_t group = 0;
        if (own && item.group) {
          const auto [at, added] = group_by_use_.try_emplace(*item.group, groups_.size());
          if (added) groups_.emplace_back();
          group = at->second;
        } else {
          group = new_group();
        }
        std::optional<std::size_t> v;
        if (picture) {
          v = add_item({std::nullopt, nullptr, &c, 0, 0, true, c.span, group});
          add_to_picture_track(*v, lane, c.level);
        }
        if (sound) {
          const std::size_t a = add_item({v, nullptr, &c, 0, 0, false, c.span, group});
          slots_[lane].audio.push_back(a);
          if (v) items_[*v].link = a;
        }
      }
    }
  }

  // The file has video of a known rate: its frames are a grid of its own.
  static bool own_frames(const OutClip& clip) {
    const std::optional<double> fps = clip.media.frame_rate;
    return clip.media.has_video && fps && *fps > 0.0;
  }

  // In and out count the frames the clip's project counted its in-point in, else its
  // file's; a sound file has none of its own and takes the sequence's.
  Grid item_grid(const OutClip& clip) const {
    if (const std::optional<double> fps = clip.source_frame_rate; fps && *fps > 0.0) return grid_of(*fps);
    return own_frames(clip) ? grid_of(*clip.media.frame_rate) : grid_;
  }

  // The file's own rate counts its length.
  Grid file_grid(const OutClip& clip) const {
    return own_frames(clip) ? grid_of(*clip.media.frame_rate) : item_grid(clip);
  }

  // The sequence lasts until the last of its items, as written, and of its markers ends.
  std::int64_t sequence_duration() const {
    std::int64_t end = 0;
    const auto reach = [&](const Marker& m) { end = std::max(end, frames(m.start + m.duration, grid_.q)); };
    for (const Item& item : items_) {
      end = std::max(end, frames(item.span.start + item.span.duration, grid_.q));
      if (item.clip != nullptr) {
        end = std::max(end, frames_of(part_of(item)).end);
        std::for_each(item.clip->markers.begin(), item.clip->markers.end(), reach);
      } else {
        std::for_each(item.carried->markers.begin(), item.carried->markers.end(), reach);
      }
    }
    std::for_each(timeline_.markers.begin(), timeline_.markers.end(), reach);
    return end;
  }

  // Markers at timeline seconds; `origin` is where frame 0 of the counting lies, `q` the
  // frames per second counted. One before frame 0 (ahead of the sequence's start, or
  // of its file's first frame) cannot be counted there and is left out.
  std::string markers_text(const std::vector<Marker>& markers, double origin, double q) {
    std::string out;
    for (const Marker& m : markers) {
      const std::int64_t in = frames(m.start - origin, q);
      if (std::isnan(m.start - origin) || in < 0) {
        ++state_.markers_left_out;
        continue;
      }
      const std::int64_t end = m.duration > 0.0 ? frames(m.start + m.duration - origin, q) : -1;
      out += fmt::format("<marker><name>{name}</name><comment>{note}</comment><in>{in}</in><out>{out}</out></marker>",
                         fmt::arg("name", xml::esc(m.name)), fmt::arg("note", xml::esc(m.note)), fmt::arg("in", in),
                         fmt::arg("out", end > in ? end : -1));
    }
    if (!out.empty()) out += "\n";
    return out;
  }

  // Drop-frame counting exists for the NTSC rates of 30 and 60 frames.
  static bool drops_frames(const Grid& g) { return g.ntsc && (g.timebase == 30 || g.timebase == 60); }

  // "HH:MM:SS:FF", or "HH;MM;SS;FF" counting drop-frame: the first two (four at 60)
  // frame numbers of every minute but each tenth are skipped, so the count keeps up
  // with the clock.
  static std::string timecode_text(std::int64_t frame, const Grid& g, bool drop) {
    const std::int64_t fps = g.timebase;
    std::int64_t n = frame;
    if (drop) {
      const std::int64_t skipped = fps / 15;  // 2 at 30, 4 at 60
      const std::int64_t per_ten = fps * 600 - skipped * 9;
      const std::int64_t per_minute = fps * 60 - skipped;
      const std::int64_t tens = n / per_ten;
      const std::int64_t rest = n % per_ten;
      n += skipped * 9 * tens + (rest > skipped ? skipped * ((rest - skipped) / per_minute) : 0);
    }
    const char sep = drop ? ';' : ':';
    return fmt::format("{:02}{}{:02}{}{:02}{}{:02}", n / (fps * 3600), sep, n / (fps * 60) % 60, sep, n / fps % 60,
                       sep, n % fps);
  }

  void write_track(const std::vector<std::size_t>& track) {
    out_ += "<track>\n";
    for (const std::size_t i : track) {
      if (items_[i].clip != nullptr) {
        write_clip_item(i);
      } else {
        write_carried_item(i);
      }
    }
    out_ += "</track>\n";
  }

  // Where an item plays, in frames: start and end on the sequence, in and out in its
  // own frames.
  struct Frames {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t in = 0;
    std::int64_t out = 0;
  };

  // The part of its clip an item plays.
  static OutClip part_of(const Item& item) {
    OutClip c = *item.clip;
    c.start = item.span.start;
    c.source_start = item.span.source_start;
    c.duration = item.span.duration;
    return c;
  }

  Frames frames_of(const OutClip& c) const {
    const double q = grid_.q;
    const Grid own = item_grid(c);
    const double qi = own.q;
    const bool one_grid = own.rate == grid_.rate;
    Frames f;
    f.in = frames(c.source_start, qi);
    f.start = frames(c.start, q);
    // On one grid the clip spans out - in frames of both; on two, each counts its
    // length in its own frames.
    f.out = one_grid ? frames(c.source_start + c.duration, qi) : add_saturated(f.in, frames(c.duration, qi));
    f.end = add_saturated(f.start, one_grid ? sub_saturated(f.out, f.in) : frames(c.duration, q));
    return f;
  }

  std::string item_id(std::size_t i) const { return fmt::format("clipitem-{}{}", prefix_, i); }

  // The links of an item to every other item of its use, itself first.
  std::string links_text(std::size_t i) const {
    const std::vector<std::size_t>& group = groups_[items_[i].group];
    if (group.size() < 2) return {};
    std::string out = link_text(i);
    for (const std::size_t other : group) {
      if (other != i) out += link_text(other);
    }
    return out;
  }

  std::string link_text(std::size_t i) const {
    const Item& item = items_[i];
    const std::string id = item.carried != nullptr && own_form(*item.carried->item)
                               ? item.carried->item->own->id
                               : item_id(i);
    return fmt::format(
        "<link><linkclipref>{id}</linkclipref><mediatype>{kind}</mediatype><trackindex>{track}</trackindex>"
        "<clipindex>{index}</clipindex></link>",
        fmt::arg("id", id), fmt::arg("kind", item.video ? "video" : "audio"), fmt::arg("track", item.track),
        fmt::arg("index", item.index));
  }

  void write_clip_item(std::size_t i) {
    auto o = std::back_inserter(out_);
    const Item& item = items_[i];
    const OutClip& whole = *item.clip;
    const OutClip c = part_of(item);  // the part this item plays
    const double q = grid_.q;
    const Grid own = item_grid(c);
    const double qi = own.q;
    const auto [start, end, in, out] = frames_of(c);
    FileEntry& file = state_.files.at(detail::path_key(c.path));
    const std::int64_t file_frames = frames(file.covered, qi);
    const Grid file_rate = file_grid(c);

    // How far rounding moved the file's time zero; in doubles, so saturated frames
    // cannot overflow. NaN (from NaN times) never counts as the largest.
    const double placed_in = static_cast<double>(in) / qi;
    const double shift = std::abs(static_cast<double>(start) / q - placed_in - (c.start - c.source_start));
    if (shift > state_.largest_shift) state_.largest_shift = shift;
    const double moved = std::abs(placed_in - c.source_start);
    // Only a picture's in-point belongs on its file's frames; any other that moved is
    // named.
    const bool onto_frames = !c.source_frame_rate && own_frames(c) && shows_picture(c);
    if (!item.video && !onto_frames && moved > kShiftNoted) {
      state_.moved_in_points.push_back(fmt::format("{} by {} ms", c.name, base::fixed(moved * 1000.0, 1)));
    }

    const bool on = item.video ? c.picture_enabled : c.enabled;
    fmt::format_to(o,
                   "<clipitem id=\"{id}\"><name>{name}</name><enabled>{on}</enabled><duration>{length}</duration>"
                   "{rate}<start>{start}</start><end>{end}</end><in>{in}</in><out>{out}</out>",
                   fmt::arg("id", item_id(i)), fmt::arg("name", xml::esc(c.name)), fmt::arg("on", on ? "TRUE" : "FALSE"),
                   fmt::arg("length", file_frames), fmt::arg("rate", own.rate), fmt::arg("start", start),
                   fmt::arg("end", end), fmt::arg("in", in), fmt::arg("out", out));
    out_ += file_text(c, file, file_rate);
    if (!item.video) out_ += source_track_text(source_track(c.channel));
    out_ += links_text(i);
    // A clip's markers go with the item of its sound, else of its picture, counted in
    // that item's media frames; the item of its picture beside that and those of its
    // further uses repeat those their input repeated.
    std::vector<Marker> marks = item.video && item.link && !whole.further ? whole.repeated_markers : whole.markers;
    if (whole.further) marks.insert(marks.end(), whole.repeated_markers.begin(), whole.repeated_markers.end());
    out_ += markers_text(marks, c.start - c.source_start, qi);
    if (out_.back() == '\n') out_.pop_back();
    out_ += "</clipitem>\n";
  }

  // The file of a clip item: in full the first time the document names it, by its id
  // after.
  std::string file_text(const OutClip& c, FileEntry& file, const Grid& file_rate) {
    if (file.number == 0) file.number = ++state_.numbered;
    if (file.written) return fmt::format("<file id=\"file-{}\"/>", file.number);
    file.written = true;
    std::string out = fmt::format(
        "<file id=\"file-{number}\"><name>{name}</name><pathurl>{url}</pathurl>{rate}<duration>{length}</duration>"
        "{timecode}<media>",
        fmt::arg("number", file.number), fmt::arg("name", xml::esc(base::file_name_text(c.path))),
        fmt::arg("url", xml::esc(pathurl(c.path))), fmt::arg("rate", file_rate.rate),
        fmt::arg("length", frames(file.covered, file_rate.q)), fmt::arg("timecode", timecode_of(c.media, file_rate)));
    if (file.video) out += fmt::format("<video><duration>{}</duration></video>", frames(file.covered, file_rate.q));
    if (file.sound) {
      out += fmt::format(
          "<audio><samplecharacteristics><depth>16</depth><samplerate>{rate}</samplerate></samplecharacteristics>"
          "<channelcount>{channels}</channelcount></audio>",
          fmt::arg("rate", c.media.sample_rate.value_or(48000)), fmt::arg("channels", c.media.channels.value_or(2)));
    }
    return out + "</media></file>";
  }

  static std::string source_track_text(std::uint64_t track) {
    return fmt::format("<sourcetrack><mediatype>audio</mediatype><trackindex>{}</trackindex></sourcetrack>", track);
  }

  // An item the sync left alone, in the form its kind has here.
  void write_carried_item(std::size_t i) {
    const Carried& item = *items_[i].carried->item;
    if (own_form(item)) {
      write_own(i);
    } else if (item.content) {
      write_nested(i);
    } else {
      write_generator(i);
    }
  }

  // As its input wrote it: its definitions in full where the document first needs
  // them, its place, and its links to the other items of its use.
  void write_own(std::size_t i) {
    const OutCarried& c = *items_[i].carried;
    for (const Piece& p : c.item->own->pieces) {
      switch (p.kind) {
        case Piece::Kind::Text: out_ += p.text; break;
        case Piece::Kind::Place:
          out_ += fmt::format("<start>{}</start><end>{}</end>", frames(c.span.start, grid_.q),
                              frames(c.span.start + c.span.duration, grid_.q));
          break;
        case Piece::Kind::Enabled: out_ += c.item->enabled ? "<enabled>TRUE</enabled>" : "<enabled>FALSE</enabled>"; break;
        case Piece::Kind::Links: out_ += links_text(i); break;
        case Piece::Kind::Definition: {
          const auto found = timeline_.definitions.find(p.text);
          if (found == timeline_.definitions.end()) break;
          out_ += state_.definitions_written.insert(p.text).second ? found->second.full : found->second.reference;
          break;
        }
      }
    }
    out_ += "\n";
  }

  // The frames of a carried item: start and end on the sequence, in and out in what it
  // plays, counted in the sequence's frames.
  Frames carried_frames(const OutCarried& c, double in_seconds) const {
    Frames f;
    f.start = frames(c.span.start, grid_.q);
    f.end = frames(c.span.start + c.span.duration, grid_.q);
    f.in = frames(in_seconds, grid_.q);
    f.out = add_saturated(f.in, sub_saturated(f.end, f.start));
    return f;
  }

  // A compound or multicam clip: a clip item of the nested sequence of what it plays,
  // written in full in its first use.
  void write_nested(std::size_t i) {
    const Item& item = items_[i];
    const OutCarried& c = *item.carried;
    DocumentState::Nested& n = state_.nested.at(c.item->content.get());
    const std::string id = fmt::format("sequence-{}", n.number);
    std::string sequence = fmt::format("<sequence id=\"{}\"/>", id);
    if (!n.written) {
      n.written = true;
      sequence = Writer(n.timeline, state_, fmt::format("{}-", n.number)).sequence_text(id);
    }
    const Frames f = carried_frames(c, c.span.source_start);
    const bool on = c.item->enabled;
    fmt::format_to(std::back_inserter(out_),
                   "<clipitem id=\"{id}\"><name>{name}</name><enabled>{on}</enabled><duration>{length}</duration>"
                   "{rate}<start>{start}</start><end>{end}</end><in>{in}</in><out>{out}</out>{sequence}{source}"
                   "{links}{markers}</clipitem>\n",
                   fmt::arg("id", item_id(i)), fmt::arg("name", xml::esc(c.item->name)),
                   fmt::arg("on", on ? "TRUE" : "FALSE"),
                   fmt::arg("length", std::max(f.out, frames(c.item->content->duration, grid_.q))),
                   fmt::arg("rate", grid_.rate), fmt::arg("start", f.start), fmt::arg("end", f.end),
                   fmt::arg("in", f.in), fmt::arg("out", f.out), fmt::arg("sequence", sequence),
                   fmt::arg("source", item.video ? std::string() : source_track_text(1)),
                   fmt::arg("links", links_text(i)), fmt::arg("markers", item_markers(i, c.span.start - c.span.source_start)));
  }

  // A title, generator or item of no media: a generator item of its length, drawing
  // what its kind draws (text for a title, a slug for the rest).
  void write_generator(std::size_t i) {
    const Item& item = items_[i];
    const OutCarried& c = *item.carried;
    const bool title = c.item->kind == CarriedKind::Title;
    const Frames f = carried_frames(c, 0.0);
    const std::string effect = !c.item->effect.empty() ? c.item->effect : title ? "Text" : "Slug";
    fmt::format_to(std::back_inserter(out_),
                   "<generatoritem id=\"generator-{prefix}{i}\"><name>{name}</name><enabled>{on}</enabled>"
                   "<duration>{length}</duration>{rate}<start>{start}</start><end>{end}</end><in>{in}</in>"
                   "<out>{out}</out><effect><name>{effect}</name><effectid>{effect_id}</effectid>"
                   "<effectcategory>{category}</effectcategory><effecttype>generator</effecttype>"
                   "<mediatype>{kind}</mediatype></effect>{links}{markers}</generatoritem>\n",
                   fmt::arg("prefix", prefix_), fmt::arg("i", i), fmt::arg("name", xml::esc(c.item->name)),
                   fmt::arg("on", c.item->enabled ? "TRUE" : "FALSE"), fmt::arg("length", f.out),
                   fmt::arg("rate", grid_.rate), fmt::arg("start", f.start), fmt::arg("end", f.end),
                   fmt::arg("in", f.in), fmt::arg("out", f.out), fmt::arg("effect", xml::esc(effect)),
                   fmt::arg("effect_id", title ? "Text" : "slug"), fmt::arg("category", title ? "Text" : "Matte"),
                   fmt::arg("kind", item.video ? "video" : "audio"), fmt::arg("links", links_text(i)),
                   fmt::arg("markers", item_markers(i, c.span.start)));
    if (item.video || !c.item->picture) state_.stand_ins.add(*c.item);
  }

  // A carried item's markers, with the first of its items, counted in the sequence's
  // frames from `origin`.
  std::string item_markers(std::size_t i, double origin) {
    const Item& item = items_[i];
    const std::vector<std::size_t>& group = groups_[item.group];
    const auto first = std::find_if(group.begin(), group.end(), [&](std::size_t k) { return items_[k].carried == item.carried; });
    if (first == group.end() || *first != i) return {};
    std::string marks = markers_text(item.carried->markers, origin, grid_.q);
    if (!marks.empty() && marks.back() == '\n') marks.pop_back();
    return marks;
  }

  // The recording's own timecode, where the project stated one for its file, as the
  // editor showed it: its rate (else the file's), text, frame count, counting and reel.
  static std::string timecode_of(const MediaInfo& media, const Grid& file_rate) {
    if (!media.source_timecode) return {};
    const SourceTimecode& tc = *media.source_timecode;
    const Grid rate = tc.rate ? grid_of(*tc.rate) : file_rate;
    const std::int64_t frame = std::max<std::int64_t>(0, base::saturate_cast<std::int64_t>(base::round_half_away(tc.frame)));
    std::string out = "<timecode>" + rate.rate;
    if (!tc.text.empty()) out += fmt::format("<string>{}</string>", xml::esc(tc.text));
    out += fmt::format("<frame>{}</frame><displayformat>{}</displayformat>", frame, tc.drop_frame ? "DF" : "NDF");
    if (!tc.reel.empty()) out += fmt::format("<reel><name>{}</name></reel>", xml::esc(tc.reel));
    return out + "</timecode>";
  }

  // The first channel the clip's sound names, "1" when it names none.
  static std::uint64_t source_track(std::string_view channel) {
    const std::string_view digits = base::trim(channel.substr(0, channel.find(',')));
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return ec == std::errc() && end == digits.data() + digits.size() && n > 0 ? n : 1;
  }

  const Timeline& timeline_;
  DocumentState& state_;
  const Grid grid_;
  const std::string prefix_;  // of its item ids, apart from every other sequence's
  std::vector<Item> items_;
  std::vector<Slot> slots_;
  std::map<std::pair<const void*, std::size_t>, std::size_t> slot_of_;  // by track and lane
  std::unordered_map<std::size_t, const OutTrack*> clips_of_;          // the clips' track of a project track
  std::vector<std::vector<std::size_t>> audio_tracks_;  // item indices per track
  std::vector<std::vector<std::size_t>> video_tracks_;
  // The video tracks before they are stacked, each of one lane's pictures of one level.
  struct PictureTrack {
    int level = 0;
    bool further = false;
    std::vector<std::size_t> items;
  };
  std::vector<PictureTrack> picture_tracks_;
  std::map<std::pair<std::size_t, int>, std::size_t> picture_track_of_;
  std::vector<std::vector<std::size_t>> groups_;  // item indices of each recording
  std::unordered_map<std::size_t, std::size_t> group_by_link_;
  std::unordered_map<std::size_t, std::size_t> group_by_use_;  // of the carried items, by Carried::group
  std::string out_;
};

}  // namespace

Document write(const Timeline& timeline) {
  DocumentState state(timeline.frame_rate);
  state.note_timeline(timeline);
  Writer main(timeline, state, "");
  Document doc;
  doc.text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n" +
             main.sequence_text("sequence-1") + "\n</xmeml>\n";
  if (state.largest_shift > kShiftNoted) {
    const Grid grid = grid_of(timeline.frame_rate);
    doc.notes.push_back(fmt::format("Premiere XML counts in whole frames: positions rounded at {} fps (up to {} ms).",
                                    base::shortest(base::round_half_away(grid.q * 1000.0) / 1000.0),
                                    base::fixed(state.largest_shift * 1000.0, 1)));
  }
  if (!state.moved_in_points.empty()) {
    doc.notes.push_back(
        fmt::format("Premiere XML counts in-points in whole frames: moved {}.", fmt::join(state.moved_in_points, ", ")));
  }
  if (state.markers_left_out > 0) doc.notes.push_back(detail::markers_left_out_note(state.markers_left_out));
  state.stand_ins.notes("generator items", doc.notes);
  if (!state.unwritten.empty()) {
    doc.notes.push_back(detail::left_out_note(state.unwritten.size(), "items without picture or sound", state.unwritten));
  }
  return doc;
}

}  // namespace project::xmeml
