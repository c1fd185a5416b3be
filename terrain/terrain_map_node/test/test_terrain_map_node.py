"""terrain_map_node under its supervisor: multicast "start" runs the node, which is fed the world
cloud of a generated scene (floor and a box) and odometry through a real ROS master, all inside the
test's network namespace."""
import math
import os
import signal
import subprocess
import time

import pytest
import rospy
from nav_msgs.msg import Odometry
from sensor_msgs import point_cloud2
from sensor_msgs.msg import PointCloud2, PointField

from nimb_testing.multicast import SupervisedProgram
from nimb_testing.waiting import TopicRecorder, wait_until

BUILD = os.environ["NIMB_BUILD_DIR"]
PROGRAM = os.path.join(BUILD, "devel", "lib", "terrain_map_node", "terrain_map_node")
SCENE = os.path.join(BUILD, "tests", "terrain_scene_publisher")

ROBOT_Z = 0.45  # the scene publisher's body height over the floor
BOX = (0.3, 0.6, -0.2, 0.2, 0.25)  # x0 x1 y0 y1 height, ahead of the robot
PARAMS = ("map_x_max", "map_x_min", "map_y_max", "map_y_min", "map_resolution", "max_points",
          "world_or_body", "resolution_times", "debug")


@pytest.fixture(scope="module", autouse=True)
def ros_node():
    rospy.init_node("terrain_map_node_test", anonymous=True, disable_signals=True)
    yield
    rospy.signal_shutdown("tests done")


@pytest.fixture(autouse=True)
def clean_parameters():
    yield
    for name in PARAMS:
        if rospy.has_param("/terrain_map_node/" + name):
            rospy.delete_param("/terrain_map_node/" + name)


@pytest.fixture
def program(tmp_path):
    p = SupervisedProgram([PROGRAM, "~cloud:=/scene/cloud", "~odom:=/test/odom"],
                          tmp_path / "terrain_map_node.out")
    yield p
    p.close()


def odom(x, y, yaw=0.0, z=ROBOT_Z):
    m = Odometry()
    m.header.stamp = rospy.Time.now()
    m.pose.pose.position.x, m.pose.pose.position.y, m.pose.pose.position.z = x, y, z
    m.pose.pose.orientation.z = math.sin(yaw / 2)
    m.pose.pose.orientation.w = math.cos(yaw / 2)
    return m


def patch_after(recorder, publisher, message, timeout=15.0):
    """Publishes the odometry message until a patch newer than the last one arrives; that patch."""
    before = recorder.count()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        publisher.publish(message)
        if wait_until(lambda: recorder.count() > before, 0.5):
            return recorder.last()
    pytest.fail("no height map after odometry")


