#!/usr/bin/env bash
# Installs, only when missing, every Debian package the project builds, tests or runs with.
# Safe to run again: it does nothing once everything is present.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config g++
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-svg-dev librtaudio-dev libasound2-dev
  libavformat-dev libavcodec-dev libavutil-dev
  libfftw3-dev libtbb-dev libpugixml-dev nlohmann-json3-dev zlib1g-dev libfmt-dev
  ffmpeg xvfb xauth x11-utils xdotool pulseaudio pulseaudio-utils fonts-dejavu-core locales libxml2-utils
  python3 python3-attr python3-ply
)

# One query for all of them: a query per package takes seconds on a slow machine, each
# time the program is started.
declare -A installed=()
while read -r state name; do
  if [ "$state" = ii ]; then installed["$name"]=1; fi
done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A decimal-comma locale, so the tests can show that no number text depends on it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
