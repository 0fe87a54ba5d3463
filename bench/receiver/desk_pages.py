#!/usr/bin/env python3
"""How fast the administrators' desk answers with a large store.

    desk_pages.py --receiver BUILD/corvantis-receiver --data DIR [--database URL]
                  [--load 1000000 --report FILE] [--day-share 0.44 --hour-share 0.205]
                  [--requests 40] [--json FILE]

--load stores that many reports first: one (--report FILE, or a built-in one with 2 targets
of 4 series each) through the receiver's bulk-load, then copies of it made in SQL in the
store itself (SQLite with the receiver stopped): --hour-share of them received in the last
hour, --day-share in the last 24 hours (the hour included), the rest over the 29 days before.
Each copy has its own receipt, nickname and hash and its body says its nickname, note and
system; one in 1000 of those older than a day has a nickname starting with two Chinese
characters found nowhere else, one in 20 another note, one in 10 another system. Every table
with a report_id column (the retry rule's recent bodies excepted) gets the template's rows
for each copy, each series with its own average (the template's times 0.5 to 4, to 0.1 ms)
and sometimes a loss, so that the percentiles have many distinct values to rank. Without
--load the store in DIR (or the database) is used as it is.
Then it serves on 127.0.0.1, signs in and times each page over repeated requests on one
connection: the report page, the overview of the last 24 hours and the list, unfiltered
and filtered (a host of the loaded report, the older two-character nickname, a note and a
system substring, and texts that match nothing, which make the store look through
everything). Prints p50 and p95 in milliseconds per page (nearest rank). Loopback only."""
import argparse
import http.client
import json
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
HOUR_MS, DAY_MS = 3600000, 86400000
CHUNK = 200000
# Nicknames of two Chinese characters and a third, only in reports older than a day (one
# copy in 1000 of those): the desk's list must look past the whole last day to find them.
OLD_NAMES = ("陳志明", "陳志豪", "陳志偉")
OLD_NAME_FILTER = "陳志"
# One copy in 20 has this note, one in 10 this system.
OTHER_NOTE, NOTE_FILTER = "打王的時候延遲很高", "延遲很高"
OTHER_OS, OS_FILTER = "Windows 11 (10.0.22631) x64", "Windows 11"

# The tables copied per report besides reports itself: every one with a report_id column, the
# retry rule's table of recent bodies left alone (a back-dated copy is no retry). Columns by
# name: report_id the copy's, received_ms and hour its time, ok and avg_ms varied per series
# (probes lost in about 3 of 10, each average the template's times 0.5 to 4, to 0.1 ms).
SKIPPED_TABLES = ("recent_bodies",)


def copy_column(column, dialect):
    sqlite = dialect == "sqlite"
    return {
        "report_id": "r.id",
        "received_ms": "r.received_ms",
        "hour": "r.received_ms / 3600000",
        "ok": ("CASE WHEN abs(random()) % 10 < 3 THEN max(1, c.ok - abs(random()) % 3) ELSE c.ok END" if sqlite else
               "CASE WHEN random() < 0.3 THEN greatest(1, c.ok - floor(random() * 3)::int) ELSE c.ok END"),
        "avg_ms": ("round(c.avg_ms * (0.5 + (abs(random()) % 3501) / 1000.0), 1)" if sqlite else
                   "round((c.avg_ms * (0.5 + floor(random() * 3501) / 1000.0))::numeric, 1)::double precision"),
    }.get(column, "c." + column)


def per_report_tables(columns_of):
    """[(table, [columns])] with targets first (the series refer to them)."""
    tables = sorted(t for t, cols in columns_of.items() if "report_id" in cols and t not in SKIPPED_TABLES)
    tables.sort(key=lambda t: t != "targets")
    return [(t, columns_of[t]) for t in tables]


def copy_sql(table, columns, dialect, tpl, fresh):
    select = ", ".join(copy_column(c, dialect) for c in columns)
    return ("INSERT INTO %s (%s) SELECT %s FROM %s CROSS JOIN %s c WHERE c.report_id = %d"
            % (table, ", ".join(columns), select, fresh, table, tpl))


