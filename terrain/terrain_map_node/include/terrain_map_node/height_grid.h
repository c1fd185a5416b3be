// HeightGrid: the global height grid of terrain_map_node and the terrain patch around the robot,
// free of ROS. Each cell keeps its last `max_points` heights in arrival order, so the oldest
// height leaves first and an obstacle that went away ages out.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

namespace height_map {

struct HeightMapParameters {
  double mapXMax = 30.0, mapXMin = -30.0, mapYMax = 30.0, mapYMin = -30.0;
  double mapResolution = 0.05;
  int maxPoints = 10;
  bool worldOrBody = true;  // read; nothing depends on it
  double resolutionTimes = 1.0;
  bool debug = false;

  // nullptr when every value is usable, else the name of the first that is not.
  const char* invalidField() const;
};

// A robot pose from odometry: position and orientation quaternion.
struct RobotPose {
  double px = 0, py = 0, pz = 0;
  double qx = 0, qy = 0, qz = 0, qw = 1;
};

struct PatchPoint {
  double x, y, z;
};

class HeightGrid {
 public:
  static constexpr double kNoData = std::numeric_limits<double>::quiet_NaN();
  // The nearest-cell search for an empty cell looks this far (m) and no further.
  static constexpr double kSearchRadius = 1.0;

  explicit HeightGrid(const HeightMapParameters& parameters);

  // Intake of one lidar point: dropped when more than 0.3 m above the robot or off the grid.
  void addPoint(double x, double y, double z, double robotZ);
  // The patch of N x n samples around the pose, smoothed; z as published (depth below the robot,
  // or the height with `debug`). Samples without data are kNoData.
  std::vector<PatchPoint> patch(const RobotPose& pose) const;

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  // Heights of a cell in arrival order; nullptr off the grid.
  const std::vector<double>* cell(double x, double y) const;
  // Height value of the cell of (x, y): its own heights, else the nearest cell's; kNoData if none.
  double value(double x, double y) const;

 private:
  bool index(double x, double y, int* row, int* column) const;
  double cellValue(int row, int column) const;
  double searchValue(int row, int column) const;

  HeightMapParameters parameters_;
  int rows_ = 0, columns_ = 0;
  std::vector<std::vector<double>> cells_;
};

}  // namespace height_map
