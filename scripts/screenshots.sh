#!/usr/bin/env bash
# Renders the main window under Xvfb on a 1920 x 1080 screen into docs/screenshots:
# empty.png (no project), opened.png (a generated six-device event opened),
# analysed.png (after Analyze) and details.png (a placed file selected).
#   scripts/screenshots.sh [BUILD_DIR]      default build/release
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -x "$build/app/vandrelume_shots" ] || [ ! -x "$build/testkit/scenario_make" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" -j 4 --target vandrelume_shots scenario_make
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/testkit/scenario_make" small "$work/event" 3 > /dev/null
mkdir -p docs/screenshots
# The offscreen platform would do as well; Xvfb shows what a real X11 session draws.
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1920x1080x24" \
  "$build/app/vandrelume_shots" docs/screenshots "$work/event/scenario.otio"
