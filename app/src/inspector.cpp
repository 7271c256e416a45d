#include "app/inspector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "app/timeline.hpp"
#include "base/number.hpp"
#include "base/text.hpp"

namespace vandrelume::inspector {
namespace {

std::string signed_fixed(double value, int decimals) {
  std::string digits = base::fixed(value, decimals);
  if (!digits.empty() && digits.front() != '-') digits.insert(digits.begin(), '+');
  return digits;
}

std::string track_name(const Session& session, std::size_t source) {
  const auto& tracks = session.project->tracks();
  const std::size_t t = (*session.sources)[source].track;
  return t < tracks.size() ? tracks[t].name : std::string();
}

// Why the latest run could not analyse the file, in words, then the decoder's report.
std::string read_error(const Session& session, std::size_t source) {
  if (source >= session.read_failures.size()) return {};
  return read_error_text(session.read_failures[source], (*session.sources)[source].path);
}

// About what fits three lines of the details at the inspector's width.
constexpr std::size_t kDecoderTextLength = 240;

// Takes out every mention of the file's path that stands on its own: before a colon,
// a "; " or the end, and with the "file:" of a URL before it; a longer path that begins
// with it stays.
void erase_path(std::string& text, std::string_view path) {
  if (path.empty()) return;
  for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
    std::size_t end = at + path.size();
    const bool alone = end == text.size() || text[end] == ':' || text[end] == ';' || text[end] == '\n';
    if (!alone) {
      at = end;
      continue;
    }
    if (text.compare(end, 2, ": ") == 0) {
      end += 2;
    } else if (end + 1 == text.size() && text[end] == ':') {
      end += 1;
    }
    const std::size_t begin = at >= 5 && text.compare(at - 5, 5, "file:") == 0 ? at - 5 : at;
    text.erase(begin, end - begin);
    at = begin;
  }
}

// The decoding library's log lines begin with the reporting component and its address,
// "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55dece074480] ", which says nothing to a person.
void erase_log_prefixes(std::string& text) {
  for (std::size_t open = text.find('['); open != std::string::npos; open = text.find('[', open)) {
    const std::size_t close = text.find(']', open);
    if (close == std::string::npos) return;
    if (text.find(" @ 0x", open) < close) {
      const std::size_t end = close + 1 < text.size() && text[close + 1] == ' ' ? close + 2 : close + 1;
      text.erase(open, end - open);
    } else {
      open = close;
    }
  }
}

}  // namespace

std::string short_decoder_text(std::string_view detail, const std::filesystem::path& path) {
  std::string text(detail);
  // The failure's kind is the program's, not the decoder's.
  for (std::string_view kind : {"decode: ", "io: "}) {
    if (text.starts_with(kind)) text.erase(0, kind.size());
  }
  // The path is shown once, on its own line: the routes name it before each report,
  // and the library again as a URL.
  erase_path(text, base::path_text(path));
  erase_log_prefixes(text);
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t semi = text.find("; ", from);
    const std::size_t line = text.find('\n', from);
    const std::size_t end = std::min({semi, line, text.size()});
    const std::string part(base::trim(std::string_view(text).substr(from, end - from)));
    // A route's label alone ("ffmpeg:") reported only the path.
    const bool said = !part.empty() && !part.ends_with(':');
    if (said && std::ranges::find(parts, part) == parts.end()) parts.push_back(part);
    from = end + (end == semi ? 2 : 1);
  }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  if (out.size() > kDecoderTextLength) {
    std::size_t cut = out.rfind(' ', kDecoderTextLength);
    if (cut == std::string::npos) cut = kDecoderTextLength;
    // Never inside a character of several bytes.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    while (!out.empty() && (out.back() == ';' || out.back() == ' ' || out.back() == ',')) out.pop_back();
    out += "…";
  }
  return out;
}

