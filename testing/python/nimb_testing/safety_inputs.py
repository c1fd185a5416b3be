"""Doubles of what the velocity safety node reads: the elevation-mapping library's safety height
maps (built from a small scene of free and obstacle cells), the leg odometry, and the handheld
and navigation commands, each republished at a steady rate with fresh stamps."""
import math
import threading

import rospy
from geometry_msgs.msg import Twist
from grid_map_msgs.msg import GridMap
from nav_msgs.msg import Odometry
from std_msgs.msg import Float32MultiArray, MultiArrayDimension

MAP_TOPICS = ("/korvane_local_relief_map_mid360/height_map_safety",
              "/korvane_local_relief_map_for_safety/height_map_safety")

OBSTACLE_HEIGHT = 0.3
ACCESSIBLE = 1.0  # accessibility of an obstacle cell (0.9 or more)
FREE = 0.0        # accessibility of a free cell (below 0.9)


class Scene:
    """A square map centred on the robot, x forward and y left in the body frame. Every cell is
    free unless it is listed as an obstacle or left unknown (no elevation)."""

    def __init__(self, obstacles=(), unknown=(), length=4.0, resolution=0.05):
        self.length = length
        self.resolution = resolution
        self.cells = int(round(length / resolution))
        self.obstacles = [self.cell(x, y) for x, y in obstacles]
        self.unknown = [self.cell(x, y) for x, y in unknown]

    def cell(self, x, y):
        """(row, column) of the cell holding body-frame point (x, y): row 0 has the largest x,
        column 0 the largest y."""
        half = self.length / 2.0
        row = int(math.floor((half - x) / self.resolution))
        col = int(math.floor((half - y) / self.resolution))
        if not (0 <= row < self.cells and 0 <= col < self.cells):
            raise ValueError("(%g, %g) lies outside the map" % (x, y))
        return row, col

    def centre(self, row, col):
        half = self.length / 2.0
        return half - (row + 0.5) * self.resolution, half - (col + 0.5) * self.resolution

    @staticmethod
    def wall(x, y0=-1.0, y1=1.0, step=0.05):
        """Points across y0..y1 at one x."""
        n = int(round((y1 - y0) / step))
        return [(x, y0 + i * step) for i in range(n + 1)]

    def message(self, stamp, layers=("elevation", "accessibility"), frame="base_link"):
        n = self.cells
        elevation = [0.0] * (n * n)
        accessibility = [FREE] * (n * n)
        for row, col in self.obstacles:
            elevation[col * n + row] = OBSTACLE_HEIGHT  # column-major
            accessibility[col * n + row] = ACCESSIBLE
        for row, col in self.unknown:
            elevation[col * n + row] = float("nan")
        data = {"elevation": elevation, "accessibility": accessibility}
        msg = GridMap()
        msg.info.header.stamp = stamp
        msg.info.header.frame_id = frame
        msg.info.resolution = self.resolution
        msg.info.length_x = self.length
        msg.info.length_y = self.length
        msg.info.pose.orientation.w = 1.0
        for name in layers:
            layer = Float32MultiArray()
            layer.layout.dim = [MultiArrayDimension(label="column_index", size=n, stride=n * n),
                                MultiArrayDimension(label="row_index", size=n, stride=n)]
            layer.data = data[name]
            msg.layers.append(name)
            msg.data.append(layer)
        return msg


class _Repeater:
    """Publishes make() on a publisher at a fixed rate from its own thread while enabled."""

    def __init__(self, publisher, rate_hz):
        self.publisher = publisher
        self.period = 1.0 / rate_hz
        self.make = None
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def set(self, make):
        with self._lock:
            self.make = make

    def _run(self):
        while not self._stop.wait(self.period):
            with self._lock:
                make = self.make
            if make is not None:
                self.publisher.publish(make())

    def close(self):
        self._stop.set()
        self._thread.join()
        self.publisher.unregister()


class SafetyInputs:
    """The node's inputs: map, odometry and one command source, each repeated at 10 Hz until
    changed or stopped. rospy must be initialised."""

    def __init__(self, map_topic=MAP_TOPICS[0], rate_hz=10.0):
        self.map = _Repeater(rospy.Publisher(map_topic, GridMap, queue_size=1), rate_hz)
        self.odometry = _Repeater(rospy.Publisher("/leg_odom", Odometry, queue_size=1), rate_hz)
        self.handle = _Repeater(rospy.Publisher("/handle_state", Twist, queue_size=1), rate_hz)
        self.cmd_vel = _Repeater(rospy.Publisher("/cmd_vel", Twist, queue_size=1), rate_hz)

    def use_map_topic(self, topic, rate_hz=10.0):
        """Moves the map publication to the other map topic."""
        self.map.close()
        self.map = _Repeater(rospy.Publisher(topic, GridMap, queue_size=1), rate_hz)

    def publishers(self):
        return [r.publisher for r in (self.map, self.odometry, self.handle, self.cmd_vel)]

    def set_scene(self, scene, layers=("elevation", "accessibility"), age=0.0):
        """Repeats the scene's map stamped `age` seconds before each publication."""
        self.map.set(lambda: scene.message(rospy.Time.now() - rospy.Duration(age), layers))

    def set_raw_map(self, message):
        self.map.set(lambda: message)

    def set_odometry(self, vx=0.0, vy=0.0, vyaw=0.0):
        def make():
            msg = Odometry()
            msg.header.stamp = rospy.Time.now()
            msg.twist.twist.linear.x, msg.twist.twist.linear.y, msg.twist.twist.angular.z = vx, vy, vyaw
            return msg
        self.odometry.set(make)

    @staticmethod
    def _twist(vx, vy, vyaw):
        msg = Twist()
        msg.linear.x, msg.linear.y, msg.angular.z = vx, vy, vyaw
        return msg

    def set_handle(self, x, y, yaw):
        """Handheld sticks as fractions of the node's maxima."""
        msg = self._twist(x, y, yaw)
        self.handle.set(lambda: msg)

    def set_cmd_vel(self, vx, vy, vyaw):
        msg = self._twist(vx, vy, vyaw)
        self.cmd_vel.set(lambda: msg)

    def stop_map(self):
        self.map.set(None)

    def stop_commands(self):
        self.handle.set(None)
        self.cmd_vel.set(None)

    def close(self):
        for r in (self.map, self.odometry, self.handle, self.cmd_vel):
            r.close()
