"""elevation_node over a recording stand-in of the library: the global queue is spun by the
library's thread count, and the library is destroyed after ROS shut down and the spinner is gone."""
import os
import signal
import subprocess
import time

PROBE = os.path.join(os.environ["NIMB_BUILD_DIR"], "tests", "elevation_node_probe")


def run_probe(tmp_path, threads):
    record = tmp_path / "probe.txt"
    host = subprocess.Popen([PROBE, "_probe_file:=%s" % record, "_thread_count:=%d" % threads],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3.0)  # the stand-in's overlapping callbacks take 0.45 s on three threads
        host.send_signal(signal.SIGINT)
        assert host.wait(timeout=20) == 0
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    return record.read_text().splitlines()


def test_spins_the_global_queue_with_the_librarys_thread_count_and_destroys_it_last(tmp_path):
    for threads in (1, 3):
        lines = run_probe(tmp_path, threads)
        assert "global threads %d" % threads in lines
        assert not [line for line in lines if line.startswith("queue ")], "the library's own queues are not spun"
        assert "destroyed after shutdown yes" in lines
        assert "served after destruction began 0" in lines
