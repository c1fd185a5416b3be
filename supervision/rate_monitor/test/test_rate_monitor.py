"""rate_monitor against publishers at chosen rates, on simulated time driven by the test.

The test owns /clock: every step of 1 ms first publishes the messages due in it, then the new time,
each written out before the next. Simulated time runs at a third of wall time or slower, so the
monitor's checks depend on simulated time only unless it stalls for more than about 60 ms."""
import os
import re
import signal
import subprocess
import tempfile
import time

import pytest
import rosgraph
import rospy
from geometry_msgs.msg import PoseWithCovarianceStamped
from livox_ros_driver2.msg import CustomMsg
from rosgraph_msgs.msg import Clock
from sensor_msgs.msg import Imu

PROGRAM = os.environ["RATE_MONITOR"]
# "[ERROR] [wall, sim]: text" on simulated time; colour codes around it.
LINE = re.compile(r"^\[ERROR\] \[\d+\.\d+(?:, (\d+\.\d+))?\]: (.*)$")
COLOUR = re.compile(r"\x1b\[[0-9;]*m")
LATE = {"imu": "imu is late !", "leg": "leg odom is late !", "lidar": "lidar is late !"}
TYPES = {"imu": Imu, "leg": PoseWithCovarianceStamped, "lidar": CustomMsg}
STEP_NS = 1_000_000


class SimClock:
    def __init__(self):
        self.pub = rospy.Publisher("/clock", Clock, queue_size=None)
        self.ns = 100 * 1_000_000_000

    def now(self):
        return self.ns / 1e9

    def tick(self):
        self.ns += STEP_NS
        self.pub.publish(Clock(clock=rospy.Time(nsecs=self.ns)))


@pytest.fixture(scope="module")
def clock():
    rosgraph.Master("/rate_monitor_test").setParam("/use_sim_time", True)
    rospy.init_node("rate_monitor_test", anonymous=True, disable_signals=True)
    return SimClock()


class Monitor:
    """The monitor process on the topics below prefix, with the error lines it printed."""

    def __init__(self, prefix):
        self.topics = {"imu": prefix + "/imu", "leg": prefix + "/leg_odom", "lidar": prefix + "/lidar"}
        self.out = tempfile.NamedTemporaryFile("w+", prefix="rate-monitor-", suffix=".out")
        self.proc = subprocess.Popen(
            [PROGRAM, "_imuTopic:=" + self.topics["imu"], "_legOdomTopic:=" + self.topics["leg"],
             "_lidarTopic:=" + self.topics["lidar"]],
            stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.pubs = {key: rospy.Publisher(topic, TYPES[key], queue_size=None) for key, topic in self.topics.items()}

    def wait_connected(self, clock, timeout=30.0):
        pubs = list(self.pubs.values()) + [clock.pub]
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            assert self.proc.poll() is None, "rate_monitor ended"
            if all(p.get_num_connections() > 0 for p in pubs):
                return
            time.sleep(0.05)
        pytest.fail("rate_monitor did not subscribe")

    def run(self, clock, millis, every):
        """Advances simulated time by millis, publishing stream key every every[key] ms."""
        for step in range(1, millis + 1):
            for key, period in every.items():
                if step % period == 0:
                    self.pubs[key].publish(TYPES[key]())
            clock.tick()
            time.sleep(0.003)

    def lines(self, settle=1.0):
        """(simulated time, text) of every error line, once the monitor has caught up."""
        time.sleep(settle)
        with open(self.out.name) as f:
            found = [LINE.match(COLOUR.sub("", line.rstrip("\n"))) for line in f]
        return [(float(m.group(1)), m.group(2)) for m in found if m and m.group(1)]

    def stop(self):
        for p in self.pubs.values():
            p.unregister()
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.out.close()


@pytest.fixture
def monitor(request, clock):
    m = Monitor("/" + request.node.name.split("[")[0])
    m.wait_connected(clock)
    yield m
    m.stop()


def stamps(lines, key, start=0.0, end=float("inf")):
    return [t for t, text in lines if text == LATE[key] and start <= t <= end]


def test_silent_streams_get_exactly_their_lines_with_the_repeat_limits(monitor, clock):
    start = clock.now()
    monitor.run(clock, 2000, {})
    lines = monitor.lines()
    assert lines and {text for _, text in lines} == set(LATE.values())
    for key in ("imu", "leg"):
        s = stamps(lines, key)
        # Reported from the second check on, then at most once per 0.15 s while silent.
        assert s[0] > start and all(b - a > 0.149 for a, b in zip(s, s[1:])), s
        assert 2.0 / 0.16 - 2 <= len(s) <= 2.0 / 0.15 + 1, s
    lidar = stamps(lines, "lidar")
    # One line per silent 0.15 s period.
    assert 2.0 / 0.15 - 2 <= len(lidar) <= 2.0 / 0.15 + 1, lidar


def test_streams_at_rate_are_never_reported_and_a_stopped_one_is(monitor, clock):
    start = clock.now()
    # IMU and leg odometry every 5 ms (four per 0.02 s check), the lidar every 50 ms (three per check).
    monitor.run(clock, 2000, {"imu": 5, "leg": 5, "lidar": 50})
    stopped = clock.now()
    monitor.run(clock, 600, {"leg": 5, "lidar": 50})
    lines = monitor.lines()
    # The first check after start-up may still see the jump to the simulated clock.
    at_rate = [(t, text) for t, text in lines if start + 0.05 <= t <= stopped]
    assert at_rate == []
    after = [(t, text) for t, text in lines if t > stopped]
    assert {text for _, text in after} == {LATE["imu"]}
    assert len(after) >= 3
