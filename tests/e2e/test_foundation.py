"""The program's start, banner, prompts and DNS step, run for real with redirected output."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import BUILD, ProgramTest, banner, make_folder, run_program  # noqa: E402

NO_MEASURING = {"PingCount": "0", "TcpCount": "0", "Ports": "", "UploadUrl": ""}


class RedirectedRun(ProgramTest):
    def test_banner_estimate_and_dns_lines_exact(self):
        folder = make_folder(self, dict(NO_MEASURING, Targets="localhost no-such-host.invalid"))
        run = run_program(folder)
        self.assertEqual(run.code, 2)
        out = run.out
        self.assertFalse(out.startswith(b"\xef\xbb\xbf"), "no byte-order mark")
        self.assertNotIn(b"\r", out, "bare line feeds on a redirected output")
        text = run.text
        head = banner(5) + "\n"
        self.assertTrue(text.startswith(head), text[:400])
        rest = text[len(head):]
        expected = (r"【localhost】\n  DNS        127\.0\.0\.1（\d+ ms）\n\n"
                    r"【no-such-host\.invalid】\n  DNS        解析失敗 \(11001\)（\d+ ms）—— 無法繼續測這個目標\n\n"
                    r"正在傳送結果給管理員…\n")
        self.assertRegex(rest, "^" + expected)
        for prompt in ("請輸入遊戲角色名或暱稱", "網路業者／地區等備註", "按 Enter 關閉視窗"):
            self.assertNotIn(prompt, text, "no prompt and no pause when output is redirected")

    def test_empty_targets_prints_no_heading(self):
        folder = make_folder(self, dict(NO_MEASURING, Targets=""))
        run = run_program(folder)
        self.assertEqual(run.code, 2)
        self.assertTrue(run.text.startswith(banner(5) + "\n正在傳送結果給管理員…\n"), run.text)
        self.assertNotIn("【", run.text)

    @__import__("unittest").skipUnless(harness.IS_ROOT, "only a private namespace keeps the game host's lookup off the network")
    def test_defaults_without_settings_file(self):
        # No quillop.ini: one target (the game host) and the default counts give 31 s.
        # The run itself is not made here: the game host is not ours to reach.
        folder = make_folder(self)
        self.assertFalse(os.path.exists(os.path.join(folder, "quillop.ini")))
        proc = subprocess.Popen(harness.isolated(harness.program_command(folder)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=folder)
        try:
            head = b""
            want = banner(31).encode("utf-8")
            while len(head) < len(want):
                chunk = proc.stdout.read(len(want) - len(head))
                if not chunk:
                    break
                head += chunk
            self.assertEqual(head.decode("utf-8"), banner(31))
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()


@__import__("unittest").skipUnless(BUILD == "linux", "a pseudo-terminal run needs the Linux build")
class TerminalRun(ProgramTest):
    def test_prompts_are_shown_and_answers_taken(self):
        import pty
        import select
        folder = make_folder(self, dict(NO_MEASURING, Targets=""))
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(folder)
            os.execv(os.path.join(folder, "corvantis"), ["corvantis"])
        seen = b""

        def read_until(marker, limit=60):
            nonlocal seen
            import time
            deadline = time.time() + limit
            while marker.encode("utf-8") not in seen and time.time() < deadline:
                r, _, _ = select.select([fd], [], [], 1)
                if r:
                    try:
                        seen += os.read(fd, 4096)
                    except OSError:
                        break
            return marker.encode("utf-8") in seen

        def end_pause():
            # The pause discards what was typed before it reads, and the prompt is shown
            # before that: an Enter sent at once may be discarded with it. So Enter is sent
            # again until the program has ended (bounded).
            import time
            for _ in range(60):
                os.write(fd, b"\r")
                deadline = time.time() + 0.5
                while time.time() < deadline:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        return status
                    r, _, _ = select.select([fd], [], [], 0.05)
                    if r:
                        try:
                            os.read(fd, 4096)
                        except OSError:
                            pass
            return None

        status = None
        try:
            self.assertTrue(read_until("可直接按 Enter 略過）："), seen)
            os.write(fd, "  小明  \r".encode("utf-8"))
            self.assertTrue(read_until("可略過）："), seen)
            os.write(fd, "中華電信 台中\r".encode("utf-8"))
            self.assertTrue(read_until("按 Enter 關閉視窗…"), seen)
            status = end_pause()
        finally:
            if status is None:
                # A failed step must not leave the program waiting at a prompt.
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
                _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 2)
        self.assertIn("\x1b]0;Velmora 線路測試\x07".encode("utf-8"), seen, "title on a terminal")
        txt, js = run_result_files(folder)
        if js:
            with open(js[0], encoding="utf-8") as f:
                report = f.read()
            self.assertIn('"name":"  小明  "', report)
            self.assertIn('"note":"中華電信 台中"', report)


def run_result_files(folder):
    return harness.Run(0, b"", b"", folder).result_files()


if __name__ == "__main__":
    harness.main()
