"""Doubles of what the app link node reads: the safety node's and the height-map producer's
state topics, the corrected and the handheld velocity, and the elevation-mapping library's
obstacle cloud with walls at chosen sides and distances. Also the datagrams of the app link."""
import struct

import rospy
from geometry_msgs.msg import Twist
from sensor_msgs.msg import PointCloud2, PointField
from std_msgs.msg import Int32

from nimb_testing.safety_inputs import _Repeater

OBSTACLE_TOPIC = "/korvane_local_relief_map_mid360/obstacle_pointcloud"

PROBE = 0x3101EEFF
TERRAIN_MODE, BRAKE_MODE, VEL_SOURCE, STEP_HEIGHT = 0x3101EE01, 0x3101EE02, 0x3101EE03, 0x3101EE04
REPORT_TERRAIN_MODE, REPORT_BRAKE_MODE, REPORT_VEL_SOURCE = 0x3100EE01, 0x3100EE02, 0x3100EE03
REPORT_SIDE, REPORT_CUT = 0x3100EE05, 0x3100EE06
FRONT, LEFT, BACK, RIGHT = 1, 2, 3, 4


def command(code, value, kind=0):
    return struct.pack("<Iii", code, value, kind)


def decode(datagram):
    """(code, value, type) of a 12-byte report."""
    return struct.unpack("<Iii", datagram)


def wall_points(side, distance, half_length=0.25, step=0.01, heights=(0.05, 0.25)):
    """A wall `distance` m from the body origin on one side (x forward, y left), half_length m to
    each side of the axis it faces."""
    points = []
    n = int(round(2 * half_length / step))
    for i in range(n + 1):
        along = -half_length + i * step
        for z in heights:
            if side == FRONT:
                points.append((distance, along, z))
            elif side == BACK:
                points.append((-distance, along, z))
            elif side == LEFT:
                points.append((along, distance, z))
            else:
                points.append((along, -distance, z))
    return points


def cloud(points, frame="base_link"):
    msg = PointCloud2()
    msg.header.stamp = rospy.Time.now()
    msg.header.frame_id = frame
    msg.height, msg.width = 1, len(points)
    msg.fields = [PointField(name, 4 * k, PointField.FLOAT32, 1) for k, name in enumerate("xyz")]
    msg.point_step, msg.row_step = 12, 12 * len(points)
    msg.is_dense = True
    msg.data = b"".join(struct.pack("<fff", *p) for p in points)
    return msg


class AppLinkInputs:
    """The node's inputs, each repeated at 10 Hz once set. rospy must be initialised."""

    def __init__(self, rate_hz=10.0):
        def repeater(topic, kind):
            return _Repeater(rospy.Publisher(topic, kind, queue_size=1), rate_hz)
        self.terrain_state = repeater("/height_map_mode_state", Int32)
        self.brake_state = repeater("/brake_mode_state", Int32)
        self.source_state = repeater("/vel_source_state", Int32)
        self.corrected = repeater("/cmd_vel_corrected", Twist)
        self.handle = repeater("/handle_state", Twist)
        self.obstacles = repeater(OBSTACLE_TOPIC, PointCloud2)
        self._all = (self.terrain_state, self.brake_state, self.source_state, self.corrected, self.handle,
                     self.obstacles)

    def publishers(self):
        return [r.publisher for r in self._all]

    @staticmethod
    def _int(value):
        msg = Int32(value)
        return lambda: msg

    @staticmethod
    def _twist(x, y):
        msg = Twist()
        msg.linear.x, msg.linear.y = x, y
        return lambda: msg

    def set_states(self, terrain=None, brake=None, source=None):
        for repeater, value in ((self.terrain_state, terrain), (self.brake_state, brake), (self.source_state, source)):
            repeater.set(None if value is None else self._int(value))

    def set_velocities(self, handle_x, corrected_x, handle_y=0.0, corrected_y=0.0):
        self.handle.set(self._twist(handle_x, handle_y))
        self.corrected.set(self._twist(corrected_x, corrected_y))

    def set_walls(self, walls):
        """walls: (side, distance) pairs; an empty list publishes an empty cloud."""
        points = [p for side, distance in walls for p in wall_points(side, distance)]
        self.obstacles.set(lambda: cloud(points))

    def close(self):
        for r in self._all:
            r.close()
