#include "project/reaper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/file.hpp"
#include "base/number.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "names.hpp"

namespace project::reaper {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeader = "<REAPER_PROJECT";

// Decimals of every time the copy writes: finer than a sample at any rate, and the
// form Reaper itself reads without loss.
constexpr int kDecimals = 14;

// The ITEM chunk being read: open between the line that opens an ITEM directly inside
// a TRACK and the line that closes it.
struct ItemDraft {
  struct Value {
    std::size_t line = 0;
    double seconds = 0.0;
  };
  std::optional<Value> position;
  std::optional<Value> length;
  std::string name;
  std::optional<std::string> file;
  double source_offset = 0.0;
  double play_rate = 1.0;
  std::size_t takes = 0;
  bool muted = false;          // MUTE: the item plays no sound
  bool source = false;         // a SOURCE directly inside the item
  std::string source_kind;     // its type: "WAVE", "MIDI", "CLICK", "EMPTY"
  bool nested_source = false;  // a SOURCE directly inside the item's SOURCE
};

// Items the sync cannot move as one block of audio.
struct LeftOut {
  std::size_t takes = 0;
  std::size_t section = 0;  // section or reverse sources: the audio is not the file's
  std::size_t rate = 0;
  std::size_t no_file = 0;  // a source that names no file (MIDI, an empty FILE line)
};

// MUTE and MUTESOLO begin with the mute flag, "1" for switched off ("MUTE 1 0").
bool switched_off(const std::optional<std::string_view>& value) {
  const auto flag = value ? base::parse_f64(*value) : std::nullopt;
  return flag && *flag != 0.0;
}

// How many folders a track opens (above zero) or closes (below) after itself: the
// second value of "ISBUS 1 1" (a folder), "ISBUS 2 -1" (the last track of one), "ISBUS 0
// 0". Reaper writes both values; without the second the first tells a folder (1) from
// the last track of one (2). Implausibly deep changes count as none.
int folder_change(const std::vector<std::string_view>& words) {
  constexpr double kDeepest = 1000.0;  // far beyond any folder nesting a project holds
  const auto depth = words.size() > 2 ? base::parse_f64(words[2]) : std::nullopt;
  if (depth && std::abs(*depth) <= kDeepest) return static_cast<int>(*depth);
  const auto kind = words.size() > 1 ? base::parse_f64(words[1]) : std::nullopt;
  if (kind && *kind == 1.0) return 1;
  if (kind && *kind == 2.0) return -1;
  return 0;
}

// The last name of a media path, for an item without a NAME. A Windows path is split
// at either separator: on this system all of "C:\Rec\take.wav" is one file name.
std::string file_name_of(const fs::path& path) {
  const std::string& text = path.native();
  if (!detail::windows_absolute(text)) return base::file_name_text(path);
  return base::lossy_utf8(std::string_view(text).substr(text.find_last_of("/\\") + 1));
}

// A FILE value as the media it names. Reaper on Windows writes relative paths with
// backslashes ("Recordings\take.flac"): one without a forward slash is split at them.
// A relative one starts from the project's folder; an absolute Windows path is kept as
// written and names no file here.
MediaUrl file_media(std::string file, const fs::path& folder) {
  if (!detail::windows_absolute(file) && file.find('/') == std::string::npos) {
    std::replace(file.begin(), file.end(), '\\', '/');
  }
  return detail::local_media(file, folder);
}

bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// At most `limit` tokens of `line`, as views into it; the readers need only the first
// one or two, and a line may be a long blob of data.
std::vector<std::string_view> token_views(std::string_view line, std::size_t limit) {
  line = base::trim(line);
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (out.size() < limit) {
    while (const std::size_t n = base::white_space_at(line, i)) i += n;
    if (i >= line.size()) break;
    if (is_quote(line[i])) {
      const std::size_t close = line.find(line[i], i + 1);
      const std::size_t end = close == std::string_view::npos ? line.size() : close;
      out.push_back(line.substr(i + 1, end - i - 1));
      i = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      const std::size_t begin = i;
      while (i < line.size() && base::white_space_at(line, i) == 0) ++i;
      out.push_back(line.substr(begin, i - begin));
    }
  }
  return out;
}

std::optional<ItemDraft::Value> timed(std::size_t line, const std::optional<std::string_view>& value) {
  if (!value) return std::nullopt;
  const auto seconds = base::parse_f64(*value);
  if (!seconds) return std::nullopt;
  return ItemDraft::Value{line, *seconds};
}

double number_or(const std::optional<std::string_view>& value, double fallback) {
  if (!value) return fallback;
  return base::parse_f64(*value).value_or(fallback);
}

std::size_t indentation(std::string_view line) {
  std::size_t i = 0;
  while (const std::size_t n = base::white_space_at(line, i)) i += n;
  return i;
}

// The project's markers and regions, from its MARKER lines: "MARKER 2 10.5 Verse 0"
// marks 10.5 s; with flag 1 after the name the line starts a region, whose end is the
// next line of the same number ("MARKER 2 20 "" 1").
struct MarkerReader {
  std::vector<Marker> markers;
  std::vector<std::pair<std::string, std::size_t>> open;  // region number, its marker

