"""Navigation tasks of the installed mission server as an operator drives them over TCP, against a
fake navigation stack, robot base and relocation module (fake_move_base) and a recording motion
host on the configured motion port."""
import os
import queue
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from test_operator_link import BUNDLE, Client, Server, frame, read_log, request

FAKE = os.path.join(os.environ.get("NIMB_BUILD_DIR", ""), "tests", "fake_move_base")
MOTION_PORT = 43893
STAIRS_MODE = 603
VELOCITY_CODES = {0x31010130, 0x31010131, 0x31010135}
SNAPSHOTS = BUNDLE + "/system/data/mission_server"
PORTS = {}


def field(text, name):
    match = re.search("<%s>([^<]*)</%s>" % (name, name), text)
    assert match, (name, text)
    return match.group(1)


def goal(x, y, z, yaw, nav_mode, gait=0, value=1, point=1, manner=0):
    names = ["Value", "PosX", "PosY", "PosZ", "AngleYaw", "PointInfo", "MapID", "NavMode", "Manner", "Speed",
             "ObsMode", "Obscacles", "Gait", "Posture", "Terrain"]
    values = [value, x, y, z, yaw, point, 0, nav_mode, manner, 0, 0, 0, gait, 0, 0]
    return "<Items>%s</Items>" % "".join("<%s>%s</%s>" % (n, v, n) for n, v in zip(names, values))


