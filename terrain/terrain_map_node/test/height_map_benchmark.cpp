// Time per cloud of the height-map node on its default grid (1200 x 1200 cells at 0.05 m, 10
// heights a cell): a 20,000-point world cloud of a floor with a box, converted and taken into the
// grid as the cloud callback does, and the patch message one odometry message then publishes.
// A patch far from every height shows the cost of the nearest-cell search at its bound.
// The baseline is a plain pass over the same message's points (reading x, y and z). Prints the
// figures, their share of the lidar's 100 ms period and the ratio to the baseline.
//   height_map_benchmark [--clouds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <ros/time.h>

#include "terrain_map_node/height_map.h"
#include "test_doubles/scan_generators.h"
#include "test_doubles/terrain_scenes.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Reads every point's coordinates from the message; the sum keeps the pass from being optimised out.
double PlainPass(const sensor_msgs::PointCloud2& message) {
  double sum = 0;
  const size_t n = size_t(message.width) * message.height;
  for (size_t k = 0; k < n; ++k) {
    float xyz[3];
    std::memcpy(xyz, &message.data[k * message.point_step], sizeof(xyz));
    sum += xyz[0] + xyz[1] + xyz[2];
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int clouds = 100;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--clouds") == 0) clouds = std::max(1, std::atoi(argv[i + 1]));
  ros::Time::init();

  test_doubles::TerrainScene scene;
  scene.extent = 2.0f;
  scene.spacing = 0.0283f;
  scene.noise = 0.01f;
  scene.blocks = {{1.0f, 1.3f, -0.2f, 0.2f, 0.3f}};
  const test_doubles::ScenePose scenePose;
  auto points = test_doubles::SceneCloud(scene, scenePose);
  for (auto& p : points) p.z += static_cast<float>(scenePose.z);  // the robot stands at the origin
  const sensor_msgs::PointCloud2 message = test_doubles::MakeCloud(points, "world");

  const height_map::HeightMapParameters parameters;
  const auto t0 = Clock::now();
  height_map::HeightGrid grid(parameters);
  const double allocation = Ms(t0, Clock::now());
  height_map::RobotPose pose;
  pose.pz = scenePose.z;

  double plain = 0, intake = 0, patch = 0, sink = 0;
  size_t published = 0;
  for (int k = 0; k < clouds; ++k) {
    const auto a = Clock::now();
    sink += PlainPass(message);
    const auto b = Clock::now();
    if (!height_map::AddCloud(message, pose.pz, grid)) {
      std::fprintf(stderr, "the benchmark cloud was refused\n");
      return 1;
    }
    const auto c = Clock::now();
    published = height_map::PatchMessage(grid, pose).width;
    const auto d = Clock::now();
    plain += Ms(a, b);
    intake += Ms(b, c);
    patch += Ms(c, d);
  }
  // Far from every height: each sample searches the whole radius in vain.
  height_map::RobotPose far = pose;
  far.px = 10.0;
  const auto e = Clock::now();
  for (int k = 0; k < clouds; ++k) published += height_map::PatchMessage(grid, far).width == 0;
  const double lost = Ms(e, Clock::now());
  const double n = clouds;
  std::printf("height-map node, %zu points per cloud, %d clouds, %d x %d cells, %zu patch points (checksum %.1f)\n",
              points.size(), clouds, grid.rows(), grid.columns(), published, sink / n);
  std::printf("  grid allocation  %8.3f ms, once at start\n", allocation);
  std::printf("  plain pass       %8.3f ms per cloud (baseline: read x, y, z of every point)\n", plain / n);
  std::printf("  cloud intake     %8.3f ms per cloud = %.1f x the plain pass = %.4f of the 100 ms lidar period\n",
              intake / n, intake / plain, intake / n / 100.0);
  std::printf("  patch message    %8.3f ms per odometry message\n", patch / n);
  std::printf("  patch, no data   %8.3f ms per odometry message (every sample searched %.1f m in vain) = %.1f x the patch\n",
              lost / n, height_map::HeightGrid::kSearchRadius, lost / patch);
  return 0;
}