  void line(std::string_view text) {
    const auto words = token_views(text, std::numeric_limits<std::size_t>::max());
    if (words.size() < 3) return;
    const auto at = base::parse_f64(words[2]);
    if (!at || !std::isfinite(*at)) return;
    const bool region = words.size() > 4 && (static_cast<long long>(number_or(words[4], 0.0)) & 1) != 0;
    const std::string number(words[1]);
    if (region) {
      const auto started = std::find_if(open.begin(), open.end(), [&](const auto& r) { return r.first == number; });
      if (started != open.end()) {
        Marker& m = markers[started->second];
        m.duration = std::max(0.0, *at - m.start);
        open.erase(started);
        return;
      }
      open.emplace_back(number, markers.size());
    }
    markers.push_back({words.size() > 3 ? std::string(words[3]) : std::string(), {}, *at, 0.0});
  }
};

// Where the second token of `line` stands, its quotes included: [first, second).
std::pair<std::size_t, std::size_t> value_extent(std::string_view line) {
  std::size_t i = indentation(line);
  while (i < line.size() && base::white_space_at(line, i) == 0) ++i;
  while (const std::size_t n = base::white_space_at(line, i)) i += n;
  if (i >= line.size()) return {line.size(), line.size()};
  if (is_quote(line[i])) {
    const std::size_t close = line.find(line[i], i + 1);
    return {i, close == std::string_view::npos ? line.size() : close + 1};
  }
  std::size_t end = i;
  while (end < line.size() && base::white_space_at(line, end) == 0) ++end;
  return {i, end};
}

// What a project's lines hold, as the Reaper project keeps it.
struct Read {
  std::vector<Track> tracks;
  std::vector<ClipSpan> clips;
  std::vector<ItemLines> items;      // per clip
  std::vector<std::size_t> files;    // the FILE line of every source
  std::vector<std::string> issues;
  std::vector<std::string> not_exported;
  std::vector<Marker> markers;
  std::vector<Carried> carried;      // the items of no media file
};

// Reads a project line by line: the chunk each line opens or closes, and the values
// of the track, item and source it lies in.
class ProjectReader {
 public:
  explicit ProjectReader(fs::path folder) : folder_(std::move(folder)) {}

  Read read;

  void line(std::string_view text, std::size_t index) {
    const std::string_view line = text.substr(indentation(text));
    if (line.empty()) return;
    if (line.front() == '<') {
      open_chunk(line);
    } else if (line.front() == '>') {
      close_chunk();
    } else if (!stack_.empty()) {
      value_line(line, index);
    }
  }

