"""The tests' one launcher of the real corvantis-receiver: a store for it (SQLite, or
PostgreSQL in a throwaway cluster or a database named by the caller), the process on a
loopback port of its own (port 0 and a port file), and HTTP to it; plus the unittest base
for a test class run once per store.

Environment (set by CTest):
  CORVANTIS_RECEIVER        the built receiver
  CORVANTIS_SOURCE          the source tree (for the player's programs' test harness)
  CORVANTIS_PROGRAM         the Linux player's program
  CORVANTIS_WIN32_PROGRAM   the Windows player's program (its cases are skipped when missing)
"""
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("CORVANTIS_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
RECEIVER = os.path.abspath(os.environ.get("CORVANTIS_RECEIVER", os.path.join(SOURCE, "build", "linux", "corvantis-receiver")))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import postgres  # noqa: E402

IS_ROOT = os.geteuid() == 0
BACKENDS = ("sqlite", "postgres")


def sample_report(name="小明", targets=1, note=""):
    target = ('{"host":"127.0.0.1","dns":{"ok":true,"ms":0.1,"ip":"127.0.0.1","err":""},'
              '"ping":{"sent":2,"ok":2,"min":0.1,"avg":0.1,"max":0.2,"jitter":0.1,"err":""},'
              '"tcp":[{"port":10100,"sent":2,"ok":0,"min":null,"avg":null,"max":null,"jitter":null,'
              '"err":"連線被拒"}]}')
    doc = ('{"v":1,"tool":"Corvantis 1.0","name":%s,"note":%s,"os":"Windows 10 (10.0.19045) x64",'
           '"localTime":"2026-12-24 21:05:09","tzMinutes":480,"durationSec":1.5,"targets":[%s]}'
           % (json.dumps(name, ensure_ascii=False), json.dumps(note, ensure_ascii=False),
              ",".join([target] * targets)))
    return doc.encode("utf-8")


class Backend:
    """One store: a data folder in a temporary folder of its own, and for PostgreSQL either
    a throwaway cluster of its own or, when database names one, that database emptied."""

    def __init__(self, kind, database=None):
        self.kind = kind
        self.folder = tempfile.mkdtemp(prefix="corvantis-receiver-")
        self.data = os.path.join(self.folder, "data")
        self.cluster = postgres.Cluster() if kind == "postgres" and not database else None
        self.database = self.cluster.url() if self.cluster else database
        if database:
            postgres.empty(database)

    def options(self):
        opts = ["--data", self.data]
        if self.database:
            opts += ["--database", self.database]
        return opts

    def cli(self, *args, check=True, input=None, timeout=60):
        command = [RECEIVER] + list(args) + self.options()
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=check, timeout=timeout,
                              input=input)

    def stored_body(self, receipt):
        run = self.cli("show", receipt, "--json", check=False)
        return run.stdout if run.returncode == 0 else None

    def scalar(self, query):
        """The one value of a query, read straight from the store (SQLite's file or psql)."""
        if self.database:
            out = subprocess.run(["psql", "-At", "-v", "ON_ERROR_STOP=1", self.database, "-c", query],
                                 stdout=subprocess.PIPE, check=True).stdout.decode().strip()
            return int(out)
        con = sqlite3.connect(os.path.join(self.data, "reports.db"))
        try:
            return con.execute(query).fetchone()[0]
        finally:
            con.close()

    def token(self, name="tests"):
        return self.cli("token", "create", name).stdout.decode().strip()

    def remove(self):
        if self.cluster:
            self.cluster.remove()
        shutil.rmtree(self.folder, True)


