"""dock_node as its own process on a real ROS master: parameters, TOML overrides, the motion-host
heartbeat from the configured port, and a clean stop on SIGINT."""
import os
import signal
import socket
import struct
import subprocess
import tempfile
import time
import xmlrpc.client

import pytest
import rosgraph

from nimb_testing import FakeUdpPeer

NODE = os.path.join(os.environ["NIMB_BUILD_DIR"], "devel", "lib", "dock_node", "dock_node")
LOG = "/home/qel/vq_nimb/system/log/dock_manager_cpp.log"
HEART_BEAT = 21


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_toml(text):
    fd, path = tempfile.mkstemp(suffix=".toml")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    return path


def params(host_port, local_control_port, toml="", **changes):
    p = {
        "toml_file": write_toml(toml), "charging_pile_type": "net",
        "control_ip": "127.0.0.1", "control_port": host_port, "local_control_port": local_control_port,
        "local_ip": "127.0.0.1", "local_port": free_udp_port(), "local_handle_port": free_udp_port(),
        "adjust_posture_times": 2, "first_detection_current_timeout": 1, "second_detection_current_timeout": 1,
        "tag_receive_timeout": 2, "adjust_posture_height": -0.1, "no_Current_detected_countermeasures": "stand_down",
        "report_error_code_method": "auto_reset", "back_way": "auto", "ObstacleAvoidDis": 0.5,
        "charge_pile_ip": "127.0.0.1", "charge_pile_port": free_udp_port(), "local_charge_pile_port": free_udp_port(),
    }
    p.update(changes)
    return {k: v for k, v in p.items() if v is not None}


