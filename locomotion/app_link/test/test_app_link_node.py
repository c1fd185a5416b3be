"""The app link node against a real ROS master: loopback UDP clients stand for the app and the
mission server's app-link socket, the input doubles for the safety node, the height-map producer
and the obstacle cloud; the node is judged by the datagrams and messages it sends."""
import os
import signal
import socket
import struct
import subprocess
import time

import pytest
import rospy
from std_msgs.msg import Float64, Int32

from nimb_testing import FakeUdpPeer, free_udp_port, wait_until
from nimb_testing.app_link_inputs import (BACK, BRAKE_MODE, FRONT, LEFT, PROBE, REPORT_BRAKE_MODE, REPORT_CUT,
                                          REPORT_SIDE, REPORT_TERRAIN_MODE, REPORT_VEL_SOURCE, STEP_HEIGHT,
                                          TERRAIN_MODE, VEL_SOURCE, AppLinkInputs, command, decode)
from nimb_testing.ros_fixtures import TopicRecorder, ros_node_fixture

NODE = os.path.join(os.environ["NIMB_BUILD_DIR"], "devel", "lib", "app_link", "app_link")


ros_node = ros_node_fixture("app_link_test")


class Outputs(TopicRecorder):
    """What the node publishes, in arrival order."""

    TOPICS = {"/height_map_mode": Int32, "/brake_mode": Int32, "/vel_source": Int32, "/step_z_max": Float64}

    def of(self, topic):
        return [msg.data for msg in self.since(topic)]


def start_node(port, **params):
    try:
        rospy.delete_param("/app_link")
    except KeyError:
        pass
    args = [NODE, "_port_num:=%d" % port] + ["_%s:=%s" % kv for kv in params.items()]
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def stop_node(node):
    if node.poll() is None:
        node.send_signal(signal.SIGINT)
        try:
            node.wait(timeout=15)
        except subprocess.TimeoutExpired:
            node.kill()
            node.wait()


@pytest.fixture
def rig(request):
    """The node on a free port with the test's private parameters, its inputs, its outputs and
    two clients on 127.0.0.1 (the app and the mission server's socket)."""
    params = getattr(request, "param", {})
    port = free_udp_port()
    outputs = Outputs()
    inputs = AppLinkInputs()
    app, server = FakeUdpPeer(), FakeUdpPeer()
    node = start_node(port, **params)
    try:
        assert wait_until(lambda: all(p.get_num_connections() > 0 for p in inputs.publishers())), "node not up"
        assert wait_until(lambda: all(s.get_num_connections() > 0 for s in outputs.subscribers))
        yield port, inputs, outputs, app, server, node
    finally:
        stop_node(node)
        for closer in (inputs, outputs, app, server):
            closer.close()


def reports(peer, code=None, since=0.0):
    out = [decode(data) for t, data, _ in list(peer.received) if t >= since and len(data) == 12]
    return [r for r in out if code is None or r[0] == code]


def test_probe_registers_the_sender_for_every_state_report(rig):
    port, inputs, outputs, app, server, _ = rig
    inputs.set_states(terrain=3, brake=2, source=1)
    time.sleep(0.5)
    assert app.received == [] and server.received == []  # nobody has sent anything yet

    app.send_to(command(PROBE, 0), port)
    server.send_to(command(PROBE, 0), port)
    for peer in (app, server):
        assert wait_until(lambda: all(reports(peer, c) for c in (REPORT_TERRAIN_MODE, REPORT_BRAKE_MODE,
                                                                   REPORT_VEL_SOURCE)))
        # Every datagram is the 12-byte record {code, value, 0}, little-endian.
        datagrams = {data for _, data, _ in peer.received}
        assert datagrams == {bytes.fromhex("01ee0031" "03000000" "00000000"),
                             bytes.fromhex("02ee0031" "02000000" "00000000"),
                             bytes.fromhex("03ee0031" "01000000" "00000000")}
    # The probe itself publishes nothing.
    assert all(outputs.of(t) == [] for t in Outputs.TOPICS)


