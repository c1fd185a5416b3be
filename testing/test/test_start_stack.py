"""The stack's start command brings a ROS master up from the installed bundle and takes everything
down again on SIGTERM or Ctrl-C (SIGINT), exiting 0."""
import os
import signal
import socket
import subprocess
import time
import xmlrpc.client

import pytest

BUNDLE = "/home/qel/vq_nimb"
SCRIPT = os.path.join(os.environ["NIMB_SOURCE_DIR"], "scripts", "start-stack.sh")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def master_up(uri):
    try:
        return xmlrpc.client.ServerProxy(uri).getSystemState("/t")[0] == 1
    except OSError:
        return False


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_master_starts_and_stops_cleanly(signum):
    port = free_port()
    uri = "http://127.0.0.1:%d" % port
    env = dict(os.environ, NIMB_ROS_PORT=str(port))
    proc = subprocess.Popen(["/bin/bash", SCRIPT, BUNDLE], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not master_up(uri):
            assert proc.poll() is None, proc.stdout.read()
            assert time.monotonic() < deadline, "no master"
            time.sleep(0.2)
        os.kill(proc.pid, signum)
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
    assert proc.returncode == 0, out
    assert "stack: stopped" in out
    assert not master_up(uri)
    # The master's log went to the bundle's log directory.
    assert os.path.exists(os.path.join(BUNDLE, "system", "log", "rosmaster.log"))
