"""How long the upload of a built program waits on servers that do not answer well,
with the program's own time-outs (not the tests' short ones).

  python3 tests/tools/upload_timeouts_measure.py PROGRAM [--modes silent,head,drip,nosyn]

PROGRAM is build/linux/corvantis or build/win32/Corvantis.exe (run under Wine through
scripts/wine-run.sh). Each mode runs the program once in a temporary folder with no
targets, its upload aimed at a local server on 127.0.0.1:
  silent  accepts, reads the request and never answers;
  head    sends the status line, then nothing more;
  drip    sends a whole reply with a receipt, one byte a second;
  nosyn   a listener whose backlog is full, so the connection's SYN is dropped;
  resolve (root) a network namespace of its own whose only name server (on its own
          loopback) never answers, so the name lookup hangs.
Printed per mode: the seconds from the sending line to the outcome line, when each
attempt reached the server (seconds after the first), and the outcome line. Takes
about three minutes per program.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))

DRIP_REPLY = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\n"
              b"\r\n{\"id\":\"VO-DRIP-01\"}")


class Server:
    def __init__(self, mode):
        self.mode = mode
        self.accepts = []
        self.stopping = False
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.filler = None
        if mode == "nosyn":
            # Backlog 0 holds one connection that nobody accepts; later SYNs are dropped.
            self.sock.listen(0)
            self.filler = socket.create_connection(("127.0.0.1", self.port))
            return
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break  # closed by stop()
            self.accepts.append(time.monotonic())
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        conn.settimeout(0.2)
        request = b""
        deadline = time.monotonic() + 5
        while b"\r\n\r\n" not in request and time.monotonic() < deadline:
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            request += chunk
        if self.mode == "head":
            conn.sendall(b"HTTP/1.1 200 OK\r\n")
        elif self.mode == "drip":
            for i in range(len(DRIP_REPLY)):
                if self.stopping:
                    break
                try:
                    conn.sendall(DRIP_REPLY[i:i + 1])
                except OSError:
                    break
                time.sleep(1.0)
        # Hold the connection until the client closes it.
        while not self.stopping:
            try:
                if not conn.recv(65536):
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        conn.close()

    def stop(self):
        self.stopping = True
        if self.filler:
            self.filler.close()
        self.sock.close()


SILENT_NAME_SERVER = ("import socket, time\n"
                      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                      "s.bind(('127.0.0.1', 53))\n"
                      "time.sleep(300)\n")


def in_silent_dns_namespace(command, folder, env):
    """The command in a network and mount namespace of its own: loopback only, and a
    name server there that takes every query and never answers."""
    resolv = os.path.join(folder, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:60 attempts:1\n")
    nss = os.path.join(folder, "nsswitch.conf")
    with open(nss, "w") as f:
        f.write("hosts: dns\n")
    script = ('ip link set lo up && mount --bind "%s" /etc/resolv.conf && '
              'mount --bind "%s" /etc/nsswitch.conf && '
              '{ /usr/bin/python3 -c "$DNS" & dns=$!; sleep 0.5; "$@"; code=$?; kill $dns; '
              'if [ -n "$PRIVATE_WINE" ]; then wineserver -k 2>/dev/null; wineserver -w; fi; exit $code; }'
              % (resolv, nss))
    env["DNS"] = SILENT_NAME_SERVER
    return ["unshare", "--net", "--mount", "--propagation", "private", "sh", "-c", script, "sh"] + command


def run_mode(program, mode):
    win32 = program.lower().endswith(".exe")
    server = Server(mode if mode != "resolve" else "silent")
    folder = tempfile.mkdtemp(prefix="corvantis-timeouts-")
    try:
        exe = os.path.join(folder, os.path.basename(program))
        shutil.copy2(program, exe)
        url = "http://127.0.0.1:%d/api/quillop" % server.port
        if mode == "resolve":
            url = "http://upload.corvantis.test/api/quillop"
        ini = ("[Quillop]\r\nTargets=\r\nPorts=\r\nPingCount=0\r\nTcpCount=0\r\n"
               "UploadUrl=%s\r\n" % url)
        with open(os.path.join(folder, "quillop.ini"), "wb") as f:
            f.write(ini.encode("utf-16" if win32 else "utf-8"))
        command = [os.path.join(SOURCE, "scripts", "wine-run.sh"), exe] if win32 else [exe]
        env = dict(os.environ)
        if mode == "resolve":
            if win32:
                # Wine's server makes the sockets: it has to run in the namespace, so the
                # run gets a prefix (and so a server) of its own.
                shared = os.environ.get("WINEPREFIX", os.path.join(tempfile.gettempdir(), "corvantis-wine"))
                prefix = os.path.join(folder, "prefix")
                subprocess.run(["cp", "-a", "--reflink=auto", shared, prefix], check=True)
                env["WINEPREFIX"] = prefix
                env["PRIVATE_WINE"] = "1"
            command = in_silent_dns_namespace(command, folder, env)
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=folder, env=env)
        sending = outcome = None
        line_text = ""
        for raw in proc.stdout:
            line = raw.decode("utf-8", "replace")
            if line.startswith("正在傳送"):
                sending = time.monotonic()
            elif sending and (line.startswith("  ✔") or line.startswith("  ✘")):
                outcome = time.monotonic()
                line_text = line.rstrip("\n")
        proc.wait()
        total = (outcome - sending) if (sending and outcome) else float("nan")
        starts = [round(t - server.accepts[0], 1) for t in server.accepts] if server.accepts else []
        print("%-7s %6.1f s  attempts at %-14s %s" % (mode, total, starts, line_text), flush=True)
    finally:
        server.stop()
        shutil.rmtree(folder, True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--modes", default="silent,head,drip,nosyn")
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    print("program: %s" % program, flush=True)
    for mode in args.modes.split(","):
        run_mode(program, mode)


if __name__ == "__main__":
    main()
