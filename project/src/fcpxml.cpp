#include "project/fcpxml.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include "base/file.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "fcpxml_internal.hpp"
#include "names.hpp"
#include "xml.hpp"

namespace project::fcpxml {

struct Fcpxml::Parts {
  std::filesystem::path path;
  std::string project_name;
  std::vector<Track> tracks;
  std::vector<ClipSpan> clips;
  std::vector<MediaInfo> media;
  std::vector<std::string> issues;
  double fps = 25.0;
  Sequence sequence;
  std::vector<int> picture_levels;  // one per track
};

namespace {

namespace fs = std::filesystem;

using LanePath = std::vector<std::int32_t>;

constexpr double kDefaultFps = 25.0;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Real timelines nest clips a few levels deep; the walk recurses per level, so a
// hostile document nested far deeper is refused instead of exhausting the stack.
constexpr int kMaxDepth = 1000;

using xml::local_name;

// An optional sign ("-" only where `allow_minus`) then digits, without overflow.
template <class Int>
std::optional<Int> parse_int(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    if (negative && !allow_minus) return std::nullopt;
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::string digits = negative ? "-" : "";
  digits += text;
  Int value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "48k" and "44.1k" are kilohertz; any other text an unsigned decimal integer.
std::optional<std::uint32_t> audio_rate(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.back() == 'k') {
    const auto khz = base::parse_f64(text.substr(0, text.size() - 1));
    if (!khz) return std::nullopt;
    return base::saturate_cast<std::uint32_t>(*khz * 1000.0);
  }
  return parse_int<std::uint32_t>(text, false);
}

struct Asset {
  MediaInfo media;
  MediaUrl file;
  double start = 0.0;   // the asset's own start: where its clips begin by default
  double origin = 0.0;  // the media's time zero that in-points count from
  bool has_audio = false;
};

struct Resources {
  std::map<std::string, double, std::less<>> formats;  // id -> frames per second
  std::map<std::string, Asset, std::less<>> assets;
  // Ids of the other resources (effects, compound clips' media): a reference to one of
  // them is a title or generator, not a clip whose asset went missing.
  std::set<std::string, std::less<>> others;
  std::map<std::string, std::string, std::less<>> effects;  // id -> name
  std::map<std::string, pugi::xml_node, std::less<>> nodes;  // every resource by id
};

// Adds the formats and assets of one resources element; a later id replaces an earlier.
// A relative src starts from `folder`.
void read_resources(pugi::xml_node resources, const fs::path& folder, Resources& out) {
  for (pugi::xml_node e = resources.first_child(); e; e = e.next_sibling()) {
    if (e.type() != pugi::node_element) continue;
    const std::string_view name = local_name(e);
    const pugi::xml_attribute id = e.attribute("id");
    if (id) out.nodes.insert_or_assign(std::string(id.value()), e);
    if (name == "effect" && id) out.effects.insert_or_assign(std::string(id.value()), std::string(e.attribute("name").value()));
    if (name == "format") {
      if (!id) continue;
      const auto frame = attr_time(e, "frameDuration");
      if (frame && *frame > 0.0) out.formats[id.value()] = 1.0 / *frame;
      continue;
    }
    if (name != "asset") {
      if (id) out.others.insert(id.value());
      continue;
    }
    std::optional<std::string_view> src;
    for (pugi::xml_node rep = e.first_child(); rep; rep = rep.next_sibling()) {
      if (rep.type() != pugi::node_element || local_name(rep) != "media-rep") continue;
      const pugi::xml_attribute kind = rep.attribute("kind");
      if (kind && std::string_view(kind.value()) != "original-media") continue;
      if (const pugi::xml_attribute s = rep.attribute("src")) src = s.value();
      break;
    }
    if (!src) {
      if (const pugi::xml_attribute s = e.attribute("src")) src = s.value();
    }
    if (!src || !id) continue;

    Asset a;
    a.file = media_url(*src, folder);
    a.start = attr_time(e, "start").value_or(0.0);
    a.origin = a.start;
    a.media.duration = attr_time(e, "duration");
    if (const pugi::xml_attribute f = e.attribute("format")) {
      if (const auto it = out.formats.find(std::string_view(f.value())); it != out.formats.end()) {
        a.media.frame_rate = it->second;
      }
    }
    a.media.start_timecode = a.start;
    if (const pugi::xml_attribute r = e.attribute("audioRate")) a.media.sample_rate = audio_rate(r.value());
    if (const pugi::xml_attribute c = e.attribute("audioChannels")) {
      a.media.channels = parse_int<std::uint32_t>(c.value(), false);
    }
    a.media.has_video = std::string_view(e.attribute("hasVideo").value()) == "1";
    a.has_audio = std::string_view(e.attribute("hasAudio").value()) == "1";
    out.assets.insert_or_assign(std::string(id.value()), std::move(a));
  }
}

// Assets naming one file are one media file. DaVinci Resolve writes an asset for each
// clip, starting at that clip's in-point and as long as the clip:
//
//   file   |0 ......................................... |
//   r1     [0 .. 13.84)                 clip 1: start 0
//   r2           [13.84 .. 25.04)       clip 2: start 13.84
//
// so the file starts no later than its earliest asset, and reaches as far as the
// furthest one; in-points count from that start, not from each asset's.
void join_assets_of_one_file(std::map<std::string, Asset, std::less<>>& assets) {
  std::map<std::string, std::vector<Asset*>> by_file;
  for (auto& [id, a] : assets) {
    if (!a.file.name.overlong && !a.file.name.path.empty()) by_file[detail::path_key(a.file.name.path)].push_back(&a);
  }
  for (auto& [key, group] : by_file) {
    if (group.size() < 2) continue;
    double origin = kInf;
    std::optional<double> end;
    for (const Asset* a : group) {
      origin = std::min(origin, a->start);
      if (const auto d = a->media.duration; d && (!end || a->start + *d > *end)) end = a->start + *d;
    }
    for (Asset* a : group) {
      a->origin = origin;
      a->media.start_timecode = origin;
      if (end) a->media.duration = *end - origin;
    }
  }
}

// The resources of the timeline: FCPXML 1.0 to 1.2 keep them in the project element,
// later versions beside the library.
std::vector<pugi::xml_node> resource_lists(pugi::xml_node root, pugi::xml_node sequence) {
  std::vector<pugi::xml_node> out;
  if (const auto r = xml::child(root, "resources")) out.push_back(*r);
  if (const pugi::xml_node project = sequence.parent(); local_name(project) == "project") {
    if (const auto r = xml::child(project, "resources")) out.push_back(*r);
  }
  return out;
}

Resources read_resources(std::span<const pugi::xml_node> lists, const fs::path& folder) {
  Resources out;
  for (const pugi::xml_node resources : lists) {
    read_resources(resources, folder, out);
  }
  join_assets_of_one_file(out.assets);
  return out;
}

// The part of the timeline a clip can be seen in: the intersection of the ranges of
// the clips around it, in timeline seconds.
struct Window {
  double lo = -kInf;
  double hi = kInf;

