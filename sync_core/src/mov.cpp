#include "sync_core/mov.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <numeric>
#include <system_error>

#include "base/number.hpp"
#include "sync_core/decode.hpp"

namespace sync_core::mov {
namespace {

constexpr std::string_view kMalformed = "malformed QuickTime audio track: ";

// Reads below this size go through the read-ahead buffer of kAhead bytes.
constexpr std::size_t kSmallRead = 4096;
constexpr std::size_t kAhead = 65536;

std::uint16_t be16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint32_t{b[at]} << 8) | b[at + 1]);
}
std::uint32_t be32(Bytes b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}
std::uint64_t be64(Bytes b, std::size_t at) { return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }

bool type_is(Bytes b, std::size_t at, std::string_view type) {
  return type.size() == 4 && std::memcmp(b.data() + at, type.data(), 4) == 0;
}

Error malformed(std::string_view what) { return Error::decode(std::string(kMalformed) + std::string(what)); }

// One child atom found by a walk.
struct Atom {
  Bytes type;  // 4 bytes
  Bytes payload;
};

// Walks the atoms of a payload in order and calls `fn(atom)` for each valid one until
// it returns true. An atom whose header does not fit, whose size is below its header
// length or whose size exceeds the space left ends the walk.
template <class Fn>
void walk(Bytes payload, Fn&& fn) {
  std::size_t at = 0;
  while (payload.size() - at >= 8) {
    const Bytes left = payload.subspan(at);
    std::uint64_t size = be32(left, 0);
    std::size_t header = 8;
    if (size == 1) {
      if (left.size() < 16) return;
      size = be64(left, 8);
      header = 16;
    } else if (size == 0) {
      size = left.size();
    }
    if (size < header || size > left.size()) return;
    const auto whole = static_cast<std::size_t>(size);
    if (fn(Atom{left.subspan(4, 4), left.subspan(header, whole - header)})) return;
    at += whole;
  }
}

// A u32 time scale from an "mdhd" payload: bytes 20-23 for version 1 (8-byte times),
// else bytes 12-15.
std::optional<std::uint32_t> media_time_scale(Bytes mdhd) {
  if (mdhd.empty()) return std::nullopt;
  if (mdhd[0] == 1) {
    if (mdhd.size() < 24) return std::nullopt;
    return be32(mdhd, 20);
  }
  if (mdhd.size() < 16) return std::nullopt;
  return be32(mdhd, 12);
}

// The time scale and duration of a movie or media header ("mvhd", "mdhd"), which lay
// them out alike: version 1 holds a 64-bit duration (scale at bytes 20-23, duration at
// 24-31), any other version a 32-bit one (12-15, 16-19).
std::optional<std::pair<std::uint32_t, std::uint64_t>> scale_and_duration(Bytes header) {
  if (header.empty()) return std::nullopt;
  if (header[0] == 1) {
    if (header.size() < 32) return std::nullopt;
    return std::pair{be32(header, 20), be64(header, 24)};
  }
  if (header.size() < 20) return std::nullopt;
  return std::pair{be32(header, 12), std::uint64_t{be32(header, 16)}};
}

// Whether a header's duration states a length: 0 and all ones (of either width) state none.
bool stated_units(std::uint64_t units) {
  return units != 0 && units != ~std::uint32_t{0} && units != ~std::uint64_t{0};
}

// The movie header's time scale and duration.
std::optional<std::pair<std::uint32_t, std::uint64_t>> movie_header(Bytes moov) {
  const auto mvhd = child(moov, "mvhd");
  if (!mvhd) return std::nullopt;
  return scale_and_duration(*mvhd);
}

// The movie's stated length in seconds, when its header states one.
std::optional<double> movie_seconds(const std::optional<std::pair<std::uint32_t, std::uint64_t>>& movie) {
  if (!movie || movie->first == 0) return std::nullopt;
  return static_cast<double>(movie->second) / static_cast<double>(movie->first);
}

