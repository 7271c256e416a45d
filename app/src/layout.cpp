#include "app/layout.hpp"

#include <fmt/format.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMimeData>
#include <QPainter>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "app/actions.hpp"
#include "app/timeline.hpp"
#include "app/timeline_input.hpp"
#include "layout_widget.hpp"
#include "project/export.hpp"
#include "qt_theme.hpp"

namespace vandrelume::layout {

std::string hint(std::string_view undo, std::string_view zoom) {
  // "Ctrl+" reads on before a word; a bare symbol ("⌘") is joined by a hyphen.
  const std::string_view join = zoom.ends_with('+') ? "" : "-";
  return fmt::format("Space play · click ruler to seek · drag a clip to nudge · double-click to reset · {} undo · "
                     "{}{}scroll zoom",
                     undo, zoom, join);
}

int timeline_panel_height(std::size_t rows) {
  const double h = static_cast<double>(rows) * timeline::kRowHeight + 36.0;
  return static_cast<int>(std::clamp(h, static_cast<double>(kTimelineMin), static_cast<double>(kTimelineMax)));
}

bool fit(AudioSync& view) {
  if (!view.session()) return false;
  const auto spans = view.session()->clip_spans(view.mode == ViewMode::Synced);
  const auto zoom = timeline::fit_zoom(view.timeline_bounds->width, spans);
  if (!zoom) return false;
  view.zoom = *zoom;
  view.scroll = 0.0;
  view.fit_pending = false;
  return true;
}

StatusView status_view(const Status& status, std::optional<sync_core::Progress> progress) {
  switch (status.kind) {
    case Status::Kind::Info: return {status.text, Role::MutedText, std::nullopt};
    case Status::Kind::Error: return {status.text, Role::Danger, std::nullopt};
    case Status::Kind::Busy: break;
  }
  if (!progress) return {"Starting…", Role::MutedText, 0.0f};
  const auto total = static_cast<float>(std::max<std::size_t>(progress->total, 1));
  const auto done = static_cast<float>(progress->done);
  switch (progress->kind) {
    case sync_core::Progress::Kind::Analyzing:
      return {fmt::format("Decoding and analysing audio {}/{}", progress->done, progress->total), Role::MutedText,
              0.8f * done / total * 100.0f};
    case sync_core::Progress::Kind::Matching:
      return {fmt::format("Matching file pairs {}/{}", progress->done, progress->total), Role::MutedText,
              (0.8f + 0.2f * done / total) * 100.0f};
    case sync_core::Progress::Kind::Solving: break;
  }
  return {"Solving placement…", Role::MutedText, 100.0f};
}

std::string export_label(std::string_view description, std::string_view extension) {
  const auto comma = description.find(',');
  return fmt::format("{} (.{})", description.substr(0, comma), extension);
}

std::string subtitle(const Session& session) {
  return fmt::format("{} · {} · {}", session.project->description(), quantity(session.rows().size(), "track"),
                     quantity(session.sources->size(), "file"));
}

ToolbarFacts toolbar_facts(const AudioSync& view) {
  ToolbarFacts f;
  // A run is going for as long as its job exists, even when a failed preview has
  // replaced the busy status line meanwhile.
  f.busy = view.busy();
  const auto& session = view.session();
  f.project = session.has_value();
  f.result = f.project && session->result != nullptr;
  f.can_undo = view.can_undo();
  f.can_redo = view.can_redo();
  f.playing = view.player().is_playing();
  f.can_play = f.project && session->analysis != nullptr && !f.busy;
  f.resolve = view.result_path().has_value();
  if (f.project) {
    for (const project::Target t : kExportTargets) {
      f.export_labels.push_back(export_label(export_name(t, *session->project), t.extension(*session->project)));
    }
  }
  return f;
}

std::unique_ptr<QWidget> main_layout(AudioSync& view) { return std::make_unique<MainLayout>(view); }

}  // namespace vandrelume::layout

