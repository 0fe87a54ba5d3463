#!/usr/bin/env python3
"""Far-side TCP listener for bench/accuracy.

Listens on ADDRESS:PORT with a large backlog, accepts every connection and
closes it at once (no data is read or written). Bounded: it stops after
MAX_ACCEPTS connections or LIFETIME seconds, whichever comes first.

usage: tcp_listener.py ADDRESS PORT LIFETIME_SECONDS READY_FILE
"""
import os
import socket
import sys
import time

MAX_ACCEPTS = 200000


def main():
    address, port, lifetime, ready = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    deadline = time.monotonic() + lifetime
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(4096)
    s.settimeout(1.0)
    with open(ready, "w") as f:
        f.write(str(os.getpid()))
    accepted = 0
    while accepted < MAX_ACCEPTS and time.monotonic() < deadline:
        try:
            c, _ = s.accept()
        except socket.timeout:
            continue
        except OSError:
            time.sleep(0.01)
            continue
        c.close()
        accepted += 1
    s.close()


if __name__ == "__main__":
    main()
