/*
 * Builds synthetic lidar scans and point clouds for tests. MakePostScan() draws from one seeded
 * random stream in three stages: bright points on the posts, bright clutter away from them, then
 * dull filler up to the wanted total. MakeCloud() packs a bare point list into a PointCloud2, and
 * Block() makes such lists as level grids.
 */
#include "test_doubles/scan_generators.h"

#include <cmath>
#include <cstring>
#include <random>

namespace test_doubles {

namespace {

charge::CustomPoint Point(float x, float y, float z, uint8_t reflectivity) {
  charge::CustomPoint p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.reflectivity = reflectivity;
  return p;
}

}  // namespace

charge::CustomMsg MakePostScan(const ScanLayout& scene) {
  std::mt19937 rng(scene.seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  charge::CustomMsg msg;
  msg.header.frame_id = "livox_frame";
  for (const PostPlace& post : scene.posts) {
    // The half of the post's surface that faces the lidar at the origin.
    const float facing = std::atan2(-post.y, -post.x);
    for (int k = 0; k < scene.pointsPerPost; ++k) {
      // Spreads the points up to 81 degrees to either side of the facing direction. For a post at
      // (2, 0) the middle of that arc lies at x = 2 - postRadius.
      const float a = facing + (unit(rng) - 0.5f) * static_cast<float>(M_PI) * 0.9f;
      const float z = -0.5f + 1.3f * unit(rng);
      msg.points.push_back(Point(post.x + scene.postRadius * std::cos(a), post.y + scene.postRadius * std::sin(a), z, 250));
    }
  }
  // Reflective clutter is scattered over the whole field, so that it stays sparse.
  // It keeps 0.35 m off the posts, so that the posts' points are the posts' alone.
  for (int k = 0; k < scene.reflectiveClutter;) {
    const float x = 0.5f + 3.4f * unit(rng), y = -1.9f + 3.8f * unit(rng), z = -0.9f + 2.1f * unit(rng);
    bool nearPost = false;
    for (const PostPlace& post : scene.posts) nearPost |= std::hypot(x - post.x, y - post.y) < 0.35f;
    if (nearPost) continue;
    msg.points.push_back(Point(x, y, z, 230));
    // Counted only when a point is kept, so rejected draws are repeated and the clutter count is
    // exact. The posts must leave part of the field free, or the loop never ends.
    ++k;
  }
  // Filler reflectivity stays at 100 or below, well under the 230 and 250 above. If posts and
  // clutter already reach totalPoints, no filler is added and the scan may be larger than asked.
  while (static_cast<int>(msg.points.size()) < scene.totalPoints)
    msg.points.push_back(Point(-10.0f + 20.0f * unit(rng), -10.0f + 20.0f * unit(rng), -1.0f + 3.0f * unit(rng),
                               static_cast<uint8_t>(100 * unit(rng))));
  msg.point_num = static_cast<uint32_t>(msg.points.size());
  return msg;
}

sensor_msgs::PointCloud2 MakeCloud(const std::vector<XYZ>& points, const char* frame) {
  sensor_msgs::PointCloud2 cloud;
  cloud.header.frame_id = frame;
  cloud.height = 1;
  cloud.width = static_cast<uint32_t>(points.size());
  const char* names[] = {"x", "y", "z"};
  for (uint32_t k = 0; k < 3; ++k) {
    sensor_msgs::PointField field;
    field.name = names[k];
    field.offset = 4 * k;
    field.datatype = sensor_msgs::PointField::FLOAT32;
    field.count = 1;
    cloud.fields.push_back(field);
  }
  cloud.point_step = 12;
  cloud.row_step = 12 * cloud.width;
  cloud.is_dense = true;
  cloud.data.resize(cloud.row_step);
  // Copies the points in one go, which needs XYZ to be three packed floats: 12 bytes, with x, y, z
  // at offsets 0, 4 and 8.
  std::memcpy(cloud.data.data(), points.data(), cloud.data.size());
  return cloud;
}

std::vector<XYZ> Block(float x0, float x1, float y0, float y1, float z, float step) {
  std::vector<XYZ> out;
  // The margin of 1e-4 keeps the far edge in spite of rounding in the repeated sums. step must be
  // positive.
  for (float x = x0; x <= x1 + 1e-4f; x += step)
    for (float y = y0; y <= y1 + 1e-4f; y += step) out.push_back({x, y, z});
  return out;
}

}  // namespace test_doubles
