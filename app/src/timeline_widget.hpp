// The timeline canvas on screen: paints the render's snapshot through a QPainter canvas,
// keeps the view's bounds cell current, hands pointer, wheel and pinch events to the
// timeline's input handlers, and carries the rows' scroll bar along its right edge
// below the ruler while the rows are more than it shows.
#pragma once

#include <QPointer>
#include <QScrollBar>
#include <QWidget>
#include <optional>

#include "app/main_view.hpp"
#include "app/timeline.hpp"

namespace vandrelume {

class TimelineWidget final : public QWidget {
  Q_OBJECT
 public:
  explicit TimelineWidget(AudioSync& view, QWidget* parent = nullptr);
  void set_snapshot(timeline::Snapshot snapshot);
  [[nodiscard]] const std::optional<timeline::Snapshot>& snapshot() const { return snapshot_; }
  [[nodiscard]] QScrollBar* row_bar() const { return row_bar_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // Stores the canvas bounds in the view's cell; a change asks for another render so
  // a pending fit sees the new width.
  void store_bounds();
  [[nodiscard]] QPointF relative(QPointF pos) const;
  // Brings the scroll bar to the snapshot's rows and offset and to the canvas height.
  void place_row_bar();

  QPointer<AudioSync> view_;
  std::optional<timeline::Snapshot> snapshot_;
  QScrollBar* row_bar_ = nullptr;
};

}  // namespace vandrelume
