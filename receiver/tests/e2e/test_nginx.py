"""The shipped nginx sample (receiver/dist/nginx-corvantis-receiver.conf) in front of the real
receiver: a real nginx of its own on loopback, run from the sample with only its addresses,
paths and certificate replaced, and the real player's program through it while the receiver
restarts. nginx's own replies must be the receiver's JSON, the ACME challenge must be served
on port 80 and every HTTPS reply must carry HSTS."""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import receiver as launcher  # noqa: E402
from receiver import BackendTest  # noqa: E402
import harness  # noqa: E402  (the player's programs' own test harness)

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
SAMPLE = os.path.join(launcher.SOURCE, "receiver", "dist", "nginx-corvantis-receiver.conf")
REPLIES = os.path.join(launcher.SOURCE, "receiver", "src", "http", "replies.h")
PROGRAM = os.environ.get("CORVANTIS_PROGRAM", "")
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
JSON_TYPE = "application/json; charset=utf-8"
HSTS = "max-age=31536000"
DELIVERED = re.compile(r"  ✔ 已送出，回條編號：(VO-[0-9A-Z-]+)（回報問題時附上這個編號）\n")
REFUSED = "  ✘ 伺服器拒收（HTTP %d）%s\n"

# What the test replaces in the sample, each string exactly once: addresses, the upstream's
# port, the certificate and the ACME folder. Nothing else is touched, so the test runs the
# shipped file; a change to these lines in the sample fails here instead of going untested.
SUBSTITUTIONS = (
    ("listen 80;", "listen 127.0.0.1:{http};"),
    ("listen [::]:80;", ""),
    ("listen 443 ssl http2;", "listen 127.0.0.1:{https} ssl http2;"),
    ("listen [::]:443 ssl http2;", ""),
    ("server 127.0.0.1:8080;", "server 127.0.0.1:{upstream};"),
    ("/etc/letsencrypt/live/game.example.net/fullchain.pem", "{cert}"),
    ("/etc/letsencrypt/live/game.example.net/privkey.pem", "{key}"),
    ("root /var/www/acme;", "root {webroot};"),
)

# The rest of an nginx.conf, as Debian's gives it around sites-enabled/, with everything nginx
# writes in the test's folder: its own instance, never the system's service.
MAIN = """daemon off;
master_process off;
pid {folder}/nginx.pid;
error_log {folder}/error.log info;
events {{ worker_connections 256; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log {folder}/access.log;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    include {folder}/corvantis.conf;
}}
"""


