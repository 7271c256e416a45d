// The new FCPXML 1.10 document of a neutral timeline. Every time is an exact fraction
// of seconds on a grid: whole frames for media with video, so the editor never sees a
// clip between two frames, and 48000 Hz samples for audio-only media, so a recorder's
// placement keeps its sub-frame precision.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/number.hpp"
#include "base/text.hpp"
#include "fcpxml_internal.hpp"
#include "names.hpp"
#include "project/fcpxml.hpp"
#include "xml.hpp"

namespace project::fcpxml {
namespace {

namespace fs = std::filesystem;

// 128-bit arithmetic for the fractions: a step count saturated at the 64-bit limit
// times 1001 ticks, or the magnitude of the most negative count, does not fit 64 bits.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 Uint128;

constexpr Quantum kSampleQuantum{48000, 1};
// Half a sample at 48000 Hz, s: any larger error comes from the frame grid.
constexpr double kPlacementNoteThreshold = 1.0416666666666666e-05;

std::string int128_text(Int128 value) {
  const bool negative = value < 0;
  Uint128 magnitude = negative ? Uint128(0) - static_cast<Uint128>(value) : static_cast<Uint128>(value);
  char digits[48];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  std::string out;
  if (negative) out += '-';
  while (n > 0) out += digits[--n];
  return out;
}

Uint128 gcd(Uint128 a, Uint128 b) {
  while (b != 0) a = std::exchange(b, a % b);
  return a;
}

Uint128 magnitude(Int128 v) { return v < 0 ? Uint128(0) - static_cast<Uint128>(v) : static_cast<Uint128>(v); }

// "{n}s" or "{n}/{d}s" of ticks / per_second, reduced.
std::string fraction_text(Int128 ticks, std::uint32_t per_second) {
  Uint128 g = gcd(magnitude(ticks), per_second);
  if (g < 2) g = 1;
  const Int128 num = ticks / static_cast<Int128>(g);
  const Int128 den = static_cast<Int128>(per_second) / static_cast<Int128>(g);
  if (den == 1) return int128_text(num) + "s";
  return int128_text(num) + "/" + int128_text(den) + "s";
}

// The frame grid of a timeline rate: 29.97, 23.976 and 59.94 step 1001 ticks of a
// 30000, 24000 or 60000 Hz clock; other rates one tick of a clock at the whole rate.
Quantum frame_quantum(double fps) {
  const double rounded = base::round_half_away(fps);
  const std::uint32_t r = std::isnan(rounded) || rounded < 1.0 ? 1u : base::saturate_cast<std::uint32_t>(rounded);
  const double rd = static_cast<double>(r);
  if (std::abs(fps - rd * 1000.0 / 1001.0) < 0.01 && std::abs(fps - rd) > 0.001) return {r * 1000u, 1001u};
  return {r, 1u};
}

// The in-point lies on this grid: within a nanosecond of one of its steps. A time read
// from a document's fraction is that exact to far below this; one that is not on the
// grid is almost never this near to a step of it, and if it were, the step would be
// what it is to a nanosecond.
bool holds(double seconds, Quantum q) {
  const double exact = seconds * static_cast<double>(q.ticks) / static_cast<double>(q.step);
  const double off = std::abs(exact - std::round(exact)) * static_cast<double>(q.step) / static_cast<double>(q.ticks);
  return std::isfinite(exact) && off < 1e-9;
}

// The grid an in-point is written on: `own` (the media's frames, or its samples for a
// sound) when the in-point lies on it, else the first other grid an editor writes
// in-points on that holds it (another frame rate of the media than its stated one, the
// fields of an interlaced frame, a retimed clip's ticks, a sample rate), so that a copy
// that moves nothing keeps every in-point as the input had it. One on no such grid is
// rounded to `own`.
Quantum grid_holding(double seconds, Quantum own, const MediaInfo& media) {
  if (holds(seconds, own)) return own;
  static constexpr Quantum kGrids[] = {
      {24000, 1001}, {24, 1},     {25, 1},    {30000, 1001}, {30, 1},     {50, 1},    {60000, 1001},
      {60, 1},       {48, 1},     {100, 1},   {120, 1},      {1000, 1},   {2500, 1},  {24000, 1},
      {30000, 1},    {60000, 1},  {90000, 1}, {44100, 1},    {48000, 1},  {88200, 1}, {96000, 1},
      {192000, 1},   {720000, 1},
  };
  const std::uint32_t rate = media.sample_rate.value_or(0);
  if (rate > 0 && holds(seconds, Quantum{rate, 1})) return {rate, 1};
  for (const Quantum q : kGrids) {
    if (holds(seconds, q)) return q;
  }
  return own;
}

// What the document writes of one media file: its asset line comes from the first
// clip of the file; every clip of it widens how far the asset reaches.
struct AssetEntry {
  fs::path path;
  std::string id;
  MediaInfo media;       // of its first clip
  bool video = false;    // the file has video, or one of its clips shows picture
  bool audio = false;    // the file has sound: every clip but a picture no clip plays says so
  Quantum grid;          // the media's own: its frames, or its samples without video
  std::int64_t start = 0;       // steps of `grid`: the media's start timecode
  std::int64_t length = 1;      // steps of `grid`, at least one
};

// Seconds of `n` steps of `q`.
double seconds(std::int64_t n, Quantum q) {
  return static_cast<double>(n) * static_cast<double>(q.step) / static_cast<double>(q.ticks);
}

Quantum sample_quantum(const MediaInfo& media) {
  const std::uint32_t rate = media.sample_rate.value_or(0);
  return {rate > 0 ? rate : kSampleQuantum.ticks, 1};
}

// How one clip is written. The in-point stays on its own grid (the frames its project
// counted it in, else the media's frames, or its samples for a use of the sound
// alone), so a copy that moves nothing keeps every in-point; offset and duration lie
// on the timeline's (frames for a clip that shows picture, 48000 Hz samples for sound).
struct ClipTimes {
  Quantum place;  // offset and duration
  Quantum in;     // start
  std::int64_t offset = 0;
  std::int64_t start = 0;
  std::int64_t duration = 1;
};

// The document's media files, one asset each, and how each clip's times are written.
struct Assets {
  Quantum frame;
  std::vector<AssetEntry> assets;  // in order of first use
  // Spellings already looked up, so a long timeline compares each spelling once.
  std::unordered_map<std::string, std::size_t> by_spelling;
  std::size_t without_timecode = 0;
  double worst_error = 0.0;

