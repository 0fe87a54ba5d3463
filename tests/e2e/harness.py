"""Runs the built program for real, in a temporary folder with its own quillop.ini.

The program under test comes from the environment that CTest sets:
  CORVANTIS_PROGRAM  path of the built program (corvantis or Corvantis.exe)
  CORVANTIS_BUILD    "linux" or "win32" (the Windows program runs under Wine)
  CORVANTIS_SOURCE   the source tree (for scripts/wine-run.sh and tests/tools)

Every run happens in a private mount namespace in which name lookups use the hosts
file only, so a name that does not exist fails at once (11001) and no run ever sends a
query to a name server: the tests talk to loopback and nothing else.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("CORVANTIS_PROGRAM", "")
BUILD = os.environ.get("CORVANTIS_BUILD", "linux")
SOURCE = os.environ.get("CORVANTIS_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
IS_ROOT = hasattr(os, "geteuid") and os.geteuid() == 0
SEP = "\\" if BUILD == "win32" else "/"

BANNER_RULE = "=" * 46 + "\n"


def banner(estimate):
    return (BANNER_RULE + "  Velmora Online 線路測試  Corvantis 1.0\n" + BANNER_RULE +
            "會測試你的電腦到遊戲伺服器的連線品質，約需 %d 秒，\n" % estimate +
            "測完自動把結果傳給管理員（只含測速數字、你填的暱稱與 Windows 版本）。\n\n")


class Run:
    def __init__(self, code, out, err, folder):
        self.code = code
        self.out = out          # raw bytes of standard output
        self.err = err
        self.folder = folder

    @property
    def text(self):
        return self.out.decode("utf-8")

    def result_files(self, folder=None):
        folder = folder or self.folder
        names = sorted(os.listdir(folder))
        txt = [n for n in names if n.startswith("Corvantis_") and n.endswith(".txt")]
        js = [n for n in names if n.startswith("Corvantis_") and n.endswith(".json")]
        return [os.path.join(folder, n) for n in txt], [os.path.join(folder, n) for n in js]


def make_folder(testcase, settings=None, raw_ini=None, encoding=None):
    """A temporary program folder with a copy of the program and its quillop.ini.

    settings: dict of Quillop keys, written as an ini file; raw_ini: the file's bytes.
    The Windows program reads UTF-16LE with a byte-order mark best; the POSIX one UTF-8.
    """
    folder = tempfile.mkdtemp(prefix="corvantis-e2e-")
    testcase.addCleanup(shutil.rmtree, folder, True)
    shutil.copy2(PROGRAM, os.path.join(folder, os.path.basename(PROGRAM)))
    if settings is not None:
        text = "[Quillop]\r\n" + "".join("%s=%s\r\n" % kv for kv in settings.items())
        if encoding is None:
            encoding = "utf-16" if BUILD == "win32" else "utf-8"
        raw_ini = text.encode(encoding)  # "utf-16" writes the byte-order mark (LE here)
    if raw_ini is not None:
        with open(os.path.join(folder, "quillop.ini"), "wb") as f:
            f.write(raw_ini)
    return folder


def program_command(folder):
    exe = os.path.join(folder, os.path.basename(PROGRAM))
    if BUILD == "win32":
        return [os.path.join(SOURCE, "scripts", "wine-run.sh"), exe]
    return [exe]


def isolated(command, hosts_only=True):
    """Wraps a command into a private mount namespace whose lookups use /etc/hosts only."""
    if not (IS_ROOT and hosts_only and shutil.which("unshare")):
        return command
    nss = os.path.join(tempfile.gettempdir(), "corvantis-nsswitch.conf")
    if not os.path.exists(nss):
        with open(nss, "w") as f:
            f.write("hosts: files\n")
    script = 'mount --bind "$0" /etc/nsswitch.conf && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, nss] + command


def run_program(folder, stdin=subprocess.DEVNULL, timeout=600, env=None, command=None):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(isolated(command or program_command(folder)), stdin=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          env=full_env, cwd=folder)
    return Run(proc.returncode, proc.stdout, proc.stderr, folder)


class ProgramTest(unittest.TestCase):
    """Base class: skips everything when no built program was named."""

    def setUp(self):
        if not PROGRAM or not os.path.exists(PROGRAM):
            self.skipTest("CORVANTIS_PROGRAM does not name a built program")


def main():
    unittest.main(verbosity=2)