  // The clips' missing files and the items left out of syncing, once every line is read.
  void finish() {
    for (std::size_t i = 0; i < read.clips.size(); ++i) {
      const ClipSpan& clip = read.clips[i];
      const std::string_view track = read.tracks.empty() ? std::string_view() : read.tracks[clip.track].name;
      if (auto missing = detail::missing_file(track, clip.path, overlong_[i], local_[i])) {
        read.issues.push_back(std::move(*missing));
      }
    }
    struct Counted {
      std::size_t count;
      std::string_view reason;
      bool exported;  // every copy keeps them
    };
    const Counted counted[] = {
        {left_out_.takes, "with several takes", false},
        {left_out_.section, "with section/reverse sources", false},
        {left_out_.rate, "with a play rate other than 1.0", false},
        {left_out_.no_file, "without a media file", true},
    };
    for (const auto& [count, reason, exported] : counted) {
      if (count == 0) continue;
      read.issues.push_back(fmt::format("{} item(s) {} were left out of syncing", count, reason));
      if (!exported) {
        read.not_exported.push_back(fmt::format("{} item(s) {} are not in the copy: the sync leaves them out.", count, reason));
      }
    }
    read.markers = std::move(markers_.markers);
  }

  const fs::path& folder() const { return folder_; }

 private:
  void open_chunk(std::string_view line) {
    const auto words = token_views(line.substr(1), 1);
    std::string name = words.empty() ? std::string() : std::string(words[0]);
    const std::string_view parent = stack_.empty() ? std::string_view() : std::string_view(stack_.back());
    if (name == "ITEM" && parent == "TRACK") {
      item_.emplace();
    } else if (name == "SOURCE" && parent == "ITEM" && item_) {
      item_->source = true;
      const auto kind = token_views(line.substr(1), 2);
      if (kind.size() > 1 && item_->takes == 0) item_->source_kind = kind[1];
    } else if (name == "SOURCE" && parent == "SOURCE" && item_) {
      item_->nested_source = true;
    } else if (name == "NAME" && parent == "TRACK") {
      long_name_.emplace();
    } else if (name == "TRACK") {
      open_track();
    }
    stack_.push_back(std::move(name));
  }

  void open_track() {
    read.tracks.push_back(Track{fmt::format("Track {}", read.tracks.size() + 1), false});
    muted_tracks_.push_back(false);
    in_muted_folder_.push_back(!folders_.empty() && folders_.back());
    folder_depth_.push_back(0);
  }

  void close_chunk() {
    if (stack_.empty()) return;
    const std::string closed = std::move(stack_.back());
    stack_.pop_back();
    if (closed == "TRACK" && !read.tracks.empty()) {
      // Its folder opens or closes after it: a folder track itself is not inside.
      const std::size_t t = read.tracks.size() - 1;
      for (int d = folder_depth_[t]; d > 0; --d) folders_.push_back(in_muted_folder_[t] || muted_tracks_[t]);
      for (int d = folder_depth_[t]; d < 0 && !folders_.empty(); ++d) folders_.pop_back();
    } else if (closed == "ITEM" && item_) {
      read_item(*item_);
      item_.reset();
    } else if (closed == "NAME" && long_name_) {
      if (!long_name_->empty() && !read.tracks.empty()) read.tracks.back().name = std::move(*long_name_);
      long_name_.reset();
    }
  }

  void value_line(std::string_view line, std::size_t index) {
    if (long_name_ && stack_.back() == "NAME" && line.front() == '|') {
      // Each line holds one line of the name after its "|", blanks included.
      if (!long_name_->empty()) *long_name_ += '\n';
      *long_name_ += line.substr(1);
      return;
    }
    const auto words = token_views(line, 2);
    if (words.empty()) return;
    const std::string_view key = words[0];
    const std::optional<std::string_view> value =
        words.size() > 1 ? std::optional<std::string_view>(words[1]) : std::nullopt;
    const std::string& inner = stack_.back();
    if (inner == "TRACK") {
      track_value(key, value, line);
    } else if (inner == "SOURCE") {
      source_value(key, value, index);
    } else if (inner == "ITEM" && item_) {
      item_value(key, value, index);
    } else if (inner == "REAPER_PROJECT" && key == "MARKER") {
      markers_.line(line);
    }
  }