  AssetEntry& asset_of(const OutClip& clip) {
    if (const auto it = by_spelling.find(clip.path.native()); it != by_spelling.end()) return assets[it->second];
    for (std::size_t i = 0; i < assets.size(); ++i) {
      if (equal_paths(assets[i].path, clip.path)) {
        by_spelling.emplace(clip.path.native(), i);
        return assets[i];
      }
    }
    by_spelling.emplace(clip.path.native(), assets.size());
    AssetEntry& a = assets.emplace_back();
    a.path = clip.path;
    a.id = fmt::format("r{}", assets.size() + 1);
    a.media = clip.media;
    if (!clip.media.start_timecode) ++without_timecode;
    return a;
  }

  // Once every clip has said whether it shows picture.
  void settle(AssetEntry& a) const {
    const std::optional<double> fps = a.media.frame_rate;
    a.grid = !a.video ? sample_quantum(a.media) : fps && *fps > 0.0 ? frame_quantum(*fps) : frame;
    a.start = steps(a.media.start_timecode.value_or(0.0), a.grid, false);
    a.length = steps(a.media.duration.value_or(0.0), a.grid, true);
  }

  ClipTimes times(const OutClip& clip, const AssetEntry& a) const {
    ClipTimes t;
    const bool picture = shows_picture(clip);
    t.place = picture ? frame : kSampleQuantum;
    const std::optional<double> counted = clip.source_frame_rate;
    const double in = clip.media.start_timecode.value_or(0.0) + clip.source_start;
    t.in = counted && *counted > 0.0 ? frame_quantum(*counted)
                                     : grid_holding(in, picture ? a.grid : sample_quantum(clip.media), clip.media);
    t.offset = steps(clip.start, t.place, false);
    t.start = steps(in, t.in, false);
    t.duration = steps(clip.duration, t.place, true);
    return t;
  }

  // The asset reaches to the end of each of its clips as written, whole steps of its
  // grid rounded up.
  static void reach(AssetEntry& a, const ClipTimes& t) {
    const double end = seconds(t.start, t.in) + seconds(t.duration, t.place) - seconds(a.start, a.grid);
    const double needed = std::ceil(end * static_cast<double>(a.grid.ticks) / static_cast<double>(a.grid.step) - 1e-6);
    if (needed > static_cast<double>(a.length)) a.length = base::saturate_cast<std::int64_t>(needed);  // false for NaN
  }

