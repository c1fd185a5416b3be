"""Helpers for the Python integration tests: loopback peers that record what they receive."""
import socket
import threading
import time


class _LoopbackPeer:
    """A socket bound on 127.0.0.1 (port 0: any free port) served by a thread of its own."""

    def __init__(self, kind, port):
        self.sock = socket.socket(socket.AF_INET, kind)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        if kind == socket.SOCK_STREAM:
            self.sock.listen(4)
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self._cv = threading.Condition()
        self._running = True
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        raise NotImplementedError

    def _wait(self, ready, timeout):
        with self._cv:
            return self._cv.wait_for(ready, timeout)

    def close(self):
        self._running = False
        self._thread.join()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class FakeUdpPeer(_LoopbackPeer):
    """A UDP peer that records datagrams and may answer each through `responder`."""

    def __init__(self, port=0, responder=None):
        super().__init__(socket.SOCK_DGRAM, port)
        self.responder = responder
        self.received = []  # (monotonic time, bytes, (ip, port))
        self._thread.start()

    def _run(self):
        while self._running:
            try:
                data, addr = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cv:
                self.received.append((time.monotonic(), data, addr))
                self._cv.notify_all()
            if self.responder:
                answer = self.responder(data, addr)
                if answer is not None:
                    self.sock.sendto(answer, addr)

    def send_to(self, data, port, ip="127.0.0.1"):
        self.sock.sendto(data, (ip, port))

    def wait_for(self, count, timeout):
        return self._wait(lambda: len(self.received) >= count, timeout)


class FakeTcpPeer(_LoopbackPeer):
    """A TCP listener that accepts one client at a time and records its bytes."""

    def __init__(self, port=0):
        super().__init__(socket.SOCK_STREAM, port)
        self.data = b""
        self.client = None
        self._thread.start()

    def _run(self):
        while self._running:
            try:
                if self.client is None:
                    self.client, _ = self.sock.accept()
                    self.client.settimeout(0.05)
                    continue
                chunk = self.client.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            with self._cv:
                if not chunk:
                    self.client.close()
                    self.client = None
                    continue
                self.data += chunk
                self._cv.notify_all()

    def wait_for_bytes(self, count, timeout):
        return self._wait(lambda: len(self.data) >= count, timeout)

    def send(self, data):
        self.client.sendall(data)

    def close(self):
        super().close()
        if self.client:
            self.client.close()


def wait_until(what, timeout=10.0, step=0.05):
    """Polls what() until it is true (True) or the time-out has passed (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(step)
    return False