// How a track's edit list places its media on the movie's timeline, as far as the
// decoder follows it: the empty edits before the first shown edit delay the sound
// (movie time units), and that edit starts the sound at its media time (media time
// units). Later edits are not followed; an entry cut off by the payload's end ends
// the list.
//
//   movie time  0        empty                 shown edit
//               |--------------------------|=====================...
//   media time                              ^ media_time
struct LeadingEdits {
  std::uint64_t empty = 0;
  std::int64_t media_time = 0;
};

LeadingEdits leading_edits(Bytes elst) {
  LeadingEdits edits;
  if (elst.size() < 8) return edits;
  const bool wide = elst[0] == 1;
  const std::size_t entry = wide ? 20 : 12;
  const std::uint64_t count = be32(elst, 4);
  for (std::uint64_t i = 0; i < count && 8 + (i + 1) * entry <= elst.size(); ++i) {
    const auto at = static_cast<std::size_t>(8 + i * entry);
    const std::uint64_t duration = wide ? be64(elst, at) : be32(elst, at);
    const std::int64_t media_time =
        wide ? static_cast<std::int64_t>(be64(elst, at + 8)) : static_cast<std::int32_t>(be32(elst, at + 4));
    if (media_time != -1) {
      edits.media_time = media_time;
      break;
    }
    edits.empty = duration > ~edits.empty ? ~std::uint64_t{0} : edits.empty + duration;
  }
  return edits;
}

// The handler type of a track: the first "mdia", in it the first "hdlr" with at least
// 12 payload bytes; bytes 8-11 are the type.
std::optional<Bytes> handler_type(Bytes trak) {
  const auto mdia = child(trak, "mdia");
  if (!mdia) return std::nullopt;
  const auto hdlr = child(*mdia, "hdlr");
  if (!hdlr || hdlr->size() < 12) return std::nullopt;
  return hdlr->subspan(8, 4);
}

// The first track whose handler is "soun".
std::optional<Bytes> first_sound_track(Bytes moov) {
  std::optional<Bytes> trak;
  walk(moov, [&](const Atom& a) {
    if (!type_is(a.type, 0, "trak")) return false;
    const auto handler = handler_type(a.payload);
    if (!handler || !type_is(*handler, 0, "soun")) return false;
    trak = a.payload;
    return true;
  });
  return trak;
}

std::optional<Bytes> sample_table(Bytes trak) {
  const auto mdia = child(trak, "mdia");
  if (!mdia) return std::nullopt;
  const auto minf = child(*mdia, "minf");
  if (!minf) return std::nullopt;
  return child(*minf, "stbl");
}

Error io_errno(int err) { return Error::io(std::error_code(err, std::system_category())); }

// Reads an atom header at `pos` from the file. Size 0 is resolved to the end of the
// file. Io on a failed read (including a 64-bit size cut off by the end of the file).
struct FileHeader {
  std::uint64_t size;
  std::uint64_t header;
  std::array<std::uint8_t, 4> type;
};
std::expected<FileHeader, Error> read_header(File& file, std::uint64_t pos, std::uint64_t file_length) {
  std::array<std::uint8_t, 8> h{};
  if (auto r = file.read_at(pos, h); !r) return std::unexpected(r.error());
  FileHeader out{be32(h, 0), 8, {h[4], h[5], h[6], h[7]}};
  if (out.size == 1) {
    std::array<std::uint8_t, 8> big{};
    if (auto r = file.read_at(pos + 8, big); !r) return std::unexpected(r.error());
    out.size = be64(big, 0);
    out.header = 16;
  } else if (out.size == 0) {
    out.size = file_length - pos;
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Error> read_payload(File& file, std::uint64_t pos, const FileHeader& h) {
  // The size was checked against the file length, so this allocation is bounded by
  // the bytes present in the file.
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(h.size - h.header));
  if (auto r = file.read_at(pos + h.header, payload); !r) return std::unexpected(r.error());
  return payload;
}

bool is_type(const std::array<std::uint8_t, 4>& t, std::string_view type) { return std::memcmp(t.data(), type.data(), 4) == 0; }

// The extension region's byte order from "enda" (inside "wave" when present, else
// directly in the region); big-endian when nothing says otherwise.
bool enda_big_endian(Bytes ext) {
  std::optional<Bytes> enda;
  if (const auto wave = child(ext, "wave")) enda = child(*wave, "enda");
  if (!enda) enda = child(ext, "enda");
  if (enda && enda->size() >= 2) return ((*enda)[1] & 1) == 0;
  return true;
}

// Frames per chunk from the sample-to-chunk entries: for chunk c (numbered from 1) the
// last entry in table order whose first chunk is at most c; when none qualifies, the
// first entry. Computed in one sweep over entries sorted by first chunk, so a table
// of millions of entries does not cost chunks x entries.
std::vector<std::uint64_t> frames_per_chunk(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& stsc,
                                            std::size_t chunk_count) {
  std::vector<std::size_t> order(stsc.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return stsc[a].first < stsc[b].first; });
  std::vector<std::uint64_t> out(chunk_count);
  std::size_t next = 0;
  std::optional<std::size_t> best;  // largest table index among entries qualifying so far
  for (std::size_t c = 0; c < chunk_count; ++c) {
    const std::uint64_t number = std::uint64_t{c} + 1;
    while (next < order.size() && stsc[order[next]].first <= number) {
      best = best ? std::max(*best, order[next]) : order[next];
      ++next;
    }
    out[c] = stsc[best.value_or(0)].second;
  }
  return out;
}

}  // namespace

