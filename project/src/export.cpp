#include "project/export.hpp"

#include "base/file.hpp"
#include "base/guard.hpp"
#include "base/number.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "names.hpp"
#include "project/fcpxml.hpp"
#include "project/reaper.hpp"
#include "project/xmeml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace project {
namespace {

namespace fs = std::filesystem;

// Clips of one lane may overlap by this much, s: below anything a frame grid or the
// engine's placement can show, so rounding noise never opens a lane.
constexpr double kLaneOverlap = 0.0001;
constexpr double kDefaultFrameRate = 25.0;

// The last named component; a trailing separator does not hide the name.
std::string last_name(const fs::path& path) {
  const auto last = detail::last_name(path);
  return last ? last->name : std::string();
}

// Position of the dot that starts the extension: the last dot, unless it is the first
// character (".als" has no extension).
std::optional<std::size_t> extension_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

std::string stem_text(const fs::path& path) {
  const std::string name = last_name(path);
  const auto dot = extension_dot(name);
  return base::lossy_utf8(dot ? std::string_view(name).substr(0, *dot) : std::string_view(name));
}

// The new-document writers; none of them fails. A relative path of the timeline is
// one the input project wrote, kept only where the copy sits in the input's folder.
Document render(Target target, const Timeline& timeline, const fs::path& input) {
  switch (target) {
    case Target::Fcpxml: return fcpxml::write(timeline);
    case Target::Xmeml: return xmeml::write(timeline);
    case Target::Reaper:
    case Target::Same: break;
  }
  return reaper::write(timeline, detail::project_folder(input));
}

// `markers` moved `by` s with their clip.
std::vector<Marker> moved_markers(std::vector<Marker> markers, double by) {
  for (Marker& m : markers) m.start += by;
  return markers;
}

// Items of one track in lanes whose items overlap by at most kLaneOverlap, each lane in
// start order, the first holding the earliest; `edges` gives an item's start and length.
template <class Item, class Edges>
std::vector<std::vector<Item>> into_lanes(std::vector<Item> items, Edges edges) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const Item& a, const Item& b) { return base::TotalLess{}(edges(a).first, edges(b).first); });
  std::vector<std::vector<Item>> lanes;
  for (Item& item : items) {
    const double start = edges(item).first;
    auto fits = [&](const std::vector<Item>& lane) {
      const auto [last_start, last_length] = edges(lane.back());
      return last_start + last_length - kLaneOverlap <= start;  // false for NaN
    };
    const auto lane = std::find_if(lanes.begin(), lanes.end(), fits);
    if (lane == lanes.end()) {
      lanes.emplace_back().push_back(std::move(item));
    } else {
      lane->push_back(std::move(item));
    }
  }
  return lanes;
}

// The carried items of one track in lanes beside its clips' lanes: each in the first
// lane where it overlaps none of the clips (by more than kLaneOverlap) nor the items
// already there, so lane k of both may be one track of a copy. Lanes in start order;
// some may be empty.
std::vector<std::vector<OutCarried>> carried_lanes(std::vector<OutCarried> items, const OutTrack* clips) {
  std::stable_sort(items.begin(), items.end(), [](const OutCarried& a, const OutCarried& b) {
    return base::TotalLess{}(a.span.start, b.span.start);
  });
  // The clips of a lane overlap each other by at most kLaneOverlap, so in start order
  // their ends are in order too, within it.
  const auto free_of_clips = [&](std::size_t k, double start, double end) {
    if (clips == nullptr || k >= clips->lanes.size()) return true;
    const std::vector<OutClip>& lane = clips->lanes[k];
    // The first clip starting at or past the item's end, and the one before it.
    const auto after = std::lower_bound(lane.begin(), lane.end(), end - kLaneOverlap, [](const OutClip& c, double at) {
      return base::TotalLess{}(c.start, at);
    });
    if (after == lane.begin()) return true;
    const OutClip& before = *std::prev(after);
    return before.start + before.duration - kLaneOverlap <= start;  // false for NaN
  };
  std::vector<std::vector<OutCarried>> lanes;
  for (OutCarried& item : items) {
    const double start = item.span.start;
    const double end = start + item.span.duration;
    std::size_t k = 0;
    for (;; ++k) {
      if (k >= lanes.size()) lanes.emplace_back();
      const bool after_carried =
          lanes[k].empty() || lanes[k].back().span.start + lanes[k].back().span.duration - kLaneOverlap <= start;
      if (after_carried && free_of_clips(k, start, end)) break;
    }
    lanes[k].push_back(std::move(item));
  }
  return lanes;
}

}  // namespace

