// Where the shared corpus of real documents from other products is: the folder
// VANDRELUME_CORPUS in the environment names, else the one beside the checkout the
// build was configured from. Tests that run over it skip where it is absent, saying
// why with `corpus_absent`.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace testkit {

// The folder the corpus is looked for in.
inline std::filesystem::path corpus_root() {
  const char* env = std::getenv("VANDRELUME_CORPUS");
  return env != nullptr && *env != '\0' ? std::filesystem::path(env) : std::filesystem::path(VANDRELUME_CORPUS_DEFAULT);
}

// The corpus folder of one format ("als", "fcpxml", "rpp", ...), or nullopt where it
// is not there.
inline std::optional<std::filesystem::path> corpus_dir(std::string_view format) {
  const std::filesystem::path dir = corpus_root() / format;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// Why a test over the corpus of `format` does not run, for its skip message: a fresh
// clone has no corpus beside it, or the folder the environment names lacks the format.
inline std::string corpus_absent(std::string_view format) {
  const std::string dir = (corpus_root() / format).lexically_normal().string();
  const char* env = std::getenv("VANDRELUME_CORPUS");
  if (env != nullptr && *env != '\0') {
    return "no " + std::string(format) + " corpus: the folder VANDRELUME_CORPUS names has no " + dir;
  }
  return "no " + std::string(format) + " corpus: the shared corpus is not beside this checkout (no " + dir +
         "); set VANDRELUME_CORPUS to a corpus folder to run this test";
}

}  // namespace testkit
