#!/usr/bin/env python3
"""How fast the desk's status views answer with a large store of many networks.

    status_pages.py --receiver BUILD/corvantis-receiver --data DIR [--database URL]
                    [--reports 1000000 --networks 2000 --days 30 --day-share 0.44]
                    [--requests 40] [--json FILE]

Writes an export file of --reports reports (the receiver's own JSON-lines format) from senders
in --networks autonomous systems of the packaged location database (the first --networks
Taiwanese ones, then others; a network's share of the reports falls as 1/rank^1.1, the busiest
with hundreds of senders), received over --days days (--day-share of them in the last 24
hours), each with its network's own latencies and now and then a loss or a failed lookup;
imports it into a fresh store, lets the receiver's indexer derive everything, then serves on
127.0.0.1 and times, over repeated requests on one connection, the status board, the networks
page and the charts (default ranges and longer ones) and their API twins. Prints p50 and p95
in milliseconds per page (nearest rank). Loopback only.

PostgreSQL: receiver/tests/support/postgres.py /usr/bin/python3 status_pages.py ... --database-env
runs it on a throwaway cluster (CORVANTIS_TEST_DATABASE)."""
import argparse
import bisect
import http.client
import ipaddress
import json
import os
import random
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desk_pages import USER, PASSWORD, Desk, catch_up, percentile  # noqa: E402

LOCATION_DB = "/usr/share/libloc-location/location.db"
LOGIN, GAME = "login.velmora.example", "game1.velmora.example"
TYPED = "127.0.0.1"          # a host some players type: in 2 % of the reports, never a game host
DAY_MS = 86400000


def networks(count):
    """count (first address, AS number) pairs of distinct autonomous systems, Taiwan's first."""
    import location
    db = location.Database(LOCATION_DB)
    picked, seen = [], set()

    def take(nets):
        for n in nets:
            if len(picked) >= count:
                return
            if n.asn and n.asn not in seen and n.family == socket.AF_INET and int(str(n).split("/")[1]) <= 24:
                seen.add(n.asn)
                picked.append((ipaddress.ip_address(n.first_address), n.asn))

    take(db.search_networks(country_codes=["TW"]))
    if len(picked) < count:
        take(db.networks)
    if len(picked) < count:
        sys.exit("the location database has only %d usable networks" % len(picked))
    return picked


def body(rnd, name, base, lossy, lookup_fails, typed):
    def series(port, avg):
        sent = 10 if port == 0 else 4
        ok = sent - (1 if lossy else 0)
        s = {"sent": sent, "ok": ok, "min": round(avg * 0.9, 1), "avg": round(avg, 1), "max": round(avg * 1.4, 1),
             "jitter": round(avg * 0.05, 1), "err": ""}
        if port:
            s["port"] = port
        return s

    def target(host, ports, scale):
        if lookup_fails:
            return {"host": host, "dns": {"ok": False, "ms": 0.0, "ip": "", "err": "查無此主機"},
                    "ping": {"sent": 0, "ok": 0, "min": None, "avg": None, "max": None, "jitter": None, "err": ""},
                    "tcp": [{"port": p, "sent": 0, "ok": 0, "min": None, "avg": None, "max": None, "jitter": None,
                             "err": ""} for p in ports]}
        avg = base * scale * rnd.uniform(0.9, 1.6)
        return {"host": host, "dns": {"ok": True, "ms": round(rnd.uniform(2, 30), 1), "ip": "192.0.2.10", "err": ""},
                "ping": series(0, avg), "tcp": [series(p, avg * rnd.uniform(0.95, 1.1)) for p in ports]}

    targets = [target(LOGIN, [443], 1.0), target(GAME, [10141, 10142], 1.2)]
    if typed:
        targets.append(target(TYPED, [80], 0.1))
    return json.dumps({"v": 1, "tool": "Corvantis 1.0", "name": name, "note": "", "os": "Windows 10 (10.0.19045) x64",
                       "localTime": "2026-12-25 21:05:09", "tzMinutes": 480, "durationSec": 12.5, "targets": targets},
                      ensure_ascii=False, separators=(",", ":"))


