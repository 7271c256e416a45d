#include "project/xmeml.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "names.hpp"
#include "xmeml_internal.hpp"
#include "xml.hpp"

namespace project::xmeml {
namespace {

namespace fs = std::filesystem;

constexpr double kDefaultFps = 25.0;

using xml::local_name;

// The text node that is the element's first child.
std::optional<std::string_view> first_text(const pugi::xml_node element) {
  const pugi::xml_node first = element.first_child();
  if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) return std::nullopt;
  return std::string_view(first.value());
}

std::string trimmed_text_of(const pugi::xml_node element, std::string_view name) {
  const auto c = xml::child(element, name);
  if (!c) return {};
  const auto text = first_text(*c);
  return text ? std::string(base::trim(*text)) : std::string();
}

// Visits the descendants of `root` in document order until `visit` returns true.
// Iterative, so a deeply nested document cannot exhaust the stack.
template <class Visit>
void walk(const pugi::xml_node root, Visit&& visit) {
  pugi::xml_node n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element && visit(n)) return;
    if (const pugi::xml_node c = n.first_child()) {
      n = c;
      continue;
    }
    while (n != root && !n.next_sibling()) n = n.parent();
    if (n == root) return;
    n = n.next_sibling();
  }
}

std::optional<std::uint32_t> count(pugi::xml_node element, std::initializer_list<std::string_view> names) {
  const auto value = xml::num(element, names);
  if (!value) return std::nullopt;
  return base::saturate_cast<std::uint32_t>(*value);
}

// The element's `enabled` child says "FALSE" in any letter case: the editor switched
// it off. Without one it is on.
bool switched_off(const pugi::xml_node element) {
  const auto flag = xml::child(element, "enabled");
  if (!flag) return false;
  const auto text = first_text(*flag);
  return text && base::ascii_lower(base::trim(*text)) == "false";
}

// A transition between two clip items, in sequence frames, and the cut it is aligned
// to. The two clips overlap under it: the outgoing one plays on to its end, the
// incoming one from its start. A dissolve centred on the cut has the cut on a whole
// frame, the earlier one for an odd length; one aligned to start or end (or fading
// from or to black) has it there.
struct Transition {
  double start = 0.0;
  double end = 0.0;
  double cut = 0.0;
};

std::optional<Transition> transition(const pugi::xml_node item) {
  const auto start = xml::num(item, {"start"});
  const auto end = xml::num(item, {"end"});
  if (!start || !end || !(*start >= 0.0) || !(*end >= *start) || !std::isfinite(*end)) return std::nullopt;
  const std::string alignment = base::ascii_lower(trimmed_text_of(item, "alignment"));
  double cut = *start + std::floor((*end - *start) / 2.0);
  if (alignment == "start" || alignment == "start-black") cut = *start;
  if (alignment == "end" || alignment == "end-black") cut = *end;
  return Transition{*start, *end, cut};
}

// Where a clip item lies, in sequence frames: `media` is where its in-point plays,
// `start` and `end` are its edges. An edge inside a transition is written as -1 and is
// the transition's cut, while the item's in and out cover all it plays under it:
//
//   A  start 100, end -1    [100 ............... 160)     in/out: 60 frames
//   transition 140..160                [ dissolve  ]      centred: cut at 150
//   B  start -1, end 220               [140 .................. 220)
//
//   A is 100..150, B is 150..220 with its in-point playing at 140.
struct Placement {
  double media = 0.0;
  double start = 0.0;
  double end = 0.0;
};

// `length` is out - in in sequence frames. Absent when neither edge can be known.
std::optional<Placement> place(const pugi::xml_node item, double length, const std::optional<Transition>& before,
                               const std::optional<Transition>& after) {
  auto given = [&](std::string_view name) -> std::optional<double> {
    const auto frame = xml::num(item, {name});
    return frame && *frame >= 0.0 ? frame : std::nullopt;  // also false for NaN
  };
  const auto start = given("start");
  const auto end = given("end");
  std::optional<double> media = start;
  if (!media && end) media = *end - length;
  if (!media && before) media = before->start;
  if (!media && after) media = after->end - length;
  if (!media) return std::nullopt;
  // A cut outside what the item plays (a document at odds with itself) goes no further
  // than its media.
  Placement p{*media, *media, *media + length};
  if (!start && before) p.start = std::max(p.media, std::min(before->cut, p.media + length));
  if (!end && after) p.end = std::max(p.start, std::min(after->cut, p.media + length));
  return p;
}

