#include "parse.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/file.hpp"
#include "base/number.hpp"
#include "base/path.hpp"

namespace als::parse {
namespace {

Error structure(std::string text) { return {Error::Structure, std::move(text)}; }

std::string_view local_name(const char* name) {
  const std::string_view n(name);
  const std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// A number attribute as a field; "not a number: {quoted}" otherwise.
std::expected<Field<double>, Error> number_of(const Text& text, pugi::xml_attribute a) {
  const std::optional<double> v = base::parse_f64(a.value());
  if (!v) return std::unexpected(structure("not a number: " + parse::quoted(a.value())));
  return Field<double>{range_of(text, a), *v};
}

// A number attribute of the element itself; `missing_name` fills "missing {}".
std::expected<Field<double>, Error> num_attribute(const Text& text, pugi::xml_node element, const char* name,
                                                  std::string_view missing_name) {
  const pugi::xml_attribute a = element.attribute(name);
  if (!a) return std::unexpected(structure(fmt::format("missing {}", missing_name)));
  return number_of(text, a);
}

// A warp marker's time: a missing attribute counts as 0.
std::expected<double, Error> marker_time(pugi::xml_node marker, const char* name) {
  const pugi::xml_attribute a = marker.attribute(name);
  const char* raw = a ? a.value() : "0";
  const std::optional<double> v = base::parse_f64(raw);
  if (!v) return std::unexpected(structure("not a number: " + parse::quoted(raw)));
  return *v;
}

std::optional<std::string> non_empty_value(pugi::xml_node element, std::string_view name) {
  const pugi::xml_node c = child(element, name);
  const pugi::xml_attribute a = c.attribute("Value");
  if (!a || *a.value() == '\0') return std::nullopt;
  return std::string(a.value());
}

// Skips a start or end tag from its "<"; returns the index after its ">" and whether
// it closed itself ("/>"). Quoted attribute values may hold ">".
std::size_t skip_tag(std::string_view text, std::size_t lt, bool& self_closing) {
  std::size_t i = lt + 1;
  char quote = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      self_closing = text[i - 1] == '/';
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t skip_past(std::string_view text, std::size_t from, std::string_view terminator) {
  const std::size_t at = text.find(terminator, from);
  return at == std::string_view::npos ? at : at + terminator.size();
}

// The FloatEvent children of `events` that carry a Value, in document order.
std::vector<pugi::xml_node> float_events(pugi::xml_node events) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node e = events.first_child(); e; e = e.next_sibling()) {
    if (e.type() == pugi::node_element && local_name(e.name()) == "FloatEvent" && e.attribute("Value")) {
      out.push_back(e);
    }
  }
  return out;
}

// Live 8 writes no Manual value: the event at the earliest Time (one far before the
// arrangement's start) holds the set's tempo. The first of equal times; empty when no
// event has a Time that is a number.
pugi::xml_node earliest(const std::vector<pugi::xml_node>& events) {
  pugi::xml_node best;
  double best_time = 0.0;
  for (const pugi::xml_node e : events) {
    const std::optional<double> t = base::parse_f64(e.attribute("Time").value());
    if (!t || std::isnan(*t)) continue;
    if (!best || *t < best_time) {
      best = e;
      best_time = *t;
    }
  }
  return best;
}

// Compared as text: 120 and 120.0 are two different events to Live.
bool varies(const std::vector<std::string_view>& values) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] != values[i - 1]) return true;
  }
  return false;
}

std::string removed_warning(double bpm) {
  return fmt::format("tempo automation removed, using fixed {} BPM", base::readable_float(bpm, 2));
}

// Lists the whole element, its start tag to its end, for the copy to leave out.
std::expected<void, Error> remove_element(const Text& text, pugi::xml_node element, LiveSet& set) {
  const auto lt = static_cast<std::size_t>(element.name() - text.copy) - 1;
  const std::size_t end = element_end(text.original, lt);
  // Unreachable after a successful parse; kept so a range never runs off the text.
  if (end == std::string_view::npos) {
    return std::unexpected(structure(fmt::format("unterminated {}", local_name(element.name()))));
  }
  set.removals.emplace_back(lt, end);
  return {};
}

