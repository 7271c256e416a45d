// The main view `AudioSync`: every piece of per-window state (the open session, the
// one status line, the running analysis, the preview player, scroll, zoom, view mode,
// selection, mute and solo marks, the drag in progress) and the commands that open a
// project, run the analysis, undo and redo manual moves, export, apply in the DaVinci
// Resolve mode, play and audition.
//
// Threads: everything here runs on the user-interface thread. Only an analysis run
// works on a background thread, and it reaches the view through nothing but its own
// progress slot, its cancel flag and a weak handle its result is posted through.
// Commands end with `changed()`, the change notice that re-renders the view; work that
// answers later (dialogs, the run, the repaint loop, the playhead ticker) holds a weak
// handle and does nothing once the view is gone.
#pragma once

#include "app/actions.hpp"
#include "app/audio_output.hpp"
#include "app/player.hpp"
#include "app/session.hpp"
#include "app/view_mode.hpp"
#include "app/view_services.hpp"

#include <QtCore/QObject>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vandrelume {

// Timeline geometry shared by the view, the layout and the painter (pixels).
inline constexpr float kLabelColumn = 190.0f;  // track names and pills, left of the lanes
inline constexpr float kRightMargin = 24.0f;   // kept free right of the last clip by the fit

inline constexpr std::string_view kWelcome =
    "Open a project (Ableton, Resolve .otio, FCPXML, Premiere XML, Reaper) or drop one here.";

// The one status line.
struct Status {
  enum class Kind : std::uint8_t { Info, Busy, Error };
  Kind kind = Kind::Info;
  std::string text;  // empty for Busy

  [[nodiscard]] static Status info(std::string text) { return {Kind::Info, std::move(text)}; }
  [[nodiscard]] static Status busy() { return {Kind::Busy, {}}; }
  [[nodiscard]] static Status error(std::string text) { return {Kind::Error, std::move(text)}; }
  friend bool operator==(const Status&, const Status&) = default;
};

// The pointer drag in progress on the timeline.
struct DragState {
  // Any press on the timeline that starts no other drag.
  struct Pan {
    double start_scroll = 0.0;  // s: scroll at the press
    float start_x = 0.0f;       // px, canvas-relative
  };
  // A press on a clip in the synced view with a result.
  struct Clip {
    Offsets before;             // the manual offsets at the press
    std::size_t source = 0;
    double start_offset = 0.0;  // s: the source's position at the press
    float start_x = 0.0f;       // px
  };
  // A press on the ruler.
  struct Scrub {};

  std::variant<Pan, Clip, Scrub> value;
};

// Canvas bounds of the timeline's last paint, pixels.
struct Bounds {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
};

using RunOutcome = std::expected<JobOutput, std::string>;
// The body of one analysis run (`run_job` in the program).
using RunBody = std::function<RunOutcome(std::shared_ptr<const Sources>, std::shared_ptr<ProgressSlot>,
                                         std::shared_ptr<sync_core::CancelFlag>)>;
using SessionOpener = std::function<std::expected<Session, std::string>(const std::filesystem::path&)>;

struct ViewServices {
  std::shared_ptr<Foreground> foreground;
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<audio::Host> audio;  // the preview's output; absent: the system's
  RunBody run = run_job;
  SessionOpener open = Session::open;
};

class AudioSync final : public QObject {
  Q_OBJECT
 public:
  // Opens `project` when given, then, in the DaVinci Resolve mode (a result path) and
  // with the project open, starts its analysis.
  AudioSync(ViewServices services, const std::optional<std::filesystem::path>& project,
            std::optional<std::filesystem::path> result_path);
  // Sets the cancel flag of every run still going and waits for their threads.
  ~AudioSync() override;
  AudioSync(const AudioSync&) = delete;
  AudioSync& operator=(const AudioSync&) = delete;

  // Stops any run and opens the project; a failed open changes only the status line.
  void open(const std::filesystem::path& path);
  // The open dialog; opens the chosen project.
  void prompt_open();
  // Refuses with a message, or starts an analysis run. Does nothing without a project
  // and while a run is going.
  void analyze();
  // The toolbar's Cancel: stops the run; its result never arrives.
  void cancel_run();
  // One undo (redo) step of the manual offsets; no change notice when there is none.
  void undo();
  void redo();

  // The save dialog, filtered to the target's files, then the export to the chosen
  // path (with the target's extension added unless the name ends in it).
  void write(project::Target target);
  // DaVinci Resolve mode: writes the own format to the result path and quits.
  void apply();
  // DaVinci Resolve mode's Cancel: quits without writing.
  void resolve_cancel();
  // Starts the preview and the playhead ticker; no change notice of its own.
  void play();
  // Solos the two tracks of a match and plays one second before their overlap's middle.
  void audition(std::size_t pair);
  // The listeners of Undo, Redo, TogglePlay and ReturnToStart; false for other actions.
  bool handle(Action action);
  // Hands the on-screen rows, marks and mode to the player (every render does).
  void update_mix();

  // Stops every run: sets its flag and waits for its thread. The view stays usable.
  void shutdown();

