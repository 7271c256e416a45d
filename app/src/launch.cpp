#include "app/launch.hpp"

#include <QtCore/QtGlobal>
#include <QtCore/QString>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vandrelume {

namespace {

bool is_option(std::string_view arg) { return arg.size() >= 2 && arg.starts_with("--"); }

std::atomic<bool> g_window_open{false};
std::mutex g_warning_mutex;
QString g_last_warning;  // before the window opened: what went wrong first, in Qt's words

void handle_qt_message(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
  if (g_window_open.load()) return;  // after a fatal message Qt aborts on its own
  const QString line = message.section(QLatin1Char('\n'), 0, 0).trimmed();
  if (type == QtWarningMsg || type == QtCriticalMsg) {
    const std::lock_guard lock(g_warning_mutex);
    if (!line.isEmpty()) g_last_warning = line;
    return;
  }
  if (type != QtFatalMsg) return;
  // "could not connect to display" says more than the fatal text that follows it.
  QString reason;
  {
    const std::lock_guard lock(g_warning_mutex);
    reason = g_last_warning.isEmpty() ? line : g_last_warning;
  }
  if (reason.isEmpty()) reason = QStringLiteral("unknown error");
  write_stderr(window_failure_message(reason.toStdString()));
  std::_Exit(1);
}

}  // namespace

Launch parse_launch(std::span<const std::string> args) {
  std::vector<std::string_view> kept;
  for (const std::string& a : args)
    if (!std::string_view(a).starts_with("-psn_")) kept.emplace_back(a);

  Launch out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] == "--result") {
      if (i + 1 < kept.size()) out.result = std::filesystem::path(std::string(kept[i + 1]));
      break;
    }
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (is_option(kept[i])) continue;
    // Only the argument after an argument equal to "--result" is taken by it, also
    // after a later "--result" that the result path itself ignores.
    if (i > 0 && kept[i - 1] == "--result") continue;
    out.project = std::filesystem::path(std::string(kept[i]));
    break;
  }
  out.title = window_title(out.result.has_value());
  return out;
}

std::string window_title(bool resolve_mode) {
  return resolve_mode ? "Vandrelume \u00b7 DaVinci Resolve" : "Vandrelume";
}

std::string window_failure_message(std::string_view reason) {
  std::string out = "vandrelume: could not open window: ";
  out += reason;
  out += '\n';
  return out;
}

void write_stderr(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

void install_message_handler() { qInstallMessageHandler(handle_qt_message); }

void mark_window_open() { g_window_open.store(true); }

}  // namespace vandrelume