std::size_t sample_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8:
    case SampleFormat::I8: return 1;
    case SampleFormat::I16: return 2;
    case SampleFormat::I24: return 3;
    case SampleFormat::I32:
    case SampleFormat::F32: return 4;
    case SampleFormat::F64: return 8;
  }
  return 1;
}

// ---- File ----

std::expected<File, Error> File::open(const std::filesystem::path& file_path) {
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_errno(errno));
  File file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_errno(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_errno(EISDIR));
  return file;
}

File::File(File&& other) noexcept = default;
File& File::operator=(File&& other) noexcept = default;
File::~File() = default;

std::expected<std::uint64_t, Error> File::length() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(io_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, Error> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - out.size())
    return std::unexpected(io_errno(EINVAL));
  const auto full = [&](std::uint8_t* dst, std::size_t want, std::size_t need) -> std::expected<std::size_t, Error> {
    // Reads at least `need` and at most `want` bytes from `offset` into dst.
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_.get(), dst + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_errno(errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < need) return std::unexpected(Error::io("unexpected end of file"));
    return got;
  };

  if (out.size() >= kSmallRead) {
    auto r = full(out.data(), out.size(), out.size());
    if (!r) return std::unexpected(r.error());
    return {};
  }
  const bool cached = offset >= ahead_at_ && offset - ahead_at_ <= ahead_.size() &&
                      ahead_.size() - (offset - ahead_at_) >= out.size();
  if (!cached) {
    // Never ask for bytes beyond the largest file offset.
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kAhead, room));
    ahead_.resize(want);
    auto r = full(ahead_.data(), want, out.size());
    if (!r) {
      ahead_.clear();
      return std::unexpected(r.error());
    }
    ahead_.resize(*r);
    ahead_at_ = offset;
  }
  std::memcpy(out.data(), ahead_.data() + (offset - ahead_at_), out.size());
  return {};
}

// ---- atom walks ----

std::optional<Bytes> child(Bytes payload, std::string_view type) {
  std::optional<Bytes> found;
  walk(payload, [&](const Atom& a) {
    if (!type_is(a.type, 0, type)) return false;
    found = a.payload;
    return true;
  });
  return found;
}

std::optional<Bytes> path(Bytes payload, std::array<std::string_view, 2> outer_inner) {
  const auto outer = child(payload, outer_inner[0]);
  if (!outer) return std::nullopt;
  return child(*outer, outer_inner[1]);
}

