#include "app/actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrelume {
namespace {

// Menus and labels are checked on the built window; here the names the program knows
// its actions by and the keys they bind.
TEST(Actions, NamesAndKeys) {
  const std::vector<std::pair<std::string_view, std::string>> expected{
      {"vandrelume::Quit", "Ctrl+Q"},       {"vandrelume::CloseWindow", "Ctrl+W"},
      {"vandrelume::Undo", "Ctrl+Z"},       {"vandrelume::Redo", "Ctrl+Shift+Z"},
      {"vandrelume::TogglePlay", "Space"},  {"vandrelume::ReturnToStart", "Home"},
  };
  ASSERT_EQ(actions().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ActionInfo& a = actions()[i];
    EXPECT_EQ(a.name, expected[i].first);
    EXPECT_EQ(qt_key_sequence(a.keystroke), expected[i].second) << a.keystroke;
    EXPECT_EQ(action_named(a.name), a.action);
    EXPECT_EQ(info(a.action).name, a.name);
  }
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
