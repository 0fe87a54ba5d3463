"""Runs a command with CORVANTIS_TEST_DATABASE naming a throwaway PostgreSQL database."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))
import pgcluster  # noqa: E402

cluster = pgcluster.Cluster()
try:
    env = dict(os.environ, CORVANTIS_TEST_DATABASE=cluster.url())
    code = subprocess.call(sys.argv[1:], env=env)
finally:
    cluster.remove()
sys.exit(code)
