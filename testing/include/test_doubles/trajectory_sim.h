// A simulated walk for the pose-fusion filter: a smooth true trajectory that starts at rest, the
// IMU samples it would give (noise and bias), and delayed, noisy body odometry of it, all as
// events in the order they arrive.
#pragma once

#include <Eigen/Dense>

#include <vector>

namespace test_doubles {

struct TrajectoryConfig {
  double duration = 30.0;     // s
  double imu_rate = 200.0;    // Hz
  double odom_rate = 10.0;    // Hz
  double odom_latency = 0.15; // s from the odometry's stamp to its arrival
  double odom_position_noise = 0.01;  // m, standard deviation per axis
  double odom_angle_noise = 0.005;    // rad, standard deviation per axis
  double gyro_noise = 0.002;          // rad/s
  double acc_noise = 0.03;            // m/s²
  Eigen::Vector3d gyro_bias{0.003, -0.002, 0.004};
  Eigen::Vector3d acc_bias{0.03, -0.02, 0.04};
  unsigned seed = 1;
};

struct TruePose {
  double t = 0;
  Eigen::Vector3d p{0, 0, 0};
  Eigen::Quaterniond q{1, 0, 0, 0};  // body to world
  Eigen::Vector3d v{0, 0, 0};
};

struct TrajectoryEvent {
  enum Kind { kImu, kOdometry } kind = kImu;
  double arrival = 0;  // when the event reaches the filter
  double stamp = 0;    // the event's own time stamp
  Eigen::Vector3d gyro{0, 0, 0}, acc{0, 0, 0};  // kImu: body frame
  Eigen::Vector3d position{0, 0, 0};            // kOdometry: measured pose
  Eigen::Quaterniond orientation{1, 0, 0, 0};
};

// The true pose at time t (gravity along -z, 9.8 m/s²).
TruePose TrueTrajectory(double t);
// Every IMU sample and odometry message of the run, ordered by arrival.
std::vector<TrajectoryEvent> SimulateTrajectory(const TrajectoryConfig& config);

}  // namespace test_doubles
