"""The charts page on both stores: reports placed in known 5-minute slots (and a week before)
through import, a real receiver indexing them, and every chart's data in the page checked
against figures computed here from the same reports: per step, hourly beyond two days, of
one network, with gaps where nothing came and the week before under the same steps."""
import datetime
import html
import json
import os
import re
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from receiver import BackendTest, per_backend  # noqa: E402
import desk  # noqa: E402
from placed import SLOT_MS, WEEK_SLOTS, document, place, target  # noqa: E402

GAME = "game.velmora.example"
MARKUP = "<img src=x onerror=alert(1)>.example"
DESK_OFFSET = datetime.timedelta(hours=8)


def form_time(ms):
    return (datetime.datetime.utcfromtimestamp(ms / 1000) + DESK_OFFSET).strftime("%Y-%m-%dT%H:%M")


def label(ms):
    return (datetime.datetime.utcfromtimestamp(ms / 1000) + DESK_OFFSET).strftime("%m-%d %H:%M")


def reports_of(now_slot):
    """(document, receivedMs, sender, slot) of the fixture: slot S an hour ago holds four
    measured reports of GAME (one lossy) and one whose lookup failed; S+1 none; S+2 two from
    an internal network, with MARKUP too; the week before, three reports in S."""
    s = now_slot - 12
    placed = []

    def put(slot, sender, *targets):
        n = len(placed)
        placed.append((document("玩家%d" % n, list(targets)), slot * SLOT_MS + 1000 * (n + 1), sender, slot))
    put(s, "192.0.2.1", target(GAME, 10.0, lossy=True))
    put(s, "192.0.2.2", target(GAME, 20.0))
    put(s, "192.0.2.3", target(GAME, 30.0))
    put(s, "192.0.2.4", target(GAME, 40.0))
    put(s, "192.0.2.5", target(GAME))
    put(s + 2, "10.0.0.7", target(GAME, 100.0), target(MARKUP, 50.0))
    put(s + 2, "10.0.0.8", target(GAME, 200.0, dns_ms=9.0), target(MARKUP, 60.0))
    for i, avg in enumerate([5.0, 6.0, 7.0]):
        put(s - WEEK_SLOTS, "192.0.2.%d" % (20 + i), target(GAME, avg))
    return s, placed


def expected(placed, host, name, first_slot, steps, per_step, inside_only=False):
    """The chart's lines per step, as the page should carry them: latency in ms and shares
    in percent (two decimals), None where no report came."""
    out = []
    for i in range(steps):
        lo = first_slot + i * per_step
        values, reports, lossy, lookup = [], 0, 0, 0
        for doc, _, sender, slot in placed:
            if not lo <= slot < lo + per_step or (inside_only and not sender.startswith("10.")):
                continue
            for t in doc["targets"]:
                if t["host"] != host:
                    continue
                reports += 1
                if not t["dns"]["ok"]:
                    lookup += 1
                    continue
                s = {"Ping": t["ping"], "TCP 10100": t["tcp"][0]}.get(name)
                values.append(t["dns"]["ms"] if s is None else s["avg"])
                lossy += s is not None and s["ok"] < s["sent"]
        point = {"reports": reports}
        for key, pct in (("p50", 50), ("p95", 95), ("p99", 99)):
            point[key] = desk.nearest_rank(values, pct) if values else None
        point["loss"] = round(100.0 * lossy / reports, 2) if reports else None
        point["lookup"] = round(100.0 * lookup / reports, 2) if reports else None
        out.append(point)
    return out


def charts_of(page):
    """{(host, series): plan} of every chart in the page."""
    found = re.findall(r'<figcaption><bdi class="host">(.*?)</bdi> · (.*?)（.*?data-plan="([^"]*)"', page, re.S)
    return {(html.unescape(h), html.unescape(n)): json.loads(html.unescape(p)) for h, n, p in found}


