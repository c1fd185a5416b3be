// Classification of the ground in one patch of the leveled scan: flat, slope or stair. PCL and
// Eigen, no ROS.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "mode_selector/selector_params.h"

namespace mode_selector {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;
using Normals = std::vector<Eigen::Vector3f>;

// Terrain classes of a point set.
constexpr int kTooFewPoints = -1;
constexpr int kFlat = 0;
constexpr int kSlope = 1;
constexpr int kStair = 2;

// Trace lines go to `trace` (none when null); warnings to `warn`.
struct Reporting {
  std::ostream* trace = nullptr;
  std::function<void(const std::string&)> warn;
};

// Pitch of a unit quaternion (x, y, z, w) from the yaw-pitch-roll decomposition, in [-pi/2, pi/2].
double BodyPitch(double x, double y, double z, double w);

class TerrainClassifier {
 public:
  TerrainClassifier(const SelectorParams& params, Reporting reporting);

  // The class of point set P with its normals N (N[i] belongs to P[i]); body_pitch in rad.
  int detect(const Cloud& P, const Normals& N, double body_pitch) const;

  // The dominant normal of A: `passes` rounds that narrow the set to the normals within radii[j]
  // of the chosen one. `chosen` is left as it was when no normal comes close enough.
  void judgeSlope(const Normals& A, int passes, const float* radii, Eigen::Vector3f& chosen, int& support) const;

  // Removes the dense ground layer seen below the body through open stairs: output is filled
  // with the points above the cut, or with a copy of input when there is no such layer.
  void dealIndustrialStair(const Cloud& input, Cloud& output) const;

 private:
  struct Layers {
    std::vector<double> means;
    int runs_at_least_5 = 0;
    int last_run_length = 0, last_run_end = 0;
  };
  Layers majorLayers(const Cloud& P, float zmin, double bin, int count) const;
  int judgeThickLayer(const Cloud& P, const Normals& N, const Layers& layers, float zmin, double bin) const;
  int judgeThinLayers(Layers layers, double body_pitch) const;
  bool pitched(double body_pitch) const;
  std::ostream* trace() const { return reporting_.trace; }

  const SelectorParams& params_;
  Reporting reporting_;
};

}  // namespace mode_selector
