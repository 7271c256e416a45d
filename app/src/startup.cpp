#include "app/startup.hpp"

#include "app/launch.hpp"
#include "app/main_view.hpp"
#include "app/qt_services.hpp"
#include "app/window.hpp"

#include <QtCore/QPointer>
#include <QtGui/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <string>
#include <vector>

namespace vandrelume {

std::unique_ptr<QWidget> placeholder_content(AudioSync& view) {
  auto label = std::make_unique<QLabel>();
  label->setObjectName(QStringLiteral("content-placeholder"));
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  auto show = [l = QPointer<QLabel>(label.get()), &view] {
    if (l.isNull()) return;
    const Status& s = view.status();
    l->setText(s.kind == Status::Kind::Busy ? QStringLiteral("Analyzing\u2026") : QString::fromStdString(s.text));
  };
  show();
  QObject::connect(&view, &AudioSync::changed, label.get(), show);
  return label;
}

std::function<void(Action)> action_router(AudioSync& view) {
  return [v = QPointer<AudioSync>(&view)](Action action) {
    if (application_action(action)) return;
    if (!v.isNull()) v->handle(action);
  };
}

void connect_endings(AudioSync& view) {
  QObject::connect(&view, &AudioSync::quit_requested, QCoreApplication::instance(), &QCoreApplication::quit,
                   Qt::QueuedConnection);
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, &view, &AudioSync::shutdown);
}

void connect_edit_menu(AudioSync& view, MainWindow& window) {
  auto follow = [v = QPointer<AudioSync>(&view), w = QPointer<MainWindow>(&window)] {
    if (v.isNull() || w.isNull()) return;
    if (QAction* undo = w->action(Action::Undo)) undo->setEnabled(v->can_undo());
    if (QAction* redo = w->action(Action::Redo)) redo->setEnabled(v->can_redo());
  };
  follow();
  QObject::connect(&view, &AudioSync::changed, &window, follow);
}

int run_program(int argc, char** argv, const ProgramParts& parts) {
  install_message_handler();
  // Qt takes its own options (-platform, -style, ...) out of argv here; a display that
  // cannot be reached ends the process through the message handler.
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(true);
  if (parts.theme) parts.theme(app);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const Launch launch = parse_launch(args);

  auto dialogs = std::make_shared<QtDialogs>();
  ViewServices services;
  services.foreground = std::make_shared<QtForeground>();
  services.launcher = std::make_shared<ThreadLauncher>();
  services.dialogs = dialogs;
  // The view exists before the window is first drawn: the project is open, and in the
  // Resolve mode its analysis running, by the first frame.
  AudioSync view(std::move(services), launch.project, launch.result);
  connect_endings(view);

  MainWindow window(QString::fromStdString(launch.title), action_router(view));
  connect_edit_menu(view, window);
  dialogs->set_parent(&window);
  window.set_content(parts.content ? parts.content(view) : placeholder_content(view));
  window.show();
  mark_window_open();
  window.raise();
  window.activateWindow();
  return QApplication::exec();
}

int run_program(int argc, char** argv, const ContentFactory& content) {
  ProgramParts parts;
  parts.content = content;
  return run_program(argc, argv, parts);
}

}  // namespace vandrelume
