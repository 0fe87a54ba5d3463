"""Incidents through the real receiver on both stores: a normal week of history bulk-loaded
from senders of five Taiwanese providers (their real ranges in the packaged location
database), then the last minutes' reports posted through X-Forwarded-For from a trusted proxy
on loopback, judged every second with a quiet period of seconds, and their alerts posted as
json to a webhook of the test's own on loopback.

- One provider bad opens an incident of that provider; when it spreads to most providers the
  same incident becomes the host's (one escalation, never a second incident); when the
  figures recover it is resolved after the quiet period; one message per event. On
  PostgreSQL two receivers share the database: one judges, and when it is killed the other
  takes over, still one incident and one message per event.
- In one window, per game host: every provider bad at once opens the host's incident; too few
  senders or too few reports open none; a provider that was as bad all week opens none; a
  host under a maintenance window gets its incident recorded as held, and no message.
"""
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from receiver import BackendTest, per_backend  # noqa: E402
from test_alerts import NO_PROXY, Webhook  # noqa: E402

LOCATION_DB = "/usr/share/libloc-location/location.db"
GAME = "game.velmora.example"
HINET, TFN, FET, TWM, KBRO = 3462, 9924, 9674, 24158, 38841
NETWORKS = {
    HINET: ["168.95.7.%d" % i for i in range(1, 6)],
    TFN: ["175.96.7.%d" % i for i in range(1, 6)],
    FET: ["27.52.7.%d" % i for i in range(1, 6)],
    TWM: ["101.8.7.%d" % i for i in range(1, 6)],
    KBRO: ["123.192.7.%d" % i for i in range(1, 6)],
}
HISTORY = 1200
FAST = ["--incident-quiet", "3", "--alert-poll", "50", "--alert-retry-first", "200"]


def echo(ok):
    return {"sent": 10, "ok": ok, "min": 28.0, "avg": 30.0, "max": 33.0, "jitter": 1.5, "err": "" if ok == 10 else "逾時"}


POSTED = [0]


def report_doc(targets):
    """A report measuring each (host, echoes answered of 10), named apart from every other."""
    POSTED[0] += 1
    return {"v": 1, "tool": "Corvantis 1.0", "name": "玩家%d" % POSTED[0], "note": "", "os": "Windows 10 (10.0.19045) x64",
            "localTime": "2026-12-24 21:05:09", "tzMinutes": 480, "durationSec": 1.5,
            "targets": [{"host": host, "dns": {"ok": True, "ms": 3.0, "ip": "192.0.2.1", "err": ""},
                         "ping": echo(ok), "tcp": [dict(echo(10), sent=4, ok=4, port=10141)]}
                        for host, ok in targets]}


