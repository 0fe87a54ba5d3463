"""The desk over plain HTTP against a real receiver: what a request without a session gets,
the security header fields, forged forms, the sign-in slow-down, sign-out, the accounts at
the shell, and the overview's figures against the same figures computed here.

Runs on SQLite, and on PostgreSQL when CORVANTIS_TEST_DATABASE names a throwaway database."""
import csv
import http.client
import io
import json
import os
import random
import re
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desk  # noqa: E402
from desk import ADMIN, PASSWORD, Receiver  # noqa: E402


class Desk(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receiver = Receiver()
        rng = random.Random(12)
        cls.docs = [desk.report(rng) for _ in range(60)]
        cls.receipts = [cls.receiver.post_report(d) for d in cls.docs]
        cls.receiver.wait_indexed()

    @classmethod
    def tearDownClass(cls):
        cls.receiver.stop()

    def signed_in(self):
        c = self.receiver.client()
        res = c.sign_in()
        self.assertEqual(res.status, 303, res.text)
        self.assertEqual(res.getheader("Location"), "/desk/")
        return c

    def test_every_route_without_a_session_leads_to_sign_in_and_shows_nothing(self):
        receipt = self.receipts[0]
        name = self.docs[0]["name"]
        routes = [("GET", "/"), ("GET", "/desk"), ("GET", "/desk/"), ("GET", "/desk/find?receipt=" + receipt),
                  ("GET", "/desk/report/" + receipt), ("GET", "/desk/report/" + receipt + "/json"),
                  ("GET", "/desk/report/nonsense"), ("GET", "/desk/list"), ("GET", "/desk/list?name=" + urllib.parse.quote(name)),
                  ("GET", "/desk/overview"), ("GET", "/desk/export.csv"), ("GET", "/desk/export.jsonl"),
                  ("GET", "/desk/no-such-page"), ("HEAD", "/desk/list"), ("POST", "/desk/logout"),
                  ("POST", "/desk/list"), ("GET", "/desk/incidents"), ("GET", "/desk/incidents/1"),
                  ("GET", "/desk/maintenance"), ("POST", "/desk/incidents/1/notes"), ("POST", "/desk/maintenance")]
        for cookie in [None, "cvdesk=forged-value", "cvdesk=" + "A" * 43]:
            for method, path in routes:
                with self.subTest(method=method, path=path, cookie=cookie):
                    c = self.receiver.client()
                    headers = {"Cookie": cookie} if cookie else {}
                    res = c.request(method, path, body="csrf=x" if method == "POST" else None, headers=headers)
                    if path in ("/", "/desk"):
                        self.assertEqual(res.status, 303)
                        self.assertEqual(res.getheader("Location"), "/desk/")
                        continue
                    self.assertEqual(res.status, 303)
                    # A page asked for is named in the sign-in's address, to return to it after.
                    asked = method != "POST" and path != "/desk/"
                    self.assertEqual(res.getheader("Location"),
                                     "/desk/login" + ("?next=" + urllib.parse.quote(path, safe="/") if asked else ""))
                    self.assertEqual(res.body, b"")
                    raw = str([h for h in res.getheaders() if h[0].lower() != "location"])
                    self.assertNotIn(receipt, raw)
        page = self.receiver.client().get("/desk/login")
        self.assertEqual(page.status, 200)
        self.assertIn("管理員登入", page.text)

    def test_security_header_fields_on_pages_and_long_cache_on_styles(self):
        c = self.signed_in()
        for path in ["/desk/login", "/desk/", "/desk/list", "/desk/overview", "/desk/report/" + self.receipts[1],
                     "/desk/export.csv"]:
            with self.subTest(path=path):
                res = c.get(path)
                self.assertEqual(res.status, 200)
                csp = res.getheader("Content-Security-Policy")
                self.assertIn("script-src 'self'", csp)
                self.assertNotIn("unsafe-inline", csp)
                self.assertIn("frame-ancestors 'none'", csp)
                self.assertEqual(res.getheader("X-Content-Type-Options"), "nosniff")
                self.assertEqual(res.getheader("Referrer-Policy"), "no-referrer")
                self.assertEqual(res.getheader("X-Frame-Options"), "DENY")
                self.assertEqual(res.getheader("Cache-Control"), "no-store")
                if path != "/desk/export.csv":
                    self.assertNotRegex(res.text, r"<script(?![^>]*\bsrc=)", "no inline script")
        page = c.get("/desk/overview").text
        for asset in re.findall(r'(?:href|src)="(/desk/static/[^"]+)"', page):
            with self.subTest(asset=asset):
                res = self.receiver.client().get(asset)
                self.assertEqual(res.status, 200)
                self.assertIn("max-age=31536000", res.getheader("Cache-Control"))
        self.assertGreater(len(self.receiver.client().get("/desk/static/chart.min.js").body), 100000)

    def test_session_cookie_attributes(self):
        c = self.receiver.client()
        token = c.login_token()
        conn_res = c.request("POST", "/desk/login", {"csrf": token, "name": ADMIN, "password": PASSWORD})
        cookies = [v for k, v in conn_res.getheaders() if k.lower() == "set-cookie" and v.startswith("cvdesk=")]
        self.assertEqual(len(cookies), 1)
        self.assertIn("HttpOnly", cookies[0])
        self.assertIn("SameSite=Strict", cookies[0])
        self.assertIn("Path=/desk", cookies[0])
        self.assertNotIn("Secure", cookies[0], "plain HTTP from a peer that is no trusted proxy")

    def test_forged_posts_without_the_form_token_are_refused(self):
        c = self.signed_in()
        for body in [{}, {"csrf": ""}, {"csrf": "x" * 43}]:
            with self.subTest(body=body):
                res = c.request("POST", "/desk/logout", body)
                self.assertEqual(res.status, 403)
                self.assertEqual(c.get("/desk/list").status, 200, "the session is still there")
        # The sign-in form's own token: without its cookie the right password does not sign in.
        fresh = self.receiver.client()
        token = fresh.login_token()
        fresh.cookies.clear()
        res = fresh.request("POST", "/desk/login", {"csrf": token, "name": ADMIN, "password": PASSWORD})
        self.assertEqual(res.status, 403)
        self.assertNotIn("cvdesk", fresh.cookies)

    def test_a_session_after_sign_out_is_dead(self):
        c = self.signed_in()
        cookie = c.cookies["cvdesk"]
        self.assertEqual(c.get("/desk/list").status, 200)
        res = c.request("POST", "/desk/logout", {"csrf": c.csrf()})
        self.assertEqual(res.status, 303)
        self.assertEqual(res.getheader("Location"), "/desk/login")
        again = self.receiver.client()
        res = again.request("GET", "/desk/list", headers={"Cookie": "cvdesk=" + cookie})
        self.assertEqual(res.status, 303)
        self.assertEqual(res.getheader("Location"), "/desk/login?next=/desk/list")

    def test_receipt_search_tolerates_spaces_case_and_missing_prefix(self):
        c = self.signed_in()
        receipt = self.receipts[2]
        for typed in [receipt, receipt.lower(), "  " + receipt[3:] + " ", receipt[3:].replace("-", " ").lower()]:
            with self.subTest(typed=typed):
                res = c.get("/desk/find?receipt=" + typed.replace(" ", "+"))
                self.assertEqual(res.status, 303)
                self.assertEqual(res.getheader("Location"), "/desk/report/" + receipt)
        for typed in ["VO-00000-00000", "hello", ""]:
            with self.subTest(typed=typed):
                res = c.get("/desk/find?receipt=" + typed)
                self.assertEqual(res.status, 404)
                self.assertIn('id="problem"', res.text)

    def test_malformed_parameters_get_400_with_a_clear_message_on_the_desk_and_the_api(self):
        c = self.signed_in()
        bad = ["name=%00abc", "note=a%01", "os=%FF", "host=a%0Ab", "after=99999999999999999999.1",
               "after=1.99999999999999999999", "from=2026-02-31", "from=2026-02-31T10:00", "to=2026-04-31T00:00",
               "name=a%", "note=%zz"]
        for query in bad:
            for path in ["/desk/list", "/desk/export.csv", "/desk/export.jsonl"]:
                with self.subTest(path=path, query=query):
                    res = c.get(path + "?" + query)
                    self.assertEqual(res.status, 400, res.text[:300])
                    self.assertRegex(res.text, "看不懂|控制字元|不完整")
        for query in ["from=2026-02-31T10:00", "to=2026-02-30T10:00", "from=%"]:
            with self.subTest(path="/desk/overview", query=query):
                self.assertEqual(c.get("/desk/overview?" + query).status, 400)
        token = subprocess.run([desk.RECEIVER, "token", "create", "desk-input-test"] + self.receiver.store,
                               check=True, stdout=subprocess.PIPE).stdout.decode().strip()
        for query in ["name=%00abc", "host=%FF", "after=99999999999999999999.1", "from=2026-02-31", "to=2026-13-01",
                      "name=a%"]:
            with self.subTest(path="/api/reports", query=query):
                res = c.request("GET", "/api/reports?" + query, headers={"Authorization": "Bearer " + token})
                self.assertEqual(res.status, 400, res.text)
                self.assertIn("error", json.loads(res.text))
        res = c.request("GET", "/api/reports?name=" + urllib.parse.quote(self.docs[0]["name"]),
                        headers={"Authorization": "Bearer " + token})
        self.assertEqual(res.status, 200)

    def test_receipt_search_finds_the_receipt_in_pasted_text(self):
        c = self.signed_in()
        receipt = self.receipts[3]
        wide = "".join(chr(ord(ch) + 0xFEE0) if "!" <= ch <= "~" else ch for ch in receipt)
        for pasted in ["回條編號：%s（回報問題時附上這個編號）" % receipt, receipt + "。", "\u3000" + receipt + "\u3000",
                       "\u00a0" + receipt.lower() + "\u00a0", wide, "編號是 " + receipt[3:] + "，謝謝"]:
            with self.subTest(pasted=pasted):
                res = c.get("/desk/find?receipt=" + urllib.parse.quote(pasted))
                self.assertEqual(res.status, 303, res.text[:300])
                self.assertEqual(res.getheader("Location"), "/desk/report/" + receipt)

    def test_exports_hold_the_filtered_list(self):
        c = self.signed_in()
        res = c.get("/desk/export.csv")
        self.assertEqual(res.status, 200)
        self.assertTrue(res.body.startswith(b"\xef\xbb\xbf"))
        rows = list(csv.reader(io.StringIO(res.body[3:].decode("utf-8"))))
        self.assertEqual(len(rows) - 1, len(self.receipts))
        self.assertEqual(sorted(r[0] for r in rows[1:]), sorted(self.receipts))
        lines = c.get("/desk/export.jsonl").text.splitlines()
        self.assertEqual(len(lines), len(self.receipts))
        by_receipt = {json.loads(line)["receipt"]: json.loads(line) for line in lines}
        for receipt, doc in zip(self.receipts, self.docs):
            self.assertEqual(by_receipt[receipt]["report"], doc)
        host = desk.HOSTS[2]
        want = sorted(r for r, d in zip(self.receipts, self.docs) if any(t["host"] == host for t in d["targets"]))
        rows = list(csv.reader(io.StringIO(c.get("/desk/export.csv?host=" + host).body[3:].decode("utf-8"))))
        self.assertEqual(sorted(r[0] for r in rows[1:]), want)

    def test_list_filters_and_pages(self):
        c = self.signed_in()

        def listed(query):
            seen, path = [], "/desk/list?" + query
            while path:
                page = c.get(path)
                self.assertEqual(page.status, 200, page.text)
                seen += re.findall(r'class="receipt">(VO-[0-9A-Z-]+)<', page.text)
                m = re.search(r'<a href="([^"]+)" id="next-page"', page.text)
                path = m.group(1).replace("&amp;", "&") if m else None
            return seen

        def lossy(d):
            return any(s["ok"] < s["sent"] for t in d["targets"] for s in [t["ping"]] + t["tcp"])

        def failing(d):
            return any(not t["dns"]["ok"] or any(s["err"] for s in [t["ping"]] + t["tcp"]) for t in d["targets"])

        cases = [("", lambda d: True), ("loss=1", lossy), ("fail=1", failing),
                 ("os=Windows+7", lambda d: "Windows 7" in d["os"]),
                 ("note=%E5%8D%A1%E9%A0%93", lambda d: "卡頓" in d["note"]),
                 ("host=login.velmora.example", lambda d: any(t["host"] == "login.velmora.example" for t in d["targets"])),
                 ("name=" + urllib.parse.quote(self.docs[5]["name"]),
                  lambda d: self.docs[5]["name"].lower() in d["name"].lower())]
        for query, keep in cases:
            with self.subTest(query=query):
                seen = listed(query)
                want = [r for r, d in zip(self.receipts, self.docs) if keep(d)]
                self.assertEqual(sorted(seen), sorted(want))
                self.assertEqual(len(seen), len(set(seen)), "no row twice across pages")
        self.assertEqual(listed(""), list(reversed(self.receipts)), "newest first")

    def test_overview_figures_equal_an_independent_computation(self):
        c = self.signed_in()
        page = c.get("/desk/overview")
        self.assertEqual(page.status, 200)
        rows = re.findall(r'<tr data-host="([^"]*)" data-series="([^"]*)">(.*?)</tr>', page.text, re.S)
        got = {}
        for host, label, cells in rows:
            values = re.findall(r'data-value="([^"]*)"', cells)
            got[(host, label)] = [float(v) if v else None for v in values]
        want = desk.figures(self.docs)
        self.assertEqual(set(got), set(want))
        for key, w in want.items():
            with self.subTest(key=key):
                reports, median, p95, median_loss, share, dns = got[key]
                self.assertEqual(reports, w["reports"])
                for a, b in [(median, w["median"]), (p95, w["p95"]), (median_loss, w["medianLoss"]),
                             (share, w["lossShare"]), (dns, w["dnsShare"])]:
                    if b is None:
                        self.assertIsNone(a)
                    else:
                        self.assertAlmostEqual(a, b, places=6)
        self.assertIn('<strong id="total">%d</strong>' % len(self.docs), page.text)
        by_os = {}
        for d in self.docs:
            by_os[d["os"]] = by_os.get(d["os"], 0) + 1
        table = re.search(r'id="by-os">(.*?)</table>', page.text, re.S).group(1)
        self.assertEqual({k: int(v) for k, v in re.findall(r'<tr><td class="os"><bdi>([^<]*)</bdi></td><td>(\d+)</td>', table)},
                         by_os)
        self.assertTrue(any(w["dnsShare"] > 0 for w in want.values()), "the reports have failed lookups")


class TextFilters(unittest.TestCase):
    def test_percent_and_underscore_in_text_filters_match_themselves(self):
        rng = random.Random(77)
        names = ["100%好", "100x好", "a_b", "axb"]
        receiver = Receiver(self)
        for n in names:
            receiver.post_report(desk.report(rng, name=n, note="折 " + n))
        receiver.wait_indexed()
        c = receiver.client()
        self.assertEqual(c.sign_in().status, 303)
        for field in ["name", "note"]:
            for typed, want in [("%", ["100%好"]), ("_", ["a_b"]), ("0%好", ["100%好"]), ("a_b", ["a_b"]),
                                ("%好", ["100%好"])]:
                with self.subTest(field=field, typed=typed):
                    page = c.get("/desk/list?%s=%s" % (field, urllib.parse.quote(typed)))
                    self.assertEqual(page.status, 200)
                    shown = [n for n in names if re.search(r'class="name">(<bdi[^>]*>)?%s<' % re.escape(n), page.text)]
                    self.assertEqual(shown, want)


class Thresholds(unittest.TestCase):
    def test_colours_follow_the_settings(self):
        rng = random.Random(3)
        doc = desk.report(rng, hosts=[desk.HOSTS[0]])
        ping = doc["targets"][0]["ping"] = {"sent": 100, "ok": 97, "min": 90.0, "avg": 100.0, "max": 120.0,
                                            "jitter": 10.0, "err": ""}
        self.assertEqual(ping["sent"] - ping["ok"], 3)
        cases = [([], "bad", "warn"),                                   # 3 % loss > 2; 100 ms > 80
                 (["--desk-loss-bad", "5", "--desk-loss-warn", "4", "--desk-avg-warn", "120"], "good", "good"),
                 (["--desk-avg-bad", "99"], "bad", "bad")]
        for options, loss, avg in cases:
            with self.subTest(options=options):
                receiver = Receiver(self, options=options)
                receipt = receiver.post_report(doc)
                c = receiver.client()
                c.sign_in()
                page = c.get("/desk/report/" + receipt).text
                row = re.search(r"<th>Ping</th>(.*?)</tr>", page, re.S).group(1)
                cells = re.findall(r'<td class="([a-z]+)">([^<]*)</td>', row)
                self.assertIn((loss, "3.0 %"), cells)
                self.assertIn((avg, "100.0"), cells)


class BehindAProxy(unittest.TestCase):
    def session_cookie(self, receiver, headers):
        c = receiver.client()
        token = re.search(r'name="csrf" value="([^"]+)"', c.request("GET", "/desk/login", headers=headers).text).group(1)
        res = c.request("POST", "/desk/login", {"csrf": token, "name": ADMIN, "password": PASSWORD}, headers=headers)
        self.assertEqual(res.status, 303)
        return [v for k, v in res.getheaders() if k.lower() == "set-cookie" and
                re.match(r"(__Host-)?cvdesk=", v)][0]

    def test_over_https_the_cookies_have_the_host_prefix_and_work(self):
        https = {"X-Forwarded-Proto": "https", "X-Forwarded-For": "198.51.100.7"}
        receiver = Receiver(self, options=["--trusted-proxy", "127.0.0.1/32"])
        c = receiver.client()
        page = c.request("GET", "/desk/login", headers=https)
        login = [v for k, v in page.getheaders() if k.lower() == "set-cookie"]
        self.assertEqual(len(login), 1)
        token = re.search(r'name="csrf" value="([^"]+)"', page.text).group(1)
        res = c.request("POST", "/desk/login", {"csrf": token, "name": ADMIN, "password": PASSWORD}, headers=https)
        self.assertEqual(res.status, 303, res.text)
        for value in login + [v for k, v in res.getheaders() if k.lower() == "set-cookie"]:
            with self.subTest(cookie=value):
                self.assertTrue(value.startswith("__Host-cvdesk"), value)
                self.assertIn("; Path=/;", value + ";")
                self.assertIn("; Secure", value)
                self.assertNotIn("Domain", value)
        self.assertIn("__Host-cvdesk", c.cookies)
        self.assertEqual(c.request("GET", "/desk/list", headers=https).status, 200, "the prefixed cookie signs in")
        self.assertEqual(c.request("GET", "/desk/list").status, 303, "over plain HTTP it is not taken")


    def test_the_cookie_is_secure_when_a_trusted_proxy_says_https(self):
        https = {"X-Forwarded-Proto": "https", "X-Forwarded-For": "198.51.100.7"}
        trusted = Receiver(self, options=["--trusted-proxy", "127.0.0.1/32"])
        self.assertIn("; Secure", self.session_cookie(trusted, https))
        self.assertNotIn("Secure", self.session_cookie(trusted, {}))
        self.assertTrue(self.session_cookie(trusted, {}).startswith("cvdesk="), "no prefix over plain HTTP")
        self.assertIn("desk sign-in from 198.51.100.7", trusted.log_text(), "the proxy's sender is counted")
        untrusted = Receiver(self)
        self.assertNotIn("Secure", self.session_cookie(untrusted, https), "only a trusted proxy is believed")


def rss_kib(pid):
    """The process's resident memory now, in KiB (from /proc)."""
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class SlowDownload:
    """A GET on a raw loopback socket whose body is read only when asked: the receiver's
    writes wait on it meanwhile, as they would for a slow link."""

    def __init__(self, port, path, cookies):
        import socket
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        cookie = "; ".join("%s=%s" % kv for kv in cookies.items())
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: %s\r\nConnection: close\r\n\r\n"
                           % (path, cookie)).encode())
        self.data = b""
        while b"\r\n\r\n" not in self.data:
            self.data += self.sock.recv(65536)
        self.head = self.data.split(b"\r\n\r\n", 1)[0].decode("latin-1")

    def status(self):
        return int(self.head.split(" ", 2)[1])

    def rest(self):
        while True:
            piece = self.sock.recv(1 << 20)
            if not piece:
                break
            self.data += piece
        self.sock.close()
        body = self.data.split(b"\r\n\r\n", 1)[1]
        self.complete = True
        if "chunked" not in self.head.lower():
            return body
        out = b""
        self.complete = False
        while b"\r\n" in body:
            size_line, body = body.split(b"\r\n", 1)
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                self.complete = True
                return out
            out += body[:size]
            body = body[size + 2:]
        return out


