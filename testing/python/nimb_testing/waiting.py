"""Bounded waits and topic recorders for the integration tests."""
import threading
import time


def wait_until(predicate, timeout=10.0):
    """Polls predicate until it is true or the time is up; returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


class TopicRecorder:
    """Every message of one topic, in arrival order (rospy must be initialised)."""

    def __init__(self, topic, kind, queue_size=1000):
        import rospy
        self.lock = threading.Lock()
        self.messages = []
        self.sub = rospy.Subscriber(topic, kind, self._store, queue_size=queue_size)

    def _store(self, msg):
        with self.lock:
            self.messages.append(msg)

    def all(self):
        with self.lock:
            return list(self.messages)

    def count(self):
        with self.lock:
            return len(self.messages)

    def last(self):
        with self.lock:
            return self.messages[-1]
