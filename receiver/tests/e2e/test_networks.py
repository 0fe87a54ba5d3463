"""Each report's network on the desk, through the real receiver on both stores: reports posted
through X-Forwarded-For from a trusted proxy on loopback, with senders in a location database
this test writes (Debian's python3-location writer); the list filtered by AS and by country
shows exactly those reports, the report page shows the sender and its network, an AS name
holding markup is escaped, the list's foot names the database, the host filter matches
substrings, the worst-loss order pages through every report once, and SIGHUP reads a
replaced database.
"""
import json
import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desk  # noqa: E402
from receiver import BackendTest, per_backend  # noqa: E402

# Debian's interpreter, which has python3-location (the one on PATH may not).
DEBIAN_PYTHON = "/usr/bin/python3"
EVIL = "<script>alert(1)</script> Evil & Co"

WRITER = r"""
import location, sys
w = location.Writer()
w.vendor = "Corvantis test"
for number, name in [(3462, sys.argv[3] if len(sys.argv) > 3 else "Chunghwa Telecom"), (64500, sys.argv[2])]:
    a = w.add_as(number)
    a.name = name
for cidr, asn, country in [("168.95.0.0/16", 3462, "TW"), ("2001:b000::/20", 3462, "TW"),
                           ("45.0.0.0/16", 64500, "US")]:
    n = w.add_network(cidr)
    n.asn = asn
    n.country_code = country
w.write(sys.argv[1] + ".part")
import os
os.rename(sys.argv[1] + ".part", sys.argv[1])
"""

# sender, what the desk shows as its network
SENDERS = [
    ("168.95.1.1", "AS3462 Chunghwa Telecom · TW"),
    ("2001:b000::9", "AS3462 Chunghwa Telecom · TW"),
    ("45.0.0.5", None),   # the markup AS: checked escaped
    ("10.0.0.8", "內網"),
    ("8.8.8.8", "未知"),
]


def report_doc(host, lost, name="n"):
    ok = 10 - lost
    avg = None if ok == 0 else 20.0
    return {"v": 1, "tool": "Corvantis 1.0", "name": name, "note": "", "os": "Windows 10 (10.0.19045) x64",
            "localTime": "2026-12-24 21:05:09", "tzMinutes": 480, "durationSec": 1.5,
            "targets": [{"host": host, "dns": {"ok": True, "ms": 1.0, "ip": "192.0.2.1", "err": ""},
                         "ping": {"sent": 10, "ok": ok, "min": avg, "avg": avg, "max": avg,
                                  "jitter": 1.0 if ok > 1 else None, "err": "逾時" if lost else ""},
                         "tcp": []}]}


def receipts_in(page):
    return re.findall(r'class="receipt">(VO-[0-9A-Z-]+)<', page)


