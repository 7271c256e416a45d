#include "app/window.hpp"

#include "app/launch.hpp"
#include "app/main_view.hpp"
#include "app/qt_services.hpp"
#include "app/startup.hpp"
#include "view_fakes.hpp"

#include <gtest/gtest.h>

#include <QtGui/QAction>
#include <QtGui/QScreen>
#include <QtTest/QSignalSpy>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <atomic>
#include <thread>

namespace vandrelume {
namespace {

// A view on a project with one finished run, living on the real event loop.
struct LiveView {
  LiveView() {
    projects.add("/p/show.otio");
    const ViewServices s = fakes::threaded_services(
        std::make_shared<QtForeground>(), projects,
        [this](std::shared_ptr<const Sources>, std::shared_ptr<ProgressSlot>,
               std::shared_ptr<sync_core::CancelFlag> flag) -> RunOutcome {
          if (!block_runs) return fakes::outcome(3, 3);
          return runs.wait_for_cancel(*flag);
        });
    view = std::make_unique<AudioSync>(s, std::filesystem::path("/p/show.otio"), std::nullopt);
    connect_endings(*view);
  }

  void run_to_result() {
    view->analyze();
    QSignalSpy changed(view.get(), &AudioSync::changed);
    while (view->busy()) ASSERT_TRUE(changed.wait(5000));
  }

  fakes::Projects projects;
  std::atomic<bool> block_runs{false};
  fakes::BlockingRuns runs;
  std::unique_ptr<AudioSync> view;
};

// A content area whose only child is a focused button that counts its presses.
std::unique_ptr<QWidget> content_with_button(QPushButton*& button) {
  auto content = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(content.get());
  button = new QPushButton(QStringLiteral("Focused"));
  layout->addWidget(button);
  return content;
}

void show_active(QWidget& window) {
  window.show();
  QApplication::setActiveWindow(&window);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

TEST(Window, TitleSizeAndCentredPlacement) {
  for (const bool resolve : {false, true}) {
    const QString title = QString::fromStdString(window_title(resolve));
    MainWindow window(title, {});
    EXPECT_EQ(window.windowTitle(), resolve ? QStringLiteral("Vandrelume \u00b7 DaVinci Resolve")
                                            : QStringLiteral("Vandrelume"));
    EXPECT_EQ(window.size(), QSize(1400, 860));
    const QRect screen = window.screen()->availableGeometry();
    EXPECT_EQ(QRect(window.pos(), window.size()).center(), screen.center());
    EXPECT_NE(window.centralWidget(), nullptr);
  }
}

TEST(Window, MenusFollowTheActionTable) {
  MainWindow window(QStringLiteral("Vandrelume"), {});
  QStringList titles;
  QStringList items;
  for (QAction* m : window.menuBar()->actions()) {
    titles << m->text();
    for (QAction* a : m->menu()->actions()) items << m->text() + "/" + a->text() + "/" + a->shortcut().toString();
  }
  EXPECT_EQ(titles, (QStringList{"Vandrelume", "File", "Edit", "Playback"}));
  EXPECT_EQ(items, (QStringList{"Vandrelume/Quit Vandrelume/Ctrl+Q", "File/Close Window/Ctrl+W",
                                "Edit/Undo Move/Ctrl+Z", "Edit/Redo Move/Ctrl+Shift+Z",
                                "Playback/Play / Pause/Space", "Playback/Return to Start/Home"}));
}

TEST(Window, SetContentReplacesTheCentralArea) {
  MainWindow window(QStringLiteral("Vandrelume"), {});
  QPointer<QWidget> first = window.centralWidget();
  auto content = std::make_unique<QWidget>();
  QWidget* raw = content.get();
  window.set_content(std::move(content));
  EXPECT_EQ(window.centralWidget(), raw);
  EXPECT_TRUE(first.isNull());  // the placeholder is deleted
}

// Space and Home go to the view even while a button holds the focus: the button is not
// pressed, the preview starts and the lanes return to the start.
TEST(Window, ShortcutsAndMenusReachTheViewPastAFocusedButton) {
  LiveView setup;
  setup.run_to_result();
  AudioSync& view = *setup.view;
  MainWindow window(QStringLiteral("Vandrelume"), action_router(view));
  QPushButton* button = nullptr;
  window.set_content(content_with_button(button));
  int pressed = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++pressed; });
  show_active(window);
  button->setFocus();
  ASSERT_TRUE(button->hasFocus());

  QTest::keyClick(button, Qt::Key_Space);
  EXPECT_TRUE(view.player().is_playing());
  EXPECT_EQ(pressed, 0);

  view.scroll = 42.0;
  view.player().seek(9.0);
  QTest::keyClick(button, Qt::Key_Home);
  EXPECT_EQ(view.scroll, 0.0);
  EXPECT_EQ(view.player().position(), 0.0);

  QTest::keyClick(button, Qt::Key_Space);
  EXPECT_FALSE(view.player().is_playing());

  view.session()->edit([](Offsets& o) { o[0] = 3.0; });
  QTest::keyClick(button, Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(view.session()->manual_offsets[0], std::nullopt);
  QTest::keyClick(button, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(view.session()->manual_offsets[0], 3.0);

  window.action(Action::Undo)->trigger();
  EXPECT_EQ(view.session()->manual_offsets[0], std::nullopt);
  window.action(Action::Redo)->trigger();
  EXPECT_EQ(view.session()->manual_offsets[0], 3.0);
  window.action(Action::TogglePlay)->trigger();
  EXPECT_TRUE(view.player().is_playing());
  view.scroll = 5.0;
  window.action(Action::ReturnToStart)->trigger();
  EXPECT_EQ(view.scroll, 0.0);
  EXPECT_EQ(pressed, 0);
}

TEST(Window, CloseWindowWithoutAnActiveWindowDoesNothing) {
  ASSERT_EQ(QApplication::activeWindow(), nullptr);
  EXPECT_TRUE(application_action(Action::CloseWindow));
  EXPECT_FALSE(application_action(Action::TogglePlay));
}

// Each way out ends the event loop only after the running analysis saw its cancel
// flag and its thread was joined.
TEST(Window, EveryEndingStopsTheRunBeforeTheLoopEnds) {
  enum class Ending { CloseWindowKey, QuitKey, CloseButton, ResolveCancel };
  for (const Ending ending : {Ending::CloseWindowKey, Ending::QuitKey, Ending::CloseButton, Ending::ResolveCancel}) {
    SCOPED_TRACE(static_cast<int>(ending));
    LiveView setup;
    setup.block_runs = true;
    setup.view->analyze();
    ASSERT_TRUE(setup.view->busy());
    MainWindow window(QStringLiteral("Vandrelume"), action_router(*setup.view));
    show_active(window);
    QTimer::singleShot(0, &window, [&] {
      switch (ending) {
        case Ending::CloseWindowKey:
          QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
          break;
        case Ending::QuitKey:
          QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
          break;
        case Ending::CloseButton:
          window.close();
          break;
        case Ending::ResolveCancel:
          setup.view->resolve_cancel();
          break;
      }
    });
    QApplication::exec();
    EXPECT_EQ(setup.runs.started.load(), 1);
    EXPECT_EQ(setup.runs.ended.load(), 1);
    EXPECT_FALSE(setup.view->busy());
    EXPECT_TRUE(setup.projects.writes->paths.empty());
  }
}

}  // namespace
}  // namespace vandrelume
