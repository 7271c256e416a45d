// Use-by-use comparison of a document and its no-move copy, each read by a small reader
// of its own written apart from the program's: every picture (whether its file has
// sound or not) and every sound channel a clip item or clip element plays, each
// channel source of a clip on its own, with its file, where the file's time zero
// lands, its in-point and length (a sound's own range apart from its picture's), and
// whether it plays, and how the pictures stack; and the markers at their timeline
// times, the start timecode and the sequence's length. A copy that drops, merges or
// shifts a use, switches one on or off, or stacks two pictures the other way round,
// fails here even when the program reads both alike.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "project/export.hpp"

namespace project::testing {

struct Use {
  std::string file;     // the media file's name, percent-decoded
  bool picture = false; // a picture, else a sound
  std::string channel;  // the source channel(s) a sound names; "" where none
  double origin = 0.0;  // s: where the file's time zero lands on the timeline
  std::optional<double> in;      // s into the file; absent where the document leaves it open
  std::optional<double> length;  // s
  bool on = true;
  // Where a picture stands in the stack, where the document states it: an FCPXML lane
  // path (outermost lane first, the primary storyline none), an XMEML video track
  // number; what a compound clip or nested sequence plays adds `kInside` and its own
  // level inside. Compared as a path with every lane beyond its end 0, the higher is
  // on top.
  std::optional<std::vector<int>> level;
};

// Marks where a level goes inside a compound clip or nested sequence: what it plays is
// one picture at the level of the item, beside what stands on that level.
inline constexpr int kInside = std::numeric_limits<int>::min();

// The stacking order of two levels: negative when `a` is below `b`, 0 where they are
// on one level or one stands inside an item on the level of the other.
inline int stacking(const std::vector<int>& a, const std::vector<int>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const int x = i < a.size() ? a[i] : 0;
    const int y = i < b.size() ? b[i] : 0;
    if ((x == kInside) != (y == kInside)) return 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

inline std::string decoded_name(std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size()) {
      out += static_cast<char>(std::strtol(std::string(url.substr(i + 1, 2)).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  const std::size_t slash = out.find_last_of("/\\");
  return slash == std::string::npos ? out : out.substr(slash + 1);
}

inline std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1));
}

// ---- XMEML: clip items of the first sequence's tracks, times in frames.

inline std::optional<double> xmeml_rate(pugi::xml_node e) {
  const pugi::xml_node r = e.child("rate");
  const double tb = r.child("timebase").text().as_double(0.0);
  if (!(tb > 0.0)) return std::nullopt;
  const std::string ntsc = trimmed(r.child("ntsc").text().get());
  return ntsc == "TRUE" || ntsc == "true" || ntsc == "True" ? tb * 1000.0 / 1001.0 : tb;
}

// The uses of a sequence's tracks: each picture and each channel item of a file, each
// generator and item of a file of no path (a title) as a picture of no file, and what
// each nested sequence plays where its items play it.
struct XmemlWalk {
  std::map<std::string, std::string> names;         // file id -> name, of the files with a path
  std::set<std::string> drawn;                      // ids of the files of no path
  std::map<std::string, pugi::xml_node> sequences;  // sequence id -> its definition
  std::vector<Use> out;

  // What an outer item lets through: the timeline's seconds [lo, hi), whether it plays,
  // which of its parts (pictures, sounds), and where its pictures stand.
  struct Window {
    double shift = 0.0;  // the sequence's time t plays at t + shift
    double lo = -1e300;
    double hi = 1e300;
    bool on = true;
    bool pictures = true;
    bool sounds = true;
    bool open = false;  // an edge of it lies somewhere in a transition
    std::vector<int> level;
  };

  // `u` cut to the window, its origin shifted; dropped where it shows nothing.
  void add(Use u, const Window& w) {
    u.origin += w.shift;
    u.on = u.on && w.on;
    if (u.in && u.length) {
      const double a = std::max(w.lo, u.origin + *u.in);
      const double b = std::min(w.hi, u.origin + *u.in + *u.length);
      if (!(b > a)) return;
      u.in = *u.in + (a - (u.origin + *u.in));
      u.length = b - a;
      if (w.open) {
        u.in.reset();
        u.length.reset();
      }
    }
    out.push_back(std::move(u));
  }

