#include "testkit/scenario.hpp"

#include "base/file.hpp"
#include "testkit/temp_dir.hpp"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testkit::Expect;
using testkit::FileTruth;

namespace {

// One small scenario shared by the tests that only read it: generating takes seconds.
class ScenarioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir("testkit-shared");
    decoded_ = new std::map<std::string, std::vector<float>>();
    auto made = testkit::generate(testkit::preset(testkit::Preset::small, 5), dir_->path());
    ASSERT_TRUE(made) << made.error();
    scenario_ = new testkit::Scenario(std::move(*made));
  }
  static void TearDownTestSuite() {
    delete scenario_;
    delete dir_;
    delete decoded_;
    decoded_ = nullptr;
    scenario_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(scenario_, nullptr); }
  static const testkit::Scenario& sc() { return *scenario_; }
  // The file's sound at 8 kHz, decoded once by the ffmpeg tool.
  static const std::vector<float>& pcm(const FileTruth& f) {
    auto& cache = *decoded_;
    auto it = cache.find(f.path.string());
    if (it == cache.end()) {
      auto got = testkit::decode_with_ffmpeg(f.path, 8000);
      EXPECT_TRUE(got) << got.error();
      it = cache.emplace(f.path.string(), got ? std::move(*got) : std::vector<float>{}).first;
    }
    return it->second;
  }
  static const FileTruth& room() { return sc().files.front(); }

  static testkit::TempDir* dir_;
  static testkit::Scenario* scenario_;
  static std::map<std::string, std::vector<float>>* decoded_;
};
testkit::TempDir* ScenarioTest::dir_ = nullptr;
testkit::Scenario* ScenarioTest::scenario_ = nullptr;
std::map<std::string, std::vector<float>>* ScenarioTest::decoded_ = nullptr;

