#include "app/main_view.hpp"

#include "app/mix.hpp"
#include "base/file.hpp"
#include "base/text.hpp"

#include <fmt/format.h>

#include <QtCore/QPointer>

#include <algorithm>
#include <cmath>
#include <utility>

namespace vandrelume {

namespace {

constexpr std::chrono::milliseconds kRepaintEvery{100};
constexpr std::chrono::milliseconds kTickEvery{33};

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view needle) {
  return static_cast<std::size_t>(
      std::ranges::count_if(lines, [needle](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const std::string& n : notes) {
    if (!out.empty()) out += ' ';
    out += n;
  }
  return out;
}

}  // namespace

std::string quantity(std::size_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

std::string opened_message(std::size_t tracks, std::size_t files, const std::vector<std::string>& issues) {
  if (files > 0) return fmt::format("{}, {}. Press Analyze.", quantity(tracks, "track"), quantity(files, "file"));
  return nothing_to_sync_message(issues);
}

std::string nothing_to_sync_message(const std::vector<std::string>& issues) {
  if (issues.empty()) return "Nothing to sync: the project has no clips with media files.";
  const std::string& why = issues.front();
  return fmt::format("Nothing to sync: {}{}{}", why, why.ends_with('.') ? "" : ".",
                     issues.size() > 1 ? " See Warnings." : "");
}

std::string placed_message(std::size_t placed, std::size_t files, bool resolve_mode, std::size_t groups) {
  const std::string in_groups =
      groups > 0 ? fmt::format(" in {} groups that match only among themselves (see Warnings)", groups) : "";
  return fmt::format("Placed {} of {} files{}. Press Space to listen, then {}.", placed, files, in_groups,
                     resolve_mode ? "Apply" : "Export");
}

std::string nothing_analysed_message(std::size_t files, std::size_t missing) {
  std::string why;
  if (missing == files) {
    why = fmt::format("{} of {} {} missing", missing, quantity(files, "file"), missing == 1 ? "is" : "are");
  } else if (missing == 0) {
    why = files == 1 ? std::string("the file could not be decoded")
                     : fmt::format("none of the {} files could be decoded", files);
  } else {
    why = fmt::format("{} of {} files {} missing and the {} could not be decoded", missing, files,
                      missing == 1 ? "is" : "are", files - missing == 1 ? "other" : "others");
  }
  return fmt::format("Nothing could be analyzed: {} (see Warnings).", why);
}

std::string nothing_placed_message(std::size_t files, std::size_t tracks, std::size_t read_tracks) {
  if (files == 1) return "No file could be placed: the project has one file only, so there is nothing to sync it with.";
  std::string why;
  if (tracks <= 1) {
    why = fmt::format("all {} files are on one track, and files are synced only with other tracks' files", files);
  } else if (read_tracks <= 1) {
    why = "the files that could be read are all on one track";
  } else {
    why = "no overlap of sound was found between the files of different tracks";
  }
  return fmt::format("No file could be placed: {} (see Warnings).", why);
}

std::string export_name(project::Target target, const project::Project& project) {
  using project::Target;
  const std::string own = base::ascii_lower(Target(Target::Same).extension(project));
  const bool twin = target != Target::Same && target.extension(project) == own;
  switch (target) {
    case Target::Fcpxml: return twin ? "New Final Cut Pro / Resolve project" : "Final Cut Pro / Resolve";
    case Target::Xmeml: return twin ? "New Premiere Pro / FCP 7 XML project" : "Premiere Pro / FCP 7 XML";
    case Target::Reaper: return twin ? "New Reaper project" : "Reaper project";
    case Target::Same: break;
  }
  for (const Target other : {Target::Fcpxml, Target::Xmeml, Target::Reaper}) {
    if (other.extension(project) == own) return "Synced copy of this project";
  }
  const std::string description = project.description();
  return description.substr(0, description.find(','));
}

std::filesystem::path with_extension(std::filesystem::path chosen, const std::string& ext) {
  // The extension says what the file holds, so a name keeps only the format's own, in
  // whatever case it was typed ("unity-out.rpp" for an input written .RPP); after any
  // other ending, a dotted name among them ("Concert 14.03", "take.xml" for an OTIO
  // copy), the format's is added. A lone trailing dot is no extension.
  if (ext.empty()) return chosen;
  const std::string typed = chosen.extension().native();
  if (typed.size() > 1 && base::ascii_lower(std::string_view(typed).substr(1)) == base::ascii_lower(ext)) return chosen;
  std::string name = chosen.filename().native();
  if (name.ends_with('.')) name.pop_back();
  chosen.replace_filename(name + "." + ext);
  return chosen;
}

AudioSync::AudioSync(ViewServices services, const std::optional<std::filesystem::path>& project,
                     std::optional<std::filesystem::path> result_path)
    : services_(std::move(services)), result_path_(std::move(result_path)) {
  player_ = services_.audio ? std::make_unique<Player>(services_.audio) : std::make_unique<Player>();
  if (project) open(*project);
  if (result_path_ && session_) analyze();
}

AudioSync::~AudioSync() { shutdown(); }

void AudioSync::shutdown() {
  abandon_run();
  for (Run& r : runs_) r.cancel->store(true);
  runs_.clear();  // each handle waits for its thread
}

void AudioSync::abandon_run() {
  // The flag first: a run that is no longer wanted stops at its next check.
  cancel_->store(true);
  job_.reset();
}

void AudioSync::prune_runs() {
  std::erase_if(runs_, [](const Run& r) { return r.thread == nullptr || r.thread->finished(); });
}

void AudioSync::open(const std::filesystem::path& path) {
  abandon_run();
  auto opened = services_.open(path);
  if (!opened) {
    status_ = Status::error(std::move(opened.error()));
    emit changed();
    return;
  }
  // The tracks counted are the rows the timeline draws: a track without a clip to
  // sync (a picture track, an empty one) is not among them.
  status_ = Status::info(opened_message(opened->rows().size(), opened->sources->size(), opened->issues));
  session_ = std::move(*opened);
  mode = ViewMode::Original;
  fit_pending = true;
  row_offset = 0.0f;
  selected.reset();
  selected_pair.reset();
  muted.clear();
  soloed.clear();
  player_->pause();
  player_->seek(0.0);
  emit changed();
}

void AudioSync::prompt_open() {
  if (!services_.dialogs) return;
  services_.dialogs->open_project([weak = QPointer<AudioSync>(this)](std::optional<std::filesystem::path> chosen) {
    if (weak.isNull() || !chosen) return;
    weak->open(*chosen);
  });
}

void AudioSync::analyze() {
  if (!session_) return;
  // One run at a time: the status line may show another message while a run goes on
  // (a preview that failed to start), but the run is still there.
  if (busy()) return;
  const std::size_t missing = count_containing(session_->issues, "missing file");
  if (missing > 0) {
    status_ = Status::error(fmt::format(
        "{} clip(s) reference missing media (see Warnings). Relink them and reopen the project.", missing));
    emit changed();
    return;
  }
  if (count_containing(session_->issues, "outside Samples") > 0) {
    status_ = Status::error("Some clips reference files outside Samples/. Use File > Collect All and Save in Live.");
    emit changed();
    return;
  }
  prune_runs();
  std::shared_ptr<const Sources> sources = session_->sources;
  // A slot and a flag of the run's own: a run left behind can neither write into the
  // next run's progress nor be stopped by its Cancel.
  progress_ = std::make_shared<ProgressSlot>();
  cancel_ = std::make_shared<sync_core::CancelFlag>(false);
  status_ = Status::busy();
  player_->pause();

  const std::uint64_t id = next_run_++;
  job_ = id;
  // Made here, on the user-interface thread; the worker only carries it to the post.
  auto deliver = std::make_shared<std::function<void(RunOutcome)>>(
      [weak = QPointer<AudioSync>(this), id](RunOutcome outcome) {
        if (!weak.isNull()) weak->finish_run(id, std::move(outcome));
      });
  std::shared_ptr<Foreground> foreground = services_.foreground;
  auto work = [body = services_.run, sources, slot = progress_, flag = cancel_, foreground, deliver]() mutable {
    auto outcome = std::make_shared<RunOutcome>(body(std::move(sources), std::move(slot), std::move(flag)));
    foreground->post([deliver = std::move(deliver), outcome = std::move(outcome)] { (*deliver)(std::move(*outcome)); });
  };
  runs_.push_back(Run{id, cancel_, services_.launcher->start(std::move(work))});
  schedule_repaint(id);
  emit changed();
}

void AudioSync::schedule_repaint(std::uint64_t id) {
  services_.foreground->after(kRepaintEvery, [weak = QPointer<AudioSync>(this), id] {
    if (weak.isNull() || weak->job_ != id) return;  // view gone, or the run ended or was dropped
    emit weak->changed();
    weak->schedule_repaint(id);
  });
}

void AudioSync::finish_run(std::uint64_t id, RunOutcome outcome) {
  if (job_ != id) return;  // cancelled or superseded: its outcome is never used
  job_.reset();
  prune_runs();
  if (!outcome) {
    status_ = Status::error(std::move(outcome.error()));
  } else if (session_) {
    const auto placed = static_cast<std::size_t>(std::ranges::count_if(
        outcome->result.status, [](sync_core::SourceStatus s) { return s != sync_core::SourceStatus::Unplaced; }));
    const std::size_t files = session_->sources->size();
    const bool none = std::ranges::none_of(outcome->set.analyses, [](const auto& a) { return a.has_value(); });
    if (none || placed == 0) {
      // Nothing was placed, so there is nothing to show synced or to export: the view,
      // and any earlier result, stay as they were; only the run's warnings are kept.
      session_->set_failed_run(outcome->set, outcome->result);
      if (none) {
        // Files that went since the open fail as unreadable; tell them from the ones
        // that are there and do not decode.
        const auto missing = static_cast<std::size_t>(std::ranges::count_if(
            *session_->sources, [](const sync_core::Source& s) { return !base::file_exists(s.path); }));
        // With no file at all, the project's issues say why, as they did at open.
        status_ = Status::error(files == 0 ? nothing_to_sync_message(session_->issues)
                                           : nothing_analysed_message(files, missing));
      } else {
        std::set<std::size_t> tracks;
        std::set<std::size_t> read_tracks;
        for (std::size_t i = 0; i < files; ++i) {
          const std::size_t track = (*session_->sources)[i].track;
          tracks.insert(track);
          if (i < outcome->set.analyses.size() && outcome->set.analyses[i]) read_tracks.insert(track);
        }
        status_ = Status::error(nothing_placed_message(files, tracks.size(), read_tracks.size()));
      }
    } else {
      session_->set_results(std::move(outcome->set), std::move(outcome->result));
      status_ = Status::info(placed_message(placed, files, result_path_.has_value(), session_->result->groups));
      mode = ViewMode::Synced;
      fit_pending = true;
    }
  }
  emit changed();
}

void AudioSync::cancel_run() {
  if (!busy()) return;
  abandon_run();
  status_ = Status::info("Cancelled.");
  emit changed();
}

bool AudioSync::offsets_editable() const { return session_ && session_->result && !busy(); }

bool AudioSync::can_play() const { return session_ && session_->analysis && !busy(); }

bool AudioSync::can_undo() const { return session_ && !busy() && !session_->undo_stack.empty(); }

bool AudioSync::can_redo() const { return session_ && !busy() && !session_->redo_stack.empty(); }

void AudioSync::undo() {
  if (!can_undo() || !session_->undo()) return;
  emit changed();
}

void AudioSync::redo() {
  if (!can_redo() || !session_->redo()) return;
  emit changed();
}

void AudioSync::write(project::Target target) {
  if (!session_ || !services_.dialogs) return;
  const std::filesystem::path suggestion = target.suggested_output(*session_->project);
  const std::string filter =
      fmt::format("{} (*.{})", export_name(target, *session_->project), target.extension(*session_->project));
  services_.dialogs->save_file(
      suggestion.parent_path(), base::file_name_text(suggestion), filter,
      [weak = QPointer<AudioSync>(this), target](std::optional<std::filesystem::path> chosen) {
        if (weak.isNull() || !chosen) return;
        weak->finish_write(target, std::move(*chosen));
      });
}

void AudioSync::finish_write(project::Target target, std::filesystem::path chosen) {
  if (!session_) return;
  std::filesystem::path path = with_extension(chosen, target.extension(*session_->project));
  std::error_code ec;
  // The dialog confirmed replacing the path it answered with, not the one the
  // extension made of it: a file there is only replaced once the user says so.
  if (path != chosen && std::filesystem::exists(path, ec)) {
    services_.dialogs->confirm_overwrite(path, [weak = QPointer<AudioSync>(this), target, path](bool yes) {
      if (weak.isNull() || !yes || !weak->session_) return;
      weak->export_to(target, path);
    });
    return;
  }
  export_to(target, path);
}

void AudioSync::export_to(project::Target target, const std::filesystem::path& path) {
  auto notes = session_->export_(target, path);
  if (!notes) {
    status_ = Status::error(fmt::format("Could not write: {}", notes.error()));
  } else if (notes->empty()) {
    status_ = Status::info(fmt::format("Wrote {}", base::path_text(path)));
  } else {
    status_ = Status::info(fmt::format("Wrote {}. {}", base::path_text(path), join_notes(*notes)));
  }
  emit changed();
}

void AudioSync::apply() {
  if (!session_ || !result_path_) return;
  auto notes = session_->export_(project::Target::Same, *result_path_);
  if (!notes) {
    status_ = Status::error(fmt::format("Could not write: {}", notes.error()));
    emit changed();
    return;
  }
  shutdown();
  emit quit_requested();
}

void AudioSync::resolve_cancel() {
  shutdown();
  emit quit_requested();
}

void AudioSync::update_mix() {
  if (!session_) return;
  vandrelume::update_mix(*session_, muted, soloed, mode, *player_);
}

void AudioSync::play() {
  if (!session_ || !session_->analysis) return;
  update_mix();
  if (auto played = player_->play(); !played) {
    status_ = Status::error(std::move(played.error()));
    return;
  }
  if (!ticking_) {
    ticking_ = true;
    start_ticker();
  }
}

void AudioSync::start_ticker() {
  services_.foreground->after(kTickEvery, [weak = QPointer<AudioSync>(this)] {
    if (weak.isNull()) return;
    if (weak->tick()) weak->start_ticker();
  });
}

bool AudioSync::tick() {
  const double position = player_->position();
  double end = 0.0;
  if (session_) {
    for (const auto& [start, length] : session_->clip_spans(mode == ViewMode::Synced)) {
      const double e = start + length;
      if (!std::isnan(e)) end = std::max(end, e);
    }
  }
  end += 0.5;
  if (position > end) player_->pause();
  const float width = timeline_bounds->width;
  if (width > kLabelColumn && !drag) {
    const float x = static_cast<float>((position - scroll) * zoom) + kLabelColumn;
    if (x > width - kRightMargin) scroll = position - 0.1 * static_cast<double>(width - kLabelColumn) / zoom;
  }
  emit changed();
  const bool playing = player_->is_playing();
  if (!playing) ticking_ = false;
  return playing;
}

void AudioSync::audition(std::size_t pair) {
  if (!session_ || !session_->result || pair >= session_->result->pairs.size()) return;
  const auto spans = session_->clip_spans(mode == ViewMode::Synced);
  const auto& clips = session_->project->clips();
  const auto& [a, b, match] = session_->result->pairs[pair];
  const sync_core::Source& source_a = (*session_->sources)[a];
  if (source_a.clips.empty()) return;
  const std::size_t c = source_a.clips.front();
  const double t0 = spans[c].first - clips[c].source_start;
  soloed = {source_a.track, (*session_->sources)[b].track};
  double at = t0 + match.mid - 1.0;
  if (std::isnan(at) || at < 0.0) at = 0.0;
  player_->seek(at);
  play();
  emit changed();
}

bool AudioSync::handle(Action action) {
  switch (action) {
    case Action::Undo:
      undo();
      return true;
    case Action::Redo:
      redo();
      return true;
    case Action::TogglePlay:
      if (player_->is_playing()) {
        player_->pause();
      } else {
        play();
      }
      emit changed();
      return true;
    case Action::ReturnToStart:
      player_->seek(0.0);
      scroll = 0.0;
      emit changed();
      return true;
    default:
      return false;
  }
}

}  // namespace vandrelume
