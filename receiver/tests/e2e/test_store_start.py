"""The store as an administrator meets it: serve refuses a damaged or unwritable store at the
start with a message naming it and what to do; the other subcommands refuse a folder or a
database without a store; the files made are the receiver's user's alone; a table locked
elsewhere gives 503 within the lock time-out and a stop still ends in time; the shell's
passwords and tokens."""
import os
import pwd
import signal
import sqlite3
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import receiver as launcher  # noqa: E402
from receiver import RECEIVER, BackendTest, per_backend, sample_report  # noqa: E402

START_BOUND = 30   # seconds a refused start may take (it is normally well under one)


class StoreTest(BackendTest):
    def seed(self, count=1):
        """A store with count reports, made by bulk-load (which makes a missing store)."""
        report = os.path.join(self.backend.folder, "report.json")
        with open(report, "wb") as f:
            f.write(sample_report("seed"))
        self.backend.cli("bulk-load", report, str(count), "--days", "1")

    def serve(self, *extra, user=None, options=None, port_file=None):
        """serve on port 0; returns (process, port file)."""
        port_file = port_file or os.path.join(self.backend.folder, "port-%d" % time.monotonic_ns())
        command = [RECEIVER, "serve", "--listen", "127.0.0.1:0", "--port-file", port_file] + \
            (options if options is not None else self.backend.options()) + list(extra)
        if user:
            ids = pwd.getpwnam(user)
            command = ["setpriv", "--reuid", str(ids.pw_uid), "--regid", str(ids.pw_gid), "--clear-groups", "--"] + command
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc, port_file

    def assertRefused(self, proc, *words):
        try:
            out, _ = proc.communicate(timeout=START_BOUND)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            self.fail("served a store it should have refused:\n" + out.decode("utf-8", "replace")[-2000:])
        text = out.decode("utf-8", "replace")
        self.assertNotEqual(proc.returncode, 0, text)
        for w in words:
            self.assertIn(w, text)
        return text


class Refusals(StoreTest):
    KIND = "sqlite"

    def test_a_damaged_file_is_refused_at_the_start(self):
        self.seed(3000)
        db = os.path.join(self.backend.data, "reports.db")
        size = os.path.getsize(db)
        self.assertGreater(size, 1 << 20)
        with open(db, "r+b") as f:
            f.seek(size // 2 // 4096 * 4096)
            f.write(os.urandom(8192))
        text = self.assertRefused(self.serve()[0], db, "損壞", "備份")
        self.assertNotIn("listening", text)

    def unwritable(self, make_unwritable):
        """Runs serve as a user who cannot write the store: as nobody when the test is root
        (root writes anything), else as the test's own user."""
        self.seed()
        user = None
        if launcher.IS_ROOT:
            nobody = pwd.getpwnam("nobody")
            os.chmod(self.backend.folder, 0o755)
            for root, dirs, files in os.walk(self.backend.data):
                for name in [root] + [os.path.join(root, n) for n in files]:
                    os.chown(name, nobody.pw_uid, nobody.pw_gid)
            user = "nobody"
        make_unwritable()
        self.addCleanup(os.chmod, self.backend.data, 0o700)
        return self.assertRefused(self.serve(user=user)[0], os.path.join(self.backend.data, "reports.db"),
                                  "無法寫入", "chown")

    def test_a_read_only_file_is_refused_at_the_start(self):
        self.unwritable(lambda: os.chmod(os.path.join(self.backend.data, "reports.db"), 0o444))

    def test_a_read_only_folder_is_refused_at_the_start(self):
        self.unwritable(lambda: os.chmod(self.backend.data, 0o555))

    def test_files_the_receiver_makes_are_its_users_alone(self):
        os.makedirs(self.backend.data)
        os.chmod(self.backend.data, 0o755)
        port_file = os.path.join(self.backend.data, "port")
        proc, _ = self.serve(port_file=port_file)
        deadline = time.time() + START_BOUND
        while not os.path.exists(port_file) and time.time() < deadline and proc.poll() is None:
            time.sleep(0.02)
        time.sleep(0.1)
        with open(port_file) as f:
            port = int(f.read().strip())
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("POST", "/api/quillop", sample_report("modes"), {"Content-Type": "application/json"})
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        made = sorted(os.listdir(self.backend.data))
        self.assertIn("reports.db-wal", made)
        for name in made:
            mode = stat.S_IMODE(os.stat(os.path.join(self.backend.data, name)).st_mode)
            self.assertEqual(mode & 0o077, 0, "%s is %o" % (name, mode))
        self.assertEqual(stat.S_IMODE(os.stat(self.backend.data).st_mode), 0o755, "a folder it did not make is left")
        proc.send_signal(signal.SIGTERM)
        proc.wait(15)
        # A folder it makes is private too.
        fresh = os.path.join(self.backend.folder, "fresh")
        report = os.path.join(self.backend.folder, "one.json")
        with open(report, "wb") as f:
            f.write(sample_report())
        subprocess.run([RECEIVER, "bulk-load", report, "1", "--data", fresh], check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(stat.S_IMODE(os.stat(fresh).st_mode) & 0o077, 0)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(fresh, "reports.db")).st_mode) & 0o077, 0)