class Exports(unittest.TestCase):
    """Exports of many reports while /healthz and the pages are asked (fewer on PostgreSQL,
    whose export is slower: each is still several seconds long)."""
    COUNT = 12000 if desk.DATABASE else 30000

    @classmethod
    def setUpClass(cls):
        rng = random.Random(31)
        cls.receiver = Receiver(history=[(desk.report(rng), cls.COUNT)], options=["--desk-exports", "2"])

    @classmethod
    def tearDownClass(cls):
        cls.receiver.stop()

    def test_exports_stream_in_bounded_memory_and_nothing_waits_behind_them(self):
        c = self.receiver.client()
        self.assertEqual(c.sign_in().status, 303)
        self.assertEqual(c.get("/desk/list").status, 200)
        before = rss_kib(self.receiver.proc.pid)
        slow = [SlowDownload(self.receiver.port, "/desk/export.jsonl", c.cookies) for _ in range(2)]
        for s in slow:
            self.assertEqual(s.status(), 200, s.head)
        busy = c.get("/desk/export.csv")
        self.assertEqual(busy.status, 503, "a third export at once is refused")
        self.assertIn("匯出", busy.text)
        self.assertTrue(busy.getheader("Retry-After"))
        for _ in range(5):
            started = time.monotonic()
            conn = http.client.HTTPConnection("127.0.0.1", self.receiver.port, timeout=30)
            conn.request("GET", "/healthz")
            res = conn.getresponse()
            res.read()
            conn.close()
            self.assertEqual(res.status, 200)
            self.assertLess(time.monotonic() - started, 1.0, "/healthz waited behind the exports")
            started = time.monotonic()
            self.assertEqual(c.get("/desk/list").status, 200)
            self.assertLess(time.monotonic() - started, 1.0, "a desk page waited behind the exports")
            time.sleep(0.2)
        grown = rss_kib(self.receiver.proc.pid) - before
        self.assertLess(grown, 48 * 1024, "the exports are held in memory (%d KiB more)" % grown)
        # Both read at once: a download left unread for the request time-out is dropped.
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            bodies = list(pool.map(lambda s: s.rest(), slow))
        for s, body in zip(slow, bodies):
            self.assertTrue(s.complete, "the export ended early: %r\n%s" % (body[-300:], self.receiver.log_text()[-3000:]))
            lines = body.decode("utf-8").splitlines()
            self.assertEqual(len(lines), self.COUNT)
            self.assertEqual(len({json.loads(line)["receipt"] for line in lines}), self.COUNT)
        self.assertEqual(c.get("/desk/export.csv?name=nobody-at-all").status, 200, "the slots are free again")


