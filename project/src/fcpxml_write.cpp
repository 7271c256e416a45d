// The new FCPXML 1.10 document of a neutral timeline. Every time is an exact fraction
// of seconds on a grid: whole frames for media with video, so the editor never sees a
// clip between two frames, and 48000 Hz samples for audio-only media, so a recorder's
// placement keeps its sub-frame precision.

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/number.hpp"
#include "base/text.hpp"
#include "fcpxml_internal.hpp"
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

struct Writer {
  Quantum frame;
  std::vector<std::pair<fs::path, std::string>> assets;  // path -> id, in order of first use
  // Spellings already looked up, so a long timeline compares each spelling once.
  std::unordered_map<std::string, std::size_t> by_spelling;
  std::string asset_lines;
  std::size_t without_timecode = 0;
  double worst_error = 0.0;

  const std::string& asset_id(const OutClip& clip) {
    if (const auto it = by_spelling.find(clip.path.native()); it != by_spelling.end()) return assets[it->second].second;
    for (std::size_t i = 0; i < assets.size(); ++i) {
      if (equal_paths(assets[i].first, clip.path)) {
        by_spelling.emplace(clip.path.native(), i);
        return assets[i].second;
      }
    }
    by_spelling.emplace(clip.path.native(), assets.size());
    std::string id = fmt::format("r{}", assets.size() + 2);
    const MediaInfo& m = clip.media;
    const Quantum q = m.has_video ? frame : kSampleQuantum;
    if (!m.start_timecode) ++without_timecode;
    double duration = m.duration.value_or(0.0);
    const double used = clip.source_start + clip.duration;
    if (!std::isnan(used) && !(used <= duration)) duration = used;
    asset_lines += fmt::format(
        "<asset id=\"{}\" name=\"{}\" start=\"{}\" duration=\"{}\" hasVideo=\"{}\" hasAudio=\"1\" audioSources=\"1\" "
        "audioChannels=\"{}\" audioRate=\"{}\"><media-rep kind=\"original-media\" src=\"{}\"/></asset>\n",
        id, xml::esc(base::lossy_utf8(clip.path.stem().native())), time_text(m.start_timecode.value_or(0.0), q, false),
        time_text(duration, q, true), m.has_video ? 1 : 0, m.channels.value_or(2), m.sample_rate.value_or(48000),
        xml::esc(path_to_url(clip.path)));
    assets.emplace_back(clip.path, std::move(id));
    return assets.back().second;
  }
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

Document write(const Timeline& timeline) {
  Writer w{frame_quantum(timeline.frame_rate), {}, {}, {}, 0, 0.0};

  double end = 0.0;
  for (const OutTrack& track : timeline.tracks) {
    for (const auto& lane : track.lanes) {
      for (const OutClip& clip : lane) {
        (void)w.asset_id(clip);
        const double clip_end = clip.start + clip.duration;
        if (clip_end > end) end = clip_end;  // false for NaN
      }
    }
  }

  std::string clips;
  int up = 0;
  int down = 0;
  for (const OutTrack& track : timeline.tracks) {
    for (const auto& lane : track.lanes) {
      bool video = false;
      for (const OutClip& clip : lane) video = video || clip.media.has_video;
      const int number = video ? ++up : --down;
      for (const OutClip& clip : lane) {
        const Quantum q = clip.media.has_video ? w.frame : kSampleQuantum;
        const double stc = clip.media.start_timecode.value_or(0.0);
        const std::int64_t n_off = steps(clip.start, q, false);
        const std::int64_t n_st = steps(stc + clip.source_start, q, false);
        const double placed = static_cast<double>(static_cast<Int128>(n_off) - n_st) *
                              static_cast<double>(q.step) / static_cast<double>(q.ticks);
        const double error = std::abs(placed - (clip.start - stc - clip.source_start));
        if (error > w.worst_error) w.worst_error = error;  // false for NaN
        clips += fmt::format(
            "<asset-clip ref=\"{}\" lane=\"{}\" offset=\"{}\" name=\"{}\" start=\"{}\" duration=\"{}\" "
            "tcFormat=\"NDF\"/>\n",
            w.asset_id(clip), number, time_text(clip.start, q, false), xml::esc(clip.name),
            time_text(stc + clip.source_start, q, false), time_text(clip.duration, q, true));
      }
    }
  }

  const std::string length = time_text(end, w.frame, true);
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"1.10\">\n<resources>\n";
  text += fmt::format("<format id=\"r1\" frameDuration=\"{}\" width=\"1920\" height=\"1080\"/>\n",
                      fraction_text(w.frame.step, w.frame.ticks));
  text += w.asset_lines;
  text += "</resources>\n";
  text += fmt::format("<library><event name=\"Vandrelume\"><project name=\"{}\">\n", xml::esc(timeline.name));
  text += fmt::format(
      "<sequence format=\"r1\" duration=\"{}\" tcStart=\"0s\" tcFormat=\"NDF\" audioLayout=\"stereo\" "
      "audioRate=\"48k\">\n",
      length);
  text += "<spine>\n";
  text += fmt::format("<gap name=\"Gap\" offset=\"0s\" start=\"0s\" duration=\"{}\">\n", length);
  text += clips;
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
  return out;
}

}  // namespace project::fcpxml