// Two definitions of one id that name the same file describe it together: an editor
// may write the picture in one and the sound in the other. One naming another file
// replaces the earlier.
void merge(FileDef& into, FileDef def) {
  if (!equal_paths(def.file.name.path, into.file.name.path) || def.file.name.overlong != into.file.name.overlong) {
    into = std::move(def);
    return;
  }
  MediaInfo& m = def.media;
  const MediaInfo& was = into.media;
  if (!m.duration) m.duration = was.duration;
  if (!m.frame_rate) m.frame_rate = was.frame_rate;
  if (!m.start_timecode) m.start_timecode = was.start_timecode;
  if (!m.source_timecode) m.source_timecode = was.source_timecode;
  if (!m.sample_rate) m.sample_rate = was.sample_rate;
  if (!m.channels) m.channels = was.channels;
  m.has_video = m.has_video || was.has_video;
  def.has_audio = def.has_audio || into.has_audio;
  into = std::move(def);
}

struct Noted {
  std::size_t track;
  pugi::xml_node item;
  std::optional<pugi::xml_node> before;  // the transition right before it in its track
  std::optional<pugi::xml_node> after;   // and right after it
  bool video = false;                    // on a video track
  bool on = true;                        // neither the item nor its track is switched off
};

// The markers that are children of `element`; `at` gives the timeline seconds of one
// of its frame numbers.
template <class At>
std::vector<Marker> markers_of(const pugi::xml_node element, At&& at) {
  std::vector<Marker> out;
  for (const pugi::xml_node m : element.children()) {
    if (m.type() != pugi::node_element || local_name(m) != "marker") continue;
    const auto in = xml::num(m, {"in"});
    if (!in || !(*in >= 0.0)) continue;
    const auto out_frame = xml::num(m, {"out"});
    const double start = at(*in);
    const double end = out_frame && *out_frame > *in ? at(*out_frame) : start;
    out.push_back({trimmed_text_of(m, "name"), trimmed_text_of(m, "comment"), start, end - start});
  }
  return out;
}

bool is_item(const pugi::xml_node n) {
  if (n.type() != pugi::node_element) return false;
  const std::string_view name = local_name(n);
  return name == "clipitem" || name == "transitionitem" || name == "generatoritem";
}

}  // namespace

std::optional<double> rate(const pugi::xml_node element) {
  const auto timebase = xml::num(element, {"rate", "timebase"});
  if (!timebase || !(*timebase > 0.0)) return std::nullopt;
  bool ntsc = false;
  if (const auto r = xml::child(element, "rate")) {
    if (const auto flag = xml::child(*r, "ntsc")) {
      if (const auto text = first_text(*flag)) ntsc = base::ascii_lower(base::trim(*text)) == "true";
    }
  }
  return ntsc ? *timebase * 1000.0 / 1001.0 : *timebase;
}

std::optional<FileDef> file_def(const pugi::xml_node file, const fs::path& folder) {
  const auto url_element = xml::child(file, "pathurl");
  if (!url_element) return std::nullopt;
  const auto url = first_text(*url_element);
  if (!url) return std::nullopt;

  FileDef def;
  const std::string_view text = base::trim(*url);
  def.file = media_url(text, folder);

  const auto r = rate(file);
  const auto media = xml::child(file, "media");
  const auto audio = media ? xml::child(*media, "audio") : std::nullopt;
  if (const auto frames = xml::num(file, {"duration"}); frames && r) def.media.duration = *frames / *r;
  def.media.frame_rate = r;
  if (audio) {
    def.media.sample_rate = count(*audio, {"samplecharacteristics", "samplerate"});
    def.media.channels = count(*audio, {"channelcount"});
  }
  // The recording's own timecode, counted in frames of its rate (else the file's). The
  // in-points count from the file's first frame all the same, so it is kept for a copy
  // to state it again; of a file without sound, which no one probes, it is also where
  // an export's asset starts.
  if (const auto timecode = xml::child(file, "timecode")) {
    if (const auto frame = xml::num(*timecode, {"frame"}); frame && *frame >= 0.0) {
      const auto counted = rate(*timecode);
      SourceTimecode tc{*frame, counted ? counted : r,
                        base::ascii_lower(trimmed_text_of(*timecode, "displayformat")) == "df",
                        trimmed_text_of(*timecode, "string"), {}};
      if (const auto reel = xml::child(*timecode, "reel")) tc.reel = trimmed_text_of(*reel, "name");
      def.media.source_timecode = std::move(tc);
    }
  }
  def.media.has_video = media && xml::child(*media, "video").has_value();
  def.has_audio = !media || audio.has_value();
  if (const auto& tc = def.media.source_timecode; tc && !def.has_audio && tc->rate && *tc->rate > 0.0) {
    def.media.start_timecode = tc->frame / *tc->rate;
  }
  return def;
}