// The Dir of every RelativePathElement child of `list`, in order.
std::vector<std::string_view> dirs_of(pugi::xml_node list) {
  std::vector<std::string_view> out;
  for (pugi::xml_node e = list.first_child(); e; e = e.next_sibling()) {
    if (e.type() == pugi::node_element && local_name(e.name()) == "RelativePathElement") {
      out.emplace_back(e.attribute("Dir").value());
    }
  }
  return out;
}

// A file named by folder names below `base`, an empty name stepping up to the parent
// folder (never above the root), as Live reads the list. `written` is the list as a
// relative path ("../x/name"); no path is made of one too long to be a path.
base::MediaName walk_from(const std::filesystem::path& base, const std::vector<std::string_view>& dirs,
                          std::string_view name, const std::string& written) {
  if (base.native().size() + written.size() > base::kMaxPathBytes) {
    return base::media_name((base / "").native() + written);
  }
  std::filesystem::path at = base;
  for (const std::string_view d : dirs) {
    if (d.empty()) {
      // Lexically, so the path reads as the folder it names; a base that ends in ".."
      // goes up once more.
      if (!at.has_relative_path()) continue;
      at = at.filename() == ".." ? at / ".." : at.parent_path();
    } else {
      at /= std::filesystem::path(d).relative_path();  // a name is never a root
    }
  }
  return {at / std::filesystem::path(name).relative_path(), std::nullopt};
}

// The folder names and file name as a relative path, an empty name written "..".
std::string written_path(const std::vector<std::string_view>& dirs, std::string_view name) {
  std::string out;
  for (const std::string_view d : dirs) {
    out += d.empty() ? std::string_view("..") : d;
    out += '/';
  }
  out += name;
  return out;
}

// Where Live looks for a clip's sample, in the order it is tried: the relative
// reference, the absolute Path, and the absolute folders of the search hint. Live 11
// and later write the first two as values; Live 8 to 10 write no Path but the
// relative reference as a list of folder names with the file's Name apart, and the
// hint.
struct SampleRef {
  std::optional<base::MediaName> relative;  // resolved against its base folder
  std::optional<base::MediaName> absolute;
  std::optional<base::MediaName> hint;
};

SampleRef sample_ref(pugi::xml_node file_ref, const Folders& folders, Clip& clip) {
  SampleRef ref;
  // RelativePathType 3: relative to the Live Project's root; 1 (and the library kinds,
  // whose folders only Live knows): relative to the set's own folder.
  const bool in_project = std::string_view(child(file_ref, "RelativePathType").attribute("Value").value()) == "3";
  const std::filesystem::path& base = in_project ? folders.project : folders.set;
  clip.absolute_path = non_empty_value(file_ref, "Path");
  if (clip.absolute_path) ref.absolute = base::media_name(*clip.absolute_path);

  const pugi::xml_node relative = child(file_ref, "RelativePath");
  const std::string_view name = child(file_ref, "Name").attribute("Value").value();
  if (relative.attribute("Value")) {
    clip.relative_path = non_empty_value(file_ref, "RelativePath");
    // Joining an absolute relative path replaces the folder, as it should; a network
    // path ("\\studio-nas\share\a.wav") is one too, though not here.
    if (clip.relative_path) {
      ref.relative = base::media_name(*clip.relative_path,
                                      base::is_network_path(*clip.relative_path) ? std::filesystem::path() : base);
    }
  } else if (relative && !name.empty() &&
             std::string_view(child(file_ref, "HasRelativePath").attribute("Value").value()) != "false") {
    const std::vector<std::string_view> dirs = dirs_of(relative);
    clip.relative_path = written_path(dirs, name);
    ref.relative = walk_from(base, dirs, name, *clip.relative_path);
  }
  if (!name.empty()) {
    const std::vector<std::string_view> dirs = dirs_of(child(child(file_ref, "SearchHint"), "PathHint"));
    if (!dirs.empty()) ref.hint = walk_from("/", dirs, name, written_path(dirs, name));
  }
  return ref;
}

}  // namespace

