// The synced copy of an OpenTimelineIO timeline, made by editing a copy of the document
// the reader kept: each track's children are rebuilt from the reader's items, clips
// reach their new positions through new gaps, and everything the edit does not touch
// (keys, their order, number kinds) stays as it was read.
//
//   before:  [Gap 2 s][clip A 4 s][Transition][clip B 3 s]
//   after :  [Gap 250.0 frames][clip A][clip B]        (A moved to 10 s at 25 fps)
//   lane 2:  "{track} (2)" right after its track, for a clip that would overlap

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/guard.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "json_write.hpp"
#include "names.hpp"
#include "otio_internal.hpp"

namespace project::otio {
namespace {

namespace fs = std::filesystem;

// Timelines nest a handful of levels; the indented text of a chain of n levels takes
// about n * n bytes, so far deeper documents are refused instead of filling memory.
constexpr std::size_t kMaxDepth = 1000;

Json rational_time(double rate, double value) {
  Json time = Json::object();
  time["OTIO_SCHEMA"] = "RationalTime.1";
  time["rate"] = rate;
  time["value"] = value;
  return time;
}

// The gap OpenTimelineIO itself writes; `frames` may have a fraction.
Json gap_object(double rate, double frames) {
  Json range = Json::object();
  range["OTIO_SCHEMA"] = "TimeRange.1";
  range["duration"] = rational_time(rate, frames);
  range["start_time"] = rational_time(rate, 0.0);
  Json gap = Json::object();
  gap["OTIO_SCHEMA"] = "Gap.1";
  gap["metadata"] = Json::object();
  gap["name"] = "";
  gap["source_range"] = std::move(range);
  gap["effects"] = Json::array();
  gap["markers"] = Json::array();
  gap["enabled"] = true;
  return gap;
}

struct Placed {
  double start;     // s
  double duration;  // s
  const Item* item;
};

struct Lane {
  Json children = Json::array();
  double end = 0.0;  // in frames of the timeline rate, not rounded
};

// Sets `key` where it stands, or appends it, on an object or null (which becomes an
// object); any other value cannot hold members and is left as it is.
void set_member(Json& value, const char* key, Json member) {
  if (value.is_object() || value.is_null()) value[key] = std::move(member);
}

// The output names the opened timeline: the same canonical path (two failed
// resolutions count as the same once the output exists), or the same file reached
// through another name (a hard link), by device and inode.
bool is_input(const fs::path& out, const fs::path& input) {
  std::error_code out_error;
  std::error_code input_error;
  const fs::path out_canonical = fs::canonical(out, out_error);
  const fs::path input_canonical = fs::canonical(input, input_error);
  struct stat out_stat {};
  if (::stat(out.c_str(), &out_stat) != 0) return false;  // nothing there to overwrite
  if (out_error && input_error) return true;
  if (!out_error && !input_error && equal_paths(out_canonical, input_canonical)) return true;
  struct stat input_stat {};
  return ::stat(input.c_str(), &input_stat) == 0 && out_stat.st_dev == input_stat.st_dev &&
         out_stat.st_ino == input_stat.st_ino;
}

// Every external reference in `value` (a clip, or a nested composition's clips) that
// names its media relative to `folder` names it by its absolute file URL.
void absolute_references(Json& value, const fs::path& folder, std::size_t depth = 0) {
  if (depth > kMaxDepth) return;
  if (value.is_object()) {
    const std::string* schema = text(member(&value, "OTIO_SCHEMA"));
    const auto url = value.find("target_url");
    if (schema != nullptr && schema->starts_with("ExternalReference.") && url != value.end() && url->is_string()) {
      const MediaUrl media = media_url(url->get_ref<const std::string&>(), folder);
      if (media.relative && !media.name.overlong) *url = path_to_url(media.name.path);
    }
  }
  if (value.is_object() || value.is_array()) {
    for (Json& inner : value) absolute_references(inner, folder, depth + 1);
  }
}

}  // namespace

Synced Otio::synced(std::span<const ClipMove> moves, const fs::path& copy) const {
  Synced result{detail::copy_json(document().json), {}};
  Json& doc = result.document;
  const std::vector<ClipSpan>& spans = clips();
  const double rate = fps();

  struct Row {
    double start;
    double duration;
    double shift;
  };
  std::vector<Row> rows;
  rows.reserve(spans.size());
  for (const ClipSpan& clip : spans) rows.push_back({clip.start, clip.duration, 0.0});
  for (const ClipMove& move : moves) {
    if (move.clip >= spans.size()) continue;  // callers never pass one; nothing to move
    const ClipSpan& clip = spans[move.clip];
    rows[move.clip] = {move.start, move.length.value_or(clip.duration), move.start - clip.start};
  }

  // The track array is replaced as a whole at the end, so its children can be taken
  // out of the copy instead of copied again.
  Json* track_array = nullptr;
  if (doc.is_object()) {
    const auto tracks_it = doc.find("tracks");
    if (tracks_it != doc.end() && tracks_it->is_object()) {
      const auto children_it = tracks_it->find("children");
      if (children_it != tracks_it->end() && children_it->is_array()) track_array = &*children_it;
    }
  }
  Json input_tracks = track_array ? std::move(*track_array) : Json::array();

  std::vector<std::vector<Placed>> placed(input_tracks.size());
  for (const Item& item : items()) {
    if (item.track >= placed.size()) continue;
    Placed entry{item.start, item.duration, &item};
    const bool known_clip = item.clip < rows.size();
    if (item.kind == ItemKind::Clip && known_clip) {
      entry.start = rows[item.clip].start;
      entry.duration = rows[item.clip].duration;
    } else if (item.kind == ItemKind::Twin && known_clip) {
      // A twin is the same recording on another track: it moves with its clip and is
      // cut with it.
      const Row& row = rows[item.clip];
      entry.start = item.start + row.shift;
      entry.duration = std::isnan(row.duration) ? item.duration : std::min(item.duration, row.duration);
    }
    placed[item.track].push_back(entry);
  }

  // Relative references start from the folder the timeline is in; from another one
  // they would name other files, or none.
  const bool elsewhere = !copy.empty() && !equal_paths(detail::project_folder(copy), folder());

  // Durations within a hundredth of a frame are rounding noise: their source range
  // stays exactly as the input wrote it.
  const double duration_tolerance = (1.0 / rate) / 100.0;
  double largest_error = 0.0;
  std::size_t overlapping = 0;
  Json output_tracks = Json::array();

  for (std::size_t t = 0; t < input_tracks.size(); ++t) {
    Json& track = input_tracks[t];
    Json children = Json::array();
    if (track.is_object()) {
      if (const auto it = track.find("children"); it != track.end()) children = std::move(*it);
    }

    std::vector<Placed>& entries = placed[t];
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Placed& a, const Placed& b) { return base::TotalLess{}(a.start, b.start); });

