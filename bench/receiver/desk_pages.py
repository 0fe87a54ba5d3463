#!/usr/bin/env python3
"""How fast the administrators' desk answers with a large store.

    desk_pages.py --receiver BUILD/corvantis-receiver --data DIR [--database URL]
                  [--load 1000000 --report FILE] [--requests 40]

--load stores that many reports first: one (--report FILE, or a built-in one with 2 targets
of 4 series each) through the receiver's bulk-load, then copies of it made in SQL in the
store itself (SQLite with the receiver stopped), received times spread over the last 30 days,
each copy with its own receipt, nickname and hash, and each series its own average (the
template's times 0.5 to 4, to 0.1 ms) and sometimes a loss, so that the percentiles have many
distinct values to rank; without it the store in DIR (or the database) is used as it is.
Then it serves on 127.0.0.1, signs in and times each page over repeated requests on one
connection: the report page, the overview of the last 24 hours and the list, unfiltered
and filtered (texts that match nothing make the store look through everything).
Prints p50 and p95 in milliseconds per page. Loopback only."""
import argparse
import http.client
import os
import sqlite3
import re
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

USER, PASSWORD = "bench", "desk pages bench password"
REPORT = ('{"v":1,"tool":"Corvantis 1.0","name":"小明","note":"晚上常常斷線","os":"Windows 10 (10.0.19045) x64","localTime":"2026-12-24 21:05:09","tzMinutes":480,"durationSec":12.5,"targets":[{"host":"login.velmora.example","dns":{"ok":true,"ms":3.1,"ip":"192.0.2.10","err":""},"ping":{"sent":10,"ok":9,"min":30.1,"avg":35.2,"max":60.3,"jitter":4.1,"err":""},"tcp":[{"port":443,"sent":4,"ok":4,"min":31.0,"avg":33.0,"max":36.0,"jitter":1.2,"err":""},{"port":7000,"sent":4,"ok":4,"min":31.0,"avg":34.0,"max":38.0,"jitter":1.5,"err":""},{"port":7001,"sent":4,"ok":3,"min":32.0,"avg":35.0,"max":39.0,"jitter":1.7,"err":""}]},{"host":"game1.velmora.example","dns":{"ok":true,"ms":2.9,"ip":"192.0.2.11","err":""},"ping":{"sent":10,"ok":10,"min":40.1,"avg":45.2,"max":70.3,"jitter":5.1,"err":""},"tcp":[{"port":443,"sent":4,"ok":4,"min":41.0,"avg":43.0,"max":46.0,"jitter":1.2,"err":""},{"port":7000,"sent":4,"ok":4,"min":41.0,"avg":44.0,"max":48.0,"jitter":1.5,"err":""},{"port":7001,"sent":4,"ok":4,"min":42.0,"avg":45.0,"max":49.0,"jitter":1.7,"err":""}]}]}')


SPAN_MS = 30 * 86400000
CHUNK = 200000

# Per copy and series: its average scaled, probes lost in about 3 of 10.
SQLITE_COPY = """
INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name, note, os,
                     local_time, tz_minutes, duration_sec)
WITH RECURSIVE n(i) AS (SELECT :lo UNION ALL SELECT i + 1 FROM n WHERE i < :hi)
SELECT 'VO-' || substr(x, 1, 5) || '-' || substr(x, 6, 5), :now - abs(random()) % :span, '192.0.2.' || (i % 250 + 1),
       t.user_agent, lower(hex(randomblob(32))), t.body, t.tool, t.name || '-' || i, t.note, t.os, t.local_time,
       t.tz_minutes, t.duration_sec
FROM reports t, (SELECT i, printf('%010X', i + 47244640256) AS x FROM n) WHERE t.id = :tpl;
INSERT INTO targets SELECT r.id, t.position, t.host, t.dns_ok, t.dns_ms, t.dns_ip, t.dns_err
FROM reports r CROSS JOIN targets t WHERE r.id > :before AND t.report_id = :tpl;
INSERT INTO series (report_id, target_position, position, kind, port, sent, ok, min_ms, avg_ms, max_ms, jitter_ms, err,
                    received_ms, hour, host)
SELECT r.id, s.target_position, s.position, s.kind, s.port, s.sent,
       CASE WHEN abs(random()) % 10 < 3 THEN max(1, s.ok - abs(random()) % 3) ELSE s.ok END,
       s.min_ms, round(s.avg_ms * (0.5 + (abs(random()) % 3501) / 1000.0), 1), s.max_ms, s.jitter_ms, s.err,
       r.received_ms, r.received_ms / 3600000, s.host
FROM reports r CROSS JOIN series s WHERE r.id > :before AND s.report_id = :tpl;
"""

