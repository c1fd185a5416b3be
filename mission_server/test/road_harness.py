"""The installed mission server with every peer it talks to: the navigation stack, robot base and
relocation module (fake_move_base), a recording motion host, the docking node, app link node,
launcher and map services (fake_peer_nodes), and a pty as the LED device. Shared by the operator
road scenarios and the whole-road benchmark."""
import os
import pty
import queue
import select
import shutil
import socket
import struct
import subprocess
import threading
import time
import tty

from test_navigation_tasks import Fake, field
from test_operator_link import BUNDLE, Client, Server, frame, free_port, free_udp_base, request

TESTS = os.path.join(os.environ.get("NIMB_BUILD_DIR", ""), "tests")
MAPS = BUNDLE + "/app/maps/"
MAP_OVERRIDE = BUNDLE + "/system/conf/mission_server/map.toml"
DATA_DIR = BUNDLE + "/system/data/mission_server/"

# Motion host codes the scenarios look at.
STAND_UP_DOWN = 0x31010202
START_FORCE_MODE = 0x3101020A
MOTION_FORWARD_BACKWARD = 0x31010130
MOTION_LEFT_RIGHT = 0x31010131
MOTION_TURNLEFT_TURNRIGHT = 0x31010135
# Peer codes.
CHARGE = 0x91910250
LAUNCHER_FAST_LIO = 0x0BAA0001
VMAP_TERRAIN_MODE = 0x3101EE01
VMAP_INPUT_SOURCE = 0x3101EE03


