"""The relay seen by a real browser: headless Chromium opens the test page, which connects to
the relay and writes every message it receives into its DOM; the test reads the DOM through the
DevTools protocol and keeps a screenshot of the page in the build folder."""
import asyncio
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest
import rospy
import websockets

sys.path.insert(0, os.path.dirname(__file__))
from relay_rig import Relay, publisher  # noqa: E402

PAGE = os.path.join(os.environ["NIMB_SOURCE_DIR"], "testing", "web", "voxel_keys.html")
ARTEFACTS = os.path.join(os.environ["NIMB_BUILD_DIR"], "test-artifacts")


@pytest.fixture(scope="module", autouse=True)
def ros_node():
    rospy.init_node("cloud_relay_browser_test", anonymous=True, disable_signals=True)
    yield
    rospy.signal_shutdown("tests done")


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def relay(tmp_path):
    r = Relay(str(tmp_path), publisher())
    yield r
    r.stop()


@pytest.fixture
def browser(tmp_path, relay):
    """Chromium showing the page; yields the DevTools websocket address of the page."""
    port = free_tcp_port()
    env = dict(os.environ, HOME=str(tmp_path))
    proc = subprocess.Popen(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--no-default-browser-check", "--window-size=800,900",
                             "--remote-debugging-port=%d" % port, "--user-data-dir=%s" % (tmp_path / "profile"),
                             "file://" + PAGE],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(tmp_path / "chromium.log", "w"), env=env, start_new_session=True)
    try:
        deadline, target = time.monotonic() + 60, None
        while target is None and time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json" % port, timeout=2) as answer:
                    pages = [t for t in json.load(answer) if t.get("type") == "page" and "voxel_keys" in t["url"]]
                    target = pages[0]["webSocketDebuggerUrl"] if pages else None
            except OSError:
                pass
            if target is None:
                time.sleep(0.2)
        assert target, "no page target in the browser"
        yield target
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


class DevTools:
    def __init__(self, ws):
        self.ws, self.next_id = ws, 0

    async def call(self, method, **params):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            answer = json.loads(await self.ws.recv())
            if answer.get("id") == self.next_id:
                return answer["result"]

    async def text_of(self, element):
        result = await self.call("Runtime.evaluate", expression="document.getElementById('%s').textContent" % element,
                                 returnByValue=True)
        return result["result"].get("value")

    async def wait_text(self, element, wanted, timeout=20.0):
        deadline, text = time.monotonic() + timeout, None
        while time.monotonic() < deadline:
            text = await self.text_of(element)
            if text == wanted:
                return
            await asyncio.sleep(0.1)
        raise AssertionError("%s shows %r, not %r" % (element, text, wanted))


def test_the_page_receives_the_keys_of_each_cloud(relay, browser):
    async def drive():
        async with websockets.connect(browser, max_size=None, open_timeout=20) as ws:
            page = DevTools(ws)
            await page.wait_text("status", "open")
            relay.publish([(0, 0, 0)])
            await page.wait_text("keys", "227788")
            relay.publish([(2, 2, -2), (0, 0, 0)])
            await page.wait_text("keys", "227788\n196608,227788")
            shot = await page.call("Page.captureScreenshot", format="png")
            os.makedirs(ARTEFACTS, exist_ok=True)
            with open(os.path.join(ARTEFACTS, "cloud_relay_page.png"), "wb") as f:
                f.write(base64.b64decode(shot["data"]))

    asyncio.run(asyncio.wait_for(drive(), 90))
