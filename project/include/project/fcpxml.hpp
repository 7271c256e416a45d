// FCPXML documents (Final Cut Pro, DaVinci Resolve): single ".fcpxml" files and
// ".fcpxmld" bundle folders, whose document is the "Info.fcpxml" inside them.
//
// The reader follows the nesting of the timeline's spine and keeps the clips that
// carry audio from a known asset, one track per lane (storyline and connected lanes).
// The synced copy is never an edit of the input: the writer makes a new FCPXML 1.10
// document from the neutral timeline, one asset per media file and every clip a
// connected clip of one gap on its own lane:
//
//   spine:  [gap 0 .. end                                   ]
//   lane 1:      [cam A 1]      [cam A 2]        (lanes with video count up)
//   lane -1:  [recorder                    ]     (audio-only lanes count down)
#pragma once

#include <cstdint>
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

namespace project::fcpxml {

class Fcpxml final : public Project {
 public:
  // A folder is read through its "Info.fcpxml"; `Project::path` stays the folder.
  // Errors are "{path}: {reason}"; nothing is thrown.
  [[nodiscard]] static std::expected<std::unique_ptr<Fcpxml>, std::string> open(const std::filesystem::path& path);
  // Builds the project from document text; `path` is the project as opened.
  [[nodiscard]] static std::expected<std::unique_ptr<Fcpxml>, std::string> from_str(std::filesystem::path path,
                                                                                    std::string_view text);

  Fcpxml(const Fcpxml&) = delete;
  Fcpxml& operator=(const Fcpxml&) = delete;
  ~Fcpxml() override;

  [[nodiscard]] const std::filesystem::path& path() const override;
  // "FCPXML \"{project}\", {fps} fps", the name part left out when there is none.
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] const std::vector<Track>& tracks() const override;
  [[nodiscard]] const std::vector<ClipSpan>& clips() const override;
  [[nodiscard]] std::vector<std::string> issues() const override;
  // "{stem}-sync.fcpxml" beside the input: a bundle's copy is a single file.
  [[nodiscard]] std::filesystem::path suggested_output() const override;
  // Regenerates the document from the moved clips and the facts stated in the input's
  // own assets. Refuses the input file, the bundle folder and anything inside it.
  [[nodiscard]] WriteResult write(const std::filesystem::path& out, std::span<const ClipMove> moves) const override;
  [[nodiscard]] MediaInfo media(std::size_t clip) const override;
  [[nodiscard]] std::optional<double> frame_rate() const override;
  // The project's name, the sequence's start timecode and format, its markers, and the
  // multicam, compound and audition clips no copy holds.
  [[nodiscard]] Sequence sequence() const override;
  // By the lanes' numbers: a lane above the storyline over it, a lane inside a connected
  // clip with that clip.
  [[nodiscard]] std::vector<int> picture_levels() const override;

  // The "name" of the sequence's parent element; empty when absent.
  [[nodiscard]] const std::string& project_name() const;
  // Frames per second of the sequence's format; 25 when the document gives none.
  [[nodiscard]] double fps() const;

  // What the reader found; complete only inside the component.
  struct Parts;

 private:
  explicit Fcpxml(std::unique_ptr<Parts> parts);
  std::unique_ptr<const Parts> parts_;
};

// Track name of a lane path (outermost container first): "Storyline" for the empty
// path, else "Lane 1", "Lane -1", "Lane 1 / -2".
[[nodiscard]] std::string lane_name(std::span<const std::int32_t> lanes);

// The new FCPXML 1.10 document of a timeline and the notes for the user. Times are
// exact fractions of seconds: whole frames for media with video (29.97 and its kin on
// the 1001/30000 grid), 48000 Hz samples for audio-only media. Never fails.
[[nodiscard]] Document write(const Timeline& timeline);

}  // namespace project::fcpxml