class ExportCap(unittest.TestCase):
    def test_an_export_stopped_at_its_cap_says_so_in_the_file_and_on_the_page(self):
        rng = random.Random(32)
        receiver = Receiver(self, history=[(desk.report(rng, name="甲"), 30), (desk.report(rng, name="乙"), 20)],
                            options=["--desk-export-max-rows", "20"])
        c = receiver.client()
        self.assertEqual(c.sign_in().status, 303)
        self.assertIn("最多 20 份", c.get("/desk/list").text)
        rows = list(csv.reader(io.StringIO(c.get("/desk/export.csv").body[3:].decode("utf-8"))))
        self.assertEqual(len(rows), 1 + 20 + 1)
        self.assertTrue(rows[-1][0].startswith("# 匯出到上限 20 份就停了"), rows[-1])
        lines = [json.loads(line) for line in c.get("/desk/export.jsonl?name=%E7%94%B2").text.splitlines()]
        self.assertEqual(len(lines), 21)
        self.assertEqual(lines[-1]["rows"], 20)
        self.assertIn("匯出到上限", lines[-1]["stopped"])
        # Exactly as many as the cap: nothing is left, so no such line.
        rows = list(csv.reader(io.StringIO(c.get("/desk/export.csv?name=%E4%B9%99").body[3:].decode("utf-8"))))
        self.assertEqual(len(rows), 1 + 20)
        self.assertTrue(all(r[2].startswith("乙") for r in rows[1:]))


