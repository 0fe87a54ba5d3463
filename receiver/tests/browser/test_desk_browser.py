"""The desk in a real browser: headless chromium driven by chromedriver, against a real
receiver filled by a real run of the player's program and by generated reports. Screenshots
of each page are kept under the build folder (artifacts/desk)."""
import csv
import http.server
import io
import os
import random
import re
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import desk  # noqa: E402
from desk import ADMIN, PASSWORD, Receiver  # noqa: E402
from chromium import chromium, screenshot  # noqa: E402

from selenium.common.exceptions import NoAlertPresentException, WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


def wait_for_report(driver, receipt):
    """Waits until the report page of the receipt has replaced the search page. Both pages
    have an element with the id "receipt", so the new address comes first: an element found
    while the old page is being torn down is gone before its text can be read."""
    WebDriverWait(driver, 10).until(lambda drv: drv.current_url.endswith("/desk/report/" + receipt))
    WebDriverWait(driver, 10, ignored_exceptions=(WebDriverException,)).until(
        expected_conditions.text_to_be_present_in_element((By.ID, "receipt"), receipt))


ATTACKS = {
    "name": "<script>alert('name')</script>",
    "note": "\"><img src=x onerror=alert('note')> <a href=\"javascript:alert('link')\">點我</a> javascript:alert(1)",
    "os": "Windows 10 </td><script>alert('os')</script>",
}


# Players' text at its longest, and with direction controls, zero-width and control characters.
LONG = {
    "host": ".".join(["h%s" % ("o" * 62)] * 3) + "." + "n" * 63,            # 255 bytes, allowed
    "os": "Windows_10_" + "(10.0.19045)_x64_" * 11,                         # 198 bytes, no space
    "name": "\u202eevil\u202c gpj.exe",
    "note": "看不見\u200b的\ufeff字\u0007和\u0085控制\u2066碼\u2069" + "長" * 90 + "x" * 60,
    "err": "\u202e" + "逾時" * 9 + "x" * 6,
}
SHOWN_NAME = "<U+202E>evil<U+202C> gpj.exe"
HIDDEN = ["\u202e", "\u202c", "\u200b", "\ufeff", "\u0007", "\u0085", "\u2066", "\u2069"]
SIZES = {"desktop": (1280, 900), "phone": (390, 844)}