bool shows_picture(const OutClip& clip) { return clip.picture.value_or(clip.media.has_video); }

std::string Target::extension(const Project& project) const {
  switch (value_) {
    case Fcpxml: return "fcpxml";
    case Xmeml: return "xml";
    case Reaper: return "rpp";
    case Same: break;
  }
  const std::string name = last_name(project.path());
  const auto dot = extension_dot(name);
  if (!dot) return {};
  std::string ext = name.substr(*dot + 1);
  if (!base::is_valid_utf8(ext)) return {};
  if (base::ascii_lower(ext) == "fcpxmld") return "fcpxml";
  return ext;
}

namespace {

// A long project name would suggest a name the file system refuses (and a save dialog
// that will not save): the stem gives way, its "-sync" and the extension stay.
fs::path within_name_limit(const fs::path& suggested) {
  const std::string name = suggested.filename().native();
  if (name.size() <= base::kMaxNameBytes) return suggested;
  constexpr std::string_view kTail = "-sync";
  const auto dot = extension_dot(name);
  const std::string_view stem = std::string_view(name).substr(0, dot.value_or(name.size()));
  return suggested.parent_path() / base::fit_name(name, base::kMaxNameBytes, stem.ends_with(kTail) ? kTail.size() : 0);
}

}  // namespace

fs::path Target::suggested_output(const Project& project) const {
  if (value_ == Same) return within_name_limit(project.suggested_output());
  const fs::path synced = sync_name(project.path());
  const std::string name = synced.filename().native();
  const auto dot = extension_dot(name);
  const std::string base_name = dot ? name.substr(0, *dot) : name;
  return within_name_limit(synced.parent_path() / (base_name + "." + extension(project)));
}

