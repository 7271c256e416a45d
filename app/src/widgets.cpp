#include "widgets.hpp"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QTransform>
#include <cmath>

#include "qt_theme.hpp"

namespace vandrelume {
namespace {

// Icons are line drawings on a 24-unit grid, stroked 2 units wide with round ends;
// a few parts are filled.
struct IconShape {
  QPainterPath stroke;
  QPainterPath fill;
};

IconShape shape(IconName name) {
  IconShape s;
  QPainterPath& p = s.stroke;
  switch (name) {
    case IconName::FolderOpen:
      p.moveTo(3, 19);
      p.lineTo(3, 5);
      p.lineTo(9, 5);
      p.lineTo(11, 7);
      p.lineTo(18, 7);
      p.lineTo(18, 10);
      p.moveTo(3, 19);
      p.lineTo(6, 11);
      p.lineTo(22, 11);
      p.lineTo(19, 19);
      p.closeSubpath();
      break;
    case IconName::Mic:
      p.addRoundedRect(QRectF(9, 2, 6, 12), 3, 3);
      p.moveTo(5, 10);
      p.cubicTo(5, 14.5, 8, 17, 12, 17);
      p.cubicTo(16, 17, 19, 14.5, 19, 10);
      p.moveTo(12, 17);
      p.lineTo(12, 21);
      p.moveTo(8, 21);
      p.lineTo(16, 21);
      break;
    case IconName::Undo:
    case IconName::Redo:
      p.moveTo(9, 14);
      p.lineTo(4, 9);
      p.lineTo(9, 4);
      p.moveTo(4, 9);
      p.lineTo(15, 9);
      p.cubicTo(18.5, 9, 21, 11.5, 21, 14.5);
      p.cubicTo(21, 17.5, 18.5, 20, 15, 20);
      p.lineTo(11, 20);
      // Redo is undo seen in a mirror.
      if (name == IconName::Redo) p = QTransform(-1, 0, 0, 1, 24, 0).map(p);
      break;
    case IconName::Play:
      s.fill.moveTo(7, 4);
      s.fill.lineTo(20, 12);
      s.fill.lineTo(7, 20);
      s.fill.closeSubpath();
      break;
    case IconName::Pause:
      s.fill.addRoundedRect(QRectF(6, 4, 4, 16), 1, 1);
      s.fill.addRoundedRect(QRectF(14, 4, 4, 16), 1, 1);
      break;
    case IconName::Check:
      p.moveTo(4, 12.5);
      p.lineTo(9.5, 18);
      p.lineTo(20, 6.5);
      break;
    case IconName::TriangleAlert:
      p.moveTo(12, 3);
      p.lineTo(22, 20);
      p.lineTo(2, 20);
      p.closeSubpath();
      p.moveTo(12, 9);
      p.lineTo(12, 13.5);
      s.fill.addEllipse(QPointF(12, 16.8), 1.3, 1.3);
      break;
    case IconName::ArrowLeft:
      p.moveTo(20, 12);
      p.lineTo(4, 12);
      p.moveTo(10, 6);
      p.lineTo(4, 12);
      p.lineTo(10, 18);
      break;
    case IconName::ChevronDown:
      p.moveTo(6, 9);
      p.lineTo(12, 15);
      p.lineTo(18, 9);
      break;
  }
  return s;
}

void paint_icon(QPainter& painter, IconName name, const QColor& color, int size) {
  const IconShape s = shape(name);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.scale(size / 24.0, size / 24.0);
  if (!s.stroke.isEmpty()) {
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(s.stroke);
  }
  if (!s.fill.isEmpty()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(s.fill);
  }
}

QPixmap spinner_pixmap(const QColor& color, int size, int step) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter painter(&pm);
  painter.setRenderHint(QPainter::Antialiasing, true);
  QPen pen(color, std::max(1.5, size / 8.0), Qt::SolidLine, Qt::RoundCap);
  painter.setPen(pen);
  const double m = size / 6.0;
  painter.drawArc(QRectF(m, m, size - 2 * m, size - 2 * m), -step * 30 * 16, 270 * 16);
  return pm;
}

QString button_sheet(ButtonStyle style) {
  const QString base =
      QStringLiteral("QPushButton { border-radius: 6px; padding: 4px 10px; font-size: 14px; %1 }"
                     "QPushButton:hover { %2 }"
                     "QPushButton:pressed { %3 }"
                     "QPushButton:disabled { %4 }"
                     "QPushButton::menu-indicator { image: none; width: 0px; }");
  switch (style) {
    case ButtonStyle::Default:
      return base.arg(QStringLiteral("background: %1; color: %2; border: 1px solid %3;")
                          .arg(css(Role::Button), css(Role::Text), css(Role::Border)),
                      QStringLiteral("background: %1;").arg(css(Role::ButtonHover)),
                      QStringLiteral("background: %1;").arg(css(Role::Border)),
                      QStringLiteral("background: %1; color: %2; border: 1px solid %3;")
                          .arg(css(Role::ToolbarBackground), css(color(Role::MutedText).faded(0.6f)),
                               css(Role::Border)));
    case ButtonStyle::Emphasised: {
      const Hsla accent = color(Role::Accent);
      return base.arg(QStringLiteral("background: %1; color: %2; border: 1px solid %1; font-weight: 600;")
                          .arg(css(accent), css(Role::Background)),
                      QStringLiteral("background: %1;").arg(css(Hsla{accent.h, accent.s, accent.l + 0.06f, 1.0f})),
                      QStringLiteral("background: %1;").arg(css(Hsla{accent.h, accent.s, accent.l - 0.08f, 1.0f})),
                      QStringLiteral("background: %1; color: %2; border: 1px solid %1;")
                          .arg(css(Hsla{accent.h, 0.25f, 0.30f, 1.0f}), css(color(Role::MutedText))));
    }
    case ButtonStyle::Subdued:
      return base.arg(QStringLiteral("background: transparent; color: %1; border: 1px solid transparent;")
                          .arg(css(Role::Text)),
                      QStringLiteral("background: %1;").arg(css(Role::RowHover)),
                      QStringLiteral("background: %1;").arg(css(Role::Border)),
                      QStringLiteral("background: transparent; color: %1;")
                          .arg(css(color(Role::MutedText).faded(0.6f))));
  }
  return {};
}

}  // namespace

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QPixmap icon_pixmap(IconName name, const QColor& color, int size, qreal dpr) {
  const int px = static_cast<int>(std::lround(size * dpr));
  QPixmap pm(px, px);
  pm.fill(Qt::transparent);
  QPainter painter(&pm);
  paint_icon(painter, name, color, px);
  painter.end();
  pm.setDevicePixelRatio(dpr);
  return pm;
}

