// Time per cloud update of the relief map: a 20,000-point scan of a floor with a box, on the
// default 4 m x 4 m map at 0.05 m, split into projection, fusion, accessibility (with the body
// map's resampling) and publication (message and obstacle points). Prints the figures and their
// share of the lidar's 100 ms period.
//   relief_map_benchmark [--clouds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grid_map_msgs/GridMap.h>

#include "elevation_mapping/relief_map.h"
#include "grid_map/grid_map_ros_converter.h"
#include "test_doubles/terrain_scenes.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
  int clouds = 50;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--clouds") == 0) clouds = std::max(1, std::atoi(argv[i + 1]));

  test_doubles::TerrainScene scene;
  scene.extent = 2.0f;
  scene.spacing = 0.0283f;
  scene.noise = 0.01f;
  scene.blocks = {{1.0f, 1.3f, -0.2f, 0.2f, 0.3f}};
  const auto points = test_doubles::SceneCloud(scene, test_doubles::ScenePose{});

  elevation_mapping::ReliefMap relief{elevation_mapping::ReliefMapParameters()};
  double projection = 0, fusion = 0, accessibility = 0, publication = 0;
  size_t obstacles = 0;
  for (int k = 0; k < clouds; ++k) {
    elevation_mapping::BodyPose pose;
    pose.position = Eigen::Vector3d(0.01 * k, 0.0, 0.45);
    const auto t0 = Clock::now();
    relief.startScan(pose, 1.0 + 0.1 * k);
    for (const auto& p : points) relief.addPoint(p.x, p.y, p.z);
    const auto t1 = Clock::now();
    relief.fuseScan();
    const auto t2 = Clock::now();
    grid_map::GridMap body;
    relief.bodyMap(body);
    const auto t3 = Clock::now();
    grid_map_msgs::GridMap message;
    grid_map::GridMapRosConverter::toMessage(body, message);
    obstacles = elevation_mapping::ReliefMap::obstaclePoints(body).size();
    const auto t4 = Clock::now();
    projection += Ms(t0, t1);
    fusion += Ms(t1, t2);
    accessibility += Ms(t2, t3);
    publication += Ms(t3, t4);
  }
  const double n = clouds, total = (projection + fusion + accessibility + publication) / n;
  std::printf("relief map update, %zu points per cloud, %d clouds, 80 x 80 cells, %zu obstacle cells\n",
              points.size(), clouds, obstacles);
  std::printf("  projection    %7.3f ms\n", projection / n);
  std::printf("  fusion        %7.3f ms\n", fusion / n);
  std::printf("  accessibility %7.3f ms (with the body-frame resampling)\n", accessibility / n);
  std::printf("  publication   %7.3f ms (message and obstacle points)\n", publication / n);
  std::printf("  total         %7.3f ms per cloud = %.3f of the 100 ms lidar period (goal: under 5 ms = 0.05)\n",
              total, total / 100.0);
  return 0;
}