Timeline Timeline::build(const Project& project, std::span<const ClipMove> moves, const MediaFn& media,
                         const fs::path& copy) {
  const std::vector<ClipSpan>& clips = project.clips();

  // A relative reference stays relative only where it names the same file from the
  // copy's folder (the suggested output, beside the input); from anywhere else it would
  // name nothing.
  const fs::path out_folder = copy.empty() ? fs::path() : detail::project_folder(copy);
  const auto written = [&](const fs::path& path, const std::optional<fs::path>& relative) {
    std::optional<fs::path> r = out_folder.empty() ? std::nullopt : relative;
    return r && equal_paths(out_folder / *r, path) ? std::move(*r) : path;
  };
  const auto written_path = [&](std::size_t clip) { return written(clips[clip].path, clips[clip].relative); };

  struct Placement {
    double start;
    double duration;
  };
  std::vector<Placement> placed;
  placed.reserve(clips.size());
  for (const ClipSpan& clip : clips) placed.push_back({clip.start, clip.duration});
  for (const ClipMove& move : moves) {
    if (move.clip >= clips.size()) continue;  // callers never pass one; nothing to place
    placed[move.clip] = {move.start, move.length.value_or(clips[move.clip].duration)};
  }

  std::vector<MediaInfo> facts;
  facts.reserve(clips.size());
  for (std::size_t i = 0; i < clips.size(); ++i) facts.push_back(media ? media(i) : MediaInfo{});

  // A use moves with its clip: the same shift, and the same trim of its end.
  const auto moved = [&](std::size_t i, const UseSpan& span) {
    const double trim = placed[i].duration - clips[i].duration;
    return UseSpan{span.start + (placed[i].start - clips[i].start), span.source_start,
                   trim == 0.0 ? span.duration : std::max(0.0, span.duration + trim)};
  };
  const auto moved_opt = [&](std::size_t i, const std::optional<UseSpan>& span) {
    return span ? std::optional<UseSpan>(moved(i, *span)) : std::nullopt;
  };

  const auto pack = [](std::string name, std::vector<OutClip> on_track, std::size_t index) {
    return OutTrack{std::move(name),
                    into_lanes(std::move(on_track), [](const OutClip& c) { return std::pair(c.start, c.duration); }),
                    index};
  };

  Sequence sequence = project.sequence();
  // A picture no clip plays moves as the first clip of its file does (its document
  // described the file without sound, but another description of the same file may
  // have it): with a placed file it stays over the same moment of it; without one it
  // stays where it was.
  std::unordered_map<std::string, std::size_t> first_clip;  // by path key
  if (!sequence.pictures.empty()) {
    for (std::size_t i = 0; i < clips.size(); ++i) first_clip.try_emplace(detail::path_key(clips[i].path), i);
  }
  const auto clip_of_file = [&](const PictureUse& p) -> std::optional<std::size_t> {
    const auto found = first_clip.find(detail::path_key(p.path));
    return found != first_clip.end() ? std::optional<std::size_t>(found->second) : std::nullopt;
  };

  Timeline timeline;
  const std::vector<Track>& tracks = project.tracks();
  // The carried items by track, each with whether another item of its use stands for
  // it: of the items of one use, the first that shows its picture and the first that
  // plays its sound stand for the rest, and a stand-in of no content (a gap) for all.
  std::vector<std::vector<std::pair<std::shared_ptr<const Carried>, bool>>> carried_on(tracks.size());
  {
    std::unordered_set<std::size_t> shown;  // uses one of whose items shows a picture
    for (const Carried& c : sequence.carried) {
      if (c.picture && c.group) shown.insert(*c.group);
    }
    std::unordered_set<std::size_t> picture_seen;
    std::unordered_set<std::size_t> sound_seen;
    for (Carried& c : sequence.carried) {
      bool stood_for = false;
      if (c.group) {
        const std::size_t g = *c.group;
        stood_for = c.picture ? picture_seen.contains(g) : sound_seen.contains(g) || (!c.content && shown.contains(g));
        if (c.picture) picture_seen.insert(g);
        if (c.sound) sound_seen.insert(g);
      }
      if (c.track < tracks.size()) {
        carried_on[c.track].emplace_back(std::make_shared<const Carried>(std::move(c)), stood_for);
      }
    }
  }
  std::vector<int> levels = project.picture_levels();
  if (levels.size() != tracks.size()) levels = project.Project::picture_levels();
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    std::vector<OutClip> on_track;
    std::vector<OutClip> further;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const ClipSpan& c = clips[i];
      if (c.track == t) {
        OutClip out{facts[i],   c.name,          written_path(i), placed[i].start, c.source_start, placed[i].duration,
                    c.picture,  c.enabled,       c.picture_enabled, c.source_frame_rate};
        out.channel = c.channel;
        out.role = c.role;
        out.picture_span = moved_opt(i, c.picture_span);
        out.link = i;
        out.sound_used = c.sound_used;
        const std::size_t shown_on = c.picture_track.value_or(t);
        out.level = levels[shown_on < tracks.size() ? shown_on : t];
        out.markers = moved_markers(c.markers, placed[i].start - c.start);
        out.repeated_markers = moved_markers(c.picture_markers, placed[i].start - c.start);
        on_track.push_back(std::move(out));
      }
      for (const FurtherUse& use : c.further) {
        if (use.track != t) continue;
        const UseSpan span = moved(i, use.span);
        OutClip out{facts[i], c.name, written_path(i), span.start, span.source_start, span.duration, use.picture,
                    use.picture ? false : use.enabled, use.picture ? use.enabled : true, c.source_frame_rate};
        out.channel = use.channel;
        out.role = use.role;
        out.link = i;
        out.further = true;
        out.sound_used = !use.picture;
        out.level = levels[t];
        out.repeated_markers = moved_markers(use.markers, placed[i].start - c.start);
        further.push_back(std::move(out));
      }
    }
    for (const PictureUse& p : sequence.pictures) {
      if (p.track != t) continue;
      const std::optional<std::size_t> with = clip_of_file(p);
      const double shift = with ? placed[*with].start - clips[*with].start : 0.0;
      OutClip out{p.media, p.name, written(p.path, p.relative), p.span.start + shift, p.span.source_start,
                  p.span.duration, true, false, p.enabled, p.source_frame_rate};
      out.further = true;
      out.sound_used = false;
      // A file some clip plays has sound all the same.
      out.file_sound = with.has_value();
      out.level = levels[t];
      out.markers = moved_markers(p.markers, shift);
      further.push_back(std::move(out));
    }
    if (!on_track.empty()) timeline.tracks.push_back(pack(tracks[t].name, std::move(on_track), t));
    if (!further.empty()) timeline.further.push_back(pack(tracks[t].name, std::move(further), t));
    std::vector<OutCarried> carried;
    for (const auto& [item, stood_for] : carried_on[t]) {
      carried.push_back({item, item->span, item->markers, levels[t], stood_for});
    }
    if (!carried.empty()) {
      const OutTrack* clips_here =
          !timeline.tracks.empty() && timeline.tracks.back().project_track == t ? &timeline.tracks.back() : nullptr;
      timeline.carried.push_back({tracks[t].name, carried_lanes(std::move(carried), clips_here), t});
    }
  }

  if (const std::optional<double> rate = project.frame_rate()) {
    timeline.frame_rate = *rate > 0.0 ? *rate : kDefaultFrameRate;
  } else {
    const auto video = std::find_if(facts.begin(), facts.end(), [](const MediaInfo& m) { return m.has_video; });
    timeline.frame_rate = kDefaultFrameRate;
    if (video != facts.end() && video->frame_rate && *video->frame_rate > 0.0) timeline.frame_rate = *video->frame_rate;
  }

  timeline.name = fmt::format("{} (synced)", sequence.name.empty() ? stem_text(project.path()) : sequence.name);
  timeline.start_timecode = sequence.start_timecode;
  timeline.drop_frame = sequence.drop_frame;
  timeline.markers = std::move(sequence.markers);
  timeline.left_out = std::move(sequence.left_out);
  timeline.definitions = std::move(sequence.definitions);
  timeline.effects = sequence.effects;
  timeline.transitions = sequence.transitions;
  return timeline;
}