  // How far the file's time zero lands from where the clip puts it, s. On one grid the
  // step counts are subtracted first, exactly.
  static double placement_error(const OutClip& clip, const ClipTimes& t) {
    const double intended = clip.start - clip.media.start_timecode.value_or(0.0) - clip.source_start;
    if (t.place.ticks == t.in.ticks && t.place.step == t.in.step) {
      const double steps_apart = static_cast<double>(static_cast<Int128>(t.offset) - t.start);
      return std::abs(steps_apart * static_cast<double>(t.place.step) / static_cast<double>(t.place.ticks) - intended);
    }
    return std::abs(seconds(t.offset, t.place) - seconds(t.start, t.in) - intended);
  }
};

// srcEnable and enabled of a clip: which of its file's parts it plays, and whether at
// all. A clip is switched on or off as a whole, so a picture switched off under a
// sound that plays is written as a clip holding both (see `parted_clip`).
std::string parts_text(const OutClip& clip, const AssetEntry& a) {
  const bool picture = shows_picture(clip);
  if (picture && !clip.sound_used) return clip.picture_enabled ? R"( srcEnable="video")" : R"( srcEnable="video" enabled="0")";
  if (!clip.enabled && !(picture && clip.picture_enabled)) {
    return !picture && a.video ? R"( srcEnable="audio" enabled="0")" : R"( enabled="0")";
  }
  if (!clip.enabled) return R"( srcEnable="video")";
  if (!picture && a.video) return R"( srcEnable="audio")";
  return {};
}

// Markers at `local` times of their element: t on the timeline is local t - shift.
// Each time keeps the grid it lies on, as in-points do; one on none goes on `own`. One
// before its element's time zero (a marker ahead of the timeline's start, or before
// its file's first frame) has no place in the document: counted in `left_out`.
std::string markers_text(const std::vector<Marker>& markers, double shift, Quantum own, std::size_t& left_out) {
  std::string out;
  for (const Marker& m : markers) {
    const double at = m.start - shift;
    const Quantum grid = grid_holding(at, own, {});
    if (std::isnan(at) || steps(at, grid, false) < 0) {
      ++left_out;
      continue;
    }
    out += fmt::format("<marker start=\"{}\"", time_text(at, grid, false));
    if (m.duration > 0.0) out += fmt::format(" duration=\"{}\"", time_text(m.duration, grid_holding(m.duration, own, {}), true));
    out += fmt::format(" value=\"{}\"", xml::esc(m.name));
    if (!m.note.empty()) out += fmt::format(" note=\"{}\"", xml::esc(m.note));
    out += "/>";
  }
  return out;
}

// One part of a clip as a clip of its own times: its picture or its sound where they
// have edges of their own.
OutClip part(const OutClip& clip, const std::optional<UseSpan>& span, bool picture) {
  OutClip p = clip;
  if (span) {
    p.start = span->start;
    p.source_start = span->source_start;
    p.duration = span->duration;
  }
  if (!picture) p.picture = false;
  return p;
}

// The channels and role of a use's sound, where the input named them.
std::string routing_of(const OutClip& clip) {
  std::string routing;
  if (!clip.channel.empty()) routing = fmt::format(" srcCh=\"{}\"", xml::esc(clip.channel));
  if (!clip.role.empty()) routing += fmt::format(" role=\"{}\"", xml::esc(clip.role));
  return routing;
}

std::string enabled_text(bool on) { return on ? "" : " enabled=\"0\""; }

// One timeline the document writes: the project's own, or what a compound clip plays.
// Its clips are connected clips of one gap, each on the lane its track and stack give.
struct Body {
  const Timeline* timeline = nullptr;
  // A clip's further sounds over its own edges (other channels routed one by one, on
  // its track or on another): written on the clip itself. By link.
  std::unordered_map<std::size_t, std::vector<const OutClip*>> routed;
  std::unordered_set<const OutClip*> routed_parts;
  std::unordered_set<const OutClip*> hung_parts;  // of those, the ones of another track
  std::unordered_map<const OutClip*, int> lane_numbers;
  std::unordered_map<const OutCarried*, int> carried_lanes;
  double end = 0.0;  // where the last of its pictures, sounds and markers ends, s
};

class DocumentWriter {
 public:
  explicit DocumentWriter(const Timeline& timeline) : timeline_(timeline) {
    assets_.frame = frame_quantum(timeline.frame_rate);
  }

  Document run() {
    Body main;
    main.timeline = &timeline_;
    // Every compound or multicam clip's content, once, before the timeline that uses it.
    for (const CarriedTrack& track : timeline_.carried) {
      for (const auto& lane : track.lanes) {
        for (const OutCarried& c : lane) note_carried(c);
      }
    }
    for (Nested& n : nested_) register_body(n.body);
    register_body(main);
    for (AssetEntry& a : assets_.assets) assets_.settle(a);
    for (Nested& n : nested_) reach_assets(n.body);
    reach_assets(main);

    std::string media;
    for (Nested& n : nested_) media += media_text(n);
    const std::string lines = body_text(main);
    Document out{document_text(main, media, lines), {}};
    notes(out.notes);
    return out;
  }

 private:
  struct Nested {
    const Content* content = nullptr;
    std::string id;
    Timeline timeline;
    Body body;
  };

  void note_carried(const OutCarried& c) {
    const Carried& item = *c.item;
    if (own_form(item)) {
      for (const std::string& key : item.own->resources) {
        if (own_resource_keys_.insert(key).second) own_resources_.push_back(key);
      }
      version_ = std::max(version_, version_of(item.own->version));
      return;
    }
    if (!item.content) {
      if (!c.stood_for) stand_ins_.add(item);
      return;
    }
    // The titles inside are gaps of the nested timeline, each use of them named.
    for (const InnerUse& u : item.content->uses) {
      if (u.path.empty() && item.picture && !c.stood_for && placed_use(c.span, u.span)) stand_ins_.drawn.push_back(u.name);
    }
    if (nested_of_.contains(item.content.get())) return;
    nested_of_.emplace(item.content.get(), nested_.size());
    Nested& n = nested_.emplace_back();
    n.content = item.content.get();
    n.id = fmt::format("m{}", nested_.size());
    n.timeline = Timeline::of_content(*item.content, timeline_.frame_rate);
    n.body.timeline = &n.timeline;
  }

  static bool own_form(const Carried& item) { return item.own && item.own->format == "fcpxml"; }

  // "1.11" as (1, 11); (0, 0) where it is no version.
  static std::pair<int, int> version_of(std::string_view text) {
    std::pair<int, int> out{0, 0};
    const char* end = text.data() + text.size();
    const auto major = std::from_chars(text.data(), end, out.first);
    if (major.ec != std::errc() || major.ptr == end || *major.ptr != '.') return {0, 0};
    const auto minor = std::from_chars(major.ptr + 1, end, out.second);
    if (minor.ec != std::errc() || minor.ptr != end) return {0, 0};
    return out;
  }

