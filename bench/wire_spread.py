#!/usr/bin/python3
"""A sub-millisecond spread on the emulated wire: joins two VDE plugs (libvdeplug URLs,
e.g. a hub's folder and tap://<device>) and holds every frame that comes from the second
for a delay drawn uniformly from [0, SPREAD_MS), frames of one direction kept in order;
frames from the first pass at once. wirefilter waits in whole milliseconds; this spreads
where in its millisecond a round trip ends.

    wire_spread.py URL_A URL_B SPREAD_MS

Stops at SIGTERM, or by itself after two hours."""
import ctypes
import heapq
import os
import random
import select
import signal
import sys
import time

LIFETIME_S = 7200.0
FRAME_BYTES = 65536


def main():
    url_a, url_b, spread_ms = sys.argv[1], sys.argv[2], float(sys.argv[3])
    lib = ctypes.CDLL("libvdeplug.so.2", use_errno=True)
    lib.vde_open_real.restype = ctypes.c_void_p
    lib.vde_open_real.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
    lib.vde_recv.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    lib.vde_recv.restype = ctypes.c_ssize_t
    lib.vde_send.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    lib.vde_send.restype = ctypes.c_ssize_t
    lib.vde_datafd.argtypes = [ctypes.c_void_p]
    conns = []
    for url in (url_a, url_b):
        c = lib.vde_open_real(url.encode(), b"wire_spread", 1, None)
        if not c:
            sys.exit("wire_spread: cannot open %s (errno %d)" % (url, ctypes.get_errno()))
        conns.append(c)
    fds = [lib.vde_datafd(c) for c in conns]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    buf = ctypes.create_string_buffer(FRAME_BYTES)
    held = []  # (due, serial, frame) for frames from B towards A
    last_due = 0.0
    serial = 0
    end = time.monotonic() + LIFETIME_S
    rng = random.Random(os.getpid() ^ time.monotonic_ns())
    while time.monotonic() < end:
        now = time.monotonic()
        while held and held[0][0] <= now:
            _, _, frame = heapq.heappop(held)
            lib.vde_send(conns[0], frame, len(frame), 0)
        timeout = max(0.0, held[0][0] - now) if held else 1.0
        ready, _, _ = select.select(fds, [], [], timeout)
        for fd in ready:
            side = fds.index(fd)
            n = lib.vde_recv(conns[side], buf, FRAME_BYTES, 0)
            if n <= 0:
                continue
            frame = buf.raw[:n]
            if side == 0:
                lib.vde_send(conns[1], frame, n, 0)
                continue
            due = max(time.monotonic() + rng.uniform(0.0, spread_ms / 1000.0), last_due)
            last_due = due
            serial += 1
            heapq.heappush(held, (due, serial, frame))


if __name__ == "__main__":
    main()
