// The program's one window: 1400 x 860 centred on the screen, the four menus and the
// six shortcuts built from the action table, and a central area that the main layout
// fills (a placeholder until it is set).
#pragma once

#include "app/actions.hpp"

#include <QtWidgets/QMainWindow>

#include <functional>
#include <memory>

class QAction;

namespace vandrelume {

inline constexpr int kWindowWidth = 1400;
inline constexpr int kWindowHeight = 860;

class MainWindow final : public QMainWindow {
  Q_OBJECT
 public:
  // Every menu item and shortcut calls `on_action` with its action.
  MainWindow(const QString& title, std::function<void(Action)> on_action);

  // The central area; the window owns `content` from here on and deletes the previous
  // one. The window starts with a placeholder.
  void set_content(std::unique_ptr<QWidget> content);
  // Puts the window at its start size, centred on the screen it is on.
  void place_centred();

  [[nodiscard]] QAction* action(Action action) const;

 private:
  std::function<void(Action)> on_action_;
  std::vector<std::pair<Action, QAction*>> actions_;
};

// The application's own handling of Quit (quit) and CloseWindow (close the active
// window, when there is one). Other actions belong to the main view: false.
bool application_action(Action action);

}  // namespace vandrelume
