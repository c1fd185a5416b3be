// Time of one correction pass (every candidate rolled out) on a 4 m x 4 m obstacle field at
// 0.05 m, with every candidate colliding late, against the 50 ms period of the 20 Hz loop.
//
// usage: correction_benchmark [--passes N]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "safety/height_map_obstacles.h"
#include "safety/velocity_corrector.h"

using safety::Cloud;

namespace {

constexpr double kResolution = 0.05;
constexpr double kHalfSide = 2.0;
constexpr double kBudgetMs = 50.0;

struct Pose {
  double x, y, yaw;
};

// Poses at the footprint checks of every candidate of a straight command from the delay pose,
// on an empty map (checks every detect_dt below the horizon, at whole integration steps).
std::vector<std::vector<Pose>> candidatePaths(const safety::SafetyParams& p, const safety::PassInput& in) {
  safety::VelocityCorrector scratch(p);
  double x = 0, y = 0, yaw = 0, vx = in.current.vx, vy = in.current.vy, vyaw = in.current.vyaw;
  scratch.predict(x, y, yaw, vx, vy, vyaw, vx, vy, vyaw, p.predict_dt, p.delaySteps());
  std::vector<std::vector<Pose>> paths;
  for (double rate : scratch.candidateYawRates(in.command.vyaw)) {
    const double speed = std::max(0.0, 1.0 - std::fabs(rate) / p.vel_yaw_max) * in.command.vx;
    safety::VelocityCorrector roll(p);
    double rx = x, ry = y, ryaw = yaw, rvx = vx, rvy = vy, rvyaw = vyaw;
    roll.predict(rx, ry, ryaw, rvx, rvy, rvyaw, speed, 0.0, rate, p.predict_dt,
                 static_cast<int>(p.predict_t_max / p.predict_dt) + 1);
    std::vector<Pose> checks;
    int steps = 0;
    for (double t = p.detect_dt; t < p.predict_t_max; t += p.detect_dt) {
      while (steps * p.predict_dt < t) ++steps;
      checks.push_back({roll.pathX()[steps - 1], roll.pathY()[steps - 1], roll.pathYaw()[steps - 1]});
    }
    paths.push_back(checks);
  }
  return paths;
}

// True when (px, py) lies in the footprint at the pose, grown by margin (negative: shrunk).
bool inFootprint(const safety::SafetyParams& p, const Pose& pose, double px, double py, double margin) {
  const double dx = px - pose.x, dy = py - pose.y;
  const double xr = std::cos(pose.yaw) * dx + std::sin(pose.yaw) * dy;
  const double yr = -std::sin(pose.yaw) * dx + std::cos(pose.yaw) * dy;
  return -p.len_base_back - margin < xr && xr < p.len_base_front + margin && std::fabs(yr) < p.len_base_side + margin;
}

bool coveredBefore(const safety::SafetyParams& p, const std::vector<std::vector<Pose>>& paths, size_t last,
                   double px, double py, double margin) {
  for (const auto& path : paths)
    for (size_t i = 0; i < std::min(last, path.size()); ++i)
      if (inFootprint(p, path[i], px, py, margin)) return true;
  return false;
}

// A field in which every candidate meets its first obstacle at its last check: for each
// candidate, points inside its last footprint that no footprint of any candidate covers
// earlier; the rest of the count far enough from every footprint not to narrow the clearance.
// Points sit at 0.05 m cell centres inside the 4 m square (several may share a cell).
Cloud lateCollisionField(const safety::SafetyParams& p, const safety::PassInput& in, int count) {
  const auto paths = candidatePaths(p, in);
  const size_t last = paths.front().size() - 1;
  unsigned seed = 12345;
  const auto uniform = [&seed](double lo, double hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + (hi - lo) * (((seed >> 8) & 0xFFFF) / 65535.0);
  };
  const auto snap = [](double v) {
    v = std::fmax(-kHalfSide + kResolution / 2, std::fmin(kHalfSide - kResolution / 2, v));
    return (std::floor(v / kResolution) + 0.5) * kResolution;
  };
  std::vector<pcl::PointXYZ> late;
  for (const auto& path : paths) {
    const Pose& end = path[last];
    for (int tries = 0; tries < 4000 && late.size() < 4 * paths.size(); ++tries) {
      const double px = snap(end.x + uniform(-1.0, 1.0)), py = snap(end.y + uniform(-1.0, 1.0));
      if (inFootprint(p, end, px, py, -0.01) && !coveredBefore(p, paths, last, px, py, 0.01)) {
        late.push_back(pcl::PointXYZ(px, py, 0.3f));
        break;
      }
    }
  }
  Cloud c;
  for (const auto& pt : late) c.push_back(pt);
  const size_t first_filler = c.size();
  for (int tries = 0; static_cast<int>(c.size()) < count && tries < 100 * count; ++tries) {
    const double px = snap(uniform(-kHalfSide, kHalfSide)), py = snap(uniform(-kHalfSide, kHalfSide));
    if (!coveredBefore(p, paths, last + 1, px, py, 0.35)) c.push_back(pcl::PointXYZ(px, py, 0.3f));
  }
  const size_t fillers = c.size() - first_filler;
  for (size_t i = 0; static_cast<int>(c.size()) < count; ++i) c.push_back(c.points[first_filler + i % fillers]);
  std::printf("%10d points: %zu late for %zu candidates, %zu filler\n", count, late.size(), paths.size(),
              c.size() - late.size());
  return c;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(1, std::atoi(argv[i + 1]));
  }
  safety::SafetyParams params;
  safety::PassInput input;
  input.command = {0.5, 0.0, 0.0};
  input.current = {0.5, 0.0, 0.0};

