// Route 2: FFmpeg's libavformat and libavcodec, reading the file only through our own
// I/O callbacks so that neither the file's name nor its contents can make the library
// open anything else (a protocol, a URL, a second file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "decode_internal.hpp"
#include "sink.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace sync_core::decode::detail {

namespace {

constexpr int kIoBuffer = 65'536;
// No stream runs this far from its zero in input frames (2^48: over a hundred years at
// 768 kHz), so a stamp beyond it is hostile.
constexpr std::int64_t kMostStampFrames = std::int64_t{1} << 48;

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return fmt::format("error {}", code);
  return text;
}

// A library failure as the library states it, after the file's name where the route
// names it.
// The library's running out of memory is the machine's, not the file's.
Error::Cause cause_of(int code) {
  return code == AVERROR(ENOMEM) ? Error::Cause::OutOfMemory : Error::Cause::Unreadable;
}
std::unexpected<Error> library_failure(int code) {
  return std::unexpected(Error::decode(av_text(code), cause_of(code)));
}
std::unexpected<Error> named_failure(const std::string& shown, std::string_view why,
                                     Error::Cause cause = Error::Cause::Unreadable) {
  return std::unexpected(Error::decode(fmt::format("{}: {}", shown, why), cause));
}
std::unexpected<Error> named_failure(const std::string& shown, int code) {
  return named_failure(shown, av_text(code), cause_of(code));
}

int read_packet(void* opaque, std::uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    if (!S_ISREG(st.st_mode)) return AVERROR(ENOSYS);
    return st.st_size;
  }
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  if (at < 0) return AVERROR(errno);
  return at;
}

// Demuxers that follow references (playlists, concat lists, external data references)
// open them through this hook; a media file must never make the engine read another.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct IoFree {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatFree {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// One decoded buffer as interleaved floats. Integer samples scale by exact powers of two
// so that full scale maps to [-1, 1). The sample type is chosen once per buffer, so
// the per-sample loop is a plain load, convert and store.
template <class T, class Convert>
void convert_samples(const AVFrame& frame, std::size_t channels, bool planar, float* out, Convert convert) {
  const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
  if (!planar) {
    const std::uint8_t* plane = frame.extended_data[0];
    for (std::size_t i = 0; i < n * channels; ++i) {
      T v;
      std::memcpy(&v, plane + i * sizeof v, sizeof v);
      out[i] = convert(v);
    }
    return;
  }
  for (std::size_t ch = 0; ch < channels; ++ch) {
    const std::uint8_t* plane = frame.extended_data[ch];
    for (std::size_t i = 0; i < n; ++i) {
      T v;
      std::memcpy(&v, plane + i * sizeof v, sizeof v);
      out[i * channels + ch] = convert(v);
    }
  }
}

void to_interleaved(const AVFrame& frame, std::size_t channels, std::vector<float>& out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const std::size_t n = static_cast<std::size_t>(frame.nb_samples);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  out.resize(n * channels);
  float* o = out.data();
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      return convert_samples<std::uint8_t>(frame, channels, planar, o, [](std::uint8_t v) {
        return (static_cast<float>(v) - 128.0f) * (1.0f / 128.0f);
      });
    case AV_SAMPLE_FMT_S16:
      return convert_samples<std::int16_t>(frame, channels, planar, o,
                                           [](std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; });
    case AV_SAMPLE_FMT_S32:
      return convert_samples<std::int32_t>(frame, channels, planar, o,
                                           [](std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; });
    case AV_SAMPLE_FMT_S64:
      return convert_samples<std::int64_t>(frame, channels, planar, o,
                                           [](std::int64_t v) { return static_cast<float>(v) * 0x1p-63f; });
    case AV_SAMPLE_FMT_FLT:
      return convert_samples<float>(frame, channels, planar, o, [](float v) { return v; });
    case AV_SAMPLE_FMT_DBL:
      return convert_samples<double>(frame, channels, planar, o, [](double v) { return static_cast<float>(v); });
    default:
      std::fill(out.begin(), out.end(), 0.0f);
      return;
  }
}

// The first audio stream the container marks as default, else its first audio stream.
// Not the library's "best" stream: that one prefers a higher bit rate, so a file with
// several enabled audio tracks would be matched by another track than the QuickTime
// reader and the tool (first audio track) decode. -1 when there is no audio stream.
int default_audio_stream(const AVFormatContext& format) {
  int first = -1;
  for (unsigned s = 0; s < format.nb_streams; ++s) {
    const AVStream& stream = *format.streams[s];
    if (stream.codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if ((stream.disposition & AV_DISPOSITION_DEFAULT) != 0) return static_cast<int>(s);
    if (first < 0) first = static_cast<int>(s);
  }
  return first;
}

// An opened input: the file, our I/O context over it and the demuxer with the
// streams it found. Filled in place: the I/O context points at `fd`.
struct Input {
  base::UniqueFd file;
  int fd = -1;
  struct stat st {};
  std::unique_ptr<AVIOContext, IoFree> io;
  std::unique_ptr<AVFormatContext, FormatFree> format;
};

// Io when the file cannot be opened; any other failure is Decode with the library's text.
// `past_edits`: a QuickTime demuxer keeps the packets past the shown edits' end (their
// start still skips the priming).
std::expected<void, Error> open_input(const std::filesystem::path& path, Input& in, bool past_edits = false) {
  const std::string shown = base::path_text(path);

  // Every failure the engine cares about comes back as a value; the library's own
  // console chatter (about timestamps, estimated durations) would only clutter stderr.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  in.file = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.file.get() < 0) return std::unexpected(Error::io(std::error_code(errno, std::system_category())));
  in.fd = in.file.get();

  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) return named_failure(shown, AVERROR(ENOMEM));
  in.io.reset(avio_alloc_context(buffer, kIoBuffer, 0, &in.fd, read_packet, nullptr, seek));
  if (!in.io) {
    av_free(buffer);
    return named_failure(shown, AVERROR(ENOMEM));
  }
  if (::fstat(in.fd, &in.st) == 0 && !S_ISREG(in.st.st_mode)) in.io->seekable = 0;

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return named_failure(shown, AVERROR(ENOMEM));
  raw->pb = in.io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuse_nested_open;
  // The name is only a probing hint: with our own I/O context no protocol is opened by
  // it. Only the extension is passed, so nothing else in the path can steer the probe.
  const std::string extension = path.extension().string();
  const std::string hint = base::is_valid_utf8(extension) ? "input" + extension : std::string("input");
  // On failure the library frees the context itself.
  AVDictionary* options = nullptr;
  if (past_edits && av_dict_set(&options, "advanced_editlist", "0", 0) < 0) {
    avformat_free_context(raw);
    return named_failure(shown, AVERROR(ENOMEM));
  }
  const int r = avformat_open_input(&raw, hint.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (r < 0) return named_failure(shown, r);
  in.format.reset(raw);
  // Fills in parameters that some containers (raw AAC, MPEG-TS) state only in the
  // stream itself; a failure here still leaves the streams it found usable.
  (void)avformat_find_stream_info(in.format.get(), nullptr);

  return {};
}

// The stream's own length in its timestamps; absent when the container states none.
// For an Ogg stream of any codec but Vorbis the library states the time of its end
// instead, which for a stream cut from a live one lies hours after its length.
std::optional<std::int64_t> stream_duration(const AVFormatContext& format, const AVStream& stream) {
  if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0) return std::nullopt;
  const bool ogg = format.iformat && std::strcmp(format.iformat->name, "ogg") == 0;
  if (ogg && stream.codecpar->codec_id != AV_CODEC_ID_VORBIS && stream.start_time != AV_NOPTS_VALUE &&
      stream.start_time > 0 && stream.duration > stream.start_time) {
    return stream.duration - stream.start_time;
  }
  return stream.duration;
}

