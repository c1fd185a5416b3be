"""rate_monitor against publishers at chosen rates under the test's own ROS master."""
import os
import re
import signal
import subprocess
import tempfile
import threading
import time

import pytest
import rospy
from geometry_msgs.msg import PoseWithCovarianceStamped
from livox_ros_driver2.msg import CustomMsg
from sensor_msgs.msg import Imu

PROGRAM = os.environ["RATE_MONITOR"]
LINE = re.compile(r"^\[ERROR\] \[(\d+\.\d+)\]: (.*)$")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")
LATE = {"imu": "imu is late !", "leg": "leg odom is late !", "lidar": "lidar is late !"}


class Monitor:
    """The monitor process, subscribed to the topics below prefix; its error lines with their times."""

    def __init__(self, prefix):
        self.topics = {"imu": prefix + "/imu", "leg": prefix + "/leg_odom", "lidar": prefix + "/lidar"}
        self.out = tempfile.NamedTemporaryFile("w+", prefix="rate-monitor-", suffix=".out")
        self.proc = subprocess.Popen(
            [PROGRAM, "_imuTopic:=" + self.topics["imu"], "_legOdomTopic:=" + self.topics["leg"],
             "_lidarTopic:=" + self.topics["lidar"]],
            stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def lines(self):
        """(time, text) of every error line so far."""
        with open(self.out.name) as f:
            found = [LINE.match(COLOUR.sub("", line.rstrip("\n"))) for line in f]
        return [(float(m.group(1)), m.group(2)) for m in found if m]

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()


class Streams:
    """Publishers of the three streams; each runs at its rate while switched on."""

    TYPES = {"imu": Imu, "leg": PoseWithCovarianceStamped, "lidar": CustomMsg}

    def __init__(self, topics, rates):
        self.on = {key: True for key in topics}
        self.pubs = {key: rospy.Publisher(topics[key], self.TYPES[key], queue_size=100) for key in topics}
        self.running = True
        self.threads = [threading.Thread(target=self.run, args=(key, rates[key]), daemon=True) for key in topics]

    def wait_connected(self, timeout=30.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if all(p.get_num_connections() > 0 for p in self.pubs.values()):
                return True
            time.sleep(0.05)
        return False

    def start(self):
        for t in self.threads:
            t.start()

    def run(self, key, rate):
        message = self.TYPES[key]()
        period = 1.0 / rate
        next_at = time.monotonic()
        while self.running:
            if self.on[key]:
                self.pubs[key].publish(message)
            next_at += period
            time.sleep(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self.running = False
        for t in self.threads:
            t.join()
        for p in self.pubs.values():
            p.unregister()


@pytest.fixture(scope="module", autouse=True)
def node():
    rospy.init_node("rate_monitor_test", anonymous=True, disable_signals=True)


def wait_for_line(monitor, text, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if any(t == text for _, t in monitor.lines()):
            return True
        time.sleep(0.05)
    return False


def between(lines, start, end):
    return [(t, text) for t, text in lines if start <= t <= end]


def test_silent_streams_get_exactly_their_lines_with_the_repeat_limits():
    monitor = Monitor("/rate_silent")
    try:
        assert wait_for_line(monitor, LATE["lidar"]) and wait_for_line(monitor, LATE["imu"])
        start = time.time()
        time.sleep(3.0)
        end = time.time()
        lines = between(monitor.lines(), start, end)
    finally:
        monitor.stop()
    assert {text for _, text in lines} == set(LATE.values())
    for key in ("imu", "leg"):
        stamps = [t for t, text in lines if text == LATE[key]]
        # At most one line per 0.15 s while silent, yet repeated all along.
        assert all(b - a > 0.14 for a, b in zip(stamps, stamps[1:])), stamps
        assert 5 <= len(stamps) <= 3.0 / 0.15 + 2
    lidar = [t for t, text in lines if text == LATE["lidar"]]
    assert 5 <= len(lidar) <= 3.0 / 0.15 + 3


def test_streams_at_rate_are_never_reported_and_a_stopped_one_is():
    monitor = Monitor("/rate_live")
    streams = Streams(monitor.topics, {"imu": 400, "leg": 400, "lidar": 40})
    try:
        assert streams.wait_connected()
        streams.start()
        time.sleep(1.0)
        start = time.time()
        time.sleep(3.0)
        at_rate = between(monitor.lines(), start, time.time())
        # The IMU stops; the other two go on.
        streams.on["imu"] = False
        stopped = time.time()
        assert wait_for_line(monitor, LATE["imu"])
        time.sleep(1.0)
        after = between(monitor.lines(), stopped, time.time())
    finally:
        streams.stop()
        monitor.stop()
    assert at_rate == []
    assert {text for _, text in after} == {LATE["imu"]}