std::expected<std::optional<std::vector<std::uint8_t>>, Error> find_moov(File& file, std::uint64_t file_length) {
  using Result = std::optional<std::vector<std::uint8_t>>;
  if (file_length < 8) return Result{};
  auto first = read_header(file, 0, file_length);
  if (!first) return std::unexpected(first.error());
  static constexpr std::array<std::string_view, 8> kTopLevel = {"uuid", "wide", "free", "skip",
                                                                "ftyp", "mdat", "pnot", "moov"};
  if (std::none_of(kTopLevel.begin(), kTopLevel.end(), [&](std::string_view t) { return is_type(first->type, t); }))
    return Result{};
  if (first->size < first->header || first->size > file_length) return Result{};
  if (is_type(first->type, "moov")) {
    auto payload = read_payload(file, 0, *first);
    if (!payload) return std::unexpected(payload.error());
    return Result{std::move(*payload)};
  }
  // Every atom is at least 8 bytes long, so the walk always moves on and ends.
  std::uint64_t pos = first->size;
  while (pos <= file_length && file_length - pos >= 8) {
    auto h = read_header(file, pos, file_length);
    if (!h) return std::unexpected(h.error());
    if (h->size < h->header || h->size > file_length - pos) return Result{};
    if (is_type(h->type, "moov")) {
      auto payload = read_payload(file, pos, *h);
      if (!payload) return std::unexpected(payload.error());
      return Result{std::move(*payload)};
    }
    pos += h->size;
  }
  return Result{};
}

namespace {

struct Movie {
  File file;
  std::uint64_t length = 0;
  std::vector<std::uint8_t> moov;
};

// The file with its length and movie atom; absent when it is not QuickTime, an error
// when it cannot be opened, sized or read.
std::expected<std::optional<Movie>, Error> read_movie(const std::filesystem::path& file_path) {
  auto file = File::open(file_path);
  if (!file) return std::unexpected(file.error());
  const auto length = file->length();
  if (!length) return std::unexpected(length.error());
  auto moov = find_moov(*file, *length);
  if (!moov) return std::unexpected(moov.error());
  if (!*moov) return std::optional<Movie>{};
  return std::optional<Movie>{Movie{std::move(*file), *length, std::move(**moov)}};
}

}  // namespace

std::optional<PcmFormat> sample_entry(Bytes p) {
  if (p.size() < 12) return std::nullopt;
  const Bytes rest = p.subspan(8);
  const std::uint32_t dsize = be32(rest, 0);
  if (dsize > rest.size() || dsize < 36) return std::nullopt;
  const Bytes d = rest.first(dsize);

  std::uint64_t channels = 0;
  std::uint64_t bits = 0;
  std::uint64_t rate = 0;
  std::uint32_t flags = 0;
  std::size_t ext_start = 0;
  const std::uint16_t version = be16(d, 16);
  if (version == 0 || version == 1) {
    channels = be16(d, 24);
    bits = be16(d, 26);
    rate = be32(d, 32) >> 16;
    ext_start = version == 0 ? 36 : 52;
  } else if (version == 2) {
    if (d.size() < 64) return std::nullopt;
    const double r = std::bit_cast<double>(be64(d, 40));
    rate = base::saturate_cast<std::uint32_t>(std::clamp(r, 0.0, 4294967295.0));
    channels = be32(d, 48);
    bits = be32(d, 56);
    flags = be32(d, 60);
    ext_start = 72;
  } else {
    return std::nullopt;
  }
  const Bytes ext = ext_start < d.size() ? d.subspan(ext_start) : Bytes{};

  const bool enda_big = enda_big_endian(ext);
  std::optional<std::pair<std::uint8_t, std::uint8_t>> pcmc;  // (flags, sample size in bits)
  if (const auto c = child(ext, "pcmC"); c && c->size() >= 6) pcmc = {(*c)[4], (*c)[5]};

  std::optional<SampleFormat> format;
  bool big = true;
  if (type_is(d, 4, "raw ")) {
    format = SampleFormat::U8;
  } else if (type_is(d, 4, "twos") || type_is(d, 4, "sowt")) {
    format = bits == 8 ? SampleFormat::I8 : SampleFormat::I16;
    big = type_is(d, 4, "twos");
  } else if (type_is(d, 4, "in24")) {
    format = SampleFormat::I24;
    big = enda_big;
  } else if (type_is(d, 4, "in32")) {
    format = SampleFormat::I32;
    big = enda_big;
  } else if (type_is(d, 4, "fl32")) {
    format = SampleFormat::F32;
    big = enda_big;
  } else if (type_is(d, 4, "fl64")) {
    format = SampleFormat::F64;
    big = enda_big;
  } else if (type_is(d, 4, "lpcm") && version == 2) {
    // Core Audio format flags: bit 0 float, bit 1 big-endian.
    const bool is_float = (flags & 1) != 0;
    big = (flags & 2) != 0;
    if (is_float) {
      if (bits == 32) format = SampleFormat::F32;
      if (bits == 64) format = SampleFormat::F64;
    } else {
      if (bits == 8) format = SampleFormat::I8;
      if (bits == 16) format = SampleFormat::I16;
      if (bits == 24) format = SampleFormat::I24;
      if (bits == 32) format = SampleFormat::I32;
    }
  } else if (type_is(d, 4, "ipcm") && pcmc) {
    if (pcmc->second == 16) format = SampleFormat::I16;
    if (pcmc->second == 24) format = SampleFormat::I24;
    if (pcmc->second == 32) format = SampleFormat::I32;
    big = (pcmc->first & 1) == 0;
  } else if (type_is(d, 4, "fpcm") && pcmc) {
    if (pcmc->second == 32) format = SampleFormat::F32;
    if (pcmc->second == 64) format = SampleFormat::F64;
    big = (pcmc->first & 1) == 0;
  }
  if (!format || channels == 0 || rate == 0) return std::nullopt;
  return PcmFormat{static_cast<std::size_t>(channels), static_cast<std::uint32_t>(rate), big, *format};
}