@unittest.skipUnless(launcher.IS_ROOT, "a PostgreSQL cluster needs root")
class PostgresRights(StoreTest):
    KIND = "postgres"

    def psql(self, sql):
        subprocess.run(["psql", self.backend.cluster.url(), "-v", "ON_ERROR_STOP=1", "-q", "-c", sql], check=True,
                       stdout=subprocess.DEVNULL)

    def test_a_user_without_the_right_to_write_is_refused_at_the_start(self):
        self.seed()
        self.psql("CREATE ROLE onlyreads LOGIN; GRANT SELECT ON ALL TABLES IN SCHEMA public TO onlyreads")
        url = self.backend.cluster.url().replace("user=postgres", "user=onlyreads")
        self.assertRefused(self.serve(options=["--data", self.backend.data, "--database", url])[0],
                           "資料庫 corvantis", "onlyreads", "權限", "reports")
        # With the rights to the rows (not to the schema) it serves.
        self.psql("GRANT INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO onlyreads")
        proc, port_file = self.serve(options=["--data", self.backend.data, "--database", url])
        deadline = time.time() + START_BOUND
        while not os.path.exists(port_file) and proc.poll() is None and time.time() < deadline:
            time.sleep(0.02)
        self.assertTrue(os.path.exists(port_file), proc.poll())


