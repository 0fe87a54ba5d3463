"""The measuring tool bulk-load through the real receiver: the copies' senders, given with
--sender (taken in turn) or not (192.0.2.1 onwards), and a --sender that is no address refused.
"""
import os
import sqlite3
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from receiver import BackendTest, sample_report  # noqa: E402


class BulkLoadSenders(BackendTest):
    def senders(self):
        con = sqlite3.connect(os.path.join(self.backend.data, "reports.db"))
        try:
            return con.execute("SELECT sender FROM reports ORDER BY id").fetchall()
        finally:
            con.close()

    def report_file(self):
        fd, path = tempfile.mkstemp(suffix=".json", dir=self.backend.folder)
        os.write(fd, sample_report())
        os.close(fd)
        return path

    def test_the_copies_take_the_senders_in_turn(self):
        report = self.report_file()
        cases = [
            (["--sender", "168.95.1.1", "--sender", "2001:db8::7", "--sender", "10.0.0.8"], 7,
             ["168.95.1.1", "2001:db8::7", "10.0.0.8"] * 2 + ["168.95.1.1"]),
            ([], 3, ["192.0.2.1", "192.0.2.2", "192.0.2.3"]),
        ]
        for options, count, expected in cases:
            with self.subTest(options=options):
                before = len(self.senders()) if os.path.exists(os.path.join(self.backend.data, "reports.db")) else 0
                run = self.backend.cli("bulk-load", report, str(count), "--days", "0", *options)
                self.assertEqual(run.stdout.decode().strip(), str(count))
                self.assertEqual([s for (s,) in self.senders()[before:]], expected)

    def test_a_sender_that_is_no_address_is_refused(self):
        run = self.backend.cli("bulk-load", self.report_file(), "2", "--sender", "168.95.1", check=False)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("not an IP address: 168.95.1", run.stderr.decode())
        self.assertFalse(os.path.exists(os.path.join(self.backend.data, "reports.db")))


if __name__ == "__main__":
    unittest.main()
