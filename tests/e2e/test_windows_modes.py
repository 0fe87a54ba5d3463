"""The Windows program under Wine set to report Windows 7, 8, 8.1 and 10.

Each run measures loopback a little and uploads to the local upload server; the report
must name the version that the system reports, with its service pack, and the upload
must still work (exit code 0, the saved report is the body the server received).

The Windows version is a setting of the Wine prefix, so the test works in a private
copy of the test prefix (or a new one) and stops that prefix's wineserver at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import BUILD, ProgramTest, UploadServer, make_folder, run_program  # noqa: E402

# Wine's version setting, and the description the report must carry (before the space
# and the architecture). Windows 10's build number is whatever Wine reports for it.
MODES = [
    ("win7", r"Windows 7 Service Pack 1\(6\.1\.7601\)"),
    ("win8", r"Windows 8 \(6\.2\.9200\)"),
    ("win81", r"Windows 8\.1 \(6\.3\.9600\)"),
    ("win10", r"Windows 10 \(10\.0\.(1\d{4}|2[01]\d{3})\)"),
]


def wine_env(prefix):
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    return env


def quiet(command, env):
    subprocess.run(command, env=env, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


def skip_temporary_files(folder, names):
    parent, name = os.path.split(os.path.normpath(folder))
    if name == "Temp" and os.path.basename(os.path.dirname(parent)) == "users":
        return names
    return []


@unittest.skipUnless(BUILD == "win32", "the Windows program under Wine")
class WindowsVersions(ProgramTest):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="corvantis-winver-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.prefix = os.path.join(cls.root, "prefix")
        source = os.environ.get("WINEPREFIX") or os.path.join(tempfile.gettempdir(), "corvantis-wine")
        cls.env = wine_env(cls.prefix)
        # Only this prefix's wineserver (and the Wine processes it serves) is stopped.
        cls.addClassCleanup(subprocess.run, ["wineserver", "-k"], env=cls.env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
        if os.path.isfile(os.path.join(source, "system.reg")):
            # Without the temporary files: the tests running beside this one make and
            # remove theirs there while it copies.
            shutil.copytree(source, cls.prefix, symlinks=True, ignore=skip_temporary_files)
        else:
            quiet(["wineboot", "--init"], cls.env)
            quiet(["wineserver", "-w"], cls.env)
        with open(os.path.join(cls.prefix, "system.reg"), encoding="utf-8", errors="replace") as f:
            cls.arch = "x64" if "#arch=win64" in f.read(4096) else "x86"

    def set_windows_version(self, mode):
        # Read by each new Wine process at start; the running wineserver keeps it.
        quiet(["wine", "reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/d", mode, "/f"],
              self.env)

    def test_report_names_the_reported_version_and_the_upload_works(self):
        server = UploadServer(self, "--mode", "accept")
        # The connects go to a listener of their own: the upload server would take each
        # bare connection for an upload without a body.
        port = harness.loopback_listener(self).getsockname()[1]
        for mode, description in MODES:
            with self.subTest(mode=mode):
                self.set_windows_version(mode)
                folder = make_folder(self, {
                    "Targets": "127.0.0.1", "Ports": str(port), "PingCount": "1",
                    "TcpCount": "1", "IntervalMs": "50", "UploadUrl": server.url()})
                before = set(server.received())
                run = run_program(folder, env={"WINEPREFIX": self.prefix})
                self.assertEqual(run.code, 0, run.text + run.err.decode("utf-8", "replace"))
                self.assertIn("  ✔ 已送出，回條編號：", run.text)

                _, saved = run.result_files()
                self.assertEqual(len(saved), 1, os.listdir(folder))
                with open(saved[0], "rb") as f:
                    report_bytes = f.read()
                report = json.loads(report_bytes.decode("utf-8"))
                self.assertRegex(report["os"], "^%s %s$" % (description, self.arch))

                received = sorted(set(server.received()) - before)
                self.assertEqual(len(received), 1, received)
                with open(received[0], "rb") as f:
                    self.assertEqual(f.read(), report_bytes, "the saved report is what was sent")


if __name__ == "__main__":
    harness.main()
