"""Nothing acknowledged is lost: kill -9 under load, a full disk, PostgreSQL restarted
under load, SIGTERM in the middle of the load. A load client records every receipt it
got; afterwards every one of them is in the store, with the bytes that were sent."""
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import receiver as launcher  # noqa: E402
from receiver import BackendTest, per_backend, sample_report  # noqa: E402
from load import Load  # noqa: E402


class Durability(BackendTest):
    def assertAllKept(self, receiver, load, sample=50):
        token = self.backend.token("check%d" % time.monotonic_ns())
        stored = set(receiver.all_receipts(token))
        missing = [r for r in load.receipts if r not in stored]
        self.assertEqual(missing, [], "acknowledged but not stored")
        for receipt in list(load.receipts)[:sample]:
            self.assertEqual(self.backend.stored_body(receipt), load.receipts[receipt])

    def test_kill_9_under_load_loses_no_acknowledged_report(self):
        r = self.receiver("--rate", "0")
        load = Load(r.port, threads=16, max_seconds=60).start()
        self.assertTrue(load.wait_for(lambda l: len(l.receipts) >= 300), dict(load.statuses))
        r.kill()
        load.stop()
        self.assertGreater(load.statuses[0], 0, "the kill cut requests off")
        again = self.receiver("--rate", "0")
        self.assertAllKept(again, load)
        # The restarted receiver's indexer derives the desk's data of every stored report.
        again.wait_indexed()
        self.assertEqual(self.backend.scalar("SELECT COUNT(*) FROM unindexed"), 0)
        reports = self.backend.scalar("SELECT COUNT(*) FROM reports")
        self.assertEqual(self.backend.scalar("SELECT COUNT(*) FROM report_summaries"), reports)
        self.assertEqual(self.backend.scalar("SELECT COUNT(*) FROM reports r WHERE NOT EXISTS"
                                             " (SELECT 1 FROM targets t WHERE t.report_id = r.id)"), 0)
        self.assertEqual(self.backend.scalar("SELECT COALESCE(SUM(reports), 0) FROM hour_counts WHERE what = 1"),
                         reports, "every report counted once in its hour")

    def test_sigterm_finishes_what_is_in_flight_and_exits_0(self):
        r = self.receiver("--rate", "0")
        load = Load(r.port, threads=16, max_seconds=60).start()
        self.assertTrue(load.wait_for(lambda l: len(l.receipts) >= 200))
        started = time.monotonic()
        code = r.terminate()
        elapsed = time.monotonic() - started
        load.stop()
        self.assertEqual(code, 0, r.log_text()[-2000:])
        self.assertLess(elapsed, 10)
        self.assertIn("stopped", r.log_text())
        again = self.receiver("--rate", "0")
        self.assertAllKept(again, load)


per_backend(Durability)
del Durability


class CleanStop(BackendTest):
    """A clean stop leaves the SQLite file whole: no log beside it, and a copy of reports.db
    alone (a file backup) holds every acknowledged report."""
    KIND = "sqlite"

    def db(self, name=""):
        return os.path.join(self.backend.data, "reports.db" + name)

    def assertFileAloneHolds(self, receipts):
        self.assertFalse(os.path.exists(self.db("-wal")), "the log is left after a clean stop")
        copy = os.path.join(self.backend.folder, "copy")
        os.mkdir(copy)
        shutil.copy(self.db(), copy)
        con = sqlite3.connect(os.path.join(copy, "reports.db"))
        try:
            stored = dict(con.execute("SELECT receipt, body FROM reports").fetchall())
        finally:
            con.close()
        self.assertEqual([r for r in receipts if r not in stored], [], "acknowledged, but not in reports.db alone")
        for receipt, body in receipts.items():
            if body is not None:
                self.assertEqual(stored[receipt], body)
        return stored

    def test_sigterm_leaves_every_acknowledged_report_in_the_file_alone(self):
        r = self.receiver("--rate", "0")
        load = Load(r.port, threads=8, max_seconds=60).start()
        self.assertTrue(load.wait_for(lambda l: len(l.receipts) >= 300), dict(load.statuses))
        self.assertEqual(r.terminate(), 0, r.log_text()[-2000:])
        load.stop()
        self.assertFileAloneHolds(load.receipts)

    def test_bulk_load_and_the_shell_subcommands_leave_the_file_alone_whole(self):
        report = os.path.join(self.backend.folder, "report.json")
        with open(report, "wb") as f:
            f.write(sample_report("bulk"))
        self.backend.cli("bulk-load", report, "3000", "--days", "1")
        stored = self.assertFileAloneHolds({})
        self.assertEqual(len(stored), 3000)
        shutil.rmtree(os.path.join(self.backend.folder, "copy"))
        self.backend.cli("token", "create", "after-bulk")
        self.backend.cli("token", "list")
        self.assertFalse(os.path.exists(self.db("-wal")))
        con = sqlite3.connect(self.db())
        try:
            self.assertEqual(con.execute("SELECT count(*) FROM tokens WHERE name = 'after-bulk'").fetchone()[0], 1)
        finally:
            con.close()