std::expected<std::optional<PcmTrack>, Error> open(const std::filesystem::path& file_path) {
  using Result = std::optional<PcmTrack>;
  auto movie_file = read_movie(file_path);
  if (!movie_file) return std::unexpected(movie_file.error());
  if (!*movie_file) return Result{};
  auto& file = (*movie_file)->file;
  const Bytes moov((*movie_file)->moov);

  const std::optional<Bytes> trak = first_sound_track(moov);
  if (!trak) return Result{};

  const auto stbl = sample_table(*trak);
  if (!stbl) return Result{};
  const auto stsd = child(*stbl, "stsd");
  if (!stsd) return Result{};
  const auto format = sample_entry(*stsd);
  if (!format) return Result{};

  const auto stsc = child(*stbl, "stsc");
  if (!stsc) return std::unexpected(malformed("no stsc"));
  std::optional<Bytes> offsets = child(*stbl, "co64");
  std::size_t width = 8;
  if (!offsets) {
    offsets = child(*stbl, "stco");
    width = 4;
  }
  if (!offsets) return std::unexpected(malformed("no stco"));

  // Chunk offsets. The count is checked against the payload before anything is
  // reserved, so a count the file cannot hold never sizes an allocation.
  if (offsets->size() < 8) return std::unexpected(malformed("truncated table"));
  const std::uint64_t chunk_count = be32(*offsets, 4);
  if (chunk_count * width > offsets->size() - 8) return std::unexpected(malformed("truncated table"));

  // Sample-to-chunk entries of 12 bytes; the third field (description index) may be
  // cut off by the end of the payload.
  if (stsc->size() < 8) return std::unexpected(malformed("truncated table"));
  const std::uint64_t stsc_count = be32(*stsc, 4);
  if (stsc_count == 0) return std::unexpected(malformed("empty stsc"));
  if ((stsc_count - 1) * 12 + 8 > stsc->size() - 8) return std::unexpected(malformed("truncated stsc"));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc_entries;
  stsc_entries.reserve(static_cast<std::size_t>(stsc_count));
  for (std::uint64_t i = 0; i < stsc_count; ++i) {
    const auto at = static_cast<std::size_t>(8 + 12 * i);
    stsc_entries.emplace_back(be32(*stsc, at), be32(*stsc, at + 4));
  }

  const auto frames = frames_per_chunk(stsc_entries, static_cast<std::size_t>(chunk_count));
  PcmTrack track{.chunks = {},
                 .channels = format->channels,
                 .skip = 0,
                 .file = std::move(file),
                 .sample_rate = format->sample_rate,
                 .big_endian = format->big_endian,
                 .format = format->format,
                 .delay = 0.0,
                 .movie_seconds = std::nullopt,
                 .time_scale = std::nullopt,
                 .media_units = std::nullopt};
  track.chunks.reserve(static_cast<std::size_t>(chunk_count));
  for (std::size_t c = 0; c < chunk_count; ++c) {
    const std::size_t at = 8 + c * width;
    const std::uint64_t offset = width == 8 ? be64(*offsets, at) : be32(*offsets, at);
    track.chunks.emplace_back(offset, frames[c]);
  }

  std::uint32_t time_scale = format->sample_rate;
  if (const auto mdhd = path(*trak, {"mdia", "mdhd"})) {
    track.time_scale = media_time_scale(*mdhd);
    if (track.time_scale && *track.time_scale != 0) time_scale = *track.time_scale;
    if (const auto media = scale_and_duration(*mdhd); media && stated_units(media->second)) {
      track.media_units = media->second;
    }
  }

  const auto movie = movie_header(moov);
  track.movie_seconds = movie_seconds(movie);
  if (const auto elst = path(*trak, {"edts", "elst"})) {
    const LeadingEdits edits = leading_edits(*elst);
    if (edits.media_time > 0) {
      const double frames_skipped = static_cast<double>(format->sample_rate) * static_cast<double>(edits.media_time) /
                                    static_cast<double>(time_scale);
      track.skip = base::saturate_cast<std::int64_t>(base::round_half_away(frames_skipped));
    }
    // Without a movie time scale the empty edits have no length in seconds.
    if (edits.empty > 0 && movie && movie->first != 0) {
      track.delay = static_cast<double>(edits.empty) / static_cast<double>(movie->first);
    }
  }
  return Result{std::move(track)};
}