std::expected<std::unique_ptr<Xmeml>, std::string> Xmeml::open(const fs::path& path) {
  try {
    auto contents = base::read_file(path);
    if (!contents) return detail::path_error(path, contents.error());
    if (!base::is_valid_utf8(*contents)) return detail::path_error(path, "the file is not valid UTF-8 text");
    return from_str(path, *contents);
  } catch (const std::bad_alloc&) {
    return detail::path_error(path, "out of memory");  // a file larger than memory
  }
}

namespace {

// A document's id renamed for a copy that holds what carries it, apart from every id
// the copy's own writer gives: "k-" for an item standing in the copy's sequence, and
// "k{n}-" inside the n-th definition written out on its own.
class Carrier {
 public:
  Carrier(pugi::xml_node root, const std::unordered_map<std::string, pugi::xml_node>& file_nodes,
          const std::unordered_map<std::string, pugi::xml_node>& sequence_nodes)
      : files_(file_nodes), sequences_(sequence_nodes) {
    walk(root, [&](pugi::xml_node n) {
      if (const pugi::xml_attribute id = n.attribute("id")) ids_.insert(id.value());
      return false;
    });
  }

  // An item as its document wrote it: its place and its links to the other items of
  // its use written by the copy, each file and nested sequence it names a definition
  // the copy writes in full once.
  std::shared_ptr<const AsWritten> carry(pugi::xml_node item) {
    auto out = std::make_shared<AsWritten>();
    out->format = "xmeml";
    out->id = "k-" + std::string(item.attribute("id").value());
    out->pieces.push_back({Piece::Kind::Text, "<" + std::string(item.name()) + renamed_attributes(item, "k-")});
    std::string held = ">";
    const auto flush = [&] {
      if (!held.empty()) out->pieces.push_back({Piece::Kind::Text, std::move(held)});
      held.clear();
    };
    std::set<std::string> written;  // of the references deeper in it, those defined in it
    for (pugi::xml_node child = item.first_child(); child; child = child.next_sibling()) {
      const std::string_view name = child.type() == pugi::node_element ? local_name(child) : std::string_view();
      const std::string id = child.attribute("id").value();
      if (name == "start") {
        flush();
        // Whether it plays, which its track may have said, where its place is unless
        // it states it.
        if (!xml::child(item, "enabled")) out->pieces.push_back({Piece::Kind::Enabled, {}});
        out->pieces.push_back({Piece::Kind::Place, {}});
      } else if (name == "enabled") {
        flush();
        out->pieces.push_back({Piece::Kind::Enabled, {}});
      } else if (name == "end" || name == "link") {
        continue;
      } else if ((name == "file" && files_.contains(id)) || (name == "sequence" && sequences_.contains(id))) {
        flush();
        const std::string key = fmt::format("xmeml:{}:{}", name, id);
        out->pieces.push_back({Piece::Kind::Definition, key});
        out->resources.push_back(key);
        define(std::string(name), id, key);
      } else {
        pugi::xml_document copy;
        copy.append_copy(child);
        expand(copy, written);
        rename(copy.first_child(), "k-");
        held += xml::node_text(copy.first_child());
      }
    }
    flush();
    out->pieces.push_back({Piece::Kind::Links, {}});
    out->pieces.push_back({Piece::Kind::Text, "</" + std::string(item.name()) + ">"});
    return out;
  }

  std::map<std::string, Definition> definitions;

 private:
  // A file in full as the document first defines it; a nested sequence in full with
  // what it holds, every id in it its own, each file and sequence it names defined
  // in it at its first use.
  void define(const std::string& kind, const std::string& id, const std::string& key) {
    if (definitions.contains(key)) return;
    if (kind == "file") {
      pugi::xml_document copy;
      pugi::xml_node c = copy.append_copy(files_.at(id));
      rename(c, "k-");
      definitions[key] = {xml::node_text(c), fmt::format("<file id=\"k-{}\"/>", xml::esc(id))};
      return;
    }
    const std::string prefix = fmt::format("k{}-", ++defined_);
    pugi::xml_document copy;
    pugi::xml_node c = copy.append_copy(sequences_.at(id));
    std::set<std::string> written;
    expand(c, written);
    rename(c, prefix);
    definitions[key] = {xml::node_text(c), fmt::format("<sequence id=\"{}{}\"/>", prefix, xml::esc(id))};
  }

