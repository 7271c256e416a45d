#include "project/lib.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/guard.hpp"
#include "base/file.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "names.hpp"
#include "project/ableton.hpp"
#include "project/fcpxml.hpp"
#include "project/otio.hpp"
#include "project/reaper.hpp"
#include "project/xmeml.hpp"

namespace project {
namespace {

// Stem and extension of a file name: the extension is what follows the last dot, and
// a name without a dot or whose only dot leads it (".als") has none.
struct NameParts {
  std::string_view stem;
  std::optional<std::string_view> ext;
};

NameParts split_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::filesystem::path> resolved(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// Same file by identity: catches hard links, which no path comparison can see.
// `out` lies inside the folder `input` (an FCPXML bundle): a write there, over its
// Info.fcpxml or beside it, changes the input project as surely as replacing it.
bool inside_folder(const std::filesystem::path& out, const std::filesystem::path& input) {
  std::error_code ec;
  if (!std::filesystem::is_directory(input, ec)) return false;
  auto within = [](const std::filesystem::path& folder, const std::filesystem::path& file) {
    const auto f = base::path_components(folder);
    const auto p = base::path_components(file);
    return p.size() > f.size() && std::equal(f.begin(), f.end(), p.begin());
  };
  if (within(input, out)) return true;
  const auto folder = resolved(input);
  const auto file = std::filesystem::weakly_canonical(out, ec);
  return folder && !ec && within(*folder, file);
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

namespace detail {

std::optional<LastName> last_name(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // "a/b/" has an empty file name and "a/b/." the name "."; both name b.
  while (p.has_relative_path() && (!p.has_filename() || p.filename() == ".")) p = p.parent_path();
  if (!p.has_relative_path() || p.filename() == "..") return std::nullopt;
  return LastName{p.parent_path(), p.filename().native()};
}

std::optional<std::string> missing_file(std::string_view track, const std::filesystem::path& path,
                                        const std::optional<std::string>& overlong, bool local) {
  if (local && !overlong && base::file_exists(path)) return std::nullopt;
  return fmt::format("{}: missing file {}", track, base::media_text(path, overlong));
}

void fold_twin(ClipSpan& kept, const ClipSpan& twin) {
  // Linked items often carry the same markers: each is the clip's once, and the item
  // that repeats it keeps it as its own repeat.
  std::vector<Marker> repeated;
  for (const Marker& m : twin.markers) {
    if (std::find(kept.markers.begin(), kept.markers.end(), m) == kept.markers.end()) {
      kept.markers.push_back(m);
    } else {
      repeated.push_back(m);
    }
  }
  const UseSpan own{kept.start, kept.source_start, kept.duration};
  const UseSpan span{twin.start, twin.source_start, twin.duration};
  const std::optional<UseSpan> edges = span == own ? std::nullopt : std::optional<UseSpan>(span);
  if (twin.picture.value_or(false)) {
    // A use of picture and sound on another track (an asset-clip stacked over another
    // of the same file) keeps its sound there too, playing or not as it was.
    const bool sound_apart = twin.sound_used && kept.sound_used && kept.picture.value_or(false) &&
                             twin.track != kept.track;
    if (!sound_apart) {
      kept.enabled = kept.enabled || twin.enabled;
      kept.sound_used = kept.sound_used || twin.sound_used;
    }
    if (!kept.picture.value_or(false)) {
      kept.picture = true;
      kept.picture_enabled = twin.picture_enabled;
      kept.picture_span = edges;
      kept.picture_markers = std::move(repeated);
      // The picture stays on its own track in the stack, above or below others.
      if (const std::size_t on = twin.picture_track.value_or(twin.track); on != kept.track) kept.picture_track = on;
    } else if (twin.track == kept.track) {
      kept.picture_enabled = kept.picture_enabled || twin.picture_enabled;
    } else {
      kept.further.push_back({twin.track, span, true, twin.picture_enabled, {}, {}, std::move(repeated)});
    }
    if (sound_apart) kept.further.push_back({twin.track, span, false, twin.enabled, twin.channel, twin.role});
    return;
  }
  // A picture that came without its sound (a video element, a picture-only use) takes
  // the first sound of its recording as its own.
  if (!kept.sound_used) {
    kept.sound_used = true;
    kept.enabled = twin.enabled;
    kept.channel = twin.channel;
    kept.role = twin.role;
    // The clip's item is now the sound's, the picture's those it repeats.
    kept.picture_markers = std::move(repeated);
    if (edges) {
      kept.picture_span = kept.picture_span.value_or(own);
      kept.start = twin.start;
      kept.source_start = twin.source_start;
      kept.duration = twin.duration;
    }
  } else if (twin.track == kept.track && twin.channel == kept.channel) {
    kept.enabled = kept.enabled || twin.enabled;
  } else {
    kept.further.push_back({twin.track, span, false, twin.enabled, twin.channel, twin.role, std::move(repeated)});
  }
}

std::filesystem::path project_folder(const std::filesystem::path& document) {
  const auto last = last_name(document);
  return base::absolute_folder(last ? last->folder : std::filesystem::path());
}

MediaUrl local_media(std::string_view written, const std::filesystem::path& folder) {
  if (auto here = base::local_file_of_share(written)) return {{std::move(*here), std::nullopt}, true, std::nullopt};
  if (windows_absolute(written)) return {base::media_name(written), false, std::nullopt};
  const bool joined = !written.empty() && written.front() != '/' && !folder.empty();
  base::MediaName name = base::media_name(written, joined ? folder : std::filesystem::path());
  if (name.overlong) return {std::move(name), false, std::nullopt};
  std::optional<std::filesystem::path> relative;
  if (joined) relative = std::filesystem::path(written);
  return {std::move(name), true, std::move(relative)};
}

bool windows_absolute(std::string_view path) {
  return (!path.empty() && path.front() == '\\') || windows_drive(path) || base::is_network_path(path);
}

bool windows_drive(std::string_view path) {
  return path.size() >= 2 && is_alpha(path[0]) && path[1] == ':' &&
         (path.size() == 2 || path[2] == '\\' || path[2] == '/');
}

std::string video_only_issue(std::size_t count) {
  return fmt::format("{} video-only clip(s) can't be synced by sound and stay where they are", count);
}

std::string markers_left_out_note(std::size_t count) {
  return fmt::format("{} markers lie before the start of the timeline or of their file and are not in the copy",
                     count);
}

std::optional<std::string> effects_note(std::size_t effects, std::size_t transitions) {
  if (effects == 0 && transitions == 0) return std::nullopt;
  std::string what;
  if (effects > 0) what = fmt::format("{} effect(s)", effects);
  if (transitions > 0) what += fmt::format("{}{} transition(s)", what.empty() ? "" : " and ", transitions);
  return fmt::format("{} of the input are not in the copy", what);
}

namespace {

// The first ten names, then how many more.
std::string listed(const std::vector<std::string>& names) {
  constexpr std::size_t kNamed = 10;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (i > 0) out += ", ";
    out += names[i].empty() ? "(unnamed)" : names[i];
  }
  if (names.size() > kNamed) out += fmt::format(" and {} more", names.size() - kNamed);
  return out;
}

}  // namespace

std::string left_out_note(std::size_t count, std::string_view what, const std::vector<std::string>& names) {
  return fmt::format("{} {} are not in the copy: {}", count, what, listed(names));
}

void StandIns::add(const Carried& c) {
  switch (c.kind) {
    case CarriedKind::Title:
    case CarriedKind::Generator: drawn.push_back(c.name); break;
    case CarriedKind::Compound:
    case CarriedKind::Multicam: unknown.push_back(c.name); break;
    case CarriedKind::Empty: empty.push_back(c.name); break;
  }
}

void StandIns::notes(std::string_view form, std::vector<std::string>& out) const {
  const std::pair<const std::vector<std::string>*, std::string_view> kinds[] = {
      {&drawn, "titles and generators"},
      {&unknown, "nested sequences and multicam clips of unknown content"},
      {&empty, "items without media"},
  };
  for (const auto& [names, what] : kinds) {
    if (names->empty()) continue;
    out.push_back(fmt::format("{} {} are written as {} of their length: {}", names->size(), what, form, listed(*names)));
  }
}

void add_uses(Content& content, const TimelineRead& read, bool with_pictures, bool with_sounds, std::string_view angle) {
  std::vector<std::optional<std::size_t>> own(read.tracks.size());  // content track of each track read
  const auto track = [&](std::size_t t, bool video) {
    if (t >= own.size()) own.resize(t + 1);
    if (!own[t]) {
      own[t] = content.tracks.size();
      const std::string name = t < read.tracks.size() ? read.tracks[t].name : std::string();
      content.tracks.push_back({angle.empty() ? name : fmt::format("{} / {}", angle, name), false});
    }
    content.tracks[*own[t]].video = content.tracks[*own[t]].video || video;
    return *own[t];
  };
  const auto add = [&](InnerUse use, std::size_t t) {
    use.track = track(t, use.picture);
    content.uses.push_back(std::move(use));
  };
  for (std::size_t i = 0; i < read.clips.size(); ++i) {
    const ClipSpan& c = read.clips[i];
    const MediaInfo media = i < read.media.size() ? read.media[i] : MediaInfo{};
    const UseSpan whole{c.start, c.source_start, c.duration};
    const auto use = [&](const UseSpan& span, bool picture, bool on, const std::string& channel) {
      return InnerUse{c.name, c.path, 0, span, picture, on, channel, c.source_frame_rate, media};
    };
    if (with_pictures && c.picture.value_or(media.has_video)) {
      add(use(c.picture_span.value_or(whole), true, c.picture_enabled, {}), c.track);
    }
    if (with_sounds && c.sound_used) add(use(whole, false, c.enabled, c.channel), c.track);
    for (const FurtherUse& f : c.further) {
      if (f.picture ? with_pictures : with_sounds) add(use(f.span, f.picture, f.enabled, f.channel), f.track);
    }
  }
  if (with_pictures) {
    for (const PictureUse& p : read.pictures) {
      add({p.name, p.path, 0, p.span, true, p.enabled, {}, p.source_frame_rate, p.media}, p.track);
    }
  }
  for (const Carried& c : read.carried) {
    if (!c.content) {
      // A title or generator is a picture of no file.
      if (with_pictures && c.picture) add({c.name, {}, 0, c.span, true, c.enabled, {}, {}, {}}, c.track);
      continue;
    }
    for (const InnerUse& u : c.content->uses) {
      if (u.picture ? !(with_pictures && c.picture) : !(with_sounds && c.sound)) continue;
      const auto at = placed_use(c.span, u.span);
      if (!at) continue;
      InnerUse moved = u;
      moved.span = *at;
      moved.enabled = u.enabled && c.enabled;
      add(std::move(moved), c.track);
    }
  }
}

std::unexpected<std::string> path_error(const std::filesystem::path& path, std::string_view reason) {
  return std::unexpected(fmt::format("{}: {}", base::path_text(path), reason));
}

std::string path_key(const std::filesystem::path& path) {
  // No component holds a NUL byte, and only the root is "/", so the joined text tells
  // component sequences apart.
  std::string key;
  for (const std::string_view c : base::path_components(path)) {
    key += c;
    key += '\0';
  }
  return key;
}

}  // namespace detail

std::optional<UseSpan> placed_use(const UseSpan& item, const UseSpan& use) {
  // The content's time t plays at the timeline's t + shift.
  const double shift = item.start - item.source_start;
  const double lo = std::max(use.start + shift, item.start);
  const double hi = std::min(use.start + shift + use.duration, item.start + item.duration);
  if (!(hi > lo)) return std::nullopt;
  return UseSpan{lo, use.source_start + (lo - use.start - shift), hi - lo};
}

MediaInfo Project::media(std::size_t) const { return {}; }

std::optional<double> Project::frame_rate() const { return std::nullopt; }

std::vector<std::string> Project::not_exported() const { return {}; }
Sequence Project::sequence() const { return {}; }
std::vector<int> Project::picture_levels() const {
  std::vector<int> levels(tracks().size());
  std::iota(levels.begin(), levels.end(), 0);
  return levels;
}

namespace {

// A document of no bytes is no project in any format; said so before a reader finds
// its own words for it (not gzip, no document element, a parse error at the end).
bool empty_document(const std::filesystem::path& document) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(document, ec)) return false;
  const auto size = std::filesystem::file_size(document, ec);
  return !ec && size == 0;
}

std::expected<std::unique_ptr<Project>, std::string> open_as_named(const std::filesystem::path& path) {
  const auto last = detail::last_name(path);
  const auto ext = last ? split_name(last->name).ext : std::nullopt;
  const std::string kind = ext && base::is_valid_utf8(*ext) ? base::ascii_lower(*ext) : std::string();
  if (kind == "otio" || kind == "als" || kind == "fcpxml" || kind == "fcpxmld" || kind == "xml" || kind == "rpp") {
    std::error_code ec;
    // A bundle's document is the one inside it.
    const bool bundle = (kind == "fcpxml" || kind == "fcpxmld") && std::filesystem::is_directory(path, ec);
    const std::filesystem::path document = bundle ? path / "Info.fcpxml" : path;
    if (empty_document(document)) return detail::path_error(document, "the file is empty");
  }
  if (kind == "otio") {
    auto otio = otio::Otio::open(path);
    if (!otio) return std::unexpected(std::move(otio.error()));
    return std::unique_ptr<Project>(std::move(*otio));
  }
  if (kind == "als") {
    auto set = ableton::Ableton::open(path);
    if (!set) return std::unexpected(std::move(set.error()));
    return std::unique_ptr<Project>(std::move(*set));
  }
  if (kind == "fcpxml" || kind == "fcpxmld") {
    auto fcpxml = fcpxml::Fcpxml::open(path);
    if (!fcpxml) return std::unexpected(std::move(fcpxml.error()));
    return std::unique_ptr<Project>(std::move(*fcpxml));
  }
  if (kind == "xml") {
    auto xmeml = xmeml::Xmeml::open(path);
    if (!xmeml) return std::unexpected(std::move(xmeml.error()));
    return std::unique_ptr<Project>(std::move(*xmeml));
  }
  if (kind == "rpp") {
    auto rpp = reaper::Reaper::open(path);
    if (!rpp) return std::unexpected(std::move(rpp.error()));
    return std::unique_ptr<Project>(std::move(*rpp));
  }
  return std::unexpected(fmt::format("{}: unsupported project type (expected als, otio, fcpxml, fcpxmld, xml, rpp)",
                                     base::path_text(path)));
}

}  // namespace

std::expected<std::unique_ptr<Project>, std::string> open(const std::filesystem::path& path) {
  return base::guarded([&] { return open_as_named(path); },
                       [&](std::string_view why) -> std::expected<std::unique_ptr<Project>, std::string> {
                         return detail::path_error(path, why);
                       });
}

namespace {

// The bytes a file URL or plain path names: escapes decoded, a drive path without the
// URL's slash before it, another host than localhost as the machine of a share. A
// share keeps the separators it was written with, which tell Windows' form of it.
std::string url_bytes(std::string_view url) {
  constexpr std::string_view file_prefix = "file://";
  constexpr std::string_view localhost = "localhost";
  const bool file_url = url.starts_with(file_prefix);
  bool other_host = false;
  if (file_url) {
    url.remove_prefix(file_prefix.size());
    if (url.starts_with(localhost) && (url.size() == localhost.size() || url[localhost.size()] == '/')) {
      url.remove_prefix(localhost.size());
    } else {
      other_host = !url.empty() && url.front() != '/';
    }
  }
  std::string bytes;
  bytes.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2])) {
      bytes += static_cast<char>(hex_value(url[i + 1]) * 16 + hex_value(url[i + 2]));
      i += 2;
    } else {
      bytes += url[i];
    }
  }
  // "file:///C:/a.wav" and "file://localhost/D%3a/a.wav" name a drive path: the slash
  // before the drive letter belongs to the URL, and "/C:/a.wav" names nothing anywhere.
  if (bytes.size() >= 3 && bytes.front() == '/' && detail::windows_drive(std::string_view(bytes).substr(1))) {
    bytes.erase(0, 1);
  }
  // Any host but "localhost" is the machine whose share holds the file:
  // "file://studio-nas/share/a.wav" is "//studio-nas/share/a.wav". Not one that is a
  // drive ("file://D:/a.wav", as some write a drive path) or a folder step ("file://./a").
  if (other_host && !detail::windows_drive(bytes)) {
    const std::string_view name = std::string_view(bytes).substr(0, bytes.find('/'));
    if (name != "." && name != "..") bytes.insert(0, "//");
  }
  // A network path in the forms older writers give it: "file:////studio-nas/share",
  // "file://///studio-nas/share", "file://localhost/%5C%5Cstudio-nas/share".
  if (file_url && bytes.size() > 3 && bytes.front() == '/' &&
      base::is_network_path(std::string_view(bytes).substr(1))) {
    bytes.erase(0, 1);
  }
  return bytes;
}

