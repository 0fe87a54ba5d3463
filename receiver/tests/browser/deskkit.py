"""What the desk's tests share: a real receiver process with a fresh store, an
administrator, generated reports, an HTTP client that keeps cookies and does not follow
redirects, and a headless chromium.

Everything talks to loopback only; the receiver, chromium and chromedriver are started
here and stopped after.
"""
import http.client
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

RECEIVER = os.environ.get("CORVANTIS_RECEIVER", "")
SOURCE = os.environ.get("CORVANTIS_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
ARTIFACTS = os.environ.get("CORVANTIS_ARTIFACTS", os.path.join(tempfile.gettempdir(), "corvantis-desk-artifacts"))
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


class Receiver:
    """corvantis-receiver serve on 127.0.0.1, a port of its own, a fresh store."""

    def __init__(self, testcase=None, history=(), options=()):
        """history: (document, count) pairs stored beforehand with received times spread over
        the last 23 hours (the receiver's bulk-load), so that the hours differ and every one
        of them stays within the overview's last 24 hours while the test runs."""
        self.folder = tempfile.mkdtemp(prefix="corvantis-desk-")
        self.store = ["--data", self.folder] + (["--database", DATABASE] if DATABASE else [])
        if DATABASE:
            self._reset_postgres()
        subprocess.run([RECEIVER, "user", "add", ADMIN, "--create"] + self.store, input=(PASSWORD + "\n").encode(),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for i, (doc, count) in enumerate(history):
            path = os.path.join(self.folder, "history-%d.json" % i)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(doc, f, ensure_ascii=False)
            subprocess.run([RECEIVER, "bulk-load", path, str(count), "--days", "0.96"] + self.store, check=True,
                           stdout=subprocess.DEVNULL)
        portfile = os.path.join(self.folder, "port")
        self.log = open(os.path.join(self.folder, "receiver.log"), "wb")
        self.proc = subprocess.Popen([RECEIVER, "serve", "--listen", "127.0.0.1:0", "--port-file", portfile,
                                      "--rate", "0"] + list(options) + self.store, stdout=self.log, stderr=self.log)
        deadline = time.time() + 30
        while not os.path.exists(portfile):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("the receiver did not start: " + self.log_text())
            time.sleep(0.05)
        with open(portfile) as f:
            self.port = int(f.read())
        if testcase:
            testcase.addCleanup(self.stop)

    def _reset_postgres(self):
        subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", DATABASE, "-c",
                        "DROP SCHEMA public CASCADE; CREATE SCHEMA public;"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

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

    def log_text(self):
        self.log.flush()
        with open(os.path.join(self.folder, "receiver.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.folder, True)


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


def find_program(name, setting):
    path = os.environ.get(setting) or shutil.which(name)
    if not path:
        for candidate in ("/usr/bin/" + name, "/usr/lib/chromium/" + name):
            if os.path.exists(candidate):
                return candidate
    return path


def chromium(testcase, width=1280, height=900):
    """Headless chromium driven by chromedriver, with a fresh profile; nothing outside loopback."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    profile = tempfile.mkdtemp(prefix="corvantis-chromium-")
    testcase.addCleanup(shutil.rmtree, profile, True)
    options = webdriver.ChromeOptions()
    options.binary_location = find_program("chromium", "CORVANTIS_CHROMIUM")
    for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-default-apps", "--disable-extensions",
                "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height), "--lang=zh-TW"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=find_program("chromedriver", "CORVANTIS_CHROMEDRIVER"))
    driver = webdriver.Chrome(service=service, options=options)
    testcase.addCleanup(driver.quit)
    return driver


def screenshot(driver, name):
    os.makedirs(ARTIFACTS, exist_ok=True)
    path = os.path.join(ARTIFACTS, name)
    # The whole page, not just the window.
    size = driver.get_window_size()
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.set_window_size(size["width"], min(max(height + 120, size["height"]), 6000))
    driver.save_screenshot(path)
    driver.set_window_size(size["width"], size["height"])
    return path