  void track_value(std::string_view key, const std::optional<std::string_view>& value, std::string_view line) {
    if (read.tracks.empty()) return;
    if (key == "NAME" && value && !value->empty()) read.tracks.back().name = *value;
    if (key == "MUTESOLO") muted_tracks_.back() = switched_off(value);
    if (key == "ISBUS") folder_depth_.back() = folder_change(token_views(line, 3));
  }

  // A nested SOURCE (section, reverse) names the file of its parent; the outer FILE is
  // the one a plain item plays.
  void source_value(std::string_view key, const std::optional<std::string_view>& value, std::size_t index) {
    if (key != "FILE") return;
    if (item_ && item_->takes == 0 && stack_.size() >= 2 && stack_[stack_.size() - 2] == "ITEM") {
      item_->file = value ? std::optional<std::string>(*value) : std::nullopt;
    }
    if (value) read.files.push_back(index);
  }

  void item_value(std::string_view key, const std::optional<std::string_view>& value, std::size_t index) {
    ItemDraft& d = *item_;
    if (key == "TAKE") {
      ++d.takes;
    } else if (key == "MUTE") {
      d.muted = switched_off(value);
    } else if (key == "POSITION") {
      d.position = timed(index, value);
    } else if (key == "LENGTH") {
      d.length = timed(index, value);
    } else if (d.takes == 0) {
      // After a TAKE line these keys describe the other take, not the item.
      if (key == "NAME") {
        d.name = value ? std::string(*value) : std::string();
      } else if (key == "SOFFS") {
        d.source_offset = number_or(value, 0.0);
      } else if (key == "PLAYRATE") {
        d.play_rate = number_or(value, 1.0);
      }
    }
  }

  // A muted track silences every item on it, as a muted item silences itself, and so
  // does a muted folder around it.
  bool plays(const ItemDraft& d, std::size_t track) const {
    return !d.muted && !(track < muted_tracks_.size() && (muted_tracks_[track] || in_muted_folder_[track]));
  }

  void read_item(ItemDraft& d) {
    if (!d.position || !d.length) return;  // not an item the sync can place
    if (d.takes > 0) {
      ++left_out_.takes;
    } else if (d.nested_source) {
      ++left_out_.section;
    } else if (!d.file) {
      read_without_media(d);
    } else if (std::abs(d.play_rate - 1.0) > 1e-9) {
      ++left_out_.rate;
    } else {
      read_clip(d);
    }
  }

  void read_clip(ItemDraft& d) {
    MediaUrl media = file_media(std::move(*d.file), folder_);
    std::string name = !d.name.empty() ? std::move(d.name) : file_name_of(media.name.path);
    const std::size_t track = read.tracks.empty() ? 0 : read.tracks.size() - 1;
    ClipSpan clip{std::move(name), std::move(media.name.path), track, d.position->seconds, d.source_offset,
                  d.length->seconds};
    clip.relative = std::move(media.relative);
    clip.enabled = plays(d, track);
    read.clips.push_back(std::move(clip));
    overlong_.push_back(std::move(media.name.overlong));
    local_.push_back(media.local);
    read.items.push_back({d.position->line, d.length->line});
  }

