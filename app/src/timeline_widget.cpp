/*
 * Qt widget that connects the timeline painter and input code to Qt. It keeps the latest snapshot
 * and paints it through a QtCanvas into its own rectangle. It stores its size in the view's
 * timeline_bounds and places a vertical scroll bar for rows that do not fit. Mouse, wheel and
 * pinch events are converted into canvas coordinates and passed to timeline_input. view_ can
 * become null, and every handler checks it first.
 */
#include "timeline_widget.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include "app/timeline_input.hpp"
#include "qt_canvas.hpp"
#include "widgets.hpp"

#include <cmath>

namespace vandrelume {

namespace {

// Width in px of the row scroll bar along the canvas's right edge.
constexpr int kRowBarWidth = 8;

}  // namespace

TimelineWidget::TimelineWidget(AudioSync& view, QWidget* parent) : QWidget(parent), view_(&view) {
  setObjectName(QStringLiteral("timeline-canvas"));
  setMouseTracking(true);  // moves without a button end drags released elsewhere
  // The painter fills the whole rectangle, or paintEvent fills it with the base colour, so Qt need
  // not clear it first.
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumSize(0, 0);
  // Over the lanes' right edge, where the fit keeps its margin free of clips.
  row_bar_ = scroll_bar(QStringLiteral("timeline-rows"), this);
  row_bar_->setSingleStep(16);  // a wheel line, as on the track names
  row_bar_->hide();
  // The bar's value is the row offset in pixels.
  connect(row_bar_, &QScrollBar::valueChanged, this, [this](int value) {
    if (view_.isNull()) return;
    view_->row_offset = static_cast<float>(value);
    emit view_->changed();
  });
}

void TimelineWidget::set_snapshot(timeline::Snapshot snapshot) {
  snapshot_ = std::move(snapshot);
  // Runs before update so the bar's range matches the new snapshot's row count.
  place_row_bar();
  update();
}

void TimelineWidget::place_row_bar() {
  const std::size_t rows = snapshot_ ? snapshot_->row_names.size() : 0;
  const float max = timeline::max_row_offset(rows, static_cast<float>(height()));
  const int lanes_height = height() - static_cast<int>(timeline::kRulerHeight);
  // Hidden when every row fits below the ruler or no lane space remains.
  if (!(max > 0.0f) || lanes_height <= 0) {
    row_bar_->hide();
    return;
  }
  const QSignalBlocker quiet(row_bar_);  // only the user's own moves change the offset
  row_bar_->setGeometry(width() - kRowBarWidth, static_cast<int>(timeline::kRulerHeight), kRowBarWidth, lanes_height);
  // ceil keeps a fractional maximum offset reachable. A page step of one lane height makes the
  // handle's length match the share of rows in view.
  row_bar_->setRange(0, static_cast<int>(std::ceil(max)));
  row_bar_->setPageStep(lanes_height);
  row_bar_->setValue(static_cast<int>(std::lround(snapshot_->row_offset)));
  row_bar_->show();
}

void TimelineWidget::paintEvent(QPaintEvent*) {
  // Run before painting so a size first seen here still reaches the view.
  store_bounds();
  QPainter painter(this);
  if (!snapshot_) {
    // Shows the palette's base colour while no snapshot exists.
    painter.fillRect(rect(), palette().base());
    return;
  }
  QtCanvas canvas(painter);
  timeline::paint({0.0f, 0.0f, static_cast<float>(width()), static_cast<float>(height())}, *snapshot_, canvas);
}

void TimelineWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place_row_bar();
  store_bounds();
}

void TimelineWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  store_bounds();
}

void TimelineWidget::store_bounds() {
  // A hidden canvas (the empty state is showing) has a placeholder size that a fit
  // must never see.
  if (view_.isNull() || !isVisible()) return;
  Bounds& b = *view_->timeline_bounds;
  const auto w = static_cast<float>(width());
  const auto h = static_cast<float>(height());
  // Only a real change goes further. Without this check, each paint would schedule another changed
  // signal.
  if (b.x == 0.0f && b.y == 0.0f && b.width == w && b.height == h) return;
  b = {0.0f, 0.0f, w, h};
  // Queued to the event loop rather than emitted inside a paint or resize. The captured guard is
  // checked again because the view may be gone by then.
  QTimer::singleShot(0, view_.data(), [v = view_] {
    if (!v.isNull()) emit v->changed();
  });
}

QPointF TimelineWidget::relative(QPointF pos) const {
  if (view_.isNull()) return pos;
  // store_bounds writes x and y as 0, so positions from this widget pass through unchanged.
  return {pos.x() - view_->timeline_bounds->x, pos.y() - view_->timeline_bounds->y};
}

void TimelineWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || view_.isNull()) return;
  const QPointF p = relative(event->position());
  timeline_input::press(*view_, static_cast<float>(p.x()), static_cast<float>(p.y()), 1);
}

// Qt sends the second press of a double click here instead of to mousePressEvent, so that press
// counts as 2 clicks.
void TimelineWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || view_.isNull()) return;
  const QPointF p = relative(event->position());
  timeline_input::press(*view_, static_cast<float>(p.x()), static_cast<float>(p.y()), 2);
}

void TimelineWidget::mouseMoveEvent(QMouseEvent* event) {
  if (view_.isNull()) return;
  const QPointF p = relative(event->position());
  // Sent even when no button is held, so a drag released outside the widget still ends.
  timeline_input::move(*view_, static_cast<float>(p.x()), static_cast<float>(p.y()),
                       (event->buttons() & Qt::LeftButton) != 0);
}

void TimelineWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || view_.isNull()) return;
  timeline_input::release(*view_);
}

void TimelineWidget::wheelEvent(QWheelEvent* event) {
  if (view_.isNull()) return;
  timeline_input::Wheel w;
  // Touchpads give pixel deltas, which are used as they are. Otherwise a 120-unit notch at 3 lines
  // per notch gives 3 lines, which become 48 px in timeline_input.
  if (!event->pixelDelta().isNull()) {
    w.dx = static_cast<float>(event->pixelDelta().x());
    w.dy = static_cast<float>(event->pixelDelta().y());
  } else {
    // A notch is 120 units and scrolls the desktop's lines per notch.
    const float lines = static_cast<float>(QApplication::wheelScrollLines()) / 120.0f;
    w.lines = true;
    w.dx = static_cast<float>(event->angleDelta().x()) * lines;
    w.dy = static_cast<float>(event->angleDelta().y()) * lines;
  }
  // Control or Meta zooms, and Shift scrolls rows.
  w.zoom = (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) != 0;
  w.rows = (event->modifiers() & Qt::ShiftModifier) != 0;
  const QPointF p = relative(event->position());
  w.x = static_cast<float>(p.x());
  w.y = static_cast<float>(p.y());
  timeline_input::wheel(*view_, w);
  event->accept();
}

bool TimelineWidget::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture && !view_.isNull()) {
    auto* g = static_cast<QNativeGestureEvent*>(event);
    if (g->gestureType() == Qt::ZoomNativeGesture) {
      // The gesture's global position is mapped into widget and then canvas coordinates. Its value
      // is a scale step that pinch passes through exp.
      const QPointF p = relative(mapFromGlobal(g->globalPosition()));
      timeline_input::pinch(*view_, static_cast<float>(p.x()), g->value());
      return true;
    }
  }
  return QWidget::event(event);
}

}  // namespace vandrelume
