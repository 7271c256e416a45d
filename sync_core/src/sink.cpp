// The sink every route feeds and where a route's first frame lies on the file's own
// timeline. The routes and the decoding in pieces call these; nothing here calls them.
#include "sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/number.hpp"
#include "base/text.hpp"
#include "pool.hpp"

namespace sync_core::decode {

using detail::kOutRate;

namespace {

constexpr double kBlock = 80.0;       // output samples per clipping block (10 ms)
constexpr float kClipLevel = 0.999f;  // magnitude at which an input sample counts as clipped

}  // namespace

// Input samples gathered before a hand-over: large enough that the stage's start-up
// and the lock are nothing next to the work, small enough to keep both sides busy.
constexpr std::size_t kHandOver = 32'768;
// Blocks that may wait for the stage.
constexpr std::size_t kDepth = 4;

class Sink::Stage {
 public:
  explicit Stage(Sink& sink) : pipe_([&sink](Block& b) { sink.work(b.interleaved, b.channels); }, kDepth) {}
  sync_core::detail::Pipe<Block> pipe_;
};

namespace {
std::atomic<int> g_sequential_sinks{0};
}  // namespace

detail::SequentialSinks::SequentialSinks() { g_sequential_sinks.fetch_add(1); }
detail::SequentialSinks::~SequentialSinks() { g_sequential_sinks.fetch_sub(1); }

Sink::Sink(std::uint32_t sample_rate, const CancelFlag& cancel, Listener* listener)
    : Sink(sample_rate, cancel, g_sequential_sinks.load() > 0 ? Mode::Sequential : Mode::Pipelined, listener) {}

Sink::Sink(std::uint32_t sample_rate, const CancelFlag& cancel, Mode mode, Listener* listener)
    : listener_(listener), resampler_(sample_rate, kOutRate), cancel_(&cancel), sample_rate_(sample_rate) {
  if (listener_) listener_->begin();
  if (mode == Mode::Pipelined) stage_ = std::make_unique<Stage>(*this);
}

// A route that fails mid-file drops its sink: the stage must be idle before the
// members it works on go.
Sink::~Sink() {
  if (!stage_) return;
  try {
    stage_->pipe_.finish();
  } catch (...) {  // the failure has already been reported, or no one is left to hear it
  }
}

std::size_t detail::reserved_samples(double seconds, std::uint64_t file_bytes) {
  // The resampler's tail and rounding add a few samples.
  if (!(seconds > 0.0)) return 0;
  const double wanted = std::min(seconds, kMostSeconds) * kOutRate + 1024.0;
  const double bound = kOutRate * detail::most_sound_seconds(file_bytes, std::nullopt);
  return base::saturate_cast<std::size_t>(std::ceil(std::min(wanted, bound)));
}

double detail::most_sound_seconds(std::uint64_t bytes, std::optional<double> pcm_bytes_per_second) {
  const double per_second =
      pcm_bytes_per_second && *pcm_bytes_per_second > 0.0 ? *pcm_bytes_per_second : kLeastBytesPerSecond;
  return static_cast<double>(bytes) / per_second;
}

void Sink::reserve(double seconds, std::uint64_t file_bytes) {
  if (!(seconds > 0.0)) return;
  const std::size_t n = detail::reserved_samples(seconds, file_bytes);
  if (listener_) {
    listener_->reserve(n);
  } else if (n > samples_.capacity()) {
    samples_.reserve(n);
  }
}

namespace {

// Mono of whole frames: the frame's samples summed in channel order in 32-bit floats,
// starting from +0 (so a lone -0 or signalling NaN comes out as the plain sum would
// give it), divided by the channel count. A compile-time count lets the compiler keep
// each frame in registers and work on several frames per instruction; the operations
// and their order are the same for every count.
template <std::size_t C>
void mix_fixed(const float* in, std::size_t count, float* out) {
  constexpr float divisor = static_cast<float>(C);
  for (std::size_t i = 0; i < count; ++i) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < C; ++ch) sum += in[i * C + ch];
    out[i] = sum / divisor;
  }
}