@per_backend
class Networks(BackendTest):
    def setUp(self):
        super().setUp()
        if not os.path.exists(DEBIAN_PYTHON):
            self.skipTest("no Debian Python for the location writer")
        self.db = os.path.join(self.backend.folder, "location.db")
        subprocess.run([DEBIAN_PYTHON, "-c", WRITER, self.db, EVIL], check=True, timeout=60)
        self.backend.cli("user", "add", desk.ADMIN, "--create", input=(desk.PASSWORD + "\n").encode())
        self.server = self.receiver("--rate", "0", "--trusted-proxy", "127.0.0.1/32", "--location-db", self.db)
        # Per sender one report; the first sender's loses the most (4 of 10), the last none.
        self.receipts = {}
        for i, (sender, _) in enumerate(SENDERS):
            body = json.dumps(report_doc("game%d.velmora.example" % i, len(SENDERS) - 1 - i), ensure_ascii=False)
            status, _, reply = self.server.post(body.encode(), headers={"X-Forwarded-For": sender})
            self.assertEqual(status, 200, reply)
            self.receipts[sender] = json.loads(reply)["id"]
        self.server.wait_indexed()
        self.client = desk.Client(self.server.port)
        self.assertEqual(self.client.sign_in().status, 303)

    def page(self, path, status=200):
        res = self.client.get(path)
        self.assertEqual(res.status, status, res.text[:2000])
        return res.text

    def test_list_filters_by_network_and_country(self):
        cases = [
            ("as=AS3462", ["2001:b000::9", "168.95.1.1"]),
            ("as=3462", ["2001:b000::9", "168.95.1.1"]),
            ("as=64500", ["45.0.0.5"]),
            ("country=tw", ["2001:b000::9", "168.95.1.1"]),
            ("country=US", ["45.0.0.5"]),
            ("as=3462&country=US", []),
            ("as=64999", []),
            ("host=game3.velmora", ["10.0.0.8"]),
            ("host=VELMORA.example", [s for s, _ in reversed(SENDERS)]),
        ]
        for query, senders in cases:
            with self.subTest(query=query):
                page = self.page("/desk/list?" + query)
                self.assertEqual(receipts_in(page), [self.receipts[s] for s in senders])
        for bad in ("as=ASX", "country=TWN", "sort=up"):
            with self.subTest(query=bad):
                self.page("/desk/list?" + bad, status=400)

    def test_list_and_report_pages_show_the_sender_and_its_network(self):
        page = self.page("/desk/list")
        for sender, shown in SENDERS:
            with self.subTest(sender=sender):
                self.assertIn('<td class="sender"><bdi>%s</bdi></td>' % sender, page)
                report = self.page("/desk/report/" + self.receipts[sender])
                self.assertIn('<dd id="sender"><bdi>%s</bdi></dd>' % sender, report)
                if shown:
                    self.assertIn('<dd id="network"><bdi>%s</bdi></dd>' % shown, report)
                    self.assertIn('<td class="network"><bdi>%s</bdi></td>' % shown, page)
        for text in (page, self.page("/desk/report/" + self.receipts["45.0.0.5"])):
            self.assertNotIn("<script>alert", text)
            self.assertRegex(text, r"AS64500 &lt;script&gt;alert\(1\)&lt;(/|&#x2F;|&#47;)script&gt; Evil &amp; Co · US")
        foot = re.search(r'<p class="note" id="location-db">([^<]*)</p>', page)
        self.assertIsNotNone(foot, page[-2000:])
        self.assertRegex(foot.group(1), r"^位置資料庫：.*location\.db（\d{4}-\d{2}-\d{2}）$")

    def test_worst_loss_first_pages_through_every_report_once(self):
        self.assertEqual(receipts_in(self.page("/desk/list?sort=loss")), [self.receipts[s] for s, _ in SENDERS])
        self.assertEqual(receipts_in(self.page("/desk/list")), [self.receipts[s] for s, _ in reversed(SENDERS)])
        # More than a page (50 rows) from loopback, each its own body (never a retry), losses
        # repeating so that ties cross pages.
        for i in range(56):
            body = json.dumps(report_doc("more.velmora.example", i % 4, "more%d" % i), ensure_ascii=False).encode()
            self.assertEqual(self.server.post(body)[0], 200)
        self.server.wait_indexed()
        seen, losses, path = [], [], "/desk/list?sort=loss"
        for _ in range(5):   # 61 reports: two pages
            page = self.page(path)
            seen += receipts_in(page)
            losses += [float(x) for x in re.findall(r'<td class="[a-z]+">(\d+(?:\.\d+)?) %</td>', page)]
            more = re.search(r'<a href="([^"]+)" id="next-page">', page)
            if not more:
                break
            path = more.group(1).replace("&amp;", "&")
        self.assertEqual(len(seen), 61)
        self.assertEqual(len(set(seen)), 61)
        self.assertEqual(len(losses), 61)
        self.assertEqual(losses, sorted(losses, reverse=True))
        self.assertIn('<option value="loss" selected>', self.page("/desk/list?sort=loss"))

    def test_sighup_reads_a_replaced_database(self):
        subprocess.run([DEBIAN_PYTHON, "-c", WRITER, self.db, EVIL, "Chunghwa Renamed"], check=True, timeout=60)
        self.server.proc.send_signal(signal.SIGHUP)
        # The reload runs on the server's loop: a new report's network, once indexed, shows
        # which database it was looked up in (bounded: 50 reports at most).
        for i in range(50):
            body = json.dumps(report_doc("after.velmora.example", 0, "after%d" % i), ensure_ascii=False).encode()
            status, _, reply = self.server.post(body, headers={"X-Forwarded-For": "168.95.1.1"})
            self.assertEqual(status, 200, reply)
            self.server.wait_indexed()
            page = self.page("/desk/report/" + json.loads(reply)["id"])
            if "Chunghwa Renamed" in page:
                break
        self.assertIn('<dd id="network"><bdi>AS3462 Chunghwa Renamed · TW</bdi></dd>', page)
        # The reports indexed before keep the network they were derived with.
        self.assertIn("AS3462 Chunghwa Telecom · TW", self.page("/desk/report/" + self.receipts["168.95.1.1"]))


if __name__ == "__main__":
    unittest.main()
