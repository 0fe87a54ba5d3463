#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds both programs, then runs every
# test natively and the Windows build's tests under Wine.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
bash scripts/build.sh || exit 1
bash scripts/wine-prefix.sh || exit 1
jobs=$(nproc)
status=0
echo "== Linux build"
ctest --preset linux -j "$jobs" || status=1
echo "== Windows build under Wine"
ctest --preset win32 -j "$jobs" || status=1
exit $status
