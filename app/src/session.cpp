#include "app/session.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"
#include "sync_core/decode.hpp"
#include "sync_core/dsp.hpp"

namespace vandrelume {

// ---------------------------------------------------------------- waveform pyramid

namespace {

// Each level summarises the previous one by groups of this many values.
constexpr std::size_t kFanOut = 4;
// A level with fewer values than this is the coarsest.
constexpr std::size_t kCoarsest = 5;

// A comparison with NaN is false, so NaN values are passed over.
float larger(float top, float v) { return v > top ? v : top; }

std::vector<float> coarser(const std::vector<float>& level) {
  const std::size_t n = level.size();
  std::vector<float> out((n + kFanOut - 1) / kFanOut);
  const std::size_t full = n / kFanOut;
  for (std::size_t g = 0; g < full; ++g) {
    const float* v = level.data() + g * kFanOut;
    out[g] = larger(larger(larger(larger(0.0f, v[0]), v[1]), v[2]), v[3]);
  }
  if (full < out.size()) {
    float top = 0.0f;
    for (std::size_t j = full * kFanOut; j < n; ++j) top = larger(top, level[j]);
    out[full] = top;
  }
  return out;
}

}  // namespace

Mip::Mip(std::span<const float> values) {
  // Level 0's storage first holds the positives for the quantile (which reorders
  // them), then the scaled values: one large buffer fewer to allocate and fault in.
  std::vector<float> level0(values.size());
  std::size_t count = 0;
  for (float v : values) {
    // NaN is not greater than 0, so it is no positive.
    if (v > 0.0f) level0[count++] = v;
  }
  float scale = 1.0f;
  if (count > 0) {
    const float q = sync_core::dsp::quantile(std::span(level0.data(), count), 0.995);
    // The floor keeps a file of near-silence from dividing by almost nothing.
    scale = 1.0f / std::max(q, 0.000001f);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float scaled = values[i] * scale;
    level0[i] = std::isnan(scaled) ? 1.0f : (scaled < 1.0f ? scaled : 1.0f);
  }
  levels.push_back(std::move(level0));
  while (levels.back().size() >= kCoarsest) levels.push_back(coarser(levels.back()));
}

// ---------------------------------------------------------------- progress slot

ProgressSlot::ProgressSlot(std::function<void(const sync_core::Progress&)> observer)
    : observer_(std::move(observer)) {}

void ProgressSlot::store(sync_core::Progress progress) {
  {
    std::lock_guard lock(mutex_);
    value_ = progress;
  }
  if (observer_) observer_(progress);
}

void ProgressSlot::clear() {
  std::lock_guard lock(mutex_);
  value_.reset();
}

std::optional<sync_core::Progress> ProgressSlot::load() const {
  std::lock_guard lock(mutex_);
  return value_;
}

// ---------------------------------------------------------------- analysis run

namespace {

// Frames of the analysis per second (10 ms each).
constexpr double kFramesPerSecond = 100.0;

}  // namespace

std::vector<MaskedSpan> masked_spans(const std::vector<bool>& mask) {
  std::vector<MaskedSpan> spans;
  std::optional<std::size_t> run_start;
  // One extra unmasked frame past the end closes a run that reaches it.
  for (std::size_t i = 0; i <= mask.size(); ++i) {
    const bool masked = i < mask.size() && mask[i];
    if (masked && !run_start) run_start = i;
    if (!masked && run_start) {
      spans.emplace_back(static_cast<double>(*run_start) / kFramesPerSecond,
                         static_cast<double>(i) / kFramesPerSecond);
      run_start.reset();
    }
  }
  return spans;
}

sync_core::SyncParams job_params() {
  sync_core::SyncParams params;
  // The set's own line for each file that could not be read says why; the engine's
  // would be a second line for the same file.
  params.unread_warnings = false;
  return params;
}

std::string unread_warning(const std::filesystem::path& path, const sync_core::Error& error) {
  const std::string name = base::file_name_text(path);
  const auto damaged_header = [&](std::string_view what) {
    return fmt::format("{}: {}, so its header is likely damaged", name, what);
  };
  switch (sync_core::unreadable(error)) {
    case sync_core::Unreadable::CannotOpen:
      return fmt::format("{}: the file could not be opened ({})", name, error.detail());
    case sync_core::Unreadable::NoSound:
      return fmt::format("{}: no sound the program can read in this file (it has no audio track)", name);
    case sync_core::Unreadable::OutOfMemory:
      return fmt::format("{}: the computer ran out of memory while reading this file (the file itself may be "
                         "fine: close other programs and analyse again)",
                         name);
    case sync_core::Unreadable::SampleRate:
      return damaged_header(fmt::format("its sound states a sample rate the program does not read (below {} Hz or "
                                        "above {} Hz)",
                                        sync_core::decode::kMinRate, sync_core::decode::kMaxRate));
    case sync_core::Unreadable::Timing:
      return damaged_header("its sound track's timing cannot place its samples (its header states a time scale or "
                            "durations that do not fit its sound)");
    case sync_core::Unreadable::Start:
      return damaged_header("its header puts the sound where no recording starts (past the file's end, after more "
                            "silence than sound, or more than an hour in)");
    case sync_core::Unreadable::Damaged: break;
  }
  return fmt::format("{}: not a media file the program can read (the file may be damaged or incomplete)", name);
}

std::expected<JobOutput, std::string> run_job(std::shared_ptr<const Sources> sources,
                                             std::shared_ptr<ProgressSlot> progress,
                                             std::shared_ptr<sync_core::CancelFlag> cancel) {
  const sync_core::ProgressFn report = [slot = progress](sync_core::Progress p) { slot->store(p); };

  auto analysed = sync_core::analyze_sources(*sources, report, *cancel);

  AnalysisSet set;
  set.analyses.reserve(sources->size());
  set.errors.assign(sources->size(), std::string());
  set.unread.assign(sources->size(), std::string());
  for (std::size_t i = 0; i < sources->size(); ++i) {
    auto& entry = analysed[i];
    if (!entry) {
      if (entry.error().kind() == sync_core::Error::Kind::Cancelled) return std::unexpected("cancelled");
      set.warnings.push_back(unread_warning((*sources)[i].path, entry.error()));
      set.unread[i] = set.warnings.back();
      set.errors[i] = entry.error().text();
      set.analyses.emplace_back();
    } else {
      set.analyses.emplace_back(std::move(*entry));
    }
  }
  analysed.clear();

  std::vector<sync_core::AnalysisRef> refs;
  refs.reserve(set.analyses.size());
  for (const auto& a : set.analyses) refs.push_back(a ? &*a : nullptr);

  auto result = sync_core::sync_sources(*sources, refs, job_params(), report, *cancel);
  if (!result) return std::unexpected(result.error().text());

  set.mips.reserve(set.analyses.size());
  set.masked_spans.reserve(set.analyses.size());
  for (const auto& a : set.analyses) {
    if (a) {
      set.mips.emplace_back(Mip(a->peaks));
      set.masked_spans.push_back(masked_spans(a->mask));
    } else {
      set.mips.emplace_back();
      set.masked_spans.emplace_back();
    }
  }
  return JobOutput{std::move(set), std::move(*result)};
}

std::vector<ReadFailure> read_failures(const AnalysisSet& set) {
  std::vector<ReadFailure> out(std::max(set.errors.size(), set.unread.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i < set.unread.size()) out[i].warning = set.unread[i];
    if (i < set.errors.size()) out[i].detail = set.errors[i];
  }
  return out;
}

AnalysisRun::AnalysisRun(std::shared_ptr<const Sources> sources, std::shared_ptr<ProgressSlot> progress,
                         std::shared_ptr<sync_core::CancelFlag> cancel, std::function<void()> finished)
    : cancel_(cancel) {
  // A plain std::thread runs at the process's default scheduling priority.
  thread_ = std::thread([this, sources = std::move(sources), progress = std::move(progress),
                         cancel = std::move(cancel), finished = std::move(finished)]() mutable {
    result_ = run_job(std::move(sources), std::move(progress), std::move(cancel));
    ready_.store(true, std::memory_order_release);
    if (finished) finished();
  });
}

AnalysisRun::~AnalysisRun() {
  if (thread_.joinable()) {
    cancel();
    thread_.join();
  }
}

void AnalysisRun::cancel() { cancel_->store(true); }

bool AnalysisRun::ready() const { return ready_.load(std::memory_order_acquire); }

std::expected<JobOutput, std::string> AnalysisRun::take() {
  if (thread_.joinable()) thread_.join();
  if (!result_) return std::unexpected("cancelled");
  auto out = std::move(*result_);
  result_.reset();
  return out;
}

// ---------------------------------------------------------------- session

std::expected<Session, std::string> Session::open(const std::filesystem::path& path) {
  auto opened = project::open(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return from_project(std::shared_ptr<const project::Project>(std::move(*opened)));
}

Session Session::from_project(std::shared_ptr<const project::Project> project) {
  Session s;
  s.issues = project->issues();
  s.sources = std::make_shared<const Sources>(sync_core::sources(project->clips()));
  s.manual_offsets.assign(s.sources->size(), std::nullopt);
  s.project = std::move(project);
  return s;
}

namespace {

bool same_offsets(const Offsets& a, const Offsets& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].has_value() != b[i].has_value()) return false;
    // Float comparison on purpose: NaN never equals, 0.0 equals -0.0.
    if (a[i] && !(*a[i] == *b[i])) return false;
  }
  return true;
}

}  // namespace

