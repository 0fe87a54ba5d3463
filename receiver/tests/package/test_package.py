"""The Debian package of corvantis-receiver, built from the build tree (make-deb.sh) and
unpacked into a throwaway root, never installed on this machine: its files and control
data, its service user and unit, the same bytes when built twice, and the unpacked
program receiving a report from the player's Linux program.

Environment (set by CTest): CORVANTIS_BUILD_DIR (a configured, built tree),
CORVANTIS_SOURCE, CORVANTIS_PROGRAM (the player's Linux program)."""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("CORVANTIS_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
BUILD = os.environ.get("CORVANTIS_BUILD_DIR", os.path.join(SOURCE, "build", "linux"))
PROGRAM = os.environ.get("CORVANTIS_PROGRAM", os.path.join(BUILD, "corvantis"))
MAKE_DEB = os.path.join(SOURCE, "receiver", "packaging", "make-deb.sh")
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness  # noqa: E402  (the player's programs' own test harness)

UNIT = "lib/systemd/system/corvantis-receiver.service"
CONF = "etc/corvantis-receiver/receiver.conf"
SYSUSERS = "usr/lib/sysusers.d/corvantis-receiver.conf"
DOC = "usr/share/doc/corvantis-receiver/"
# Path, mode of every file the package holds.
FILES = {
    "usr/bin/corvantis-receiver": 0o755,
    UNIT: 0o644,
    CONF: 0o644,
    SYSUSERS: 0o644,
    "usr/share/man/man8/corvantis-receiver.8.gz": 0o644,
    DOC + "nginx-corvantis-receiver.conf": 0o644,
    DOC + "copyright": 0o644,
    DOC + "changelog.gz": 0o644,
}
DELIVERED = re.compile(r"  ✔ 已送出，回條編號：(VO-[0-9A-Z-]+)")


def run(*command, **kw):
    return subprocess.run(list(command), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, **kw)


def build_deb(outdir, epoch):
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    made = run("bash", MAKE_DEB, BUILD, outdir, env=env)
    if made.returncode != 0:
        raise AssertionError("make-deb.sh failed:\n" + made.stderr.decode())
    return made.stdout.decode().strip()


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "cmake", "strip"):
            if not shutil.which(tool):
                raise unittest.SkipTest("%s is missing (bash scripts/setup.sh installs it)" % tool)
        if not os.path.exists(os.path.join(BUILD, "corvantis-receiver")):
            raise unittest.SkipTest("the receiver is not built in %s" % BUILD)
        cls.folder = tempfile.mkdtemp(prefix="corvantis-package-")
        cls.epoch = 1766692294
        cls.deb = build_deb(os.path.join(cls.folder, "one"), cls.epoch)
        cls.root = os.path.join(cls.folder, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.control_dir = os.path.join(cls.folder, "control")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control_dir], check=True)
        with open(os.path.join(cls.control_dir, "control"), encoding="utf-8") as f:
            cls.control = dict(re.findall(r"^([A-Za-z-]+): (.*)$", f.read(), re.M))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    def path(self, rel):
        return os.path.join(self.root, rel)

    def test_name_files_owners_and_times(self):
        version = subprocess.run(["sed", "-n", "s/^CMAKE_PROJECT_VERSION:STATIC=//p",
                                  os.path.join(BUILD, "CMakeCache.txt")], stdout=subprocess.PIPE,
                                 check=True).stdout.decode().strip()
        arch = run("dpkg", "--print-architecture").stdout.decode().strip()
        self.assertEqual(os.path.basename(self.deb), "corvantis-receiver_%s_%s.deb" % (version, arch))
        self.assertEqual(self.control["Package"], "corvantis-receiver")
        self.assertEqual(self.control["Version"], version)
        listing = run("dpkg-deb", "-c", self.deb).stdout.decode().splitlines()
        found = {}
        for line in listing:
            mode, owner, _, day, hour, name = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            self.assertEqual("%s %s" % (day, hour), time.strftime("%Y-%m-%d %H:%M", time.gmtime(self.epoch)), line)
            if not mode.startswith("d"):
                found[name[2:]] = mode
        self.assertEqual(set(found), set(FILES))
        for rel, mode in FILES.items():
            self.assertEqual(os.stat(self.path(rel)).st_mode & 0o7777, mode, rel)
        with open(os.path.join(self.control_dir, "conffiles")) as f:
            self.assertEqual(f.read(), "/" + CONF + "\n", "the configuration file is the one conffile")
        symbols = run("readelf", "-S", self.path("usr/bin/corvantis-receiver")).stdout.decode()
        self.assertNotIn(".symtab", symbols, "the program is stripped")
        self.assertNotIn(".debug_", symbols)

    def test_the_same_bytes_when_built_twice(self):
        again = build_deb(os.path.join(self.folder, "two"), self.epoch)
        with open(self.deb, "rb") as a, open(again, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_every_library_the_program_loads_is_a_dependency(self):
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*?)\]",
                            run("readelf", "-d", self.path("usr/bin/corvantis-receiver")).stdout.decode())
        self.assertTrue(needed)
        depends = {d.strip().split()[0] for d in self.control["Depends"].replace("|", ",").split(",")}
        for soname in needed:
            with self.subTest(library=soname):
                owner = run("dpkg", "-S", "*/" + soname).stdout.decode()
                packages = {line.split(":")[0] for line in owner.splitlines()}
                self.assertTrue(packages & depends, "%s (%s) is not in Depends: %s"
                                % (soname, packages, self.control["Depends"]))
        for package in ("libssl3", "libsqlite3-0", "libsodium23", "libicu72", "libstdc++6"):
            self.assertIn(package, depends)
        self.assertTrue(any(d.startswith("libpqxx") for d in depends), depends)

    def test_maintainer_scripts(self):
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control_dir, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, script)
            self.assertEqual(run("sh", "-n", path).returncode, 0, script)
        with open(os.path.join(self.control_dir, "postinst")) as f:
            self.assertIn("systemd-sysusers corvantis-receiver.conf", f.read())
        with open(os.path.join(self.control_dir, "postrm")) as f:
            self.assertNotIn("/var/lib", re.sub(r"^\s*#.*$", "", f.read(), flags=re.M),
                             "removing or purging keeps the store")

    def test_the_service_user_is_declared(self):
        if not shutil.which("systemd-sysusers"):
            self.skipTest("systemd-sysusers is missing")
        fake = os.path.join(self.folder, "sysroot")
        os.makedirs(os.path.join(fake, "etc"), exist_ok=True)
        made = run("systemd-sysusers", "--root=" + fake, self.path(SYSUSERS))
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        with open(os.path.join(fake, "etc", "passwd")) as f:
            users = {line.split(":")[0]: line.strip().split(":") for line in f}
        self.assertIn("corvantis-receiver", users)
        user = users["corvantis-receiver"]
        self.assertEqual(user[5], "/var/lib/corvantis-receiver")
        self.assertLess(int(user[2]), 1000, "a system user")
        with open(os.path.join(fake, "etc", "group")) as f:
            self.assertIn("corvantis-receiver", {line.split(":")[0] for line in f})

    def unit_lines(self):
        with open(self.path(UNIT)) as f:
            return f.read()

    def test_the_unit(self):
        unit = self.unit_lines()
        # The settings come from the configuration file alone; readiness from the server.
        self.assertRegex(unit, r"(?m)^ExecStart=/usr/bin/corvantis-receiver serve$")
        self.assertRegex(unit, r"(?m)^ExecReload=/bin/kill -HUP \$MAINPID$")
        for line in ("User=corvantis-receiver", "StateDirectory=corvantis-receiver", "Type=notify",
                     "SystemCallFilter=@system-service", "ProtectClock=yes", "ProtectKernelLogs=yes",
                     "ProtectKernelModules=yes", "RestrictSUIDSGID=yes", "LockPersonality=yes", "UMask=0077"):
            self.assertRegex(unit, r"(?m)^%s$" % re.escape(line))
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is missing")
        # The unit as installed, but with the unpacked program, and the unpacked manual
        # page for its Documentation=.
        copy = os.path.join(self.folder, "verify", os.path.basename(UNIT))
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        with open(copy, "w") as f:
            f.write(unit.replace("/usr/bin/corvantis-receiver", self.path("usr/bin/corvantis-receiver")))
        verify = run("systemd-analyze", "verify", copy,
                     env=dict(os.environ, MANPATH=self.path("usr/share/man")))
        self.assertEqual(verify.returncode, 0, verify.stdout.decode() + verify.stderr.decode())
        self.assertEqual(verify.stderr.decode().strip(), "")
        security = run("systemd-analyze", "security", "--offline=yes", "--no-pager", self.path(UNIT))
        m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", security.stdout.decode())
        self.assertIsNotNone(m, security.stdout.decode() + security.stderr.decode())
        self.assertLessEqual(float(m.group(1)), 1.5, security.stdout.decode())

    def help_text(self, *args):
        shown = run(self.path("usr/bin/corvantis-receiver"), *args, "--help")
        self.assertEqual(shown.returncode, 0, shown.stderr.decode())
        return shown.stdout.decode()

    def test_the_manual_page_names_every_subcommand_and_option(self):
        page = run("gzip", "-dc", self.path("usr/share/man/man8/corvantis-receiver.8.gz")).stdout.decode()
        page = page.replace("\\-", "-")
        top = self.help_text()
        subcommands = re.findall(r"(?m)^  ([a-z][a-z-]*) ", top.split("Subcommands:")[1])
        self.assertIn("serve", subcommands)
        for sub in subcommands:
            with self.subTest(subcommand=sub):
                self.assertRegex(page, r"(?m)^\.B[IR]? \"?%s\b" % re.escape(sub))
                text = self.help_text(sub)
                inner = re.findall(r"(?m)^  ([a-z][a-z-]*) ", text.split("Subcommands:")[1]) \
                    if "Subcommands:" in text else []
                for name in inner:
                    self.assertIn("%s %s" % (sub, name), page)
                texts = [text] + [self.help_text(sub, name) for name in inner]
                for option in set(re.findall(r"(?m)^  (?:-\w,)?(--[a-z][a-z-]*)", "".join(texts))) - {"--help"}:
                    self.assertIn(option, page, "%s %s" % (sub, option))

    def packaged(self, *args, env):
        return run(self.path("usr/bin/corvantis-receiver"), *args, env=env)

    def test_the_installed_program_answers_version(self):
        version = subprocess.run(["sed", "-n", "s/^CMAKE_PROJECT_VERSION:STATIC=//p",
                                  os.path.join(BUILD, "CMakeCache.txt")], stdout=subprocess.PIPE,
                                 check=True).stdout.decode().strip()
        for args in (["--version"], ["serve", "--version"], ["token", "list", "--version"]):
            with self.subTest(args=args):
                shown = self.packaged(*args, env=os.environ)
                self.assertEqual(shown.returncode, 0, shown.stderr.decode())
                self.assertRegex(shown.stdout.decode(), r"^corvantis-receiver %s( \(git [0-9a-z.-]+\))?\n$"
                                 % re.escape(version))

    def test_the_configuration_file_lists_every_setting_of_serve_with_its_default(self):
        with open(self.path(CONF), encoding="utf-8") as f:
            text = f.read()
        commented = dict(re.findall(r"(?m)^# ([a-z][a-z-]*) = (.*)$", text))
        serve_options = set(re.findall(r"(?m)^  (--[a-z][a-z-]*)", self.help_text("serve"))) - {"--help"}
        self.assertIn("--listen", serve_options)
        # What the program takes for each setting when no file and no environment set it.
        empty = os.path.join(self.folder, "empty.conf")
        open(empty, "w").close()
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANTIS_")}
        shown = self.packaged("config", "--config", empty, env=env)
        self.assertEqual(shown.returncode, 0, shown.stderr.decode())
        defaults = {line.split("\t")[0]: line.split("\t")[1] for line in shown.stdout.decode().splitlines()}
        for option in sorted(serve_options):
            name = option[2:]
            with self.subTest(setting=name):
                self.assertIn(name, commented, "receiver.conf has no line # %s = ..." % name)
                self.assertEqual(commented[name].strip('"').replace('", "', ","), defaults[name])
        # Every line is a comment, a blank line or a setting the program reads.
        for line in text.splitlines():
            if line and not line.startswith("#"):
                self.assertRegex(line, r"^[a-z][a-z-]* = ", line)
                self.assertIn("--" + line.split(" = ")[0], serve_options, line)

    def test_the_packaged_receiver_with_its_configuration_takes_a_report_from_the_players_program(self):
        if not os.path.exists(PROGRAM):
            self.skipTest("the player's Linux program is not built")
        m = re.search(r"(?m)^ExecStart=(.*)$", self.unit_lines())
        args = shlex.split(m.group(1))
        self.assertEqual(args, ["/usr/bin/corvantis-receiver", "serve"])
        data = os.path.join(self.folder, "data")
        port_file = os.path.join(self.folder, "port")
        # The unit's command and the packaged configuration file; the store, the address and
        # the port file moved through the environment, which comes before the file.
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANTIS_")}
        env.update(CORVANTIS_DATA=data, CORVANTIS_LISTEN="127.0.0.1:0", CORVANTIS_PORT_FILE=port_file)
        conf = ["--config", self.path(CONF)]
        shown = self.packaged("config", *conf, env=env)
        self.assertEqual(shown.returncode, 0, shown.stderr.decode())
        self.assertIn("trusted-proxy\t127.0.0.1/32\t設定檔 file " + self.path(CONF), shown.stdout.decode())
        self.assertIn("data\t%s\t環境變數 environment CORVANTIS_DATA" % data, shown.stdout.decode())
        log = open(os.path.join(self.folder, "receiver.log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([self.path("usr/bin/corvantis-receiver")] + args[1:] + conf,
                                stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.time() + 30
        while not os.path.exists(port_file):
            self.assertIsNone(proc.poll(), "the receiver ended early")
            self.assertLess(time.time(), deadline, "the receiver did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            port = int(f.read().strip())
        harness.PROGRAM, harness.BUILD = PROGRAM, "linux"
        folder = harness.make_folder(self, {
            "Targets": "127.0.0.1", "Ports": "", "PingCount": "1", "TcpCount": "0", "IntervalMs": "50",
            "UploadUrl": "http://127.0.0.1:%d/api/quillop" % port})
        result = harness.run_program(folder, timeout=60)
        self.assertEqual(result.code, 0, result.text)
        receipt = DELIVERED.search(result.text)
        self.assertIsNotNone(receipt, result.text)
        _, saved = result.result_files()
        # A shell command with the same configuration and environment reaches the same store.
        shown = self.packaged("show", receipt.group(1), "--json", *conf, env=env)
        self.assertEqual(shown.returncode, 0, shown.stderr.decode())
        with open(saved[0], "rb") as f:
            self.assertEqual(shown.stdout, f.read(), "the stored report is the one the program saved")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=15), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