class IncidentsTest(BackendTest):
    HOSTS = [GAME]            # the game's hosts
    HISTORY_HOSTS = [GAME]    # those the week's reports measured (a report measures 4 at most)

    def setUp(self):
        super().setUp()
        if not os.path.exists(LOCATION_DB):
            self.skipTest("no packaged location database")
        self.load(report_doc([(h, 10) for h in self.HISTORY_HOSTS]), HISTORY, [a for x in NETWORKS.values() for a in x])
        self.hook = Webhook()
        self.addCleanup(self.hook.stop)
        self.key_file = os.path.join(self.backend.folder, "alert.key")
        self.backend.cli("alert", "add", "ops", "--url", self.hook.url(), "--format", "json",
                         "--alert-key-file", self.key_file)

    def load(self, doc, count, senders):
        with tempfile.NamedTemporaryFile("w", suffix=".json", dir=self.backend.folder, delete=False) as f:
            json.dump(doc, f)
        self.backend.cli("bulk-load", f.name, str(count), "--days", "7", *[x for a in senders for x in ("--sender", a)],
                         timeout=600)

    def serve(self, evaluate=1):
        """A receiver judging every evaluate seconds (and once at its start)."""
        self.servers = getattr(self, "servers", [])
        self.servers.append(self.receiver("--incident-evaluate", str(evaluate), "--rate", "0", "--trusted-proxy", "127.0.0.1/32", "--location-db", LOCATION_DB,
                             "--game-hosts", ",".join(self.HOSTS), "--alert-key-file", self.key_file, *FAST,
                             env=NO_PROXY))
        return self.servers[-1]

    def post(self, server, nets, each, targets):
        """each reports from every sender of nets, the networks' reports interleaved (so that
        the evaluator never sees one of them bad before the others)."""
        for _ in range(each):
            for k in range(5):
                for asn in nets:
                    status, _, reply = server.post(json.dumps(report_doc(targets)).encode(),
                                                   headers={"X-Forwarded-For": NETWORKS[asn][k]})
                    self.assertEqual(status, 200, reply)
        server.wait_indexed(timeout=60)

    def count(self, where):
        return self.backend.scalar("SELECT count(*) FROM incidents WHERE " + where)

    def wait_for(self, what, timeout=30):
        deadline = time.time() + timeout
        while not what():
            if time.time() > deadline:
                raise AssertionError("not within %d s; receivers' logs:\n%s" % (
                    timeout, "\n".join(s.log_text()[-3000:] for s in self.servers if not s.log.closed)))
            time.sleep(0.1)

    def events(self, settle=1.5):
        """The posted messages' (kind, incident, scope) once no new one came for settle seconds."""
        seen, stable = -1, time.time()
        deadline = time.time() + 30
        while time.time() < deadline:
            n = len(self.hook.posts)
            if n != seen:
                seen, stable = n, time.time()
            elif time.time() - stable >= settle:
                break
            time.sleep(0.1)
        with self.hook.lock:
            docs = [json.loads(p["body"]) for p in self.hook.posts]
        return [(d["kind"], d["incident"], d["scope"]["type"], d["scope"].get("asn")) for d in docs]


@per_backend
class OpenEscalateResolve(IncidentsTest):
    def test_one_provider_then_most_then_recovered(self):
        servers = [self.serve()] + ([self.serve()] if self.KIND == "postgres" else [])
        one = servers[0]
        bad, good = [(GAME, 6)], [(GAME, 10)]
        # HINET's players lose 4 of 10 echoes; the others are fine.
        self.post(one, [TFN, FET, TWM, KBRO], 3, good)
        self.post(one, [HINET], 4, bad)
        self.wait_for(lambda: self.count("kind = 'icmp'") == 1)
        self.assertEqual(self.count("kind = 'icmp' AND net = %d AND ended_ms IS NULL" % HINET), 1)
        self.assertEqual(self.count("kind <> 'icmp'"), 0)   # the lookup and TCP 10141 are fine
        first = self.backend.scalar("SELECT id FROM incidents")

        # It spreads to TFN and FET: three of five providers, the host's now. Posted to a receiver
        # that judges only at its start, so that no evaluation sees TFN bad before FET.
        for server in servers:
            server.kill()
        self.post(self.serve(evaluate=3600), [TFN, FET], 3, bad)
        self.servers[-1].kill()
        servers = [self.serve()] + ([self.serve()] if self.KIND == "postgres" else [])
        one = servers[0]
        self.wait_for(lambda: self.count("escalated_ms IS NOT NULL") == 1)
        self.assertEqual(self.count("kind = 'icmp'"), 1)
        self.assertEqual(self.count("id = %d AND net = -2 AND ended_ms IS NULL" % first), 1)
        self.assertEqual(self.events(), [("open", first, "network", HINET), ("escalate", first, "host", None)])

        if len(servers) == 2:   # the one that judges dies; the other takes over
            leader = [s for s in servers if "incident %d escalated" % first in s.log_text()]
            self.assertEqual(len(leader), 1, [s.log_text() for s in servers])
            leader[0].kill()
            one = [s for s in servers if s is not leader[0]][0]

        # Recovered: enough fine echoes from everybody that no provider is at 20 % any more.
        self.post(one, [HINET], 30, good)
        self.post(one, [TFN, FET], 10, good)
        self.wait_for(lambda: self.count("ended_ms IS NOT NULL") == 1)
        self.assertEqual(self.count("1 = 1"), 1)
        self.assertEqual(self.events(), [("open", first, "network", HINET), ("escalate", first, "host", None),
                                          ("resolve", first, "host", None)])
        self.assertIn("incident %d resolved" % first, one.log_text())
        self.assertEqual(one.metric("corvantis_incidents_open"), 0)


