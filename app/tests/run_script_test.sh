#!/usr/bin/env bash
# The README's run command on a display, as on a first run: scripts/run.sh makes the
# demo project in a build folder that has none, starts the program on it, its window
# appears, the program keeps running, and Ctrl+W closes the window and ends it with
# nothing on standard error. Then every media file the demo references is there, and
# the program's window opened on the demo analyses it when Analyze is clicked
# (vandrelume_shots, which also renders the README's screenshots this way).
#   run_script_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"

if [ -z "${INSIDE_XVFB:-}" ]; then
  exec env INSIDE_XVFB=1 xvfb-run -a -s "-screen 0 1920x1080x24" bash "$0" "$@"
fi

work="$(mktemp -d)"
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
# Qt and the X libraries keep caches for the process's life; only our own leaks count,
# and the unit tests look for those.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
unset QT_QPA_PLATFORM

# A build folder of its own with this tree's programs and no demo yet, at a path of
# its own: the demo must hold up wherever the build folder is.
fresh="$work/first run/build"
mkdir -p "$fresh/app" "$fresh/testkit"
ln -s "$build/app/vandrelume" "$fresh/app/vandrelume"
ln -s "$build/testkit/scenario_make" "$fresh/testkit/scenario_make"
demo="$fresh/demo"

bash "$src/scripts/run.sh" --build-dir "$fresh" --no-build > "$work/out" 2> "$work/err" &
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
test -f "$demo/scenario.otio" || { echo "no demo project in $demo"; exit 1; }
grep -q "^Making the demo project in $demo " "$work/out" || { echo "run.sh did not say it made the demo"; cat "$work/out"; exit 1; }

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
pid=""
[ "$status" = 0 ] || { echo "exit status $status"; cat "$work/err"; exit 1; }
if [ -s "$work/err" ]; then
  echo "standard error was not empty:"
  cat "$work/err"
  exit 1
fi
echo "window appeared, kept running, closed with Ctrl+W"

# Every media reference of a demo names a file that is there: file URLs with the
# bytes outside [A-Za-z0-9._~/-] percent-encoded.
check_media() {
  local urls url path references=0
  urls="$(grep -o '"target_url": "file://[^"]*"' "$1/scenario.otio" | sed 's/^"target_url": "file:\/\///; s/"$//')"
  [ -n "$urls" ] || { echo "the demo in $1 names no media"; exit 1; }
  while IFS= read -r url; do
    path="$(printf '%b' "${url//%/\\x}")"
    [ -f "$path" ] || { echo "the demo references a missing file: $path"; exit 1; }
    references=$((references + 1))
  done <<< "$urls"
  echo "all $references media references of the demo in $1 exist"
}
check_media "$demo"

# The program's window on the demo, Analyze clicked: the statuses of the README.
QT_QPA_PLATFORM=xcb "$build/app/vandrelume_shots" "$work/shots" "$demo/scenario.otio" > "$work/shots.out" 2> "$work/shots.err" ||
  { echo "the window on the demo failed"; cat "$work/shots.out" "$work/shots.err"; exit 1; }
expect() {
  grep -qx -- "$1" "$work/shots.out" || { echo "expected the line: $1"; cat "$work/shots.out"; exit 1; }
}
expect "status: 6 tracks, 8 files. Press Analyze."
expect "status: Placed 7 of 8 files. Press Space to listen, then Export."
expect "$(printf 'file: Room recorder\troom_recorder.wav\treference')"
expect "$(printf 'file: Dated recorder\t20261216_142314.flac\ttimestamp only')"
expect "$(printf 'file: Next room\tnext_room.m4a\tnot placed')"
[ "$(grep -c $'^file: .*\taudio$' "$work/shots.out")" = 5 ] || { echo "not 5 files placed by their sound"; cat "$work/shots.out"; exit 1; }
if grep -qi "missing" "$work/shots.out"; then
  echo "the window reports missing media:"
  cat "$work/shots.out"
  exit 1
fi
for shot in empty opened analysed details; do
  test -s "$work/shots/$shot.png" || { echo "no $shot.png"; exit 1; }
done
echo "the demo opens with every file found; Analyze places 7 of its 8 files"

# The demo stays as it is while its folder does; a build folder that moved gets it
# made again for its new place.
bash "$src/scripts/demo.sh" "$fresh" > "$work/again"
[ ! -s "$work/again" ] || { echo "the demo was made again in place:"; cat "$work/again"; exit 1; }
mv "$work/first run" "$work/moved"
bash "$src/scripts/demo.sh" "$work/moved/build" > "$work/moved.out"
grep -q "^Making the demo project in $work/moved/build/demo " "$work/moved.out" || { echo "the moved demo was kept"; exit 1; }
check_media "$work/moved/build/demo"