void Session::checkpoint(Offsets before) {
  if (same_offsets(before, manual_offsets)) return;
  undo_stack.push_back(std::move(before));
  redo_stack.clear();
}

void Session::edit(const std::function<void(Offsets&)>& change) {
  Offsets before = manual_offsets;
  change(manual_offsets);
  checkpoint(std::move(before));
}

bool Session::undo() {
  if (undo_stack.empty()) return false;
  redo_stack.push_back(std::exchange(manual_offsets, std::move(undo_stack.back())));
  undo_stack.pop_back();
  return true;
}

bool Session::redo() {
  if (redo_stack.empty()) return false;
  undo_stack.push_back(std::exchange(manual_offsets, std::move(redo_stack.back())));
  redo_stack.pop_back();
  return true;
}

void Session::set_results(AnalysisSet set, sync_core::SyncResult sync) {
  analysis = std::make_shared<const AnalysisSet>(std::move(set));
  result = std::make_shared<const sync_core::SyncResult>(std::move(sync));
  manual_offsets.assign(sources->size(), std::nullopt);
  undo_stack.clear();
  redo_stack.clear();
  placed_nothing = false;
  failed_run.clear();
  read_failures = vandrelume::read_failures(*analysis);
}

void Session::set_failed_run(const AnalysisSet& set, const sync_core::SyncResult& sync) {
  read_failures = vandrelume::read_failures(set);
  placed_nothing = true;
  failed_run = set.warnings;
  failed_run.insert(failed_run.end(), sync.warnings.begin(), sync.warnings.end());
}

