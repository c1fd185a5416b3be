// ReliefMap: the robot-centric elevation grid behind the safety height maps, free of ROS.
//
// Scans are fused in a grid aligned with the odometry frame and centred on the robot (moved by
// whole cells through the grid's circular buffer, so nothing is copied when the robot walks).
// Each scan is reduced to the highest point per cell; a cell's elevation is the running mean of
// its last `fusion_scans` scan heights (restarted when a scan differs from it by more than the
// step limit, so a moved obstacle leaves at once), and a cell not seen for `cell_lifetime`
// seconds is cleared. The published map is resampled into the body frame (x forward, y left, heights
// relative to the body origin) and carries the accessibility of each cell: the larger of the
// local step height over the step limit and the local slope over the slope limit, capped at 1,
// so that 0.9 or more marks a cell the robot cannot step onto or over.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "grid_map/grid_map.h"

namespace elevation_mapping {

constexpr const char* kElevationLayer = "elevation";
constexpr const char* kAccessibilityLayer = "accessibility";
// Accessibility from which a cell counts as an obstacle.
constexpr float kObstacleAccessibility = 0.9f;

struct ReliefMapParameters {
  double length = 4.0;       // m, side of the square map
  double resolution = 0.05;  // m, cell edge
  // Lidar mounting in the body frame.
  Eigen::Vector3d lidarOffset = Eigen::Vector3d::Zero();
  double lidarRoll = 0.0, lidarPitch = 0.0, lidarYaw = 0.0;  // rad
  // Points kept, in the body frame: heights between these bounds and outside the robot's own box.
  double minHeight = -1.5, maxHeight = 0.5;
  double bodyFront = 0.5, bodyBack = 0.7, bodySide = 0.3;
  int fusionScans = 5;        // scans a cell's elevation is averaged over
  double cellLifetime = 1.0;  // s without a point before a cell is cleared
  double stepLimit = 0.15;    // m, highest step the robot takes
  double slopeLimit = 0.7;    // rad, steepest slope the robot takes
  double stepWindow = 0.1;    // m, radius around a cell within which its step height is measured

  // Empty when every value is usable, else the name of the first one that is not.
  const char* invalidField() const;
};

// The body's pose in the odometry frame at the time of a scan.
struct BodyPose {
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();
  double yaw() const;
};

class ReliefMap {
 public:
  explicit ReliefMap(const ReliefMapParameters& parameters);

  // Projection: recentres the grid on the pose and collects the scan's points one by one
  // (lidar frame). Points outside the kept region or the grid are dropped.
  void startScan(const BodyPose& pose, double stamp);
  void addPoint(float x, float y, float z);
  size_t scanCells() const { return touched_.size(); }

  // Fusion of the collected scan into the elevation; the map's time becomes the scan's.
  void fuseScan();

  // Clears the cells older than the lifetime at `now` (s, the scans' clock).
  void ageCells(double now);

  // The body-frame map (layers "elevation" and "accessibility", frame and time left to the
  // caller) at the pose of the last fused scan; false before the first scan.
  bool bodyMap(grid_map::GridMap& out) const;
  // Accessibility of every cell of a body map from its elevation layer.
  void computeAccessibility(grid_map::GridMap& map) const;
  // Centres of the obstacle cells of a body map, z their elevation.
  static std::vector<Eigen::Vector3f> obstaclePoints(const grid_map::GridMap& map);

  double mapTime() const { return mapTime_; }
  const BodyPose& mapPose() const { return mapPose_; }
  const grid_map::GridMap& worldGrid() const { return grid_; }
  const ReliefMapParameters& parameters() const { return parameters_; }

 private:
  void recentre(const Eigen::Vector2d& position);
  void clearRows(int first, int count);
  void clearColumns(int first, int count);
  bool fresh(const grid_map::Index& index, double now) const;

  ReliefMapParameters parameters_;
  grid_map::GridMap grid_;  // layers "elevation", "count", "time" (s since timeBase_), "scan"
  Eigen::Isometry3d lidarToBody_;
  Eigen::Isometry3d lidarToWorld_;
  BodyPose scanPose_, mapPose_;
  double scanStamp_ = 0.0;
  double mapTime_ = -1.0;
  double timeBase_ = -1.0;
  std::vector<grid_map::Index> touched_;  // cells of the current scan
  int stepCells_ = 2;
};

}  // namespace elevation_mapping