  // Each reference in `root` to a file or sequence not yet written in it becomes its
  // definition.
  void expand(pugi::xml_node root, std::set<std::string>& written) {
    for (pugi::xml_node n = root.first_child(); n;) {
      pugi::xml_node next = n.next_sibling();
      if (n.type() == pugi::node_element) {
        const std::string_view name = local_name(n);
        const std::string id = n.attribute("id").value();
        const auto& defined = name == "file" ? files_ : sequences_;
        if ((name == "file" || name == "sequence") && !id.empty() && defined.contains(id)) {
          if (written.insert(std::string(name) + ":" + id).second) {
            if (!n.first_child()) {
              pugi::xml_node full = root.insert_copy_before(defined.at(id), n);
              root.remove_child(n);
              n = full;
            }
          } else if (n.first_child()) {
            // Defined again: a reference does.
            pugi::xml_node ref = root.insert_child_before(n.name(), n);
            ref.append_attribute("id").set_value(id.c_str());
            root.remove_child(n);
            n = ref;
          }
        }
        expand(n, written);
      }
      n = next;
    }
  }

  std::string renamed_attributes(pugi::xml_node element, const std::string& prefix) const {
    pugi::xml_document copy;
    pugi::xml_node c = copy.append_child(element.name());
    for (const pugi::xml_attribute a : element.attributes()) c.append_copy(a);
    rename(c, prefix);
    return xml::attributes_text(c);
  }

  void rename(pugi::xml_node root, const std::string& prefix) const {
    const auto renamed = [&](std::string_view value) { return prefix + std::string(value); };
    for (pugi::xml_node n = root; n; n = xml::next_element(n, root)) {
      if (pugi::xml_attribute id = n.attribute("id"); id && ids_.contains(id.value())) {
        id.set_value(renamed(id.value()).c_str());
      }
      if (n.type() == pugi::node_element && (local_name(n) == "linkclipref" || local_name(n) == "masterclipid")) {
        if (pugi::xml_node text = n.first_child(); text && ids_.contains(std::string(base::trim(text.value())))) {
          text.set_value(renamed(base::trim(text.value())).c_str());
        }
      }
    }
  }


  const std::unordered_map<std::string, pugi::xml_node>& files_;
  const std::unordered_map<std::string, pugi::xml_node>& sequences_;
  std::set<std::string> ids_;
  std::size_t defined_ = 0;
};

// What every sequence of one document shares: its file definitions, those of no
// path (a title, a generator's picture), the definitions of its sequences, the
// carrier of items as written, and what each nested sequence plays, read once.
struct Reading {
  std::unordered_map<std::string, FileDef> files;
  std::unordered_map<std::string, pugi::xml_node> file_nodes;      // every file in full, by id: the first
  std::unordered_map<std::string, pugi::xml_node> drawn;           // those without a path
  std::unordered_map<std::string, pugi::xml_node> sequence_nodes;  // every sequence in full, by id
  std::unique_ptr<Carrier> carrier;
  std::unordered_map<std::string, std::shared_ptr<const Content>> contents;  // by sequence id
  bool too_deep = false;
};

// Real projects nest sequences a few levels deep; a hostile document nested far deeper
// is refused instead of exhausting the stack.
constexpr int kMaxDepth = 100;

// One sequence's tracks, item by item, as a project's timeline.
class SequenceReader {
 public:
  SequenceReader(Reading& reading, pugi::xml_node sequence, double fps, bool carry, int depth)
      : reading_(reading), sequence_(sequence), fps_(fps), carry_(carry), depth_(depth) {}

  detail::TimelineRead read;
  std::vector<std::string> issues;  // the missing files, then those skipped unplaced
  std::size_t without_media = 0;
  std::size_t video_only = 0;
  std::size_t effects = 0;
  std::size_t transitions = 0;
  std::size_t nested = 0;    // nested sequences and multicam clips, each use once
  std::size_t multicam = 0;

  void run() {
    note_items();
    for (const Noted& noted : audio_items_) heard_id(noted.item);
    for (const auto* list : {&audio_items_, &video_items_}) {
      for (const Noted& noted : *list) read_item(noted);
    }
    issues.insert(issues.end(), unplaced_.begin(), unplaced_.end());
  }

