#!/usr/bin/env bash
# Builds the validator's fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for a bounded time from the seed corpus beside this script (corpus/: reports of
# the shapes the player's program writes, and a few broken ones).
#   run_fuzz.sh WORK_DIR SECONDS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../../src"
work=$1
seconds=${2:-60}
mkdir -p "$work/corpus" "$work/artifacts"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" -I"$here/../unit/intake" "$here/fuzz_validation.cpp" "$src/intake/validation.cpp" \
  "$here/../unit/intake/reference_validation.cpp" -lsimdjson -o "$work/fuzz_validation"
cp "$here"/corpus/* "$work/corpus/"
exec "$work/fuzz_validation" -max_total_time="$seconds" -max_len=70000 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
