#include "app/launch.hpp"

#include <gtest/gtest.h>

#include <QtCore/QProcess>

#include <optional>
#include <string>
#include <vector>

namespace vandrelume {
namespace {

TEST(Launch, ArgumentsGiveProjectResultAndTitle) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> project;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"launch-service argument dropped", {"-psn_0_12345", "show.otio"}, "show.otio", {}},
      {"project then result", {"show.otio", "--result", "out.otio"}, "show.otio", "out.otio"},
      {"result then project", {"--result", "out.otio", "show.otio"}, "show.otio", "out.otio"},
      {"result alone", {"--result"}, {}, {}},
      {"other option skipped alone", {"--verbose", "show.otio"}, "show.otio", {}},
      {"option value becomes the project", {"--level", "3", "show.otio"}, "3", {}},
      {"launch-service argument dropped first", {"--result", "-psn_0_1", "show.otio"}, {}, "show.otio"},
      {"two projects: the first", {"a.otio", "b.otio"}, "a.otio", {}},
      {"lone hyphen is a project", {"-"}, "-", {}},
      {"later --result not looked at", {"--result", "r1", "--result", "r2", "p"}, "p", "r1"},
            // "p" directly follows an argument equal to "--result": it is not the project.
      {"--result as the result's value", {"--result", "--result", "p"}, {}, "--result"},
      {"single-dash option is a project", {"-x", "p"}, "-x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Launch l = parse_launch(c.args);
    EXPECT_EQ(l.project ? std::optional(l.project->string()) : std::nullopt, c.project);
    EXPECT_EQ(l.result ? std::optional(l.result->string()) : std::nullopt, c.result);
    EXPECT_EQ(l.title, c.result ? "Vandrelume \u00b7 DaVinci Resolve" : "Vandrelume");
  }
}

TEST(Launch, WindowFailureMessageEndsWithALineBreak) {
  EXPECT_EQ(window_failure_message("no display"), "vandrelume: could not open window: no display\n");
}

}  // namespace
}  // namespace vandrelume

namespace vandrelume {
namespace {

// Without a display the window cannot open: exactly the program's one line on
// standard error (Qt's own complaints are kept off it), and status 1.
TEST(Launch, NoDisplayGivesOneMessageAndEnds) {
  QProcess program;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
  program.setProcessEnvironment(env);
  program.start(QStringLiteral(VANDRELUME_BINARY), {QStringLiteral("/nowhere/show.otio")});
  ASSERT_TRUE(program.waitForFinished(60000));
  const QString err = QString::fromUtf8(program.readAllStandardError());
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 1);
  EXPECT_TRUE(err.startsWith(QStringLiteral("vandrelume: could not open window: "))) << err.toStdString();
  EXPECT_TRUE(err.endsWith(QLatin1Char('\n')));
  EXPECT_EQ(err.count(QLatin1Char('\n')), 1) << err.toStdString();
  EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

}  // namespace
}  // namespace vandrelume