@unittest.skipUnless(launcher.IS_ROOT, "a private mount namespace needs root")
class FullDisk(BackendTest):
    KIND = "sqlite"

    def test_503_while_full_no_loss_and_200_when_space_returns(self):
        # The data folder is a 32 MiB tmpfs that only the receiver's namespace sees; the test
        # fills and frees it through /proc/PID/root.
        data = self.backend.data
        os.makedirs(data, exist_ok=True)
        wrap = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs -o size=32m tmpfs "%s" && exec "$@"' % data, "sh"]
        r = self.receiver("--rate", "0", wrap=wrap)
        inside = "/proc/%d/root%s" % (r.proc.pid, data)
        load = Load(r.port, threads=4, max_requests=100, tag="before")
        load.run()
        self.assertEqual(load.statuses[200], 100, (dict(load.statuses), r.log_text()[-3000:]))

        filler = os.path.join(inside, "filler")
        launcher.fill_until_full(filler)
        full = Load(r.port, threads=2, max_requests=400, tag="full").run()
        self.assertGreater(full.statuses[503], 0, dict(full.statuses))
        os.unlink(filler)
        after = Load(r.port, threads=2, max_requests=50, tag="after").run()
        self.assertEqual(after.statuses[200], 50, (dict(after.statuses), [l for l in r.log_text().splitlines() if " POST " not in l][-8:]))
        # The token goes into the store the receiver sees: inside its namespace.
        token = subprocess.run(["nsenter", "--mount=/proc/%d/ns/mnt" % r.proc.pid, launcher.RECEIVER, "token",
                                "create", "check"] + self.backend.options(), stdout=subprocess.PIPE,
                               check=True).stdout.decode().strip()
        stored = set(r.all_receipts(token))
        for l in (load, full, after):
            self.assertEqual([x for x in l.receipts if x not in stored], [])
        r.kill()   # tmpfs goes with the namespace


@unittest.skipUnless(launcher.IS_ROOT, "a PostgreSQL cluster needs root")
class PostgresRestart(BackendTest):
    KIND = "postgres"

    def test_503_while_the_database_is_down_then_recovery(self):
        r = self.receiver("--rate", "0")
        load = Load(r.port, threads=8, max_seconds=90).start()
        self.assertTrue(load.wait_for(lambda l: len(l.receipts) >= 100))
        self.backend.cluster.stop("immediate")
        self.assertTrue(load.wait_for(lambda l: l.statuses[503] >= 20), dict(load.statuses))
        self.backend.cluster.start()
        before = len(load.receipts)
        self.assertTrue(load.wait_for(lambda l: len(l.receipts) >= before + 100, timeout=60), dict(load.statuses))
        load.stop()
        self.assertEqual(r.request("GET", "/healthz")[0], 200)
        token = self.backend.token()
        stored = set(r.all_receipts(token))
        self.assertEqual([x for x in load.receipts if x not in stored], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