const sync_core::SyncResult* Session::latest_result() const { return placed_nothing ? nullptr : result.get(); }

const AnalysisSet* Session::latest_analysis() const { return placed_nothing ? nullptr : analysis.get(); }

std::vector<project::ClipMove> Session::placements() const {
  return result->placements(project->clips(), *sources, manual_offsets);
}

std::vector<std::pair<double, double>> Session::clip_spans(bool synced) const {
  const auto& clips = project->clips();
  std::vector<std::pair<double, double>> spans;
  spans.reserve(clips.size());
  for (const auto& c : clips) spans.emplace_back(c.start, c.duration);
  if (synced && result) {
    for (const auto& move : placements()) {
      if (move.clip >= spans.size()) continue;
      auto& span = spans[move.clip];
      span = {move.start, move.length.value_or(span.second)};
    }
  }
  return spans;
}

std::vector<std::size_t> Session::rows() const {
  std::vector<std::size_t> tracks;
  for (const auto& c : project->clips()) tracks.push_back(c.track);
  std::ranges::sort(tracks);
  const auto repeats = std::ranges::unique(tracks);
  tracks.erase(repeats.begin(), repeats.end());
  return tracks;
}

std::optional<std::size_t> Session::source_of(std::size_t clip) const {
  for (std::size_t i = 0; i < sources->size(); ++i) {
    if (std::ranges::find((*sources)[i].clips, clip) != (*sources)[i].clips.end()) return i;
  }
  return std::nullopt;
}

std::string Session::source_name(std::size_t source) const { return base::file_name_text((*sources)[source].path); }

std::string Session::file_name() const { return base::file_name_text(project->path()); }

std::vector<std::string> Session::failed_run_warnings() const {
  std::vector<std::string> out = issues;
  if (result) {
    out.emplace_back(
        "The latest analysis placed no file: the Synced view and the export keep the placements of the analysis "
        "before it.");
  }
  out.insert(out.end(), failed_run.begin(), failed_run.end());
  return out;
}

std::vector<std::string> Session::warnings() const {
  if (placed_nothing) return failed_run_warnings();
  std::vector<std::string> out;
  // Groups placed only within themselves put the whole result in doubt: that line goes
  // where it is read first, before anything about one file or the project.
  const bool groups = result && result->groups > 0 && !result->warnings.empty();
  if (groups) out.push_back(result->warnings.back());
  out.insert(out.end(), issues.begin(), issues.end());
  if (analysis) out.insert(out.end(), analysis->warnings.begin(), analysis->warnings.end());
  if (result) {
    out.insert(out.end(), result->warnings.begin(), result->warnings.end() - (groups ? 1 : 0));
    auto notes = sync_core::overlaps(project->tracks(), project->clips(), placements());
    out.insert(out.end(), std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end()));
  }
  return out;
}

project::WriteResult Session::export_(project::Target target, const std::filesystem::path& path) const {
  if (!result) return std::unexpected("Analyze first.");
  const auto moves = placements();
  std::vector<sync_core::AnalysisRef> refs;
  if (analysis) {
    refs.reserve(analysis->analyses.size());
    for (const auto& a : analysis->analyses) refs.push_back(a ? &*a : nullptr);
  }
  const auto infos = sync_core::media_infos(*project, refs);
  const project::MediaFn media = [&infos](std::size_t clip) {
    return clip < infos.size() ? infos[clip] : project::MediaInfo{};
  };
  return project::export_::export_(target, *project, moves, media, path);
}

}  // namespace vandrelume