float decode_pcm(Bytes sample_bytes, SampleFormat format, bool big_endian) {
  const std::size_t n = sample_size(format);
  if (sample_bytes.size() < n) return 0.0f;
  std::array<std::uint8_t, 8> b{};
  for (std::size_t i = 0; i < n; ++i) b[i] = big_endian ? sample_bytes[i] : sample_bytes[n - 1 - i];
  const Bytes v(b.data(), n);
  switch (format) {
    case SampleFormat::U8: return static_cast<float>(static_cast<int>(v[0]) - 128) * (1.0f / 128.0f);
    case SampleFormat::I8: return static_cast<float>(static_cast<std::int8_t>(v[0])) * (1.0f / 128.0f);
    case SampleFormat::I16: return static_cast<float>(static_cast<std::int16_t>(be16(v, 0))) * 0x1p-15f;
    case SampleFormat::I24: {
      // Shift the 24 bits to the top of a 32-bit word and back to extend the sign.
      const std::uint32_t raw = (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8);
      return static_cast<float>(static_cast<std::int32_t>(raw) >> 8) * 0x1p-23f;
    }
    case SampleFormat::I32: return static_cast<float>(static_cast<std::int32_t>(be32(v, 0))) * 0x1p-31f;
    case SampleFormat::F32: return std::bit_cast<float>(be32(v, 0));
    case SampleFormat::F64: return static_cast<float>(std::bit_cast<double>(be64(v, 0)));
  }
  return 0.0f;
}

namespace {

// Converts n samples of type Raw (read in host order, byte-swapped when Swap) with
// `convert`. Each sample is loaded with its own fixed-size copy and no branch, which
// the compiler turns into vector loads, shifts and conversions; the arithmetic per
// sample is the one decode_pcm does, so the results are the same bits.
template <class Raw, bool Swap, class Convert>
void convert_block(const std::uint8_t* in, std::size_t n, float* out, Convert convert) {
  for (std::size_t i = 0; i < n; ++i) {
    Raw raw;
    std::memcpy(&raw, in + i * sizeof(Raw), sizeof(Raw));
    if constexpr (Swap) raw = std::byteswap(raw);
    out[i] = convert(raw);
  }
}

// Picks the swap for the host: file byte order `big_endian` against the machine's.
template <class Raw, class Convert>
void convert_block(const std::uint8_t* in, std::size_t n, float* out, bool big_endian, Convert convert) {
  if (big_endian == (std::endian::native == std::endian::big)) {
    convert_block<Raw, false>(in, n, out, convert);
  } else {
    convert_block<Raw, true>(in, n, out, convert);
  }
}

// 24-bit samples have no machine type: the three bytes are placed at the top of a
// 32-bit word in significance order and shifted back to extend the sign.
template <bool Big>
void convert_i24(const std::uint8_t* in, std::size_t n, float* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = in + 3 * i;
    const std::uint32_t hi = Big ? s[0] : s[2];
    const std::uint32_t lo = Big ? s[2] : s[0];
    const std::uint32_t raw = (hi << 24) | (std::uint32_t{s[1]} << 16) | (lo << 8);
    out[i] = static_cast<float>(static_cast<std::int32_t>(raw) >> 8) * 0x1p-23f;
  }
}

}  // namespace