def samples(cloud, n=11):
    """(i, j) -> (x, y, z) of the patch's points."""
    points = list(point_cloud2.read_points(cloud, field_names=("x", "y", "z"), skip_nans=False))
    return {(k // n, k % n): p for k, p in enumerate(points)}


def wait_connected(*ends):
    assert wait_until(lambda: all(e.get_num_connections() > 0 for e in ends), 30)


def test_scene_patch_box_floor_no_data_and_stop(program):
    heights = TopicRecorder("/terrain_map_node/height_map", PointCloud2)
    odometry = rospy.Publisher("/test/odom", Odometry, queue_size=10)
    assert program.command(b"start") == b"lived"
    wait_connected(heights.sub, odometry)
    for name, value in (("map_x_max", "30.000000"), ("map_x_min", "-30.000000"), ("map_y_max", "30.000000"),
                        ("map_y_min", "-30.000000"), ("map_resolution", "0.050000"), ("max_points", "10")):
        assert wait_until(lambda: "%s: %s" % (name, value) in program.output()), program.output()
    for _ in range(3):
        odometry.publish(odom(0.0, 0.0))
        time.sleep(0.2)
    assert heights.count() == 0  # no cloud yet

    scene = subprocess.Popen([SCENE, "--block", *map(str, BOX), "--world-cloud", "/scene/cloud"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        patch_after(heights, odometry, odom(0.0, 0.0))
        time.sleep(0.5)  # a few more clouds in the grid
        cloud = patch_after(heights, odometry, odom(0.0, 0.0))
        assert cloud.header.frame_id == "world" and cloud.height == 1 and cloud.width == 17 * 11
        assert cloud.point_step == 16
        assert [(f.name, f.offset, f.datatype) for f in cloud.fields] == [
            ("x", 0, PointField.FLOAT32), ("y", 4, PointField.FLOAT32), ("z", 8, PointField.FLOAT32)]
        s = samples(cloud)
        # Sample (i, j) lies at (0.1 i - 0.8, 0.1 j - 0.5); z is the depth below the robot.
        assert s[(0, 0)][:2] == pytest.approx((-0.8, -0.5), abs=1e-6)
        for ij in ((12, 5), (13, 4), (13, 6)):  # well inside the box top
            assert s[ij][2] == pytest.approx(ROBOT_Z - BOX[4], abs=0.02), ij
        for ij in ((0, 0), (3, 5), (8, 10), (16, 0), (16, 10)):  # floor around it
            assert s[ij][2] == pytest.approx(ROBOT_Z, abs=0.02), ij

        # Turned by 90 degrees: the box now lies to the robot's right (b = -0.4, a = 0).
        s = samples(patch_after(heights, odometry, odom(0.0, 0.0, math.pi / 2)))
        assert s[(8, 1)][:2] == pytest.approx((0.4, 0.0), abs=1e-6)
        assert s[(8, 1)][2] == pytest.approx(ROBOT_Z - BOX[4], abs=0.02)
        assert s[(12, 5)][2] == pytest.approx(ROBOT_Z, abs=0.02)

        # Far from everything the scene showed: no data at all.
        cloud = patch_after(heights, odometry, odom(10.0, 0.0))
        assert cloud.width == 187 and not cloud.is_dense
        assert all(math.isnan(p[2]) for p in samples(cloud).values())
    finally:
        scene.send_signal(signal.SIGINT)
        scene.wait(20)

    assert program.command(b"stop") == b"death"
    count = heights.count()
    for _ in range(3):
        odometry.publish(odom(0.0, 0.0))
        time.sleep(0.3)
    assert heights.count() == count
    assert "进程退出 pid=" in program.output()
    heights.sub.unregister()
    odometry.unregister()


@pytest.mark.parametrize("name,value,refusal", [
    ("max_points", 0, "max_points"),
    ("resolution_times", -1.0, "resolution_times"),
    ("map_resolution", 0.0, "map_resolution"),
    ("map_x_min", 40.0, "map_x_max"),
    ("map_resolution", 0.001, "map_resolution"),  # 3.6e9 cells
])
def test_unusable_parameters_end_the_child(program, name, value, refusal):
    rospy.set_param("/terrain_map_node/" + name, value)
    program.command(b"start")
    line = "parameter %s out of range; the node does not start" % refusal
    assert wait_until(lambda: line in program.output(), 30), program.output()
    assert wait_until(lambda: program.command(b"status") == b"death")


def test_parameters_read_from_the_private_namespace(program):
    rospy.set_param("/terrain_map_node/max_points", "five")  # mistyped: the default
    rospy.set_param("/terrain_map_node/map_resolution", 0.1)
    rospy.set_param("/terrain_map_node/resolution_times", 2.0)
    rospy.set_param("/terrain_map_node/debug", True)
    heights = TopicRecorder("/terrain_map_node/height_map", PointCloud2)
    odometry = rospy.Publisher("/test/odom", Odometry, queue_size=10)
    cloud_in = rospy.Publisher("/scene/cloud", PointCloud2, queue_size=10)
    assert program.command(b"start") == b"lived"
    wait_connected(heights.sub, odometry, cloud_in)
    assert wait_until(lambda: "max_points: 10" in program.output()), program.output()
    assert "map_resolution: 0.100000" in program.output()
    header = rospy.Header(frame_id="world")
    flat = point_cloud2.create_cloud_xyz32(header, [(x * 0.05, y * 0.05, 0.1) for x in range(-30, 31)
                                                    for y in range(-30, 31)])
    odometry.publish(odom(0.0, 0.0))
    time.sleep(0.3)
    deadline = time.monotonic() + 15
    while heights.count() == 0 and time.monotonic() < deadline:
        cloud_in.publish(flat)
        odometry.publish(odom(0.0, 0.0))
        time.sleep(0.3)
    cloud = heights.last()
    assert cloud.width == 34 * 22  # refined twice: 0.05 m spacing
    s = samples(cloud, n=22)
    assert s[(33, 21)][:2] == pytest.approx((0.85, 0.55), abs=1e-6)
    assert all(p[2] == pytest.approx(0.1) for p in s.values())  # debug: heights, not depths

    # Clouds that cannot be read as x, y, z are dropped whole: one that claims a million points
    # but carries one, and one without z (whose points would land at height 0).
    xyz = [PointField(name, 4 * k, PointField.FLOAT32, 1) for k, name in enumerate("xyz")]
    short = PointCloud2(header=header, height=1, width=1000000, fields=xyz, point_step=12,
                        row_step=12000000, data=bytes(12), is_dense=True)
    no_z = PointCloud2(header=header, height=1, width=flat.width, fields=xyz[:2] + [
        PointField("intensity", 8, PointField.FLOAT32, 1)], point_step=12, row_step=flat.row_step,
        data=flat.data, is_dense=True)
    for _ in range(12):  # more than a cell keeps
        cloud_in.publish(short)
        cloud_in.publish(no_z)
        time.sleep(0.05)
    assert wait_until(lambda: "cloud dropped: no float32 x, y and z" in program.output()), program.output()
    s = samples(patch_after(heights, odometry, odom(0.0, 0.0)), n=22)
    assert all(p[2] == pytest.approx(0.1) for p in s.values())
    assert program.command(b"status") == b"lived"
    assert program.command(b"stop") == b"death"
    heights.sub.unregister()
    odometry.unregister()
    cloud_in.unregister()