def test_commands_publish_their_settings_and_unusable_ones_are_refused(rig):
    port, _, outputs, app, _, _ = rig
    # Each datagram with the topic it publishes on (None: refused). The node's publishers keep one
    # message, so the test waits for each publication before the next command.
    sequence = [
        (command(STEP_HEIGHT, 0) + bytes.fromhex("9a99193e"), "/step_z_max"),  # float32 0.15
        (command(STEP_HEIGHT, 2), "/step_z_max"),
        (command(STEP_HEIGHT, 7), None),                              # unknown preset
        (command(STEP_HEIGHT, 0), None),                              # height missing
        (command(STEP_HEIGHT, 0) + struct.pack("<f", float("nan")), None),
        (command(STEP_HEIGHT, 0) + struct.pack("<f", 0.5), None),     # too high
        (command(0x0001EE02, 1), "/brake_mode"),                      # any top byte
        (command(BRAKE_MODE, 3), None),
        (command(0x3100EE02, 2), None),                               # a report code: no command
        (command(VEL_SOURCE, 3), None),
        (command(VEL_SOURCE, 2), "/vel_source"),
        (command(TERRAIN_MODE, 20), "/height_map_mode"),
        (command(BRAKE_MODE, 2)[:11], None),                          # not a command length
        (command(BRAKE_MODE, 2) + b"\0" * 8, None),
        (command(STEP_HEIGHT, 1), "/step_z_max"),
    ]
    for datagram, topic in sequence:
        before = len(outputs.of(topic)) if topic else 0
        app.send_to(datagram, port)
        if topic:
            assert wait_until(lambda: len(outputs.of(topic)) > before), datagram.hex()
    time.sleep(0.3)
    assert outputs.of("/step_z_max") == [struct.unpack("<f", bytes.fromhex("9a99193e"))[0], 0.28, 0.08]
    assert outputs.of("/brake_mode") == [1]
    assert outputs.of("/vel_source") == [2]
    assert outputs.of("/height_map_mode") == [20]


def test_obstacle_sides_are_reported_once_a_velocity_source_is_set(rig):
    port, inputs, _, app, _, _ = rig
    app.send_to(command(PROBE, 0), port)
    inputs.set_walls([(FRONT, 0.4)])
    time.sleep(1.0)
    assert reports(app, REPORT_SIDE) == []

    app.send_to(command(VEL_SOURCE, 1), port)
    assert wait_until(lambda: reports(app, REPORT_SIDE))
    assert {r[1] for r in reports(app, REPORT_SIDE)} == {FRONT}

    inputs.set_walls([(LEFT, 0.4), (BACK, 0.45)])
    t0 = time.monotonic() + 0.3
    assert wait_until(lambda: len(reports(app, REPORT_SIDE, t0)) >= 4)
    assert {r[1] for r in reports(app, REPORT_SIDE, t0)} == {LEFT, BACK}

    app.send_to(command(VEL_SOURCE, 0), port)
    time.sleep(0.5)
    t0 = time.monotonic()
    time.sleep(0.8)
    assert reports(app, REPORT_SIDE, t0) == []


def test_correction_note_compares_the_scaled_handle_while_the_handle_drives(rig):
    port, inputs, _, app, _, _ = rig
    app.send_to(command(PROBE, 0), port)
    inputs.set_states(source=1)
    inputs.set_velocities(handle_x=1.0, corrected_x=0.05)  # 0.6 m/s cut to 0.05 m/s
    assert wait_until(lambda: reports(app, REPORT_CUT))
    assert {r[1:] for r in reports(app, REPORT_CUT)} == {(2, 0)}

    inputs.set_velocities(handle_x=1.0, corrected_x=0.3)  # 0.6 - 0.3 is within the 0.5 limit
    time.sleep(0.5)
    t0 = time.monotonic()
    time.sleep(0.8)
    assert reports(app, REPORT_CUT, t0) == []

    inputs.set_velocities(handle_x=1.0, corrected_x=0.0)
    inputs.set_states(source=2)  # navigation drives: the handle's deflection means nothing
    time.sleep(0.5)
    t0 = time.monotonic()
    time.sleep(0.8)
    assert reports(app, REPORT_CUT, t0) == []


@pytest.mark.parametrize("rig", [{"allowed_senders": "127.0.0.2"}], indirect=True)
def test_a_sender_outside_the_allowed_ones_is_ignored(rig):
    port, inputs, outputs, app, _, _ = rig
    inputs.set_states(terrain=3, brake=2, source=1)
    app.send_to(command(PROBE, 0), port)
    app.send_to(command(BRAKE_MODE, 1), port)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as allowed:
        allowed.bind(("127.0.0.2", 0))
        allowed.settimeout(5.0)
        allowed.sendto(command(BRAKE_MODE, 2), ("127.0.0.1", port))
        data, _ = allowed.recvfrom(64)
        assert decode(data)[0] in (REPORT_TERRAIN_MODE, REPORT_BRAKE_MODE, REPORT_VEL_SOURCE)
    assert wait_until(lambda: outputs.of("/brake_mode"))
    time.sleep(0.3)
    assert outputs.of("/brake_mode") == [2]
    assert app.received == []


def test_a_port_that_cannot_be_bound_ends_the_node_with_the_reason():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("0.0.0.0", 0))
        node = start_node(taken.getsockname()[1])
        try:
            assert node.wait(timeout=30) == 1
        finally:
            stop_node(node)
        assert b"bind" in node.stderr.read()
