// Synthetic sensor data: lidar frames with the charging station's two reflective posts and
// clutter, and obstacle clouds.
#pragma once

#include <cstdint>
#include <vector>

#include <charge/CustomMsg.h>
#include <sensor_msgs/PointCloud2.h>

namespace test_doubles {

struct PostPlace {
  float x, y;  // centre of the post in the lidar frame, m
};

struct ScanLayout {
  std::vector<PostPlace> posts;
  float postRadius = 0.045f;
  int pointsPerPost = 120;       // reflective points on the post's face towards the lidar
  int totalPoints = 2000;        // frame size; the rest is clutter
  int reflectiveClutter = 0;     // scattered reflective points, 0.35 m or more off the posts
  uint32_t seed = 1;
};

// A frame as the lidar driver would publish it (reflectivity 250 on the posts, below 100 on the
// clutter). Posts sit between z -0.5 and 0.8 m.
charge::CustomMsg MakePostScan(const ScanLayout& scene);

struct XYZ {
  float x, y, z;
};
// An unorganised cloud with float32 fields x, y, z.
sensor_msgs::PointCloud2 MakeCloud(const std::vector<XYZ>& points, const char* frame = "base_link");
// A block of points filling x0..x1, y0..y1 on a 5 cm grid, at height z.
std::vector<XYZ> Block(float x0, float x1, float y0, float y1, float z = 0.3f, float step = 0.05f);

}  // namespace test_doubles
