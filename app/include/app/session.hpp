// The application's state for one opened project (`Session`): the project, its sources,
// the issues taken at open, the latest analysis run's product and the user's manual
// offsets with their undo and redo history. Also the analysis run itself (`run_job`,
// and `AnalysisRun`, which runs it on a thread of its own) and what it packs for
// drawing and playing: `AnalysisSet` and the waveform pyramid `Mip`.
//
// Threads: a Session is read and changed on the user-interface thread only. The
// sources and the analysis set are immutable once made and shared by reference count
// with the analysis worker, the player's audio callback and timeline snapshots.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "project/export.hpp"
#include "project/lib.hpp"
#include "sync_core/lib.hpp"
#include "sync_core/records.hpp"

namespace vandrelume {

// The waveform summary of one source, for drawing at any zoom. Level 0 holds one value
// per 10 ms peak, scaled so that the 99.5 % quantile of the positive peaks maps to 1.0
// and capped there; level k holds the largest of each 4^k level-0 values. The
// coarsest level has fewer than 5 values; empty input gives one empty level.
struct Mip {
  std::vector<std::vector<float>> levels;

  Mip() = default;
  explicit Mip(std::span<const float> values);
};

// One masked stretch of a source, seconds from the start of its media file: [start, end).
using MaskedSpan = std::pair<double, double>;

// The product of one analysis run; never changed once made. Every list but `warnings`
// holds one entry per source, in source order.
struct AnalysisSet {
  std::vector<std::optional<sync_core::Analysis>> analyses;  // absent where it failed
  // One line per failed source in words its user reads, "{file name}: {why}".
  std::vector<std::string> warnings;
  // The decoder's own text per source, "" where the analysis succeeded: the details
  // behind the warning, for whoever wants to know what exactly failed.
  std::vector<std::string> errors;
  // Per source, its line of `warnings`; "" where the analysis succeeded.
  std::vector<std::string> unread;
  std::vector<std::optional<Mip>> mips;                      // absent where the analysis is
  std::vector<std::vector<MaskedSpan>> masked_spans;         // empty where the analysis is absent
};

// Per source, the runs of masked 10 ms frames as [start, end) in seconds; a run that
// reaches the end of the mask ends at its length / 100.
[[nodiscard]] std::vector<MaskedSpan> masked_spans(const std::vector<bool>& mask);

// The latest progress report of a run. Written from the run's thread and the engine's
// pool workers, each report replacing the previous one; read by the status bar.
class ProgressSlot {
 public:
  // `observer`, when given, sees every report on the reporting thread after it is
  // stored (to wake a user-interface thread, say); it must be safe to call from
  // several threads at once.
  explicit ProgressSlot(std::function<void(const sync_core::Progress&)> observer = {});

  void store(sync_core::Progress progress);
  void clear();
  [[nodiscard]] std::optional<sync_core::Progress> load() const;

 private:
  std::function<void(const sync_core::Progress&)> observer_;
  mutable std::mutex mutex_;
  std::optional<sync_core::Progress> value_;
};

using Sources = std::vector<sync_core::Source>;

// Why a file of a run could not be analysed: its warning in words and the decoder's
// own text; both empty for a file that was analysed.
struct ReadFailure {
  std::string warning;
  std::string detail;
  friend bool operator==(const ReadFailure&, const ReadFailure&) = default;
};
// One per source of the set.
[[nodiscard]] std::vector<ReadFailure> read_failures(const AnalysisSet& set);

struct JobOutput {
  AnalysisSet set;
  sync_core::SyncResult result;
};

// The body of one analysis run: analyses every source, syncs them with the fixed
// parameters and builds the pyramids and masked spans. Fails with "cancelled" when the
// flag stopped it (nothing partial is returned) or with the sync run's error text.
// Holds its three references until it returns.
[[nodiscard]] std::expected<JobOutput, std::string> run_job(std::shared_ptr<const Sources> sources,
                                                           std::shared_ptr<ProgressSlot> progress,
                                                           std::shared_ptr<sync_core::CancelFlag> cancel);

// The parameters every run of the application uses.
[[nodiscard]] sync_core::SyncParams job_params();
// The warning for a source whose analysis failed: its file name and why, in words.
[[nodiscard]] std::string unread_warning(const std::filesystem::path& path, const sync_core::Error& error);

// One run of `run_job` on a thread of its own at the default priority. `finished`, when
// given, is called on that thread once the result is ready (a toolkit posts an event
// from it; it must not touch the view directly). Dropping the run sets its cancel flag
// and waits for the thread, which the engine's cancellation checks keep short.
class AnalysisRun {
 public:
  AnalysisRun(std::shared_ptr<const Sources> sources, std::shared_ptr<ProgressSlot> progress,
              std::shared_ptr<sync_core::CancelFlag> cancel, std::function<void()> finished = {});
  ~AnalysisRun();
  AnalysisRun(const AnalysisRun&) = delete;
  AnalysisRun& operator=(const AnalysisRun&) = delete;