QIcon make_icon(IconName name, const QColor& color, int size) {
  QIcon icon;
  icon.addPixmap(icon_pixmap(name, color, size, 1.0), QIcon::Normal);
  icon.addPixmap(icon_pixmap(name, color, size, 2.0), QIcon::Normal);
  QColor off = color;
  off.setAlphaF(0.35);
  icon.addPixmap(icon_pixmap(name, off, size, 1.0), QIcon::Disabled);
  icon.addPixmap(icon_pixmap(name, off, size, 2.0), QIcon::Disabled);
  return icon;
}

Button::Button(const QString& id, const QString& label, ButtonStyle style, QWidget* parent)
    : QPushButton(label, parent), style_(style) {
  setObjectName(id);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);  // keys belong to the view
  setIconSize(QSize(16, 16));
  spinner_.setInterval(80);
  connect(&spinner_, &QTimer::timeout, this, [this] {
    spin_ = (spin_ + 1) % 12;
    refresh_icon();
  });
  restyle();
}

void Button::set_style(ButtonStyle style) {
  if (style == style_) return;
  style_ = style;
  restyle();
}

void Button::set_icon(std::optional<IconName> icon) {
  if (icon == icon_) return;
  icon_ = icon;
  refresh_icon();
}

void Button::set_loading(bool loading) {
  if (loading == loading_) return;
  loading_ = loading;
  if (loading_) {
    spinner_.start();
  } else {
    spinner_.stop();
  }
  refresh_icon();
}

void Button::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) refresh_icon();
}

void Button::restyle() {
  setStyleSheet(button_sheet(style_));
  refresh_icon();
}

void Button::refresh_icon() {
  const QColor c = style_ == ButtonStyle::Emphasised ? role_qcolor(Role::Background) : role_qcolor(Role::Text);
  if (loading_) {
    QColor m = role_qcolor(Role::MutedText);
    setIcon(QIcon(spinner_pixmap(m, 16, spin_)));
  } else if (icon_) {
    setIcon(make_icon(*icon_, c, 16));
  } else {
    setIcon(QIcon());
  }
}

DropDownButton::DropDownButton(const QString& id, const QString& label, QWidget* parent)
    : QPushButton(label, parent), menu_(new QMenu(this)) {
  setObjectName(id);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setStyleSheet(button_sheet(ButtonStyle::Emphasised));
  setIcon(make_icon(IconName::Check, role_qcolor(Role::Background), 16));
  setIconSize(QSize(16, 16));
  menu_->setObjectName(id + QStringLiteral("-menu"));
  menu_->setStyleSheet(QStringLiteral("QMenu { background: %1; color: %2; border: 1px solid %3; padding: 4px; }"
                                      "QMenu::item { padding: 5px 16px; border-radius: 4px; }"
                                      "QMenu::item:selected { background: %4; }")
                           .arg(css(Role::RulerBackground), css(Role::Text), css(Role::Border), css(Role::Selection)));
  setMenu(menu_);
}

