#!/usr/bin/env python3
"""Runs a program and writes its wall time in seconds to a file.

Used by bench/accuracy inside the client namespace, so that the time of
`ip netns exec` itself stays out of the program's wall time.

usage: timed_exec.py RESULT_FILE PROGRAM [ARGS...]   (exit status: the program's)
"""
import subprocess
import sys
import time


def main():
    result = sys.argv[1]
    t0 = time.monotonic()
    rc = subprocess.call(sys.argv[2:])
    elapsed = time.monotonic() - t0
    with open(result, "w") as f:
        f.write("%.6f\n" % elapsed)
    sys.exit(rc)


if __name__ == "__main__":
    main()