void mix(const float* in, std::size_t count, std::size_t c, float* out) {
  switch (c) {
    case 1: return mix_fixed<1>(in, count, out);
    case 2: return mix_fixed<2>(in, count, out);
    case 4: return mix_fixed<4>(in, count, out);
    case 6: return mix_fixed<6>(in, count, out);
    case 8: return mix_fixed<8>(in, count, out);
    default: break;
  }
  const float divisor = static_cast<float>(c);
  for (std::size_t i = 0; i < count; ++i) {
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < c; ++ch) sum += in[i * c + ch];
    out[i] = sum / divisor;
  }
}

// Whether any of n samples reaches the clipping level; a NaN never counts, as in a
// plain comparison. Written on vectors of four: the compiler leaves the plain loop's
// boolean reduction one sample at a time, and it looks at every input sample.
bool any_clipped(const float* in, std::size_t n) {
  using V4 = float __attribute__((vector_size(16)));
  using I4 = std::int32_t __attribute__((vector_size(16)));
  const V4 level = {kClipLevel, kClipLevel, kClipLevel, kClipLevel};
  const I4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  I4 hot = {0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    V4 v;
    std::memcpy(&v, in + j, sizeof v);
    const V4 a = reinterpret_cast<V4>(reinterpret_cast<I4>(v) & magnitude);
    hot |= a >= level;
  }
  bool any = (hot[0] | hot[1] | hot[2] | hot[3]) != 0;
  for (; j < n; ++j) any |= std::fabs(in[j]) >= kClipLevel;
  return any;
}

// Frames looked at together for clipping: a span without any clipped sample (nearly
// all of real audio) is passed over in one vector sweep, and only a span that has one
// is looked at frame by frame.
constexpr std::size_t kClipSpan = 64;

}  // namespace

std::expected<void, Error> Sink::start_at(std::int64_t frames) {
  if (frames < 0) {
    dropping_ = static_cast<std::uint64_t>(-(frames + 1)) + 1;
    return {};
  }
  return silence(static_cast<std::uint64_t>(frames));
}

std::expected<void, Error> Sink::silence(std::uint64_t frames) {
  // Silence goes through the same mixing and resampling as the sound around it, so
  // the output is what a file holding those zeros would give.
  const std::vector<float> zeros(std::min<std::uint64_t>(frames, kHandOver), 0.0f);
  for (std::uint64_t left = frames; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    if (auto r = push(std::span(zeros).first(n), 1); !r) return r;
    left -= n;
  }
  return {};
}

std::expected<void, Error> Sink::push(std::span<const float> interleaved, std::size_t channels) {
  if (cancel_->load(std::memory_order_relaxed)) return std::unexpected(Error::cancelled());
  if (dropping_ > 0) {
    const std::size_t c = channels == 0 ? 1 : channels;
    const std::uint64_t dropped = std::min<std::uint64_t>(dropping_, interleaved.size() / c);
    dropping_ -= dropped;
    interleaved = interleaved.subspan(static_cast<std::size_t>(dropped) * c);
    if (interleaved.size() < c) return {};
  }
  if (!stage_) {
    work(interleaved, channels);
    return {};
  }
  const std::size_t c = channels == 0 ? 1 : channels;
  // Only whole frames go on, as when working in place; a change of channel count
  // hands over what came before it.
  if (pending_.channels != c && !pending_.interleaved.empty()) hand_over();
  pending_.channels = c;
  pending_.interleaved.insert(pending_.interleaved.end(), interleaved.begin(),
                              interleaved.begin() + static_cast<std::ptrdiff_t>(interleaved.size() / c * c));
  if (pending_.interleaved.size() >= kHandOver) hand_over();
  return {};
}

void Sink::hand_over() {
  Block next;
  next.channels = pending_.channels;
  next.interleaved.reserve(kHandOver + pending_.interleaved.size());
  std::swap(next, pending_);
  pending_.channels = next.channels;
  stage_->pipe_.push(std::move(next));
}