  void sequence(pugi::xml_node seq, const Window& w, int depth) {
    const double fps = xmeml_rate(seq).value_or(25.0);
    std::set<std::pair<std::string, std::string>> nested_heard;  // uses of nested sequences whose sound is counted
    for (const char* kind : {"video", "audio"}) {
      int number = 0;  // V1 is the bottom of the stack
      const bool video = std::string_view(kind) == "video";
      if (video ? !w.pictures : !w.sounds) continue;
      for (const pugi::xml_node track : seq.child("media").child(kind).children("track")) {
        ++number;
        const bool track_on = trimmed(track.child("enabled").text().get()) != "FALSE";
        for (const pugi::xml_node item : track.children()) {
          const std::string n = item.name();
          if (n != "clipitem" && n != "generatoritem") continue;
          std::vector<int> level = w.level;
          level.push_back(number);
          const bool on = track_on && trimmed(item.child("enabled").text().get()) != "FALSE";
          const double start = item.child("start").text().as_double(-1);
          const double end = item.child("end").text().as_double(-1);
          const std::string id = item.child("file").attribute("id").value();
          if (n == "generatoritem" || drawn.contains(id)) {
            // A picture of no file, where it plays.
            if (video && start >= 0 && end >= start) add({"", true, "", start / fps, 0.0, (end - start) / fps, on, level}, w);
            continue;
          }
          const double rate = xmeml_rate(item).value_or(fps);
          const double in = item.child("in").text().as_double();
          const double len = item.child("out").text().as_double() - in;
          // An edge inside a transition is -1: the item plays through the transition,
          // its in-point where the transition before it starts, its out-point where the
          // one after it ends.
          auto transition_edge = [&](pugi::xml_node t, const char* edge) -> std::optional<double> {
            while (t && t.type() != pugi::node_element) t = std::string_view(edge) == "start" ? t.previous_sibling() : t.next_sibling();
            if (!t || std::string_view(t.name()) != "transitionitem") return std::nullopt;
            return t.child(edge).text().as_double();
          };
          double origin = 0.0;  // s: where the item's frame 0 plays
          if (start >= 0) {
            origin = start / fps - in / rate;
          } else if (end >= 0) {
            origin = (end - len * fps / rate) / fps - in / rate;
          } else if (const auto before = transition_edge(item.previous_sibling(), "start")) {
            origin = *before / fps - in / rate;
          } else if (const auto after = transition_edge(item.next_sibling(), "end")) {
            origin = (*after - len * fps / rate) / fps - in / rate;
          } else {
            continue;  // no edge known: the program skips it and says so
          }
          if (const pugi::xml_node inner = item.child("sequence")) {
            const auto def = sequences.find(inner.attribute("id").value());
            if (def == sequences.end() || depth > 50) continue;
            // Its sound once for its use, however many channel items play it.
            if (!video && !nested_heard.insert({item.child_value("name"), std::string(item.child_value("start")) + " " + item.child_value("end")}).second) continue;
            // Within its edges; one in a transition lies anywhere through it, and what
            // plays there is told apart by where it starts alone.
            const auto lo = start >= 0 ? std::optional(start) : transition_edge(item.previous_sibling(), "start");
            const auto hi = end >= 0 ? std::optional(end) : transition_edge(item.next_sibling(), "end");
            Window inside = w;
            inside.shift = w.shift + origin;
            inside.lo = std::max(w.lo, w.shift + (lo ? *lo / fps : origin + in / rate));
            inside.hi = std::min(w.hi, w.shift + (hi ? *hi / fps : origin + (in + len) / rate));
            inside.open = w.open || start < 0 || end < 0;
            inside.on = w.on && on;
            inside.pictures = video;
            inside.sounds = !video;
            inside.level = level;
            inside.level.push_back(kInside);
            sequence(def->second, inside, depth + 1);
            continue;
          }
          if (!names.contains(id)) continue;
          Use u;
          u.file = names[id];
          u.picture = video;
          if (u.picture) u.level = level;
          if (!u.picture) u.channel = trimmed(item.child("sourcetrack").child("trackindex").text().get());
          u.origin = origin;
          if (start >= 0 && end >= 0) {
            u.in = in / rate;
            u.length = len / rate;
          }
          u.on = on;
          add(std::move(u), w);
        }
      }
    }
  }
};

// Every use of the sequence: each picture and each channel item.
inline std::vector<Use> xmeml_uses(const std::filesystem::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single)) << file;
  pugi::xml_node seq = d.document_element().child("sequence");
  if (!seq) seq = d.select_node("//sequence").node();
  XmemlWalk w;
  for (const pugi::xpath_node f : d.select_nodes("//file[@id and pathurl]")) {
    w.names[f.node().attribute("id").value()] = decoded_name(trimmed(f.node().child("pathurl").text().get()));
  }
  for (const pugi::xpath_node f : d.select_nodes("//file[@id and * and not(pathurl)]")) {
    w.drawn.insert(f.node().attribute("id").value());
  }
  for (const pugi::xpath_node n : d.select_nodes("//sequence[@id and media]")) {
    w.sequences.try_emplace(n.node().attribute("id").value(), n.node());
  }
  w.sequence(seq, {}, 0);
  return w.out;
}

// ---- FCPXML: the spine walked with its nesting, each container cutting what it shows.

inline std::optional<double> fcp_time(pugi::xml_node e, const char* name) {
  const pugi::xml_attribute a = e.attribute(name);
  if (!a) return std::nullopt;
  std::string v = trimmed(a.value());
  if (v.empty() || v.back() != 's') return std::nullopt;
  v.pop_back();
  const std::size_t slash = v.find('/');
  if (slash == std::string::npos) return std::strtod(v.c_str(), nullptr);
  return std::strtod(v.substr(0, slash).c_str(), nullptr) / std::strtod(v.substr(slash + 1).c_str(), nullptr);
}

