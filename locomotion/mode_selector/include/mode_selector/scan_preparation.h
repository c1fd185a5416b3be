// The leveled, cropped and thinned scan, its normals, and the point sets under a footprint.
// PCL and Eigen, no ROS.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include <Eigen/Core>
#include <pcl/kdtree/kdtree_flann.h>

#include "mode_selector/selector_params.h"
#include "mode_selector/terrain_classifier.h"

namespace mode_selector {

// One lidar return as the driver gives it (lidar frame, m).
struct ScanPoint {
  float x, y, z;
  uint8_t tag;
};

// What the preparation reads of the node's state.
struct ScanInputs {
  double qx = 0, qy = 0, qz = 0, qw = 1;  // IMU orientation, a unit quaternion
  double cmd_vx = 0, odom_vx = 0;         // m/s
  int height_mode_state = 0;
};

// Footprint pose in the leveled frame; the current footprint is the identity.
struct FootprintPose {
  double yaw = 0, tx = 0, ty = 0;
};

// The points under the rear and the front part of one footprint, with their normals.
struct FootprintSets {
  Cloud rear, front;
  Normals rear_normals, front_normals;
  FootprintSets();
  void clear();
};

// Forward crop of the raw scan (lidar x), from the commanded and the odometry velocity.
struct CropLimits {
  double x_min, x_max;
};
CropLimits ForwardCrop(double cmd_vx, double odom_vx);

// Heading removed from the IMU orientation: the rotation that levels lidar points.
Eigen::Matrix3d LevelingRotation(double qx, double qy, double qz, double qw);

// True when a raw point is kept: finite, inside the crop, not an empty return, not on the body,
// no flag bit 0x2A in its tag.
bool Admitted(const ScanPoint& p, const CropLimits& crop, double z_low);

// The four corners of the footprint at a pose: front-left, front-right, rear-right, rear-left.
void FootprintCorners(const SelectorParams& params, const FootprintPose& pose, Eigen::Vector2d corners[4]);

class ScanPreparation {
 public:
  ScanPreparation(const SelectorParams& params, const TerrainClassifier& classifier, std::ostream* trace);

  // Levels, crops and thins the scan, removes the ground layer below open stairs (unless the
  // height-map mode state is 3) and indexes the result.
  void prepare(const std::vector<ScanPoint>& points, const ScanInputs& inputs);
  const Cloud::Ptr& prepared() const { return prepared_; }

  // Fills `sets` with the points under the footprint at `pose` (nullptr: the current one).
  void collect(const FootprintPose* pose, FootprintSets& sets);

  // The normal of prepared point i, computed on first need and kept for this scan.
  const Eigen::Vector3f& normal(size_t i, bool* computed_now = nullptr);

 private:
  void place(const pcl::PointXYZ& p, double u, size_t i, FootprintSets& sets, size_t& steep, size_t& cached,
             size_t& fresh);

  const SelectorParams& params_;
  const TerrainClassifier& classifier_;
  std::ostream* trace_;
  Cloud::Ptr prepared_;
  pcl::KdTreeFLANN<pcl::PointXYZ> tree_;
  std::vector<char> computed_;
  Normals normals_;
};

}  // namespace mode_selector
