// Media fixtures for the tests of the decoder and the QuickTime reader: running the
// `ffmpeg` tool by argument list, raw byte writers for exact atom and chunk layouts,
// and the walkers and patchers that damage or rewrite a file the tool made (atoms of a
// QuickTime or MP4 file, its edit list, movie header and sample table, Matroska blocks),
// a Matroska writer for PCM, and files whose headers state what the decoder refuses.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/temp_dir.hpp"

extern char** environ;

namespace testkit::media {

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

// The tool can encode with `encoder` (some builds lack libopus, libmp3lame...).
inline bool encoder_available(const std::string& encoder) {
  return ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "0.05", "-c:a", encoder, "-f", "null", "-"});
}

// ---- byte writers ----

inline void put(Buf& b, std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) b.push_back(byte);
}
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

// ---- reading and patching files ----

inline Buf read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::uint32_t get_be32(const Buf& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
inline std::uint64_t get_be64(const Buf& b, std::size_t at) {
  return (std::uint64_t{get_be32(b, at)} << 32) | get_be32(b, at + 4);
}
inline void set_be32(Buf& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void set_be64(Buf& b, std::size_t at, std::uint64_t v) {
  set_be32(b, at, static_cast<std::uint32_t>(v >> 32));
  set_be32(b, at + 4, static_cast<std::uint32_t>(v));
}

// One atom of a QuickTime or MP4 file, found by walking its tree.
struct AtomAt {
  std::string path;         // types from the top, "moov/trak/mdia/mdhd"
  std::size_t payload = 0;  // offset of the first byte after the header
  std::size_t end = 0;      // offset just past the atom
  std::string handler;      // the handler type of the track it lies in ("soun", "vide"), if any
};

// Every atom of the file's tree, in file order. Only the atoms that hold nothing but
// atoms are entered; a malformed size ends the walk of its parent.
inline std::vector<AtomAt> atoms(const Buf& b) {
  static constexpr std::string_view kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf", "mvex",
                                                      "moof", "traf", "udta"};
  std::vector<AtomAt> out;
  const auto walk = [&](auto& self, std::size_t at, std::size_t end, const std::string& parent) -> void {
    while (at + 8 <= end) {
      std::uint64_t size = get_be32(b, at);
      std::size_t header = 8;
      if (size == 1) {
        if (at + 16 > end) return;
        size = get_be64(b, at + 8);
        header = 16;
      } else if (size == 0) {
        size = end - at;
      }
      if (size < header || size > end - at) return;
      const std::string type(reinterpret_cast<const char*>(&b[at + 4]), 4);
      const std::string path = parent.empty() ? type : parent + "/" + type;
      const std::size_t next = at + static_cast<std::size_t>(size);
      out.push_back({path, at + header, next, ""});
      const std::size_t inside = out.size();
      if (std::find(std::begin(kContainers), std::end(kContainers), type) != std::end(kContainers)) {
        self(self, at + header, next, path);
      }
      if (type == "trak") {
        // A track's handler lies inside its media atom: every atom of the track gets it.
        std::string handler;
        for (std::size_t i = inside; i < out.size(); ++i) {
          if (out[i].path == path + "/mdia/hdlr" && out[i].end - out[i].payload >= 12) {
            handler.assign(reinterpret_cast<const char*>(&b[out[i].payload + 8]), 4);
          }
        }
        for (std::size_t i = inside - 1; i < out.size(); ++i) out[i].handler = handler;
      }
      at = next;
    }
  };
  walk(walk, 0, b.size(), "");
  return out;
}

// The payload offsets of the atoms at `path`, in the tracks of `handler` when given.
inline std::vector<std::size_t> payloads(const Buf& b, std::string_view path, std::string_view handler = {}) {
  std::vector<std::size_t> found;
  for (const AtomAt& a : atoms(b)) {
    if (a.path.ends_with(path) && (handler.empty() || a.handler == handler)) found.push_back(a.payload);
  }
  return found;
}

// The sound track's media header (its first), where its time scale and duration are:
// at payload bytes 12 and 16 for version 0, 20 and 24 for version 1.
inline std::optional<std::size_t> sound_mdhd(const Buf& b) {
  const auto found = payloads(b, "moov/trak/mdia/mdhd", "soun");
  if (found.empty()) return std::nullopt;
  return found.front();
}
inline std::size_t mdhd_scale_at(const Buf& b, std::size_t mdhd) { return mdhd + (b[mdhd] == 1 ? 20 : 12); }

// The first edit list with two version 0 entries, an empty edit and a shown one, as the
// tool writes a late sound: payload offset, or absent.
inline std::optional<std::size_t> late_edit(const Buf& b) {
  for (const std::size_t at : payloads(b, "trak/edts/elst")) {
    if (b[at] == 0 && get_be32(b, at + 4) == 2 && get_be32(b, at + 8 + 4) == 0xffffffffu) return at;
  }
  return std::nullopt;
}
// Its fields: the empty edit's duration (movie time) and the shown edit's media time.
inline std::size_t late_edit_empty_at(std::size_t elst) { return elst + 8; }
inline std::size_t late_edit_media_time_at(std::size_t elst) { return elst + 8 + 12 + 4; }

// Rewrites the late edit of `file` in place; false when it has none.
inline bool rewrite_late_edit(const std::filesystem::path& file, std::optional<std::uint32_t> empty,
                              std::optional<std::int32_t> media_time) {
  Buf bytes = read(file);
  const auto elst = late_edit(bytes);
  if (!elst) return false;
  if (empty) set_be32(bytes, late_edit_empty_at(*elst), *empty);
  if (media_time) set_be32(bytes, late_edit_media_time_at(*elst), static_cast<std::uint32_t>(*media_time));
  write(file, bytes);
  return true;
}

// Sets the movie header's stated length (version 0) to `units` of its time scale.
inline bool state_movie_length(const std::filesystem::path& file, std::uint32_t units) {
  Buf bytes = read(file);
  const auto mvhd = payloads(bytes, "moov/mvhd");
  if (mvhd.size() != 1 || bytes[mvhd[0]] != 0) return false;
  set_be32(bytes, mvhd[0] + 16, units);
  write(file, bytes);
  return true;
}

// ---- a track's sample table ----

// Where each sample of the first track of `handler` lies in the file (offset, size),
// from its sample sizes, sample-to-chunk runs and chunk offsets; empty when the table
// is not there or not whole.
inline std::vector<std::pair<std::size_t, std::size_t>> samples(const Buf& b, std::string_view handler = "soun") {
  const auto stsz = payloads(b, "stbl/stsz", handler);
  const auto stsc = payloads(b, "stbl/stsc", handler);
  auto stco = payloads(b, "stbl/stco", handler);
  const bool wide = stco.empty();
  if (wide) stco = payloads(b, "stbl/co64", handler);
  if (stsz.empty() || stsc.empty() || stco.empty()) return {};
  const std::uint32_t fixed = get_be32(b, stsz[0] + 4);
  const std::uint32_t count = get_be32(b, stsz[0] + 8);
  const std::uint32_t chunks = get_be32(b, stco[0] + 4);
  const std::uint32_t runs = get_be32(b, stsc[0] + 4);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::uint32_t chunk = 0, run = 0, sample = 0; chunk < chunks && sample < count; ++chunk) {
    // Runs name their first chunk from 1 and hold until the next run's.
    while (run + 1 < runs && get_be32(b, stsc[0] + 8 + 12 * (run + 1)) <= chunk + 1) ++run;
    const std::uint32_t per_chunk = get_be32(b, stsc[0] + 8 + 12 * run + 4);
    std::size_t at = wide ? get_be64(b, stco[0] + 8 + 8 * chunk) : get_be32(b, stco[0] + 8 + 4 * chunk);
    for (std::uint32_t i = 0; i < per_chunk && sample < count; ++i, ++sample) {
      const std::size_t size = fixed != 0 ? fixed : get_be32(b, stsz[0] + 12 + 4 * sample);
      out.emplace_back(at, size);
      at += size;
    }
  }
  return out;
}

