"""The status board through the real receiver on both stores: a week of good history
bulk-loaded, then the last minutes' reports posted through X-Forwarded-For from a trusted proxy
on loopback, their senders in real Taiwanese providers' ranges of the packaged location
database. One game host's lookups fail for a fifth of the window's reports: its DNS row on the
board and in GET /api/status is red with exactly that share and names the networks those
reports came from (linked to the list of their reports); every other row stays green. The
page states its rule and its figures' age, reloads itself and has no inline script;
/api/status answers the read API's token only; the board has a thread of its own.
"""
import calendar
import json
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desk  # noqa: E402
from receiver import BackendTest, per_backend  # noqa: E402

DEBIAN_PYTHON = "/usr/bin/python3"   # has python3-location
LOCATION_DB = "/usr/share/libloc-location/location.db"
SLOT_MS = 5 * 60 * 1000
GAME, LOGIN = "game.velmora.example", "login.velmora.example"

# Senders in providers' ranges (the database names their networks; looked up below).
GOOD = ["168.95.1.%d" % i for i in (11, 12, 13)] + ["49.215.1.%d" % i for i in (21, 22)] + \
       ["210.71.1.%d" % i for i in (31, 32)]
FAILING = ["139.175.1.41", "139.175.1.42", "139.175.1.43", "42.70.1.51", "42.70.1.52"]
GOOD += ["139.175.1.44", "42.70.1.53"]   # their networks' good reports too
HISTORY_SENDERS = ["168.95.2.%d" % i for i in range(1, 9)] + ["49.215.2.%d" % i for i in range(1, 5)] + ["210.71.2.1"]

LOOKUP = r"""
import json, location, sys
db = location.Database(sys.argv[1])
out = {}
for ip in sys.argv[2:]:
    n = db.lookup(ip)
    a = db.get_as(n.asn) if n and n.asn else None
    out[ip] = [n.asn if n else 0, a.name if a else "", n.country_code if n else ""]
print(json.dumps(out))
"""


def target(host, lookup_ok=True, loss=0):
    if not lookup_ok:
        empty = {"sent": 0, "ok": 0, "min": None, "avg": None, "max": None, "jitter": None, "err": ""}
        return {"host": host, "dns": {"ok": False, "ms": 3.5, "ip": "", "err": "解析失敗 (11001)"},
                "ping": dict(empty), "tcp": [dict(empty, port=10100)]}
    series = {"sent": 10, "ok": 10 - loss, "min": 18.0, "avg": 20.0, "max": 25.0, "jitter": 2.0, "err": ""}
    return {"host": host, "dns": {"ok": True, "ms": 4.0, "ip": "192.0.2.10", "err": ""},
            "ping": dict(series), "tcp": [dict(series, port=10100)]}


def report(name, game_ok=True):
    return {"v": 1, "tool": "Corvantis 1.0", "name": name, "note": "", "os": "Windows 10 (10.0.19045) x64",
            "localTime": "2026-12-24 21:05:09", "tzMinutes": 480, "durationSec": 30.0,
            "targets": [target(GAME, game_ok), target(LOGIN)]}


