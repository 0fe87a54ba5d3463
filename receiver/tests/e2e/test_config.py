"""One configuration for serve and every shell command: each setting from its option, its
CORVANTIS_* environment variable, the configuration file (--config) or its default, in that
order; `config` shows each value and where it came from, passwords masked; a missing named
file, an unknown setting or a bad value stops the command; --version everywhere; the
version and schema version in serve's first log line and in /metrics."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from receiver import RECEIVER, Backend, Receiver  # noqa: E402

# The settings' sources as `config` names them.
OPTION, ENV, FILE, DEFAULT = "選項 option", "環境變數 environment", "設定檔 file", "預設 default"


def clean_env(**extra):
    """The environment without any CORVANTIS_* setting of the caller's, plus extra."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANTIS_")}
    env.update(extra)
    return env


class Configuration(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(RECEIVER):
            self.skipTest("no built receiver")
        self.folder = tempfile.mkdtemp(prefix="corvantis-config-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def conf(self, text, name="receiver.conf"):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_receiver(self, *args, env=None):
        return subprocess.run([RECEIVER] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=clean_env(**(env or {})), timeout=60)

    def settings_in_force(self, *args, env=None):
        shown = self.run_receiver("config", *args, env=env)
        self.assertEqual(shown.returncode, 0, shown.stderr.decode())
        rows = {}
        for line in shown.stdout.decode().splitlines():
            name, value, source = line.split("\t")
            rows[name] = (value, source)
        return rows

    def test_precedence_option_environment_file_default(self):
        # (setting, option, environment, file line, the value in force, its source); the
        # settings are of different kinds: text, a count, a fraction, a list, a ranged number.
        cases = [
            ("listen", None, None, None, "127.0.0.1:8080", DEFAULT),
            ("listen", None, None, 'listen = "127.0.0.2:81"', "127.0.0.2:81", FILE),
            ("listen", None, "127.0.0.3:82", 'listen = "127.0.0.2:81"', "127.0.0.3:82", ENV),
            ("listen", "127.0.0.4:83", "127.0.0.3:82", 'listen = "127.0.0.2:81"', "127.0.0.4:83", OPTION),
            ("listen", "127.0.0.4:83", None, None, "127.0.0.4:83", OPTION),
            ("max-connections", None, None, "max-connections = 100", "100", FILE),
            ("max-connections", None, "200", "max-connections = 100", "200", ENV),
            ("max-connections", "300", None, "max-connections = 100", "300", OPTION),
            ("rate", None, None, "rate = 2.5", "2.5", FILE),
            ("rate", None, "0.5", "rate = 2.5", "0.5", ENV),
            ("trusted-proxy", None, None, 'trusted-proxy = ["10.0.0.0/8", "::1/128"]', "10.0.0.0/8,::1/128", FILE),
            ("trusted-proxy", None, "192.0.2.0/24,198.51.100.0/24", 'trusted-proxy = "10.0.0.0/8"',
             "192.0.2.0/24,198.51.100.0/24", ENV),
            ("trusted-proxy", "203.0.113.0/24", "192.0.2.0/24", 'trusted-proxy = "10.0.0.0/8"', "203.0.113.0/24",
             OPTION),
            ("keep-days", None, "7", None, "7", ENV),
            ("keep-days", None, None, "keep-days = 30", "30", FILE),
            ("data", None, None, 'data = "/srv/reports"', "/srv/reports", FILE),
        ]
        for name, option, env, line, value, source in cases:
            with self.subTest(setting=name, option=option, env=env, file=line):
                path = self.conf((line or "# nothing set here") + "\n")
                args = ["--config", path] + (["--" + name, option] if option else [])
                environment = {"CORVANTIS_" + name.upper().replace("-", "_"): env} if env else {}
                rows = self.settings_in_force(*args, env=environment)
                got_value, got_source = rows[name]
                self.assertEqual(got_value, value)
                self.assertTrue(got_source.startswith(source), got_source)
                if source == FILE:
                    self.assertEqual(got_source, FILE + " " + path)
                # The others stay at their defaults.
                self.assertEqual(rows["max-body"], ("65536", DEFAULT))

    def test_the_file_may_also_follow_the_subcommand_and_is_named_in_the_first_line(self):
        path = self.conf("max-queue = 17\n")
        rows = self.settings_in_force("--config=" + path)
        self.assertEqual(rows["config"], (path, FILE))
        self.assertEqual(rows["max-queue"], ("17", FILE + " " + path))
        shown = self.run_receiver("--config", path, "config")
        self.assertEqual(shown.returncode, 0, shown.stderr.decode())
        self.assertIn("max-queue\t17\t", shown.stdout.decode())

    def test_a_file_that_cannot_be_used_stops_the_command(self):
        # (what the file holds, or None for a named file that does not exist; words of the
        # error; whether every subcommand refuses it, or only those that take the setting:
        # the one file also holds serve's settings, which the shell's subcommands pass over)
        cases = [
            (None, ["missing"], True),
            ("lissen = \"127.0.0.1:1\"\n", ["lissen"], True),
            ("[serve]\nlisten = \"127.0.0.1:1\"\n", ["sections"], True),
            ("just some words\n", ["just some words"], True),
            ("keep-days = 0\n", ["keep-days", "0"], False),
            ("max-connections = many\n", ["max-connections"], False),
        ]
        serve = ["serve", "--listen", "127.0.0.1:0", "--data", os.path.join(self.folder, "d")]
        for text, words, everywhere in cases:
            with self.subTest(file=text):
                path = os.path.join(self.folder, "missing.conf") if text is None else self.conf(text, "bad.conf")
                commands = [["config"], serve] + ([["token", "list", "--data", self.folder]] if everywhere else [])
                for command in commands:
                    run = self.run_receiver(*command, "--config", path)
                    self.assertNotEqual(run.returncode, 0, command)
                    err = run.stderr.decode()
                    for w in words:
                        self.assertIn(w, err, command)
                    self.assertFalse(os.path.exists(os.path.join(self.folder, "d")), "serve started nothing")

    def test_a_shell_command_reaches_the_store_the_file_names(self):
        data = os.path.join(self.folder, "data")
        # The serve settings in the same file are passed over by the shell's subcommands.
        path = self.conf('data = "%s"\nlisten = "127.0.0.1:0"\nmax-queue = 9\n' % data)
        made = self.run_receiver("token", "create", "alice", "--create", "--config", path)
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        listed = self.run_receiver("token", "list", "--data", data)
        self.assertEqual(listed.returncode, 0, listed.stderr.decode())
        self.assertTrue(listed.stdout.decode().startswith("alice\t"), listed.stdout.decode())
        # ... and the environment moves it, before the file.
        other = os.path.join(self.folder, "other")
        moved = self.run_receiver("token", "list", "--config", path, env={"CORVANTIS_DATA": other})
        self.assertNotEqual(moved.returncode, 0)
        self.assertIn(other, moved.stderr.decode())

    def test_config_masks_passwords_and_prints_files_by_their_paths(self):
        key = os.path.join(self.folder, "server.key")
        with open(key, "w") as f:
            f.write("KEY-CONTENT-NEVER-SHOWN\n")
        for where in ("environment", "file"):
            with self.subTest(given_in=where):
                url = "postgresql://corvantis:hunter2@127.0.0.1:5432/corvantis?sslmode=disable&password=hunter3"
                if where == "environment":
                    path, env = self.conf('tls-key = "%s"\n' % key), {"CORVANTIS_DATABASE": url}
                else:
                    path, env = self.conf('tls-key = "%s"\ndatabase = "%s"\n' % (key, url)), {}
                shown = self.run_receiver("config", "--config", path, env=env)
                self.assertEqual(shown.returncode, 0, shown.stderr.decode())
                out = shown.stdout.decode()
                self.assertNotIn("hunter2", out)
                self.assertNotIn("hunter3", out)
                self.assertIn("database\tpostgresql://corvantis:***@127.0.0.1:5432/corvantis?sslmode=disable"
                              "&password=***\t", out)
                self.assertIn("tls-key\t%s\t" % key, out)
                self.assertNotIn("KEY-CONTENT", out)

    def test_version_on_the_program_and_every_subcommand(self):
        top = self.run_receiver("--help").stdout.decode()
        subcommands = re.findall(r"(?m)^  ([a-z][a-z-]*) ", top.split("Subcommands:")[1])
        self.assertIn("config", subcommands)
        self.assertIn("backup", subcommands)
        calls = [["--version"]]
        for sub in subcommands:
            text = self.run_receiver(sub, "--help").stdout.decode()
            inner = re.findall(r"(?m)^  ([a-z][a-z-]*) ", text.split("Subcommands:")[1]) if "Subcommands:" in text else []
            calls += [[sub, name, "--version"] for name in inner] or [[sub, "--version"]]
        versions = set()
        for call in calls:
            with self.subTest(call=call):
                shown = self.run_receiver(*call)
                self.assertEqual(shown.returncode, 0, shown.stderr.decode())
                self.assertRegex(shown.stdout.decode(), r"^corvantis-receiver \d+\.\d+\.\d+( \(git [0-9a-z.-]+\))?\n$")
                versions.add(shown.stdout)
        self.assertEqual(len(versions), 1)


class Identity(unittest.TestCase):
    def test_serve_logs_its_version_first_and_metrics_show_the_build(self):
        if not os.path.exists(RECEIVER):
            self.skipTest("no built receiver")
        version = subprocess.run([RECEIVER, "--version"], stdout=subprocess.PIPE, check=True).stdout.decode()
        version = version.strip().split(" ", 1)[1]
        backend = Backend("sqlite")
        self.addCleanup(backend.remove)
        receiver = Receiver(backend)
        self.addCleanup(receiver.kill)
        status, _, body = receiver.get("/metrics")
        self.assertEqual(status, 200)
        m = re.search(r'(?m)^corvantis_build_info\{version="([^"]*)",schema="(\d+)"\} 1$', body.decode())
        self.assertIsNotNone(m, body.decode())
        self.assertEqual(m.group(1), version)
        schema = int(m.group(2))
        import sqlite3
        db = sqlite3.connect(os.path.join(backend.data, "reports.db"))
        self.addCleanup(db.close)
        self.assertEqual(db.execute("PRAGMA user_version").fetchone()[0], schema)
        first = receiver.log_text().splitlines()[0]
        self.assertIn("corvantis-receiver %s starting, schema version %d" % (version, schema), first)


if __name__ == "__main__":
    unittest.main(verbosity=2)
