"""The status board in a real browser (headless chromium), at a desktop's and a phone's size:
the receipt search above it, a red row for the game host whose lookups fail, naming its
network, whose AS name holds markup, and a configured host whose name holds markup, both shown
as text; every row coloured, no console error (the policy forbids inline script), nothing
wider than a phone's screen. Screenshots go under the build folder (artifacts/desk)."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desk  # noqa: E402
import receiver  # noqa: E402
from chromium import chromium, screenshot  # noqa: E402

from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

GAME = "game.velmora.example"
MARKED = "<b>bold</b>.example"
EVIL = "<b>Evil</b> & Co"
SIZES = {"desktop": (1280, 900), "phone": (390, 844)}

WRITER = r"""
import location, os, sys
w = location.Writer()
w.vendor = "Corvantis test"
for number, name in [(3462, "Chunghwa Telecom"), (64500, sys.argv[2])]:
    w.add_as(number).name = name
for cidr, asn in [("168.95.0.0/16", 3462), ("45.0.0.0/16", 64500)]:
    n = w.add_network(cidr)
    n.asn = asn
    n.country_code = "TW"
w.write(sys.argv[1] + ".part")
os.rename(sys.argv[1] + ".part", sys.argv[1])
"""


def target(host, ok=True):
    if not ok:
        empty = {"sent": 0, "ok": 0, "min": None, "avg": None, "max": None, "jitter": None, "err": ""}
        return {"host": host, "dns": {"ok": False, "ms": 3.5, "ip": "", "err": "解析失敗 (11001)"},
                "ping": dict(empty), "tcp": [dict(empty, port=10100)]}
    s = {"sent": 10, "ok": 10, "min": 18.0, "avg": 20.0, "max": 25.0, "jitter": 2.0, "err": ""}
    return {"host": host, "dns": {"ok": True, "ms": 4.0, "ip": "192.0.2.10", "err": ""},
            "ping": dict(s), "tcp": [dict(s, port=10100)]}


class BoardBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.backend = receiver.Backend("postgres" if desk.DATABASE else "sqlite", database=desk.DATABASE or None)
        try:
            cls.fill()
        except BaseException:
            cls.backend.remove()
            raise

    @classmethod
    def fill(cls):
        db = os.path.join(cls.backend.folder, "location.db")
        subprocess.run(["/usr/bin/python3", "-c", WRITER, db, EVIL], check=True, timeout=60)
        cls.backend.cli("user", "add", desk.ADMIN, "--create", input=(desk.PASSWORD + "\n").encode())
        options = ["--rate", "0", "--trusted-proxy", "127.0.0.1/32", "--location-db", db,
                   "--game-hosts", GAME + "," + MARKED]
        # The reports are posted and indexed by a first run; the second makes its board at its
        # start from them and keeps it for a minute, so that no reload comes during the test.
        first = receiver.Receiver(cls.backend, *options)
        try:
            for i in range(30):
                failing = i % 5 == 0
                sender = "45.0.0.%d" % (i + 1) if failing else "168.95.1.%d" % (i + 1)
                doc = {"v": 1, "tool": "Corvantis 1.0", "name": "p%d" % i, "note": "", "os": "Windows 11",
                       "localTime": "2026-12-24 21:05:09", "tzMinutes": 480, "durationSec": 30.0,
                       "targets": [target(GAME, not failing), target(MARKED)]}
                code, _, reply = first.post(json.dumps(doc, ensure_ascii=False).encode(),
                                            headers={"X-Forwarded-For": sender})
                assert code == 200, reply
            first.wait_indexed()
        finally:
            first.terminate()
            first.kill()
        cls.server = receiver.Receiver(cls.backend, *options)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.kill()
        cls.backend.remove()

    def board(self, width, height):
        d = chromium(self, width, height)
        d.get("http://127.0.0.1:%d/desk/login" % self.server.port)
        d.find_element(By.ID, "name").send_keys(desk.ADMIN)
        d.find_element(By.ID, "password").send_keys(desk.PASSWORD)
        d.find_element(By.ID, "signin").click()
        WebDriverWait(d, 10).until(expected_conditions.presence_of_element_located((By.ID, "board")))
        return d

    def test_the_board_at_each_size(self):
        for size, (width, height) in SIZES.items():
            with self.subTest(size=size):
                d = self.board(width, height)
                self.assertLess(d.find_element(By.ID, "receipt").location["y"],
                                d.find_element(By.ID, "board").location["y"], "the search stays on top")
                rows = d.find_elements(By.CSS_SELECTOR, "#board-rows tbody tr")
                shown = {}
                for tr in rows:
                    cells = tr.find_elements(By.TAG_NAME, "td")
                    shown[(cells[0].text, cells[1].text)] = tr
                self.assertEqual(sorted(shown), sorted([(GAME, "DNS 查詢"), (GAME, "Ping"), (GAME, "TCP 10100"),
                                                        (MARKED, "DNS 查詢"), (MARKED, "Ping"),
                                                        (MARKED, "TCP 10100")]))
                red = shown[(GAME, "DNS 查詢")]
                self.assertEqual(red.get_attribute("class"), "status red")
                self.assertEqual(red.find_element(By.CSS_SELECTOR, "td.lookup").text.split("\n")[0].split("：")[-1],
                                 "20.0 %")
                link = red.find_element(By.CSS_SELECTOR, "td.networks a")
                self.assertEqual(link.text, "AS64500 " + EVIL + " · TW")
                self.assertIn("as=AS64500", link.get_attribute("href"))
                # Rows coloured by the style sheet: the verdict's colour on the row's edge.
                edge = d.execute_script("return getComputedStyle(arguments[0].cells[0]).borderLeftColor", red)
                self.assertEqual(edge, "rgb(198, 40, 40)")
                for key, tr in shown.items():
                    if key != (GAME, "DNS 查詢"):
                        self.assertEqual(tr.get_attribute("class"), "status green", key)
                # Markup in a host and an AS name is text: no element made of it.
                self.assertEqual(d.find_elements(By.CSS_SELECTOR, "#board b"), [])
                self.assertIn("資料時間", d.find_element(By.ID, "board-age").text)
                wide = d.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
                if size == "phone":
                    self.assertLessEqual(wide, 0, "the board is wider than the phone's screen")
                errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
                self.assertEqual(errors, [])
                screenshot(d, "board-%s-%s.png" % ("postgres" if desk.DATABASE else "sqlite", size))


if __name__ == "__main__":
    unittest.main()
