/*
 * A scan is collected in a scratch layer, merged into the running elevation of the cells it
 * touched, and resampled on request into a map turned to the robot's heading. The calls come as
 * startScan, addPoint for each point, then fuseScan; bodyMap works at the pose and time of the
 * last fused scan. Cell indices are circular-buffer indices, so those in touched_ still name the
 * same storage after recentre shifts the window. NaN marks an unknown height. Nothing here locks,
 * so callers must serialise access.
 */
#include "elevation_mapping/relief_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace elevation_mapping {

namespace {

constexpr const char* kCountLayer = "count";
constexpr const char* kTimeLayer = "time";
constexpr const char* kScanLayer = "scan";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// The remainder in C++ takes the sign of the dividend, hence the correction: wrap(-3, 80) is 77.
int wrap(int value, int size) {
  const int r = value % size;
  return r < 0 ? r + size : r;
}

// Central difference where both neighbours are known, one-sided where only one is.
double gradient(float before, float centre, float after, double resolution) {
  const bool b = std::isfinite(before), a = std::isfinite(after);
  if (b && a) return (after - before) / (2.0 * resolution);
  if (a) return (after - centre) / resolution;
  if (b) return (centre - before) / resolution;
  return 0.0;
}

}  // namespace

// Returns a null pointer when all is usable. The resolution is tested first because the length
// test divides by it; that test allows 2 to 2000 cells per side.
const char* ReliefMapParameters::invalidField() const {
  if (!positive(resolution)) return "resolution";
  if (!positive(length) || length / resolution > 2000.0 || length < 2.0 * resolution) return "length";
  if (!lidarOffset.allFinite()) return "lidar offset";
  if (!std::isfinite(lidarRoll) || !std::isfinite(lidarPitch) || !std::isfinite(lidarYaw)) return "lidar angles";
  if (!std::isfinite(minHeight) || !std::isfinite(maxHeight) || minHeight >= maxHeight) return "height bounds";
  if (!std::isfinite(bodyFront) || !std::isfinite(bodyBack) || !std::isfinite(bodySide)) return "body box";
  if (fusionScans < 1) return "fusion_scans";
  if (!positive(cellLifetime)) return "cell_lifetime";
  if (!positive(stepLimit)) return "step_limit";
  if (!positive(slopeLimit) || slopeLimit >= M_PI / 2) return "slope_limit";
  if (!std::isfinite(stepWindow) || stepWindow < 0.0) return "step_window";
  return nullptr;
}

// Needs a unit quaternion: w = z = 0.7071 gives atan2(1, 0), a quarter turn left.
double BodyPose::yaw() const {
  const auto& q = orientation;
  return std::atan2(2.0 * (q.w() * q.z() + q.x() * q.y()), 1.0 - 2.0 * (q.y() * q.y() + q.z() * q.z()));
}

ReliefMap::ReliefMap(const ReliefMapParameters& parameters)
    : parameters_(parameters), grid_({kElevationLayer, kCountLayer, kTimeLayer, kScanLayer}) {
  grid_.setGeometry(grid_map::Length(parameters_.length, parameters_.length), parameters_.resolution);
  grid_.get(kCountLayer).setZero();
  lidarToBody_ = Eigen::Translation3d(parameters_.lidarOffset) *
                 Eigen::AngleAxisd(parameters_.lidarYaw, Eigen::Vector3d::UnitZ()) *
                 Eigen::AngleAxisd(parameters_.lidarPitch, Eigen::Vector3d::UnitY()) *
                 Eigen::AngleAxisd(parameters_.lidarRoll, Eigen::Vector3d::UnitX());
  lidarToWorld_ = lidarToBody_;
  // At least one cell, so a zero step window still compares a cell with its direct neighbours; 0.1
  // m at 0.05 m gives 2.
  stepCells_ = std::max(1, static_cast<int>(std::lround(parameters_.stepWindow / parameters_.resolution)));
  touched_.reserve(static_cast<size_t>(grid_.getSize().prod()));
}

void ReliefMap::startScan(const BodyPose& pose, double stamp) {
  // A float holding epoch seconds could only resolve steps of about two minutes, so the time layer
  // counts from the first stamp.
  if (timeBase_ < 0.0) timeBase_ = stamp;
  scanPose_ = pose;
  scanStamp_ = stamp;
  recentre(pose.position.head<2>());
  lidarToWorld_ = Eigen::Translation3d(pose.position) * pose.orientation.normalized() * lidarToBody_;
  auto& scan = grid_.get(kScanLayer);
  // Resetting only the previous scan's cells spares a pass over the whole layer. Points collected
  // but never fused are discarded here.
  for (const auto& index : touched_) scan(index(0), index(1)) = kNaN;
  touched_.clear();
}

