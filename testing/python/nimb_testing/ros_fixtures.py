"""The ROS node of a test module."""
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