// Each sample's duration in the first track of `handler`, from its time-to-sample runs.
inline std::vector<std::uint32_t> sample_durations(const Buf& b, std::string_view handler = "soun") {
  const auto stts = payloads(b, "stbl/stts", handler);
  std::vector<std::uint32_t> out;
  if (stts.empty()) return out;
  for (std::uint32_t e = 0; e < get_be32(b, stts[0] + 4); ++e) {
    out.insert(out.end(), get_be32(b, stts[0] + 8 + 8 * e), get_be32(b, stts[0] + 8 + 8 * e + 4));
  }
  return out;
}

// Replaces the payload of the atom whose payload starts at `payload` by `with`: the
// sizes of the atom and of every atom around it grow or shrink with it, and the chunk
// offsets of every track that point past it move with the bytes. Atoms of 32-bit size
// only, as the tool writes a movie atom.
inline void replace_payload(Buf& b, std::size_t payload, const Buf& with) {
  const std::vector<AtomAt> all = atoms(b);
  const auto it = std::find_if(all.begin(), all.end(), [&](const AtomAt& a) { return a.payload == payload; });
  if (it == all.end()) return;
  const std::size_t end = it->end;
  const auto grown = static_cast<std::int64_t>(with.size()) - static_cast<std::int64_t>(end - payload);
  for (const AtomAt& a : all) {
    if (a.payload <= payload && a.end >= end) {
      set_be32(b, a.payload - 8, static_cast<std::uint32_t>(get_be32(b, a.payload - 8) + grown));
    }
  }
  for (const AtomAt& a : all) {
    const bool wide = a.path.ends_with("/co64");
    if (!wide && !a.path.ends_with("/stco")) continue;
    for (std::uint32_t c = 0; c < get_be32(b, a.payload + 4); ++c) {
      const std::size_t at = a.payload + 8 + (wide ? 8 : 4) * c;
      const std::uint64_t offset = wide ? get_be64(b, at) : get_be32(b, at);
      if (offset < end) continue;
      if (wide) {
        set_be64(b, at, offset + static_cast<std::uint64_t>(grown));
      } else {
        set_be32(b, at, static_cast<std::uint32_t>(offset + static_cast<std::uint64_t>(grown)));
      }
    }
  }
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(payload), b.begin() + static_cast<std::ptrdiff_t>(end));
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(payload), with.begin(), with.end());
}

