"""Whole runs that deliver (or fail to deliver) the report to a local upload server,
over HTTP and HTTPS, and save the result files beside the program or on the desktop."""
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import BUILD, IS_ROOT, SEP, ProgramTest, UploadServer, make_folder, run_program  # noqa: E402

HINT = "\n請把下面存好的 .txt 檔案傳給管理員（Discord／LINE／官網回報都可以）。\n"
SENDING = "正在傳送結果給管理員…\n"
SECURE_FAILURE = "安全連線失敗（Win7 請安裝 KB3140245 / KB2533623 啟用 TLS 1.2）"
BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def settings_for(url, **extra):
    base = {"Targets": "127.0.0.1", "Ports": "", "PingCount": "2", "TcpCount": "0",
            "IntervalMs": "50", "UploadUrl": url}
    base.update(extra)
    return base


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


class Delivery(ProgramTest):
    def saved_pair(self, run, folder=None):
        txt, js = run.result_files(folder)
        self.assertEqual((len(txt), len(js)), (1, 1), os.listdir(folder or run.folder))
        self.assertEqual(os.path.basename(txt[0])[:-4], os.path.basename(js[0])[:-5])
        self.assertRegex(os.path.basename(txt[0]), r"^Corvantis_\d{8}_\d{6}\.txt$")
        return txt[0], js[0]

    def test_delivered_over_http_exit_zero_and_saved_report_equals_received(self):
        server = UploadServer(self, "--mode", "accept")
        folder = make_folder(self, settings_for(server.url()))
        run = run_program(folder)
        self.assertEqual(run.code, 0, run.text)
        m = re.search(r"\n" + SENDING + r"  ✔ 已送出，回條編號：(VO-[0-9A-Fa-f]+)（回報問題時附上這個編號）\n"
                      r"結果已存檔：(.+)\n$", run.text)
        self.assertIsNotNone(m, run.text)
        txt, js = self.saved_pair(run)
        self.assertEqual(m.group(2), (folder if BUILD == "linux" else "Z:" + folder.replace("/", "\\")) +
                         SEP + os.path.basename(txt))
        received = server.received()
        self.assertEqual(len(received), 1)
        self.assertEqual(read(js), read(received[0]), "the saved report is what the server got")
        report = json.loads(read(js).decode("utf-8"))
        self.assertEqual(report["v"], 1)
        self.assertEqual(report["targets"][0]["ping"]["sent"], 2)
        text = read(txt)
        self.assertTrue(text.startswith(b"\xef\xbb\xbf"))
        self.assertNotIn(b"\n", text.replace(b"\r\n", b""), "CR LF line ends only")
        self.assertNotIn(HINT.replace("\n", "\r\n").encode("utf-8"), text)
        line = "  ✔ 已送出，回條編號：%s（回報問題時附上這個編號）\r\n" % m.group(1)
        self.assertTrue(text.endswith(line.encode("utf-8")), "the saved message is not in the file")

    def test_rejected_and_unreachable_end_with_code_two_and_the_hint(self):
        server = UploadServer(self, "--mode", "reject", "--status", "403", "--error", "名額已滿")
        closed = UploadServer(self, "--mode", "accept")
        closed_url = closed.url()
        closed.stop()
        cases = [
            (server.url(), "  ✘ 伺服器拒收（HTTP 403）名額已滿\n"),
            (closed_url, "  ✘ 無法送出：連不上網站\n"),
        ]
        for url, line in cases:
            with self.subTest(url=url):
                folder = make_folder(self, settings_for(url))
                run = run_program(folder)
                self.assertEqual(run.code, 2, run.text)
                self.assertIn(SENDING + line + HINT + "結果已存檔：", run.text)
                txt, _ = self.saved_pair(run)
                self.assertTrue(read(txt).endswith(HINT.replace("\n", "\r\n").encode("utf-8")),
                                "the hint is the last text of the saved file")

    @__import__("unittest").skipUnless(IS_ROOT, "bind mounts need root")
    def test_https_with_the_test_ca_and_with_an_untrusted_certificate(self):
        certs = harness.make_test_ca(tempfile.mkdtemp(prefix="corvantis-ca-"))
        trusted = UploadServer(self, "--mode", "accept", "--tls-cert", certs["server.pem"],
                               "--tls-key", certs["server.key"])
        rogue = UploadServer(self, "--mode", "accept", "--tls-cert", certs["rogue.pem"],
                             "--tls-key", certs["rogue.key"])
        binds = [(certs["bundle.pem"], BUNDLE)]
        # By name: Wine's certificate check matches the host against DNS names only.

        folder = make_folder(self, settings_for(trusted.url("https", "localhost")))
        run = run_program(folder, binds=binds)
        self.assertEqual(run.code, 0, run.text)
        self.assertIn("  ✔ 已送出，回條編號：VO-", run.text)
        _, js = self.saved_pair(run)
        self.assertEqual(read(js), read(trusted.received()[0]))

        folder = make_folder(self, settings_for(rogue.url("https", "localhost")))
        run = run_program(folder, binds=binds)
        self.assertEqual(run.code, 2, run.text)
        self.assertEqual(rogue.received(), [], "nothing delivered to an untrusted server")
        # libcurl reports the certificate as a secure-channel failure; Wine's WinHTTP
        # answers 12157 where Windows answers 12175.
        line = ("  ✘ 無法送出：" + SECURE_FAILURE + "\n" if BUILD == "linux"
                else "  ✘ 無法送出：上傳失敗（錯誤 12157）\n")
        self.assertIn(SENDING + line + HINT, run.text)

    @__import__("unittest").skipUnless(IS_ROOT, "a read-only bind mount needs root")
    def test_read_only_program_folder_saves_on_the_desktop(self):
        server = UploadServer(self, "--mode", "accept")
        folder = make_folder(self, settings_for(server.url()))
        home = tempfile.mkdtemp(prefix="corvantis-home-")
        self.addCleanup(__import__("shutil").rmtree, home, True)
        desktop = os.path.join(home, "Desktop")
        os.mkdir(desktop)
        if BUILD == "linux":
            run = run_program(folder, env={"HOME": home, "XDG_CONFIG_HOME": home},
                              binds=[(folder, None)])
            shown = desktop
        else:
            # Wine's server opens the files: it must see the read-only view, so the run
            # gets a prefix (and so a server) of its own, whose desktop is the test's.
            prefix = harness.private_wine_prefix(self, desktop)
            run = run_program(folder, binds=[(folder, None)], wine_prefix=prefix)
            shown = None
        self.assertEqual(run.code, 0, run.text)
        self.assertEqual(run.result_files(), ([], []), "nothing beside the program")
        txt, js = self.saved_pair(run, desktop)
        m = re.search(r"結果已存檔：(.+)\n$", run.text)
        self.assertIsNotNone(m, run.text)
        if shown:
            self.assertEqual(m.group(1), shown + SEP + os.path.basename(txt))
        else:
            self.assertTrue(m.group(1).endswith("\\Desktop\\" + os.path.basename(txt)), m.group(1))


if __name__ == "__main__":
    harness.main()
