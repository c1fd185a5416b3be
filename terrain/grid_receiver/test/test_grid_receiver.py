"""grid_receiver on its fixed port, in a network of its own, fed by plain TCP clients."""
import os
import socket
import struct
import subprocess
import time

import pytest

from nimb_testing.websocket_peers import wait_listening

RECEIVER = os.path.join(os.environ["NIMB_BUILD_DIR"], "devel", "lib", "grid_receiver", "grid_receiver")
PORT = 49999


@pytest.fixture
def receiver(tmp_path):
    out = open(tmp_path / "out", "w+")
    err = open(tmp_path / "err", "w+")
    proc = subprocess.Popen([RECEIVER], stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    assert wait_listening(PORT)
    proc.out = lambda: open(tmp_path / "out").read()
    proc.err = lambda: open(tmp_path / "err").read()
    yield proc
    if proc.poll() is None:
        proc.kill()
    proc.wait()


def elevation_package():
    body = struct.pack("<II", 999, 1) + struct.pack("<I", 9) + b"elevation" + struct.pack("<I", 16)
    body += struct.pack("<4f", 1, 2, 3, 4) + struct.pack("<I", 8) + struct.pack("<2f", 0.5, -1.5)
    return struct.pack("<I", 1) + body + bytes(1024 - len(body))


def test_a_client_that_connects_and_closes_at_once(receiver):
    socket.create_connection(("127.0.0.1", PORT)).close()
    assert receiver.wait(timeout=10) == 0
    assert receiver.out() == "recvMsgSize = 0\n"


def test_packages_split_anywhere_are_read_whole_and_a_second_client_waits(receiver):
    client = socket.create_connection(("127.0.0.1", PORT))
    second = socket.create_connection(("127.0.0.1", PORT))  # queued, never accepted
    second.sendall(elevation_package())
    data = elevation_package() + struct.pack("<I", 100000)  # then a chunk count too large to hold
    for k in range(0, len(data), 100):  # in small pieces, as TCP may deliver them
        client.sendall(data[k:k + 100])
        time.sleep(0.01)
    client.close()
    assert receiver.wait(timeout=10) == 0
    expected = ["recvMsgSize = 4", "total_pack: 1", "payload_len:  999", "len_layer_size = 1", "elevation: 13",
                "len_matrix = 20", "positions[0] = 0.5", "positions[1] = -1.5",
                "recvMsgSize = 4", "total_pack: 100000", "package skipped: 100000 chunks are more than 65536",
                "recvMsgSize = 0"]
    assert receiver.out().splitlines() == expected
    second.close()


def test_a_reset_connection_ends_with_the_reason(receiver):
    client = socket.create_connection(("127.0.0.1", PORT))
    client.sendall(struct.pack("<I", 2) + bytes(100))
    time.sleep(0.3)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()  # RST
    assert receiver.wait(timeout=10) == 1
    assert receiver.err().startswith("Received failed (recv()): Connection reset by peer")


def test_a_taken_port_ends_with_the_reason(receiver, tmp_path):
    second = subprocess.run([RECEIVER], capture_output=True, text=True, timeout=10)
    assert second.returncode == 1
    assert second.stderr.startswith("Set of local port failed (bind()): Address already in use")