struct FcpAsset {
  std::string file;
  double start = 0.0;
  bool video = false;
  bool audio = false;
};

struct FcpWalk {
  std::map<std::string, FcpAsset> assets;
  std::map<std::string, pugi::xml_node> media;  // compound and multicam clips' media, by id
  std::set<std::string> effects;                // ids of effects: a video element of one is a generator
  std::vector<Use> out;
  std::vector<int> lanes;  // the lane path of the element walked
  int depth = 0;

  // What the containers let be seen and heard, [lo, hi) each.
  struct Range {
    double lo = -1e300;
    double hi = 1e300;
    Range cut(double a, double b) const { return {std::max(lo, a), std::min(hi, b)}; }
  };

  // What the containers around an element let through: where its pictures show and
  // its sounds are heard, whether it plays (`on`), whether its sound does, and which of
  // its parts a compound or multicam clip around it plays.
  struct Scope {
    Range seen;
    Range heard;
    bool on = true;
    bool sound = true;
    bool pictures = true;
    bool sounds = true;
  };

  void add(const Use& base, const Range& r, double pos, double len) {
    Use u = base;
    const double a = std::max(r.lo, pos);
    const double b = std::min(r.hi, pos + len);
    if (!(b > a)) return;
    u.in = *u.in + (a - pos);
    u.length = b - a;
    out.push_back(u);
  }

  // A title or generator: a picture of no file, where it shows.
  void add_drawn(const Scope& s, double pos, double len, bool on) {
    if (!s.pictures) return;
    const double a = std::max(s.seen.lo, pos);
    const double b = std::min(s.seen.hi, pos + len);
    if (!(b > a)) return;
    out.push_back({"", true, "", a, 0.0, b - a, on, lanes});
  }

  // A sync-clip's source whose audio roles are all inactive is not heard.
  static bool heard_source(pugi::xml_node sync_clip, const char* source) {
    for (const pugi::xml_node s : sync_clip.children("sync-source")) {
      if (std::string_view(s.attribute("sourceID").value()) != source) continue;
      bool any = false;
      for (const pugi::xml_node r : s.children("audio-role-source")) {
        if (std::string_view(r.attribute("active").value()) != "0") return true;
        any = true;
      }
      return !any;
    }
    return true;
  }

  // The uses of an element of an asset's media: its picture and each sound it plays.
  void add_media(pugi::xml_node e, const std::string& n, const FcpAsset& a, const Scope& s, bool on, double pos,
                 double start, double dur) {
    const std::string parts = e.attribute("srcEnable").value();
    // A split edit: the sound is heard over a range of its own, in local time.
    const auto astart = fcp_time(e, "audioStart");
    const auto adur = fcp_time(e, "audioDuration");
    const double sound_in = astart.value_or(start);
    const double sound_at = pos + (sound_in - start);
    const double sound_len = adur.value_or(dur);
    Use u;
    u.file = a.file;
    u.origin = pos - (start - a.start);
    u.in = start - a.start;
    u.on = on;
    if (a.video && n != "audio" && parts != "audio" && s.pictures) {
      u.picture = true;
      u.level = lanes;
      add(u, s.seen, pos, dur);
    }
    if (a.audio && n != "video" && parts != "video" && s.sounds) {
      u.picture = false;
      u.level.reset();
      u.on = on && s.sound;
      u.channel = e.attribute("srcCh").value();
      Use snd = u;
      snd.in = sound_in - a.start;
      snd.origin = sound_at - *snd.in;
      // Each channel source routed on its own is a use of its own.
      bool any = false;
      for (const pugi::xml_node src : e.children("audio-channel-source")) {
        any = true;
        Use r = snd;
        r.channel = src.attribute("srcCh").value();
        r.on = snd.on && std::string_view(src.attribute("active").value()) != "0" &&
               std::string_view(src.attribute("enabled").value()) != "0";
        add(r, s.heard, sound_at, sound_len);
      }
      if (!any) add(snd, s.heard, sound_at, sound_len);
    }
  }

  // The timeline a compound or multicam clip plays: its media's sequence, or the
  // angles its mc-sources pick, each seen through `inner`.
  void walk_media(pugi::xml_node e, const std::string& n, double shift, const Scope& inner) {
    const auto m = media.find(e.attribute("ref").value());
    if (m == media.end() || depth > 50) return;
    ++depth;
    lanes.push_back(kInside);
    if (n == "ref-clip") {
      walk(m->second.child("sequence").child("spine"), shift, inner, inner);
    } else {
      std::string video, audio;
      for (const pugi::xml_node src : e.children("mc-source")) {
        const std::string parts = src.attribute("srcEnable").value();
        const std::string angle = src.attribute("angleID").value();
        if (video.empty() && (parts.empty() || parts == "all" || parts == "video")) video = angle;
        if (audio.empty() && (parts.empty() || parts == "all" || parts == "audio")) audio = angle;
      }
      for (const pugi::xml_node angle : m->second.child("multicam").children("mc-angle")) {
        Scope s = inner;
        s.pictures = inner.pictures && angle.attribute("angleID").value() == video;
        s.sounds = inner.sounds && angle.attribute("angleID").value() == audio;
        if (s.pictures || s.sounds) walk(angle, shift, s, s);
      }
    }
    lanes.pop_back();
    --depth;
  }