bool exists_here(const std::filesystem::path& path) {
  return path.is_absolute() && !base::is_network_path(path.native()) && base::file_exists(path);
}

namespace {

// The first reference whose file exists; else the absolute Path, which names the file
// wherever the set is opened, then the relative one, then the hint. A reference too
// long to be a path names no file and is passed over while another can be shown. One
// written as a network path that names a file here ("//Users/me/a.wav") is that file.
void resolve_sample(pugi::xml_node file_ref, const Folders& folders, Clip& clip) {
  SampleRef ref = sample_ref(file_ref, folders, clip);
  for (auto* r : {&ref.relative, &ref.absolute, &ref.hint}) {
    if (!*r || (*r)->overlong) continue;
    if (auto here = base::local_file_of_share((*r)->path.native())) (*r)->path = std::move(*here);
    if (exists_here((*r)->path)) {
      clip.path = std::move((*r)->path);
      return;
    }
  }
  const base::MediaName* fallback = nullptr;
  for (auto* r : {&ref.absolute, &ref.relative, &ref.hint}) {
    if (!*r) continue;
    if (!(*r)->overlong) {
      clip.path = std::move((*r)->path);
      return;
    }
    if (fallback == nullptr) fallback = &**r;
  }
  if (fallback != nullptr) clip.overlong = fallback->overlong;
}

}  // namespace


pugi::xml_node child(pugi::xml_node element, std::string_view name) {
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  }
  return {};
}

ByteRange range_of(const Text& text, pugi::xml_attribute attribute) {
  // In-place parsing leaves every value pointer inside the copy, at the offset the
  // value has in the original; entity decoding only shortens it in place.
  const auto start = static_cast<std::size_t>(attribute.value() - text.copy);
  const char quote = text.original[start - 1];
  const std::size_t end = text.original.find(quote, start);
  return {start, end};
}

std::expected<Field<std::string>, Error> value(const Text& text, pugi::xml_node element, std::string_view name) {
  const pugi::xml_node c = child(element, name);
  const pugi::xml_attribute a = c.attribute("Value");
  if (!a) return std::unexpected(structure(fmt::format("missing {}@Value", name)));
  return Field<std::string>{range_of(text, a), a.value()};
}

std::expected<Field<double>, Error> num(const Text& text, pugi::xml_node element, std::string_view name) {
  auto v = value(text, element, name);
  if (!v) return std::unexpected(std::move(v.error()));
  const std::optional<double> n = base::parse_f64(v->value);
  if (!n) return std::unexpected(structure("not a number: " + parse::quoted(v->value)));
  return Field<double>{v->range, *n};
}

