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
#include <map>
#include <numeric>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/number.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "names.hpp"
#include "project/xmeml.hpp"
#include "xml.hpp"

namespace project::xmeml {

// One clip item of the document.
struct Item {
  std::optional<std::size_t> link;  // the partner item: the video item of an audio item and back
  const OutClip* clip = nullptr;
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

class Writer {
 public:
  explicit Writer(const Timeline& timeline) : timeline_(timeline), grid_(grid_of(timeline.frame_rate)) {}

  Document run() {
    build_items();
    write_document();
    Document doc{std::move(out_), {}};
    if (largest_shift_ > kShiftNoted) {
      doc.notes.push_back(fmt::format("Premiere XML counts in whole frames: positions rounded at {} fps (up to {} ms).",
                                      base::shortest(base::round_half_away(grid_.q * 1000.0) / 1000.0),
                                      base::fixed(largest_shift_ * 1000.0, 1)));
    }
    if (!moved_in_points_.empty()) {
      doc.notes.push_back(
          fmt::format("Premiere XML counts in-points in whole frames: moved {}.", fmt::join(moved_in_points_, ", ")));
    }
    if (markers_left_out_ > 0) doc.notes.push_back(detail::markers_left_out_note(markers_left_out_));
    return doc;
  }

 private:
  // The edges of one part of a clip: its own where the document gave it some.
  static UseSpan span_of(const OutClip& clip, const std::optional<UseSpan>& own) {
    return own.value_or(UseSpan{clip.start, clip.source_start, clip.duration});
  }

  // The items of one recording share a group: those of a clip and of its further uses,
  // by the clip's link; a clip without one links its own two items only.
  std::size_t group_of(const OutClip& clip) {
    if (!clip.link) return groups_.emplace_back(), groups_.size() - 1;
    const auto [at, added] = group_by_link_.try_emplace(*clip.link, groups_.size());
    if (added) groups_.emplace_back();
    return at->second;
  }

  std::size_t add_item(const OutClip& clip, std::size_t track, std::size_t index, bool video, std::size_t group) {
    const std::size_t i = items_.size();
    const UseSpan span = span_of(clip, video && !clip.further ? clip.picture_span : std::nullopt);
    items_.push_back({std::nullopt, &clip, track, index, video, span, group});
    groups_[group].push_back(i);
    return i;
  }

  // The clips' tracks with the further channels among them, as the input had them; the
  // further pictures last, so a picture used again on a higher track (V3 over V1) stays
  // above the clips' own pictures of its level. The video tracks are then stacked by
  // their pictures' levels.
  void build_items() {
    auto pictures = [](const OutTrack& t) {
      return std::any_of(t.lanes.begin(), t.lanes.end(), [](const std::vector<OutClip>& lane) {
        return std::any_of(lane.begin(), lane.end(), [](const OutClip& c) { return shows_picture(c); });
      });
    };
    const std::vector<TrackRef> order = tracks_in_order(timeline_);
    for (const TrackRef ref : order) {
      if (!ref.further) {
        add_clips(*ref.track);
      } else if (!pictures(*ref.track)) {
        add_further(*ref.track);
      }
    }
    for (const TrackRef ref : order) {
      if (ref.further && pictures(*ref.track)) add_further(*ref.track);
    }
    stack_pictures();
  }

  // Each lane of a track becomes an audio track of its own, if it gets items, and a
  // video track for each level its pictures stand at; `add(clip, lane)` adds a clip's
  // items to them.
  struct Lane {
    const std::vector<OutClip>* clips = nullptr;
    bool further = false;
    std::vector<std::size_t> audio;
    std::size_t audio_number = 0;
  };
  template <class Add>
  void add_lanes(const OutTrack& track, bool further, Add add) {
    for (const std::vector<OutClip>& clips : track.lanes) {
      Lane lane{.clips = &clips, .further = further, .audio = {}, .audio_number = audio_tracks_.size() + 1};
      for (const OutClip& clip : clips) {
        note_file(clip);
        add(clip, lane);
      }
      if (!lane.audio.empty()) audio_tracks_.push_back(std::move(lane.audio));
    }
  }

  // A video item of `lane`, on the video track of its lane and level; its track and
  // place there are counted once every track is stacked.
  std::size_t add_picture(const OutClip& clip, const Lane& lane, std::size_t group) {
    const auto [at, added] = picture_track_of_.try_emplace({lane.clips, clip.level}, picture_tracks_.size());
    if (added) picture_tracks_.push_back({clip.level, lane.further, {}});
    const std::size_t i = add_item(clip, 0, 0, true, group);
    picture_tracks_[at->second].items.push_back(i);
    return i;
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
      for (std::size_t j = 0; j < track.size(); ++j) {
        items_[track[j]].track = video_tracks_.size() + 1;
        items_[track[j]].index = j + 1;
      }
      video_tracks_.push_back(std::move(track));
    }
  }