class Fake:
    def __init__(self):
        self.proc = subprocess.Popen([FAKE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())

    def say(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        self.wait(lambda line: line == "ok " + command)

    def wait(self, match, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            self.seen.append(line)
            if match(line):
                return line
        raise AssertionError("no such event; seen: %s" % self.seen[-20:])

    def drain(self):
        while True:
            try:
                self.seen.append(self.lines.get_nowait())
            except queue.Empty:
                return

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


class MotionHost:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", MOTION_PORT))
        self.sock.settimeout(0.2)
        self.frames = []
        self.running = True
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while self.running:
            try:
                data = self.sock.recv(64)
            except socket.timeout:
                continue
            if len(data) >= 8:
                self.frames.append(struct.unpack("<Ii", data[:8]))

    def stairs(self):
        return [value for code, value in self.frames if code == STAIRS_MODE]


@pytest.fixture(scope="module")
def stack():
    motion = MotionHost()
    fake = Fake()
    server = Server("m41")
    PORTS["operator"] = server.port
    client = Client(server.port)
    ids = [0]

    def send(type_, command, items="<Items/>"):
        ids[0] += 1
        client.send(frame(request(type_, command, items), ids[0]))
        return ids[0]

    def answer(frame_id):
        got, text = client.reply()
        assert got == frame_id, text
        return text

    def ask(type_, command, items="<Items/>"):
        return answer(send(type_, command, items))

    end = time.time() + 60
    while field(ask(1001, 4), "NavState") != "0" or field(ask(1001, 2), "Electricity") != "66":
        assert time.time() < end, "navigation or the robot state never became ready"
        time.sleep(0.5)
    yield fake, motion, send, answer, ask
    client.close()
    assert server.stop() == 0
    fake.stop()
    motion.running = False


def test_goal_reaches_move_base_and_ends_normally(stack):
    fake, _, _, _, ask = stack
    fake.say("move_base succeed")
    text = ask(1003, 1, goal(1, 2, 0, 1.5707964, 1))
    assert (field(text, "Tasking"), field(text, "ErrorCode"), field(text, "ErrorStatus")) == ("0", "0", "8960"), text
    sent = fake.wait(lambda line: line.startswith("goal ") and line.split()[2:4] == ["1", "2"]).split()
    assert sent[1] == "move_base" and sent[7] == "map", sent
    x, y, z, qz, qw = map(float, sent[2:7])
    assert (x, y, z) == (1, 2, 0)
    assert abs(qz - 0.7071068) < 1e-6 and abs(qw - 0.7071068) < 1e-6
    fake.drain()
    assert [line for line in fake.seen if line.startswith("obstacle_height")][-1] == "obstacle_height 0.150000"
    assert not [line for line in fake.seen if line.startswith("goal direct_line")]


def test_aborted_goal_ends_with_its_error(stack):
    fake, _, _, _, ask = stack
    fake.say("move_base abort")
    text = ask(1003, 1, goal(3, 0, 0, 0, 1))
    assert (field(text, "Tasking"), field(text, "ErrorCode"), field(text, "ErrorStatus")) == ("0", "1", str(0xA34C))


def test_stairs_up_send_the_stair_frames_and_a_straight_line_goal(stack):
    fake, motion, _, _, ask = stack
    fake.say("direct_line succeed")
    before = len(motion.stairs())
    text = ask(1003, 1, goal(4, 0, 1.0, 0, 1, gait=4))
    assert field(text, "ErrorCode") == "0", text
    sent = fake.wait(lambda line: line.startswith("goal direct_line 4 ")).split()
    assert sent[4] == "1" and sent[7] == "0", sent  # the goal's height, forwards
    deadline = time.time() + 5
    while len(motion.stairs()) < before + 3 and time.time() < deadline:
        time.sleep(0.05)
    assert motion.stairs()[before:] == [1, 1, 1]
    fake.drain()
    assert [line for line in fake.seen if line.startswith("obstacle_height")][-1] == "obstacle_height 0.250000"


def test_stop_nav_cancels_the_running_goal(stack):
    fake, _, send, answer, _ = stack
    fake.say("move_base hang")
    task = send(1003, 1, goal(5, 5, 0, 0, 1, value=9))
    fake.wait(lambda line: line.startswith("goal move_base 5 5"))
    stop = answer(send(1004, 1))
    assert field(stop, "StopState") == "1", stop
    fake.wait(lambda line: line.startswith("preempted move_base"))
    text = answer(task)
    assert (field(text, "Value"), field(text, "Tasking"), field(text, "ErrorCode"),
            field(text, "ErrorStatus")) == ("9", "0", "2", "8962"), text
    fake.say("move_base succeed")
    # The next task is not cancelled by the earlier stop.
    text = answer(send(1003, 1, goal(6, 0, 0, 0, 1)))
    assert field(text, "ErrorCode") == "0", text


def test_route_goals_run_in_order(stack):
    fake, _, _, _, ask = stack
    fake.say("move_base succeed")
    route = goal(1, 0, 0, 0, 1, value=21) + goal(2, 0, 0, 0, 1, value=22) + goal(3, 0, 0, 0, 1, value=23)
    text = ask(1003, 2, route)
    assert (field(text, "Type"), field(text, "Command")) == ("1012", "2"), text
    assert (field(text, "Tasking"), field(text, "ErrorCode")) == ("0", "0"), text
    route_goal = re.compile(r"goal move_base [123] 0 ")
    xs = [fake.wait(route_goal.match).split()[2] for _ in range(3)]
    assert xs == ["1", "2", "3"]


def test_lost_localisation_runs_relocation_and_resumes_the_goal(stack):
    fake, _, send, answer, _ = stack
    fake.say("move_base hang")
    fake.say("reloc finished")
    task = send(1003, 1, goal(7, 0, 0, 0, 1))
    fake.wait(lambda line: line.startswith("goal move_base 7"))
    fake.say("lost 1")
    fake.wait(lambda line: line.startswith("preempted move_base"))
    fake.wait(lambda line: line == "reloc_cmd 1")
    fake.say("lost 0")
    fake.say("move_base succeed")
    fake.wait(lambda line: line == "reloc_cmd 0")
    fake.wait(lambda line: line.startswith("goal move_base 7"))
    text = answer(task)
    assert (field(text, "Tasking"), field(text, "ErrorCode")) == ("0", "0"), text


def test_failed_relocation_fails_the_task(stack):
    fake, _, send, answer, _ = stack
    fake.say("move_base hang")
    fake.say("reloc failed")
    task = send(1003, 1, goal(8, 0, 0, 0, 1))
    fake.wait(lambda line: line.startswith("goal move_base 8"))
    fake.say("lost 1")
    fake.wait(lambda line: line == "reloc_cmd 1")
    fake.say("lost 0")
    text = answer(task)
    assert (field(text, "Tasking"), field(text, "ErrorCode"), field(text, "ErrorStatus")) == ("0", "1", str(0xA313))
    fake.say("status 0")


def snapshots_since(moment):
    return [name for name in os.listdir(SNAPSHOTS)
            if name.startswith("mission_server-") and os.stat(os.path.join(SNAPSHOTS, name)).st_mtime >= moment]


def test_lost_controlling_connection_stops_the_robot(stack):
    fake, motion, _, _, ask = stack
    fake.say("move_base hang")
    # The task's own message claims control; accepting it hands control to this connection.
    controller = Client(PORTS["operator"])
    controller.send(frame(request(1003, 1, goal(9, 9, 0, 0, 1)), 77))
    fake.wait(lambda line: line.startswith("goal move_base 9 9"))
    sent_before = len(motion.frames)
    closed = time.time() - 0.01
    controller.close()
    fake.wait(lambda line: line.startswith("preempted move_base"))
    deadline = time.time() + 10
    while time.time() < deadline:
        zeros = {code for code, value in motion.frames[sent_before:] if code in VELOCITY_CODES and value == 0}
        if zeros == VELOCITY_CODES and "有连接断开，自动停止任务" in read_log():
            break
        time.sleep(0.1)
    assert zeros == VELOCITY_CODES, motion.frames[sent_before:]
    assert "有连接断开，自动停止任务" in read_log()
    # The stop left a time-stamped copy of the state, and the robot takes the next task.
    while not snapshots_since(closed) and time.time() < deadline:
        time.sleep(0.1)
    assert snapshots_since(closed)
    fake.say("move_base succeed")
    text = ask(1003, 1, goal(10, 0, 0, 0, 1))
    assert (field(text, "Tasking"), field(text, "ErrorCode")) == ("0", "0"), text
