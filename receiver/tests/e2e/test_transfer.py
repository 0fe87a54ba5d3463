"""export and import move a store between SQLite and PostgreSQL: a SQLite store with tokens,
desk users and a thousand reports, exported, imported into PostgreSQL, exported again and
imported into a new SQLite store, holds in each store every receipt, time, sender, user agent
and body as they were; the tokens still open the read API, the user still signs in to the
desk, and the desk's list finds the reports once the indexer has run. A file that is not a
whole export, or a store that is not empty, is refused and leaves the store as it was."""
import base64
import json
import os
import sqlite3
import subprocess
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from receiver import IS_ROOT, RECEIVER, Backend, Receiver, sample_report  # noqa: E402
import desk  # noqa: E402

BULK = 990   # stored by bulk-load; the rest are posted with texts of every kind
PASSWORD = "correct horse battery staple"
# Nicknames and notes whose bytes a JSON string must carry exactly: quotes, backslashes,
# escapes, characters beyond the BMP, U+2028, and text that reads like an escape.
TEXTS = [("小明", 'say "hi" \\ back'), ("🐉龍王", "tab\there\nnew line"), ("a\u2028b", "\\u0041 is not A"),
         ("Ünïcödé", "</script><b>"), ("空白 ", "  ")]

# The header's bytes as sent (http.client sends them as Latin-1): quotes, and UTF-8 text.
USER_AGENTS = ["Corvantis/1.%d (\"quoted\" \\)", "測試/%d".encode("utf-8").decode("latin-1")]


def rows_of(backend):
    """The store's reports, tokens and desk users read straight from its tables."""
    if backend.database:
        def query(sql):
            out = subprocess.run(["psql", "-At", "-v", "ON_ERROR_STOP=1", backend.database, "-c", sql],
                                 stdout=subprocess.PIPE, check=True).stdout.decode()
            return json.loads(out or "null") or []
        reports = query("SELECT json_agg(json_build_array(receipt, received_ms, sender, user_agent,"
                        " encode(body, 'base64')) ORDER BY id) FROM reports")
        reports = [(r, ms, s, ua, base64.b64decode(b)) for r, ms, s, ua, b in reports]
        tokens = query("SELECT json_agg(json_build_array(name, token_sha256, created_ms) ORDER BY id) FROM tokens")
        users = query("SELECT json_agg(json_build_array(name, password_hash, created_ms) ORDER BY name)"
                      " FROM desk_users")
        return reports, [tuple(t) for t in tokens], [tuple(u) for u in users]
    con = sqlite3.connect(os.path.join(backend.data, "reports.db"))
    con.text_factory = lambda b: b.decode("utf-8", "surrogateescape")   # a user agent need not be UTF-8
    try:
        reports = [(r, ms, s, ua, bytes(b) if not isinstance(b, str) else b.encode())
                   for r, ms, s, ua, b in con.execute("SELECT receipt, received_ms, sender, user_agent, body"
                                                      " FROM reports ORDER BY id")]
        tokens = con.execute("SELECT name, token_sha256, created_ms FROM tokens ORDER BY id").fetchall()
        users = con.execute("SELECT name, password_hash, created_ms FROM desk_users ORDER BY name").fetchall()
        return reports, tokens, users
    finally:
        con.close()