class Receiver:
    """corvantis-receiver serve on 127.0.0.1, port 0, the backend's store; args go to serve.
    Started by the constructor (RuntimeError with the log when it does not come up within
    30 s); terminate() sends SIGTERM, kill() ends it and closes its log."""

    def __init__(self, backend, *args, tls=None, wrap=None, env=None):
        self.backend = backend
        self.args = list(args)
        self.tls = tls
        self.wrap = wrap or []
        self.env = env
        self.log_path = os.path.join(backend.folder, "receiver-%d.log" % time.monotonic_ns())
        self.start()

    def start(self):
        port_file = os.path.join(self.backend.folder, "port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        command = [RECEIVER, "serve", "--listen", "127.0.0.1:0", "--port-file", port_file] + \
            self.backend.options() + self.args
        if self.tls:
            command += ["--tls-cert", self.tls["server.pem"], "--tls-key", self.tls["server.key"]]
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.wrap + command, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL,
                                     env=dict(os.environ, **(self.env or {})))
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(port_file):
                with open(port_file) as f:
                    self.port = int(f.read().strip())
                return
            if self.proc.poll() is not None:
                raise RuntimeError("receiver ended early:\n" + self.log_text())
            time.sleep(0.02)
        raise RuntimeError("receiver did not start")

    def log_text(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def url(self, scheme="http", host="127.0.0.1", path="/api/quillop"):
        return "%s://%s:%d%s" % (scheme, host, self.port, path)

    def request(self, method, path, body=None, headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            conn.close()

    def post(self, body, headers=None, path="/api/quillop"):
        h = {"Content-Type": "application/json", "User-Agent": "Corvantis/1.0"}
        h.update(headers or {})
        return self.request("POST", path, body, h)

    def get(self, path, token=None):
        return self.request("GET", path, headers={"Authorization": "Bearer " + token} if token else {})

    def terminate(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    def metric(self, name):
        """A value of GET /metrics (asked from loopback, which needs no token)."""
        status, _, body = self.get("/metrics")
        assert status == 200, (status, body)
        for line in body.decode().splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        raise AssertionError("no %s in /metrics" % name)

    def wait_indexed(self, timeout=60):
        """Waits until the receiver's indexer has derived the desk's data of every stored report
        (none pending on /metrics), polling for at most timeout seconds."""
        deadline = time.time() + timeout
        while self.metric("corvantis_index_pending") > 0:
            if time.time() > deadline:
                raise AssertionError("the indexer did not finish within %d s" % timeout)
            time.sleep(0.02)

    def all_receipts(self, token):
        """Every receipt in the store, through the list API with cursor paging."""
        seen, after = [], ""
        while True:
            status, _, body = self.get("/api/reports?limit=500" + ("&after=" + after if after else ""), token)
            assert status == 200, (status, body)
            page = json.loads(body)
            seen += [r["receipt"] for r in page["reports"]]
            if not page["next"]:
                return seen
            after = page["next"]


def read_until_closed(sock, stop=None):
    """What comes back on a socket until the server closes it, resets it or the socket's
    time-out passes; or, with stop, until stop(received so far) is true."""
    out = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        out += chunk
        if stop and stop(out):
            break
    return out


def fill_until_full(path):
    """Writes zeros to a new file at path until the file system is full."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 65536)
    except OSError:
        pass
    finally:
        os.close(fd)


def error_text(body):
    return json.loads(body.decode("utf-8"))["error"]


class BackendTest(unittest.TestCase):
    """A test class run once per backend: subclasses set KIND."""
    KIND = "sqlite"

    def setUp(self):
        if not os.path.exists(RECEIVER):
            self.skipTest("no built receiver")
        if self.KIND == "postgres" and not IS_ROOT:
            self.skipTest("a PostgreSQL cluster needs root (runuser postgres)")
        self.backend = Backend(self.KIND)
        self.addCleanup(self.backend.remove)

    def receiver(self, *args, **kw):
        r = Receiver(self.backend, *args, **kw)
        self.addCleanup(r.kill)
        return r


def per_backend(cls):
    """Turns a BackendTest subclass into one class per backend, in the caller's module."""
    module = sys.modules[cls.__module__]
    for kind in BACKENDS:
        name = "%s_%s" % (cls.__name__, kind)
        setattr(module, name, type(name, (cls,), {"KIND": kind}))
    return None
