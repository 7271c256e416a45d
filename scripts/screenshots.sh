#!/usr/bin/env bash
# Renders the main window under Xvfb on a 1920 x 1080 screen into docs/screenshots,
# from the demo project that scripts/run.sh opens (made first when missing):
# empty.png (no project), opened.png (the demo opened), analysed.png (after Analyze)
# and details.png (a file placed by its sound selected).
#   scripts/screenshots.sh [BUILD_DIR]      default build/release
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -x "$build/app/vandrelume_shots" ] || [ ! -x "$build/testkit/scenario_make" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" -j 4 --target vandrelume_shots scenario_make
fi
bash scripts/demo.sh "$build"
mkdir -p docs/screenshots
# The offscreen platform would do as well; Xvfb shows what a real X11 session draws.
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1080x24" \
  "$build/app/vandrelume_shots" docs/screenshots "$build/demo/scenario.otio"
