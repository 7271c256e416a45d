#include "app/actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrelume {
namespace {

TEST(Actions, TableNamesKeysMenusAndLabels) {
  struct Row {
    Action action;
    const char* name;
    const char* qt_keys;
    const char* menu;
    const char* label;
  };
  const Row expected[] = {
      {Action::Quit, "vandrelume::Quit", "Ctrl+Q", "Vandrelume", "Quit Vandrelume"},
      {Action::CloseWindow, "vandrelume::CloseWindow", "Ctrl+W", "File", "Close Window"},
      {Action::Undo, "vandrelume::Undo", "Ctrl+Z", "Edit", "Undo Move"},
      {Action::Redo, "vandrelume::Redo", "Ctrl+Shift+Z", "Edit", "Redo Move"},
      {Action::TogglePlay, "vandrelume::TogglePlay", "Space", "Playback", "Play / Pause"},
      {Action::ReturnToStart, "vandrelume::ReturnToStart", "Home", "Playback", "Return to Start"},
  };
  ASSERT_EQ(actions().size(), std::size(expected));
  for (std::size_t i = 0; i < actions().size(); ++i) {
    const ActionInfo& a = actions()[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(a.action, expected[i].action);
    EXPECT_EQ(a.name, expected[i].name);
    EXPECT_EQ(qt_key_sequence(a.keystroke), expected[i].qt_keys);
    EXPECT_EQ(a.menu, expected[i].menu);
    EXPECT_EQ(a.label, expected[i].label);
    EXPECT_EQ(action_named(a.name), a.action);
    EXPECT_EQ(info(a.action).name, a.name);
  }
  EXPECT_EQ(std::vector<std::string_view>(menus().begin(), menus().end()),
            (std::vector<std::string_view>{"Vandrelume", "File", "Edit", "Playback"}));
  EXPECT_FALSE(action_named("vandrelume::Nothing"));
}

TEST(Actions, KeystrokeTextToQt) {
  EXPECT_EQ(qt_key_sequence("shift-cmd-z"), "Ctrl+Shift+Z");
  EXPECT_EQ(qt_key_sequence("cmd-1"), "Ctrl+1");
  EXPECT_FALSE(qt_key_sequence("alt-q"));
  EXPECT_FALSE(qt_key_sequence("cmd-"));
  EXPECT_FALSE(qt_key_sequence("f13"));
}

}  // namespace
}  // namespace vandrelume
