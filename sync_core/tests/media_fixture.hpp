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
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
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

// ---- sample descriptions ----

// A sound description of version 0 or 1: 16.16 rate, 16-bit channels and bits.
inline Buf sound_v0(std::string_view type, std::uint16_t channels, std::uint16_t bits, std::uint32_t rate,
             const Buf& ext = {}, std::uint16_t version = 0) {
  Buf d;
  put(d, type);
  put(d, {0, 0, 0, 0, 0, 0});  // reserved
  be16(d, 1);                  // data reference index
  be16(d, version);
  be16(d, 0);  // revision
  be32(d, 0);  // vendor
  be16(d, channels);
  be16(d, bits);
  be16(d, 0);  // compression id
  be16(d, 0);  // packet size
  be32(d, rate << 16);
  if (version == 1) put(d, Buf(16, 0));  // samples per packet, bytes per packet/frame/sample
  put(d, ext);
  Buf out;
  be32(out, static_cast<std::uint32_t>(4 + d.size()));
  put(out, d);
  return out;
}

// A version 2 sound description: 64-bit float rate, 32-bit channels, bits and flags.
inline Buf sound_v2(std::string_view type, double rate, std::uint32_t channels, std::uint32_t bits, std::uint32_t flags,
             const Buf& ext = {}) {
  Buf d;
  put(d, type);
  put(d, {0, 0, 0, 0, 0, 0});
  be16(d, 1);
  be16(d, 2);
  be16(d, 0);
  be32(d, 0);
  be16(d, 3);
  be16(d, 16);
  be16(d, 0xFFFE);
  be16(d, 0);
  be32(d, 65536);
  be32(d, 72);
  be64(d, std::bit_cast<std::uint64_t>(rate));
  be32(d, channels);
  be32(d, 0x7F000000);
  be32(d, bits);
  be32(d, flags);
  be32(d, channels * bits / 8);
  be32(d, 1);
  put(d, ext);
  Buf out;
  be32(out, static_cast<std::uint32_t>(4 + d.size()));
  put(out, d);
  return out;
}

inline Buf stsd(const Buf& entry) {
  Buf p = full(0);
  be32(p, 1);
  put(p, entry);
  return atom("stsd", p);
}

inline Buf enda(std::uint16_t little) {
  Buf p;
  be16(p, little);
  return atom("enda", p);
}

inline Buf pcmc(std::uint8_t flags, std::uint8_t bits) { return atom("pcmC", cat(full(0), Buf{flags, bits})); }

// ---- movies ----

struct TrackLayout {
  std::string handler = "soun";
  Buf stsd_atom;
  std::vector<std::uint64_t> offsets;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc = {{1, 1}};
  bool co64 = false;
  std::optional<std::uint32_t> mdhd_scale;
  std::optional<std::int64_t> edit_media_time;
  std::vector<std::uint64_t> empty_edits;  // durations, in movie time, before the shown edit
  bool elst_v1 = false;
  std::optional<std::uint32_t> stts_delta;
  Buf extra_stbl;  // appended to the sample table as is
  bool omit_stsc = false;
  bool omit_offsets = false;
};

inline Buf table_atom(const TrackLayout& t) {
  Buf p = full(0);
  be32(p, static_cast<std::uint32_t>(t.offsets.size()));
  for (auto o : t.offsets) t.co64 ? be64(p, o) : be32(p, static_cast<std::uint32_t>(o));
  return atom(t.co64 ? "co64" : "stco", p);
}

inline Buf stsc_atom(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  Buf p = full(0);
  be32(p, static_cast<std::uint32_t>(entries.size()));
  for (auto [first, count] : entries) {
    be32(p, first);
    be32(p, count);
    be32(p, 1);
  }
  return atom("stsc", p);
}

inline Buf trak(const TrackLayout& t) {
  Buf stbl = t.stsd_atom;
  if (!t.omit_stsc) put(stbl, stsc_atom(t.stsc));
  if (!t.omit_offsets) put(stbl, table_atom(t));
  if (t.stts_delta) {
    Buf p = full(0);
    be32(p, 1);
    be32(p, 100);
    be32(p, *t.stts_delta);
    put(stbl, atom("stts", p));
  }
  put(stbl, t.extra_stbl);
  Buf hdlr = full(0);
  be32(hdlr, 0);
  put(hdlr, t.handler);
  put(hdlr, Buf(12, 0));
  Buf mdia = atom("hdlr", hdlr);
  if (t.mdhd_scale) {
    Buf p = full(0);
    be32(p, 0);
    be32(p, 0);
    be32(p, *t.mdhd_scale);
    be32(p, 0);
    put(p, Buf(4, 0));
    mdia = cat(atom("mdhd", p), mdia);
  }
  put(mdia, atom("minf", atom("stbl", stbl)));
  Buf trak_payload;
  if (t.edit_media_time) {
    Buf p = full(t.elst_v1 ? 1 : 0);
    be32(p, static_cast<std::uint32_t>(t.empty_edits.size() + 1));
    const auto entry = [&](std::uint64_t duration, std::int64_t media_time) {
      if (t.elst_v1) {
        be64(p, duration);
        be64(p, static_cast<std::uint64_t>(media_time));
      } else {
        be32(p, static_cast<std::uint32_t>(duration));
        be32(p, static_cast<std::uint32_t>(media_time));
      }
      be32(p, 0x00010000);
    };
    for (const std::uint64_t empty : t.empty_edits) entry(empty, -1);
    entry(1000, *t.edit_media_time);
    put(trak_payload, atom("edts", atom("elst", p)));
  }
  put(trak_payload, atom("mdia", mdia));
  return atom("trak", trak_payload);
}

// A version 0 movie header with its time scale and duration.
inline Buf mvhd(std::uint32_t scale, std::uint32_t duration) {
  Buf p = full(0);
  be32(p, 0);
  be32(p, 0);
  be32(p, scale);
  be32(p, duration);
  return atom("mvhd", p);
}

// ftyp (20 bytes), mdat with the media bytes, then the movie atom with these tracks.
inline constexpr std::uint64_t kData = 28;  // file offset of the first media byte

inline Buf movie(const Buf& media, const std::vector<TrackLayout>& tracks, const Buf& moov_extra = {}) {
  Buf moov = moov_extra;
  for (const auto& t : tracks) put(moov, trak(t));
  return cat(atom("ftyp", cat(std::string_view("qt  "), Buf{0, 0, 0, 0}, std::string_view("qt  "))),
             atom("mdat", media), atom("moov", moov));
}

}  // namespace media_fixture
