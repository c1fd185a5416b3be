// The sides on which an obstacle cloud holds points close to the robot. PCL, no ROS.
#pragma once

#include <vector>

#include <pcl/filters/passthrough.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "app_link/app_datagrams.h"

namespace app_link {

struct ObstacleFilterParams {
  double obstacle_x_threshold = 0.5;  // m; points with |x| above it are left out
  double obstacle_y_threshold = 0.5;  // m; points with |y| above it are left out
  double voxel_size = 0.1;            // m; leaf of the voxel grid
};

// Points per side after filtering; a side with more of them than kSidePointsMin is reported.
struct SideCounts {
  int front = 0, back = 0, left = 0, right = 0;
};
constexpr int kSidePointsMin = 5;

// Crops the cloud to the box around the body, thins it to voxel centroids and counts the points
// per side of the body (x forward, y left). One instance per caller thread: the filters keep
// their scratch data.
class ObstacleSides {
 public:
  explicit ObstacleSides(const ObstacleFilterParams& params);

  SideCounts count(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud);
  // The sides to report, in the order front, back, left, right.
  std::vector<Side> sides(const pcl::PointCloud<pcl::PointXYZ>::ConstPtr& cloud);

 private:
  pcl::PassThrough<pcl::PointXYZ> pass_x_;
  pcl::PassThrough<pcl::PointXYZ> pass_y_;
  pcl::VoxelGrid<pcl::PointXYZ> sor_;
  pcl::PointCloud<pcl::PointXYZ>::Ptr cropped_x_, cropped_, thinned_;
};

// The side of one point, or none (inside the body rectangle or beside it): false then.
bool SideOfPoint(const pcl::PointXYZ& p, Side* side);

}  // namespace app_link