 private:
  // The items of every track, each with the transitions beside it.
  void note_items() {
    const auto media = xml::child(sequence_, "media");
    if (!media) return;
    for (const bool video : {true, false}) {
      const auto kind = xml::child(*media, video ? "video" : "audio");
      if (!kind) continue;
      std::size_t n = 0;
      for (const pugi::xml_node track : kind->children()) {
        if (track.type() != pugi::node_element || local_name(track) != "track") continue;
        const std::size_t index = read.tracks.size();
        read.tracks.push_back({fmt::format("{}{}", video ? "V" : "A", ++n), video});
        const bool track_on = !switched_off(track);
        std::vector<pugi::xml_node> items;
        for (const pugi::xml_node item : track.children()) {
          if (is_item(item)) items.push_back(item);
        }
        auto transition_at = [&](std::size_t i) -> std::optional<pugi::xml_node> {
          if (i >= items.size() || local_name(items[i]) != "transitionitem") return std::nullopt;
          return items[i];
        };
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (local_name(items[i]) == "transitionitem") {
            ++transitions;
            continue;
          }
          (video ? video_items_ : audio_items_)
              .push_back({index, items[i], i > 0 ? transition_at(i - 1) : std::nullopt, transition_at(i + 1), video,
                          track_on && !switched_off(items[i])});
        }
      }
    }
  }

  static std::optional<std::string_view> file_id(const pugi::xml_node item) {
    const auto file = xml::child(item, "file");
    const pugi::xml_attribute id = file ? file->attribute("id") : pugi::xml_attribute();
    if (!id) return std::nullopt;
    return std::string_view(id.value());
  }

  // Whether an item can give sound is a fact of its track: an audio track's item
  // does, and a file that one of them uses has sound for its video items too, however
  // its definitions describe it.
  void heard_id(const pugi::xml_node item) {
    if (const auto id = file_id(item)) heard_.insert(*id);
  }

  void count_effects(const pugi::xml_node item) {
    for (const pugi::xml_node f : item.children()) {
      if (f.type() == pugi::node_element && local_name(f) == "filter") ++effects;
    }
  }

  void read_item(const Noted& noted) {
    const pugi::xml_node item = noted.item;
    count_effects(item);
    if (local_name(item) == "generatoritem") {
      read_drawn(noted, CarriedKind::Generator, generator_name(item));
      return;
    }
    if (const auto nested_sequence = xml::child(item, "sequence")) {
      read_nested(noted, *nested_sequence);
      return;
    }
    if (xml::child(item, "multiclip")) {
      read_multiclip(noted);
      return;
    }
    const auto id = file_id(item);
    if (const auto def = id ? reading_.files.find(std::string(*id)) : reading_.files.end(); def != reading_.files.end()) {
      read_clip(noted, std::string(*id), def->second);
      return;
    }
    if (const auto drawn = id ? reading_.drawn.find(std::string(*id)) : reading_.drawn.end();
        drawn != reading_.drawn.end()) {
      // A file of no path: a title, a slug, a colour matte the editor made.
      std::string source = trimmed_text_of(drawn->second, "mediaSource");
      read_drawn(noted, CarriedKind::Title, source.empty() ? trimmed_text_of(drawn->second, "name") : source);
      return;
    }
    ++without_media;
  }

  // Where an item plays, in timeline seconds: its place, its in-point (in its own
  // frames) and its length, as a clip's; absent where neither edge is known.
  std::optional<UseSpan> span_of(const pugi::xml_node item, const Noted& noted, double item_rate) const {
    const auto in = xml::num(item, {"in"});
    const auto out = xml::num(item, {"out"});
    if (!in || !out) return std::nullopt;
    // Start and end count frames of the sequence, in and out those of the item.
    const double scale = item_rate == fps_ ? 1.0 : fps_ / item_rate;
    const auto placed = place(item, (*out - *in) * scale, noted.before ? transition(*noted.before) : std::nullopt,
                              noted.after ? transition(*noted.after) : std::nullopt);
    if (!placed) return std::nullopt;
    const double trimmed_head = (placed->start - placed->media) / fps_;
    const double trimmed_tail = (placed->media + (*out - *in) * scale - placed->end) / fps_;
    return UseSpan{placed->start / fps_, *in / item_rate + trimmed_head,
                   (*out - *in) / item_rate - trimmed_head - trimmed_tail};
  }

  void skipped_unplaced(const Noted& noted) {
    unplaced_.push_back(fmt::format("{}: clip \"{}\" was skipped: where it starts and ends is not known",
                                    read.tracks[noted.track].name, trimmed_text_of(noted.item, "name")));
  }

