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
  const auto fail = [&](int code) { return std::unexpected(Error::decode(fmt::format("{}: {}", shown, av_text(code)))); };

  // Every failure the engine cares about comes back as a value; the library's own
  // console chatter (about timestamps, estimated durations) would only clutter stderr.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  in.file = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.file.get() < 0) return std::unexpected(Error::io(std::error_code(errno, std::system_category())));
  in.fd = in.file.get();

  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) return fail(AVERROR(ENOMEM));
  in.io.reset(avio_alloc_context(buffer, kIoBuffer, 0, &in.fd, read_packet, nullptr, seek));
  if (!in.io) {
    av_free(buffer);
    return fail(AVERROR(ENOMEM));
  }
  if (::fstat(in.fd, &in.st) == 0 && !S_ISREG(in.st.st_mode)) in.io->seekable = 0;

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return fail(AVERROR(ENOMEM));
  raw->pb = in.io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuse_nested_open;
  // The name is only a probing hint: with our own I/O context no protocol is opened by
  // it. Only the extension is passed, so nothing else in the path can steer the probe.
  const std::string extension = path.extension().string();
  const std::string hint = base::is_valid_utf8(extension) ? "input" + extension : std::string("input");
  // On failure the library frees the context itself.
  if (const int r = avformat_open_input(&raw, hint.c_str(), nullptr, nullptr); r < 0) return fail(r);
  in.format.reset(raw);
  // Fills in parameters that some containers (raw AAC, MPEG-TS) state only in the
  // stream itself; a failure here still leaves the streams it found usable.
  (void)avformat_find_stream_info(in.format.get(), nullptr);

  return {};
}