    std::vector<Lane> lanes(1);
    for (const Placed& entry : entries) {
      double frame = base::round_half_away(entry.start * rate);
      if (!(frame >= 0.0)) frame = 0.0;  // also for a start that is not a number
      const double error = std::abs(frame / rate - entry.start);
      if (error > largest_error) largest_error = error;

      // Half a frame of overlap is rounding, not an overlap: such a clip follows the
      // previous one directly.
      auto lane = std::find_if(lanes.begin(), lanes.end(), [&](const Lane& l) { return frame >= l.end - 0.5; });
      if (lane == lanes.end()) {
        lanes.emplace_back();
        lane = lanes.end() - 1;
      }
      if (lane != lanes.begin()) ++overlapping;

      const double gap = std::max(0.0, frame - lane->end);
      if (gap > 0.0) lane->children.push_back(gap_object(rate, gap));

      Json child;
      if (children.is_array() && entry.item->child < children.size()) child = std::move(children[entry.item->child]);
      if (std::abs(entry.duration - entry.item->duration) > duration_tolerance && child.is_object()) {
        const auto range_it = child.find("source_range");
        if (range_it != child.end() && range_it->is_object()) {
          // Keep the clip's own rate so the value stays in the clip's frames.
          const Json* old_duration = member(&*range_it, "duration");
          const std::optional<double> old_rate = number(member(old_duration, "rate"));
          const std::optional<double> old_value = number(member(old_duration, "value"));
          const double r = old_rate && *old_rate > 0.0 && old_value ? *old_rate : rate;
          (*range_it)["duration"] = rational_time(r, r * entry.duration);
        } else if (range_it == child.end() || range_it->is_null()) {
          // The reader placed a clip without a source range by its reference's
          // available range; left so, it would still play all of it and push every
          // later child of its lane. It gets a range of its own: the same in-point,
          // the new duration in the available range's rate.
          const Json* available = member(media_reference(child), "available_range");
          if (range(available)) {
            const double r = *number(member(member(available, "duration"), "rate"));
            Json own = Json::object();
            own["OTIO_SCHEMA"] = "TimeRange.1";
            own["duration"] = rational_time(r, r * entry.duration);
            own["start_time"] = detail::copy_json(*member(available, "start_time"));
            child["source_range"] = std::move(own);
          }
        }
      }
      if (elsewhere) absolute_references(child, folder());
      lane->children.push_back(std::move(child));
      lane->end = lane->end + gap + entry.duration * rate;
    }