class MissingStore(StoreTest):
    def test_only_serve_and_bulk_load_make_a_store(self):
        typo = os.path.join(self.backend.folder, "typo")
        options = ["--data", typo] + (["--database", self.backend.cluster.url()] if self.backend.cluster else [])
        for args in (["token", "list"], ["token", "create", "x"], ["token", "revoke", "x"], ["user", "list"],
                     ["user", "remove", "x"], ["show", "VO-00000-00000"], ["prune"]):
            run = subprocess.run([RECEIVER] + args + options, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 timeout=60)
            self.assertNotEqual(run.returncode, 0, args)
            self.assertIn("--create", run.stderr.decode("utf-8"), args)
            self.assertFalse(os.path.exists(typo), args)
        if self.backend.cluster:
            tables = subprocess.run(["psql", self.backend.cluster.url(), "-Atc",
                                     "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"],
                                    stdout=subprocess.PIPE, check=True).stdout.decode().strip()
            self.assertEqual(tables, "0")
        run = subprocess.run([RECEIVER, "token", "create", "x", "--create"] + options, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(subprocess.run([RECEIVER, "token", "list"] + options, stdout=subprocess.PIPE,
                                        timeout=60).returncode, 0)


per_backend(MissingStore)
del MissingStore


class LockedStore(StoreTest):
    """Another session holds the reports' lock: uploads get 503 within the lock time-out and
    a stop still ends within 10 s; once the lock goes, uploads are stored again."""

    def hold_lock(self):
        if self.KIND == "sqlite":
            con = sqlite3.connect(os.path.join(self.backend.data, "reports.db"), isolation_level=None,
                                  check_same_thread=False)
            con.execute("BEGIN EXCLUSIVE")
            return lambda: (con.execute("ROLLBACK"), con.close())
        psql = subprocess.Popen(["psql", self.backend.cluster.url(), "-v", "ON_ERROR_STOP=1", "-qAt"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        psql.stdin.write(b"BEGIN; LOCK TABLE reports IN ACCESS EXCLUSIVE MODE; SELECT 'locked';\n")
        psql.stdin.flush()
        self.assertEqual(psql.stdout.readline().strip(), b"locked")

        def release():
            psql.stdin.close()
            psql.wait(10)
        self.addCleanup(lambda: psql.poll() is None and psql.kill())
        return release

    def test_uploads_get_503_in_time_and_a_stop_ends_in_time(self):
        r = self.receiver("--rate", "0")
        self.assertEqual(r.post(sample_report("before"))[0], 200)
        release = self.hold_lock()
        started = time.monotonic()
        status = r.post(sample_report("while locked"))[0]
        waited = time.monotonic() - started
        self.assertEqual(status, 503)
        self.assertLess(waited, 8, "an upload waited for the lock past its time-out")
        # A stop with uploads waiting for the lock.
        threads = [threading.Thread(target=lambda i=i: self.post_quietly(r, i)) for i in range(4)]
        for t in threads:
            t.start()
        time.sleep(0.3)
        started = time.monotonic()
        code = r.terminate(timeout=20)
        stopped = time.monotonic() - started
        for t in threads:
            t.join(20)
        self.assertIsNotNone(code, "still running 20 s after SIGTERM")
        self.assertLess(stopped, 10, r.log_text()[-2000:])
        release()
        again = self.receiver("--rate", "0")
        self.assertEqual(again.post(sample_report("after"))[0], 200)

    @staticmethod
    def post_quietly(r, i):
        try:
            r.post(sample_report("waiting %d" % i))
        except OSError:
            pass


per_backend(LockedStore)
del LockedStore


class Shell(StoreTest):
    def shell(self, *args, password=None):
        return subprocess.run([RECEIVER] + list(args) + self.backend.options(),
                              input=(password + "\n").encode() if password is not None else b"",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def test_passwords_have_ten_characters_at_least(self):
        self.seed()
        for args in (("user", "add", "admin"),):
            short = self.shell(*args, password="123456789")
            self.assertNotEqual(short.returncode, 0)
            self.assertIn("至少要 10 個字元", short.stderr.decode("utf-8"))
        self.assertEqual(self.shell("user", "list").stdout, b"", "nothing saved")
        self.assertEqual(self.shell("user", "add", "admin", password="密碼是十個中文字呢").returncode, 1, "9 characters")
        self.assertEqual(self.shell("user", "add", "admin", password="密碼是十個中文字呢喔").returncode, 0)
        short = self.shell("user", "passwd", "admin", password="too-short")
        self.assertNotEqual(short.returncode, 0)
        self.assertIn("至少要 10 個字元", short.stderr.decode("utf-8"))
        self.assertEqual(self.shell("user", "passwd", "admin", password="long enough now").returncode, 0)

    def test_a_taken_token_name_is_refused_and_a_rotation_keeps_both_until_the_old_is_revoked(self):
        self.seed()
        r = self.receiver()
        first = self.shell("token", "create", "tool").stdout.decode().strip()
        again = self.shell("token", "create", "tool")
        self.assertNotEqual(again.returncode, 0)
        self.assertIn("--replace", again.stderr.decode("utf-8"))
        self.assertEqual(again.stdout, b"")
        self.assertEqual(r.get("/api/reports", first)[0], 200, "the first token still works")
        second = self.shell("token", "create", "tool", "--replace").stdout.decode().strip()
        self.assertTrue(second.startswith("cvr_"))
        self.assertEqual([r.get("/api/reports", t)[0] for t in (first, second)], [200, 200])
        listed = self.shell("token", "list").stdout.decode().splitlines()
        self.assertEqual([l.split("\t")[0] for l in listed], ["tool", "tool"])
        self.assertEqual(self.shell("token", "revoke", "tool", "--old").returncode, 0)
        self.assertEqual([r.get("/api/reports", t)[0] for t in (first, second)], [401, 200])
        self.assertEqual(self.shell("token", "revoke", "tool").returncode, 0)
        self.assertEqual(r.get("/api/reports", second)[0], 401)
        self.assertNotEqual(self.shell("token", "revoke", "tool").returncode, 0, "no token of that name is left")


per_backend(Shell)
del Shell



class BulkLoad(StoreTest):
    def test_every_call_stores_copies_of_its_own_and_says_how_many(self):
        """Two calls with the same report store all of their copies (each call's are bodies of
        their own), print how many each stored, leave the retry rule's table to copies received
        within its window, and the indexer of a receiver started on the store derives them all."""
        report = os.path.join(self.backend.folder, "report.json")
        with open(report, "wb") as f:
            f.write(sample_report("bulk"))
        started_ms = int(time.time() * 1000)
        for _ in range(2):
            self.assertEqual(self.backend.cli("bulk-load", report, "60", "--days", "30").stdout.strip(), b"60")
        self.assertEqual(self.backend.scalar("SELECT COUNT(*) FROM reports"), 120)
        self.assertEqual(self.backend.scalar("SELECT COUNT(*) FROM recent_bodies b JOIN reports r ON r.id = b.report_id"
                                             " WHERE r.received_ms < %d" % (started_ms - 600000)), 0,
                         "a back-dated copy is beyond any retry")
        self.assertEqual(self.backend.scalar("SELECT COUNT(*) FROM unindexed"), 120, "queued as a posted report is")
        r = self.receiver()
        r.wait_indexed()
        self.assertEqual(self.backend.scalar("SELECT COUNT(*) FROM report_summaries"), 120)


per_backend(BulkLoad)
del BulkLoad


if __name__ == "__main__":
    unittest.main(verbosity=2)