  // A clip item of a media file: a clip, or a picture of a file without sound.
  void read_clip(const Noted& noted, const std::string& id, const FileDef& f) {
    const pugi::xml_node item = noted.item;
    // A picture of a file without sound: kept as it is, never synced.
    const bool picture_alone = noted.video && !f.has_audio && !heard_.contains(id);
    if (picture_alone) ++video_only;
    const double item_rate = rate(item).value_or(fps_);
    if (!xml::num(item, {"in"}) || !xml::num(item, {"out"})) {
      if (!picture_alone) ++without_media;
      return;
    }
    const auto span = span_of(item, noted, item_rate);
    if (!span) {
      if (!picture_alone) skipped_unplaced(noted);
      return;
    }
    const Track& track = read.tracks[noted.track];
    ClipSpan clip{trimmed_text_of(item, "name"), f.file.name.path, noted.track, span->start, span->source_start,
                  span->duration};
    // A video item plays the picture; its file's sound comes from the audio items.
    clip.picture = noted.video;
    clip.enabled = !noted.video && noted.on;
    clip.sound_used = !noted.video;
    clip.picture_enabled = !noted.video || noted.on;
    clip.source_frame_rate = item_rate;
    clip.relative = f.file.relative;
    // A clip marker counts frames of the item's media, as its in-point does.
    const double origin = clip.start - clip.source_start;
    clip.markers = markers_of(item, [&](double frame) { return origin + frame / item_rate; });
    // The channel of a stereo or multichannel recording that this audio item plays.
    if (const auto source = xml::child(item, "sourcetrack"); source && !noted.video) {
      clip.channel = trimmed_text_of(*source, "trackindex");
    }
    if (picture_alone) {
      read.pictures.push_back({std::move(clip.name), std::move(clip.path), std::move(clip.relative), noted.track,
                               *span, noted.on, item_rate, f.media, std::move(clip.markers)});
      return;
    }
    const double tolerance = 0.5 / fps_;
    if (const auto twin = twin_of(read.clips, clip.path, clip.start, clip.source_start, tolerance)) {
      detail::fold_twin(read.clips[*twin], clip);
      return;
    }
    if (auto missing = detail::missing_file(track.name, f.file.name.path, f.file.name.overlong, f.file.local)) {
      issues.push_back(std::move(*missing));
    }
    read.clips.push_back(std::move(clip));
    read.media.push_back(f.media);
  }

  // An item the sync leaves alone, where it plays; absent where its place is not known.
  std::optional<Carried> carried_item(const Noted& noted, CarriedKind kind) {
    const pugi::xml_node item = noted.item;
    const double item_rate = rate(item).value_or(fps_);
    auto span = span_of(item, noted, item_rate);
    if (!span) {
      // A generator may state its place alone: what it draws starts with it.
      const auto start = xml::num(item, {"start"});
      const auto end = xml::num(item, {"end"});
      if (start && end && *start >= 0.0 && *end >= *start) span = UseSpan{*start / fps_, 0.0, (*end - *start) / fps_};
    }
    if (!span) {
      skipped_unplaced(noted);
      return std::nullopt;
    }
    Carried c;
    c.kind = kind;
    c.name = trimmed_text_of(item, "name");
    c.track = noted.track;
    c.span = *span;
    c.picture = noted.video;
    c.sound = !noted.video;
    c.enabled = noted.on;
    const double origin = span->start - span->source_start;
    c.markers = markers_of(item, [&](double frame) { return origin + frame / item_rate; });
    const auto [at, added] = uses_.try_emplace(use_key(item), uses_.size());
    c.group = at->second;
    if (carry_) c.own = reading_.carrier->carry(item);
    return c;
  }

  void keep(Carried c, bool new_use, std::size_t& counted) {
    if (new_use) ++counted;
    read.carried.push_back(std::move(c));
  }

  bool new_use(const Noted& noted) const { return !uses_.contains(use_key(noted.item)); }

  // What the items of one use (a nested sequence's picture and its sounds) share: the
  // first of the items linked together, each naming them all; by name and edges where
  // they link none.
  static std::string use_key(pugi::xml_node item) {
    std::string first;
    for (const pugi::xml_node link : item.children("link")) {
      if (first.empty()) first = item.attribute("id").value();
      const std::string ref = trimmed_text_of(link, "linkclipref");
      if (!ref.empty() && (first.empty() || ref < first)) first = ref;
    }
    if (!first.empty()) return "link:" + first;
    return fmt::format("{}\n{}\n{}", trimmed_text_of(item, "name"), trimmed_text_of(item, "start"),
                       trimmed_text_of(item, "end"));
  }

