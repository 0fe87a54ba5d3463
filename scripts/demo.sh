#!/usr/bin/env bash
# A real run on this machine: installs what is missing, builds both programs and the
# receiver, starts corvantis-receiver on loopback (SQLite in demo/receiver/), runs the Linux
# program in demo/ aimed at this machine (127.0.0.1 and localhost, one open and one closed
# port), and then shows the report fetched back by the receipt the program printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
echo "Built build/linux/corvantis, build/win32/Corvantis.exe and build/linux/corvantis-receiver"

receiver=build/linux/corvantis-receiver
rm -rf demo
mkdir -p demo
cp build/linux/corvantis demo/
"$receiver" serve --data demo/receiver --listen 127.0.0.1:0 --port-file demo/.port \
  2>demo/receiver.log &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s demo/.port ] && break; sleep 0.1; done
port=$(cat demo/.port)

cat > demo/quillop.ini <<INI
[Quillop]
; This machine only: an open port (the receiver's) and a closed one.
Targets=127.0.0.1 localhost
Ports=$port,1
PingCount=10
TcpCount=10
IntervalMs=100
UploadUrl=http://127.0.0.1:$port/api/quillop
INI

set +e
if [ -t 0 ]; then ./demo/corvantis; else ./demo/corvantis </dev/null; fi
code=$?
set -e
echo
echo "exit code: $code"
echo "saved in demo/:"; ls demo | grep '^Corvantis_' || true

# The receipt as the program printed it (the transcript holds the same line).
receipt=$(grep -ao 'VO-[0-9A-Z]\{5\}-[0-9A-Z]\{5\}' demo/Corvantis_*.txt | head -n 1 || true)
if [ -z "$receipt" ]; then
  echo "no receipt printed; the receiver's log:"; cat demo/receiver.log
  exit 1
fi
echo
echo "== The report $receipt, as an administrator sees it at the server's shell:"
"$receiver" show "$receipt" --data demo/receiver
echo
echo "== The same report over the API, with an administrator's token:"
token=$("$receiver" token create demo --data demo/receiver 2>/dev/null)
curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/api/reports/$receipt"
echo
echo
echo "stored body equals the saved .json: $(cmp -s <("$receiver" show "$receipt" --json --data demo/receiver) demo/Corvantis_*.json && echo yes || echo NO)"
echo "receiver log: demo/receiver.log"
