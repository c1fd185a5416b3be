"""Plain-socket websocket peers for protocol tests: a client that never completes the opening
handshake, one that completes it by hand and then reads (or does not read) at its own pace, and a
wait for a TCP port to listen."""
import base64
import os
import socket
import struct
import time


def port_listens(port):
    """True while something listens on the TCP port in this network namespace."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return True
    return False


def wait_listening(port, timeout=15.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_listens(port):
            return True
        time.sleep(0.05)
    return False


class RawTcpClient:
    """A TCP connection that sends at most part of an opening handshake and then stays silent."""

    def __init__(self, port, first_bytes=b"", host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=5)
        if first_bytes:
            self.sock.sendall(first_bytes)

    def closed_by_peer(self, timeout):
        """True when the server closes the connection within the time-out."""
        self.sock.settimeout(timeout)
        try:
            while True:
                data = self.sock.recv(4096)
                if not data:
                    return True
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


class HandshakenClient:
    """Completes the opening handshake by hand, then reads server frames only when asked."""

    def __init__(self, port, host="127.0.0.1", rcvbuf=None, timeout=10.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port, key)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        self.response = head.decode()
        if " 101 " not in self.response.splitlines()[0]:
            raise ConnectionError(self.response)

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def _frame(self):
        b0, b1 = self._take(2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack(">H", self._take(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self._take(8))[0]
        return bool(b0 & 0x80), b0 & 0x0F, self._take(length)

    def read_message(self):
        """One server message, its fragments joined: (opcode, payload)."""
        final, opcode, payload = self._frame()
        while not final:
            final, _, more = self._frame()
            payload += more
        return opcode, payload

    def close(self):
        self.sock.close()
