"""The networks page and GET /api/networks through the real receiver on both stores: a normal
week of history bulk-loaded from senders of five Taiwanese providers (their real ranges in the
packaged location database), then the last hour's reports posted through X-Forwarded-For from
a trusted proxy on loopback. In that hour one provider's players lose 30 % of their echoes
while everybody else's are fine, and every network's TCP 10141 fails: the echo series names
only that provider, the connect series says it is the servers, the lookup is normal. Plus the
API's token and its bad parameters.
"""
import json
import os
import re
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desk  # noqa: E402
from receiver import BackendTest, error_text, per_backend  # noqa: E402

LOCATION_DB = "/usr/share/libloc-location/location.db"
GAME = "game.velmora.example"
HINET = 3462
HINET_NAME = "Chunghwa Telecom Co., Ltd."
# Five senders of each provider (the database's own ranges and names).
NETWORKS = {
    HINET: ["168.95.7.%d" % i for i in range(1, 6)],
    9924: ["175.96.7.%d" % i for i in range(1, 6)],       # Taiwan Fixed Network
    9674: ["27.52.7.%d" % i for i in range(1, 6)],        # Far EastTone
    24158: ["101.8.7.%d" % i for i in range(1, 6)],       # Taiwan Mobile
    38841: ["123.192.7.%d" % i for i in range(1, 6)],     # kbro
}
HISTORY = 3000      # reports over the preceding 7 days: ~18 an hour, ~125 in each hour's usual level


def series(sent, ok, avg):
    if ok == 0:
        return {"sent": sent, "ok": 0, "min": None, "avg": None, "max": None, "jitter": None, "err": "逾時"}
    return {"sent": sent, "ok": ok, "min": avg - 2, "avg": avg, "max": avg + 3, "jitter": 1.5 if ok > 1 else None,
            "err": "逾時" if ok < sent else ""}


def report_doc(echo_ok=10, tcp_ok=4, avg=30.0, name="n"):
    return {"v": 1, "tool": "Corvantis 1.0", "name": name, "note": "", "os": "Windows 10 (10.0.19045) x64",
            "localTime": "2026-12-24 21:05:09", "tzMinutes": 480, "durationSec": 1.5,
            "targets": [{"host": GAME, "dns": {"ok": True, "ms": 3.0, "ip": "192.0.2.1", "err": ""},
                         "ping": series(10, echo_ok, avg),
                         "tcp": [dict(series(4, tcp_ok, avg), port=10141)]}]}


def series_of(body, kind, port=0):
    for s in body["series"]:
        if s["host"] == GAME and s["kind"] == kind and s["port"] == port:
            return s
    raise AssertionError("no %s %d series in %s" % (kind, port, [(s["kind"], s["port"]) for s in body["series"]]))


def api(self, query="", token=True):
    status, _, body = self.server.request("GET", "/api/networks" + query,
                                          headers={"Authorization": "Bearer " + self.token} if token else {})
    return status, body


