// Small Live Set documents written inline for the tests, and an independent gzip
// pair over zlib so the library's own codec is never its own judge.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <vector>

#include <stdexcept>
#include <string>
#include <string_view>

#include "als/lib.hpp"

namespace als_test {

struct ClipXml {
  std::string time = "8";
  std::string current_start = "8";
  std::string current_end = "12";
  std::string loop_start = "2";
  std::string loop_end = "10";
  std::string start_relative = "0.5";
  std::string loop_on = "false";
  std::string warped = "false";
  bool hidden = true;
  std::string name = "take";
  std::string relative = "Samples/a.wav";
  std::string absolute = "";
  std::string markers = "";  // WarpMarker elements
};

inline std::string clip_xml(const ClipXml& c) {
  std::string s = "<AudioClip Id=\"0\" Time=\"" + c.time + "\">\n";
  s += "  <CurrentStart Value=\"" + c.current_start + "\" />\n";
  s += "  <CurrentEnd Value=\"" + c.current_end + "\" />\n";
  s += "  <Loop>\n    <LoopStart Value=\"" + c.loop_start + "\" />\n    <LoopEnd Value=\"" + c.loop_end + "\" />\n";
  s += "    <StartRelative Value=\"" + c.start_relative + "\" />\n    <LoopOn Value=\"" + c.loop_on + "\" />\n";
  if (c.hidden) s += "    <HiddenLoopStart Value=\"0\" />\n    <HiddenLoopEnd Value=\"20\" />\n";
  s += "  </Loop>\n  <Name Value=\"" + c.name + "\" />\n";
  s += "  <WarpMarkers>" + c.markers + "</WarpMarkers>\n";
  s += "  <SampleRef><FileRef><RelativePath Value=\"" + c.relative + "\" /><Path Value=\"" + c.absolute +
       "\" /></FileRef></SampleRef>\n";
  s += "  <IsWarped Value=\"" + c.warped + "\" />\n</AudioClip>\n";
  return s;
}

inline std::string track_xml(std::string_view id, std::string_view name, std::string_view clips) {
  std::string s = "<AudioTrack Id=\"" + std::string(id) + "\">\n<Name><EffectiveName Value=\"" + std::string(name) +
                  "\" /></Name>\n<DeviceChain><MainSequencer><Sample><ArrangerAutomation><Events>\n";
  s += clips;
  s += "</Events></ArrangerAutomation></Sample></MainSequencer></DeviceChain>\n</AudioTrack>\n";
  return s;
}

// An automation envelope for the tempo (AutomationTarget Id 8) with these events.
inline std::string tempo_envelope(std::string_view v1, std::string_view v2) {
  return "<AutomationEnvelope Id=\"1\">\n<EnvelopeTarget><PointeeId Value=\"8\" /></EnvelopeTarget>\n"
         "<Automation><Events><FloatEvent Id=\"2\" Time=\"0\" Value=\"" +
         std::string(v1) + "\" /><FloatEvent Id=\"3\" Time=\"4\" Value=\"" + std::string(v2) +
         "\" /></Events></Automation>\n</AutomationEnvelope>";
}

inline std::string set_xml(std::string_view tracks, std::string_view tempo = "120", std::string_view envelopes = "",
                           std::string_view main = "MainTrack") {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton MajorVersion=\"5\" Creator=\"Ableton Live 11.3\">\n<LiveSet>\n";
  s += "<Tracks>\n" + std::string(tracks) + "</Tracks>\n";
  s += "<" + std::string(main) + ">\n<AutomationEnvelopes><Envelopes>\n" + std::string(envelopes) +
       "\n</Envelopes></AutomationEnvelopes>\n";
  s += "<DeviceChain><Mixer><Tempo><LomId Value=\"0\" /><Manual Value=\"" + std::string(tempo) +
       "\" /><AutomationTarget Id=\"8\"><LockEnvelope Value=\"0\" /></AutomationTarget></Tempo></Mixer></DeviceChain>\n";
  s += "</" + std::string(main) + ">\n</LiveSet>\n</Ableton>\n";
  return s;
}

// gzip through zlib's own wrapper (16 + window bits), not the library's encoder.
inline std::string gzip(std::string_view text, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::string gunzip(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("inflate");
  return out;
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
