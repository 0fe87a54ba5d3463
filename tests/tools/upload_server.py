#!/usr/bin/env python3
"""A small upload server for Corvantis: end-to-end runs and the demo.

Python 3 standard library only. Listens on 127.0.0.1 only, on a port the system picks,
and writes that port (decimal, then a line feed) to --port-file once it listens. Every
connection carries one request; the reply always says "Connection: close".

Modes
  accept   reply 200 {"id":"<receipt>"} with a short fresh receipt (VO-xxxxxxxx), and
           save each received body as <save-dir>/report_NNNN.json (with --save-dir).
  reject   reply --status (default 500) with {"error":"<--error>"}.
  script   play the JSON list given by --script (a file) or --script-json (the text),
           one element per connection, in order; once the list is used up, further
           connections are closed without a reply. Elements:
             {"action": "reply", "status": 200, "body": "{\"id\":\"A1\"}"}
             {"action": "reply", "raw": "HTTP/1.1 200 OK\r\n..."}  (bytes as given)
             {"action": "hang"}    read the request, never answer; hold the
                                   connection until the client gives up
             {"action": "close"}   read the request, close without a word
           A reply element without "body" sends an empty body.

Every raw request (head and body as received, or the TLS handshake failure) is logged
to --log (default: standard error), each followed by a line "-----". The server ends
on SIGTERM or SIGINT, and in any case after --max-seconds (default 300), so it can never
outlive the test that started it.

HTTPS: give --tls-cert and --tls-key (PEM). A test CA and a server certificate for
127.0.0.1 and localhost, and a check with curl:

  openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=Corvantis Test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
      -keyout ca.key -out ca.pem
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 7 \
      -extfile server.ext -out server.pem
  python3 upload_server.py --mode accept --tls-cert server.pem --tls-key server.key \
      --port-file port.txt --save-dir saved --max-seconds 60 &
  curl --cacert ca.pem -H 'Content-Type: application/json' -d '{"v":1}' \
      "https://127.0.0.1:$(cat port.txt)/api/quillop"

A client that does not trust ca.pem (for instance the Windows program, unless the CA is
added to its trust store) fails the handshake, which the log shows.

Exit status: 0 after SIGTERM/SIGINT or --max-seconds, 2 for bad arguments.
"""

import argparse
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time

REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 404: "Not Found",
           413: "Payload Too Large", 429: "Too Many Requests",
           500: "Internal Server Error", 503: "Service Unavailable"}

READ_LIMIT = 1 << 20       # a request larger than this is cut off
READ_TIMEOUT_SECONDS = 30  # per receive while reading a request


class State:
    def __init__(self, args, script):
        self.args = args
        self.script = script
        self.lock = threading.Lock()
        self.next_step = 0
        self.saved = 0
        self.stopping = threading.Event()
        self.log = open(args.log, "ab") if args.log else sys.stderr.buffer

    def log_request(self, peer, data):
        with self.lock:
            self.log.write(("%s %s:%d\n" % (time.strftime("%H:%M:%S"), peer[0], peer[1])).encode())
            self.log.write(data)
            self.log.write(b"\n-----\n")
            self.log.flush()

    def take_step(self):
        with self.lock:
            if self.next_step >= len(self.script):
                return {"action": "close"}
            step = self.script[self.next_step]
            self.next_step += 1
            return step

    def save_body(self, body):
        if not self.args.save_dir:
            return
        with self.lock:
            self.saved += 1
            number = self.saved
        path = os.path.join(self.args.save_dir, "report_%04d.json" % number)
        with open(path, "wb") as f:
            f.write(body)


def read_request(conn, state):
    """Head up to the blank line, then Content-Length bytes of body."""
    data = b""
    conn.settimeout(0.2)
    deadline = time.monotonic() + READ_TIMEOUT_SECONDS
    while not state.stopping.is_set() and time.monotonic() < deadline and len(data) < READ_LIMIT:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0 and len(data) >= head_end + 4 + content_length(data[:head_end]):
            break
        try:
            chunk = conn.recv(65536)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        data += chunk
        deadline = time.monotonic() + READ_TIMEOUT_SECONDS
    return data


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                return max(0, int(value.strip()))
            except ValueError:
                return 0
    return 0


