// Every copy and export of the shared corpus read by the interchange format's reference
// library and its editor adapters (../shared/real-client): what an editor's import
// pipeline sees. Skips where the library or the corpus is absent.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "project/export.hpp"
#include "project/lib.hpp"
#include "testkit/corpus.hpp"
#include "testkit/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The library's packages: VANDRELUME_REAL_CLIENT, else beside the corpus.
std::optional<fs::path> real_client() {
  const char* env = std::getenv("VANDRELUME_REAL_CLIENT");
  const fs::path dir = env != nullptr && *env != '\0' ? fs::path(env)
                                                      : fs::path(VANDRELUME_CORPUS_DEFAULT).parent_path() / "real-client";
  std::error_code ec;
  if (!fs::is_directory(dir / "site-packages" / "opentimelineio", ec)) return std::nullopt;
  return dir / "site-packages";
}

// The system's own python3, which the library is built for.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Reads each file given with the adapter of its kind and writes, as JSON, for each: did
// it open, the error where not, and the names of the clips (Reaper: the items) it saw.
constexpr const char* kReader = R"(import json, sys, warnings
warnings.filterwarnings("ignore")
out = []
for path in sys.argv[2:]:
    entry = {"path": path, "ok": False, "error": "", "names": []}
    try:
        text = open(path, encoding="utf-8").read()
        if text.lstrip().startswith("<REAPER_PROJECT"):
            import rpp
            project = rpp.loads(text)
            for item in project.findall(".//ITEM"):
                name = item.find("NAME")
                if name is not None and len(name) > 1:
                    entry["names"].append(name[1])
        else:
            import opentimelineio as otio
            adapter = "otio_json" if path.endswith(".otio") else "fcpx_xml" if "<fcpxml" in text[:2000] else "fcp_xml"
            timeline = otio.adapters.read_from_file(path, adapter_name=adapter)
            entry["names"] = [c.name for c in timeline.find_clips()]
        entry["ok"] = True
    except Exception as e:
        entry["error"] = type(e).__name__ + ": " + str(e)
    out.append(entry)
json.dump(out, open(sys.argv[1], "w"))
)";

struct Reading {
  bool ok = false;
  std::string error;
  std::multiset<std::string> names;
};

std::map<fs::path, Reading> read_all(const fs::path& packages, const fs::path& dir, const std::vector<fs::path>& files) {
  const fs::path script = dir / "read.py";
  std::ofstream(script) << kReader;
  const fs::path result = dir / "read.json";
  std::string command = "PYTHONPATH='" + packages.native() + "' " + python() + " '" + script.native() + "' '" +
                        result.native() + "'";
  for (const fs::path& f : files) command += " '" + f.native() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::map<fs::path, Reading> out;
  const auto text = base::read_file(result);
  if (!text) {
    ADD_FAILURE() << "no reading: " << text.error();
    return out;
  }
  for (const auto& e : nlohmann::json::parse(*text)) {
    Reading r{e["ok"].get<bool>(), e["error"].get<std::string>(), {}};
    for (const auto& n : e["names"]) r.names.insert(n.get<std::string>());
    out[fs::path(e["path"].get<std::string>())] = std::move(r);
  }
  return out;
}

struct Written {
  fs::path input;  // the document read
  fs::path out;
  std::vector<std::string> clips;  // the program's clips, by name
};

// Sounds inside the clips that sync them, with their roles, as Final Cut Pro writes a
// synchronized clip: forms the corpus lacks.
constexpr const char* kSyncedClips = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE fcpxml>
<fcpxml version="1.10">
<resources>
<format id="r1" frameDuration="1/25s" width="1920" height="1080"/>
<asset id="r2" name="cam" start="0s" duration="100s" hasVideo="1" format="r1" hasAudio="1" audioSources="1" audioChannels="2" audioRate="48000"><media-rep kind="original-media" src="file:///m/cam.mov"/></asset>
<asset id="r3" name="rec" start="0s" duration="100s" hasAudio="1" audioSources="1" audioChannels="2" audioRate="48000"><media-rep kind="original-media" src="file:///m/rec.wav"/></asset>
</resources>
<library><event name="E"><project name="Synced">
<sequence format="r1" duration="40s" tcStart="0s" tcFormat="NDF"><spine>
<sync-clip name="Take 1" offset="0s" start="0s" duration="20s" tcFormat="NDF">
  <video ref="r2" offset="0s" start="0s" duration="20s"/>
  <audio ref="r3" lane="-1" offset="0s" start="3s" duration="20s" srcCh="1" role="dialogue.boom"/>
  <audio ref="r3" lane="-2" offset="0s" start="3s" duration="20s" srcCh="2" role="dialogue.lav"/>
  <sync-source sourceID="storyline"><audio-role-source role="dialogue.cam" active="0"/></sync-source>