void decode_pcm_block(Bytes bytes, SampleFormat format, bool big_endian, std::vector<float>& out) {
  const std::size_t n = bytes.size() / sample_size(format);
  out.resize(n);
  const std::uint8_t* in = bytes.data();
  float* dst = out.data();
  switch (format) {
    // One byte has no order to undo.
    case SampleFormat::U8:
      convert_block<std::uint8_t, false>(in, n, dst, [](std::uint8_t v) {
        return static_cast<float>(static_cast<int>(v) - 128) * (1.0f / 128.0f);
      });
      return;
    case SampleFormat::I8:
      convert_block<std::uint8_t, false>(in, n, dst, [](std::uint8_t v) {
        return static_cast<float>(static_cast<std::int8_t>(v)) * (1.0f / 128.0f);
      });
      return;
    case SampleFormat::I16:
      convert_block<std::uint16_t>(in, n, dst, big_endian, [](std::uint16_t v) {
        return static_cast<float>(static_cast<std::int16_t>(v)) * 0x1p-15f;
      });
      return;
    case SampleFormat::I24:
      if (big_endian) {
        convert_i24<true>(in, n, dst);
      } else {
        convert_i24<false>(in, n, dst);
      }
      return;
    case SampleFormat::I32:
      convert_block<std::uint32_t>(in, n, dst, big_endian, [](std::uint32_t v) {
        return static_cast<float>(static_cast<std::int32_t>(v)) * 0x1p-31f;
      });
      return;
    case SampleFormat::F32:
      // A bit copy: NaN payloads and signalling NaNs pass through untouched.
      convert_block<std::uint32_t>(in, n, dst, big_endian, [](std::uint32_t v) { return std::bit_cast<float>(v); });
      return;
    case SampleFormat::F64:
      convert_block<std::uint64_t>(in, n, dst, big_endian, [](std::uint64_t v) {
        return static_cast<float>(std::bit_cast<double>(v));
      });
      return;
  }
  std::fill(out.begin(), out.end(), 0.0f);
}

std::optional<StatedSound> stated_sound(const std::filesystem::path& file_path) {
  const auto movie_file = read_movie(file_path);
  if (!movie_file || !*movie_file) return std::nullopt;
  const Bytes moov((*movie_file)->moov);
  if (child(moov, "mvex")) return std::nullopt;
  const std::optional<Bytes> trak = first_sound_track(moov);
  if (!trak) return std::nullopt;
  const auto mdhd = path(*trak, {"mdia", "mdhd"});
  if (!mdhd) return std::nullopt;
  const auto media = scale_and_duration(*mdhd);
  if (!media || media->first == 0 || !stated_units(media->second)) return std::nullopt;

  StatedSound out;
  out.file_bytes = (*movie_file)->length;
  const auto movie = movie_header(moov);
  out.movie_seconds = movie_seconds(movie);
  std::uint64_t units = media->second;
  if (const auto elst = path(*trak, {"edts", "elst"})) {
    const LeadingEdits edits = leading_edits(*elst);
    if (edits.media_time > 0) units -= std::min(units, static_cast<std::uint64_t>(edits.media_time));
    if (edits.empty > 0 && movie && movie->first != 0) {
      out.delay = static_cast<double>(edits.empty) / static_cast<double>(movie->first);
    }
  }
  out.seconds = static_cast<double>(units) / static_cast<double>(media->first);
  out.time_scale = media->first;
  out.media_units = media->second;
  if (const auto stbl = sample_table(*trak)) {
    if (const auto stts = child(*stbl, "stts"); stts && stts->size() >= 8) {
      const std::uint64_t runs = std::min<std::uint64_t>(be32(*stts, 4), (stts->size() - 8) / 8);
      std::uint64_t sum = 0;
      for (std::uint64_t e = 0; e < runs; ++e) {
        const std::uint64_t run = std::uint64_t{be32(*stts, 8 + 8 * e)} * be32(*stts, 8 + 8 * e + 4);
        sum = run > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                     : sum + run;
      }
      out.table_units = sum;
    }
  }
  return out;
}

