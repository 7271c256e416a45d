// Where the shared corpus of real documents from other products is: the folder
// VANDRELUME_CORPUS in the environment names, else the one beside the checkout the
// build was configured from. Tests that run over it skip where it is absent.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace testkit {

// The corpus folder of one format ("als", "fcpxml", "rpp", ...), or nullopt where it
// is not there.
inline std::optional<std::filesystem::path> corpus_dir(std::string_view format) {
  const char* env = std::getenv("VANDRELUME_CORPUS");
  std::filesystem::path dir = env != nullptr && *env != '\0' ? env : VANDRELUME_CORPUS_DEFAULT;
  dir /= format;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace testkit