@per_backend
class StatusNetworks(BackendTest):
    def setUp(self):
        super().setUp()
        if not os.path.exists(LOCATION_DB):
            self.skipTest("no packaged location database")
        senders = [a for addresses in NETWORKS.values() for a in addresses]
        with tempfile.NamedTemporaryFile("w", suffix=".json", dir=self.backend.folder, delete=False) as f:
            json.dump(report_doc(), f)
        self.backend.cli("bulk-load", f.name, str(HISTORY), "--days", "7",
                         *[x for a in senders for x in ("--sender", a)], timeout=600)
        self.backend.cli("user", "add", desk.ADMIN, "--create", input=(desk.PASSWORD + "\n").encode())
        self.token = self.backend.token()
        self.server = self.receiver("--rate", "0", "--trusted-proxy", "127.0.0.1/32", "--location-db", LOCATION_DB,
                                    "--game-hosts", GAME)
        # The last hour: HINET's players lose 3 of 10 echoes, and everybody's TCP 10141 fails.
        # HINET sends a third of the hour's reports, enough to turn all networks together red.
        self.hinet_receipts = []
        self.posted = 0
        for asn, addresses in NETWORKS.items():
            for sender in addresses:
                for _ in range(6 if asn == HINET else 3):
                    doc = report_doc(echo_ok=7 if asn == HINET else 10, tcp_ok=0, name="玩家%d" % self.posted)
                    self.posted += 1
                    status, _, reply = self.server.post(json.dumps(doc).encode(), headers={"X-Forwarded-For": sender})
                    self.assertEqual(status, 200, reply)
                    if asn == HINET:
                        self.hinet_receipts.append(json.loads(reply)["id"])
        self.server.wait_indexed(timeout=300)

    api = api

    def test_one_provider_and_the_servers_told_apart(self):
        status, body = self.api()
        self.assertEqual(status, 200, body[:2000])
        report = json.loads(body)
        self.assertEqual(report["hosts"], [GAME])

        echo = series_of(report, "icmp")
        self.assertEqual(echo["verdict"]["cause"], "networks", echo["verdict"])
        self.assertEqual(echo["verdict"]["redNetworks"], [HINET])
        self.assertEqual(echo["verdict"]["judged"], 5)
        self.assertEqual(echo["verdict"]["text"], "只有 %s (AS%d) 變差：可能是該網路業者" % (HINET_NAME, HINET))
        verdicts = {n["asn"]: n["verdict"] for n in echo["networks"]}
        self.assertEqual(verdicts, {HINET: "red", 9924: "green", 9674: "green", 24158: "green", 38841: "green"})
        hinet = echo["networks"][0]
        self.assertEqual((hinet["asn"], hinet["asName"], hinet["country"]), (HINET, HINET_NAME, "TW"))
        self.assertEqual(echo["all"]["verdict"], "red")   # HINET alone turns the whole red
        self.assertGreaterEqual(hinet["now"]["reports"], 30)
        self.assertEqual(hinet["now"]["senders"], 5)
        self.assertGreater(hinet["now"]["lossShare"], 0.5)
        self.assertLess(hinet["usual"]["lossShare"], 0.01)   # the week before lost nothing
        self.assertEqual(hinet["others"]["lossShare"], 0.0)
        self.assertEqual(hinet["others"]["reports"] + hinet["now"]["reports"], echo["all"]["now"]["reports"])

        tcp = series_of(report, "tcp", 10141)
        self.assertEqual(tcp["verdict"]["cause"], "server", tcp["verdict"])
        self.assertEqual(tcp["verdict"]["text"], "大多數網路都變差：可能是伺服器端")
        self.assertEqual(tcp["all"]["verdict"], "red")
        self.assertEqual(series_of(report, "dns")["verdict"]["cause"], "normal")

        # The page says the same, links each network to its reports, and states its rule.
        client = desk.Client(self.server.port)
        self.assertEqual(client.sign_in().status, 303)
        page = client.get("/desk/networks")
        self.assertEqual(page.status, 200, page.text[:2000])
        self.assertIn("只有 %s (AS%d) 變差：可能是該網路業者" % (HINET_NAME, HINET), page.text)
        self.assertIn("大多數網路都變差：可能是伺服器端", page.text)
        self.assertIn('<meta http-equiv="refresh" content="60">', page.text)
        self.assertIn("前 7 天每一天同一段時間", page.text)
        self.assertIn('href="/desk/networks" class="here"', page.text)
        links = re.findall(r'<a href="(/desk/list\?as=%d&amp;[^"]*)"' % HINET, page.text)
        self.assertTrue(links, page.text[:3000])
        listed = client.get(links[0].replace("&amp;", "&"))
        self.assertEqual(listed.status, 200)
        shown = re.findall(r'class="receipt">(VO-[0-9A-Z-]+)<', listed.text)
        for receipt in self.hinet_receipts:
            self.assertIn(receipt, shown)

        # One host only; a host nobody measured has nothing to judge.
        status, body = self.api("?host=" + GAME)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["hosts"], [GAME])
        status, body = self.api("?host=nobody.example")
        self.assertEqual(json.loads(body)["series"], [])


class NetworksParameters(BackendTest):
    """The API's token and parameters, and the page's, on an empty SQLite store."""

    def setUp(self):
        super().setUp()
        self.backend.cli("user", "add", desk.ADMIN, "--create", input=(desk.PASSWORD + "\n").encode())
        self.token = self.backend.token()
        self.server = self.receiver("--game-hosts", GAME)

    api = api

    def test_the_api_asks_for_its_token_and_refuses_bad_parameters(self):
        status, _ = self.api(token=False)
        self.assertEqual(status, 401)
        status, _, _ = self.server.request("GET", "/api/networks", headers={"Authorization": "Bearer wrong"})
        self.assertEqual(status, 401)
        cases = [
            ("?from=soon", "from 的時間看不懂"),
            ("?to=2026-02-31", "to 的時間看不懂"),
            ("?from=2026-12-24&to=2026-12-23", "開始時間要早於結束時間"),
            ("?from=2026-01-01&to=2026-03-01", "一次最多看 31 天"),
            ("?hosts=x", "不認得的參數"),
            ("?host=" + urllib.parse.quote("a\x07b"), "控制字元"),
            ("?from=%zz", "% 編碼不完整"),
        ]
        for query, words in cases:
            with self.subTest(query=query):
                status, body = self.api(query)
                self.assertEqual(status, 400, body)
                self.assertIn(words, error_text(body))
        client = desk.Client(self.server.port)
        self.assertEqual(client.sign_in().status, 303)
        for query in ("?from=soon", "?from=2026-12-24T20:00&to=2026-12-24T19:00"):
            with self.subTest(page=query):
                self.assertEqual(client.get("/desk/networks" + query).status, 400)
        page = client.get("/desk/networks?host=" + urllib.parse.quote("<b>x\"y"))
        self.assertEqual(page.status, 200)
        self.assertIn('value="&lt;b&gt;x&quot;y"', page.text)
        self.assertNotIn("<b>x", page.text)


if __name__ == "__main__":
    unittest.main()