void ReliefMap::addPoint(float x, float y, float z) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return;
  if (std::fabs(x) < 0.01f && std::fabs(y) < 0.01f && std::fabs(z) < 0.01f) return;  // empty return
  const Eigen::Vector3d lidar(x, y, z);
  const Eigen::Vector3d body = lidarToBody_ * lidar;
  if (body.z() < parameters_.minHeight || body.z() > parameters_.maxHeight) return;
  if (body.x() < parameters_.bodyFront && body.x() > -parameters_.bodyBack && std::fabs(body.y()) < parameters_.bodySide)
    return;  // the robot itself
  const Eigen::Vector3d world = lidarToWorld_ * lidar;
  grid_map::Index index;
  if (!grid_.getIndex(world.head<2>(), index)) return;
  float& cell = grid_.get(kScanLayer)(index(0), index(1));
  const float height = static_cast<float>(world.z());
  // NaN means no point yet in this scan, so a cell enters touched_ once, however many points fall
  // in it.
  if (std::isnan(cell)) {
    cell = height;
    touched_.push_back(index);
  } else if (height > cell) {
    cell = height;
  }
}

void ReliefMap::fuseScan() {
  auto& elevation = grid_.get(kElevationLayer);
  auto& count = grid_.get(kCountLayer);
  auto& time = grid_.get(kTimeLayer);
  const auto& scan = grid_.get(kScanLayer);
  const float now = static_cast<float>(scanStamp_ - timeBase_);
  const float window = static_cast<float>(parameters_.fusionScans);
  for (const auto& index : touched_) {
    const int r = index(0), c = index(1);
    const float height = scan(r, c);
    float& e = elevation(r, c);
    float& n = count(r, c);
    // A stale cell, or one whose surface changed by more than a step (a moved obstacle), starts anew.
    if (std::isnan(e) || now - time(r, c) > parameters_.cellLifetime || std::fabs(height - e) > parameters_.stepLimit) {
      e = height;
      n = 1.0f;
    } else {
      // With a window of 5, n climbs to 5 and stays there. Heights 0.10 and 0.12 give 0.11 at n =
      // 2; from the fifth scan on, each height moves the elevation by a fifth of the difference,
      // so older ones fade gradually.
      n = std::min(n + 1.0f, window);
      e += (height - e) / n;
    }
    time(r, c) = now;
  }
  // Set even when the scan touched no cell, so an empty scan still counts as a new map.
  mapTime_ = scanStamp_;
  mapPose_ = scanPose_;
}

void ReliefMap::ageCells(double now) {
  if (timeBase_ < 0.0) return;
  auto& elevation = grid_.get(kElevationLayer);
  auto& count = grid_.get(kCountLayer);
  const auto& time = grid_.get(kTimeLayer);
  // With a lifetime of 1 s, 3.5 s after the first stamp the limit is 2.5: a cell last seen at 2.4
  // is cleared, one at 2.5 stays.
  const float limit = static_cast<float>(now - timeBase_ - parameters_.cellLifetime);
  for (int i = 0; i < elevation.size(); ++i) {
    if (!std::isnan(elevation(i)) && time(i) < limit) {
      elevation(i) = kNaN;
      count(i) = 0.0f;
    }
  }
}

bool ReliefMap::fresh(const grid_map::Index& index, double now) const {
  const float e = grid_.get(kElevationLayer)(index(0), index(1));
  return std::isfinite(e) && now - timeBase_ - grid_.get(kTimeLayer)(index(0), index(1)) <= parameters_.cellLifetime;
}

bool ReliefMap::bodyMap(grid_map::GridMap& out) const {
  if (mapTime_ < 0.0) return false;
  out = grid_map::GridMap({kElevationLayer, kAccessibilityLayer});
  out.setGeometry(grid_map::Length(parameters_.length, parameters_.length), parameters_.resolution);
  auto& body = out.get(kElevationLayer);
  const auto& world = grid_.get(kElevationLayer);
  const double yaw = mapPose_.yaw(), cy = std::cos(yaw), sy = std::sin(yaw);
  const Eigen::Vector2d origin = mapPose_.position.head<2>();
  const double z0 = mapPose_.position.z();
  const grid_map::Size size = out.getSize();
  for (int c = 0; c < size(1); ++c) {
    for (int r = 0; r < size(0); ++r) {
      grid_map::Position local;
      out.getPosition(grid_map::Index(r, c), local);
      // Each body cell looks up its world cell, so the rotation leaves no holes. At a quarter turn
      // left, local (1, 0) reads the grid at origin + (0, 1). Only yaw is used, so roll and pitch
      // do not tilt the map.
      const grid_map::Position at(origin.x() + cy * local.x() - sy * local.y(),
                                  origin.y() + sy * local.x() + cy * local.y());
      grid_map::Index index;
      if (grid_.getIndex(at, index) && fresh(index, mapTime_)) {
        body(r, c) = static_cast<float>(world(index(0), index(1)) - z0);
      }
    }
  }
  computeAccessibility(out);
  return true;
}

