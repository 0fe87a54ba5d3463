#!/usr/bin/env bash
# Builds both programs: build/linux/corvantis and build/win32/Corvantis.exe, with their
# tests. With --release first, the programs alone, without tests, from the release
# presets: build/linux-release/corvantis and build/win32-release/Corvantis.exe.
# Further arguments are passed to both configure steps (e.g. -DCORVANTIS_GAME_HOST=...).
set -euo pipefail
cd "$(dirname "$0")/.."
linux=linux
win32=win32
if [ "${1:-}" = --release ]; then
  shift
  linux=linux-release
  win32=win32-release
fi
cmake --preset "$linux" "$@" >/dev/null
cmake --build --preset "$linux"
cmake --preset "$win32" "$@" >/dev/null
cmake --build --preset "$win32"
