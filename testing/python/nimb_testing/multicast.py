"""The controller side of the multicast node supervisors (239.0.0.1:6666), for NET tests."""
import socket
import time

GROUP = ("239.0.0.1", 6666)


class SupervisorController:
    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))

    def command(self, text, answers=1, timeout=15.0):
        """Sends one datagram to the group and returns the answers that came, up to `answers`."""
        self.sock.setblocking(False)
        try:
            while True:
                self.sock.recvfrom(100)  # answers left over from an earlier command
        except BlockingIOError:
            pass
        self.sock.sendto(text, GROUP)
        got = []
        deadline = time.monotonic() + timeout
        while len(got) < answers and time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                got.append(self.sock.recvfrom(100)[0])
            except socket.timeout:
                break
        return got

    def ready(self, count=1, alive=lambda: True):
        """True once `count` supervisors answer; `alive` says whether to keep trying."""
        for _ in range(50):
            if len(self.command(b"ping", answers=count, timeout=0.3)) == count:
                time.sleep(0.2)  # no late answer left for the next command
                return True
            if not alive():
                return False
        return False

    def close(self):
        self.sock.close()


class SupervisedProgram:
    """A program under its multicast supervisor, its standard output and error in one file, and a
    controller that waits for its answer at start."""

    def __init__(self, args, out_path):
        import subprocess
        self.out_path = out_path
        self.out = open(out_path, "w")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT)
        self.controller = SupervisorController()
        if not self.controller.ready(1, lambda: self.proc.poll() is None):
            self.close()
            raise AssertionError("the supervisor never answered: " + self.output())

    def command(self, text):
        """The supervisor's answer to one command datagram, None if none came."""
        answers = self.controller.command(text)
        return answers[0] if answers else None

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.out.close()
        self.controller.close()