@per_backend
class StatusBoard(BackendTest):
    def setUp(self):
        super().setUp()
        if not os.path.exists(DEBIAN_PYTHON) or not os.path.exists(LOCATION_DB):
            self.skipTest("no packaged location database or Debian Python")
        run = subprocess.run([DEBIAN_PYTHON, "-c", LOOKUP, LOCATION_DB] + GOOD + FAILING + HISTORY_SENDERS,
                             stdout=subprocess.PIPE,
                             check=True, timeout=60)
        self.nets = {ip: tuple(v) for ip, v in json.loads(run.stdout).items()}
        for ip, (asn, _, country) in self.nets.items():
            self.assertGreater(asn, 0, ip)
            self.assertEqual(country, "TW", ip)
        history = os.path.join(self.backend.folder, "history.json")
        with open(history, "w", encoding="utf-8") as f:
            json.dump(report("history"), f, ensure_ascii=False)
        # The history from networks none of whose reports fail (their senders in turn).
        senders = []
        for s in HISTORY_SENDERS:
            senders += ["--sender", s]
        self.backend.cli("bulk-load", history, "1400", "--days", "7", *senders, timeout=None)
        self.backend.cli("user", "add", desk.ADMIN, "--create", input=(desk.PASSWORD + "\n").encode())
        self.token = self.backend.token()
        self.server = self.receiver("--rate", "0", "--trusted-proxy", "127.0.0.1/32", "--location-db", LOCATION_DB,
                                    "--board-refresh", "1")
        self.server.wait_indexed(timeout=120)

    def status(self, token):
        code, _, body = self.server.get("/api/status", token)
        return code, body

    def board_after(self, since_ms):
        """The board's first snapshot made after since_ms (it is made every second)."""
        deadline = time.time() + 20
        while time.time() < deadline:
            code, body = self.status(self.token)
            self.assertEqual(code, 200, body)
            board = json.loads(body)
            made = calendar.timegm(time.strptime(board["madeAt"][:19], "%Y-%m-%dT%H:%M:%S"))
            if made * 1000 + int(board["madeAt"][20:23]) > since_ms:
                return board
            time.sleep(0.2)
        self.fail("no board made after the reports were indexed")

    def window_history(self, from_ms, to_ms):
        """The bulk-loaded reports received in the window (their senders), through the list API."""
        senders, after = [], ""
        while True:
            code, _, body = self.server.get("/api/reports?limit=500&from=%d&to=%d%s" % (
                from_ms, to_ms, "&after=" + after if after else ""), self.token)
            self.assertEqual(code, 200, body)
            page = json.loads(body)
            senders += [r["sender"] for r in page["reports"] if r["name"].startswith("history")]
            if not page["next"]:
                return senders
            after = page["next"]

    def test_a_fifth_of_one_hosts_lookups_failing(self):
        # The whole scenario within one window: not in the last 25 s of a slot.
        into = int(time.time() * 1000) % SLOT_MS
        if into > SLOT_MS - 25000:
            time.sleep((SLOT_MS - into) / 1000 + 0.5)
        current = int(time.time() * 1000) // SLOT_MS
        window = ((current - 2) * SLOT_MS, (current + 1) * SLOT_MS)
        history = self.window_history(*window)
        # Reports posted now: as many good ones as make the window's total a multiple of five,
        # and a fifth of that total failing the game host's lookup.
        failing = len(FAILING)
        total = max(5 * failing, len(history) + len(GOOD) + failing)
        total += (-total) % 5
        failing = total // 5
        good = total - failing - len(history)
        posts = [(FAILING[i % len(FAILING)], False) for i in range(failing)] + \
                [(GOOD[i % len(GOOD)], True) for i in range(good)]
        for i, (sender, ok) in enumerate(posts):
            body = json.dumps(report("p%d" % i, ok), ensure_ascii=False).encode()
            code, _, reply = self.server.post(body, headers={"X-Forwarded-For": sender})
            self.assertEqual(code, 200, reply)
        self.server.wait_indexed()
        board = self.board_after(int(time.time() * 1000))
        self.assertEqual(board["windowFrom"][:16], time.strftime("%Y-%m-%dT%H:%M", time.gmtime(window[0] / 1000)),
                         "the window moved during the test")
        self.assertEqual(board["hosts"], [GAME, LOGIN])
        self.assertFalse(board["hostsConfigured"])
        rows = {(r["host"], r["kind"], r["port"]): r for r in board["rows"]}
        self.assertEqual(sorted(rows), sorted([(GAME, "dns", 0), (GAME, "icmp", 0), (GAME, "tcp", 10100),
                                               (LOGIN, "dns", 0), (LOGIN, "icmp", 0), (LOGIN, "tcp", 10100)]))
        senders = len(set(history) | {s for s, _ in posts})
        dns = rows[(GAME, "dns", 0)]
        self.assertEqual(dns["verdict"], "red", dns)
        self.assertEqual(dns["now"]["reports"], total)
        self.assertEqual(dns["now"]["senders"], senders)
        self.assertEqual(dns["now"]["lookupShare"], 0.2)
        self.assertEqual(dns["reason"], "查詢失敗 20.0%（平常 0.0%）")
        self.assertEqual(dns["usual"]["lookupShare"], 0.0)
        self.assertGreater(dns["usual"]["reports"], 0)
        # The networks of the failed lookups, most first (then by share, then by number).
        by_net = {}
        for sender, ok in posts:
            asn = self.nets[sender][0]
            n = by_net.setdefault(asn, [0, 0])
            n[0] += 1
            n[1] += 0 if ok else 1
        want = sorted(((a, r, f) for a, (r, f) in by_net.items() if f), key=lambda x: (-x[2], -x[2] / x[1], x[0]))[:3]
        got = [(n["asn"], n["reports"], n["affected"]) for n in dns["networks"]]
        self.assertEqual(got, want)
        names = {asn: name for asn, name, _ in self.nets.values()}
        for n in dns["networks"]:
            self.assertEqual(n["name"], names[n["asn"]])
            self.assertEqual(n["country"], "TW")
            self.assertAlmostEqual(n["share"], n["affected"] / n["reports"], places=12)
        for key, row in rows.items():
            if key != (GAME, "dns", 0):
                with self.subTest(row=key):
                    self.assertEqual(row["verdict"], "green", row)
                    self.assertEqual(row["now"]["reports"], total)
                    self.assertEqual(row["networks"], [])

        # The page: the same figures, coloured, linked, with its rule and age.
        client = desk.Client(self.server.port)
        self.assertEqual(client.sign_in().status, 303)
        page = client.get("/desk/")
        self.assertEqual(page.status, 200)
        html = page.text
        self.assertIn('<meta http-equiv="refresh" content="1">', html)
        self.assertNotIn("<script", html)
        self.assertIn('id="receipt"', html)   # the search stays at the top
        self.assertLess(html.index('id="receipt"'), html.index('id="board"'))
        self.assertRegex(html, r"資料時間 \d\d:\d\d:\d\d（\d+ 秒前）")
        rule = re.search(r'<div class="legend" id="board-rule">(.*?)</div>', html, re.S).group(1)
        for text in ("10 份回報", "5 個以上的寄件位址", "20 %", "3 倍", "150 ms", "1.5 倍", "10 %", "100 ms"):
            self.assertIn(text, rule)
        self.assertIn("最近 7 天裡至少 20 % 的回報量測過的主機", html)
        self.assertIn("前 7 天同一時段", html)
        trs = re.findall(r'<tr class="status (\w+)">\s*<td class="host"><bdi>([^<]*)</bdi></td><td>([^<]*)</td>(.*?)</tr>',
                         html, re.S)
        self.assertEqual(len(trs), 6)
        shown = {(h, s): (c, rest) for c, h, s, rest in trs}
        colour, rest = shown[(GAME, "DNS 查詢")]
        self.assertEqual(colour, "red")
        self.assertIn('class="lookup bad">20.0 %', rest)
        links = re.findall(r'<a href="([^"]+)"><bdi>AS(\d+) ([^<]*) · TW</bdi></a>', rest)
        self.assertEqual([int(a) for _, a, _ in links], [a for a, _, _ in want])
        for href, asn, _ in links:
            q = urllib.parse.parse_qs(urllib.parse.urlparse(href.replace("&amp;", "&")).query)
            self.assertEqual(q["as"], ["AS" + asn])
            self.assertEqual(q["host"], [GAME])
            listed = client.get(href.replace("&amp;", "&"))
            self.assertEqual(listed.status, 200)
            self.assertEqual(len(re.findall(r'class="receipt">VO-', listed.text)), by_net[int(asn)][0])
        for (h, s), (c, _) in shown.items():
            if (h, s) != (GAME, "DNS 查詢"):
                self.assertEqual(c, "green", (h, s))

    def test_status_needs_the_read_apis_token(self):
        for token, want in ((None, 401), ("not-a-token", 401), (self.token, 200)):
            with self.subTest(token=token):
                code, body = self.status(token)
                self.assertEqual(code, want, body)
        code, _, _ = self.server.request("POST", "/api/status", b"{}", {"Authorization": "Bearer " + self.token})
        self.assertEqual(code, 405)
        # The board is made on a thread of its own, named for ps -L.
        task = "/proc/%d/task" % self.server.proc.pid
        names = []
        for tid in os.listdir(task):
            with open(os.path.join(task, tid, "comm")) as f:
                names.append(f.read().strip())
        self.assertEqual(names.count("status"), 1, names)


if __name__ == "__main__":
    unittest.main()