  [[nodiscard]] Window cut(double start, double end) const { return {std::max(lo, start), std::min(hi, end)}; }
};

// What a container gives the children that see it: the part of the timeline their
// pictures can be seen in and the part their sounds can be heard in (a clip's split
// edit gives its sound edges of its own), whether the editor switched it off, and the
// name of the outermost clip holding them, which the timeline shows for all it holds.
struct Scope {
  Window window;
  Window heard;
  bool off = false;
  bool sound_off = false;  // the sound alone switched off: a sync-clip's camera audio
  std::string_view title;
};

// A sync-clip's sources whose every audio role is inactive: the camera sound of the
// storyline the editor replaced by the recorder's, or the connected recorder's.
bool source_silent(pugi::xml_node sync_clip, std::string_view source) {
  for (pugi::xml_node s = sync_clip.first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || local_name(s) != "sync-source") continue;
    if (std::string_view(s.attribute("sourceID").value()) != source) continue;
    bool any = false;
    for (pugi::xml_node r = s.first_child(); r; r = r.next_sibling()) {
      if (r.type() != pugi::node_element || local_name(r) != "audio-role-source") continue;
      if (std::string_view(r.attribute("active").value()) != "0" && std::string_view(r.attribute("enabled").value()) != "0") {
        return false;
      }
      any = true;
    }
    return any;
  }
  return false;
}

// One of an asset-clip's channel sources: the channels it routes, their role, and
// whether it plays (neither inactive nor disabled). A recorder's tracks routed one by
// one are one source each.
struct ChannelSource {
  std::string channel;
  std::string role;
  bool on = true;
};

std::vector<ChannelSource> channel_sources(pugi::xml_node clip) {
  std::vector<ChannelSource> out;
  for (pugi::xml_node s = clip.first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || local_name(s) != "audio-channel-source") continue;
    out.push_back({s.attribute("srcCh").value(), s.attribute("role").value(),
                   std::string_view(s.attribute("active").value()) != "0" &&
                       std::string_view(s.attribute("enabled").value()) != "0"});
  }
  return out;
}

struct Found {
  MediaInfo media;
  LanePath lane;
  ClipSpan span;  // its picture and enabled flags say what of the file it plays
  std::optional<std::string> overlong;  // what the missing-file issue shows instead of the path
  bool local = true;
  // The channel sources after the first, which the clip's own sound routes: further
  // uses of its sound on its own track, once the track is known.
  std::vector<ChannelSource> routed;
  bool sound_on = false;  // its sound plays, whatever the first source says
};

struct FoundPicture {
  LanePath lane;
  PictureUse use;
};

struct FoundCarried {
  LanePath lane;
  Carried item;
};

// The attributes of FCPXML that name an id: a resource's, or a title's text style.
constexpr std::string_view kIdAttributes[] = {"id", "ref", "format", "dataLocator", "tracking", "projectRef"};
// A carried item's ids are these with this in front: the writer's own ("r1", "r2", ...)
// never begin with it.
constexpr std::string_view kCarriedIdPrefix = "k";

// Carries items as the document wrote them, for the copy in this format: the element
// with what it holds (but its connected clips, which are read apart), its ids renamed,
// and each resource it needs once in the document, with the resources those need.
class Carrier {
 public:
  Carrier(const Resources& resources, std::set<std::string, std::less<>> ids, std::string version)
      : res_(resources), resources_(resources.nodes), ids_(std::move(ids)), version_(std::move(version)) {}

  std::shared_ptr<const AsWritten> carry(pugi::xml_node e) {
    pugi::xml_document copy;
    pugi::xml_node c = copy.append_copy(e);
    for (pugi::xml_node child = c.first_child(); child;) {
      const pugi::xml_node next = child.next_sibling();
      if (child.type() == pugi::node_element && child.attribute("lane")) c.remove_child(child);
      child = next;
    }
    auto out = std::make_shared<AsWritten>();
    out->format = "fcpxml";
    out->version = version_;
    need(c, out->resources);
    rename(c);
    const std::string tag = c.name();
    out->pieces.push_back({Piece::Kind::Text, "<" + tag + xml::attributes_text(c, {"offset", "lane"})});
    out->pieces.push_back({Piece::Kind::Place, {}});
    const std::string held = xml::children_text(c);
    out->pieces.push_back({Piece::Kind::Text, held.empty() ? "/>" : ">" + held + "</" + tag + ">"});
    return out;
  }

  std::map<std::string, Definition> definitions;

 private:
  static std::string key_of(std::string_view id) { return fmt::format("fcpxml:{}", id); }

  // Every resource the subtree names, and those they name, once in `definitions`.
  void need(pugi::xml_node root, std::vector<std::string>& keys) {
    std::vector<pugi::xml_node> pending{root};
    while (!pending.empty()) {
      const pugi::xml_node at = pending.back();
      pending.pop_back();
      for (pugi::xml_node n = at; n; n = xml::next_element(n, at)) {
        for (const std::string_view name : kIdAttributes) {
          if (name == "id") continue;
          const std::string_view value = n.attribute(std::string(name).c_str()).value();
          const auto found = resources_.find(value);
          if (found == resources_.end()) continue;
          const std::string key = key_of(value);
          if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
          if (definitions.contains(key)) continue;
          pugi::xml_document copy;
          pugi::xml_node c = copy.append_copy(found->second);
          if (local_name(c) == "asset") name_media_as_now(c, value);
          rename(c);
          definitions[key] = {xml::node_text(c), {}};
          pending.push_back(found->second);
        }
      }
    }
  }