  // The parts every clip plays, its assets and where the body ends; then which further
  // sounds go on their clips and the lane of everything.
  void register_body(Body& b) {
    const Timeline& t = *b.timeline;
    const auto reach_to = [&](double e) {
      if (e > b.end) b.end = e;  // false for NaN
    };
    for (const std::vector<OutTrack>* tracks : {&t.tracks, &t.further}) {
      for (const OutTrack& track : *tracks) {
        for (const auto& lane : track.lanes) {
          for (const OutClip& clip : lane) {
            AssetEntry& a = assets_.asset_of(clip);
            a.video = a.video || a.media.has_video || shows_picture(clip);
            a.audio = a.audio || clip.file_sound;
            reach_to(clip.start + clip.duration);
            if (clip.picture_span) reach_to(clip.picture_span->start + clip.picture_span->duration);
            for (const Marker& m : clip.markers) reach_to(m.start + m.duration);
          }
        }
      }
    }
    for (const CarriedTrack& track : t.carried) {
      for (const auto& lane : track.lanes) {
        for (const OutCarried& c : lane) {
          reach_to(c.span.start + c.span.duration);
          for (const Marker& m : c.markers) reach_to(m.start + m.duration);
        }
      }
    }
    for (const Marker& m : t.markers) reach_to(m.start + m.duration);
    route_channels(b);
    number_lanes(b);
  }

  // Every part a clip plays widens how far its asset reaches: its picture and its
  // sound where they have edges of their own, and each further use.
  void reach_assets(const Body& b) {
    for (const std::vector<OutTrack>* tracks : {&b.timeline->tracks, &b.timeline->further}) {
      for (const OutTrack& track : *tracks) {
        for (const auto& lane : track.lanes) {
          for (const OutClip& clip : lane) {
            const bool picture = shows_picture(clip);
            const OutClip shown = part(clip, picture ? clip.picture_span : std::nullopt, picture);
            AssetEntry& a = assets_.asset_of(shown);
            Assets::reach(a, assets_.times(shown, a));
            if (picture && clip.picture_span) {
              const OutClip heard = part(clip, std::nullopt, false);
              Assets::reach(a, assets_.times(heard, a));
            }
          }
        }
      }
    }
  }

  // A clip's further sounds over its own edges go on the clip itself: on its own track
  // as channel sources of its own (a recorder's channels routed one by one), on other
  // tracks (the channels of a clip's sound hung below its picture) as audio elements
  // inside it, where the input had them.
  static void route_channels(Body& b) {
    constexpr double kSame = 1e-9;  // s: the same edges, moved by the same shift
    std::unordered_map<std::size_t, std::pair<const OutClip*, std::size_t>> clip_of;  // by link
    for (const OutTrack& track : b.timeline->tracks) {
      for (const auto& lane : track.lanes) {
        for (const OutClip& c : lane) {
          if (c.link) clip_of.try_emplace(*c.link, &c, track.project_track);
        }
      }
    }
    for (const OutTrack& track : b.timeline->further) {
      for (const auto& lane : track.lanes) {
        for (const OutClip& f : lane) {
          if (!f.link || shows_picture(f)) continue;
          const auto found = clip_of.find(*f.link);
          if (found == clip_of.end()) continue;
          const auto [clip, on_track] = found->second;
          const OutClip& c = *clip;
          const bool same_edges = std::abs(f.start - c.start) <= kSame &&
                                  std::abs(f.source_start - c.source_start) <= kSame &&
                                  std::abs(f.duration - c.duration) <= kSame;
          if (!same_edges) continue;
          const bool as_source = on_track == track.project_track && !c.channel.empty() && !f.channel.empty();
          const bool inside = on_track != track.project_track && shows_picture(c) && c.sound_used && !c.picture_span;
          if (!as_source && !inside) continue;
          b.routed[*f.link].push_back(&f);
          b.routed_parts.insert(&f);
          if (inside) b.hung_parts.insert(&f);
        }
      }
    }
  }