namespace vandrelume {
namespace {

QWidget* painted_bar(const QString& id, Role background, bool border_bottom) {
  // A bar with its own background and a 1 px border line on one side.
  class Bar final : public QWidget {
   public:
    Bar(Role bg, bool bottom) : bg_(bg), bottom_(bottom) {}

   protected:
    void paintEvent(QPaintEvent*) override {
      QPainter p(this);
      p.fillRect(rect(), role_qcolor(bg_));
      p.fillRect(QRect(0, bottom_ ? height() - 1 : 0, width(), 1), role_qcolor(Role::Border));
    }

   private:
    Role bg_;
    bool bottom_;
  };
  auto* bar = new Bar(background, border_bottom);
  bar->setObjectName(id);
  return bar;
}

// An action's keys as the platform names them: Ctrl+Z on Linux and Windows, ⌘Z on macOS.
QString native_keys(Action action) {
  const auto keys = qt_key_sequence(info(action).keystroke);
  if (!keys) return {};
  return QKeySequence(QString::fromStdString(*keys), QKeySequence::PortableText).toString(QKeySequence::NativeText);
}

// The width `button` asks for with the widest of `labels` beside its icon.
int widest(Button& button, std::initializer_list<QString> labels) {
  button.ensurePolished();  // the style sheet sets the font the labels are measured in
  const QString shown = button.text();
  int width = 0;
  for (const QString& label : labels) {
    button.setText(label);
    width = std::max(width, button.sizeHint().width());
  }
  button.setText(shown);
  return width;
}

QHBoxLayout* row(int gap) {
  auto* h = new QHBoxLayout;
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(gap);
  return h;
}

}  // namespace

MainLayout::MainLayout(AudioSync& view, QWidget* parent) : QWidget(parent), view_(&view) {
  setObjectName(QStringLiteral("root"));
  setAcceptDrops(true);
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(make_toolbar());
  column->addWidget(make_body(), 1);
  column->addWidget(make_status_bar());
  connect(&view, &AudioSync::changed, this, &MainLayout::render);
  render();
}

QWidget* MainLayout::make_toolbar() {
  QWidget* bar = painted_bar(QStringLiteral("toolbar"), Role::ToolbarBackground, true);
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(rem(1), rem(0.5), rem(1), rem(0.5) + 1);
  h->setSpacing(rem(0.75));
  AudioSync& view = *view_;
  const bool resolve = view.result_path().has_value();

  if (!resolve) {
    open_ = new Button(QStringLiteral("open"), QStringLiteral("Open…"), ButtonStyle::Default, bar);
    open_->set_icon(IconName::FolderOpen);
    connect(open_, &QPushButton::clicked, this, [v = view_] {
      if (!v.isNull()) v->prompt_open();
    });
    h->addWidget(open_);
  }

  auto* titles = new QVBoxLayout;
  titles->setSpacing(0);
  title_ = new ElidedLabel(bar);
  title_->setObjectName(QStringLiteral("title"));
  title_->set_pixel_size(14, 600);
  subtitle_ = new ElidedLabel(bar);
  subtitle_->setObjectName(QStringLiteral("subtitle"));
  subtitle_->set_color(Role::MutedText);
  titles->addWidget(title_);
  titles->addWidget(subtitle_);
  auto* title_box = new QWidget(bar);
  title_box->setLayout(titles);
  title_box->setMinimumWidth(120);
  h->addWidget(title_box, 1);

  auto* modes = row(rem(0.25));
  original_ = new Button(QStringLiteral("mode-original"), QStringLiteral("Original"), ButtonStyle::Subdued, bar);
  synced_ = new Button(QStringLiteral("mode-synced"), QStringLiteral("Synced"), ButtonStyle::Subdued, bar);
  fit_ = new Button(QStringLiteral("fit"), QStringLiteral("Fit"), ButtonStyle::Subdued, bar);
  undo_ = new Button(QStringLiteral("undo"), QString(), ButtonStyle::Subdued, bar);
  undo_->set_icon(IconName::Undo);
  undo_->setToolTip(QStringLiteral("Undo move (%1)").arg(native_keys(Action::Undo)));
  redo_ = new Button(QStringLiteral("redo"), QString(), ButtonStyle::Subdued, bar);
  redo_->set_icon(IconName::Redo);
  redo_->setToolTip(QStringLiteral("Redo move (%1)").arg(native_keys(Action::Redo)));
  for (Button* b : {original_, synced_, fit_, undo_, redo_}) modes->addWidget(b);
  h->addLayout(modes);
  connect(original_, &QPushButton::clicked, this, [v = view_] {
    if (v.isNull()) return;
    v->mode = ViewMode::Original;
    emit v->changed();
  });
  connect(synced_, &QPushButton::clicked, this, [v = view_] {
    if (v.isNull()) return;
    v->mode = ViewMode::Synced;
    emit v->changed();
  });
  connect(fit_, &QPushButton::clicked, this, [v = view_] {
    if (v.isNull()) return;
    layout::fit(*v);
    emit v->changed();
  });
  connect(undo_, &QPushButton::clicked, this, [v = view_] {
    if (!v.isNull()) v->undo();
  });
  connect(redo_, &QPushButton::clicked, this, [v = view_] {
    if (!v.isNull()) v->redo();
  });

  auto* transport = row(rem(0.5));
  play_ = new Button(QStringLiteral("play"), QString(), ButtonStyle::Default, bar);
  play_->set_icon(IconName::Play);
  clock_ = new ElidedLabel(bar);
  clock_->setObjectName(QStringLiteral("clock"));
  clock_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  clock_->setFixedWidth(layout::kClockWidth);
  clock_->set_pixel_size(14);
  QFont mono = clock_->font();
  mono.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
  clock_->setFont(mono);
  transport->addWidget(play_);
  transport->addWidget(clock_);
  h->addLayout(transport);
  connect(play_, &QPushButton::clicked, this, [v = view_] {
    if (v.isNull()) return;
    if (v->player().is_playing()) {
      v->player().pause();
    } else {
      v->play();
    }
    emit v->changed();
  });

  // A run starting must move nothing under the pointer: a second click where Analyze
  // was, by a user who saw nothing happen yet, would otherwise land on Cancel. So
  // Analyze is as wide as its busy label, and Cancel's place beside it is kept free
  // while no run goes on.
  analyze_ = new Button(QStringLiteral("analyze"), QStringLiteral("Analyze"), ButtonStyle::Default, bar);
  analyze_->set_icon(IconName::Mic);
  analyze_->setMinimumWidth(widest(*analyze_, {QStringLiteral("Analyze"), QStringLiteral("Analyzing…")}));
  connect(analyze_, &QPushButton::clicked, this, [v = view_] {
    if (!v.isNull()) v->analyze();
  });
  h->addWidget(analyze_);
  cancel_ = new Button(QStringLiteral("cancel"), QStringLiteral("Cancel"), ButtonStyle::Subdued, bar);
  // In the Resolve mode a second Cancel stands beside this one; each says what it ends.
  cancel_->setToolTip(QStringLiteral("Stop the analysis; the project stays as it was"));
  QSizePolicy keep_place = cancel_->sizePolicy();
  keep_place.setRetainSizeWhenHidden(true);
  cancel_->setSizePolicy(keep_place);
  connect(cancel_, &QPushButton::clicked, this, [v = view_] {
    if (!v.isNull()) v->cancel_run();
  });
  h->addWidget(cancel_);

  if (resolve) {
    resolve_cancel_ = new Button(QStringLiteral("resolve-cancel"), QStringLiteral("Cancel"), ButtonStyle::Subdued, bar);
    resolve_cancel_->setToolTip(QStringLiteral("Quit without writing a synced copy for DaVinci Resolve"));
    connect(resolve_cancel_, &QPushButton::clicked, this, [v = view_] {
      if (!v.isNull()) v->resolve_cancel();
    });
    apply_ = new Button(QStringLiteral("apply"), QStringLiteral("Apply to Resolve"), ButtonStyle::Emphasised, bar);
    apply_->set_icon(IconName::Check);
    apply_->setToolTip(QStringLiteral("Create a synced copy of the timeline in DaVinci Resolve"));
    connect(apply_, &QPushButton::clicked, this, [v = view_] {
      if (!v.isNull()) v->apply();
    });
    h->addWidget(resolve_cancel_);
    h->addWidget(apply_);
  } else {
    write_ = new DropDownButton(QStringLiteral("write"), QStringLiteral("Export…"), bar);
    h->addWidget(write_);
  }
  return bar;
}

QWidget* MainLayout::make_empty_state() {
  auto* empty = new QWidget;
  empty->setObjectName(QStringLiteral("empty-state"));
  empty->setAutoFillBackground(true);
  QPalette pal = empty->palette();
  pal.setColor(QPalette::Window, role_qcolor(Role::Background));
  empty->setPalette(pal);
  auto* v = new QVBoxLayout(empty);
  v->setSpacing(rem(1));
  v->addStretch(1);
  v->addWidget(icon_label(IconName::Mic, Role::MutedText, 48, empty), 0, Qt::AlignHCenter);
  auto* heading = new QLabel(qt_text(layout::kEmptyHeading), empty);
  heading->setObjectName(QStringLiteral("empty-heading"));
  heading->setStyleSheet(QStringLiteral("color: %1; font-size: 18px; font-weight: 600;").arg(css(Role::Text)));
  v->addWidget(heading, 0, Qt::AlignHCenter);
  auto* text = new QLabel(qt_text(layout::kEmptyText), empty);
  text->setObjectName(QStringLiteral("empty-text"));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignHCenter);
  text->setFixedWidth(560);
  text->setMinimumHeight(text->heightForWidth(560));
  text->setStyleSheet(QStringLiteral("color: %1; font-size: 14px;").arg(css(Role::MutedText)));
  v->addWidget(text, 0, Qt::AlignHCenter);
  auto* open = new Button(QStringLiteral("open-empty"), QStringLiteral("Open…"), ButtonStyle::Emphasised, empty);
  open->set_icon(IconName::FolderOpen);
  connect(open, &QPushButton::clicked, this, [v = view_] {
    if (!v.isNull()) v->prompt_open();
  });
  v->addWidget(open, 0, Qt::AlignHCenter);
  v->addStretch(1);
  return empty;
}