// The length the container states for the stream, in seconds; 0 when it states none.
double stated_length(const AVFormatContext& format, int index) {
  const AVStream& stream = *format.streams[index];
  if (const auto own = stream_duration(format, stream); own && stream.time_base.den > 0) {
    return static_cast<double>(*own) * av_q2d(stream.time_base);
  }
  if (format.duration != AV_NOPTS_VALUE) return static_cast<double>(format.duration) / AV_TIME_BASE;
  return 0.0;
}

// The first audio stream in stream order, as the tool's "0:a:0" picks it; -1 when
// there is none.
int first_audio_stream(const AVFormatContext& format) {
  for (unsigned s = 0; s < format.nb_streams; ++s) {
    if (format.streams[s]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(s);
  }
  return -1;
}

// Only `index` is read: the demuxer drops every other stream's packets itself.
void read_only(AVFormatContext& format, int index) {
  for (unsigned s = 0; s < format.nb_streams; ++s) {
    if (static_cast<int>(s) != index) format.streams[s]->discard = AVDISCARD_ALL;
  }
}

// A decoder for the stream, on the caller's thread only. Its packet time base lets it
// carry the timestamps through the samples it drops itself (pre-skip, priming), so a
// frame's time is that of its first sample kept. A library error code on failure.
std::expected<std::unique_ptr<AVCodecContext, CodecFree>, int> open_decoder(const AVStream& stream) {
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (!codec) return std::unexpected(AVERROR_DECODER_NOT_FOUND);
  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder) return std::unexpected(AVERROR(ENOMEM));
  if (const int r = avcodec_parameters_to_context(decoder.get(), stream.codecpar); r < 0) return std::unexpected(r);
  // Files are decoded in parallel one per worker; the decoder must not add threads.
  decoder->thread_count = 1;
  decoder->pkt_timebase = stream.time_base;
  if (const int r = avcodec_open2(decoder.get(), codec, nullptr); r < 0) return std::unexpected(r);
  return decoder;
}

// Where a stream's decoded samples lie on the file's own timeline, as an editor shows
// the file. QuickTime and MP4 (through the edit list, which the library applies),
// Matroska and WebM, AVI, MXF and WAVE count time from the container's zero. An MPEG
// transport or program stream's clock starts anywhere, and so does an Ogg stream's
// (cut from a live stream, its first granule lies far from zero): its zero is the
// first picture, or the first sound when there is none. Raw streams (MP3, ADTS, FLAC,
// ...) state no timeline: the library counts their time from the first encoded sample,
// priming included, so their first sample kept is their start, as before.
//
// An MPEG clock runs modulo 2^33 ticks: a sound stamped just before the wrap and a
// picture just after it lie a moment apart, not a day.
struct Timeline {
  bool stated = false;            // the container places the stream on its timeline
  std::int64_t zero = 0;          // the timeline's zero in the stream's timestamps
  int wrap_bits = 64;             // timestamps run modulo 2^wrap_bits (64: they do not wrap)
  double time_base = 0.0;         // seconds per unit of the stream's timestamps
  std::optional<double> length;   // the file's stated length in seconds
  std::optional<double> sound;    // the stream's own stated length in seconds
};

bool quicktime(const AVFormatContext& format) {
  return format.iformat && std::strstr(format.iformat->name, "mov") != nullptr;
}