// Rewrites the time-to-sample table of the first track of `handler` to `durations`, one
// a sample, in runs.
inline bool set_sample_durations(Buf& b, const std::vector<std::uint32_t>& durations,
                                 std::string_view handler = "soun") {
  const auto stts = payloads(b, "stbl/stts", handler);
  if (stts.empty()) return false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (const std::uint32_t d : durations) {
    if (!runs.empty() && runs.back().second == d) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, d);
    }
  }
  Buf table = full(0);
  be32(table, static_cast<std::uint32_t>(runs.size()));
  for (const auto& [count, duration] : runs) {
    be32(table, count);
    be32(table, duration);
  }
  replace_payload(b, stts[0], table);
  return true;
}

// ---- Matroska ----

// An EBML element: its ID as written (one to four bytes), an eight-byte size, the data.
inline Buf ebml(std::uint32_t id, const Buf& data) {
  Buf b;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if ((id >> shift) != 0) b.push_back(static_cast<std::uint8_t>(id >> shift));
  }
  b.push_back(0x01);
  for (int shift = 48; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  put(b, data);
  return b;
}
inline Buf ebml_uint(std::uint32_t id, std::uint64_t v) {
  Buf data;
  be64(data, v);
  return ebml(id, data);
}
inline Buf ebml_float(std::uint32_t id, double v) { return ebml_uint(id, std::bit_cast<std::uint64_t>(v)); }
inline Buf ebml_text(std::uint32_t id, std::string_view text) { return ebml(id, Buf(text.begin(), text.end())); }

// A Matroska file of one track of mono 16-bit PCM at `rate`, in blocks of 20 ms, a
// cluster a second (`first_blocks` in the first), its length stated; `cluster_ms` gives
// the first clusters' times in milliseconds as written (else their first blocks').
inline Buf matroska_pcm(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                        const std::vector<std::uint64_t>& cluster_ms = {}, std::size_t first_blocks = 50) {
  const std::size_t block = rate / 50;
  const Buf header = ebml(0x1A45DFA3, cat(ebml_uint(0x4286, 1), ebml_uint(0x42F7, 1), ebml_uint(0x42F2, 4),
                                          ebml_uint(0x42F3, 8), ebml_text(0x4282, "matroska"),
                                          ebml_uint(0x4287, 4), ebml_uint(0x4285, 2)));
  const double ms = 1000.0 * static_cast<double>(samples.size()) / rate;
  const Buf info = ebml(0x1549A966, cat(ebml_uint(0x2AD7B1, 1'000'000), ebml_float(0x4489, ms),
                                        ebml_text(0x4D80, "testkit"), ebml_text(0x5741, "testkit")));
  const Buf audio = ebml(0xE1, cat(ebml_float(0xB5, rate), ebml_uint(0x9F, 1), ebml_uint(0x6264, 16)));
  const Buf tracks = ebml(0x1654AE6B, ebml(0xAE, cat(ebml_uint(0xD7, 1), ebml_uint(0x73C5, 1), ebml_uint(0x83, 2),
                                                     ebml_text(0x86, "A_PCM/INT/LIT"), audio)));
  Buf segment = cat(info, tracks);
  for (std::size_t c = 0, at = 0; at < samples.size(); ++c) {
    Buf cluster = ebml_uint(0xE7, c < cluster_ms.size() ? cluster_ms[c] : 1000 * at / rate);
    for (std::size_t k = 0; k < (c == 0 ? first_blocks : 50) && at < samples.size(); ++k, at += block) {
      Buf data = {0x81, static_cast<std::uint8_t>((20 * k) >> 8), static_cast<std::uint8_t>(20 * k), 0x80};
      for (std::size_t i = at; i < std::min(at + block, samples.size()); ++i) {
        le16(data, static_cast<std::uint16_t>(samples[i]));
      }
      put(cluster, ebml(0xA3, data));
    }
    put(segment, ebml(0x1F43B675, cluster));
  }
  return cat(header, ebml(0x18538067, segment));
}