void detail::find_clipped(std::span<const float> interleaved, std::size_t channels, std::uint64_t first_frame,
                          std::uint32_t sample_rate, std::vector<std::size_t>& clipped) {
  const std::size_t c = channels == 0 ? 1 : channels;
  const std::size_t count = interleaved.size() / c;
  // Input frame index to clipping block: 8000 / rate output samples per frame, 80 per block.
  const double blocks_per_frame = (static_cast<double>(kOutRate) / sample_rate) / kBlock;
  const float* in = interleaved.data();
  for (std::size_t span = 0; span < count; span += kClipSpan) {
    const std::size_t end = std::min(count, span + kClipSpan);
    if (!any_clipped(in + span * c, (end - span) * c)) continue;
    for (std::size_t i = span; i < end; ++i) {
      if (!any_clipped(in + i * c, c)) continue;
      // Block numbers never decrease from frame to frame, so comparing with the last
      // entry is enough to list each block once.
      const double at = static_cast<double>(first_frame + i) * blocks_per_frame;
      const auto k = base::saturate_cast<std::size_t>(std::floor(at));
      if (clipped.empty() || clipped.back() != k) clipped.push_back(k);
    }
  }
}

void detail::mix_mono(const float* in, std::size_t count, std::size_t channels, float* out) {
  mix(in, count, channels == 0 ? 1 : channels, out);
}

std::size_t detail::settled_blocks(std::uint64_t frames, std::uint32_t sample_rate) {
  const double blocks_per_frame = (static_cast<double>(kOutRate) / sample_rate) / kBlock;
  return base::saturate_cast<std::size_t>(std::floor(static_cast<double>(frames) * blocks_per_frame));
}

void Sink::work(std::span<const float> interleaved, std::size_t channels) {
  const std::size_t c = channels == 0 ? 1 : channels;
  const std::size_t count = interleaved.size() / c;
  const float* in = interleaved.data();
  detail::find_clipped(interleaved, c, frames_, sample_rate_, clipped_);
  // Only this push's frames: resizing keeps the storage of earlier pushes.
  scratch_.resize(count);
  mix(in, count, c, scratch_.data());
  frames_ += count;
  if (!listener_) {
    resampler_.push(scratch_, samples_);
    return;
  }
  // Only this push's output is held here; the listener keeps what it needs.
  samples_.clear();
  resampler_.push(scratch_, samples_);
  delivered_ += samples_.size();
  // Block numbers never decrease from frame to frame, so every block a later frame can
  // reach is at least the next frame's; the length finish() keeps never shrinks.
  listener_->take(samples_, std::span(clipped_).subspan(clipped_told_), detail::settled_blocks(frames_, sample_rate_),
                  std::min(delivered_, output_length()));
  clipped_told_ = clipped_.size();
}

std::size_t Sink::output_length() const {
  return base::saturate_cast<std::size_t>(
      base::round_half_away(kOutRate * static_cast<double>(frames_) / sample_rate_));
}

Decoded Sink::finish() && {
  if (stage_) {
    if (!pending_.interleaved.empty()) hand_over();
    stage_->pipe_.finish();
  }
  const double frames = static_cast<double>(frames_);
  const std::size_t n = output_length();
  if (listener_) {
    samples_.clear();
    resampler_.finish(samples_);
    delivered_ += samples_.size();
    listener_->take(samples_, std::span(clipped_).subspan(clipped_told_), std::numeric_limits<std::size_t>::max(),
                    std::min(delivered_, n));
    clipped_told_ = clipped_.size();
    listener_->end(std::min(delivered_, n));
    samples_ = {};
  } else {
    resampler_.finish(samples_);
    if (samples_.size() > n) samples_.resize(n);
  }
  // A header that overstated the length left room that the analysis would carry along.
  if (samples_.capacity() - samples_.size() > samples_.size() / 16 + 4096) samples_.shrink_to_fit();
  Decoded out;
  out.samples = std::move(samples_);
  out.clipped = std::move(clipped_);
  out.duration = frames / sample_rate_;
  out.sample_rate = sample_rate_;
  return out;
}


