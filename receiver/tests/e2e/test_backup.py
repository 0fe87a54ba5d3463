"""backup FILE while the receiver serves under load: the copy passes SQLite's integrity check,
holds every report acknowledged before the backup started, and restored as reports.db of a
new data folder serves them with the bytes sent; an existing FILE is never overwritten, and
a PostgreSQL store is sent to pg_dump."""
import os
import sqlite3
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from receiver import RECEIVER, BackendTest, sample_report  # noqa: E402
from load import Load  # noqa: E402

SEED = 8000   # reports in the store before the load: a copy of many steps (about 40 MB)


class Backup(BackendTest):
    KIND = "sqlite"

    def backup(self, target, *options):
        return subprocess.run([RECEIVER, "backup", target] + list(options or self.backend.options()),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    def test_a_copy_under_load_holds_every_acknowledged_report(self):
        report = os.path.join(self.backend.folder, "seed.json")
        with open(report, "wb") as f:
            f.write(sample_report("seed"))
        self.backend.cli("bulk-load", report, str(SEED), "--days", "1")
        receiver = self.receiver("--rate", "0")
        load = Load(receiver.port, threads=6, max_requests=20000, max_seconds=60, tag="backup").start()
        self.addCleanup(load.stop)
        self.assertTrue(load.wait_for(lambda l: len(l.receipts) >= 100), dict(load.statuses))
        with load._lock:
            before = dict(load.receipts)
        target = os.path.join(self.backend.folder, "copy.db")
        made = self.backup(target)
        with load._lock:
            during = len(load.receipts) - len(before)
        load.stop()
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        self.assertGreater(during, 0, "the receiver kept committing while the copy was made")
        self.assertEqual(sorted(os.listdir(self.backend.folder)),
                         sorted(["copy.db", "data", "seed.json", "port", os.path.basename(receiver.log_path)]),
                         "no temporary file left beside the copy")
        db = sqlite3.connect("file:%s?mode=ro" % target, uri=True)
        self.addCleanup(db.close)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])
        stored = dict(db.execute("SELECT receipt, body FROM reports").fetchall())
        self.assertEqual([r for r in before if r not in stored], [], "acknowledged before the backup, not in it")
        self.assertGreaterEqual(len(stored), SEED + len(before))
        for receipt, body in list(before.items())[:50]:
            self.assertEqual(bytes(stored[receipt]) if not isinstance(stored[receipt], str)
                             else stored[receipt].encode(), body)
        self.assertFalse(os.path.exists(target + "-wal"), "the copy is one file")
        # Restored: the copy as reports.db of a new data folder.
        restored = os.path.join(self.backend.folder, "restored")
        os.mkdir(restored)
        os.link(target, os.path.join(restored, "reports.db"))
        receipt, body = next(iter(before.items()))
        shown = subprocess.run([RECEIVER, "show", receipt, "--json", "--data", restored],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr.decode())
        self.assertEqual(shown.stdout, body)

    def test_refusals(self):
        self.backend.cli("token", "create", "x", "--create")
        existing = os.path.join(self.backend.folder, "existing.db")
        with open(existing, "wb") as f:
            f.write(b"not to be overwritten")
        # (FILE, store options, words of the error)
        cases = [
            (existing, None, ["existing.db", "已經存在"]),
            (os.path.join(self.backend.folder, "a.db"), ["--data", os.path.join(self.backend.folder, "none")],
             ["reports.db"]),
            (os.path.join(self.backend.folder, "b.db"), ["--database", "postgresql://corvantis@127.0.0.1/x"],
             ["pg_dump"]),
            (os.path.join(self.backend.folder, "no-such-folder", "c.db"), None, ["no-such-folder"]),
        ]
        for target, options, words in cases:
            with self.subTest(target=target, options=options):
                made = self.backup(target, *(options or []))
                self.assertNotEqual(made.returncode, 0)
                for w in words:
                    self.assertIn(w, made.stderr.decode())
        with open(existing, "rb") as f:
            self.assertEqual(f.read(), b"not to be overwritten")
        self.assertEqual(sorted(os.listdir(self.backend.folder)), ["data", "existing.db"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