  // The children of `c`: what it holds seen through `content`, what is connected to it
  // (a child with a lane) through `connected`; `shift` maps local times to the timeline.
  void walk(pugi::xml_node c, double shift, const Scope& content, const Scope& connected) {
    for (const pugi::xml_node e : c.children()) {
      const std::string n = e.name();
      const bool hung = e.attribute("lane");
      const std::size_t depth_of_lanes = lanes.size();
      if (hung) lanes.push_back(e.attribute("lane").as_int());
      const Scope& s = hung ? connected : content;
      const bool on = s.on && std::string_view(e.attribute("enabled").value()) != "0";
      const double offset = fcp_time(e, "offset").value_or(0.0);
      const double pos = offset + shift;
      const double dur = fcp_time(e, "duration").value_or(0.0);
      const auto it = assets.find(e.attribute("ref").value());
      double start_default = 0.0;
      if (n == "video" || n == "audio") {
        start_default = offset;
      } else if (it != assets.end()) {
        start_default = it->second.start;
      } else if (const auto m = media.find(e.attribute("ref").value()); m != media.end()) {
        const pugi::xml_node timeline = n == "mc-clip" ? m->second.child("multicam") : m->second.child("sequence");
        start_default = fcp_time(timeline, "tcStart").value_or(0.0);
      }
      const double start = fcp_time(e, "start").value_or(start_default);
      const double local = pos - start;  // local time t plays at t + local
      // What is connected to an item runs on past it, seen as the item is, each item
      // switched on or off by itself.
      Scope beside = s;
      if (n == "asset-clip" || n == "video" || n == "audio") {
        const bool generator = n == "video" && effects.contains(e.attribute("ref").value());
        if (it != assets.end() && fcp_time(e, "duration")) {
          add_media(e, n, it->second, s, on, pos, start, dur);
        } else if (generator) {
          add_drawn(s, pos, dur, on);
        }
        walk(e, local, s, beside);
      } else if (n == "title") {
        add_drawn(s, pos, dur, on);
        walk(e, local, s, beside);
      } else if (n == "clip" || n == "sync-clip") {
        // A clip shows its own range of what it holds, heard over its split edit's.
        const auto astart = fcp_time(e, "audioStart");
        const auto adur = fcp_time(e, "audioDuration");
        const double sound_at = pos + (astart.value_or(start) - start);
        Scope inner = s;
        inner.seen = fcp_time(e, "duration") ? s.seen.cut(pos, pos + dur) : s.seen;
        inner.heard = adur || fcp_time(e, "duration") ? s.heard.cut(sound_at, sound_at + adur.value_or(dur)) : s.heard;
        inner.on = on;
        inner.sound = s.sound && heard_source(e, "storyline");
        beside.sound = s.sound && heard_source(e, "connected");
        walk(e, local, inner, beside);
      } else if (n == "gap" || n == "spine") {
        Scope inner = s;
        if (n == "spine") inner.on = on;
        walk(e, local, inner, beside);
      } else if (n == "ref-clip" || n == "mc-clip") {
        // What it plays, within its own range, as its srcEnable lets it.
        const std::string parts = e.attribute("srcEnable").value();
        Scope inner = s;
        inner.seen = s.seen.cut(pos, pos + dur);
        inner.heard = s.heard.cut(pos, pos + dur);
        inner.on = on;
        inner.pictures = s.pictures && parts != "audio";
        inner.sounds = s.sounds && parts != "video";
        walk_media(e, n, local, inner);
        walk(e, local, inner, beside);
      }
      lanes.resize(depth_of_lanes);
    }
  }
};

inline std::vector<Use> fcpxml_uses(const std::filesystem::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str())) << file;
  FcpWalk w;
  for (const pugi::xpath_node a : d.select_nodes("//asset[@id]")) {
    const pugi::xml_node e = a.node();
    std::string src = e.attribute("src").value();
    for (const pugi::xml_node rep : e.children("media-rep")) {
      const std::string kind = rep.attribute("kind").value();
      if (kind.empty() || kind == "original-media") {
        if (rep.attribute("src")) src = rep.attribute("src").value();
        break;
      }
    }
    w.assets[e.attribute("id").value()] = {decoded_name(src), fcp_time(e, "start").value_or(0.0),
                                           std::string_view(e.attribute("hasVideo").value()) == "1",
                                           std::string_view(e.attribute("hasAudio").value()) == "1"};
  }
  for (const pugi::xpath_node m : d.select_nodes("//media[@id]")) w.media[m.node().attribute("id").value()] = m.node();
  for (const pugi::xpath_node f : d.select_nodes("//effect[@id]")) w.effects.insert(f.node().attribute("id").value());
  // Assets naming one file (DaVinci Resolve writes one per clip, each starting at its
  // clip's in-point) count in-points from the file's start: the earliest of them.
  std::map<std::string, double> file_start;
  for (const auto& [id, a] : w.assets) {
    const auto [at, added] = file_start.try_emplace(a.file, a.start);
    if (!added) at->second = std::min(at->second, a.start);
  }
  for (auto& [id, a] : w.assets) a.start = file_start[a.file];
  pugi::xml_node seq = d.select_node("//project/sequence").node();
  if (!seq) seq = d.select_node("//sequence").node();
  const double tc = fcp_time(seq, "tcStart").value_or(0.0);
  double first = 0.0;
  if (const pugi::xml_node c = seq.child("spine").first_child()) first = fcp_time(c, "offset").value_or(0.0);
  const double origin = tc > 0.0 && first >= tc - 1e-6 ? tc : 0.0;
  w.walk(seq.child("spine"), -origin, {}, {});
  return w.out;
}