void DropDownButton::set_entries(std::vector<Entry> entries) {
  QStringList now;
  for (const Entry& e : entries) now << e.label;
  entries_ = std::move(entries);
  if (now == entry_labels()) {
    // Same menu: only the callbacks may differ.
    const auto actions = menu_->actions();
    for (qsizetype i = 0; i < actions.size(); ++i) {
      actions[i]->disconnect();
      connect(actions[i], &QAction::triggered, this, [this, i] { entries_[static_cast<std::size_t>(i)].click(); });
    }
    return;
  }
  menu_->clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    QAction* a = menu_->addAction(entries_[i].label);
    connect(a, &QAction::triggered, this, [this, i] { entries_[i].click(); });
  }
}

QStringList DropDownButton::entry_labels() const {
  QStringList out;
  for (const QAction* a : menu_->actions()) out << a->text();
  return out;
}

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent), color_(role_qcolor(Role::Text)) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  set_pixel_size(12);
}

void ElidedLabel::set_text(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

void ElidedLabel::set_color(Role role) { set_color(role_qcolor(role)); }

void ElidedLabel::set_color(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  update();
}

void ElidedLabel::set_pixel_size(int px, int weight) {
  QFont f = font();
  f.setPixelSize(px);
  f.setWeight(static_cast<QFont::Weight>(weight));
  setFont(f);
  setFixedHeight(QFontMetrics(f).height() + 2);
  updateGeometry();
}

void ElidedLabel::set_alignment(Qt::Alignment alignment) {
  alignment_ = alignment;
  update();
}

void ElidedLabel::set_widths(int least, int wanted) {
  least_ = least;
  wanted_ = wanted;
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  updateGeometry();
}

QSize ElidedLabel::sizeHint() const {
  const QFontMetrics m(font());
  return {wanted_ >= 0 ? wanted_ : m.horizontalAdvance(text_) + 2, m.height() + 2};
}

QSize ElidedLabel::minimumSizeHint() const { return {least_, QFontMetrics(font()).height() + 2}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(color_);
  const QFontMetrics m(font());
  painter.drawText(rect(), static_cast<int>(alignment_), m.elidedText(text_, Qt::ElideRight, width()));
}

ElidedLabel* section_title(const QString& title, QWidget* parent) {
  auto* label = new ElidedLabel(parent);
  label->setObjectName(QStringLiteral("section"));
  label->set_pixel_size(12, 600);
  label->set_color(Role::MutedText);
  label->set_text(title);
  return label;
}

ClickRow::ClickRow(const QString& id, std::size_t index, QWidget* parent) : QWidget(parent), index_(index) {
  setObjectName(id);
  setProperty("index", QVariant::fromValue<qulonglong>(index));
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover, true);
}

void ClickRow::set_selected(bool selected) {
  selected_ = selected;
  update();
}

void ClickRow::click() {
  if (click_) click_();
}

void ClickRow::paintEvent(QPaintEvent*) {
  if (!hovered_ && !selected_) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(role_qcolor(selected_ ? Role::Selection : Role::RowHover));
  painter.drawRoundedRect(QRectF(rect()), 4, 4);
}

void ClickRow::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void ClickRow::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void ClickRow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
}

QProgressBar* progress_bar(const QString& id, QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(id);
  bar->setRange(0, 100);
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                    "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                         .arg(css(Role::Border), css(Role::Accent)));
  return bar;
}

namespace {

QString scroll_bar_style() {
  return QStringLiteral("QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
                        "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; }"
                        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
      .arg(css(Role::Border));
}

}  // namespace

QScrollBar* scroll_bar(const QString& id, QWidget* parent) {
  auto* bar = new QScrollBar(Qt::Vertical, parent);
  bar->setObjectName(id);
  bar->setStyleSheet(scroll_bar_style());
  return bar;
}

QScrollArea* scroll_area(const QString& id, QWidget* content, QWidget* parent) {
  auto* area = new QScrollArea(parent);
  area->setObjectName(id);
  area->setWidgetResizable(true);
  area->setFrameShape(QFrame::NoFrame);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"
                                     "QScrollArea > QWidget > QWidget { background: transparent; }") +
                      scroll_bar_style());
  area->setWidget(content);
  return area;
}

QLabel* icon_label(IconName name, Role color, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setFixedSize(size, size);
  label->setPixmap(icon_pixmap(name, role_qcolor(color), size, 2.0));
  label->setScaledContents(true);
  return label;
}

}  // namespace vandrelume