std::expected<Field<bool>, Error> boolean(const Text& text, pugi::xml_node element, std::string_view name) {
  auto v = value(text, element, name);
  if (!v) return std::unexpected(std::move(v.error()));
  return Field<bool>{v->range, v->value == "true"};
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::expected<void, Error> parse_tempo(const Text& text, pugi::xml_node set_element, LiveSet& set) {
  pugi::xml_node main = child(set_element, "MainTrack");
  if (!main) main = child(set_element, "MasterTrack");
  if (!main) return std::unexpected(structure("missing MainTrack"));
  pugi::xml_node tempo = child(child(child(main, "DeviceChain"), "Mixer"), "Tempo");
  // Live 8 keeps the master mixer in MasterChain.
  if (!tempo) tempo = child(child(child(main, "MasterChain"), "Mixer"), "Tempo");
  if (!tempo) return std::unexpected(structure("missing Tempo"));
  const std::vector<pugi::xml_node> events = float_events(child(child(tempo, "ArrangerAutomation"), "Events"));
  const pugi::xml_node own = child(tempo, "Manual") ? pugi::xml_node() : earliest(events);
  auto manual = own ? number_of(text, own.attribute("Value")) : num(text, tempo, "Manual");
  if (!manual) return std::unexpected(std::move(manual.error()));
  // Every clip time is divided by the tempo; NaN, infinity, zero or a negative tempo
  // would turn into NaN or infinity written back into the copy.
  if (!std::isfinite(manual->value) || manual->value <= 0.0) {
    const auto [s, e] = manual->range;
    return std::unexpected(structure("not a usable tempo: " + parse::quoted(text.original.substr(s, e - s))));
  }
  set.tempo = *manual;

  if (own) {
    // The events after the set's own one are its tempo automation: cut out when they
    // vary, while the one that holds the tempo stays.
    std::vector<std::string_view> values;
    for (const pugi::xml_node e : events) values.emplace_back(e.attribute("Value").value());
    if (!varies(values)) return {};
    set.warnings.push_back(removed_warning(set.tempo.value));
    for (const pugi::xml_node e : events) {
      if (e == own) continue;
      if (auto removed = remove_element(text, e, set); !removed) return removed;
    }
    return {};
  }

  const pugi::xml_attribute target_id = child(tempo, "AutomationTarget").attribute("Id");
  if (!target_id) return {};
  const pugi::xml_node envelopes = child(child(main, "AutomationEnvelopes"), "Envelopes");
  for (pugi::xml_node env = envelopes.first_child(); env; env = env.next_sibling()) {
    if (env.type() != pugi::node_element || local_name(env.name()) != "AutomationEnvelope") continue;
    const pugi::xml_attribute pointee = child(child(env, "EnvelopeTarget"), "PointeeId").attribute("Value");
    if (!pointee || std::strcmp(pointee.value(), target_id.value()) != 0) continue;
    std::vector<std::string_view> values;
    // Descendants in document order.
    for (pugi::xml_node n = env.first_child(); n;) {
      if (n.type() == pugi::node_element && local_name(n.name()) == "FloatEvent") {
        if (const pugi::xml_attribute v = n.attribute("Value")) values.emplace_back(v.value());
      }
      if (n.first_child()) {
        n = n.first_child();
        continue;
      }
      while (n != env && !n.next_sibling()) n = n.parent();
      if (n == env) break;
      n = n.next_sibling();
    }
    if (!varies(values)) continue;
    set.warnings.push_back(removed_warning(set.tempo.value));
    if (auto removed = remove_element(text, env, set); !removed) return removed;
  }
  return {};
}

std::vector<Locator> parse_locators(pugi::xml_node set_element) {
  std::vector<Locator> out;
  const pugi::xml_node list = child(child(set_element, "Locators"), "Locators");
  for (pugi::xml_node l = list.first_child(); l; l = l.next_sibling()) {
    if (l.type() != pugi::node_element || local_name(l.name()) != "Locator") continue;
    const std::optional<double> time = base::parse_f64(child(l, "Time").attribute("Value").value());
    if (!time || !std::isfinite(*time)) continue;
    out.push_back({child(l, "Name").attribute("Value").value(), child(l, "Annotation").attribute("Value").value(), *time});
  }
  return out;
}

std::expected<Track, Error> parse_track(const Text& text, pugi::xml_node element, const Folders& folders) {
  Track track;
  track.id = element.attribute("Id").value();
  // Live 8 writes only the name the user gave; later versions also the one Live shows.
  const pugi::xml_node name = child(element, "Name");
  track.name = child(name, "EffectiveName").attribute("Value").value();
  if (track.name.empty()) track.name = child(name, "UserName").attribute("Value").value();
  const pugi::xml_node sequencer = child(child(element, "DeviceChain"), "MainSequencer");
  // Session View slots: ClipSlotList/ClipSlot/ClipSlot/Value/AudioClip.
  const pugi::xml_node slots = child(sequencer, "ClipSlotList");
  for (pugi::xml_node slot = slots.first_child(); slot; slot = slot.next_sibling()) {
    if (slot.type() != pugi::node_element || local_name(slot.name()) != "ClipSlot") continue;
    if (child(child(child(slot, "ClipSlot"), "Value"), "AudioClip")) ++track.session_clips;
  }
  const pugi::xml_node events = child(child(child(sequencer, "Sample"), "ArrangerAutomation"), "Events");
  for (pugi::xml_node c = events.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || local_name(c.name()) != "AudioClip") continue;
    auto clip = parse_clip(text, c, folders);
    if (!clip) return std::unexpected(std::move(clip.error()));
    track.clips.push_back(std::move(*clip));
  }
  return track;
}

