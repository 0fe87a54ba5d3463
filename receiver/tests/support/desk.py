"""What the desk's tests share: a real receiver (support/receiver.py) with a fresh store and
an administrator, generated reports and the overview's figures computed from them
independently, and an HTTP client that keeps cookies and does not follow redirects.

Under postgres.py (CORVANTIS_TEST_DATABASE set) each receiver's store is that database,
emptied first; otherwise SQLite. Everything talks to loopback only.
"""
import http.client
import json
import os
import random
import re
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import receiver  # noqa: E402
from receiver import RECEIVER, SOURCE  # noqa: E402

DATABASE = os.environ.get("CORVANTIS_TEST_DATABASE", "")
ADMIN, PASSWORD = "admin", "correct horse battery staple"

HOSTS = ["game.velmora.example", "login.velmora.example", "patch.velmora.example"]
PORTS = [10100, 10141, 443]
SYSTEMS = ["Windows 10 (10.0.19045) x64", "Windows 11 (10.0.22631) x64", "Windows 7 (6.1.7601) x86"]
ZONES = [480, 480, 480, 540, -300, 0]


def series(rng, sent, base, lossy, failing):
    if sent == 0:
        return {"sent": 0, "ok": 0, "min": None, "avg": None, "max": None, "jitter": None, "err": ""}
    lost = rng.randint(1, max(1, sent // 3)) if lossy else 0
    ok = sent - lost
    if failing:
        ok = 0
    if ok == 0:
        return {"sent": sent, "ok": 0, "min": None, "avg": None, "max": None, "jitter": None,
                "err": "被拒絕（埠沒開）" if failing else "逾時"}
    avg = round(base + rng.uniform(-base * 0.3, base * 1.5), 1)
    return {"sent": sent, "ok": ok, "min": round(avg * 0.8, 1), "avg": avg, "max": round(avg * 1.6, 1),
            "jitter": round(rng.uniform(0.5, 40.0), 1) if ok > 1 else None, "err": "逾時" if lost else ""}


def report(rng, name=None, note=None, os_text=None, hosts=None):
    """A version-1 report as the player's program writes it, with random figures."""
    targets = []
    for host in hosts or rng.sample(HOSTS, rng.randint(1, 3)):
        if rng.random() < 0.08:
            targets.append({"host": host, "dns": {"ok": False, "ms": 3.5, "ip": "", "err": "解析失敗 (11001)"},
                            "ping": series(rng, 0, 0, False, False),
                            "tcp": [dict(series(rng, 0, 0, False, False), port=p) for p in PORTS]})
            continue
        base = {"game.velmora.example": 40, "login.velmora.example": 90, "patch.velmora.example": 160}[host]
        lossy = rng.random() < 0.3
        targets.append({
            "host": host, "dns": {"ok": True, "ms": round(rng.uniform(1, 40), 1), "ip": "192.0.2.%d" % rng.randint(1, 250),
                                  "err": ""},
            "ping": series(rng, 20, base, lossy, False),
            "tcp": [dict(series(rng, 10, base, lossy and rng.random() < 0.5, rng.random() < 0.04), port=p)
                    for p in PORTS]})
    return {"v": 1, "tool": "Corvantis 1.0",
            "name": name if name is not None else rng.choice(["小明", "阿華", "Kiki", "夜貓子", "Tomo"]) + str(rng.randint(1, 99)),
            "note": note if note is not None else rng.choice(["", "晚上九點後卡頓", "打王的時候斷線", "lag"]),
            "os": os_text or rng.choice(SYSTEMS), "localTime": "2026-12-24 21:05:09", "tzMinutes": rng.choice(ZONES),
            "durationSec": round(rng.uniform(20, 60), 1), "targets": targets}


class Client:
    """HTTP to the receiver with a cookie jar; redirects are returned, not followed."""

    def __init__(self, port):
        self.port = port
        self.cookies = {}

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        h = dict(headers or {})
        if self.cookies:
            h["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        if isinstance(body, dict):
            body = urllib.parse.urlencode(body)
            h["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method, path, body=body, headers=h)
        res = conn.getresponse()
        data = res.read()
        for name, value in res.getheaders():
            if name.lower() == "set-cookie":
                k, v = value.split(";", 1)[0].split("=", 1)
                if "Max-Age=0" in value:
                    self.cookies.pop(k, None)
                else:
                    self.cookies[k] = v
        conn.close()
        res.body = data
        res.text = data.decode("utf-8", "replace")
        return res

    def get(self, path):
        return self.request("GET", path)

    def login_token(self):
        page = self.get("/desk/login")
        return re.search(r'name="csrf" value="([^"]+)"', page.text).group(1)

    def sign_in(self, name=ADMIN, password=PASSWORD):
        token = self.login_token()
        return self.request("POST", "/desk/login", {"csrf": token, "name": name, "password": password})

    def csrf(self):
        page = self.get("/desk/")
        return re.search(r'name="csrf" value="([^"]+)"', page.text).group(1)


class Receiver(receiver.Receiver):
    """corvantis-receiver serve on 127.0.0.1, a port of its own, a fresh store with the
    administrator ADMIN, no rate limit; options go to serve. stop() ends it and removes its
    store; given a testcase, that is done when the test ends."""

    def __init__(self, testcase=None, history=(), options=(), placed=()):
        """history: (document, count) pairs stored beforehand with received times spread over
        the last 23 hours (the receiver's bulk-load), so that the hours differ and every one
        of them stays within the overview's last 24 hours while the test runs. placed:
        (document, receivedMs, sender) triples imported first (support/placed.py)."""
        backend = receiver.Backend("postgres" if DATABASE else "sqlite", database=DATABASE or None)
        self.folder = backend.data
        self.store = backend.options()
        if placed:
            import placed as placing
            placing.place(backend, list(placed))
        backend.cli("user", "add", ADMIN, "--create", input=(PASSWORD + "\n").encode())
        for i, (doc, count) in enumerate(history):
            path = os.path.join(backend.folder, "history-%d.json" % i)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(doc, f, ensure_ascii=False)
            backend.cli("bulk-load", path, str(count), "--days", "0.96", timeout=None)
        try:
            super().__init__(backend, "--rate", "0", *options)
            self.wait_indexed()   # the history's desk data
        except BaseException:
            backend.remove()
            raise
        if testcase:
            testcase.addCleanup(self.stop)

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def post_report(self, doc):
        body = json.dumps(doc, ensure_ascii=False).encode("utf-8")
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("POST", "/api/quillop", body=body,
                     headers={"Content-Type": "application/json", "User-Agent": "Corvantis/1.0"})
        res = conn.getresponse()
        reply = json.loads(res.read())
        conn.close()
        if res.status != 200:
            raise RuntimeError("report refused: %d %s" % (res.status, reply))
        return reply["id"]

    def client(self):
        return Client(self.port)

    def write_incidents(self, rows):
        """Incidents ({"incident": ...}) and maintenance windows ({"maintenance": ...}) written
        through the store's IncidentStore (support/incident_writer.cpp); their ids, in order."""
        run = subprocess.run([os.environ["CORVANTIS_INCIDENT_WRITER"]] + self.store,
                             input="".join(json.dumps(r, ensure_ascii=False) + "\n" for r in rows).encode(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if run.returncode != 0:
            raise RuntimeError(run.stderr.decode("utf-8", "replace"))
        return [int(x) for x in run.stdout.split()]

    def stop(self):
        self.terminate()
        self.kill()
        self.backend.remove()


def nearest_rank(values, percent):
    """The smallest value whose rank r (1-based, ascending) has 100 r >= percent n."""
    ordered = sorted(values)
    n = len(ordered)
    rank = (percent * n + 99) // 100
    return ordered[max(rank, 1) - 1]


def figures(docs):
    """The overview's figures per (host, label), computed here from the documents: a failed
    lookup counts as a report of the host with loss, outside the latency and loss medians."""
    groups = {}
    for doc in docs:
        for t in doc["targets"]:
            entries = [("Ping", t["ping"])] + [("TCP %d" % s["port"], s) for s in t["tcp"]]
            for label, s in entries:
                if s["sent"] == 0:
                    if not t["dns"]["ok"]:   # a failed lookup: a report of the host that reached nothing
                        g = groups.setdefault((t["host"], label), {"avg": [], "loss": [], "dns": 0})
                        g["dns"] += 1
                    continue
                g = groups.setdefault((t["host"], label), {"avg": [], "loss": [], "dns": 0})
                if s["avg"] is not None:
                    g["avg"].append(s["avg"])
                g["loss"].append((s["sent"] - s["ok"]) / s["sent"])
    out = {}
    for key, g in groups.items():
        reports = len(g["loss"]) + g["dns"]
        out[key] = {
            "reports": reports,
            "median": nearest_rank(g["avg"], 50) if g["avg"] else None,
            "p95": nearest_rank(g["avg"], 95) if g["avg"] else None,
            "medianLoss": nearest_rank(g["loss"], 50) if g["loss"] else None,
            "lossShare": (sum(1 for x in g["loss"] if x > 0) + g["dns"]) / reports,
            "dnsShare": g["dns"] / reports,
        }
    return out