@per_backend
class Charts(BackendTest):
    def setUp(self):
        super().setUp()
        self.now_slot = int(time.time() * 1000) // SLOT_MS
        self.s, self.placed = reports_of(self.now_slot)
        place(self.backend, [(d, ms, sender) for d, ms, sender, _ in self.placed])
        self.backend.cli("user", "add", desk.ADMIN, "--create", input=(desk.PASSWORD + "\n").encode())
        self.r = self.receiver("--rate", "0")
        self.r.wait_indexed()
        self.client = desk.Client(self.r.port)
        self.assertEqual(self.client.sign_in().status, 303)

    def page(self, query, status=200):
        res = self.client.get("/desk/charts" + query)
        self.assertEqual(res.status, status, res.text)
        return res.text

    def check(self, plan, want, what):
        lines = {d["key"]: d["data"] for d in plan["datasets"]}
        self.assertEqual(plan["reports"], [w["reports"] for w in want], what)
        for key in ("p50", "p95", "p99", "lookup") + (("loss",) if "loss" in lines else ()):
            self.assertEqual(lines[key], [w[key] for w in want], "%s %s" % (what, key))

    def test_each_host_and_series_has_its_steps_gaps_and_week_before(self):
        s = self.s
        first = s - 3
        query = "?from=%s&to=%s" % (form_time(first * SLOT_MS), form_time((s + 4) * SLOT_MS))
        text = self.page(query)
        charts = charts_of(text)
        self.assertEqual(sorted(charts), sorted([(GAME, "DNS 查詢"), (GAME, "Ping"), (GAME, "TCP 10100"),
                                                 (MARKUP, "DNS 查詢"), (MARKUP, "Ping"), (MARKUP, "TCP 10100")]))
        for (host, name), plan in charts.items():
            self.assertEqual(plan["labels"], [label((first + i) * SLOT_MS) for i in range(7)])
            self.check(plan, expected(self.placed, host, name, first, 7, 1), (host, name))
            before = {d["key"]: d["data"] for d in plan["datasets"]}["p95Before"]
            week = expected(self.placed, host, name, first - WEEK_SLOTS, 7, 1)
            self.assertEqual(before, [w["p95"] for w in week], (host, name))
        ping = {d["key"]: d["data"] for d in charts[(GAME, "Ping")]["datasets"]}
        # Stated plainly, the figures the fixture was made for.
        self.assertEqual([ping[k][3] for k in ("p50", "p95", "p99", "loss", "lookup")], [20.0, 40.0, 40.0, 20.0, 20.0])
        self.assertEqual([ping[k][4] for k in ("p50", "loss", "lookup")], [None, None, None], "no report: a gap")
        self.assertEqual(ping["p95Before"][3], 7.0)
        self.assertNotIn("loss", {d["key"] for d in charts[(GAME, "DNS 查詢")]["datasets"]})
        # The range's figures without script, and the markup of a host shown as text.
        self.assertRegex(text, r"<bdi>game\.velmora\.example</bdi></td><th>Ping</th><td>7</td><td>30\.0</td>"
                               r"<td>200\.0</td><td>200\.0</td><td>14\.3 %</td><td>14\.3 %</td><td>3</td><td>7\.0</td>")
        self.assertNotIn("<img", text)
        self.assertIn("&lt;img src=x onerror=alert(1)&gt;.example", text)
        self.assertNotIn('http-equiv="refresh"', text, "a range that ended stays as it is")

    def test_hourly_beyond_two_days_and_one_network(self):
        s = self.s
        to_ms = (s + 4) * SLOT_MS
        text = self.page("?from=%s&to=%s" % (form_time(to_ms - 3 * 86400000), form_time(to_ms)))
        first = (to_ms - 3 * 86400000) // SLOT_MS // 12 * 12
        plan = charts_of(text)[(GAME, "Ping")]
        steps = len(plan["labels"])
        self.assertIn(steps, (72, 73))
        self.assertEqual(plan["labels"][0], label(first * SLOT_MS))
        self.check(plan, expected(self.placed, GAME, "Ping", first, steps, 12), "hourly")
        self.assertEqual(sum(plan["reports"]), 7)

        text = self.page("?from=%s&to=%s&net=inside" % (form_time((s - 3) * SLOT_MS), form_time(to_ms)))
        self.assertIn("內網", text)
        for name in ("Ping", "TCP 10100", "DNS 查詢"):
            plan = charts_of(text)[(GAME, name)]
            self.check(plan, expected(self.placed, GAME, name, s - 3, 7, 1, inside_only=True), ("inside", name))
            self.assertEqual({d["key"]: d["data"] for d in plan["datasets"]}["p95Before"], [None] * 7)

    def test_the_default_range_moves_and_bad_fields_say_which(self):
        text = self.page("")
        self.assertIn('<meta http-equiv="refresh" content="60">', text)
        self.assertIn("這一頁每 60 秒重新讀一次", text)
        plan = charts_of(text)[(GAME, "Ping")]
        self.assertIn(len(plan["labels"]), (288, 289))
        self.assertEqual(sum(plan["reports"]), 7)
        self.assertIn('href="/desk/charts" class="here"', text)
        for query, words in (("?net=AS-1", "網路看不懂"), ("?net=4294967296", "網路看不懂"),
                             ("?from=2026-01-01T00:00&to=2026-03-01T00:00", "一次最多看 31 天"),
                             ("?from=nonsense", "時間看不懂")):
            self.assertIn(words, self.page(query, 400), query)
        one = charts_of(self.page("?host=" + urllib.parse.quote(MARKUP)))
        self.assertEqual(sorted(n for _, n in one), ["DNS 查詢", "Ping", "TCP 10100"])
        self.assertEqual({h for h, _ in one}, {MARKUP})


if __name__ == "__main__":
    unittest.main()
