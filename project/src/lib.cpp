#include "project/lib.hpp"

#include <vector>

namespace project {
namespace {

// Components as equal paths see them: the root for an absolute path, then the names
// between separators, with empty names and non-leading "." left out.
std::vector<std::string_view> components(const std::string& p) {
  std::vector<std::string_view> out;
  const std::string_view s(p);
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

}  // namespace

MediaInfo Project::media(std::size_t) const { return {}; }

std::optional<double> Project::frame_rate() const { return std::nullopt; }

bool equal_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

}  // namespace project