// Neighbours are found by matrix index, so the map must be unwrapped, unlike the circular world
// grid.
void ReliefMap::computeAccessibility(grid_map::GridMap& map) const {
  const auto& e = map.get(kElevationLayer);
  if (!map.exists(kAccessibilityLayer)) map.add(kAccessibilityLayer);
  auto& a = map.get(kAccessibilityLayer);
  const int rows = static_cast<int>(e.rows()), cols = static_cast<int>(e.cols());
  const int k = stepCells_, k2 = k * k;
  const double res = map.getResolution();
  const auto value = [&](int r, int c) { return r < 0 || c < 0 || r >= rows || c >= cols ? kNaN : e(r, c); };
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      const float h = e(r, c);
      if (!std::isfinite(h)) {
        a(r, c) = kNaN;
        continue;
      }
      float lo = h, hi = h;
      for (int dc = -k; dc <= k; ++dc) {
        for (int dr = -k; dr <= k; ++dr) {
          if (dr * dr + dc * dc > k2) continue;
          const float v = value(r + dr, c + dc);
          if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
        }
      }
      const double gr = gradient(value(r - 1, c), h, value(r + 1, c), res);
      const double gc = gradient(value(r, c - 1), h, value(r, c + 1), res);
      const double slope = std::atan(std::hypot(gr, gc));
      // On flat ground a cell beside a 0.06 m ledge gets 0.06 / 0.15 = 0.4 from the step and
      // atan(0.06 / 0.1) / 0.7 = 0.77 from the slope; the larger counts, still below the obstacle
      // mark.
      const double ratio = std::max((hi - lo) / parameters_.stepLimit, slope / parameters_.slopeLimit);
      a(r, c) = static_cast<float>(std::min(1.0, ratio));
    }
  }
}

std::vector<Eigen::Vector3f> ReliefMap::obstaclePoints(const grid_map::GridMap& map) {
  std::vector<Eigen::Vector3f> points;
  const auto& e = map.get(kElevationLayer);
  const auto& a = map.get(kAccessibilityLayer);
  for (int c = 0; c < e.cols(); ++c) {
    for (int r = 0; r < e.rows(); ++r) {
      // The negated comparison also skips a NaN accessibility.
      if (!std::isfinite(e(r, c)) || !(a(r, c) >= kObstacleAccessibility)) continue;
      grid_map::Position p;
      map.getPosition(grid_map::Index(r, c), p);
      points.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()), e(r, c));
    }
  }
  return points;
}

void ReliefMap::recentre(const Eigen::Vector2d& position) {
  const double res = grid_.getResolution();
  const Eigen::Vector2d shift = (position - grid_.getPosition()) / res;
  // Rounding to whole cells keeps the grid on one fixed lattice, so stored heights keep their
  // place in the world; the robot ends up within half a cell of the centre.
  const int kr = static_cast<int>(std::lround(shift.x())), kc = static_cast<int>(std::lround(shift.y()));
  if (kr == 0 && kc == 0) return;
  const grid_map::Size size = grid_.getSize();
  // Moving the centre by k cells towards +x makes the new unwrapped row u the old row u - k.
  grid_map::Index start = grid_.getStartIndex();
  // With 80 rows, start 0 and kr = 3 the start becomes 77: buffer rows 77 to 79, until now those
  // with the lowest x, become the front rows and still hold old heights.
  start(0) = wrap(start(0) - kr, size(0));
  start(1) = wrap(start(1) - kc, size(1));
  grid_.setStartIndex(start);
  grid_.setPosition(grid_.getPosition() + Eigen::Vector2d(kr * res, kc * res));
  // The rows are counted in the window already moved. A jump past the map's size clears all of it.
  if (kr > 0) clearRows(0, std::min(kr, size(0)));
  if (kr < 0) clearRows(std::max(0, size(0) + kr), std::min(-kr, size(0)));
  if (kc > 0) clearColumns(0, std::min(kc, size(1)));
  if (kc < 0) clearColumns(std::max(0, size(1) + kc), std::min(-kc, size(1)));
}

// The time layer can stay as it is, since times are ignored where the elevation is NaN; startScan
// resets the scan layer.
void ReliefMap::clearRows(int first, int count) {
  auto& e = grid_.get(kElevationLayer);
  auto& n = grid_.get(kCountLayer);
  for (int u = first; u < first + count; ++u) {
    const int row = grid_.getBufferIndex(grid_map::Index(u, 0))(0);
    e.row(row).setConstant(kNaN);
    n.row(row).setZero();
  }
}

void ReliefMap::clearColumns(int first, int count) {
  auto& e = grid_.get(kElevationLayer);
  auto& n = grid_.get(kCountLayer);
  for (int u = first; u < first + count; ++u) {
    const int col = grid_.getBufferIndex(grid_map::Index(0, u))(1);
    e.col(col).setConstant(kNaN);
    n.col(col).setZero();
  }
}

}  // namespace elevation_mapping