// The path that `bytes` of a URL name: a share with slashes, as a drive path from a
// URL is.
std::filesystem::path path_of_url(std::string bytes, bool file_url) {
  if (file_url && base::is_network_path(bytes)) std::replace(bytes.begin(), bytes.end(), '\\', '/');
  return std::filesystem::path(base::lossy_utf8(bytes));
}

}  // namespace

MediaUrl media_url(std::string_view url, const std::filesystem::path& folder) {
  if (url.size() > base::kMaxPathBytes) return {{{}, base::overlong_text(url)}, false, std::nullopt};
  if (has_url_scheme(url) && !url.starts_with("file:")) {
    return {{std::filesystem::path(std::string(url)), std::nullopt}, false, std::nullopt};
  }
  std::string bytes = url_bytes(url);
  // Windows writes a share with backslashes, also escaped in a URL: that names the
  // share, whatever file of its name this system holds.
  const bool windows_share = base::is_network_path(bytes) && !bytes.starts_with("//");
  std::filesystem::path path = path_of_url(std::move(bytes), url.starts_with("file://"));
  if (path.native().size() > base::kMaxPathBytes) {
    return {{{}, base::overlong_text(path.native())}, false, std::nullopt};
  }
  if (has_url_scheme(path.native())) return {{std::move(path), std::nullopt}, false, std::nullopt};
  // Copies this program wrote long ago named a relative file as "file://media/a.wav";
  // where that file lies beside the document it is the file meant, not a share.
  constexpr std::string_view kHostForm = "file://";
  const std::string_view after = url.starts_with(kHostForm) ? url.substr(kHostForm.size()) : std::string_view("/");
  if (!after.empty() && after.front() != '/' && !after.starts_with("localhost/") &&
      base::is_network_path(path.native()) && !folder.empty()) {
    const std::string_view relative = std::string_view(path.native()).substr(2);
    if (base::file_exists(folder / relative)) return detail::local_media(relative, folder);
  }
  if (windows_share) return {{std::move(path), std::nullopt}, false, std::nullopt};
  return detail::local_media(path.native(), folder);
}

