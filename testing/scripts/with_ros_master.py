#!/usr/bin/env python3
"""Runs a command under a ROS master of its own on a free loopback port.

usage: with_ros_master.py -- COMMAND [ARG ...]

The master is started in its own session, its address handed to the command as ROS_MASTER_URI,
and it is stopped by its process id (SIGINT, then SIGKILL) when the command ends. The exit status
is the command's.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xmlrpc.client


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return port if port != 11311 else free_port()


def master_answers(uri):
    try:
        code, _, _ = xmlrpc.client.ServerProxy(uri).getSystemState("/with_ros_master")
        return code == 1
    except (OSError, xmlrpc.client.Error):
        return False


def stop(proc):
    if proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, signal.SIGINT)
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
    except ProcessLookupError:
        pass


def start_master(env, log):
    for _ in range(5):
        port = free_port()
        uri = "http://127.0.0.1:%d" % port
        proc = subprocess.Popen(["/usr/bin/python3", "/usr/bin/rosmaster", "--core", "-p", str(port)],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                env=env, start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None:
            if master_answers(uri):
                return proc, uri
            time.sleep(0.1)
        stop(proc)
    raise SystemExit("with_ros_master: no ROS master could be started")


def main():
    args = sys.argv[1:]
    if args and args[0] == "--":
        args = args[1:]
    if not args:
        raise SystemExit(__doc__)
    home = tempfile.mkdtemp(prefix="ros-home-")
    env = dict(os.environ, ROS_HOME=home, ROS_LOG_DIR=os.path.join(home, "log"), ROS_HOSTNAME="127.0.0.1")
    env.pop("ROS_IP", None)
    with open(os.path.join(home, "master.log"), "w") as log:
        proc, uri = start_master(env, log)
    env["ROS_MASTER_URI"] = uri
    forward = lambda signum, _frame: child.send_signal(signum) if child else None
    child = None
    signal.signal(signal.SIGTERM, forward)
    try:
        child = subprocess.Popen(args, env=env)
        rc = child.wait()
    finally:
        stop(proc)
        subprocess.call(["rm", "-rf", home])
    sys.exit(rc if rc >= 0 else 128 - rc)


if __name__ == "__main__":
    main()