namespace detail {

namespace {

Error start_refused(const std::filesystem::path& path, double start, std::string_view why) {
  return Error::decode(fmt::format("{}: sound stated to start at {:.3f} s, {}", base::path_text(path), start, why),
                       Error::Cause::Start);
}

}  // namespace

std::optional<double> sound_bound(const TimelineStart& start) {
  std::optional<double> sound;
  if (start.sound_seconds && *start.sound_seconds >= 0.0) sound = *start.sound_seconds;
  if (start.file_bytes > 0) {
    const double by_bytes = most_sound_seconds(start.file_bytes, start.pcm_bytes_per_second);
    sound = sound ? std::min(*sound, by_bytes) : by_bytes;
  }
  return sound;
}

std::expected<std::int64_t, Error> start_frames(const std::filesystem::path& path, const TimelineStart& start,
                                                std::uint32_t rate) {
  if (!std::isfinite(start.seconds) || start.seconds == 0.0) return 0;
  std::optional<double> longest;
  if (start.stated_seconds && *start.stated_seconds >= 0.0) longest = *start.stated_seconds;
  if (start.file_bytes > 0) {
    const double by_bytes = most_sound_seconds(start.file_bytes, std::nullopt);
    longest = longest ? std::min(*longest, by_bytes) : by_bytes;
  }
  if (longest && std::fabs(start.seconds) > *longest) {
    return std::unexpected(
        start_refused(path, start.seconds, fmt::format("beyond the file's length of {:.3f} s", *longest)));
  }
  if (start.seconds > kMostLead) {
    return std::unexpected(start_refused(path, start.seconds, "after more than an hour of silence"));
  }
  const std::optional<double> sound = sound_bound(start);
  if (start.seconds > kFreeLead && sound && start.seconds > *sound) {
    return std::unexpected(start_refused(
        path, start.seconds, fmt::format("a silent lead longer than the {:.3f} s of sound the file can hold", *sound)));
  }
  if (!longest && !start.sound_seconds) return 0;
  return base::saturate_cast<std::int64_t>(base::round_half_away(start.seconds * static_cast<double>(rate)));
}

std::expected<void, Error> lead_held(const std::filesystem::path& path, std::int64_t lead_frames,
                                     const Decoded& decoded) {
  if (lead_frames <= 0 || decoded.sample_rate == 0) return {};
  const double lead = static_cast<double>(lead_frames) / decoded.sample_rate;
  const double sound = std::max(0.0, decoded.duration - lead);
  if (lead <= kFreeLead || lead <= sound) return {};
  return std::unexpected(
      start_refused(path, lead, fmt::format("a silent lead longer than the {:.3f} s of sound it holds", sound)));
}

std::optional<double> with_lead(const std::filesystem::path& path, const TimelineStart& start,
                                std::optional<double> sound) {
  if (!sound || !(*sound > 0.0)) return std::nullopt;
  // The rate only rounds the frames the start comes to, which are not needed here.
  const bool held = start.seconds > 0.0 && start_frames(path, start, kOutRate).has_value();
  return held ? *sound + start.seconds : *sound;
}

bool timing_fits(double stated, double sound) {
  if (!std::isfinite(stated) || !std::isfinite(sound)) return false;
  // A header's own rounding and a codec's priming move the two apart by a frame or so;
  // a scale that contradicts the rate moves them apart many times over.
  return std::fabs(stated - sound) <= 0.1 * sound + 0.05;
}

Error timing_refused(const std::filesystem::path& path, std::uint64_t scale, double stated, double sound) {
  if (!std::isfinite(stated)) {
    return Error::decode(fmt::format("{}: sound track timed in a media time scale of {} units a second, which "
                                     "cannot time its samples",
                                     base::path_text(path), scale),
                         Error::Cause::Timing);
  }
  return Error::decode(fmt::format("{}: sound track timed in a media time scale of {} units a second, by which its "
                                   "samples last {:.6g} s where they hold {:.6g} s of sound",
                                   base::path_text(path), scale, stated, sound),
                       Error::Cause::Timing);
}

Error time_scale_unread(const std::filesystem::path& path, std::uint64_t scale) {
  return Error::decode(fmt::format("{}: sound track timed in a media time scale of {} units a second, more than the "
                                   "decoding library reads ({} at most)",
                                   base::path_text(path), scale, kLibraryMostTimeScale),
                       Error::Cause::Timing);
}

Error rate_refused(const std::filesystem::path& path, std::uint64_t rate) {
  return Error::decode(fmt::format("{}: unsupported sample rate {} Hz", base::path_text(path), rate),
                       Error::Cause::SampleRate);
}

}  // namespace detail

}  // namespace sync_core::decode
