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

// A number attribute of the element itself; `missing_name` fills "missing {}".
std::expected<Field<double>, Error> num_attribute(const Text& text, pugi::xml_node element, const char* name,
                                                  std::string_view missing_name) {
  const pugi::xml_attribute a = element.attribute(name);
  if (!a) return std::unexpected(structure(fmt::format("missing {}", missing_name)));
  const std::optional<double> v = base::parse_f64(a.value());
  if (!v) return std::unexpected(structure("not a number: " + parse::quoted(a.value())));
  return Field<double>{range_of(text, a), *v};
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
  const pugi::xml_node tempo = child(child(child(main, "DeviceChain"), "Mixer"), "Tempo");
  if (!tempo) return std::unexpected(structure("missing Tempo"));
  auto manual = num(text, tempo, "Manual");
  if (!manual) return std::unexpected(std::move(manual.error()));
  // Every clip time is divided by the tempo; NaN, infinity, zero or a negative tempo
  // would turn into NaN or infinity written back into the copy.
  if (!std::isfinite(manual->value) || manual->value <= 0.0) {
    const auto [s, e] = manual->range;
    return std::unexpected(structure("not a usable tempo: " + parse::quoted(text.original.substr(s, e - s))));
  }
  set.tempo = *manual;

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
    bool varies = false;
    for (std::size_t i = 1; i < values.size(); ++i) varies = varies || values[i] != values[i - 1];
    if (!varies) continue;
    set.warnings.push_back(fmt::format("tempo automation removed, using fixed {} BPM", base::shortest(set.tempo.value)));
    const auto lt = static_cast<std::size_t>(env.name() - text.copy) - 1;
    const std::size_t end = element_end(text.original, lt);
    // Unreachable after a successful parse; kept so a range never runs off the text.
    if (end == std::string_view::npos) return std::unexpected(structure("unterminated AutomationEnvelope"));
    set.removals.emplace_back(lt, end);
  }
  return {};
}

std::expected<Track, Error> parse_track(const Text& text, pugi::xml_node element,
                                        const std::filesystem::path& folder) {
  Track track;
  track.id = element.attribute("Id").value();
  track.name = child(child(element, "Name"), "EffectiveName").attribute("Value").value();
  const pugi::xml_node events = child(
      child(child(child(child(element, "DeviceChain"), "MainSequencer"), "Sample"), "ArrangerAutomation"), "Events");
  for (pugi::xml_node c = events.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || local_name(c.name()) != "AudioClip") continue;
    auto clip = parse_clip(text, c, folder);
    if (!clip) return std::unexpected(std::move(clip.error()));
    track.clips.push_back(std::move(*clip));
  }
  return track;
}

std::expected<Clip, Error> parse_clip(const Text& text, pugi::xml_node element, const std::filesystem::path& folder) {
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
  clip.relative_path = non_empty_value(file_ref, "RelativePath");
  clip.absolute_path = non_empty_value(file_ref, "Path");
  // Joining an absolute relative path replaces the folder, as it should. A reference
  // too long to be a path names no file, so the other one is tried.
  base::MediaName beside;
  if (clip.relative_path) beside = base::media_name(*clip.relative_path, folder);
  base::MediaName chosen;
  if (clip.relative_path && (!clip.absolute_path || (!beside.overlong && base::file_exists(beside.path)))) {
    chosen = std::move(beside);
  } else if (clip.absolute_path) {
    chosen = base::media_name(*clip.absolute_path);
    if (chosen.overlong && clip.relative_path && !beside.overlong) chosen = std::move(beside);
  }
  clip.path = std::move(chosen.path);
  clip.overlong = std::move(chosen.overlong);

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
  return clip;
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
