"""attitude_ekf under its supervisor: multicast "start" runs the node "ekf", which is then fed IMU
samples and body odometry through a real ROS master, all inside the test's network namespace."""
import os
import time

import pytest
import rospy
from nav_msgs.msg import Odometry
from sensor_msgs.msg import Imu
from std_msgs.msg import Int32

from nimb_testing.multicast import SupervisedProgram
from nimb_testing.waiting import TopicRecorder, wait_until

PROGRAM = os.path.join(os.environ["NIMB_BUILD_DIR"], "devel", "lib", "attitude_ekf", "attitude_ekf")


@pytest.fixture(scope="module", autouse=True)
def ros_node():
    rospy.init_node("attitude_ekf_test", anonymous=True, disable_signals=True)
    yield
    rospy.signal_shutdown("tests done")


def program(tmp_path, *params):
    return SupervisedProgram([PROGRAM, *params], tmp_path / "attitude_ekf.out")


def imu_at(stamp):
    m = Imu()
    m.header.stamp = stamp
    m.linear_acceleration.z = 9.8
    m.orientation.w = 1.0
    return m


def odom_at(stamp, x, y, z):
    m = Odometry()
    m.header.stamp = stamp
    m.header.frame_id = "odom_world"
    m.pose.pose.position.x, m.pose.pose.position.y, m.pose.pose.position.z = x, y, z
    m.pose.pose.orientation.w = 1.0
    return m


def test_started_by_multicast_fused_and_stopped(tmp_path):
    rospy.set_param("/ekf/Rr_i", [1.0, 0.0, 0.0, 0.0])
    rospy.set_param("/ekf/tr_i", [0.0, 0.0, 0.0])
    prog = program(tmp_path, "_cutoff_freq:=0.0")
    try:
        rec = {name: TopicRecorder("/ekf/" + name, Odometry) for name in ("ekf_odom", "ahead_ekf_odom", "cam_ekf_odom")}
        errors = TopicRecorder("/ekf/error", Int32)
        imu = rospy.Publisher("/ekf/imu", Imu, queue_size=100)
        odom = rospy.Publisher("/ekf/bodyodometry", Odometry, queue_size=10)
        assert prog.command(b"start") == b"lived"
        assert wait_until(lambda: imu.get_num_connections() > 0 and odom.get_num_connections() > 0
                          and all(r.sub.get_num_connections() > 0 for r in rec.values()), 30), prog.output()
        assert wait_until(lambda: "initsys" in prog.output())
        assert "Q:0.01 0.01 R: 0.1 0.1 0.1" in prog.output()

        t0 = rospy.Time.now()
        for k in range(5):
            imu.publish(imu_at(t0 + rospy.Duration(0.005 * k)))
        time.sleep(0.5)
        assert not any(r.all() for r in rec.values()) and not errors.all()  # nothing before odometry

        odom.publish(odom_at(t0, 1.0, 2.0, 3.0))
        time.sleep(0.3)
        assert not rec["cam_ekf_odom"].all()  # the first odometry only initialises
        for k in range(1, 21):
            imu.publish(imu_at(t0 + rospy.Duration(0.005 * k)))
            time.sleep(0.005)
        assert wait_until(lambda: len(rec["ekf_odom"].all()) == 20 and len(rec["ahead_ekf_odom"].all()) == 19)
        last = rec["ekf_odom"].all()[-1]
        assert last.header.frame_id == "world"
        p = last.pose.pose.position
        assert (p.x, p.y, p.z) == pytest.approx((1.0, 2.0, 3.0), abs=1e-9)
        assert last.pose.pose.orientation.w == pytest.approx(1.0)
        assert rec["ahead_ekf_odom"].all()[-1].header.frame_id == "odom_world"

        odom.publish(odom_at(t0 + rospy.Duration(0.05), 1.0, 2.0, 3.0))
        assert wait_until(lambda: len(rec["cam_ekf_odom"].all()) == 1)
        cam = rec["cam_ekf_odom"].all()[0]
        assert cam.header.frame_id == "odom_world" and cam.pose.pose.position.y == pytest.approx(2.0)

        time.sleep(0.8)  # the odometry falls silent: each IMU sample says so on "error"
        count = len(rec["ekf_odom"].all())
        for k in range(3):
            imu.publish(imu_at(t0 + rospy.Duration(0.2 + 0.005 * k)))
        assert wait_until(lambda: len(errors.all()) == 3)
        assert all(e.data == 1 for e in errors.all())
        assert len(rec["ekf_odom"].all()) == count

        assert prog.command(b"stop") == b"death"
        assert prog.command(b"status") == b"death"
        for r in (*rec.values(), errors):
            r.sub.unregister()
        imu.unregister()
        odom.unregister()
    finally:
        prog.close()


def test_missing_extrinsics_end_the_body(tmp_path):
    if rospy.has_param("/ekf/Rr_i"):
        rospy.delete_param("/ekf/Rr_i")
    rospy.set_param("/ekf/tr_i", [0.0, 0.0, 0.0])
    prog = program(tmp_path)
    try:
        prog.command(b"start")
        assert wait_until(lambda: "Rr_i" in prog.output(), 30), prog.output()
        assert wait_until(lambda: prog.command(b"status") == b"death")
        assert "initsys" not in prog.output()
    finally:
        prog.close()