@per_backend
class OneWindowManyHosts(IncidentsTest):
    FEW, SPARSE, ALWAYS, HELD = "few.example", "sparse.example", "always.example", "held.example"
    HOSTS = [GAME, FEW, SPARSE, ALWAYS, HELD]
    HISTORY_HOSTS = [GAME, HELD]

    def test_the_host_or_nothing_or_held(self):
        # All week HINET's players lost half their echoes to ALWAYS.
        self.load(report_doc([(self.ALWAYS, 5)]), 1500, NETWORKS[HINET])
        self.backend.cli("maintenance", "add", "--from", str(int(time.time() * 1000) - 60000),
                         "--to", str(int(time.time() * 1000) + 3600000), "--hosts", self.HELD, "--note", "換機房")
        listed = self.backend.cli("maintenance", "list").stdout.decode()
        self.assertIn(self.HELD, listed)
        self.assertIn("換機房", listed)
        server = self.serve()
        # GAME: every provider loses 4 of 10. ALWAYS: HINET as it always does. HELD: HINET bad.
        # (The others first: HINET's alone would be every judged network of HELD bad.)
        self.post(server, [TFN, FET, TWM, KBRO], 3, [(GAME, 6), (self.ALWAYS, 10), (self.HELD, 10)])
        self.post(server, [HINET], 3, [(GAME, 6), (self.ALWAYS, 5), (self.HELD, 6)])
        # FEW: four HINET senders only, 12 bad reports. SPARSE: five senders, one bad report each.
        for sender in NETWORKS[HINET][:4]:
            for _ in range(3):
                server.post(json.dumps(report_doc([(self.FEW, 0)])).encode(), headers={"X-Forwarded-For": sender})
        for sender in NETWORKS[TFN]:
            server.post(json.dumps(report_doc([(self.SPARSE, 0)])).encode(), headers={"X-Forwarded-For": sender})
        server.wait_indexed(timeout=60)
        self.wait_for(lambda: self.count("host = '%s'" % self.HELD) == 1 and self.count("host = '%s'" % GAME) == 1)
        time.sleep(3)   # a few more evaluations: nothing else opens
        self.assertEqual(self.count("host = '%s' AND kind = 'icmp' AND net = -2" % GAME), 1)
        self.assertEqual(self.count("host = '%s'" % GAME), 1)
        self.assertEqual(self.count("host = '%s' AND held = 1 AND net = %d" % (self.HELD, HINET)), 1)
        for host in (self.FEW, self.SPARSE, self.ALWAYS):
            self.assertEqual(self.count("host = '%s'" % host), 0, host)
        game = self.backend.scalar("SELECT id FROM incidents WHERE host = '%s'" % GAME)
        self.assertEqual(self.events(), [("open", game, "host", None)])
        self.assertEqual(self.backend.scalar("SELECT count(*) FROM alert_outbox"), 1)
        self.assertEqual(server.metric("corvantis_incidents_open"), 2)
        status, _, body = server.get("/metrics")
        self.assertIn('corvantis_status_reports{host="%s",series="icmp"} ' % GAME, body.decode())
        self.assertNotIn("168.95", body.decode())


if __name__ == "__main__":
    unittest.main()