// Every two pictures of the input stacked one over the other are stacked so in the
// copy (`match` gives the copy's use of each input use): where they play at one moment
// the editor sees the same one on top, and the tracks keep their order where they do
// not. Pictures on one level may come back on any.
inline void expect_same_stacking(const std::vector<Use>& input, const std::vector<Use>& copy,
                                 const std::vector<std::optional<std::size_t>>& match) {
  const auto stacked = [&](std::size_t i) { return input[i].picture && input[i].level && match[i]; };
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (!stacked(i)) continue;
    for (std::size_t k = i + 1; k < input.size(); ++k) {
      if (!stacked(k)) continue;
      const int order = stacking(*input[i].level, *input[k].level);
      if (order == 0) continue;
      const Use& a = copy[*match[i]];
      const Use& b = copy[*match[k]];
      const int got = a.level && b.level ? stacking(*a.level, *b.level) : 0;
      EXPECT_EQ(got, order) << input[i].file << " at " << input[i].origin << (order < 0 ? " below " : " above ")
                            << input[k].file << " at " << input[k].origin << ": the copy stacks them "
                            << (got == 0 ? "on one level" : "the other way round");
    }
  }
}

// Every use of the input is in the copy and every use of the copy in the input: the
// same file, picture or channel, origin and length within `frame`, in-point within
// `in_step`, and on or off as it was. Returns how many uses each side has.
inline std::pair<std::size_t, std::size_t> expect_same_uses(const std::vector<Use>& input,
                                                            const std::vector<Use>& copy, double frame,
                                                            double in_step) {
  constexpr double kNoise = 1e-6;  // float noise of frame counts and fractions
  std::vector<bool> taken(copy.size());
  std::size_t missing = 0;
  // The uses whose edges are known choose first: one whose edges lie in a transition
  // is told apart by its origin alone and would take whichever use of the same
  // origin came first.
  std::vector<const Use*> order;
  for (const Use& u : input) {
    if (u.in) order.push_back(&u);
  }
  for (const Use& u : input) {
    if (!u.in) order.push_back(&u);
  }
  std::vector<std::optional<std::size_t>> match(input.size());  // the copy's use of each
  for (const Use* at : order) {
    const Use& u = *at;
    std::optional<std::size_t> best;
    double nearest = 0.0;
    for (std::size_t j = 0; j < copy.size(); ++j) {
      const Use& c = copy[j];
      // A sound that names no channel plays from the first.
      const auto channel = [](const std::string& ch) { return ch.empty() ? std::string("1") : ch; };
      if (taken[j] || c.file != u.file || c.picture != u.picture || channel(c.channel) != channel(u.channel)) continue;
      double d = std::abs(c.origin - u.origin);
      if (u.in && c.in) d += std::abs(*c.in - *u.in) + std::abs(*c.length - *u.length);
      // Of uses stacked at one place, the one on or off as this one is.
      if (c.on != u.on) d += frame;
      if (!best || d < nearest) {
        best = j;
        nearest = d;
      }
    }
    SCOPED_TRACE(u.file + (u.picture ? " picture" : " sound ch " + u.channel) + " at " + std::to_string(u.origin));
    if (!best) {
      ++missing;
      ADD_FAILURE() << "not in the copy";
      continue;
    }
    taken[*best] = true;
    match[static_cast<std::size_t>(at - input.data())] = best;
    const Use& c = copy[*best];
    EXPECT_NEAR(c.origin, u.origin, frame + kNoise);
    if (u.in && c.in) {
      EXPECT_NEAR(*c.in, *u.in, in_step + kNoise);
      EXPECT_NEAR(*c.length, *u.length, frame + kNoise);
    }
    EXPECT_EQ(c.on, u.on);
  }
  for (std::size_t j = 0; j < copy.size(); ++j) {
    EXPECT_TRUE(taken[j]) << "the copy adds " << copy[j].file << (copy[j].picture ? " picture" : " sound")
                          << " at " << copy[j].origin;
  }
  EXPECT_EQ(missing, 0u);
  expect_same_stacking(input, copy, match);
  return {input.size(), copy.size()};
}

