"""The whole operator road: the installed mission server driven over TCP as an operator drives it,
with every peer faked and listening (road_harness). One program start serves the table of
scenarios, run in order; each step checks the reply and what the peer received."""
import glob
import os
import re
import select
import time

import pytest

from road_harness import (CHARGE, DATA_DIR, LAUNCHER_FAST_LIO, MAPS, MOTION_FORWARD_BACKWARD, MOTION_LEFT_RIGHT,
                          MOTION_TURNLEFT_TURNRIGHT, START_FORCE_MODE, STAND_UP_DOWN, VMAP_INPUT_SOURCE,
                          VMAP_TERRAIN_MODE, Road)
from test_navigation_tasks import field, goal
from test_operator_link import snapshot_global, wait_for

REFUSED = 0xABDF
TASK_DONE, CONNECTION_LOST = 0x2300, 0xA34A
ZERO_VELOCITY = [(MOTION_FORWARD_BACKWARD, 0), (MOTION_TURNLEFT_TURNRIGHT, 0), (MOTION_LEFT_RIGHT, 0)]


def led(red, green, blue, period, luminance):
    return "<Items><Red>%s</Red><Green>%s</Green><Blue>%s</Blue><PER>%s</PER><LUM>%s</LUM></Items>" % (
        red, green, blue, period, luminance)


def outcome(text):
    return field(text, "Tasking"), field(text, "ErrorCode"), field(text, "ErrorStatus")


def state(op, kind, name):
    return field(op.ask(1001, kind), name)


def wait_state(op, kind, name, value, timeout=20):
    assert wait_for(lambda: state(op, kind, name) == value, timeout), (kind, name, value, op.ask(1001, kind))


def no_more_replies(op, seconds=1.0):
    return select.select([op.client.sock], [], [], seconds)[0] == []


@pytest.fixture(scope="module")
def road():
    r = Road("m41")
    op = r.operator()
    r.wait_ready(op)
    yield r, op
    assert r.stop() == 0


def claim_control(road, op):
    road.robot_base.say("move_base succeed")
    # The snapshot shows the connection (Global/Socket) and no controller yet (never written: 0).
    assert wait_for(lambda: (g := snapshot_global()).get("Socket") == 2 and g.get("EmployerFd", 0) in (-1, 0))
    mark, peers_mark = road.robot_base.mark(), road.peers.mark()
    text = op.ask(1003, 1, goal(1, 2, 0, 0, 1, value=11))
    assert outcome(text) == ("0", "0", str(TASK_DONE)), text
    assert field(text, "Value") == "11"
    assert road.robot_base.wait_for(mark, "goal move_base ")[0].split()[2:4] == ["1", "2"]
    # Before the goal: the app link node takes the navigation velocities (input source 2) and the
    # terrain mode of Terrain 0 (3); the lidar odometry module is stopped (not mixed terrain).
    assert road.peers.wait_for(peers_mark, "vmap %d " % VMAP_INPUT_SOURCE)[0] == "vmap %d 2" % VMAP_INPUT_SOURCE
    assert road.peers.wait_for(peers_mark, "vmap %d " % VMAP_TERRAIN_MODE)[0] == "vmap %d 3" % VMAP_TERRAIN_MODE
    assert road.peers.wait_for(peers_mark, "launcher ") == ["launcher %d 0" % LAUNCHER_FAST_LIO]
    # The claim became control once the task was accepted.
    assert wait_for(lambda: snapshot_global().get("EmployerFd", -1) > 0)
    assert snapshot_global().get("TobeEmployerFd") in (-1, 0)


def stand_up(road, op):
    road.robot_base.say("basic 0")  # lying down
    wait_state(op, 2, "MotionState", "0")
    mark = road.motion.mark()
    text = op.ask(2, 11)
    assert field(text, "ErrorCode") == "0", text
    # Stand up until the controller reports it, then force mode until standing.
    sent = [code for code, _ in road.motion.wait_for(mark, {STAND_UP_DOWN, START_FORCE_MODE}, 2)]
    assert sent[0] == STAND_UP_DOWN and START_FORCE_MODE in sent, sent
    assert sent.index(START_FORCE_MODE) > sent.index(STAND_UP_DOWN)
    wait_state(op, 2, "MotionState", "3")


def walk(road, op):
    mark = road.peers.mark()
    assert field(op.ask(2, 1, "<Items><Speed>0.3</Speed></Items>"), "ErrorCode") == "0"
    assert field(op.ask(2, 3, "<Items><Speed>0.2</Speed></Items>"), "ErrorCode") == "0"
    assert field(op.ask(2, 2, "<Items><Speed>-1</Speed></Items>"), "ErrorCode") == "0"  # the default speed
    assert road.peers.wait_for(mark, "cmd_vel ", 3) == ["cmd_vel 0.3 0 0", "cmd_vel 0 0 0.2", "cmd_vel -0.5 0 0"]
    motion_mark, mark = road.motion.mark(), road.peers.mark()
    assert field(op.ask(2, 7), "ErrorCode") == "0"
    assert road.motion.wait_for(motion_mark, {code for code, _ in ZERO_VELOCITY}, 3) == ZERO_VELOCITY
    assert road.peers.wait_for(mark, "cmd_vel ") == ["cmd_vel 0 0 0"]