std::optional<project::MediaInfo> probe(const std::filesystem::path& file_path) {
  auto movie_file = read_movie(file_path);
  if (!movie_file || !*movie_file) return std::nullopt;
  auto& file = (*movie_file)->file;
  const Bytes moov((*movie_file)->moov);

  project::MediaInfo info;
  info.duration = movie_seconds(movie_header(moov));

  walk(moov, [&](const Atom& a) {
    if (!type_is(a.type, 0, "trak")) return false;
    const auto handler = handler_type(a.payload);
    const auto stbl = sample_table(a.payload);
    if (!handler || !stbl) return false;
    const auto stsd = child(*stbl, "stsd");
    std::optional<std::uint32_t> time_scale;
    if (const auto mdhd = path(a.payload, {"mdia", "mdhd"})) time_scale = media_time_scale(*mdhd);

    if (type_is(*handler, 0, "vide")) {
      info.has_video = true;
      if (!info.frame_rate) {
        std::optional<Bytes> stts = child(*stbl, "stts");
        if (stts && stts->size() >= 16) {
          const std::uint32_t delta = be32(*stts, 12);
          if (delta != 0 && time_scale && *time_scale != 0)
            info.frame_rate = static_cast<double>(*time_scale) / static_cast<double>(delta);
        }
      }
    } else if (type_is(*handler, 0, "tmcd")) {
      if (info.start_timecode || !stsd || stsd->size() < 40 || !type_is(*stsd, 12, "tmcd")) return false;
      const std::uint32_t scale = be32(*stsd, 32);
      const std::uint32_t frame_duration = be32(*stsd, 36);
      if (scale == 0 || frame_duration == 0) return false;
      std::optional<std::uint64_t> first_chunk;
      if (const auto co64 = child(*stbl, "co64")) {
        if (co64->size() >= 16) first_chunk = be64(*co64, 8);
      } else if (const auto stco = child(*stbl, "stco"); stco && stco->size() >= 12) {
        first_chunk = be32(*stco, 8);
      }
      if (!first_chunk) return false;
      std::array<std::uint8_t, 4> counter{};
      if (!file.read_at(*first_chunk, counter)) return false;
      info.start_timecode = static_cast<double>(be32(counter, 0)) * static_cast<double>(frame_duration) /
                            static_cast<double>(scale);
    } else if (type_is(*handler, 0, "soun")) {
      if (info.sample_rate || !stsd) return false;
      if (const auto pcm = sample_entry(*stsd)) {
        info.channels = static_cast<std::uint32_t>(pcm->channels);
        if (decode::plausible_rate(pcm->sample_rate)) info.sample_rate = pcm->sample_rate;
      } else if (stsd->size() >= 24) {
        // Compressed audio: the description's version 0 fields still state the
        // channel count and the integer part of the 16.16 rate.
        info.channels.reset();
        info.sample_rate.reset();
        if (stsd->size() >= 34) {
          if (const std::uint16_t ch = be16(*stsd, 32); ch != 0) info.channels = ch;
          if (stsd->size() >= 44) {
            if (const std::uint32_t rate = be32(*stsd, 40) >> 16; decode::plausible_rate(rate)) info.sample_rate = rate;
          }
        }
      }
    }
    return false;
  });
  return info;
}

}  // namespace sync_core::mov
