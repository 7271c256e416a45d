// vandrelume_shots OUT_DIR [PROJECT]: renders the main window into PNG files the way a
// user meets it: empty.png at start, opened.png after opening PROJECT, analysed.png
// after Analyze has finished, details.png with the first placed file selected.
// Run it under a display server (scripts/screenshots.sh uses Xvfb) or with
// QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QThread>
#include <cstdio>
#include <filesystem>
#include <memory>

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
  window.set_content(vandrelume::layout::main_layout(view));
  window.show();
  window.place_centred();
  bool ok = shoot(window, out / "empty.png");
  if (argc < 3) return ok ? 0 : 1;

  view.open(argv[2]);
  ok = shoot(window, out / "opened.png") && ok;
  view.analyze();
  QElapsedTimer t;
  t.start();
  while (view.busy() && t.elapsed() < 600000) settle(50);
  if (view.busy()) {
    std::fprintf(stderr, "vandrelume_shots: the analysis did not finish\n");
    return 1;
  }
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