def write_export(path, a, nets, now):
    rnd = random.Random(7)
    weights = [1.0 / (i + 1) ** 1.1 for i in range(len(nets))]
    cumulative, total = [], 0.0
    for w in weights:
        total += w
        cumulative.append(total)
    # Senders per network: its share of the reports, at least one, at most 500 addresses.
    senders = [max(1, min(500, int(w / total * a.reports / 20))) for w in weights]
    bases = [rnd.uniform(8, 60) for _ in nets]
    recent = int(a.reports * a.day_share)
    times = sorted([now - rnd.randrange(DAY_MS) for _ in range(recent)] +
                   [now - DAY_MS - rnd.randrange((a.days - 1) * DAY_MS) for _ in range(a.reports - recent)])
    with open(path, "w", encoding="utf-8") as out:
        out.write(json.dumps({"format": "corvantis-receiver-export", "version": 1}) + "\n")
        for i, received in enumerate(times):
            n = bisect.bisect_left(cumulative, rnd.random() * total)
            first, _ = nets[n]
            sender = str(first + rnd.randrange(senders[n]) + 1)
            text = body(rnd, "玩家%d" % (i % 5000), bases[n], rnd.random() < 0.03, rnd.random() < 0.005,
                        rnd.random() < 0.02)
            out.write(json.dumps({"type": "report", "receipt": "VO-B%07d" % i, "receivedMs": received, "sender": sender,
                                  "userAgent": "Corvantis/1.0", "body": text}, ensure_ascii=False) + "\n")
        out.write(json.dumps({"type": "end", "reports": a.reports, "tokens": 0, "users": 0}) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--receiver", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--database", default="")
    ap.add_argument("--database-env", action="store_true", help="the database named by CORVANTIS_TEST_DATABASE")
    ap.add_argument("--reports", type=int, default=1000000)
    ap.add_argument("--networks", type=int, default=2000)
    ap.add_argument("--days", type=int, default=30)
    ap.add_argument("--day-share", type=float, default=0.44)
    ap.add_argument("--requests", type=int, default=40)
    ap.add_argument("--catch-up", type=float, default=3600)
    ap.add_argument("--json", help="also write the figures to this file")
    a = ap.parse_args()
    if a.database_env:
        a.database = os.environ["CORVANTIS_TEST_DATABASE"]
    store = ["--data", a.data] + (["--database", a.database] if a.database else [])
    with tempfile.TemporaryDirectory(prefix="corvantis-status-bench-") as scratch:
        now = int(time.time() * 1000)
        t = time.time()
        nets = networks(a.networks)
        export = os.path.join(scratch, "reports.jsonl")
        write_export(export, a, nets, now)
        print("wrote %d reports from %d networks: %.0f s" % (a.reports, len(nets), time.time() - t), flush=True)
        t = time.time()
        subprocess.run([a.receiver, "import", export] + store, check=True, stdout=subprocess.DEVNULL)
        print("imported: %.0f s" % (time.time() - t), flush=True)
        os.remove(export)
        subprocess.run([a.receiver, "user", "add", USER] + store, input=(PASSWORD + "\n" + PASSWORD + "\n").encode(),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        token = subprocess.run([a.receiver, "token", "create", "bench"] + store, check=True,
                               stdout=subprocess.PIPE).stdout.decode().split()[-1]
        portfile = os.path.join(scratch, "port")
        proc = subprocess.Popen([a.receiver, "serve", "--listen", "127.0.0.1:0", "--port-file", portfile, "--rate", "0",
                                 "--game-hosts", LOGIN + "," + GAME] + store,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not os.path.exists(portfile):
                if proc.poll() is not None:
                    sys.exit("the receiver did not start")
                time.sleep(0.05)
            with open(portfile) as f:
                port = int(f.read())
            waited = catch_up(port, a.catch_up)
            print("the indexer caught up after %.0f s (%.0f reports/s)" % (waited, a.reports / max(waited, 1)),
                  flush=True)
            time.sleep(2)   # the board's first snapshot after the indexer caught up
            desk = Desk(port)
            desk.sign_in()
            api = http.client.HTTPConnection("127.0.0.1", port, timeout=120)

            def get_api(path):
                api.request("GET", path, headers={"Authorization": "Bearer " + token})
                res = api.getresponse()
                res.read()
                if res.status != 200:
                    raise RuntimeError("%s: %d" % (path, res.status))

            # The desk's forms read times in UTC+8 as YYYY-MM-DDTHH:MM.
            day_ago = time.strftime("%Y-%m-%dT%H:%M", time.gmtime(now / 1000 - 86400 + 8 * 3600))
            month_ago = time.strftime("%Y-%m-%dT%H:%M", time.gmtime(now / 1000 - 29 * 86400 + 8 * 3600))
            pages = [
                ("status board", lambda: desk.request("GET", "/desk/")),
                ("networks page, last hour", lambda: desk.request("GET", "/desk/networks")),
                ("networks page, last 24 h", lambda: desk.request("GET", "/desk/networks?from=" + day_ago)),
                ("charts, last 24 h", lambda: desk.request("GET", "/desk/charts")),
                ("charts, 29 days (hourly)", lambda: desk.request("GET", "/desk/charts?from=" + month_ago)),
                ("charts, one network, last 24 h", lambda: desk.request("GET", "/desk/charts?net=%d" % nets[0][1])),
                ("GET /api/status", lambda: get_api("/api/status")),
                ("GET /api/networks, last hour", lambda: get_api("/api/networks")),
            ]
            print("%-34s %9s %9s  (ms, %d requests each)" % ("page", "p50", "p95", a.requests))
            figures = []
            for label, fetch in pages:
                fetch()
                times = []
                for _ in range(a.requests):
                    t = time.perf_counter()
                    fetch()
                    times.append((time.perf_counter() - t) * 1000)
                figures.append(dict(page=label, p50_ms=statistics.median(times), p95_ms=percentile(times, 95)))
                print("%-34s %9.1f %9.1f" % (label, figures[-1]["p50_ms"], figures[-1]["p95_ms"]), flush=True)
            if a.json:
                with open(a.json, "w") as f:
                    json.dump(dict(reports=a.reports, networks=len(nets), days=a.days, day_share=a.day_share,
                                   indexer_s=waited, pages=figures), f, indent=1)
        finally:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()
