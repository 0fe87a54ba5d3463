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
import socket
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


def isolated(command, binds=(), after=None):
    """Wraps a command into a private mount namespace whose lookups use /etc/hosts only.

    binds: (source, target) pairs bind-mounted there as well, e.g. a CA bundle with the
    test CA alone over the system's, or a read-only view of a folder (target None: the
    source itself is remounted read-only). after: a shell command run in the namespace
    once the command has ended (its exit status is kept).
    """
    if not (IS_ROOT and shutil.which("unshare")):
        return command
    nss = os.path.join(tempfile.gettempdir(), "corvantis-nsswitch.conf")
    if not os.path.exists(nss):
        with open(nss, "w") as f:
            f.write("hosts: files\n")
    steps = ['mount --bind "%s" /etc/nsswitch.conf' % nss]
    for source, target in binds:
        if target is None:
            steps.append('mount --bind "%s" "%s" && mount -o remount,bind,ro "%s"' % (source, source, source))
        else:
            steps.append('mount --bind "%s" "%s"' % (source, target))
    script = " && ".join(steps)
    if after:
        script += ' && { "$@"; code=$?; %s; exit $code; }' % after
    else:
        script += ' && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"] + command


def private_wine_prefix(testcase, desktop=None):
    """A copy of the tests' Wine prefix, for a run whose files must be seen through the
    run's own mount namespace: Wine's server opens the files, so it has to be started in
    that namespace, and a prefix of its own is what makes Wine start a new one. desktop:
    the folder the prefix's desktop leads to."""
    shared = os.environ.get("WINEPREFIX", os.path.join(tempfile.gettempdir(), "corvantis-wine"))
    prefix = tempfile.mkdtemp(prefix="corvantis-wineprefix-")
    testcase.addCleanup(shutil.rmtree, prefix, True)
    subprocess.run(["cp", "-a", "--reflink=auto", shared + "/.", prefix], check=True)
    if desktop:
        users = os.path.join(prefix, "drive_c", "users")
        for user in os.listdir(users):
            link = os.path.join(users, user, "Desktop")
            if os.path.islink(link) or os.path.isdir(link):
                if os.path.islink(link):
                    os.unlink(link)
                else:
                    shutil.rmtree(link)
                os.symlink(desktop, link)
    return prefix


def run_program(folder, stdin=subprocess.DEVNULL, timeout=600, env=None, command=None, binds=(),
                wine_prefix=None):
    """wine_prefix: a private prefix (private_wine_prefix) whose server is started in the
    run's namespace and stopped after it."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    after = None
    if BUILD == "win32" and wine_prefix:
        full_env["WINEPREFIX"] = wine_prefix
        after = "wineserver -k 2>/dev/null; wineserver -w 2>/dev/null"
    proc = subprocess.run(isolated(command or program_command(folder), binds, after), stdin=stdin,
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


# ---- the local upload server ------------------------------------------------------------

def make_test_ca(folder):
    """A CA that only the tests trust, and a certificate for 127.0.0.1 / localhost signed
    by it, plus one self-signed certificate that nobody trusts. Returns a dict of paths."""
    p = {k: os.path.join(folder, k) for k in
         ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem", "ext.cnf",
          "rogue.key", "rogue.pem", "bundle.pem")}
    def ssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p["ca.key"], "-out", p["ca.pem"],
        "-days", "2", "-subj", "/CN=Corvantis Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    ssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p["server.key"], "-out", p["server.csr"],
        "-subj", "/CN=localhost")
    with open(p["ext.cnf"], "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")
    ssl("x509", "-req", "-in", p["server.csr"], "-CA", p["ca.pem"], "-CAkey", p["ca.key"],
        "-CAcreateserial", "-out", p["server.pem"], "-days", "2", "-extfile", p["ext.cnf"])
    ssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p["rogue.key"], "-out", p["rogue.pem"],
        "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    # The bundle the program sees in place of the system's: the test CA alone.
    shutil.copy(p["ca.pem"], p["bundle.pem"])
    return p


class UploadServer:
    """tests/tools/upload_server.py on loopback, stopped when the test ends."""

    def __init__(self, testcase, *args):
        self.folder = tempfile.mkdtemp(prefix="corvantis-upload-")
        testcase.addCleanup(shutil.rmtree, self.folder, True)
        self.port_file = os.path.join(self.folder, "port")
        self.save_dir = os.path.join(self.folder, "received")
        os.mkdir(self.save_dir)
        self.log = open(os.path.join(self.folder, "server.log"), "wb")
        testcase.addCleanup(self.log.close)
        command = [sys_executable(), os.path.join(SOURCE, "tests", "tools", "upload_server.py"),
                   "--port-file", self.port_file, "--save-dir", self.save_dir,
                   "--max-seconds", "600"] + list(args)
        self.proc = subprocess.Popen(command, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        testcase.addCleanup(self.stop)
        import time
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(self.port_file) and read_text(self.port_file).strip():
                break
            if self.proc.poll() is not None:
                raise RuntimeError("upload server ended early")
            time.sleep(0.05)
        self.port = int(read_text(self.port_file).strip())

    def url(self, scheme="http", host="127.0.0.1", path="/api/quillop"):
        return "%s://%s:%d%s" % (scheme, host, self.port, path)

    def received(self):
        return [os.path.join(self.save_dir, n) for n in sorted(os.listdir(self.save_dir))]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def loopback_listener(testcase):
    """A TCP listener on 127.0.0.1 that accepts nothing itself (connects wait in its queue),
    closed when the test ends."""
    listener = socket.socket()
    testcase.addCleanup(listener.close)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    return listener


def sys_executable():
    import sys
    return sys.executable


def read_text(path):
    with open(path) as f:
        return f.read()
