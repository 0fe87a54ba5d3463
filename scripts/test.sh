#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds both programs, then runs every
# test natively and the Windows build's tests under Wine.
#
# The player's program's tests of the two builds run side by side; each build's output
# is printed as one block when both are done, headed by the time it took and ending in
# its own ctest summary. The exit status is 1 when any test failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
# A new compiler warning fails the suite.
bash scripts/build.sh -DCORVANTIS_WERROR=ON || exit 1
bash scripts/wine-prefix.sh || exit 1
export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/corvantis-wine}"
jobs=$(nproc)
status=0
logs="$(mktemp -d "${TMPDIR:-/tmp}/corvantis-test.XXXXXX")"
trap 'rm -rf "$logs"' EXIT

# Runs one ctest command in the background: its output into $logs/<name>.log, its exit
# status into $logs/<name>.rc, its wall time into $logs/<name>.time.
start_tests() {
  local name="$1"
  shift
  (
    begin=$(date +%s.%N)
    "$@" >"$logs/$name.log" 2>&1
    echo $? >"$logs/$name.rc"
    end=$(date +%s.%N)
    awk -v b="$begin" -v e="$end" 'BEGIN { printf "%.1f s\n", e - b }' >"$logs/$name.time"
  ) &
}

show_tests() {
  local name="$1" title="$2"
  echo "== $title ($(cat "$logs/$name.time") wall)"
  cat "$logs/$name.log"
  [ "$(cat "$logs/$name.rc")" = 0 ] || status=1
}

# One wineserver and one set of Wine's own services for the whole Windows run, started
# here with no output. Started by the first test instead, the services would hold that
# test's output open, and ctest would wait for them until the server ends. The server
# ends by itself 15 s after the last program of this prefix.
wineserver -p15 || true
bash scripts/wine-run.sh cmd /c exit </dev/null >/dev/null 2>&1 || true

player_begin=$(date +%s.%N)
start_tests linux ctest --preset linux -j "$jobs" -LE receiver
start_tests win32 ctest --preset win32 -j "$jobs"
wait
player_end=$(date +%s.%N)
awk -v b="$player_begin" -v e="$player_end" \
  'BEGIN { printf "== The player'"'"'s program, both builds side by side: %.1f s wall\n", e - b }'
show_tests linux "Linux build"
show_tests win32 "Windows build under Wine"

# ---- the administrators' receiver ------------------------------------------------------
# After the player's program's tests, timed on their own: its unit tests on SQLite and on a
# throwaway PostgreSQL cluster, the exchange, durability and abuse tests against the real
# receiver, the real player's programs (Linux and, under Wine, Windows) delivering to it,
# the desk over HTTP and in a real browser, and the validator under libFuzzer for a
# bounded time.
start_tests receiver ctest --preset linux -j "$jobs" -L receiver
wait
show_tests receiver "Receiver"

exit $status