  // Lanes with a picture above the spine, counted up from the lowest picture in the
  // stack, the others below it, counted down. A lane whose pictures stand at several
  // levels (sounds of one track whose pictures played on several video tracks) is a
  // lane per level, a sound among them on the lane of the first picture, beside which
  // it was. Of lanes at one level, the clips' own come first, then the further
  // pictures and the carried items, so a picture used again on a higher track (V2
  // over V1) stays above them, as it was stacked.
  static void number_lanes(Body& b) {
    struct Stacked {
      int level = 0;
      int rank = 0;  // 0 the clips' own, 1 further pictures, 2 carried items
      std::vector<const OutClip*> clips;
      std::vector<const OutCarried*> carried;
    };
    std::vector<Stacked> stack;
    int down = 0;
    const auto all_routed = [&](const std::vector<OutClip>& lane) {
      return std::all_of(lane.begin(), lane.end(), [&](const OutClip& c) { return b.routed_parts.contains(&c); });
    };
    for (const TrackRef ref : tracks_in_order(*b.timeline)) {
      for (const auto& lane : ref.track->lanes) {
        const auto first = std::find_if(lane.begin(), lane.end(), [](const OutClip& c) { return shows_picture(c); });
        if (first == lane.end()) {
          // A lane of routed channels alone is written on its clips and takes no number.
          if (all_routed(lane)) continue;
          --down;
          for (const OutClip& c : lane) b.lane_numbers[&c] = down;
          continue;
        }
        std::map<int, std::size_t> at_level;  // index into `stack`
        for (const OutClip& c : lane) {
          const int level = shows_picture(c) ? c.level : first->level;
          const auto [at, added] = at_level.try_emplace(level, stack.size());
          if (added) stack.push_back({level, ref.further ? 1 : 0, {}, {}});
          stack[at->second].clips.push_back(&c);
        }
      }
    }
    for (const CarriedTrack& track : b.timeline->carried) {
      for (const auto& lane : track.lanes) {
        if (lane.empty()) continue;
        const bool pictures = std::any_of(lane.begin(), lane.end(), [](const OutCarried& c) { return c.item->picture; });
        if (!pictures) {
          --down;
          for (const OutCarried& c : lane) b.carried_lanes[&c] = down;
          continue;
        }
        stack.push_back({lane.front().level, 2, {}, {}});
        for (const OutCarried& c : lane) stack.back().carried.push_back(&c);
      }
    }
    std::stable_sort(stack.begin(), stack.end(), [](const Stacked& x, const Stacked& y) {
      return x.level != y.level ? x.level < y.level : x.rank < y.rank;
    });
    int up = 0;
    for (const Stacked& s : stack) {
      ++up;
      for (const OutClip* c : s.clips) b.lane_numbers[c] = up;
      for (const OutCarried* c : s.carried) b.carried_lanes[c] = up;
    }
  }

  std::string text_of(std::int64_t n, Quantum q) const { return fraction_text(Int128(n) * q.step, q.ticks); }

  // A time of the timeline that is no clip's, on the frames, or on the grid it lies on.
  std::string timeline_time(double seconds, bool duration) const {
    return time_text(seconds, grid_holding(seconds, assets_.frame, {}), duration);
  }

  // The lines of one body's clips, lane by lane, in the project's track order.
  std::string body_text(const Body& b) {
    std::string lines;
    for (const TrackRef ref : tracks_in_order(*b.timeline)) {
      for (const auto& lane : ref.track->lanes) {
        for (const OutClip& clip : lane) lines += ref.further ? further_line(b, clip) : clip_line(b, clip);
      }
    }
    for (const CarriedTrack& track : b.timeline->carried) {
      for (const auto& lane : track.lanes) {
        for (const OutCarried& c : lane) lines += carried_line(c, b.carried_lanes.at(&c));
      }
    }
    if (const std::string marks = markers_text(b.timeline->markers, 0.0, assets_.frame, markers_left_out_);
        !marks.empty()) {
      lines += marks + "\n";
    }
    return lines;
  }

  // The times of one clip as the document writes them.
  struct Written {
    std::string offset;
    std::string start;
    std::string duration;
    std::string markers;
    std::string split;  // a split edit's audioStart and audioDuration
    std::optional<ClipTimes> heard;
  };

  Written written(const OutClip& whole, const OutClip& clip, const AssetEntry& a) {
    const ClipTimes t = assets_.times(clip, a);
    if (shows_picture(whole)) {
      const double error = Assets::placement_error(clip, t);
      if (error > assets_.worst_error) assets_.worst_error = error;  // false for NaN
    }
    Written w{text_of(t.offset, t.place), text_of(t.start, t.in), text_of(t.duration, t.place),
              // The clip's markers, in its local time: the in-point at its offset.
              markers_text(whole.markers, seconds(t.offset, t.place) - seconds(t.start, t.in), t.in, markers_left_out_),
              {}, std::nullopt};
    if (shows_picture(whole) && whole.picture_span && whole.sound_used) {
      w.heard = assets_.times(part(whole, std::nullopt, false), a);
      w.split = fmt::format(" audioStart=\"{}\" audioDuration=\"{}\"", text_of(w.heard->start, w.heard->in),
                            text_of(w.heard->duration, w.heard->place));
    }
    return w;
  }

  // One clip of the project: an asset-clip, or a clip holding its picture and its
  // sound apart where the two are not switched on or off together, or where its
  // sound's channels hung below its picture.
  std::string clip_line(const Body& b, const OutClip& whole) {
    const bool picture = shows_picture(whole);
    const OutClip clip = part(whole, picture ? whole.picture_span : std::nullopt, picture);
    const AssetEntry& a = assets_.asset_of(clip);
    const Written w = written(whole, clip, a);
    const auto found = whole.link ? b.routed.find(*whole.link) : b.routed.end();
    const std::span<const OutClip* const> channels =
        found != b.routed.end() ? std::span<const OutClip* const>(found->second) : std::span<const OutClip* const>();
    OutClip playing = clip;
    for (const OutClip* c : channels) playing.enabled = playing.enabled || c->enabled;
    const bool hung = std::any_of(channels.begin(), channels.end(), [&](const OutClip* c) { return b.hung_parts.contains(c); });
    if (picture && clip.sound_used && (playing.picture_enabled != playing.enabled || hung)) {
      return parted_clip(b, whole, clip, a, w, channels);
    }
    return asset_clip(b, whole, clip, playing, a, w, channels);
  }