class Transfer(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(RECEIVER):
            self.skipTest("no built receiver")

    def backend(self, kind):
        b = Backend(kind)
        self.addCleanup(b.remove)
        return b

    def serve(self, backend):
        r = Receiver(backend, "--rate", "0")
        self.addCleanup(r.kill)
        return r

    def export(self, backend, name):
        target = os.path.join(backend.folder, name)
        run = backend.cli("export", target, check=False)
        self.assertEqual(run.returncode, 0, run.stderr.decode())
        return target

    def import_(self, backend, path, check=True):
        run = backend.cli("import", path, check=False, timeout=120)
        if check:
            self.assertEqual(run.returncode, 0, run.stderr.decode())
        return run

    def test_sqlite_to_postgres_and_back_keeps_everything(self):
        if not IS_ROOT:
            self.skipTest("a PostgreSQL cluster needs root (runuser postgres)")
        origin = self.backend("sqlite")
        seed = os.path.join(origin.folder, "seed.json")
        with open(seed, "wb") as f:
            f.write(sample_report("種子"))
        origin.cli("bulk-load", seed, str(BULK), "--days", "1")
        tokens = [origin.token("tool"), origin.token("other")]
        origin.cli("token", "create", "tool", "--replace")   # a name with two tokens alive
        origin.cli("user", "add", "admin", input=(PASSWORD + "\n").encode())
        origin.cli("user", "add", "讀者", input=(PASSWORD + "!\n").encode())
        receiver = self.serve(origin)
        posted = {}
        for i in range(1000 - BULK):
            name, note = TEXTS[i % len(TEXTS)]
            body = sample_report(name, targets=1 + i % 3, note=note)
            status, _, reply = receiver.post(body, {"User-Agent": USER_AGENTS[i % len(USER_AGENTS)] % i})
            self.assertEqual(status, 200, reply)
            posted[json.loads(reply)["id"]] = body
        receiver.terminate()
        receiver.kill()
        before = rows_of(origin)
        self.assertEqual(len(before[0]), 1000)
        self.assertEqual((len(before[1]), len(before[2])), (3, 2))
        for receipt, body in posted.items():
            self.assertIn(body, [r[4] for r in before[0] if r[0] == receipt], "posted bodies are stored as sent")

        first = self.export(origin, "first.jsonl")
        shared = self.backend("postgres")
        self.import_(shared, first)
        self.assertEqual(rows_of(shared), before, "SQLite to PostgreSQL")
        self.assertEqual(shared.scalar("SELECT count(*) FROM unindexed"), 1000, "every report queued for the indexer")
        self.assertEqual(shared.scalar("SELECT count(*) FROM recent_bodies"), 0, "no rows of the retry rule")

        second = self.export(shared, "second.jsonl")
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertEqual(a.read(), b.read(), "the same file from either kind of store")
        back = self.backend("sqlite")
        self.import_(back, second)
        self.assertEqual(rows_of(back), before, "PostgreSQL to SQLite")

        for moved in (shared, back):
            with self.subTest(store=moved.kind):
                served = self.serve(moved)
                for token in tokens:
                    self.assertEqual(sorted(served.all_receipts(token)), sorted(r[0] for r in before[0]))
                served.wait_indexed()
                c = desk.Client(served.port)
                self.assertEqual(c.sign_in("admin", PASSWORD).status, 303, "the user signs in")
                receipt = next(iter(posted))
                name = json.loads(posted[receipt])["name"]
                page = c.get("/desk/list?name=" + urllib.parse.quote(name))
                self.assertEqual(page.status, 200)
                self.assertIn(receipt, page.text, "the desk's list finds an imported report")
                self.assertEqual(moved.scalar("SELECT count(*) FROM report_summaries"), 1000)
                served.terminate()
                served.kill()

    def test_refusals(self):
        origin = self.backend("sqlite")
        seed = os.path.join(origin.folder, "seed.json")
        with open(seed, "wb") as f:
            f.write(sample_report("x"))
        origin.cli("bulk-load", seed, "3", "--days", "1")
        origin.token("t")
        with open(self.export(origin, "good.jsonl"), encoding="utf-8") as f:
            good = f.read().splitlines()
        head, token, report, end = good[0], good[1], good[2], good[-1]
        self.assertEqual(len(good), 6)
        not_a_report = json.dumps(dict(json.loads(report), body='{"v":2}'), ensure_ascii=False)
        count = json.dumps(dict(json.loads(end), reports=4))
        # (lines of the file, a store with a token already, words of the error)
        cases = [
            ("non-empty store", good, True, ["1 個權杖", "0 份報告"]),
            ("another format", ['{"format":"other","version":1}'] + good[1:], False, ["第 1 行"]),
            ("a later version", [head.replace('"version":1', '"version":2')] + good[1:], False, ["第 1 行", "版本"]),
            ("not JSON at first", ["hello"] + good[1:], False, ["第 1 行"]),
            ("a malformed line", [head, token, report, report[:-5], end], False, ["第 4 行"]),
            ("a field missing", [head, token, report.replace('"sender"', '"sendr"'), end], False, ["第 3 行", "sender"]),
            ("an unknown type", [head, token, '{"type":"session"}', end], False, ["第 3 行"]),
            ("a body not a report", [head, token, not_a_report, end], False, ["第 3 行"]),
            ("cut short", good[:-1], False, ["第 5 行", "結尾行"]),
            ("counts differ", good[:-1] + [count], False, ["第 6 行"]),
            ("lines after the end", good + [report], False, ["第 7 行"]),
        ]
        for label, lines, occupied, words in cases:
            with self.subTest(case=label):
                target = Backend("sqlite")
                self.addCleanup(target.remove)
                if occupied:
                    target.cli("token", "create", "kept", "--create")
                path = os.path.join(target.folder, "in.jsonl")
                with open(path, "w", encoding="utf-8") as f:
                    f.write("\n".join(lines) + "\n")
                run = self.import_(target, path, check=False)
                self.assertNotEqual(run.returncode, 0)
                for w in words:
                    self.assertIn(w, run.stderr.decode())
                reports, tokens, users = rows_of(target)
                self.assertEqual((len(reports), len(tokens), len(users)), (0, 1 if occupied else 0, 0),
                                 "the store is as it was")
        # The good file imports, a user agent that is not UTF-8 given as hex digits included, and
        # is exported again as it was; an export never overwrites a file.
        line = json.loads(good[3])
        del line["userAgent"]
        line["userAgentHex"] = "caf\xe9 \xff".encode("latin-1").hex()
        good[3] = json.dumps(line, ensure_ascii=False, separators=(",", ":"))
        target = self.backend("sqlite")
        path = os.path.join(target.folder, "good.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(good) + "\n")
        self.import_(target, path)
        reports, tokens, users = rows_of(target)
        self.assertEqual(reports[1][3].encode("utf-8", "surrogateescape"), b"caf\xe9 \xff")
        self.assertEqual(reports[:1] + reports[2:], rows_of(origin)[0][:1] + rows_of(origin)[0][2:])
        self.assertEqual((tokens, users), rows_of(origin)[1:])
        again = self.export(target, "again.jsonl")
        with open(again, encoding="utf-8") as f:
            self.assertEqual([json.loads(x) for x in f.read().splitlines()], [json.loads(x) for x in good])
        run = target.cli("export", path, check=False)
        self.assertNotEqual(run.returncode, 0)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), good)


if __name__ == "__main__":
    unittest.main(verbosity=2)