POSTGRES_COPY = """
BEGIN;
CREATE TEMP TABLE fresh (id bigint, received_ms bigint) ON COMMIT DROP;
WITH t AS (SELECT * FROM reports WHERE id = %(tpl)d),
ins AS (
  INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name, note, os,
                       local_time, tz_minutes, duration_sec)
  SELECT 'VO-' || substr(x, 1, 5) || '-' || substr(x, 6, 5), %(now)d - floor(random() * %(span)d)::bigint,
         '192.0.2.' || (i %% 250 + 1), t.user_agent, md5(random()::text) || md5(random()::text), t.body, t.tool,
         t.name || '-' || i, t.note, t.os, t.local_time, t.tz_minutes, t.duration_sec
  FROM t, generate_series(%(lo)d, %(hi)d) AS i,
       LATERAL (SELECT upper(lpad(to_hex(i::bigint + 47244640256), 10, '0')) AS x) AS z
  RETURNING id, received_ms)
INSERT INTO fresh SELECT id, received_ms FROM ins;
INSERT INTO targets SELECT f.id, t.position, t.host, t.dns_ok, t.dns_ms, t.dns_ip, t.dns_err
  FROM fresh f CROSS JOIN targets t WHERE t.report_id = %(tpl)d;
INSERT INTO series (report_id, target_position, position, kind, port, sent, ok, min_ms, avg_ms, max_ms, jitter_ms, err,
                    received_ms, hour, host)
SELECT f.id, s.target_position, s.position, s.kind, s.port, s.sent,
       CASE WHEN random() < 0.3 THEN greatest(1, s.ok - floor(random() * 3)::int) ELSE s.ok END,
       s.min_ms, round((s.avg_ms * (0.5 + floor(random() * 3501) / 1000.0))::numeric, 1)::double precision,
       s.max_ms, s.jitter_ms, s.err, f.received_ms, f.received_ms / 3600000, s.host
  FROM fresh f CROSS JOIN series s WHERE s.report_id = %(tpl)d;
COMMIT;
"""


def load(a, store, report):
    """One report through bulk-load, a.load - 1 copies of it in SQL."""
    subprocess.run([a.receiver, "bulk-load", report, "1", "--days", "0"] + store, check=True, stdout=subprocess.DEVNULL)
    now = int(time.time() * 1000)
    if a.database:
        def psql(sql):
            return subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", a.database, "-c", sql],
                                  check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        tpl = int(psql("SELECT max(id) FROM reports"))
        for lo in range(1, a.load, CHUNK):
            psql(POSTGRES_COPY % dict(tpl=tpl, now=now, span=SPAN_MS, lo=lo, hi=min(a.load - 1, lo + CHUNK - 1)))
        psql("VACUUM ANALYZE")
    else:
        db = sqlite3.connect(os.path.join(a.data, "reports.db"), isolation_level=None)
        tpl = db.execute("SELECT max(id) FROM reports").fetchone()[0]
        for lo in range(1, a.load, CHUNK):
            before = db.execute("SELECT max(id) FROM reports").fetchone()[0]
            args = dict(tpl=tpl, now=now, span=SPAN_MS, lo=lo, hi=min(a.load - 1, lo + CHUNK - 1), before=before)
            db.execute("BEGIN")
            for statement in SQLITE_COPY.split(";")[:-1]:
                db.execute(statement, {k: v for k, v in args.items() if ":" + k in statement})
            db.execute("COMMIT")
        db.close()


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
        report = a.report
        if not report:
            report = os.path.join(tempfile.mkdtemp(prefix="corvantis-desk-bench-"), "report.json")
            with open(report, "w", encoding="utf-8") as f:
                f.write(REPORT)
        t = time.time()
        load(a, store, report)
        print("loaded %d reports: %.1f s (%.0f reports/s)" % (a.load, time.time() - t, a.load / (time.time() - t)))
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
            ("list, note of 1 found nowhere", "/desk/list?note=q"),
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