  // An asset of a document before FCPXML 1.9 names its file in its own src; later ones
  // in a media-rep. A src relative to the input's folder is no copy's: the file's URL.
  void name_media_as_now(pugi::xml_node asset, std::string_view id) const {
    const auto known = res_.assets.find(id);
    const bool relative = known != res_.assets.end() && known->second.file.relative.has_value();
    const auto url = [&](pugi::xml_attribute src) {
      return relative ? path_to_url(known->second.file.name.path) : std::string(src.value());
    };
    if (const pugi::xml_attribute src = asset.attribute("src")) {
      if (!asset.child("media-rep")) {
        pugi::xml_node rep = asset.prepend_child("media-rep");
        rep.append_attribute("kind").set_value("original-media");
        rep.append_attribute("src").set_value(url(src).c_str());
      }
      asset.remove_attribute(src);
    }
    for (pugi::xml_node rep = asset.child("media-rep"); rep && relative; rep = rep.next_sibling("media-rep")) {
      const std::string_view kind = rep.attribute("kind").value();
      if (pugi::xml_attribute src = rep.attribute("src"); src && (kind.empty() || kind == "original-media")) {
        src.set_value(url(src).c_str());
      }
    }
  }

  void rename(pugi::xml_node root) const {
    for (pugi::xml_node n = root; n; n = xml::next_element(n, root)) {
      for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
        const std::string_view name = a.name();
        if (std::find(std::begin(kIdAttributes), std::end(kIdAttributes), name) == std::end(kIdAttributes)) continue;
        if (ids_.contains(std::string_view(a.value()))) a.set_value((std::string(kCarriedIdPrefix) + a.value()).c_str());
      }
    }
  }


  const Resources& res_;
  const std::map<std::string, pugi::xml_node, std::less<>>& resources_;
  const std::set<std::string, std::less<>> ids_;
  const std::string version_;
};

// What every walk of one document shares: its resources, the carrier of items as
// written, and what each compound and multicam clip plays, read once for all its uses.
struct Reading {
  const Resources& res;
  double fps = 25.0;  // of the project
  Carrier carrier;
  std::map<std::string, std::shared_ptr<const Content>> contents;
};

// Where one element lies, as its container places it.
struct Placed {
  pugi::xml_node e;
  std::string_view name;
  LanePath lane;
  Scope seen;  // what the containers show of it
  bool off = false;  // it, or a container, is switched off
  double start = 0.0;  // its local time at its first frame
  double pos = 0.0;    // where that frame plays on the timeline
  std::optional<double> duration;
  const Asset* asset = nullptr;
  pugi::xml_attribute ref;

  // Maps its local times to the timeline: t -> t + shift().
  [[nodiscard]] double shift() const { return pos - start; }
  [[nodiscard]] UseSpan span() const { return {pos, start, duration.value_or(0.0)}; }
};

struct Walk;
// What a walk found, laid out on tracks as a project's timeline is.
detail::TimelineRead timeline_read(Walk& walk, double fps);

struct Walk {
  explicit Walk(Reading& r) : reading(r), res(r.res) {}

  Reading& reading;
  const Resources& res;
  std::vector<Found> found;
  std::vector<FoundPicture> pictures;  // of assets without sound
  std::vector<FoundCarried> carried;   // titles, generators, compound and multicam clips
  std::size_t compound = 0;            // multicam, compound and audition clips: none synced
  std::size_t video_only = 0;
  std::size_t without_asset = 0;
  std::size_t effects = 0;
  std::size_t transitions = 0;
  bool too_deep = false;
  std::vector<Marker> markers;  // on the timeline
  std::vector<std::string> auditions;  // names of the auditions no copy holds

  // The markers set on `e`, whose local time t is timeline time t + shift.
  static std::vector<Marker> markers_of(pugi::xml_node e, double shift) {
    std::vector<Marker> out;
    for (pugi::xml_node m = e.first_child(); m; m = m.next_sibling()) {
      if (m.type() != pugi::node_element) continue;
      const std::string_view kind = local_name(m);
      if (kind != "marker" && kind != "chapter-marker") continue;
      const auto at = attr_time(m, "start");
      if (!at) continue;
      out.push_back({m.attribute("value").value(), m.attribute("note").value(), *at + shift,
                     attr_time(m, "duration").value_or(0.0)});
    }
    return out;
  }

  void keep_markers(std::vector<Marker> ms, std::optional<std::size_t> owner) {
    std::vector<Marker>& into = owner ? found[*owner].span.markers : markers;
    into.insert(into.end(), ms.begin(), ms.end());
  }