QWidget* MainLayout::make_body() {
  body_ = new QStackedWidget;
  body_->setObjectName(QStringLiteral("body"));
  empty_ = make_empty_state();
  body_->addWidget(empty_);

  split_ = new QSplitter(Qt::Vertical);
  split_->setObjectName(QStringLiteral("split"));
  split_->setChildrenCollapsible(false);
  split_->setHandleWidth(5);
  split_->setStyleSheet(QStringLiteral("QSplitter::handle { background: %1; }"
                                       "QSplitter::handle:hover { background: %2; }")
                            .arg(css(Role::Background), css(Role::Border)));
  timeline_panel_ = new QWidget;
  timeline_panel_->setObjectName(QStringLiteral("timeline"));
  timeline_panel_->setMinimumHeight(layout::kTimelineMin);
  timeline_panel_->setMaximumHeight(layout::kTimelineMax);
  auto* tl = new QVBoxLayout(timeline_panel_);
  tl->setContentsMargins(0, 0, 0, 0);
  timeline_ = new TimelineWidget(*view_, timeline_panel_);
  tl->addWidget(timeline_);
  inspector_ = new InspectorPanel(*view_);
  inspector_->setMinimumHeight(layout::kInspectorMin);
  inspector_->setMaximumHeight(layout::kInspectorMax);
  split_->addWidget(timeline_panel_);
  split_->addWidget(inspector_);
  split_->setStretchFactor(0, 0);
  split_->setStretchFactor(1, 1);
  body_->addWidget(split_);
  return body_;
}

