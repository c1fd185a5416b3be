/*
 * Builds a deterministic test recording from closed-form motion. Position and yaw, pitch and roll
 * are smooth waves, so velocity, acceleration and body rates come from exact derivatives, with no
 * numerical differencing. The simulator samples IMU and odometry at their own rates from the same
 * functions that give the true pose, adds bias and seeded noise, then merges both streams in order
 * of arrival.
 */
#include "test_doubles/trajectory_sim.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace test_doubles {

namespace {

// f(t) = a (1 - cos(w t)) and its first two derivatives: starts at rest at zero.
struct Wave {
  double a, w;
  double f(double t) const { return a * (1 - std::cos(w * t)); }
  double d(double t) const { return a * w * std::sin(w * t); }
  double dd(double t) const { return a * w * w * std::cos(w * t); }
};

// Each wave runs between 0 and 2a, so x spans 0 to 4 and pitch peaks at 0.08 rad, far from the 90
// degree singularity of these angles.
const Wave kX{2.0, 0.3}, kY{1.5, 0.4}, kZ{0.1, 0.5};
const Wave kYaw{0.8, 0.25}, kPitch{0.04, 0.9}, kRoll{0.05, 1.1};
const Eigen::Vector3d kGravity(0, 0, -9.8);

Eigen::Quaterniond attitude(double t) {
  return Eigen::Quaterniond(Eigen::AngleAxisd(kYaw.f(t), Eigen::Vector3d::UnitZ()) *
                            Eigen::AngleAxisd(kPitch.f(t), Eigen::Vector3d::UnitY()) *
                            Eigen::AngleAxisd(kRoll.f(t), Eigen::Vector3d::UnitX()));
}

// Body rates of R = Rz(yaw) Ry(pitch) Rx(roll).
Eigen::Vector3d bodyRate(double t) {
  const double r = kRoll.f(t), p = kPitch.f(t);
  const double dr = kRoll.d(t), dp = kPitch.d(t), dy = kYaw.d(t);
  // This must follow the rotation order in attitude(). With roll and pitch at zero it reduces to
  // (dr, dp, dy).
  return Eigen::Vector3d(dr - dy * std::sin(p), dp * std::cos(r) + dy * std::sin(r) * std::cos(p),
                         -dp * std::sin(r) + dy * std::cos(r) * std::cos(p));
}

Eigen::Vector3d worldAcc(double t) { return Eigen::Vector3d(kX.dd(t), kY.dd(t), kZ.dd(t)); }

}  // namespace

TruePose TrueTrajectory(double t) {
  TruePose s;
  s.t = t;
  s.p = Eigen::Vector3d(kX.f(t), kY.f(t), kZ.f(t));
  s.v = Eigen::Vector3d(kX.d(t), kY.d(t), kZ.d(t));
  s.q = attitude(t);
  return s;
}

std::vector<TrajectoryEvent> SimulateTrajectory(const TrajectoryConfig& c) {
  std::mt19937 rng(c.seed);
  std::normal_distribution<double> unit(0.0, 1.0);
  // A sigma of zero still consumes its draws, so switching off one noise leaves the random
  // sequence of the others unchanged.
  auto noise3 = [&](double sigma) -> Eigen::Vector3d { return Eigen::Vector3d(unit(rng), unit(rng), unit(rng)) * sigma; };
  std::vector<TrajectoryEvent> events;
  const int imu_count = static_cast<int>(c.duration * c.imu_rate);
  // Both ends are sampled: 2 s at 100 Hz gives 201 samples.
  for (int i = 0; i <= imu_count; ++i) {
    const double t = i / c.imu_rate;
    const Eigen::Quaterniond q = attitude(t);
    TrajectoryEvent e;
    e.kind = TrajectoryEvent::kImu;
    e.arrival = e.stamp = t;
    e.gyro = bodyRate(t) + c.gyro_bias + noise3(c.gyro_noise);
    // An accelerometer senses acceleration minus gravity, in body axes. At t = 0 the attitude is
    // identity, so this is (0.18, 0.24, 9.825) before bias and noise.
    e.acc = q.conjugate() * (worldAcc(t) - kGravity) + c.acc_bias + noise3(c.acc_noise);
    events.push_back(e);
  }
  const int odom_count = static_cast<int>(c.duration * c.odom_rate);
  for (int i = 0; i <= odom_count; ++i) {
    const double t = i / c.odom_rate;
    const TruePose truth = TrueTrajectory(t);
    TrajectoryEvent e;
    e.kind = TrajectoryEvent::kOdometry;
    e.stamp = t;
    // The stamp keeps the time of measurement; only delivery is late, so the last poses can arrive
    // after the final IMU sample.
    e.arrival = t + c.odom_latency;
    e.position = truth.p + noise3(c.odom_position_noise);
    const Eigen::Vector3d tilt = noise3(c.odom_angle_noise);
    // The tilt is a rotation vector applied in the body frame. A zero vector has no direction, so
    // Z stands in, and the zero angle makes it the identity.
    e.orientation = (truth.q * Eigen::Quaterniond(Eigen::AngleAxisd(tilt.norm(), tilt.norm() > 0 ? tilt.normalized()
                                                                                               : Eigen::Vector3d::UnitZ())))
                        .normalized();
    events.push_back(e);
  }
  // By arrival; at equal times the odometry first, as it waited in the queue.
  std::stable_sort(events.begin(), events.end(), [](const TrajectoryEvent& a, const TrajectoryEvent& b) {
    if (a.arrival != b.arrival) return a.arrival < b.arrival;
    // Events of the same kind compare equal here, and the stable sort keeps them in the order they
    // were generated.
    return a.kind == TrajectoryEvent::kOdometry && b.kind == TrajectoryEvent::kImu;
  });
  return events;
}

}  // namespace test_doubles
