/*
 * Renders flat ground with box-shaped blocks as points seen from a given pose, together with
 * matching odometry. SceneCloud() builds the surfaces in the world frame and then moves them into
 * the pose's body frame, and SceneScan() wraps the result in a lidar message. Scan and odometry
 * made with the same pose and stamp therefore fit together. Line of sight isn't computed, so the
 * far sides of blocks appear as well.
 */
#include "test_doubles/terrain_scenes.h"

#include <cmath>
#include <random>

namespace test_doubles {

namespace {

bool under(const TerrainBlock& b, float x, float y) { return x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1; }

// Points on [a0, a1] at about this spacing, both ends included.
std::vector<float> steps(float a0, float a1, float spacing) {
  // Rounding up keeps the gaps at or below the spacing: 0 to 1 at 0.3 gives 4 gaps of 0.25 and 5
  // points. The minimum of 1 avoids a division by zero when both ends coincide; that point then
  // comes out twice.
  const int n = std::max(1, static_cast<int>(std::ceil((a1 - a0) / spacing)));
  std::vector<float> out;
  for (int i = 0; i <= n; ++i) out.push_back(a0 + (a1 - a0) * i / n);
  return out;
}

}  // namespace

std::vector<XYZ> SceneCloud(const TerrainScene& scene, const ScenePose& pose) {
  // Seeded anew on each call, so the same scene and pose give the same noise every time.
  std::mt19937 rng(scene.seed);
  std::uniform_real_distribution<float> jitter(-scene.noise, scene.noise);
  std::vector<XYZ> world;
  const float cx = static_cast<float>(pose.x), cy = static_cast<float>(pose.y), e = scene.extent;
  // The ground is a square centred on the pose and aligned with the world axes, whatever the yaw.
  // Blocks are added whole, even beyond it.
  for (float x : steps(cx - e, cx + e, scene.spacing)) {
    for (float y : steps(cy - e, cy + e, scene.spacing)) {
      bool hidden = false;
      for (const auto& b : scene.blocks) hidden |= under(b, x, y);
      if (!hidden) world.push_back({x, y, 0.0f});
    }
  }
  for (const auto& b : scene.blocks) {
    for (float x : steps(b.x0, b.x1, scene.spacing))
      for (float y : steps(b.y0, b.y1, scene.spacing)) world.push_back({x, y, b.height});
    for (float z : steps(0.0f, b.height, scene.spacing)) {
      for (float x : steps(b.x0, b.x1, scene.spacing)) {
        world.push_back({x, b.y0, z});
        world.push_back({x, b.y1, z});
      }
      for (float y : steps(b.y0, b.y1, scene.spacing)) {
        world.push_back({b.x0, y, z});
        world.push_back({b.x1, y, z});
      }
    }
  }
  const float c = static_cast<float>(std::cos(pose.yaw)), s = static_cast<float>(std::sin(pose.yaw));
  std::vector<XYZ> body;
  body.reserve(world.size());
  for (const auto& p : world) {
    const float dx = p.x - cx, dy = p.y - cy;
    // The inverse of the pose's rotation: at yaw pi/2, a point 1 m away along world y (dx = 0, dy
    // = 1) lands at (1, 0), straight ahead. Noise goes on the height only.
    body.push_back({c * dx + s * dy, -s * dx + c * dy, p.z + jitter(rng) - static_cast<float>(pose.z)});
  }
  return body;
}

livox_ros_driver2::CustomMsg SceneScan(const TerrainScene& scene, const ScenePose& pose, const ros::Time& stamp) {
  livox_ros_driver2::CustomMsg msg;
  msg.header.stamp = stamp;
  msg.header.frame_id = "livox_frame";
  // The stamp in nanoseconds; the points' offset_time stays zero, so the whole scan counts as
  // taken at this instant.
  msg.timebase = stamp.toNSec();
  for (const auto& p : SceneCloud(scene, pose)) {
    livox_ros_driver2::CustomPoint point;
    point.x = p.x;
    point.y = p.y;
    point.z = p.z;
    point.reflectivity = 40;
    msg.points.push_back(point);
  }
  msg.point_num = static_cast<uint32_t>(msg.points.size());
  return msg;
}

nav_msgs::Odometry SceneOdometry(const ScenePose& pose, const ros::Time& stamp) {
  nav_msgs::Odometry odom;
  odom.header.stamp = stamp;
  odom.header.frame_id = "leg_odom";
  odom.child_frame_id = "base_link";
  odom.pose.pose.position.x = pose.x;
  odom.pose.pose.position.y = pose.y;
  odom.pose.pose.position.z = pose.z;
  // Yaw is the only rotation, as in SceneCloud(), so x and y of the quaternion stay zero.
  odom.pose.pose.orientation.z = std::sin(pose.yaw / 2.0);
  odom.pose.pose.orientation.w = std::cos(pose.yaw / 2.0);
  return odom;
}

}  // namespace test_doubles