def real_run(receiver):
    """One run of the player's program (Linux build) measuring loopback and uploading to the
    receiver; its receipt, or None when the program is not built."""
    program = os.environ.get("CORVANTIS_PROGRAM", "")
    if not program or not os.path.exists(program):
        return None
    sys.path.insert(0, os.path.join(desk.SOURCE, "tests", "e2e"))
    os.environ.setdefault("CORVANTIS_BUILD", "linux")
    import harness

    class Holder(unittest.TestCase):
        def runTest(self):
            pass

    holder = Holder()
    folder = harness.make_folder(holder, {"Targets": "127.0.0.1", "Ports": str(receiver.port), "PingCount": "3",
                                          "TcpCount": "3", "IntervalMs": "50",
                                          "UploadUrl": receiver.url("/api/quillop")})
    run = harness.run_program(folder)
    holder.doCleanups()
    m = re.search(r"回條編號：(VO-[0-9A-Z-]+)", run.text)
    if run.code != 0 or not m:
        raise RuntimeError("the player's program did not deliver: " + run.text)
    return m.group(1)


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rng = random.Random(7)
        # Earlier reports of the day, never about the host the list is filtered by below.
        others = [desk.HOSTS[0], desk.HOSTS[2]]
        cls.history = [(desk.report(rng, hosts=rng.sample(others, rng.randint(1, 2))), rng.randint(5, 25))
                       for _ in range(24)]
        cls.receiver = Receiver(history=cls.history)
        cls.docs = [desk.report(rng) for _ in range(70)]
        cls.receipts = [cls.receiver.post_report(d) for d in cls.docs]
        cls.attack = desk.report(rng, name=ATTACKS["name"], note=ATTACKS["note"], os_text=ATTACKS["os"])
        cls.attack_receipt = cls.receiver.post_report(cls.attack)
        cls.long = desk.report(rng, name=LONG["name"], note=LONG["note"], os_text=LONG["os"], hosts=[desk.HOSTS[1]])
        cls.long["targets"][0]["host"] = LONG["host"]
        cls.long["targets"][0]["tcp"][0]["err"] = LONG["err"]
        cls.long_receipt = cls.receiver.post_report(cls.long)
        cls.real_receipt = real_run(cls.receiver)
        cls.receiver.wait_indexed()

    @classmethod
    def tearDownClass(cls):
        cls.receiver.stop()

    def setUp(self):
        self.driver = chromium(self)

    def go(self, path):
        self.driver.get(self.receiver.url(path))

    def sign_in(self):
        self.go("/desk/login")
        self.driver.find_element(By.ID, "name").send_keys(ADMIN)
        self.driver.find_element(By.ID, "password").send_keys(PASSWORD)
        self.driver.find_element(By.ID, "signin").click()
        WebDriverWait(self.driver, 10).until(expected_conditions.presence_of_element_located((By.ID, "receipt")))

    def assert_clean(self):
        """No alert is open and the console has no error (a blocked script would leave one).
        A page answered with its error status (a receipt not found) is no console error."""
        try:
            alert = self.driver.switch_to.alert
            self.fail("an alert opened: " + alert.text)
        except NoAlertPresentException:
            pass
        errors = [e for e in self.driver.get_log("browser") if e["level"] == "SEVERE" and e.get("source") != "network"]
        self.assertEqual(errors, [])

    def fetch(self, path):
        c = self.receiver.client()
        for cookie in self.driver.get_cookies():
            c.cookies[cookie["name"]] = cookie["value"]
        return c.get(path)

    def test_an_administrator_signs_in_searches_filters_views_and_exports(self):
        d = self.driver
        self.go("/desk/")
        self.assertTrue(d.current_url.endswith("/desk/login"), "without a session: the sign-in page")
        screenshot(d, "desk-login.png")
        self.sign_in()
        self.assert_clean()
        screenshot(d, "desk-search.png")

        # A receipt as a player might paste it: lower case, spaces, no prefix.
        target = self.real_receipt or self.receipts[3]
        box = d.find_element(By.ID, "receipt")
        box.send_keys("  " + target[3:].lower().replace("-", " ") + " ")
        d.find_element(By.ID, "find").click()
        wait_for_report(d, target)
        self.assertTrue(d.current_url.endswith("/desk/report/" + target))
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, "section.target")), 1 if self.real_receipt else
                         len(self.docs[3]["targets"]))
        if self.real_receipt:
            cells = d.find_elements(By.CSS_SELECTOR, "section.target table.series tbody th")
            self.assertEqual([c.text for c in cells], ["Ping", "TCP %d" % self.receiver.port])
        self.assert_clean()
        screenshot(d, "desk-report.png")
        download = self.fetch(urllib.parse.urlparse(d.find_element(By.ID, "download").get_attribute("href")).path)
        self.assertEqual(download.status, 200)
        self.assertIn("attachment", download.getheader("Content-Disposition"))

        self.go("/desk/")
        d.find_element(By.ID, "receipt").send_keys("VO-00000-00000")
        d.find_element(By.ID, "find").click()
        problem = WebDriverWait(d, 10).until(expected_conditions.presence_of_element_located((By.ID, "problem")))
        self.assertIn("找不到", problem.text)
        screenshot(d, "desk-search-not-found.png")

        # The list, filtered by host and "only with loss".
        self.go("/desk/list")
        host = desk.HOSTS[1]
        d.find_element(By.ID, "f-host").send_keys(host)
        d.find_element(By.ID, "f-loss").click()
        d.find_element(By.ID, "filter").click()
        WebDriverWait(d, 10).until(lambda drv: "loss=1" in drv.current_url)
        shown = [a.text for a in d.find_elements(By.CSS_SELECTOR, "#reports a.receipt")]
        want = [r for r, doc in zip(self.receipts + [self.attack_receipt], self.docs + [self.attack])
                if any(t["host"] == host for t in doc["targets"]) and
                any(s["ok"] < s["sent"] for t in doc["targets"] for s in [t["ping"]] + t["tcp"])]
        self.assertTrue(want, "the generated reports have some to show")
        self.assertEqual(sorted(shown), sorted(want))
        self.assert_clean()
        screenshot(d, "desk-list-filtered.png")

        # Its CSV export holds the same rows, and the spreadsheet gets the Chinese text right.
        href = d.find_element(By.ID, "export-csv").get_attribute("href")
        res = self.fetch(href[href.index("/desk/"):])
        self.assertEqual(res.status, 200)
        self.assertTrue(res.body.startswith(b"\xef\xbb\xbf"))
        rows = list(csv.reader(io.StringIO(res.body[3:].decode("utf-8"))))
        self.assertEqual(rows[0][0], "回條編號")
        self.assertEqual(sorted(r[0] for r in rows[1:]), sorted(want))
        by_receipt = {r: doc for r, doc in zip(self.receipts + [self.attack_receipt], self.docs + [self.attack])}
        for r in rows[1:]:
            self.assertEqual(r[2], by_receipt[r[0]]["name"])

        # The unfiltered list pages through everything, newest first.
        self.go("/desk/list")
        seen = []
        while True:
            seen += [a.text for a in d.find_elements(By.CSS_SELECTOR, "#reports a.receipt")]
            nxt = d.find_elements(By.ID, "next-page")
            if not nxt:
                break
            nxt[0].click()
            WebDriverWait(d, 10).until(expected_conditions.staleness_of(nxt[0]))
        everything = self.receipts + [self.attack_receipt, self.long_receipt] + ([self.real_receipt] if self.real_receipt else [])
        self.assertTrue(set(everything) <= set(seen))
        self.assertEqual(len(seen), len(everything) + sum(n for _, n in self.history))
        self.assertEqual(len(set(seen)), len(seen))

        # The overview: the charts are drawn (their canvases are not blank).
        self.go("/desk/overview")
        WebDriverWait(d, 10).until(lambda drv: drv.execute_script(
            "return typeof Chart !== 'undefined' && !!Chart.getChart(document.getElementById('chart-loss'))"))
        for canvas in ["chart-reports", "chart-latency", "chart-loss"]:
            painted = d.execute_script(
                "var c = document.getElementById(arguments[0]); var x = c.getContext('2d');"
                "var p = x.getImageData(0, 0, c.width, c.height).data; var n = 0;"
                "for (var i = 3; i < p.length; i += 4) if (p[i] !== 0) n++; return [n, c.width * c.height];", canvas)
            with self.subTest(canvas=canvas):
                self.assertGreater(painted[0], painted[1] // 200, "drawn pixels on " + canvas)
        total = int(d.find_element(By.ID, "total").text)
        self.assertEqual(total, len(seen), "everything is of the last day")
        self.assert_clean()
        screenshot(d, "desk-overview.png")

        # Phone-sized: nothing wider than the screen but the scrolling tables.
        d.set_window_size(390, 844)
        for path, name in [("/desk/report/" + target, "desk-phone-report.png"), ("/desk/list", "desk-phone-list.png"),
                           ("/desk/overview", "desk-phone-overview.png")]:
            self.go(path)
            with self.subTest(phone=path):
                self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"),
                                     d.execute_script("return window.innerWidth"))
            screenshot(d, name)
        self.assert_clean()

        # Sign-out ends the session: the next page is the sign-in page again.
        d.find_element(By.ID, "logout").click()
        WebDriverWait(d, 10).until(lambda drv: drv.current_url.endswith("/desk/login"))
        # A shared report link: the sign-in returns to it.
        self.go("/desk/report/" + target)
        self.assertTrue(d.current_url.endswith("/desk/login?next=/desk/report/" + target), d.current_url)
        d.find_element(By.ID, "name").send_keys(ADMIN)
        d.find_element(By.ID, "password").send_keys(PASSWORD)
        d.find_element(By.ID, "signin").click()
        wait_for_report(d, target)

    def test_player_text_is_shown_as_text_and_runs_nothing(self):
        d = self.driver
        self.sign_in()
        for path in ["/desk/report/" + self.attack_receipt,
                     "/desk/list?name=" + urllib.parse.quote(ATTACKS["name"]), "/desk/list", "/desk/overview"]:
            with self.subTest(path=path):
                self.go(path)
                self.assert_clean()
                self.assertEqual(d.find_elements(By.CSS_SELECTOR, "img"), [])
                self.assertEqual(d.find_elements(By.CSS_SELECTOR, "a[href^='javascript']"), [])
                scripts = [s.get_attribute("src") for s in d.find_elements(By.TAG_NAME, "script")]
                self.assertTrue(all(s and "/desk/static/" in s for s in scripts), scripts)
        self.go("/desk/report/" + self.attack_receipt)
        self.assertEqual(d.find_element(By.ID, "name").text, ATTACKS["name"])
        self.assertEqual(d.find_element(By.ID, "note").text, ATTACKS["note"])
        self.assertEqual(d.find_element(By.ID, "os").text, ATTACKS["os"])
        screenshot(d, "desk-report-hostile-text.png")
        self.go("/desk/list?name=" + urllib.parse.quote(ATTACKS["name"]))
        self.assertEqual([e.text for e in d.find_elements(By.CSS_SELECTOR, "#reports td.name")], [ATTACKS["name"]])
        self.assert_clean()

    def test_long_text_and_direction_controls_keep_the_layout_and_show_as_code_points(self):
        d = self.driver
        self.sign_in()
        pages = [("report", "/desk/report/" + self.long_receipt), ("list", "/desk/list"), ("overview", "/desk/overview")]
        for size, (width, height) in SIZES.items():
            d.set_window_size(width, height)
            for page, path in pages:
                with self.subTest(size=size, page=page):
                    self.go(path)
                    text = d.execute_script("return document.body.innerText")
                    for ch in HIDDEN:
                        self.assertFalse(ch in text, "U+%04X shown live" % ord(ch))
                    self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"),
                                         d.execute_script("return window.innerWidth"), "the page is wider than the window")
                    # No table, no block is widened by a player's text past what it needs for its figures.
                    # (On a phone a table of many figures may scroll in its own box, never because of a text.)
                    overflowing = d.execute_script(
                        "var out = [];"
                        "document.querySelectorAll(arguments[0]).forEach(function (e) {"
                        "  if (e.scrollWidth > e.clientWidth + 1) out.push(e.tagName + '.' + e.className); });"
                        "return out;", "pre, td, th, h2, dd, p" + (", .wide" if size == "desktop" else ""))
                    self.assertEqual(overflowing, [])
                    widest = d.execute_script(
                        "var w = 0; document.querySelectorAll('table').forEach(function (t) {"
                        "  w = Math.max(w, t.getBoundingClientRect().width); }); return w;")
                    self.assertLessEqual(widest, 1200 if size == "desktop" else 1100, "a table grew with a long text")
                    bidi = d.execute_script(
                        "var b = document.querySelectorAll('bdi'); var n = 0;"
                        "b.forEach(function (e) { if (getComputedStyle(e).unicodeBidi === 'isolate') n++; });"
                        "return [b.length, n];")
                    self.assertGreater(bidi[0], 0)
                    self.assertEqual(bidi[0], bidi[1], "players' text isolated from the page's direction")
                    if page == "report":
                        self.assertEqual(d.find_element(By.ID, "name").text, SHOWN_NAME)
                        self.assertIn("<U+200B>", d.find_element(By.ID, "note").text)
                        self.assertIn(LONG["host"], d.find_element(By.CSS_SELECTOR, "section.target h2").text)
                        raw = d.find_element(By.ID, "json").text
                        self.assertIn("\\u202eevil\\u202c gpj.exe", raw, "the raw block shows them as escapes")
                        import json as jsonlib
                        self.assertEqual(jsonlib.loads(raw)["name"], LONG["name"], "and stays valid JSON")
                    if page == "list":
                        cells = d.find_elements(By.CSS_SELECTOR, "#reports td.name bdi")
                        shown = [c for c in cells if c.get_attribute("title") == SHOWN_NAME]
                        self.assertEqual(len(shown), 1, "the whole text on hover")
                        self.assertEqual(shown[0].text, SHOWN_NAME)
                    if page == "overview":
                        hosts = [e.text for e in d.find_elements(By.CSS_SELECTOR, "#figures td.host")]
                        self.assertIn(LONG["host"], hosts)
                        last = d.find_elements(By.CSS_SELECTOR, "#figures tbody tr:first-child td")[-1]
                        if size == "desktop":
                            self.assertLessEqual(last.rect["x"] + last.rect["width"], width, "every figure in view")
                    self.assert_clean()
                    screenshot(d, "desk-long-text-%s-%s.png" % (page, size))

    def test_a_forged_cross_site_form_is_refused(self):
        """Pages elsewhere that post the sign-out form without the token: from another site the
        browser sends no session cookie (SameSite=Strict); from another port of the same host it
        does, and the missing token refuses it. Either way the session stays."""
        d = self.driver
        self.sign_in()
        form = ("<form id=f method=post action='%s'><input name=x value=1></form>"
                "<script>document.getElementById('f').submit()</script>" % self.receiver.url("/desk/logout"))

        class Page(http.server.BaseHTTPRequestHandler):
            timeout = 5

            def do_GET(self):
                body = form.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        elsewhere = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        elsewhere.daemon_threads = True
        threading.Thread(target=elsewhere.serve_forever, daemon=True).start()
        self.addCleanup(elsewhere.server_close)
        self.addCleanup(elsewhere.shutdown)
        for url, expect in [("data:text/html," + form, "管理員登入"),
                            ("http://127.0.0.1:%d/" % elsewhere.server_address[1], "表單已失效")]:
            with self.subTest(url=url[:30]):
                d.get(url)
                WebDriverWait(d, 10).until(lambda drv: drv.current_url.startswith(self.receiver.url("/desk/")))
                self.assertIn(expect, d.find_element(By.TAG_NAME, "main").text)
                self.go("/desk/list")
                self.assertTrue(d.current_url.endswith("/desk/list"), "still signed in")

    def test_pages_work_without_javascript(self):
        from selenium import webdriver  # noqa: F401
        d = self.driver
        d.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
        self.sign_in()
        d.find_element(By.ID, "receipt").send_keys(self.receipts[0])
        d.find_element(By.ID, "find").click()
        wait_for_report(d, self.receipts[0])
        self.go("/desk/list?fail=1")
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "#reports a.receipt"))
        self.go("/desk/overview")
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, "#figures tbody tr"))
        screenshot(d, "desk-overview-without-javascript.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
