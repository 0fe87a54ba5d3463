"""serve tells a service manager its state through NOTIFY_SOCKET, as a Type=notify unit
expects: READY=1 only once its port accepts (the port file written), RELOADING=1 then READY=1
around SIGHUP, STOPPING=1 on SIGTERM before it exits 0. The socket is a Unix datagram socket
the test owns, as systemd's would be."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from receiver import RECEIVER  # noqa: E402

WAIT = 30   # seconds for any one message (normally milliseconds)


class Readiness(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(RECEIVER):
            self.skipTest("no built receiver")
        self.folder = tempfile.mkdtemp(prefix="corvantis-notify-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.socket.close)
        self.socket.bind(os.path.join(self.folder, "notify"))
        self.socket.settimeout(WAIT)

    def message(self):
        """The next datagram as a dict of its KEY=VALUE lines."""
        data = self.socket.recv(4096).decode()
        return dict(line.split("=", 1) for line in data.splitlines() if line)

    def test_ready_after_listening_reloading_on_hangup_stopping_on_term(self):
        port_file = os.path.join(self.folder, "port")
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANTIS_")}
        env["NOTIFY_SOCKET"] = os.path.join(self.folder, "notify")
        log = open(os.path.join(self.folder, "log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen([RECEIVER, "serve", "--listen", "127.0.0.1:0", "--port-file", port_file,
                                 "--data", os.path.join(self.folder, "data")],
                                stdout=log, stderr=log, stdin=subprocess.DEVNULL, env=env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))

        first = self.message()
        self.assertEqual(first.get("READY"), "1", first)
        # Ready means reachable: the port file is there and the port accepts.
        self.assertTrue(os.path.exists(port_file), "READY=1 before the port file")
        with open(port_file) as f:
            port = int(f.read())
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()

        proc.send_signal(signal.SIGHUP)
        self.assertEqual(self.message().get("RELOADING"), "1")
        self.assertEqual(self.message().get("READY"), "1")

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.message().get("STOPPING"), "1")
        self.assertEqual(proc.wait(WAIT), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