// `uses` but for the pictures of no file where the export's notes say its titles and
// generators are written as gaps, which show nothing; those the note counts must be
// among them.
inline std::vector<Use> drawn_as_gaps_left_out(const std::vector<Use>& uses, const std::vector<std::string>& notes) {
  std::size_t noted = 0;
  for (const std::string& n : notes) {
    if (n.find(" titles and generators are written as gaps of their length") != std::string::npos) noted = std::stoul(n);
  }
  std::vector<Use> out;
  std::size_t drawn = 0;
  for (const Use& u : uses) {
    if (noted > 0 && u.picture && u.file.empty()) {
      ++drawn;
    } else {
      out.push_back(u);
    }
  }
  EXPECT_GE(drawn, noted) << "titles the note names are not in the input";
  return out;
}

// Where each file's picture stands in the FCPXML or XMEML export of `p` (nothing moved)
// written to `out`, read apart from the program, by file name.
inline std::map<std::string, std::vector<int>> exported_picture_levels(const Project& p, Target target,
                                                                      const MediaFn& media,
                                                                      const std::filesystem::path& out) {
  const auto written = export_::export_(target, p, {}, media, out);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error());
  std::map<std::string, std::vector<int>> levels;
  for (const Use& u : target == Target::Fcpxml ? fcpxml_uses(out) : xmeml_uses(out)) {
    if (u.picture) levels[u.file] = u.level.value_or(std::vector<int>{});
  }
  return levels;
}

// ---- Markers, start timecode and length of a sequence, in timeline seconds.

struct Mark {
  std::string name;
  double at = 0.0;  // s on the timeline
};

// The markers of the first sequence and of its tracks' clip items, those of a clip item
// counted in its media's frames from where its file's time zero lands.
inline std::vector<Mark> xmeml_markers(const std::filesystem::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single)) << file;
  pugi::xml_node seq = d.document_element().child("sequence");
  if (!seq) seq = d.select_node("//sequence").node();
  const double fps = xmeml_rate(seq).value_or(25.0);
  std::vector<Mark> out;
  for (const pugi::xml_node m : seq.children("marker")) {
    out.push_back({trimmed(m.child("name").text().get()), m.child("in").text().as_double() / fps});
  }
  // Those of the items on its tracks, whatever they play; those inside a nested sequence
  // are not the timeline's.
  for (const char* kind : {"video", "audio"}) {
    for (const pugi::xml_node track : seq.child("media").child(kind).children("track")) {
      for (const pugi::xml_node item : track.children()) {
        const std::string n = item.name();
        if (n != "clipitem" && n != "generatoritem") continue;
        const double rate = xmeml_rate(item).value_or(fps);
        const double start = item.child("start").text().as_double(-1);
        if (start < 0) continue;
        const double origin = start / fps - item.child("in").text().as_double() / rate;
        for (const pugi::xml_node m : item.children("marker")) {
          out.push_back({trimmed(m.child("name").text().get()), origin + m.child("in").text().as_double() / rate});
        }
      }
    }
  }
  return out;
}

// The markers of the project's sequence at any depth but inside compound and multicam
// clips (their own and those of what is connected to them count), each at its
// element's local time mapped to the timeline.
inline std::vector<Mark> fcpxml_markers(const std::filesystem::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str())) << file;
  pugi::xml_node seq = d.select_node("//project/sequence").node();
  if (!seq) seq = d.select_node("//sequence").node();
  std::map<std::string, double> asset_start;
  for (const pugi::xpath_node a : d.select_nodes("//asset[@id]")) {
    asset_start[a.node().attribute("id").value()] = fcp_time(a.node(), "start").value_or(0.0);
  }
  const double tc = fcp_time(seq, "tcStart").value_or(0.0);
  double first = 0.0;
  if (const pugi::xml_node c = seq.child("spine").first_child()) first = fcp_time(c, "offset").value_or(0.0);
  const double origin = tc > 0.0 && first >= tc - 1e-6 ? tc : 0.0;
  std::vector<Mark> out;
  std::map<std::string, double> media_start;  // of compound and multicam clips
  for (const pugi::xpath_node m : d.select_nodes("//media[@id]")) {
    const pugi::xml_node timeline = m.node().child("sequence") ? m.node().child("sequence") : m.node().child("multicam");
    media_start[m.node().attribute("id").value()] = fcp_time(timeline, "tcStart").value_or(0.0);
  }
  const auto walk = [&](const auto& self, pugi::xml_node c, double shift, bool connected_only) -> void {
    for (const pugi::xml_node e : c.children()) {
      const std::string n = e.name();
      if (connected_only && !e.attribute("lane")) continue;
      if (n == "marker" || n == "chapter-marker") {
        out.push_back({e.attribute("value").value(), fcp_time(e, "start").value_or(0.0) + shift});
        continue;
      }
      const double offset = fcp_time(e, "offset").value_or(0.0);
      if (n == "ref-clip" || n == "mc-clip" || n == "audition") {
        // Their own markers and those of what is connected to them, not those of what
        // they hold.
        const auto m = media_start.find(e.attribute("ref").value());
        const double shift_in =
            offset + shift - fcp_time(e, "start").value_or(m != media_start.end() ? m->second : 0.0);
        for (const pugi::xml_node k : e.children()) {
          const std::string kind = k.name();
          if (kind == "marker" || kind == "chapter-marker") {
            out.push_back({k.attribute("value").value(), fcp_time(k, "start").value_or(0.0) + shift_in});
          }
        }
        if (n != "audition") self(self, e, shift_in, true);
        continue;
      }
      const auto a = asset_start.find(e.attribute("ref").value());
      const double start = fcp_time(e, "start").value_or(n == "video" || n == "audio" ? offset
                                                         : a != asset_start.end()    ? a->second
                                                                                     : 0.0);
      self(self, e, offset + shift - start, false);
    }
  };
  walk(walk, seq.child("spine"), -origin, false);
  return out;
}