Timeline Timeline::of_content(const Content& content, double frame_rate) {
  Timeline out;
  out.name = content.name;
  out.frame_rate = frame_rate > 0.0 ? frame_rate : kDefaultFrameRate;
  std::vector<std::vector<OutClip>> on_track(content.tracks.size());
  std::vector<std::vector<OutCarried>> drawn(content.tracks.size());  // its titles and generators
  for (const InnerUse& u : content.uses) {
    if (u.track >= on_track.size()) continue;
    if (u.path.empty()) {
      Carried title;
      title.kind = CarriedKind::Title;
      title.name = u.name;
      title.track = u.track;
      title.span = u.span;
      title.enabled = u.enabled;
      drawn[u.track].push_back({std::make_shared<const Carried>(std::move(title)), u.span, {}, 0});
      continue;
    }
    OutClip c{u.media, u.name, u.path, u.span.start, u.span.source_start, u.span.duration, u.picture,
              !u.picture && u.enabled, !u.picture || u.enabled, u.source_frame_rate};
    c.channel = u.channel;
    c.sound_used = !u.picture;
    // A picture of a file with sound says nothing of that sound here.
    c.file_sound = !u.picture;
    on_track[u.track].push_back(std::move(c));
  }
  for (std::size_t t = 0; t < on_track.size(); ++t) {
    if (!on_track[t].empty()) {
      out.tracks.push_back(
          {content.tracks[t].name,
           into_lanes(std::move(on_track[t]), [](const OutClip& c) { return std::pair(c.start, c.duration); }), t});
    }
    if (!drawn[t].empty()) {
      out.carried.push_back(
          {content.tracks[t].name,
           into_lanes(std::move(drawn[t]), [](const OutCarried& c) { return std::pair(c.span.start, c.span.duration); }),
           t});
    }
  }
  return out;
}

std::vector<TrackRef> tracks_in_order(const Timeline& timeline) {
  std::vector<TrackRef> out;
  auto f = timeline.further.begin();
  for (const OutTrack& track : timeline.tracks) {
    for (; f != timeline.further.end() && f->project_track < track.project_track; ++f) out.push_back({&*f, true});
    out.push_back({&track, false});
  }
  for (; f != timeline.further.end(); ++f) out.push_back({&*f, true});
  return out;
}

namespace export_ {

namespace {

WriteResult write_new(Target target, const Project& project, std::span<const ClipMove> moves, const MediaFn& media,
                      const fs::path& out) {
  if (auto refused = refuse_overwrite(out, project.path()); !refused) return std::unexpected(refused.error());

  // Only a copy in the input's own format keeps its relative references: the input's
  // editor wrote them and looks for them there, another editor may not.
  const bool own_format = target.extension(project) == Target(Target::Same).extension(project);
  const Timeline timeline = Timeline::build(project, moves, media, own_format ? out : fs::path());
  Document document = render(target, timeline, project.path());
  std::vector<std::string> left_out = project.not_exported();
  document.notes.insert(document.notes.end(), std::make_move_iterator(left_out.begin()),
                        std::make_move_iterator(left_out.end()));
  if (auto written = base::write_file_atomic(out, document.text); !written) {
    return detail::path_error(out, written.error());
  }
  document.notes.insert(document.notes.end(), timeline.left_out.begin(), timeline.left_out.end());
  if (auto effects = detail::effects_note(timeline.effects, timeline.transitions)) {
    document.notes.push_back(std::move(*effects));
  }
  return std::move(document.notes);
}

}  // namespace

WriteResult export_(Target target, const Project& project, std::span<const ClipMove> moves, const MediaFn& media,
                    const fs::path& out) {
  if (target == Target::Same) return project.write(out, moves);
  return base::guarded([&] { return write_new(target, project, moves, media, out); },
                       [&](std::string_view why) -> WriteResult {
                         return detail::path_error(out, why);
                       });
}

}  // namespace export_
}  // namespace project
