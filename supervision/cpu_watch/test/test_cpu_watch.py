"""The installed cpu_watch with stub lscpu, sensors, ps and free first on PATH, in a private bundle."""
import os
import re
import signal
import subprocess
import tempfile
import time

import pytest

PROGRAM = "/home/qel/vq_nimb/app/lib/cpu_watch/cpu_watch"
LOG = "/home/qel/vq_nimb/system/log/cpu_watch.log"
SEPARATOR = "=============================分割线==============================="
HEADER = re.compile(r"^\[\d{4}-\d\d-\d\d [^\]]*\] \[INFO \] \[\d+\] \[cpu_watch\] ", re.M)

SENSORS = "coretemp-isa-0000\nPackage id 0:  +45.0°C  (high = +80.0°C, crit = +100.0°C)\nfan1: 100% %s %d\n"
FREE = "               total        used        free\nMem:           15Gi       3.0Gi        12Gi\n"
# Three processes by processor time, seven by memory (five of them listed); 303 ends before its name is asked.
PS = r"""#!/bin/bash
case "$*" in
  "-eo pid,%cpu --sort=-%cpu") printf '    PID %%CPU\n    101 12.5\n    202  3.25\n    303  0.0\n' ;;
  "-eo pid,%mem --sort=-%mem") printf '    PID %%MEM\n    202 40.0\n    101  1.5\n    303  1.0\n    404  0.5\n    505  0.25\n    606  0.1\n    707  0.0\n' ;;
  "-p 303 -o comm=") exit 1 ;;
  "-p "*" -o comm=") echo "proc$2" ;;
  *) echo "unexpected ps $*" >&2; exit 2 ;;
esac
"""


def stub_dir(lscpu_output):
    d = tempfile.mkdtemp(prefix="cpu-watch-stubs-")
    for name, body in {
        "lscpu": f"#!/bin/bash\ncat <<'EOF'\n{lscpu_output}EOF\n",
        "sensors": f"#!/bin/bash\nprintf '%s' '{SENSORS}'\n",
        "free": f"#!/bin/bash\n[ \"$*\" = -h ] || exit 2\nprintf '%s' '{FREE}'\n",
        "ps": PS,
    }.items():
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write(body)
        os.chmod(path, 0o755)
    return d


def messages(text):
    """The logged texts in order; a text may span lines."""
    return [piece[:-1] if piece.endswith("\n") else piece for piece in HEADER.split(text)[1:]]


def first_cycle(lscpu_output):
    if os.path.exists(LOG):
        os.remove(LOG)
    env = dict(os.environ, PATH=stub_dir(lscpu_output) + ":" + os.environ["PATH"])
    proc = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        end = time.monotonic() + 30
        while time.monotonic() < end:
            assert proc.poll() is None, "cpu_watch ended"
            found = messages(open(LOG).read()) if os.path.exists(LOG) else []
            if found.count(SEPARATOR) >= 2:
                return found[:found.index(SEPARATOR, 1)]
            time.sleep(0.1)
        pytest.fail("no whole cycle was logged")
    finally:
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=10)


def expected(frequency_lines):
    return [
        SEPARATOR,
        "Top 5 processes with highest CPU usage:",
        "Process: proc101\n, PID: 101, CPU usage: 12.500000",
        "Process: proc202\n, PID: 202, CPU usage: 3.250000",
        "Process: , PID: 303, CPU usage: 0.000000",
        *frequency_lines,
        "CPU temperature:",
        SENSORS,
        "Memory usage:",
        FREE,
        "Top 5 processes with highest memory usage:",
        "Process: proc202\n, PID: 202, Memory usage: 40.000000",
        "Process: proc101\n, PID: 101, Memory usage: 1.500000",
        "Process: , PID: 303, Memory usage: 1.000000",
        "Process: proc404\n, PID: 404, Memory usage: 0.500000",
        "Process: proc505\n, PID: 505, Memory usage: 0.250000",
    ]


@pytest.mark.parametrize("lscpu,frequency_lines", [
    ("Architecture:        x86_64\nCPU MHz:             1800.000\nCPU max MHz:         2400.0000\n",
     ["CPU frequency: 1800.000000"]),
    ("Architecture:        x86_64\nCPU max MHz:         2400.0000\nCPU min MHz:         800.0000\n",
     ["CPU max frequency: 2400.000000"]),
    ("Architecture:        x86_64\n", ["Invalid argument: std::stof", "CPU max frequency: 0.000000"]),
], ids=["current", "max fall-back", "no frequency"])
def test_one_cycle_logs_every_entry_in_order(lscpu, frequency_lines):
    assert first_cycle(lscpu) == expected(frequency_lines)
