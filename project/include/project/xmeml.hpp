// The XML interchange format of Premiere Pro and Final Cut Pro 7 ("xmeml", extension
// "xml"): a reader that presents one sequence through the `Project` interface, and a
// writer that makes a new version 4 document from the neutral `Timeline`. Nothing of
// the input document survives reading; its own synced copy is a new document too.
//
// Times in the document are frame counts at a rate of timebase frames per second, or
// timebase × 1000/1001 with the NTSC flag set (30 with NTSC is 29.97002997…).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project/export.hpp"
#include "project/lib.hpp"

namespace project::xmeml {

// The opened sequence. Tracks are "V1", "V2", … then "A1", "A2", …; clips are the
// usable clip items of the audio tracks first, then of the video tracks, so a linked
// video item repeating an audio item at the same place folds into the audio clip.
class Xmeml final : public Project {
 public:
  // Reads the file as UTF-8 text. Errors are "{path}: {reason}"; nothing is thrown.
  [[nodiscard]] static std::expected<std::unique_ptr<Xmeml>, std::string> open(const std::filesystem::path& path);
  // `path` names the project in messages and in `Project::path`, and its folder is
  // where relative pathurls start from.
  [[nodiscard]] static std::expected<std::unique_ptr<Xmeml>, std::string> from_str(std::filesystem::path path,
                                                                                  std::string_view text);

  [[nodiscard]] const std::filesystem::path& path() const override;
  // "Premiere / FCP 7 XML \"{name}\", {fps} fps", the name part only when there is one.
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] const std::vector<Track>& tracks() const override;
  [[nodiscard]] const std::vector<ClipSpan>& clips() const override;
  [[nodiscard]] std::vector<std::string> issues() const override;
  [[nodiscard]] std::filesystem::path suggested_output() const override;
  // A new document from the timeline of these moves, with the media facts the input
  // stated; refuses to write over the input.
  [[nodiscard]] WriteResult write(const std::filesystem::path& out, std::span<const ClipMove> moves) const override;
  [[nodiscard]] MediaInfo media(std::size_t clip) const override;
  [[nodiscard]] std::optional<double> frame_rate() const override;
  // The sequence's name, timecode and markers, and the nested sequences and multicam
  // clips no copy holds.
  [[nodiscard]] Sequence sequence() const override;

  // The trimmed text of the sequence's name; empty when it has none.
  [[nodiscard]] const std::string& project_name() const;
  // Frames per second of the sequence, always positive (25 when it states none).
  [[nodiscard]] double fps() const;

 private:
  Xmeml() = default;

  std::filesystem::path path_;
  std::string project_name_;
  std::vector<Track> tracks_;
  std::vector<ClipSpan> clips_;
  std::vector<MediaInfo> media_;  // parallel to clips_
  std::vector<std::string> issues_;
  double fps_ = 25.0;
  Sequence sequence_;
};

// The new document: one audio track per lane, a video track for each lane holding a
// clip with video (its items linked to their audio items), every position on whole
// frames of the timeline's rate, and each media file defined in full once, at its
// first clip item. The note says how far rounding moved a file when it did. Never
// fails; huge or non-finite times saturate.
[[nodiscard]] Document write(const Timeline& timeline);

}  // namespace project::xmeml