std::string read_error_text(const ReadFailure& failure, const std::filesystem::path& path) {
  if (failure.warning.empty() && failure.detail.empty()) return {};
  std::vector<std::string> lines;
  if (!failure.warning.empty()) lines.push_back(failure.warning);
  if (std::string said = short_decoder_text(failure.detail, path); !said.empty()) {
    lines.push_back("The decoder said: " + said);
  }
  lines.push_back("File: " + base::path_text(path));
  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

namespace {

// Each distinct line once, where it first appears, with the number of times it came:
// one missing file used by 174 clips is one line, not 174.
std::vector<std::string> counted(const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string_view, std::size_t>> distinct;
  std::unordered_map<std::string_view, std::size_t> at;
  for (const std::string& line : lines) {
    const auto [it, fresh] = at.try_emplace(line, distinct.size());
    if (fresh) {
      distinct.emplace_back(line, 1);
    } else {
      ++distinct[it->second].second;
    }
  }
  std::vector<std::string> out;
  out.reserve(distinct.size());
  for (const auto& [line, n] : distinct) {
    out.push_back(n == 1 ? std::string(line) : fmt::format("{} ({} clips)", line, n));
  }
  return out;
}

}  // namespace

const char* status_label(sync_core::SourceStatus status) {
  switch (status) {
    case sync_core::SourceStatus::Reference: return "reference";
    case sync_core::SourceStatus::Audio: return "audio";
    case sync_core::SourceStatus::Timestamp: return "timestamp only";
    case sync_core::SourceStatus::Unplaced: return "not placed";
  }
  return "";
}

std::string offset_text(double seconds) { return signed_fixed(seconds, 3) + " s"; }

std::string masked_text(float fraction) { return base::fixed(100.0f * fraction, 1) + "% masked"; }

double current_position(const Session& session, std::size_t source) {
  if (source < session.manual_offsets.size() && session.manual_offsets[source]) return *session.manual_offsets[source];
  if (session.result && source < session.result->positions.size()) return session.result->positions[source];
  return 0.0;
}

Overview overview(const Session& session) {
  Overview out;
  const auto& sources = *session.sources;
  // After a run that placed nothing, the run before's placements are not this run's.
  const sync_core::SyncResult* result = session.latest_result();
  const AnalysisSet* analysis = session.latest_analysis();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    FileRow row;
    row.source = i;
    row.track = track_name(session, i);
    row.name = session.source_name(i);
    if (result != nullptr && i < result->status.size()) {
      row.status = status_label(result->status[i]);
    } else {
      row.status = session.placed_nothing ? status_label(sync_core::SourceStatus::Unplaced) : "-";
    }
    if (result != nullptr) row.offset = offset_text(current_position(session, i) - sources[i].origin);
    if (analysis != nullptr && i < analysis->analyses.size() && analysis->analyses[i]) {
      row.masked = masked_text(analysis->analyses[i]->masked_fraction());
    }
    row.read_error = read_error(session, i);
    out.files.push_back(std::move(row));
  }
  out.warnings = counted(session.warnings());
  out.warnings_title = fmt::format("WARNINGS ({})", out.warnings.size());
  out.empty_warnings = result != nullptr ? "No problems found." : "Run Analyze to align the tracks.";
  return out;
}

const char* tag_text(Tag tag) {
  switch (tag) {
    case Tag::Used: return "used";
    case Tag::Rejected: return "rejected";
    case Tag::CoarseOnly: return "coarse only";
  }
  return "";
}

Tag match_tag(const sync_core::SyncResult& result, std::size_t pair) {
  for (const sync_core::Edge& e : result.edges) {
    if (e.pair == pair && e.rejected && !e.from_timestamp) return Tag::Rejected;
  }
  const auto& match = std::get<2>(result.pairs[pair]);
  return match.fine ? Tag::Used : Tag::CoarseOnly;
}

std::vector<std::size_t> match_list(const sync_core::SyncResult& result, std::size_t source) {
  std::vector<std::size_t> list;
  for (std::size_t i = 0; i < result.pairs.size(); ++i) {
    const auto& [a, b, match] = result.pairs[i];
    if (a == source || b == source) list.push_back(i);
  }
  std::vector<double> weight(result.pairs.size(), 0.0);
  for (const std::size_t i : list) weight[i] = std::get<2>(result.pairs[i]).weight();
  std::ranges::stable_sort(list, [&](std::size_t x, std::size_t y) { return base::TotalLess{}(weight[y], weight[x]); });
  return list;
}

