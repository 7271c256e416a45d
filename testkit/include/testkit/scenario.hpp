// Synthetic multi-device recordings of one event, for accuracy benchmarks and
// end-to-end tests: from a seed it renders one continuous event (music with sharp
// attacks, clicks and speech-like bursts), records it with several simulated devices
// (own start, length, gain, microphone colour, echo, noise floor, sample rate, clock
// drift, container and codec), writes the media files with the `ffmpeg` tool, an
// unsynced OpenTimelineIO project that lists them, and the truth of where each file
// belongs.
//
// Example:
//   auto scenario = testkit::generate(testkit::preset(testkit::Preset::small, 7), dir);
//   // open scenario->project, sync it, compare with scenario->files
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// How the event is recorded.
enum class Shape {
  // Four to six devices in the roles drawn below (ScenarioOptions::devices).
  event,
  // Two or three devices, one file each, every one most of the event long: a FLAC
  // 48 kHz recorder, an AAC camera in MP4 and an MP3 phone.
  few_long,
  // Three or four devices and many short files, none the whole event: two cameras
  // taking turns (AAC in MP4, takes of 1.5 to 4 min), a third camera's PCM QuickTime
  // clips of 20 s to 2 min and an AAC phone's memos of 30 s to 4 min; every clip
  // shares at least 20 s with another device's.
  many_clips,
  // A concert of seven devices, one file each, fewer files than a desktop has cores: a
  // desk recorder over the whole set (WAVE), and inside its recording a FLAC room
  // recorder, two AAC cameras in MP4, a PCM camera in QuickTime, an MP3 phone and an
  // AAC phone in M4A, each recording 20 to 95 % of the set.
  concert,
  // One file of one device over nearly the whole event, in the form
  // ScenarioOptions::single names: a project for a container's decoding alone.
  single,
};

// The container and codec of a Shape::single file. Every form but the MP3 is 48 kHz
// mono; the cameras' forms carry a tiny picture as well.
enum class SingleForm {
  wave,        // 24-bit PCM in WAVE
  flac,        // FLAC, 16 bits
  aac_mp4,     // AAC in MP4 with H.264 picture, as a camera writes it
  aac_mov,     // AAC in QuickTime with H.264 picture
  mp3,         // LAME MP3 at 44.1 kHz, ScenarioOptions::mp3_kbps
  adts,        // raw AAC in ADTS frames
  aac_mkv,     // AAC in Matroska
  vorbis_ogg,  // Vorbis in Ogg
  opus_ogg,    // Opus in Ogg
  pcm_mxf,     // 16-bit PCM in MXF OP1a behind an MPEG-2 picture, as a broadcast camera writes it
};

struct ScenarioOptions {
  std::uint64_t seed = 1;
  // Length of the event in seconds; the recordings lie inside [0, event_seconds].
  double event_seconds = 210.0;
  Shape shape = Shape::event;
  // The event shape: 4 to 6. The first four roles always exist; 5 adds Camera B, 6 the phone.
  //
  //   event time 0 ............................................ R ...... E
  //   Room recorder  WAVE 24-bit 48 kHz   |=====================|          audio
  //   Camera A       AAC/MP4 + video        |=======|  |=========|         audio, audio
  //   Dated recorder FLAC 96 kHz               |=========|          |====| audio, timestamp
  //   Next room      AAC/M4A 44.1 kHz              |=====|                 unplaced
  //   Camera B       PCM/MOV + video, stereo  |==============|             audio
  //   Phone          MP3 44.1 kHz                    |=========|           audio
  //
  // R = E minus a tail of 10 % (30 to 240 s). Only the dated recorder records in the
  // tail; its two files are on one track with "YYYYMMDD_HHMMSS" names whose times
  // differ by exactly their true distance, so the second one can be placed only by
  // the timestamp chain of its track. Camera A's two files carry dated names too.
  int devices = 6;  // few_long: 2 or 3; many_clips: 3 or 4; concert: 7; single: 1
  // Clock drifts are drawn from [-max_drift_ppm, max_drift_ppm]; the room recorder
  // never drifts, so event time is its own time.
  double max_drift_ppm = 100.0;
  // Files rendered and encoded at once; 0 means one per hardware thread.
  unsigned jobs = 0;
  // The constant bit rate of every MP3 file, kb/s.
  unsigned mp3_kbps = 192;
  // few_long: the phone records this many seconds somewhere inside the event; 0 means
  // most of the event, as the other devices do.
  double phone_seconds = 0.0;
  // single: the form of the one file.
  SingleForm single = SingleForm::wave;
  // single: this many seconds of digital silence (every sample 0) two fifths into the
  // file; at most half the event.
  double silence_seconds = 0.0;
};

