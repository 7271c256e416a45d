// The inspector under the timeline: the overview (every file with its track, status,
// offset and masked share, next to the warnings) and, for the selected file once a
// sync result exists, the details (placement line, reset, its matches sorted by
// weight, and for the chosen match a summary, listen and the offset scatter).
//
// What the panel shows is computed here as plain records from the session and the
// selection, so it is tested without a display; the widget only lays them out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/canvas.hpp"
#include "app/session.hpp"
#include "app/theme.hpp"
#include "sync_core/lib.hpp"

namespace vandrelume::inspector {

[[nodiscard]] const char* status_label(sync_core::SourceStatus status);
// "+2.500 s"
[[nodiscard]] std::string offset_text(double seconds);
// "12.3% masked" for a fraction of 0.1234.
[[nodiscard]] std::string masked_text(float fraction);

// The decoder's report on a file it could not read, for a person: without the
// failure's kind ("decode: "), the file's path, the decoding library's log prefixes
// ("[mov,mp4,… @ 0x…] ") and repeats, the routes' parts joined by "; ", cut at about
// 240 characters.
[[nodiscard]] std::string short_decoder_text(std::string_view detail, const std::filesystem::path& path);
// What a file's row and details say about a file the latest run could not read: the
// warning in words first, then the decoder's report shortened, then the path, one per
// line; empty for a file that was read.
[[nodiscard]] std::string read_error_text(const ReadFailure& failure, const std::filesystem::path& path);

// A source's position: its manual offset when present, else the solved one.
[[nodiscard]] double current_position(const Session& session, std::size_t source);

struct FileRow {
  std::size_t source = 0;
  std::string track;
  std::string name;
  std::string status;  // "-" without a result
  std::string offset;  // empty without a result
  std::string masked;  // empty without an analysis for the source
  std::string read_error;  // read_error_text, or empty
  friend bool operator==(const FileRow&, const FileRow&) = default;
};

struct Overview {
  std::vector<FileRow> files;
  std::string warnings_title;         // "WARNINGS (n)", n the lines listed
  // Each distinct warning once; one that came n > 1 times ends with " (n clips)".
  std::vector<std::string> warnings;
  std::string empty_warnings;         // the line shown when there are none
  friend bool operator==(const Overview&, const Overview&) = default;
};

[[nodiscard]] Overview overview(const Session& session);

enum class Tag { Used, Rejected, CoarseOnly };
[[nodiscard]] const char* tag_text(Tag tag);
// "rejected" when a non-timestamp edge of the pair was rejected, else "used" for a fine
// match and "coarse only" for the rest.
[[nodiscard]] Tag match_tag(const sync_core::SyncResult& result, std::size_t pair);

// Pair indices involving `source`, heaviest first (IEEE total order, stable).
[[nodiscard]] std::vector<std::size_t> match_list(const sync_core::SyncResult& result, std::size_t source);
// `selected_pair` when listed, else the first listed; absent for an empty list.
[[nodiscard]] std::optional<std::size_t> chosen_match(std::span<const std::size_t> list,
                                                      std::optional<std::size_t> selected_pair);

struct MatchRow {
  std::size_t pair = 0;
  std::string other;    // the other file's name
  std::string windows;  // "inliers/windows"
  std::string drift;    // "+1.2 ppm"
  Tag tag = Tag::Used;
  bool chosen = false;
  friend bool operator==(const MatchRow&, const MatchRow&) = default;
};

struct Details {
  std::size_t source = 0;
  std::string title;
  // "{track} · placed by {status} · starts at {clock} ({offset}){moved}", "not placed"
  // in place of "placed by {status}" for a file left where it was.
  std::string placement;
  std::string read_error;  // as in FileRow
  bool can_reset = false;
  std::string matches_title;  // "MATCHES (n)"
  std::vector<MatchRow> matches;
  std::optional<std::size_t> chosen;
  std::string summary;  // "{A} ↔ {B}: lag {:.4} s, {} of {} windows agree"
  friend bool operator==(const Details&, const Details&) = default;
};

// The details of the selected source; absent when the overview is shown instead
// (no result, or nothing selected).
[[nodiscard]] std::optional<Details> details(const Session& session, std::optional<std::size_t> selected,
                                             std::optional<std::size_t> selected_pair);

// The offset scatter of one match into `bounds`: per-window offsets from the fitted
// drift line, ±50 ms over the height, with the ±15 ms tolerance band.
struct ScatterColors {
  Hsla plot;    // ruler background
  Hsla band;    // accent; drawn at 10 % opacity
  Hsla zero;    // border
  Hsla used;
  Hsla outlier; // danger
};
[[nodiscard]] ScatterColors scatter_colors();
void scatter(std::span<const sync_core::WindowLag> windows, double lag, double mid, double drift_ppm,
             const Rect& bounds, const ScatterColors& colors, Canvas& canvas);

}  // namespace vandrelume::inspector
