// Runs the filter over a simulated walk, event by event in arrival order, and compares its pose
// at every IMU sample with the truth, beside the latest odometry held as it arrived.
#pragma once

#include <cmath>

#include "attitude_ekf/pose_filter.h"
#include "test_doubles/trajectory_sim.h"

namespace attitude_ekf_test {

struct RunErrors {
  double fused_position = 0, fused_yaw = 0;  // RMSE, m and rad
  double held_position = 0, held_yaw = 0;
  int samples = 0;
};

inline double yawOf(const Eigen::Quaterniond& q) {
  return std::atan2(2 * (q.w() * q.z() + q.x() * q.y()), 1 - 2 * (q.y() * q.y() + q.z() * q.z()));
}

inline double angleDiff(double a, double b) { return std::remainder(a - b, 2 * M_PI); }

inline RunErrors RunSimulation(const test_doubles::TrajectoryConfig& config, bool write_back,
                               double skip_seconds = 2.0) {
  attitude_ekf::FilterParams params;
  params.write_back_history = write_back;
  // Four times the variance is twice the standard deviation: noise of 0.05 m gives 0.01.
  params.position_cov = config.odom_position_noise * config.odom_position_noise * 4;
  params.q_rp_cov = params.q_yaw_cov = config.odom_angle_noise * config.odom_angle_noise * 4;
  // The IMU covariances also grow with the sample rate: the same noise at 200 Hz gives twice the
  // value it gives at 100 Hz.
  params.gyro_cov = config.gyro_noise * config.gyro_noise * config.imu_rate;
  params.acc_cov = config.acc_noise * config.acc_noise * config.imu_rate;
  attitude_ekf::PoseFilter filter(params);
  RunErrors e;
  bool held_valid = false;
  Eigen::Vector3d held_p;
  Eigen::Quaterniond held_q;
  double sp = 0, sy = 0, hp = 0, hy = 0;
  for (const auto& ev : test_doubles::SimulateTrajectory(config)) {
    if (ev.kind == test_doubles::TrajectoryEvent::kOdometry) {
      const auto& q = ev.orientation;
      filter.vioodom_callback(ev.stamp, ev.position, Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
      held_p = ev.position;
      held_q = q;
      held_valid = true;
      continue;
    }
    attitude_ekf::ImuSample s;
    s.stamp = ev.stamp;
    s.gyro = ev.gyro;
    s.acc = ev.acc;
    // The filter gets the sample before either test, so it keeps running through the time left out
    // of the score. held_p and held_q hold no value until the first odometry event, hence
    // held_valid.
    if (filter.imu_callback(s) == attitude_ekf::PoseFilter::ImuOutcome::kIgnored || !held_valid) continue;
    if (ev.stamp < skip_seconds) continue;
    const auto truth = test_doubles::TrueTrajectory(ev.stamp);
    const auto& X = filter.state();
    // Elements 3 to 6 of the state are taken as w, x, y, z, the order of Eigen's constructor.
    const Eigen::Quaterniond fq(X(3), X(4), X(5), X(6));
    sp += (X.head<3>() - truth.p).squaredNorm();
    sy += std::pow(angleDiff(yawOf(fq), yawOf(truth.q)), 2);
    hp += (held_p - truth.p).squaredNorm();
    hy += std::pow(angleDiff(yawOf(held_q), yawOf(truth.q)), 2);
    ++e.samples;
  }
  // Keeps an empty run from dividing by zero. Such a run reports zero errors, so samples must be
  // looked at as well.
  const double n = std::max(1, e.samples);
  e.fused_position = std::sqrt(sp / n);
  e.fused_yaw = std::sqrt(sy / n);
  e.held_position = std::sqrt(hp / n);
  e.held_yaw = std::sqrt(hy / n);
  return e;
}

}  // namespace attitude_ekf_test
