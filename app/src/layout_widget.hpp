// The main layout's widgets, private to the application library and its tests.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QSplitter>
#include <QStackedWidget>
#include <QWidget>

#include "app/main_view.hpp"
#include "inspector_panel.hpp"
#include "timeline_widget.hpp"
#include "widgets.hpp"

namespace vandrelume {

class MainLayout final : public QWidget {
  Q_OBJECT
 public:
  explicit MainLayout(AudioSync& view, QWidget* parent = nullptr);
  // Brings every widget up to the view's state; runs at each change notice.
  void render();

  [[nodiscard]] TimelineWidget* timeline() const { return timeline_; }
  [[nodiscard]] InspectorPanel* inspector() const { return inspector_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QWidget* make_toolbar();
  QWidget* make_empty_state();
  QWidget* make_body();
  QWidget* make_status_bar();

  QPointer<AudioSync> view_;
  // Toolbar.
  Button* open_ = nullptr;
  ElidedLabel* title_ = nullptr;
  ElidedLabel* subtitle_ = nullptr;
  Button* original_ = nullptr;
  Button* synced_ = nullptr;
  Button* fit_ = nullptr;
  Button* undo_ = nullptr;
  Button* redo_ = nullptr;
  Button* play_ = nullptr;
  ElidedLabel* clock_ = nullptr;
  Button* analyze_ = nullptr;
  Button* cancel_ = nullptr;
  Button* resolve_cancel_ = nullptr;
  Button* apply_ = nullptr;
  DropDownButton* write_ = nullptr;
  // Body.
  QStackedWidget* body_ = nullptr;
  QWidget* empty_ = nullptr;
  QSplitter* split_ = nullptr;
  QWidget* timeline_panel_ = nullptr;
  TimelineWidget* timeline_ = nullptr;
  InspectorPanel* inspector_ = nullptr;
  int requested_height_ = -1;
  // Status bar.
  ElidedLabel* message_ = nullptr;
  QWidget* progress_box_ = nullptr;
  QProgressBar* progress_ = nullptr;
};

}  // namespace vandrelume
