#include "reflector_post/outlier_removal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace post_pose {

namespace {

struct Cell {
  int32_t x, y, z;
};

// 21 bits per axis. Cell indices are clamped into that range: clamping keeps neighbouring cells
// neighbours, so a far point only shares its cell with other far points, and distances decide.
constexpr int32_t kBias = 1 << 20;

int32_t CellIndex(float v, double radius) {
  const double c = std::floor(static_cast<double>(v) / radius);
  return static_cast<int32_t>(std::clamp(c, static_cast<double>(-kBias + 1), static_cast<double>(kBias - 2)));
}

uint64_t Key(const Cell& c) {
  return (static_cast<uint64_t>(c.x + kBias) << 42) | (static_cast<uint64_t>(c.y + kBias) << 21) |
         static_cast<uint64_t>(c.z + kBias);
}

}  // namespace

void RemoveOutliers(const Cloud& in, double radius, int neighbours, Cloud& out) {
  const size_t n = radius > 0 ? in.points.size() : 0;  // no radius keeps nothing
  const double r2 = radius * radius;
  std::vector<Cell> cells(n);
  std::vector<bool> usable(n, false);
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const auto& p = in.points[k];
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
    cells[k] = {CellIndex(p.x, radius), CellIndex(p.y, radius), CellIndex(p.z, radius)};
    usable[k] = true;
    order.emplace_back(Key(cells[k]), static_cast<uint32_t>(k));
  }
  std::sort(order.begin(), order.end());
  // The points of each occupied cell: a range of `order`.
  std::unordered_map<uint64_t, std::pair<size_t, size_t>> ranges;
  ranges.reserve(order.size());
  for (size_t b = 0; b < order.size();) {
    size_t e = b;
    while (e < order.size() && order[e].first == order[b].first) ++e;
    ranges.emplace(order[b].first, std::make_pair(b, e));
    b = e;
  }

  // A point is kept when it and at least `neighbours` others lie within the radius; the squared
  // distance is summed in single precision as the kd-tree search does.
  const int wanted = neighbours + 1;
  std::vector<uint32_t> kept;
  kept.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    if (!usable[k]) continue;
    const auto& p = in.points[k];
    int found = 0;
    for (int dx = -1; dx <= 1 && found < wanted; ++dx)
      for (int dy = -1; dy <= 1 && found < wanted; ++dy)
        for (int dz = -1; dz <= 1 && found < wanted; ++dz) {
          const auto it = ranges.find(Key({cells[k].x + dx, cells[k].y + dy, cells[k].z + dz}));
          if (it == ranges.end()) continue;
          for (size_t m = it->second.first; m < it->second.second && found < wanted; ++m) {
            const auto& q = in.points[order[m].second];
            const float ex = p.x - q.x, ey = p.y - q.y, ez = p.z - q.z;
            const float d2 = ex * ex + ey * ey + ez * ez;
            if (static_cast<double>(d2) <= r2) ++found;
          }
        }
    if (found >= wanted) kept.push_back(static_cast<uint32_t>(k));
  }

  Cloud result;
  result.header = in.header;
  result.is_dense = in.is_dense;
  result.points.reserve(kept.size());
  for (uint32_t k : kept) result.points.push_back(in.points[k]);
  result.width = static_cast<uint32_t>(result.points.size());
  result.height = 1;
  out = std::move(result);
}

}  // namespace post_pose
