#include "app/audio_output.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include <RtAudio.h>

#if defined(__linux__)
#include <alsa/asoundlib.h>
#endif

namespace vandrelume::audio {

namespace {

// RtAudio's error callback carries no user data, so errors are routed by thread: the
// audio thread of a stream marks itself at every data callback, and a call on the
// user-interface thread (opening, starting) marks itself for the length of the call.
struct StreamContext {
  DataFn data;
  ErrorFn error;
  SampleFormat format = SampleFormat::F32;
  unsigned channels = 1;
  std::atomic<bool> failed{false};
};

thread_local StreamContext* t_stream = nullptr;

constexpr unsigned kBufferFrames = 512;
thread_local std::string* t_call_error = nullptr;

void on_error(RtAudioError::Type /*type*/, const std::string& text) {
  if (t_stream) {
    t_stream->failed.store(true);
    if (t_stream->error) t_stream->error(text);
  } else if (t_call_error && t_call_error->empty()) {
    *t_call_error = text;
  }
  // Reports that belong to no call and no stream (device probing) are dropped.
}

class CallScope {
 public:
  explicit CallScope(std::string& sink) : previous_(std::exchange(t_call_error, &sink)) {}
  ~CallScope() { t_call_error = previous_; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::string* previous_;
};

Buffer buffer_of(void* data, std::size_t samples, SampleFormat format) {
  switch (format) {
    case SampleFormat::I32: return std::span(static_cast<std::int32_t*>(data), samples);
    case SampleFormat::I16: return std::span(static_cast<std::int16_t*>(data), samples);
    case SampleFormat::U16: return std::span(static_cast<std::uint16_t*>(data), samples);
    case SampleFormat::F32: break;
  }
  return std::span(static_cast<float*>(data), samples);
}

int on_data(void* output, void* /*input*/, unsigned frames, double /*time*/, RtAudioStreamStatus /*status*/,
            void* user) {
  auto* ctx = static_cast<StreamContext*>(user);
  t_stream = ctx;
  const Buffer buffer = buffer_of(output, static_cast<std::size_t>(frames) * ctx->channels, ctx->format);
  if (ctx->failed.load()) {
    std::visit([](auto span) { std::ranges::fill(span, 0); }, buffer);
    // Abort: a stream that reported an error is replaced at the next play.
    return 2;
  }
  ctx->data(buffer);
  return 0;
}

int on_probe_data(void* output, void*, unsigned frames, double, RtAudioStreamStatus, void* user) {
  const auto channels = *static_cast<unsigned*>(user);
  std::ranges::fill(std::span(static_cast<float*>(output), static_cast<std::size_t>(frames) * channels), 0.0f);
  return 0;
}

RtAudioFormat rt_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I32: return RTAUDIO_SINT32;
    case SampleFormat::I16: return RTAUDIO_SINT16;
    case SampleFormat::F32:
    case SampleFormat::U16: break;
  }
  return RTAUDIO_FLOAT32;
}

std::vector<RtAudio::Api> preferred_apis() {
#if defined(__APPLE__)
  const std::vector<RtAudio::Api> order{RtAudio::MACOSX_CORE};
#else
  const std::vector<RtAudio::Api> order{RtAudio::LINUX_PULSE, RtAudio::LINUX_ALSA};
#endif
  std::vector<RtAudio::Api> compiled;
  RtAudio::getCompiledApi(compiled);
  std::vector<RtAudio::Api> out;
  for (auto api : order) {
    if (std::ranges::find(compiled, api) != compiled.end()) out.push_back(api);
  }
  return out;
}

#if defined(__linux__)
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
#endif

std::unique_ptr<RtAudio> make_rtaudio(RtAudio::Api api, std::string& error) {
#if defined(__linux__)
  // alsa-lib prints its own complaints (no card, no "default" control) to standard
  // error; RtAudio reports what matters through its own errors.
  if (api == RtAudio::LINUX_ALSA) snd_lib_error_set_handler(&quiet_alsa);
#endif
  try {
    auto rt = std::make_unique<RtAudio>(api);
    rt->showWarnings(false);
    return rt;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return nullptr;
}

// Opens and closes a silent stream: RtAudio's PulseAudio layer lists its one device
// whether or not a server runs, so only a connection tells.
bool answers(RtAudio& rt, unsigned device) {
  std::string error;
  CallScope scope(error);
  unsigned channels = 2;
  RtAudio::StreamParameters params;
  params.deviceId = device;
  params.nChannels = channels;
  unsigned frames = 256;
  try {
    rt.openStream(&params, nullptr, RTAUDIO_FLOAT32, 48000, &frames, &on_probe_data, &channels, nullptr, &on_error);
    const bool open = rt.isStreamOpen();
    if (open) rt.closeStream();
    return open && error.empty();
  } catch (const std::exception&) {
    return false;
  }
}

std::string format_name(RtAudioFormat formats) {
  // RtAudio has no text of its own for formats; these are its constants' names.
  if (formats & RTAUDIO_FLOAT64) return "RTAUDIO_FLOAT64";
  if (formats & RTAUDIO_SINT24) return "RTAUDIO_SINT24";
  if (formats & RTAUDIO_SINT8) return "RTAUDIO_SINT8";
  return "none";
}

class RtStream final : public Stream {
 public:
  RtStream(std::unique_ptr<RtAudio> rt, std::unique_ptr<StreamContext> ctx)
      : ctx_(std::move(ctx)), rt_(std::move(rt)) {}

  ~RtStream() override {
    std::string ignored;
    CallScope scope(ignored);
    try {
      if (rt_->isStreamRunning()) rt_->abortStream();
      if (rt_->isStreamOpen()) rt_->closeStream();
    } catch (const std::exception&) {
      // Closing a stream whose server is gone may fail; nothing is left to do.
    }
    // The library's audio thread has ended with the stream; only then may the context go.
    rt_.reset();
  }

  std::expected<void, std::string> start() override {
    std::string error;
    CallScope scope(error);
    try {
      rt_->startStream();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    if (!error.empty()) return std::unexpected(error);
    if (!rt_->isStreamRunning()) return std::unexpected(std::string("the stream did not start"));
    return {};
  }

 private:
  std::unique_ptr<StreamContext> ctx_;
  std::unique_ptr<RtAudio> rt_;
};

class RtHost final : public Host {
 public:
  std::optional<Device> default_output_device() override {
    for (const auto api : preferred_apis()) {
      std::string error;
      auto rt = make_rtaudio(api, error);
      if (!rt) continue;
      try {
        if (rt->getDeviceCount() == 0) continue;
        const unsigned id = rt->getDefaultOutputDevice();
        if (api == RtAudio::LINUX_PULSE && !answers(*rt, id)) continue;
        const auto info = rt->getDeviceInfo(id);
        if (!info.probed || info.outputChannels == 0) continue;
        api_ = api;
        return Device{info.name, id};
      } catch (const std::exception&) {
        continue;
      }
    }
    return std::nullopt;
  }

  std::expected<OutputConfig, std::string> default_output_config(const Device& device) override {
    if (api_ == RtAudio::UNSPECIFIED) return std::unexpected(std::string("no audio system answered"));
    std::string error;
    auto rt = make_rtaudio(api_, error);
    if (!rt) return std::unexpected(error);
    RtAudio::DeviceInfo info;
    try {
      CallScope scope(error);
      info = rt->getDeviceInfo(device.id);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    if (!info.probed) return std::unexpected(error.empty() ? "the device could not be probed" : error);
    OutputConfig config;
    // The preview is mono; two channels is what every output device takes.
    config.channels = static_cast<std::uint16_t>(std::min(info.outputChannels, 2u));
    config.sample_rate = info.preferredSampleRate;
    if (config.sample_rate == 0 || (!info.sampleRates.empty() && std::ranges::find(info.sampleRates, config.sample_rate) == info.sampleRates.end())) {
      config.sample_rate = 0;
      for (const unsigned r : {48000u, 44100u}) {
        if (std::ranges::find(info.sampleRates, r) != info.sampleRates.end()) {
          config.sample_rate = r;
          break;
        }
      }
      if (config.sample_rate == 0 && !info.sampleRates.empty()) config.sample_rate = std::ranges::max(info.sampleRates);
    }
    if (info.nativeFormats & RTAUDIO_FLOAT32) {
      config.format = SampleFormat::F32;
      config.format_name = "RTAUDIO_FLOAT32";
    } else if (info.nativeFormats & RTAUDIO_SINT32) {
      config.format = SampleFormat::I32;
      config.format_name = "RTAUDIO_SINT32";
    } else if (info.nativeFormats & RTAUDIO_SINT16) {
      config.format = SampleFormat::I16;
      config.format_name = "RTAUDIO_SINT16";
    } else {
      config.format_name = format_name(info.nativeFormats);
    }
    return config;
  }

  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const Device& device,
                                                                          const OutputConfig& config,
                                                                          SampleFormat format, DataFn data,
                                                                          ErrorFn error_fn) override {
    if (format == SampleFormat::U16) return std::unexpected(std::string("16-bit unsigned samples are not supported"));
    if (api_ == RtAudio::UNSPECIFIED) return std::unexpected(std::string("no audio system answered"));
    std::string error;
    auto rt = make_rtaudio(api_, error);
    if (!rt) return std::unexpected(error);
    auto ctx = std::make_unique<StreamContext>();
    ctx->data = std::move(data);
    ctx->error = std::move(error_fn);
    ctx->format = format;
    ctx->channels = std::max<unsigned>(config.channels, 1);
    RtAudio::StreamParameters params;
    params.deviceId = device.id;
    params.nChannels = ctx->channels;
    RtAudio::StreamOptions options;
    options.streamName = "Vandrelume";
    // RtAudio's PulseAudio layer takes 0 ("the device's default") literally and then
    // fails every write, so ask for the buffer every API accepts: 512 frames, about
    // 11 ms at 48 kHz. The library may pick another size and says so in `frames`.
    unsigned frames = kBufferFrames;
    {
      CallScope scope(error);
      try {
        rt->openStream(&params, nullptr, rt_format(format), config.sample_rate, &frames, &on_data, ctx.get(),
                       &options, &on_error);
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    }
    if (!error.empty()) return std::unexpected(error);
    if (!rt->isStreamOpen()) return std::unexpected(std::string("the stream did not open"));
    return std::make_unique<RtStream>(std::move(rt), std::move(ctx));
  }

 private:
  RtAudio::Api api_ = RtAudio::UNSPECIFIED;
};

}  // namespace

std::unique_ptr<Host> rtaudio_host() { return std::make_unique<RtHost>(); }

}  // namespace vandrelume::audio
