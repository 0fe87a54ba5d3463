"""Alerts end to end: the real receiver posting to a webhook receiver of the test's own on
loopback (Python's http.server, over HTTP and over HTTPS with a CA the test makes with the
openssl command), on SQLite and on a throwaway PostgreSQL.

Each message arrives once and in order; a webhook that is down for a while, answers 500 or
429 with Retry-After, or hangs gets the message once when it recovers, every try with the
same Idempotency-Key; a receiver killed (SIGKILL) while the webhook hangs on its post posts it
again after its restart with the same key; two receivers on one database post each message
once; the json format's signature verifies with the secret and not with another; the alert
subcommands as a table; the webhook's address is never shown whole, never logged and never
in the store's file in the clear.
"""
import hashlib
import hmac
import http.server
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from receiver import BACKENDS, Backend, IS_ROOT, RECEIVER, Receiver, sample_report  # noqa: E402
import desk  # noqa: E402

SECRET_PATH = "hook-SECRET-7f3a9c"   # the part of the address that must never be shown
SECRET = "signing-secret-of-the-test"
NO_PROXY = {"no_proxy": "127.0.0.1", "NO_PROXY": "127.0.0.1"}
os.environ.update(NO_PROXY)   # the subcommands' posts too go straight to loopback
# Short pauses and time-outs, so that retries come within a second or two.
FAST = ["--alert-retry-first", "200", "--alert-retry-max", "3000", "--alert-connect-timeout", "500",
        "--alert-timeout", "1000", "--alert-lease", "2000"]


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def make_ca(folder):
    """A CA and a certificate it signed for 127.0.0.1; returns (ca.pem, hook.pem, hook.key)."""
    ca_key, ca, key, csr, pem = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "hook.key", "hook.csr", "hook.pem"))
    ext = os.path.join(folder, "hook.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                    "-days", "2", "-subj", "/CN=Corvantis test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", pem, "-days", "2", "-extfile", ext], **quiet)
    return ca, pem, key


class Webhook:
    """A webhook receiver on 127.0.0.1 (HTTPS when given a certificate). Each post takes the
    next of its scripted answers ("ok", "500", "404", "429:SECONDS", "hang": no answer for
    10 s, "hold": no answer until release()), then "ok"; every post is recorded with its time,
    headers and body. stop() closes the port; start() opens the same one again."""

    def __init__(self, tls=None, delay=0.0):
        self.tls, self.delay = tls, delay
        self.script, self.posts = [], []
        self.lock = threading.Lock()
        self.released = threading.Event()
        self.port = 0
        self.server = None
        self.start()

    def start(self):
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with hook.lock:
                    answer = hook.script.pop(0) if hook.script else "ok"
                    hook.posts.append({"time": time.monotonic(), "headers": dict(self.headers), "body": body,
                                       "answer": answer})
                if hook.delay:
                    time.sleep(hook.delay)
                if answer in ("hang", "hold"):
                    (time.sleep if answer == "hang" else hook.released.wait)(10)
                    self.close_connection = True
                    return
                status, headers = 200, {}
                if answer.startswith("429:"):
                    status, headers = 429, {"Retry-After": answer[4:]}
                elif answer != "ok":
                    status = int(answer)
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.server.daemon_threads = True
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.tls[0], self.tls[1])
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def release(self):
        self.released.set()

    def url(self):
        return "%s://127.0.0.1:%d/%s" % ("https" if self.tls else "http", self.port, SECRET_PATH)

    def keys(self):
        with self.lock:
            return [p["headers"].get("Idempotency-Key") for p in self.posts]

    def delivered(self):
        """Idempotency-Key -> how many posts of it were answered 2xx."""
        with self.lock:
            out = {}
            for p in self.posts:
                if p["answer"] == "ok":
                    k = p["headers"].get("Idempotency-Key")
                    out[k] = out.get(k, 0) + 1
            return out

    def wait_for(self, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if what():
                return
            time.sleep(0.02)
        raise AssertionError("the webhook did not get what was awaited within %d s: %s" % (timeout, self.keys()))


class AlertTest(unittest.TestCase):
    KIND = "sqlite"

    def setUp(self):
        if not os.path.exists(RECEIVER):
            self.skipTest("no built receiver")
        if self.KIND == "postgres" and not IS_ROOT:
            self.skipTest("a PostgreSQL cluster needs root (runuser postgres)")
        self.backend = Backend(self.KIND)
        self.addCleanup(self.backend.remove)
        self.backend.cli("token", "list", "--create")   # the store, made
        self.key_file = os.path.join(self.backend.folder, "alert.key")
        self.secret_file = os.path.join(self.backend.folder, "secret")
        with open(self.secret_file, "w") as f:
            f.write(SECRET + "\n")
        self.ca, pem, key = make_ca(self.backend.folder)
        self.tls = (pem, key)
        self.shown = []   # every text the receiver wrote, checked for the address at the end
        self.addCleanup(self.never_shown)

    def webhook(self, **kw):
        hook = Webhook(**kw)
        self.addCleanup(hook.stop)
        self.addCleanup(hook.release)
        return hook

    def alert(self, *args, check=True):
        run = self.backend.cli("alert", *args, "--alert-key-file", self.key_file, "--alert-ca", self.ca, *FAST,
                               check=False)
        self.shown += [run.stdout.decode(), run.stderr.decode()]
        if check:
            self.assertEqual(run.returncode, 0, run.stderr.decode())
        return run

    def add(self, name, hook, fmt="json", secret=True):
        args = ["add", name, "--url", hook.url(), "--format", fmt] + (["--secret-file", self.secret_file] if secret else [])
        return self.alert(*args)

    def queue(self, name):
        """A test message queued for the serving receiver; its Idempotency-Key."""
        out = self.alert("test", name, "--no-wait").stdout.decode()
        return re.search(r"Idempotency-Key (\S+?)）", out).group(1)

    def serve(self, backend=None, *args):
        r = Receiver(backend or self.backend, "--alert-key-file", self.key_file, "--alert-ca", self.ca, *FAST,
                     "--alert-poll", "50", *args, env=NO_PROXY)
        self.addCleanup(r.kill)
        self.addCleanup(lambda: self.shown.append(read_text(r.log_path)))
        return r

    def never_shown(self):
        for text in self.shown:
            self.assertNotIn(SECRET_PATH, text)
            self.assertNotIn(SECRET, text)
        # Nor in the store's files in the clear (SQLite: the file and its log).
        for name in ("reports.db", "reports.db-wal"):
            path = os.path.join(self.backend.data, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    raw = f.read()
                self.assertNotIn(SECRET_PATH.encode(), raw)
                self.assertNotIn(SECRET.encode(), raw)
        if self.backend.database:
            dump = subprocess.run(["pg_dump", self.backend.database], stdout=subprocess.PIPE, check=True).stdout
            self.assertNotIn(SECRET_PATH.encode(), dump)


class Delivery(AlertTest):
    def test_each_message_once_in_order_and_signed(self):
        hook = self.webhook(tls=self.tls)
        self.add("ops", hook)
        r = self.serve()
        keys = [self.queue("ops") for _ in range(4)]
        hook.wait_for(lambda: r.metric("corvantis_alerts_sent_total") == 4)
        time.sleep(0.5)   # nothing more comes
        self.assertEqual(hook.keys(), keys)
        for p in hook.posts:
            body, h = p["body"], p["headers"]
            doc = json.loads(body)
            self.assertEqual((doc["version"], doc["kind"], doc["id"]), (1, "test", h["Idempotency-Key"]))
            ts = h["X-Corvantis-Timestamp"]
            self.assertLess(abs(int(ts) - time.time()), 60)
            for secret, verifies in ((SECRET, True), ("another secret", False)):
                mac = "sha256=" + hmac.new(secret.encode(), ts.encode() + b"." + body, hashlib.sha256).hexdigest()
                self.assertEqual(hmac.compare_digest(mac, h["X-Corvantis-Signature"]), verifies)

    def test_a_troubled_webhook_gets_the_message_once_when_it_recovers(self):
        hook = self.webhook()
        self.add("ops", hook, fmt="discord", secret=False)
        r = self.serve()
        cases = [("answers 500, twice", ["500", "500"]), ("answers 429 with Retry-After", ["429:2"]),
                 ("hangs past the time-out", ["hang"]), ("is down for a while", "down")]
        for name, script in cases:
            with self.subTest(webhook=name):
                before = len(hook.posts)
                if script == "down":
                    hook.stop()
                else:
                    hook.script = list(script)
                key = self.queue("ops")
                if script == "down":
                    time.sleep(1.5)   # tries that find no one listening
                    hook.start()
                hook.wait_for(lambda: hook.delivered().get(key) == 1)
                time.sleep(0.6)   # longer than a retry's pause: nothing more comes
                posts = hook.posts[before:]
                self.assertEqual({p["headers"]["Idempotency-Key"] for p in posts}, {key})
                self.assertEqual([p["answer"] for p in posts], ([] if script == "down" else script) + ["ok"])
                self.assertEqual(hook.delivered()[key], 1)
                if script == ["429:2"]:
                    self.assertGreaterEqual(posts[1]["time"] - posts[0]["time"], 1.9)
        self.assertEqual(r.metric("corvantis_alerts_sent_total"), len(cases))
        self.assertEqual(r.metric("corvantis_alerts_waiting"), 0)

    def test_a_receiver_killed_while_posting_posts_again_after_its_restart_with_the_same_key(self):
        hook = self.webhook(tls=self.tls)
        self.add("ops", hook)
        hook.script = ["hold"]
        r = self.serve()
        key = self.queue("ops")
        hook.wait_for(lambda: len(hook.posts) == 1)
        # Meanwhile intake and the desk's health answer as ever (a generous bound: normally ms).
        started = time.monotonic()
        self.assertEqual(r.post(sample_report("while the webhook hangs"))[0], 200)
        self.assertEqual(r.get("/healthz")[0], 200)
        self.assertLess(time.monotonic() - started, 1.0)
        r.kill()   # SIGKILL while the webhook holds the post
        self.assertFalse(hook.delivered())
        r2 = self.serve()
        hook.wait_for(lambda: r2.metric("corvantis_alerts_sent_total") == 1)
        self.assertEqual(hook.keys(), [key, key])
        self.assertEqual(hook.delivered(), {key: 1})

    def test_given_up_and_refused_messages_are_failed_and_shown_on_the_desk(self):
        hook = self.webhook()
        self.add("ops", hook)
        self.add("gone", hook, fmt="slack", secret=False)
        self.backend.cli("user", "add", desk.ADMIN, input=(desk.PASSWORD + "\n").encode())
        r = self.serve(None, "--alert-give-up", "1")
        hook.script = ["500"] * 100
        self.queue("ops")
        hook.wait_for(lambda: r.metric("corvantis_alerts_failed_total") == 1)
        hook.script = ["404"]
        self.queue("gone")   # a 4xx is not tried again
        hook.wait_for(lambda: r.metric("corvantis_alerts_failed_total") == 2, timeout=10)
        self.assertEqual(hook.keys()[-1], hook.posts[-1]["headers"]["Idempotency-Key"])
        self.assertEqual([p["answer"] for p in hook.posts].count("404"), 1)
        client = desk.Client(r.port)
        client.sign_in()
        page = client.get("/desk/alerts")
        self.assertEqual(page.status, 200)
        self.assertIn("http://127.0.0.1:%d/***" % hook.port, page.text)
        failed = page.text.split('id="failed"')[1].split("</table>")[0]
        self.assertEqual(failed.count("失敗"), 2)
        self.assertIn("HTTP 404", failed)
        self.assertIn("放棄", failed)
        self.shown.append(page.text)


class Shared(AlertTest):
    KIND = "postgres"

    def test_two_receivers_on_one_database_post_each_message_once(self):
        other = Backend("postgres", database=self.backend.database)   # its own folder, the same database
        self.addCleanup(shutil.rmtree, other.folder, True)
        self.backend.cli("token", "list", "--create")   # the store again (the database was emptied)
        hook = self.webhook(delay=0.1)   # slow enough that both are posting at once
        for name in ("a", "b", "c"):
            self.add(name, hook, secret=False)
        r1, r2 = self.serve(), self.serve(other)
        keys = [self.queue(name) for _ in range(4) for name in ("a", "b", "c")]
        sent = lambda: r1.metric("corvantis_alerts_sent_total") + r2.metric("corvantis_alerts_sent_total")  # noqa: E731
        hook.wait_for(lambda: sent() == len(keys), timeout=30)
        time.sleep(0.5)
        self.assertEqual(sorted(hook.keys()), sorted(keys))   # each posted once
        self.assertEqual(sent(), len(keys))


class Commands(AlertTest):
    def test_the_alert_subcommands(self):
        hook = self.webhook(tls=self.tls)
        url = hook.url()
        missing = os.path.join(self.backend.folder, "no-such-file")
        cases = [
            # arguments, exit code, what standard output or standard error says
            (["add", "ops", "--url", url, "--format", "json", "--secret-file", self.secret_file], 0,
             "已新增警報「ops」：json，https://127.0.0.1:%d/***，附簽章" % hook.port),
            (["add", "ops", "--url", url, "--format", "slack"], 1, "已經有名為「ops」的警報"),
            (["add", "chat", "--url", url, "--format", "slack"], 0, "已新增警報「chat」"),
            (["add", "x", "--url", url, "--format", "teams"], 105, "teams"),
            (["add", "x", "--url", "ftp://127.0.0.1/" + SECRET_PATH, "--format", "json"], 1, "--url 須為"),
            (["add", "x", "--url", url, "--format", "json", "--secret-file", missing], 1, "無法讀取 --secret-file"),
            (["list"], 0, "ops\tjson\thttps://127.0.0.1:%d/***\t附簽章" % hook.port),
            (["test", "ops"], 0, "測試訊息已送達（HTTP 200）"),
            (["test", "nobody"], 1, "沒有名為「nobody」的警報"),
            (["remove", "chat"], 0, "已移除警報「chat」"),
            (["remove", "chat"], 1, "沒有名為「chat」的警報"),
        ]
        for args, code, said in cases:
            with self.subTest(args=" ".join(args)):
                run = self.alert(*args, check=False)
                self.assertEqual(run.returncode, code, run.stderr.decode())
                self.assertIn(said, run.stdout.decode() + run.stderr.decode())
        self.assertEqual(os.stat(self.key_file).st_mode & 0o777, 0o600)
        self.assertNotIn("chat", self.alert("list").stdout.decode())
        # Without the test's CA the certificate is not trusted: not delivered, and said so.
        run = self.backend.cli("alert", "test", "ops", "--alert-key-file", self.key_file, *FAST, check=False)
        self.shown += [run.stdout.decode(), run.stderr.decode()]
        self.assertEqual(run.returncode, 1)
        self.assertIn("還沒有送達：連線失敗", run.stderr.decode())
        # Another key file cannot open the sealed address.
        run = self.backend.cli("alert", "test", "ops", "--alert-key-file", missing, check=False)
        self.assertEqual(run.returncode, 1)
        self.assertIn("無法讀取警報金鑰檔", run.stderr.decode())
        self.assertEqual(len(hook.delivered()), 1)


def per_backend(cls):
    module = sys.modules[cls.__module__]
    for kind in BACKENDS:
        setattr(module, "%s_%s" % (cls.__name__, kind), type("%s_%s" % (cls.__name__, kind), (cls,), {"KIND": kind}))


per_backend(Delivery)
del Delivery
del AlertTest

if __name__ == "__main__":
    unittest.main()
