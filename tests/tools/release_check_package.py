"""Packs the built program with scripts/release.sh --package and checks the archive a
player gets: its files and their sums, the sample quillop.ini and the guide, and runs of
the packed program with the sample as shipped and with its examples switched on.

The program and the build come from the environment, as for the end-to-end tests:
CORVANTIS_PROGRAM, CORVANTIS_BUILD ("linux" or "win32"), CORVANTIS_SOURCE.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import harness  # noqa: E402
import release_check_exe  # noqa: E402
from harness import BUILD, PROGRAM, SOURCE  # noqa: E402

KEYS = ("Targets", "Ports", "UploadUrl", "PingCount", "TcpCount", "IntervalMs")


def game_host():
    with open(os.path.join(os.path.dirname(PROGRAM), "CMakeCache.txt"), encoding="utf-8") as f:
        return re.search(r"^CORVANTIS_GAME_HOST:STRING=(.*)$", f.read(), re.M).group(1)


def pack(outdir, stamp="1700000000", messages=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANTIS_SIGN")}
    env["SOURCE_DATE_EPOCH"] = stamp
    proc = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "release.sh"), "--package",
                           BUILD, PROGRAM, outdir], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    if messages is not None:
        messages.append(proc.stderr.decode("utf-8", "replace"))
    return proc.stdout.decode().strip()


def members(archive):
    """{name: bytes} in archive order (names without the archive's top folder)."""
    found = {}
    if archive.endswith(".zip"):
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                found[info.filename] = z.read(info)
    else:
        with tarfile.open(archive) as t:
            for info in t.getmembers():
                if info.isfile():
                    found[info.name.split("/", 1)[1]] = t.extractfile(info).read()
    return found


def ini_text(data):
    """The sample's text and how to write an edited copy of it back the same way."""
    if BUILD == "win32":
        assert data.startswith(b"\xff\xfe"), "UTF-16LE with its byte-order mark"
        return data[2:].decode("utf-16-le"), lambda text: b"\xff\xfe" + text.encode("utf-16-le")
    assert not data.startswith(b"\xef\xbb\xbf"), "plain UTF-8"
    return data.decode("utf-8"), lambda text: text.encode("utf-8")


@unittest.skipUnless(PROGRAM and os.path.exists(PROGRAM), "CORVANTIS_PROGRAM names no built program")
class PlayerPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = tempfile.mkdtemp(prefix="corvantis-release-")
        cls.messages = []
        cls.archive = pack(cls.out, messages=cls.messages)
        cls.files = members(cls.archive)
        cls.program_name = os.path.basename(PROGRAM)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def test_archive_holds_the_program_the_texts_and_their_sums(self):
        with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r'^project\(Corvantis VERSION (\d+\.\d+\.\d+) ', f.read(), re.M).group(1)
        name = os.path.basename(self.archive)
        if BUILD == "win32":
            self.assertEqual(name, "Corvantis-%s-win32.zip" % version)
        else:
            self.assertEqual(name, "Corvantis-%s-linux-%s.tar.gz" % (version, os.uname().machine))
            with tarfile.open(self.archive) as t:
                tops = {m.name.split("/")[0] for m in t.getmembers()}
                modes = {m.name.split("/")[-1]: m.mode for m in t.getmembers()}
            self.assertEqual(tops, {name[:-len(".tar.gz")]})
            self.assertEqual(modes["corvantis"], 0o755)
        self.assertEqual(list(self.files), [self.program_name, "quillop.ini", "README.txt", "SHA256SUMS"])

        newline = "\r\n" if BUILD == "win32" else "\n"
        expected = "".join("%s  %s%s" % (hashlib.sha256(self.files[n]).hexdigest(), n, newline)
                           for n in (self.program_name, "quillop.ini", "README.txt"))
        self.assertEqual(self.files["SHA256SUMS"].decode("ascii"), expected)

        # The same input gives the same archive, byte for byte.
        again = tempfile.mkdtemp(prefix="corvantis-release-")
        self.addCleanup(shutil.rmtree, again, True)
        with open(self.archive, "rb") as a, open(pack(again), "rb") as b:
            self.assertEqual(a.read(), b.read(), "a reproducible archive")

    def test_packed_program(self):
        data = self.files[self.program_name]
        if BUILD == "win32":
            folder = tempfile.mkdtemp(prefix="corvantis-release-")
            self.addCleanup(shutil.rmtree, folder, True)
            exe = os.path.join(folder, "Corvantis.exe")
            with open(exe, "wb") as f:
                f.write(data)
            release_check_exe.check(exe, self)
            # Without a certificate the release says so, and the program has no signature.
            self.assertIn("Corvantis.exe is not signed", self.messages[0])
            self.assertEqual(release_check_exe.PeFile(data).certificate_size, 0)
            found = subprocess.run(["osslsigncode", "verify", "-in", exe], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertNotEqual(found.returncode, 0, "osslsigncode finds no signature")
        else:
            self.assertNotIn("not signed", self.messages[0])
            self.assertEqual(data[:4], b"\x7fELF")
        self.assertLessEqual(len(data), os.path.getsize(PROGRAM), "symbols are stripped")

    def test_sample_settings_explain_every_key_and_set_none(self):
        text, _ = ini_text(self.files["quillop.ini"])
        if BUILD == "win32":
            self.assertNotIn("\n", text.replace("\r\n", ""), "CR LF line ends only")
        else:
            self.assertNotIn("\r", text)
        lines = text.splitlines()
        active = [l for l in lines if l.strip() and not l.startswith(";")]
        self.assertEqual(active, ["[Quillop]"], "every setting is left commented out")
        self.assertNotRegex(text, r"@[A-Z_]+@")
        for key in KEYS:
            with self.subTest(key=key):
                examples = [l for l in lines if re.match(r"^;%s=" % key, l)]
                self.assertEqual(len(examples), 1, "one example line ;%s=..." % key)
                explained = [l for l in lines if re.match(r"^; %s：" % key, l)]
                self.assertEqual(len(explained), 1, "one comment that explains " + key)
        self.assertIn(";Targets=%s" % game_host(), lines)
        self.assertIn(";UploadUrl=https://%s/api/quillop" % game_host(), lines)
        for default in (";Ports=10100,10141", ";PingCount=50", ";TcpCount=30", ";IntervalMs=200"):
            self.assertIn(default, lines)

    def test_guide(self):
        data = self.files["README.txt"]
        if BUILD == "win32":
            self.assertTrue(data.startswith(b"\xef\xbb\xbf"), "UTF-8 with its mark for Notepad")
            text = data[3:].decode("utf-8")
            self.assertNotIn("\n", text.replace("\r\n", ""), "CR LF line ends only")
        else:
            text = data.decode("utf-8")
        self.assertNotRegex(text, r"@[A-Z_]+@")
        for phrase in ("不需要安裝", "回條編號", ".txt", "quillop.ini", "SHA256SUMS", self.program_name):
            self.assertIn(phrase, text)
        if BUILD == "win32":
            # Unsigned: the way past SmartScreen, and nothing about a signature.
            self.assertIn("「其他資訊」→「仍要執行」", text)
            self.assertNotIn("數位簽章", text)

    def unpack(self, ini=None):
        folder = tempfile.mkdtemp(prefix="corvantis-release-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name, data in self.files.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(ini if ini is not None and name == "quillop.ini" else data)
        os.chmod(os.path.join(folder, self.program_name), 0o755)
        return folder

    @unittest.skipUnless(harness.IS_ROOT, "only a private namespace keeps the game host's lookup off the network")
    def test_sample_as_shipped_keeps_the_defaults(self):
        # The defaults (one target, two ports, 50 echoes, 30 connects, 200 ms) show as a
        # 31 s estimate. The run itself is not made: the game host is not ours to reach.
        folder = self.unpack()
        proc = subprocess.Popen(harness.isolated(harness.program_command(folder)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=folder)
        try:
            want = harness.banner(31).encode("utf-8")
            head = b""
            while len(head) < len(want):
                chunk = proc.stdout.read(len(want) - len(head))
                if not chunk:
                    break
                head += chunk
            self.assertEqual(head.decode("utf-8", "replace"), harness.banner(31))
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()

    def test_examples_switched_on_are_read(self):
        # Each example line with its ';' removed and a value of this test's: the run
        # then shows every key took effect.
        server = harness.UploadServer(self, "--mode", "accept")
        # The connects go to a listener of their own (the connections wait in its queue).
        port = harness.loopback_listener(self).getsockname()[1]
        values = {"Targets": "127.0.0.1", "Ports": str(port), "PingCount": "2",
                  "TcpCount": "3", "IntervalMs": "460", "UploadUrl": server.url()}
        text, encode = ini_text(self.files["quillop.ini"])
        for key, value in values.items():
            text = re.sub(r"(?m)^;%s=.*$" % key, lambda m: "%s=%s" % (key, value), text)
        folder = self.unpack(encode(text))
        run = harness.run_program(folder)
        # (460 + 40) x (1 x 3 + 2) / 1000 = 2, plus 5
        self.assertTrue(run.text.startswith(harness.banner(7)), run.text[:400])
        self.assertIn("【127.0.0.1】", run.text)
        self.assertEqual(run.code, 0, run.text)
        _, saved = run.result_files()
        self.assertEqual(len(saved), 1)
        with open(saved[0], encoding="utf-8") as f:
            report = json.load(f)
        target = report["targets"][0]
        self.assertEqual(target["ping"]["sent"], 2)
        self.assertEqual([(p["port"], p["sent"]) for p in target["tcp"]], [(port, 3)])
        self.assertEqual(target["tcp"][0]["ok"], 3)
        self.assertEqual(len(server.received()), 1, "one upload")


if __name__ == "__main__":
    unittest.main(verbosity=2)
