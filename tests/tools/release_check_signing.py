"""Signs a player release of the built Corvantis.exe with scripts/release.sh --package and
checks the result.

The test makes everything it signs with in a temporary folder and deletes it after: a CA
that only it trusts, a code-signing certificate (as a PKCS#12 file and as a PEM pair with
an encrypted key) and a time-stamp authority, openssl ts behind a small HTTP server on
127.0.0.1. It checks:
- osslsigncode verify with the test CA passes, with the program's name, its URL and a
  time stamp from the test's authority; one changed byte in the program fails;
- SHA256SUMS and the zip hold the signed program, the guide shows how to see the
  signature and leaves out the SmartScreen advice;
- the password is never on a command line (what ps shows), in the environment of a
  program the release runs, in its output or in the release's files;
- a PEM pair with a password file signs as well, and a wrong password ends the release
  without an archive;
- the signed program still has its version resource and manifest and makes a whole
  loopback run under Wine.

The program and the build come from the environment, as for the end-to-end tests:
CORVANTIS_PROGRAM, CORVANTIS_BUILD ("win32"), CORVANTIS_SOURCE.
"""
import datetime
import glob
import hashlib
import http.server
import json
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
import release_check_exe  # noqa: E402
from harness import BUILD, PROGRAM, SOURCE  # noqa: E402

SIGNER = "Velmora 測試管理員"
# Spaces, quotes and shell characters: a password that quoting mistakes would show.
PASSWORD = "pw %s $HOME \"'; -in x" % secrets.token_hex(8)
# How long the time-stamp authority holds its answer: the signing step then lasts long
# enough to be seen in the process table.
TSA_DELAY = 1.0


def openssl(*args, env=None):
    subprocess.run(["openssl"] + list(args), check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)


def make_pki(folder):
    """Test CA, code-signing certificate (PKCS#12 and PEM pair, both under PASSWORD) and
    the time-stamp authority's certificate. Returns a dict of paths."""
    p = {k: os.path.join(folder, k) for k in
         ("ca.key", "ca.pem", "signer.key", "signer.csr", "signer.pem", "signer.p12",
          "signer-encrypted.key", "signer-chain.pem", "tsa.key", "tsa.csr", "tsa.pem",
          "signer.cnf", "tsa.cnf", "password")}
    env = dict(os.environ, CORVANTIS_TEST_PASSWORD=PASSWORD)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p["ca.key"],
            "-out", p["ca.pem"], "-days", "2", "-subj", "/CN=Corvantis Test Signing CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(p["signer.cnf"], "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    with open(p["tsa.cnf"], "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=critical,timeStamping\n")
    for name, subject in (("signer", "/O=Velmora Online/CN=" + SIGNER),
                          ("tsa", "/CN=Corvantis Test Time-Stamp Authority")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p[name + ".key"],
                "-out", p[name + ".csr"], "-utf8", "-subj", subject)
        openssl("x509", "-req", "-in", p[name + ".csr"], "-CA", p["ca.pem"], "-CAkey",
                p["ca.key"], "-CAcreateserial", "-out", p[name + ".pem"], "-days", "2",
                "-extfile", p[name + ".cnf"])
    openssl("pkcs12", "-export", "-in", p["signer.pem"], "-inkey", p["signer.key"],
            "-certfile", p["ca.pem"], "-out", p["signer.p12"],
            "-passout", "env:CORVANTIS_TEST_PASSWORD", env=env)
    openssl("pkey", "-in", p["signer.key"], "-aes256", "-out", p["signer-encrypted.key"],
            "-passout", "env:CORVANTIS_TEST_PASSWORD", env=env)
    os.remove(p["signer.key"])  # what signs from here on is under the password
    with open(p["signer-chain.pem"], "w") as out:
        for name in ("signer.pem", "ca.pem"):
            with open(p[name]) as f:
                out.write(f.read())
    with open(p["password"], "w", encoding="utf-8") as f:
        f.write(PASSWORD + "\n")
    return p