// Where an FCPXML timeline starts, s: its tcStart where its first item sits there.
inline double fcpxml_timeline_start(const std::filesystem::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str())) << file;
  pugi::xml_node seq = d.select_node("//project/sequence").node();
  if (!seq) seq = d.select_node("//sequence").node();
  const double tc = fcp_time(seq, "tcStart").value_or(0.0);
  double first = 0.0;
  if (const pugi::xml_node c = seq.child("spine").first_child()) first = fcp_time(c, "offset").value_or(0.0);
  return tc > 0.0 && first >= tc - 1e-6 ? tc : 0.0;
}

// The start timecode, s: FCPXML's tcStart, XMEML's sequence timecode frame.
inline double fcpxml_start_timecode(const std::filesystem::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str())) << file;
  pugi::xml_node seq = d.select_node("//project/sequence").node();
  return fcp_time(seq, "tcStart").value_or(0.0);
}

inline pugi::xml_node xmeml_sequence(const pugi::xml_document& d) {
  const pugi::xml_node seq = d.document_element().child("sequence");
  return seq ? seq : d.select_node("//sequence").node();
}

inline double xmeml_start_timecode(const std::filesystem::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single)) << file;
  const pugi::xml_node seq = xmeml_sequence(d);
  const pugi::xml_node tc = seq.child("timecode");
  return tc.child("frame").text().as_double() / xmeml_rate(tc).value_or(xmeml_rate(seq).value_or(25.0));
}

// The sequence's own length, s.
inline double fcpxml_length(const std::filesystem::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str())) << file;
  return fcp_time(d.select_node("//project/sequence").node(), "duration").value_or(0.0);
}

inline double xmeml_length(const std::filesystem::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single)) << file;
  const pugi::xml_node seq = xmeml_sequence(d);
  return seq.child("duration").text().as_double() / xmeml_rate(seq).value_or(25.0);
}

// The timecodes the file definitions state, by the file's name: "{string} {frame}".
// Definitions of one file in several master clips may each state their own.
inline std::map<std::string, std::set<std::string>> xmeml_file_timecodes(const std::filesystem::path& file) {
  pugi::xml_document d;
  EXPECT_TRUE(d.load_file(file.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single)) << file;
  std::map<std::string, std::set<std::string>> out;
  for (const pugi::xpath_node f : d.select_nodes("//file[pathurl and timecode]")) {
    const pugi::xml_node tc = f.node().child("timecode");
    out[decoded_name(trimmed(f.node().child("pathurl").text().get()))].insert(
        trimmed(tc.child("string").text().get()) + " " + trimmed(tc.child("frame").text().get()));
  }
  return out;
}

// Every marker of `input` is in `copy` at its time within `frame`, and the copy adds
// none; `left_out` of them may be missing, those the copy's note counts.
inline void expect_same_markers(const std::vector<Mark>& input, const std::vector<Mark>& copy, double frame,
                                std::size_t left_out = 0) {
  constexpr double kNoise = 1e-6;  // float noise of frame counts and fractions
  std::vector<bool> taken(copy.size());
  std::size_t missing = 0;
  for (const Mark& m : input) {
    std::optional<std::size_t> best;
    for (std::size_t j = 0; j < copy.size(); ++j) {
      if (taken[j] || copy[j].name != m.name || !(std::abs(copy[j].at - m.at) <= frame + kNoise)) continue;
      if (!best || std::abs(copy[j].at - m.at) < std::abs(copy[*best].at - m.at)) best = j;
    }
    if (best) {
      taken[*best] = true;
    } else {
      ++missing;
    }
  }
  EXPECT_EQ(missing, left_out) << "markers of the input not in the copy";
  EXPECT_EQ(std::count(taken.begin(), taken.end(), false), 0) << "markers the copy adds";
}

// The sequence lasts at least until its last use ends, within `slack`: the editor drops
// what lies past.
inline void expect_length_covers(double length, const std::vector<Use>& uses, const std::vector<Mark>& marks,
                                 double slack) {
  constexpr double kNoise = 1e-6;  // float noise of frame counts and fractions
  for (const Use& u : uses) {
    if (u.in && u.length) {
      EXPECT_GE(length + slack + kNoise, u.origin + *u.in + *u.length) << u.file;
    }
  }
  for (const Mark& m : marks) EXPECT_GE(length + slack + kNoise, m.at) << m.name;
}

