"""The ROS node of a test module, and a recorder of the topics a node under test publishes."""
import threading
import time

import pytest
import rospy


def ros_node_fixture(name):
    """A module-wide autouse fixture that makes this process the ROS node `name` (anonymous, so
    runs side by side do not clash) and shuts it down after the module's tests. Bind it to a name
    in the test module: `ros_node = ros_node_fixture("safety_test")`."""

    @pytest.fixture(scope="module", autouse=True)
    def ros_node():
        rospy.init_node(name, anonymous=True, disable_signals=True)
        yield
        rospy.signal_shutdown("tests done")

    return ros_node


class TopicRecorder:
    """Every message on the topics of TOPICS (topic -> message class), in arrival order, with the
    monotonic time it arrived. Subclasses name their TOPICS."""

    TOPICS = {}

    def __init__(self):
        self.lock = threading.Lock()
        self.messages = {topic: [] for topic in self.TOPICS}
        self.subscribers = [rospy.Subscriber(topic, kind, self._store, callback_args=topic, queue_size=100)
                            for topic, kind in self.TOPICS.items()]

    def _store(self, msg, topic):
        with self.lock:
            self.messages[topic].append((time.monotonic(), msg))

    def since(self, topic, t0=float("-inf")):
        with self.lock:
            return [m for t, m in self.messages[topic] if t >= t0]

    def close(self):
        for s in self.subscribers:
            s.unregister()
