#!/usr/bin/env python3
"""Screenshots of the status board, the networks page and the charts for one scenario, for
the administrators' guide (not a test): a week of good history from five Taiwanese providers
(their real ranges in the packaged location database), then the last quarter-hour in which
HINET's players lose 30 % of their echoes while everybody else is fine.

    CORVANTIS_RECEIVER=build/linux/corvantis-receiver /usr/bin/python3 scenario_screens.py OUT_DIR

Writes OUT_DIR/scenario-a-{board,networks,charts}.png (1280 wide, whole pages). Loopback only."""
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import desk  # noqa: E402
import receiver  # noqa: E402
from chromium import chromium  # noqa: E402

LOCATION_DB = "/usr/share/libloc-location/location.db"
GAME = "game.velmora.example"
NETWORKS = {
    3462: ["168.95.7.%d" % i for i in range(1, 7)],       # HINET
    9924: ["175.96.7.%d" % i for i in range(1, 7)],       # Taiwan Fixed Network
    9674: ["27.52.7.%d" % i for i in range(1, 7)],        # Far EastTone
    24158: ["101.8.7.%d" % i for i in range(1, 7)],       # Taiwan Mobile
    38841: ["123.192.7.%d" % i for i in range(1, 7)],     # kbro
}


def series(sent, ok, avg):
    return {"sent": sent, "ok": ok, "min": avg - 2, "avg": avg, "max": avg + 3, "jitter": 1.5,
            "err": "" if ok else "逾時"}


def report(echo_ok, avg, name):
    return {"v": 1, "tool": "Corvantis 1.0", "name": name, "note": "", "os": "Windows 10 (10.0.19045) x64",
            "localTime": "2026-12-25 21:05:09", "tzMinutes": 480, "durationSec": 1.5,
            "targets": [{"host": GAME, "dns": {"ok": True, "ms": 3.0, "ip": "192.0.2.1", "err": ""},
                         "ping": series(10, echo_ok, avg), "tcp": [dict(series(4, 4, avg + 1), port=10141)]}]}


class Cleanups:
    def __init__(self):
        self.calls = []

    def addCleanup(self, f, *args):
        self.calls.append((f, args))

    def run(self):
        for f, args in reversed(self.calls):
            f(*args)


def main(out):
    os.makedirs(out, exist_ok=True)
    backend = receiver.Backend("sqlite")
    cleanups = Cleanups()
    try:
        senders = [a for addresses in NETWORKS.values() for a in addresses]
        with tempfile.NamedTemporaryFile("w", suffix=".json", dir=backend.folder, delete=False) as f:
            json.dump(report(10, 32.0, "history"), f)
        backend.cli("bulk-load", f.name, "6000", "--days", "7", *[x for a in senders for x in ("--sender", a)],
                    timeout=600)
        backend.cli("user", "add", desk.ADMIN, input=(desk.PASSWORD + "\n").encode())
        server = receiver.Receiver(backend, "--rate", "0", "--trusted-proxy", "127.0.0.1/32", "--location-db",
                                   LOCATION_DB, "--game-hosts", GAME, "--board-refresh", "2")
        n = 0
        for asn, addresses in NETWORKS.items():
            for sender in addresses:
                for _ in range(3):
                    doc = report(7 if asn == 3462 else 10, 35.0 if asn == 3462 else 31.0, "玩家%d" % n)
                    n += 1
                    status, _, body = server.post(json.dumps(doc).encode(), headers={"X-Forwarded-For": sender})
                    assert status == 200, body
        server.wait_indexed(timeout=300)
        time.sleep(3)   # the board's next making
        d = chromium(cleanups, 1280, 900)
        d.get("http://127.0.0.1:%d/desk/login" % server.port)
        d.find_element("id", "name").send_keys(desk.ADMIN)
        d.find_element("id", "password").send_keys(desk.PASSWORD)
        d.find_element("id", "signin").click()
        time.sleep(1)
        for name, path in (("board", "/desk/"), ("networks", "/desk/networks"), ("charts", "/desk/charts")):
            d.get("http://127.0.0.1:%d%s" % (server.port, path))
            time.sleep(2)   # the charts' script draws
            height = d.execute_script("return document.documentElement.scrollHeight")
            d.set_window_size(1280, max(900, height + 40))
            time.sleep(1)
            d.save_screenshot(os.path.join(out, "scenario-a-%s.png" % name))
            d.set_window_size(1280, 900)
        server.terminate()
    finally:
        cleanups.run()
        backend.remove()


if __name__ == "__main__":
    main(sys.argv[1])
