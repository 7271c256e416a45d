#include "als/lib.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <algorithm>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "gzip.hpp"
#include "parse.hpp"

namespace als {
namespace {

// `path` lies inside `folder` (or is it), compared component by component, so a
// sibling "Samples2" or another spelling of the same folder is not inside.
bool begins_with(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto p = base::path_components(path);
  const auto f = base::path_components(folder);
  return p.size() >= f.size() && std::equal(f.begin(), f.end(), p.begin());
}

}  // namespace

Error Error::unreadable_bytes(std::string detail) {
  Error e(Io, std::move(detail));
  e.bytes_ = true;
  return e;
}

std::string Error::text() const {
  switch (kind_) {
    case Io: return "io: " + detail_;
    case Xml: return "xml: " + detail_;
    case Structure: break;
  }
  return "unexpected set structure: " + detail_;
}

std::pair<double, double> Clip::source_range_secs(double bpm) const {
  const double b0 = loop_start.value + start_relative.value;
  const double len = current_end.value - current_start.value;
  if (!is_warped.value) return {b0, len * 60.0 / bpm + b0};
  const double x0 = b0;
  const double x1 = b0 + len;
  const std::size_t n = warp_markers.size();
  if (n == 0) return {x0, x1};
  if (n == 1) {
    const WarpMarker& m = warp_markers.front();
    return {x0 - m.beat_time + m.sec_time, x1 - m.beat_time + m.sec_time};
  }
  const auto map = [&](double x) {
    std::size_t k = n - 2;
    for (std::size_t i = 1; i < n; ++i) {
      if (warp_markers[i].beat_time > x) {
        k = i - 1;
        break;
      }
    }
    const WarpMarker& a = warp_markers[k];
    const WarpMarker& b = warp_markers[k + 1];
    return (x - a.beat_time) * ((b.sec_time - a.sec_time) / (b.beat_time - a.beat_time)) + a.sec_time;
  };
  return {map(x0), map(x1)};
}

std::expected<LiveSet, Error> LiveSet::open(const std::filesystem::path& path) {
  auto text = detail::gunzip_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return from_xml(path, std::move(*text));
}

std::expected<LiveSet, Error> LiveSet::from_xml(std::filesystem::path path, std::string xml) {
  if (!base::is_valid_utf8(xml)) return std::unexpected(Error::unreadable_bytes("the set is not valid UTF-8 text"));
  LiveSet set;
  set.path = std::move(path);
  set.dir = set.path.parent_path();
  // Made absolute now, so sample paths resolved from it never depend on the working
  // directory at a later time (another format's export turns a relative path into a
  // broken file URL).
  set.base_dir = base::absolute_folder(set.dir);
  set.xml = std::move(xml);

  // pugixml parses the copy in place, so its value pointers give offsets into xml.
  std::string copy = set.xml;
  pugi::xml_document doc;
  // Declared UTF-8 so pugixml never converts into a buffer of its own.
  const pugi::xml_parse_result parsed =
      doc.load_buffer_inplace(copy.data(), copy.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected(
        Error(Error::Xml, fmt::format("{} at byte {}", parsed.description(), static_cast<long long>(parsed.offset))));
  }
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    // A set never has one; refusing it keeps entity tricks out of the reader.
    if (n.type() == pugi::node_doctype) {
      return std::unexpected(Error(Error::Xml, "document type declarations are not allowed"));
    }
  }
  const parse::Text text{set.xml, copy.data()};

  const pugi::xml_node root = doc.document_element();
  set.creator = root.attribute("Creator").value();
  const pugi::xml_node set_element = parse::child(root, "LiveSet");
  if (!set_element) return std::unexpected(Error(Error::Structure, "missing LiveSet"));
  if (auto tempo = parse::parse_tempo(text, set_element, set); !tempo) return std::unexpected(std::move(tempo.error()));

  set.locators = parse::parse_locators(set_element);

  const pugi::xml_node tracks = parse::child(set_element, "Tracks");
  const parse::Folders folders = parse::folders_of(set.base_dir);
  for (pugi::xml_node t = tracks.first_child(); t; t = t.next_sibling()) {
    if (t.type() != pugi::node_element || std::string_view(t.name()) != "AudioTrack") continue;
    auto track = parse::parse_track(text, t, folders);
    if (!track) return std::unexpected(std::move(track.error()));
    set.tracks.push_back(std::move(*track));
  }
  return set;
}

std::vector<std::string> LiveSet::sample_issues() const {
  const std::filesystem::path samples = base_dir / "Samples";
  std::vector<std::string> out;
  for (const Track& t : tracks) {
    for (const Clip& c : t.clips) {
      if (c.overlong || !parse::exists_here(c.path)) {
        out.push_back(fmt::format("{} / {}: missing file {}", t.name, c.name, base::media_text(c.path, c.overlong)));
      } else if (!begins_with(c.path, samples)) {
        out.push_back(fmt::format("{} / {}: {} is outside Samples/ (use File > Collect All and Save in Live)", t.name,
                                  c.name, base::path_text(c.path)));
      }
    }
  }
  return out;
}

std::filesystem::path LiveSet::sync_path() const {
  const std::string stem = path.has_filename() ? base::lossy_utf8(path.stem().native()) : std::string();
  return dir / (stem + "-sync.als");
}

}  // namespace als
