#!/usr/bin/env bash
# Builds both programs: build/linux/corvantis and build/win32/Corvantis.exe.
# Extra arguments are passed to both configure steps (e.g. -DCORVANTIS_GAME_HOST=...).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset linux "$@" >/dev/null
cmake --build --preset linux
cmake --preset win32 "$@" >/dev/null
cmake --build --preset win32
