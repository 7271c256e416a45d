// What the preview player asks of an audio output: the default output device, its
// default configuration, and a started output stream whose data callback fills an
// interleaved buffer in one of four sample types. `rtaudio_host` implements it over
// RtAudio; tests give the player a host of their own.
//
// Every failure is a display text of the library's, without any prefix of ours.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace vandrelume::audio {

enum class SampleFormat : std::uint8_t { F32, I32, I16, U16 };

struct Device {
  std::string name;
  unsigned id = 0;  // the host's own device number
};

struct OutputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  // Absent for a format the player cannot write; `format_name` then names it as the
  // library does.
  std::optional<SampleFormat> format;
  std::string format_name;
};

// One interleaved buffer of frames x channels samples, in the stream's type.
using Buffer = std::variant<std::span<float>, std::span<std::int32_t>, std::span<std::int16_t>,
                            std::span<std::uint16_t>>;

// Called on the audio thread: must not wait, allocate or do input or output.
using DataFn = std::function<void(Buffer)>;
// Called on whatever thread the library reports from, with the library's error text.
using ErrorFn = std::function<void(const std::string&)>;

// A built output stream; it plays once started and stops when destroyed.
class Stream {
 public:
  virtual ~Stream() = default;
  [[nodiscard]] virtual std::expected<void, std::string> start() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  [[nodiscard]] virtual std::optional<Device> default_output_device() = 0;
  [[nodiscard]] virtual std::expected<OutputConfig, std::string> default_output_config(const Device& device) = 0;
  // A stream on `device` with the configuration's channel count and rate, the device's
  // default buffer size and samples of type `format`.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(
      const Device& device, const OutputConfig& config, SampleFormat format, DataFn data, ErrorFn error) = 0;
};

// The system's audio output through RtAudio, with the audio system picked explicitly:
// PulseAudio when a server answers, else ALSA (Core Audio on macOS).
[[nodiscard]] std::unique_ptr<Host> rtaudio_host();

}  // namespace vandrelume::audio