class ReturnAfterSignIn(unittest.TestCase):
    def test_sign_in_returns_to_the_desk_page_asked_for_and_nowhere_else(self):
        receiver = Receiver(self)
        asked = "/desk/list?name=%E5%B0%8F&loss=1"
        c = receiver.client()
        res = c.get(asked)
        self.assertEqual(res.status, 303)
        login = res.getheader("Location")
        self.assertTrue(login.startswith("/desk/login?next="), login)
        page = c.get(login)
        self.assertIn('name="next" value="%s"' % asked.replace("&", "&amp;"), page.text)
        token = re.search(r'name="csrf" value="([^"]+)"', page.text).group(1)
        res = c.request("POST", "/desk/login", {"csrf": token, "name": ADMIN, "password": PASSWORD, "next": asked})
        self.assertEqual(res.status, 303)
        self.assertEqual(res.getheader("Location"), asked)
        for outside in ["//evil.example/desk/", "https://evil.example/desk/", "/\\evil.example", "/desk/login",
                        "/deskx", "/api/reports", "/desk/\r\nSet-Cookie: x=1", "javascript:alert(1)", "/desk//evil"]:
            with self.subTest(next=outside):
                fresh = receiver.client()
                token = fresh.login_token()
                res = fresh.request("POST", "/desk/login", {"csrf": token, "name": ADMIN, "password": PASSWORD,
                                                            "next": outside})
                self.assertEqual(res.status, 303)
                self.assertEqual(res.getheader("Location"), "/desk/")


