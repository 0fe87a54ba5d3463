"""Abuse: slow senders, oversized bodies and headers, many connections. The receiver
keeps answering the others within bounds, and the abusers are cut off by the limits."""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from receiver import BackendTest, sample_report  # noqa: E402

# Generous bounds for "answers the others": a loaded CI machine, not a benchmark.
ANSWER_WITHIN = 3.0


class Abuse(BackendTest):
    KIND = "sqlite"

    def timed_post(self, r, name):
        started = time.monotonic()
        status, _, _ = r.post(sample_report(name))
        return status, time.monotonic() - started

    def assertServesOthers(self, r, tag, count=10):
        for i in range(count):
            status, took = self.timed_post(r, "%s-%d" % (tag, i))
            self.assertEqual(status, 200)
            self.assertLess(took, ANSWER_WITHIN)

    def open_sockets(self, r, n, sources=1):
        """n connections, from 127.0.0.2 on, spread over that many source addresses."""
        socks = []
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", r.port), timeout=5,
                                         source_address=("127.0.0.%d" % (2 + i % sources), 0))
            socks.append(s)
            self.addCleanup(s.close)
        return socks

    @staticmethod
    def closed_by_server(s, timeout=10):
        s.settimeout(timeout)
        try:
            data = s.recv(65536)
            while data and not data.endswith(b"}") and b"\r\n\r\n" not in data:
                data += s.recv(65536)
            return True, data
        except ConnectionResetError:
            return True, b""
        except socket.timeout:
            return False, b""

    def test_slow_senders_are_cut_off_and_do_not_hold_the_others(self):
        r = self.receiver("--rate", "0", "--request-timeout", "1500")
        socks = self.open_sockets(r, 60, sources=2)
        stop = threading.Event()

        def trickle():
            # One byte of a request line every 200 ms: never a whole request in time.
            line = b"POST /api/quillop HTTP/1.1\r\nHost: x\r\n"
            for i in range(200):
                if stop.is_set():
                    return
                for s in socks:
                    try:
                        s.send(line[i % len(line):i % len(line) + 1])
                    except OSError:
                        pass
                time.sleep(0.2)

        t = threading.Thread(target=trickle, daemon=True)
        t.start()
        self.addCleanup(stop.set)
        self.assertServesOthers(r, "slow")
        time.sleep(1.6)
        for s in socks:
            closed, data = self.closed_by_server(s, 5)
            self.assertTrue(closed, "a slow sender is still connected after its time-out")
            self.assertTrue(data == b"" or data.startswith(b"HTTP/1.1 408 "), data[:80])
        stop.set()

    def test_oversized_bodies_and_headers_while_others_are_answered(self):
        r = self.receiver("--rate", "0")
        results = []

        def big_body():
            s = socket.create_connection(("127.0.0.1", r.port), timeout=10)
            try:
                s.sendall(b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n")
                sent = 0
                try:
                    while sent < 50000000:
                        s.sendall(b"x" * 65536)
                        sent += 65536
                except OSError:
                    pass
                results.append(("body", sent))
            finally:
                s.close()

        def big_header():
            s = socket.create_connection(("127.0.0.1", r.port), timeout=10)
            try:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
                try:
                    for _ in range(100):
                        s.sendall(b"X-Filler: " + b"a" * 1000 + b"\r\n")
                except OSError:
                    pass
                reply = s.recv(100)
                results.append(("header", reply[:12]))
            except OSError:
                results.append(("header", b"reset"))
            finally:
                s.close()

        threads = [threading.Thread(target=f) for f in [big_body] * 10 + [big_header] * 10]
        for t in threads:
            t.start()
        self.assertServesOthers(r, "big")
        for t in threads:
            t.join(30)
        bodies = [n for kind, n in results if kind == "body"]
        self.assertEqual(len(bodies), 10)
        # The receiver stops reading after its answer: nowhere near 50 MB got in.
        self.assertTrue(all(n < 50000000 for n in bodies), bodies)
        headers = [x for kind, x in results if kind == "header"]
        self.assertTrue(all(x in (b"HTTP/1.1 431", b"reset", b"") for x in headers), headers)

    def test_many_connections_are_capped_and_idle_ones_time_out(self):
        r = self.receiver("--rate", "0", "--max-connections", "100", "--max-connections-per-address", "0",
                          "--request-timeout", "1500")
        socks = self.open_sockets(r, 150)
        time.sleep(0.3)
        # Connections over the cap are closed at once; the rest time out when idle.
        cut = sum(1 for s in socks if self.closed_by_server(s, 0.05)[0])
        self.assertGreaterEqual(cut, 50)
        time.sleep(1.6)
        self.assertServesOthers(r, "after")

    def test_many_idle_connections_under_the_cap_do_not_stop_the_others(self):
        r = self.receiver("--rate", "0")
        self.open_sockets(r, 400, sources=8)   # 50 each: under the cap per address too
        self.assertServesOthers(r, "idle")


if __name__ == "__main__":
    unittest.main(verbosity=2)
