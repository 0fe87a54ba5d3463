"""The exchange over real loopback HTTP: refusals with their statuses and texts, retries,
limits, the administrators' reading side and its tokens, health and metrics."""
import json
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import receiver as launcher  # noqa: E402
from receiver import BackendTest, error_text, per_backend, sample_report  # noqa: E402

JSON = "application/json; charset=utf-8"


def raw_exchange(port, data, timeout=5, read_all=True):
    """Sends bytes and returns what came back until the server closed (or the time-out)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        return launcher.read_until_closed(s, None if read_all else lambda out: b"\r\n\r\n" in out)
    finally:
        s.close()


class Exchange(BackendTest):
    def setUp(self):
        super().setUp()
        self.r = self.receiver("--rate", "0")

    def assertRefused(self, reply, status, text_part):
        code, headers, body = reply
        self.assertEqual(code, status, body)
        self.assertEqual(headers["Content-Type"], JSON)
        self.assertNotIn(b" ", body.replace(" ".encode(), b"").split(b":")[0], "compact JSON")
        text = error_text(body)
        self.assertIn(text_part, text)
        self.assertLessEqual(len(text.encode("utf-8")), 199)
        self.assertFalse(set(text) & {'"', "\\"})

    def test_accepted_reply_is_the_exact_form(self):
        status, headers, body = self.r.post(sample_report())
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], JSON)
        self.assertRegex(body.decode(), r'^\{"id":"VO-[0-9A-HJKMNP-TV-Z]{5}-[0-9A-HJKMNP-TV-Z]{5}"\}$')

    def test_bad_bodies_get_400_with_a_text_the_program_prints(self):
        good = sample_report()
        for body in [b"", b"{}", b"not json", good + b"x", good.replace(b'"v":1', b'"v":2'),
                     good.replace(b'"name":', b'"nome":'), b"\xef\xbb\xbf" + good, b"[" * 5000,
                     good.replace("小明".encode(), b"\xff\xfe"),
                     good.replace(b'"v":1', b'"v":1,"v":1')]:
            with self.subTest(body=body[:40]):
                self.assertRefused(self.r.post(body), 400, "格式不符")

    def test_paths_and_methods(self):
        self.assertRefused(self.r.request("GET", "/api/quillop"), 405, "UploadUrl")
        self.assertRefused(self.r.post(sample_report(), path="/api/quillop/x"), 404, "UploadUrl")
        self.assertRefused(self.r.request("GET", "/index.html"), 404, "UploadUrl")
        self.assertRefused(self.r.request("DELETE", "/api/reports"), 405, "")

    def test_a_retry_of_the_same_bytes_returns_the_first_receipt(self):
        body = sample_report("retry")
        first = self.r.post(body)
        second = self.r.post(body)
        self.assertEqual(first[0], 200)
        self.assertEqual(first[2], second[2])
        other = self.r.post(sample_report("another"))
        self.assertNotEqual(other[2], first[2])

    def test_an_oversized_body_is_refused_before_it_is_sent(self):
        # Only the header goes out: the answer must come without the body.
        reply = raw_exchange(self.r.port, b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                          b"Content-Length: 10000000\r\n\r\n", read_all=False)
        self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply)
        # A chunked body over the limit is cut off as it passes it.
        chunk = b"x" * 8192
        data = b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + \
            (b"2000\r\n" + chunk + b"\r\n") * 9
        self.assertTrue(raw_exchange(self.r.port, data).startswith(b"HTTP/1.1 413 "))
        # Exactly at the limit is read and judged on its content.
        body = b" " * (64 * 1024)
        self.assertEqual(self.r.post(body)[0], 400)

    def test_expect_100_continue_is_answered_before_the_body(self):
        body = sample_report("expect", targets=4)
        s = socket.create_connection(("127.0.0.1", self.r.port), timeout=5)
        try:
            s.sendall(b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n\r\n"))
            s.sendall(body)
            reply = s.recv(1000)
            self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply)
        finally:
            s.close()
        # Too large: refused at once, without inviting the body.
        reply = raw_exchange(self.r.port, b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                          b"Content-Length: 70000\r\n\r\n", read_all=False)
        self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply)

    def test_headers_over_8_kib_are_refused(self):
        reply = raw_exchange(self.r.port, b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), reply[:100])
        self.assertEqual(self.r.request("GET", "/healthz", headers={"X-Fits": "a" * 7000})[0], 200)

    def test_reading_back_needs_a_token(self):
        token = self.backend.token("alice")
        receipts = [json.loads(self.r.post(sample_report("n%d" % i))[2])["id"] for i in range(7)]
        for path in ("/api/reports", "/api/reports/" + receipts[0]):
            for auth in (None, "wrong", token + "x", ""):
                with self.subTest(path=path, auth=auth):
                    status, headers, body = self.r.get(path, auth)
                    self.assertEqual(status, 401)
                    self.assertNotIn(b"VO-", body)
        status, _, body = self.r.get("/api/reports/" + receipts[3].lower().replace("vo-", ""), token)
        self.assertEqual(status, 200)
        doc = json.loads(body)
        self.assertEqual(doc["receipt"], receipts[3])
        self.assertEqual(doc["report"]["name"], "n3")
        self.assertEqual(doc["sender"], "127.0.0.1")
        self.assertRegex(doc["received"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertEqual(self.r.get("/api/reports/VO-00000-00000", token)[0], 404)
        self.assertEqual(self.r.get("/api/reports/../../etc/passwd", token)[0], 404)
        # Newest first, three at a time, each report once.
        seen, after = [], ""
        while True:
            status, _, body = self.r.get("/api/reports?limit=3" + ("&after=" + after if after else ""), token)
            page = json.loads(body)
            seen += [x["receipt"] for x in page["reports"]]
            if not page["next"]:
                break
            after = page["next"]
        self.assertEqual(seen, receipts[::-1])
        status, _, body = self.r.get("/api/reports?name=n5", token)
        self.assertEqual([x["receipt"] for x in json.loads(body)["reports"]], [receipts[5]])
        status, _, body = self.r.get("/api/reports?host=127.0.0.1&from=2000-01-01&to=2999-01-01", token)
        self.assertEqual(len(json.loads(body)["reports"]), 7)
        self.assertEqual(self.r.get("/api/reports?from=soon", token)[0], 400)
        # A revoked token opens nothing.
        self.backend.cli("token", "revoke", "alice")
        self.assertEqual(self.r.get("/api/reports", token)[0], 401)

    def test_a_user_agent_is_kept_as_text_whatever_its_bytes(self):
        token = self.backend.token("ua")
        cases = [  # the header's bytes, what is kept
            (b"Corvantis/1.0", "Corvantis/1.0"),
            (b"odd \xff\xfe agent", "odd \ufffd\ufffd agent"),
            ("小".encode() * 70, "小" * 66),   # 210 bytes: cut to 200 at a character's boundary
            (b"a" * 199 + "小".encode(), "a" * 199),
        ]
        for sent, kept in cases:
            with self.subTest(sent=sent[:20]):
                body = sample_report("ua-%d" % len(sent))
                reply = raw_exchange(self.r.port, b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                     b"User-Agent: " + sent + b"\r\nContent-Type: application/json\r\n"
                                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 "), reply[:200])
                receipt = json.loads(reply.split(b"\r\n\r\n", 1)[1])["id"]
                status, _, doc = self.r.get("/api/reports/" + receipt, token)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(doc.decode("utf-8"))["userAgent"], kept)

    def test_show_prints_the_report_for_an_administrator(self):
        receipt = json.loads(self.r.post(sample_report("阿華", note="下午斷線"))[2])["id"]
        out = self.backend.cli("show", receipt).stdout.decode("utf-8")
        for part in (receipt, "阿華", "下午斷線", "目標 127.0.0.1", "TCP 10100", "連線被拒"):
            self.assertIn(part, out)
        self.assertEqual(self.backend.cli("show", "VO-00000-00000", check=False).returncode, 1)

    def test_health_and_metrics(self):
        status, _, body = self.r.request("GET", "/healthz")
        self.assertEqual((status, body), (200, b'{"status":"ok"}'))
        self.r.post(b"{}")
        self.r.post(sample_report("m"))
        status, headers, body = self.r.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        text = body.decode()
        self.assertIn("corvantis_reports_accepted_total 1\n", text)
        self.assertIn('corvantis_reports_refused_total{reason="invalid"} 1\n', text)
        self.assertIn("corvantis_commit_seconds_count", text)
        self.assertIn("corvantis_queue_depth 0\n", text)

    def test_one_log_line_per_request_without_the_players_text(self):
        self.r.post(sample_report("秘密暱稱", note="秘密備註"))
        self.r.request("GET", "/nothing?name=%E7%A7%98%E5%AF%86")
        # Request lines are written in batches, a few times a second.
        deadline = time.time() + 5
        while True:
            lines = [l for l in self.r.log_text().splitlines() if " POST " in l or " GET " in l]
            if len(lines) >= 2 or time.time() > deadline:
                break
            time.sleep(0.05)
        time.sleep(0.3)
        lines = [l for l in self.r.log_text().splitlines() if " POST " in l or " GET " in l]
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^<6>\S+Z 127\.0\.0\.1 POST /api/quillop 200 VO-\S+ [\d.]+ms$")
        self.assertNotIn("秘密", self.r.log_text())
        self.assertNotIn("%E7", self.r.log_text())


class Retention(BackendTest):
    def test_serve_removes_reports_older_than_keep_days(self):
        report = os.path.join(self.backend.folder, "report.json")
        with open(report, "wb") as f:
            f.write(sample_report("old"))
        self.backend.cli("bulk-load", report, "200", "--days", "400")
        r = self.receiver("--keep-days", "180")
        deadline = time.time() + 20
        while "retention removed" not in r.log_text() and time.time() < deadline:
            time.sleep(0.05)
        token = self.backend.token()
        left = r.all_receipts(token)
        self.assertTrue(40 < len(left) < 160, len(left))   # about 180 of 400 days
        status, _, body = r.get("/api/reports?limit=500", token)
        oldest = min(x["received"] for x in json.loads(body)["reports"])
        # Retention removes whole hours: what was received before the start of the hour of
        # 180 days ago goes (a minute's slack for the time the test took).
        hour = (int(time.time()) - 180 * 86400) // 3600 * 3600
        limit = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(hour - 60))
        self.assertGreater(oldest, limit)


per_backend(Retention)
del Retention


@unittest.skipUnless(__import__("receiver").IS_ROOT, "a PostgreSQL cluster needs root")
class SharedDatabase(BackendTest):
    KIND = "postgres"

    def test_a_retry_reaching_another_receiver_gets_the_first_receipt(self):
        a = self.receiver("--rate", "0")
        b = self.receiver("--rate", "0")
        body = sample_report("shared")
        first = a.post(body)
        self.assertEqual(first[0], 200)
        self.assertEqual(b.post(body)[2], first[2])
        # The same bytes at the same moment through both: still one report.
        import threading
        replies = []
        racing = sample_report("race", targets=2)

        def send(r):
            replies.append(r.post(racing)[2])

        threads = [threading.Thread(target=send, args=((a, b)[i % 2],)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(set(replies)), 1, replies)
        token = self.backend.token()
        status, _, listing = a.get("/api/reports?name=race", token)
        self.assertEqual(len(json.loads(listing)["reports"]), 1)


class Limits(BackendTest):
    KIND = "sqlite"

    def test_too_often_from_one_address_gets_429_with_retry_after(self):
        r = self.receiver("--rate", "6", "--burst", "3")
        codes = [r.post(sample_report("r%d" % i)) for i in range(5)]
        self.assertEqual([c[0] for c in codes], [200, 200, 200, 429, 429])
        self.assertEqual(codes[3][1]["Retry-After"], "10")
        self.assertIn("過幾分鐘", error_text(codes[3][2]))
        # Behind a trusted proxy each forwarded sender has its own bucket.
        p = self.receiver("--rate", "6", "--burst", "1", "--trusted-proxy", "127.0.0.0/8")
        for i in range(3):
            self.assertEqual(p.post(sample_report("f%d" % i), {"X-Forwarded-For": "198.51.100.%d" % i})[0], 200)
        self.assertEqual(p.post(sample_report("f9"), {"X-Forwarded-For": "198.51.100.1"})[0], 429)
        token = self.backend.token()
        status, _, body = p.get("/api/reports?limit=3", token)
        self.assertEqual(sorted(x["sender"] for x in json.loads(body)["reports"]),
                         ["198.51.100.0", "198.51.100.1", "198.51.100.2"])

    def test_metrics_elsewhere_than_loopback_need_a_token(self):
        r = self.receiver("--trusted-proxy", "127.0.0.1")
        self.assertEqual(r.request("GET", "/metrics", headers={"X-Forwarded-For": "203.0.113.9"})[0], 401)
        token = self.backend.token()
        self.assertEqual(r.request("GET", "/metrics", headers={"X-Forwarded-For": "203.0.113.9",
                                                                "Authorization": "Bearer " + token})[0], 200)


per_backend(Exchange)
del Exchange

if __name__ == "__main__":
    unittest.main(verbosity=2)
