#!/usr/bin/env bash
# Builds the program and starts it. Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"
if [ ! -x build/release/app/vandrelume ]; then
  echo "The desktop application is not built yet: the libraries and their tests are." >&2
  exit 1
fi
exec build/release/app/vandrelume "$@"
