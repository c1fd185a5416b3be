"""The installed mission server against raw TCP clients on loopback, inside a private bundle copy."""
import contextlib
import json
import os
import resource
import select
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

BUNDLE = "/home/qel/vq_nimb"
PROGRAM = BUNDLE + "/app/lib/mission_server/mission_server"
OVERRIDE = BUNDLE + "/system/conf/mission_server/config.toml"
TREES = BUNDLE + "/app/xml"
LOG = BUNDLE + "/system/log/mission_server.log"
SNAPSHOT = BUNDLE + "/system/data/mission_server/mission_server.json"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_base():
    """A port p with p, p + 1 and p + 2 free for UDP: the peer links bind all three."""
    for _ in range(200):
        socks = []
        try:
            first = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            socks.append(first)
            first.bind(("127.0.0.1", 0))
            base = first.getsockname()[1]
            if base + 2 > 65535:
                continue
            for k in (1, 2):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", base + k))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no three free UDP ports in a row")


def frame(body, frame_id):
    return b"\xeb\x90\xeb\x90" + struct.pack("<HH", len(body), frame_id) + b"\0" * 8 + body


def request(type_, command, items=""):
    return ("<?xml version='1.0' encoding='utf-8'?><PatrolDevice><Type>%s</Type><Command>%s</Command>"
            "<Time>2024-01-01 00:00:00</Time>%s</PatrolDevice>" % (type_, command, items)).encode()


def read_log():
    try:
        with open(LOG, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)

    def send(self, data):
        self.sock.sendall(data)

    def exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            assert chunk, "the server closed the connection"
            data += chunk
        return data

    def reply(self):
        """(frame id, payload text) of the next reply."""
        head = self.exactly(16)
        assert head[:4] == b"\xeb\x90\xeb\x90" and head[8:] == b"\0" * 8, head
        length, frame_id = struct.unpack("<HH", head[4:8])
        return frame_id, self.exactly(length).decode()

    def close(self):
        self.sock.close()


