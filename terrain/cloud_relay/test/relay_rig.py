"""The relay under test: the node started against the test's ROS master, its obstacle-cloud input
and what it writes to standard output and standard error."""
import math
import os
import struct
import signal
import subprocess
import time

import rospy
from sensor_msgs.msg import PointCloud2

from nimb_testing import wait_until  # noqa: F401 (used by the tests too)
from nimb_testing.app_link_inputs import cloud
from nimb_testing.websocket_peers import port_listens, wait_listening

RELAY = os.path.join(os.environ["NIMB_BUILD_DIR"], "devel", "lib", "cloud_relay", "cloud_relay")
TOPIC = "/korvane_local_relief_map_mid360/obstacle_pointcloud"
PORT = 8765
URI = "ws://127.0.0.1:%d" % PORT




class Relay:
    def __init__(self, folder, publisher):
        self.out_path, self.err_path = os.path.join(folder, "stdout"), os.path.join(folder, "stderr")
        self.publisher = publisher
        assert not port_listens(PORT), "port %d already taken" % PORT
        # The publisher is shared by the tests: the last relay's connection must be gone first.
        assert wait_until(lambda: publisher.get_num_connections() == 0), "an earlier relay is still subscribed"
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([RELAY], stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        assert wait_listening(PORT), "relay not listening"
        assert wait_until(lambda: publisher.get_num_connections() > 0), "relay not subscribed"

    def publish(self, points):
        self.publisher.publish(cloud(points))

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self, timeout=15.0):
        """SIGINT, as a launch file stops it; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode


_publisher = None


def publisher():
    global _publisher
    if _publisher is None:
        _publisher = rospy.Publisher(TOPIC, PointCloud2, queue_size=500)
    return _publisher


def _f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def key_of(x, y, z):
    """The relay's voxel key of a point inside the cube (float32 arithmetic), or None."""
    def axis(c):
        return int(math.trunc(math.trunc(_f32(10.0 * _f32(c))) + 20.0))
    ix, iy, iz = (abs(axis(c)) for c in (x, y, z))
    index = (iz - 1) * 1600 + ((ix - 1) * 40 if ix > 0 else 0) + iy
    return (3 << 16) | index if 0 <= index <= 63999 else None
