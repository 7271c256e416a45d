// The sync engine's shared records. A source is one media file as used on one track;
// everything the engine analyses, matches, solves and reports is indexed by source, in
// the order `sync_core::sources` makes them.
//
// Long operations take a progress callback (called from any worker thread, only
// observing) and a shared cancel flag that the caller sets and the engine only reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "project/lib.hpp"

namespace sync_core {

using CancelFlag = std::atomic<bool>;

struct Source {
  std::filesystem::path path;       // as the first clip that made the source has it
  std::vector<std::size_t> clips;   // clip indices, project order
  std::size_t track = 0;
  double origin = 0.0;              // where the project puts the file's time zero (s)
};

struct Progress {
  enum class Kind { Analyzing, Matching, Solving };
  Kind kind = Kind::Solving;
  std::size_t done = 0;   // Analyzing: sources analysed; Matching: candidate pairs tried
  std::size_t total = 0;

  static Progress analyzing(std::size_t done, std::size_t total) { return {Kind::Analyzing, done, total}; }
  static Progress matching(std::size_t done, std::size_t total) { return {Kind::Matching, done, total}; }
  static Progress solving() { return {Kind::Solving, 0, 0}; }
  friend bool operator==(const Progress&, const Progress&) = default;
};

using ProgressFn = std::function<void(Progress)>;

class Error {
 public:
  enum class Kind { Io, Decode, Cancelled };
  // What stands behind a Decode error, for words to the user; the text keeps the details.
  enum class Cause : std::uint8_t {
    Unreadable,    // no route found sound it could read: damaged, incomplete or no media at all
    NoAudioTrack,  // the file holds no audio track
    OutOfMemory,   // the machine ran out of memory on it: the file itself may be sound
    SampleRate,    // refused: a sample rate outside what every route accepts
    Timing,        // refused: timestamps that cannot place the samples (a time scale, a self-contradicting header)
    Start,         // refused: a start no recording states (beyond its end, a day late, more silence than sound)
  };

  static Error io(std::error_code code) { return Error(Kind::Io, code.message()); }
  static Error io(std::string description) { return Error(Kind::Io, std::move(description)); }
  static Error decode(std::string text, Cause cause = Cause::Unreadable) {
    return Error(Kind::Decode, std::move(text), cause);
  }
  static Error cancelled() { return Error(Kind::Cancelled, {}); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // Unreadable for every kind but Decode.
  [[nodiscard]] Cause cause() const { return cause_; }
  // Io: the operating system's description; Decode: the text naming file and reason.
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "io: {}", "decode: {}" or "cancelled".
  [[nodiscard]] std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string detail, Cause cause = Cause::Unreadable)
      : kind_(kind), cause_(cause), detail_(std::move(detail)) {}
  Kind kind_;
  Cause cause_;
  std::string detail_;
};

// The defaults are the values the application runs with.
struct SyncParams {
  double min_overlap = 20.0;  // s: least envelope overlap for a coarse lag to count
  double search = 0.05;       // s: half-width of the fine search around the coarse lag
  double tolerance = 0.015;   // s: distance from the lag line within which a window agrees
  float min_score = 10.0f;    // least coarse score
  float min_ratio = 1.3f;     // least ratio of the best coarse peak over the best distant one
  bool use_timestamps = true; // edges from the date and time in file names
  // A warning for each source without an analysis ("could not be decoded"); off for a
  // caller that says itself, from the failure, why each of them could not be read.
  bool unread_warnings = true;
};

}  // namespace sync_core