  // A clip switched on or off as a whole: picture and sound of one asset-clip, its
  // channels routed one by one as channel sources.
  std::string asset_clip(const Body& b, const OutClip& whole, const OutClip& clip, const OutClip& playing,
                         const AssetEntry& a, const Written& w, std::span<const OutClip* const> channels) {
    const auto source_text = [&](const OutClip& c) {
      return fmt::format("<audio-channel-source srcCh=\"{}\"{}{}/>", xml::esc(c.channel),
                         c.role.empty() ? std::string() : fmt::format(" role=\"{}\"", xml::esc(c.role)),
                         channels.empty() || c.enabled ? "" : " active=\"0\"");
    };
    std::string sources;
    if (!whole.channel.empty()) sources = source_text(whole);
    for (const OutClip* c : channels) sources += source_text(*c);
    const std::string role =
        whole.channel.empty() && !whole.role.empty() ? fmt::format(" audioRole=\"{}\"", xml::esc(whole.role)) : "";
    const std::string held = w.markers + sources;
    return fmt::format(
        "<asset-clip ref=\"{ref}\" lane=\"{lane}\" offset=\"{offset}\" name=\"{name}\" start=\"{start}\" "
        "duration=\"{duration}\" tcFormat=\"NDF\"{parts}{split}{role}{held}\n",
        fmt::arg("ref", a.id), fmt::arg("lane", lane_of(b, whole)), fmt::arg("offset", w.offset),
        fmt::arg("name", xml::esc(clip.name)), fmt::arg("start", w.start), fmt::arg("duration", w.duration),
        fmt::arg("parts", parts_text(playing, a)), fmt::arg("split", w.split), fmt::arg("role", role),
        fmt::arg("held", held.empty() ? "/>" : ">" + held + "</asset-clip>"));
  }

  // Picture and sound written apart inside one clip, the sound hung below the picture
  // (and heard over its own edges, where it has them), each switched on or off by
  // itself, each further channel below the one before.
  std::string parted_clip(const Body& b, const OutClip& whole, const OutClip& clip, const AssetEntry& a, const Written& w,
                          std::span<const OutClip* const> channels) {
    const std::string& in = w.heard ? text_of(w.heard->start, w.heard->in) : w.start;
    const std::string& length = w.heard ? text_of(w.heard->duration, w.heard->place) : w.duration;
    const auto sound = [&](const OutClip& c, int lane) {
      return fmt::format(
          "<audio ref=\"{ref}\" lane=\"{lane}\" offset=\"{in}\" name=\"{name}\" start=\"{in}\" duration=\"{length}\""
          "{routing}{enabled}/>",
          fmt::arg("ref", a.id), fmt::arg("lane", lane), fmt::arg("in", in), fmt::arg("name", xml::esc(clip.name)),
          fmt::arg("length", length), fmt::arg("routing", routing_of(c)), fmt::arg("enabled", enabled_text(c.enabled)));
    };
    std::string sounds = sound(clip, -1);
    int below = -1;
    for (const OutClip* c : channels) sounds += sound(*c, --below);
    return fmt::format(
        "<clip lane=\"{lane}\" offset=\"{offset}\" name=\"{name}\" start=\"{start}\" duration=\"{duration}\"{split} "
        "tcFormat=\"NDF\"><video ref=\"{ref}\" offset=\"{start}\" name=\"{name}\" start=\"{start}\" "
        "duration=\"{duration}\"{picture_on}>{sounds}</video>{markers}</clip>\n",
        fmt::arg("lane", lane_of(b, whole)), fmt::arg("offset", w.offset), fmt::arg("name", xml::esc(clip.name)),
        fmt::arg("start", w.start), fmt::arg("duration", w.duration), fmt::arg("split", w.split),
        fmt::arg("ref", a.id), fmt::arg("picture_on", enabled_text(clip.picture_enabled)),
        fmt::arg("sounds", sounds), fmt::arg("markers", w.markers));
  }

  int lane_of(const Body& b, const OutClip& clip) const {
    const auto found = b.lane_numbers.find(&clip);
    return found != b.lane_numbers.end() ? found->second : 0;
  }

