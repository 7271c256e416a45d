// The inspector panel on screen: lays out the overview or the details that the
// inspector module computes, and turns clicks into changes of the main view. Rows are
// rebuilt only when what they show changed, so hover and scroll survive the frequent
// renders of a drag or a running analysis.
#pragma once

#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <optional>
#include <variant>

#include "app/inspector.hpp"
#include "app/main_view.hpp"

namespace vandrelume {

class ScatterWidget final : public QWidget {
  Q_OBJECT
 public:
  explicit ScatterWidget(QWidget* parent = nullptr);
  void set_match(const sync_core::PairResult* match);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::vector<sync_core::WindowLag> windows_;
  double lag_ = 0.0;
  double mid_ = 0.0;
  double drift_ = 0.0;
};

class InspectorPanel final : public QWidget {
  Q_OBJECT
 public:
  explicit InspectorPanel(AudioSync& view, QWidget* parent = nullptr);
  // Shows the view's current state.
  void render();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  using Shown = std::variant<std::monostate, inspector::Overview, inspector::Details>;
  void show_overview(const inspector::Overview& o);
  void show_details(const inspector::Details& d);
  void replace(QWidget* content);

  QPointer<AudioSync> view_;
  QVBoxLayout* layout_;
  QWidget* content_ = nullptr;
  Shown shown_;
  ScatterWidget* scatter_ = nullptr;
  const sync_core::SyncResult* scatter_result_ = nullptr;
};

}  // namespace vandrelume