QWidget* MainLayout::make_status_bar() {
  QWidget* bar = painted_bar(QStringLiteral("status-bar"), Role::StatusBarBackground, false);
  auto* h = new QHBoxLayout(bar);
  h->setContentsMargins(rem(1), rem(0.375) + 1, rem(1), rem(0.375));
  h->setSpacing(rem(0.75));
  message_ = new ElidedLabel(bar);
  message_->setObjectName(QStringLiteral("message"));
  h->addWidget(message_, 1);
  progress_box_ = new QWidget(bar);
  progress_box_->setFixedWidth(layout::kProgressWidth);
  auto* pl = new QVBoxLayout(progress_box_);
  pl->setContentsMargins(0, 0, 0, 0);
  progress_ = progress_bar(QStringLiteral("progress"), progress_box_);
  pl->addWidget(progress_, 0, Qt::AlignVCenter);
  h->addWidget(progress_box_);
  auto* hint = new ElidedLabel(bar);
  hint->setObjectName(QStringLiteral("hint"));
  hint->set_color(Role::MutedText);
  // The zoom modifier is the one the undo keys start with (the wheel reads Ctrl, which
  // is Command on macOS), as the platform writes it.
  const QString undo_keys = native_keys(Action::Undo);
  const QString zoom = undo_keys.left(undo_keys.size() - 1);
  hint->set_text(qt_text(layout::hint(undo_keys.toStdString(), zoom.toStdString())));
  hint->setMinimumWidth(hint->sizeHint().width());
  hint->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  h->addWidget(hint);
  return bar;
}

