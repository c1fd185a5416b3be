// Cost of one IMU propagation and of one odometry update with a full replay of the history, and
// the fused pose's error on the simulated walk beside the held odometry and the update that does
// not keep its corrections in the history.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "simulated_run.h"

using namespace attitude_ekf;

namespace {

ImuSample sample(double t) {
  ImuSample s;
  s.stamp = t;
  s.gyro = Eigen::Vector3d(0.01, -0.02, 0.3);
  s.acc = Eigen::Vector3d(0.1, 0.2, kGravity);
  return s;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = atoi(argv[i + 1]);
  }
  PoseFilter f{FilterParams{}};
  f.vioodom_callback(0.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0));
  double t = 0;
  auto t0 = std::chrono::steady_clock::now();
  const int props = rounds * 50;
  for (int i = 0; i < props; ++i) f.imu_callback(sample(t += 0.005));
  const double us_prop = seconds(t0) / props * 1e6;

  // Each update goes back to the oldest of a full history and replays the other 99 samples.
  double update_time = 0;
  const int updates = std::max(1, rounds / 10);
  for (int i = 0; i < updates; ++i) {
    for (size_t k = 0; k < kHistorySize; ++k) f.imu_callback(sample(t += 0.005));
    const Vector16 X = f.state();
    const double oldest = f.history_stamp(0) - 0.001;
    t0 = std::chrono::steady_clock::now();
    f.vioodom_callback(oldest, X.head<3>() + Eigen::Vector3d(0.01, 0, 0), X.segment<4>(3));
    update_time += seconds(t0);
  }
  const double us_update = update_time / updates * 1e6;
  printf("IMU propagation: %.2f us (goal < 20 us, %.0fx margin)\n", us_prop, 20.0 / us_prop);
  printf("odometry update with a %zu-sample replay: %.1f us (goal < 1000 us, %.0fx margin)\n", kHistorySize - 1,
         us_update, 1000.0 / us_update);

  test_doubles::TrajectoryConfig config;
  for (double noise : {0.01, 0.05}) {
    config.odom_position_noise = noise;
    const auto mended = attitude_ekf_test::RunSimulation(config, true);
    const auto unmended = attitude_ekf_test::RunSimulation(config, false);
    printf("walk %.0f s, odometry 10 Hz, 150 ms late, noise %.2f m: position RMSE fused %.4f m, held odometry "
           "%.4f m (ratio %.2f), corrections not kept %.4f m (ratio %.2f)\n",
           config.duration, noise, mended.fused_position, mended.held_position,
           mended.fused_position / mended.held_position, unmended.fused_position,
           unmended.fused_position / mended.fused_position);
    printf("    yaw RMSE fused %.5f rad, held odometry %.5f rad (ratio %.2f), corrections not kept %.5f rad\n",
           mended.fused_yaw, mended.held_yaw, mended.fused_yaw / mended.held_yaw, unmended.fused_yaw);
  }
  return 0;
}