    // Lane 0 stays the track; every further lane becomes a copy of the track (kind,
    // metadata, effects and all) placed right after it.
    Json first = detail::copy_json(track);
    set_member(first, "children", std::move(lanes[0].children));
    output_tracks.push_back(std::move(first));
    // The reader names every element of the track array; the guard only keeps a
    // document that does not come from it from reading past the list.
    const std::string track_name = t < tracks().size() ? tracks()[t].name : std::string();
    for (std::size_t l = 1; l < lanes.size(); ++l) {
      Json extra = detail::copy_json(track);
      if (extra.is_object()) extra["name"] = fmt::format("{} ({})", track_name, l + 1);
      set_member(extra, "children", std::move(lanes[l].children));
      output_tracks.push_back(std::move(extra));
    }
  }

  if (track_array) *track_array = std::move(output_tracks);
  if (doc.is_object()) {
    if (const auto name = doc.find("name"); name != doc.end() && name->is_string()) {
      *name = fmt::format("{} (synced)", name->get_ref<const std::string&>());
    }
  }

  if (largest_error > 1e-6) {
    result.notes.push_back(fmt::format("Positions rounded to whole frames at {} fps (up to {} ms).",
                                       base::shortest(rate), base::fixed(largest_error * 1000.0, 1)));
  }
  if (overlapping > 0) {
    result.notes.push_back(fmt::format("{} overlapping clip(s) moved to extra tracks.", overlapping));
  }
  return result;
}

WriteResult Otio::write(const fs::path& out, std::span<const ClipMove> moves) const {
  return base::guarded([&] { return write_synced(out, moves); }, [&](std::string_view why) -> WriteResult {
    return detail::path_error(out, why);
  });
}

WriteResult Otio::write_synced(const fs::path& out, std::span<const ClipMove> moves) const {
  if (is_input(out, path())) return std::unexpected(std::string("refusing to overwrite the input timeline"));
  Synced edited = synced(moves, out);
  if (detail::json_depth(edited.document) > kMaxDepth) {
    return std::unexpected(
        fmt::format("{}: the timeline is nested more than {} levels deep", base::path_text(out), kMaxDepth));
  }
  const std::string text = detail::write_json(edited.document);
  if (auto written = base::write_file_atomic(out, text); !written) {
    return detail::path_error(out, written.error());
  }
  return std::move(edited.notes);
}

}  // namespace project::otio