std::optional<std::size_t> chosen_match(std::span<const std::size_t> list, std::optional<std::size_t> selected_pair) {
  if (selected_pair && std::ranges::find(list, *selected_pair) != list.end()) return selected_pair;
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::optional<Details> details(const Session& session, std::optional<std::size_t> selected,
                               std::optional<std::size_t> selected_pair) {
  if (session.latest_result() == nullptr || !selected || *selected >= session.sources->size()) return std::nullopt;
  const sync_core::SyncResult& result = *session.latest_result();
  const std::size_t s = *selected;
  const sync_core::Source& source = (*session.sources)[s];
  Details d;
  d.source = s;
  d.title = session.source_name(s);
  const double position = current_position(session, s);
  d.can_reset = s < session.manual_offsets.size() && session.manual_offsets[s].has_value();
  const bool unplaced = s >= result.status.size() || result.status[s] == sync_core::SourceStatus::Unplaced;
  // "placed by not placed" says nothing: a file left where it was says just that.
  const std::string how =
      unplaced ? std::string("not placed") : fmt::format("placed by {}", status_label(result.status[s]));
  d.placement = fmt::format("{} · {} · starts at {} ({}){}", track_name(session, s), how,
                            timeline::clock(std::max(position, 0.0), 0.01), offset_text(position - source.origin),
                            d.can_reset ? " · moved by hand" : "");
  d.read_error = read_error(session, s);
  const auto list = match_list(result, s);
  d.chosen = chosen_match(list, selected_pair);
  d.matches_title = fmt::format("MATCHES ({})", list.size());
  for (const std::size_t i : list) {
    const auto& [a, b, match] = result.pairs[i];
    d.matches.push_back({.pair = i,
                         .other = session.source_name(a == s ? b : a),
                         .windows = fmt::format("{}/{}", match.inliers, match.windows.size()),
                         .drift = signed_fixed(match.drift_ppm, 1) + " ppm",
                         .tag = match_tag(result, i),
                         .chosen = d.chosen == i});
  }
  if (d.chosen) {
    const auto& [a, b, match] = result.pairs[*d.chosen];
    d.summary = fmt::format("{} ↔ {}: lag {} s, {} of {} windows agree", session.source_name(a),
                            session.source_name(b), base::fixed(match.lag, 4), match.inliers, match.windows.size());
  }
  return d;
}

ScatterColors scatter_colors() {
  return {color(Role::RulerBackground), color(Role::Accent), color(Role::Border), color(Role::UsedWindow),
          color(Role::Danger)};
}

void scatter(std::span<const sync_core::WindowLag> windows, double lag, double mid, double drift_ppm,
             const Rect& bounds, const ScatterColors& colors, Canvas& canvas) {
  const float x0 = bounds.x;
  const float y0 = bounds.y;
  const float w = bounds.w;
  const float h = bounds.h;
  canvas.quad(bounds, 0.0f, colors.plot);
  const float c = h / 2.0f;
  const float e = c - 4.0f;  // px for 50 ms
  canvas.quad({x0, y0 + c - 0.3f * e, w, 0.6f * e}, 0.0f, colors.band.faded(0.1f));
  canvas.quad({x0, y0 + c, w, 1.0f}, 0.0f, colors.zero);
  if (windows.empty()) return;
  double t_min = std::numeric_limits<double>::infinity();
  double t_max = -std::numeric_limits<double>::infinity();
  for (const auto& win : windows) {
    if (std::isnan(win.time)) continue;
    t_min = std::min(t_min, win.time);
    t_max = std::max(t_max, win.time);
  }
  if (!(t_min <= t_max)) {  // every time was NaN
    t_min = 0.0;
    t_max = 0.0;
  }
  const double span = std::max(t_max - t_min, 1.0);
  for (const auto& win : windows) {
    const double line = lag + drift_ppm * 1e-6 * (win.time - mid);
    auto d = static_cast<float>((win.lag - line) * 1000.0);
    d = std::clamp(d, -50.0f, 50.0f);  // a NaN stays NaN and the canvas drops the dot
    const auto x = static_cast<float>(x0 + 4.0 + ((win.time - t_min) / span) * (w - 8.0));
    const float y = y0 + c - (d / 50.0f) * e;
    canvas.quad({x - 1.5f, y - 1.5f, 3.0f, 3.0f}, 1.5f, win.used ? colors.used : colors.outlier);
  }
}

}  // namespace vandrelume::inspector
