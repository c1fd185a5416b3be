"""elevation_mid360_node: its spinner and shutdown order over a recording stand-in of the library,
and the real library in the host feeding the real safety node."""
import os
import signal
import subprocess
import threading
import time

import rospy
from geometry_msgs.msg import Twist
from std_msgs.msg import Int32

BUILD = os.environ["NIMB_BUILD_DIR"]
PROBE = os.path.join(BUILD, "tests", "elevation_mid360_node_probe")
HOST = os.path.join(BUILD, "devel", "lib", "elevation_mid360_node", "elevation_mid360_node")
SAFETY = os.path.join(BUILD, "devel", "lib", "safety", "safety")
SCENE = os.path.join(BUILD, "tests", "terrain_scene_publisher")


def stop(process, timeout=20):
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    return process.returncode


def test_second_and_third_queue_start_200ms_early_and_the_library_goes_last(tmp_path):
    record = tmp_path / "probe.txt"
    host = subprocess.Popen([PROBE, "_probe_file:=%s" % record], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2.0)
    assert stop(host) == 0
    lines = record.read_text().splitlines()
    served = {int(l.split()[1]): float(l.split()[2]) for l in lines if l.startswith("queue ")}
    assert sorted(served) == [1, 2, 3, 4]
    assert min(served[1], served[4]) - max(served[2], served[3]) >= 0.19
    assert "global threads 0" in lines
    assert "destroyed after shutdown yes" in lines
    assert "served after destruction began 0" in lines


class Latest:
    def __init__(self, topic, kind):
        self.lock = threading.Lock()
        self.messages = []
        self.sub = rospy.Subscriber(topic, kind, self._store, queue_size=50)

    def _store(self, msg):
        with self.lock:
            self.messages.append((time.monotonic(), msg))

    def since(self, t0):
        with self.lock:
            return [m for t, m in self.messages if t >= t0]


def wait_for(what, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(0.05)
    return what()


def corrected_forward_speed(blocks):
    """Runs scene, host and safety node; returns the states and corrected vx seen for a 0.5 m/s
    forward command once everything runs."""
    args = [SCENE]
    for block in blocks:
        args += ["--block"] + [str(v) for v in block]
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    processes = [subprocess.Popen([HOST], **quiet), subprocess.Popen([SAFETY, "_mode:=2"], **quiet),
                 subprocess.Popen(args, **quiet)]
    command = rospy.Publisher("/cmd_vel", Twist, queue_size=1)
    corrected, state = Latest("/cmd_vel_corrected", Twist), Latest("/vel_correct_state", Int32)
    try:
        forward = Twist()
        forward.linear.x = 0.5
        deadline = time.monotonic() + 20.0
        t0 = None
        while time.monotonic() < deadline:
            command.publish(forward)
            states = state.since(0)
            if t0 is None and states and states[-1].data in (0, 1):
                t0 = time.monotonic() + 1.0  # a second to settle on the live map
            if t0 is not None and time.monotonic() > t0 + 1.5:
                break
            time.sleep(0.05)
        assert t0 is not None, "the safety node never had command, odometry and map together"
        return {m.data for m in state.since(t0)}, [m.linear.x for m in corrected.since(t0)]
    finally:
        command.unregister()
        corrected.sub.unregister()
        state.sub.unregister()
        for p in processes:
            stop(p)


def test_safety_node_on_the_real_maps_slows_before_a_box_and_not_on_free_floor():
    rospy.init_node("elevation_mid360_test", anonymous=True, disable_signals=True)
    states, speeds = corrected_forward_speed([])
    assert states == {0} and speeds and all(abs(v - 0.5) < 1e-6 for v in speeds)

    states, speeds = corrected_forward_speed([(1.0, 1.3, -0.3, 0.3, 0.3)])
    assert states == {1}
    assert speeds and max(speeds) < 0.45
