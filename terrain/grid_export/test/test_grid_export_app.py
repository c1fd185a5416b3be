"""grid_export_app against a real ROS master in a network of its own (its port is fixed): a
receiver double that parses the stream and can close or stall, and the grid receiver program."""
import os
import shutil
import signal
import subprocess
import time

import pytest
import rospy
from sensor_msgs.msg import PointCloud2

from nimb_testing import wait_until as _wait_until
from nimb_testing.app_link_inputs import cloud
from nimb_testing.grid_receivers import GridPackageReceiver, parse_package
from nimb_testing.websocket_peers import wait_listening

BUILD = os.environ["NIMB_BUILD_DIR"]
APP = os.path.join(BUILD, "devel", "lib", "grid_export", "grid_export_app")
RECEIVER = os.path.join(BUILD, "devel", "lib", "grid_receiver", "grid_receiver")
PROPERTIES = os.path.join(os.environ["NIMB_SOURCE_DIR"], "shared", "conf", "log.properties")
PORT = 49999


def wait_until(what, timeout=20.0):  # the exporter reconnects every few seconds
    return _wait_until(what, timeout)


@pytest.fixture(scope="module")
def clouds():
    rospy.init_node("grid_export_test", anonymous=True, disable_signals=True)
    pub = rospy.Publisher("/plane_seg/quadrangels", PointCloud2, queue_size=10)
    yield pub
    rospy.signal_shutdown("tests done")




class App:
    """The program run in a folder of its own, where its "default" log lands in log/."""

    def __init__(self, folder, *args):
        os.makedirs(os.path.join(folder, "conf"), exist_ok=True)
        shutil.copy(PROPERTIES, os.path.join(folder, "conf"))
        self.folder = folder
        self.out = open(os.path.join(folder, "stdout"), "w+")
        self.proc = subprocess.Popen([APP] + list(args), cwd=folder, stdin=subprocess.DEVNULL, stdout=self.out,
                                     stderr=subprocess.STDOUT)

    def stdout(self):
        with open(os.path.join(self.folder, "stdout")) as f:
            return f.read()

    def log(self):
        try:
            with open(os.path.join(self.folder, "log", "grid_export_node.log")) as f:
                return f.read()
        except OSError:
            return ""

    def stop(self, timeout=15):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode


def line_cloud(n):
    return cloud([(0.01 * k, -0.02 * k, 0.5) for k in range(n)])


def publish_until(pub, msg, ready, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pub.publish(msg)
        if wait_until(ready, 0.3):
            return True
    return False


def test_packages_survive_a_receiver_that_closes(clouds, tmp_path):
    receiver = GridPackageReceiver(PORT)
    app = App(str(tmp_path), "_sport_ip:=127.0.0.1")
    try:
        assert receiver.wait(lambda: receiver.connections == 1)
        assert wait_until(lambda: clouds.get_num_connections() > 0)
        assert publish_until(clouds, line_cloud(2), lambda: len(receiver.packages) >= 2)
        (_, first), (_, second) = receiver.packages[:2]
        points, ms, sec, nsec, wall_s, last = parse_package(first)
        assert len(points) == 2 and points[1] == pytest.approx((0.01, -0.02, 0.5))
        assert ms == pytest.approx(0.1) and last == 54321 and abs(wall_s - time.time()) < 60
        assert parse_package(second)[1] > 0.1 - 1e-6

        receiver.close_connection()
        # Writes fail (the broken pipe is caught and logged), then the exporter connects again and
        # the first package on the new connection carries 0.1 again.
        assert publish_until(clouds, line_cloud(3), lambda: receiver.connections == 2 and any(
            c == 2 for c, _ in receiver.packages), timeout=40)
        again = [p for c, p in receiver.packages if c == 2][0]
        assert parse_package(again)[1] == pytest.approx(0.1)
        assert "!!!signal_handler!!!" in app.stdout()
        assert wait_until(lambda: "Failed to send data, connection lost." in app.log())
        assert "Reconnected successful." in app.log()
    finally:
        assert app.stop() == 0
        receiver.close()


def test_a_stalled_receiver_ends_in_a_send_time_out_and_a_new_connection(clouds, tmp_path):
    receiver = GridPackageReceiver(PORT)
    receiver.stalled = True
    app = App(str(tmp_path), "_sport_ip:=127.0.0.1")
    try:
        assert receiver.wait(lambda: receiver.connections == 1)
        assert wait_until(lambda: clouds.get_num_connections() > 0)
        full = line_cloud(6740)
        assert publish_until(clouds, full, lambda: "Failed to send data" in app.log(), timeout=60)
        assert "errno == EAGAIN" in app.stdout()
        receiver.stalled = False
        assert receiver.wait(lambda: receiver.connections == 2, timeout=30)
        # A stopped exporter ends at once, its reconnect thread included.
        started = time.monotonic()
        assert app.stop() == 0
        assert time.monotonic() - started < 10
    finally:
        app.stop()
        receiver.close()


def test_the_grid_receiver_reads_the_exporter_stream(clouds, tmp_path):
    with open(tmp_path / "receiver.out", "w") as out:
        receiver = subprocess.Popen([RECEIVER], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    assert wait_listening(PORT)
    app = App(str(tmp_path), "_sport_ip:=127.0.0.1")
    try:
        assert wait_until(lambda: "Reconnected successful." in app.log())
        assert wait_until(lambda: clouds.get_num_connections() > 0)
        # 82 points make a 1024-byte package: one whole chunk of the receiver's layout, whose first
        # word is the exporter's total size; the rest is not a layer package and is skipped.
        printed = lambda: open(tmp_path / "receiver.out", errors="replace").read()  # noqa: E731
        assert publish_until(clouds, line_cloud(82), lambda: printed().count("payload_len:") >= 2), printed()
    finally:
        assert app.stop() == 0
    assert receiver.wait(timeout=15) == 0
    blocks = printed().split("recvMsgSize = ")[1:]
    assert len(blocks) >= 3 and blocks[-1] == "0\n"
    for block in blocks[:-1]:
        lines = block.splitlines()
        assert lines[:4] == ["4", "total_pack: 1", "payload_len:  1024", "len_layer_size = 12345"]
        assert lines[-1].startswith("package skipped: ") and lines[-1].endswith(" of 1024")


def test_a_receiver_address_that_is_not_ipv4_stops_the_program(clouds, tmp_path):
    app = App(str(tmp_path), "_sport_ip:=999.1.2.3")
    assert app.proc.wait(timeout=20) == 1
    assert 'sport_ip "999.1.2.3" is not an IPv4 address' in app.stdout()
