#include "base/path.hpp"

#include <algorithm>
#include <system_error>

#include "base/file.hpp"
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

bool is_network_path(std::string_view path) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  if (path.size() <= 2 || !separator(path[0]) || !separator(path[1]) || separator(path[2])) return false;
  // "\\?\C:\a.wav" and "\\.\C:\a.wav" are Windows' own prefixes for a local path.
  const bool prefix = (path[2] == '?' || path[2] == '.') && (path.size() == 3 || separator(path[3]));
  return !prefix;
}

std::optional<std::filesystem::path> local_file_of_share(std::string_view path) {
  if (!is_network_path(path) || path[0] != '/' || path[1] != '/') return std::nullopt;
  std::filesystem::path local(path.substr(1));
  if (!file_exists(local)) return std::nullopt;
  return local;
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

std::string fit_name(std::string_view name, std::size_t max_bytes, std::size_t keep) {
  if (name.size() <= max_bytes) return std::string(name);
  // ".profile" is all stem.
  const std::size_t dot = name.rfind('.');
  const std::size_t stem_end = dot == std::string_view::npos || dot == 0 ? name.size() : dot;
  keep = std::min(keep, stem_end);
  const std::size_t head_end = stem_end - keep;
  const std::size_t fixed_bytes = name.size() - head_end;  // the kept tail and the extension
  if (fixed_bytes >= max_bytes) return std::string(name);
  std::size_t head = std::min(max_bytes - fixed_bytes, head_end);
  // A byte 10xxxxxx continues the character before it: cut before that character.
  while (head > 0 && (static_cast<unsigned char>(name[head]) & 0xC0U) == 0x80U) --head;
  std::string out(name.substr(0, head));
  out += name.substr(head_end);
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
