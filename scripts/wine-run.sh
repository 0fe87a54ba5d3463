#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine, quietly, in the project's test prefix.
# scripts/test.sh creates the prefix once before the tests (parallel first runs race).
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-${TMPDIR:-/tmp}/corvantis-wine}"
exec wine "$@"