class LineProgram(Fake):
    """A fake program with fake_move_base's line protocol: commands on stdin, events on stdout."""

    def __init__(self, name):
        self.proc = subprocess.Popen([os.path.join(TESTS, name)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        self.seen = []
        self.write_lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def say(self, command):
        with self.write_lock:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
        self.wait(lambda line: line == "ok " + command)

    def tell(self, command):
        """A command without waiting for its confirmation (from another thread)."""
        with self.write_lock:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()

    def mark(self):
        self.drain()
        return len(self.seen)

    def since(self, mark, prefix):
        """The event lines since the mark that start with the prefix, in order."""
        self.drain()
        return [line for line in self.seen[mark:] if line.startswith(prefix)]

    def wait_for(self, mark, prefix, count=1, timeout=20):
        """Waits until `count` events with the prefix have come since the mark; their lines."""
        end = time.time() + timeout
        while len(self.since(mark, prefix)) < count:
            assert time.time() < end, "%d x %r not seen; seen: %s" % (count, prefix, self.seen[mark:][-20:])
            time.sleep(0.05)
        return self.since(mark, prefix)


class PeerNodes(LineProgram):
    """fake_peer_nodes; its first line names its ports."""

    def __init__(self):
        super().__init__("fake_peer_nodes")
        words = self.wait(lambda line: line.startswith("ports ")).split()
        self.ports = {"CHARGE_PORT": int(words[2]), "VMAP_PORT": int(words[4]), "LAUNCHER_VOS_PORT": int(words[6])}


class MotionHost:
    """Records every datagram on a free loopback port as (time, code, value); plays the locomotion
    controller for the stand-up: a stand-up frame makes the robot report 1 (stood up), a force-mode
    frame 3 (standing), through the robot base's "basic" command."""

    def __init__(self, robot_base):
        self.robot_base = robot_base
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(0.2)
        self.lock = threading.Lock()
        self.frames = []
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        reactions = {STAND_UP_DOWN: "basic 1", START_FORCE_MODE: "basic 3"}
        while self.running:
            try:
                data = self.sock.recv(128)
            except socket.timeout:
                continue
            at = time.monotonic()
            if len(data) < 8:
                continue
            code, value = struct.unpack("<Ii", data[:8])
            with self.lock:
                self.frames.append((at, code, value))
            if code in reactions:
                self.robot_base.tell(reactions[code])

    def mark(self):
        with self.lock:
            return len(self.frames)

    def since(self, mark, codes=None):
        with self.lock:
            return [(c, v) for _, c, v in self.frames[mark:] if codes is None or c in codes]

    def wait_for(self, mark, codes, count, timeout=10):
        """Waits until `count` frames with one of the codes have come since the mark; (code, value)s."""
        end = time.time() + timeout
        while len(self.since(mark, codes)) < count and time.time() < end:
            time.sleep(0.02)
        return self.since(mark, codes)

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)
        self.sock.close()


class LedDevice:
    """A pty whose slave side is the LED device; everything written to it is collected."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.master)
        self.path = os.ttyname(self.slave)
        self.lock = threading.Lock()
        self.bytes = b""
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            if select.select([self.master], [], [], 0.2)[0]:
                try:
                    chunk = os.read(self.master, 256)
                except OSError:
                    return
                with self.lock:
                    self.bytes += chunk

    def received(self):
        with self.lock:
            return self.bytes

    def stop(self):
        self.running = False
        self.thread.join(timeout=5)
        os.close(self.master)
        os.close(self.slave)


def add_second_map():
    """Map 1: a copy of the shipped map under another name, entered in the map override."""
    for suffix in (".pgm", ".yaml", ".pcd"):
        shutil.copyfile(MAPS + "map_0" + suffix, MAPS + "map_1" + suffix)
    with open(MAP_OVERRIDE, "w") as f:
        f.write('["1"]\nmap_path = "%s"\nmap_perfix = "map_1"\nmap_suffix = [".pgm", ".yaml", ".pcd"]\n' % MAPS)
    return MAPS + "map_1.yaml"


class Operator:
    """One operator connection with its own frame ids."""

    def __init__(self, port):
        self.client = Client(port)
        self.next_id = 0

    def send(self, type_, command, items="<Items/>"):
        self.next_id = self.next_id % 65535 + 1
        self.client.send(frame(request(type_, command, items), self.next_id))
        return self.next_id

    def answer(self, frame_id):
        got, text = self.client.reply()
        assert got == frame_id, (frame_id, text)
        return text

    def ask(self, type_, command, items="<Items/>"):
        return self.answer(self.send(type_, command, items))

    def close(self):
        self.client.close()


class Road:
    """Every fake started, then the program pointed at them."""

    def __init__(self, model="m41"):
        self.robot_base = LineProgram("fake_move_base")
        self.peers = PeerNodes()
        self.motion = MotionHost(self.robot_base)
        self.led = LedDevice()
        self.map_1 = add_second_map()
        port = free_port()
        settings = dict(self.peers.ports, HOST_PORT=port, LOCAL_PORT=free_udp_base(), MOTION_PORT=self.motion.port)
        override = "".join("%s = %d\n" % item for item in sorted(settings.items()))
        override += 'LED_SERIAL = "%s"\n' % self.led.path
        self.server = Server(model, start=False, override=override)
        self.server.port = port
        self.server.wait_listening()
        self.operators = []

    def operator(self):
        op = Operator(self.server.port)
        self.operators.append(op)
        return op

    def wait_ready(self, op, timeout=60):
        """The robot state, navigation and the "/cmd_vel" listener have reached the program."""
        end = time.time() + timeout
        while field(op.ask(1001, 4), "NavState") != "0" or field(op.ask(1001, 2), "Electricity") != "66":
            assert time.time() < end, "navigation or the robot state never became ready"
            time.sleep(0.5)
        while True:
            op.ask(2, 7)  # zero velocity until the velocity listener is connected
            mark = self.peers.mark()
            time.sleep(0.5)
            if self.peers.since(mark, "cmd_vel "):
                return
            assert time.time() < end, "no velocity ever reached the listener"

    def stop(self):
        for op in self.operators:
            try:
                op.close()
            except OSError:
                pass
        status = self.server.stop()
        self.peers.stop()
        self.robot_base.stop()
        self.motion.stop()
        self.led.stop()
        return status
