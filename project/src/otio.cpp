#include "project/otio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <string_view>
#include <utility>

#include "base/file.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "names.hpp"
#include "otio_internal.hpp"

namespace project::otio {

struct Otio::Parts {
  std::filesystem::path path;
  std::filesystem::path folder;  // absolute: where relative media references start
  std::vector<Track> tracks;
  std::vector<Item> items;
  std::vector<ClipSpan> clips;
  std::vector<MediaInfo> media;
  std::vector<std::string> issues;
  std::vector<std::string> not_exported;
  Sequence sequence;  // the start timecode and the markers
  Document document;
  double fps = 25.0;
};

namespace {

bool has_prefix(const std::string* s, std::string_view prefix) { return s != nullptr && s->starts_with(prefix); }

std::string schema_of(const Json& value) {
  const std::string* s = text(member(&value, "OTIO_SCHEMA"));
  return s ? *s : std::string();
}

// What the first pass keeps of a clip with a usable external reference.
struct ClipData {
  std::filesystem::path path;
  std::string name;
  double source_start = 0.0;
  MediaInfo info;
  // False for a URL of another scheme than file (http:, concat:, ...): never a local
  // file, whatever the file system holds under a path of that spelling.
  bool local = true;
  // Set for a URL too long to be a path (the path is then left empty): what the
  // missing-file issue shows instead.
  std::optional<std::string> overlong;
  std::optional<std::filesystem::path> relative;
  // The editor left it switched on: neither the clip nor its track says "enabled": false.
  bool on = true;
};

// One child of a track that takes part in placement: a clip or any other child with a
// usable source range, except gaps.
struct Record {
  std::size_t child = 0;
  double start = 0.0;
  double duration = 0.0;
  std::optional<ClipData> clip;
  std::vector<Marker> markers;  // set on the child, in timeline seconds
};

// The markers of an item whose own time t lies at timeline time t + shift: a stack's
// and a track's count from the timeline's start, a clip's in its media's time, as its
// source range does.
std::vector<Marker> markers_of(const Json& item, double shift) {
  std::vector<Marker> out;
  const Json* markers = member(&item, "markers");
  if (markers == nullptr || !markers->is_array()) return out;
  for (const Json& m : *markers) {
    if (!schema_of(m).starts_with("Marker.")) continue;
    const std::optional<Range> r = range(member(&m, "marked_range"));
    if (!r) continue;
    const std::string* name = text(member(&m, "name"));
    const std::string* comment = text(member(&m, "comment"));
    out.push_back({name != nullptr ? *name : std::string(), comment != nullptr ? *comment : std::string(),
                   r->start + shift, r->duration});
  }
  return out;
}


// OpenTimelineIO's "enabled" defaults to true; only an explicit false switches off.
bool switched_on(const Json& value) {
  const Json* enabled = member(&value, "enabled");
  return enabled == nullptr || !enabled->is_boolean() || enabled->get<bool>();
}

bool is_composition(const std::string& schema) { return schema.starts_with("Stack.") || schema.starts_with("Track."); }

// Real timelines nest a few dozen levels; deeper documents are refused at opening (the
// synced writer refuses beyond the same limit), and the walks below stop there for one
// handed over already parsed.
constexpr std::size_t kMaxJsonDepth = 1000;

// The time a child takes on its track: its source range, else what it holds. A clip
// without a range plays its reference's available range; a stack lasts as long as its
// longest child and a track as its children one after another (a transition takes no
// time of its own). Absent when nothing gives a time.
std::optional<double> time_taken(const Json& child, std::size_t depth = 0) {
  if (const std::optional<Range> r = range(member(&child, "source_range"))) return r->duration;
  const std::string* schema = text(member(&child, "OTIO_SCHEMA"));
  if (schema == nullptr) return std::nullopt;
  if (schema->starts_with("Clip.")) {
    const std::optional<Range> available = range(member(media_reference(child), "available_range"));
    return available ? std::optional<double>(available->duration) : std::nullopt;
  }
  const Json* children = member(&child, "children");
  if (!is_composition(*schema) || children == nullptr || !children->is_array() || depth >= kMaxJsonDepth) {
    return std::nullopt;
  }
  const bool stack = schema->starts_with("Stack.");
  std::optional<double> total;
  for (const Json& c : *children) {
    const std::string* kind = text(member(&c, "OTIO_SCHEMA"));
    if (kind != nullptr && kind->starts_with("Transition.")) continue;
    const std::optional<double> t = time_taken(c, depth + 1);
    if (!t) continue;
    total = stack ? std::max(total.value_or(0.0), *t) : total.value_or(0.0) + *t;
  }
  return total;
}

// Clips anywhere inside a nested composition; the reader does not descend into one.
std::size_t clips_inside(const Json& composition, std::size_t depth = 0) {
  const Json* children = member(&composition, "children");
  if (children == nullptr || !children->is_array() || depth >= kMaxJsonDepth) return 0;
  std::size_t n = 0;
  for (const Json& c : *children) {
    const std::string* schema = text(member(&c, "OTIO_SCHEMA"));
    if (schema != nullptr && schema->starts_with("Clip.")) ++n;
    n += clips_inside(c, depth + 1);
  }
  return n;
}

// An empty target_url names no media at all, not a file at the empty path.
bool usable_reference(const Json* ref) {
  const std::string* url = text(member(ref, "target_url"));
  return ref != nullptr && has_prefix(text(member(ref, "OTIO_SCHEMA")), "ExternalReference.") && url != nullptr &&
         !url->empty();
}

ClipData clip_data(const Json& child, const Json& ref, const Range& source, const std::filesystem::path& folder) {
  ClipData d;
  // A target_url without a scheme is a path relative to the timeline's folder.
  MediaUrl media = media_url(*text(member(&ref, "target_url")), folder);
  d.path = std::move(media.name.path);
  d.overlong = std::move(media.name.overlong);
  d.local = media.local;
  d.relative = std::move(media.relative);
  const std::optional<Range> available = range(member(&ref, "available_range"));
  d.source_start = source.start - (available ? available->start : 0.0);
  if (const std::string* name = text(member(&child, "name")); name != nullptr) d.name = *name;
  if (available) {
    d.info.duration = available->duration;
    d.info.frame_rate = available->rate;
  }
  d.info.start_timecode = available ? available->start : 0.0;
  return d;
}

// nlohmann prefixes its messages with an identifier ("[json.exception.parse_error.101] ").
std::string json_error_text(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    if (const std::size_t end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace

const Json* media_reference(const Json& child) {
  const Json* refs = member(&child, "media_references");
  if (refs != nullptr && refs->is_object()) {
    const std::string* key = text(member(&child, "active_media_reference_key"));
    if (const Json* ref = member(refs, key != nullptr ? key->c_str() : "DEFAULT_MEDIA"); ref != nullptr) return ref;
    if (!refs->empty()) return &refs->cbegin().value();
    return nullptr;
  }
  return member(&child, "media_reference");
}

const Json* member(const Json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto it = value->find(std::string(key));
  return it == value->end() ? nullptr : &*it;
}

std::optional<double> number(const Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

const std::string* text(const Json* value) {
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

std::optional<Range> range(const Json* value) {
  const Json* start = member(value, "start_time");
  if (start == nullptr) return std::nullopt;
  const auto start_rate = number(member(start, "rate"));
  const auto start_value = number(member(start, "value"));
  if (!start_rate || !start_value || !(*start_rate > 0.0)) return std::nullopt;
  const Json* duration = member(value, "duration");
  if (duration == nullptr) return std::nullopt;
  const auto duration_rate = number(member(duration, "rate"));
  const auto duration_value = number(member(duration, "value"));
  if (!duration_rate || !duration_value || !(*duration_rate > 0.0)) return std::nullopt;
  return Range{*start_value / *start_rate, *duration_value / *duration_rate, *start_rate};
}

// Deepest nesting of arrays and objects in a JSON text, counted outside strings. The
// JSON library copies ordered objects recursively while it parses, so a hostile
// document nested many thousands of levels deep would exhaust the stack before any
// check on the parsed value could run.
static std::size_t json_text_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Otio::Otio(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Otio::~Otio() = default;

std::expected<std::unique_ptr<Otio>, std::string> Otio::open(const std::filesystem::path& path) {
  try {
    auto contents = base::read_file(path);
    if (!contents) return detail::path_error(path, contents.error());
    if (!base::is_valid_utf8(*contents)) return detail::path_error(path, "the file is not valid UTF-8 text");
    if (json_text_depth(*contents) > kMaxJsonDepth) {
      return detail::path_error(path, fmt::format("the document is nested more than {} levels deep", kMaxJsonDepth));
    }
    Document doc;
    try {
      doc.json = Json::parse(*contents);
    } catch (const Json::exception& e) {
      return detail::path_error(path, json_error_text(e.what()));
    }
    contents->clear();
    return from_value(path, std::move(doc));
  } catch (const std::bad_alloc&) {
    return detail::path_error(path, "out of memory");
  } catch (const std::exception& e) {
    return detail::path_error(path, e.what());
  }
}

std::expected<std::unique_ptr<Otio>, std::string> Otio::from_value(std::filesystem::path path, Document document) {
  try {
    const Json& root = document.json;
    const std::string* root_schema = text(member(&root, "OTIO_SCHEMA"));
    if (!has_prefix(root_schema, "Timeline.")) {
      const Json shown = root_schema != nullptr ? Json(*root_schema) : Json("");
      return detail::path_error(path, fmt::format("not an OTIO timeline (found {})",
                                    shown.dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    const Json* track_list = member(member(&root, "tracks"), "children");
    if (track_list == nullptr || !track_list->is_array()) return detail::path_error(path, "timeline has no tracks");

    auto parts = std::make_unique<Parts>();
    const std::filesystem::path folder = detail::project_folder(path);
    std::optional<double> fps;
    {
      const Json* global = member(&root, "global_start_time");
      const auto rate = number(member(global, "rate"));
      const auto value = number(member(global, "value"));
      if (rate && *rate > 0.0 && value) {
        fps = *rate;
        // The timecode the timeline's first frame shows (86400 frames at 24: 01:00:00:00).
        if (*value > 0.0) parts->sequence.start_timecode = *value / *rate;
      }
    }
    // The stack's and the tracks' own markers count from the timeline's start.
    parts->sequence.markers = markers_of(*member(&root, "tracks"), 0.0);

    const std::size_t n = track_list->size();
    std::vector<std::vector<Record>> records(n);
    std::size_t transitions = 0;
    std::size_t without_reference = 0;
    std::size_t without_range = 0;
    std::size_t nested_clips = 0;

    for (std::size_t t = 0; t < n; ++t) {
      const Json& track = track_list->at(t);
      const std::string* kind = text(member(&track, "kind"));
      const bool video = kind != nullptr && *kind == "Video";
      const std::string* name = text(member(&track, "name"));
      parts->tracks.push_back(
          {name != nullptr && !name->empty() ? *name : fmt::format("{} {}", video ? "Video" : "Audio", t + 1), video});

      const bool track_on = switched_on(track);
      std::vector<Marker> on_track = markers_of(track, 0.0);
      parts->sequence.markers.insert(parts->sequence.markers.end(), on_track.begin(), on_track.end());
      const Json* children = member(&track, "children");
      if (children == nullptr || !children->is_array()) continue;
      double pos = 0.0;
      for (std::size_t c = 0; c < children->size(); ++c) {
        const Json& child = children->at(c);
        const std::string schema = schema_of(child);
        if (schema.starts_with("Transition.")) {
          ++transitions;
          continue;
        }
        const bool is_clip = schema.starts_with("Clip.");
        const Json* ref = is_clip ? media_reference(child) : nullptr;
        const bool usable = is_clip && usable_reference(ref);
        const Json* source_range = member(&child, "source_range");
        std::optional<Range> r;
        bool own_range = true;
        if (usable && (source_range == nullptr || source_range->is_null())) {
          // A null source range means the clip plays its whole available media.
          r = range(member(ref, "available_range"));
        } else {
          r = range(source_range);
        }
        if (is_composition(schema)) {
          nested_clips += clips_inside(child);
          if (!r) {
            // A nested stack or track without a range of its own lasts as long as
            // its content; counted as no time, it would pull every later child early.
            if (const std::optional<double> content = time_taken(child)) {
              r = Range{0.0, *content, 0.0};
              own_range = false;
            }
          }
        }
        if (is_clip && !usable) ++without_reference;
        if (!r) {
          if (usable) ++without_range;
          continue;
        }
        if (!fps && own_range) fps = r->rate;
        if (schema.starts_with("Gap.")) {
          std::vector<Marker> on_gap = markers_of(child, pos - r->start);
          parts->sequence.markers.insert(parts->sequence.markers.end(), on_gap.begin(), on_gap.end());
          pos += r->duration;
          continue;
        }
        Record rec{c, pos, r->duration, std::nullopt, markers_of(child, pos - r->start)};
        if (usable) {
          rec.clip = clip_data(child, *ref, *r, folder);
          rec.clip->on = track_on && switched_on(child);
        }
        records[t].push_back(std::move(rec));
        pos += r->duration;
      }
    }

    parts->fps = fps.value_or(25.0);
    const double tolerance = 0.5 / parts->fps;

    // Audio tracks first, so that clip indices and twin folding prefer the audio clip
    // of a linked audio/video pair; each group keeps document order.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<bool> audio(n);
    for (std::size_t t = 0; t < n; ++t) {
      const std::string* kind = text(member(&track_list->at(t), "kind"));
      audio[t] = kind != nullptr && *kind == "Audio";
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return audio[a] && !audio[b]; });

    // Per clip, where its picture is: the track and edges of the item showing it.
    std::vector<FurtherUse> pictures;
    std::vector<Marker>& timeline_markers = parts->sequence.markers;
    for (const std::size_t t : order) {
      const Track& track = parts->tracks[t];
      for (Record& rec : records[t]) {
        if (!rec.clip) {
          // What a copy holds of it is its place: its markers stay there.
          timeline_markers.insert(timeline_markers.end(), rec.markers.begin(), rec.markers.end());
          parts->items.push_back({ItemKind::Other, 0, t, rec.child, rec.start, rec.duration});
          continue;
        }
        ClipData& d = *rec.clip;
        const UseSpan use{rec.start, d.source_start, rec.duration};
        if (const auto twin = twin_of(parts->clips, d.path, rec.start, d.source_start, tolerance)) {
          // A video track's item adds its picture to the clip, an audio track's its
          // sound; a part the clip already has from another track is another use of it
          // there, playing or not as that item does. The clip is a use that plays where
          // one does, as a writer of one item per file plays only the clip.
          ClipSpan& kept = parts->clips[*twin];
          FurtherUse& picture = pictures[*twin];
          if (track.video) {
            const bool shown = parts->media[*twin].has_video;
            if (!shown || kept.track == t) {
              kept.picture_enabled = shown ? kept.picture_enabled || d.on : d.on;
              if (!shown || d.on) picture = {t, use, true, d.on, {}, {}};
            } else if (d.on && !kept.picture_enabled) {
              kept.further.push_back({picture.track, picture.span, true, false, {}, {}});
              // A clip of a video track is its picture: it goes where the picture plays.
              if (picture.track == kept.track) {
                kept.track = t;
                kept.enabled = true;
              }
              kept.picture_enabled = true;
              picture = {t, use, true, true, {}, {}};
            } else {
              kept.further.push_back({t, use, true, d.on, {}, {}});
            }
            parts->media[*twin].has_video = true;
          } else if (kept.track == t) {
            kept.enabled = kept.enabled || d.on;
          } else if (d.on && !kept.enabled) {
            kept.further.push_back({kept.track, {kept.start, kept.source_start, kept.duration}, false, false, {}, {}});
            kept.track = t;
            kept.enabled = true;
          } else {
            kept.further.push_back({t, use, false, d.on, {}, {}});
          }
          for (const Marker& m : rec.markers) {
            if (std::find(kept.markers.begin(), kept.markers.end(), m) == kept.markers.end()) kept.markers.push_back(m);
          }
          parts->items.push_back({ItemKind::Twin, *twin, t, rec.child, rec.start, rec.duration});
          continue;
        }
        if (auto missing = detail::missing_file(track.name, d.path, d.overlong, d.local)) {
          parts->issues.push_back(std::move(*missing));
        }
        std::string name = d.name.empty() ? base::file_name_text(d.path) : std::move(d.name);
        const std::size_t index = parts->clips.size();
        ClipSpan clip{std::move(name), std::move(d.path), t, rec.start, d.source_start, rec.duration};
        clip.relative = std::move(d.relative);
        clip.enabled = d.on;
        // A picture it does not show cannot be switched off; a video twin may add one.
        clip.picture_enabled = !track.video || d.on;
        clip.markers = std::move(rec.markers);
        parts->clips.push_back(std::move(clip));
        pictures.push_back({t, use, true, d.on, {}, {}});
        d.info.has_video = track.video;
        parts->media.push_back(d.info);
        parts->items.push_back({ItemKind::Clip, index, t, rec.child, rec.start, rec.duration});
      }
    }

    // A picture that plays on another track than its clip's sound stays there in the
    // stack.
    for (std::size_t i = 0; i < parts->clips.size(); ++i) {
      if (parts->media[i].has_video && pictures[i].track != parts->clips[i].track) {
        parts->clips[i].picture_track = pictures[i].track;
      }
    }

    if (transitions > 0) {
      parts->issues.push_back(fmt::format("{} transition(s) will be dropped on export", transitions));
    }
    parts->sequence.transitions = transitions;  // and the exports say so
    if (without_reference > 0) {
      parts->issues.push_back(
          fmt::format("{} clip(s) without a usable media reference were left out", without_reference));
    }
    if (without_range > 0) {
      parts->issues.push_back(fmt::format("{} clip(s) without a usable time range were left out", without_range));
    }
    if (nested_clips > 0) {
      parts->issues.push_back(
          fmt::format("{} clip(s) inside nested stacks or tracks were left out of syncing", nested_clips));
    }
    const std::pair<std::size_t, std::string_view> left_out[] = {
        {nested_clips, "inside nested stacks or tracks"},
        {without_reference, "without a usable media reference"},
        {without_range, "without a usable time range"},
    };
    for (const auto& [count, what] : left_out) {
      if (count > 0) parts->not_exported.push_back(fmt::format("{} clip(s) {} are not in the copy.", count, what));
    }


    parts->path = path;
    parts->folder = folder;
    parts->document = std::move(document);
    return std::unique_ptr<Otio>(new Otio(std::move(parts)));
  } catch (const std::bad_alloc&) {
    return detail::path_error(path, "out of memory");
  } catch (const std::exception& e) {
    return detail::path_error(path, e.what());
  }
}

const std::filesystem::path& Otio::path() const { return parts_->path; }

std::string Otio::description() const {
  return fmt::format("OpenTimelineIO, {} fps", base::shortest(base::round_half_away(parts_->fps * 1000.0) / 1000.0));
}

const std::vector<Track>& Otio::tracks() const { return parts_->tracks; }

const std::vector<ClipSpan>& Otio::clips() const { return parts_->clips; }

std::vector<std::string> Otio::issues() const { return parts_->issues; }

std::filesystem::path Otio::suggested_output() const { return sync_name(parts_->path); }

MediaInfo Otio::media(std::size_t clip) const {
  return clip < parts_->media.size() ? parts_->media[clip] : MediaInfo{};
}

std::optional<double> Otio::frame_rate() const { return parts_->fps; }

std::vector<std::string> Otio::not_exported() const { return parts_->not_exported; }

Sequence Otio::sequence() const { return parts_->sequence; }


const std::vector<Item>& Otio::items() const { return parts_->items; }

double Otio::fps() const { return parts_->fps; }

const Document& Otio::document() const { return parts_->document; }

const std::filesystem::path& Otio::folder() const { return parts_->folder; }

}  // namespace project::otio
