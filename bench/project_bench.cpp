// Opening and writing XMEML documents of the size real Premiere exports reach (about
// 1 MB): the reader must stay far below a second, so nothing may look up the whole
// document or every clip for each clip item.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "project/export.hpp"
#include "project/xmeml.hpp"

namespace {

// Premiere's shape: per recording one video item holding the file's definition and two
// linked audio items referring to it, each with the filter boilerplate Premiere writes.
std::string premiere_document(int files) {
  const std::string rate = "<rate><timebase>30</timebase><ntsc>TRUE</ntsc></rate>";
  const std::string filler =
      "<filter><effect><name>Audio Levels</name><effectid>audiolevels</effectid><effectcategory>audiolevels"
      "</effectcategory><effecttype>audiolevels</effecttype><mediatype>audio</mediatype><parameter authoringApp="
      "\"PremierePro\"><parameterid>level</parameterid><name>Level</name><valuemin>0</valuemin><valuemax>3.98109"
      "</valuemax><value>1</value></parameter></effect></filter>"
      "<logginginfo><description></description><scene></scene><shottake></shottake><lognote></lognote></logginginfo>"
      "<labels><label2>Iris</label2></labels>";
  std::string video;
  std::string a1;
  std::string a2;
  for (int i = 0; i < files; ++i) {
    const int start = i * 300;
    const std::string times = fmt::format("<start>{}</start><end>{}</end><in>{}</in><out>{}</out>", start,
                                          start + 290, 30 + i % 7, 320 + i % 7);
    const std::string def = fmt::format(
        "<file id=\"file-{0}\"><name>Clip {0}.mov</name><pathurl>file://localhost/D%3a/Shoot/Day%201/Clip%20{0}.mov"
        "</pathurl>{1}<duration>9000</duration><timecode>{1}<string>00;00;00;00</string><frame>0</frame>"
        "<displayformat>DF</displayformat></timecode><media><video><samplecharacteristics>{1}<width>1920</width>"
        "<height>1080</height></samplecharacteristics></video><audio><samplecharacteristics><depth>16</depth>"
        "<samplerate>48000</samplerate></samplecharacteristics><channelcount>2</channelcount></audio></media></file>",
        i, rate);
    const std::string links = fmt::format(
        "<link><linkclipref>clipitem-v{0}</linkclipref><mediatype>video</mediatype><trackindex>1</trackindex>"
        "<clipindex>{1}</clipindex></link><link><linkclipref>clipitem-a{0}</linkclipref><mediatype>audio</mediatype>"
        "<trackindex>1</trackindex><clipindex>{1}</clipindex><groupindex>1</groupindex></link>",
        i, i + 1);
    video += fmt::format("<clipitem id=\"clipitem-v{0}\"><masterclipid>masterclip-{0}</masterclipid><name>Clip {0}"
                         "</name><enabled>TRUE</enabled><duration>9000</duration>{1}{2}{3}{4}</clipitem>\n",
                         i, rate, times, def, links);
    for (std::string* track : {&a1, &a2}) {
      *track += fmt::format("<clipitem id=\"clipitem-a{0}\"><masterclipid>masterclip-{0}</masterclipid><name>Clip {0}"
                            "</name><enabled>TRUE</enabled><duration>9000</duration>{1}{2}<file id=\"file-{0}\"/>"
                            "<sourcetrack><mediatype>audio</mediatype><trackindex>1</trackindex></sourcetrack>{3}{4}"
                            "</clipitem>\n",
                            i, rate, times, filler, links);
    }
  }
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n"
                     "<sequence id=\"sequence-1\"><name>Big</name>{}<media><video><track>\n{}</track></video>"
                     "<audio><track>\n{}</track><track>\n{}</track></audio></media></sequence></xmeml>\n",
                     rate, video, a1, a2);
}

void BM_XmemlOpen(benchmark::State& state) {
  const std::string text = premiere_document(static_cast<int>(state.range(0)));
  std::size_t clips = 0;
  for (auto _ : state) {
    auto x = project::xmeml::Xmeml::from_str("/bench/big.xml", text);
    if (!x) state.SkipWithError(x.error().c_str());
    clips = (*x)->clips().size();
    benchmark::DoNotOptimize(clips);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["clips"] = static_cast<double>(clips);
}
BENCHMARK(BM_XmemlOpen)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_XmemlWrite(benchmark::State& state) {
  const std::string text = premiere_document(static_cast<int>(state.range(0)));
  auto x = project::xmeml::Xmeml::from_str("/bench/big.xml", text);
  if (!x) {
    state.SkipWithError(x.error().c_str());
    return;
  }
  const project::Timeline timeline =
      project::Timeline::build(**x, {}, [&](std::size_t clip) { return (*x)->media(clip); });
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = project::xmeml::write(timeline).text.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_XmemlWrite)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
