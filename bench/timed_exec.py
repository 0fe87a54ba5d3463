#!/usr/bin/env python3
"""Runs a program and writes its wall time and its cost to a file.

Used by bench/accuracy inside the client namespace, so that the time of
`ip netns exec` itself stays out of the program's wall time. The result file
holds one line: wall seconds, user CPU seconds, system CPU seconds and the peak
resident memory in KiB, of the program and every child it waited for (wait4).

usage: timed_exec.py RESULT_FILE PROGRAM [ARGS...]   (exit status: the program's)
"""
import os
import sys
import time


def main():
    result = sys.argv[1]
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(sys.argv[2], sys.argv[2:])
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.monotonic() - t0
    with open(result, "w") as f:
        f.write("%.6f %.6f %.6f %d\n" % (elapsed, usage.ru_utime, usage.ru_stime, usage.ru_maxrss))
    sys.exit(os.waitstatus_to_exitcode(status) & 0xFF if hasattr(os, "waitstatus_to_exitcode")
             else (status >> 8))


if __name__ == "__main__":
    main()
