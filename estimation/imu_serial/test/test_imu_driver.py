"""imu_driver on a pty pair against a real ROS master: the test plays the IMU on the master side,
writing frames (and garbage) and reading back the command bytes."""
import math
import os
import random
import select
import struct
import subprocess
import time
import tty

import pytest
import rospy
from imu_driver.msg import ImuDriverCmdResp
from sensor_msgs.msg import Imu
from std_msgs.msg import Int8, String, UInt8

from nimb_testing.waiting import TopicRecorder, wait_until

NODE = os.path.join(os.environ["NIMB_BUILD_DIR"], "devel", "lib", "imu_serial", "imu_driver")


def checksum(data):
    ck1 = ck2 = 0
    for b in data:
        ck1 = (ck1 + b) & 0xFF
        ck2 = (ck2 + ck1) & 0xFF
    return bytes([ck1, ck2])


def output_frame(tid, payload):
    body = struct.pack("<HB", tid, len(payload)) + payload
    return b"YS" + body + checksum(body)


def reply_frame(cls, cid, payload):
    body = bytes([cls]) + struct.pack("<H", cid | (len(payload) << 3)) + payload
    return b"YS" + body + checksum(body)


def item3(item_id, values):
    return bytes([item_id, 12]) + struct.pack("<3i", *[round(v * 1e6) for v in values])


@pytest.fixture(scope="module", autouse=True)
def ros_node():
    rospy.init_node("imu_driver_test", anonymous=True, disable_signals=True)
    yield
    rospy.signal_shutdown("tests done")


class Driver:
    def __init__(self, tmp_path):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.out_path = tmp_path / "imu_driver.out"
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen(
            [NODE, "_imu_port:=" + os.ttyname(self.slave), "_orientation_stddev:=0.1",
             "_angular_velocity_stddev:=0.2"], stdout=self.out, stderr=subprocess.STDOUT)

    def write(self, data):
        os.write(self.master, data)

    def read_command(self, size, timeout=10.0):
        got = b""
        deadline = time.monotonic() + timeout
        while len(got) < size and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                got += os.read(self.master, 256)
        return got

    def quiet(self, seconds=1.0):
        """Nothing is written to the IMU for this long."""
        ready, _, _ = select.select([self.master], [], [], seconds)
        return not ready

    def output(self):
        return self.out_path.read_text(errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.out.close()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


@pytest.fixture
def driver(tmp_path):
    d = Driver(tmp_path)
    yield d
    d.close()


def connected(pub):
    assert wait_until(lambda: pub.get_num_connections() > 0), "the driver never subscribed"
    return pub


def test_frames_give_samples_and_garbage_gives_nothing(driver):
    imu = TopicRecorder("/imu/data", Imu)
    assert wait_until(lambda: imu.sub.get_num_connections() > 0)
    rates = item3(0x20, [10.0, -20.0, 90.0])
    accel = item3(0x10, [0.1, -0.2, 9.8])
    euler = item3(0x40, [0.0, 0.0, 90.0])  # pitch, roll, yaw

    # Rates only: a sample, but no orientation claimed yet.
    assert wait_until(lambda: (driver.write(output_frame(1, rates + accel)), imu.count() > 0)[1], 15)
    first = imu.last()
    assert first.orientation_covariance[0] == -1
    assert (first.orientation.x, first.orientation.y, first.orientation.z, first.orientation.w) == (0, 0, 0, 0)

    driver.write(output_frame(2, euler + rates + accel))
    assert wait_until(lambda: imu.last().orientation.w != 0)
    m = imu.last()
    assert m.header.frame_id == "imu_link"
    assert m.orientation.z == pytest.approx(math.sqrt(0.5), abs=1e-6)
    assert m.orientation.w == pytest.approx(math.sqrt(0.5), abs=1e-6)
    assert abs(m.orientation.x) < 1e-9 and abs(m.orientation.y) < 1e-9
    assert m.angular_velocity.z == pytest.approx(math.pi / 2, abs=1e-5)
    assert m.angular_velocity.y == pytest.approx(-20 * math.pi / 180, abs=1e-5)
    assert m.linear_acceleration.z == pytest.approx(9.8, abs=1e-5)
    assert list(m.orientation_covariance) == pytest.approx([0.01, 0, 0, 0, 0.01, 0, 0, 0, 0.01])
    assert list(m.angular_velocity_covariance)[::4] == pytest.approx([0.04, 0.04, 0.04])

    # Corrupt, truncated and random bytes: nothing, and the node stays up.
    count = imu.count()
    bad = bytearray(output_frame(3, euler + rates))
    bad[-1] ^= 0x55
    rng = random.Random(3)
    noise = bytes(rng.randrange(256) for _ in range(20000)).replace(b"YS", b"Y.")
    driver.write(bytes(bad) + output_frame(4, euler)[:9] + noise + bytes(300))
    time.sleep(1.0)
    assert imu.count() == count
    driver.write(output_frame(5, item3(0x40, [0.0, 0.0, 0.0]) + rates))
    assert wait_until(lambda: imu.count() > count)
    assert imu.last().orientation.w == pytest.approx(1.0)
    assert driver.proc.poll() is None
    imu.sub.unregister()


def test_commands_write_their_frames_and_replies_are_published(driver):
    resp = TopicRecorder("/imu/command_resp", ImuDriverCmdResp)
    production = connected(rospy.Publisher("/production_query", Int8, queue_size=1))
    mode = connected(rospy.Publisher("/mode_setting", UInt8, queue_size=1))
    baud = connected(rospy.Publisher("/baudrate_setting", UInt8, queue_size=1))
    gyro = connected(rospy.Publisher("/imu/gyro_bias_estimate", String, queue_size=1))
    assert wait_until(lambda: resp.sub.get_num_connections() > 0)

    production.publish(Int8(1))
    assert driver.read_command(8) == bytes.fromhex("5953000800020A1A")
    assert wait_until(lambda: "59 53 00 08 00 02 0A 1A" in driver.output())
    driver.write(reply_frame(0x00, 0, b"\x00\x01\x02"))
    assert wait_until(lambda: resp.count() == 1)
    r = resp.last()
    assert (r.success, r.msg, list(r.data)) == (True, "ok", [0, 1, 2])
    assert r.id == "production_query"

    # No frame for a value that names no command, nor for a line-speed change by default.
    mode.publish(UInt8(11))
    baud.publish(UInt8(5))
    production.publish(Int8(3))
    assert driver.quiet(1.5)

    gyro.publish(String("enable"))
    assert driver.read_command(10) == bytes.fromhex("59534D11005101B06800")
    driver.write(reply_frame(0x4D, 1, b"\x01"))
    assert wait_until(lambda: resp.count() == 2)
    r = resp.last()
    assert (r.id, r.cmd, r.success, r.msg) == ("imu/gyro_bias_estimate", "enable", False, "fail")

    gyro.publish(String("reset"))
    assert wait_until(lambda: resp.count() == 3)
    r = resp.last()
    assert (r.id, r.cmd, r.success, r.msg, list(r.data)) == (
        "imu/gyro_bias_estimate", "reset", False, "Invalid command: 'reset'", [])
    resp.sub.unregister()


def test_a_failed_port_ends_the_program_with_an_error(driver):
    imu = TopicRecorder("/imu/data", Imu)
    assert wait_until(lambda: (driver.write(output_frame(1, item3(0x20, [1, 2, 3]))), imu.count() > 0)[1], 15)
    os.close(driver.master)
    os.close(driver.slave)
    assert driver.proc.wait(20) == 1
    assert "error in 'run' function" in driver.output()
    imu.sub.unregister()