// The time of the first block of Matroska track `track`, in seconds, as the file
// states it: the block's cluster time plus its own offset, in the segment's timestamp
// scale.
inline std::optional<double> first_matroska_block(const std::filesystem::path& path, std::uint64_t track) {
  const Buf b = read(path);
  const auto vint = [&](std::size_t at, bool keep_marker, std::size_t& length) -> std::optional<std::uint64_t> {
    if (at >= b.size() || b[at] == 0) return std::nullopt;
    length = static_cast<std::size_t>(std::countl_zero(b[at])) + 1;
    if (at + length > b.size()) return std::nullopt;
    std::uint64_t v = keep_marker ? b[at] : b[at] & (0xffu >> length);
    for (std::size_t i = 1; i < length; ++i) v = (v << 8) | b[at + i];
    return v;
  };
  double scale = 1e-3;  // the default: a millisecond per tick
  std::uint64_t cluster = 0;
  std::optional<double> found;
  const auto walk = [&](auto& self, std::size_t at, std::size_t end) -> void {
    while (at < end && !found) {
      std::size_t id_length = 0;
      std::size_t size_length = 0;
      const auto id = vint(at, true, id_length);
      const auto size = id ? vint(at + id_length, false, size_length) : std::nullopt;
      if (!size) return;
      const std::size_t body = at + id_length + size_length;
      const bool unknown = *size == (std::uint64_t{1} << (7 * size_length)) - 1;
      const std::size_t stop = unknown ? end : std::min<std::size_t>(end, body + static_cast<std::size_t>(*size));
      const auto number = [&] {
        std::uint64_t v = 0;
        for (std::size_t i = body; i < stop; ++i) v = (v << 8) | b[i];
        return v;
      };
      if (*id == 0x18538067 || *id == 0x1549A966 || *id == 0x1F43B675 || *id == 0xA0) {
        self(self, body, stop);  // segment, info, cluster, block group
      } else if (*id == 0x2AD7B1) {
        scale = static_cast<double>(number()) * 1e-9;
      } else if (*id == 0xE7) {
        cluster = number();
      } else if (*id == 0xA3 || *id == 0xA1) {
        std::size_t n = 0;
        if (vint(body, false, n) == track) {
          const auto offset = static_cast<std::int16_t>((b[body + n] << 8) | b[body + n + 1]);
          found = (static_cast<double>(cluster) + offset) * scale;
        }
      }
      at = stop;
    }
  };
  walk(walk, 0, b.size());
  return found;
}

// ---- files whose headers state what the decoder refuses, made from a WAVE file ----

// The WAVE file `sound` stating a sample rate of `rate`.
inline bool write_with_rate(const std::filesystem::path& sound, std::uint32_t rate, const std::filesystem::path& out) {
  Buf wav = read(sound);
  if (wav.size() < 44) return false;
  const std::uint32_t bytes = rate * (std::uint32_t{wav[32]} | (std::uint32_t{wav[33]} << 8));  // times block size
  for (std::size_t i = 0; i < 4; ++i) {
    wav[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
    wav[28 + i] = static_cast<std::uint8_t>(bytes >> (8 * i));
  }
  write(out, wav);
  return true;
}

// `sound` as PCM in a QuickTime movie whose sound track counts its time in 0 units a
// second.
inline bool write_untimed_track(const std::filesystem::path& sound, const std::filesystem::path& out) {
  if (!ffmpeg({"-i", sound.string(), "-c:a", "pcm_s16le"}, out)) return false;
  Buf bytes = read(out);
  const auto mdhd = sound_mdhd(bytes);
  if (!mdhd) return false;
  set_be32(bytes, mdhd_scale_at(bytes, *mdhd), 0);
  write(out, bytes);
  return true;
}

// The first two seconds of `sound` as AAC in an MP4 beside a picture, stated to start a
// minute into a movie stated to last weeks.
inline bool write_long_lead(const std::filesystem::path& sound, const std::filesystem::path& out) {
  return ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:d=2", "-itsoffset", "0.25", "-t", "2", "-i",
                 sound.string(), "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-movie_timescale",
                 "1000"},
                out) &&
         rewrite_late_edit(out, 60'000, std::nullopt) && state_movie_length(out, 0xfff00000u);
}

// `count` bytes from `at` replaced by noise of `seed` (or by zeros when `seed` is 0).
inline void damage(Buf& b, std::size_t at, std::size_t count, std::uint32_t seed = 0) {
  std::mt19937 gen(seed);
  for (std::size_t i = at; i < at + count && i < b.size(); ++i) b[i] = seed == 0 ? 0 : static_cast<std::uint8_t>(gen());
}

}  // namespace testkit::media
