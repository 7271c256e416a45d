// Real sets saved by several versions of Live, and broken files, from the shared
// corpus (testkit::corpus_dir). Skipped where the folder is absent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "als/lib.hpp"
#include "base/number.hpp"
#include "set_text.hpp"
#include "testkit/corpus.hpp"

namespace {

namespace fs = std::filesystem;

struct Expected {
  std::string error;                // empty: the set opens
  std::vector<std::size_t> clips;   // clips per audio track, in order
  // The copy without moves is the set's own text: no clip is warped or plays its
  // loop once, and no tempo automation varies.
  bool copy_is_the_set = false;
  double tempo = 0.0;
};

// What the documents hold, counted by hand in their text: audio tracks of Tracks and
// AudioClip elements of each one's arrangement (session clips do not count).
const std::map<std::string, Expected>& known() {
  static const std::map<std::string, Expected> k = {
      {"11.0.12.als", {"", {0, 9}, true, 172.0}},
      {"example-120.als", {"", {4}, true, 119.999992}},
      // Live 8 keeps its mixer in MasterTrack/MasterChain and its tempo as automation
      // events only, without a Manual value; one clip is warped and the tempo varies.
      {"live8-patch-markers-auto.als", {"", {6, 1, 1, 1, 0}, false, 95.3}},
      {"empty.als", {"io: not a gzip file", {}}},
      {"junk.als", {"io: not a gzip file", {}}},
  };
  return k;
}

void check_ranges(const als::LiveSet& set) {
  const auto raw = [&](als::ByteRange r) { return set.xml.substr(r.first, r.second - r.first); };
  for (const als::Track& t : set.tracks) {
    for (const als::Clip& c : t.clips) {
      for (const auto* f : {&c.time, &c.current_start, &c.current_end, &c.loop_start, &c.loop_end, &c.start_relative}) {
        const std::string text = raw(f->range);
        // Live writes plain numbers; a reference would need the XML reader to resolve.
        if (text.find('&') == std::string::npos) {
          EXPECT_EQ(base::parse_f64(text), f->value) << text;
        }
      }
      EXPECT_EQ(raw(c.loop_on.range), c.loop_on.value ? "true" : "false");
      EXPECT_EQ(raw(c.is_warped.range), c.is_warped.value ? "true" : "false");
    }
  }
  EXPECT_EQ(base::parse_f64(raw(set.tempo.range)), set.tempo.value);
}

TEST(Corpus, EverySetOpensOrIsRefusedWithOneMessage) {
  const auto found = testkit::corpus_dir("als");
  if (!found) GTEST_SKIP() << testkit::corpus_absent("als");
  const fs::path& dir = *found;
  std::size_t seen = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    ++seen;
    auto set = als::LiveSet::open(e.path());
    const auto it = known().find(name);
    if (!set) {
      EXPECT_FALSE(set.error().text().empty());
      EXPECT_EQ(set.error().text().find('\n'), std::string::npos);
      if (it != known().end()) {
        EXPECT_EQ(set.error().text(), it->second.error);
      }
      continue;
    }
    if (it != known().end()) {
      EXPECT_EQ(it->second.error, "");
      std::vector<std::size_t> clips;
      for (const als::Track& t : set->tracks) clips.push_back(t.clips.size());
      EXPECT_EQ(clips, it->second.clips);
      EXPECT_EQ(set->tempo.value, it->second.tempo);
    }
    check_ranges(*set);
    (void)set->sample_issues();
    for (const als::Track& t : set->tracks) {
      for (const als::Clip& c : t.clips) EXPECT_FALSE(c.path.empty()) << c.name;  // every version names its sample
    }

    // Without moves only warp, loop and timing of clips that are unwarped change, and a
    // value that changes changes its number, never only its spelling.
    const std::string kept = set->synced({}).xml;
    if (it != known().end() && it->second.copy_is_the_set) {
      EXPECT_TRUE(kept == set->xml);
    }
    const auto kept_edits = als_test::replaced(set->xml, kept, als_test::writable(*set));
    const auto old_text = [&](als::ByteRange r) { return set->xml.substr(r.first, r.second - r.first); };
    for (const als::Track& t : set->tracks) {
      for (const als::Clip& c : t.clips) {
        for (const auto* f : {&c.time, &c.current_start, &c.current_end, &c.loop_start, &c.loop_end}) {
          const std::string& now = kept_edits.at(f->range.first);
          if (!c.is_warped.value && !c.loop_on.value) {
            EXPECT_EQ(now, old_text(f->range));
          } else if (now != old_text(f->range)) {
            EXPECT_NE(base::parse_f64(now), f->value) << c.name << ": " << now;
          }
        }
      }
    }

    // Every clip moved one second later and cut to one second: the copy differs from
    // the set only inside the recorded ranges.
    std::vector<als::Placement> moves;
    for (std::size_t i = 0; i < set->tracks.size(); ++i) {
      for (std::size_t j = 0; j < set->tracks[i].clips.size(); ++j) {
        const double at = set->tracks[i].clips[j].current_start.value * 60.0 / set->tempo.value + 1.0;
        moves.push_back({1.0, i, j, at});
      }
    }
    const als::Synced synced = set->synced(moves);
    const auto edits = als_test::replaced(set->xml, synced.xml, als_test::writable(*set));
    for (const auto& [at, text] : edits) {
      EXPECT_TRUE(text.empty() || base::parse_f64(text) || text == "false" || text == "true") << text;
    }
    auto reread = als::LiveSet::from_xml(set->path, synced.xml);
    ASSERT_TRUE(reread) << reread.error().text();
    EXPECT_EQ(reread->tracks.size(), set->tracks.size());
  }
  EXPECT_GE(seen, known().size());
}

}  // namespace
