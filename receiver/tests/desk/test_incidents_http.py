"""The incidents on the desk over plain HTTP against a real receiver, with incidents and
maintenance windows written through the store's IncidentStore: the list (open ones first,
then those ended in the last 7 days), an incident's page (its networks and reports linked to
the list, its timeline's plan), notes added through the form (refused without the form's
token), the banner above the status board, the maintenance windows' page and form, and the
windows marked on the charts. Every text from a network or a note is escaped.

Runs on SQLite, and on PostgreSQL when CORVANTIS_TEST_DATABASE names a throwaway database."""
import html
import json
import os
import random
import re
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desk  # noqa: E402
from desk import Receiver  # noqa: E402

GAME = "game.velmora.example"
EVIL = "<b>Evil</b> & Co · TW"
MIN, DAY = 60000, 86400000


def held_expected(plan, windows):
    """Which of a 5-minute plan's steps the windows ((fromMs, toMs) pairs) cover, from its
    labels ("MM-DD HH:MM" in the desk's UTC+8)."""
    import datetime
    zone = datetime.timezone(datetime.timedelta(hours=8))
    now = datetime.datetime.now(zone)
    out = []
    for label in plan["labels"]:
        year = now.year - 1 if (label[:2] == "12" and now.month == 1) else now.year
        start = int(datetime.datetime.strptime("%d-%s" % (year, label), "%Y-%m-%d %H:%M")
                    .replace(tzinfo=zone).timestamp() * 1000)
        out.append(any(f < start + 5 * MIN and t > start for f, t in windows))
    return out


def plan_of(page, canvas):
    m = re.search(r'<canvas id="%s" data-plan="([^"]*)"' % canvas, page)
    return json.loads(html.unescape(m.group(1))) if m else None


