#!/usr/bin/env bash
# Builds the validator's fuzz target with clang (libFuzzer, AddressSanitizer, UBSan) and
# runs it for a bounded time from a seed corpus of real reports.
#   run_fuzz.sh WORK_DIR SECONDS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src="$here/../../src"
work=$1
seconds=${2:-60}
mkdir -p "$work/corpus" "$work/artifacts"
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src" "$here/fuzz_validation.cpp" "$src/intake/validation.cpp" -o "$work/fuzz_validation"
# Seeds: reports of the shapes the player's program writes, and a few broken ones.
python3 - "$work/corpus" <<'PY'
import json, os, sys
folder = sys.argv[1]
series = {"sent": 2, "ok": 1, "min": 1.0, "avg": 1.0, "max": 1.0, "jitter": None, "err": "x"}
target = {"host": "h", "dns": {"ok": True, "ms": 1.0, "ip": "1.2.3.4", "err": ""}, "ping": series,
          "tcp": [dict(port=1, **series)]}
doc = {"v": 1, "tool": "Corvantis 1.0", "name": "名", "note": "", "os": "Windows 10", "localTime": "t",
       "tzMinutes": 480, "durationSec": 1.5, "targets": [target] * 2}
seeds = [json.dumps(doc, ensure_ascii=False, separators=(",", ":")), "{}", "[", '{"v":1,"v":1}']
for i, s in enumerate(seeds):
    with open(os.path.join(folder, "seed%d" % i), "wb") as f:
        f.write(s.encode("utf-8"))
PY
exec "$work/fuzz_validation" -max_total_time="$seconds" -max_len=70000 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
