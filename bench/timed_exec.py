#!/usr/bin/env python3
"""Runs a program and writes its wall time and its cost to a file.

Used by bench/accuracy inside the client namespace, so that the time of
`ip netns exec` itself stays out of the program's wall time. The result file
holds one line: wall seconds, user CPU seconds, system CPU seconds (of the
program and every child it waited for, from wait4) and the peak memory in KiB:
the sum over the program and its children of each one's peak resident size
(VmHWM), read every 2 ms while it runs. (wait4's own maximum would carry this
script's size from before the exec.)

usage: timed_exec.py RESULT_FILE PROGRAM [ARGS...]   (exit status: the program's)
"""
import os
import sys
import threading
import time

SELF = os.path.realpath(sys.executable)


def hwm_kib(pid):
    try:
        if os.path.realpath("/proc/%d/exe" % pid) == SELF:
            return 0  # not yet past its exec: the size is still this script's
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def children(pid):
    out = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                out.extend(int(x) for x in f.read().split())
    except (OSError, ValueError):
        pass
    return out


def main():
    result = sys.argv[1]
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            os.execvp(sys.argv[2], sys.argv[2:])
        finally:
            os._exit(127)
    peaks = {}
    ended = {}

    def reap():
        _, ended["status"], ended["usage"] = os.wait4(pid, 0)
        ended["at"] = time.monotonic()
    waiter = threading.Thread(target=reap, daemon=True)
    waiter.start()
    # Bounded by the program's own life; the caller's time limit ends both.
    while waiter.is_alive():
        tree = [pid]
        i = 0
        while i < len(tree) and len(tree) < 64:
            tree.extend(children(tree[i]))
            i += 1
        for p in tree:
            k = hwm_kib(p)
            if k > peaks.get(p, 0):
                peaks[p] = k
        waiter.join(0.002)
    status, usage = ended["status"], ended["usage"]
    elapsed = ended["at"] - t0
    with open(result, "w") as f:
        f.write("%.6f %.6f %.6f %d\n" % (elapsed, usage.ru_utime, usage.ru_stime, sum(peaks.values())))
    code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