def spread(dialect, now, hour_n, day_n):
    """The received time of copy i: the first hour_n in the last hour, up to day_n in the rest
    of the last day, the others over the days before, back to 30 days."""
    def rnd(n):
        return "abs(random()) %% %d" % n if dialect == "sqlite" else "floor(random() * %d)::bigint" % n
    return (f"CASE WHEN i <= {hour_n} THEN {now} - {rnd(HOUR_MS)}"
            f" WHEN i <= {day_n} THEN {now - HOUR_MS} - {rnd(DAY_MS - HOUR_MS)}"
            f" ELSE {now - DAY_MS} - {rnd(SPAN_MS - DAY_MS)} END")


def varied(dialect, day_n):
    """Each copy's nickname, note and system, by its number i."""
    names = " ".join("WHEN %d THEN '%s'" % (k, n) for k, n in enumerate(OLD_NAMES))
    number = "i" if dialect == "sqlite" else "i::text"
    return (f"CASE WHEN i > {day_n} AND i % 1000 = 0 THEN CASE (i / 1000) % 3 {names} END"
            f" ELSE t.name || '-' || {number} END AS name,"
            f" CASE WHEN i % 20 = 0 THEN '{OTHER_NOTE}' ELSE t.note END AS note,"
            f" CASE WHEN i % 10 = 0 THEN '{OTHER_OS}' ELSE t.os END AS os")


def body_of(dialect):
    """The template's body with the copy's nickname, note and system in it (as the store would
    have it), so that what is derived from bodies matches the columns."""
    text = "CAST(t.body AS TEXT)" if dialect == "sqlite" else "convert_from(t.body, 'UTF8')"
    for key in ("name", "note", "os"):
        text = f"""replace({text}, '"{key}":"' || t.{key} || '"', '"{key}":"' || v.{key} || '"')"""
    return f"CAST({text} AS BLOB)" if dialect == "sqlite" else f"convert_to({text}, 'UTF8')"


def reports_copy(dialect, tpl, lo, hi, now, hour_n, day_n):
    """The INSERT of copies lo..hi of report tpl."""
    sqlite = dialect == "sqlite"
    digest = "lower(hex(randomblob(32)))" if sqlite else "md5(random()::text) || md5(random()::text)"
    x = "printf('%010X', i + 47244640256)" if sqlite else "upper(lpad(to_hex(i::bigint + 47244640256), 10, '0'))"
    numbers = (f"(WITH RECURSIVE n(i) AS (SELECT {lo} UNION ALL SELECT i + 1 FROM n WHERE i < {hi}) SELECT i FROM n) AS n"
               if sqlite else f"generate_series({lo}, {hi}) AS i")
    return f"""
INSERT INTO reports (receipt, received_ms, sender, user_agent, body_sha256, body, tool, name, note, os,
                     local_time, tz_minutes, duration_sec)
SELECT 'VO-' || substr(v.x, 1, 5) || '-' || substr(v.x, 6, 5), v.received_ms, '192.0.2.' || (v.i % 250 + 1),
       t.user_agent, {digest}, {body_of(dialect)}, t.tool, v.name, v.note, v.os, t.local_time, t.tz_minutes,
       t.duration_sec
FROM reports t, (SELECT i, {x} AS x, {spread(dialect, now, hour_n, day_n)} AS received_ms, {varied(dialect, day_n)}
                 FROM {numbers}, reports t WHERE t.id = {tpl}) AS v
WHERE t.id = {tpl}"""