  // An item of no media file: an empty one (notes, a colour), or a source that names
  // none (MIDI, a click). The copy keeps it where it is; nothing syncs it.
  void read_without_media(const ItemDraft& d) {
    if (d.source) ++left_out_.no_file;  // an empty item is no media to sync
    if (read.tracks.empty()) return;
    Carried c;
    c.kind = CarriedKind::Empty;
    c.name = !d.name.empty()         ? d.name
             : !d.source_kind.empty() ? d.source_kind + " item"
                                      : std::string("Empty item");
    c.track = read.tracks.size() - 1;
    c.span = UseSpan{d.position->seconds, 0.0, std::max(0.0, d.length->seconds)};
    c.picture = false;
    c.sound = d.source;  // a source of its own plays, an empty item does not
    c.enabled = plays(d, c.track);
    read.carried.push_back(std::move(c));
  }

  const fs::path folder_;
  std::vector<std::string> stack_;  // open chunk names, innermost last
  std::optional<ItemDraft> item_;
  // The lines of a track's NAME chunk, the form Reaper writes for a name that holds all
  // three quote characters (the NAME line before it cannot spell it).
  std::optional<std::string> long_name_;
  LeftOut left_out_;
  std::vector<std::optional<std::string>> overlong_;  // per clip: what its missing-file issue shows
  std::vector<bool> local_;                           // per clip: the path may name a file here
  std::vector<bool> muted_tracks_;                    // per track: MUTESOLO switched it off
  // A track after a folder track ("ISBUS 1 1") lies inside that folder up to the track
  // that closes it ("ISBUS 2 -1"; "-2" closes two nested folders). Reaper silences every
  // track inside a muted folder, at any depth: one entry per open folder, whether it or
  // a folder around it is muted.
  std::vector<bool> folders_;
  std::vector<bool> in_muted_folder_;  // per track
  std::vector<int> folder_depth_;      // per track: how it opens (+) or closes (-) folders
  MarkerReader markers_;
};

}  // namespace

std::vector<std::string> tokens(std::string_view line) {
  std::vector<std::string> out;
  for (const std::string_view token : token_views(line, std::numeric_limits<std::size_t>::max())) out.emplace_back(token);
  return out;
}

std::expected<std::unique_ptr<Reaper>, std::string> Reaper::open(const fs::path& path) {
  try {
    auto contents = base::read_file(path);
    if (!contents) return detail::path_error(path, contents.error());
    if (!base::is_valid_utf8(*contents)) return detail::path_error(path, "the file is not valid UTF-8 text");
    return from_str(path, *contents);
  } catch (const std::exception& e) {
    return detail::path_error(path, e.what());
  }
}

std::expected<std::unique_ptr<Reaper>, std::string> Reaper::from_str(fs::path path, std::string_view text) {
  try {
    if (!text.substr(indentation(text)).starts_with(kHeader)) return detail::path_error(path, "not a Reaper project");

    std::unique_ptr<Reaper> r(new Reaper());
    r->newline_ = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const auto line_count = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    r->lines_.reserve(line_count);
    r->ends_.reserve(line_count);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t lf = text.find('\n', at);
      if (lf == std::string_view::npos) {
        r->lines_.emplace_back(text.substr(at));
        r->ends_.push_back(End::None);
        break;
      }
      const bool cr = lf > at && text[lf - 1] == '\r';
      r->lines_.emplace_back(text.substr(at, lf - at - (cr ? 1 : 0)));
      r->ends_.push_back(cr ? End::CrLf : End::Lf);
      at = lf + 1;
    }

    ProjectReader reader(detail::project_folder(path));
    for (std::size_t index = 0; index < r->lines_.size(); ++index) reader.line(r->lines_[index], index);
    // An item or chunks still open at the end are dropped: the file was cut short.
    reader.finish();
    Read& read = reader.read;
    r->tracks_ = std::move(read.tracks);
    r->clips_ = std::move(read.clips);
    r->items_ = std::move(read.items);
    r->files_ = std::move(read.files);
    r->issues_ = std::move(read.issues);
    r->not_exported_ = std::move(read.not_exported);
    r->markers_ = std::move(read.markers);
    r->carried_ = std::move(read.carried);
    r->folder_ = reader.folder();
    r->path_ = std::move(path);
    return r;
  } catch (const std::exception& e) {
    return detail::path_error(path, e.what());
  }
}