</sync-clip>
<clip name="Take 2" offset="20s" start="30s" duration="20s" format="r1">
  <video ref="r2" offset="30s" start="30s" duration="20s">
    <audio ref="r2" lane="-1" offset="30s" start="30s" duration="20s" role="dialogue.cam"/>
  </video>
  <audio ref="r3" lane="-2" offset="30s" start="33s" duration="20s" role="dialogue.boom"/>
</clip>
</spine></sequence></project></event></library>
</fcpxml>
)";

TEST(RealClient, EveryCopyAndExportOfTheCorpusOpensWithTheReferenceAdapters) {
  const auto packages = real_client();
  if (!packages) GTEST_SKIP() << "no real client beside the corpus (set VANDRELUME_REAL_CLIENT)";
  const testkit::TempDir dir("project-real-client");
  std::vector<fs::path> documents = {dir.write("synced-clips.fcpxml", kSyncedClips)};
  for (const char* format : {"fcpxml", "xmeml", "rpp", "otio"}) {
    const auto folder = testkit::corpus_dir(format);
    if (!folder) continue;
    for (const auto& entry : fs::recursive_directory_iterator(*folder)) {
      const fs::path& path = entry.path();
      if (path.extension() == ".ogg" || path.extension() == ".wav" || path.parent_path().extension() == ".fcpxmld") {
        continue;
      }
      documents.push_back(path);
    }
  }
  std::vector<Written> written;
  std::vector<fs::path> inputs;
  for (const fs::path& path : documents) {
    auto opened = project::open(path);
    if (!opened) continue;  // refused: the corpus tests say why
    const project::Project& p = **opened;
    const fs::path document = fs::is_directory(path) ? path / "Info.fcpxml" : path;
    inputs.push_back(document);
    std::vector<std::string> clips;
    for (const project::ClipSpan& c : p.clips()) clips.push_back(c.name);
    for (const project::Target target : {project::Target(project::Target::Same), project::Target(project::Target::Fcpxml),
                                         project::Target(project::Target::Xmeml), project::Target(project::Target::Reaper)}) {
      const fs::path out = dir.path() / fmt::format("{}-{}.{}", inputs.size(), static_cast<int>(target), target.extension(p));
      const auto notes = project::export_::export_(target, p, {}, [&](std::size_t i) { return p.media(i); }, out);
      ASSERT_TRUE(notes.has_value()) << path << ": " << notes.error();
      written.push_back({document, out, clips});
    }
  }
  std::vector<fs::path> files = inputs;
  for (const Written& w : written) files.push_back(w.out);
  const std::map<fs::path, Reading> read = read_all(*packages, dir.path(), files);
  std::size_t opened = 0;
  for (const Written& w : written) {
    SCOPED_TRACE(w.input.native() + " -> " + w.out.filename().native());
    const auto found = read.find(w.out);
    ASSERT_NE(found, read.end());
    const Reading& r = found->second;
    if (!r.ok) {
      // An adapter's own limit: the copy holds the form of the input it fails on too.
      const auto in = read.find(w.input);
      const bool same_refusal = in != read.end() && !in->second.ok && in->second.error == r.error &&
                                w.input.extension() == w.out.extension();
      EXPECT_TRUE(same_refusal) << r.error;
      continue;
    }
    ++opened;
    // Every clip the program syncs is in what the editor imports, by its name.
    for (const std::string& name : w.clips) EXPECT_TRUE(r.names.contains(name)) << name;
  }
  RecordProperty("copies and exports", static_cast<int>(written.size()));
  RecordProperty("opened", static_cast<int>(opened));
}

}  // namespace