def load(a, store, report):
    """One report through bulk-load, a.load - 1 copies of it in SQL."""
    subprocess.run([a.receiver, "bulk-load", report, "1", "--days", "0"] + store, check=True, stdout=subprocess.DEVNULL)
    now = int(time.time() * 1000)
    copies = a.load - 1
    shares = dict(now=now, hour_n=round(a.load * a.hour_share) - 1, day_n=round(a.load * a.day_share) - 1)
    
    if a.database:
        def psql(sql):
            return subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", a.database, "-c", sql],
                                  check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        tpl = int(psql("SELECT max(id) FROM reports"))
        columns_of = {}
        for line in psql("SELECT table_name, column_name FROM information_schema.columns"
                         " WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position").splitlines():
            t, c = line.split("|")
            columns_of.setdefault(t, []).append(c)
        tables = [] if a.only_reports else per_report_tables(columns_of)
        for lo in range(1, copies + 1, CHUNK):
            hi = min(copies, lo + CHUNK - 1)
            sql = ["BEGIN", "CREATE TEMP TABLE fresh (id bigint, received_ms bigint) ON COMMIT DROP",
                   "WITH ins AS (%s RETURNING id, received_ms) INSERT INTO fresh SELECT id, received_ms FROM ins"
                   % reports_copy("postgresql", tpl, lo, hi, **shares)]
            sql += [copy_sql(t, cols, "postgresql", tpl, "fresh r") for t, cols in tables]
            if a.only_reports and "unindexed" in columns_of:   # queued for the receiver's indexer
                sql.append("INSERT INTO unindexed (report_id, queued_ms) SELECT id,"
                           " (extract(epoch FROM now()) * 1000)::bigint FROM fresh")
            psql(";\n".join(sql + ["COMMIT;"]))
        psql("VACUUM ANALYZE")
    else:
        db = sqlite3.connect(os.path.join(a.data, "reports.db"), isolation_level=None)
        tpl = db.execute("SELECT max(id) FROM reports").fetchone()[0]
        columns_of = {}
        for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%'"):
            columns_of[t] = [row[1] for row in db.execute("PRAGMA table_info(%s)" % t)]
        tables = [] if a.only_reports else per_report_tables(columns_of)
        for lo in range(1, copies + 1, CHUNK):
            hi = min(copies, lo + CHUNK - 1)
            before = db.execute("SELECT max(id) FROM reports").fetchone()[0]
            db.execute("BEGIN")
            db.execute(reports_copy("sqlite", tpl, lo, hi, **shares))
            fresh = "(SELECT id, received_ms FROM reports WHERE id > %d) r" % before
            for t, cols in tables:
                db.execute(copy_sql(t, cols, "sqlite", tpl, fresh))
            if a.only_reports and "unindexed" in columns_of:   # queued for the receiver's indexer
                db.execute("INSERT INTO unindexed (report_id, queued_ms) SELECT id,"
                           " CAST(strftime('%%s', 'now') AS INTEGER) * 1000 FROM reports WHERE id > %d" % before)
            db.execute("COMMIT")
        db.execute("ANALYZE")
        db.close()


def index_lag(port):
    """corvantis_index_lag_seconds from the receiver's /metrics, or None without it."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", "/metrics")
        text = c.getresponse().read().decode("utf-8", "replace")
    finally:
        c.close()
    for line in text.splitlines():
        if line.startswith("corvantis_index_lag_seconds ") or line.startswith("corvantis_index_lag_seconds{"):
            return float(line.rsplit(" ", 1)[1])
    return None


def catch_up(port, limit):
    """Waits (at most limit seconds) until the receiver's indexer is less than a second behind;
    returns the seconds waited, or None when the receiver has no such metric."""
    t0 = time.time()
    while True:
        lag = index_lag(port)
        if lag is None:
            return None
        if lag < 1 or time.time() - t0 > limit:
            return time.time() - t0
        time.sleep(1)


def report_host(path):
    """A host of the report the store was loaded from (its second target's, or its only one)."""
    if path:
        with open(path, encoding="utf-8") as f:
            targets = json.load(f)["targets"]
    else:
        targets = json.loads(REPORT)["targets"]
    return targets[min(1, len(targets) - 1)]["host"]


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
    ap.add_argument("--day-share", type=float, default=0.44,
                    help="share of the loaded reports received in the last 24 hours (default 0.44)")
    ap.add_argument("--hour-share", type=float, default=0.205,
                    help="share of them received in the last hour (default 0.205)")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--only-reports", action="store_true",
                    help="copy the reports rows only and leave the rest to a receiver that derives it (its indexer)")
    ap.add_argument("--catch-up", type=float, default=3600,
                    help="seconds at most to wait for the receiver's corvantis_index_lag_seconds to fall under 1 s "
                         "before timing (default 3600)")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="corvantis-desk-bench-") as scratch:
        measure(a, scratch)


