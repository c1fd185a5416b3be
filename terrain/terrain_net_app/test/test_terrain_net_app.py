"""terrain_net_app under its supervisor: started by a multicast "start", fed height-map clouds on
a real master, judged by the datagrams on the motion host's port. The terrain model is made in the
test's private bundle by make_test_model (outputs = inputs[0:N] * 2 + 1)."""
import math
import os
import signal
import socket
import struct
import subprocess
import time

import pytest
import rospy
from sensor_msgs.msg import PointCloud2, PointField

BUILD = os.environ["NIMB_BUILD_DIR"]
APP = os.path.join(BUILD, "devel", "lib", "terrain_net_app", "terrain_net_app")
MAKE_MODEL = os.path.join(BUILD, "tests", "make_test_model")
MODEL = "/home/qel/vq_nimb/height_map/share/rl_transformer/terrain_stair_H_v3.2.pt"
HEAD = bytes.fromhex("090300000001000001000000")


@pytest.fixture(scope="module", autouse=True)
def ros_node():
    rospy.init_node("terrain_net_test", anonymous=True, disable_signals=True)
    yield
    rospy.signal_shutdown("tests done")


@pytest.fixture
def motion_host():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 43893))
    sock.settimeout(0.05)
    yield sock
    sock.close()


class App:
    """The program's supervisor, started with a child by one multicast "start"."""

    def __init__(self, tmp_path):
        self.log = tmp_path / "app.out"
        self.out = open(self.log, "w")
        self.proc = subprocess.Popen([APP, "_motion_host_ip:=127.0.0.1"], stdout=self.out, stderr=subprocess.STDOUT)
        self.control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.control.bind(("127.0.0.1", 0))
        self.control.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self.control.settimeout(5.0)

    def command(self, word, timeout=20.0):
        """Sends the word until the supervisor (which may still be starting) answers."""
        self.control.settimeout(2.0)
        deadline = time.monotonic() + timeout
        while True:
            self.control.sendto(word.encode(), ("239.0.0.1", 6666))
            try:
                return self.control.recv(16).decode()
            except socket.timeout:
                if time.monotonic() > deadline:
                    raise

    def output(self):
        self.out.flush()
        return self.log.read_text(encoding="utf-8", errors="replace")

    def close(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)
        self.out.close()
        self.control.close()


@pytest.fixture
def app(tmp_path):
    a = App(tmp_path)
    yield a
    a.close()


def make_model(outputs=64):
    if os.path.exists(MODEL):
        os.remove(MODEL)
    if outputs is not None:
        subprocess.run([MAKE_MODEL, MODEL, str(outputs)], check=True, timeout=60)


def wait_for(what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.05)
    return what()


def cloud(heights):
    """A cloud of livox points (32 bytes: x, y, z, intensity, tag, line, timestamp)."""
    msg = PointCloud2()
    msg.header.stamp = rospy.Time.now()
    msg.header.frame_id = "world"
    msg.height, msg.width = 1, len(heights)
    fields = [("x", 0, PointField.FLOAT32), ("y", 4, PointField.FLOAT32), ("z", 8, PointField.FLOAT32),
              ("intensity", 16, PointField.FLOAT32), ("tag", 20, PointField.UINT8), ("line", 21, PointField.UINT8),
              ("timestamp", 24, PointField.FLOAT64)]
    msg.fields = [PointField(name=n, offset=o, datatype=t, count=1) for n, o, t in fields]
    msg.point_step, msg.row_step = 32, 32 * len(heights)
    msg.is_dense = True
    msg.data = b"".join(struct.pack("<3f4xfBB2xd", 0.1 * i, 0.0, z, 0.0, 0, 0, 0.0) for i, z in enumerate(heights))
    return msg


def receive(sock, seconds):
    """(arrival time, bytes) of every datagram within the next seconds."""
    got, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            got.append((time.monotonic(), sock.recv(2048)))
        except socket.timeout:
            pass
    return got


def expected_payload(inputs):
    return [v * 2.0 + 1.0 for v in inputs[:64]]


def test_sends_the_models_output_of_each_cloud_and_stops_when_clouds_stop(app, motion_host):
    make_model()
    assert app.command("start") == "lived"
    assert wait_for(lambda: "Hello! HeightMap!" in app.output()), app.output()
    assert app.output().count("network success !!!!!!!!!!!!!!!: ") == 10
    assert receive(motion_host, 1.0) == [], "nothing is sent before the first model run"

    pub = rospy.Publisher("/height_map_ours", PointCloud2, queue_size=10)
    assert wait_for(lambda: pub.get_num_connections() > 0)
    heights = [3.0, -2.0, 0.76, float("nan"), 0.56] + [0.56] * 295  # 300 points: 187 are used
    inputs = [10.0, -10.0, 1.0, -2.8, 0.0] + [0.0] * 182
    pub.publish(cloud(heights))
    got = []
    assert wait_for(lambda: got.extend(receive(motion_host, 0.2)) or len(got) >= 4, 10.0)
    for _, data in got:
        assert len(data) == 268 and data[:12] == HEAD
    values = struct.unpack("<64f", got[-1][1][12:])
    for v, e in zip(values, expected_payload(inputs)):
        assert math.isclose(v, e, rel_tol=1e-5, abs_tol=1e-5)
    assert len({d for _, d in got[1:]}) == 1, "without a new cloud the same values are sent again"
    assert wait_for(lambda: "points: only the first 187 heights are used" in app.output(), 5.0), app.output()

    # Stale output: a second after the last cloud nothing more is sent.
    time.sleep(1.5)
    receive(motion_host, 0.2)  # what queued up meanwhile
    assert receive(motion_host, 1.0) == []
    pub.publish(cloud([0.56] * 187))
    got = receive(motion_host, 1.0)
    assert got and struct.unpack("<64f", got[-1][1][12:]) == tuple([1.0] * 64)
    pub.unregister()


@pytest.mark.parametrize("outputs, message", [
    (None, "no usable terrain model at " + MODEL),
    (32, "gives 32 output values, at least 64 are needed"),
])
def test_refuses_to_run_without_a_usable_model(app, motion_host, outputs, message):
    make_model(outputs)
    assert app.command("start") == "lived"
    assert wait_for(lambda: message in app.output()), app.output()
    assert "Hello! HeightMap!" not in app.output()
    # The child has ended: the supervisor reaps it and answers the next command with "death".
    assert wait_for(lambda: app.command("status") == "death", 30.0)
    assert receive(motion_host, 0.5) == []
