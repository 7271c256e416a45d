// The check that a synced copy differs from its set only inside the ranges the
// writer may change.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "als/lib.hpp"

namespace als_test {

// Reads a set from its text; a failure fails the test and gives an empty set.
inline als::LiveSet read(const std::string& xml, std::filesystem::path path = "/m/Song.als") {
  auto set = als::LiveSet::from_xml(std::move(path), xml);
  if (!set) ADD_FAILURE() << set.error().text();
  return set ? std::move(*set) : als::LiveSet{};
}

// Every range the writer may touch: the clips' fields and the removals.
inline std::vector<als::ByteRange> writable(const als::LiveSet& set) {
  std::vector<als::ByteRange> out(set.removals);
  for (const als::Track& t : set.tracks) {
    for (const als::Clip& c : t.clips) {
      for (const auto* f : {&c.time, &c.current_start, &c.current_end, &c.loop_start, &c.loop_end, &c.start_relative}) {
        out.push_back(f->range);
      }
      out.push_back(c.loop_on.range);
      out.push_back(c.is_warped.range);
      if (c.hidden_loop_start) out.push_back(c.hidden_loop_start->range);
      if (c.hidden_loop_end) out.push_back(c.hidden_loop_end->range);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Checks that `copy` is `original` with only the given ranges replaced, and returns
// what each range became, keyed by its start. A replacement never holds the byte
// that follows its range (a quote after a value, white space after an envelope), so
// each one ends where that byte next appears.
inline std::map<std::size_t, std::string> replaced(const std::string& original, const std::string& copy,
                                            const std::vector<als::ByteRange>& ranges) {
  std::map<std::size_t, std::string> out;
  std::size_t from = 0;  // in original
  std::size_t at = 0;    // in copy
  for (const als::ByteRange& r : ranges) {
    const std::string kept = original.substr(from, r.first - from);
    if (copy.compare(at, kept.size(), kept) != 0) {
      ADD_FAILURE() << "the copy differs outside the ranges before byte " << r.first;
      return out;
    }
    at += kept.size();
    const std::size_t end = r.second < original.size() ? copy.find(original[r.second], at) : copy.size();
    out[r.first] = copy.substr(at, end - at);
    at = end;
    from = r.second;
  }
  EXPECT_EQ(copy.substr(at), original.substr(from)) << "the copy differs after the last range";
  return out;
}

}  // namespace als_test