def measure(a, scratch):
    """Loads (with --load), serves and times the pages; scratch: a folder for its own files."""
    store = ["--data", a.data] + (["--database", a.database] if a.database else [])
    if a.load:
        report = a.report
        if not report:
            report = os.path.join(scratch, "report.json")
            with open(report, "w", encoding="utf-8") as f:
                f.write(REPORT)
        t = time.time()
        load(a, store, report)
        print("loaded %d reports: %.1f s (%.0f reports/s)" % (a.load, time.time() - t, a.load / (time.time() - t)),
              flush=True)
    for command in ("add", "passwd"):
        done = subprocess.run([a.receiver, "user", command, USER] + store, input=(PASSWORD + "\n" + PASSWORD + "\n").encode(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode == 0:
            break
    portfile = os.path.join(scratch, "port")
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
            port = int(f.read())
        caught_up = catch_up(port, a.catch_up)
        if caught_up is not None:
            print("the indexer caught up after %.1f s" % caught_up, flush=True)
        desk = Desk(port)
        desk.sign_in()
        receipt = re.search(r'/desk/report/(VO-[A-Z0-9-]+)', desk.request("GET", "/desk/list")).group(1)
        host = report_host(a.report)
        q = urllib.parse.quote
        pages = [
            ("report page", "/desk/report/" + receipt),
            ("overview, last 24 h", "/desk/overview"),
            ("list", "/desk/list"),
            ("list, only with loss", "/desk/list?loss=1"),
            ("list, host", "/desk/list?host=" + q(host)),
            ("list, nickname of 2 only in older reports", "/desk/list?name=" + q(OLD_NAME_FILTER)),
            ("list, note substring", "/desk/list?note=" + q(NOTE_FILTER)),
            ("list, system substring", "/desk/list?os=" + q(OS_FILTER)),
            ("list, nickname found nowhere", "/desk/list?name=" + urllib.parse.quote("查無此人zz")),
            ("list, note found nowhere", "/desk/list?note=nomatch"),
            ("list, system found nowhere", "/desk/list?os=" + urllib.parse.quote("Windows 95")),
            ("list, nickname of 2 found nowhere", "/desk/list?name=qz"),
            ("list, note of 1 found nowhere", "/desk/list?note=q"),
            ("list, nickname common", "/desk/list?name=" + urllib.parse.quote(os.environ.get("DESK_BENCH_NAME", "小明"))),
        ]
        print("%-42s %9s %9s  (ms, %d requests each, load %s)" % ("page", "p50", "p95", a.requests,
                                                                  " ".join(open("/proc/loadavg").read().split()[:3])))
        figures = []
        for label, path in pages:
            desk.request("GET", path)
            times = []
            for _ in range(a.requests):
                t = time.perf_counter()
                desk.request("GET", path)
                times.append((time.perf_counter() - t) * 1000)
            figures.append(dict(page=label, path=path, requests=a.requests, p50_ms=statistics.median(times),
                                p95_ms=percentile(times, 95)))
            print("%-42s %9.1f %9.1f" % (label, figures[-1]["p50_ms"], figures[-1]["p95_ms"]), flush=True)
        if a.json:
            with open(a.json, "w") as f:
                json.dump(dict(reports=a.load, day_share=a.day_share, hour_share=a.hour_share, pages=figures,
                               caught_up_s=caught_up), f, indent=1)
    finally:
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()
