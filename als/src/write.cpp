#include "als/write.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "base/file.hpp"
#include "base/number.hpp"
#include "gzip.hpp"
#include "base/path.hpp"

namespace als {
namespace write {
namespace {

// CurrentEnd is stored as decimal text rounded from the arrangement, so a clip that
// plays its loop exactly once can come back some ulps longer than its first pass.
constexpr double loop_tolerance = 1e-9;

bool all_finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// A clip's played length may move this much, s, when its warping goes: less than a
// sample at any rate, so only warping that sped the sample up or slowed it down counts.
constexpr double speed_tolerance = 1e-5;

// A looped clip wraps when it plays past the end of its loop: playback starts at
// LoopStart + StartRelative and jumps back to LoopStart at LoopEnd.
bool plays_repeats(const Clip& clip, double bpm) {
  if (!clip.loop_on.value) return false;
  const double beats = clip.current_end.value - clip.current_start.value;
  // Warped loop values are beats, unwarped ones seconds of the sample.
  const double played = clip.is_warped.value ? beats : beats * 60.0 / bpm;
  const double first_pass = clip.loop_end.value - (clip.loop_start.value + clip.start_relative.value);
  return played - first_pass > loop_tolerance * std::max(1.0, std::abs(first_pass));
}

// The new text says what the old one says: the same text, or the same number in another
// spelling ("32" and "32.0"). Such a value keeps its text, so a copy differs from its
// set only where a value changes.
bool same_value(std::string_view old, std::string_view text) {
  if (old == text) return true;
  const std::optional<double> a = base::parse_f64(old);
  const std::optional<double> b = base::parse_f64(text);
  return a && b && *a == *b;
}

std::optional<std::filesystem::path> canonical_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

ClipEdit clip_edits(const Clip& clip, double bpm, double at, std::optional<double> length, std::vector<Edit>& edits) {
  // A clip placed where it is keeps its beat exactly: the trip through seconds and
  // back would move it by rounding noise.
  const bool in_place = at == clip.current_start.value * 60.0 / bpm;
  const double b = in_place ? clip.current_start.value : bpm * at / 60.0;
  if (plays_repeats(clip, bpm)) {
    // Unwarping it into one pass would drop every repeat after the first, so the
    // clip keeps its loop and warp values and only moves (and may be shortened).
    const double beats = clip.current_end.value - clip.current_start.value;
    double end = in_place ? clip.current_end.value : b + beats;
    if (length) {
      const double cut = bpm * *length / 60.0;
      if (cut < beats) end = b + cut;
    }
    if (!all_finite({b, end})) return ClipEdit::Skipped;
    edits.push_back({clip.time.range, fmt(b)});
    edits.push_back({clip.current_start.range, fmt(b)});
    edits.push_back({clip.current_end.range, fmt(end)});
    return ClipEdit::PositionOnly;
  }

  const auto [s0, s1] = clip.source_range_secs(bpm);
  double e = s1;
  if (length && !std::isnan(s0 + *length) && s0 + *length <= s1) e = s0 + *length;
  const double current_end = bpm * (e - s0) / 60.0 + b;
  // NaN or infinity in any of them would be written into the set as "NaN" or "inf",
  // which Live cannot read back; the clip is then left as it is.
  if (!all_finite({b, s0, e, current_end})) return ClipEdit::Skipped;

  edits.push_back({clip.time.range, fmt(b)});
  edits.push_back({clip.current_start.range, fmt(b)});
  edits.push_back({clip.current_end.range, fmt(current_end)});
  edits.push_back({clip.loop_start.range, fmt(s0)});
  edits.push_back({clip.loop_end.range, fmt(e)});
  edits.push_back({clip.start_relative.range, "0"});
  if (clip.hidden_loop_start) edits.push_back({clip.hidden_loop_start->range, fmt(s0)});
  if (clip.hidden_loop_end) edits.push_back({clip.hidden_loop_end->range, fmt(e)});
  edits.push_back({clip.loop_on.range, "false"});
  edits.push_back({clip.is_warped.range, "false"});
  return ClipEdit::Unwarped;
}

std::string fmt(double x) {
  if (x == 0.0) return "0";
  return base::shortest(x);
}

std::string splice(std::string_view text, std::vector<Edit> edits) {
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.range.first < b.range.first; });
  std::string out;
  out.reserve(text.size());
  std::size_t cursor = 0;
  for (const Edit& e : edits) {
    if (e.range.first < cursor) continue;
    out.append(text.substr(cursor, e.range.first - cursor));
    out.append(e.text);
    cursor = e.range.second;
  }
  out.append(text.substr(cursor));
  return out;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ca = canonical_of(a);
  const auto cb = canonical_of(b);
  const bool same = (ca && cb) ? base::path_components(*ca) == base::path_components(*cb)
                               : base::path_components(a) == base::path_components(b);
  if (same) return true;
  // A hard link is the same file under another name; no path comparison sees it.
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace write

Synced LiveSet::synced(std::span<const Placement> placements) const {
  std::vector<write::Edit> edits;
  for (const ByteRange& r : removals) edits.push_back({r, std::string()});
  Synced out;
  std::size_t unwarped = 0;  // warped or looped clips written as one plain pass
  std::size_t respeeded = 0;  // of those, clips whose warping played at another speed
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const Track& track = tracks[i];
    for (std::size_t j = 0; j < track.clips.size(); ++j) {
      const Clip& clip = track.clips[j];
      const auto placed = std::find_if(placements.rbegin(), placements.rend(),
                                       [&](const Placement& p) { return p.track == i && p.clip == j; });
      const bool moved = placed != placements.rend();
      // Already one unwarped, unlooped pass where it stands: nothing to change.
      if (!moved && !clip.is_warped.value && !clip.loop_on.value) continue;
      const double at = moved ? placed->start : clip.current_start.value * 60.0 / tempo.value;
      const std::optional<double> length = moved ? placed->length : std::nullopt;
      const std::size_t first = edits.size();
      const write::ClipEdit edited = write::clip_edits(clip, tempo.value, at, length, edits);
      edits.erase(std::remove_if(edits.begin() + static_cast<std::ptrdiff_t>(first), edits.end(),
                                 [&](const write::Edit& e) {
                                   return write::same_value(
                                       std::string_view(xml).substr(e.range.first, e.range.second - e.range.first),
                                       e.text);
                                 }),
                  edits.end());
      switch (edited) {
        case write::ClipEdit::Unwarped:
          if (clip.is_warped.value || clip.loop_on.value) ++unwarped;
          if (clip.is_warped.value) {
            const auto [s0, s1] = clip.source_range_secs(tempo.value);
            const double played = (clip.current_end.value - clip.current_start.value) * 60.0 / tempo.value;
            if (!(std::abs((s1 - s0) - played) <= write::speed_tolerance)) ++respeeded;
          }
          break;
        case write::ClipEdit::PositionOnly:
          if (moved) {
            out.notes.push_back(fmt::format("{} / {}: a looped clip that repeats keeps its loop; only its position was changed",
                                            track.name, clip.name));
          }
          break;
        case write::ClipEdit::Skipped:
          out.notes.push_back(
              fmt::format("{} / {}: left as it was, its timing is not a finite number", track.name, clip.name));
          break;
      }
    }
  }
  if (unwarped == 1) {
    out.notes.emplace_back(
        "1 warped or looped clip is unwarped and unlooped in the copy, playing its sample once at its own speed.");
  } else if (unwarped > 1) {
    out.notes.push_back(fmt::format(
        "{} warped or looped clips are unwarped and unlooped in the copy, each playing its sample once at its own "
        "speed.",
        unwarped));
  }
  if (respeeded > 0 && respeeded == unwarped) {
    out.notes.emplace_back(respeeded == 1
                               ? "It was warped to play faster or slower and now has the length of the sample it plays."
                               : "They were warped to play faster or slower and now have the length of the samples "
                                 "they play.");
  } else if (respeeded == 1) {
    out.notes.emplace_back(
        "1 of them was warped to play faster or slower and now has the length of the sample it plays.");
  } else if (respeeded > 1) {
    out.notes.push_back(fmt::format(
        "{} of them were warped to play faster or slower and now have the length of the samples they play.",
        respeeded));
  }
  out.xml = write::splice(xml, std::move(edits));
  return out;
}

std::string LiveSet::synced_xml(std::span<const Placement> placements) const { return synced(placements).xml; }

std::expected<std::vector<std::string>, Error> LiveSet::write_synced_to(const std::filesystem::path& out,
                                                                        std::span<const Placement> placements) const {
  if (write::same_file(out, path)) return std::unexpected(Error(Error::Structure, "refusing to overwrite the original set"));
  Synced s = synced(placements);
  auto packed = detail::gzip(s.xml);
  if (!packed) return std::unexpected(std::move(packed.error()));
  // Written to a temporary file and renamed over `out`, so a failed write never leaves
  // a half-written set where Live would find it.
  if (auto written = base::write_file_atomic(out, *packed); !written) {
    return std::unexpected(Error(Error::Io, std::move(written.error())));
  }
  return std::move(s.notes);
}

}  // namespace als