def route(road, op):
    road.robot_base.say("move_base succeed")
    mark = road.robot_base.mark()
    text = op.ask(1003, 2, goal(1, 0, 0, 0, 1, value=21) + goal(2, 0, 0, 0, 1, value=22))
    assert (field(text, "Type"), field(text, "Command")) == ("1012", "2"), text
    assert outcome(text)[:2] == ("0", "0"), text
    assert no_more_replies(op)  # one reply for the whole route
    goals = road.robot_base.wait_for(mark, "goal move_base ", 2)
    assert [g.split()[2:4] for g in goals] == [["1", "0"], ["2", "0"]], goals


def pause_resume(road, op):
    road.robot_base.say("move_base hang")
    road.robot_base.say("reloc finished")
    mark = road.robot_base.mark()
    task = op.send(1003, 1, goal(7, 0, 0, 0, 1))
    road.robot_base.wait_for(mark, "goal move_base 7")
    road.robot_base.say("lost 1")
    road.robot_base.wait_for(mark, "preempted move_base")
    road.robot_base.wait_for(mark, "reloc_cmd 1")
    road.robot_base.say("lost 0")
    road.robot_base.say("move_base succeed")
    road.robot_base.wait_for(mark, "reloc_cmd 0")
    road.robot_base.wait_for(mark, "goal move_base 7", 2)  # the goal again
    text = op.answer(task)
    assert outcome(text) == ("0", "0", str(TASK_DONE)), text


def charge(command, value, charge_state, on_dock):
    """GoCharge (2-15) or ExitCharge (2-16): one request to the docking node, its status polled
    until it reports charging or idle."""
    def scenario(road, op):
        mark = road.peers.mark()
        text = op.ask(2, command)
        assert field(text, "ErrorCode") == "0", text
        assert road.peers.wait_for(mark, "dock ") == ["dock %d %d" % (CHARGE, value)]
        assert state(op, 6, "ChargeState") == charge_state
        wait_state(op, 2, "OnDockState", on_dock)
    return scenario


def silent_docking_node(road, op):
    road.peers.say("dock silent")
    try:
        mark = road.peers.mark()
        started = time.time()
        op.client.sock.settimeout(120)  # a wait past the bound shows as the bound's failure
        text = op.ask(2, 15)
        took = time.time() - started
        assert field(text, "ErrorCode") == str(0xA344), text  # not answered, after its retries
        assert took < 30
        assert set(road.peers.since(mark, "dock ")) == {"dock %d 1" % CHARGE}
        assert len(road.peers.since(mark, "dock ")) > 1
    finally:
        op.client.sock.settimeout(30)
        road.peers.say("dock answer")


def led_colour(road, op):
    before = len(road.led.received())
    text = op.ask(1002, 1, led(44, 255, 0, 1, 100))
    assert field(text, "ErrorCode") == "0", text
    want = bytes.fromhex("FA2CFF00016490")
    assert wait_for(lambda: want in road.led.received()[before:], 5), road.led.received()[before:].hex()
    # 300 is refused, not wrapped to 44 (which would send the same frame again).
    before = len(road.led.received())
    text = op.ask(1002, 1, led(300, 255, 0, 1, 100))
    assert field(text, "ErrorCode") == str(REFUSED), text
    time.sleep(1.0)
    assert want not in road.led.received()[before:]


def map_update(road, op):
    mark = road.peers.mark()
    text = op.ask(1005, 2, "<Items><Value>7</Value></Items>")
    assert field(text, "ErrorCode") == "0", text
    assert road.peers.wait_for(mark, "map_update ") == ["map_update 7"]


def switch_map(road, op):
    road.robot_base.say("move_base succeed")
    mark = road.peers.mark()
    items = goal(3, 0, 0, 0, 1).replace("<MapID>0</MapID>", "<MapID>1</MapID>")
    text = op.ask(1003, 1, items)
    assert outcome(text)[:2] == ("0", "0"), text
    assert road.peers.wait_for(mark, "change_map ") == ["change_map " + road.map_1]
    assert state(op, 9, "MapName") == "map_1.pgm"
    mark = road.peers.mark()
    text = op.ask(1003, 1, goal(3, 0, 0, 0, 1))  # back to map 0
    assert outcome(text)[:2] == ("0", "0"), text
    assert road.peers.wait_for(mark, "change_map ") == ["change_map " + MAPS + "map_0.yaml"]


def snapshots_since(moment):
    """Names of the time-stamped copies written since the moment (a copy of the same second as an
    earlier one replaces it)."""
    return sorted(os.path.basename(p) for p in glob.glob(DATA_DIR + "mission_server-*.json")
                  if os.stat(p).st_mtime >= moment)