class Incidents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receiver = Receiver(options=["--game-hosts", GAME])
        rng = random.Random(27)
        for _ in range(12):
            cls.receiver.post_report(desk.report(rng, hosts=[GAME]))
        cls.receiver.wait_indexed()
        now = int(time.time() * 1000)
        figures = {"reports": 40, "senders": 12, "lossShare": 0.35, "failShare": 0.05, "p95": 180.5,
                   "usualShare": 0.02, "usualP95": 60.0}
        worst = dict(figures, senders=31, lossShare=0.5)
        cls.ids = cls.receiver.write_incidents([
            {"incident": {"host": GAME, "kind": "tcp", "port": 443, "startedMs": now - 20 * MIN, "held": True,
                          "nets": [3462, 64500], "opened": figures, "worst": worst}},
            {"incident": {"host": GAME, "kind": "icmp", "net": 64500, "netName": EVIL, "startedMs": now - 10 * MIN,
                          "nets": [64500], "opened": figures, "worst": worst}},
            {"incident": {"host": GAME, "kind": "dns", "startedMs": now - 2 * DAY - 60 * MIN, "endedMs": now - 2 * DAY,
                          "opened": figures, "worst": worst}},
            {"incident": {"host": GAME, "kind": "icmp", "startedMs": now - 10 * DAY - 60 * MIN,
                          "endedMs": now - 10 * DAY, "opened": figures, "worst": worst}},
            {"maintenance": {"fromMs": now - 30 * MIN, "toMs": now - 15 * MIN, "hosts": [GAME],
                             "author": "ops", "note": "<i>換機櫃</i>"}},
            {"maintenance": {"fromMs": now - 60 * MIN, "toMs": now - 45 * MIN, "hosts": ["other.example"]}},
        ])
        cls.held = [(now - 30 * MIN, now - 15 * MIN)]   # the windows over GAME
        cls.host_wide, cls.network, cls.ended, cls.old = cls.ids[:4]

    @classmethod
    def tearDownClass(cls):
        cls.receiver.stop()

    def signed_in(self):
        c = self.receiver.client()
        self.assertEqual(c.sign_in().status, 303)
        return c

    def test_the_list_has_the_open_incidents_first_then_the_recent_ones_escaped(self):
        page = self.signed_in().get("/desk/incidents")
        self.assertEqual(page.status, 200, page.text)
        opened, recent = page.text.split('id="open-incidents"')[1].split('id="recent-incidents"')
        links = lambda part: [int(i) for i in re.findall(r'href="/desk/incidents/(\d+)"', part)]
        self.assertEqual(links(opened), [self.network, self.host_wide])   # newest first
        self.assertEqual(links(recent), [self.ended])                     # ten days ago: not shown
        self.assertIn("進行中", opened)
        self.assertIn("整台主機", opened)
        self.assertIn("維護中", opened)
        self.assertIn("AS64500 &lt;b&gt;Evil&lt;/b&gt; &amp; Co · TW", opened)
        self.assertNotIn("<b>Evil</b>", page.text)
        self.assertIn("有遺失 35.0 %", opened)   # the opening figures
        self.assertIn("有遺失 50.0 %", opened)   # the worst
        self.assertIn("DNS 查詢", recent)
        self.assertIn('<meta http-equiv="refresh" content="60">', page.text)

    def test_an_incidents_page_links_its_networks_and_reports_and_charts_its_network_beside_all(self):
        c = self.signed_in()
        page = c.get("/desk/incidents/%d" % self.network)
        self.assertEqual(page.status, 200, page.text)
        self.assertIn("AS64500 &lt;b&gt;Evil&lt;/b&gt;", page.text)
        lists = [html.unescape(u) for u in re.findall(r'href="(/desk/list\?[^"]*)"', page.text)]
        self.assertTrue(lists)
        for link in lists:
            q = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)
            self.assertEqual(q["host"], [GAME])
            self.assertEqual(q["as"], ["AS64500"])
            self.assertEqual(c.get(link).status, 200, link)   # the list reads the filter
        plan = plan_of(page.text, "incident-chart")
        self.assertIsNotNone(plan, page.text)
        self.assertIn("p95All", [d["key"] for d in plan["datasets"]])
        self.assertTrue(any(plan["held"]), plan["held"])   # the window over the host is marked
        self.assertEqual(plan["held"], held_expected(plan, self.held))   # and only where it is
        host_page = c.get("/desk/incidents/%d" % self.host_wide)
        host_plan = plan_of(host_page.text, "incident-chart")
        self.assertNotIn("p95All", [d["key"] for d in host_plan["datasets"]])
        self.assertIn("AS3462", host_page.text)
        for missing in ["999999", "abc", "0", "-1", "%d/x" % self.network]:
            self.assertEqual(c.get("/desk/incidents/" + missing).status, 404, missing)

    def test_notes_are_added_by_the_form_signed_and_oldest_first_never_without_its_token(self):
        c = self.signed_in()
        path = "/desk/incidents/%d" % self.ended
        token = c.csrf()
        refused = [({"note": "沒有權杖"}, 403), ({"csrf": "x" * 43, "note": "假的權杖"}, 403),
                   ({"csrf": token, "note": ""}, 400), ({"csrf": token, "note": "   "}, 400),
                   ({"csrf": token, "note": "長" * 151}, 400)]
        for form, status in refused:
            self.assertEqual(c.request("POST", path + "/notes", form).status, status, form)
        self.assertEqual(c.request("POST", "/desk/incidents/999999/notes", {"csrf": token, "note": "x"}).status, 404)
        for text in ["已通知機房", "<script>alert(1)</script> & 機房回覆"]:
            res = c.request("POST", path + "/notes", {"csrf": token, "note": text})
            self.assertEqual(res.status, 303, res.text)
            self.assertEqual(res.getheader("Location"), path + "#notes")
        page = c.get(path).text
        notes = page.split('id="incident-notes"')[1].split("</ol>")[0]
        self.assertEqual(re.findall(r'<p class="note-text"><bdi>(.*?)</bdi>', notes),
                         ["已通知機房", "&lt;script&gt;alert(1)&lt;/script&gt; &amp; 機房回覆"])
        self.assertEqual(notes.count(desk.ADMIN), 2)
        self.assertNotIn("沒有權杖", page)
        self.assertNotIn("假的權杖", page)

    def test_the_board_shows_the_open_incidents_at_its_top(self):
        page = self.signed_in().get("/desk/").text
        banner = page.split('id="incident-banner"')[1].split("</section>")[0]
        self.assertIn("進行中的事件：2 件", banner)
        self.assertEqual(re.findall(r'href="/desk/incidents/(\d+)"', banner), [str(self.network), str(self.host_wide)])
        self.assertLess(page.index('id="incident-banner"'), page.index('id="board"'))
        self.assertNotIn("<b>Evil</b>", page)

    def test_maintenance_windows_are_added_by_the_form_and_marked_on_the_charts(self):
        c = self.signed_in()
        page = c.get("/desk/maintenance")
        self.assertEqual(page.status, 200)
        self.assertIn("&lt;i&gt;換機櫃&lt;/i&gt;", page.text)
        token = c.csrf()
        form = {"csrf": token, "from": "2027-01-02T03:00", "to": "2027-01-02T05:30", "hosts": GAME + ", b.example",
                "note": "<u>機房</u>"}
        for bad, status in [(dict(form, csrf=""), 403), (dict(form, to="2027-01-02T02:00"), 400),
                            (dict(form, frm="x", **{"from": "明天"}), 400), (dict(form, note="長" * 151), 400)]:
            self.assertEqual(c.request("POST", "/desk/maintenance", bad).status, status, bad)
        self.assertNotIn("&lt;u&gt;機房", c.get("/desk/maintenance").text)
        res = c.request("POST", "/desk/maintenance", form)
        self.assertEqual(res.status, 303, res.text)
        page = c.get("/desk/maintenance").text
        row = [r for r in page.split("<tr>") if "&lt;u&gt;機房&lt;/u&gt;" in r]
        self.assertEqual(len(row), 1, page)
        self.assertIn("2027-01-02 03:00:00", row[0])
        self.assertIn("2027-01-02 05:30:00", row[0])
        self.assertIn(GAME + "、b.example", row[0])
        self.assertIn(desk.ADMIN, row[0])

        charts = c.get("/desk/charts?host=" + GAME).text
        plans = [json.loads(html.unescape(p)) for p in re.findall(r'data-plan="([^"]*)"', charts)]
        self.assertTrue(plans)
        for p in plans:   # the window 30 to 15 minutes ago; not the other host's, nor tomorrow's
            self.assertEqual(p["held"], held_expected(p, self.held))


if __name__ == "__main__":
    unittest.main()
