"""Whole-road benchmark: the installed mission server with every peer faked (road_harness), timed
from the operator's request to what reaches the peer and to the reply, against the bare echo server
with the same client in the same run. Prints figures; asserts no timing.

usage: run_road_bench.py ECHO_SERVER_PROGRAM [SAMPLES]

Roads: "stop" (MotionControlOver: the zero-velocity datagrams to the motion host, then the reply),
for one operator and for five at once; "goal" (a one-goal navigation task: the goal on
"/move_base/goal", then the reply once the fake navigation stack has reached it), for one operator
(a second task at once is refused by design)."""
import subprocess
import sys
import threading
import time

import rospy

from road_harness import MOTION_FORWARD_BACKWARD, Operator, Road
from test_navigation_tasks import field, goal


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100.0 * len(ordered)))]


def figures(values):
    return percentile(values, 50) * 1e3, percentile(values, 99) * 1e3


def at_once(count, work):
    """work(index) on `count` threads at once; the lists they return, joined."""
    results = [None] * count
    start = threading.Barrier(count)

    def run(k):
        start.wait()
        results[k] = work(k)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [v for r in results for v in r]


def round_trips(port, samples, kind=(2, 7)):
    op = Operator(port)
    times = []
    for _ in range(samples):
        sent = time.monotonic()
        op.ask(*kind)
        times.append(time.monotonic() - sent)
    op.close()
    return times


def stop_road(road, samples):
    """(request -> first zero-velocity datagram, request -> reply) of one operator."""
    op = road.operator()
    to_peer, to_reply = [], []
    for _ in range(samples):
        mark = road.motion.mark()
        sent = time.monotonic()
        text = op.ask(2, 7)
        replied = time.monotonic()
        assert field(text, "ErrorCode") == "0", text
        end = time.monotonic() + 5
        while time.monotonic() < end:
            with road.motion.lock:
                hits = [at for at, code, _ in road.motion.frames[mark:] if code == MOTION_FORWARD_BACKWARD]
            if hits:
                break
            time.sleep(0.001)
        assert hits, "no zero velocity reached the motion host"
        to_peer.append(hits[0] - sent)
        to_reply.append(replied - sent)
    return to_peer, to_reply


def goal_road(road, op, samples):
    """(request -> goal on "/move_base/goal", request -> reply) of one-goal tasks."""
    lock = threading.Lock()
    arrivals = []

    def on_goal(_):
        with lock:
            arrivals.append(time.monotonic())

    subscriber = rospy.Subscriber("/move_base/goal", rospy.AnyMsg, on_goal, queue_size=100)
    road.robot_base.say("move_base succeed")
    to_peer, to_reply = [], []
    for k in range(samples + 1):  # the first one also connects the goal listener
        with lock:
            mark = len(arrivals)
        sent = time.monotonic()
        text = op.ask(1003, 1, goal(1 + k, 0, 0, 0, 1))
        replied = time.monotonic()
        assert field(text, "ErrorCode") == "0", text
        with lock:
            got = arrivals[mark:]
        if k == 0 or not got:
            continue
        to_peer.append(got[0] - sent)
        to_reply.append(replied - sent)
    subscriber.unregister()
    return to_peer, to_reply


def main():
    echo_program = sys.argv[1]
    samples = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    rospy.init_node("road_bench", anonymous=True, disable_signals=True)
    echo = subprocess.Popen([echo_program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    echo_port = int(echo.stdout.readline().split()[1])
    road = Road("m41")
    rows = []
    try:
        op = road.operator()
        road.wait_ready(op)
        round_trips(echo_port, 20)  # warm-up of both
        round_trips(road.server.port, 20)
        echo_one = round_trips(echo_port, samples)
        echo_five = at_once(5, lambda k: round_trips(echo_port, samples))
        stop_peer, stop_reply = stop_road(road, samples)
        five_reply = at_once(5, lambda k: round_trips(road.server.port, samples))
        goal_samples = max(5, samples // 10)
        goal_peer, goal_reply = goal_road(road, op, goal_samples)
        base_one, base_five = figures(echo_one), figures(echo_five)
        rows = [("echo server, 1 operator", echo_one, None),
                ("echo server, 5 operators", echo_five, None),
                ("stop: request -> motion host datagram, 1 operator", stop_peer, base_one),
                ("stop: request -> reply, 1 operator", stop_reply, base_one),
                ("stop: request -> reply, 5 operators", five_reply, base_five),
                ("goal: request -> /move_base/goal, 1 operator", goal_peer, base_one),
                ("goal: request -> reply, 1 operator", goal_reply, base_one)]
    finally:
        status = road.stop()
        echo.stdin.close()
        echo.wait(timeout=30)
    print("whole operator road (%d samples a case, goal %d), milliseconds" % (samples, max(5, samples // 10)))
    print("%-52s %9s %9s %10s %10s" % ("case", "p50", "p99", "p50/echo", "p99/echo"))
    for name, values, base in rows:
        p50, p99 = figures(values)
        ratio = ("%10.1f %10.1f" % (p50 / base[0], p99 / base[1])) if base else ""
        print("%-52s %9.3f %9.3f %s" % (name, p50, p99, ratio))
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
