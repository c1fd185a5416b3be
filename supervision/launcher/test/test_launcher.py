"""The installed launcher against a loopback peer, under a ROS master and a private bundle copy."""
import os
import signal
import struct
import subprocess
import tempfile
import time

import pytest
import rosgraph

from nimb_testing import FakeUdpPeer

PROGRAM = "/home/qel/vq_nimb/app/lib/launcher/launcher"
LOG = "/home/qel/vq_nimb/system/log/launcher.log"
FAST_LIO, MODULE_2, MODULE_3, MODULE_4, HEARTBEAT = 0x0BAA0001, 0x0BAA0002, 0x0BAA0003, 0x0BAA0004, 0x0BAA0006


def record(code, value=0, kind=0):
    return struct.pack("<Iii", code, value, kind)


def free_udp_port():
    import socket
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_text():
    try:
        with open(LOG, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_until(predicate, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def exchange(peer, port, data, timeout=5.0):
    """Sends one datagram and returns the next one that comes back, or None."""
    n = len(peer.received)
    peer.send_to(data, port)
    if not peer.wait_for(n + 1, timeout):
        return None
    return peer.received[n][1]


def write_script(directory, name, body):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(body)
    return path


def marker_script(directory, name, marker):
    return write_script(directory, name, f'echo "$0" >> "{marker}"\n')


class Launcher:
    """One launcher process in its own ROS namespace, reading the TOML text it is given."""

    count = 0

    def __init__(self, workdir, toml_text, config_path=""):
        """config_path: "" for the file written here, None to leave the parameter unset."""
        Launcher.count += 1
        self.ns = f"/launcher_test_{Launcher.count}"
        written = os.path.join(workdir, f"launcher_{Launcher.count}.toml")
        with open(written, "w") as f:
            f.write(toml_text)
        if config_path is not None:
            rosgraph.Master("/launcher_test").setParam(self.ns + "/config_path", config_path or written)
        self.out = open(os.path.join(workdir, f"launcher_{Launcher.count}.out"), "w")
        self.proc = subprocess.Popen([PROGRAM, f"__ns:={self.ns}"], stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=workdir)

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout=10)
        self.out.close()


def config_text(port, scripts, dest_ip="127.0.0.1", drop=()):
    lines = {"dest_port": "43001", "recv_port": str(port), "dest_ip": f'"{dest_ip}"'}
    for module in range(1, 5):
        for side in ("on", "off"):
            key = f"modoules{module}_path_{side}"
            lines[key] = f'"{scripts[key]}"'
    return "".join(f"{k} = {v}\n" for k, v in lines.items() if k not in drop)


@pytest.fixture(scope="module")
def workdir():
    with tempfile.TemporaryDirectory(prefix="launcher-test-") as d:
        yield d


@pytest.fixture(scope="module")
def scripts(workdir):
    paths = {}
    for module in range(1, 5):
        for side in ("on", "off"):
            key = f"modoules{module}_path_{side}"
            paths[key] = marker_script(workdir, f"m{module}_{side}.sh", os.path.join(workdir, f"m{module}_{side}.marker"))
    return paths


def wait_ready(peer, port, proc, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        assert proc.poll() is None, "launcher ended during start-up"
        if exchange(peer, port, record(HEARTBEAT), timeout=0.3) is not None:
            return
    pytest.fail("launcher never answered a heartbeat")


@pytest.fixture(scope="module")
def running(workdir, scripts):
    port = free_udp_port()
    launcher = Launcher(workdir, config_text(port, scripts))
    with FakeUdpPeer() as peer:
        wait_ready(peer, port, launcher.proc)
        yield launcher, peer, port
    launcher.stop()


def markers(workdir, name):
    path = os.path.join(workdir, name)
    return open(path).read().splitlines() if os.path.exists(path) else []


def test_heartbeat_is_answered_whatever_its_value_and_type(running):
    _, peer, port = running
    for value, kind in [(0, 0), (7, 1), (-1, 3)]:
        assert exchange(peer, port, record(HEARTBEAT, value, kind)) == record(HEARTBEAT, 1, 0)


def test_module_one_on_and_off_run_their_scripts_and_answer(running, workdir, scripts):
    _, peer, port = running
    assert exchange(peer, port, record(FAST_LIO, 1)) == record(FAST_LIO, 0, 0)
    assert wait_until(lambda: markers(workdir, "m1_on.marker") == [scripts["modoules1_path_on"]])
    assert exchange(peer, port, record(FAST_LIO, 0)) == record(FAST_LIO, 0, 0)
    assert wait_until(lambda: markers(workdir, "m1_off.marker") == [scripts["modoules1_path_off"]])
    # Any other switch value runs nothing and is answered -1.
    assert exchange(peer, port, record(FAST_LIO, 2)) == record(FAST_LIO, -1, 0)
    time.sleep(0.3)
    assert len(markers(workdir, "m1_on.marker")) == 1 and len(markers(workdir, "m1_off.marker")) == 1
    assert wait_until(lambda: f"start modoules: {scripts['modoules1_path_on']}" in log_text())
    assert f"off modoules: {scripts['modoules1_path_off']}" in log_text()
    assert "modoule_1 recv code : 2 launch modoule 1;" in log_text()


def test_modules_two_to_four_run_their_scripts_without_an_answer(running, workdir):
    _, peer, port = running
    for module, code in [(2, MODULE_2), (3, MODULE_3), (4, MODULE_4)]:
        n = len(peer.received)
        peer.send_to(record(code, 1), port)
        assert wait_until(lambda: len(markers(workdir, f"m{module}_on.marker")) == 1)
        # Requests are handled in order: the next answer is the heartbeat's.
        assert exchange(peer, port, record(HEARTBEAT)) == record(HEARTBEAT, 1, 0)
        assert len(peer.received) == n + 1


def test_unknown_codes_are_echoed_with_zero(running):
    _, peer, port = running
    for code in [7, 0x0BAA0005, 0xFFFFFFFF]:
        assert exchange(peer, port, record(code, 3)) == record(code, 0, 0)
    assert wait_until(lambda: "recv command error 7" in log_text())


def test_a_datagram_of_another_length_is_logged_and_ignored(running):
    launcher, peer, port = running
    for data in [record(HEARTBEAT)[:11], record(HEARTBEAT) + b"\0", b"", b"x" * 1500]:
        n = len(peer.received)
        peer.send_to(data, port)
        assert exchange(peer, port, record(HEARTBEAT)) == record(HEARTBEAT, 1, 0)
        assert len(peer.received) == n + 1
    assert launcher.proc.poll() is None
    text = log_text()
    for length in (11, 13, 0, 1024):
        assert f"recv buffer size error {length} " in text


def test_each_reply_goes_to_the_sender_it_answers(running):
    _, first, port = running
    with FakeUdpPeer() as second:
        for _ in range(3):
            assert exchange(first, port, record(HEARTBEAT)) == record(HEARTBEAT, 1, 0)
            assert exchange(second, port, record(7, 1)) == record(7, 0, 0)
        assert all(data == record(7, 0, 0) for _, data, _ in second.received)


def test_a_script_that_is_gone_is_answered_as_a_failure(running, workdir, scripts):
    _, peer, port = running
    path = scripts["modoules1_path_on"]
    os.rename(path, path + ".away")
    try:
        assert exchange(peer, port, record(FAST_LIO, 1)) == record(FAST_LIO, -1, 0)
    finally:
        os.rename(path + ".away", path)
    assert wait_until(lambda: f"script not found: {path}" in log_text())


def test_state_topic_zero_logs_a_failed_launch(running):
    import rospy
    from std_msgs.msg import Int32
    rospy.init_node("launcher_state_test", anonymous=True, disable_signals=True)
    pub = rospy.Publisher("/state", Int32, queue_size=10)
    assert wait_until(lambda: pub.get_num_connections() >= 1)
    before = log_text().count("launch fail ")
    pub.publish(Int32(1))
    pub.publish(Int32(0))
    assert wait_until(lambda: log_text().count("launch fail ") == before + 1)
    time.sleep(0.3)
    assert log_text().count("launch fail ") == before + 1


def test_script_path_reaches_bash_as_one_argument(workdir, scripts):
    # A path with blanks and shell characters names one file; the shell never reads it.
    odd_dir = os.path.join(workdir, "odd dir;touch INJECTED")
    os.makedirs(odd_dir)
    odd = dict(scripts)
    odd["modoules1_path_on"] = marker_script(odd_dir, "on $(touch SUBST).sh", os.path.join(workdir, "odd.marker"))
    port = free_udp_port()
    launcher = Launcher(workdir, config_text(port, odd))
    try:
        with FakeUdpPeer() as peer:
            wait_ready(peer, port, launcher.proc)
            assert exchange(peer, port, record(FAST_LIO, 1)) == record(FAST_LIO, 0, 0)
            assert wait_until(lambda: markers(workdir, "odd.marker") == [odd["modoules1_path_on"]])
    finally:
        launcher.stop()
    for stray in ("INJECTED", "SUBST"):
        assert not os.path.exists(os.path.join(workdir, stray))
        assert not os.path.exists(os.path.join(odd_dir, stray))


def test_script_runs_in_the_background(workdir, running):
    _, peer, port = running
    release = os.path.join(workdir, "release")
    started, done = os.path.join(workdir, "bg.started"), os.path.join(workdir, "bg.done")
    write_script(workdir, "m1_on.sh", f'touch "{started}"\n'
                 f'for i in $(seq 600); do [ -e "{release}" ] && break; sleep 0.05; done\n'
                 f'touch "{done}"\n')
    try:
        # The answer comes while the script still waits for its release.
        assert exchange(peer, port, record(FAST_LIO, 1)) == record(FAST_LIO, 0, 0)
        assert wait_until(lambda: os.path.exists(started))
        assert not os.path.exists(done)
        open(release, "w").close()
        assert wait_until(lambda: os.path.exists(done))
    finally:
        open(release, "w").close()
        marker_script(workdir, "m1_on.sh", os.path.join(workdir, "m1_on.marker"))


def test_a_started_script_holds_none_of_the_launchers_descriptors(workdir, running):
    # The launcher holds its log file, its UDP socket and the ROS connections; a script that
    # kept any of them would hold the port or the file after the launcher is gone.
    _, peer, port = running
    listing = os.path.join(workdir, "fds.list")
    write_script(workdir, "m1_on.sh", f'ls /proc/$$/fd > "{listing}.part" && mv "{listing}.part" "{listing}"\n')
    try:
        assert exchange(peer, port, record(FAST_LIO, 1)) == record(FAST_LIO, 0, 0)
        assert wait_until(lambda: os.path.exists(listing))
    finally:
        marker_script(workdir, "m1_on.sh", os.path.join(workdir, "m1_on.marker"))
    with open(listing) as f:
        descriptors = set(f.read().split())
    # Standard input, output and error, and the script itself, which bash keeps open as 255.
    assert descriptors - {"255"} == {"0", "1", "2"}


def test_requests_from_another_peer_are_ignored(workdir, scripts):
    port = free_udp_port()
    started = log_text().count("init manager succ...")
    launcher = Launcher(workdir, config_text(port, scripts, dest_ip="127.0.0.2"))
    try:
        assert wait_until(lambda: log_text().count("init manager succ...") > started, timeout=30)
        with FakeUdpPeer() as peer:
            peer.send_to(record(HEARTBEAT), port)
            peer.send_to(record(FAST_LIO, 1), port)
            assert wait_until(lambda: log_text().count("requests are taken only from 127.0.0.2") >= 2)
            time.sleep(0.5)
            assert peer.received == []
            assert launcher.proc.poll() is None
    finally:
        launcher.stop()


@pytest.mark.parametrize("drop,config_path,named", [
    ((), None, "config_path"),
    ((), "/nonexistent/no-such-file.toml", "no-such-file.toml"),
    (("recv_port",), "", "key recv_port is missing"),
    (("modoules3_path_off",), "", "key modoules3_path_off is missing"),
])
def test_start_up_errors_end_the_program_naming_the_cause(workdir, scripts, drop, config_path, named):
    launcher = Launcher(workdir, config_text(free_udp_port(), scripts, drop=drop), config_path=config_path)
    try:
        assert launcher.proc.wait(timeout=30) == 1
    finally:
        launcher.stop()
    assert wait_until(lambda: any(named in line and "[launcher]" in line and "ERROR" in line
                                  for line in log_text().splitlines()))
