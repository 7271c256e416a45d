// Test fixtures for the media readers: a unique temporary folder, raw byte writers
// for exact atom and chunk layouts, and running the `ffmpeg` tool by argument list.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/temp_dir.hpp"

extern char** environ;

namespace media_fixture {

using Buf = std::vector<std::uint8_t>;
using testkit::TempDir;


inline void write(const std::filesystem::path& p, const Buf& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs a program found on PATH with the given arguments (no shell); standard output
// and error go to /dev/null. Returns the exit status, or -1 when it could not run.
inline int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_ffmpeg() {
  static const bool available = run({"ffmpeg", "-version"}) == 0;
  return available;
}

// ffmpeg -v error -nostdin -y <args...>; true on success. One run may write several
// outputs, each with its own options before its path (the tool's start-up dominates).
inline bool ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
  return run(args) == 0;
}

inline bool ffmpeg(std::vector<std::string> args, const std::filesystem::path& out) {
  args.push_back(out.string());
  return ffmpeg(std::move(args));
}

// ---- byte writers ----

inline void put(Buf& b, std::initializer_list<std::uint8_t> bytes) { b.insert(b.end(), bytes); }
inline void put(Buf& b, const Buf& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void put(Buf& b, std::string_view chars) { b.insert(b.end(), chars.begin(), chars.end()); }
inline void be16(Buf& b, std::uint16_t v) { put(b, {std::uint8_t(v >> 8), std::uint8_t(v)}); }
inline void be32(Buf& b, std::uint32_t v) {
  put(b, {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}
inline void be64(Buf& b, std::uint64_t v) {
  be32(b, std::uint32_t(v >> 32));
  be32(b, std::uint32_t(v));
}
inline void le16(Buf& b, std::uint16_t v) { put(b, {std::uint8_t(v), std::uint8_t(v >> 8)}); }
inline void le32(Buf& b, std::uint32_t v) {
  put(b, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}
inline void le64(Buf& b, std::uint64_t v) {
  le32(b, std::uint32_t(v));
  le32(b, std::uint32_t(v >> 32));
}

template <class... Parts>
Buf cat(const Parts&... parts) {
  Buf b;
  (put(b, parts), ...);
  return b;
}

// An atom with a 32-bit size.
inline Buf atom(std::string_view type, const Buf& payload) {
  Buf b;
  be32(b, static_cast<std::uint32_t>(8 + payload.size()));
  put(b, type);
  put(b, payload);
  return b;
}

// An atom with size field 1 and the real size in 64 bits.
inline Buf atom64(std::string_view type, const Buf& payload) {
  Buf b;
  be32(b, 1);
  put(b, type);
  be64(b, 16 + payload.size());
  put(b, payload);
  return b;
}

// Version byte and three flag bytes of a full atom.
inline Buf full(std::uint8_t version, std::uint32_t flags = 0) {
  return {version, std::uint8_t(flags >> 16), std::uint8_t(flags >> 8), std::uint8_t(flags)};
}

// A RIFF-style chunk: id, little-endian size, body and a pad byte after an odd size.
inline Buf chunk(std::string_view id, const Buf& body) {
  Buf b;
  put(b, id);
  le32(b, static_cast<std::uint32_t>(body.size()));
  put(b, body);
  if (body.size() % 2 != 0) b.push_back(0);
  return b;
}

}  // namespace media_fixture