  std::printf("one correction pass, 4 m x 4 m at %.2f m, %d passes each\n", kResolution, passes);
  std::vector<Cloud> fields;
  for (int count : {500, 6400, 25600}) fields.push_back(lateCollisionField(params, input, count));
  std::printf("%10s %12s %10s %10s   %s\n", "points", "ms/pass", "budget", "vs 500", "published velocity");
  double baseline = 0.0;
  for (const Cloud& field : fields) {
    const int count = static_cast<int>(field.size());
    safety::VelocityCorrector corrector(params);
    safety::PassOutput out;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i) out = corrector.pass(field, input);
    const double ms = millisecondsSince(start) / passes;
    if (baseline == 0.0) baseline = ms;
    const bool free = !out.corners->empty() && out.corners->points[0].z > 0.5f;
    std::printf("%10d %12.3f %9.1f%% %9.1fx   (%.3f, %.3f, %.3f) state %d%s\n", count, ms, 100.0 * ms / kBudgetMs,
                ms / baseline, out.velocity.vx, out.velocity.vy, out.velocity.vyaw, out.state,
                free ? " from a free roll-out" : ", every candidate collides");
  }

  // Finer integration steps and footprint checks on the densest field: what the lower bounds of
  // predict_dt and detect_dt keep within the period.
  std::printf("step sizes on %d points (predict_t_max %.1f s, rate %d Hz):\n", static_cast<int>(fields.back().size()),
              params.predict_t_max, params.rate);
  std::printf("%12s %10s %12s %10s %12s\n", "predict_dt", "detect_dt", "ms/pass", "budget", "vs defaults");
  double defaults_ms = 0.0;
  for (const auto& steps : {std::make_pair(0.01, 0.2), std::make_pair(0.01, 0.1), std::make_pair(0.01, 0.05),
                            std::make_pair(0.01, 0.02), std::make_pair(0.002, 0.2), std::make_pair(0.001, 0.2),
                            std::make_pair(0.0001, 0.2), std::make_pair(0.001, 0.05)}) {
    safety::SafetyParams fine = params;
    fine.predict_dt = steps.first;
    fine.detect_dt = steps.second;
    safety::VelocityCorrector corrector(fine);
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i) corrector.pass(fields.back(), input);
    const double ms = millisecondsSince(begin) / passes;
    if (defaults_ms == 0.0) defaults_ms = ms;
    std::printf("%12.4f %10.3f %12.3f %9.1f%% %11.1fx%s\n", fine.predict_dt, fine.detect_dt, ms,
                100.0 * ms / kBudgetMs, ms / defaults_ms, fine.stepFaults().empty() ? "" : "   (refused at start)");
  }

  // The height-map side of a pass: clearing free cells and building the cloud of an 80 x 80 map.
  grid_map::GridMap map({safety::kElevationLayer, safety::kAccessibilityLayer});
  map.setGeometry(grid_map::Length(2 * kHalfSide, 2 * kHalfSide), kResolution);
  map.get(safety::kElevationLayer).setConstant(0.2f);
  map.get(safety::kAccessibilityLayer).setRandom();
  const auto start = std::chrono::steady_clock::now();
  Cloud cloud;
  for (int i = 0; i < passes; ++i) {
    grid_map::GridMap copy = map;
    std::string missing;
    safety::obstacleCloudFromMap(copy, cloud, missing);
  }
  const double ms = millisecondsSince(start) / passes;
  std::printf("height map to obstacle cloud (80 x 80 cells, %zu points): %.3f ms, %.1f%% of the budget\n",
              cloud.size(), ms, 100.0 * ms / kBudgetMs);
  return 0;
}