def receiver_text(name):
    """One of the receiver's sentences, read from its source."""
    with open(REPLIES, encoding="utf-8") as f:
        return re.search(r'\b%s = "([^"]*)"' % name, f.read()).group(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def site_config(values):
    with open(SAMPLE, encoding="utf-8") as f:
        text = f.read()
    for old, new in SUBSTITUTIONS:
        if text.count(old) != 1:
            raise AssertionError("the sample holds %r %d times, the test expects it once" % (old, text.count(old)))
        text = text.replace(old, new.format(**values))
    return text


class Nginx:
    """nginx from the sample on two free loopback ports (tried again on other ports when one
    was taken meanwhile), stopped with SIGQUIT when the test ends."""

    def __init__(self, testcase, upstream, certs):
        self.folder = tempfile.mkdtemp(prefix="corvantis-nginx-")
        testcase.addCleanup(shutil.rmtree, self.folder, True)
        self.webroot = os.path.join(self.folder, "acme")
        os.makedirs(os.path.join(self.webroot, ".well-known", "acme-challenge"))
        conf = os.path.join(self.folder, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(MAIN.format(folder=self.folder))
        for _ in range(5):
            self.http, self.https = free_port(), free_port()
            with open(os.path.join(self.folder, "corvantis.conf"), "w", encoding="utf-8") as f:
                f.write(site_config({"http": self.http, "https": self.https, "upstream": upstream,
                                     "cert": certs["server.pem"], "key": certs["server.key"],
                                     "webroot": self.webroot}))
            if self.start(conf):
                testcase.addCleanup(self.stop)
                return
        raise RuntimeError("nginx did not start:\n" + self.errors())

    def start(self, conf):
        pid_file = os.path.join(self.folder, "nginx.pid")
        with open(os.path.join(self.folder, "stderr"), "ab") as err:
            self.proc = subprocess.Popen([NGINX, "-p", self.folder, "-c", conf], stdin=subprocess.DEVNULL,
                                         stdout=err, stderr=err)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                if "Address already in use" in self.errors():
                    return False
                raise RuntimeError("nginx ended early:\n" + self.errors())
            # nginx writes its pid file once its ports are bound.
            if os.path.exists(pid_file) and harness.read_text(pid_file).strip() == str(self.proc.pid):
                return True
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("nginx did not start:\n" + self.errors())

    def errors(self):
        text = ""
        for name in ("stderr", "error.log"):
            path = os.path.join(self.folder, name)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    text += f.read().decode("utf-8", "replace")
        return text

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def request(self, method, path, body=None, headers=None, tls=None, chunked=False):
        """One request over HTTPS (tls: an ssl context) or plain HTTP: status, headers (the
        last of each name, and "hsts" counting Strict-Transport-Security lines), body."""
        if tls:
            conn = http.client.HTTPSConnection("127.0.0.1", self.https, timeout=15, context=tls)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.http, timeout=15)
        try:
            conn.request(method, path, body=body, headers=headers or {}, encode_chunked=chunked)
            r = conn.getresponse()
            got = {k.lower(): v for k, v in r.getheaders()}
            got["hsts"] = [v for k, v in r.getheaders() if k.lower() == "strict-transport-security"]
            return r.status, got, r.read()
        finally:
            conn.close()


class PinnedReceiver(launcher.Receiver):
    """The receiver that comes back on its own port after a stop, where nginx looks for it:
    the first start takes any free port (0), a restart the one it had."""
    port = 0

    def start(self):
        port_file = os.path.join(self.backend.folder, "port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        if getattr(self, "log", None):
            self.log.close()
        command = [launcher.RECEIVER, "serve", "--listen", "127.0.0.1:%d" % self.port,
                   "--port-file", port_file] + self.backend.options() + self.args
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(command, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(port_file) and harness.read_text(port_file).strip():
                self.port = int(harness.read_text(port_file).strip())
                return
            if self.proc.poll() is not None:
                raise RuntimeError("receiver ended early:\n" + self.log_text())
            time.sleep(0.02)
        raise RuntimeError("receiver did not start")


class BehindNginx(BackendTest):
    KIND = "sqlite"

    def setUp(self):
        super().setUp()
        if not os.path.exists(NGINX):
            self.skipTest("nginx is not installed (scripts/setup.sh)")
        self.certs = harness.make_test_ca(tempfile.mkdtemp(prefix="corvantis-ca-"))
        self.addCleanup(shutil.rmtree, os.path.dirname(self.certs["ca.pem"]), True)
        self.tls = ssl.create_default_context(cafile=self.certs["ca.pem"])
        self.receiver = PinnedReceiver(self.backend, "--rate", "0")
        self.addCleanup(self.receiver.kill)
        self.nginx = Nginx(self, self.receiver.port, self.certs)

    def https(self, method, path, body=None, headers=None, chunked=False):
        return self.nginx.request(method, path, body, headers, tls=self.tls, chunked=chunked)

    def assert_receivers_form(self, status, headers, body, want_status, want_text):
        self.assertEqual(status, want_status, body)
        self.assertEqual(headers.get("content-type"), JSON_TYPE, body)
        self.assertEqual(body.decode("utf-8"), '{"error":"%s"}' % want_text)
        self.assertEqual(headers["hsts"], [HSTS])

    def run_program(self, url, pings):
        """The Linux player's program once, with the test CA alone as its trusted bundle."""
        if not PROGRAM or not os.path.exists(PROGRAM):
            self.skipTest("the Linux program is not built")
        if not launcher.IS_ROOT:
            self.skipTest("the test CA is bound over the system's only as root")
        harness.PROGRAM, harness.BUILD = PROGRAM, "linux"
        # Runs within one second can write the same bytes, which the receiver takes for a
        # retry: the count of echoes tells the runs apart.
        folder = harness.make_folder(self, {"Targets": "127.0.0.1", "Ports": "", "PingCount": str(pings),
                                            "TcpCount": "0", "IntervalMs": "50", "UploadUrl": url})
        return harness.run_program(folder, binds=[(self.certs["bundle.pem"], BUNDLE)])

    def check_delivered(self, result):
        self.assertEqual(result.code, 0, result.text)
        m = DELIVERED.search(result.text)
        self.assertIsNotNone(m, result.text)
        _, js = result.result_files()
        with open(js[0], "rb") as f:
            self.assertEqual(self.backend.stored_body(m.group(1)), f.read())

    def test_the_program_through_a_receiver_restart(self):
        url = "https://127.0.0.1:%d/api/quillop" % self.nginx.https
        self.check_delivered(self.run_program(url, 2))
        self.assertEqual(self.receiver.terminate(), 0, self.receiver.log_text())
        down = self.run_program(url, 3)
        self.assertEqual(down.code, 2, down.text)
        self.assertIn(REFUSED % (502, receiver_text("kCannotStore")), down.text)
        self.receiver.start()
        self.check_delivered(self.run_program(url, 4))
        wrong = self.run_program("https://127.0.0.1:%d/api/other" % self.nginx.https, 5)
        self.assertEqual(wrong.code, 2, wrong.text)
        self.assertIn(REFUSED % (404, receiver_text("kNoSuchPath")), wrong.text)

    def test_replies_while_the_receiver_is_down_and_after(self):
        status, headers, body = self.https("GET", "/healthz")
        self.assertEqual((status, body), (200, b'{"status":"ok"}'))
        self.assertEqual(headers["hsts"], [HSTS], "one HSTS line, nginx's")
        self.assertEqual(self.receiver.terminate(), 0, self.receiver.log_text())
        for path, text in (("/api/quillop", "kCannotStore"), ("/healthz", "kBusy"), ("/desk/", "kBusy")):
            with self.subTest(path=path):
                method = "POST" if path == "/api/quillop" else "GET"
                status, headers, body = self.https(method, path, launcher.sample_report() if method == "POST" else None)
                self.assert_receivers_form(status, headers, body, 502, receiver_text(text))
                self.assertEqual(headers.get("retry-after"), "5")
        self.receiver.start()
        status, _, body = self.https("POST", "/api/quillop", launcher.sample_report(), {"Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.backend.stored_body(json.loads(body)["id"]), launcher.sample_report())
        status, headers, body = self.https("GET", "/nowhere")
        self.assert_receivers_form(status, headers, body, 404, receiver_text("kNoSuchPath"))

    def test_a_body_over_the_limit_gets_the_receivers_413(self):
        big = launcher.sample_report(note="x" * (64 * 1024))
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                body = iter([big[:1000], big[1000:]]) if chunked else big
                status, headers, reply = self.https("POST", "/api/quillop", body,
                                                    {"Content-Type": "application/json"}, chunked)
                self.assert_receivers_form(status, headers, reply, 413, receiver_text("kTooLarge"))
        self.assertNotIn(" 413 ", self.receiver.log_text(), "nginx answered, not the receiver")
        # The same bytes as the receiver's own answer to the same body.
        status, headers, own = self.receiver.post(big)
        self.assertEqual((status, headers.get("Content-Type"), own), (413, JSON_TYPE, reply))

    def test_port_80_serves_the_acme_challenge_and_sends_the_rest_to_https(self):
        token = "Zx81-qK_0aBcD"
        with open(os.path.join(self.nginx.webroot, ".well-known", "acme-challenge", token), "wb") as f:
            f.write(b"Zx81-qK_0aBcD.thumbprint")
        status, headers, body = self.nginx.request("GET", "/.well-known/acme-challenge/" + token)
        self.assertEqual((status, body), (200, b"Zx81-qK_0aBcD.thumbprint"))
        self.assertEqual(headers["hsts"], [], "no HSTS over plain HTTP")
        cases = (("/.well-known/acme-challenge/missing", 404, None),
                 ("/api/quillop", 301, "https://localhost/api/quillop"),
                 ("/.well-known/other", 301, "https://localhost/.well-known/other"))
        for path, want, location in cases:
            with self.subTest(path=path):
                status, headers, _ = self.nginx.request("GET", path, headers={"Host": "localhost"})
                self.assertEqual(status, want)
                self.assertEqual(headers.get("location"), location)


if __name__ == "__main__":
    unittest.main(verbosity=2)
