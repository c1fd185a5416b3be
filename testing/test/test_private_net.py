"""Multicast inside the private network namespace that NET tests run in: a datagram sent to a
group reaches a member on the same host, and only loopback exists."""
import socket
import struct
import subprocess


def test_multicast_reaches_a_member_on_loopback_only():
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
    assert [line.split(":")[1].strip() for line in links.splitlines()] == ["lo"]
    group, port = "239.0.0.1", 6666
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    rx.bind(("", port))
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton(group),
                                                                          socket.inet_aton("127.0.0.1")))
    rx.settimeout(5)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    tx.sendto(b"restart", (group, port))
    data, _ = rx.recvfrom(64)
    assert data == b"restart"