  static std::string generator_name(const pugi::xml_node item) {
    const auto effect = xml::child(item, "effect");
    return effect ? trimmed_text_of(*effect, "name") : std::string();
  }

  // A generator item, or a clip item of a file without a path: what it draws is its
  // own, and the copy keeps it as it is.
  void read_drawn(const Noted& noted, CarriedKind kind, std::string effect) {
    if (auto c = carried_item(noted, kind)) {
      c->effect = std::move(effect);
      if (c->name.empty()) c->name = c->effect;
      read.carried.push_back(std::move(*c));
    }
  }

  // A clip item of another sequence: what that sequence plays, in place.
  void read_nested(const Noted& noted, pugi::xml_node sequence) {
    const bool first = new_use(noted);
    if (auto c = carried_item(noted, CarriedKind::Compound)) {
      c->content = content_of(sequence.attribute("id").value());
      c->picture = noted.video && c->content && has_uses(*c->content, true);
      c->sound = !noted.video && c->content && has_uses(*c->content, false);
      if (!c->content) {
        c->picture = noted.video;
        c->sound = !noted.video;
      }
      keep(std::move(*c), first, nested);
    }
  }

  // A multicam clip: kept as the document wrote it; what its angles play is not read.
  void read_multiclip(const Noted& noted) {
    const bool first = new_use(noted);
    if (auto c = carried_item(noted, CarriedKind::Multicam)) keep(std::move(*c), first, multicam);
  }

  static bool has_uses(const Content& content, bool pictures) {
    return std::any_of(content.uses.begin(), content.uses.end(), [&](const InnerUse& u) { return u.picture == pictures; });
  }

  // What the sequence of `id` plays, read once for all its uses; absent for one the
  // document does not define.
  std::shared_ptr<const Content> content_of(const std::string& id) {
    if (const auto known = reading_.contents.find(id); known != reading_.contents.end()) return known->second;
    const auto node = reading_.sequence_nodes.find(id);
    if (node == reading_.sequence_nodes.end()) return nullptr;
    if (depth_ >= kMaxDepth) {
      reading_.too_deep = true;
      return nullptr;
    }
    reading_.contents[id] = std::make_shared<const Content>();  // a sequence holding itself holds nothing
    SequenceReader inner(reading_, node->second, rate(node->second).value_or(fps_), false, depth_ + 1);
    inner.run();
    auto content = std::make_shared<Content>();
    content->name = trimmed_text_of(node->second, "name");
    if (const auto frames = xml::num(node->second, {"duration"})) content->duration = *frames / inner.fps_;
    detail::add_uses(*content, inner.read, true, true);
    reading_.contents[id] = content;
    return content;
  }

  Reading& reading_;
  const pugi::xml_node sequence_;
  const double fps_;
  const bool carry_;  // keeps each carried item as written: the sequence a copy holds
  const int depth_;
  std::vector<Noted> audio_items_;
  std::vector<Noted> video_items_;
  std::unordered_set<std::string_view> heard_;
  std::vector<std::string> unplaced_;
  std::map<std::string, std::size_t> uses_;  // carried uses by use_key
};

// Every file and sequence definition of the document, wherever it stands: they may
// stand outside the sequence and after the items that refer to them; of the files
// one pass collects them all, a later one winning.
Reading read_definitions(const pugi::xml_node root, const fs::path& folder) {
  Reading r;
  walk(root, [&](pugi::xml_node n) {
    const std::string_view name = local_name(n);
    const pugi::xml_attribute id = n.attribute("id");
    if (!id || !n.first_child()) return false;
    if (name == "sequence") {
      if (xml::child(n, "media")) r.sequence_nodes.try_emplace(id.value(), n);
      return false;
    }
    if (name != "file") return false;
    r.file_nodes.try_emplace(id.value(), n);
    if (auto def = file_def(n, folder)) {
      const auto [at, added] = r.files.try_emplace(std::string(id.value()), *def);
      if (!added) merge(at->second, std::move(*def));
    } else if (!xml::child(n, "pathurl")) {
      r.drawn.try_emplace(id.value(), n);
    }
    return false;
  });
  r.carrier = std::make_unique<Carrier>(root, r.file_nodes, r.sequence_nodes);
  return r;
}

}  // namespace

