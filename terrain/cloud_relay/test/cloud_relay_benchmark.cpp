// Cloud to websocket message per 20,000-point obstacle cloud (conversion, voxel keys, text),
// against a plain read of the same message's points, and against the 2 ms goal.
//
// usage: cloud_relay_benchmark [--clouds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <sensor_msgs/point_cloud2_iterator.h>

#include "cloud_relay/cloud_keys.h"

namespace {

constexpr int kPoints = 20000;
constexpr double kGoalMs = 2.0;

// The seed fixes the points, so repeated runs measure the same clouds. With x and y drawn from
// -2.5 to 2.5, about 0.8 * 0.8 = 64% of them fall inside the cube, so the timing covers both
// stored and rejected points.
sensor_msgs::PointCloud2 MakeCloud(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> near(-2.5f, 2.5f), height(-0.3f, 1.5f);
  sensor_msgs::PointCloud2 msg;
  sensor_msgs::PointCloud2Modifier modifier(msg);
  modifier.setPointCloud2FieldsByString(1, "xyz");
  // Must follow the field setup, which fixes the bytes per point, and precede the iterators, which
  // point into the resized data.
  modifier.resize(kPoints);
  sensor_msgs::PointCloud2Iterator<float> x(msg, "x"), y(msg, "y"), z(msg, "z");
  for (int k = 0; k < kPoints; ++k, ++x, ++y, ++z) *x = near(rng), *y = near(rng), *z = height(rng);
  return msg;
}

// Returns the mean over the whole run, so one slow call is spread over the rest; calls must not be
// zero.
template <class F>
double MillisPerCall(int calls, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < calls; ++k) f(k);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  int clouds = 200;
  // Stops one short of the end so that argv[k + 1] exists. A count that reads as 0 or less becomes
  // 1, which keeps the later divisions by clouds valid.
  for (int k = 1; k + 1 < argc; ++k)
    if (std::strcmp(argv[k], "--clouds") == 0) clouds = std::max(1, std::atoi(argv[k + 1]));
  std::vector<sensor_msgs::PointCloud2> inputs;
  // Built before any timing and used in turn.
  for (int k = 0; k < 4; ++k) inputs.push_back(MakeCloud(k + 1));

  // Volatile, so the compiler cannot drop the summing loop as unused work.
  volatile double sink = 0;
  const double plain = MillisPerCall(clouds, [&](int k) {
    double sum = 0;
    for (sensor_msgs::PointCloud2ConstIterator<float> x(inputs[k % inputs.size()], "x"); x != x.end(); ++x) sum += *x;
    sink = sink + sum;
  });
  // Shared by all calls, which keeps its allocation out of the measured time.
  cloud_relay::BaseInfo barrier;
  size_t chars = 0;
  const double relay = MillisPerCall(clouds, [&](int k) {
    cloud_relay::FillVoxels(inputs[k % inputs.size()], barrier);
    chars += cloud_relay::VoxelKeyMessage(cloud_relay::CollectKeys(barrier)).size();
  });
  std::printf("cloud relay, %d points per cloud, %d clouds (%zu message characters per cloud)\n", kPoints, clouds,
              chars / clouds);
  std::printf("  plain read of the points: %.4f ms per cloud\n", plain);
  std::printf("  cloud to message:         %.4f ms per cloud = %.1f x the plain read, %.2f of the %.1f ms goal\n",
              relay, relay / plain, relay / kGoalMs, kGoalMs);
  return 0;
}
