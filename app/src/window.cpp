#include "app/window.hpp"

#include <QtGui/QAction>
#include <QtGui/QKeySequence>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

namespace vandrelume {

namespace {

QString qt_text(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

MainWindow::MainWindow(const QString& title, std::function<void(Action)> on_action)
    : on_action_(std::move(on_action)) {
  setWindowTitle(title);
  for (std::string_view menu_name : vandrelume::menus()) {
    QMenu* menu = menuBar()->addMenu(qt_text(menu_name));
    for (const ActionInfo& info : vandrelume::actions()) {
      if (info.menu != menu_name) continue;
      QAction* a = menu->addAction(qt_text(info.label));
      a->setObjectName(qt_text(info.name));
      // The keystrokes are fixed texts of the table; an unknown one binds nothing.
      if (const auto keys = qt_key_sequence(info.keystroke))
        a->setShortcut(QKeySequence(QString::fromStdString(*keys), QKeySequence::PortableText));
      // The window's shortcuts win over a focused button, so Space and Home always
      // reach the view instead of pressing the button.
      a->setShortcutContext(Qt::WindowShortcut);
      if (info.action == Action::Quit) a->setMenuRole(QAction::QuitRole);
      const Action which = info.action;
      connect(a, &QAction::triggered, this, [this, which] {
        if (on_action_) on_action_(which);
      });
      actions_.emplace_back(which, a);
    }
  }
  auto placeholder = std::make_unique<QLabel>();
  placeholder->setObjectName(QStringLiteral("content-placeholder"));
  set_content(std::move(placeholder));
  place_centred();
}

void MainWindow::set_content(std::unique_ptr<QWidget> content) {
  QWidget* old = takeCentralWidget();
  setCentralWidget(content.release());
  delete old;
}

void MainWindow::place_centred() {
  resize(kWindowWidth, kWindowHeight);
  const QScreen* screen = this->screen();
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  QRect frame(QPoint(0, 0), QSize(kWindowWidth, kWindowHeight));
  frame.moveCenter(screen->availableGeometry().center());
  move(frame.topLeft());
}

QAction* MainWindow::action(Action action) const {
  for (const auto& [which, a] : actions_)
    if (which == action) return a;
  return nullptr;
}

bool application_action(Action action) {
  switch (action) {
    case Action::Quit:
      QCoreApplication::quit();
      return true;
    case Action::CloseWindow:
      if (QWidget* w = QApplication::activeWindow()) w->close();
      return true;
    default:
      return false;
  }
}

}  // namespace vandrelume
