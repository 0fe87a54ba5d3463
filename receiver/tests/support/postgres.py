"""The tests' one throwaway PostgreSQL 15 cluster: Debian's initdb and pg_ctl as the postgres
user, listening only on a Unix socket in its own temporary folder; removed by remove().

As a program: postgres.py COMMAND [ARGS...] runs COMMAND with CORVANTIS_TEST_DATABASE naming
a database of a fresh cluster, removes the cluster after, and exits with COMMAND's status.
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

BIN = "/usr/lib/postgresql/15/bin"


def _as_postgres(args, **kw):
    if os.geteuid() == 0:
        args = ["runuser", "-u", "postgres", "--"] + args
        kw.setdefault("cwd", "/")   # the postgres user may not enter the caller's folder
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


class Cluster:
    def __init__(self, database="corvantis"):
        self.folder = tempfile.mkdtemp(prefix="corvantis-pg-")
        os.chmod(self.folder, 0o755)
        self.data = os.path.join(self.folder, "data")
        self.socket = os.path.join(self.folder, "sock")
        os.mkdir(self.socket)
        if os.geteuid() == 0:
            pw = pwd.getpwnam("postgres")
            os.chown(self.socket, pw.pw_uid, pw.pw_gid)
            os.chown(self.folder, pw.pw_uid, pw.pw_gid)
        _as_postgres([BIN + "/initdb", "-D", self.data, "-U", "postgres", "-E", "UTF8", "--locale=C.UTF-8",
                      "-A", "trust"])
        self.database = database
        self.start()
        _as_postgres([BIN + "/createdb", "-h", self.socket, "-U", "postgres", database])

    def url(self):
        return "postgresql:///%s?host=%s&user=postgres" % (self.database, self.socket)

    def start(self):
        # No TCP listener at all: listen_addresses is empty, the socket is in our folder.
        _as_postgres([BIN + "/pg_ctl", "-D", self.data, "-w", "-t", "60", "-l", os.path.join(self.folder, "log"),
                      "-o", "-c listen_addresses= -c unix_socket_directories=%s -c fsync=on" % self.socket,
                      "start"])

    def stop(self, mode="fast"):
        _as_postgres([BIN + "/pg_ctl", "-D", self.data, "-w", "-t", "60", "-m", mode, "stop"])

    def remove(self):
        try:
            self.stop("immediate")
        except subprocess.CalledProcessError:
            pass
        shutil.rmtree(self.folder, True)


def empty(url):
    """Empties the database at url: its public schema dropped and made again."""
    subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", url, "-c", "DROP SCHEMA public CASCADE; CREATE SCHEMA public;"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main(command):
    cluster = Cluster()
    try:
        return subprocess.call(command, env=dict(os.environ, CORVANTIS_TEST_DATABASE=cluster.url()))
    finally:
        cluster.remove()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
