"""The store's room on disk: an SQLite store gives the pages that retention freed back to the
file system (incremental vacuum, in new stores from the start, in older ones after
prune --reclaim), from prune and from serve's own retention; corvantis_store_bytes shows the
store's size on both stores."""
import os
import re
import sqlite3
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from receiver import RECEIVER, BackendTest, per_backend, sample_report  # noqa: E402

LOADED = 3000   # reports spread over 400 days: with --keep-days 30 most of them go
WAIT = 30       # seconds for serve's retention to log its round (normally well under one)


def sqlite_pragma(path, pragma):
    db = sqlite3.connect(path)
    try:
        return db.execute("PRAGMA " + pragma).fetchone()[0]
    finally:
        db.close()


def store_bytes(path):
    return sum(os.path.getsize(path + s) for s in ("", "-wal") if os.path.exists(path + s))


class Space(BackendTest):
    KIND = "sqlite"

    def load(self, count=LOADED, days="400"):
        report = os.path.join(self.backend.folder, "report.json")
        with open(report, "wb") as f:
            f.write(sample_report("disk", targets=3))
        self.backend.cli("bulk-load", report, str(count), "--days", days)
        return os.path.join(self.backend.data, "reports.db")

    def without_incremental_vacuum(self, path):
        """The store as a receiver made it before it set auto_vacuum."""
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA auto_vacuum = NONE")
        db.execute("VACUUM")
        db.close()
        self.assertEqual(sqlite_pragma(path, "auto_vacuum"), 0)

    def test_prune_gives_the_freed_pages_back(self):
        # (the store made without incremental vacuum, prune's options, the file shrinks,
        #  incremental vacuum on afterwards, words on standard error)
        cases = [
            (False, [], True, True, "free pages given back"),
            (True, [], False, False, "--reclaim"),
            (True, ["--reclaim"], True, True, "free pages given back"),
        ]
        for old, options, shrinks, incremental, words in cases:
            with self.subTest(old_store=old, options=options):
                path = self.load()
                if old:
                    self.without_incremental_vacuum(path)
                else:
                    self.assertEqual(sqlite_pragma(path, "auto_vacuum"), 2, "a new store: incremental")
                before = store_bytes(path)
                pruned = self.backend.cli("prune", "--keep-days", "30", *options)
                self.assertGreater(int(pruned.stdout), LOADED // 2)
                self.assertIn(words, pruned.stderr.decode())
                after = os.path.getsize(path)
                if shrinks:
                    self.assertLess(after, before / 2, "the file gave the freed room back")
                    self.assertEqual(sqlite_pragma(path, "freelist_count"), 0)
                else:
                    self.assertGreater(sqlite_pragma(path, "freelist_count"), 0)
                self.assertEqual(sqlite_pragma(path, "auto_vacuum"), 2 if incremental else 0)
                self.assertEqual(sqlite_pragma(path, "integrity_check"), "ok")
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(path + suffix):
                        os.remove(path + suffix)

    def test_serve_retention_gives_the_freed_pages_back(self):
        path = self.load()
        before = store_bytes(path)
        receiver = self.receiver("--keep-days", "30")
        deadline = time.monotonic() + WAIT
        while "free pages given back" not in receiver.log_text():
            self.assertLess(time.monotonic(), deadline, receiver.log_text())
            time.sleep(0.05)
        m = re.search(r"retention removed (\d+) reports, (\d+) free pages given back, (\d+) left", receiver.log_text())
        self.assertIsNotNone(m, receiver.log_text())
        self.assertGreater(int(m.group(1)), LOADED // 2)
        self.assertGreater(int(m.group(2)), 0)
        self.assertEqual(receiver.terminate(), 0)
        self.assertLess(os.path.getsize(path), before / 2)
        self.assertEqual(sqlite_pragma(path, "freelist_count"), int(m.group(3)))


class StoreSize(BackendTest):
    def test_metrics_show_the_store_size(self):
        report = os.path.join(self.backend.folder, "report.json")
        with open(report, "wb") as f:
            f.write(sample_report("size"))
        self.backend.cli("bulk-load", report, "2000", "--days", "1")
        receiver = self.receiver()
        deadline = time.monotonic() + WAIT
        while True:   # measured on a thread of its own, from the start on
            status, _, body = receiver.get("/metrics")
            self.assertEqual(status, 200)
            m = re.search(r"(?m)^corvantis_store_bytes (\d+)$", body.decode())
            if m or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertIsNotNone(m, body.decode())
        shown = int(m.group(1))
        if self.KIND == "sqlite":
            actual = store_bytes(os.path.join(self.backend.data, "reports.db"))
        else:
            actual = int(subprocess.run(["psql", "-At", self.backend.database, "-c",
                                         "SELECT pg_database_size(current_database())"],
                                        stdout=subprocess.PIPE, check=True, timeout=60).stdout)
        # Measured at the start; the store has not changed much since (no uploads). The bodies
        # alone take this much.
        self.assertGreater(shown, 2000 * len(sample_report("size")))
        self.assertLess(abs(shown - actual), actual * 0.2, (shown, actual))


per_backend(StoreSize)
del StoreSize

if __name__ == "__main__":
    unittest.main(verbosity=2)
