"""The relay against a real ROS master, in a network of its own: a websocket library client for
the messages, and plain-socket clients for the handshake time-out and a client that stalls."""
import asyncio
import os
import sys
import threading
import time

import pytest
import rospy
import websockets
from roscpp.srv import GetLoggers

sys.path.insert(0, os.path.dirname(__file__))
from relay_rig import PORT, URI, Relay, key_of, publisher, wait_until  # noqa: E402

from nimb_testing.websocket_peers import HandshakenClient, RawTcpClient  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def ros_node():
    rospy.init_node("cloud_relay_test", anonymous=True, disable_signals=True)
    yield
    rospy.signal_shutdown("tests done")


@pytest.fixture
def relay(tmp_path):
    r = Relay(str(tmp_path), publisher())
    yield r
    r.stop()


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


async def expect_message(ws, timeout=10.0):
    return await asyncio.wait_for(ws.recv(), timeout)


async def expect_silence(ws, seconds=1.0):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(ws.recv(), seconds)


def test_each_cloud_reaches_the_client_as_its_keys(relay):
    relay.publish([(0.5, 0.5, 0.5)])  # no client yet: dropped, never sent later
    time.sleep(0.5)

    async def client():
        async with websockets.connect(URI, open_timeout=10, close_timeout=1) as ws:
            server = ws.response_headers["Server"]
            assert server.startswith("Boost.Beast/") and server.endswith(" websocket-server-sync")
            relay.publish([(0, 0, 0)])
            assert await expect_message(ws) == "227788"
            relay.publish([(0, 0, 0), (2, 2, -2), (0.05, -0.05, 0)])
            assert await expect_message(ws) == "196608,227788"
            relay.publish([])  # no points, and no points in the cube: no message
            relay.publish([(3, 0, 0), (0, 0, -2.5), (-2, -2, -2), (2, 2, 2)])
            await expect_silence(ws)
            relay.publish([(1.0, 0.5, 0.3), (0.1, 0, 0), (-0.15, 0, 0)])
            assert await expect_message(ws) == "227748,227828,232993"

    run(client())


def test_one_client_at_a_time_the_next_after_the_first_has_gone(relay):
    async def clients():
        first = await websockets.connect(URI, open_timeout=10, close_timeout=1)
        second = asyncio.ensure_future(websockets.connect(URI, open_timeout=30, close_timeout=1))
        relay.publish([(0, 0, 0)])
        assert await expect_message(first) == "227788"
        await asyncio.sleep(1.0)
        assert not second.done()  # waits in the listen backlog
        first.transport.abort()  # gone without a close handshake
        # The relay notices at its next write; then the waiting client is served.
        deadline = time.monotonic() + 15
        while not second.done() and time.monotonic() < deadline:
            relay.publish([(0.1, 0, 0)])
            await asyncio.sleep(0.2)
        ws = await second
        relay.publish([(0, 0, 0)])
        received = await expect_message(ws)
        while received != "227788":  # lists queued for the first client come first
            assert received == "227828"
            received = await expect_message(ws)
        await ws.close()

    run(clients())
    assert wait_until(lambda: " BYE " in relay.stdout())
    assert "!Error: " in relay.stderr()


@pytest.mark.parametrize("first_bytes", [b"", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"], ids=["silent", "half-request"])
def test_a_client_that_never_completes_the_handshake_is_dropped(relay, first_bytes):
    raw = RawTcpClient(PORT, first_bytes)
    try:
        async def next_client():
            async with websockets.connect(URI, open_timeout=30, close_timeout=1) as ws:
                relay.publish([(0, 0, 0)])
                assert await expect_message(ws) == "227788"

        started = time.monotonic()
        run(next_client())
        assert time.monotonic() - started > 3.0  # served once the handshake time-out had passed
        assert raw.closed_by_peer(timeout=5)
    finally:
        raw.close()
    assert "!Error: " in relay.stderr()
    assert relay.stdout().count("22" + "-" * 38) == 2


def test_a_client_that_stops_reading_holds_up_neither_ros_nor_memory(relay):
    client = HandshakenClient(PORT, rcvbuf=4096)
    try:
        # Full-cube clouds: 64,000 keys, about 450 kB per message, enough to fill the socket buffers.
        full = [(-1.95 + 0.1 * i, -1.95 + 0.1 * j, -1.95 + 0.1 * k) for i in range(40) for j in range(40)
                for k in range(40)]
        for _ in range(12):
            relay.publish(full)
            time.sleep(0.05)
        time.sleep(1.0)
        singles = [(-1.45 + 0.1 * k, 0.0, 0.0) for k in range(30)]
        for p in singles:
            relay.publish([p])
            time.sleep(0.02)
        # The relay's callbacks, its own services among them, still run.
        rospy.wait_for_service("/cloud_relay/get_loggers", timeout=5)
        answers = []
        caller = threading.Thread(target=lambda: answers.append(rospy.ServiceProxy("/cloud_relay/get_loggers",
                                                                                   GetLoggers)()), daemon=True)
        caller.start()
        caller.join(10)
        assert answers, "the relay's ROS thread is held up"
        
        # Reading again: the last 20 single-point lists are queued, the older ones are gone.
        small = []
        while len(small) < 20:
            opcode, payload = client.read_message()
            assert opcode == 1
            if b"," not in payload:
                small.append(int(payload))
        assert small == [key_of(*p) for p in singles[10:]]
    finally:
        client.close()


def test_sigint_ends_the_relay_with_a_client_connected(relay):
    async def client():
        async with websockets.connect(URI, open_timeout=10, close_timeout=1) as ws:
            relay.publish([(0, 0, 0)])
            assert await expect_message(ws) == "227788"
            started = time.monotonic()
            assert relay.stop(timeout=15) == 0
            assert time.monotonic() - started < 10
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 5)

    run(client())
