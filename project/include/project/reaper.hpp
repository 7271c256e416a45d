// Reaper projects (".rpp"): a line-oriented text of nested "<CHUNK ... >" blocks. The
// reader keeps the project's lines and, per clip, the lines of its item's POSITION and
// LENGTH, so the synced copy rewrites exactly those lines and leaves every other byte
// of the project as it was. A new project can also be written from the neutral
// `Timeline`, for exports of any format to Reaper.
//
//   <TRACK                 one Track per TRACK chunk, at any depth
//     NAME Cam
//     MUTESOLO 1 0 0       a muted track: its clips play no sound (ClipSpan::enabled)
//     ISBUS 1 1            a folder: the tracks after it, up to one that closes it
//                          ("ISBUS 2 -1"), lie inside and are silent while it is muted
//     <ITEM                one clip per usable ITEM directly inside a TRACK
//       POSITION 12.5      <- rewritten by the synced copy
//       LENGTH 30          <- rewritten when the move gives a length
//       MUTE 1 0           switched off: the clip plays no sound
//       SOFFS 0.25
//       <SOURCE WAVE
//         FILE "take 1.wav"
//       >
//     >
//   >
#pragma once

#include <cstddef>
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

namespace project::reaper {

// The words of one line: trimmed of white space (Unicode white space) at both ends,
// split at white space; a token that begins with ", ' or ` runs to the next same quote
// (which is dropped), or to the end of the line when none follows. There are no escapes.
[[nodiscard]] std::vector<std::string> tokens(std::string_view line);

// `text` wrapped in the first of ", ' and ` that it does not hold. When it holds all
// three, its double quotes become single quotes and it is wrapped in double quotes.
[[nodiscard]] std::string quote(std::string_view text);

// A new project from the neutral timeline: one TRACK per lane, one ITEM per clip, every
// line ending in "\n". Relative media paths are joined to `media_folder` (the input
// project's folder; empty leaves them as they are), so the copy finds its media from
// any folder; a Windows drive or network path is written with backslashes, as Reaper
// there writes it. A clip whose sound is switched off (`OutClip::enabled`, also a use of a picture
// alone) is a muted item. A clip whose further channel items have edges of their own
// (a stereo pair whose right channel runs on) is one item per channel, each playing its
// channel alone over its own edges, the further ones on their own tracks; the other
// further uses are left out with a note, the clip's item playing their file. Control characters in names become blanks, and a clip whose media path
// holds one is left out with a note: either would break the line structure.
[[nodiscard]] Document write(const Timeline& timeline, const std::filesystem::path& media_folder = {});

// The lines of one clip's item, as indices into `Reaper::lines`.
struct ItemLines {
  std::size_t position = 0;
  std::size_t length = 0;

  friend bool operator==(const ItemLines&, const ItemLines&) = default;
};

class Reaper final : public Project {
 public:
  // Reads the file as UTF-8 text. Errors are "{path}: {reason}".
  [[nodiscard]] static std::expected<std::unique_ptr<Reaper>, std::string> open(const std::filesystem::path& path);
  // Parses an already read text. The only failure is "{path}: not a Reaper project".
  // The media files are looked up here, for the missing-file issues.
  [[nodiscard]] static std::expected<std::unique_ptr<Reaper>, std::string> from_str(std::filesystem::path path,
                                                                                    std::string_view text);

  [[nodiscard]] const std::filesystem::path& path() const override;
  [[nodiscard]] std::string description() const override;
  [[nodiscard]] const std::vector<Track>& tracks() const override;
  [[nodiscard]] const std::vector<ClipSpan>& clips() const override;
  [[nodiscard]] std::vector<std::string> issues() const override;
  [[nodiscard]] std::filesystem::path suggested_output() const override;
  // Refuses the project file itself. A copy in another folder names its relative media
  // by their absolute paths, so it opens with the same files.
  [[nodiscard]] WriteResult write(const std::filesystem::path& out, std::span<const ClipMove> moves) const override;
  // The items left out of syncing that no export holds, by reason: the copy keeps them
  // as they are.
  [[nodiscard]] std::vector<std::string> not_exported() const override;
  // The project's markers, a region as a marker with its length, and the items of no
  // media file (empty items, MIDI and click sources), which every export keeps.
  [[nodiscard]] Sequence sequence() const override;
  // Reaper shows the video of a higher track over that of the tracks below it: the
  // first track is the top of the stack.
  [[nodiscard]] std::vector<int> picture_levels() const override;

  // The text split at "\n", line ends removed (a "\r" right before the "\n" goes too).
  [[nodiscard]] const std::vector<std::string>& lines() const;
  // One entry per clip, in clip order.
  [[nodiscard]] const std::vector<ItemLines>& items() const;
  // "\r\n" when the text holds that pair anywhere, else "\n".
  [[nodiscard]] std::string_view newline() const;

  // The synced copy: each moved clip's POSITION line (and LENGTH line, when the move
  // gives a length) becomes its old indentation, the key, a blank and the value with
  // 14 decimals. When `copy` (where the copy goes) lies in another folder than the
  // project, every relative FILE of a source names its file absolutely, the rest of its
  // line kept. Every other line, and every line end, is byte for byte as read, so a
  // copy without moves beside the input is the input itself. A move naming no clip is
  // ignored.
  [[nodiscard]] std::string synced(std::span<const ClipMove> moves, const std::filesystem::path& copy = {}) const;

 private:
  Reaper() = default;

  // How each line ended in the file, so the copy can end it the same way.
  enum class End : std::uint8_t { None, Lf, CrLf };

  std::filesystem::path path_;
  std::vector<std::string> lines_;
  std::vector<End> ends_;
  std::vector<Track> tracks_;
  std::vector<ClipSpan> clips_;
  std::vector<ItemLines> items_;
  std::vector<std::size_t> files_;  // the FILE line of every source, any item's
  std::filesystem::path folder_;    // absolute: where relative FILE values start
  std::vector<std::string> issues_;
  std::vector<std::string> not_exported_;
  std::vector<Marker> markers_;
  std::vector<Carried> carried_;
  std::string_view newline_ = "\n";
};

}  // namespace project::reaper
