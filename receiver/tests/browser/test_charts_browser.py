"""The charts page in a real browser (headless chromium through chromedriver) at desktop and
phone sizes: a real receiver holding reports placed in known slots of the last hour and the
week before; every chart draws its lines (pixels of the lines' colours on each canvas), a
host made of markup shows as text, nothing is blocked by the page's policy. Screenshots go
under the build folder (artifacts/desk)."""
import datetime
import os
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desk import ADMIN, PASSWORD, Receiver  # noqa: E402
from chromium import ARTIFACTS, chromium  # noqa: E402
from placed import SLOT_MS, WEEK_SLOTS, document, target  # noqa: E402

from selenium.common.exceptions import NoAlertPresentException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

GAME = "game.velmora.example"
MARKUP = "<img src=x onerror=alert('host')>.example"
SIZES = {"desktop": (1280, 900), "phone": (390, 844)}

# Pixels of a line's colour (charts.js: p50 #1f77b4, p95 #ff7f0e) inside a chart's plotting
# area (not its legend), within a tolerance for antialiasing; and how many pixels are drawn at all.
PIXELS = """
const c = arguments[0], want = arguments[1], a = Chart.getChart(c).chartArea, r = window.devicePixelRatio || 1;
const x = Math.floor(a.left * r), y = Math.floor(a.top * r);
const data = c.getContext('2d').getImageData(x, y, Math.ceil(a.right * r) - x, Math.ceil(a.bottom * r) - y).data;
let drawn = 0, hits = want.map(() => 0);
for (let i = 0; i < data.length; i += 4) {
  if (data[i + 3] === 0) continue;
  drawn++;
  want.forEach((w, k) => {
    if (Math.abs(data[i] - w[0]) < 30 && Math.abs(data[i + 1] - w[1]) < 30 && Math.abs(data[i + 2] - w[2]) < 30 &&
        data[i + 3] > 200) hits[k]++;
  });
}
return [drawn, hits];
"""
BLUE, ORANGE = (0x1f, 0x77, 0xb4), (0xff, 0x7f, 0x0e)


def fixture(now_slot):
    """Reports in each of the last twelve slots for GAME (MARKUP in every other one), from a
    few senders, and as many a week earlier."""
    out = []
    for k in range(12):
        slot = now_slot - 12 + k
        for j in range(3):
            targets = [target(GAME, 20.0 + 10 * j + k, lossy=(j == 0 and k % 3 == 0), dns_ms=2.0 + 3 * j + k % 4)]
            if k % 2 == 0:
                targets.append(target(MARKUP, 60.0 + 5 * j, dns_ms=3.0 + 2 * j))
            out.append((document("玩家%d-%d" % (k, j), targets), slot * SLOT_MS + 1000 * (j + 1), "192.0.2.%d" % (j + 1)))
            out.append((document("上週%d-%d" % (k, j), [target(GAME, 15.0 + j)]),
                        (slot - WEEK_SLOTS) * SLOT_MS + 1000 * (j + 1), "192.0.2.%d" % (j + 1)))
    return out


class ChartsBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.receiver = Receiver(placed=fixture(int(time.time() * 1000) // SLOT_MS))

    @classmethod
    def tearDownClass(cls):
        cls.receiver.stop()

    def form_time(self, offset_ms):
        """Now plus offset_ms as the desk's form writes it (UTC+8)."""
        t = datetime.datetime.utcfromtimestamp(time.time() + offset_ms / 1000) + datetime.timedelta(hours=8)
        return t.strftime("%Y-%m-%dT%H:%M")

    def sign_in(self, driver):
        driver.get(self.receiver.url("/desk/login"))
        driver.find_element(By.ID, "name").send_keys(ADMIN)
        driver.find_element(By.ID, "password").send_keys(PASSWORD)
        driver.find_element(By.ID, "signin").click()
        WebDriverWait(driver, 10).until(expected_conditions.presence_of_element_located((By.ID, "receipt")))

    def assert_drawn(self, d, width, what):
        """Six charts (two hosts: the lookup, the echo, one port), the markup host's as text,
        each with its median's and 95th percentile's lines (or dots) in its plotting area."""
        canvases = d.find_elements(By.CSS_SELECTOR, "canvas[data-plan]")
        captions = [e.text for e in d.find_elements(By.CSS_SELECTOR, "figcaption bdi.host")]
        self.assertEqual(len(canvases), 6, captions)
        self.assertEqual(captions.count(MARKUP), 3, "the host's markup shows as its text")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "main img"), [], "and makes no element")
        for canvas in canvases:
            d.execute_script("arguments[0].scrollIntoView()", canvas)
            drawn, (blue, orange) = d.execute_script(PIXELS, canvas, [BLUE, ORANGE])
            name = "%s, %s" % (what, canvas.get_attribute("id"))
            self.assertGreater(canvas.size["width"], 0, name)
            self.assertLessEqual(canvas.size["width"], width, name)
            self.assertGreater(drawn, 1000, name)
            self.assertGreater(blue, 8, "the median's line on " + name)
            self.assertGreater(orange, 8, "the 95th percentile's line on " + name)

    def test_the_charts_draw_at_each_size_with_hosts_as_text(self):
        for size, (width, height) in SIZES.items():
            with self.subTest(size=size):
                d = chromium(self, width, height)
                # Headless chromium's window is at least 500 pixels wide: a phone's screen is emulated.
                metrics = {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": size == "phone"}
                d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
                self.sign_in(d)
                d.find_element(By.LINK_TEXT, "圖表").click()
                WebDriverWait(d, 10).until(lambda drv: drv.current_url.endswith("/desk/charts"))
                self.assertEqual(d.execute_script("return window.innerWidth"), width)
                self.assert_drawn(d, width, "the last day")
                # The last three hours, so that the screenshot shows the steps.
                d.get(self.receiver.url("/desk/charts?" + urllib.parse.urlencode(
                    {"from": self.form_time(-3 * 3600000), "to": self.form_time(0)})))
                self.assert_drawn(d, width, "three hours")
                try:
                    self.fail("an alert opened: " + d.switch_to.alert.text)
                except NoAlertPresentException:
                    pass
                errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
                self.assertEqual(errors, [])
                self.assertEqual(d.execute_script("return document.documentElement.scrollWidth"),
                                 d.execute_script("return document.documentElement.clientWidth"),
                                 "nothing wider than the window")
                tall = d.execute_script("return document.documentElement.scrollHeight")
                d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", dict(metrics, height=min(tall, 6000)))
                os.makedirs(ARTIFACTS, exist_ok=True)
                d.save_screenshot(os.path.join(ARTIFACTS, "desk-charts-%s.png" % size))


if __name__ == "__main__":
    unittest.main()
