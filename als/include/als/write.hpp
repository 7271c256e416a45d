// The pieces of the synced writer: the edits one clip needs, the number text for the
// XML, the splice of edits into the set's text and the same-file test that keeps a
// copy from replacing its set. `LiveSet::synced` and `LiveSet::write_synced_to` put
// them together.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "als/lib.hpp"

namespace als::write {

// Replace the bytes of `range` by `text`.
struct Edit {
  ByteRange range;
  std::string text;
};

enum class ClipEdit {
  // Turned into an unwarped, unlooped clip that plays seconds s0 to e of its sample.
  Unwarped,
  // A looped clip that plays its loop more than once: only Time, CurrentStart and
  // CurrentEnd move, so its repeats survive.
  PositionOnly,
  // A value to write was not a finite number: nothing of the clip is changed.
  Skipped,
};

// Appends the edits that move `clip` to `at` seconds on the arrangement at `bpm`
// beats per minute; a `length` (seconds) only ever shortens the clip.
ClipEdit clip_edits(const Clip& clip, double bpm, double at, std::optional<double> length, std::vector<Edit>& edits);

// "0" for either zero, else the shortest positional text that reads back as the same
// double (120, 0.1, 0.0000001, -2.5); "NaN", "inf" and "-inf".
[[nodiscard]] std::string fmt(double x);

// Applies the edits in order of their start (stable); an edit starting inside the
// range of the one applied before it is skipped. Ranges must lie inside the text.
[[nodiscard]] std::string splice(std::string_view text, std::vector<Edit> edits);

// Canonical paths compared when both exist, else the paths as given; and the same
// file by device and inode (a hard link).
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace als::write
