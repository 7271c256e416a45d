// The main layout: toolbar, body (the empty state, or the timeline above the inspector
// in a resizable split) and status bar, re-rendered from the main view at every change
// notice. What the render decides (the fit, the status line, the export menu's first
// entry, which toolbar buttons are enabled) is computed here without Qt, so it is
// tested without a display; `main_layout` builds the widgets.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/main_view.hpp"
#include "app/session.hpp"
#include "app/theme.hpp"
#include "project/export.hpp"
#include "sync_core/records.hpp"

class QWidget;

namespace vandrelume::layout {

inline constexpr std::string_view kEmptyHeading = "Sync cameras and microphones by their sound";
inline constexpr std::string_view kEmptyText =
    "Open an Ableton set, a Resolve .otio, an FCPXML, a Premiere XML or a Reaper project. Each track is one "
    "device; clips are aligned by audio and exported to the same or another format.";

inline constexpr int kTimelineMin = 104;
inline constexpr int kTimelineMax = 4000;
inline constexpr int kInspectorMin = 140;
inline constexpr int kInspectorMax = 4000;
inline constexpr int kClockWidth = 76;
inline constexpr int kProgressWidth = 220;

// The status bar's hint with the keys in the platform's own names: `undo` the undo
// keys ("Ctrl+Z", "⌘Z"), `zoom` the modifier held to zoom with the wheel as the
// platform writes it before a key ("Ctrl+", "⌘").
[[nodiscard]] std::string hint(std::string_view undo, std::string_view zoom);

// The timeline panel's requested height: the rows, the ruler and 8 px, in its range.
[[nodiscard]] int timeline_panel_height(std::size_t rows);

// Fits the current clips into the canvas width of the last paint: zoom and scroll set
// and the pending fit cleared. False, with nothing changed, while the canvas is too
// narrow (also before the first paint) or without a project.
bool fit(AudioSync& view);

struct StatusView {
  std::string text;
  Role color = Role::MutedText;
  std::optional<float> progress;  // 0..100 while busy
};
[[nodiscard]] StatusView status_view(const Status& status, std::optional<sync_core::Progress> progress);

// "{format} (.{ext})": the description up to its first comma, and the extension.
[[nodiscard]] std::string export_label(std::string_view description, std::string_view extension);

// "{description} · {n} tracks · {m} files", "1 track" and "1 file" for one; the
// tracks are those the timeline draws a row for.
[[nodiscard]] std::string subtitle(const Session& session);

// The export menu's targets, in its order.
inline constexpr project::Target kExportTargets[] = {project::Target::Same, project::Target::Fcpxml,
                                                      project::Target::Xmeml, project::Target::Reaper};

struct ToolbarFacts {
  bool busy = false;
  bool project = false;
  bool result = false;
  bool can_undo = false;  // also off while busy
  bool can_redo = false;
  bool playing = false;
  bool can_play = false;
  bool resolve = false;
  // The export menu's entries, one per target of kExportTargets; none without a project.
  std::vector<std::string> export_labels;
};
[[nodiscard]] ToolbarFacts toolbar_facts(const AudioSync& view);

// The window's whole content around the view; it re-renders at each change notice.
[[nodiscard]] std::unique_ptr<QWidget> main_layout(AudioSync& view);

}  // namespace vandrelume::layout
