#include <fmt/format.h>

#include "base/text.hpp"
#include "otio_internal.hpp"

namespace project::otio {

WriteResult Otio::write(const std::filesystem::path& out, std::span<const ClipMove>) const {
  return std::unexpected(fmt::format("{}: writing OpenTimelineIO is not available yet", base::path_text(out)));
}

}  // namespace project::otio