bool equal_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  return base::path_components(a) == base::path_components(b);
}

bool has_url_scheme(std::string_view text) {
  // RFC 3986: a letter, then letters, digits, "+", "-" or ".", then the colon.
  if (text.empty() || !is_alpha(text.front())) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string path_to_url(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text = base::path_text(path);
  // A drive path is absolute where it was written, not a relative reference: its URL
  // is "file:///C:/...", the drive's colon as it stands and its separators slashes.
  const bool drive = detail::windows_drive(text);
  // A network path names its machine as the URL's host: "file://studio-nas/share/...".
  const bool network = base::is_network_path(text);
  if (network) text.erase(0, 2);
  std::string out = network || path.is_absolute() ? "file://" : drive ? "file:///" : "";
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = (drive || network) && text[i] == '\\' ? '/' : text[i];
    if (drive && i == 1) {
      out += ':';
    } else if (is_alpha(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '/' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      const auto b = static_cast<unsigned char>(ch);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

std::filesystem::path url_to_path(std::string_view url) {
  return path_of_url(url_bytes(url), url.starts_with("file://"));
}

std::expected<void, std::string> refuse_overwrite(const std::filesystem::path& out,
                                                  const std::filesystem::path& input) {
  const auto co = resolved(out);
  const auto ci = resolved(input);
  const bool same = (co && ci) ? equal_paths(*co, *ci) : equal_paths(out, input);
  if (same || same_file(out, input) || inside_folder(out, input)) return std::unexpected(std::string("refusing to overwrite the input project"));
  return {};
}

std::optional<std::size_t> twin_of(std::span<const ClipSpan> clips, const std::filesystem::path& path, double start,
                                   double source_start, double tolerance) {
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const ClipSpan& c = clips[i];
    // Written as "<" so that a NaN difference never counts as close.
    if (std::abs(c.start - start) < tolerance && std::abs(c.source_start - source_start) < tolerance &&
        equal_paths(c.path, path)) {
      return i;
    }
  }
  return std::nullopt;
}

std::filesystem::path sync_name(const std::filesystem::path& path) {
  const auto last = detail::last_name(path);
  // Without a name the stem is empty and "-sync" goes inside the path itself.
  const NameParts parts = last ? split_name(last->name) : NameParts{};
  std::string out = base::lossy_utf8(parts.stem) + "-sync";
  if (parts.ext) {
    out += '.';
    out += base::lossy_utf8(*parts.ext);
  }
  return (last ? last->folder : path) / out;
}

}  // namespace project
