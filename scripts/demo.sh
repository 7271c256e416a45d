#!/usr/bin/env bash
# Makes the demo project that scripts/run.sh opens and scripts/screenshots.sh renders:
# BUILD_DIR/demo/scenario.otio, one event recorded by six devices, about 3.5 minutes.
# Its media references are absolute file URLs into that folder, so the generator
# writes it where it stays; a demo made for another folder (a build folder that has
# moved) is made again.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
demo="$build/demo"
# Written last: the folder holds a whole demo, made for this path.
stamp="$demo/made-for"
if [ -f "$demo/scenario.otio" ] && [ "$(cat "$stamp" 2> /dev/null || true)" = "$demo" ]; then
  exit 0
fi
echo "Making the demo project in $demo (six devices, about 3.5 minutes)..."
rm -rf "$demo"
"$build/testkit/scenario_make" small "$demo" > /dev/null
printf '%s\n' "$demo" > "$stamp"