void MainLayout::render() {
  if (view_.isNull()) return;
  AudioSync& view = *view_;
  auto& session = view.session();

  if (view.fit_pending && session) layout::fit(view);
  if (QApplication::focusWidget() == nullptr && isVisible()) setFocus(Qt::OtherFocusReason);
  view.update_mix();

  const layout::ToolbarFacts f = layout::toolbar_facts(view);

  // Body.
  if (session) {
    // A taller canvas or fewer rows may leave less to scroll through.
    view.row_offset =
        timeline::clamp_row_offset(view.row_offset, session->rows().size(), view.timeline_bounds->height);
    timeline_->set_snapshot(timeline::snapshot(
        *session, {.mode = view.mode,
                   .selected = view.selected,
                   .muted = &view.muted,
                   .soloed = &view.soloed,
                   .playhead = view.player().position(),
                   .scroll = view.scroll,
                   .zoom = view.zoom,
                   .row_offset = view.row_offset}));
    body_->setCurrentWidget(split_);
    // The requested heights are asked for when they change, so a divider the user
    // moved stays where it is across renders.
    const int wanted = layout::timeline_panel_height(session->rows().size());
    if (wanted != requested_height_) {
      requested_height_ = wanted;
      const int total = std::max(split_->height(), wanted + layout::kInspectorMin);
      split_->setSizes({wanted, std::max(total - wanted, layout::kInspectorMin)});
    }
    inspector_->render();
  } else {
    body_->setCurrentWidget(empty_);
    requested_height_ = -1;
    inspector_->render();
  }

  // Toolbar.
  if (open_ != nullptr) open_->setEnabled(!f.busy);
  title_->set_text(session ? qt_text(session->file_name()) : QStringLiteral("No project open"));
  subtitle_->set_text(session ? qt_text(layout::subtitle(*session)) : QString());
  subtitle_->setVisible(session.has_value());
  original_->set_style(view.mode == ViewMode::Original ? ButtonStyle::Emphasised : ButtonStyle::Subdued);
  synced_->set_style(view.mode == ViewMode::Synced ? ButtonStyle::Emphasised : ButtonStyle::Subdued);
  original_->setEnabled(f.project);
  synced_->setEnabled(f.result);
  fit_->setEnabled(f.project);
  undo_->setEnabled(f.can_undo);
  redo_->setEnabled(f.can_redo);
  play_->set_icon(f.playing ? IconName::Pause : IconName::Play);
  play_->setToolTip(f.playing ? QStringLiteral("Pause (Space)") : QStringLiteral("Play (Space)"));
  play_->setEnabled(f.can_play);
  clock_->set_text(qt_text(timeline::clock(view.player().position(), 0.01)));
  clock_->set_color(f.can_play ? Role::Text : Role::MutedText);
  analyze_->setText(f.busy ? QStringLiteral("Analyzing…") : QStringLiteral("Analyze"));
  analyze_->set_loading(f.busy);
  analyze_->setEnabled(f.project && !f.busy);
  cancel_->setVisible(f.busy);
  if (apply_ != nullptr) apply_->setEnabled(f.result && !f.busy);
  if (write_ != nullptr) {
    write_->setEnabled(f.result && !f.busy);
    using project::Target;
    std::vector<DropDownButton::Entry> entries;
    auto entry = [v = view_](Target t) {
      return [v, t] {
        if (!v.isNull()) v->write(t);
      };
    };
    for (std::size_t i = 0; i < f.export_labels.size(); ++i) {
      entries.push_back({qt_text(f.export_labels[i]), entry(layout::kExportTargets[i])});
    }
    write_->set_entries(std::move(entries));
  }

  // Status bar.
  const layout::StatusView sv = layout::status_view(view.status(), view.progress()->load());
  message_->set_text(qt_text(sv.text));
  message_->setToolTip(qt_text(sv.text));  // the bar may cut a long note off
  message_->set_color(sv.color);
  progress_box_->setVisible(f.busy);
  if (sv.progress) progress_->setValue(static_cast<int>(std::lround(*sv.progress)));
}

void MainLayout::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainLayout::dropEvent(QDropEvent* event) {
  if (view_.isNull()) return;
  std::vector<std::filesystem::path> paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths.emplace_back(url.toLocalFile().toStdString());
  }
  event->acceptProposedAction();
  timeline_input::drop(*view_, paths);
}

}  // namespace vandrelume
