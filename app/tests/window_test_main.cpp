// The window tests run inside one QApplication on Qt's offscreen platform, with the
// application's theme, so widgets and the whole window are driven without a display.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/theme.hpp"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  vandrelume::apply_dark_theme();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
