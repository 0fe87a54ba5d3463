"""The incidents in a real browser (headless chromium), at a desktop's and a phone's size: the
banner of open incidents above the status board, the incidents' list, and an incident's page
with its timeline drawn (the maintenance window shaded) and a note added through its form,
and the maintenance windows' page. A network's name and a note holding markup are shown as
text; no console error (the policy forbids inline script); nothing wider than a phone's
screen. Screenshots go under the build folder (artifacts/desk)."""
import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desk  # noqa: E402
from chromium import chromium, screenshot  # noqa: E402

from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

GAME = "game.velmora.example"
EVIL = "<b>Evil</b> & Co · TW"
SIZES = {"desktop": (1280, 900), "phone": (390, 844)}
MIN = 60000
STORE = "postgres" if desk.DATABASE else "sqlite"


class IncidentsBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receiver = desk.Receiver(options=["--game-hosts", GAME])
        rng = random.Random(5)
        for _ in range(20):
            cls.receiver.post_report(desk.report(rng, hosts=[GAME]))
        cls.receiver.wait_indexed()
        now = int(time.time() * 1000)
        figures = {"reports": 40, "senders": 12, "lossShare": 0.35, "failShare": 0.05, "p95": 180.5}
        cls.network, cls.host_wide, _ = cls.receiver.write_incidents([
            {"incident": {"host": GAME, "kind": "icmp", "net": 64500, "netName": EVIL, "startedMs": now - 25 * MIN,
                          "nets": [64500, 3462], "opened": figures, "worst": figures}},
            {"incident": {"host": GAME, "kind": "tcp", "port": 443, "startedMs": now - 90 * MIN,
                          "endedMs": now - 30 * MIN, "held": True, "opened": figures, "worst": figures}},
            {"maintenance": {"fromMs": now - 60 * MIN, "toMs": now - 40 * MIN, "note": "<i>換機櫃</i>"}},
        ])

    @classmethod
    def tearDownClass(cls):
        cls.receiver.stop()

    def browser(self, width, height):
        d = chromium(self, width, height)
        d.get(self.receiver.url("/desk/login"))
        d.find_element(By.ID, "name").send_keys(desk.ADMIN)
        d.find_element(By.ID, "password").send_keys(desk.PASSWORD)
        d.find_element(By.ID, "signin").click()
        WebDriverWait(d, 10).until(expected_conditions.presence_of_element_located((By.ID, "board")))
        return d

    def fits(self, d, size):
        if size == "phone":
            wide = d.execute_script("return document.documentElement.scrollWidth - window.innerWidth")
            self.assertLessEqual(wide, 0, "wider than the phone's screen: " + d.current_url)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "main b, main i, main script"), [])
        self.assertEqual([e for e in d.get_log("browser") if e["level"] == "SEVERE"], [])

    def test_the_banner_the_list_and_an_incident_with_a_note_at_each_size(self):
        for size, (width, height) in SIZES.items():
            with self.subTest(size=size):
                d = self.browser(width, height)
                banner = d.find_element(By.ID, "incident-banner")
                self.assertLess(banner.location["y"], d.find_element(By.ID, "board").location["y"])
                self.assertIn("進行中的事件：1 件", banner.text)
                self.assertIn("AS64500 " + EVIL, banner.text)
                self.fits(d, size)
                screenshot(d, "incidents-board-%s-%s.png" % (STORE, size))

                d.find_element(By.LINK_TEXT, "事件").click()
                WebDriverWait(d, 10).until(expected_conditions.presence_of_element_located((By.ID, "recent-incidents")))
                opened = d.find_element(By.ID, "open-incidents").text
                self.assertIn("AS64500 " + EVIL, opened)
                self.assertIn("進行中", opened)
                self.assertIn("維護中", d.find_element(By.ID, "recent-incidents").text)
                self.fits(d, size)
                screenshot(d, "incidents-list-%s-%s.png" % (STORE, size))

                d.find_element(By.CSS_SELECTOR, '#open-incidents a[href="/desk/incidents/%d"]' % self.network).click()
                WebDriverWait(d, 10).until(expected_conditions.presence_of_element_located((By.ID, "note-form")))
                note = "<i>已通知機房</i> %s" % size
                d.find_element(By.ID, "note").send_keys(note)
                d.find_element(By.ID, "add-note").click()
                # The form's answer loads the page again: the old page's elements go stale meanwhile.
                WebDriverWait(d, 10, ignored_exceptions=[StaleElementReferenceException]).until(
                    lambda drv: note in drv.find_element(By.ID, "incident-notes").text)
                self.assertIn(desk.ADMIN, d.find_element(By.ID, "incident-notes").text)
                drawn = d.execute_script("""
                    var c = Chart.getChart(document.getElementById('incident-chart'));
                    return c ? { sets: c.data.datasets.map(function (s) { return s.label; }),
                                 held: c.options.plugins.heldBands.held.filter(Boolean).length } : null;""")
                self.assertIsNotNone(drawn, "the timeline is not drawn")
                self.assertIn("全部網路的 95 百分位", drawn["sets"])
                self.assertIn("維護時段", drawn["sets"])
                self.assertGreater(drawn["held"], 0)
                self.assertEqual(d.find_element(By.ID, "incident-scope").text, "AS64500 " + EVIL)
                self.fits(d, size)
                screenshot(d, "incident-%s-%s.png" % (STORE, size))

                d.find_element(By.LINK_TEXT, "維護時段").click()
                WebDriverWait(d, 10).until(expected_conditions.presence_of_element_located((By.ID, "windows")))
                self.assertIn("<i>換機櫃</i>", d.find_element(By.ID, "windows").text)
                self.assertIn("全部遊戲主機", d.find_element(By.ID, "windows").text)
                self.fits(d, size)
                screenshot(d, "maintenance-%s-%s.png" % (STORE, size))


if __name__ == "__main__":
    unittest.main()