  void add_clips(const OutTrack& track) {
    add_lanes(track, false, [this](const OutClip& clip, Lane& lane) {
      const std::size_t group = group_of(clip);
      const bool picture = shows_picture(clip);
      // A picture used alone is its video item only; its file's sound still places
      // it when the copy is read again.
      std::optional<std::size_t> a;
      if (clip.sound_used || !picture) {
        a = add_item(clip, lane.audio_number, lane.audio.size() + 1, false, group);
        lane.audio.push_back(*a);
      }
      if (!picture) return;
      const std::size_t v = add_picture(clip, lane, group);
      if (a) {
        items_[*a].link = v;
        items_[v].link = a;
      }
    });
  }

  // A further use is one item: a picture on a video track, a sound on an audio track.
  void add_further(const OutTrack& track) {
    add_lanes(track, true, [this](const OutClip& clip, Lane& lane) {
      if (shows_picture(clip)) {
        add_picture(clip, lane, group_of(clip));
        return;
      }
      lane.audio.push_back(add_item(clip, lane.audio_number, lane.audio.size() + 1, false, group_of(clip)));
    });
  }

  // Every clip of a file widens what the file covers, so none runs past the length its
  // definition states.
  void note_file(const OutClip& clip) {
    const auto [at, added] = files_.try_emplace(detail::path_key(clip.path), FileEntry{});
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
      end = std::max({end, frames_of(part_of(item)).end, frames(item.span.start + item.span.duration, grid_.q)});
      std::for_each(item.clip->markers.begin(), item.clip->markers.end(), reach);
    }
    std::for_each(timeline_.markers.begin(), timeline_.markers.end(), reach);
    return end;
  }

  void write_document() {
    auto o = std::back_inserter(out_);
    const std::string& rate = grid_.rate;
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n";
    const std::int64_t tc_frame = std::max<std::int64_t>(0, frames(timeline_.start_timecode.value_or(0.0), grid_.q));
    const bool drop = timeline_.drop_frame && drops_frames(grid_);
    fmt::format_to(o,
                   "<sequence id=\"sequence-1\"><name>{}</name><duration>{}</duration>{}<timecode>{}"
                   "<string>{}</string><frame>{}</frame><displayformat>{}</displayformat></timecode>\n",
                   xml::esc(timeline_.name), sequence_duration(), rate, rate, timecode_text(tc_frame, grid_, drop),
                   tc_frame, drop ? "DF" : "NDF");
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
    out_ += "</sequence>\n</xmeml>\n";
  }

