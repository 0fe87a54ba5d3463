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
ctest --preset linux -j "$jobs" -LE receiver || status=1
echo "== Windows build under Wine"
ctest --preset win32 -j "$jobs" || status=1

# ---- the administrators' receiver ------------------------------------------------------
# Its unit tests on SQLite and on a throwaway PostgreSQL cluster, the exchange, durability
# and abuse tests against the real receiver, the real player's programs (Linux and, under
# Wine, Windows) delivering to it, and the validator under libFuzzer for a bounded time.
echo "== Receiver"
ctest --preset linux -j "$jobs" -L receiver || status=1

exit $status