  // A run is going: from analyze until its completion, Cancel or an open, whatever the
  // status line shows meanwhile.
  [[nodiscard]] bool busy() const { return job_.has_value(); }
  // Manual moves may be made: a result exists and no run is going, whose result would
  // otherwise wipe them unseen.
  [[nodiscard]] bool offsets_editable() const;
  // The preview can play: a project with an analysis, no run going.
  [[nodiscard]] bool can_play() const;
  // An undo (redo) step exists and may be taken: not while a run goes on, whose
  // result replaces the offsets.
  [[nodiscard]] bool can_undo() const;
  [[nodiscard]] bool can_redo() const;

  [[nodiscard]] const Status& status() const { return status_; }
  [[nodiscard]] const std::optional<Session>& session() const { return session_; }
  [[nodiscard]] std::optional<Session>& session() { return session_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& result_path() const { return result_path_; }
  // The current run's progress slot (a fresh one per run).
  [[nodiscard]] const std::shared_ptr<ProgressSlot>& progress() const { return progress_; }
  [[nodiscard]] Player& player() { return *player_; }
  [[nodiscard]] const Player& player() const { return *player_; }
  [[nodiscard]] bool ticking() const { return ticking_; }

  // State the layout and the timeline's pointer handlers read and change.
  std::optional<std::size_t> selected;       // index into Session::sources
  std::optional<std::size_t> selected_pair;  // index into SyncResult::pairs
  std::optional<DragState> drag;
  std::shared_ptr<Bounds> timeline_bounds = std::make_shared<Bounds>();
  double scroll = 0.0;  // s at the left edge of the lanes
  double zoom = 0.1;    // px per s
  float row_offset = 0.0f;  // px the track rows are scrolled up by, under the ruler
  std::set<std::size_t> muted;   // track indices
  std::set<std::size_t> soloed;  // track indices
  ViewMode mode = ViewMode::Original;
  bool fit_pending = true;

 signals:
  // The change notice: render the view again.
  void changed();
  // The program should quit (after a successful apply or the Resolve mode's Cancel).
  void quit_requested();

 private:
  struct Run {
    std::uint64_t id = 0;
    std::shared_ptr<sync_core::CancelFlag> cancel;
    std::unique_ptr<Background> thread;
  };

  void abandon_run();
  void prune_runs();
  void schedule_repaint(std::uint64_t id);
  void finish_run(std::uint64_t id, RunOutcome outcome);
  void finish_write(project::Target target, std::filesystem::path chosen);
  void export_to(project::Target target, const std::filesystem::path& path);
  void start_ticker();
  bool tick();

  ViewServices services_;
  Status status_ = Status::info(std::string(kWelcome));
  std::optional<Session> session_;
  std::optional<std::filesystem::path> result_path_;
  std::optional<std::uint64_t> job_;  // the run whose completion is awaited
  std::uint64_t next_run_ = 1;
  std::vector<Run> runs_;             // every run whose thread may still be going
  std::shared_ptr<ProgressSlot> progress_ = std::make_shared<ProgressSlot>();
  std::shared_ptr<sync_core::CancelFlag> cancel_ = std::make_shared<sync_core::CancelFlag>(false);
  std::unique_ptr<Player> player_;
  bool ticking_ = false;
};

// "1 file", "0 files", "2 tracks": a count and its noun, singular only for one.
[[nodiscard]] std::string quantity(std::size_t n, std::string_view noun);
// The status after a project opened: its tracks and files and what to do next, or,
// when no clip has a file to sync, that there is nothing to sync and the project's
// first issue, which says why.
[[nodiscard]] std::string opened_message(std::size_t tracks, std::size_t files, const std::vector<std::string>& issues);
// The status for a project with no clip to sync: its first issue, which says why, or
// that it has no clip with a media file.
[[nodiscard]] std::string nothing_to_sync_message(const std::vector<std::string>& issues);
// "Placed {} of {} files. Press Space to listen, then {}.", with the number of groups
// that match only among themselves after the files when there are such.
[[nodiscard]] std::string placed_message(std::size_t placed, std::size_t files, bool resolve_mode,
                                         std::size_t groups = 0);
// The status when none of a project's `files` (at least one) could be analysed, and
// why: `missing` are not there and the rest did not decode.
[[nodiscard]] std::string nothing_analysed_message(std::size_t files, std::size_t missing);
// The status when a run read files but placed none of them, and why: one file alone,
// every file on one track (`tracks` tracks hold the `files` files, `read_tracks` the
// files that could be read), or no overlap of sound between the tracks.
[[nodiscard]] std::string nothing_placed_message(std::size_t files, std::size_t tracks, std::size_t read_tracks);
// What an export to `target` writes, as the export menu and the save dialog's filter
// name it: the input's own format by its description up to the first comma, the
// others by their editors. Where the input's format is one of the others as well,
// the two entries would read alike: the own format's says it is a synced copy of this
// project, the other that it is a new project.
[[nodiscard]] std::string export_name(project::Target target, const project::Project& project);
// The chosen save path as chosen when its name ends in the format's extension `ext`
// (in any letter case); else with `ext` added after the whole name.
[[nodiscard]] std::filesystem::path with_extension(std::filesystem::path chosen, const std::string& ext);

}  // namespace vandrelume
