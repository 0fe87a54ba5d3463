"""HTTP at its edges: a request's limits over all its reads (header, chunk extensions,
trailers) with the process's memory read from /proc, malformed requests, time-outs that
are answered, connections per address, forwarded senders, reply headers, /healthz
following the store, and SIGHUP taking a renewed TLS certificate."""
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import receiver as launcher  # noqa: E402
from receiver import RECEIVER, BackendTest, error_text, per_backend, sample_report  # noqa: E402

HEADER_LIMIT = 8 * 1024


def exchange(port, data, timeout=5, source="127.0.0.1", pause=None):
    """Sends bytes (a send the server cut short is fine) and returns what came back until
    the server closed. pause: (seconds, more bytes) sent after a wait."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    try:
        try:
            s.sendall(data)
            if pause:
                time.sleep(pause[0])
                s.sendall(pause[1])
        except OSError:
            pass
        return launcher.read_until_closed(s)
    finally:
        s.close()


def chunked(path, data, trailer=b"", extension=b"", head=b""):
    return (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n%s"
            b"Transfer-Encoding: chunked\r\n\r\n%x%s\r\n%s\r\n0\r\n%s\r\n"
            % (path.encode(), head, len(data), extension, data, trailer))


def fields(count, name=b"X-T", size=1000):
    return (name + b": " + b"a" * size + b"\r\n") * count


def memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        values = dict(line.split(":", 1) for line in f)
    return int(values["VmRSS"].split()[0]), int(values["VmHWM"].split()[0])


class Requests(BackendTest):
    KIND = "sqlite"

    def setUp(self):
        super().setUp()
        self.r = self.receiver("--rate", "0", "--request-timeout", "3000")

    def status_of(self, data, **kw):
        reply = exchange(self.r.port, data, **kw)
        return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.") else reply[:40]

    def test_chunk_extensions_and_trailers_count_against_the_header_limit(self):
        report = sample_report("trailer")
        cases = [
            ("a small trailer", chunked("/api/quillop", report, trailer=b"X-Sum: 1\r\n"), 200),
            ("a 9 KiB trailer on an upload", chunked("/api/quillop", report, trailer=fields(9)), 431),
            ("a 100 KiB trailer on /healthz", chunked("/healthz", b"x", trailer=fields(100)), 431),
            ("one 100 KiB trailer field", chunked("/healthz", b"x", trailer=fields(1, size=100000)), 431),
            ("a 9 KiB chunk extension", chunked("/api/quillop", report, extension=b";e=" + b"a" * 9000), 431),
            ("header and trailer each under, together over",
             chunked("/api/quillop", report, head=fields(5), trailer=fields(4)), 431),
            ("a body in 1-byte chunks far over the limit on the wire",
             b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             + b"1\r\nx\r\n" * 15000 + b"0\r\n\r\n", 413),
        ]
        for what, data, status in cases:
            with self.subTest(what):
                self.assertEqual(self.status_of(data), status)
        self.assertEqual(self.r.request("GET", "/healthz")[0], 200, "still serving")

    def test_header_fields_over_the_limit_in_one_write_get_431(self):
        # 8-byte fields after a 24-byte request line: every read of the receiver ends on a
        # field's end, so only a count over the whole request sees 160 KB.
        data = b"GET /healthz HTTP/1.1\r\n" + b"X-a: b\r\n" * 20000 + b"Host: x\r\n\r\n"
        self.assertEqual(self.status_of(data), 431)
        just_under = b"GET /healthz HTTP/1.1\r\n" + b"X-a: b\r\n" * 900 + b"Host: x\r\n\r\n"
        self.assertEqual(self.status_of(just_under), 200)

    def test_memory_stays_bounded_under_trailer_and_header_bombs(self):
        # Eight senders of a 4 MB trailer and eight of 2 MB of header fields at once: the
        # process's peak memory grows by less than 16 MiB (each request was stored whole).
        self.assertEqual(self.r.request("GET", "/healthz")[0], 200)
        _, peak_before = memory_kib(self.r.proc.pid)
        trailer_bomb = b"GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" \
            b"1\r\nx\r\n0\r\n" + fields(4000) + b"\r\n"
        header_bomb = b"GET /healthz HTTP/1.1\r\n" + b"X-a: b\r\n" * 250000 + b"Host: x\r\n\r\n"
        replies = []
        threads = [threading.Thread(target=lambda d=d: replies.append(exchange(self.r.port, d, timeout=20)[:12]))
                   for d in [trailer_bomb] * 8 + [header_bomb] * 8]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        _, peak_after = memory_kib(self.r.proc.pid)
        self.assertLess(peak_after - peak_before, 16 * 1024, "VmHWM grew from %d to %d KiB" % (peak_before, peak_after))
        self.assertNotIn(b"HTTP/1.1 200", replies)
        self.assertEqual(self.r.request("GET", "/healthz")[0], 200, "still serving")

    def test_malformed_requests_get_400(self):
        cases = [
            ("not HTTP", b"GARBAGE\r\n\r\n", 400),
            ("HTTP/1.1 without Host", b"GET /healthz HTTP/1.1\r\n\r\n", 400),
            ("two Host fields", b"GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("a broken Content-Length", b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400),
            ("a broken chunk size", b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    b"zz\r\nabc\r\n0\r\n\r\n", 400),
            ("a field without a colon", b"GET /healthz HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400),
            ("HTTP/1.0 without Host is fine", b"GET /healthz HTTP/1.0\r\n\r\n", 200),
        ]
        for what, data, status in cases:
            with self.subTest(what):
                reply = exchange(self.r.port, data)
                self.assertEqual(self.status_of(data), status, reply[:80])
        reply = exchange(self.r.port, b"GARBAGE\r\n\r\n")
        self.assertIn(b"application/json", reply)
        self.assertTrue(error_text(reply.split(b"\r\n\r\n", 1)[1]))

    def test_no_100_continue_for_http_1_0(self):
        body = sample_report("old client")
        head = (b"POST /api/quillop HTTP/1.0\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                b"Content-Length: %d\r\n\r\n" % len(body))
        reply = exchange(self.r.port, head, pause=(0.5, body))
        self.assertTrue(reply.startswith(b"HTTP/1.0 200 "), reply[:80])

    def test_a_timed_out_request_is_answered_408(self):
        r = self.receiver("--rate", "0", "--request-timeout", "800")
        for what, data in [("part of the header", b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nContent-Le"),
                           ("part of the body", b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{")]:
            with self.subTest(what):
                started = time.monotonic()
                reply = exchange(r.port, data, timeout=10)
                self.assertTrue(reply.startswith(b"HTTP/1.1 408 "), reply[:80])
                self.assertIn("逾時", error_text(reply.split(b"\r\n\r\n", 1)[1]))
                self.assertLess(time.monotonic() - started, 5)
        # A connection that never sent a byte is closed without a word.
        self.assertEqual(exchange(r.port, b"", timeout=10), b"")

    def test_a_port_file_that_cannot_be_written_stops_the_start(self):
        missing = os.path.join(self.backend.folder, "no", "such", "folder", "port")
        run = subprocess.run([RECEIVER, "serve", "--listen", "127.0.0.1:0", "--port-file", missing]
                             + self.backend.options(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn(b"port file", run.stderr)
        self.assertIn(missing.encode(), run.stderr)

    def test_replies_are_not_cached_nor_sniffed(self):
        token = self.backend.token()
        receipt = json.loads(self.r.post(sample_report("headers"))[2])["id"]
        replies = {
            "upload": self.r.post(sample_report("headers2")),
            "refused upload": self.r.post(b"{}"),
            "list": self.r.get("/api/reports", token),
            "one report": self.r.get("/api/reports/" + receipt, token),
            "no token": self.r.get("/api/reports"),
            "health": self.r.get("/healthz"),
            "metrics": self.r.get("/metrics"),
            "no such path": self.r.get("/nothing"),
        }
        for what, (status, headers, _) in replies.items():
            with self.subTest(what, status=status):
                self.assertEqual(headers.get("Cache-Control"), "no-store")
                self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
                self.assertNotIn("Strict-Transport-Security", headers)   # plain HTTP


class Senders(BackendTest):
    KIND = "sqlite"

    def test_every_forwarded_line_is_read_and_the_right_most_untrusted_address_is_the_sender(self):
        r = self.receiver("--rate", "0", "--trusted-proxy", "127.0.0.1")
        # The client wrote the first line (a forged loopback), the proxy added the second.
        forged = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 127.0.0.1\r\n" \
                 b"X-Forwarded-For: 203.0.113.9\r\n\r\n"
        self.assertTrue(exchange(r.port, forged).startswith(b"HTTP/1.1 401 "))
        body = sample_report("forwarded")
        upload = b"POST /api/quillop HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.1, 127.0.0.1\r\n" \
                 b"X-Forwarded-For: 203.0.113.7, 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
        self.assertTrue(exchange(r.port, upload).startswith(b"HTTP/1.1 200 "))
        token = self.backend.token()
        status, _, listing = r.get("/api/reports?name=forwarded", token)
        self.assertEqual([x["sender"] for x in json.loads(listing)["reports"]], ["203.0.113.7"])

    def test_one_address_cannot_take_every_connection(self):
        r = self.receiver("--rate", "0", "--max-connections", "100", "--max-connections-per-address", "10",
                          "--request-timeout", "20000", "--trusted-proxy", "127.0.0.4")
        hog = []
        for _ in range(150):
            s = socket.create_connection(("127.0.0.1", r.port), timeout=5, source_address=("127.0.0.2", 0))
            self.addCleanup(s.close)
            s.sendall(b"POST /api/quillop HTTP/1.1\r\n")   # and then nothing: a trickle that never ends
            hog.append(s)
        time.sleep(0.3)
        open_ones = 0
        for s in hog:
            s.settimeout(0.05)
            try:
                open_ones += 0 if s.recv(1) == b"" else 1
            except socket.timeout:
                open_ones += 1
            except ConnectionResetError:
                pass
        self.assertEqual(open_ones, 10)
        failures = 0
        for i in range(20):
            conn = http.client.HTTPConnection("127.0.0.1", r.port, timeout=5, source_address=("127.0.0.3", 0))
            try:
                conn.request("POST", "/api/quillop", sample_report("other-%d" % i), {"Content-Type": "application/json"})
                failures += conn.getresponse().status != 200
            except OSError:
                failures += 1
            finally:
                conn.close()
        self.assertEqual(failures, 0)
        # A trusted proxy carries many senders: it is held only to the overall cap.
        proxy = [socket.create_connection(("127.0.0.1", r.port), timeout=5, source_address=("127.0.0.4", 0))
                 for _ in range(30)]
        for s in proxy:
            self.addCleanup(s.close)
        time.sleep(0.3)
        status, _, text = r.get("/metrics")
        self.assertIn(b"corvantis_open_connections 41\n", text)   # 10 + 30 + this request's own


class Health(BackendTest):
    """/healthz follows whether the store takes reports, and answers within a second."""

    def timed_health(self, r):
        started = time.monotonic()
        status, _, body = r.get("/healthz")
        took = time.monotonic() - started
        self.assertLess(took, 1.0)
        return status, body

    @unittest.skipUnless(launcher.IS_ROOT, "a private mount namespace needs root")
    def test_sqlite_a_full_disk_is_503_until_a_write_succeeds(self):
        if self.KIND != "sqlite":
            self.skipTest("SQLite's own case")
        data = self.backend.data
        os.makedirs(data, exist_ok=True)
        wrap = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs -o size=16m tmpfs "%s" && exec "$@"' % data, "sh"]
        r = self.receiver("--rate", "0", wrap=wrap)
        self.assertEqual(r.post(sample_report("before"))[0], 200)
        self.assertEqual(self.timed_health(r), (200, b'{"status":"ok"}'))
        filler = os.path.join("/proc/%d/root%s" % (r.proc.pid, data), "filler")
        launcher.fill_until_full(filler)
        statuses = [r.post(sample_report("full-%d" % i, targets=4))[0] for i in range(30)]
        self.assertIn(503, statuses)
        if statuses[-1] == 503:
            status, body = self.timed_health(r)
            self.assertEqual(status, 503)
            self.assertIn("保存", error_text(body))
        os.unlink(filler)
        # With no upload arriving (a load balancer that stopped sending them), the write
        # that /healthz has a commit thread try brings it back.
        deadline = time.monotonic() + 5
        while self.timed_health(r)[0] != 200:
            self.assertLess(time.monotonic(), deadline, "/healthz stayed 503 after the disk had room again")
            time.sleep(0.1)
        self.assertEqual(r.post(sample_report("after"))[0], 200)
        self.assertEqual(self.timed_health(r)[0], 200)
        r.kill()

    @unittest.skipUnless(launcher.IS_ROOT, "a PostgreSQL cluster needs root")
    def test_postgres_a_lock_wait_and_a_stopped_database_are_503_within_a_second(self):
        if self.KIND != "postgres":
            self.skipTest("PostgreSQL's own case")
        r = self.receiver("--rate", "0")
        self.assertEqual(r.post(sample_report("before"))[0], 200)
        self.assertEqual(self.timed_health(r)[0], 200)
        cluster = self.backend.cluster
        command = ["psql", "-h", cluster.socket, "-U", "postgres", "-d", cluster.database, "-q", "-v", "ON_ERROR_STOP=1"]
        if launcher.IS_ROOT:
            command = ["runuser", "-u", "postgres", "--"] + command
        # From "/": the postgres user may not enter the test's folder (a checkout under a 0700 one).
        locker = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  cwd="/")
        self.addCleanup(locker.kill)
        locker.stdin.write(b"BEGIN;\nLOCK TABLE reports IN ACCESS EXCLUSIVE MODE;\n\\echo locked\n")
        locker.stdin.flush()
        self.assertEqual(locker.stdout.readline().strip(), b"locked")
        time.sleep(0.3)   # the probe's answer from before the lock is no longer reused
        for _ in range(3):
            status, body = self.timed_health(r)
            self.assertEqual(status, 503)
            self.assertIn("儲存區", error_text(body))
        locker.stdin.write(b"ROLLBACK;\n\\q\n")
        locker.stdin.close()
        locker.wait(30)
        deadline = time.time() + 10
        while self.timed_health(r)[0] != 200 and time.time() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.timed_health(r)[0], 200)
        # A stopped database: uploads fail, and so does /healthz until one is stored again.
        cluster.stop("immediate")
        self.assertEqual(r.post(sample_report("down"))[0], 503)
        self.assertEqual(self.timed_health(r)[0], 503)
        cluster.start()
        deadline = time.time() + 30
        while r.post(sample_report("up-%f" % time.time()))[0] != 200 and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.timed_health(r)[0], 200)



per_backend(Health)
del Health


def make_certificate(folder, name):
    key, pem = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
                    "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key, pem


class Tls(BackendTest):
    KIND = "sqlite"

    def served(self, r):
        """The certificate the receiver shows now (DER), and the headers of a /healthz."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection("127.0.0.1", r.port, timeout=10, context=context)
        try:
            conn.request("GET", "/healthz")
            reply = conn.getresponse()
            reply.read()
            return conn.sock.getpeercert(binary_form=True), reply.status, dict(reply.getheaders())
        finally:
            conn.close()

    def test_sighup_takes_a_renewed_certificate_and_keeps_serving(self):
        folder = self.backend.folder
        old_key, old_pem = make_certificate(folder, "old")
        new_key, new_pem = make_certificate(folder, "new")
        live = {"server.pem": os.path.join(folder, "live.pem"), "server.key": os.path.join(folder, "live.key")}
        for source, target in ((old_pem, live["server.pem"]), (old_key, live["server.key"])):
            with open(source, "rb") as f, open(target, "wb") as g:
                g.write(f.read())
        r = self.receiver("--rate", "0", tls=live)

        def der(pem):
            with open(pem) as f:
                return ssl.PEM_cert_to_DER_cert(f.read())

        cert, status, headers = self.served(r)
        self.assertEqual((cert, status), (der(old_pem), 200))
        self.assertEqual(headers.get("Strict-Transport-Security"), "max-age=31536000")
        self.assertEqual(headers.get("Cache-Control"), "no-store")
        # Renewed in place, then SIGHUP.
        os.replace(new_pem, live["server.pem"])
        os.replace(new_key, live["server.key"])
        r.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while "reloaded" not in r.log_text() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIsNone(r.proc.poll(), "SIGHUP ended the receiver")
        self.assertEqual(self.served(r)[0], der(live["server.pem"]))
        renewed = der(live["server.pem"])
        # A broken renewal keeps the certificate in use and says why.
        with open(live["server.pem"], "w") as f:
            f.write("not a certificate\n")
        r.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while "reload failed" not in r.log_text() and time.time() < deadline:
            time.sleep(0.05)
        self.assertIn("keeping the previous certificate", r.log_text())
        self.assertEqual(self.served(r)[0:2], (renewed, 200))
        lines = [l for l in r.log_text().splitlines() if "SIGHUP" in l]
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(r.terminate(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