  // The effects the editor applied to `e`: no copy regenerated from the timeline holds them.
  void count_effects(pugi::xml_node e) {
    for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
      const std::string_view kind = local_name(c);
      if (kind == "filter-video" || kind == "filter-audio" || kind == "filter-video-mask") ++effects;
    }
  }

  // `shift` maps the container's local times to the timeline: t -> t + shift. Its
  // children without a lane attribute (what it holds) are seen through `content`,
  // those with one (the clips connected to it) through `connected`:
  //
  //   clip   offset 40  start 3.57  duration 10        timeline [40 .. 50)
  //     audio (local 0 .. 23.1)  -> timeline [36.43 .. 59.53), seen [40 .. 50)
  //     asset-clip lane 1 (local 5 .. 25) -> timeline [41.43 .. 61.43), seen whole
  //
  // A parent limits what it holds, never what is connected to it: the editor lets a
  // connected clip (a long recording under the first shot) run past its parent.
  void walk(pugi::xml_node container, double shift, const LanePath& lanes, Scope content, Scope connected, int depth) {
    if (depth > kMaxDepth) {
      too_deep = true;
      return;
    }
    for (pugi::xml_node e = container.first_child(); e; e = e.next_sibling()) {
      if (e.type() != pugi::node_element) continue;
      const std::string_view name = local_name(e);
      if (name == "transition") {
        ++transitions;
        continue;
      }
      const Placed p = place(e, name, shift, lanes, content, connected);
      if (name == "gap" || name == "spine") {
        read_holder(p, depth);
      } else if (name == "clip" || name == "sync-clip") {
        read_clip(p, depth);
      } else if (name == "video" || name == "audio" || name == "asset-clip") {
        read_media(p, depth);
      } else if (name == "title") {
        read_title(p, depth);
      } else if (name == "ref-clip") {
        read_compound(p, depth);
      } else if (name == "mc-clip") {
        read_multicam(p, depth);
      } else if (name == "audition") {
        read_audition(p);
      }
    }
  }

  Placed place(pugi::xml_node e, std::string_view name, double shift, const LanePath& lanes, const Scope& content,
               const Scope& connected) const {
    Placed p;
    p.e = e;
    p.name = name;
    p.lane = lanes;
    const pugi::xml_attribute lane_attr = e.attribute("lane");
    const auto lane_number = lane_attr ? parse_int<std::int32_t>(lane_attr.value(), true) : std::nullopt;
    if (lane_number) p.lane.push_back(*lane_number);
    p.seen = lane_attr ? connected : content;
    p.off = p.seen.off || std::string_view(e.attribute("enabled").value()) == "0";
    const double offset = attr_time(e, "offset").value_or(0.0);
    p.ref = e.attribute("ref");
    if (p.ref) {
      if (const auto it = res.assets.find(std::string_view(p.ref.value())); it != res.assets.end()) p.asset = &it->second;
    }
    if (const auto s = attr_time(e, "start")) {
      p.start = *s;
    } else if (name == "video" || name == "audio") {
      p.start = offset;
    } else if (name == "asset-clip" && p.asset != nullptr) {
      p.start = p.asset->start;
    } else if (name == "ref-clip" || name == "mc-clip") {
      p.start = media_start(p.ref.value());
    }
    p.pos = offset + shift;
    p.duration = attr_time(e, "duration");
    return p;
  }

  // A compound or multicam clip without a start plays its media from the start of the
  // timeline that media holds.
  double media_start(std::string_view id) const {
    const auto node = res.nodes.find(id);
    if (node == res.nodes.end()) return 0.0;
    for (const char* kind : {"sequence", "multicam"}) {
      if (const auto timeline = xml::child(node->second, kind)) return attr_time(*timeline, "tcStart").value_or(0.0);
    }
    return 0.0;
  }

  // The clips connected to an item the walk reads whole, as its own clips: seen as
  // the item is, each switched on or off by itself.
  void read_connected(const Placed& p, int depth) {
    walk(p.e, p.shift(), p.lane, p.seen, p.seen, depth + 1);
  }

  // A gap or a storyline holds nothing of its own but what it holds and what is
  // connected to it; a storyline switched off switches off all it holds.
  void read_holder(const Placed& p, int depth) {
    Scope inner = p.seen;
    inner.off = p.off;
    if (p.duration) {
      inner.window = p.seen.window.cut(p.pos, p.pos + *p.duration);
      inner.heard = p.seen.heard.cut(p.pos, p.pos + *p.duration);
    }
    std::vector<Marker> own_markers = markers_of(p.e, p.shift());
    walk(p.e, p.shift(), p.lane, inner, p.seen, depth + 1);
    keep_markers(std::move(own_markers), std::nullopt);
  }

  // A clip or sync-clip shows only its own range of what it holds, and shows the name
  // the editor gave it for everything inside; a switched-off one switches off all it
  // holds. Its markers move with the first clip it holds.
  void read_clip(const Placed& p, int depth) {
    Scope inner = p.seen;
    inner.off = p.off;
    if (inner.title.empty()) inner.title = p.e.attribute("name").value();
    if (p.duration) {
      inner.window = p.seen.window.cut(p.pos, p.pos + *p.duration);
      inner.heard = p.seen.heard.cut(p.pos, p.pos + *p.duration);
    }
    // A split edit: what it holds is heard over a range of its own, in its local time.
    const auto audio_start = attr_time(p.e, "audioStart");
    const auto audio_duration = attr_time(p.e, "audioDuration");
    const bool split = audio_start || audio_duration;
    if (split) {
      const double at = p.pos + (audio_start.value_or(p.start) - p.start);
      const auto length = audio_duration ? audio_duration : p.duration;
      inner.heard = length ? p.seen.heard.cut(at, at + *length) : p.seen.heard;
    }
    Scope hung = p.seen;
    if (p.name == "sync-clip") {
      inner.sound_off = inner.sound_off || source_silent(p.e, "storyline");
      hung.sound_off = hung.sound_off || source_silent(p.e, "connected");
    }
    count_effects(p.e);
    std::vector<Marker> own_markers = markers_of(p.e, p.shift());
    const std::size_t before = found.size();
    walk(p.e, p.shift(), p.lane, inner, hung, depth + 1);
    if (split) join_split_parts(before);
    keep_markers(std::move(own_markers), found.size() > before ? std::optional<std::size_t>(before) : std::nullopt);
  }

  // A clip of one asset's media, or a generator (a video element of an effect). Its
  // markers move with it; what is connected to it is read whole.
  void read_media(const Placed& p, int depth) {
    if (p.asset == nullptr) {
      const bool effect = p.ref && res.effects.contains(std::string_view(p.ref.value()));
      if (effect && p.name == "video") {
        read_generator(p, depth);
        return;
      }
      if (!p.ref || !res.others.contains(std::string_view(p.ref.value()))) ++without_asset;
      read_connected(p, depth);
      return;
    }
    count_effects(p.e);
    std::vector<Marker> own_markers = markers_of(p.e, p.shift());
    const std::size_t before = found.size();
    std::optional<std::size_t> owner;
    if (!p.asset->has_audio) {
      ++video_only;
      if (record_picture(p)) {
        std::vector<Marker>& into = pictures.back().use.markers;
        into.insert(into.end(), own_markers.begin(), own_markers.end());
        own_markers.clear();
      }
    } else {
      record(p);
      if (found.size() > before) owner = before;
    }
    keep_markers(std::move(own_markers), owner);
    read_connected(p, depth);
  }

  // An item the sync leaves alone, with its markers, as the document wrote it.
  Carried carry(const Placed& p, CarriedKind kind) {
    Carried c;
    c.kind = kind;
    c.name = p.e.attribute("name").value();
    c.span = p.span();
    c.enabled = !p.off;
    c.markers = markers_of(p.e, p.shift());
    c.own = reading.carrier.carry(p.e);
    return c;
  }

  void keep_carried(const Placed& p, Carried c) {
    // Parts of it the containers around it do not show are no part of the timeline.
    if (const auto shown = seen_part(p.seen.window, c.span.start, c.span.source_start, c.span.duration)) c.span = *shown;
    carried.push_back({p.lane, std::move(c)});
  }

  std::string effect_name(std::string_view id) const {
    const auto effect = res.effects.find(id);
    return effect != res.effects.end() ? effect->second : std::string();
  }

  void read_title(const Placed& p, int depth) {
    Carried c = carry(p, CarriedKind::Title);
    c.effect = effect_name(p.ref.value());
    keep_carried(p, std::move(c));
    read_connected(p, depth);
  }

  void read_generator(const Placed& p, int depth) {
    Carried c = carry(p, CarriedKind::Generator);
    c.effect = effect_name(p.ref.value());
    if (c.name.empty()) c.name = c.effect;
    keep_carried(p, std::move(c));
    read_connected(p, depth);
  }

  // srcEnable of a compound or multicam clip: which of its picture and sound it plays.
  static std::pair<bool, bool> parts_played(pugi::xml_node e) {
    const std::string_view parts = e.attribute("srcEnable").value();
    return {parts != "audio", parts != "video"};
  }

  // What a compound or multicam clip plays of its content; one whose content the
  // document does not show still shows a picture.
  static void set_parts(const Placed& p, Carried& c) {
    const auto [picture, sound] = parts_played(p.e);
    c.picture = picture && (c.content->uses.empty() || holds(*c.content, true));
    c.sound = sound && holds(*c.content, false);
  }

  void read_compound(const Placed& p, int depth) {
    ++compound;
    Carried c = carry(p, CarriedKind::Compound);
    c.content = compound_content(p.ref.value(), depth);
    set_parts(p, c);
    keep_carried(p, std::move(c));
    read_connected(p, depth);
  }

  void read_multicam(const Placed& p, int depth) {
    ++compound;
    Carried c = carry(p, CarriedKind::Multicam);
    std::string video_angle;
    std::string audio_angle;
    for (pugi::xml_node s = p.e.first_child(); s; s = s.next_sibling()) {
      if (s.type() != pugi::node_element || local_name(s) != "mc-source") continue;
      const std::string_view parts = s.attribute("srcEnable").value();
      const std::string angle = s.attribute("angleID").value();
      if (video_angle.empty() && (parts.empty() || parts == "all" || parts == "video")) video_angle = angle;
      if (audio_angle.empty() && (parts.empty() || parts == "all" || parts == "audio")) audio_angle = angle;
    }
    c.content = multicam_content(p.ref.value(), video_angle, audio_angle, depth);
    set_parts(p, c);
    keep_carried(p, std::move(c));
    read_connected(p, depth);
  }

  // An audition plays one of the clips it holds; the copy holds none of them, and names it.
  void read_audition(const Placed& p) {
    ++compound;
    auditions.push_back(p.e.attribute("name").value());
    keep_markers(markers_of(p.e, p.shift()), std::nullopt);
  }

  static bool holds(const Content& content, bool pictures) {
    return std::any_of(content.uses.begin(), content.uses.end(),
                       [&](const InnerUse& u) { return u.picture == pictures; });
  }

  // What a compound clip's media plays: the uses of its sequence's spine, in the
  // sequence's own time; read once for all the clip's uses.
  std::shared_ptr<const Content> compound_content(std::string_view id, int depth) {
    const std::string key = fmt::format("compound:{}", id);
    if (const auto known = reading.contents.find(key); known != reading.contents.end()) return known->second;
    reading.contents[key] = std::make_shared<const Content>();  // a media holding itself holds nothing
    auto content = std::make_shared<Content>();
    const auto media = res.nodes.find(id);
    if (media != res.nodes.end()) {
      content->name = media->second.attribute("name").value();
      if (const auto sequence = xml::child(media->second, "sequence")) {
        content->duration = attr_time(*sequence, "duration").value_or(0.0);
        if (const auto spine = xml::child(*sequence, "spine")) {
          Walk inner(reading);
          inner.walk(*spine, 0.0, {}, Scope{}, Scope{}, depth + 1);
          too_deep = too_deep || inner.too_deep;
          detail::add_uses(*content, timeline_read(inner, reading.fps), true, true);
        }
      }
    }
    reading.contents[key] = content;
    return content;
  }

  // What a multicam clip plays: the active video angle's pictures and the active
  // audio angle's sounds, in the multicam's own time.
  std::shared_ptr<const Content> multicam_content(std::string_view id, const std::string& video_angle,
                                                  const std::string& audio_angle, int depth) {
    const std::string key = fmt::format("multicam:{}:{}:{}", id, video_angle, audio_angle);
    if (const auto known = reading.contents.find(key); known != reading.contents.end()) return known->second;
    reading.contents[key] = std::make_shared<const Content>();
    auto content = std::make_shared<Content>();
    const auto media = res.nodes.find(id);
    const auto multicam = media != res.nodes.end() ? xml::child(media->second, "multicam") : std::nullopt;
    if (multicam) {
      content->name = media->second.attribute("name").value();
      for (pugi::xml_node angle = multicam->first_child(); angle; angle = angle.next_sibling()) {
        if (angle.type() != pugi::node_element || local_name(angle) != "mc-angle") continue;
        const std::string_view angle_id = angle.attribute("angleID").value();
        const bool shows = angle_id == video_angle;
        const bool sounds = angle_id == audio_angle;
        if (!shows && !sounds) continue;
        Walk inner(reading);
        inner.walk(angle, 0.0, {}, Scope{}, Scope{}, depth + 1);
        too_deep = too_deep || inner.too_deep;
        detail::add_uses(*content, timeline_read(inner, reading.fps), shows, sounds, angle.attribute("name").value());
        content->duration = std::max(content->duration, inner.end());
      }
    }
    reading.contents[key] = content;
    return content;
  }

  // Where the last use the walk found ends, s.
  double end() const {
    double out = 0.0;
    for (const Found& f : found) out = std::max(out, f.span.start + f.span.duration);
    for (const FoundPicture& f : pictures) out = std::max(out, f.use.span.start + f.use.span.duration);
    for (const FoundCarried& c : carried) out = std::max(out, c.item.span.start + c.item.span.duration);
    return out;
  }

  // The picture and the sound of one recording inside a split clip lie apart (a
  // video element and the audio below it, each cut to its own range), so they are not
  // twins at one place; they are one clip all the same, its picture with edges of its
  // own. The first use of each part is joined; another channel stays a use of its own.
  void join_split_parts(std::size_t first) {
    for (std::size_t j = first + 1; j < found.size();) {
      const ClipSpan& part = found[j].span;
      const bool picture_alone = part.picture.value_or(false) && !part.sound_used;
      const bool sound_alone = part.sound_used && !part.picture.value_or(false);
      std::optional<std::size_t> into;
      for (std::size_t i = first; i < j && !into; ++i) {
        const ClipSpan& kept = found[i].span;
        if (!equal_paths(kept.path, part.path)) continue;
        const bool lacks_sound = kept.picture.value_or(false) && !kept.sound_used;
        const bool lacks_picture = kept.sound_used && !kept.picture.value_or(false);
        if ((lacks_sound && sound_alone) || (lacks_picture && picture_alone)) into = i;
      }
      if (!into) {
        ++j;
        continue;
      }
      Found& kept = found[*into];
      if (sound_alone) {
        kept.routed = std::move(found[j].routed);
        kept.sound_on = found[j].sound_on;
      }
      detail::fold_twin(kept.span, found[j].span);
      found.erase(found.begin() + static_cast<std::ptrdiff_t>(j));
    }
  }

  // What of a use the clips around it show or let be heard, within `window`; absent
  // when it lies wholly outside, never seen or heard.
  static std::optional<UseSpan> seen_part(const Window& window, double at, double in, double length) {
    UseSpan span{at, in, length};
    if (length > 0.0) {
      const double lo = std::max(at, window.lo);
      const double hi = std::min(at + length, window.hi);
      if (!(hi > lo)) return std::nullopt;
      span = {lo, in + (lo - at), hi - lo};
    }
    return span;
  }

  // A picture of an asset without sound: kept as it is, where the clips around it show
  // it. False when there is nothing of it to keep.
  bool record_picture(const Placed& p) {
    const Asset& asset = *p.asset;
    const std::string_view parts = p.e.attribute("srcEnable").value();
    if (!asset.media.has_video || p.name == "audio" || parts == "audio" || asset.file.name.overlong) return false;
    const auto shown = seen_part(p.seen.window, p.pos, p.start - asset.origin, p.duration.value_or(0.0));
    if (!shown) return false;
    FoundPicture f;
    f.lane = p.lane;
    f.use.name = display_name(p.e, asset, p.seen);
    f.use.path = asset.file.name.path;
    f.use.relative = asset.file.relative;
    f.use.span = *shown;
    f.use.enabled = !p.off;
    f.use.media = asset.media;
    pictures.push_back(std::move(f));
    return true;
  }

  static std::string display_name(pugi::xml_node e, const Asset& asset, const Scope& scope) {
    if (!scope.title.empty()) return std::string(scope.title);
    const pugi::xml_attribute n = e.attribute("name");
    return n ? std::string(n.value()) : base::file_name_text(asset.file.name.path);
  }

  void record(const Placed& p) {
    const Asset& asset = *p.asset;
    const pugi::xml_node e = p.e;
    const std::string_view name = p.name;
    Found f;
    f.span.name = display_name(e, asset, p.seen);
    f.span.path = asset.file.name.path;
    f.overlong = asset.file.name.overlong;
    f.media = asset.media;
    f.lane = p.lane;
    // An audio or video element plays that part of its asset, an asset-clip both unless
    // srcEnable names one, wherever it hangs.
    bool picture = asset.media.has_video && name != "audio";
    bool sound = name != "video";
    bool first_on = true;
    // The sound's own edges, in the clip's local time: a split edit.
    std::optional<double> audio_start;
    std::optional<double> audio_duration;
    if (name == "asset-clip") {
      const std::string_view parts = e.attribute("srcEnable").value();
      if (parts == "audio") picture = false;
      if (parts == "video") sound = false;
      std::vector<ChannelSource> sources = channel_sources(e);
      if (!sources.empty()) {
        f.span.channel = sources.front().channel;
        f.span.role = sources.front().role;
        first_on = sources.front().on;
        f.routed.assign(std::make_move_iterator(sources.begin() + 1), std::make_move_iterator(sources.end()));
      }
      if (f.span.role.empty()) f.span.role = e.attribute("audioRole").value();
      audio_start = attr_time(e, "audioStart");
      audio_duration = attr_time(e, "audioDuration");
    } else if (name == "audio") {
      f.span.channel = e.attribute("srcCh").value();
      f.span.role = e.attribute("role").value();
    }
    const double duration = p.duration.value_or(0.0);
    const bool plays = picture || sound;
    const auto shown = seen_part(p.seen.window, p.pos, p.start - asset.origin, duration);
    std::optional<UseSpan> heard;
    if (sound) {
      const double in = audio_start.value_or(p.start);
      heard = seen_part(p.seen.heard, p.pos + (in - p.start), in - asset.origin, audio_duration.value_or(duration));
    }
    if (!heard) sound = false;
    if (!shown) picture = false;
    if (plays ? !picture && !sound : !shown) return;
    // The sound syncs the clip; a picture whose edges differ keeps its own.
    const UseSpan own = sound ? *heard : *shown;
    f.span.start = own.start;
    f.span.source_start = own.source_start;
    f.span.duration = own.duration;
    if (picture && sound && *shown != *heard) f.span.picture_span = *shown;
    if (!sound) f.routed.clear();
    const bool silent = p.off || p.seen.sound_off;
    f.sound_on = sound && !silent;
    f.span.picture = picture;
    f.span.enabled = sound && !silent && first_on;
    f.span.sound_used = sound;
    f.span.picture_enabled = !p.off;
    f.local = asset.file.local;
    f.span.relative = asset.file.relative;
    found.push_back(std::move(f));
  }
};

