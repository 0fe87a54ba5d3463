#!/usr/bin/env bash
# A real run on this machine: installs what is missing, builds both programs, starts a
# local upload receiver on loopback and runs the Linux program in demo/, aimed at this
# machine (127.0.0.1 and localhost, one open and one closed port).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
echo "Built build/linux/corvantis and build/win32/Corvantis.exe"

rm -rf demo
mkdir -p demo/received
cp build/linux/corvantis demo/
python3 tests/tools/upload_server.py --mode accept --port-file demo/.port \
  --save-dir demo/received --max-seconds 900 >demo/upload-server.log 2>&1 &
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
echo "received by the upload server (demo/received/):"; ls demo/received || true
