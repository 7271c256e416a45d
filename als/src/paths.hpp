// Path comparison as the library needs it for the Samples check and the same-file
// test: component by component, with repeated and trailing separators and
// non-leading "." components left out, nothing else normalised.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace als::detail {

[[nodiscard]] std::vector<std::string_view> components(const std::filesystem::path& path);

// `path` lies inside `folder` (or is it), compared component by component.
[[nodiscard]] bool begins_with(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace als::detail
