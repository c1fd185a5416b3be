/*
 * Keeps the recent heights of each cell in a row-major grid and samples them into a patch turned
 * with the robot's heading. Writing and reading share index(), so a point and a later query at the
 * same place meet in the same cell. patch() asks value() for each sample, which uses the cell's
 * own heights or searches the cells around it, then smooths the samples and converts them to
 * output heights. The constructor sizes the grid unchecked, so parameters must pass invalidField()
 * first.
 */
#include "terrain_map_node/height_grid.h"

#include <algorithm>
#include <cmath>

namespace height_map {

namespace {

// Each cell holds a vector object even while empty, so this bound limits memory before the first
// point arrives.
constexpr double kMaxCells = 25e6;

// Takes a copy, so sorting leaves the cell's arrival order intact; the list must not be empty.
// With the spread rule, heights more than 0.5 m apart give a low one, index 2 of 16 and the lowest
// when fewer than 8. Otherwise it is the median, the upper one for an even count.
double Pick(std::vector<double> heights, bool spreadRule) {
  std::sort(heights.begin(), heights.end());
  const size_t m = heights.size();
  if (spreadRule && heights.back() - heights.front() > 0.5) return heights[m / 8];
  return heights[m / 2];
}

}  // namespace

const char* HeightMapParameters::invalidField() const {
  if (!(std::isfinite(mapResolution) && mapResolution > 0.0)) return "map_resolution";
  if (!(std::isfinite(mapXMax) && std::isfinite(mapXMin) && mapXMax > mapXMin)) return "map_x_max";
  if (!(std::isfinite(mapYMax) && std::isfinite(mapYMin) && mapYMax > mapYMin)) return "map_y_max";
  const double cells = std::floor((mapXMax - mapXMin) / mapResolution) * std::floor((mapYMax - mapYMin) / mapResolution);
  // Both factors are whole numbers and their product is at least 1, so neither exceeds 25 million
  // and the constructor's int casts cannot overflow.
  if (!(cells >= 1.0 && cells <= kMaxCells)) return "map_resolution";
  if (maxPoints < 1 || maxPoints > 10000) return "max_points";
  if (!(std::isfinite(resolutionTimes) && resolutionTimes > 0.0 && resolutionTimes <= 10.0)) return "resolution_times";
  return nullptr;
}

HeightGrid::HeightGrid(const HeightMapParameters& parameters)
    : parameters_(parameters),
      rows_(static_cast<int>((parameters.mapXMax - parameters.mapXMin) / parameters.mapResolution)),
      columns_(static_cast<int>((parameters.mapYMax - parameters.mapYMin) / parameters.mapResolution)),
      cells_(static_cast<size_t>(rows_) * static_cast<size_t>(columns_)) {}

// Truncation goes towards zero, so a point less than one cell below the minimum still lands in row
// or column 0. The range is tested on doubles, before the casts, because casting a huge value or
// NaN to int is undefined.
bool HeightGrid::index(double x, double y, int* row, int* column) const {
  const double r = std::trunc((x - parameters_.mapXMin) / parameters_.mapResolution);
  const double c = std::trunc((y - parameters_.mapYMin) / parameters_.mapResolution);
  if (!(r >= 0 && c >= 0 && r < rows_ && c < columns_)) return false;  // also false for NaN
  *row = static_cast<int>(r);
  *column = static_cast<int>(c);
  return true;
}

void HeightGrid::addPoint(double x, double y, double z, double robotZ) {
  // A NaN height passes the first comparison, so the finite test is what keeps it out of the sort
  // in Pick.
  if (z - robotZ > 0.3 || !std::isfinite(z)) return;
  int r, c;
  if (!index(x, y, &r, &c)) return;
  auto& heights = cells_[static_cast<size_t>(r) * columns_ + c];
  if (static_cast<int>(heights.size()) >= parameters_.maxPoints) heights.erase(heights.begin());
  heights.push_back(z);
}

const std::vector<double>* HeightGrid::cell(double x, double y) const {
  int r, c;
  if (!index(x, y, &r, &c)) return nullptr;
  return &cells_[static_cast<size_t>(r) * columns_ + c];
}

double HeightGrid::cellValue(int row, int column) const {
  const auto& heights = cells_[static_cast<size_t>(row) * columns_ + column];
  if (!heights.empty()) return Pick(heights, true);
  return searchValue(row, column);
}

double HeightGrid::searchValue(int row, int column) const {
  // Square r's inner cells were all empty in square r - 1, so only its ring is visited, in row
  // order; the candidate is the ring's last cell with heights.
  const int limit = std::max(1, static_cast<int>(std::ceil(kSearchRadius / parameters_.mapResolution)));
  const auto heightsAt = [&](int i, int j) -> const std::vector<double>* {
    if (i < 0 || j < 0 || i >= rows_ || j >= columns_) return nullptr;
    const auto& heights = cells_[static_cast<size_t>(i) * columns_ + j];
    return heights.empty() ? nullptr : &heights;
  };
  // At 0.05 m the limit is 20 rings. They are squares, so a corner cell may lie farther away than
  // the search radius.
  for (int r = 1; r <= limit; ++r) {
    const std::vector<double>* found = nullptr;
    for (int i = row - r; i <= row + r; ++i) {
      if (i < 0 || i >= rows_) continue;
      // The first and last rows of the ring are walked whole, the rows between only at their two
      // ends: for r = 2 that is 5 + 3 x 2 + 5 = 16 cells.
      const int step = (i == row - r || i == row + r) ? 1 : 2 * r;
      for (int j = column - r; j <= column + r; j += step) {
        if (const auto* heights = heightsAt(i, j)) found = heights;
      }
    }
    if (found != nullptr) return Pick(*found, false);
  }
  return kNoData;
}

double HeightGrid::value(double x, double y) const {
  int r, c;
  if (!index(x, y, &r, &c)) return kNoData;
  return cellValue(r, c);
}

std::vector<PatchPoint> HeightGrid::patch(const RobotPose& p) const {
  // By default 17 x 11 samples 0.1 m apart, from -0.8 to 0.8 m ahead and -0.5 to 0.5 m sideways. A
  // factor of 2 gives 34 x 22 at 0.05 m, and one below 1/11 gives an empty patch.
  const int N = static_cast<int>(17 * parameters_.resolutionTimes);
  const int n = static_cast<int>(11 * parameters_.resolutionTimes);
  const double s = 0.1 / parameters_.resolutionTimes;
  const double yaw = std::atan2(2 * (p.qw * p.qz + p.qx * p.qy), 1 - 2 * (p.qy * p.qy + p.qz * p.qz));
  const double cy = std::cos(yaw), sy = std::sin(yaw);
  std::vector<PatchPoint> points(static_cast<size_t>(std::max(0, N * n)));
  std::vector<double> v(points.size());
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < n; ++j) {
      const double a = i * s - 0.8, b = j * s - 0.5;
      auto& point = points[i * n + j];
      point.x = p.px + a * cy - b * sy;
      point.y = p.py + a * sy + b * cy;
      v[i * n + j] = value(point.x, point.y);
    }
  }
  // Smoothing works in place, so a sample sees the already smoothed values above and to the left.
  // The border has no full set of neighbours and stays as it is.
  if (N > 2 && n > 2) {
    const auto at = [&](int i, int j) -> double& { return v[i * n + j]; };
    for (int i = 1; i < N - 1; ++i) {
      for (int j = 1; j < n - 1; ++j) {
        const double c = at(i, j), up = at(i - 1, j), down = at(i + 1, j), left = at(i, j - 1), right = at(i, j + 1);
        if (std::isnan(c) || std::isnan(up) || std::isnan(down) || std::isnan(left) || std::isnan(right)) continue;
        // One neighbour more than 0.5 m lower is enough: 0.8 beside 0.8, 0.8, 0.8 and 0 becomes
        // 0.6. Pits are left alone.
        if (c - up > 0.5 || c - down > 0.5 || c - left > 0.5 || c - right > 0.5) at(i, j) = (up + down + left + right) * 0.25;
      }
    }
  }
  for (size_t k = 0; k < points.size(); ++k) points[k].z = parameters_.debug ? v[k] : p.pz - v[k];
  return points;
}

}  // namespace height_map
