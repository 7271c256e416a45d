// Paths compared as the whole program compares them: component by component, the
// root of an absolute path first, with repeated and trailing separators and
// non-leading "." components left out and nothing else normalised (".." stays,
// letter case matters).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace base {

// Views into `path`'s own text: the path must outlive the result.
[[nodiscard]] std::vector<std::string_view> path_components(const std::filesystem::path& path);

}  // namespace base
