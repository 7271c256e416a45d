// vandrelume_shots OUT_DIR [PROJECT]: renders the main window into PNG files the way a
// user meets it: empty.png at start, opened.png after opening PROJECT, analysed.png
// after a click on Analyze has run to its end, details.png with the first file placed
// by its sound selected. On standard output, next to each file written, what the
// window says: "status: {line}" after the open and after the analysis, then one
// "file: {track}\t{name}\t{status}" per file and one "warning: {text}" per warning of
// the inspector. Run it under a display server (scripts/screenshots.sh uses Xvfb) or
// with QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/inspector.hpp"
#include "app/layout.hpp"
#include "app/main_view.hpp"
#include "app/qt_services.hpp"
#include "app/startup.hpp"
#include "app/theme.hpp"
#include "app/window.hpp"

namespace {

void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

bool shoot(QWidget& window, const std::filesystem::path& file) {
  settle(300);
  // Opaque RGB at the strongest compression keeps the files small for the repository.
  const QImage shot = window.grab().toImage().convertToFormat(QImage::Format_RGB888);
  if (!shot.save(QString::fromStdString(file.string()), "PNG", 0)) {
    std::fprintf(stderr, "vandrelume_shots: could not write %s\n", file.c_str());
    return false;
  }
  std::printf("%s\n", file.c_str());
  return true;
}

void report_status(const vandrelume::AudioSync& view) { std::printf("status: %s\n", view.status().text.c_str()); }

void report_inspector(const vandrelume::Session& session) {
  const vandrelume::inspector::Overview overview = vandrelume::inspector::overview(session);
  for (const auto& f : overview.files) std::printf("file: %s\t%s\t%s\n", f.track.c_str(), f.name.c_str(), f.status.c_str());
  for (const auto& w : overview.warnings) std::printf("warning: %s\n", w.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: vandrelume_shots OUT_DIR [PROJECT]\n");
    return 2;
  }
  vandrelume::apply_dark_theme();
  const std::filesystem::path out = argv[1];
  std::filesystem::create_directories(out);

  vandrelume::ViewServices services;
  services.foreground = std::make_shared<vandrelume::QtForeground>();
  services.launcher = std::make_shared<vandrelume::ThreadLauncher>();
  services.dialogs = std::make_shared<vandrelume::QtDialogs>();
  vandrelume::AudioSync view(std::move(services), std::nullopt, std::nullopt);
  vandrelume::MainWindow window(QStringLiteral("Vandrelume"), vandrelume::action_router(view));
  vandrelume::connect_edit_menu(view, window);
  window.set_content(vandrelume::layout::main_layout(view));
  window.show();
  window.place_centred();
  bool ok = shoot(window, out / "empty.png");
  if (argc < 3) return ok ? 0 : 1;

  view.open(argv[2]);
  report_status(view);
  ok = shoot(window, out / "opened.png") && ok;
  // The toolbar's own button, as a user starts the analysis.
  auto* analyze = window.findChild<QPushButton*>(QStringLiteral("analyze"));
  if (analyze == nullptr || !analyze->isEnabled()) {
    std::fprintf(stderr, "vandrelume_shots: Analyze is not available\n");
    return 1;
  }
  analyze->click();
  QElapsedTimer t;
  t.start();
  while (view.busy() && t.elapsed() < 600000) settle(50);
  if (view.busy()) {
    std::fprintf(stderr, "vandrelume_shots: the analysis did not finish\n");
    return 1;
  }
  report_status(view);
  if (view.session()) report_inspector(*view.session());
  ok = shoot(window, out / "analysed.png") && ok;
  if (view.session() && view.session()->result) {
    const auto& status = view.session()->result->status;
    for (std::size_t i = 0; i < status.size(); ++i) {
      if (status[i] == sync_core::SourceStatus::Audio) {
        view.selected = i;
        break;
      }
    }
    emit view.changed();
    ok = shoot(window, out / "details.png") && ok;
  }
  view.shutdown();
  return ok ? 0 : 1;
}
