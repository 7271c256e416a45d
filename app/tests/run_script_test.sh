#!/usr/bin/env bash
# The README's run command on a display: scripts/run.sh starts the program on the demo
# project (made on the first run), its window appears, the program keeps running, and
# Ctrl+W closes the window and ends it with nothing on standard error.
#   run_script_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"

if [ -z "${INSIDE_XVFB:-}" ]; then
  exec env INSIDE_XVFB=1 xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" "$@"
fi

work="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
# Qt and the X libraries keep caches for the process's life; only our own leaks count,
# and the unit tests look for those.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
unset QT_QPA_PLATFORM

bash "$src/scripts/run.sh" --build-dir "$build" --no-build > "$work/out" 2> "$work/err" &
pid=$!

# The first run makes the demo's media first; the wait only guards against a hang.
window=""
for _ in $(seq 1 600); do
  window="$(xdotool search --onlyvisible --name '^Vandrelume$' 2>/dev/null | head -n 1 || true)"
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "the program ended before its window appeared"; cat "$work/err"; exit 1; }
  sleep 0.2
done
[ -n "$window" ] || { echo "no window titled Vandrelume appeared"; exit 1; }
xwininfo -root -tree | grep -q '"Vandrelume"' || { echo "xwininfo does not list the window"; exit 1; }
test -f "$build/demo/scenario.otio" || { echo "no demo project in $build/demo"; exit 1; }

geometry="$(xwininfo -id "$window")"
echo "$geometry" | grep -q 'Width: 1400' || { echo "window is not 1400 wide"; echo "$geometry"; exit 1; }
echo "$geometry" | grep -q 'Height: 860' || { echo "window is not 860 high"; echo "$geometry"; exit 1; }

kill -0 "$pid" 2>/dev/null || { echo "the program did not keep running"; exit 1; }

xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers ctrl+w

status=0
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the program still runs after Ctrl+W"
  exit 1
fi
wait "$pid" || status=$?
[ "$status" = 0 ] || { echo "exit status $status"; cat "$work/err"; exit 1; }
if [ -s "$work/err" ]; then
  echo "standard error was not empty:"
  cat "$work/err"
  exit 1
fi
echo "window appeared, kept running, closed with Ctrl+W"
