#include "gzip.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/file.hpp"

namespace als::detail {
namespace {

constexpr std::size_t read_buffer_bytes = 32768;
constexpr std::size_t out_chunk_bytes = 65536;

Error io(std::string text) { return {Error::Io, std::move(text)}; }

std::string zlib_text(const z_stream& z, int code) {
  if (z.msg != nullptr) return z.msg;
  return zError(code);
}

// Owns an inflate stream so every exit path ends it.
struct Inflater {
  z_stream z{};
  bool ready = false;
  Inflater() {
    // 16 + 15: a gzip wrapper only, the largest window.
    ready = inflateInit2(&z, 16 + MAX_WBITS) == Z_OK;
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
};

struct Deflater {
  z_stream z{};
  bool ready = false;
  Deflater() {
    // Raw deflate (negative window bits): the header and trailer are written here, so
    // no field of them depends on the zlib build or the clock.
    ready = deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready) deflateEnd(&z);
  }
};

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::expected<std::string, Error> gunzip_file(const std::filesystem::path& path, std::size_t limit) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io(base::os_error_text(errno)));

  Inflater inf;
  if (!inf.ready) return std::unexpected(io("cannot start the gzip decoder"));

  std::array<unsigned char, read_buffer_bytes> in{};
  std::array<unsigned char, out_chunk_bytes> chunk{};
  std::string text;
  bool first = true;
  bool eof = false;
  bool member_done = false;  // a member ended and no byte after it was looked at yet
  for (;;) {
    if (inf.z.avail_in == 0 && !eof) {
      const ssize_t got = ::read(fd.get(), in.data(), in.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io(base::os_error_text(errno)));
      }
      const auto n = static_cast<std::size_t>(got);
      // A plain XML file saved as .als is the common mistake; name it plainly.
      if (first && (n < 2 || in[0] != 0x1f || in[1] != 0x8b)) {
        return std::unexpected(Error::unreadable_bytes("not a gzip file"));
      }
      first = false;
      eof = n == 0;
      inf.z.next_in = in.data();
      inf.z.avail_in = static_cast<uInt>(n);
    }
    if (member_done) {
      if (inf.z.avail_in == 0) {
        if (eof) break;
        continue;
      }
      // Another member follows; gzip concatenates them.
      inflateReset(&inf.z);
      member_done = false;
    }
    inf.z.next_out = chunk.data();
    inf.z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = inflate(&inf.z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return std::unexpected(Error::unreadable_bytes("corrupt gzip stream (" + zlib_text(inf.z, rc) + ")"));
    }
    const std::size_t produced = chunk.size() - inf.z.avail_out;
    if (produced > limit - text.size()) {
      return std::unexpected(io("the set holds more than " + std::to_string(limit) + " bytes of text"));
    }
    text.append(reinterpret_cast<const char*>(chunk.data()), produced);
    if (rc == Z_STREAM_END) {
      member_done = true;
    } else if (produced == 0 && inf.z.avail_in == 0 && eof) {
      return std::unexpected(Error::unreadable_bytes("the gzip stream ends early"));
    }
  }
  return text;
}

std::expected<std::string, Error> gzip(std::string_view text) {
  Deflater def;
  if (!def.ready) return std::unexpected(io("cannot start the gzip encoder"));
  static constexpr unsigned char header[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
  std::string out(reinterpret_cast<const char*>(header), sizeof header);
  out.reserve(sizeof header + text.size() / 4 + 64);

  uLong crc = crc32(0L, Z_NULL, 0);
  std::array<unsigned char, out_chunk_bytes> chunk{};
  std::size_t pos = 0;
  int flush = Z_NO_FLUSH;
  // zlib counts in uInt; feed the text in pieces that always fit.
  constexpr std::size_t piece = std::size_t{1} << 30;
  for (;;) {
    if (def.z.avail_in == 0 && flush != Z_FINISH) {
      const std::size_t n = std::min(piece, text.size() - pos);
      const auto* p = reinterpret_cast<const Bytef*>(text.data() + pos);
      def.z.next_in = const_cast<Bytef*>(p);
      def.z.avail_in = static_cast<uInt>(n);
      crc = crc32(crc, p, static_cast<uInt>(n));
      pos += n;
      if (pos == text.size()) flush = Z_FINISH;
    }
    def.z.next_out = chunk.data();
    def.z.avail_out = static_cast<uInt>(chunk.size());
    const int rc = deflate(&def.z, flush);
    if (rc == Z_STREAM_ERROR) return std::unexpected(io("gzip encoder failed (" + zlib_text(def.z, rc) + ")"));
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - def.z.avail_out);
    if (rc == Z_STREAM_END) break;
  }
  put_le32(out, static_cast<std::uint32_t>(crc));
  // ISIZE is the length modulo 2^32.
  put_le32(out, static_cast<std::uint32_t>(text.size() & 0xFFFFFFFFu));
  return out;
}

}  // namespace als::detail
