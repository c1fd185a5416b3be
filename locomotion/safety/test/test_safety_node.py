"""The safety node against a real ROS master: it is started per test with its private
parameters, fed by the input doubles, and judged by what it publishes."""
import math
import os
import signal
import subprocess
import time

import pytest
import rospy
from geometry_msgs.msg import Twist
from std_msgs.msg import Float64, Int32, UInt16

from nimb_testing.ros_fixtures import TopicRecorder, ros_node_fixture
from nimb_testing.safety_inputs import MAP_TOPICS, Scene, SafetyInputs
from nimb_testing.waiting import wait_until

NODE = os.path.join(os.environ["NIMB_BUILD_DIR"], "devel", "lib", "safety", "safety")
CODES = {0: 0x0600, 1: 0x0600, 2: 0x8601, 3: 0x8604, 4: 0x8602, 5: 0x8603}


ros_node = ros_node_fixture("safety_test")


class Recorder(TopicRecorder):
    """Everything the node publishes on its output and state topics, with receipt times."""

    TOPICS = {"/cmd_vel_corrected": Twist, "/vel_correct_state": Int32, "/nimb_error_code": UInt16,
              "/slow_t_state": Float64, "/stop_t_state": Float64, "/vel_source_state": Int32,
              "/brake_mode_state": Int32}

    def wait_for(self, what, timeout=10.0):
        return wait_until(what, timeout)


def fresh_parameters():
    """Private parameters given on a command line stay on the master: clear those of a former run."""
    try:
        rospy.delete_param("/safety")
    except KeyError:
        pass


def velocities(messages):
    return [(round(m.linear.x, 6), round(m.linear.y, 6), round(m.angular.z, 6)) for m in messages]


@pytest.fixture
def rig(request):
    """Starts the node with the test's private parameters (indirect parameter), the inputs and a
    recorder."""
    params = getattr(request, "param", {})
    fresh_parameters()
    recorder = Recorder()
    inputs = SafetyInputs()
    args = [NODE] + ["_%s:=%s" % (k, v) for k, v in params.items()]
    node = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert recorder.wait_for(lambda: recorder.since("/vel_correct_state", 0)), "node does not report"
        assert recorder.wait_for(lambda: all(p.get_num_connections() > 0 for p in inputs.publishers()))
        yield inputs, recorder, node
    finally:
        inputs.close()
        recorder.close()
        if node.poll() is None:
            node.send_signal(signal.SIGINT)
            try:
                node.wait(timeout=15)
            except subprocess.TimeoutExpired:
                node.kill()
                node.wait()


def settle(recorder, seconds=1.0):
    """Lets the node run on the current inputs; returns the time the quiet window starts."""
    time.sleep(seconds)
    return time.monotonic()


def outputs(recorder, t0, count=5):
    """The velocities published from t0 on, once there are at least count of them."""
    assert recorder.wait_for(lambda: len(recorder.since("/cmd_vel_corrected", t0)) >= count)
    assert recorder.wait_for(lambda: len(recorder.since("/nimb_error_code", t0)) >= count)
    return set(velocities(recorder.since("/cmd_vel_corrected", t0)))


def last_state_and_code(recorder, t0):
    states = [m.data for m in recorder.since("/vel_correct_state", t0)]
    codes = [m.data for m in recorder.since("/nimb_error_code", t0)]
    return states, codes


@pytest.mark.parametrize("rig, present, expected", [
    ({}, (), {2, 3, 4}),
    ({}, ("odometry", "map"), {2}),
    ({}, ("command", "map"), {3}),
    ({}, ("command", "odometry"), {4}),
    ({"mode": 2}, ("command", "odometry", "map"), {2}),  # a handle command while the source is 2
], indirect=["rig"])
def test_missing_inputs_give_their_states_and_no_velocity(rig, present, expected):
    inputs, recorder, _ = rig
    if "odometry" in present:
        inputs.set_odometry()
    if "map" in present:
        inputs.set_scene(Scene())
    if "command" in present:
        inputs.set_handle(0.5, 0.0, 0.0)
    t0 = settle(recorder, 1.0)
    assert recorder.wait_for(lambda: len(recorder.since("/nimb_error_code", t0)) >= 10)
    states, codes = last_state_and_code(recorder, t0)
    # Several states of one pass follow each other at once, so a subscriber may miss all but
    # the last of them.
    assert max(expected) in states and set(states) <= expected
    assert set(codes) <= {CODES[s] for s in expected}
    assert recorder.since("/cmd_vel_corrected", 0) == []