std::string url_decode(const std::string& url) {
  std::string s = url.rfind("file://", 0) == 0 ? url.substr(7) : url;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Seconds of the day of the first "dddddddd_dddddd" run in a file name.
std::optional<int> name_clock(const std::string& name) {
  for (std::size_t s = 0; s + 15 <= name.size(); ++s) {
    bool ok = name[s + 8] == '_';
    for (std::size_t k = 0; k < 15 && ok; ++k)
      if (k != 8) ok = std::isdigit(static_cast<unsigned char>(name[s + k])) != 0;
    if (ok) {
      const int h = std::stoi(name.substr(s + 9, 2));
      const int m = std::stoi(name.substr(s + 11, 2));
      const int sec = std::stoi(name.substr(s + 13, 2));
      return h * 3600 + m * 60 + sec;
    }
  }
  return std::nullopt;
}

// Normalised cross-correlation of short segments against one whole recording: for
// every lag l, sum(seg[m] * x[l + m]) / sqrt(sum(seg^2) * sum over the window of x^2).
// The recording's transform is made once.
class Correlator {
 public:
  Correlator(const std::vector<float>& x, std::size_t longest_segment) : x_(x) {
    while (n_ < x.size() + longest_segment) n_ *= 2;
    buf_.assign(n_, 0.0f);
    fx_.resize(n_ / 2 + 1);
    fs_.resize(n_ / 2 + 1);
    std::copy(x.begin(), x.end(), buf_.begin());
    transform(fx_);
    prefix_.assign(x.size() + 1, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) prefix_[i + 1] = prefix_[i] + static_cast<double>(x[i]) * x[i];
  }

  std::vector<double> operator()(const std::vector<float>& seg) {
    std::fill(buf_.begin(), buf_.end(), 0.0f);
    std::copy(seg.begin(), seg.end(), buf_.begin());
    transform(fs_);
    for (std::size_t k = 0; k < fs_.size(); ++k) fs_[k] = fx_[k] * std::conj(fs_[k]);
    fftwf_plan back = fftwf_plan_dft_c2r_1d(static_cast<int>(n_), reinterpret_cast<fftwf_complex*>(fs_.data()),
                                            buf_.data(), FFTW_ESTIMATE);
    fftwf_execute(back);
    fftwf_destroy_plan(back);
    double seg_energy = 0.0;
    for (float v : seg) seg_energy += static_cast<double>(v) * v;
    std::vector<double> c(x_.size() - seg.size() + 1);
    for (std::size_t l = 0; l < c.size(); ++l) {
      const double win = prefix_[l + seg.size()] - prefix_[l];
      c[l] = buf_[l] / static_cast<double>(n_) / std::sqrt(std::max(seg_energy * win, 1e-30));
    }
    return c;
  }

 private:
  void transform(std::vector<std::complex<float>>& out) {
    fftwf_plan p = fftwf_plan_dft_r2c_1d(static_cast<int>(n_), buf_.data(),
                                         reinterpret_cast<fftwf_complex*>(out.data()), FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
  }

  const std::vector<float>& x_;
  std::size_t n_ = 1;
  std::vector<float> buf_;
  std::vector<std::complex<float>> fx_;
  std::vector<std::complex<float>> fs_;
  std::vector<double> prefix_;
};

struct Peak {
  double lag = 0.0;  // in samples, with a parabolic fraction
  double value = 0.0;
};

Peak best(const std::vector<double>& c) {
  const auto it = std::max_element(c.begin(), c.end());
  const auto i = static_cast<std::size_t>(it - c.begin());
  Peak p{static_cast<double>(i), *it};
  if (i > 0 && i + 1 < c.size()) {
    const double den = c[i - 1] - 2.0 * c[i] + c[i + 1];
    if (std::abs(den) > 1e-12) p.lag += 0.5 * (c[i - 1] - c[i + 1]) / den;
  }
  return p;
}

// The devices, the truth and the project agree with each other and with what the
// generator promises a sync run will meet.
TEST_F(ScenarioTest, ProjectAndTruthDescribeEveryFile) {
  ASSERT_EQ(sc().devices.size(), 6u);
  std::map<std::size_t, int> per_device;
  int timestamp_only = 0;
  int unplaced = 0;
  for (const FileTruth& f : sc().files) {
    ++per_device[f.device];
    EXPECT_TRUE(f.path.is_absolute());
    EXPECT_GT(f.duration, 20.0) << f.path;  // every file is long enough for a 20 s match
    EXPECT_LE(std::abs(f.drift_ppm), 100.0);
    timestamp_only += f.expect == Expect::timestamp ? 1 : 0;
    unplaced += f.expect == Expect::unplaced ? 1 : 0;
    EXPECT_EQ(f.expect_placed, f.expect != Expect::unplaced);
    EXPECT_EQ(std::isnan(f.position), f.expect == Expect::unplaced);
    if (f.expect != Expect::audio) {
      EXPECT_FALSE(f.why_not.empty());
    }
  }
  EXPECT_EQ(per_device[1], 2);  // the camera that stopped and restarted
  EXPECT_EQ(timestamp_only, 1);
  EXPECT_EQ(unplaced, 1);
  // Clock mapping: file time and event time invert each other, and a fast clock
  // takes more samples per event second.
  for (const FileTruth& f : sc().files) {
    if (std::isnan(f.position)) continue;
    EXPECT_NEAR(f.file_time(f.event_time(37.25)), 37.25, 1e-9);
    EXPECT_NEAR(f.event_time(0.0), f.position, 1e-12);
  }

  auto text = base::read_file(sc().project);
  ASSERT_TRUE(text) << text.error();
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    FAIL() << e.what();
  }
  EXPECT_EQ(doc["OTIO_SCHEMA"], "Timeline.1");
  EXPECT_EQ(doc["global_start_time"]["rate"].get<double>(), 25.0);
  ASSERT_TRUE(doc["tracks"]["children"].is_array());
  std::map<std::string, int> audio_clips;
  std::map<std::string, int> video_clips;
  std::map<std::string, double> origin;
  std::map<std::string, double> twin_origin;
  int audio_tracks = 0;
  for (const auto& track : doc["tracks"]["children"]) {
    const bool video = track["kind"] == "Video";
    audio_tracks += video ? 0 : 1;
    double pos = 0.0;  // running position on the track, seconds
    for (const auto& child : track["children"]) {
      const auto& range = child["source_range"];
      const double dur = range["duration"]["value"].get<double>() / range["duration"]["rate"].get<double>();
      const std::string schema = child["OTIO_SCHEMA"];
      if (schema.rfind("Clip.", 0) == 0) {
        const auto& ref = video ? child["media_reference"] : child["media_references"]["DEFAULT_MEDIA"];
        EXPECT_EQ(ref["OTIO_SCHEMA"], "ExternalReference.1");
        const std::string url = ref["target_url"];
        EXPECT_EQ(url.find(' '), std::string::npos) << "blanks must be escaped: " << url;
        const std::string path = url_decode(url);
        ++(video ? video_clips : audio_clips)[path];
        const double in = range["start_time"]["value"].get<double>() / 25.0;
        (video ? twin_origin : origin)[path] = pos - in;
      }
      pos += dur;
    }
  }
  EXPECT_EQ(audio_tracks, static_cast<int>(sc().devices.size()));
  for (const FileTruth& f : sc().files) {
    const std::string p = f.path.string();
    EXPECT_EQ(audio_clips[p], 1) << p;
    EXPECT_EQ(video_clips[p], f.has_video ? 1 : 0) << p;
    EXPECT_NEAR(origin[p], f.project_start, 1e-9) << p;
    // A video clip repeats its audio clip's place and in-point, so a reader folds it.
    if (f.has_video) {
      EXPECT_NEAR(twin_origin[p], f.project_start, 1e-9) << p;
    }
  }
  EXPECT_EQ(audio_clips.size(), sc().files.size());

  // The file placed only by its name: nothing else records while it does, and the
  // times in its own and its track neighbour's names differ exactly by their true
  // distance.
  const FileTruth* lone = nullptr;
  for (const FileTruth& f : sc().files)
    if (f.expect == Expect::timestamp) lone = &f;
  ASSERT_NE(lone, nullptr);
  const double end = lone->event_time(lone->duration);
  for (const FileTruth& f : sc().files) {
    if (&f == lone || std::isnan(f.position)) continue;
    EXPECT_LE(f.event_time(f.duration), lone->position) << f.path << " overlaps " << lone->path;
    if (f.device != lone->device) continue;
    const auto a = name_clock(f.path.filename().string());
    const auto b = name_clock(lone->path.filename().string());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(static_cast<double>(*b - *a), lone->position - f.position);
  }
  EXPECT_LE(end, sc().event_seconds);
  // The camera's two dated files are named to the second of their starts.
  std::vector<const FileTruth*> camera;
  for (const FileTruth& f : sc().files)
    if (f.device == 1) camera.push_back(&f);
  ASSERT_EQ(camera.size(), 2u);
  const auto a = name_clock(camera[0]->path.filename().string());
  const auto b = name_clock(camera[1]->path.filename().string());
  ASSERT_TRUE(a && b);
  EXPECT_LT(std::abs(static_cast<double>(*b - *a) - (camera[1]->position - camera[0]->position)), 1.0);

  auto back = testkit::read_truth(sc().truth);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), sc().files.size());
  for (std::size_t i = 0; i < back->size(); ++i) {
    EXPECT_EQ((*back)[i].path, sc().files[i].path);
    if (std::isnan(sc().files[i].position)) {
      EXPECT_TRUE(std::isnan((*back)[i].position));
      EXPECT_EQ((*back)[i].expect, Expect::unplaced);
    } else {
      EXPECT_EQ((*back)[i].position, sc().files[i].position);  // shortest text reads back exactly
    }
  }
}

