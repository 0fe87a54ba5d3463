#!/usr/bin/env bash
# Creates the Wine prefix of the tests once, before they run: parallel first runs of
# Wine in a new prefix race each other.
set -euo pipefail
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/corvantis-wine}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1 || true
fi
wineserver -w