def test_free_handle_command_passes_scaled_and_cmd_vel_is_ignored(rig):
    inputs, recorder, _ = rig
    inputs.set_scene(Scene())
    inputs.set_odometry()
    inputs.set_handle(0.5, 0.5, 0.5)
    inputs.set_cmd_vel(0.1, 0.0, 0.0)  # source 1: not taken
    t0 = settle(recorder, 1.5)
    # 0.5 x 0.6 m/s, 0.5 x 0.15 m/s, 0.5 x 0.45 rad/s halved while moving in x and y
    assert outputs(recorder, t0) == {(0.3, 0.075, 0.1125)}
    states, codes = last_state_and_code(recorder, t0)
    assert set(states) == {0} and set(codes) == {0x0600}


@pytest.mark.parametrize("rig", [{"mode": 2, "only_brake": "true", "slow_t": 2.0}], indirect=True)
def test_obstacle_ahead_slows_then_stops_the_command(rig):
    inputs, recorder, _ = rig
    inputs.set_odometry(0.5)
    inputs.set_cmd_vel(0.5, 0.0, 0.0)
    inputs.set_scene(Scene(obstacles=Scene.wall(1.925)))
    t0 = settle(recorder, 1.5)
    assert outputs(recorder, t0) == {(0.5, 0.0, 0.0)}

    # The front edge meets a wall at 1.025 m 1.0 s after the delay: inside the slow time of 2 s.
    inputs.set_scene(Scene(obstacles=Scene.wall(1.025)))
    t0 = settle(recorder, 1.0)
    assert outputs(recorder, t0) == {(0.35, 0.0, 0.0)}
    states, _ = last_state_and_code(recorder, t0)
    assert set(states) == {1}

    # At 0.775 m the collision is 0.7 s away: inside the stop time of 1 s.
    inputs.set_scene(Scene(obstacles=Scene.wall(0.775)))
    t0 = settle(recorder, 1.0)
    assert outputs(recorder, t0) == {(0.0, 0.0, 0.0)}
    states, codes = last_state_and_code(recorder, t0)
    assert set(states) == {1} and set(codes) == {0x0600}


def drive_on_a_free_map(inputs, recorder):
    """Navigation command (0.3, 0, 0) on a free map, passed unchanged once settled."""
    inputs.set_odometry()
    inputs.set_cmd_vel(0.3, 0.0, 0.0)
    inputs.set_scene(Scene())
    t0 = settle(recorder, 1.5)
    assert outputs(recorder, t0) == {(0.3, 0.0, 0.0)}


@pytest.mark.parametrize("rig", [{"mode": 2}], indirect=True)
def test_stale_map_stops_with_state_five_then_a_stale_command_falls_silent(rig):
    inputs, recorder, _ = rig
    drive_on_a_free_map(inputs, recorder)

    inputs.set_scene(Scene(), age=0.8)  # maps keep coming, each older than 0.5 s
    t0 = settle(recorder, 1.0)
    assert outputs(recorder, t0) == {(0.0, 0.0, 0.0)}
    states, codes = last_state_and_code(recorder, t0)
    assert set(states) == {5} and set(codes) == {0x8603}

    inputs.stop_commands()
    time.sleep(1.5)  # the command is now older than 1 s
    t0 = time.monotonic()
    time.sleep(1.0)
    assert recorder.since("/cmd_vel_corrected", t0) == []
    assert recorder.since("/vel_correct_state", t0) == []


def stop_odometry(inputs):
    inputs.odometry.set(None)


@pytest.mark.parametrize("rig, stop, state", [
    ({"mode": 2}, SafetyInputs.stop_commands, 2),  # the command is older than 1 s
    ({"mode": 2}, stop_odometry, 3),               # the odometry is older than 0.5 s
], indirect=["rig"])
def test_input_that_stops_reports_its_state_after_one_zero_velocity(rig, stop, state):
    inputs, recorder, _ = rig
    drive_on_a_free_map(inputs, recorder)
    stop(inputs)
    t_stop = time.monotonic()
    time.sleep(2.0)
    t0 = time.monotonic()
    time.sleep(1.0)
    states, codes = last_state_and_code(recorder, t0)
    assert states and set(states) == {state} and set(codes) == {CODES[state]}
    assert recorder.since("/cmd_vel_corrected", t0) == []
    after = velocities(recorder.since("/cmd_vel_corrected", t_stop))
    assert after[-1] == (0.0, 0.0, 0.0)
    assert after.count((0.0, 0.0, 0.0)) == 1
    assert set(after[:-1]) <= {(0.3, 0.0, 0.0)}


