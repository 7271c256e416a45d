#!/usr/bin/env bash
# Builds everything and runs every test. Installs what is missing first.
#   scripts/test.sh                      Release build in build/release
#   scripts/test.sh --sanitize address   address+undefined build in build/asan
#   scripts/test.sh --sanitize thread    thread build in build/tsan
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    *) echo "usage: $0 [--sanitize address|thread]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh

case "$sanitize" in
  "") dir=build/release; type=Release ;;
  address) dir=build/asan; type=RelWithDebInfo ;;
  thread) dir=build/tsan; type=RelWithDebInfo ;;
  *) echo "unknown sanitizer: $sanitize" >&2; exit 2 ;;
esac

jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DVANDRELUME_SANITIZE="$sanitize"
cmake --build "$dir" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
if [ "$sanitize" = thread ]; then
  export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
fi
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
