// Inside the project component only: the pieces of the XMEML reader that look at
// pugixml elements, for the reader and its tests.
#pragma once

#include <pugixml.hpp>

#include <filesystem>
#include <optional>

#include "project/lib.hpp"

namespace project::xmeml {

// One file definition: a `file` element with a `pathurl`. A `file` element holding
// only an id refers to a definition elsewhere in the document.
struct FileDef {
  MediaInfo media;
  MediaUrl file;
  // The file can give sound: it has an audio description, or no media description.
  bool has_audio = true;
};

// Frames per second that the element's `rate` child states: the timebase, times
// 1000/1001 when `ntsc` says "true" in any letter case. Absent when the timebase is
// missing, no number, or not above 0.
[[nodiscard]] std::optional<double> rate(pugi::xml_node element);

// Absent for a `file` element without a `pathurl` text, i.e. a reference. A relative
// pathurl starts from `folder`, the document's own.
[[nodiscard]] std::optional<FileDef> file_def(pugi::xml_node file, const std::filesystem::path& folder = {});

}  // namespace project::xmeml
