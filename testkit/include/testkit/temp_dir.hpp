// A unique temporary folder for one test's files, removed with everything in it when
// the owner goes out of scope. Header-only so every component's tests can use it
// without linking the scenario generator.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file.hpp"

namespace testkit {

class TempDir {
 public:
  // The prefix names the folder, so one left behind by a crashed run shows who made it.
  explicit TempDir(std::string_view prefix = "vandrelume-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `contents` (empty: an empty file) at `relative`, making the folders above
  // it, and returns the full path. Throws on failure so the test stops at the cause.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view contents = {}) const {
    const std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    if (auto written = base::write_file_atomic(p, contents); !written) {
      throw std::runtime_error("cannot write test file " + p.string());
    }
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace testkit