def snapshot_after_task(road, op):
    old = DATA_DIR + "mission_server-20200101_000000.json"
    with open(old, "w") as f:
        f.write("{}")
    started = time.time() - 0.01
    road.robot_base.say("move_base succeed")
    text = op.ask(1003, 1, goal(2, 2, 0, 0, 1))
    assert outcome(text)[:2] == ("0", "0"), text
    assert wait_for(lambda: snapshots_since(started), 10)
    stamp = re.fullmatch(r"mission_server-(\d{8}_\d{6})\.json", snapshots_since(started)[-1]).group(1)
    age = time.time() - time.mktime(time.strptime(stamp, "%Y%m%d_%H%M%S"))
    assert -5 < age < 120, stamp
    assert not os.path.exists(old)  # older than 7 days
    assert os.path.exists(DATA_DIR + "mission_server.json")


def dock_at_charge_point(road, op):
    road.robot_base.say("move_base succeed")
    mark = road.peers.mark()
    text = op.ask(1003, 1, goal(0.5, 0, 0, 0, 1, point=3))
    assert outcome(text)[:2] == ("0", "0"), text
    assert road.peers.wait_for(mark, "dock ") == ["dock %d 1" % CHARGE]
    assert state(op, 6, "ChargeState") == "2"


def leave_pile_before_task(road, op):
    road.peers.say("dock status 2")  # charging on the pile
    wait_state(op, 2, "OnDockState", "1")
    road.robot_base.say("move_base succeed")
    peers_mark, base_mark = road.peers.mark(), road.robot_base.mark()
    text = op.ask(1003, 1, goal(4, 4, 0, 0, 1))
    assert outcome(text)[:2] == ("0", "0"), text
    assert road.peers.wait_for(peers_mark, "dock ") == ["dock %d 0" % CHARGE]
    # Relocated at the charge point stored by the last charge-point goal.
    assert road.peers.wait_for(peers_mark, "initialpose ")[0].split()[1:3] == ["0.5", "0"]
    assert road.robot_base.wait_for(base_mark, "goal move_base ")[0].split()[2:4] == ["4", "4"]
    assert state(op, 6, "ChargeState") == "0"


def lose_controller(road, op):
    """A new connection claims control with a goal that runs until it is cancelled, then goes: the
    task ends with 0xA34A (seen from another connection), the goal is cancelled, the robot is
    stopped at the motion host and on "/cmd_vel", and control is released."""
    road.robot_base.say("move_base hang")
    mark = road.robot_base.mark()
    controller = road.operator()
    controller.send(1003, 1, goal(9, 9, 0, 0, 1))
    road.robot_base.wait_for(mark, "goal move_base 9 9")
    assert wait_for(lambda: snapshot_global().get("EmployerFd", -1) > 0)
    # Remote control is refused while the task runs, and nothing moves.
    peers_mark = road.peers.mark()
    text = op.ask(2, 1, "<Items><Speed>0.3</Speed></Items>")
    assert field(text, "ErrorCode") == str(0x5001), text
    time.sleep(0.5)
    assert road.peers.since(peers_mark, "cmd_vel ") == []

    motion_mark, peers_mark = road.motion.mark(), road.peers.mark()
    controller.close()
    road.robot_base.wait_for(mark, "preempted move_base")
    wait_state(op, 16, "ErrorStatus", str(CONNECTION_LOST))
    check = op.ask(1004, 2)
    assert (field(check, "ErrorCode"), field(check, "Status")) == ("0", "0"), check  # no task runs
    assert road.motion.wait_for(motion_mark, {c for c, _ in ZERO_VELOCITY}, 3) == ZERO_VELOCITY
    assert "cmd_vel 0 0 0" in road.peers.wait_for(peers_mark, "cmd_vel ")
    assert wait_for(lambda: snapshot_global().get("EmployerFd") == -1)
    road.robot_base.say("move_base succeed")


SCENARIOS = [
    pytest.param(claim_control, id="claim_control"),
    pytest.param(stand_up, id="stand_up"),
    pytest.param(walk, id="walk"),
    pytest.param(route, id="two_goal_route"),
    pytest.param(pause_resume, id="pause_resume"),
    pytest.param(charge(15, 1, "2", "1"), id="dock_and_charge"),
    pytest.param(charge(16, 0, "0", "0"), id="leave_the_pile"),
    pytest.param(silent_docking_node, id="silent_docking_node"),
    pytest.param(led_colour, id="set_led"),
    pytest.param(map_update, id="map_update"),
    pytest.param(switch_map, id="switch_map"),
    pytest.param(snapshot_after_task, id="snapshot"),
    pytest.param(dock_at_charge_point, id="goal_docks_at_charge_point"),
    pytest.param(leave_pile_before_task, id="task_leaves_the_pile_first"),
    pytest.param(lose_controller, id="lost_controller_stops_the_robot"),
]


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_operator_scenario(road, scenario):
    scenario(*road)
