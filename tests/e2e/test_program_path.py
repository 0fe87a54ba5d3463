"""A program whose own path does not fit its 260-unit area: no settings file is read
(not even a parent folder's, which the cut path would name) and the result files go
straight to the desktop."""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from harness import BUILD, IS_ROOT, SEP, ProgramTest, UploadServer, run_program  # noqa: E402


@unittest.skipUnless(IS_ROOT, "the defaults aim at the game host: only a private namespace keeps its lookup off the network")
class DeepProgramFolder(ProgramTest):
    def test_cut_program_path_reads_no_settings_and_saves_on_the_desktop(self):
        server = UploadServer(self, "--mode", "accept")
        top = tempfile.mkdtemp(prefix="corvantis-e2e-")
        self.addCleanup(shutil.rmtree, top, True)
        parent = os.path.join(top, "A" * 200)
        folder = os.path.join(parent, "B" * 100)
        os.makedirs(folder)
        shutil.copy2(harness.PROGRAM, os.path.join(folder, os.path.basename(harness.PROGRAM)))
        # Every folder the cut path could name holds settings that would send the report
        # to the local server; none of them may be read.
        ini = ("[Quillop]\r\nTargets=127.0.0.1\r\nPorts=\r\nPingCount=0\r\nTcpCount=0\r\n"
               "UploadUrl=%s\r\n" % server.url())
        encoding = "utf-16" if BUILD == "win32" else "utf-8"
        for place in (top, parent, folder):
            with open(os.path.join(place, "quillop.ini"), "wb") as f:
                f.write(ini.encode(encoding))

        home = tempfile.mkdtemp(prefix="corvantis-home-")
        self.addCleanup(shutil.rmtree, home, True)
        desktop = os.path.join(home, "Desktop")
        os.mkdir(desktop)
        if BUILD == "linux":
            run = run_program(folder, env={"HOME": home, "XDG_CONFIG_HOME": home})
        else:
            run = run_program(folder, wine_prefix=harness.private_wine_prefix(self, desktop))

        self.assertEqual(run.code, 2, run.text)
        self.assertEqual(server.received(), [], "no settings file was read")
        self.assertIn("】\n  DNS        解析失敗 (11001)", run.text, "the default target")
        self.assertNotIn("【127.0.0.1】", run.text)
        for place in (top, parent, folder):
            self.assertEqual(run.result_files(place), ([], []), place)
        txt, js = run.result_files(desktop)
        self.assertEqual((len(txt), len(js)), (1, 1), os.listdir(desktop))
        m = re.search(r"結果已存檔：(.+)\n$", run.text)
        self.assertIsNotNone(m, run.text)
        if BUILD == "linux":
            self.assertEqual(m.group(1), desktop + SEP + os.path.basename(txt[0]))
        else:
            self.assertTrue(m.group(1).endswith("\\Desktop\\" + os.path.basename(txt[0])), m.group(1))


if __name__ == "__main__":
    harness.main()
