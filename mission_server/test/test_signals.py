"""Signals end to end: the probe program runs the mission server's signal handling and shut-down order."""
import os
import signal
import subprocess
import tempfile
import time

import pytest

PROBE = os.environ["MS_SIGNAL_PROBE"]
PROPERTIES = os.environ["MS_LOG_PROPERTIES"]


class Probe:
    def __init__(self, mode):
        self.dir = tempfile.TemporaryDirectory(prefix="ms-signal-")
        self.log_path = os.path.join(self.dir.name, "mission_server.log")
        # No core files from the signals that end the probe.
        self.proc = subprocess.Popen(
            [PROBE, self.dir.name, PROPERTIES, mode], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=lambda: __import__("resource").setrlimit(__import__("resource").RLIMIT_CORE, (0, 0)))
        if mode in ("idle", "held", "pipe"):
            line = self.proc.stdout.readline().decode()
            assert line.startswith("ready"), line

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_for(self, text, count=1, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            if self.log().count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def finish(self, timeout=30):
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.dir.cleanup()


TERM_LINE = "[Signal] 捕获系统信号 SIGTERM (15): 终止请求"


def test_sigterm_stops_in_order_with_status_0():
    p = Probe("idle")
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_for("probe: end of program"), p.log()
    log = p.log()
    rc = p.finish()
    assert rc == 0
    assert TERM_LINE in log
    # Signal line, then its stack trace, then the connection goes, then the end of the program.
    term = log.index(TERM_LINE)
    assert term < log.index("probe: wait returned no event")  # the handler's lines come first
    trace = log.index("[Signal] Stack trace:\n", term)
    deleted = log.index("probe: connection deleted", trace)
    assert log.index("probe: end of program") > deleted
    assert "HandleSigterm" in log[trace:deleted] or "ms_signal_probe" in log[trace:deleted]


def test_second_sigterm_is_logged_and_changes_nothing():
    p = Probe("held")  # shutting down, but its connection stays busy until released
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_for(TERM_LINE)
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_for(TERM_LINE, count=2), p.log()
    assert "probe: end of program" not in p.log()
    open(os.path.join(p.dir.name, "release"), "w").close()
    assert p.wait_for("probe: end of program"), p.log()
    log = p.log()
    assert p.finish() == 0
    second = log.index(TERM_LINE, log.index(TERM_LINE) + 1)
    assert second < log.index("probe: connection deleted") < log.index("probe: end of program")


def test_sighup_is_an_unknown_signal_logged_before_the_end():
    p = Probe("idle")
    path, d = p.log_path, p.dir
    p.proc.send_signal(signal.SIGHUP)
    assert p.proc.wait(timeout=30) == -signal.SIGHUP
    with open(path, encoding="utf-8") as f:
        log = f.read()
    d.cleanup()
    assert "[Signal] 捕获未知系统信号 (1)" in log
    assert "[Signal] Stack trace:" in log
    assert "probe: end of program" not in log


def test_only_the_first_sigchld_is_logged():
    p = Probe("idle")
    p.proc.send_signal(signal.SIGCHLD)
    assert p.wait_for("子进程状态改变")
    p.proc.send_signal(signal.SIGCHLD)
    time.sleep(0.3)
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_for("probe: end of program"), p.log()
    log = p.log()
    assert p.finish() == 0
    assert log.count("子进程状态改变") == 1


def test_broken_pipe_is_logged_and_the_program_goes_on():
    p = Probe("pipe")
    assert p.wait_for("管道破裂（向已关闭的管道写入）"), p.log()
    assert p.wait_for("probe: write to a closed pipe gave -1 (Broken pipe)")
    p.proc.send_signal(signal.SIGPIPE)  # also sent from outside
    assert p.wait_for("管道破裂", count=2)
    p.proc.send_signal(signal.SIGTERM)
    assert p.wait_for("probe: end of program")
    assert p.finish() == 0


@pytest.mark.parametrize("mode,signo,text", [
    ("segv", signal.SIGSEGV, "Error段错误（访问无效内存地址）"),
    ("throw", signal.SIGABRT, "Error异常终止"),
])
def test_fatal_signals_are_logged_with_a_trace_then_end_the_program(mode, signo, text):
    p = Probe(mode)
    path, d = p.log_path, p.dir
    rc = p.proc.wait(timeout=30)
    with open(path, encoding="utf-8") as f:
        log = f.read()
    d.cleanup()
    assert rc == -signo
    assert text in log
    assert "[Signal] Stack trace:" in log
