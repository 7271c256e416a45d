#include "app/inspector.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/text.hpp"
#include "fixture.hpp"

namespace vandrelume::inspector {
namespace {

using vandrelume::testing::match;
using vandrelume::testing::session;

TEST(Inspector, Texts) {
  EXPECT_EQ(offset_text(12.5 - 10.0), "+2.500 s");
  EXPECT_EQ(offset_text(0.0), "+0.000 s");
  EXPECT_EQ(offset_text(-1.25), "-1.250 s");
  EXPECT_EQ(masked_text(0.1234f), "12.3% masked");
  EXPECT_STREQ(status_label(sync_core::SourceStatus::Reference), "reference");
  EXPECT_STREQ(status_label(sync_core::SourceStatus::Audio), "audio");
  EXPECT_STREQ(status_label(sync_core::SourceStatus::Timestamp), "timestamp only");
  EXPECT_STREQ(status_label(sync_core::SourceStatus::Unplaced), "not placed");
}

TEST(Inspector, OverviewBeforeAnalysis) {
  const Session s = session(false);
  const Overview o = overview(s);
  ASSERT_EQ(o.files.size(), 4u);
  EXPECT_EQ(o.files[2].track, "Cam B");
  EXPECT_EQ(o.files[2].name, "b.wav");
  for (const FileRow& f : o.files) {
    EXPECT_EQ(f.status, "-");
    EXPECT_EQ(f.offset, "");
    EXPECT_EQ(f.masked, "");
  }
  EXPECT_EQ(o.warnings_title, "WARNINGS (0)");
  EXPECT_EQ(o.empty_warnings, "Run Analyze to align the tracks.");
  // No result: no details, even with a selection.
  EXPECT_FALSE(details(s, 0, std::nullopt));
}

TEST(Inspector, OverviewAfterAnalysis) {
  Session s = session(true);
  s.manual_offsets[3] = 0.25;
  const Overview o = overview(s);
  EXPECT_EQ(o.files[0].status, "reference");
  EXPECT_EQ(o.files[1].status, "not placed");
  EXPECT_EQ(o.files[2].offset, "+2.500 s");  // solved 7.5, origin 5
  EXPECT_EQ(o.files[3].offset, "+1.750 s");  // manual 0.25, origin -1.5
  EXPECT_EQ(o.files[0].masked, "12.3% masked");
  EXPECT_EQ(o.files[1].masked, "");  // its analysis failed
  ASSERT_FALSE(o.warnings.empty());
  EXPECT_EQ(o.warnings[0], "/media/a2.wav: decode: damaged");
  EXPECT_EQ(o.warnings_title, "WARNINGS (" + std::to_string(o.warnings.size()) + ")");
  EXPECT_EQ(o.empty_warnings, "No problems found.");
}

// The decoder's report as a person reads it: what it said, once, without the path, the
// kind of failure or the decoding library's log prefixes, in a length the details hold.
TEST(Inspector, DecoderTextIsShortenedWithoutThePath) {
  const std::filesystem::path file = "/shows/day 1/cam 3.mp4";
  struct Case {
    const char* name;
    std::string detail;
    std::string shown;
  };
  const Case cases[] = {
      {"both routes, the tool's report over two lines",
       "decode: /shows/day 1/cam 3.mp4: Invalid data found when processing input; ffmpeg: /shows/day 1/cam 3.mp4: "
       "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55dece074480] moov atom not found\n"
       "file:/shows/day 1/cam 3.mp4: Invalid data found when processing input",
       "Invalid data found when processing input; ffmpeg: moov atom not found"},
      {"a tool that named only the file", "decode: /shows/day 1/cam 3.mp4: no audio track; ffmpeg: /shows/day 1/cam 3.mp4:",
       "no audio track"},
      {"an opening failure", "io: /shows/day 1/cam 3.mp4: Permission denied", "Permission denied"},
      {"another file's path stays", "decode: /shows/day 1/cam 3.mp4: refers to /shows/day 1/cam 3.mp4.idx, absent",
       "refers to /shows/day 1/cam 3.mp4.idx, absent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(short_decoder_text(c.detail, file), c.shown) << c.name;
  }

  // A long report is cut at a word, and never inside a character.
  std::string many = "decode: ";
  for (int i = 0; i < 40; ++i) many += "trame endommagée " + std::to_string(i) + " ";
  const std::string cut = short_decoder_text(many, file);
  EXPECT_LE(cut.size(), 240u + std::string("…").size());
  EXPECT_TRUE(cut.ends_with("…")) << cut;
  EXPECT_TRUE(base::is_valid_utf8(cut));
  EXPECT_TRUE(std::string_view(many).substr(8).starts_with(cut.substr(0, cut.size() - std::string("…").size())));
}

TEST(Inspector, ReadErrorSaysWhyInWordsFirstAndThePathOnce) {
  const std::filesystem::path file = "/shows/cam 3.mp4";
  const ReadFailure failure{"cam 3.mp4: not a media file the program can read (the file may be damaged or incomplete)",
                            "decode: /shows/cam 3.mp4: Invalid data found when processing input"};
  EXPECT_EQ(read_error_text(failure, file),
            "cam 3.mp4: not a media file the program can read (the file may be damaged or incomplete)\n"
            "The decoder said: Invalid data found when processing input\n"
            "File: /shows/cam 3.mp4");
  EXPECT_EQ(read_error_text({}, file), "");
}

TEST(Inspector, MatchListTagsAndChoice) {
  Session s = session(true);
  const auto& r = *s.result;
  // Source 3 is in pairs 1 (weight 0.5) and 2 (weight 12).
  EXPECT_EQ(match_list(r, 3), (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(match_tag(r, 0), Tag::Used);
  EXPECT_EQ(match_tag(r, 1), Tag::CoarseOnly);
  EXPECT_EQ(match_tag(r, 2), Tag::Rejected);  // fine, but its edge was rejected
  EXPECT_STREQ(tag_text(Tag::CoarseOnly), "coarse only");

  // A rejected timestamp edge naming the pair does not count.
  sync_core::SyncResult ts = r;
  ts.edges = {{.pair = 0, .a = 0, .b = 2, .offset = 0, .weight = 1, .residual = 0, .from_timestamp = true,
               .rejected = true}};
  EXPECT_EQ(match_tag(ts, 0), Tag::Used);

  // Equal weights keep pair order; NaN weighs as the largest in total order.
  sync_core::SyncResult eq;
  eq.pairs = {{0, 1, match(0, 3, 12, false)}, {1, 2, match(0, 3, 12, false)}, {0, 1, match(0, 9, 12, true)}};
  EXPECT_EQ(match_list(eq, 1), (std::vector<std::size_t>{2, 0, 1}));

  const std::vector<std::size_t> list = {2, 0};
  EXPECT_EQ(chosen_match(list, 0), 0u);
  EXPECT_EQ(chosen_match(list, 1), 2u);  // pair 1 is not this file's: the heaviest
  EXPECT_EQ(chosen_match(list, std::nullopt), 2u);
  EXPECT_FALSE(chosen_match({}, 1));
}

TEST(Inspector, DetailsOfTheSelectedFile) {
  Session s = session(true);
  auto d = details(s, 2, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->title, "b.wav");
  EXPECT_EQ(d->placement, "Cam B · placed by audio · starts at 0:07.50 (+2.500 s)");
  EXPECT_FALSE(d->can_reset);
  EXPECT_EQ(d->matches_title, "MATCHES (2)");
  ASSERT_EQ(d->matches.size(), 2u);
  EXPECT_EQ(d->matches[0].pair, 2u);
  EXPECT_EQ(d->matches[0].other, "r.wav");
  EXPECT_EQ(d->matches[0].windows, "12/12");
  EXPECT_EQ(d->matches[0].drift, "+0.0 ppm");
  EXPECT_TRUE(d->matches[0].chosen);
  EXPECT_EQ(d->matches[1].other, "a1.wav");  // b is B of pair 0: the other is A
  EXPECT_EQ(d->matches[1].drift, "+1.2 ppm");  // 1.25 is 1.25 exactly: nearest even digit
  EXPECT_EQ(d->summary, "b.wav ↔ r.wav: lag 9.0000 s, 12 of 12 windows agree");

  // A moved file: its placement tail, the reset button; a negative position shows 0.
  s.manual_offsets[2] = -3.0;
  d = details(s, 2, 0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->placement, "Cam B · placed by audio · starts at 0:00.00 (-8.000 s) · moved by hand");
  EXPECT_TRUE(d->can_reset);
  EXPECT_EQ(d->chosen, 0u);
  EXPECT_TRUE(d->matches[1].chosen);
  EXPECT_EQ(d->summary, "a1.wav ↔ b.wav: lag -7.5000 s, 10 of 12 windows agree");

  // No selection: the overview.
  EXPECT_FALSE(details(s, std::nullopt, std::nullopt));
}

TEST(Inspector, FileWithoutMatches) {
  const Session s = session(true);
  const auto d = details(s, 1, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->matches_title, "MATCHES (0)");
  EXPECT_FALSE(d->chosen);
  EXPECT_EQ(d->summary, "");
}

TEST(Inspector, ScatterGeometry) {
  // 200 × 108: centre 54, 50 ms = 50 px.
  const Rect bounds{100.0f, 20.0f, 200.0f, 108.0f};
  const ScatterColors colors = scatter_colors();
  // Line: lag 1.0 s at mid 10 s, 100 ppm drift.
  auto win = [](double time, double ms_off, bool used) {
    const double line = 1.0 + 100e-6 * (time - 10.0);
    return sync_core::WindowLag{.time = time, .lag = line + ms_off / 1000.0, .ratio = 2.0f, .used = used};
  };
  const std::vector<sync_core::WindowLag> windows = {win(2.0, 0.0, true), win(6.0, 15.0, true),
                                                     win(10.0, -80.0, false), win(std::nan(""), 0.0, true),
                                                     win(12.0, 80.0, false)};
  RecordingCanvas canvas;
  scatter(windows, 1.0, 10.0, 100.0, bounds, colors, canvas);
  const auto q = canvas.of(RecordingCanvas::Kind::Quad);
  ASSERT_EQ(q.size(), 3u + windows.size());
  EXPECT_EQ(q[0].rect, bounds);
  EXPECT_EQ(q[0].fill, colors.plot);
  // The ±15 ms band is ±0.3 of the half range.
  EXPECT_FLOAT_EQ(q[1].rect.y, 20.0f + 54.0f - 15.0f);
  EXPECT_FLOAT_EQ(q[1].rect.h, 30.0f);
  EXPECT_FLOAT_EQ(q[1].fill.a, colors.band.a * 0.1f);
  EXPECT_EQ(q[2].rect, (Rect{100.0f, 74.0f, 200.0f, 1.0f}));
  auto centre = [&](std::size_t i) { return Point{q[3 + i].rect.x + 1.5f, q[3 + i].rect.y + 1.5f}; };
  // Times 2..12 over 10 s: x = 104 + (t - 2) / 10 × 192.
  EXPECT_FLOAT_EQ(centre(0).x, 104.0f);
  EXPECT_NEAR(centre(0).y, 74.0f, 1e-3);  // on the line: the zero line (float narrowing)
  EXPECT_NEAR(centre(1).y, 74.0f - 15.0f, 1e-3);  // 15 ms above: the band's upper edge
  EXPECT_FLOAT_EQ(centre(2).y, 74.0f + 50.0f);  // 80 ms below: held at the edge
  EXPECT_FLOAT_EQ(centre(4).y, 74.0f - 50.0f);
  EXPECT_FLOAT_EQ(centre(4).x, 296.0f);
  EXPECT_EQ(q[3].fill, colors.used);
  EXPECT_EQ(q[5].fill, colors.outlier);
  EXPECT_EQ(q[3].rect.w, 3.0f);
  EXPECT_EQ(q[3].radius, 1.5f);

  // Every window at one time: a span of 1 s, every dot at x0 + 4.
  RecordingCanvas one;
  const std::vector<sync_core::WindowLag> same = {win(5.0, 0.0, true), win(5.0, 3.0, true)};
  scatter(same, 1.0, 10.0, 100.0, bounds, colors, one);
  for (std::size_t i = 3; i < 5; ++i) EXPECT_FLOAT_EQ(one.ops[i].rect.x + 1.5f, 104.0f);

  // No windows: the plot, band and zero line only.
  RecordingCanvas none;
  scatter({}, 1.0, 10.0, 100.0, bounds, colors, none);
  EXPECT_EQ(none.ops.size(), 3u);
}

}  // namespace
}  // namespace vandrelume::inspector