TEST(ScenarioTruth, RoundTripsAndRejectsMalformedLines) {
  const testkit::TempDir dir_tmp("testkit-truth");
  const fs::path& dir = dir_tmp.path();
  std::vector<FileTruth> files(3);
  files[0].path = "/media/a b/x.wav";
  files[0].position = 12.345678901234567;
  files[1].path = "rel/y.mp4";
  files[1].position = -0.1;
  files[2].path = "/z.mp3";
  ASSERT_TRUE(testkit::write_truth(dir / "t.tsv", files));
  EXPECT_EQ(base::read_file(dir / "t.tsv").value(), "/media/a b/x.wav\t12.345678901234567\nrel/y.mp4\t-0.1\n/z.mp3\tnan\n");
  auto back = testkit::read_truth(dir / "t.tsv");
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].position, files[0].position);
  EXPECT_EQ((*back)[1].path, files[1].path);
  EXPECT_TRUE(std::isnan((*back)[2].position));
  EXPECT_FALSE((*back)[2].expect_placed);

  std::vector<FileTruth> bad(1);
  bad[0].path = "/a\tb.wav";
  EXPECT_FALSE(testkit::write_truth(dir / "bad.tsv", bad));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"/a.wav 1.5\n", ":1: expected a path"},
      {"/a.wav\t1.5\t2\n", ":1: expected a path"},
      {"\t1.5\n", ":1: expected a path"},
      {"/a.wav\t1.5\n\n/b.wav\t1.5 \n", ":3: not a position"},
      {"/a.wav\t0x10\n", ":1: not a position"},
      {"/a.wav\tinf\n", ":1: not a position"},
      {"/a.wav\t\n", ":1: not a position"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::write_file_atomic(dir / "in.tsv", c.text));
    auto r = testkit::read_truth(dir / "in.tsv");
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  EXPECT_FALSE(testkit::read_truth(dir / "missing.tsv"));
}