// ---- Reaper: the items of a project the program wrote, read line by line.

struct ReaperItem {
  std::string file;  // the media file's name
  double start = 0.0;
  double length = 0.0;
  std::optional<int> channel;  // the one channel a CHANMODE of 3 or more plays; else all
  bool muted = false;
};

inline std::vector<ReaperItem> reaper_items(const std::filesystem::path& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << file;
  std::vector<ReaperItem> out;
  std::optional<ReaperItem> item;
  int depth = 0;  // inside the item: 1 for its own lines, more inside its SOURCE
  for (std::string line; std::getline(in, line);) {
    const std::string t = trimmed(line);
    const auto value = [&](std::string_view key) { return trimmed(std::string_view(t).substr(key.size())); };
    if (t.starts_with("<ITEM")) {
      item.emplace();
      depth = 1;
    } else if (item && t.starts_with("<")) {
      ++depth;
    } else if (item && t == ">") {
      if (--depth == 0) {
        out.push_back(*item);
        item.reset();
      }
    } else if (item && depth == 1 && t.starts_with("POSITION ")) {
      item->start = std::strtod(value("POSITION").c_str(), nullptr);
    } else if (item && depth == 1 && t.starts_with("LENGTH ")) {
      item->length = std::strtod(value("LENGTH").c_str(), nullptr);
    } else if (item && depth == 1 && t.starts_with("CHANMODE ")) {
      const int mode = std::atoi(value("CHANMODE").c_str());
      if (mode >= 3) item->channel = mode - 2;
    } else if (item && depth == 1 && t.starts_with("MUTE ")) {
      item->muted = value("MUTE").front() == '1';
    } else if (item && depth == 2 && t.starts_with("FILE ")) {
      std::string name = value("FILE");
      if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'' || name.front() == '`')) {
        name = name.substr(1, name.find(name.front(), 1) - 1);
      }
      item->file = decoded_name(name);
    }
  }
  return out;
}

// The markers of a Reaper project, from its MARKER lines: "MARKER {number} {seconds}
// {name} {flags} ...", flag 1 a region, whose second line of the same number is its
// end and no marker of its own.
inline std::vector<Mark> reaper_markers(const std::filesystem::path& file) {
  std::ifstream in(file);
  EXPECT_TRUE(in) << file;
  std::vector<Mark> out;
  std::set<std::string> open_regions;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
        ++i;
      } else if (line[i] == '"' || line[i] == '\'' || line[i] == '`') {
        const std::size_t close = line.find(line[i], i + 1);
        words.push_back(line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1));
        i = close == std::string::npos ? line.size() : close + 1;
      } else {
        const std::size_t end = line.find_first_of(" \t\r", i);
        words.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
        i = end == std::string::npos ? line.size() : end;
      }
    }
    if (words.size() < 3 || words[0] != "MARKER") continue;
    const bool region = words.size() > 4 && (std::atoi(words[4].c_str()) & 1) != 0;
    if (region && !open_regions.insert(words[1]).second) {
      open_regions.erase(words[1]);
      continue;
    }
    out.push_back({words.size() > 3 ? words[3] : std::string(), std::strtod(words[2].c_str(), nullptr)});
  }
  return out;
}

// Every sound of the input plays in the project's Reaper export, written to `rpp`: for
// each sound use with known edges, an item of its file starting where it starts and as
// long, within a frame, that plays its channel (every channel, or that one alone).
// Returns how many were checked and the export's notes.
struct ReaperExport {
  std::size_t sounds = 0;
  std::vector<std::string> notes;
};

inline ReaperExport expect_reaper_export_plays_every_sound(const Project& p, const std::vector<Use>& input,
                                                           const std::filesystem::path& rpp) {
  constexpr double kNoise = 1e-6;  // float noise of frame counts and fractions
  const double frame = 1.0 / p.frame_rate().value_or(25.0);
  const auto written = export_::export_(Target::Reaper, p, {}, [&](std::size_t i) { return p.media(i); }, rpp);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error());
  const std::vector<ReaperItem> items = reaper_items(rpp);
  std::size_t checked = 0;
  for (const Use& u : input) {
    if (u.picture || !u.in || !u.length) continue;
    ++checked;
    const double start = u.origin + *u.in;
    const std::string channel = u.channel.empty() ? std::string("1") : u.channel;
    const bool found = std::any_of(items.begin(), items.end(), [&](const ReaperItem& r) {
      return r.file == u.file && std::abs(r.start - start) <= frame + kNoise &&
             std::abs(r.length - *u.length) <= frame + kNoise &&
             (!r.channel || std::to_string(*r.channel) == channel);
    });
    EXPECT_TRUE(found) << u.file << " channel " << channel << " at " << start << " for " << *u.length << " s";
  }
  return {checked, written.value_or(std::vector<std::string>{})};
}

}  // namespace project::testing
