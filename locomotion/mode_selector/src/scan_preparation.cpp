/*
 * Turns a raw scan into a thinned cloud levelled to the body's heading, then sorts the points
 * under a footprint into rear and front sets with their surface normals. prepare() crops, rotates,
 * thins and stores one scan; collect() can then be called for many poses on it. Normals are worked
 * out on first use and kept by point index, so overlapping footprints share them. prepare() has to
 * come first and drops the cache, because the indices refer to the stored cloud.
 */
#include "mode_selector/scan_preparation.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>
#include <pcl/filters/voxel_grid.h>

namespace mode_selector {

namespace {

constexpr float kScanLeaf = 0.05f;  // m
constexpr int kNeighbours = 5;
constexpr float kIsolatedSq = 0.16f;  // m^2; a fifth neighbour farther off makes the point steep
constexpr uint8_t kRejectedTags = 0x2A;
constexpr int kStairHeightMode = 3;
constexpr size_t kSetReserve = 10000;

const Eigen::Vector3f kSteep(1.0f, 0.0f, 0.0f);

}  // namespace

FootprintSets::FootprintSets() {
  rear.reserve(kSetReserve);
  front.reserve(kSetReserve);
  rear_normals.reserve(kSetReserve);
  front_normals.reserve(kSetReserve);
}

void FootprintSets::clear() {
  rear.clear();
  front.clear();
  rear_normals.clear();
  front_normals.clear();
}

// Chooses the x range from the direction of travel. Forward needs both command and odometry above
// 0.01, so a command of 0.3 at standstill still keeps the full -1.8 to 1.8. Backward goes by the
// command, and odometry decides whether the front is shortened to 0.8.
CropLimits ForwardCrop(double cmd_vx, double odom_vx) {
  if (cmd_vx > 0.01 && odom_vx > 0.01) return {-0.8, 1.8};
  if (cmd_vx < -0.01) return {-1.8, odom_vx < -0.01 ? 0.8 : 1.8};
  return {-1.8, 1.8};
}

// Takes the heading out of the attitude: R is yaw times pitch times roll, and the transposed yaw
// rotation on the left cancels the first factor. Roll and pitch stay, so the points become level
// while x keeps pointing along the body's heading. The quaternion must have unit length.
Eigen::Matrix3d LevelingRotation(double qx, double qy, double qz, double qw) {
  const Eigen::Matrix3d R = Eigen::Quaterniond(qw, qx, qy, qz).toRotationMatrix();
  const double heading = std::atan2(2.0 * (qx * qy + qz * qw), 1.0 - 2.0 * (qy * qy + qz * qz));
  return Eigen::AngleAxisd(heading, Eigen::Vector3d::UnitZ()).toRotationMatrix().transpose() * R;
}

bool Admitted(const ScanPoint& p, const CropLimits& crop, double z_low) {
  // NaN makes the limit comparisons below false, so without this check such a point would get
  // through them.
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;
  const double x = p.x, y = p.y, z = p.z;
  if (x < crop.x_min || x > crop.x_max || std::fabs(y) > 1.2 || z > 0.1 || z < z_low) return false;
  if (std::fabs(x) < 0.01 && std::fabs(y) < 0.01 && std::fabs(z) < 0.01) return false;
  if (x > 0.38 && x < 0.48 && std::fabs(y) < 0.1 && std::fabs(z) < 0.15) return false;
  if (x > -0.7 && x < -0.25 && std::fabs(y) < 0.28 && z > -0.32 && z < 0.15) return false;
  return (p.tag & kRejectedTags) == 0;
}

void FootprintCorners(const SelectorParams& params, const FootprintPose& pose, Eigen::Vector2d corners[4]) {
  const double f = params.len_base_front, b = params.len_base_back, s = params.len_base_side;
  const Eigen::Vector2d local[4] = {{f, s}, {f, -s}, {-b, -s}, {-b, s}};
  const Eigen::Rotation2Dd R(pose.yaw);
  for (int k = 0; k < 4; ++k) corners[k] = R * local[k] + Eigen::Vector2d(pose.tx, pose.ty);
}

// The tree is told to return neighbours sorted by distance; normal() relies on that when it reads
// the last one as the farthest.
ScanPreparation::ScanPreparation(const SelectorParams& params, const TerrainClassifier& classifier,
                                 std::ostream* trace)
    : params_(params), classifier_(classifier), trace_(trace), prepared_(new Cloud), tree_(true) {}

void ScanPreparation::prepare(const std::vector<ScanPoint>& points, const ScanInputs& in) {
  if (trace_) *trace_ << "odom vel x : " << in.odom_vx << "    input vel x : " << in.cmd_vx << "\n";
  const Eigen::Matrix3d M = LevelingRotation(in.qx, in.qy, in.qz, in.qw);
  const CropLimits crop = ForwardCrop(in.cmd_vx, in.odom_vx);
  const double z_low = in.height_mode_state == kStairHeightMode ? -0.78 : -3.0;

  Cloud::Ptr scan(new Cloud);
  scan->reserve(points.size());
  for (const ScanPoint& p : points) {
    if (!Admitted(p, crop, z_low)) continue;
    const Eigen::Vector3d q = M * Eigen::Vector3d(p.x, p.y, p.z);
    scan->push_back(pcl::PointXYZ(static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z())));
  }
  Cloud::Ptr thinned(new Cloud);
  if (!scan->empty()) {
    pcl::VoxelGrid<pcl::PointXYZ> grid;
    grid.setLeafSize(kScanLeaf, kScanLeaf, kScanLeaf);
    grid.setInputCloud(scan);
    grid.filter(*thinned);
  }
  // A new cloud, because tree_ still shares the previous one. If the result is empty the tree
  // keeps that old cloud, which is not searched, since normal() skips the search for clouds under
  // five points.
  prepared_.reset(new Cloud);
  if (in.height_mode_state == kStairHeightMode) {
    *prepared_ = *thinned;
  } else {
    classifier_.dealIndustrialStair(*thinned, *prepared_);
  }
  prepared_->width = static_cast<uint32_t>(prepared_->size());
  prepared_->height = 1;
  prepared_->header = pcl::PCLHeader();
  if (!prepared_->empty()) tree_.setInputCloud(prepared_);
  computed_.assign(prepared_->size(), 0);
  normals_.assign(prepared_->size(), kSteep);
}

