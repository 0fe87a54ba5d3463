#!/usr/bin/env python3
"""How fast the administrators' desk answers with a large store.

    desk_pages.py --receiver BUILD/corvantis-receiver --data DIR [--database URL]
                  [--load 1000000 --report FILE] [--requests 40]

--load stores that many copies of a report first (the receiver's bulk-load, received times
spread over 30 days; --report FILE, or a built-in one with 2 targets of 4 series each);
without it the store in DIR (or the database) is used as it is.
Then it serves on 127.0.0.1, signs in and times each page over repeated requests on one
connection: the report page, the overview of the last 24 hours and the list, unfiltered
and filtered (texts that match nothing make the store look through everything).
Prints p50 and p95 in milliseconds per page. Loopback only."""
import argparse
import http.client
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

USER, PASSWORD = "bench", "desk pages bench password"
REPORT = ('{"v":1,"tool":"Corvantis 1.0","name":"小明","note":"晚上常常斷線","os":"Windows 10 (10.0.19045) x64","localTime":"2026-12-24 21:05:09","tzMinutes":480,"durationSec":12.5,"targets":[{"host":"login.velmora.example","dns":{"ok":true,"ms":3.1,"ip":"192.0.2.10","err":""},"ping":{"sent":10,"ok":9,"min":30.1,"avg":35.2,"max":60.3,"jitter":4.1,"err":""},"tcp":[{"port":443,"sent":4,"ok":4,"min":31.0,"avg":33.0,"max":36.0,"jitter":1.2,"err":""},{"port":7000,"sent":4,"ok":4,"min":31.0,"avg":34.0,"max":38.0,"jitter":1.5,"err":""},{"port":7001,"sent":4,"ok":3,"min":32.0,"avg":35.0,"max":39.0,"jitter":1.7,"err":""}]},{"host":"game1.velmora.example","dns":{"ok":true,"ms":2.9,"ip":"192.0.2.11","err":""},"ping":{"sent":10,"ok":10,"min":40.1,"avg":45.2,"max":70.3,"jitter":5.1,"err":""},"tcp":[{"port":443,"sent":4,"ok":4,"min":41.0,"avg":43.0,"max":46.0,"jitter":1.2,"err":""},{"port":7000,"sent":4,"ok":4,"min":41.0,"avg":44.0,"max":48.0,"jitter":1.5,"err":""},{"port":7001,"sent":4,"ok":4,"min":42.0,"avg":45.0,"max":49.0,"jitter":1.7,"err":""}]}]}')


def percentile(values, p):
    """Nearest rank."""
    v = sorted(values)
    return v[max(1, (p * len(v) + 99) // 100) - 1]


class Desk:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.cookies = {}

    def request(self, method, path, form=None):
        headers = {}
        if self.cookies:
            headers["Cookie"] = "; ".join("%s=%s" % kv for kv in self.cookies.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        self.conn.request(method, path, body=body, headers=headers)
        res = self.conn.getresponse()
        data = res.read().decode("utf-8", "replace")
        for name, value in res.getheaders():
            if name.lower() == "set-cookie":
                k, v = value.split(";", 1)[0].split("=", 1)
                self.cookies[k] = v
        if res.status not in (200, 303):
            raise RuntimeError("%s %s: %d" % (method, path, res.status))
        return data

    def sign_in(self):
        page = self.request("GET", "/desk/login")
        token = re.search(r'name="csrf" value="([^"]+)"', page).group(1)
        self.request("POST", "/desk/login", {"csrf": token, "name": USER, "password": PASSWORD})


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--receiver", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--database", default="")
    ap.add_argument("--load", type=int, default=0)
    ap.add_argument("--report", default="")
    ap.add_argument("--requests", type=int, default=40)
    a = ap.parse_args()
    store = ["--data", a.data] + (["--database", a.database] if a.database else [])
    if a.load:
        if not a.report:
            a.report = os.path.join(tempfile.mkdtemp(prefix="corvantis-desk-bench-"), "report.json")
            with open(a.report, "w", encoding="utf-8") as f:
                f.write(REPORT)
        t = time.time()
        subprocess.run([a.receiver, "bulk-load", a.report, str(a.load), "--days", "30"] + store, check=True,
                       stdout=subprocess.DEVNULL)
        print("bulk-load %d reports: %.1f s (%.0f reports/s)" % (a.load, time.time() - t, a.load / (time.time() - t)))
    for command in ("add", "passwd"):
        done = subprocess.run([a.receiver, "user", command, USER] + store, input=(PASSWORD + "\n" + PASSWORD + "\n").encode(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode == 0:
            break
    folder = tempfile.mkdtemp(prefix="corvantis-desk-bench-")
    portfile = os.path.join(folder, "port")
    t = time.time()
    proc = subprocess.Popen([a.receiver, "serve", "--listen", "127.0.0.1:0", "--port-file", portfile, "--rate", "0"]
                            + store, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(portfile):
            if proc.poll() is not None:
                sys.exit("the receiver did not start")
            time.sleep(0.05)
        print("serving after %.1f s (schema migrations included)" % (time.time() - t))
        with open(portfile) as f:
            desk = Desk(int(f.read()))
        desk.sign_in()
        receipt = re.search(r'/desk/report/(VO-[A-Z0-9-]+)', desk.request("GET", "/desk/list")).group(1)
        pages = [
            ("report page", "/desk/report/" + receipt),
            ("overview, last 24 h", "/desk/overview"),
            ("list", "/desk/list"),
            ("list, only with loss", "/desk/list?loss=1"),
            ("list, host", "/desk/list?host=" + urllib.parse.quote("game1.velmora.example")),
            ("list, nickname found nowhere", "/desk/list?name=" + urllib.parse.quote("查無此人zz")),
            ("list, note found nowhere", "/desk/list?note=nomatch"),
            ("list, system found nowhere", "/desk/list?os=" + urllib.parse.quote("Windows 95")),
            ("list, nickname of 2 found nowhere", "/desk/list?name=qz"),
            ("list, nickname common", "/desk/list?name=" + urllib.parse.quote(os.environ.get("DESK_BENCH_NAME", "小明"))),
        ]
        print("%-36s %9s %9s  (ms, %d requests each, load %s)" % ("page", "p50", "p95", a.requests,
                                                                  " ".join(open("/proc/loadavg").read().split()[:3])))
        for label, path in pages:
            desk.request("GET", path)
            times = []
            for _ in range(a.requests):
                t = time.perf_counter()
                desk.request("GET", path)
                times.append((time.perf_counter() - t) * 1000)
            print("%-36s %9.1f %9.1f" % (label, statistics.median(times), percentile(times, 95)), flush=True)
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