enum class Preset {
  small,          // about 3.5 minutes, for CI: generates in a few seconds
  ten_minutes,    // the benchmark's 10-minute event
  sixty_minutes,  // the benchmark's 60-minute event
  few_long,       // three long files (36, 34 and 32 minutes or so): the most common event
  many_clips,     // 35 to 40 clips of 20 s to 4 min from four devices over 25 minutes
  day,            // a day's recording: the few-long devices over 3 h 45 min (files of 3.2 to 3.75 h)
  day96,          // the day, its 3.3-hour phone a LAME MP3 of 96 kb/s: the recorder and camera files are day's
  concert,        // seven files of 2 to 10 minutes over a 10-minute set
  ten_hours,      // 10.4 h of media: a 4.35-hour FLAC recorder, a camera of about 4.1 h, a 2-hour MP3 phone
  // One file of about an hour in one form each, for a container's decoding figures.
  one_wav,
  one_flac,
  one_mp4,
  one_mov,
  one_mp3,  // LAME 96 kb/s
  one_adts,
  one_mkv,
  one_ogg,   // Vorbis
  one_opus,
  one_mxf,
  // A 25-minute MP3 (LAME, 96 kb/s) or ADTS AAC file, and the same file with 75 s of
  // digital silence two fifths in (a desk feed muted between sets).
  mp3_25min,
  mp3_25min_quiet,
  adts_25min,
  adts_25min_quiet,
};

[[nodiscard]] ScenarioOptions preset(Preset which, std::uint64_t seed = 1);
// A preset's name: "small", "10min", "60min", "few-long", "many-clips", "day", "day96",
// "concert", "10h", "one-" followed by wav, flac, mp4, mov, mp3, adts, mkv, ogg, opus
// or mxf, "mp3-25min", "mp3-25min-quiet", "adts-25min" and "adts-25min-quiet".
[[nodiscard]] std::optional<Preset> preset_named(std::string_view name);
// Every preset's name, in the order above.
[[nodiscard]] std::vector<std::string_view> preset_names();

// What a correct sync run should do with a file.
enum class Expect {
  audio,      // placed by matching its sound against another track
  timestamp,  // placed only through the date and time in its file name
  unplaced,   // left where the project has it: nothing can place it
};

struct FileTruth {
  std::filesystem::path path;
  // Event time, in seconds, at which the file's time zero lies; NaN for a file that
  // cannot be placed. Only differences between positions mean anything to a sync
  // run, which pins one reference where the project has it.
  double position = std::numeric_limits<double>::quiet_NaN();
  // The device's clock runs fast by this much: its sample k (file time k / rate) was
  // taken at event time position + (k / rate) / (1 + drift_ppm * 1e-6).
  double drift_ppm = 0.0;
  std::size_t device = 0;  // index into Scenario::devices (one track per device)
  Expect expect = Expect::audio;
  bool expect_placed = true;  // expect != Expect::unplaced
  std::string why_not;        // for unplaced files and timestamp-only files: the reason
  double duration = 0.0;      // seconds of audio at the nominal sample rate
  unsigned sample_rate = 0;
  unsigned channels = 0;
  bool has_video = false;
  double project_start = 0.0;  // where the unsynced project puts the file's time zero

  // Event time of file time `file_time`, and back.
  [[nodiscard]] double event_time(double file_time) const;
  [[nodiscard]] double file_time(double event_time) const;
};

struct Device {
  std::string name;  // also the name of its audio track in the project
  std::string role;  // a short description for reports
  double drift_ppm = 0.0;
  unsigned sample_rate = 0;
};

struct Scenario {
  std::filesystem::path project;  // the .otio document
  std::filesystem::path truth;    // the truth file (write_truth format)
  std::vector<Device> devices;
  std::vector<FileTruth> files;
  double event_seconds = 0.0;
};

// Writes everything into `dir` (created when missing). Needs the `ffmpeg` tool with
// the aac, libmp3lame, flac and libx264 encoders (and libvorbis, libopus, mpeg2video
// and the MXF muxer for those single forms). Same options, same files: the WAVE
// files are byte for byte the same on every run.
[[nodiscard]] std::expected<Scenario, std::string> generate(const ScenarioOptions& options,
                                                            const std::filesystem::path& dir);

// The truth file: one line per media file, its path, a tab and its true position in
// seconds ("nan" for a file that must stay unplaced), each line ending in a line
// break. A path holding a tab or a line break cannot be written.
[[nodiscard]] std::expected<void, std::string> write_truth(const std::filesystem::path& path,
                                                           const std::vector<FileTruth>& files);
// Gives path and position (and expect: unplaced for "nan", else audio) per line;
// empty lines are passed over; any other malformed line fails with "{path}:{line}: ...".
[[nodiscard]] std::expected<std::vector<FileTruth>, std::string> read_truth(const std::filesystem::path& path);

// Runs a tool with an argument vector (no shell); its standard output goes to
// `stdout_to` when given, else is discarded. Fails with the tool's error output when
// it exits other than 0.
[[nodiscard]] std::expected<void, std::string> run_tool(const std::vector<std::string>& argv,
                                                        const std::filesystem::path& stdout_to = {});

// The file's default audio track decoded by the `ffmpeg` tool, mixed to mono and
// resampled to `rate`.
[[nodiscard]] std::expected<std::vector<float>, std::string> decode_with_ffmpeg(const std::filesystem::path& path,
                                                                                unsigned rate);

}  // namespace testkit