  // A further use is one part of its file on a lane of its own: a picture an
  // asset-clip of the video alone, a sound an asset-clip of the sound alone with the
  // channels and role it plays.
  std::string further_line(const Body& b, const OutClip& clip) {
    const auto number = b.lane_numbers.find(&clip);
    if (number == b.lane_numbers.end() || b.routed_parts.contains(&clip)) return {};  // written on their clips
    const AssetEntry& a = assets_.asset_of(clip);
    const ClipTimes t = assets_.times(clip, a);
    const bool picture = shows_picture(clip);
    // A picture no clip plays may carry markers of its own.
    const std::string marks =
        picture ? markers_text(clip.markers, seconds(t.offset, t.place) - seconds(t.start, t.in), t.in, markers_left_out_)
                : std::string();
    std::string held = marks;
    if (!picture && (!clip.channel.empty() || !clip.role.empty())) {
      held += fmt::format("<audio-channel-source srcCh=\"{}\"{}/>", xml::esc(clip.channel.empty() ? "1" : clip.channel),
                          clip.role.empty() ? std::string() : fmt::format(" role=\"{}\"", xml::esc(clip.role)));
    }
    return fmt::format(
        "<asset-clip ref=\"{ref}\" lane=\"{lane}\" offset=\"{offset}\" name=\"{name}\" start=\"{start}\" "
        "duration=\"{duration}\" tcFormat=\"NDF\"{parts}{enabled}{held}\n",
        fmt::arg("ref", a.id), fmt::arg("lane", number->second), fmt::arg("offset", text_of(t.offset, t.place)),
        fmt::arg("name", xml::esc(clip.name)), fmt::arg("start", text_of(t.start, t.in)),
        fmt::arg("duration", text_of(t.duration, t.place)),
        fmt::arg("parts", picture ? " srcEnable=\"video\"" : a.video ? " srcEnable=\"audio\"" : ""),
        fmt::arg("enabled", enabled_text(picture ? clip.picture_enabled : clip.enabled)),
        fmt::arg("held", held.empty() ? "/>" : ">" + held + "</asset-clip>"));
  }

  // An item the sync left alone: as the input wrote it, in a copy of its own format;
  // a compound or multicam clip as a compound clip of what it plays; a title,
  // generator or empty item as a gap of its length in a storyline of its own.
  std::string carried_line(const OutCarried& c, int lane) {
    const Carried& item = *c.item;
    if (own_form(item)) return own_line(c, lane);
    if (c.stood_for) return {};
    return item.content ? compound_line(c, lane) : placeholder_line(c, lane);
  }

  std::string own_line(const OutCarried& c, int lane) const {
    std::string out;
    for (const Piece& p : c.item->own->pieces) {
      if (p.kind == Piece::Kind::Place) {
        out += fmt::format(" lane=\"{}\" offset=\"{}\"", lane, timeline_time(c.span.start, false));
      } else if (p.kind == Piece::Kind::Text) {
        out += p.text;
      }
    }
    return out + "\n";
  }

  std::string compound_line(const OutCarried& c, int lane) {
    const Carried& item = *c.item;
    const Nested& n = nested_[nested_of_.at(item.content.get())];
    const std::string start = timeline_time(c.span.source_start, false);
    const std::string parts = !item.picture ? " srcEnable=\"audio\"" : !item.sound ? " srcEnable=\"video\"" : "";
    return fmt::format(
        "<ref-clip ref=\"{ref}\" lane=\"{lane}\" offset=\"{offset}\" name=\"{name}\" start=\"{start}\" "
        "duration=\"{duration}\"{parts}{enabled}{held}\n",
        fmt::arg("ref", n.id), fmt::arg("lane", lane), fmt::arg("offset", timeline_time(c.span.start, false)),
        fmt::arg("name", xml::esc(item.name)), fmt::arg("start", start),
        fmt::arg("duration", timeline_time(c.span.duration, true)), fmt::arg("parts", parts),
        fmt::arg("enabled", enabled_text(item.enabled)), fmt::arg("held", held(c, c.span.start - c.span.source_start,
                                                                                 "</ref-clip>")));
  }

  std::string placeholder_line(const OutCarried& c, int lane) {
    const Carried& item = *c.item;
    return fmt::format(
        "<spine lane=\"{lane}\" offset=\"{offset}\"><gap name=\"{name}\" offset=\"0s\" duration=\"{duration}\"{held}"
        "</spine>\n",
        fmt::arg("lane", lane), fmt::arg("offset", timeline_time(c.span.start, false)),
        fmt::arg("name", xml::esc(item.name)), fmt::arg("duration", timeline_time(c.span.duration, true)),
        fmt::arg("held", held(c, c.span.start, "</gap>")));
  }

  // An item's markers, at its local times (t on the timeline is local t + shift), and
  // its closing tag; or the end of an empty element.
  std::string held(const OutCarried& c, double shift, std::string_view close) {
    const std::string marks = markers_text(c.markers, shift, assets_.frame, markers_left_out_);
    return marks.empty() ? std::string("/>") : fmt::format(">{}{}", marks, close);
  }

  // The compound clip of a foreign nesting: a media resource holding a sequence of what
  // it plays, laid out as the project's own.
  std::string media_text(const Nested& n) {
    const std::string lines = body_text(n.body);
    const std::string length = frames_to_end(std::max(n.body.end, n.content->duration));
    return fmt::format(
        "<media id=\"{id}\" name=\"{name}\"><sequence format=\"r1\" duration=\"{length}\" tcStart=\"0s\" "
        "tcFormat=\"NDF\" audioLayout=\"stereo\" audioRate=\"48k\"><spine>\n"
        "<gap name=\"Gap\" offset=\"0s\" start=\"0s\" duration=\"{length}\">\n{lines}</gap>\n</spine></sequence></media>\n",
        fmt::arg("id", n.id), fmt::arg("name", xml::esc(n.content->name)), fmt::arg("length", length),
        fmt::arg("lines", lines));
  }