class TimeStampAuthority:
    """openssl ts -reply behind an HTTP server on 127.0.0.1, for the test's lifetime."""

    def __init__(self, testcase, pki, folder):
        self.folder = folder
        self.requests = 0
        self.config = os.path.join(folder, "tsa-openssl.cnf")
        with open(os.path.join(folder, "tsa-serial"), "w") as f:
            f.write("01\n")
        with open(self.config, "w") as f:
            f.write("[ tsa ]\ndefault_tsa = corvantis_test\n[ corvantis_test ]\n"
                    "serial = %s\nsigner_cert = %s\ncerts = %s\nsigner_key = %s\n"
                    "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.55555.1\n"
                    "digests = sha1, sha256, sha384, sha512\naccuracy = secs:1\n"
                    "ordering = yes\ntsa_name = no\ness_cert_id_alg = sha256\n"
                    % (os.path.join(folder, "tsa-serial"), pki["tsa.pem"], pki["ca.pem"],
                       pki["tsa.key"]))
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                reply = authority.answer(query)
                time.sleep(TSA_DELAY)
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        testcase.addClassCleanup(self.stop)

    def answer(self, query):
        self.requests += 1
        path = os.path.join(self.folder, "query-%d.tsq" % self.requests)
        with open(path, "wb") as f:
            f.write(query)
        proc = subprocess.run(["openssl", "ts", "-reply", "-config", self.config,
                               "-queryfile", path, "-out", path + ".tsr"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        if proc.returncode != 0:
            return b""
        with open(path + ".tsr", "rb") as f:
            return f.read()

    def url(self):
        return "http://127.0.0.1:%d/" % self.server.server_address[1]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class ProcessWatch:
    """Samples the process table while a release runs: the command line of every process
    (what ps shows), and the environment of every program that the release started."""

    def __init__(self, secret):
        self.secret = secret.encode("utf-8")
        self.session = None
        self.seen = {}           # pid: command line (a list) of the release's processes
        self.leaks = []          # (where, command line)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def start(self, session):
        self.session = session
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.thread.join()

    @staticmethod
    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return None

    def watch(self):
        while not self.stopping.is_set():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                cmdline = self.read("/proc/%s/cmdline" % pid)
                if not cmdline:
                    continue
                args = [a.decode("utf-8", "replace") for a in cmdline.split(b"\0") if a]
                if self.secret in cmdline:
                    self.leaks.append(("command line", args))
                stat = self.read("/proc/%s/stat" % pid)
                if not stat or int(stat.rsplit(b")", 1)[1].split()[3]) != self.session:
                    continue
                self.seen[pid] = args
                # A forked shell shows the environment that the release was started with;
                # every program it runs gets its own.
                try:
                    program = os.path.basename(os.readlink("/proc/%s/exe" % pid))
                except OSError:
                    continue
                if program != "bash":
                    environ = self.read("/proc/%s/environ" % pid)
                    if environ and self.secret in environ:
                        self.leaks.append(("environment", args))
            time.sleep(0.002)


def clean_env(extra):
    """The release's environment: no proxy, so that the time-stamp request stays on
    loopback, and the test's settings."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("CORVANTIS_SIGN")}
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    env["SOURCE_DATE_EPOCH"] = "1700000000"
    env.update(extra)
    return env


def release(outdir, args=(), env=None, watch=None):
    """scripts/release.sh [args] --package win32 PROGRAM OUTDIR in a session of its own
    (no terminal to ask for a password on). Returns (exit code, stdout, stderr)."""
    proc = subprocess.Popen(["bash", os.path.join(SOURCE, "scripts", "release.sh")] + list(args) +
                            ["--package", "win32", PROGRAM, outdir], env=clean_env(env or {}),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    if watch:
        watch.start(proc.pid)
    try:
        out, err = proc.communicate(timeout=300)
    finally:
        if watch:
            watch.stop()
    return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def verify(path, ca):
    proc = subprocess.run(["osslsigncode", "verify", "-in", path, "-CAfile", ca, "-TSA-CAfile", ca],
                          env=clean_env({}), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    return proc.returncode, proc.stdout.decode("utf-8", "replace")


def time_stamp(report):
    """The time stamp's time that osslsigncode verify shows (its wording differs between
    versions), or None."""
    found = re.search(r"(?:Timestamp time|The signature is timestamped): *(\w+ +\d+ [\d:]+ \d+) GMT", report)
    if not found:
        return None
    return datetime.datetime.strptime(" ".join(found.group(1).split()), "%b %d %H:%M:%S %Y").replace(
        tzinfo=datetime.timezone.utc)


def without_signature(data):
    """A PE32 file without its certificate table, its entry for it and its checksum."""
    pe = release_check_exe.PeFile(data)
    data = bytearray(data[:pe.certificate_offset] if pe.certificate_size else data)
    optional = int.from_bytes(data[0x3C:0x40], "little") + 24
    data[optional + 64:optional + 68] = bytes(4)         # CheckSum
    data[optional + 96 + 32:optional + 96 + 40] = bytes(8)  # the certificate table's entry
    return bytes(data).rstrip(b"\0")


def zip_members(archive):
    with zipfile.ZipFile(archive) as z:
        return {info.filename: z.read(info) for info in z.infolist()}


def game_host():
    with open(os.path.join(os.path.dirname(PROGRAM), "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^CORVANTIS_GAME_HOST:STRING=(.*)$", f.read(), re.M).group(1)


@unittest.skipUnless(BUILD == "win32" and PROGRAM and os.path.exists(PROGRAM),
                     "CORVANTIS_PROGRAM names no built Corvantis.exe")
class SignedRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="corvantis-signing-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        cls.pki = make_pki(cls.folder)
        cls.tsa = TimeStampAuthority(cls, cls.pki, cls.folder)
        cls.out = os.path.join(cls.folder, "dist")
        # The PKCS#12 file by option, its password in the environment, a time stamp.
        cls.watch = ProcessWatch(PASSWORD)
        cls.started = datetime.datetime.now(datetime.timezone.utc)
        cls.code, cls.stdout, cls.stderr = release(
            cls.out, ["--sign-pkcs12", cls.pki["signer.p12"], "--timestamp-url", cls.tsa.url()],
            env={"CORVANTIS_SIGN_PASSWORD": PASSWORD}, watch=cls.watch)
        cls.archive = cls.stdout.strip()
        cls.files = zip_members(cls.archive) if cls.code == 0 else {}

    def setUp(self):
        self.assertEqual(self.code, 0, self.stdout + self.stderr)

    def written(self, name, data):
        path = os.path.join(tempfile.mkdtemp(prefix="corvantis-signing-", dir=self.folder), name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_signature_verifies_with_the_test_ca_and_has_a_time_stamp(self):
        code, report = verify(self.written("Corvantis.exe", self.files["Corvantis.exe"]), self.pki["ca.pem"])
        self.assertEqual(code, 0, report)
        self.assertRegex(report, r"Message digest algorithm *: SHA256")
        self.assertIn("Text description: Corvantis\n", report)
        self.assertIn("URL description: https://%s/\n" % game_host(), report)
        self.assertIn("Signature verification: ok", report)
        self.assertEqual(self.tsa.requests, 1, "one request to the time-stamp authority")
        stamped = time_stamp(report)
        self.assertIsNotNone(stamped, report)
        self.assertLess(abs((stamped - self.started).total_seconds()), 600, report)
        self.assertIn("time-stamped by " + self.tsa.url(), self.stderr)
        self.assertNotIn("not signed", self.stderr)

    def test_one_changed_byte_fails_verification(self):
        data = bytearray(self.files["Corvantis.exe"])
        pe = release_check_exe.PeFile(bytes(data))
        data[pe.offset(pe.entry_rva)] ^= 0x01  # the first instruction of the program
        code, report = verify(self.written("Corvantis.exe", bytes(data)), self.pki["ca.pem"])
        self.assertNotEqual(code, 0, report)

    def test_sums_and_zip_are_made_after_signing(self):
        self.assertEqual(list(self.files), ["Corvantis.exe", "quillop.ini", "README.txt", "SHA256SUMS"])
        program = self.files["Corvantis.exe"]
        pe = release_check_exe.PeFile(program)
        self.assertGreater(pe.certificate_size, 0, "a certificate table")
        self.assertEqual(pe.certificate_offset + pe.certificate_size, len(program),
                         "the signature ends the file")
        sums = self.files["SHA256SUMS"].decode("ascii")
        self.assertIn("%s  Corvantis.exe\r\n" % hashlib.sha256(program).hexdigest(), sums)
        # Signing only added the signature to the program of the unsigned release: the
        # same bytes but for the header's checksum and table entry and the padding.
        code, out, err = release(os.path.join(self.folder, "unsigned"))
        self.assertEqual(code, 0, err)
        plain = zip_members(out.strip())["Corvantis.exe"]
        self.assertEqual(release_check_exe.PeFile(plain).certificate_size, 0)
        self.assertEqual(without_signature(program), without_signature(plain))

    def test_guide_shows_how_to_see_the_signature(self):
        data = self.files["README.txt"]
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        text = data[3:].decode("utf-8")
        self.assertNotRegex(text, r"@[A-Z_]+@")
        self.assertNotIn("\n", text.replace("\r\n", ""), "CR LF line ends only")
        for phrase in ("「內容」", "「數位簽章」", "「簽署者名稱」應該是「%s」" % SIGNER, "詳細資料"):
            self.assertIn(phrase, text)
        self.assertNotIn("仍要執行", text)
        self.assertNotIn("Windows 已保護您的電腦", text)

    def test_password_is_on_no_command_line_in_no_environment_log_or_file(self):
        signing = [args for args in self.watch.seen.values()
                   if args and os.path.basename(args[0]) == "osslsigncode"]
        self.assertTrue(signing, "the signing step was seen running")
        self.assertIn("-readpass", signing[0])
        self.assertEqual(self.watch.leaks, [])
        secret = PASSWORD.encode("utf-8")
        self.assertNotIn(PASSWORD, self.stdout + self.stderr)
        for name, data in self.files.items():
            self.assertNotIn(secret, data, name)
        self.assertEqual(os.listdir(self.out), [os.path.basename(self.archive)], "nothing but the zip")

    def test_pem_pair_with_a_password_file_signs_without_a_time_stamp(self):
        out = os.path.join(self.folder, "pem")
        env = {"CORVANTIS_SIGN_CERT": self.pki["signer-chain.pem"],
               "CORVANTIS_SIGN_KEY": self.pki["signer-encrypted.key"],
               "CORVANTIS_SIGN_PASSWORD_FILE": self.pki["password"],
               "CORVANTIS_SIGN_URL": "https://velmora.example/corvantis"}
        code, stdout, stderr = release(out, env=env)
        self.assertEqual(code, 0, stdout + stderr)
        self.assertNotIn(PASSWORD, stdout + stderr)
        program = zip_members(stdout.strip())["Corvantis.exe"]
        code, report = verify(self.written("Corvantis.exe", program), self.pki["ca.pem"])
        self.assertEqual(code, 0, report)
        self.assertIn("URL description: https://velmora.example/corvantis\n", report)
        self.assertIsNone(time_stamp(report), report)

    def test_wrong_password_ends_the_release_without_an_archive(self):
        out = os.path.join(self.folder, "wrong")
        code, stdout, stderr = release(out, ["--sign-pkcs12", self.pki["signer.p12"]],
                                       env={"CORVANTIS_SIGN_PASSWORD": PASSWORD + "x"})
        self.assertNotEqual(code, 0, stdout + stderr)
        self.assertIn("wrong password", stderr)
        self.assertNotIn(PASSWORD, stdout + stderr)
        self.assertEqual(glob.glob(os.path.join(out, "*")), [])

    def test_signed_program_keeps_its_resources_and_makes_a_whole_run(self):
        folder = tempfile.mkdtemp(prefix="corvantis-signing-run-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name, data in self.files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        exe = os.path.join(folder, "Corvantis.exe")
        release_check_exe.check(exe, self)

        server = harness.UploadServer(self, "--mode", "accept")
        port = harness.loopback_listener(self).getsockname()[1]
        settings = "[Quillop]\r\nTargets=127.0.0.1\r\nPorts=%d\r\nPingCount=2\r\nTcpCount=2\r\n" \
                   "IntervalMs=50\r\nUploadUrl=%s\r\n" % (port, server.url())
        with open(os.path.join(folder, "quillop.ini"), "wb") as f:
            f.write(b"\xff\xfe" + settings.encode("utf-16-le"))
        run = harness.run_program(folder)
        self.assertEqual(run.code, 0, run.text)
        self.assertIn("【127.0.0.1】", run.text)
        self.assertIn("回條編號", run.text)
        _, saved = run.result_files()
        self.assertEqual(len(saved), 1)
        with open(saved[0], encoding="utf-8") as f:
            report = json.load(f)
        self.assertEqual(report["targets"][0]["tcp"][0]["ok"], 2)
        self.assertEqual(len(server.received()), 1, "one upload")


if __name__ == "__main__":
    unittest.main(verbosity=2)