def log_text():
    try:
        with open(LOG) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class DockNode:
    def __init__(self, values):
        self.master = rosgraph.Master("/dock_node_test")
        try:
            self.master.deleteParam("/dock_node")
        except rosgraph.masterapi.Error:
            pass
        for key, value in values.items():
            self.master.setParam("/dock_node/" + key, value)
        self.proc = subprocess.Popen([NODE], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)

    def wait_registered(self, name, kind, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pubs, _subs, services = self.master.getSystemState()
            names = [n for n, _ in (services if kind == "service" else pubs)]
            if name in names:
                return True
            assert self.proc.poll() is None, self.proc.communicate()
            time.sleep(0.1)
        return False

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise


@pytest.fixture
def host():
    with FakeUdpPeer() as peer:
        yield peer


@pytest.mark.parametrize("pile_type,velocity_topic", [("net", "/cmd_vel_corrected"), ("Net", "/cmd_vel")])
def test_runs_with_heartbeat_and_stops_cleanly(host, pile_type, velocity_topic):
    local_port = free_udp_port()
    node = DockNode(params(host.port, local_port, charging_pile_type=pile_type))
    try:
        assert node.wait_registered("/charge_manager_srv", "service")
        assert node.wait_registered(velocity_topic, "topic")
        assert node.wait_registered("/charge_manager_state", "topic")
        beat = struct.pack("<Iii", HEART_BEAT, 0, 0)
        deadline = time.monotonic() + 15
        beats = []
        while len(beats) < 8 and time.monotonic() < deadline:
            time.sleep(0.2)
            beats = [(t, data, addr) for t, data, addr in host.received if data == beat]
        assert len(beats) >= 8
        assert all(addr[1] == local_port for _t, _d, addr in beats)
        mean = (beats[-1][0] - beats[0][0]) / (len(beats) - 1)
        assert 0.4 < mean < 0.7
    finally:
        start = time.monotonic()
        assert node.stop() == 0
        assert time.monotonic() - start < 10


@pytest.mark.parametrize("missing,text", [
    ("toml_file", "Load toml file error!"),
    ("charging_pile_type", "Load charging_pile_type error!"),
    ("ObstacleAvoidDis", "Load ObstacleAvoidDis error!"),
    ("control_port", "Load control port error!"),
])
def test_missing_parameter_ends_the_node(host, missing, text):
    node = DockNode(params(host.port, free_udp_port(), **{missing: None}))
    try:
        rc = node.proc.wait(timeout=30)
    finally:
        node.stop()
    _out, err = node.proc.communicate()
    assert rc != 0
    assert text in err
    assert text in log_text()


def test_unreadable_toml_ends_the_node(host):
    path = write_toml("local_port = \n")
    node = DockNode(params(host.port, free_udp_port(), toml_file=path))
    try:
        rc = node.proc.wait(timeout=30)
    finally:
        node.stop()
    assert rc != 0
    assert path in node.proc.communicate()[1]


def test_toml_overrides_and_type_errors_are_logged(host):
    toml = 'ObstacleAvoidDis = 1\ntag_receive_timeout = 4\nadjust_posture_height = -0.5\ncharging_pile_type = "Net"\n'
    node = DockNode(params(host.port, free_udp_port(), toml=toml))
    try:
        assert node.wait_registered("/cmd_vel", "topic")  # the TOML file chose the networked pile
        log = log_text()
        assert "Get obstacle avoidance distance occor" in log
        assert "tag receive timeout : 4 s" in log
        assert "Charging pile style is : Net" in log
    finally:
        assert node.stop() == 0


CHARGE_STATUS = 0x91910253


def ask(port, payload, ip="127.0.0.1", timeout=2.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(timeout)
        s.sendto(payload, (ip, port))
        try:
            return s.recvfrom(64)[0]
        except socket.timeout:
            return None


def test_command_endpoints_answer_the_status(host):
    values = params(host.port, free_udp_port())
    node = DockNode(values)
    try:
        assert node.wait_registered("/charge_manager_state", "topic")
        query = struct.pack("<Iii", CHARGE_STATUS, 0, 0)
        deadline = time.monotonic() + 20
        answer = None
        while answer is None and time.monotonic() < deadline:
            answer = ask(values["local_port"], query)
        assert answer == struct.pack("<Iii", CHARGE_STATUS, 0, 0)
        assert ask(values["local_handle_port"], query) == struct.pack("<Iii", CHARGE_STATUS, 0, 0)
        # Only the configured address is served.
        assert ask(values["local_port"], query, ip="127.0.0.2", timeout=1.5) is None
        assert ask(values["local_port"], query[:8], timeout=1.5) is None
    finally:
        assert node.stop() == 0


CHARGE = 0x91910250
STAND_UP_DOWN = 0x31010202


@pytest.mark.parametrize("stop", ["SIGTERM", "SIGINT", "ros shutdown"])
def test_a_stop_during_docking_ends_the_node_at_once(host, stop):
    # The motion host never confirms: the docking's stand-up would wait and retry for 15 s.
    values = params(host.port, free_udp_port())
    node = DockNode(values)
    try:
        assert node.wait_registered("/charge_manager_state", "topic")
        deadline = time.monotonic() + 20
        answer = None
        while answer is None and time.monotonic() < deadline:
            answer = ask(values["local_port"], struct.pack("<Iii", CHARGE, 1, 0))
        assert answer is not None
        stand_up = struct.pack("<Iii", STAND_UP_DOWN, 0, 0)
        deadline = time.monotonic() + 20
        while not any(data == stand_up for _t, data, _a in host.received) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert any(data == stand_up for _t, data, _a in host.received)
        time.sleep(0.5)
        stopped_at = time.monotonic()
        if stop == "ros shutdown":
            xmlrpc.client.ServerProxy(node.master.lookupNode("/dock_node")).shutdown("/dock_node_test", "test")
        else:
            os.kill(node.proc.pid, getattr(signal, stop))
        assert node.proc.wait(timeout=10) == 0
        assert time.monotonic() - stopped_at < 2.0
        beat = struct.pack("<Iii", HEART_BEAT, 0, 0)
        later = [data for t, data, _a in host.received if t > stopped_at + 0.05 and data != beat]
        assert later == []
    finally:
        node.stop()


def test_a_port_out_of_range_ends_the_node(host):
    node = DockNode(params(host.port, free_udp_port(), local_port=70000))
    try:
        rc = node.proc.wait(timeout=30)
    finally:
        node.stop()
    assert rc == 1
    assert "Parameter local_port: 70000 is not a port (1 to 65535)." in node.proc.communicate()[1]
