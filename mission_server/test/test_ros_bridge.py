"""The installed mission server with a fake navigation stack: the start-up reaches the servers and
the replies carry the mirrored state and the map in force."""
import os
import re
import signal
import subprocess
import time

import pytest

from test_operator_link import Client, Server, frame, request

FAKE_NAV_STACK = os.path.join(os.environ.get("NIMB_BUILD_DIR", ""), "tests", "fake_nav_stack")


def field(text, name):
    match = re.search("<%s>([^<]*)</%s>" % (name, name), text)
    assert match, (name, text)
    return match.group(1)


@pytest.fixture
def nav_stack():
    proc = subprocess.Popen([FAKE_NAV_STACK])
    yield proc
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=30)


def test_replies_carry_live_values(nav_stack):
    server = Server("m41")
    try:
        client = Client(server.port)
        frame_id = 0

        def ask(type_, command):
            nonlocal frame_id
            frame_id += 1
            client.send(frame(request(type_, command, "<Items/>"), frame_id))
            got_id, text = client.reply()
            assert got_id == frame_id
            return text

        end = time.time() + 60
        while field(ask(1001, 4), "NavState") != "0":
            assert time.time() < end, "navigation never became ready"
            time.sleep(0.5)
        end = time.time() + 30
        while field(ask(1001, 2), "Electricity") != "66":
            assert time.time() < end, "the battery level never arrived"
            time.sleep(0.2)
        basic = ask(1001, 2)
        assert float(field(basic, "PosX")) == 1.25
        assert float(field(basic, "PosY")) == -0.5
        assert abs(float(field(basic, "Yaw")) - 1.5707964) < 1e-5
        assert field(basic, "H") == "20"
        map_info = ask(1001, 9)
        assert field(map_info, "MapName") == "map_0.pgm"
        assert field(map_info, "MapPath").endswith("/app/maps/")
        client.close()
    finally:
        assert server.stop() == 0
