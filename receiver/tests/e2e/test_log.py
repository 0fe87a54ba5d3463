"""The receiver's log as journald and an administrator read it, from the real receiver: the
level prefix on every line off a terminal (and none on one), JSON lines, health and metrics
requests left out unless asked for, and every request's line written by a stop (SIGTERM)."""
import http.client
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import receiver as launcher  # noqa: E402
from receiver import BackendTest, sample_report  # noqa: E402

PREFIX = re.compile(r"^<([3467])>")
NAME, NOTE = "秘密暱稱", "秘密備註"


def exercise(r):
    """One of each: a stored report, a refused one, a 404 with a query, health and metrics."""
    status, _, body = r.post(sample_report(NAME, note=NOTE))
    assert status == 200, status
    r.post(b"{}")
    r.request("GET", "/nothing?name=%E7%A7%98%E5%AF%86")
    r.request("GET", "/healthz")
    r.request("GET", "/metrics")
    return json.loads(body)["id"]


def stopped_log(r):
    """SIGTERM, then the whole log once the receiver has ended."""
    code = r.terminate()
    assert code == 0, (code, r.log_text()[-2000:])
    return r.log_text()


class Log(BackendTest):
    def test_every_line_begins_with_its_level_off_a_terminal(self):
        r = self.receiver("--rate", "0")
        receipt = exercise(r)
        lines = stopped_log(r).splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, PREFIX, "a line without its level")
        self.assertTrue(any(l.startswith("<6>") and "listening on" in l for l in lines), lines)
        requests = [l for l in lines if " POST " in l or " GET " in l]
        self.assertEqual(len(requests), 3, requests)   # health and metrics are left out
        self.assertTrue(all(l.startswith("<6>") for l in requests), requests)
        self.assertIn(receipt, requests[0])
        self.assertFalse([l for l in lines if "/healthz" in l or "/metrics" in l])

    def test_health_and_metrics_requests_are_logged_when_asked_for(self):
        r = self.receiver("--rate", "0", "--log-health-requests")
        exercise(r)
        lines = stopped_log(r).splitlines()
        self.assertEqual(len([l for l in lines if " GET /healthz 200 " in l]), 1, lines)
        self.assertEqual(len([l for l in lines if " GET /metrics " in l]), 1, lines)

    def test_json_lines_parse_and_carry_no_players_text(self):
        r = self.receiver("--rate", "0", "--log-format", "json")
        receipt = exercise(r)
        text = stopped_log(r)
        objects = []
        for line in text.splitlines():
            m = PREFIX.match(line)
            self.assertTrue(m, line)
            o = json.loads(line[m.end():])
            self.assertRegex(o["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual(o["level"], {"3": "error", "4": "warning", "6": "info", "7": "debug"}[m.group(1)])
            self.assertIsInstance(o["event"], str)
            objects.append(o)
        requests = [o for o in objects if o["event"] == "request"]
        self.assertEqual([(o["method"], o["path"], o["status"]) for o in requests],
                         [("POST", "/api/quillop", 200), ("POST", "/api/quillop", 400), ("GET", "/nothing", 404)])
        self.assertEqual(requests[0]["receipt"], receipt)
        self.assertIsNone(requests[1]["receipt"])
        self.assertEqual({o["sender"] for o in requests}, {"127.0.0.1"})
        self.assertTrue(all(isinstance(o["ms"], float) for o in requests))
        self.assertTrue(any(o["event"].startswith("listening on") for o in objects))
        for secret in (NAME, NOTE, "%E7", "Windows 10", "連線被拒"):
            self.assertNotIn(secret, text)

    def test_no_level_prefix_on_a_terminal(self):
        leader, follower = pty.openpty()
        port_file = os.path.join(self.backend.folder, "port")
        command = [launcher.RECEIVER, "serve", "--listen", "127.0.0.1:0", "--port-file", port_file,
                   "--rate", "0"] + self.backend.options()
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=follower, stderr=follower)
        os.close(follower)
        out = bytearray()

        def read_some(seconds):
            ready, _, _ = select.select([leader], [], [], seconds)
            if ready:
                try:
                    out.extend(os.read(leader, 65536))
                except OSError:   # the terminal's other end closed
                    return False
            return True

        try:
            deadline = time.time() + 30
            while not os.path.exists(port_file) and time.time() < deadline and proc.poll() is None:
                read_some(0.05)
            with open(port_file) as f:
                port = int(f.read())
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("POST", "/api/quillop", body=sample_report(), headers={"Content-Type": "application/json"})
            self.assertEqual(c.getresponse().status, 200)
            c.close()
            proc.send_signal(signal.SIGTERM)
            deadline = time.time() + 20
            while b"stopped" not in out and time.time() < deadline and read_some(0.1):
                pass
            self.assertEqual(proc.wait(20), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            os.close(leader)
        lines = [l for l in out.decode("utf-8", "replace").replace("\r", "").splitlines() if l]
        self.assertTrue(any(" POST /api/quillop 200 " in l for l in lines), lines)
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT", "a terminal shows the line as it is")

    def test_every_request_line_is_written_by_a_stop(self):
        r = self.receiver("--rate", "0")
        receipts, lock = [], threading.Lock()

        def client(n, worker):
            c = http.client.HTTPConnection("127.0.0.1", r.port, timeout=10)
            try:
                for i in range(n):
                    c.request("POST", "/api/quillop", body=sample_report("w%d-%d" % (worker, i)),
                              headers={"Content-Type": "application/json"})
                    resp = c.getresponse()
                    body = resp.read()
                    if resp.status == 200:
                        with lock:
                            receipts.append(json.loads(body)["id"])
            finally:
                c.close()

        workers = [threading.Thread(target=client, args=(75, w)) for w in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(60)
        self.assertEqual(len(receipts), 300)
        # At once, while the last lines are still gathered in the buffer.
        lines = stopped_log(r).splitlines()
        logged = [l.split()[5] for l in lines if " POST /api/quillop 200 " in l]
        self.assertEqual(sorted(logged), sorted(receipts))
        # The requests answered before the stop come before its line.
        stopping = next(i for i, l in enumerate(lines) if "stopping:" in l)
        last_request = max(i for i, l in enumerate(lines) if " POST " in l)
        self.assertLess(last_request, stopping)


if __name__ == "__main__":
    unittest.main()