  // Markers at timeline seconds; `origin` is where frame 0 of the counting lies, `q` the
  // frames per second counted. One before frame 0 (ahead of the sequence's start, or
  // of its file's first frame) cannot be counted there and is left out.
  std::string markers_text(const std::vector<Marker>& markers, double origin, double q) {
    std::string out;
    for (const Marker& m : markers) {
      const std::int64_t in = frames(m.start - origin, q);
      if (std::isnan(m.start - origin) || in < 0) {
        ++markers_left_out_;
        continue;
      }
      const std::int64_t end = m.duration > 0.0 ? frames(m.start + m.duration - origin, q) : -1;
      out += fmt::format("<marker><name>{}</name><comment>{}</comment><in>{}</in><out>{}</out></marker>",
                         xml::esc(m.name), xml::esc(m.note), in, end > in ? end : -1);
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
    for (const std::size_t i : track) write_item(i);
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

  void write_item(std::size_t i) {
    auto o = std::back_inserter(out_);
    const Item& item = items_[i];
    const OutClip& whole = *item.clip;
    const OutClip c = part_of(item);  // the part this item plays
    const double q = grid_.q;
    const Grid own = item_grid(c);
    const double qi = own.q;
    const auto [start, end, in, out] = frames_of(c);
    FileEntry& file = files_.at(detail::path_key(c.path));
    const std::int64_t file_frames = frames(file.covered, qi);
    const Grid file_rate = file_grid(c);

    // How far rounding moved the file's time zero; in doubles, so saturated frames
    // cannot overflow. NaN (from NaN times) never counts as the largest.
    const double placed_in = static_cast<double>(in) / qi;
    const double shift = std::abs(static_cast<double>(start) / q - placed_in - (c.start - c.source_start));
    if (shift > largest_shift_) largest_shift_ = shift;
    const double moved = std::abs(placed_in - c.source_start);
    // Only a picture's in-point belongs on its file's frames; any other that moved is
    // named.
    const bool onto_frames = !c.source_frame_rate && own_frames(c) && shows_picture(c);
    if (!item.video && !onto_frames && moved > kShiftNoted) {
      moved_in_points_.push_back(fmt::format("{} by {} ms", c.name, base::fixed(moved * 1000.0, 1)));
    }

    const bool on = item.video ? c.picture_enabled : c.enabled;
    fmt::format_to(o,
                   "<clipitem id=\"clipitem-{}\"><name>{}</name><enabled>{}</enabled><duration>{}</duration>{}"
                   "<start>{}</start><end>{}</end><in>{}</in><out>{}</out>",
                   i, xml::esc(c.name), on ? "TRUE" : "FALSE", file_frames, own.rate, start, end, in, out);

    if (file.number == 0) file.number = ++numbered_;
    if (file.written) {
      fmt::format_to(o, "<file id=\"file-{}\"/>", file.number);
    } else {
      file.written = true;
      fmt::format_to(o, "<file id=\"file-{}\"><name>{}</name><pathurl>{}</pathurl>{}<duration>{}</duration>",
                     file.number, xml::esc(base::file_name_text(c.path)), xml::esc(pathurl(c.path)),
                     file_rate.rate, frames(file.covered, file_rate.q));
      out_ += timecode_of(c.media, file_rate);
      out_ += "<media>";
      if (file.video) fmt::format_to(o, "<video><duration>{}</duration></video>", frames(file.covered, file_rate.q));
      if (file.sound) {
        fmt::format_to(o,
                       "<audio><samplecharacteristics><depth>16</depth><samplerate>{}</samplerate>"
                       "</samplecharacteristics><channelcount>{}</channelcount></audio>",
                       c.media.sample_rate.value_or(48000), c.media.channels.value_or(2));
      }
      out_ += "</media></file>";
    }
    if (!item.video) {
      fmt::format_to(o, "<sourcetrack><mediatype>audio</mediatype><trackindex>{}</trackindex></sourcetrack>",
                     source_track(c.channel));
    }
    if (const std::vector<std::size_t>& group = groups_[item.group]; group.size() > 1) {
      write_link(i);
      for (const std::size_t other : group) {
        if (other != i) write_link(other);
      }
    }
    // A clip's markers go with its first item, counted in that item's media frames.
    const std::vector<std::size_t>& group = groups_[item.group];
    const auto first_own = std::find_if(group.begin(), group.end(), [&](std::size_t k) { return items_[k].clip == &whole; });
    if (first_own != group.end() && *first_own == i) {
      out_ += markers_text(whole.markers, c.start - c.source_start, qi);
      if (out_.back() == '\n') out_.pop_back();
    }
    out_ += "</clipitem>\n";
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

  void write_link(std::size_t i) {
    const Item& item = items_[i];
    fmt::format_to(std::back_inserter(out_),
                   "<link><linkclipref>clipitem-{}</linkclipref><mediatype>{}</mediatype><trackindex>{}</trackindex>"
                   "<clipindex>{}</clipindex></link>",
                   i, item.video ? "video" : "audio", item.track, item.index);
  }

  const Timeline& timeline_;
  const Grid grid_;
  std::vector<Item> items_;
  std::vector<std::vector<std::size_t>> audio_tracks_;  // item indices per track
  std::vector<std::vector<std::size_t>> video_tracks_;
  // The video tracks before they are stacked, each of one lane's pictures of one level.
  struct PictureTrack {
    int level = 0;
    bool further = false;
    std::vector<std::size_t> items;
  };
  std::vector<PictureTrack> picture_tracks_;
  std::map<std::pair<const std::vector<OutClip>*, int>, std::size_t> picture_track_of_;
  std::unordered_map<std::string, FileEntry> files_;  // by path key
  std::vector<std::vector<std::size_t>> groups_;      // item indices of each recording
  std::unordered_map<std::size_t, std::size_t> group_by_link_;
  std::size_t numbered_ = 0;                          // files met in the document so far
  double largest_shift_ = 0.0;
  std::vector<std::string> moved_in_points_;  // one per clip whose in-point left its place
  std::size_t markers_left_out_ = 0;          // with no frame to be counted at
  std::string out_;
};

}  // namespace

Document write(const Timeline& timeline) { return Writer(timeline).run(); }

}  // namespace project::xmeml
