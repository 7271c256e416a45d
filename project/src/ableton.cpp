#include "project/ableton.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/number.hpp"
#include "base/text.hpp"
#include "names.hpp"

namespace project::ableton {

Ableton::Ableton(als::LiveSet set) : set_(std::move(set)) {
  const double tempo = set_.tempo.value;
  for (std::size_t i = 0; i < set_.tracks.size(); ++i) {
    const als::Track& t = set_.tracks[i];
    tracks_.push_back(Track{t.name, false});
    for (std::size_t j = 0; j < t.clips.size(); ++j) {
      const als::Clip& c = t.clips[j];
      const auto [s0, s1] = c.source_range_secs(tempo);
      ClipSpan clip{c.name, c.path, i, c.current_start.value * 60.0 / tempo, s0, s1 - s0};
      // A deactivated clip is silent in Live, as a muted item is in Reaper.
      clip.enabled = !c.disabled;
      clips_.push_back(std::move(clip));
      index_.emplace_back(i, j);
    }
  }
}

std::expected<std::unique_ptr<Ableton>, std::string> Ableton::open(const std::filesystem::path& path) {
  auto set = als::LiveSet::open(path);
  if (!set && set.error().not_a_set()) {
    // Most often another file saved with the set's extension, or a set cut short.
    return detail::path_error(path, fmt::format("not a Live Set, or a damaged one ({})", set.error().text()));
  }
  if (!set) return detail::path_error(path, set.error().text());
  return from_set(std::move(*set));
}

std::unique_ptr<Ableton> Ableton::from_set(als::LiveSet set) {
  return std::unique_ptr<Ableton>(new Ableton(std::move(set)));
}

const std::filesystem::path& Ableton::path() const { return set_.path; }

std::string Ableton::description() const {
  // Live keeps the tempo as a 32-bit float: 120 is often written 119.999992.
  return fmt::format("{}, {} BPM", set_.creator, base::readable_float(set_.tempo.value, 2));
}

const std::vector<Track>& Ableton::tracks() const { return tracks_; }

const std::vector<ClipSpan>& Ableton::clips() const { return clips_; }

namespace {

// Clips in Session View have no place in time, so they are not synced: said first when
// they are all the set has, since that is why there is nothing to sync.
std::optional<std::string> session_view_issue(const als::LiveSet& set) {
  std::size_t session = 0;
  std::size_t arranged = 0;
  for (const als::Track& t : set.tracks) {
    session += t.session_clips;
    arranged += t.clips.size();
  }
  if (session == 0) return std::nullopt;
  const bool one = session == 1;
  if (arranged == 0) {
    return fmt::format("{} in Session View, and only clips in the Arrangement are synced: move {} into the "
                       "Arrangement in Live and save the set",
                       one ? std::string("the set's one audio clip is")
                           : fmt::format("all {} audio clips of the set are", session),
                       one ? "it" : "them");
  }
  return fmt::format("{} in Session View {} left out: only clips in the Arrangement are synced",
                     one ? std::string("1 audio clip") : fmt::format("{} audio clips", session), one ? "is" : "are");
}

}  // namespace

std::vector<std::string> Ableton::issues() const {
  std::vector<std::string> out;
  const auto session = session_view_issue(set_);
  const bool arranged = !clips_.empty();
  if (session && !arranged) out.push_back(*session);
  out.insert(out.end(), set_.warnings.begin(), set_.warnings.end());
  std::vector<std::string> samples = set_.sample_issues();
  out.insert(out.end(), std::make_move_iterator(samples.begin()), std::make_move_iterator(samples.end()));
  if (session && arranged) out.push_back(*session);
  return out;
}

std::filesystem::path Ableton::suggested_output() const { return set_.sync_path(); }

Sequence Ableton::sequence() const {
  Sequence out;
  for (const als::Locator& l : set_.locators) {
    out.markers.push_back({l.name, l.annotation, l.time * 60.0 / set_.tempo.value, 0.0});
  }
  return out;
}

WriteResult Ableton::write(const std::filesystem::path& out, std::span<const ClipMove> moves) const {
  std::vector<als::Placement> placements;
  placements.reserve(moves.size());
  for (const ClipMove& m : moves) {
    // Moves come from this project's clips; one naming no clip has nothing to move.
    if (m.clip >= index_.size()) continue;
    placements.push_back(als::Placement{m.length, index_[m.clip].first, index_[m.clip].second, m.start});
  }
  auto written = set_.write_synced_to(out, placements);
  if (!written) return std::unexpected(written.error().text());
  std::vector<std::string> notes;
  // Compared as given: Live resolves samples relative to the copy's own folder, so
  // any other folder leaves it only the absolute paths.
  const std::filesystem::path folder = out.parent_path();
  if (folder.empty() || set_.dir.empty() || !equal_paths(folder, set_.dir)) {
    notes.emplace_back("Saved outside the project folder: Live will find samples by absolute path only.");
  }
  notes.insert(notes.end(), std::make_move_iterator(written->begin()), std::make_move_iterator(written->end()));
  return notes;
}

}  // namespace project::ableton
