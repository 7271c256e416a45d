// The program's start: Qt's application, the launch arguments, the main view and its
// window, the menus and shortcuts wired to the view, and every way the program ends
// (Quit, the last window closing, a successful apply, the Resolve mode's Cancel, a
// window that cannot open). Each ending stops a running analysis and waits for its
// thread before the process goes.
#pragma once

#include "app/actions.hpp"

#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class QApplication;

namespace vandrelume {

class AudioSync;
class MainWindow;

// Builds the window's central area around the view. The layout gives the real one.
using ContentFactory = std::function<std::unique_ptr<QWidget>(AudioSync&)>;

// A plain area that shows the status line; stands in until the layout fills the window.
[[nodiscard]] std::unique_ptr<QWidget> placeholder_content(AudioSync& view);

// Routes an action: Quit and CloseWindow to the application, the others to the view.
[[nodiscard]] std::function<void(Action)> action_router(AudioSync& view);

// Quits when the view asks to, and stops the view's runs when the application quits.
void connect_endings(AudioSync& view);

// Keeps the Edit menu's "Undo Move" and "Redo Move" (and so their keys) enabled
// exactly while the view can take that step, as the toolbar's buttons are.
void connect_edit_menu(AudioSync& view, MainWindow& window);

// What the layout and the theme bring to the program.
struct ProgramParts {
  // Applied once, right after Qt's application is made (style, palette, fonts).
  std::function<void(QApplication&)> theme;
  // The window's central area around the view.
  ContentFactory content = placeholder_content;
};

// The main function's whole work; returns when the run loop ends.
int run_program(int argc, char** argv, const ProgramParts& parts = {});
// The same with the default theme and `content` in the window.
int run_program(int argc, char** argv, const ContentFactory& content);

}  // namespace vandrelume
