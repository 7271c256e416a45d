#include "base/path.hpp"

namespace base {

std::vector<std::string_view> path_components(const std::filesystem::path& path) {
  std::vector<std::string_view> out;
  const std::string_view s(path.native());
  std::size_t i = 0;
  if (!s.empty() && s.front() == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view name = s.substr(i, j - i);
    if (!name.empty() && !(name == "." && !out.empty())) out.push_back(name);
    i = j;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

}  // namespace base
