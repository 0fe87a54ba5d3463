"""The networks page in a real browser (headless chromium), at desktop and phone sizes: the
verdicts at the top, the table of networks, an AS name holding markup shown as text (a location
database this test writes with libloc's writer), the page reloading itself, no script run.
Screenshots under the build folder (artifacts/desk)."""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desk  # noqa: E402
from desk import ADMIN, PASSWORD, Receiver  # noqa: E402
from chromium import chromium, screenshot  # noqa: E402

from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

GAME = "game.velmora.example"
EVIL = "<script>alert('as')</script><img src=x onerror=alert(2)> 壞 & Co"
SIZES = {"desktop": (1280, 900), "phone": (390, 844)}

# Five networks of five senders: AS64500 (the markup name) loses echoes, the rest do not;
# and a few reports from an internal range (內網) and from an unknown network (未知).
NETWORKS = [(64500, EVIL, "45.0.%d.%d"), (64501, "中華測試電信", "46.0.%d.%d"), (64502, "Example Net", "47.0.%d.%d"),
            (64503, "測試寬頻", "48.0.%d.%d"), (64504, "Loopback Mobile", "49.0.%d.%d")]

WRITER = r"""
import json, location, os, sys
w = location.Writer()
w.vendor = "Corvantis test"
for number, name, pattern in json.loads(sys.argv[2]):
    a = w.add_as(number)
    a.name = name
    n = w.add_network(pattern.split("%")[0] + "0.0/16")
    n.asn = number
    n.country_code = "TW"
w.write(sys.argv[1] + ".part")
os.rename(sys.argv[1] + ".part", sys.argv[1])
"""


def report_doc(echo_ok, name):
    avg = 30.0
    return {"v": 1, "tool": "Corvantis 1.0", "name": name, "note": "", "os": "Windows 10 (10.0.19045) x64",
            "localTime": "2026-12-24 21:05:09", "tzMinutes": 480, "durationSec": 1.5,
            "targets": [{"host": GAME, "dns": {"ok": True, "ms": 3.0, "ip": "192.0.2.1", "err": ""},
                         "ping": {"sent": 10, "ok": echo_ok, "min": avg - 2, "avg": avg, "max": avg + 3,
                                  "jitter": 1.0, "err": "逾時" if echo_ok < 10 else ""},
                         "tcp": []}]}


class NetworksBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.folder = tempfile.mkdtemp(prefix="corvantis-networks-")
        cls.db = os.path.join(cls.folder, "location.db")
        subprocess.run(["/usr/bin/python3", "-c", WRITER, cls.db, json.dumps(NETWORKS)], check=True, timeout=60)
        cls.receiver = Receiver(options=("--trusted-proxy", "127.0.0.1/32", "--location-db", cls.db,
                                         "--game-hosts", GAME))
        posted = 0
        for number, _, pattern in NETWORKS:
            for sender in range(1, 6):
                for _ in range(2 if number == 64500 else 3):
                    body = json.dumps(report_doc(6 if number == 64500 else 10, "玩家%d" % posted)).encode()
                    posted += 1
                    status, _, reply = cls.receiver.post(body, headers={"X-Forwarded-For": pattern % (7, sender)})
                    if status != 200:
                        raise RuntimeError("report refused: %d %s" % (status, reply))
        # A few from an internal range and from an address the database does not know: too few to judge.
        for sender in ("10.0.7.1", "10.0.7.2", "192.0.2.77"):
            body = json.dumps(report_doc(10, "玩家%d" % posted)).encode()
            posted += 1
            status, _, reply = cls.receiver.post(body, headers={"X-Forwarded-For": sender})
            if status != 200:
                raise RuntimeError("report refused: %d %s" % (status, reply))
        cls.receiver.wait_indexed()

    @classmethod
    def tearDownClass(cls):
        cls.receiver.stop()
        import shutil
        shutil.rmtree(cls.folder, True)

    def setUp(self):
        self.driver = chromium(self)

    def go(self, path):
        self.driver.get(self.receiver.url(path))

    def test_the_networks_page_at_desktop_and_phone_sizes(self):
        d = self.driver
        self.go("/desk/login")
        d.find_element(By.ID, "name").send_keys(ADMIN)
        d.find_element(By.ID, "password").send_keys(PASSWORD)
        d.find_element(By.ID, "signin").click()
        WebDriverWait(d, 10).until(expected_conditions.presence_of_element_located((By.ID, "receipt")))
        # From the desk's navigation.
        d.find_element(By.CSS_SELECTOR, 'header nav a[href="/desk/networks"]').click()
        WebDriverWait(d, 10).until(expected_conditions.presence_of_element_located((By.ID, "verdicts")))
        for size, (width, height) in SIZES.items():
            with self.subTest(size=size):
                d.set_window_size(width, height)
                self.go("/desk/networks")
                verdict = d.find_element(By.CSS_SELECTOR, '#verdicts li[data-series="Ping"] .text').text
                self.assertEqual(verdict, "只有 %s (AS64500) 變差：可能是該網路業者" % EVIL)
                first = d.find_element(By.CSS_SELECTOR, 'section.networks[data-series="Ping"] tbody tr')
                self.assertEqual(first.get_attribute("data-net"), "AS64500")
                self.assertIn("row-red", first.get_attribute("class").split())
                self.assertEqual(first.find_element(By.CSS_SELECTOR, "td.as-name").text, EVIL)
                self.assertEqual(d.find_elements(By.CSS_SELECTOR, "main script, main img"), [])
                rows = d.find_elements(By.CSS_SELECTOR, 'section.networks[data-series="Ping"] tbody tr')
                self.assertEqual([r.get_attribute("data-net") for r in rows[-2:]], ["內網", "未知"])
                for row in rows[-2:]:
                    self.assertIn("row-quiet", row.get_attribute("class").split())
                    self.assertNotIn("as=", row.find_element(By.CSS_SELECTOR, "a").get_attribute("href"))
                self.assertEqual(
                    d.find_element(By.CSS_SELECTOR, 'meta[http-equiv="refresh"]').get_attribute("content"), "60")
                self.assertTrue(d.find_element(By.ID, "made-at").text)
                self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"),
                                     d.execute_script("return window.innerWidth"), "the page is wider than the window")
                try:
                    self.fail("an alert opened: " + d.switch_to.alert.text)
                except NoAlertPresentException:
                    pass
                errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE" and e.get("source") != "network"]
                self.assertEqual(errors, [])
                screenshot(d, "desk-networks-%s.png" % size)
        # A row leads to that network's reports in the range.
        d.set_window_size(*SIZES["desktop"])
        d.find_element(By.CSS_SELECTOR, 'section.networks[data-series="Ping"] tbody tr th a').click()
        WebDriverWait(d, 10).until(lambda drv: "/desk/list?" in drv.current_url)
        self.assertIn("as=64500", d.current_url)
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "a.receipt")), 10)


if __name__ == "__main__":
    unittest.main()