std::expected<Clip, Error> parse_clip(const Text& text, pugi::xml_node element, const Folders& folders) {
  Clip clip;
  auto time = num_attribute(text, element, "Time", "AudioClip@Time");
  if (!time) return std::unexpected(std::move(time.error()));
  clip.time = *time;

  const pugi::xml_node loop = child(element, "Loop");
  if (!loop) return std::unexpected(structure("missing Loop"));

  const pugi::xml_node markers = child(element, "WarpMarkers");
  for (pugi::xml_node m = markers.first_child(); m; m = m.next_sibling()) {
    if (m.type() != pugi::node_element || local_name(m.name()) != "WarpMarker") continue;
    auto sec = marker_time(m, "SecTime");
    if (!sec) return std::unexpected(std::move(sec.error()));
    auto beat = marker_time(m, "BeatTime");
    if (!beat) return std::unexpected(std::move(beat.error()));
    clip.warp_markers.push_back({*sec, *beat});
  }

  const pugi::xml_node file_ref = child(child(element, "SampleRef"), "FileRef");
  if (!file_ref) return std::unexpected(structure("missing SampleRef/FileRef"));
  resolve_sample(file_ref, folders, clip);

  clip.name = child(element, "Name").attribute("Value").value();

  struct NumStep {
    pugi::xml_node parent;
    const char* name;
    Field<double>* field;
  };
  const NumStep steps[] = {
      {element, "CurrentStart", &clip.current_start}, {element, "CurrentEnd", &clip.current_end},
      {loop, "LoopStart", &clip.loop_start},           {loop, "LoopEnd", &clip.loop_end},
      {loop, "StartRelative", &clip.start_relative},
  };
  for (const NumStep& s : steps) {
    auto v = num(text, s.parent, s.name);
    if (!v) return std::unexpected(std::move(v.error()));
    *s.field = *v;
  }
  auto loop_on = boolean(text, loop, "LoopOn");
  if (!loop_on) return std::unexpected(std::move(loop_on.error()));
  clip.loop_on = *loop_on;

  if (auto v = num(text, loop, "HiddenLoopStart")) clip.hidden_loop_start = *v;
  if (auto v = num(text, loop, "HiddenLoopEnd")) clip.hidden_loop_end = *v;

  auto warped = boolean(text, element, "IsWarped");
  if (!warped) return std::unexpected(std::move(warped.error()));
  clip.is_warped = *warped;
  // Every Live from 8 on writes it; a clip without one plays.
  if (auto disabled = boolean(text, element, "Disabled")) clip.disabled = disabled->value;
  return clip;
}

Folders folders_of(const std::filesystem::path& set_folder) {
  Folders f{set_folder, set_folder};
  // A set may be saved in a folder below its project's root; Live marks the root with
  // this folder.
  for (std::filesystem::path at = set_folder;; at = at.parent_path()) {
    if (base::file_exists(at / "Ableton Project Info")) {
      f.project = at;
      break;
    }
    if (!at.has_relative_path()) break;
  }
  return f;
}

std::size_t element_end(std::string_view text, std::size_t lt) {
  bool self_closing = false;
  std::size_t i = skip_tag(text, lt, self_closing);
  if (i == std::string_view::npos || self_closing) return i;
  int depth = 1;
  while (i != std::string_view::npos) {
    i = text.find('<', i);
    if (i == std::string_view::npos) break;
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      i = skip_past(text, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = skip_past(text, i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = skip_past(text, i + 2, "?>");
    } else if (rest.starts_with("</")) {
      i = skip_past(text, i + 2, ">");
      if (--depth == 0) return i;
    } else {
      i = skip_tag(text, i, self_closing);
      if (!self_closing) ++depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace als::parse
