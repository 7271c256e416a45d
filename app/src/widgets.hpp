// The component kit of the window, on Qt Widgets: buttons in three styles with a
// loading state, the export drop-down, elided labels, section titles, clickable rows,
// a styled progress bar and scroll area, and the icons, which are drawn here as
// vector paths (no icon pack).
#pragma once

#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/theme.hpp"

class QMenu;

namespace vandrelume {

enum class ButtonStyle { Default, Emphasised, Subdued };

enum class IconName { FolderOpen, Mic, Undo, Redo, Play, Pause, Check, TriangleAlert, ArrowLeft, ChevronDown };

// The icon at `size` px in `color`, drawn from vector paths.
[[nodiscard]] QIcon make_icon(IconName name, const QColor& color, int size);
[[nodiscard]] QPixmap icon_pixmap(IconName name, const QColor& color, int size, qreal dpr = 1.0);

[[nodiscard]] QString qt_text(std::string_view text);

class Button final : public QPushButton {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading)
  Q_PROPERTY(int buttonStyle READ style_index)
 public:
  Button(const QString& id, const QString& label, ButtonStyle style, QWidget* parent = nullptr);

  void set_style(ButtonStyle style);
  [[nodiscard]] ButtonStyle style_kind() const { return style_; }
  [[nodiscard]] int style_index() const { return static_cast<int>(style_); }
  void set_icon(std::optional<IconName> icon);
  // Shows the kit's spinner in place of the icon.
  void set_loading(bool loading);
  [[nodiscard]] bool loading() const { return loading_; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  void refresh_icon();

  ButtonStyle style_;
  std::optional<IconName> icon_;
  bool loading_ = false;
  int spin_ = 0;
  QTimer spinner_;
};

// A button that opens a menu of entries, each a label and a click callback.
class DropDownButton final : public QPushButton {
  Q_OBJECT
 public:
  struct Entry {
    QString label;
    std::function<void()> click;
  };
  DropDownButton(const QString& id, const QString& label, QWidget* parent = nullptr);
  void set_entries(std::vector<Entry> entries);
  [[nodiscard]] QMenu* menu_widget() const { return menu_; }
  [[nodiscard]] QStringList entry_labels() const;

 private:
  QMenu* menu_;
  std::vector<Entry> entries_;
};

// One line of text, truncated with an ellipsis to the width it gets.
class ElidedLabel final : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void set_text(const QString& text);
  [[nodiscard]] const QString& text() const { return text_; }
  void set_color(Role role);
  void set_color(const QColor& color);
  void set_pixel_size(int px, int weight = 400);
  void set_alignment(Qt::Alignment alignment);
  // Asks a layout for `wanted` px of width and lets it give no less than `least`; the
  // text is cut to what it gets.
  void set_widths(int least, int wanted);
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  QColor color_;
  Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
  int least_ = 0;
  int wanted_ = -1;  // the text's own width
};

// A section title: small, semi-bold, muted.
[[nodiscard]] ElidedLabel* section_title(const QString& title, QWidget* parent = nullptr);

// A row that reacts to the pointer: hover background, a selected background, and a
// click callback.
class ClickRow final : public QWidget {
  Q_OBJECT
 public:
  ClickRow(const QString& id, std::size_t index, QWidget* parent = nullptr);
  void set_selected(bool selected);
  void on_click(std::function<void()> click) { click_ = std::move(click); }
  [[nodiscard]] std::size_t index() const { return index_; }
  // What a click does, for callers that drive the row without a pointer.
  void click();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::size_t index_;
  bool hovered_ = false;
  bool selected_ = false;
  std::function<void()> click_;
};

[[nodiscard]] QProgressBar* progress_bar(const QString& id, QWidget* parent = nullptr);
// The kit's vertical scroll bar on its own.
[[nodiscard]] QScrollBar* scroll_bar(const QString& id, QWidget* parent = nullptr);
// A vertically scrolling area with the kit's scrollbar, holding `content`.
[[nodiscard]] QScrollArea* scroll_area(const QString& id, QWidget* content, QWidget* parent = nullptr);
// A plain icon at `size` px.
[[nodiscard]] QLabel* icon_label(IconName name, Role color, int size, QWidget* parent = nullptr);

}  // namespace vandrelume