bool named(const AVInputFormat& format, std::initializer_list<std::string_view> names) {
  const std::string_view name = format.name ? format.name : "";
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Seconds from the timeline's zero to the stream's timestamp `ts`, the difference taken
// as the clock runs: the nearest way round when it wraps.
double timeline_seconds(const Timeline& timeline, std::int64_t ts) {
  std::uint64_t ticks = static_cast<std::uint64_t>(ts) - static_cast<std::uint64_t>(timeline.zero);
  std::int64_t signed_ticks = 0;
  if (timeline.wrap_bits > 0 && timeline.wrap_bits < 64) {
    const std::uint64_t period = std::uint64_t{1} << timeline.wrap_bits;
    ticks &= period - 1;
    signed_ticks = ticks >= period / 2 ? static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(period)
                                       : static_cast<std::int64_t>(ticks);
  } else {
    signed_ticks = static_cast<std::int64_t>(ticks);
  }
  return static_cast<double>(signed_ticks) * timeline.time_base;
}

Timeline timeline_of(const AVFormatContext& format, int index) {
  Timeline t;
  const AVStream& sound = *format.streams[index];
  if (sound.time_base.num <= 0 || sound.time_base.den <= 0) return t;
  t.time_base = av_q2d(sound.time_base);
  if (format.duration != AV_NOPTS_VALUE && format.duration > 0) {
    t.length = static_cast<double>(format.duration) / AV_TIME_BASE;
  } else if (const double own = stated_length(format, index); own > 0.0) {
    t.length = own;
  }
  if (const auto own = stream_duration(format, sound)) t.sound = static_cast<double>(*own) * t.time_base;
  // A raw FLAC stream stamps each frame with its first sample's number from the
  // stream's zero: a first frame past zero follows frames that were lost.
  if (named(*format.iformat, {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "mxf", "wav", "flac"})) {
    t.stated = true;
    return t;
  }
  if (!named(*format.iformat, {"mpegts", "mpegtsraw", "mpeg", "ogg"})) return t;
  if (sound.pts_wrap_bits > 0 && sound.pts_wrap_bits < 64) t.wrap_bits = sound.pts_wrap_bits;
  for (unsigned s = 0; s < format.nb_streams; ++s) {
    const AVStream& picture = *format.streams[s];
    const bool moving = picture.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                        (picture.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
    if (!moving || picture.start_time == AV_NOPTS_VALUE || picture.time_base.den <= 0) continue;
    t.stated = true;
    t.zero = av_rescale_q(picture.start_time, picture.time_base, sound.time_base);
    return t;
  }
  if (sound.start_time != AV_NOPTS_VALUE) {
    t.stated = true;
    t.zero = sound.start_time;
  }
  return t;
}

// Whether the decoder's first frame carries the time of its first sample kept. A
// decoder that drops samples itself (pre-skip, priming) moves the frame's time past
// what it dropped. One that holds back its first packet's output without dropping any
// (Vorbis) gives its first frame a later packet's time, which in some containers
// (Matroska) lies after that frame's sound: such a stream starts at its first frame,
// as the file says nothing more. A damaged packet that gave nothing is passed over.
class FirstFrame {
 public:
  explicit FirstFrame(const AVCodecContext& decoder) : dropping_(decoder.delay > 0) {}
  void sending(const AVPacket& packet) {
    std::size_t size = 0;
    const std::uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (skip && size >= 4 && (skip[0] | skip[1] | skip[2] | skip[3]) != 0) dropping_ = true;
  }
  // A packet went in and no frame came out.
  void gave_nothing(bool damaged) { held_back_ = held_back_ || !damaged; }
  [[nodiscard]] bool timed() const { return dropping_ || !held_back_; }

 private:
  bool dropping_;
  bool held_back_ = false;
};

// A decoded frame's timestamp, or the library's best guess at it; AV_NOPTS_VALUE when
// it has neither.
std::int64_t frame_stamp(const AVFrame& frame) {
  return frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
}

// A start `seconds` from the timeline's zero, with what bounds it.
TimelineStart timeline_start(const Timeline& timeline, double seconds, const struct stat& st,
                             std::optional<double> pcm_bytes_per_second = std::nullopt) {
  TimelineStart start{.seconds = seconds, .stated_seconds = timeline.length,
                      .file_bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0,
                      .sound_seconds = timeline.sound,
                      .pcm_bytes_per_second = pcm_bytes_per_second};
  // Without a length of its own, the sound is what the file's length leaves after it.
  if (!start.sound_seconds && timeline.length) start.sound_seconds = std::max(0.0, *timeline.length - seconds);
  return start;
}

// The first decoded frame's start on the file's timeline; 0 where the file states
// none.
TimelineStart frame_start(const Timeline& timeline, const FirstFrame& first, const AVFrame& frame,
                          const struct stat& st, std::optional<double> pcm_bytes_per_second = std::nullopt) {
  const std::int64_t pts = frame_stamp(frame);
  const bool timed = timeline.stated && first.timed() && pts != AV_NOPTS_VALUE;
  return timeline_start(timeline, timed ? timeline_seconds(timeline, pts) : 0.0, st, pcm_bytes_per_second);
}

// A bare stream's file as its own bytes, read apart from the library: where its packets
// lie, and where a tag (ID3, APE) starts, which holds no time.
//
// The library's parser counts only the bytes its demuxer hands it. The MP3 demuxer hands
// it every byte, so its packets' positions are the file's; the ADTS demuxer passes over
// bytes that hold no frame header (a damaged stretch, a tag between frames) on its own,
// and every later position would be short by them. So each ADTS packet is found in the
// file itself: at the position the library gives, less what it has been short so far,
// or past it.
class BareFile {
 public:
  BareFile(int fd, bool adts) : fd_(fd), adts_(adts) {}

  // Where `packet` starts in the file; the library's position when it cannot be found.
  [[nodiscard]] std::int64_t place(const AVPacket& packet) {
    if (!adts_ || lost_ || packet.pos < 0 || !packet.data || packet.size <= 0) return packet.pos + short_by_;
    const std::span<const std::uint8_t> head(packet.data, std::min<std::size_t>(packet.size, kHead));
    // After a seek the library starts counting afresh from the right place.
    for (const std::int64_t at : {packet.pos + short_by_, packet.pos}) {
      if (holds(at, head)) {
        short_by_ = at - packet.pos;
        return at;
      }
    }
    if (const std::optional<std::int64_t> at = find(packet.pos + short_by_, head)) {
      short_by_ = *at - packet.pos;
      return *at;
    }
    lost_ = true;  // the file is not what the library reads: its positions are all there is
    return packet.pos + short_by_;
  }

  [[nodiscard]] bool tag_at(std::int64_t at) {
    std::array<std::uint8_t, 8> head{};
    if (!read(at, head)) return false;
    return std::memcmp(head.data(), "ID3", 3) == 0 || std::memcmp(head.data(), "TAG", 3) == 0 ||
           std::memcmp(head.data(), "APETAGEX", 8) == 0;
  }

 private:
  static constexpr std::size_t kHead = 16;     // bytes of a packet that name its place
  static constexpr std::size_t kWindow = 1 << 16;

  // Whether the file holds `head` at `at`.
  [[nodiscard]] bool holds(std::int64_t at, std::span<const std::uint8_t> head) {
    std::array<std::uint8_t, kHead> here{};
    const std::span<std::uint8_t> want(here.data(), head.size());
    return read(at, want) && std::equal(head.begin(), head.end(), want.begin());
  }

  // The first place from `from` on that holds `head`, searched to the file's end.
  [[nodiscard]] std::optional<std::int64_t> find(std::int64_t from, std::span<const std::uint8_t> head) {
    const std::boyer_moore_horspool_searcher searcher(head.begin(), head.end());
    for (std::int64_t at = from;; at += static_cast<std::int64_t>(kWindow - head.size() + 1)) {
      if (!load(at)) return std::nullopt;
      const auto found = std::search(window_.begin(), window_.end(), searcher);
      if (found != window_.end()) return at + (found - window_.begin());
      if (window_.size() < kWindow) return std::nullopt;  // the file's end
    }
  }

  // `out.size()` bytes at `at`; false where the file ends before them.
  [[nodiscard]] bool read(std::int64_t at, std::span<std::uint8_t> out) {
    if (at < window_at_ || at + static_cast<std::int64_t>(out.size()) > window_at_ + std::ssize(window_)) {
      if (!load(at)) return false;
    }
    if (at + static_cast<std::int64_t>(out.size()) > window_at_ + std::ssize(window_)) return false;
    std::copy_n(window_.begin() + (at - window_at_), out.size(), out.begin());
    return true;
  }

  // The window from `at`, as much of it as the file holds; false where it holds none.
  [[nodiscard]] bool load(std::int64_t at) {
    if (at < 0) return false;
    window_.resize(kWindow);
    const ssize_t got = ::pread(fd_, window_.data(), kWindow, static_cast<off_t>(at));
    window_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    window_at_ = at;
    return got > 0;
  }

  int fd_;
  bool adts_;
  bool lost_ = false;
  std::int64_t short_by_ = 0;  // how far the library's positions fall short of the file's
  std::vector<std::uint8_t> window_;
  std::int64_t window_at_ = 0;
};

// A stream's decoder with its frame: the one loop that reads a stream's packets, sends
// them and takes the decoded frames, for route 2, the first frame's probe and the
// pieces' reader. Frames are timed in input frames from the stream's time zero.
struct Decoding {
  std::unique_ptr<AVCodecContext, CodecFree> decoder;
  std::unique_ptr<AVFrame, FrameFree> frame;
  AVRational time_base{0, 1};
  std::uint32_t rate = 0;
  bool flushed = false;     // the decoder was told that no packet follows
  bool sent_any = false;    // a packet went in
  bool damaged = false;     // the last packet sent, or a frame of it, did not decode
  bool gave_frame = false;  // a frame came out since the last packet went in
  bool decoded_any = false;  // a frame came out
  std::uint64_t errors = 0;  // packets and frames that did not decode, so far
  // Those, and the stretches that the stream lost without an error: bytes a bare
  // stream's parser passed over, frames missing from a stream that stamps each frame
  // with its sample count. Neither can be told from the frames' own count.
  std::uint64_t damage = 0;
  std::optional<BareFile> bare;  // a bare MP3 or ADTS stream's: packets follow each other in the file
  bool sample_stamped = false;  // a raw FLAC stream: each frame's stamp is its first sample
  std::int64_t next_pos = -1;   // a bare stream's byte where the next packet should start
  std::optional<std::int64_t> due;  // a sample-stamped stream's next frame's stamp, in input frames
  // The last packet sent.
  std::int64_t sent_pos = -1;
  std::int64_t sent_size = 0;
  std::int64_t sent_skip = 0;  // samples the container asks the decoder to drop from it
  std::int64_t sent_bytes = 0;  // all packets sent, in bytes
  std::int64_t sent_packets = 0;

  // A new decoder for `stream` (the same for every reader of a file, so that frames
  // are timed alike); a library error code on failure.
  int open(const AVStream& stream) {
    time_base = stream.time_base;
    rate = stream.codecpar->sample_rate > 0 ? static_cast<std::uint32_t>(stream.codecpar->sample_rate) : 1;
    auto opened = open_decoder(stream);
    if (!opened) return opened.error();
    decoder = std::move(*opened);
    flushed = false;
    next_pos = -1;
    due.reset();
    if (!frame) frame.reset(av_frame_alloc());
    return frame ? 0 : AVERROR(ENOMEM);
  }
  // Input frames from the stream's time zero of timestamp `ts`; absent for none, and
  // for a hostile stamp whose rescaling overflows (the library gives INT64_MIN) or that
  // lies further from zero than any stream runs, so that every difference taken of two
  // placed frames stays far inside 64 bits.
  [[nodiscard]] std::optional<std::int64_t> frames(std::int64_t ts) const {
    if (ts == AV_NOPTS_VALUE) return std::nullopt;
    const std::int64_t at = av_rescale_q(ts, time_base, AVRational{1, static_cast<int>(rate)});
    if (at == std::numeric_limits<std::int64_t>::min() || at < -kMostStampFrames || at > kMostStampFrames) {
      return std::nullopt;
    }
    return at;
  }
  // The stream's timestamp of input frame `at` (0 for one before the start), saturated
  // where it would overflow.
  [[nodiscard]] std::int64_t stamp(std::int64_t at) const {
    const std::int64_t ts =
        av_rescale_q(std::max<std::int64_t>(at, 0), AVRational{1, static_cast<int>(rate)}, time_base);
    return ts == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : ts;
  }
  // Tells the decoder that no packet follows; false once it has been told.
  bool end() {
    if (flushed) return false;
    flushed = true;
    return avcodec_send_packet(decoder.get(), nullptr) >= 0;
  }
};

// The samples a packet asks the decoder to drop from its start (a codec's priming).
std::int64_t skip_samples(const AVPacket& packet) {
  std::size_t size = 0;
  const std::uint8_t* skip = av_packet_get_side_data(&packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
  if (!skip || size < 4) return 0;
  return static_cast<std::int64_t>(std::uint32_t{skip[0]} | (std::uint32_t{skip[1]} << 8) |
                                   (std::uint32_t{skip[2]} << 16) | (std::uint32_t{skip[3]} << 24));
}

// Whether the decoder's failure `code` is a damaged packet's, to be passed over: what it
// says of invalid data, and once it has decoded a frame, whatever it says but for a
// lack of memory (a decoder meeting noise may give a code of its own). Before then
// the failure may be the decoder's with every packet, and stands.
bool damage_code(const Decoding& d, int code) {
  if (code == AVERROR_INVALIDDATA) return true;
  return d.decoded_any && code < 0 && code != AVERROR(ENOMEM) && code != AVERROR(EAGAIN) && code != AVERROR_EOF &&
         code != AVERROR_EXIT;
}

// Sends one packet; a packet the decoder finds damaged is passed over. A library error
// code on any other failure.
std::expected<bool, int> send(Decoding& d, AVPacket* packet) {
  const int sent = avcodec_send_packet(d.decoder.get(), packet);
  if (sent < 0 && !damage_code(d, sent)) return std::unexpected(sent);
  d.sent_any = true;
  d.damaged = sent < 0;
  if (d.damaged) {
    ++d.errors;
    ++d.damage;
  }
  d.gave_frame = false;
  d.sent_pos = d.bare ? d.bare->place(*packet) : packet->pos;
  d.sent_size = packet->size;
  d.sent_skip = skip_samples(*packet);
  d.sent_bytes += packet->size;
  ++d.sent_packets;
  if (d.bare && d.sent_pos >= 0) {
    if (d.next_pos >= 0 && d.sent_pos > d.next_pos && !d.bare->tag_at(d.next_pos)) ++d.damage;
    d.next_pos = d.sent_pos + packet->size;
  }
  return true;
}

// A sample-stamped stream's frame stamped `at` lasting `count` frames: a frame further on
// than the one before ends is damage.
void note_stamp(Decoding& d, std::optional<std::int64_t> at, std::int64_t count) {
  if (!d.sample_stamped) return;
  if (at && d.due && *at > *d.due + static_cast<std::int64_t>(d.rate / 1000)) ++d.damage;
  if (at) {
    d.due = *at + count;
  } else if (d.due) {
    *d.due += count;
  }
}

// The decoder's next frame, left in `d.frame`; false once the decoder has given its
// last. `feed` sends the decoder its next packet (or tells it that none follows) and
// says false once it has nothing more to send. A library error code on failure.
template <class Feed>
std::expected<bool, int> next_frame(Decoding& d, Feed&& feed) {
  for (;;) {
    const int r = avcodec_receive_frame(d.decoder.get(), d.frame.get());
    if (r == 0) {
      d.gave_frame = true;
      d.decoded_any = true;
      return true;
    }
    if (r == AVERROR_EOF) return false;
    if (damage_code(d, r)) {
      d.damaged = true;
      ++d.errors;
      ++d.damage;
      continue;
    }
    if (r != AVERROR(EAGAIN)) return std::unexpected(r);
    const std::expected<bool, int> fed = feed();
    if (!fed || !*fed) return fed;
  }
}

// Reads the stream's next packet into `packet`; false at the end of the stream or of a
// truncated file. A library error code when reading fails.
std::expected<bool, int> read_stream_packet(AVFormatContext& format, int index, AVPacket& packet) {
  for (;;) {
    const int read = av_read_frame(&format, &packet);
    if (read < 0) {
      if (read != AVERROR_EOF && !(avio_feof(format.pb) && format.pb->error >= 0)) return std::unexpected(read);
      return false;
    }
    if (packet.stream_index == index) return true;
    av_packet_unref(&packet);
  }
}

// The channel count of a decoded frame, 1 when it reports none.
std::size_t frame_channels(const AVFrame& frame) {
  const int reported = frame.ch_layout.nb_channels;
  return reported > 0 ? static_cast<std::size_t>(reported) : 1;
}

// Goes to a point at or before input frame `frame` of the stream; a library error code
// on failure.
int seek_stream(AVFormatContext& format, int index, const Decoding& d, std::int64_t frame) {
  const std::int64_t ts = d.stamp(frame);
  return avformat_seek_file(&format, index, std::numeric_limits<std::int64_t>::min(), ts, ts, 0);
}

// A QuickTime or MP4 track whose media header's time scale the library could not read:
// it reads one of 2^31 and more as 1, with nothing left to place the samples by.
std::optional<Error> unread_time_scale(const std::filesystem::path& path, const AVFormatContext& format,
                                       const AVStream& stream) {
  if (!quicktime(format) || stream.time_base.num != 1 || stream.time_base.den != 1) return std::nullopt;
  const std::optional<mov::StatedSound> own = mov::stated_sound(path);
  if (!own || own->time_scale <= kLibraryMostTimeScale) return std::nullopt;
  return time_scale_unread(path, own->time_scale);
}

// Whether the container stamps every packet with its time, rather than the library
// estimating it from the stream (a bare MP3 or AAC stream).
bool timed_packets(const AVFormatContext& format) {
  return !(format.iformat && (std::strcmp(format.iformat->name, "mp3") == 0 ||
                              std::strcmp(format.iformat->name, "aac") == 0));
}

// Marks what a stream's packets and stamps say about lost stretches (see Decoding).
void watch(Decoding& d, const AVFormatContext& format, int fd) {
  if (!timed_packets(format)) d.bare.emplace(fd, named(*format.iformat, {"aac"}));
  d.sample_stamped = format.iformat && named(*format.iformat, {"flac"});
}

// The bytes a second of the stream when it is PCM, which its bytes time exactly.
std::optional<double> pcm_bytes_per_second(const AVCodecParameters& params) {
  const int bits = av_get_bits_per_sample(params.codec_id);
  if (bits <= 0 || params.ch_layout.nb_channels <= 0 || params.sample_rate <= 0) return std::nullopt;
  return static_cast<double>(bits) / 8.0 * params.ch_layout.nb_channels * params.sample_rate;
}

// A stretch the one pass lost, put back as silence in front of the frame after it.
struct Lost {
  std::uint64_t frames = 0;  // input frames of silence
  bool estimated = false;    // from the stretch's bytes: the stream does not time it
};

// How many bytes a second of its own a stream takes, from the packets that decoded: what
// a stretch of the stream's bytes lasted. Whole packets of one length each (a bare
// stream at a constant rate: every MP3 frame the same size but for a padding byte) make
// it exact to the packet.
class ByteRate {
 public:
  void add(std::int64_t bytes, std::int64_t frames) {
    if (bytes <= 0 || frames <= 0) return;
    bytes_ += static_cast<std::uint64_t>(bytes);
    frames_ += static_cast<std::uint64_t>(frames);
    ++packets_;
    smallest_ = std::min(smallest_, bytes);
    largest_ = std::max(largest_, bytes);
    frame_ = std::max(frame_, frames);
  }
  [[nodiscard]] bool known() const { return packets_ > 0; }
  [[nodiscard]] bool constant() const { return known() && largest_ - smallest_ <= 1; }
  // The input frames `bytes` of the stream hold: whole packets of its usual length.
  [[nodiscard]] std::uint64_t frames_in(std::uint64_t bytes) const {
    if (!known()) return 0;
    const double packet = static_cast<double>(bytes_) / static_cast<double>(packets_);
    const double packets = base::round_half_away(static_cast<double>(bytes) / packet);
    return base::saturate_cast<std::uint64_t>(packets * static_cast<double>(frame_));
  }
  // Input frames a second of bytes, spread as the whole stream so far.
  [[nodiscard]] double frames_per_byte() const {
    return bytes_ > 0 ? static_cast<double>(frames_) / static_cast<double>(bytes_) : 0.0;
  }

 private:
  std::uint64_t bytes_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t packets_ = 0;
  std::int64_t smallest_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t largest_ = 0;
  std::int64_t frame_ = 0;  // the longest packet's frames: a codec frame without its priming
};

// A bare MP3 or ADTS stream states no time: the library counts its frames, so a stretch
// whose packets did not decode, or whose bytes the parser passed over, would take its
// time with it and what follows would come early. The stretch's length is what its bytes
// held at the stream's own rate: exact where every packet is one length (a constant bit
// rate), an estimate otherwise.
//
//   bytes    |== good ==|xxxx damaged xxxx|== good ==|
//   output   |== good ==|.....silence.....|== good ==|   silence = bytes at the rate
class ByteClock {
 public:
  // After each packet sent: the first is where the stream's bytes start.
  void sent(const Decoding& d) {
    if (started_ || d.sent_pos < 0) return;
    started_ = true;
    good_end_ = d.sent_pos;
    first_skip_ = d.sent_skip;
  }

  // A frame of `count` input frames, `placed` on the output so far: the silence in
  // front of it.
  [[nodiscard]] std::optional<Lost> frame(const Decoding& d, std::int64_t count, std::int64_t placed) {
    const bool after_stretch = d.damage != damage_;
    damage_ = d.damage;
    if (d.sent_pos < 0 || !started_) return std::nullopt;
    rate_.add(d.sent_size, count);
    std::optional<Lost> lost;
    if (after_stretch) {
      // Where the intact stream would be: as many packets after the last good frame as
      // the bytes between them hold (less the priming the first packet would have lost,
      // when the stretch starts there).
      const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(d.sent_pos - good_end_, 0));
      auto target = static_cast<std::int64_t>(rate_.frames_in(bytes)) + good_placed_;
      if (!any_good_) target -= first_skip_;
      if (target > placed) lost = Lost{static_cast<std::uint64_t>(target - placed), !rate_.constant()};
    }
    good_end_ = d.sent_pos + d.sent_size;
    any_good_ = true;
    good_placed_ = placed + (lost ? static_cast<std::int64_t>(lost->frames) : 0) + count;
    return lost;
  }

 private:
  ByteRate rate_;
  bool started_ = false;
  std::int64_t first_skip_ = 0;
  std::int64_t good_end_ = 0;     // the byte after the last packet that decoded
  std::int64_t good_placed_ = 0;  // the input frame after its frame on the output
  std::uint64_t damage_ = 0;      // the stream's damage at the last frame
  bool any_good_ = false;
};

// Where the container stamps its packets, a stretch that did not decode is silence of
// its length: the frames after it stay where their stamps put them.
//
//   stamps   |== frame ==|xx damaged xx|== frame ==|
//   output   |== frame ==|...silence...|== frame ==|
//
// A stamp can be broken as its data can, so the gap is held against what the stretch's
// bytes could have lasted at the stream's own rate (kStampSlack times it, and
// kStampMargin) and against the sound itself (all the fills together no longer than
// it); a gap beyond them, the stated length or a day is a broken stamp. The stretch is
// then as many frames as it had packets, where the container indexes every packet
// (QuickTime: a damaged packet still comes) and every frame is one length; else what
// its bytes held, an estimate.
class StampedGaps {
 public:
  StampedGaps(const Timeline& timeline, std::uint32_t rate, std::optional<double> sound, bool indexed)
      : timeline_(timeline), rate_(rate), sound_(sound), indexed_(indexed) {}

  [[nodiscard]] std::optional<Lost> frame(const Decoding& d, std::optional<std::int64_t> at, std::int64_t count,
                                          std::int64_t placed) {
    std::optional<Lost> lost;
    const std::int64_t bytes = stretch_bytes(d);
    if (at && due_ && d.damage != damage_seen_) {
      lost = gap(*due_, *at, placed, d.sample_stamped ? -1 : bytes, d.sent_packets - packets_at_good_ - 1);
    }
    if (at) damage_seen_ = d.damage;
    if (!lost) rate_of_.add(bytes, count);
    // The first frame may have lost its priming and the last its padding: the frame
    // before this one is a whole one when another follows it.
    if (frames_ >= 2) one_length_ = one_length_ && last_count_ == frame_count_;
    if (frames_ == 1) frame_count_ = count;
    last_count_ = count;
    ++frames_;
    if (at) {
      due_ = *at + count;
    } else if (due_) {
      *due_ += count;
    }
    good_end_ = d.sent_pos >= 0 ? d.sent_pos + d.sent_size : -1;
    sent_at_good_ = d.sent_bytes;
    packets_at_good_ = d.sent_packets;
    return lost;
  }

 private:
  static constexpr double kStampSlack = 4.0;
  static constexpr double kStampMargin = 1.0;  // s

  // The bytes from the end of the last frame's packet to this frame's: by their places in
  // the file where the container gives them (a stretch the demuxer passed over has no
  // packets), else the packets sent.
  [[nodiscard]] std::int64_t stretch_bytes(const Decoding& d) const {
    const std::int64_t sent = d.sent_bytes - sent_at_good_;
    if (good_end_ >= 0 && d.sent_pos >= good_end_) return std::max(sent, d.sent_pos + d.sent_size - good_end_);
    return sent;
  }

  // `bytes` the stretch spans; negative where the stamps are the frames' own sample
  // counts, which a frame's header guards, and the demuxer gives no reliable places.
  // `packets` that did not decode between the two frames.
  [[nodiscard]] std::optional<Lost> gap(std::int64_t due, std::int64_t at, std::int64_t placed, std::int64_t bytes,
                                        std::int64_t packets) {
    // Stamps a frame or so apart are the codec's rounding.
    if (at <= due || static_cast<std::uint64_t>(at - due) <= rate_ / 1000) return std::nullopt;
    const auto stamped = static_cast<std::uint64_t>(at - due);
    if (bytes < 0) {
      if (!fits(stamped, placed)) return std::nullopt;
      filled_ += stamped;
      return Lost{stamped, false};
    }
    const auto by_bytes =
        base::saturate_cast<std::uint64_t>(static_cast<double>(bytes) * rate_of_.frames_per_byte());
    const double most = kStampSlack * static_cast<double>(by_bytes) + kStampMargin * rate_;
    if (static_cast<double>(stamped) <= most && fits(stamped, placed)) {
      filled_ += stamped;
      return Lost{stamped, false};
    }
    // A broken stamp.
    const bool counted = indexed_ && one_length_ && frames_ >= 3 && packets > 0;
    const std::uint64_t frames =
        counted ? static_cast<std::uint64_t>(packets) * static_cast<std::uint64_t>(frame_count_) : by_bytes;
    if (frames == 0 || !fits(frames, placed)) return std::nullopt;
    filled_ += frames;
    return Lost{frames, !counted};
  }

  // A fill of `frames` after `placed` stays within the day, the stated length and,
  // with the fills before it, the sound's own length.
  [[nodiscard]] bool fits(std::uint64_t frames, std::int64_t placed) const {
    const double end = (static_cast<double>(std::max<std::int64_t>(placed, 0)) + static_cast<double>(frames)) / rate_;
    if (end > kMostSeconds || (timeline_.length && end > *timeline_.length)) return false;
    return !sound_ || static_cast<double>(filled_ + frames) / rate_ <= *sound_;
  }

  const Timeline& timeline_;
  const std::uint32_t rate_;
  const std::optional<double> sound_;
  ByteRate rate_of_;
  std::optional<std::int64_t> due_;  // input frame where the next frame should begin
  std::uint64_t damage_seen_ = 0;    // d.damage at the last stamped frame
  const bool indexed_;
  std::int64_t good_end_ = -1;
  std::int64_t sent_at_good_ = 0;
  std::int64_t packets_at_good_ = 0;
  std::uint64_t filled_ = 0;
  std::uint64_t frames_ = 0;       // frames taken
  std::int64_t frame_count_ = 0;   // the second frame's length
  std::int64_t last_count_ = 0;    // the last frame's
  bool one_length_ = true;         // every whole frame so far as long as the second
};

// The first packets of a QuickTime or MP4 track, their stated durations against the
// samples they decode to (see timing_fits): decided over kFrames frames without
// damage, or at the stream's end. Packets the container has the decoder drop (before
// the shown edit) give no samples and are not counted.
class TimingCheck {
 public:
  explicit TimingCheck(bool wanted) : wanted_(wanted) {}
  void sent(const Decoding& d, const AVPacket& packet) {
    if (!wanted_ || decided_ || (packet.flags & AV_PKT_FLAG_DISCARD) != 0 || packet.duration <= 0) return;
    stated_ += av_rescale_q(packet.duration, d.time_base, AVRational{1, static_cast<int>(d.rate)});
  }
  void frame(const Decoding& d, std::int64_t count) {
    if (!wanted_ || decided_) return;
    if (d.damage != 0) {
      decided_ = true;  // a lost packet would look like a contradiction: nothing is known
      stated_ = sound_ = 0;
      return;
    }
    sound_ += count;
    if (++frames_ >= kFrames) decided_ = true;
  }
  // Seconds the packets state and seconds their samples last, when they disagree.
  [[nodiscard]] std::optional<std::pair<double, double>> contradiction(std::uint32_t rate) const {
    if (!wanted_ || sound_ <= 0) return std::nullopt;
    const double stated = static_cast<double>(stated_) / rate;
    const double sound = static_cast<double>(sound_) / rate;
    if (timing_fits(stated, sound)) return std::nullopt;
    return std::pair{stated, sound};
  }
  [[nodiscard]] bool decided() const { return decided_; }

 private:
  static constexpr int kFrames = 48;  // a second of AAC at 48 kHz
  bool wanted_;
  bool decided_ = false;
  int frames_ = 0;
  std::int64_t stated_ = 0;  // input frames the packets sent so far state
  std::int64_t sound_ = 0;   // input frames decoded from them
};

// The stated time scale of the track the library reads, for words: the library's own,
// unless it read a scale of 2^31 or more as 1.
std::optional<Error> timing_refusal(const std::filesystem::path& path, const AVStream& stream, double stated,
                                    double sound) {
  std::uint64_t scale = static_cast<std::uint64_t>(std::max(stream.time_base.den, 0));
  if (scale == 1) {
    if (const auto own = mov::stated_sound(path)) scale = own->time_scale;
  }
  if (scale > kLibraryMostTimeScale) return time_scale_unread(path, scale);
  return timing_refused(path, scale, stated, sound);
}

// Route 2's one pass from start to end: each frame placed where the stream's timeline
// puts it, with silence for the stretches that did not decode.
class OnePass {
 public:
  OnePass(const std::filesystem::path& path, Input& in, int index, const CancelFlag& cancel, Listener* listener)
      : path_(path), shown_(base::path_text(path)), in_(in), format_(*in.format), index_(index),
        stream_(*format_.streams[index]), rate_(static_cast<std::uint32_t>(stream_.codecpar->sample_rate)),
        timeline_(timeline_of(format_, index)), sink_(rate_, cancel, listener),
        timing_(quicktime(format_)) {}

  // `refused` as decode_library takes it.
  [[nodiscard]] std::expected<Decoded, Error> run(bool& refused) {
    if (const int r = d_.open(stream_); r < 0) return named_failure(shown_, r);
    watch(d_, format_, in_.fd);
    first_.emplace(*d_.decoder);
    const std::uint64_t file_bytes = S_ISREG(in_.st.st_mode) ? static_cast<std::uint64_t>(in_.st.st_size) : 0;
    sink_.reserve(stated_length(format_, index_), file_bytes);
    packet_.reset(av_packet_alloc());
    if (!packet_) return named_failure(shown_, AVERROR(ENOMEM));
    for (;;) {
      const auto got = next_frame(d_, [this] { return feed(); });
      if (!got) return named_failure(shown_, got.error());
      if (!*got) break;
      if (auto taken = take(*d_.frame, refused); !taken) return std::unexpected(taken.error());
    }
    if (auto timing = timing_.contradiction(rate_)) {
      refused = true;
      return std::unexpected(*timing_refusal(path_, stream_, timing->first, timing->second));
    }
    Decoded out = std::move(sink_).finish();
    if (auto held = lead_held(path_, lead_, out); !held) {
      refused = true;
      return std::unexpected(held.error());
    }
    out.damaged = std::move(damaged_);
    return out;
  }

 private:
  [[nodiscard]] std::expected<bool, int> feed() {
    if (!placed_ && d_.sent_any && !d_.gave_frame) first_->gave_nothing(d_.damaged);
    if (d_.flushed) return false;
    auto read = read_stream_packet(format_, index_, *packet_);
    if (!read) return read;
    // Decoders may hold back the last frames until told that no packet follows.
    if (!*read) return d_.end();
    if (!placed_) first_->sending(*packet_);
    auto sent = send(d_, packet_.get());
    if (sent && d_.bare) bytes_.sent(d_);
    if (sent && !d_.damaged) timing_.sent(d_, *packet_);
    av_packet_unref(packet_.get());
    return sent;
  }

  [[nodiscard]] std::expected<void, Error> take(AVFrame& frame, bool& refused) {
    const std::optional<std::int64_t> at = d_.frames(frame_stamp(frame));
    const auto count = static_cast<std::int64_t>(frame.nb_samples);
    if (!placed_) {
      if (auto started = place(frame, at, refused); !started) return started;
    }
    note_stamp(d_, at, count);
    timing_.frame(d_, count);
    if (timing_.decided()) {
      if (auto timing = timing_.contradiction(rate_)) {
        refused = true;
        return std::unexpected(*timing_refusal(path_, stream_, timing->first, timing->second));
      }
    }
    const std::optional<Lost> lost = d_.bare ? bytes_.frame(d_, count, placed_frames_)
                                             : gaps_->frame(d_, at, count, placed_frames_);
    if (lost) {
      if (auto filled = sink_.silence(lost->frames); !filled) return filled;
      damaged_.push_back({.at = static_cast<double>(std::max<std::int64_t>(placed_frames_, 0)) / rate_,
                          .seconds = static_cast<double>(lost->frames) / rate_,
                          .estimated = lost->estimated});
      placed_frames_ += static_cast<std::int64_t>(lost->frames);
    }
    placed_frames_ += count;
    const std::size_t channels = frame_channels(frame);
    to_interleaved(frame, channels, floats_);
    av_frame_unref(&frame);
    return sink_.push(floats_, channels);
  }

  // The first frame: the stream's start on the file's timeline. A stream that lost its
  // first frames (a sample-stamped stream whose first frame lies past its zero, or one
  // whose first packets did not decode after the start its container states) has
  // them back as a damaged stretch in front.
  [[nodiscard]] std::expected<void, Error> place(const AVFrame& frame, std::optional<std::int64_t> at, bool& refused) {
    placed_ = true;
    const TimelineStart start = frame_start(timeline_, *first_, frame, in_.st, pcm_bytes_per_second(*stream_.codecpar));
    const auto lead = start_frames(path_, start, rate_);
    if (!lead) {
      refused = true;
      return std::unexpected(lead.error());
    }
    lead_ = *lead;
    if (auto started = sink_.start_at(*lead); !started) return started;
    placed_frames_ = *lead;
    if (const std::optional<double> head = lost_head(at, start.seconds)) {
      damaged_.push_back({.at = std::max(0.0, start.seconds - *head), .seconds = *head});
    }
    gaps_.emplace(timeline_, rate_, sound_bound(start), quicktime(format_));
    return {};
  }

  // The seconds lost at the stream's head, in front of a first frame that starts
  // `seconds` into the file's timeline.
  [[nodiscard]] std::optional<double> lost_head(std::optional<std::int64_t> at, double seconds) const {
    if (!at || seconds <= 0.0) return std::nullopt;
    double expected = 0.0;
    if (!d_.sample_stamped) {
      if (d_.errors == 0 || !timeline_.stated || stream_.start_time == AV_NOPTS_VALUE) return std::nullopt;
      expected = std::max(0.0, timeline_seconds(timeline_, stream_.start_time));
    }
    const double head = seconds - expected;
    return head > 1e-3 ? std::optional(head) : std::nullopt;
  }

  const std::filesystem::path& path_;
  const std::string shown_;
  Input& in_;
  AVFormatContext& format_;
  const int index_;
  const AVStream& stream_;
  const std::uint32_t rate_;
  const Timeline timeline_;
  Sink sink_;
  Decoding d_;
  std::optional<FirstFrame> first_;
  std::unique_ptr<AVPacket, PacketFree> packet_;
  bool placed_ = false;
  std::int64_t lead_ = 0;
  std::int64_t placed_frames_ = 0;  // input frames on the output's timeline so far
  TimingCheck timing_;
  ByteClock bytes_;
  std::optional<StampedGaps> gaps_;
  std::vector<Damaged> damaged_;
  std::vector<float> floats_;
};

}  // namespace

// Whether a QuickTime file's sound track's sample table runs past its media header's
// length by more than a second and a hundredth: the two contradict each other, as
// where a stamp broken far ahead lies inside damage. The library would drop every
// packet that the broken stamps put past the shown edit's end, with all the sound after
// the damage; read past the edits' end, the packets all come, and the stamps are
// judged as any others (a gap the damaged bytes could not have held is a broken stamp).
bool table_overruns(const std::filesystem::path& path, const AVFormatContext& format) {
  if (!quicktime(format)) return false;
  const std::optional<mov::StatedSound> own = mov::stated_sound(path);
  if (!own || !own->table_units) return false;
  const std::uint64_t slack = std::max<std::uint64_t>(own->time_scale, own->media_units / 100);
  return *own->table_units > own->media_units && *own->table_units - own->media_units > slack;
}

std::expected<Decoded, Error> decode_library(const std::filesystem::path& path, const CancelFlag& cancel) {
  bool refused = false;
  return decode_library(path, cancel, refused);
}

std::expected<Decoded, Error> decode_library(const std::filesystem::path& path, const CancelFlag& cancel,
                                             bool& refused, Listener* listener) {
  const std::string shown = base::path_text(path);

  Input first;
  if (auto opened = open_input(path, first); !opened) return std::unexpected(std::move(opened.error()));
  std::optional<Input> again;
  if (table_overruns(path, *first.format)) {
    again.emplace();
    if (!open_input(path, *again, true)) again.reset();
  }
  Input& in = again ? *again : first;
  AVFormatContext& format = *in.format;

  const int index = default_audio_stream(format);
  if (index < 0) return named_failure(shown, "no audio track", Error::Cause::NoAudioTrack);
  read_only(format, index);
  const AVStream& stream = *format.streams[index];
  const AVCodecParameters* params = stream.codecpar;
  if (params->codec_type != AVMEDIA_TYPE_AUDIO) return named_failure(shown, "no audio parameters");
  if (params->sample_rate <= 0) return named_failure(shown, "unknown sample rate");
  if (!plausible_rate(static_cast<std::uint64_t>(params->sample_rate))) {
    refused = true;
    return std::unexpected(rate_refused(path, static_cast<std::uint64_t>(params->sample_rate)));
  }
  if (auto unread = unread_time_scale(path, format, stream)) {
    refused = true;
    return std::unexpected(std::move(*unread));
  }
  return OnePass(path, in, index, cancel, listener).run(refused);
}

std::optional<TimelineStart> library_first_frame(const std::filesystem::path& path, FirstStream which) {
  // Only a regular file can be read twice: from a pipe or a device this would take
  // what the tool is to read.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  Input in;
  if (!open_input(path, in)) return std::nullopt;
  const int index =
      which == FirstStream::Default ? default_audio_stream(*in.format) : first_audio_stream(*in.format);
  if (index < 0) return std::nullopt;
  read_only(*in.format, index);
  const AVStream& stream = *in.format->streams[index];
  Decoding d;
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (d.open(stream) < 0 || !packet) return std::nullopt;
  const Timeline timeline = timeline_of(*in.format, index);
  FirstFrame first(*d.decoder);
  // A stream whose first packets do not decode says nothing more within a few seconds.
  int packets = 0;
  const auto got = next_frame(d, [&]() -> std::expected<bool, int> {
    if (d.sent_any && !d.gave_frame) first.gave_nothing(d.damaged);
    if (packets++ >= 1000) return false;
    auto read = read_stream_packet(*in.format, index, *packet);
    if (!read || !*read) return false;
    first.sending(*packet);
    auto sent = send(d, packet.get());
    av_packet_unref(packet.get());
    return sent;
  });
  if (!got || !*got) return std::nullopt;
  return frame_start(timeline, first, *d.frame, in.st, pcm_bytes_per_second(*stream.codecpar));
}

std::optional<double> library_stated_seconds(const std::filesystem::path& path) {
  Input in;
  if (!open_input(path, in)) return std::nullopt;
  const int index = default_audio_stream(*in.format);
  if (index < 0) return std::nullopt;
  const double seconds = stated_length(*in.format, index);
  if (!(seconds > 0.0)) return std::nullopt;
  const Timeline timeline = timeline_of(*in.format, index);
  const AVStream& sound = *in.format->streams[index];
  if (!timeline.stated || sound.start_time == AV_NOPTS_VALUE) return seconds;
  return with_lead(path, timeline_start(timeline, timeline_seconds(timeline, sound.start_time), in.st), seconds);
}

namespace {

// Codecs whose frames after a seek come out as in one pass: each frame of PCM, FLAC and
// ALAC decodes on its own.
bool pcm_codec(AVCodecID id) { return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT; }

bool lossless_codec(AVCodecID id) { return pcm_codec(id) || id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_ALAC; }

// Lossy codecs whose decoder settles within a few frames of a seek: what a frame gives
// depends on the frames just before it only.
bool settling_codec(AVCodecID id) { return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3; }


// The shared step for the pieces: the next frame as the pieces take it, timed in input
// frames.
template <class Feed>
std::expected<bool, Error> next_piece_frame(Decoding& d, PieceReader::Frame& out, Feed&& feed) {
  const std::uint64_t damage = d.damage;
  const std::expected<bool, int> got = next_frame(d, std::forward<Feed>(feed));
  if (!got) return library_failure(got.error());
  if (!*got) {
    out.after_damage = d.damage != damage;
    return false;
  }
  const AVFrame& frame = *d.frame;
  out.channels = frame_channels(frame);
  out.at = d.frames(frame_stamp(frame));
  note_stamp(d, out.at, frame.nb_samples);
  out.after_damage = d.damage != damage;
  to_interleaved(frame, out.channels, out.interleaved);
  av_frame_unref(d.frame.get());
  return true;
}

std::atomic<unsigned> g_index_bytes{0};

}  // namespace

IndexBudget::IndexBudget(unsigned bytes) : previous_(g_index_bytes.exchange(bytes)) {}
IndexBudget::~IndexBudget() { g_index_bytes.store(previous_); }

struct PieceReader::Impl {
  Input in;
  int index = -1;
  Decoding decoding;
  std::unique_ptr<AVPacket, PacketFree> packet;
  // After a seek that varies: packets that end at or before this time are passed over.
  std::int64_t pass_before = std::numeric_limits<std::int64_t>::min();
};

PieceReader::PieceReader() : impl_(std::make_unique<Impl>()) {}
PieceReader::~PieceReader() = default;

std::expected<std::unique_ptr<PieceReader>, Error> PieceReader::open(const std::filesystem::path& path) {
  const std::string shown = base::path_text(path);
  std::unique_ptr<PieceReader> reader(new PieceReader());
  Impl& m = *reader->impl_;
  if (auto opened = open_input(path, m.in); !opened) return std::unexpected(std::move(opened.error()));
  AVFormatContext& format = *m.in.format;
  if (const unsigned budget = g_index_bytes.load(); budget > 0) format.max_index_size = budget;
  m.index = default_audio_stream(format);
  if (m.index < 0) return named_failure(shown, "no audio track");
  read_only(format, m.index);
  const AVStream& stream = *format.streams[m.index];
  const AVCodecParameters* params = stream.codecpar;
  if (params->codec_type != AVMEDIA_TYPE_AUDIO || params->sample_rate <= 0 ||
      !plausible_rate(static_cast<std::uint64_t>(params->sample_rate))) {
    return named_failure(shown, "no usable audio parameters");
  }
  if (auto unread = unread_time_scale(path, format, stream)) return std::unexpected(std::move(*unread));
  if (const int r = m.decoding.open(stream); r < 0) return named_failure(shown, r);
  watch(m.decoding, format, m.in.fd);
  m.packet.reset(av_packet_alloc());
  if (!m.packet) return named_failure(shown, AVERROR(ENOMEM));

  Facts& f = reader->facts_;
  f.sample_rate = static_cast<std::uint32_t>(params->sample_rate);
  f.stated_seconds = stated_length(format, m.index);
  const bool regular = S_ISREG(m.in.st.st_mode);
  f.file_bytes = regular ? static_cast<std::uint64_t>(m.in.st.st_size) : 0;
  f.lossless = lossless_codec(params->codec_id);
  f.indexed = quicktime(format);
  f.stamped = timed_packets(format);
  // A QuickTime PCM track is route 1's, which the pieces do not replace.
  const bool route_one = quicktime(format) && pcm_codec(params->codec_id);
  const AVRational time_base = m.decoding.time_base;
  // A piece is placed by its first frame's timestamp, which must tell input frames
  // apart: Matroska's milliseconds leave an AAC frame at 48 kHz up to 24 frames off,
  // and a quiet seam would not show it.
  const bool resolves_frames = time_base.num > 0 && time_base.den > 0 &&
                               static_cast<std::int64_t>(time_base.num) * params->sample_rate <= time_base.den;
  f.seek_varies = !f.stamped || (format.iformat && named(*format.iformat, {"matroska,webm"}));
  f.cuttable = regular && m.in.io->seekable != 0 && resolves_frames && f.stated_seconds > 0.0 && !route_one &&
               (f.lossless || settling_codec(params->codec_id));
  return reader;
}

bool PieceReader::seek(std::int64_t frame) {
  Impl& m = *impl_;
  if (seek_stream(*m.in.format, m.index, m.decoding, frame) < 0) return false;
  // The demuxer lands on some packet before `frame`, which one depending on the index
  // it built from what this reader read before: the decoder is to start at the packet
  // that holds the frame, so that what it gives does not depend on that (a lossy
  // decoder's noise bands run on from its first packet).
  if (facts_.seek_varies) m.pass_before = m.decoding.stamp(frame);
  // A decoder that only forgets its buffers keeps state that runs on from its earlier
  // frames (the generator of a lossy codec's noise bands): a new one makes what follows
  // the seek the same whichever piece the reader decoded before.
  return m.decoding.open(*m.in.format->streams[m.index]) >= 0;
}

std::expected<bool, Error> PieceReader::next(Frame& out) {
  Impl& m = *impl_;
  Decoding& d = m.decoding;
  return next_piece_frame(d, out, [&]() -> std::expected<bool, int> {
    if (d.flushed) return false;
    auto read = read_stream_packet(*m.in.format, m.index, *m.packet);
    if (!read) return read;
    if (!*read) return d.end();
    const AVPacket& p = *m.packet;
    std::int64_t end = 0;
    if (p.pts != AV_NOPTS_VALUE && p.duration > 0 && !__builtin_add_overflow(p.pts, p.duration, &end) &&
        end <= m.pass_before) {
      av_packet_unref(m.packet.get());
      return true;
    }
    auto sent = send(d, m.packet.get());
    av_packet_unref(m.packet.get());
    return sent;
  });
}

struct PieceReader::Run::Impl {
  std::vector<std::unique_ptr<AVPacket, PacketFree>> packets;
  std::size_t sent = 0;
  bool to_end = false;  // the packets reach the end of the stream
  Decoding decoding;
};

PieceReader::Run::Run() : impl_(std::make_unique<Impl>()) {}
PieceReader::Run::~Run() = default;

bool PieceReader::Run::to_end() const { return impl_->to_end; }

std::expected<bool, Error> PieceReader::Run::next(Frame& out) {
  Impl& m = *impl_;
  Decoding& d = m.decoding;
  return next_piece_frame(d, out, [&]() -> std::expected<bool, int> {
    if (m.sent < m.packets.size()) {
      // Each packet's data goes as soon as the decoder has taken it.
      std::unique_ptr<AVPacket, PacketFree> packet = std::move(m.packets[m.sent++]);
      return send(d, packet.get());
    }
    return m.to_end && d.end();
  });
}

std::expected<std::unique_ptr<PieceReader::Run>, Error> PieceReader::read_run(std::int64_t frame, std::int64_t until) {
  Impl& m = *impl_;
  std::unique_ptr<Run> run(new Run());
  Run::Impl& r = *run->impl_;
  if (const int opened = r.decoding.open(*m.in.format->streams[m.index]); opened < 0) return library_failure(opened);
  watch(r.decoding, *m.in.format, m.in.fd);
  if (const int sought = seek_stream(*m.in.format, m.index, m.decoding, frame); sought < 0) return library_failure(sought);
  for (;;) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return library_failure(AVERROR(ENOMEM));
    auto read = read_stream_packet(*m.in.format, m.index, *packet);
    if (!read) return library_failure(read.error());
    if (!*read) {
      r.to_end = true;
      break;
    }
    const std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    r.packets.push_back(std::move(packet));
    if (const auto at = m.decoding.frames(stamp); at && *at >= until) break;
  }
  return run;
}

}  // namespace sync_core::decode::detail
