"""leg_odom_tf_node against a real ROS master: IMU samples and leg odometry in, /tf out."""
import math
import os
import subprocess
import threading
import time

import pytest
import rospy
from nav_msgs.msg import Odometry
from sensor_msgs.msg import Imu
from tf2_msgs.msg import TFMessage

from nimb_testing.waiting import wait_until

NODE = os.path.join(os.environ["NIMB_BUILD_DIR"], "devel", "lib", "leg_odom_tf", "leg_odom_tf_node")


@pytest.fixture(scope="module")
def setup():
    rospy.init_node("leg_odom_tf_test", anonymous=True, disable_signals=True)
    proc = subprocess.Popen([NODE])
    lock = threading.Lock()
    got = []

    def store(msg):
        with lock:
            got.extend(t for t in msg.transforms if t.header.frame_id == "leg_odom")
    sub = rospy.Subscriber("/tf", TFMessage, store, queue_size=100)
    imu = rospy.Publisher("/imu/data", Imu, queue_size=10)
    odom = rospy.Publisher("/leg_odom", Odometry, queue_size=10)
    assert wait_until(lambda: imu.get_num_connections() > 0 and odom.get_num_connections() > 0
                      and sub.get_num_connections() > 0, 20)

    def transforms():
        with lock:
            return list(got)
    yield imu, odom, transforms
    proc.terminate()
    proc.wait(10)
    rospy.signal_shutdown("tests done")


def sample(stamp, x, y, z, w):
    m = Imu()
    m.header.stamp = rospy.Time(stamp)
    m.orientation.x, m.orientation.y, m.orientation.z, m.orientation.w = x, y, z, w
    return m


def test_transform_per_imu_sample(setup):
    imu, odom, transforms = setup
    imu.publish(sample(100.0, 0, 0, 0, 1))  # before any leg odometry: translation zero
    assert wait_until(lambda: len(transforms()) == 1)
    t = transforms()[0]
    assert t.child_frame_id == "base_link"
    assert t.header.stamp == rospy.Time(100.0)
    assert (t.transform.translation.x, t.transform.translation.y, t.transform.translation.z) == (0, 0, 0)

    o = Odometry()
    o.pose.pose.position.x, o.pose.pose.position.y, o.pose.pose.position.z = 1.5, -2.0, 0.25
    o.pose.pose.orientation.w = 1.0
    odom.publish(o)
    time.sleep(0.5)
    assert len(transforms()) == 1  # leg odometry alone sends nothing

    s = math.sqrt(0.5)
    imu.publish(sample(101.0, 0, 0, s, s))
    assert wait_until(lambda: len(transforms()) == 2)
    t = transforms()[1]
    assert t.header.stamp == rospy.Time(101.0)
    assert (t.transform.translation.x, t.transform.translation.y, t.transform.translation.z) == (1.5, -2.0, 0.25)
    assert t.transform.rotation.z == pytest.approx(s) and t.transform.rotation.w == pytest.approx(s)

    # A quaternion off unit length is normalised; a zero one sends nothing.
    imu.publish(sample(102.0, 0, 0, 0, 0))
    time.sleep(0.3)
    imu.publish(sample(103.0, 0, 0, 2.0, 2.0))
    assert wait_until(lambda: len(transforms()) == 3)
    t = transforms()[2]
    assert t.header.stamp == rospy.Time(103.0)
    assert t.transform.rotation.z == pytest.approx(s) and t.transform.rotation.w == pytest.approx(s)