class SignInSlowDown(unittest.TestCase):
    def test_five_wrong_passwords_slow_the_next_attempt(self):
        receiver = Receiver(self)
        c = receiver.client()
        for _ in range(5):
            res = c.sign_in(password="wrong")
            self.assertEqual(res.status, 401)
            self.assertIn("帳號或密碼不對", res.text)
        res = c.sign_in()
        self.assertEqual(res.status, 429, "even the right password waits")
        self.assertNotIn("cvdesk", c.cookies)
        self.assertGreaterEqual(int(res.getheader("Retry-After")), 1)
        time.sleep(int(res.getheader("Retry-After")) + 0.2)
        self.assertEqual(c.sign_in().status, 303, "after the wait the right password signs in")
        self.assertNotIn("secret", receiver.log_text())
        self.assertNotIn(PASSWORD, receiver.log_text())

    def test_guesses_at_one_account_from_many_addresses_are_slowed_but_its_known_address_gets_in(self):
        receiver = Receiver(self, options=["--trusted-proxy", "127.0.0.1/32"])

        def attempt(address, password):
            c = receiver.client()
            via = {"X-Forwarded-For": address}
            token = re.search(r'name="csrf" value="([^"]+)"', c.request("GET", "/desk/login", headers=via).text).group(1)
            return c.request("POST", "/desk/login", {"csrf": token, "name": ADMIN, "password": password}, headers=via)

        self.assertEqual(attempt("203.0.113.1", PASSWORD).status, 303, "the administrator's usual address")
        statuses = [attempt("198.51.100.%d" % i, "guess-%d" % i).status for i in range(12)]
        self.assertEqual(statuses[:10], [401] * 10)
        self.assertEqual(statuses[10:], [429, 429], "the account is slowed, whichever address guesses")
        res = attempt("198.51.100.77", PASSWORD)
        self.assertEqual(res.status, 429, "inside the wait nothing is checked")
        wait = int(res.getheader("Retry-After"))
        self.assertLessEqual(wait, 60, "a delay, not a lock-out")
        self.assertEqual(attempt("203.0.113.1", PASSWORD).status, 303, "an address that signed in lately is not held")
        time.sleep(wait + 0.2)
        self.assertEqual(attempt("198.51.100.78", PASSWORD).status, 303, "after the wait the right password works")


