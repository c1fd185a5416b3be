"""Starts the installed mission server in the private bundle and runs the operator-link benchmark
against it for a short while (a figure printer, not a timed test)."""
import signal
import socket
import subprocess
import sys
import time

BUNDLE = "/home/qel/vq_nimb"


def main():
    bench, seconds = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "1"
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(BUNDLE + "/system/conf/mission_server/config.toml", "w") as f:
        f.write("HOST_PORT = %d\n" % port)
    server = subprocess.Popen([BUNDLE + "/app/lib/mission_server/mission_server", "m41"])
    try:
        end = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.time() > end or server.poll() is not None:
                    print("the mission server does not listen")
                    return 1
                time.sleep(0.1)
        status = subprocess.call([bench, str(port), seconds])
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=60)
    return status


if __name__ == "__main__":
    sys.exit(main())