TEST(ScenarioGenerate, SameSeedGivesTheSameWaveBytes) {
  testkit::ScenarioOptions options;
  options.seed = 11;
  options.event_seconds = 150.0;
  options.devices = 4;
  const testkit::TempDir d1_tmp("testkit-det1");
  const fs::path& d1 = d1_tmp.path();
  const testkit::TempDir d2_tmp("testkit-det2");
  const fs::path& d2 = d2_tmp.path();
  const testkit::TempDir d3_tmp("testkit-det3");
  const fs::path& d3 = d3_tmp.path();
  auto a = testkit::generate(options, d1);
  auto b = testkit::generate(options, d2);
  options.seed = 12;
  auto c = testkit::generate(options, d3);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(c) << c.error();
  // Without the second camera and the phone: the room, the camera's two files, the
  // dated recorder's two and the next room.
  ASSERT_EQ(a->files.size(), 6u);
  ASSERT_EQ(b->files.size(), 6u);
  int waves = 0;
  for (std::size_t i = 0; i < a->files.size(); ++i) {
    const FileTruth& x = a->files[i];
    const FileTruth& y = b->files[i];
    EXPECT_EQ(x.path.filename(), y.path.filename());
    EXPECT_TRUE(x.position == y.position || (std::isnan(x.position) && std::isnan(y.position)));
    EXPECT_EQ(x.drift_ppm, y.drift_ppm);
    EXPECT_EQ(x.project_start, y.project_start);
    if (x.path.extension() != ".wav") continue;
    ++waves;
    const auto bx = base::read_file(x.path);
    const auto by = base::read_file(y.path);
    const auto bz = base::read_file(c->files[i].path);
    ASSERT_TRUE(bx && by && bz);
    EXPECT_TRUE(*bx == *by) << "same seed, different bytes: " << x.path.filename();
    EXPECT_FALSE(*bx == *bz) << "another seed gave the same sound";
  }
  EXPECT_EQ(waves, 1);
  EXPECT_NE(a->files[0].position, c->files[0].position);
  // Nothing but the media, the project and the truth is left behind.
  for (const auto& entry : fs::directory_iterator(d1))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST(ScenarioTools, ReportsWhatWentWrong) {
  auto missing = testkit::run_tool({"vandrelume-no-such-tool"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot start vandrelume-no-such-tool"), std::string::npos) << missing.error();
  // A failing tool's own error output is part of the message.
  auto failed = testkit::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", "/nonexistent/input.wav", "-f", "null", "-"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("ffmpeg failed (exit status"), std::string::npos) << failed.error();
  EXPECT_NE(failed.error().find("/nonexistent/input.wav"), std::string::npos) << failed.error();
  EXPECT_FALSE(testkit::decode_with_ffmpeg("/nonexistent/input.wav", 8000));
  // Standard output goes where it is asked to.
  const testkit::TempDir dir_tmp("testkit-tools");
  const fs::path& dir = dir_tmp.path();
  ASSERT_TRUE(testkit::run_tool({"ffmpeg", "-hide_banner", "-version"}, dir / "out.txt"));
  EXPECT_EQ(base::read_file(dir / "out.txt").value().rfind("ffmpeg version", 0), 0u);
}

TEST(ScenarioGenerate, RejectsOptionsItCannotLayOut) {
  const testkit::TempDir dir_tmp("testkit-bad");
  const fs::path& dir = dir_tmp.path();
  for (int devices : {3, 7}) {
    testkit::ScenarioOptions options;
    options.devices = devices;
    EXPECT_FALSE(testkit::generate(options, dir));
  }
  testkit::ScenarioOptions options;
  options.event_seconds = 60.0;
  EXPECT_FALSE(testkit::generate(options, dir));
  options.event_seconds = std::nan("");
  EXPECT_FALSE(testkit::generate(options, dir));
  const struct {
    testkit::Shape shape;
    int devices;
  } shapes[] = {{testkit::Shape::few_long, 1},   {testkit::Shape::few_long, 4}, {testkit::Shape::many_clips, 2},
                {testkit::Shape::many_clips, 5}, {testkit::Shape::concert, 6}, {testkit::Shape::single, 2}};
  for (const auto& c : shapes) {
    testkit::ScenarioOptions o;
    o.shape = c.shape;
    o.devices = c.devices;
    EXPECT_FALSE(testkit::generate(o, dir)) << c.devices;
  }
  // A phone longer than the event less its margin, and bit rates LAME has no CBR of.
  for (double phone : {-1.0, 200.0}) {
    testkit::ScenarioOptions o = testkit::preset(testkit::Preset::few_long);
    o.event_seconds = 210.0;
    o.phone_seconds = phone;
    EXPECT_FALSE(testkit::generate(o, dir)) << phone;
  }
  testkit::ScenarioOptions long_silence = testkit::preset(testkit::Preset::mp3_25min_quiet);
  long_silence.silence_seconds = 0.6 * long_silence.event_seconds;
  EXPECT_FALSE(testkit::generate(long_silence, dir));
  for (unsigned kbps : {16u, 400u}) {
    testkit::ScenarioOptions o;
    o.mp3_kbps = kbps;
    EXPECT_FALSE(testkit::generate(o, dir)) << kbps;
  }
  EXPECT_EQ(testkit::preset_named("10min"), testkit::Preset::ten_minutes);
  EXPECT_EQ(testkit::preset_named("few-long"), testkit::Preset::few_long);
  EXPECT_EQ(testkit::preset_named("many-clips"), testkit::Preset::many_clips);
  EXPECT_EQ(testkit::preset_named("day"), testkit::Preset::day);
  EXPECT_EQ(testkit::preset_named("10h"), testkit::Preset::ten_hours);
  EXPECT_EQ(testkit::preset_named("one-mxf"), testkit::Preset::one_mxf);
  EXPECT_FALSE(testkit::preset_named("11min"));
  for (const std::string_view name : testkit::preset_names()) EXPECT_TRUE(testkit::preset_named(name)) << name;
}

// Event time of a file's first and last sample.
std::pair<double, double> event_span(const FileTruth& f) { return {f.position, f.event_time(f.duration)}; }

double overlap(const FileTruth& a, const FileTruth& b) {
  const auto [a0, a1] = event_span(a);
  const auto [b0, b1] = event_span(b);
  return std::min(a1, b1) - std::max(a0, b0);
}

TEST(ScenarioShapes, FewLongIsOneLongRecordingPerDevice) {
  const testkit::TempDir dir("testkit-few-long");
  testkit::ScenarioOptions options = testkit::preset(testkit::Preset::few_long, 4);
  options.event_seconds = 150.0;  // the preset's layout, a few minutes long
  auto made = testkit::generate(options, dir.path());
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->files.size(), 3u);
  const struct {
    const char* extension;
    unsigned rate;
  } expected[] = {{".flac", 48000}, {".mp4", 48000}, {".mp3", 44100}};
  for (std::size_t i = 0; i < 3; ++i) {
    const FileTruth& f = made->files[i];
    EXPECT_EQ(f.device, i);
    EXPECT_EQ(f.path.extension(), expected[i].extension);
    EXPECT_EQ(f.sample_rate, expected[i].rate);
    EXPECT_EQ(f.expect, Expect::audio);
    EXPECT_GT(f.duration, 0.8 * options.event_seconds) << f.path;
    EXPECT_GE(f.position, 0.0);
    EXPECT_LE(event_span(f).second, options.event_seconds);
  }
  EXPECT_EQ(made->files[0].drift_ppm, 0.0);
  EXPECT_GE(std::abs(made->files[2].drift_ppm), 0.6 * options.max_drift_ppm);  // the phone
}

// What the ffmpeg tool's probe says of a file's container and streams.
struct Probed {
  std::string format;  // the demuxer's name, "mov,mp4,m4a,3gp,3g2,mj2"
  std::string audio;   // the first sound stream's codec
  unsigned rate = 0;
  unsigned channels = 0;
  std::string video;   // the picture's codec; empty without one
  double bit_rate = 0.0;  // the whole file's, b/s
};

Probed probe(const fs::path& file) {
  const testkit::TempDir dir("testkit-probe");
  const fs::path out = dir.path() / "probe.json";
  auto ran = testkit::run_tool({"ffprobe", "-v", "error", "-show_entries",
                                "format=format_name,bit_rate:stream=codec_type,codec_name,sample_rate,channels", "-of",
                                "json", file.string()},
                               out);
  EXPECT_TRUE(ran) << ran.error();
  Probed p;
  if (!ran) return p;
  const auto j = nlohmann::json::parse(base::read_file(out).value());
  p.format = j["format"].value("format_name", "");
  p.bit_rate = std::stod(j["format"].value("bit_rate", "0"));
  for (const auto& s : j["streams"]) {
    if (s.value("codec_type", "") == "audio" && p.audio.empty()) {
      p.audio = s.value("codec_name", "");
      p.rate = static_cast<unsigned>(std::stoul(s.value("sample_rate", "0")));
      p.channels = s.value("channels", 0u);
    } else if (s.value("codec_type", "") == "video") {
      p.video = s.value("codec_name", "");
    }
  }
  return p;
}

// Each form of a project of one file is the container and codec its name promises, and
// its one file is left in place by a right run: nothing else could place it.
TEST(ScenarioShapes, EverySingleFileIsTheFormItsPresetNames) {
  const struct {
    const char* preset;
    const char* extension;
    const char* format;
    const char* audio;
    unsigned rate;
    const char* video;
  } forms[] = {
      {"one-wav", ".wav", "wav", "pcm_s24le", 48000, ""},
      {"one-flac", ".flac", "flac", "flac", 48000, ""},
      {"one-mp4", ".mp4", "mov,mp4,m4a,3gp,3g2,mj2", "aac", 48000, "h264"},
      {"one-mov", ".mov", "mov,mp4,m4a,3gp,3g2,mj2", "aac", 48000, "h264"},
      {"one-mp3", ".mp3", "mp3", "mp3", 44100, ""},
      {"one-adts", ".aac", "aac", "aac", 48000, ""},
      {"one-mkv", ".mkv", "matroska,webm", "aac", 48000, ""},
      {"one-ogg", ".ogg", "ogg", "vorbis", 48000, ""},
      {"one-opus", ".opus", "ogg", "opus", 48000, ""},
      {"one-mxf", ".mxf", "mxf", "pcm_s16le", 48000, "mpeg2video"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.preset);
    const auto which = testkit::preset_named(form.preset);
    ASSERT_TRUE(which);
    testkit::ScenarioOptions options = testkit::preset(*which, 3);
    options.event_seconds = 150.0;  // the preset's form, not its hour
    const testkit::TempDir dir("testkit-single");
    auto made = testkit::generate(options, dir.path());
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->files.size(), 1u);
    const FileTruth& f = made->files[0];
    EXPECT_EQ(f.path.extension(), form.extension);
    EXPECT_EQ(f.expect, Expect::unplaced);
    EXPECT_GT(f.duration, options.event_seconds - 4.0);
    EXPECT_EQ(f.has_video, *form.video != '\0');
    const Probed p = probe(f.path);
    EXPECT_EQ(p.format, form.format);
    EXPECT_EQ(p.audio, form.audio);
    EXPECT_EQ(p.rate, form.rate);
    EXPECT_EQ(p.channels, 1u);
    EXPECT_EQ(p.video, form.video);
  }
}

// The quiet twin of a file is digital silence, every sample 0 after decoding, over the
// stretch it names and sound elsewhere, as a muted desk feed is; its plain twin has
// sound there.
TEST(ScenarioShapes, AQuietStretchDecodesToZerosAndItsTwinToSound) {
  for (const char* name : {"mp3-25min-quiet", "adts-25min-quiet", "mp3-25min"}) {
    SCOPED_TRACE(name);
    testkit::ScenarioOptions options = testkit::preset(*testkit::preset_named(name), 4);
    const bool quiet = options.silence_seconds > 0.0;
    options.event_seconds = 150.0;
    options.silence_seconds = quiet ? 40.0 : 0.0;
    const testkit::TempDir dir("testkit-quiet");
    auto made = testkit::generate(options, dir.path());
    ASSERT_TRUE(made) << made.error();
    const FileTruth& f = made->files.at(0);
    const auto pcm = testkit::decode_with_ffmpeg(f.path, 8000);
    ASSERT_TRUE(pcm) << pcm.error();
    // The codecs' delay and their frames' overlap blur the stretch's edges by well
    // under a second.
    const double from = 0.4 * f.duration;
    const auto energy = [&](double a, double b) {
      double e = 0.0;
      for (auto k = static_cast<std::size_t>(a * 8000); k < static_cast<std::size_t>(b * 8000); ++k)
        e += static_cast<double>(pcm->at(k)) * pcm->at(k);
      return e;
    };
    EXPECT_GT(energy(from - 20.0, from - 1.0), 0.0);
    EXPECT_GT(energy(from + 41.0, from + 60.0), 0.0);
    if (quiet) {
      EXPECT_EQ(energy(from + 1.0, from + 39.0), 0.0);
    } else {
      EXPECT_GT(energy(from + 1.0, from + 39.0), 0.0);
    }
  }
}

// Seven files, one per device, each inside the desk's recording and 20 to 95 % of its
// length: all placeable by sound against the desk.
TEST(ScenarioShapes, ConcertIsSevenFilesInsideTheDesksRecording) {
  const testkit::TempDir dir("testkit-concert");
  testkit::ScenarioOptions options = testkit::preset(testkit::Preset::concert, 2);
  options.event_seconds = 150.0;  // the concert's layout, shorter
  auto made = testkit::generate(options, dir.path());
  ASSERT_TRUE(made) << made.error();
  const std::vector<FileTruth>& files = made->files;
  ASSERT_EQ(files.size(), 7u);
  const char* extensions[] = {".wav", ".mp4", ".mov", ".flac", ".mp4", ".mp3", ".m4a"};
  const auto [desk0, desk1] = event_span(files[0]);
  EXPECT_GT(desk1 - desk0, options.event_seconds - 16.0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileTruth& f = files[i];
    SCOPED_TRACE(f.path.filename().string());
    EXPECT_EQ(f.device, i);
    EXPECT_EQ(f.path.extension(), extensions[i]);
    EXPECT_EQ(f.expect, Expect::audio);
    const auto [a, b] = event_span(f);
    EXPECT_GE(a, desk0);
    EXPECT_LE(b, desk1 + 1e-6);
    if (i == 0) continue;
    // The file's own clock stretches its length by its drift, well under 0.1 %.
    EXPECT_GE(f.duration, 0.2 * 0.999 * (desk1 - desk0));
    EXPECT_LE(f.duration, 0.95 * 1.001 * (desk1 - desk0));
  }
  EXPECT_GE(std::abs(files[5].drift_ppm), 0.6 * options.max_drift_ppm);  // the phone
}

// The day with its phone at 96 kb/s is the day's event and devices: the recorder's and
// the camera's files are the same bytes, only the phone's MP3 is coded otherwise. A
// phone of its own length (the 10-hour event's 2 hours) lies inside the event.
TEST(ScenarioShapes, ThePhoneAtItsOwnRateAndLengthLeavesTheOtherFilesAsTheyAre) {
  const testkit::TempDir day_dir("testkit-day");
  const testkit::TempDir day96_dir("testkit-day96");
  testkit::ScenarioOptions day = testkit::preset(testkit::Preset::day, 6);
  testkit::ScenarioOptions day96 = testkit::preset(testkit::Preset::day96, 6);
  day.event_seconds = day96.event_seconds = 150.0;
  auto a = testkit::generate(day, day_dir.path());
  auto b = testkit::generate(day96, day96_dir.path());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(a->files.size(), 3u);
  ASSERT_EQ(b->files.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(base::read_file(a->files[i].path).value() == base::read_file(b->files[i].path).value())
        << a->files[i].path.filename();
  // LAME at a constant rate: the file's rate is the frames' within their headers.
  EXPECT_NEAR(probe(a->files[2].path).bit_rate, 192'000.0, 2'000.0);
  EXPECT_NEAR(probe(b->files[2].path).bit_rate, 96'000.0, 2'000.0);

  const testkit::TempDir long_dir("testkit-10h");
  testkit::ScenarioOptions ten = testkit::preset(testkit::Preset::ten_hours, 6);
  ten.event_seconds = 300.0;
  ten.phone_seconds = 120.0;
  auto c = testkit::generate(ten, long_dir.path());
  ASSERT_TRUE(c) << c.error();
  ASSERT_EQ(c->files.size(), 3u);
  const FileTruth& phone = c->files[2];
  EXPECT_NEAR(phone.duration, 120.0, 0.05);  // its clock's drift adds at most 100 ppm
  EXPECT_GE(phone.position, 0.0);
  EXPECT_LE(event_span(phone).second, ten.event_seconds);
  EXPECT_GT(c->files[0].duration, 290.0);
  EXPECT_NEAR(probe(phone.path).bit_rate, 96'000.0, 2'000.0);
}

// No device hears the whole event, yet every clip shares a match's worth of sound with
// another device's and all are linked through such overlaps: one sync run can place
// every clip by its sound.
TEST(ScenarioShapes, ManyClipsEachShareTwentySecondsWithAnotherDevice) {
  const testkit::TempDir dir("testkit-many-clips");
  testkit::ScenarioOptions options = testkit::preset(testkit::Preset::many_clips, 4);
  options.event_seconds = 400.0;
  auto made = testkit::generate(options, dir.path());
  ASSERT_TRUE(made) << made.error();
  const std::vector<FileTruth>& files = made->files;
  ASSERT_GT(files.size(), 4u);  // more clips than devices
  std::map<std::size_t, int> per_device;
  for (const FileTruth& f : files) {
    ++per_device[f.device];
    EXPECT_EQ(f.expect, Expect::audio);
    EXPECT_GE(f.duration, 20.0) << f.path;
    EXPECT_LE(f.duration, 240.1) << f.path;  // a drifting clock adds a few samples
    EXPECT_GE(f.position, 0.0);
    EXPECT_LE(event_span(f).second, options.event_seconds);
  }
  EXPECT_EQ(per_device.size(), 4u);
  std::vector<std::size_t> component(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) component[i] = i;
  const auto root = [&](std::size_t i) {
    while (component[i] != i) i = component[i];
    return i;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    double best = 0.0;
    for (std::size_t j = 0; j < files.size(); ++j) {
      if (i == j) continue;
      const double o = overlap(files[i], files[j]);
      if (files[i].device == files[j].device) {
        EXPECT_LE(o, 0.0) << files[i].path << " overlaps " << files[j].path;
        continue;
      }
      best = std::max(best, o);
      if (o >= 20.0) component[root(i)] = root(j);
    }
    EXPECT_GE(best, 20.0) << files[i].path;
  }
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(root(i), root(0)) << files[i].path;
}

// Every file decodes with the ffmpeg tool to its length, and its sound lines up with
// the room recorder exactly where the truth says: a segment near the file's start and
// one near its end (where clock drift has grown) each correlate best at the lag the
// truth predicts.
TEST_F(ScenarioTest, SoundLinesUpWithTheTruth) {
  for (const FileTruth& f : sc().files) {
    ASSERT_TRUE(fs::exists(f.path)) << f.path;
    const std::vector<float>* pcm = &ScenarioTest::pcm(f);
    ASSERT_FALSE(pcm->empty());
    // Lossless files decode to the rendered length. AAC and MP3 may keep part of the
    // encoder's last frame (1024 or 1152 samples, under 27 ms at 44.1 kHz) at the end;
    // their start is checked by the correlation test.
    const bool lossy = f.path.extension() == ".mp4" || f.path.extension() == ".m4a" || f.path.extension() == ".mp3";
    EXPECT_NEAR(static_cast<double>(pcm->size()) / 8000.0, f.duration, lossy ? 0.03 : 0.0003) << f.path;
    double energy = 0.0;
    for (float v : *pcm) energy += static_cast<double>(v) * v;
    EXPECT_GT(std::sqrt(energy / static_cast<double>(pcm->size())), 0.01) << f.path << " is nearly silent";
  }

  constexpr double kRate = 8000.0;
  const std::vector<float>* room_pcm = &pcm(room());
  ASSERT_FALSE(room_pcm->empty());
  Correlator correlate(*room_pcm, 6 * 8000);
  bool saw_drift = false;
  for (const FileTruth& f : sc().files) {
    if (&f == &room() || f.expect == Expect::timestamp) continue;
    const std::vector<float>* decoded = &pcm(f);
    ASSERT_FALSE(decoded->empty());
    for (const double u0 : {2.0, f.duration - 8.0}) {
      const auto first = static_cast<std::size_t>(u0 * kRate);
      const std::vector<float> seg(decoded->begin() + static_cast<std::ptrdiff_t>(first),
                                   decoded->begin() + static_cast<std::ptrdiff_t>(first + 6 * 8000));
      const Peak p = best(correlate(seg));
      if (f.expect == Expect::unplaced) {
        // Unrelated sound: nothing in the room recording resembles it.
        EXPECT_LT(p.value, 0.2) << f.path;
        continue;
      }
      EXPECT_GT(p.value, 0.5) << f.path << " at " << u0;
      const double expected = room().file_time(f.event_time(u0));
      const double found = p.lag / kRate;
      // A millisecond is eight samples at 8 kHz: far more than the parabolic peak's
      // error, far less than any real misplacement.
      EXPECT_NEAR(found, expected, 0.001) << f.path << " at file time " << u0;
      const double without_drift = f.position + u0 - room().position;
      if (std::abs(without_drift - expected) > 0.003) {
        saw_drift = true;
        EXPECT_GT(std::abs(found - without_drift), 0.002) << "drift missing from " << f.path;
      }
    }
  }
  EXPECT_TRUE(saw_drift) << "no file drifted measurably";
}

}  // namespace
