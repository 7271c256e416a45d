#include "sync_core/lib.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "testkit/media.hpp"
#include "testkit/signals.hpp"

namespace {

project::ClipSpan clip(const char* path, std::size_t track, double start, double source_start) {
  return project::ClipSpan{"", path, track, start, source_start, 1.0};
}

TEST(Sources, GroupsByTrackAndEqualPath) {
  const std::vector<project::ClipSpan> clips = {
      clip("a/b.wav", 0, 0, 0), clip("a//b.wav", 0, 5, 0), clip("a/b.wav", 1, 0, 0),
      clip("./b.wav", 0, 0, 0), clip("b.wav", 0, 0, 0),
  };
  const auto s = sync_core::sources(clips);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].path, "a/b.wav");  // written as the first clip has it
  EXPECT_EQ(s[0].clips, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(s[1].track, 1u);
  EXPECT_EQ(s[2].path, "./b.wav");
  EXPECT_EQ(s[3].path, "b.wav");
  EXPECT_TRUE(sync_core::sources({}).empty());
}

TEST(Sources, OriginIsEarliestFileZeroPassingOverNaN) {
  const double nan = std::nan("");
  auto s = sync_core::sources({clip("x.wav", 0, 10.0, 2.0), clip("x.wav", 0, 30.0, 25.0), clip("x.wav", 0, nan, 0)});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].origin, 5.0);

  s = sync_core::sources({clip("y.wav", 0, nan, 0)});
  EXPECT_TRUE(std::isnan(s[0].origin));
  s = sync_core::sources({clip("y.wav", 0, nan, 0), clip("y.wav", 0, 4.0, 1.0)});
  EXPECT_EQ(s[0].origin, 3.0);
}

TEST(Error, DisplayTexts) {
  EXPECT_EQ(sync_core::Error::io(std::make_error_code(std::errc::no_such_file_or_directory)).text(),
            "io: No such file or directory");
  EXPECT_EQ(sync_core::Error::decode("a.wav: no audio track").text(), "decode: a.wav: no audio track");
  EXPECT_EQ(sync_core::Error::cancelled().text(), "cancelled");
}

// What a user is told about a file that could not be analysed follows from how its
// decoding failed, on real files of each kind: a camera file cut short before its
// index, a text file under a sound file's name, an empty file, a picture without
// sound, a file that is not there, and files the decoder refuses for what their
// headers state: a sample rate of 500 Hz, a sound track counting its time in units of
// 0 a second, and a minute of silence stated before two seconds of sound.
TEST(Unreadable, FollowsHowTheDecodingFailed) {
  namespace media = testkit::media;
  if (!media::have_ffmpeg()) GTEST_SKIP() << "ffmpeg not available";
  const media::TempDir dir;
  const auto camera = dir.path() / "camera.mp4";
  const auto sound = dir.path() / "sound.wav";
  testkit::write_wav(sound, testkit::speech_bursts(10.0, 3));
  ASSERT_TRUE(media::ffmpeg({"-i", sound.string(), "-f", "lavfi", "-i", "testsrc=d=10:s=160x120", "-c:v", "mpeg4",
                             "-c:a", "aac", "-shortest"},
                            camera));
  ASSERT_TRUE(
      media::ffmpeg({"-f", "lavfi", "-i", "testsrc=d=3:s=160x120", "-c:v", "mpeg4"}, dir.path() / "picture.mp4"));
  {
    std::ifstream in(camera, std::ios::binary);
    std::string head(20000, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(dir.path() / "cut short.mp4", std::ios::binary) << head;
  }
  std::ofstream(dir.path() / "notes.wav") << "not a sound\n";
  std::ofstream(dir.path() / "empty.wav").flush();
  ASSERT_TRUE(media::write_with_rate(sound, 500, dir.path() / "rate.wav"));
  ASSERT_TRUE(media::write_untimed_track(sound, dir.path() / "scale.mov"));
  ASSERT_TRUE(media::write_long_lead(sound, dir.path() / "late.mp4"));
  using sync_core::Unreadable;
  struct Case {
    const char* name;
    Unreadable why;
  };
  const Case cases[] = {{"cut short.mp4", Unreadable::Damaged}, {"notes.wav", Unreadable::Damaged},
                        {"empty.wav", Unreadable::Damaged},     {"picture.mp4", Unreadable::NoSound},
                        {"gone.wav", Unreadable::CannotOpen},   {"rate.wav", Unreadable::SampleRate},
                        {"scale.mov", Unreadable::Timing},      {"late.mp4", Unreadable::Start}};
  std::vector<sync_core::Source> sources;
  for (const Case& c : cases) sources.push_back(sync_core::Source{dir.path() / c.name, {}, sources.size(), 0.0});
  const sync_core::CancelFlag cancel{false};
  const auto analysed = sync_core::analyze_sources(sources, {}, cancel);
  ASSERT_EQ(analysed.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_FALSE(analysed[i]);
    EXPECT_EQ(sync_core::unreadable(analysed[i].error()), cases[i].why) << analysed[i].error().text();
  }
}

}  // namespace
