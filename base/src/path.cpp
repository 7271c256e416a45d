#include "base/path.hpp"

#include <system_error>

#include "base/text.hpp"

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

std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path abs =
      folder.empty() ? std::filesystem::current_path(ec) : std::filesystem::absolute(folder, ec);
  if (ec) return folder;
  std::filesystem::path out;
  for (const std::filesystem::path& part : abs) {
    if (part != "." && !part.empty()) out /= part;
  }
  return out;
}

std::string overlong_text(std::string_view text) {
  return lossy_utf8(text.substr(0, 64)) + "... (" + std::to_string(text.size()) + " bytes)";
}

std::string media_text(const std::filesystem::path& path, const std::optional<std::string>& overlong) {
  return overlong ? *overlong : path_text(path);
}

MediaName media_name(std::string_view text, const std::filesystem::path& folder) {
  if (text.size() > kMaxPathBytes) return {{}, overlong_text(text)};
  std::filesystem::path path(text);
  if (path.is_relative() && !folder.empty()) path = folder / path;
  if (path.native().size() > kMaxPathBytes) return {{}, overlong_text(path.native())};
  return {std::move(path), std::nullopt};
}

}  // namespace base