class Server:
    def __init__(self, model="m41", start=True, max_files=None, override=""):
        self.port = free_port()
        with open(OVERRIDE, "w") as f:
            f.write(override or "HOST_PORT = %d\nLOCAL_PORT = %d\n" % (self.port, free_udp_base()))
        self.log_start = len(read_log())

        def limit():
            if max_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))

        self.proc = subprocess.Popen([PROGRAM, model], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=limit)
        if start:
            self.wait_listening()

    def wait_listening(self, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            assert self.proc.poll() is None, self.proc.communicate()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise AssertionError("the server does not listen")

    def log(self):
        return read_log()[self.log_start:]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    assert s.stop() == 0


def items(text):
    return text.split("<Items>")[1].split("</Items>")[0] if "<Items>" in text else ""


def test_good_request_reply_carries_frame_id(server):
    c = Client(server.port)
    c.send(frame(request(1001, 10), 7))
    frame_id, text = c.reply()
    assert frame_id == 7
    assert "<Type>1001</Type>" in text and "<Command>10</Command>" in text
    assert "<Voltage>0</Voltage>" in text  # the kind's fields from the live state
    c.close()


@pytest.mark.parametrize("data,code,reply_id", [
    (b"\xeb\x90\xeb\x90\x05\x00\x07\x00\x00\x00", 1, 0),              # head cut short, then silence
    (b"\x41\x00" + b"\0" * 14 + b"anything waiting", 2, 0),            # wrong sync bytes
    (b"\xeb\x90\xeb\x90\x64\x00\x09\x00" + b"\0" * 8 + b"x" * 60, 3, 0),  # body cut short
    (frame(b"<PatrolDevice><Type>1", 11), 4, 11),                      # not well-formed
    (frame(b"<Other><Type>1001</Type></Other>", 12), 4, 12),           # another root
])
def test_frame_errors_answer_with_error_code(server, data, code, reply_id):
    c = Client(server.port)
    c.send(data)
    frame_id, text = c.reply()
    assert frame_id == reply_id
    assert "<Type>0</Type>" in text and "<Command>0</Command>" in text
    assert "<ErrorCode>%d</ErrorCode>" % code in text, text
    # The connection goes on serving good frames.
    c.send(frame(request(0, 0), 3))
    assert c.reply()[0] == 3
    c.close()


def test_split_and_batched_frames(server):
    c = Client(server.port)
    whole = frame(request(1001, 10), 21)
    for i in range(len(whole)):  # one byte per segment
        c.send(whole[i:i + 1])
        if i % 16 == 0:
            time.sleep(0.01)
    assert c.reply()[0] == 21
    c.send(b"".join(frame(request(1001, 2), 100 + i) for i in range(20)))  # one segment
    assert sorted(c.reply()[0] for _ in range(20)) == list(range(100, 120))
    c.close()


def snapshot_global():
    try:
        with open(SNAPSHOT) as f:
            return json.load(f).get("Global") or {}
    except (OSError, ValueError):
        return {}


def wait_for(predicate, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def test_control_claim_does_not_outlive_its_connection(server):
    a = Client(server.port)
    a.send(frame(request(1003, 1, "<Items><Value>1</Value></Items>"), 1))
    a.reply()
    assert wait_for(lambda: snapshot_global().get("TobeEmployerFd", -1) > 0)
    a.close()
    # 0, "no candidate": a later accepted task hands control to nobody.
    assert wait_for(lambda: snapshot_global().get("TobeEmployerFd") == 0)
    # Two <Items> elements claim nothing.
    b = Client(server.port)
    b.send(frame(request(1003, 2, "<Items><Value>1</Value></Items><Items><Value>2</Value></Items>"), 2))
    b.reply()
    time.sleep(1.5)
    assert snapshot_global().get("TobeEmployerFd") == 0
    b.close()


def test_replies_wait_for_a_slow_reader(server):
    c = Client(server.port)
    count = 3000  # some 7 MB of replies: more than the socket buffers hold
    sender = threading.Thread(
        target=lambda: c.send(b"".join(frame(request(1001, 1), i) for i in range(count))))
    sender.start()
    time.sleep(2)  # not reading: the server's writes stop short and resume later
    replies = [c.reply() for _ in range(count)]
    sender.join()
    assert sorted(frame_id for frame_id, _ in replies) == list(range(count))
    assert all(text.endswith("</PatrolDevice>\n") for _, text in replies)
    c.close()


def test_peer_gone_drops_only_that_connection(server):
    other = Client(server.port)
    for _ in range(5):
        gone = Client(server.port)
        gone.send(frame(request(1001, 1), 5) * 50)
        gone.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        gone.close()  # reset while its replies are being written
    other.send(frame(request(1001, 2), 6))
    assert other.reply()[0] == 6
    other.close()
    assert server.proc.poll() is None


def test_running_out_of_descriptors_refuses_clients_and_goes_on():
    s = Server(max_files=96)
    try:
        clients = []
        for _ in range(120):
            try:
                clients.append(Client(s.port))
            except OSError:
                break
        # Refused, either by accept itself or because the new connection's trees cannot be read.
        assert wait_for(lambda: "接受新连接失败" in s.log() or "新连接的行为树无法构建" in s.log())
        assert s.proc.poll() is None
        for c in clients:
            c.close()
        # Descriptors are free again: a new client is served.
        def served():
            try:
                c = Client(s.port)
                c.sock.settimeout(5)
                c.send(frame(request(1001, 2), 44))
                ok = c.reply()[0] == 44
                c.close()
                return ok
            except (OSError, AssertionError):
                return False
        assert wait_for(served, timeout=30)
    finally:
        assert s.stop() == 0


SLOW_MAIN = """<BehaviorTree ID="Main">
  <Sequence>
    <TaskEntry exec="{exec}" id="{id}"/>
    <Sleep sleep_ms="%d"/>
    <ResponseBuilder exec="{exec}" id="{id}"/>
    <TaskExport/>
  </Sequence>
</BehaviorTree>
"""

# A long task: answered at once, then its tree goes on waiting (as a navigation goal does).
REPLY_THEN_WAIT = """<BehaviorTree ID="Main">
  <Sequence>
    <TaskEntry exec="{exec}" id="{id}"/>
    <ResponseBuilder exec="{exec}" id="{id}"/>
    <TaskExport/>
    <Sleep sleep_ms="%d"/>
  </Sequence>
</BehaviorTree>
"""


# Every tree set must have the lost-controller tree: the server checks it at start.
ROBOT_STOP = '<BehaviorTree ID="RobotStop"><AlwaysSuccess/></BehaviorTree>\n'


@contextlib.contextmanager
def main_tree(text):
    path = os.path.join(TREES, "main.xml")
    original = open(path).read()
    with open(path, "w") as f:
        f.write(text + ROBOT_STOP)
    try:
        yield
    finally:
        with open(path, "w") as f:
            f.write(original)


@pytest.fixture
def slow_trees():
    with main_tree(SLOW_MAIN % 2000):
        yield 2.0


def test_tree_files_are_read_once_at_start(server):
    # A tree file broken while the server runs does not touch new connections' trees.
    with main_tree('<BehaviorTree ID="Main"><NoSuchNode/></BehaviorTree>\n'):
        c = Client(server.port)
        c.send(frame(request(1001, 2), 5))
        assert c.reply()[0] == 5
        c.close()


def test_ten_trees_per_connection_and_the_eleventh_waits(slow_trees):
    s = Server()
    try:
        c = Client(s.port)
        start = time.time()
        c.send(b"".join(frame(request(1001, 2), i) for i in range(11)))
        arrivals = []
        for _ in range(11):
            c.reply()
            arrivals.append(time.time() - start)
        # Ten run at once (far quicker than one after the other); the eleventh needs a free tree.
        assert arrivals[9] < 5 * slow_trees, arrivals
        assert arrivals[10] >= 2 * slow_trees - 0.1, arrivals
        c.close()
        # A connection that goes while its message runs is closed once the message is done.
        closed_before = s.log().count("该链接已关闭")
        gone = Client(s.port)
        gone.send(frame(request(1001, 2), 1))
        time.sleep(0.5)
        gone.close()
        assert wait_for(lambda: "因该链接的任务还有在进行" in s.log())
        assert wait_for(lambda: s.log().count("该链接已关闭") > closed_before)
    finally:
        assert s.stop() == 0


def test_long_tasks_on_one_connection_leave_workers_for_another():
    with main_tree(REPLY_THEN_WAIT % 8000):
        s = Server()
        try:
            a = Client(s.port)
            # Ten run (answered, then waiting in their trees); thirty wait for a tree meanwhile.
            a.send(b"".join(frame(request(1001, 2), i) for i in range(40)))
            assert sorted(a.reply()[0] for _ in range(10)) == list(range(10))
            b = Client(s.port)
            b.send(frame(request(1001, 2), 77))
            assert b.reply()[0] == 77
            # B was answered while every tree of A still runs: none of A's waiting messages has
            # had a tree yet.
            assert select.select([a.sock], [], [], 0)[0] == []
            a.close()
            b.close()
        finally:
            assert s.stop() == 0


def vm_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(field)


def test_flood_of_frames_stays_bounded_while_others_are_served():
    s = Server()
    try:
        b = Client(s.port)
        for i in range(50):  # the server's own allocations settle first
            b.send(frame(request(1001, 2), i))
            b.reply()
        before = vm_kib(s.proc.pid, "VmRSS")
        # A floods empty frames and reads none of its replies.
        a = Client(s.port)
        sender = threading.Thread(target=lambda: a.sock.sendall(frame(b"", 0) * 100000))
        sender.start()
        for i in range(5):
            b.send(frame(request(1001, 2), 1000 + i))
            assert b.reply()[0] == 1000 + i
        sender.join(timeout=3)  # done, or held back by the server
        grown = vm_kib(s.proc.pid, "VmHWM") - before
        assert grown < 10 * 1024, "the server grew by %d KiB" % grown
        # Reset in the middle of its flood: the connection goes once its messages are done.
        a.sock.shutdown(socket.SHUT_RDWR)
        a.close()
        sender.join(timeout=30)
        b.send(frame(request(1001, 2), 2000))
        assert b.reply()[0] == 2000
        assert wait_for(lambda: "该链接已关闭" in s.log(), timeout=60)
        assert s.proc.poll() is None
        b.close()
    finally:
        assert s.stop() == 0


def test_frame_sent_after_the_sync_error_answer_is_served(server):
    # The answer to a wrong sync comes once the junk is drained: a frame sent on receipt of it is
    # never dropped with the junk, however much junk there was.
    c = Client(server.port)
    c.send(b"\x41" * (1 << 20))
    frame_id, text = c.reply()
    assert frame_id == 0 and "<ErrorCode>2</ErrorCode>" in text, text
    c.send(frame(request(1001, 2), 21))
    assert c.reply()[0] == 21
    c.close()


def test_junk_flood_does_not_hold_the_main_loop(server):
    junk = Client(server.port)
    stop = threading.Event()

    def flood():
        chunk = b"\x41" * 65536  # wrong sync bytes: everything waiting is discarded
        try:
            while not stop.is_set():
                junk.send(chunk)
        except OSError:
            pass

    flooder = threading.Thread(target=flood)
    flooder.start()
    try:
        time.sleep(0.5)
        other = Client(server.port)
        other.send(frame(request(1001, 2), 9))
        assert other.reply()[0] == 9
        # The stall timer gets its turn too: a head cut short is answered after its second.
        stalled = Client(server.port)
        stalled.send(b"\xeb\x90\xeb")
        frame_id, text = stalled.reply()
        assert frame_id == 0 and "<ErrorCode>1</ErrorCode>" in text, text
        assert flooder.is_alive()  # still flooding all along
        other.close()
        stalled.close()
    finally:
        stop.set()
        junk.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        junk.close()
        flooder.join(timeout=30)


def test_sigterm_under_load_ends_in_order():
    s = Server()
    stop = threading.Event()

    def load():
        try:
            c = Client(s.port)
            n = 0
            while not stop.is_set():
                c.send(frame(request(1001, 1), n % 65536))
                c.reply()
                n += 1
        except (OSError, AssertionError):
            pass

    threads = [threading.Thread(target=load) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    s.proc.send_signal(signal.SIGTERM)
    status = s.proc.wait(timeout=60)
    stop.set()
    for t in threads:
        t.join(timeout=10)
    assert status == 0
    log = s.log()
    assert "捕获系统信号 SIGTERM (15): 终止请求" in log
    assert "Stack trace:" in log
    assert "Mission Server 程序结束了" in log


def test_bad_model_stops_start_up():
    s = Server(model="m99", start=False)
    out, err = s.proc.communicate(timeout=60)
    assert s.proc.returncode != 0
    assert b"m99" in out + err or "m99" in s.log()


@pytest.mark.parametrize("override,key", [
    ("HOST_PORT = 70000\n", "HOST_PORT"),
    ("HOST_PORT = 30000\nHOST_IP = \"127.0.0.256\"\n", "HOST_IP"),
])
def test_bad_listening_address_stops_start_up(override, key):
    s = Server(start=False, override=override)
    out, err = s.proc.communicate(timeout=60)
    assert s.proc.returncode == 1
    assert key.encode() in err, err


def test_bad_tree_file_stops_start_up():
    bad = os.path.join(TREES, "broken.xml")
    with open(bad, "w") as f:
        f.write('<BehaviorTree ID="Broken"><NoSuchNode/></BehaviorTree>\n')
    try:
        s = Server(start=False)
        out, err = s.proc.communicate(timeout=60)
        assert s.proc.returncode != 0
        assert b"NoSuchNode" in err, err
        # It never listened.
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", s.port), timeout=1).close()
    finally:
        os.remove(bad)
