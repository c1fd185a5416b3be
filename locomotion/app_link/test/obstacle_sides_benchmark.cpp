// Time of the obstacle-side pass (crop, voxel grid, side count) per cloud of 10,000 points, most
// of them inside the crop box, against a plain pass that only reads every point once, and
// against the 1 ms goal per cloud.
//
// usage: obstacle_sides_benchmark [--clouds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "app_link/obstacle_sides.h"

namespace {

constexpr int kPoints = 10000;
constexpr double kGoalMs = 1.0;

pcl::PointCloud<pcl::PointXYZ>::Ptr MakeCloud(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> near(-0.6f, 0.6f), far(-3.0f, 3.0f), height(0.0f, 0.5f);
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  for (int k = 0; k < kPoints; ++k) {
    const bool close = k % 4 != 0;  // three quarters inside or at the crop box
    cloud->push_back({close ? near(rng) : far(rng), close ? near(rng) : far(rng), height(rng)});
  }
  return cloud;
}

template <class F>
double MillisPerCall(int calls, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < calls; ++k) f(k);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  int clouds = 200;
  for (int k = 1; k + 1 < argc; ++k)
    if (std::strcmp(argv[k], "--clouds") == 0) clouds = std::max(1, std::atoi(argv[k + 1]));
  std::vector<pcl::PointCloud<pcl::PointXYZ>::Ptr> inputs;
  for (int k = 0; k < 8; ++k) inputs.push_back(MakeCloud(k + 1));

  app_link::ObstacleSides sides(app_link::ObstacleFilterParams{});
  volatile double sink = 0;
  const double plain = MillisPerCall(clouds, [&](int k) {
    double sum = 0;
    for (const auto& p : inputs[k % inputs.size()]->points) sum += p.x + p.y;
    sink = sink + sum;
  });
  int reported = 0;
  const double pass = MillisPerCall(clouds, [&](int k) { reported += sides.sides(inputs[k % inputs.size()]).size(); });
  std::printf("obstacle sides, %d points per cloud, %d clouds (%d side reports)\n", kPoints, clouds, reported);
  std::printf("  plain read of the points: %.4f ms per cloud\n", plain);
  std::printf("  obstacle-side pass:       %.4f ms per cloud = %.1f x the plain read, %.2f of the %.1f ms goal\n", pass,
              pass / plain, pass / kGoalMs, kGoalMs);
  return 0;
}
