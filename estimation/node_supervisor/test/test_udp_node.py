"""Real supervisor processes on 239.0.0.1:6666 inside the test's own network namespace."""
import os
import signal
import subprocess
import time

import pytest

from nimb_testing.multicast import SupervisorController
from nimb_testing.waiting import wait_until

PROBE = os.path.join(os.environ["NIMB_BUILD_DIR"], "tests", "udp_node_probe")


def exists(pid):
    """True while the process exists and is not a zombie waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class Supervisor:
    def __init__(self, tmp_path, name, mode="sleep", delay=0):
        self.pidfile = str(tmp_path / (name + ".pid"))
        self.out_path = tmp_path / (name + ".out")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([PROBE, name, self.pidfile, mode, str(delay)],
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def output(self):
        return self.out_path.read_text(encoding="utf-8")

    def child(self, timeout=10.0):
        assert wait_until(lambda: os.path.exists(self.pidfile), timeout), "the body never ran"
        with open(self.pidfile) as f:
            return int(f.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)
        self.out.close()


@pytest.fixture
def controller():
    c = SupervisorController()
    yield c
    c.close()


@pytest.fixture
def supervisors(tmp_path):
    started = []

    def make(name, mode="sleep", delay=0):
        s = Supervisor(tmp_path, name, mode, delay)
        started.append(s)
        return s
    yield make
    for s in started:
        s.stop()


def command(controller, text, answers=1):
    return controller.command(text, answers=answers)


def ready(controller, *sups):
    if not controller.ready(len(sups), lambda: all(s.proc.poll() is None for s in sups)):
        pytest.fail("the supervisors never answered: " + " ".join(s.output() for s in sups))


def test_start_stop_and_repeated_commands(controller, supervisors):
    sup = supervisors("one")
    ready(controller, sup)
    assert command(controller, b"stop") == [b"death"]   # no child: nothing to do
    assert command(controller, b"start") == [b"lived"]
    child = sup.child()
    assert exists(child)
    assert command(controller, b"start") == [b"lived"]  # the same child, no second one
    assert command(controller, b"stop") == [b"death"]
    assert not exists(child)                          # killed and reaped, no zombie left
    assert command(controller, b"restart") == [b"lived"]
    second = sup.child()
    assert command(controller, b"restart") == [b"lived"]
    assert wait_until(lambda: sup.child() != second)
    assert not exists(second)
    out = sup.output()
    assert out.count("进程启动 pid=") == 3
    assert "进程运行中 pid=%d\n" % child in out
    assert "进程退出 pid=%d\n" % child in out
    assert out.count("进程退出 pid=") == 2             # the first stop had no child to end


def test_a_running_child_s_output_reaches_the_supervisor_s_output(controller, supervisors):
    sup = supervisors("talker")
    ready(controller, sup)
    assert command(controller, b"start") == [b"lived"]
    child = sup.child()
    line = "body running pid=%d\n" % child
    assert wait_until(lambda: line in sup.output()), sup.output()
    assert command(controller, b"stop") == [b"death"]
    assert sup.output().count(line) == 1


def test_other_texts_are_answered_and_logged_escaped(controller, supervisors):
    sup = supervisors("texts")
    ready(controller, sup)
    assert command(controller, b"start\n") == [b"death"]
    assert command(controller, b"start\x00junk") == [b"death"]
    assert command(controller, b"x" * 120) == [b"death"]
    assert not os.path.exists(sup.pidfile)
    out = sup.output()
    assert "命令: start\\n\n" in out
    assert "命令: start\\x00junk\n" in out
    assert "命令: " + "x" * 99 + "\n" in out
    assert "进程" not in out


def test_a_body_that_returned_answers_death(controller, supervisors):
    sup = supervisors("brief", mode="return")
    ready(controller, sup)
    command(controller, b"start")
    child = sup.child()
    assert wait_until(lambda: not exists(child))
    assert command(controller, b"status") == [b"death"]
    assert command(controller, b"stop") == [b"death"]
    os.remove(sup.pidfile)
    command(controller, b"start")                     # a new child, not the "running" line
    assert sup.child() != child
    assert "进程运行中" not in sup.output()


def test_one_datagram_reaches_every_supervisor(controller, supervisors):
    sups = [supervisors("multi%d" % i) for i in range(3)]
    ready(controller, *sups)
    assert command(controller, b"start", answers=3) == [b"lived"] * 3
    children = {s.child() for s in sups}
    assert len(children) == 3
    assert command(controller, b"stop", answers=3) == [b"death"] * 3
    assert not any(exists(c) for c in children)


def test_start_delay_and_the_child_dies_with_its_supervisor(controller, supervisors):
    sup = supervisors("late", delay=4)
    ready(controller, sup)
    assert command(controller, b"start") == [b"lived"]
    assert not os.path.exists(sup.pidfile)           # alive, the body not yet run
    child = sup.child(timeout=30)
    sup.proc.kill()
    sup.proc.wait(10)
    assert wait_until(lambda: not exists(child))


def test_failed_group_join_ends_the_program(tmp_path):
    # A namespace of its own whose loopback is down: no interface can join the group.
    run = subprocess.run(["unshare", "--net", "--", PROBE, "nojoin", str(tmp_path / "p"), "sleep"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    assert run.returncode == 1
    assert b"setsockopt IP_ADD_MEMBERSHIP" in run.stdout
