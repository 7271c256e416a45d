// Small Live Set documents (the XML inside a set's gzip) written inline, for the
// tests of the Live Set library and of the project adapter. Every value is given as
// the text that goes between the quotes, so a test can write malformed values too.
#pragma once

#include <string>
#include <string_view>

namespace testkit::live_set {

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
  std::string disabled = "";  // the Disabled value; no element when empty
};

// A warped clip looping beats 0 to `loop_end` of its sample, on the arrangement from
// `current_start` to `current_end` (beats).
inline ClipXml looped(std::string loop_end, std::string current_start, std::string current_end) {
  ClipXml c;
  c.warped = "true";
  c.loop_on = "true";
  c.loop_start = "0";
  c.loop_end = std::move(loop_end);
  c.start_relative = "0";
  c.time = current_start;
  c.current_start = std::move(current_start);
  c.current_end = std::move(current_end);
  return c;
}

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
  if (!c.disabled.empty()) s += "  <Disabled Value=\"" + c.disabled + "\" />\n";
  s += "  <IsWarped Value=\"" + c.warped + "\" />\n</AudioClip>\n";
  return s;
}

// An audio track with `clips` in its Arrangement and `session` (session_slot elements)
// in its Session View.
inline std::string track_xml(std::string_view id, std::string_view name, std::string_view clips,
                             std::string_view session = "") {
  std::string s = "<AudioTrack Id=\"" + std::string(id) + "\">\n<Name><EffectiveName Value=\"" + std::string(name) +
                  "\" /></Name>\n<DeviceChain><MainSequencer>";
  s.append("<ClipSlotList>").append(session).append("</ClipSlotList>");
  s += "<Sample><ArrangerAutomation><Events>\n";
  s += clips;
  s += "</Events></ArrangerAutomation></Sample></MainSequencer></DeviceChain>\n</AudioTrack>\n";
  return s;
}

// One Session View slot holding `clip` (a clip_xml), or an empty slot.
inline std::string session_slot(std::string_view clip = "") {
  std::string s = "<ClipSlot Id=\"0\"><LomId Value=\"0\" /><ClipSlot>";
  s += clip.empty() ? std::string("<Value />") : "<Value>" + std::string(clip) + "</Value>";
  s += "</ClipSlot><HasStop Value=\"true\" /></ClipSlot>";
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
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ableton MajorVersion=\"5\" Creator=\"Ableton Live 11.3\">\n<LiveSet>\n";
  s.append("<Tracks>\n").append(tracks).append("</Tracks>\n");
  s.append("<").append(main).append(">\n<AutomationEnvelopes><Envelopes>\n").append(envelopes);
  s.append("\n</Envelopes></AutomationEnvelopes>\n");
  s.append("<DeviceChain><Mixer><Tempo><LomId Value=\"0\" /><Manual Value=\"").append(tempo);
  s.append("\" /><AutomationTarget Id=\"8\"><LockEnvelope Value=\"0\" /></AutomationTarget></Tempo></Mixer></DeviceChain>\n");
  s.append("</").append(main).append(">\n</LiveSet>\n</Ableton>\n");
  return s;
}

}  // namespace testkit::live_set
