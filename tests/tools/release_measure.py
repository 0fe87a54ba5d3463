"""Figures of one real run of a built program: file size, time from start to the first
DNS line, peak resident memory.

  python3 tests/tools/release_measure.py PROGRAM [--runs N]

PROGRAM is build/linux/corvantis or build/win32/Corvantis.exe (run under Wine through
scripts/wine-run.sh). Each run happens in a temporary folder against this machine only:
target 127.0.0.1, one open port (a local listener's), 10 echoes, 10 connects,
100 ms apart, and the upload to the local upload server; name lookups use the hosts file
only, as in the end-to-end tests.

The peak memory is the kernel's maximum resident set size of the program's process as
GNU time reports it (/usr/bin/time, "Maximum resident set size"). Under Wine that
process is the Windows program together with Wine's own libraries in it; the wineserver
and Wine's helper processes are not counted, so it is a rough figure. The first Wine run of a
prefix also starts the wineserver and is slower; the figures are those of the later runs.
"""
import argparse
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("release_measure: needs GNU time (/usr/bin/time, Debian package time)")
    os.environ["CORVANTIS_PROGRAM"] = program
    os.environ["CORVANTIS_BUILD"] = "win32" if program.lower().endswith(".exe") else "linux"
    import harness  # reads the environment above

    class Holder:
        def __init__(self):
            self.cleanups = []

        def addCleanup(self, f, *a):
            self.cleanups.append((f, a))

    holder = Holder()
    try:
        server = harness.UploadServer(holder, "--mode", "accept")
        # The connects go to a listener of their own that takes and drops them.
        listener = harness.loopback_listener(holder)

        def drop():
            while True:
                try:
                    listener.accept()[0].close()
                except OSError:
                    return
        threading.Thread(target=drop, daemon=True).start()
        folder = harness.make_folder(holder, {
            "Targets": "127.0.0.1", "Ports": str(listener.getsockname()[1]), "PingCount": "10",
            "TcpCount": "10", "IntervalMs": "100", "UploadUrl": server.url()})
        rss_file = os.path.join(folder, "rss.txt")
        command = ["/usr/bin/time", "-f", "%M", "-o", rss_file] + \
            harness.isolated(harness.program_command(folder))
        results = []
        for i in range(args.runs + (1 if harness.BUILD == "win32" else 0)):
            start = time.monotonic()
            proc = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            first_dns = None
            for line in proc.stdout:
                if first_dns is None and line.startswith(b"  DNS "):
                    first_dns = time.monotonic() - start
            proc.stdout.close()
            proc.wait()
            total = time.monotonic() - start
            # GNU time's child is unshare, which execs sh, which execs the program (or
            # wine-run.sh, which execs wine): one process all along.
            with open(rss_file) as f:
                rss = int(f.read().split()[-1])
            results.append((first_dns, rss, total, proc.returncode))
        if harness.BUILD == "win32":
            results = results[1:]  # the first run started the wineserver
        size = os.path.getsize(program)
        print("program      %s" % program)
        print("size         %d bytes (%.0f KiB)" % (size, size / 1024.0))
        for first_dns, rss, total, code in results:
            print("run          first DNS line after %s ms, peak RSS %d KiB, whole run %.1f s, exit %d"
                  % ("%.0f" % (first_dns * 1000) if first_dns is not None else "-", rss, total, code))
    finally:
        for f, a in reversed(holder.cleanups):
            f(*a)


if __name__ == "__main__":
    main()