std::expected<std::unique_ptr<Xmeml>, std::string> Xmeml::from_str(fs::path path, std::string_view text) {
  try {
    pugi::xml_document doc;
    // Document type declarations are accepted (and skipped); a UTF-8 byte order mark,
    // which Premiere writes, is dropped by the parser. White space that is an element's
    // only content stays text, so a blank path URL still makes a definition.
    const pugi::xml_parse_result parsed = doc.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
    if (!parsed) return detail::path_error(path, fmt::format("{} at byte {}", parsed.description(), parsed.offset));
    const pugi::xml_node root = doc.document_element();
    if (!root || local_name(root) != "xmeml") {
      return detail::path_error(path, "not a Premiere / Final Cut Pro 7 XML file");
    }

    // The root's own sequence wins; otherwise the first one anywhere (inside a bin).
    std::optional<pugi::xml_node> sequence = xml::child(root, "sequence");
    if (!sequence) {
      walk(root, [&](pugi::xml_node n) {
        if (local_name(n) != "sequence") return false;
        sequence = n;
        return true;
      });
    }
    if (!sequence) return detail::path_error(path, "no sequence");

    std::unique_ptr<Xmeml> x(new Xmeml());
    x->fps_ = rate(*sequence).value_or(kDefaultFps);
    x->project_name_ = trimmed_text_of(*sequence, "name");

    Reading reading = read_definitions(root, detail::project_folder(path));
    SequenceReader reader(reading, *sequence, x->fps_, true, 0);
    reader.run();
    if (reading.too_deep) {
      return detail::path_error(path, fmt::format("sequences are nested more than {} levels deep", kMaxDepth));
    }
    x->tracks_ = std::move(reader.read.tracks);
    x->clips_ = std::move(reader.read.clips);
    x->media_ = std::move(reader.read.media);
    x->issues_ = std::move(reader.issues);
    Sequence& seq = x->sequence_;
    seq.pictures = std::move(reader.read.pictures);
    seq.carried = std::move(reader.read.carried);
    seq.definitions = std::move(reading.carrier->definitions);
    seq.effects = reader.effects;
    seq.transitions = reader.transitions;

    if (reader.without_media > 0) {
      x->issues_.push_back(fmt::format("{} clip(s) without usable media were skipped", reader.without_media));
    }
    if (reader.video_only > 0) x->issues_.push_back(detail::video_only_issue(reader.video_only));
    // About what an export does with the clips; a sequence without one has no export to
    // speak of, and the lines above say why it has none.
    if (!x->clips_.empty()) {
      x->issues_.emplace_back("Export regenerates the sequence: effects and transitions are not carried over");
    }

    seq.name = x->project_name_;
    if (const auto timecode = xml::child(*sequence, "timecode")) {
      const double tc_rate = rate(*timecode).value_or(x->fps_);
      if (const auto frame = xml::num(*timecode, {"frame"}); frame && *frame > 0.0) seq.start_timecode = *frame / tc_rate;
      seq.drop_frame = base::ascii_lower(trimmed_text_of(*timecode, "displayformat")) == "df";
    }
    seq.markers = markers_of(*sequence, [&](double frame) { return frame / x->fps_; });
    x->path_ = std::move(path);
    return x;
  } catch (const std::bad_alloc&) {
    return detail::path_error(path, "out of memory");
  } catch (const std::exception& e) {
    return detail::path_error(path, e.what());
  }
}

const fs::path& Xmeml::path() const { return path_; }

std::string Xmeml::description() const {
  const std::string name = project_name_.empty() ? std::string() : fmt::format(" \"{}\"", project_name_);
  return fmt::format("Premiere / FCP 7 XML{}, {} fps", name,
                     base::shortest(base::round_half_away(fps_ * 1000.0) / 1000.0));
}

const std::vector<Track>& Xmeml::tracks() const { return tracks_; }

const std::vector<ClipSpan>& Xmeml::clips() const { return clips_; }

std::vector<std::string> Xmeml::issues() const { return issues_; }

fs::path Xmeml::suggested_output() const { return sync_name(path_); }

MediaInfo Xmeml::media(std::size_t clip) const { return clip < media_.size() ? media_[clip] : MediaInfo{}; }

std::optional<double> Xmeml::frame_rate() const { return fps_; }

Sequence Xmeml::sequence() const { return sequence_; }


const std::string& Xmeml::project_name() const { return project_name_; }

double Xmeml::fps() const { return fps_; }

WriteResult Xmeml::write(const fs::path& out, std::span<const ClipMove> moves) const {
  // The synced copy is a new document of this project: the export's own path.
  return export_::export_(Target::Xmeml, *this, moves, [this](std::size_t clip) { return media(clip); }, out);
}

}  // namespace project::xmeml