def body_of(request):
    head_end = request.find(b"\r\n\r\n")
    return request[head_end + 4:] if head_end >= 0 else b""


def response(status, body):
    if isinstance(body, str):
        body = body.encode("utf-8")
    head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % (status, REASONS.get(status, "Status"), len(body)))
    return head.encode("ascii") + body


def compact(value):
    """JSON without white space: the program finds "id":" only with nothing between."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def hold_until_closed(conn, state):
    conn.settimeout(0.2)
    while not state.stopping.is_set():
        try:
            if not conn.recv(65536):
                return
        except socket.timeout:
            continue
        except OSError:
            return


def handle(conn, peer, state):
    try:
        if state.args.tls_cert:
            try:
                conn.settimeout(READ_TIMEOUT_SECONDS)
                conn = state.tls.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError) as e:
                state.log_request(peer, ("(TLS handshake failed: %s)" % e).encode())
                return
        request = read_request(conn, state)
        state.log_request(peer, request if request else b"(closed without a request)")
        if not request:
            return  # nothing came: nothing to save and nobody to answer
        mode = state.args.mode
        if mode == "accept":
            state.save_body(body_of(request))
            receipt = "VO-" + secrets.token_hex(4).upper()
            conn.sendall(response(200, compact({"id": receipt})))
        elif mode == "reject":
            conn.sendall(response(state.args.status, compact({"error": state.args.error})))
        else:
            step = state.take_step()
            action = step.get("action", "reply")
            if action == "reply":
                if "raw" in step:
                    conn.sendall(step["raw"].encode("utf-8"))
                else:
                    conn.sendall(response(int(step.get("status", 200)), step.get("body", "")))
            elif action == "hang":
                hold_until_closed(conn, state)
            # "close": nothing to send
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def load_script(args):
    if args.mode != "script":
        return []
    if args.script:
        with open(args.script, "r", encoding="utf-8") as f:
            text = f.read()
    elif args.script_json:
        text = args.script_json
    else:
        raise SystemExit("script mode needs --script or --script-json")
    script = json.loads(text)
    if not isinstance(script, list) or not all(isinstance(s, dict) for s in script):
        raise SystemExit("the script must be a JSON list of objects")
    for step in script:
        if step.get("action", "reply") not in ("reply", "hang", "close"):
            raise SystemExit("unknown action: %r" % step.get("action"))
    return script


def main():
    parser = argparse.ArgumentParser(description="Scripted upload server on 127.0.0.1")
    parser.add_argument("--mode", choices=("accept", "reject", "script"), default="accept")
    parser.add_argument("--port-file", required=True, help="where the chosen port is written")
    parser.add_argument("--save-dir", help="accept mode: folder for the received bodies")
    parser.add_argument("--status", type=int, default=500, help="reject mode: the status")
    parser.add_argument("--error", default="伺服器維護中", help="reject mode: the error text")
    parser.add_argument("--script", help="script mode: a file with the JSON list")
    parser.add_argument("--script-json", help="script mode: the JSON list itself")
    parser.add_argument("--tls-cert", help="PEM certificate (chain): serve HTTPS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--log", help="append raw requests here instead of standard error")
    parser.add_argument("--max-seconds", type=float, default=300.0)
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if args.save_dir:
        os.makedirs(args.save_dir, exist_ok=True)

    state = State(args, load_script(args))
    if args.tls_cert:
        state.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        state.tls.load_cert_chain(args.tls_cert, args.tls_key)

    def stop(signum, frame):
        state.stopping.set()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    port = listener.getsockname()[1]
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write("%d\n" % port)
    os.replace(temporary, args.port_file)

    deadline = time.monotonic() + args.max_seconds
    while not state.stopping.is_set() and time.monotonic() < deadline:
        try:
            conn, peer = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        threading.Thread(target=handle, args=(conn, peer, state), daemon=True).start()
    state.stopping.set()
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
