"""Full runs against loopback targets with small counts: the exact sequence of lines."""
import os
import re
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import ProgramTest, banner, make_folder, run_program  # noqa: E402

FIGURES = r"平均 \d+\.\d ms  最小 \d+\.\d  最大 \d+\.\d  抖動 \d+\.\d"


def label(text):
    return re.escape("  %-10s " % text)


class Listener:
    """An open loopback port that accepts and closes every connection."""

    def __init__(self, testcase):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()
        testcase.addCleanup(self.stop)

    def serve(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
                conn.close()
            except OSError:
                return

    def stop(self):
        self.stopped = True
        self.sock.close()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class LoopbackRun(ProgramTest):
    def run_with(self, **settings):
        base = {"Targets": "127.0.0.1", "IntervalMs": "50", "UploadUrl": ""}
        base.update(settings)
        folder = make_folder(self, base)
        run = run_program(folder)
        self.assertEqual(run.code, 2, run.text)
        return run

    def test_echo_and_two_ports_in_order(self):
        listener = Listener(self)
        closed = closed_port()
        run = self.run_with(Ports="%d,%d" % (listener.port, closed), PingCount="3", TcpCount="3")
        # (50 + 40) * (2 * 3 + 3) / 1000 = 0, + 5
        self.assertTrue(run.text.startswith(banner(5) + "\n"), run.text[:300])
        expected = (r"【127\.0\.0\.1】\n"
                    r"  DNS        127\.0\.0\.1（\d+ ms）\n" +
                    label("ping") + r"成功 3/3（掉包 0%）  " + FIGURES + r"\n" +
                    label("TCP %d" % listener.port) + r"成功 3/3（掉包 0%）  " + FIGURES + r"\n" +
                    label("TCP %d" % closed) + r"成功 0/3（全部失敗）\n"
                    r"             錯誤：被拒絕（埠沒開）\n"
                    r"\n正在傳送結果給管理員…\n")
        self.assertRegex(run.text, expected)
        # The progress counter reaches neither the redirected output nor the saved text.
        self.assertNotIn("\r", run.text)
        self.assertNotIn(" … 0/3", run.text)
        txt, js = run.result_files()
        self.assertEqual(len(txt), 1)
        with open(txt[0], "rb") as f:
            saved = f.read()
        self.assertTrue(saved.startswith(b"\xef\xbb\xbf"))
        self.assertNotIn(" … ".encode("utf-8"), saved)
        self.assertIn("錯誤：被拒絕（埠沒開）\r\n".encode("utf-8"), saved)

    def test_zero_counts_leave_out_their_series(self):
        listener = Listener(self)
        cases = [
            ({"PingCount": "0", "TcpCount": "2"}, False, True),
            ({"PingCount": "2", "TcpCount": "0"}, True, False),
            ({"PingCount": "0", "TcpCount": "0"}, False, False),
        ]
        for settings, ping, tcp in cases:
            with self.subTest(**settings):
                run = self.run_with(Ports=str(listener.port), **settings)
                lines = run.text.split("\n")
                start = lines.index("【127.0.0.1】")
                body = []
                for line in lines[start + 2:]:
                    if line == "":
                        break
                    body.append(line)
                self.assertTrue(lines[start + 1].startswith("  DNS        127.0.0.1（"))
                self.assertEqual(any(l.startswith("  ping ") for l in body), ping, body)
                self.assertEqual(any(l.startswith("  TCP ") for l in body), tcp, body)
                self.assertEqual(len(body), int(ping) + int(tcp), body)


if __name__ == "__main__":
    harness.main()