class Accounts(unittest.TestCase):
    def test_user_add_passwd_remove_at_the_shell(self):
        receiver = Receiver(self)

        def shell(*args, password=None):
            return subprocess.run([desk.RECEIVER, "user"] + list(args) + receiver.store,
                                  input=(password + "\n").encode() if password else b"",
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        self.assertNotEqual(shell("add", ADMIN, password="again").returncode, 0, "the name is taken")
        self.assertNotEqual(shell("add", "nopass").returncode, 0, "no password on standard input")
        self.assertEqual(shell("add", "second", password="pw-of-second").returncode, 0)
        self.assertEqual(shell("list").stdout.decode().split(), [ADMIN, "second"])
        c = receiver.client()
        self.assertEqual(c.sign_in("second", "pw-of-second").status, 303)
        self.assertEqual(shell("passwd", "second", password="new-pw-of-second").returncode, 0)
        self.assertEqual(c.get("/desk/list").status, 303, "a new password ends the sessions")
        self.assertEqual(receiver.client().sign_in("second", "pw-of-second").status, 401)
        c = receiver.client()
        self.assertEqual(c.sign_in("second", "new-pw-of-second").status, 303)
        self.assertEqual(shell("remove", "second").returncode, 0)
        self.assertEqual(c.get("/desk/list").status, 303, "removing the user ends the sessions")
        self.assertNotEqual(shell("remove", "second").returncode, 0)
        if not desk.DATABASE:
            import sqlite3
            db = sqlite3.connect(os.path.join(receiver.folder, "reports.db"))
            (stored,) = db.execute("SELECT password_hash FROM desk_users WHERE name = ?", (ADMIN,)).fetchone()
            self.assertTrue(stored.startswith("$argon2id$"))
            self.assertNotIn(PASSWORD, stored)
            self.assertEqual(db.execute("SELECT count(*) FROM desk_sessions WHERE id_sha256 = ?",
                                        (c.cookies.get("cvdesk", ""),)).fetchone()[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
