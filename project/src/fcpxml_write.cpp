// The new FCPXML 1.10 document of a neutral timeline. Every time is an exact fraction
// of seconds on a grid: whole frames for media with video, so the editor never sees a
// clip between two frames, and 48000 Hz samples for audio-only media, so a recorder's
// placement keeps its sub-frame precision.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

struct Writer {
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
// sound that plays is written as a clip holding both (see `write`).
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

}  // namespace

std::int64_t steps(double seconds, Quantum quantum, bool duration) {
  const double exact = seconds * static_cast<double>(quantum.ticks) / static_cast<double>(quantum.step);
  const auto n = base::saturate_cast<std::int64_t>(base::round_half_away(exact));
  return duration && n < 1 ? 1 : n;
}

std::string time_text(double seconds, Quantum quantum, bool duration) {
  return fraction_text(static_cast<Int128>(steps(seconds, quantum, duration)) * quantum.step, quantum.ticks);
}

Document write(const Timeline& timeline) {
  Writer w{frame_quantum(timeline.frame_rate), {}, {}, 0, 0.0};

  // Every part a clip plays, as a clip of its own times: its picture and its sound where
  // they have edges of their own, and each further use.
  const auto part = [](const OutClip& clip, const std::optional<UseSpan>& span, bool picture) {
    OutClip p = clip;
    if (span) {
      p.start = span->start;
      p.source_start = span->source_start;
      p.duration = span->duration;
    }
    if (!picture) p.picture = false;
    return p;
  };
  std::vector<OutClip> parts;  // lane by lane, the further uses last
  // The timeline ends where the last of its pictures, sounds and markers does: the gap
  // holding them all must reach that far, or the editor drops what lies past it.
  double end = 0.0;
  const auto reach_to = [&](double e) {
    if (e > end) end = e;  // false for NaN
  };
  for (const std::vector<OutTrack>* tracks : {&timeline.tracks, &timeline.further}) {
    for (const OutTrack& track : *tracks) {
      for (const auto& lane : track.lanes) {
        for (const OutClip& clip : lane) {
          AssetEntry& a = w.asset_of(clip);
          a.video = a.video || a.media.has_video || shows_picture(clip);
          a.audio = a.audio || clip.file_sound;
          const bool picture = shows_picture(clip);
          parts.push_back(part(clip, picture ? clip.picture_span : std::nullopt, picture));
          if (picture && clip.picture_span) parts.push_back(part(clip, std::nullopt, false));
          for (const Marker& m : clip.markers) reach_to(m.start + m.duration);
        }
      }
    }
  }
  for (const OutClip& p : parts) reach_to(p.start + p.duration);
  for (const Marker& m : timeline.markers) reach_to(m.start + m.duration);
  for (AssetEntry& a : w.assets) w.settle(a);
  for (const OutClip& clip : parts) {
    AssetEntry& a = w.asset_of(clip);
    Writer::reach(a, w.times(clip, a));
  }

  std::string asset_lines;
  for (const AssetEntry& a : w.assets) {
    const MediaInfo& m = a.media;
    const std::string sound =
        a.audio ? fmt::format("hasAudio=\"1\" audioSources=\"1\" audioChannels=\"{}\" audioRate=\"{}\"",
                              m.channels.value_or(2), m.sample_rate.value_or(48000))
                : std::string("hasAudio=\"0\"");
    asset_lines += fmt::format(
        "<asset id=\"{}\" name=\"{}\" start=\"{}\" duration=\"{}\" hasVideo=\"{}\" {}><media-rep "
        "kind=\"original-media\" src=\"{}\"/></asset>\n",
        a.id, xml::esc(base::lossy_utf8(a.path.stem().native())),
        fraction_text(Int128(a.start) * a.grid.step, a.grid.ticks),
        fraction_text(Int128(a.length) * a.grid.step, a.grid.ticks), a.video ? 1 : 0, sound,
        xml::esc(path_to_url(a.path)));
  }

  std::string lines;
  std::size_t markers_left_out = 0;
  const auto text_of = [](std::int64_t n, Quantum q) { return fraction_text(Int128(n) * q.step, q.ticks); };
  const std::vector<TrackRef> order = tracks_in_order(timeline);
  // A clip's channels routed one by one (further sounds of it on its own track, over
  // its own edges) go on the clip itself, each an audio-channel-source of its own.
  std::unordered_map<std::size_t, std::vector<const OutClip*>> routed;  // by link
  std::unordered_set<const OutClip*> routed_parts;
  {
    constexpr double kSame = 1e-9;  // s: the same edges, moved by the same shift
    // By link: the clip and the project track it was read from.
    std::unordered_map<std::size_t, std::pair<const OutClip*, std::size_t>> clip_of;
    for (const OutTrack& track : timeline.tracks) {
      for (const auto& lane : track.lanes) {
        for (const OutClip& c : lane) {
          if (c.link) clip_of.try_emplace(*c.link, &c, track.project_track);
        }
      }
    }
    for (const OutTrack& track : timeline.further) {
      for (const auto& lane : track.lanes) {
        for (const OutClip& f : lane) {
          if (!f.link || shows_picture(f)) continue;
          const auto found = clip_of.find(*f.link);
          if (found == clip_of.end()) continue;
          const auto [clip, on_track] = found->second;
          const OutClip& c = *clip;
          if (on_track != track.project_track || c.channel.empty() || f.channel.empty()) continue;
          if (std::abs(f.start - c.start) > kSame || std::abs(f.source_start - c.source_start) > kSame ||
              std::abs(f.duration - c.duration) > kSame) {
            continue;
          }
          routed[*f.link].push_back(&f);
          routed_parts.insert(&f);
        }
      }
    }
  }
  // Lanes with a picture above the spine, counted up from the lowest picture in the
  // stack, the others below it, counted down. A lane whose pictures stand at several
  // levels (sounds of one track whose pictures played on several video tracks) is a
  // lane per level, a sound among them on the lane of the first picture, beside which
  // it was. Of lanes at one level, the clips' own come first and the further pictures
  // after them, so a picture used again on a higher track (V2 over V1) stays above
  // them, as it was stacked.
  std::unordered_map<const OutClip*, int> lane_numbers;  // of every clip written on a lane
  {
    struct Stacked {
      int level = 0;
      bool further = false;
      std::vector<const OutClip*> clips;
    };
    std::vector<Stacked> stack;
    int down = 0;
    // A lane of routed channels alone is written on its clip's and takes no number.
    const auto all_routed = [&](const std::vector<OutClip>& lane) {
      return std::all_of(lane.begin(), lane.end(), [&](const OutClip& c) { return routed_parts.contains(&c); });
    };
    for (const TrackRef ref : order) {
      for (const auto& lane : ref.track->lanes) {
        const auto first = std::find_if(lane.begin(), lane.end(), [](const OutClip& c) { return shows_picture(c); });
        if (first == lane.end()) {
          if (all_routed(lane)) continue;
          --down;
          for (const OutClip& c : lane) lane_numbers[&c] = down;
          continue;
        }
        std::map<int, std::size_t> at_level;  // index into `stack`
        for (const OutClip& c : lane) {
          const int level = shows_picture(c) ? c.level : first->level;
          const auto [at, added] = at_level.try_emplace(level, stack.size());
          if (added) stack.push_back({level, ref.further, {}});
          stack[at->second].clips.push_back(&c);
        }
      }
    }
    std::stable_sort(stack.begin(), stack.end(), [](const Stacked& a, const Stacked& b) {
      return a.level != b.level ? a.level < b.level : !a.further && b.further;
    });
    int up = 0;
    for (const Stacked& s : stack) {
      ++up;
      for (const OutClip* c : s.clips) lane_numbers[c] = up;
    }
  }
  // The lane a clip is written on; absent for one of a lane of routed channels.
  const auto lane_number = [&](const OutClip& clip) -> std::optional<int> {
    const auto found = lane_numbers.find(&clip);
    return found != lane_numbers.end() ? std::optional<int>(found->second) : std::nullopt;
  };
  // The channels and role of a use's sound, where the input named them.
  const auto routing_of = [](const OutClip& clip) {
    std::string routing;
    if (!clip.channel.empty()) routing = fmt::format(" srcCh=\"{}\"", xml::esc(clip.channel));
    if (!clip.role.empty()) routing += fmt::format(" role=\"{}\"", xml::esc(clip.role));
    return routing;
  };
  const auto write_clips = [&](const OutTrack& track) {
    for (const auto& lane : track.lanes) {
      for (const OutClip& whole : lane) {
        const int number = lane_number(whole).value_or(0);
        const bool picture = shows_picture(whole);
        const OutClip clip = part(whole, picture ? whole.picture_span : std::nullopt, picture);
        const AssetEntry& a = w.asset_of(clip);
        const ClipTimes t = w.times(clip, a);
        if (picture) {
          const double error = Writer::placement_error(clip, t);
          if (error > w.worst_error) w.worst_error = error;  // false for NaN
        }
        const std::string offset = text_of(t.offset, t.place);
        const std::string start = text_of(t.start, t.in);
        const std::string duration = text_of(t.duration, t.place);
        // The clip's markers, in its local time: the in-point at its offset.
        const std::string marks =
            markers_text(whole.markers, seconds(t.offset, t.place) - seconds(t.start, t.in), t.in, markers_left_out);
        // The sound's own edges, in the clip's local time: a split edit.
        std::string split;
        std::optional<ClipTimes> heard;
        if (picture && whole.picture_span && whole.sound_used) {
          heard = w.times(part(whole, std::nullopt, false), a);
          split = fmt::format(" audioStart=\"{}\" audioDuration=\"{}\"", text_of(heard->start, heard->in),
                              text_of(heard->duration, heard->place));
        }
        const std::string routing = routing_of(whole);
        // Its channels routed one by one: the clip's sound plays where any of them does.
        const auto found = whole.link ? routed.find(*whole.link) : routed.end();
        const std::span<const OutClip* const> channels =
            found != routed.end() ? std::span<const OutClip* const>(found->second) : std::span<const OutClip* const>();
        OutClip playing = clip;
        for (const OutClip* c : channels) playing.enabled = playing.enabled || c->enabled;
        if (picture && clip.sound_used && playing.picture_enabled != playing.enabled) {
          // One of picture and sound switched off, the other playing: a clip is switched
          // on or off as a whole, so the two are written apart, the sound hung below its
          // picture (and heard over its own edges, where it has them).
          std::string sound_times = fmt::format("offset=\"{0}\" name=\"{1}\" start=\"{0}\" duration=\"{2}\"", start,
                                                xml::esc(clip.name), duration);
          if (heard) {
            const std::string in = text_of(heard->start, heard->in);
            sound_times = fmt::format("offset=\"{}\" name=\"{}\" start=\"{}\" duration=\"{}\"", in,
                                      xml::esc(clip.name), in, text_of(heard->duration, heard->place));
          }
          std::string sounds = fmt::format("<audio ref=\"{}\" lane=\"-1\" {}{}{}/>", a.id, sound_times, routing,
                                           clip.enabled ? "" : " enabled=\"0\"");
          int below = -1;
          for (const OutClip* c : channels) {
            sounds += fmt::format("<audio ref=\"{}\" lane=\"{}\" {}{}{}/>", a.id, --below, sound_times, routing_of(*c),
                                  c->enabled ? "" : " enabled=\"0\"");
          }
          lines += fmt::format(
              "<clip lane=\"{1}\" offset=\"{2}\" name=\"{3}\" start=\"{4}\" duration=\"{5}\"{9} tcFormat=\"NDF\">"
              "<video ref=\"{0}\" offset=\"{4}\" name=\"{3}\" start=\"{4}\" duration=\"{5}\"{7}>"
              "{6}</video>{8}"
              "</clip>\n",
              a.id, number, offset, xml::esc(clip.name), start, duration, sounds,
              clip.picture_enabled ? "" : " enabled=\"0\"", marks, split);
          continue;
        }
        // The channels and role of the clip's sound, where the input named them; with
        // several, each says whether it plays.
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
        lines += fmt::format(
            "<asset-clip ref=\"{}\" lane=\"{}\" offset=\"{}\" name=\"{}\" start=\"{}\" duration=\"{}\" "
            "tcFormat=\"NDF\"{}{}{}",
            a.id, number, offset, xml::esc(clip.name), start, duration, parts_text(playing, a), split, role);
        lines += sources.empty() && marks.empty() ? "/>\n" : ">" + marks + sources + "</asset-clip>\n";
      }
    }
  };
  // A further use is one part of its file on a lane of its own: a picture an asset-clip
  // of the video alone, a sound channel an audio element with its channels and role.
  const auto write_further = [&](const OutTrack& track) {
    for (const auto& lane : track.lanes) {
      for (const OutClip& clip : lane) {
        const std::optional<int> number = lane_number(clip);
        if (!number || routed_parts.contains(&clip)) continue;  // routed channels, written on their clips
        const AssetEntry& a = w.asset_of(clip);
        const bool picture = shows_picture(clip);
        const ClipTimes t = w.times(clip, a);
        const std::string times =
            fmt::format("lane=\"{}\" offset=\"{}\" name=\"{}\" start=\"{}\" duration=\"{}\"", *number,
                        text_of(t.offset, t.place), xml::esc(clip.name), text_of(t.start, t.in),
                        text_of(t.duration, t.place));
        if (picture) {
          // A picture no clip plays may carry markers of its own.
          const std::string marks = markers_text(clip.markers, seconds(t.offset, t.place) - seconds(t.start, t.in),
                                                 t.in, markers_left_out);
          lines += fmt::format("<asset-clip ref=\"{}\" {} tcFormat=\"NDF\" srcEnable=\"video\"{}{}\n", a.id, times,
                               clip.picture_enabled ? "" : " enabled=\"0\"",
                               marks.empty() ? "/>" : ">" + marks + "</asset-clip>");
          continue;
        }
        lines += fmt::format("<audio ref=\"{}\" {}{}{}/>\n", a.id, times, routing_of(clip),
                             clip.enabled ? "" : " enabled=\"0\"");
      }
    }
  };
  for (const TrackRef ref : order) {
    if (ref.further) {
      write_further(*ref.track);
    } else {
      write_clips(*ref.track);
    }
  }

  // Whole frames up to the end, the last one that holds any of it included.
  const double frames_to_end = std::ceil(end * static_cast<double>(w.frame.ticks) / static_cast<double>(w.frame.step) - 1e-6);
  const std::string length = text_of(std::max<std::int64_t>(1, base::saturate_cast<std::int64_t>(frames_to_end)), w.frame);
  const double tc = timeline.start_timecode.value_or(0.0);
  const std::string tc_start = time_text(tc, grid_holding(tc, w.frame, {}), false);
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"1.10\">\n<resources>\n";
  text += fmt::format("<format id=\"r1\" frameDuration=\"{}\" width=\"1920\" height=\"1080\"/>\n",
                      fraction_text(w.frame.step, w.frame.ticks));
  text += asset_lines;
  text += "</resources>\n";
  text += fmt::format("<library><event name=\"Vandrelume\"><project name=\"{}\">\n", xml::esc(timeline.name));
  text += fmt::format(
      "<sequence format=\"r1\" duration=\"{}\" tcStart=\"{}\" tcFormat=\"{}\" audioLayout=\"stereo\" "
      "audioRate=\"48k\">\n",
      length, tc_start, timeline.drop_frame ? "DF" : "NDF");
  text += "<spine>\n";
  // The timeline starts at its timecode; the gap's own time counts from its start, so
  // the clips' offsets are their timeline positions.
  text += fmt::format("<gap name=\"Gap\" offset=\"{}\" start=\"0s\" duration=\"{}\">\n", tc_start, length);
  text += lines;
  if (const std::string marks = markers_text(timeline.markers, 0.0, w.frame, markers_left_out); !marks.empty()) {
    text += marks + "\n";
  }
  text += "</gap>\n</spine>\n</sequence>\n</project></event></library>\n</fcpxml>\n";

  Document out{std::move(text), {}};
  if (w.worst_error > kPlacementNoteThreshold) {
    out.notes.push_back(fmt::format("Clips with video were placed on whole frames (up to {} ms).",
                                    base::fixed(w.worst_error * 1000.0, 1)));
  }
  if (w.without_timecode > 0) {
    out.notes.push_back(fmt::format(
        "{} file(s) have no readable start timecode and were written as starting at 00:00:00:00; if the editor "
        "reads a different timecode from them, they will be offset.",
        w.without_timecode));
  }
  if (markers_left_out > 0) out.notes.push_back(detail::markers_left_out_note(markers_left_out));
  return out;
}

}  // namespace project::fcpxml
