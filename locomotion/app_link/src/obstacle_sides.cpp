/*
 * Finds the sides of the body that have obstacle points nearby, by passing a cloud through two
 * crops, a voxel grid and a test of each remaining point. sides() calls count() and applies the
 * threshold; count() hands each filter's output to the next through the member clouds, which later
 * calls overwrite. SideOfPoint holds the geometry and needs no state.
 */
#include "app_link/obstacle_sides.h"

#include <cmath>

namespace app_link {

namespace {
constexpr double kBodyHalfLength = 0.3;  // m
constexpr double kBodyHalfWidth = 0.2;   // m
constexpr float kSideReach = 0.5f;       // m, across the front and the back
}  // namespace

ObstacleSides::ObstacleSides(const ObstacleFilterParams& params)
    : cropped_x_(new pcl::PointCloud<pcl::PointXYZ>),
      cropped_(new pcl::PointCloud<pcl::PointXYZ>),
      thinned_(new pcl::PointCloud<pcl::PointXYZ>) {
  const auto x = static_cast<float>(params.obstacle_x_threshold);
  const auto y = static_cast<float>(params.obstacle_y_threshold);
  const auto leaf = static_cast<float>(params.voxel_size);
  pass_x_.setFilterFieldName("x");
  pass_x_.setFilterLimits(-x, x);
  pass_y_.setFilterFieldName("y");
  pass_y_.setFilterLimits(-y, y);
  sor_.setLeafSize(leaf, leaf, leaf);
}

bool SideOfPoint(const pcl::PointXYZ& p, Side* side) {
  const double x = p.x, y = p.y;
  if (std::fabs(x) < kBodyHalfLength && std::fabs(y) < kBodyHalfWidth) return false;
  // Front and back are tested before left and right, so the corner point (0.31, 0.49) is front,
  // while (0.31, 0.5) is out of their reach and becomes left.
  if (x > kBodyHalfLength && std::fabs(p.y) < kSideReach) {
    *side = Side::kFront;
  } else if (x < -kBodyHalfLength && std::fabs(p.y) < kSideReach) {
    *side = Side::kBack;
  } else if (y > kBodyHalfLength) {
    *side = Side::kLeft;
  } else if (y < -kBodyHalfLength) {
    *side = Side::kRight;
  } else {
    // Reached beside the body, for example at (0, 0.25); *side is left unwritten.
    return false;
  }
  return true;
}

SideCounts ObstacleSides::count(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud) {
  pass_x_.setInputCloud(cloud);
  pass_x_.filter(*cropped_x_);
  pass_y_.setInputCloud(cropped_x_);
  pass_y_.filter(*cropped_);
  SideCounts counts;
  // Returns before the voxel grid runs; thinned_ may still hold the previous cloud, but it is not
  // read.
  if (cropped_->empty()) return counts;
  sor_.setInputCloud(cropped_);
  sor_.filter(*thinned_);
  for (const auto& p : thinned_->points) {
    // Needed because comparisons with NaN are false: a NaN x with y = 0.4 would fall through to
    // left.
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
    Side side;
    if (!SideOfPoint(p, &side)) continue;
    switch (side) {
      case Side::kFront: ++counts.front; break;
      case Side::kBack: ++counts.back; break;
      case Side::kLeft: ++counts.left; break;
      case Side::kRight: ++counts.right; break;
    }
  }
  return counts;
}

std::vector<Side> ObstacleSides::sides(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud) {
  const SideCounts c = count(cloud);
  std::vector<Side> out;
  // Strictly more: five voxels on a side are not reported, six are.
  if (c.front > kSidePointsMin) out.push_back(Side::kFront);
  if (c.back > kSidePointsMin) out.push_back(Side::kBack);
  if (c.left > kSidePointsMin) out.push_back(Side::kLeft);
  if (c.right > kSidePointsMin) out.push_back(Side::kRight);
  return out;
}

}  // namespace app_link