  // Sets the run's cancel flag; the run then ends with "cancelled".
  void cancel();
  // The result is ready; `take` will not wait.
  [[nodiscard]] bool ready() const;
  // Waits for the run and hands over its result; once only.
  [[nodiscard]] std::expected<JobOutput, std::string> take();

 private:
  std::shared_ptr<sync_core::CancelFlag> cancel_;
  std::atomic<bool> ready_{false};
  std::optional<std::expected<JobOutput, std::string>> result_;
  std::thread thread_;
};

// Manual positions per source (seconds replacing the solved position; absent: use it).
using Offsets = std::vector<std::optional<double>>;

class Session {
 public:
  // project::open, then the sources over its clips. Errors come back unchanged.
  [[nodiscard]] static std::expected<Session, std::string> open(const std::filesystem::path& path);
  // The same over a project that is already open.
  [[nodiscard]] static Session from_project(std::shared_ptr<const project::Project> project);

  // Records `before` as one undo step and empties the redo stack, unless it equals the
  // current offsets (entry by entry; present values compare as floats, so NaN never
  // matches and 0.0 matches -0.0).
  void checkpoint(Offsets before);
  // Applies `change` to the offsets, then checkpoints the copy taken before.
  void edit(const std::function<void(Offsets&)>& change);
  // One undo (redo) step; false, and nothing changed, when its stack is empty.
  bool undo();
  bool redo();

  // Stores a run's product; the offsets become absent and both stacks empty.
  void set_results(AnalysisSet set, sync_core::SyncResult result);
  // Keeps only the warnings of a run that placed no file; the result, the analysis
  // and the offsets stay those of the run before, if any, for the timeline, the
  // preview and the export.
  void set_failed_run(const AnalysisSet& set, const sync_core::SyncResult& result);
  // The latest run's result and analysis: absent after a run that placed no file, so
  // what is said about each file never mixes two runs.
  [[nodiscard]] const sync_core::SyncResult* latest_result() const;
  [[nodiscard]] const AnalysisSet* latest_analysis() const;

  // (start, length) per clip, in clip order: the project's positions, or with `synced`
  // and a result the placements with the manual offsets as overrides.
  [[nodiscard]] std::vector<std::pair<double, double>> clip_spans(bool synced) const;
  // Track indices that hold a clip, ascending; a track's place here is its row.
  [[nodiscard]] std::vector<std::size_t> rows() const;
  [[nodiscard]] std::optional<std::size_t> source_of(std::size_t clip) const;
  // Last path component, lossily as text; "" when there is none. `source` must be valid.
  [[nodiscard]] std::string source_name(std::size_t source) const;
  [[nodiscard]] std::string file_name() const;
  // The line about groups of files placed only among themselves, when there are such,
  // then the issues taken at open, the failed analyses, the other sync warnings and the
  // overlap notes of the current placement, in that order. After a run that placed no
  // file: the issues, a line saying that the placements kept are those of the run
  // before (when there was one), and that run's warnings.
  [[nodiscard]] std::vector<std::string> warnings() const;
  // Writes the synced copy; "Analyze first." without a result.
  [[nodiscard]] project::WriteResult export_(project::Target target, const std::filesystem::path& path) const;

  std::vector<std::string> issues;
  // The latest run placed no file, and these are its warnings; false and empty after
  // one that did.
  bool placed_nothing = false;
  std::vector<std::string> failed_run;
  // Per source, why the latest run could not analyse the file, also after a run that
  // placed nothing.
  std::vector<ReadFailure> read_failures;
  Offsets manual_offsets;
  std::vector<Offsets> undo_stack;  // newest last
  std::vector<Offsets> redo_stack;  // newest last
  std::shared_ptr<const project::Project> project;
  std::shared_ptr<const Sources> sources;
  std::shared_ptr<const AnalysisSet> analysis;
  std::shared_ptr<const sync_core::SyncResult> result;

 private:
  [[nodiscard]] std::vector<project::ClipMove> placements() const;
  [[nodiscard]] std::vector<std::string> failed_run_warnings() const;
};

}  // namespace vandrelume
