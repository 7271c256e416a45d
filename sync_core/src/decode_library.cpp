// Route 2: FFmpeg's libavformat and libavcodec, reading the file only through our own
// I/O callbacks so that neither the file's name nor its contents can make the library
// open anything else (a protocol, a URL, a second file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file.hpp"
#include "base/text.hpp"
#include "decode_internal.hpp"
#include "sink.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace sync_core::decode::detail {

namespace {

constexpr int kIoBuffer = 65'536;

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return fmt::format("error {}", code);
  return text;
}

// A library failure as the library states it, after the file's name where the route
// names it.
std::unexpected<Error> library_failure(int code) { return std::unexpected(Error::decode(av_text(code))); }
std::unexpected<Error> named_failure(const std::string& shown, std::string_view why) {
  return std::unexpected(Error::decode(fmt::format("{}: {}", shown, why)));
}
std::unexpected<Error> named_failure(const std::string& shown, int code) { return named_failure(shown, av_text(code)); }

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
std::expected<void, Error> open_input(const std::filesystem::path& path, Input& in) {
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
  if (const int r = avformat_open_input(&raw, hint.c_str(), nullptr, nullptr); r < 0) return named_failure(shown, r);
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
  if (named(*format.iformat, {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "mxf", "wav"})) {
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
TimelineStart timeline_start(const Timeline& timeline, double seconds, const struct stat& st) {
  TimelineStart start{.seconds = seconds, .stated_seconds = timeline.length,
                      .file_bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0,
                      .sound_seconds = timeline.sound};
  // Without a length of its own, the sound is what the file's length leaves after it.
  if (!start.sound_seconds && timeline.length) start.sound_seconds = std::max(0.0, *timeline.length - seconds);
  return start;
}

// The first decoded frame's start on the file's timeline; 0 where the file states
// none.
TimelineStart frame_start(const Timeline& timeline, const FirstFrame& first, const AVFrame& frame,
                          const struct stat& st) {
  const std::int64_t pts = frame_stamp(frame);
  const bool timed = timeline.stated && first.timed() && pts != AV_NOPTS_VALUE;
  return timeline_start(timeline, timed ? timeline_seconds(timeline, pts) : 0.0, st);
}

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
  std::uint64_t damage = 0;  // packets and frames that did not decode, so far

  // A new decoder for `stream` (the same for every reader of a file, so that frames
  // are timed alike); a library error code on failure.
  int open(const AVStream& stream) {
    time_base = stream.time_base;
    rate = stream.codecpar->sample_rate > 0 ? static_cast<std::uint32_t>(stream.codecpar->sample_rate) : 1;
    auto opened = open_decoder(stream);
    if (!opened) return opened.error();
    decoder = std::move(*opened);
    flushed = false;
    if (!frame) frame.reset(av_frame_alloc());
    return frame ? 0 : AVERROR(ENOMEM);
  }
  [[nodiscard]] std::int64_t frames(std::int64_t ts) const {
    return av_rescale_q(ts, time_base, AVRational{1, static_cast<int>(rate)});
  }
  // The stream's timestamp of input frame `at` (0 for one before the start).
  [[nodiscard]] std::int64_t stamp(std::int64_t at) const {
    return av_rescale_q(std::max<std::int64_t>(at, 0), AVRational{1, static_cast<int>(rate)}, time_base);
  }
  // Tells the decoder that no packet follows; false once it has been told.
  bool end() {
    if (flushed) return false;
    flushed = true;
    return avcodec_send_packet(decoder.get(), nullptr) >= 0;
  }
};

// Sends one packet; a packet the decoder finds damaged is passed over. A library error
// code on any other failure.
std::expected<bool, int> send(Decoding& d, AVPacket* packet) {
  const int sent = avcodec_send_packet(d.decoder.get(), packet);
  if (sent < 0 && sent != AVERROR_INVALIDDATA) return std::unexpected(sent);
  d.sent_any = true;
  d.damaged = sent < 0;
  if (d.damaged) ++d.damage;
  d.gave_frame = false;
  return true;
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
      return true;
    }
    if (r == AVERROR_EOF) return false;
    if (r == AVERROR_INVALIDDATA) {
      d.damaged = true;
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

// The time scale of a QuickTime or MP4 track's media header, as the library keeps it
// (one for a stated 0); absent for other containers.
std::optional<std::uint64_t> stated_time_scale(const AVFormatContext& format, const AVStream& stream) {
  if (!quicktime(format)) return std::nullopt;
  if (stream.time_base.num != 1 || stream.time_base.den <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(stream.time_base.den);
}

// Whether the container stamps every packet with its time, rather than the library
// estimating it from the stream (a bare MP3 or AAC stream).
bool timed_packets(const AVFormatContext& format) {
  return !(format.iformat && (std::strcmp(format.iformat->name, "mp3") == 0 ||
                              std::strcmp(format.iformat->name, "aac") == 0));
}

// The input frames lost between the frame due at `due` and the one stamped `at`, after
// a stretch that did not decode; `placed` input frames are on the output so far. Stamps
// a frame or so apart are the codec's rounding; a jump that would carry the output past
// the file's stated length, or beyond a day, is a broken stamp, not lost sound.
std::uint64_t lost_frames(std::int64_t due, std::int64_t at, std::int64_t placed, std::uint32_t rate,
                          const Timeline& timeline) {
  if (at <= due) return 0;
  const auto gap = static_cast<std::uint64_t>(at) - static_cast<std::uint64_t>(due);
  if (gap <= rate / 1000) return 0;
  const double end = (static_cast<double>(std::max<std::int64_t>(placed, 0)) + static_cast<double>(gap)) / rate;
  if (end > kMostSeconds || (timeline.length && end > *timeline.length)) return 0;
  return gap;
}

}  // namespace

std::expected<Decoded, Error> decode_library(const std::filesystem::path& path, const CancelFlag& cancel) {
  bool refused = false;
  return decode_library(path, cancel, refused);
}

std::expected<Decoded, Error> decode_library(const std::filesystem::path& path, const CancelFlag& cancel,
                                             bool& refused, Listener* listener) {
  const std::string shown = base::path_text(path);

  Input in;
  if (auto opened = open_input(path, in); !opened) return std::unexpected(std::move(opened.error()));
  AVFormatContext& format = *in.format;
  const struct stat& st = in.st;

  const int index = default_audio_stream(format);
  if (index < 0) return named_failure(shown, "no audio track");
  read_only(format, index);
  const AVStream& stream = *format.streams[index];
  const AVCodecParameters* params = stream.codecpar;
  if (params->codec_type != AVMEDIA_TYPE_AUDIO) return named_failure(shown, "no audio parameters");
  if (params->sample_rate <= 0) return named_failure(shown, "unknown sample rate");
  if (!plausible_rate(static_cast<std::uint64_t>(params->sample_rate))) {
    refused = true;
    return std::unexpected(rate_refused(path, static_cast<std::uint64_t>(params->sample_rate)));
  }
  const auto rate = static_cast<std::uint32_t>(params->sample_rate);
  if (const auto scale = stated_time_scale(format, stream); scale && !plausible_time_scale(*scale)) {
    refused = true;
    return std::unexpected(time_scale_refused(path, rate));
  }

  Decoding d;
  if (const int r = d.open(stream); r < 0) return named_failure(shown, r);
  const Timeline timeline = timeline_of(format, index);
  FirstFrame first(*d.decoder);
  bool placed = false;

  Sink sink(rate, cancel, listener);
  sink.reserve(stated_length(format, index), S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0);
  std::vector<float> floats;
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  if (!packet) return named_failure(shown, AVERROR(ENOMEM));
  const auto feed = [&]() -> std::expected<bool, int> {
    if (!placed && d.sent_any && !d.gave_frame) first.gave_nothing(d.damaged);
    if (d.flushed) return false;
    auto read = read_stream_packet(format, index, *packet);
    if (!read) return read;
    // Decoders may hold back the last frames until told that no packet follows.
    if (!*read) return d.end();
    if (!placed) first.sending(*packet);
    auto sent = send(d, packet.get());
    av_packet_unref(packet.get());
    return sent;
  };
  // Where the container stamps its packets, a stretch that did not decode is silence
  // of its length: the frames after it stay where their stamps put them.
  //
  //   stamps   |== frame ==|xx damaged xx|== frame ==|
  //   output   |== frame ==|...silence...|== frame ==|
  const bool stamped = timed_packets(format);
  std::optional<std::int64_t> due;  // input frame where the next frame should begin
  std::uint64_t damage_seen = 0;    // d.damage at the last stamped frame
  std::int64_t placed_frames = 0;   // input frames on the output's timeline so far
  std::vector<Damaged> damaged;
  for (;;) {
    const auto got = next_frame(d, feed);
    if (!got) return named_failure(shown, got.error());
    if (!*got) break;
    AVFrame& frame = *d.frame;
    if (!placed) {
      placed = true;
      const auto start = start_frames(path, frame_start(timeline, first, frame, st), rate);
      if (!start) {
        refused = true;
        return std::unexpected(start.error());
      }
      if (auto started = sink.start_at(*start); !started) return std::unexpected(started.error());
      placed_frames = *start;
    }
    const std::int64_t pts = frame_stamp(frame);
    const std::optional<std::int64_t> at = pts != AV_NOPTS_VALUE ? std::optional(d.frames(pts)) : std::nullopt;
    if (stamped && at && due && d.damage != damage_seen) {
      const std::uint64_t gap = lost_frames(*due, *at, placed_frames, rate, timeline);
      if (gap > 0) {
        if (auto filled = sink.silence(gap); !filled) return std::unexpected(filled.error());
        damaged.push_back({.at = static_cast<double>(std::max<std::int64_t>(placed_frames, 0)) / rate,
                           .seconds = static_cast<double>(gap) / rate});
        placed_frames += static_cast<std::int64_t>(gap);
      }
    }
    if (at) damage_seen = d.damage;
    const std::size_t channels = frame_channels(frame);
    const auto count = static_cast<std::int64_t>(frame.nb_samples);
    if (at) {
      due = *at + count;
    } else if (due) {
      *due += count;
    }
    placed_frames += count;
    to_interleaved(frame, channels, floats);
    av_frame_unref(&frame);
    if (auto pushed = sink.push(floats, channels); !pushed) return std::unexpected(pushed.error());
  }
  Decoded out = std::move(sink).finish();
  out.damaged = std::move(damaged);
  return out;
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
  return frame_start(timeline, first, *d.frame, in.st);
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
  out.after_damage = d.damage != damage;
  if (!got) return library_failure(got.error());
  if (!*got) return false;
  const AVFrame& frame = *d.frame;
  out.channels = frame_channels(frame);
  const std::int64_t pts = frame_stamp(frame);
  out.at.reset();
  if (pts != AV_NOPTS_VALUE) out.at = d.frames(pts);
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
  if (const auto scale = stated_time_scale(format, stream); scale && !plausible_time_scale(*scale)) {
    return std::unexpected(time_scale_refused(path, static_cast<std::uint32_t>(params->sample_rate)));
  }
  if (const int r = m.decoding.open(stream); r < 0) return named_failure(shown, r);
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
    if (p.pts != AV_NOPTS_VALUE && p.duration > 0 && p.pts + p.duration <= m.pass_before) {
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
    if (stamp != AV_NOPTS_VALUE && m.decoding.frames(stamp) >= until) break;
  }
  return run;
}

}  // namespace sync_core::decode::detail
