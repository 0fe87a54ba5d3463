"""A load client that records every receipt it was given.

As a module: Load(port).start() ... .stop() -> acknowledged receipts and status counts.
As a program: load.py PORT SECONDS [THREADS] prints reports/s and the statuses.
Each report is distinct (its note carries a counter) and goes on a connection of its own,
as the player's program sends it. Bounded by count and time; loopback only."""
import http.client
import json
import sys
import threading
import time
from collections import Counter

REPORT = ('{"v":1,"tool":"Corvantis 1.0","name":"load","note":"%s","os":"Windows 10 (10.0.19045) x64",'
          '"localTime":"2026-12-24 21:05:09","tzMinutes":480,"durationSec":1.5,"targets":['
          '{"host":"127.0.0.1","dns":{"ok":true,"ms":0.1,"ip":"127.0.0.1","err":""},'
          '"ping":{"sent":2,"ok":2,"min":0.1,"avg":0.1,"max":0.2,"jitter":0.1,"err":""},"tcp":[]}]}')


class Load:
    def __init__(self, port, threads=8, max_requests=200000, max_seconds=120, tag="n"):
        self.port, self.threads = port, threads
        self.max_requests, self.max_seconds, self.tag = max_requests, max_seconds, tag
        self.receipts = {}          # receipt -> the body it was given for
        self.statuses = Counter()
        self._lock = threading.Lock()
        self._count = 0
        self._stop = threading.Event()
        self._workers = []

    def _next(self):
        with self._lock:
            if self._count >= self.max_requests:
                return None
            self._count += 1
            return self._count

    def _work(self):
        deadline = time.monotonic() + self.max_seconds
        while not self._stop.is_set() and time.monotonic() < deadline:
            n = self._next()
            if n is None:
                return
            body = (REPORT % ("%s-%d" % (self.tag, n))).encode()
            status, reply = 0, b""
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            try:
                conn.request("POST", "/api/quillop", body, {"Content-Type": "application/json",
                                                            "Connection": "close"})
                r = conn.getresponse()
                status, reply = r.status, r.read()
            except (OSError, http.client.HTTPException):
                status, reply = 0, b""
            finally:
                conn.close()
            with self._lock:
                self.statuses[status] += 1
                if status == 200:
                    self.receipts[json.loads(reply)["id"]] = body
            if status != 200:
                time.sleep(0.01)

    def start(self):
        for _ in range(self.threads):
            t = threading.Thread(target=self._work, daemon=True)
            t.start()
            self._workers.append(t)
        return self

    def run(self):
        """Sends max_requests (or until max_seconds) and returns when all are answered."""
        self.start()
        for t in self._workers:
            t.join(self.max_seconds + 30)
        return self

    def stop(self):
        self._stop.set()
        for t in self._workers:
            t.join(30)
        return self

    def wait_for(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if predicate(self):
                    return True
            time.sleep(0.02)
        return False


if __name__ == "__main__":
    port, seconds = int(sys.argv[1]), float(sys.argv[2])
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    start = time.monotonic()
    load = Load(port, threads, max_seconds=seconds).start()
    time.sleep(seconds)
    load.stop()
    elapsed = time.monotonic() - start
    print("%.0f reports/s, statuses %s" % (len(load.receipts) / elapsed, dict(load.statuses)))
