"""A receiver of the grid exporter's stream on loopback: it parses every chunk count and point
package, and can close its connection or stop reading (stall) on the test's word."""
import socket
import struct
import threading
import time


def parse_package(package):
    """(point list, time field, stamp s, stamp ns, wall s, last mark) of one point package."""
    total, first, one, block = struct.unpack_from("<4I", package)
    assert (total, first, one) == (len(package), 12345, 1) and block == total - 40
    points = [struct.unpack_from("<3f", package, 16 + 12 * k) for k in range(block // 12)]
    ms, sec, nsec, wall_s, _wall_ns, last = struct.unpack_from("<f5I", package, 16 + block)
    return points, ms, sec, nsec, wall_s, last


class GridPackageReceiver:
    def __init__(self, port, host="127.0.0.1"):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(4)
        self.listener.settimeout(0.05)
        self.cv = threading.Condition()
        self.packages = []  # (connection number, package bytes)
        self.connections = 0
        self.stalled = False
        self._close_now = False
        self._running = True
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        client, buffer = None, b""
        while self._running:
            try:
                if client is None or self._close_now:
                    if client is not None:
                        client.close()
                        client, buffer, self._close_now = None, b"", False
                    client, _ = self.listener.accept()
                    client.settimeout(0.05)
                    with self.cv:
                        self.connections += 1
                        self.cv.notify_all()
                    continue
                if self.stalled:
                    time.sleep(0.05)
                    continue
                chunk = client.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                client.close()
                client, buffer = None, b""
                continue
            buffer += chunk
            while len(buffer) >= 8:
                count, total = struct.unpack_from("<2I", buffer)
                assert count == 1
                if len(buffer) < 4 + total:
                    break
                with self.cv:
                    self.packages.append((self.connections, buffer[4:4 + total]))
                    self.cv.notify_all()
                buffer = buffer[4 + total:]
        if client is not None:
            client.close()

    def wait(self, ready, timeout=20.0):
        with self.cv:
            return self.cv.wait_for(ready, timeout)

    def close_connection(self):
        self._close_now = True

    def close(self):
        self._running = False
        self._thread.join()
        self.listener.close()