// The length the container states for the stream, in seconds; 0 when it states none.
double stated_length(const AVFormatContext& format, int index) {
  const AVStream& stream = *format.streams[index];
  if (stream.duration != AV_NOPTS_VALUE && stream.time_base.den > 0) {
    return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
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
// Matroska and WebM, Ogg, AVI, MXF and WAVE count time from the container's zero. An
// MPEG transport or program stream's clock starts anywhere: its zero is the first
// picture, or the first sound when there is none. Raw streams (MP3, ADTS, FLAC, ...)
// state no timeline: the library counts their time from the first encoded sample,
// priming included, so their first sample kept is their start, as before.
struct Timeline {
  bool stated = false;            // the container places the stream on its timeline
  double zero = 0.0;              // seconds on the container's clock
  double time_base = 0.0;         // seconds per unit of the stream's timestamps
  std::optional<double> length;   // the file's stated length in seconds
};

bool named(const AVInputFormat& format, std::initializer_list<std::string_view> names) {
  const std::string_view name = format.name ? format.name : "";
  return std::find(names.begin(), names.end(), name) != names.end();
}

double seconds_at(const AVStream& stream, std::int64_t t) {
  return static_cast<double>(t) * av_q2d(stream.time_base);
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
  if (named(*format.iformat, {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "ogg", "avi", "mxf", "wav"})) {
    t.stated = true;
    return t;
  }
  if (!named(*format.iformat, {"mpegts", "mpegtsraw", "mpeg"})) return t;
  for (unsigned s = 0; s < format.nb_streams; ++s) {
    const AVStream& picture = *format.streams[s];
    const bool moving = picture.codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                        (picture.disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
    if (!moving || picture.start_time == AV_NOPTS_VALUE || picture.time_base.den <= 0) continue;
    t.stated = true;
    t.zero = seconds_at(picture, picture.start_time);
    return t;
  }
  if (sound.start_time != AV_NOPTS_VALUE) {
    t.stated = true;
    t.zero = seconds_at(sound, sound.start_time);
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

// The first decoded frame's start on the file's timeline; 0 where the file states
// none.
TimelineStart frame_start(const Timeline& timeline, const FirstFrame& first, const AVFrame& frame,
                          const struct stat& st) {
  TimelineStart start{.seconds = 0.0, .stated_seconds = timeline.length,
                      .file_bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0};
  const std::int64_t pts = frame.pts != AV_NOPTS_VALUE ? frame.pts : frame.best_effort_timestamp;
  if (timeline.stated && first.timed() && pts != AV_NOPTS_VALUE) {
    start.seconds = static_cast<double>(pts) * timeline.time_base - timeline.zero;
  }
  return start;
}

}  // namespace

std::expected<Decoded, Error> decode_library(const std::filesystem::path& path, const CancelFlag& cancel) {
  bool refused = false;
  return decode_library(path, cancel, refused);
}

std::expected<Decoded, Error> decode_library(const std::filesystem::path& path, const CancelFlag& cancel,
                                             bool& refused, Listener* listener) {
  const std::string shown = base::path_text(path);
  const auto fail = [&](int code) { return std::unexpected(Error::decode(fmt::format("{}: {}", shown, av_text(code)))); };
  const auto fail_text = [&](const char* why) { return std::unexpected(Error::decode(fmt::format("{}: {}", shown, why))); };

  Input in;
  if (auto opened = open_input(path, in); !opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<AVFormatContext, FormatFree>& format = in.format;
  const struct stat& st = in.st;

  const int index = default_audio_stream(*format);
  if (index < 0) return fail_text("no audio track");
  read_only(*format, index);
  const AVCodecParameters* params = format->streams[index]->codecpar;
  if (params->codec_type != AVMEDIA_TYPE_AUDIO) return fail_text("no audio parameters");
  if (params->sample_rate <= 0) return fail_text("unknown sample rate");
  if (!plausible_rate(static_cast<std::uint64_t>(params->sample_rate))) {
    refused = true;
    return std::unexpected(rate_refused(path, static_cast<std::uint64_t>(params->sample_rate)));
  }

  auto opened_decoder = open_decoder(*format->streams[index]);
  if (!opened_decoder) return fail(opened_decoder.error());
  std::unique_ptr<AVCodecContext, CodecFree>& decoder = *opened_decoder;
  const Timeline timeline = timeline_of(*format, index);
  FirstFrame first(*decoder);
  bool placed = false;
  bool damaged = false;  // the packet in hand gave a damaged-data error

  Sink sink(static_cast<std::uint32_t>(params->sample_rate), cancel, listener);
  sink.reserve(stated_length(*format, index), S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0);
  std::vector<float> floats;
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return fail(AVERROR(ENOMEM));

  // Takes every frame the decoder has ready; false with `error` set on a failure.
  std::optional<std::expected<Decoded, Error>> error;
  const auto drain = [&]() {
    for (;;) {
      const int r = avcodec_receive_frame(decoder.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r == AVERROR_INVALIDDATA) {
        damaged = true;
        continue;
      }
      if (r < 0) {
        error = fail(r);
        return false;
      }
      if (!placed) {
        placed = true;
        const auto rate = static_cast<std::uint32_t>(params->sample_rate);
        const auto start = start_frames(path, frame_start(timeline, first, *frame, st), rate);
        if (!start) {
          refused = true;
          error = std::unexpected(start.error());
          return false;
        }
        if (auto started = sink.start_at(*start); !started) {
          error = std::unexpected(started.error());
          return false;
        }
      }
      const int reported = frame->ch_layout.nb_channels;
      const std::size_t channels = reported > 0 ? static_cast<std::size_t>(reported) : 1;
      to_interleaved(*frame, channels, floats);
      av_frame_unref(frame.get());
      if (auto pushed = sink.push(floats, channels); !pushed) {
        error = std::unexpected(pushed.error());
        return false;
      }
    }
  };

  for (;;) {
    const int r = av_read_frame(format.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      // A truncated file ends its stream; a failing read is the library's error.
      if (avio_feof(format->pb) && format->pb->error >= 0) break;
      return fail(r);
    }
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    if (!placed) first.sending(*packet);
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR_INVALIDDATA) return fail(sent);
    damaged = sent < 0;
    if (!drain()) return std::move(*error);
    if (!placed) first.gave_nothing(damaged);
  }
  // Decoders may hold back the last frames until told that no packet follows.
  if (avcodec_send_packet(decoder.get(), nullptr) >= 0 && !drain()) return std::move(*error);
  return std::move(sink).finish();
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
  auto decoder = open_decoder(*in.format->streams[index]);
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!decoder || !packet || !frame) return std::nullopt;
  const Timeline timeline = timeline_of(*in.format, index);
  FirstFrame first(**decoder);
  // A stream whose first packets do not decode says nothing more within a few seconds.
  for (int packets = 0; packets < 1000; ++packets) {
    if (av_read_frame(in.format.get(), packet.get()) < 0) return std::nullopt;
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    first.sending(*packet);
    const int sent = avcodec_send_packet(decoder->get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR_INVALIDDATA) return std::nullopt;
    bool damaged = sent < 0;
    for (;;) {
      const int r = avcodec_receive_frame(decoder->get(), frame.get());
      if (r == AVERROR_INVALIDDATA) {
        damaged = true;
        continue;
      }
      if (r < 0) break;
      return frame_start(timeline, first, *frame, in.st);
    }
    first.gave_nothing(damaged);
  }
  return std::nullopt;
}

std::optional<double> library_stated_seconds(const std::filesystem::path& path) {
  Input in;
  if (!open_input(path, in)) return std::nullopt;
  const int index = default_audio_stream(*in.format);
  if (index < 0) return std::nullopt;
  const double seconds = stated_length(*in.format, index);
  if (!(seconds > 0.0)) return std::nullopt;
  // A sound that starts late is preceded by as much silence, held like the sound; a
  // start the decoder would refuse adds nothing.
  const Timeline timeline = timeline_of(*in.format, index);
  const AVStream& sound = *in.format->streams[index];
  if (timeline.stated && sound.start_time != AV_NOPTS_VALUE) {
    const double lead = seconds_at(sound, sound.start_time) - timeline.zero;
    if (lead > 0.0 && (!timeline.length || lead <= *timeline.length)) return seconds + lead;
  }
  return seconds;
}

namespace {

// Codecs whose frames after a seek come out as in one pass: each frame of PCM, FLAC and
// ALAC decodes on its own.
bool pcm_codec(AVCodecID id) { return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT; }

bool lossless_codec(AVCodecID id) { return pcm_codec(id) || id == AV_CODEC_ID_FLAC || id == AV_CODEC_ID_ALAC; }

// Lossy codecs whose decoder settles within a few frames of a seek: what a frame gives
// depends on the frames just before it only.
bool settling_codec(AVCodecID id) { return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP3; }

bool quicktime(const AVFormatContext& format) {
  return format.iformat && std::strstr(format.iformat->name, "mov") != nullptr;
}

std::unexpected<Error> library_failure(int code) { return std::unexpected(Error::decode(av_text(code))); }

// A stream's decoder with its frame, timing what it decodes in input frames from the
// stream's time zero.
struct Decoding {
  std::unique_ptr<AVCodecContext, CodecFree> decoder;
  std::unique_ptr<AVFrame, FrameFree> frame;
  AVRational time_base{0, 1};
  std::uint32_t rate = 0;
  bool flushed = false;  // the decoder was told that no packet follows

  // A new decoder (the same as the one pass's, so that frames are timed as its are);
  // a library error code on failure.
  int open(const AVStream& stream) {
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
  // Tells the decoder that no packet follows; false once it has been told.
  bool end() {
    if (flushed) return false;
    flushed = true;
    return avcodec_send_packet(decoder.get(), nullptr) >= 0;
  }
};

// The decoder's next frame into `out`. `feed` sends the decoder its next packet (or
// tells it that none follows) and says false once it has nothing more to send.
template <class Feed>
std::expected<bool, Error> next_frame(Decoding& d, PieceReader::Frame& out, Feed&& feed) {
  for (;;) {
    const int r = avcodec_receive_frame(d.decoder.get(), d.frame.get());
    if (r == 0) {
      const AVFrame& frame = *d.frame;
      const int reported = frame.ch_layout.nb_channels;
      out.channels = reported > 0 ? static_cast<std::size_t>(reported) : 1;
      std::int64_t pts = frame.pts;
      if (pts == AV_NOPTS_VALUE) pts = frame.best_effort_timestamp;
      out.at.reset();
      if (pts != AV_NOPTS_VALUE) out.at = d.frames(pts);
      to_interleaved(frame, out.channels, out.interleaved);
      av_frame_unref(d.frame.get());
      return true;
    }
    if (r == AVERROR_EOF) return false;
    if (r == AVERROR_INVALIDDATA) continue;
    if (r != AVERROR(EAGAIN)) return library_failure(r);
    const std::expected<bool, Error> fed = feed();
    if (!fed || !*fed) return fed;
  }
}

// Goes to a point at or before input frame `frame` of the stream; a library error code
// on failure.
int seek_stream(AVFormatContext& format, int index, const Decoding& d, std::int64_t frame) {
  const std::int64_t ts = av_rescale_q(std::max<std::int64_t>(frame, 0), AVRational{1, static_cast<int>(d.rate)}, d.time_base);
  return avformat_seek_file(&format, index, std::numeric_limits<std::int64_t>::min(), ts, ts, 0);
}

// Sends one packet; a packet the decoder finds invalid is dropped, as in route 2.
std::expected<bool, Error> send(AVCodecContext& decoder, AVPacket* packet) {
  const int sent = avcodec_send_packet(&decoder, packet);
  if (sent < 0 && sent != AVERROR_INVALIDDATA) return library_failure(sent);
  return true;
}

// Reads the stream's next packet into `packet`; false at the end of the stream or of a
// truncated file, as in route 2.
std::expected<bool, Error> read_stream_packet(AVFormatContext& format, int index, AVPacket& packet) {
  for (;;) {
    const int read = av_read_frame(&format, &packet);
    if (read < 0) {
      if (read != AVERROR_EOF && !(avio_feof(format.pb) && format.pb->error >= 0)) return library_failure(read);
      return false;
    }
    if (packet.stream_index == index) return true;
    av_packet_unref(&packet);
  }
}

}  // namespace

namespace {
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
  const auto fail = [&](int code) { return std::unexpected(Error::decode(fmt::format("{}: {}", shown, av_text(code)))); };
  const auto fail_text = [&](const char* why) { return std::unexpected(Error::decode(fmt::format("{}: {}", shown, why))); };

  std::unique_ptr<PieceReader> reader(new PieceReader());
  Impl& m = *reader->impl_;
  if (auto opened = open_input(path, m.in); !opened) return std::unexpected(std::move(opened.error()));
  AVFormatContext& format = *m.in.format;
  if (const unsigned budget = g_index_bytes.load(); budget > 0) format.max_index_size = budget;
  m.index = default_audio_stream(format);
  if (m.index < 0) return fail_text("no audio track");
  read_only(format, m.index);
  const AVStream& stream = *format.streams[m.index];
  const AVCodecParameters* params = stream.codecpar;
  if (params->codec_type != AVMEDIA_TYPE_AUDIO || params->sample_rate <= 0 ||
      !plausible_rate(static_cast<std::uint64_t>(params->sample_rate))) {
    return fail_text("no usable audio parameters");
  }
  m.decoding.time_base = stream.time_base;
  m.decoding.rate = static_cast<std::uint32_t>(params->sample_rate);
  if (const int r = m.decoding.open(stream); r < 0) return fail(r);
  m.packet.reset(av_packet_alloc());
  if (!m.packet) return fail(AVERROR(ENOMEM));

  Facts& f = reader->facts_;
  f.sample_rate = static_cast<std::uint32_t>(params->sample_rate);
  f.stated_seconds = stated_length(format, m.index);
  const bool regular = S_ISREG(m.in.st.st_mode);
  f.file_bytes = regular ? static_cast<std::uint64_t>(m.in.st.st_size) : 0;
  f.lossless = lossless_codec(params->codec_id);
  f.indexed = quicktime(format);
  f.stamped = !(format.iformat && (std::strcmp(format.iformat->name, "mp3") == 0 ||
                                   std::strcmp(format.iformat->name, "aac") == 0));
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
  if (facts_.seek_varies) {
    m.pass_before = av_rescale_q(std::max<std::int64_t>(frame, 0), AVRational{1, static_cast<int>(m.decoding.rate)},
                                 m.decoding.time_base);
  }
  // A decoder that only forgets its buffers keeps state that runs on from its earlier
  // frames (the generator of a lossy codec's noise bands): a new one makes what follows
  // the seek the same whichever piece the reader decoded before.
  return m.decoding.open(*m.in.format->streams[m.index]) >= 0;
}

std::expected<bool, Error> PieceReader::next(Frame& out) {
  Impl& m = *impl_;
  Decoding& d = m.decoding;
  return next_frame(d, out, [&]() -> std::expected<bool, Error> {
    if (d.flushed) return false;
    auto read = read_stream_packet(*m.in.format, m.index, *m.packet);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return d.end();
    const AVPacket& p = *m.packet;
    if (p.pts != AV_NOPTS_VALUE && p.duration > 0 && p.pts + p.duration <= m.pass_before) {
      av_packet_unref(m.packet.get());
      return true;
    }
    auto sent = send(*d.decoder, m.packet.get());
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

std::expected<bool, Error> PieceReader::Run::next(Frame& out) {
  Impl& m = *impl_;
  Decoding& d = m.decoding;
  return next_frame(d, out, [&]() -> std::expected<bool, Error> {
    if (m.sent < m.packets.size()) {
      // Each packet's data goes as soon as the decoder has taken it.
      std::unique_ptr<AVPacket, PacketFree> packet = std::move(m.packets[m.sent++]);
      return send(*d.decoder, packet.get());
    }
    return m.to_end && d.end();
  });
}

std::expected<std::unique_ptr<PieceReader::Run>, Error> PieceReader::read_run(std::int64_t frame, std::int64_t until) {
  Impl& m = *impl_;
  std::unique_ptr<Run> run(new Run());
  Run::Impl& r = *run->impl_;
  r.decoding.time_base = m.decoding.time_base;
  r.decoding.rate = m.decoding.rate;
  if (const int opened = r.decoding.open(*m.in.format->streams[m.index]); opened < 0) return library_failure(opened);
  if (const int sought = seek_stream(*m.in.format, m.index, m.decoding, frame); sought < 0) return library_failure(sought);
  for (;;) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet) return library_failure(AVERROR(ENOMEM));
    auto read = read_stream_packet(*m.in.format, m.index, *packet);
    if (!read) return std::unexpected(std::move(read.error()));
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