// Computes the normal of point i on the first request and returns the stored one afterwards. The
// mark is set before the search, so a point that ends as steep is not searched again.
const Eigen::Vector3f& ScanPreparation::normal(size_t i, bool* computed_now) {
  if (computed_now) *computed_now = !computed_[i];
  if (computed_[i]) return normals_[i];
  computed_[i] = 1;
  std::vector<int> index(kNeighbours);
  std::vector<float> sq(kNeighbours);
  const int found = prepared_->size() >= static_cast<size_t>(kNeighbours)
                        ? tree_.nearestKSearch(prepared_->points[i], kNeighbours, index, sq)
                        : 0;
  if (found < kNeighbours || sq[kNeighbours - 1] > kIsolatedSq) {
    normals_[i] = kSteep;
    return normals_[i];
  }
  // Least-squares plane through the neighbours with dot(n, p) = -1. Level ground at z = -0.5 gives
  // n = (0, 0, 2), which is normalised to (0, 0, 1). The sign flip points n upward, so place() can
  // compare z with a cosine directly.
  Eigen::Matrix<double, kNeighbours, 3> A;
  for (int k = 0; k < kNeighbours; ++k) {
    const auto& q = prepared_->points[index[k]];
    A.row(k) << q.x, q.y, q.z;
  }
  Eigen::Vector3d n = A.colPivHouseholderQr().solve(Eigen::Matrix<double, kNeighbours, 1>::Constant(-1.0));
  if (n.z() < 0) n = -n;
  if (n.squaredNorm() > 0) n.normalize();
  normals_[i] = n.cast<float>();
  return normals_[i];
}

void ScanPreparation::place(const pcl::PointXYZ& p, double u, size_t i, FootprintSets& sets, size_t& steep,
                            size_t& cached, size_t& fresh) {
  bool now = false;
  const Eigen::Vector3f& n = normal(i, &now);
  ++(now ? fresh : cached);
  if (n.z() < params_.cos_point_norm) {
    ++steep;
    return;
  }
  // Points between the splits go to neither set, though steep ones were already counted. With
  // front and back lengths of 0.9 the splits are 0.2 and -0.2; where short lengths make the zones
  // overlap, the rear set wins.
  if (u < params_.rear_split) {
    sets.rear.push_back(p);
    sets.rear_normals.push_back(n);
  } else if (u > params_.front_split) {
    sets.front.push_back(p);
    sets.front_normals.push_back(n);
  }
}

void ScanPreparation::collect(const FootprintPose* pose, FootprintSets& sets) {
  sets.clear();
  const double front = params_.len_base_front, back = params_.len_base_back, side = params_.len_base_side;
  size_t outside_box = 0, outside = 0, steep = 0, cached = 0, fresh = 0;
  const Cloud& cloud = *prepared_;
  if (pose == nullptr) {
    for (size_t i = 0; i < cloud.size(); ++i) {
      const auto& p = cloud.points[i];
      if (p.x > front || p.x < -back || std::fabs(p.y) > side) {
        ++outside;
        continue;
      }
      place(p, p.x, i, sets, steep, cached, fresh);
    }
    if (trace_) *trace_ << "size : " << cloud.size() << " - " << outside << " - " << steep << "\n";
  } else {
    Eigen::Vector2d corners[4];
    FootprintCorners(params_, *pose, corners);
    Eigen::Vector2d lo = corners[0], hi = corners[0];
    for (const auto& c : corners) {
      lo = lo.cwiseMin(c);
      hi = hi.cwiseMax(c);
    }
    const double c = std::cos(pose->yaw), s = std::sin(pose->yaw);
    for (size_t i = 0; i < cloud.size(); ++i) {
      const auto& p = cloud.points[i];
      if (p.x < lo.x() || p.x > hi.x() || p.y < lo.y() || p.y > hi.y()) {
        ++outside_box;
        continue;
      }
      const double dx = p.x - pose->tx, dy = p.y - pose->ty;
      // Inverse rotation by yaw: at 90 degrees an offset of (0, 0.3) becomes u = 0.3, v = 0, that
      // is straight ahead.
      const double u = c * dx + s * dy, v = -s * dx + c * dy;
      if (u > front || u < -back || v > side || v < -side) {
        ++outside;
        continue;
      }
      place(p, u, i, sets, steep, cached, fresh);
    }
    if (trace_) {
      *trace_ << "size : " << cloud.size() << " - " << outside_box << " - " << outside << " - " << steep << "\n";
      *trace_ << cached << " normals computed before, " << fresh << " normals computed now.\n";
    }
  }
  sets.rear.width = static_cast<uint32_t>(sets.rear.size());
  sets.rear.height = 1;
  sets.front.width = static_cast<uint32_t>(sets.front.size());
  sets.front.height = 1;
}

}  // namespace mode_selector