// The project's timeline: real exports keep compound clips' sequences among the
// resources, before the project, so a sequence inside a project element comes first;
// only a document without one (a clip or compound clip on its own) takes the first
// sequence anywhere.
std::optional<pugi::xml_node> find_sequence(pugi::xml_node root) {
  std::optional<pugi::xml_node> first;
  for (pugi::xml_node n = xml::next_element(root, root); n; n = xml::next_element(n, root)) {
    if (n.type() != pugi::node_element || local_name(n) != "sequence") continue;
    if (local_name(n.parent()) == "project") return n;
    if (!first) first = n;
  }
  return first;
}

// Frames per second of the first format of that id, where its frame duration is above 0.
std::optional<double> format_fps(std::span<const pugi::xml_node> lists, std::string_view id) {
  for (const pugi::xml_node list : lists) {
    for (pugi::xml_node e = list.first_child(); e; e = e.next_sibling()) {
      if (e.type() != pugi::node_element || local_name(e) != "format") continue;
      if (!e.attribute("id") || std::string_view(e.attribute("id").value()) != id) continue;
      const auto d = attr_time(e, "frameDuration");
      if (d && *d > 0.0) return 1.0 / *d;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Project elements anywhere in the document, in document order.
std::vector<pugi::xml_node> projects_of(pugi::xml_node root) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node e = xml::next_element(root, root); e; e = xml::next_element(e, root)) {
    if (e.type() == pugi::node_element && local_name(e) == "project") out.push_back(e);
  }
  return out;
}

// Descending by lane numbers, the storyline as [0]; a path continuing another sorts
// after it in ascending order, so a nested lane lands before the lane that holds it.
bool lane_before(const LanePath& a, const LanePath& b) {
  static const LanePath storyline{0};
  const LanePath& ka = a.empty() ? storyline : a;
  const LanePath& kb = b.empty() ? storyline : b;
  return std::lexicographical_compare(kb.begin(), kb.end(), ka.begin(), ka.end());
}

// Where a lane stands in the stack: each lane number in turn, one missing counted as 0,
// so a clip at lane -1 inside a connected clip at lane 1 lies below that clip's own
// picture and above the storyline.
bool stacked_below(const LanePath& a, const LanePath& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::int32_t x = i < a.size() ? a[i] : 0;
    const std::int32_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::string xml_error(const pugi::xml_parse_result& r) {
  return fmt::format("{} (at byte {})", r.description(), r.offset);
}

// Every id the document gives an element: a carried item's ids are renamed apart
// from the copy's own.
std::set<std::string, std::less<>> ids_of(pugi::xml_node root) {
  std::set<std::string, std::less<>> out;
  for (pugi::xml_node n = root; n; n = xml::next_element(n, root)) {
    if (const pugi::xml_attribute id = n.attribute("id")) out.insert(id.value());
  }
  return out;
}

// The project's name, and the note and issue for the other projects of the document.
void read_projects(pugi::xml_node root, pugi::xml_node sequence, Fcpxml::Parts& parts) {
  parts.project_name = sequence.parent().attribute("name").value();
  // The timeline is one project's; the copy holds no other.
  std::vector<std::string> others;
  const std::vector<pugi::xml_node> projects = projects_of(root);
  for (const pugi::xml_node project : projects) {
    if (project != sequence.parent()) others.emplace_back(project.attribute("name").value());
  }
  if (projects.size() > 1) {
    parts.issues.push_back(
        parts.project_name.empty()
            ? fmt::format("The document holds {} projects; only the first was read", projects.size())
            : fmt::format("The document holds {} projects; only the first, \"{}\", was read", projects.size(),
                          parts.project_name));
  }
  if (!others.empty()) {
    parts.sequence.left_out.push_back(detail::left_out_note(others.size(), "other projects of the document", others));
  }
}

// Where timeline positions count from: a sequence starting at 01:00:00:00 whose first
// item sits there reads from 0 s.
double origin_of(pugi::xml_node sequence, pugi::xml_node spine) {
  const double tc_start = attr_time(sequence, "tcStart").value_or(0.0);
  double offset0 = 0.0;
  for (pugi::xml_node c = spine.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    offset0 = attr_time(c, "offset").value_or(0.0);
    break;
  }
  return (tc_start > 0.0 && offset0 >= tc_start - 0.000001) ? tc_start : 0.0;
}

// One track per lane that holds anything, top first (but for nested lanes), and how
// their pictures stack.
std::vector<LanePath> lay_out_tracks(const Walk& walk, Fcpxml::Parts& parts) {
  std::vector<LanePath> lanes;
  for (const Found& f : walk.found) lanes.push_back(f.lane);
  for (const FoundPicture& f : walk.pictures) lanes.push_back(f.lane);
  for (const FoundCarried& f : walk.carried) lanes.push_back(f.lane);
  std::stable_sort(lanes.begin(), lanes.end(), lane_before);
  std::vector<LanePath> unique;
  std::set<LanePath> seen;
  for (LanePath& l : lanes) {
    if (seen.insert(l).second) unique.push_back(std::move(l));
  }
  for (const LanePath& l : unique) parts.tracks.push_back({lane_name(l), false});
  for (const LanePath& l : unique) {
    parts.picture_levels.push_back(static_cast<int>(std::count_if(
        unique.begin(), unique.end(), [&](const LanePath& other) { return stacked_below(other, l); })));
  }
  return unique;
}

// The clips in walk order, each on its lane's track, twins folded into the clip they
// repeat; then the pictures and the carried items on theirs.
void keep_what_was_found(Walk& walk, const std::vector<LanePath>& lanes, Fcpxml::Parts& parts) {
  std::map<LanePath, std::size_t> index;
  for (std::size_t i = 0; i < lanes.size(); ++i) index.try_emplace(lanes[i], i);
  const auto track_of = [&](const LanePath& lane) { return index.at(lane); };
  const double tolerance = 0.5 / parts.fps;
  for (Found& f : walk.found) {
    const std::size_t t = track_of(f.lane);
    if (f.span.picture.value_or(false)) parts.tracks[t].video = true;
    f.span.track = t;
    // The channels routed one by one after the first play with the clip's sound.
    for (ChannelSource& c : f.routed) {
      f.span.further.push_back({t, UseSpan{f.span.start, f.span.source_start, f.span.duration}, false,
                                f.sound_on && c.on, std::move(c.channel), std::move(c.role)});
    }
    if (const auto twin = twin_of(parts.clips, f.span.path, f.span.start, f.span.source_start, tolerance)) {
      ClipSpan& kept = parts.clips[*twin];
      detail::fold_twin(kept, f.span);
      for (FurtherUse& u : f.span.further) kept.further.push_back(std::move(u));
      continue;
    }
    if (auto missing = detail::missing_file(parts.tracks[t].name, f.span.path, f.overlong, f.local)) {
      parts.issues.push_back(std::move(*missing));
    }
    parts.clips.push_back(std::move(f.span));
    parts.media.push_back(std::move(f.media));
  }
  for (FoundPicture& f : walk.pictures) {
    const std::size_t t = track_of(f.lane);
    parts.tracks[t].video = true;
    f.use.track = t;
    parts.sequence.pictures.push_back(std::move(f.use));
  }
  for (FoundCarried& f : walk.carried) {
    const std::size_t t = track_of(f.lane);
    if (f.item.picture) parts.tracks[t].video = true;
    f.item.track = t;
    parts.sequence.carried.push_back(std::move(f.item));
  }
}

detail::TimelineRead timeline_read(Walk& walk, double fps) {
  Fcpxml::Parts parts;
  parts.fps = fps;
  keep_what_was_found(walk, lay_out_tracks(walk, parts), parts);
  return {std::move(parts.tracks), std::move(parts.clips), std::move(parts.media), std::move(parts.sequence.pictures),
          std::move(parts.sequence.carried)};
}

// What the reader says of what it did not read as clips, after the missing files.
void add_issues(const Walk& walk, Fcpxml::Parts& parts) {
  if (walk.without_asset > 0) {
    parts.issues.push_back(fmt::format("{} clip(s) without a known asset were left out", walk.without_asset));
  }
  if (walk.compound > 0) {
    // A timeline of nothing but multicam or compound clips has nothing else to say
    // first: why it has no clip.
    const auto at = parts.clips.empty() ? parts.issues.begin() : parts.issues.end();
    parts.issues.insert(
        at, fmt::format("{} multicam/compound clip(s) were skipped (break them apart first)", walk.compound));
  }
  if (walk.video_only > 0) parts.issues.push_back(detail::video_only_issue(walk.video_only));
  // About what an export does with the clips; a timeline without one has no export to
  // speak of, and the lines above say why it has none.
  if (!parts.clips.empty()) {
    parts.issues.emplace_back("Export regenerates the timeline: effects and transitions are not carried over");
  }
}

}  // namespace

std::optional<double> attr_time(pugi::xml_node element, const char* name) {
  const pugi::xml_attribute a = element.attribute(name);
  if (!a) return std::nullopt;
  std::string_view v = base::trim(a.value());
  if (v.empty() || v.back() != 's') return std::nullopt;
  v.remove_suffix(1);
  const std::size_t slash = v.find('/');
  if (slash == std::string_view::npos) return base::parse_f64(v);
  const auto num = base::parse_f64(v.substr(0, slash));
  const auto den = base::parse_f64(v.substr(slash + 1));
  if (!num || !den || *den == 0.0) return std::nullopt;
  return *num / *den;
}

std::string lane_name(std::span<const std::int32_t> lanes) {
  if (lanes.empty()) return "Storyline";
  return fmt::format("Lane {}", fmt::join(lanes, " / "));
}

Fcpxml::Fcpxml(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Fcpxml::~Fcpxml() = default;

std::expected<std::unique_ptr<Fcpxml>, std::string> Fcpxml::open(const fs::path& path) {
  try {
    std::error_code ec;
    const fs::path file = fs::is_directory(path, ec) ? path / "Info.fcpxml" : path;
    auto contents = base::read_file(file);
    if (!contents) return detail::path_error(file, contents.error());
    if (!base::is_valid_utf8(*contents)) return detail::path_error(file, "the file is not valid UTF-8 text");
    return from_str(path, *contents);
  } catch (const std::exception& e) {
    return detail::path_error(path, e.what());
  }
}

std::expected<std::unique_ptr<Fcpxml>, std::string> Fcpxml::from_str(fs::path path, std::string_view text) {
  try {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return detail::path_error(path, xml_error(parsed));
    const pugi::xml_node root = doc.document_element();
    if (!root || local_name(root) != "fcpxml") return detail::path_error(path, "not an FCPXML file");

    const auto sequence = find_sequence(root);
    if (!sequence) return detail::path_error(path, "no project timeline (sequence) found");
    const auto spine = xml::child(*sequence, "spine");
    if (!spine) return detail::path_error(path, "timeline has no spine");
    const std::vector<pugi::xml_node> resources = resource_lists(root, *sequence);
    // A relative src starts from the document's folder: the bundle itself for a bundle.
    std::error_code ec;
    const fs::path folder = fs::is_directory(path, ec) ? base::absolute_folder(path) : detail::project_folder(path);
    const Resources res = read_resources(resources, folder);

    auto parts = std::make_unique<Parts>();
    parts->path = std::move(path);
    parts->fps = kDefaultFps;
    if (const pugi::xml_attribute f = sequence->attribute("format")) {
      if (const auto fps = format_fps(resources, f.value())) parts->fps = *fps;
    }
    read_projects(root, *sequence, *parts);
    const double origin = origin_of(*sequence, *spine);

    Reading reading{res, parts->fps, Carrier(res, ids_of(root), root.attribute("version").value()), {}};
    Walk walk(reading);
    walk.walk(*spine, -origin, {}, Scope{}, Scope{}, 0);
    if (walk.too_deep) {
      return detail::path_error(parts->path, fmt::format("the document is nested more than {} levels deep", kMaxDepth));
    }
    Sequence& seq = parts->sequence;
    seq.name = parts->project_name;
    if (origin > 0.0) seq.start_timecode = origin;
    seq.drop_frame = std::string_view(sequence->attribute("tcFormat").value()) == "DF";
    seq.markers = walk.markers;
    seq.effects = walk.effects;
    seq.transitions = walk.transitions;
    if (!walk.auditions.empty()) {
      seq.left_out.insert(seq.left_out.begin(), detail::left_out_note(walk.auditions.size(), "auditions", walk.auditions));
    }
    const std::vector<LanePath> lanes = lay_out_tracks(walk, *parts);
    keep_what_was_found(walk, lanes, *parts);
    seq.definitions = std::move(reading.carrier.definitions);
    add_issues(walk, *parts);
    return std::unique_ptr<Fcpxml>(new Fcpxml(std::move(parts)));
  } catch (const std::exception& e) {
    return detail::path_error(path, e.what());
  }
}

const fs::path& Fcpxml::path() const { return parts_->path; }

std::string Fcpxml::description() const {
  const std::string name = parts_->project_name.empty() ? std::string() : fmt::format(" \"{}\"", parts_->project_name);
  return fmt::format("FCPXML{}, {} fps", name, base::shortest(base::round_half_away(parts_->fps * 1000.0) / 1000.0));
}

const std::vector<Track>& Fcpxml::tracks() const { return parts_->tracks; }

const std::vector<ClipSpan>& Fcpxml::clips() const { return parts_->clips; }

std::vector<std::string> Fcpxml::issues() const { return parts_->issues; }

fs::path Fcpxml::suggested_output() const {
  fs::path out = sync_name(parts_->path);
  return out.replace_extension("fcpxml");
}

MediaInfo Fcpxml::media(std::size_t clip) const {
  return clip < parts_->media.size() ? parts_->media[clip] : MediaInfo{};
}

std::optional<double> Fcpxml::frame_rate() const { return parts_->fps; }

Sequence Fcpxml::sequence() const { return parts_->sequence; }

std::vector<int> Fcpxml::picture_levels() const { return parts_->picture_levels; }


const std::string& Fcpxml::project_name() const { return parts_->project_name; }

double Fcpxml::fps() const { return parts_->fps; }

WriteResult Fcpxml::write(const fs::path& out, std::span<const ClipMove> moves) const {
  // The synced copy is a new document of this project: the export's own path.
  return export_::export_(Target::Fcpxml, *this, moves, [this](std::size_t clip) { return media(clip); }, out);
}

}  // namespace project::fcpxml