  // Whole frames up to `end`, the last one that holds any of it included; at least one.
  std::string frames_to_end(double end) const {
    const Quantum f = assets_.frame;
    const double frames = std::ceil(end * static_cast<double>(f.ticks) / static_cast<double>(f.step) - 1e-6);
    return text_of(std::max<std::int64_t>(1, base::saturate_cast<std::int64_t>(frames)), f);
  }

  std::string asset_text(const AssetEntry& a) const {
    const MediaInfo& m = a.media;
    const std::string sound =
        a.audio ? fmt::format("hasAudio=\"1\" audioSources=\"1\" audioChannels=\"{}\" audioRate=\"{}\"",
                              m.channels.value_or(2), m.sample_rate.value_or(48000))
                : std::string("hasAudio=\"0\"");
    return fmt::format(
        "<asset id=\"{id}\" name=\"{name}\" start=\"{start}\" duration=\"{duration}\" hasVideo=\"{video}\" {sound}>"
        "<media-rep kind=\"original-media\" src=\"{src}\"/></asset>\n",
        fmt::arg("id", a.id), fmt::arg("name", xml::esc(base::lossy_utf8(a.path.stem().native()))),
        fmt::arg("start", text_of(a.start, a.grid)), fmt::arg("duration", text_of(a.length, a.grid)),
        fmt::arg("video", a.video ? 1 : 0), fmt::arg("sound", sound), fmt::arg("src", xml::esc(path_to_url(a.path))));
  }

  std::string document_text(const Body& main, const std::string& media, const std::string& lines) const {
    std::string resources = fmt::format("<format id=\"r1\" frameDuration=\"{}\" width=\"1920\" height=\"1080\"/>\n",
                                        fraction_text(assets_.frame.step, assets_.frame.ticks));
    for (const AssetEntry& a : assets_.assets) resources += asset_text(a);
    resources += media;
    for (const std::string& key : own_resources_) {
      if (const auto found = timeline_.definitions.find(key); found != timeline_.definitions.end()) {
        resources += found->second.full + "\n";
      }
    }
    const double tc = timeline_.start_timecode.value_or(0.0);
    const std::string tc_start = timeline_time(tc, false);
    const std::string length = frames_to_end(main.end);
    // The timeline starts at its timecode; the gap's own time counts from its start, so
    // the clips' offsets are their timeline positions.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"{version}\">\n<resources>\n"
        "{resources}</resources>\n"
        "<library><event name=\"Vandrelume\"><project name=\"{name}\">\n"
        "<sequence format=\"r1\" duration=\"{length}\" tcStart=\"{tc_start}\" tcFormat=\"{tc_format}\" "
        "audioLayout=\"stereo\" audioRate=\"48k\">\n<spine>\n"
        "<gap name=\"Gap\" offset=\"{tc_start}\" start=\"0s\" duration=\"{length}\">\n{lines}</gap>\n</spine>\n"
        "</sequence>\n</project></event></library>\n</fcpxml>\n",
        fmt::arg("version", fmt::format("{}.{}", version_.first, version_.second)),
        fmt::arg("resources", resources), fmt::arg("name", xml::esc(timeline_.name)), fmt::arg("length", length),
        fmt::arg("tc_start", tc_start), fmt::arg("tc_format", timeline_.drop_frame ? "DF" : "NDF"),
        fmt::arg("lines", lines));
  }

  void notes(std::vector<std::string>& out) const {
    if (assets_.worst_error > kPlacementNoteThreshold) {
      out.push_back(fmt::format("Clips with video were placed on whole frames (up to {} ms).",
                                base::fixed(assets_.worst_error * 1000.0, 1)));
    }
    if (assets_.without_timecode > 0) {
      out.push_back(fmt::format(
          "{} file(s) have no readable start timecode and were written as starting at 00:00:00:00; if the editor "
          "reads a different timecode from them, they will be offset.",
          assets_.without_timecode));
    }
    if (markers_left_out_ > 0) out.push_back(detail::markers_left_out_note(markers_left_out_));
    stand_ins_.notes("gaps", out);
  }

  const Timeline& timeline_;
  Assets assets_;
  std::deque<Nested> nested_;  // a deque: each body points at its own timeline
  std::unordered_map<const Content*, std::size_t> nested_of_;
  std::vector<std::string> own_resources_;  // keys of timeline_.definitions, in order of first use
  std::unordered_set<std::string> own_resource_keys_;
  // The version the document declares: that of the writer's own elements, or a later one
  // that the items carried as their input wrote them need.
  std::pair<int, int> version_{1, 10};
  detail::StandIns stand_ins_;  // the items written as gaps
  std::size_t markers_left_out_ = 0;
};

}  // namespace

std::int64_t steps(double seconds, Quantum quantum, bool duration) {
  const double exact = seconds * static_cast<double>(quantum.ticks) / static_cast<double>(quantum.step);
  const auto n = base::saturate_cast<std::int64_t>(base::round_half_away(exact));
  return duration && n < 1 ? 1 : n;
}

std::string time_text(double seconds, Quantum quantum, bool duration) {
  return fraction_text(static_cast<Int128>(steps(seconds, quantum, duration)) * quantum.step, quantum.ticks);
}

Document write(const Timeline& timeline) { return DocumentWriter(timeline).run(); }

}  // namespace project::fcpxml