def test_bad_settings_are_rejected_and_keep_the_old_values(rig):
    inputs, recorder, _ = rig
    pubs = {name: rospy.Publisher(name, kind, queue_size=10)
            for name, kind in (("/slow_t", Float64), ("/stop_t", Float64), ("/vel_source", Int32),
                               ("/brake_mode", Int32))}
    assert recorder.wait_for(lambda: all(p.get_num_connections() > 0 for p in pubs.values()))
    for value in (math.nan, -1.0, math.inf):
        pubs["/slow_t"].publish(Float64(value))
        pubs["/stop_t"].publish(Float64(value))
        time.sleep(0.1)
    for value in (7, -1):
        pubs["/vel_source"].publish(Int32(value))
        time.sleep(0.1)
    pubs["/brake_mode"].publish(Int32(3))
    t0 = settle(recorder, 0.5)
    assert recorder.wait_for(lambda: len(recorder.since("/stop_t_state", t0)) >= 3)
    assert {m.data for m in recorder.since("/slow_t_state", t0)} == {1.0}
    assert {m.data for m in recorder.since("/stop_t_state", t0)} == {1.0}
    assert {m.data for m in recorder.since("/vel_source_state", t0)} == {1}
    assert {m.data for m in recorder.since("/brake_mode_state", t0)} == {2}

    pubs["/slow_t"].publish(Float64(1.5))
    pubs["/vel_source"].publish(Int32(2))
    pubs["/brake_mode"].publish(Int32(1))
    t0 = settle(recorder, 0.5)
    assert recorder.wait_for(lambda: len(recorder.since("/slow_t_state", t0)) >= 3)
    assert {m.data for m in recorder.since("/slow_t_state", t0)} == {1.5}
    assert {m.data for m in recorder.since("/vel_source_state", t0)} == {2}
    assert {m.data for m in recorder.since("/brake_mode_state", t0)} == {1}
    for p in pubs.values():
        p.unregister()


def test_maps_without_a_layer_or_with_bad_sizes_are_dropped_and_the_node_runs_on(rig):
    inputs, recorder, node = rig
    inputs.set_odometry()
    inputs.set_handle(0.5, 0.0, 0.0)
    inputs.set_scene(Scene(), layers=("elevation",))
    t0 = settle(recorder, 1.0)
    broken = Scene().message(rospy.Time.now())
    broken.data[1].data = broken.data[1].data[:-1]
    inputs.set_raw_map(broken)
    time.sleep(1.0)
    states, codes = last_state_and_code(recorder, t0)
    assert set(states) == {4} and set(codes) == {0x8602}
    assert recorder.since("/cmd_vel_corrected", 0) == []
    assert node.poll() is None

    inputs.use_map_topic(MAP_TOPICS[1])  # a good map on the other topic is taken at once
    inputs.set_scene(Scene())
    assert recorder.wait_for(lambda: len(recorder.since("/cmd_vel_corrected", t0)) >= 3)
    assert velocities(recorder.since("/cmd_vel_corrected", t0))[-1] == (0.3, 0.0, 0.0)


@pytest.mark.parametrize("params, why, names", [
    ({"predict_dt": 0.0, "acc_x": 0}, "must be positive and finite", ["acc_x", "predict_dt"]),
    ({"detect_dt": -0.2, "rate": 0, "vel_yaw_max": 0.0}, "must be positive and finite",
     ["vel_yaw_max", "rate", "detect_dt"]),
    ({"len_base_front": -0.5, "len_base_side": 0.0}, "must be positive and finite",
     ["len_base_front", "len_base_side"]),
    ({"predict_dt": 0.0005, "detect_dt": 0.02}, "a pass would overrun its period",
     ["predict_dt 0.0005 < 0.001", "detect_dt 0.02 < 0.05"]),
])
def test_parameters_that_would_hang_or_divide_by_zero_stop_the_node(params, why, names):
    fresh_parameters()
    args = [NODE] + ["_%s:=%s" % (k, v) for k, v in params.items()]
    result = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert result.returncode != 0
    message = [line for line in result.stderr.splitlines() if "Invalid safety parameters" in line][-1]
    assert message.endswith("(%s): %s" % (why, ", ".join(names)))
