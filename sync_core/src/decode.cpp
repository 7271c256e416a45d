#include "sync_core/decode.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/number.hpp"
#include "base/text.hpp"
#include "decode_internal.hpp"
#include "sync_core/mov.hpp"

namespace sync_core::decode {

namespace {

constexpr std::uint32_t kOutRate = 8000;
constexpr double kBlock = 80.0;          // output samples per clipping block (10 ms)
constexpr float kClipLevel = 0.999f;     // magnitude at which an input sample counts as clipped
// One read per chunk; a larger chunk than this can only come from a broken table and
// would make the route allocate it whole.
constexpr std::uint64_t kMaxChunkBytes = 268'435'456;

}  // namespace

Sink::Sink(std::uint32_t sample_rate, const CancelFlag& cancel)
    : resampler_(sample_rate, kOutRate), cancel_(&cancel), sample_rate_(sample_rate) {}

std::expected<void, Error> Sink::push(std::span<const float> interleaved, std::size_t channels) {
  if (cancel_->load(std::memory_order_relaxed)) return std::unexpected(Error::cancelled());
  const std::size_t c = channels == 0 ? 1 : channels;
  const std::size_t count = interleaved.size() / c;
  // Input frame index to clipping block: 8000 / rate output samples per frame, 80 per block.
  const double blocks_per_frame = (static_cast<double>(kOutRate) / sample_rate_) / kBlock;
  const float divisor = static_cast<float>(c);
  scratch_.clear();
  scratch_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const float> frame = interleaved.subspan(i * c, c);
    for (const float s : frame) {
      if (std::fabs(s) >= kClipLevel) {
        const double at = static_cast<double>(frames_ + i) * blocks_per_frame;
        const auto k = base::saturate_cast<std::size_t>(std::floor(at));
        if (clipped_.empty() || clipped_.back() != k) clipped_.push_back(k);
        break;
      }
    }
    float sum = 0.0f;
    for (const float s : frame) sum += s;
    scratch_.push_back(sum / divisor);
  }
  frames_ += count;
  resampler_.push(scratch_, samples_);
  return {};
}

Decoded Sink::finish() && {
  resampler_.finish(samples_);
  const double frames = static_cast<double>(frames_);
  const auto n = base::saturate_cast<std::size_t>(base::round_half_away(kOutRate * frames / sample_rate_));
  if (samples_.size() > n) samples_.resize(n);
  Decoded out;
  out.samples = std::move(samples_);
  out.clipped = std::move(clipped_);
  out.duration = frames / sample_rate_;
  out.sample_rate = sample_rate_;
  return out;
}

namespace detail {

std::expected<Decoded, Error> read_track(mov::PcmTrack& track, const CancelFlag& cancel) {
  Sink sink(track.sample_rate, cancel);
  const std::size_t size = mov::sample_size(track.format);
  const std::uint64_t b = static_cast<std::uint64_t>(track.channels) * size;
  std::uint64_t owed = track.skip > 0 ? static_cast<std::uint64_t>(track.skip) : 0;
  std::vector<std::uint8_t> bytes;
  std::vector<float> floats;
  for (const auto& [offset, frames] : track.chunks) {
    if (b != 0 && frames > kMaxChunkBytes / b) {
      return std::unexpected(Error::decode("malformed QuickTime audio track: implausible chunk size"));
    }
    const std::uint64_t n = frames * b;
    bytes.resize(static_cast<std::size_t>(n));
    if (auto r = track.file.read_at(offset, bytes); !r) return std::unexpected(r.error());
    const std::uint64_t d = std::min(frames, owed);
    owed -= d;
    const std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(bytes).subspan(d * b);
    mov::decode_pcm_block(rest, track.format, track.big_endian, floats);
    if (auto r = sink.push(floats, track.channels); !r) return std::unexpected(r.error());
  }
  return std::move(sink).finish();
}

namespace {

std::string with_path(const std::filesystem::path& path, const Error& e) {
  return fmt::format("{}: {}", base::path_text(path), e.detail());
}

}  // namespace

std::optional<std::expected<Decoded, Error>> decode_quicktime(const std::filesystem::path& path,
                                                             const CancelFlag& cancel) {
  auto opened = mov::open(path);
  if (!opened) {
    const Error& e = opened.error();
    if (e.kind() == Error::Kind::Io) return std::unexpected(Error::decode(with_path(path, e)));
    return std::unexpected(e);
  }
  if (!opened->has_value()) return std::nullopt;
  auto decoded = read_track(**opened, cancel);
  if (!decoded && decoded.error().kind() == Error::Kind::Io) {
    return std::unexpected(Error::decode(with_path(path, decoded.error())));
  }
  return decoded;
}

}  // namespace detail

std::expected<Decoded, Error> decode(const std::filesystem::path& path, const CancelFlag& cancel) {
  // The first route's message, joined in front of the later routes' failure.
  std::optional<std::string> first;
  if (auto r1 = detail::decode_quicktime(path, cancel)) {
    if (*r1) return std::move(**r1);
    if (r1->error().kind() == Error::Kind::Cancelled) return std::unexpected(r1->error());
    first = r1->error().detail();
  }

  auto result = detail::decode_library(path, cancel);
  if (!result && result.error().kind() == Error::Kind::Decode && detail::ffmpeg_available()) {
    auto tool = detail::decode_ffmpeg(path, cancel);
    if (tool || tool.error().kind() != Error::Kind::Decode) {
      result = std::move(tool);
    } else {
      result = std::unexpected(Error::decode(fmt::format("{}; ffmpeg: {}", result.error().detail(),
                                                         tool.error().detail())));
    }
  }
  if (result || result.error().kind() != Error::Kind::Decode || !first) return result;
  return std::unexpected(Error::decode(fmt::format("{}; {}", *first, result.error().detail())));
}

}  // namespace sync_core::decode
