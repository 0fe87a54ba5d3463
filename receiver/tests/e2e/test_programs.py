"""The real player's programs, Linux and Windows under Wine, over HTTP and HTTPS, against
the real receiver on SQLite and on PostgreSQL: the receipt the program prints is the one
stored, and the stored body is the .json the program saved, byte for byte."""
import json
import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import receiver as launcher  # noqa: E402
from receiver import BackendTest, per_backend  # noqa: E402
import harness  # noqa: E402  (the player's programs' own test harness)

LINUX = os.environ.get("CORVANTIS_PROGRAM", "")
WINDOWS = os.environ.get("CORVANTIS_WIN32_PROGRAM", "")
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
DELIVERED = re.compile(r"  ✔ 已送出，回條編號：(VO-[0-9A-Z-]+)（回報問題時附上這個編號）\n")
REFUSED = "  ✘ 伺服器拒收（HTTP %d）%s\n"


def use_program(build):
    """Points the player's programs' harness at the Linux or the Windows program."""
    path = LINUX if build == "linux" else WINDOWS
    if not path or not os.path.exists(path):
        raise unittest.SkipTest("the %s program is not built" % build)
    harness.PROGRAM, harness.BUILD = path, build


def settings(url, pings):
    return {"Targets": "127.0.0.1", "Ports": "", "PingCount": str(pings), "TcpCount": "0", "IntervalMs": "50",
            "UploadUrl": url}


def run(test, build, url, binds=(), pings=2):
    use_program(build)
    # Runs within one second can write the same bytes, which the receiver rightly takes
    # for a retry: the count of echoes tells the runs of one test apart.
    folder = harness.make_folder(test, settings(url, pings))
    return harness.run_program(folder, binds=binds)


class Programs(BackendTest):
    def check_delivered(self, result, build):
        self.assertEqual(result.code, 0, result.text)
        m = DELIVERED.search(result.text)
        self.assertIsNotNone(m, result.text)
        _, js = result.result_files()
        self.assertEqual(len(js), 1)
        with open(js[0], "rb") as f:
            saved = f.read()
        self.assertEqual(self.backend.stored_body(m.group(1)), saved,
                         "%s: the stored report is the saved .json" % build)
        os_text = json.loads(saved)["os"]
        self.assertEqual(os_text.startswith("Windows"), build == "win32", os_text)
        return m.group(1)

    def test_http_and_https_from_both_programs(self):
        certs = harness.make_test_ca(tempfile.mkdtemp(prefix="corvantis-ca-"))
        plain = self.receiver("--rate", "0")
        tls = self.receiver("--rate", "0", tls=certs)
        receipts, runs = set(), 0
        for build in ("linux", "win32"):
            for scheme, receiver in (("http", plain), ("https", tls)):
                with self.subTest(build=build, scheme=scheme):
                    if scheme == "https" and not launcher.IS_ROOT:
                        self.skipTest("the test CA is bound over the system's only as root")
                    # By name for HTTPS: Wine's check matches the host against DNS names only.
                    url = receiver.url(scheme, "localhost" if scheme == "https" else "127.0.0.1")
                    binds = [(certs["bundle.pem"], BUNDLE)] if scheme == "https" else []
                    try:
                        result = run(self, build, url, binds, pings=2 + len(receipts))
                    except unittest.SkipTest as skip:
                        self.skipTest(str(skip))
                    receipts.add(self.check_delivered(result, build))
                    runs += 1
        self.assertEqual(len(receipts), runs, "one report per run")

    def test_the_largest_report_four_targets_eight_ports(self):
        r = self.receiver("--rate", "0")
        use_program("linux")
        folder = harness.make_folder(self, {
            "Targets": "127.0.0.1 localhost 127.0.0.2 127.0.0.3", "Ports": "1,2,3,4,5,6,7,%d" % r.port,
            "PingCount": "1", "TcpCount": "1", "IntervalMs": "50", "UploadUrl": r.url()})
        result = harness.run_program(folder)
        self.check_delivered(result, "linux")
        _, js = result.result_files()
        with open(js[0], "rb") as f:
            doc = json.loads(f.read())
        self.assertEqual([len(t["tcp"]) for t in doc["targets"]], [8, 8, 8, 8])

    def test_refusals_as_the_program_shows_them(self):
        # A body limit below any report, another upload path, and a bucket of one.
        small = self.receiver("--max-body", "64")
        path = self.receiver("--upload-path", "/api/other")
        strict = self.receiver("--burst", "1", "--rate", "1")
        cases = [
            (small.url(), REFUSED % (413, "回報內容太大，請到官網下載最新版 Corvantis 再測一次")),
            (path.url(), REFUSED % (404, "找不到這個網址，請檢查 quillop.ini 的 UploadUrl")),
        ]
        for url, line in cases:
            with self.subTest(url=url):
                result = run(self, "linux", url)
                self.assertEqual(result.code, 2, result.text)
                self.assertIn(line, result.text)
        first = run(self, "linux", strict.url())
        self.check_delivered(first, "linux")
        second = run(self, "linux", strict.url(), pings=3)
        self.assertEqual(second.code, 2, second.text)
        self.assertIn(REFUSED % (429, "同一個網路送出太多回報，請過幾分鐘再執行一次"), second.text)
        if self.KIND == "postgres":
            # The database is gone: nothing can be kept, and the player is told so.
            down = self.receiver()
            self.backend.cluster.stop("immediate")
            third = run(self, "linux", down.url(), pings=4)
            self.assertEqual(third.code, 2, third.text)
            self.assertIn(REFUSED % (503, "伺服器暫時無法保存回報，請稍後再執行一次，或把存好的檔案交給管理員"),
                          third.text)


per_backend(Programs)
del Programs

if __name__ == "__main__":
    unittest.main(verbosity=2)