const fs::path& Reaper::path() const { return path_; }

std::string Reaper::description() const { return "Reaper project"; }

const std::vector<Track>& Reaper::tracks() const { return tracks_; }

const std::vector<ClipSpan>& Reaper::clips() const { return clips_; }

std::vector<std::string> Reaper::issues() const { return issues_; }


std::vector<int> Reaper::picture_levels() const {
  std::vector<int> levels(tracks_.size());
  for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = -static_cast<int>(i);
  return levels;
}

std::vector<std::string> Reaper::not_exported() const { return not_exported_; }

Sequence Reaper::sequence() const {
  Sequence out;
  out.markers = markers_;
  out.carried = carried_;
  return out;
}

fs::path Reaper::suggested_output() const { return sync_name(path_); }

const std::vector<std::string>& Reaper::lines() const { return lines_; }

const std::vector<ItemLines>& Reaper::items() const { return items_; }

std::string_view Reaper::newline() const { return newline_; }

std::string Reaper::synced(std::span<const ClipMove> moves, const fs::path& copy) const {
  // The last move of a clip replaces every earlier one whole: one without a length
  // keeps the length the project has, even after a move that gave one.
  std::vector<const ClipMove*> last(items_.size(), nullptr);
  for (const ClipMove& move : moves) {
    if (move.clip < items_.size()) last[move.clip] = &move;
  }
  // Only the touched lines are rebuilt; the rest is copied from the read lines.
  std::vector<std::pair<std::size_t, std::string>> replaced;
  auto rewrite = [&](std::size_t line, std::string_view key, double seconds) {
    const std::string& old = lines_[line];
    replaced.emplace_back(line, fmt::format("{}{} {}", std::string_view(old).substr(0, indentation(old)), key,
                                            base::fixed(seconds, kDecimals)));
  };
  for (std::size_t clip = 0; clip < items_.size(); ++clip) {
    if (last[clip] == nullptr) continue;
    rewrite(items_[clip].position, "POSITION", last[clip]->start);
    if (last[clip]->length) rewrite(items_[clip].length, "LENGTH", *last[clip]->length);
  }
  // Reaper looks for a relative FILE from the folder the project is in, so a copy in
  // another folder names each such file by the absolute path it had here: every
  // source's, also those of items the sync leaves out.
  if (!copy.empty() && !equal_paths(detail::project_folder(copy), folder_)) {
    for (const std::size_t line : files_) {
      const std::string& old = lines_[line];
      const auto [begin, end] = value_extent(old);
      const auto value = token_views(std::string_view(old).substr(begin), 1);
      if (value.empty()) continue;
      const MediaUrl media = file_media(std::string(value[0]), folder_);
      if (!media.relative || media.name.overlong) continue;
      replaced.emplace_back(line, old.substr(0, begin) + quote(base::path_text(media.name.path)) + old.substr(end));
    }
  }
  std::sort(replaced.begin(), replaced.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::size_t size = 0;
  for (const std::string& line : lines_) size += line.size() + 2;
  for (const auto& [line, text] : replaced) size += text.size();
  std::string out;
  out.reserve(size);
  auto next = replaced.begin();
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (next != replaced.end() && next->first == i) {
      out += next->second;
      ++next;
    } else {
      out += lines_[i];
    }
    switch (ends_[i]) {
      case End::Lf: out += '\n'; break;
      case End::CrLf: out += "\r\n"; break;
      case End::None: break;
    }
  }
  return out;
}

WriteResult Reaper::write(const fs::path& out, std::span<const ClipMove> moves) const {
  if (auto refused = refuse_overwrite(out, path_); !refused) return std::unexpected(refused.error());
  if (auto written = base::write_file_atomic(out, synced(moves, out)); !written) {
    return detail::path_error(out, written.error());
  }
  return std::vector<std::string>{};
}

}  // namespace project::reaper
