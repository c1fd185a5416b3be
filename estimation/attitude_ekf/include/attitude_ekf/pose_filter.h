// Error-state Kalman filter of the IMU's pose and velocity, corrected by delayed body odometry.
//
// State (16): p (0-2, world), q as w, x, y, z (3-6, body to world), v (7-9, world), gyro bias
// (10-12), accelerometer bias (13-15). Error state (15): dp, dtheta (body frame, R = R(q) Exp(dtheta)),
// dv, dbg, dba. Every IMU sample propagates the state and is kept in a short history; each odometry
// measurement corrects the state at the stored sample nearest to its stamp and replays the newer
// samples. No ROS in here.
#pragma once

#include <Eigen/Dense>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace attitude_ekf {

using Vector16 = Eigen::Matrix<double, 16, 1>;
using Vector15 = Eigen::Matrix<double, 15, 1>;
using Vector7 = Eigen::Matrix<double, 7, 1>;
using Vector6 = Eigen::Matrix<double, 6, 1>;
using Matrix15 = Eigen::Matrix<double, 15, 15>;
using Matrix15x6 = Eigen::Matrix<double, 15, 6>;
using Matrix6x15 = Eigen::Matrix<double, 6, 15>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;

struct ImuSample {
  double stamp = 0;            // s
  Eigen::Vector3d gyro{0, 0, 0};  // rad/s, body frame
  Eigen::Vector3d acc{0, 0, 0};   // m/s², body frame
};

struct FilterParams {
  double gyro_cov = 0.01, acc_cov = 0.01;
  double position_cov = 0.1, q_rp_cov = 0.1, q_yaw_cov = 0.1;
  Eigen::Matrix3d Rr_i = Eigen::Matrix3d::Identity();  // odometry frame relative to the IMU
  Eigen::Vector3d tr_i{0, 0, 0};                        // odometry frame's origin in the IMU frame
  // Replayed samples store the corrected states, so that a later odometry that lands among them
  // starts from the corrected trajectory. Off only to measure what is lost without it.
  bool write_back_history = true;
};

// Longest IMU step integrated; a longer gap (or a step backwards) restarts the integration at
// the sample instead of integrating the gap.
constexpr double kMaxImuStep = 0.1;
constexpr size_t kHistorySize = 100;
constexpr double kGravity = 9.8;

// Rotation algebra.
Eigen::Matrix3d hat(const Eigen::Vector3d& v);
Eigen::Matrix3d lie_algebra_2_rotation(const Eigen::Vector3d& phi);
Eigen::Vector3d rotation_2_lie_algebra(const Eigen::Matrix3d& R);
// Unit-quaternion rotation matrix of state entries w, x, y, z.
Eigen::Matrix3d quaternion2mat(double w, double x, double y, double z);
// The quaternion (w, x, y, z) of a rotation matrix (trace and largest-diagonal conversion).
Eigen::Vector4d mat2quaternion(const Eigen::Matrix3d& R);

// The process model and its Jacobians.
Vector16 upate_state_Quaterniond_F_model(const Vector16& X, const Eigen::Vector3d& w, const Eigen::Vector3d& a,
                                         double dt);
Matrix15 diff_f_diff_x(const Eigen::Vector4d& q, const Eigen::Vector3d& a, const Eigen::Vector3d& ba);
Matrix15x6 diff_f_diff_n(const Eigen::Vector4d& q);
Vector16 boxplus(const Vector16& X, const Vector15& dx);

// The extrinsics of the parameter lists: Rr_i as w, x, y, z (normalised; a zero or non-finite
// quaternion is refused), tr_i as x, y, z. False with the reason in *why.
bool ExtrinsicsFromLists(const std::vector<double>& Rr_i, const std::vector<double>& tr_i, FilterParams* params,
                         std::string* why);

class PoseFilter {
 public:
  enum class ImuOutcome {
    kIgnored,      // no odometry yet: nothing stored, nothing to publish
    kFirst,        // the first sample (or the first after a gap): stored, published, not propagated
    kPropagated,   // propagated; the look-ahead is valid
  };
  enum class OdomOutcome {
    kInitialised,  // the first measurement set the pose; nothing to publish
    kLatest,       // corrected the current state (history too short to align)
    kAligned,      // corrected at the nearest stored sample and replayed
  };

  explicit PoseFilter(const FilterParams& params);

  ImuOutcome imu_callback(const ImuSample& sample, Vector16* ahead = nullptr);
  // position and orientation (w, x, y, z) of the odometry's frame in its world frame.
  OdomOutcome vioodom_callback(double stamp, const Eigen::Vector3d& position, const Eigen::Vector4d& q_wxyz);

  // The measured IMU pose of an odometry pose: position, then orientation w, x, y, z.
  Vector7 get_pose_from_VIOodom(const Eigen::Vector3d& position, const Eigen::Vector4d& q_wxyz) const;
  // Selects the stored sample nearest to t, drops the older ones, sets dt_0_rp.
  bool search_proper_frame(double t);

  const Vector16& state() const { return X_state; }
  const Matrix15& covariance() const { return StateCovariance; }
  const Vector7& measurement() const { return Z_measurement; }
  size_t history_size() const { return sys_seq.size(); }
  double history_stamp(size_t i) const { return sys_seq[i].second.stamp; }
  const Vector16& history_state(size_t i) const { return sys_seq[i].first; }
  double dt_0_rp() const { return dt_0_rp_; }
  bool initialised() const { return !first_frame_tag_odom; }
  // The residual (position m, rotation rad) of the last Kalman update.
  const Vector6& last_residual() const { return last_residual_; }

 private:
  void seq_keep(const ImuSample& sample);
  void propagate(const Eigen::Vector3d& w, const Eigen::Vector3d& a, double dt, const Vector16& linearise_at);
  void kalmanUpdate(const Vector6& r);
  Vector6 residual() const;
  void re_propagate();

  FilterParams params_;
  Eigen::Matrix3d Rr_i_inverse_;
  Vector16 X_state;
  Vector7 Z_measurement;
  Matrix15 StateCovariance;
  Eigen::Matrix<double, 15, 6> Kt_kalmanGain;
  Matrix6 Qt, Rt;
  double time_now = 0, time_last = 0;
  double dt_0_rp_ = 0;
  bool first_frame_tag_odom = true;
  bool first_frame_imu = true;
  Vector6 last_residual_ = Vector6::Zero();
  std::deque<std::pair<Vector16, ImuSample>> sys_seq;
  std::deque<Matrix15> cov_seq;
};

// Second-order Butterworth low-pass of the published position, per axis, at the measured sample
// rate; the cut-off is kept below the rate's half, and the first sample seeds the state.
class PositionLowPass {
 public:
  explicit PositionLowPass(double cutoff_hz) : cutoff_hz_(cutoff_hz) {}
  Eigen::Vector3d filter(const Eigen::Vector3d& p, double stamp);
  bool enabled() const { return cutoff_hz_ >= 1e-5; }

  struct Coefficients { double K, b0, b1, b2, a1, a2; };
  static Coefficients coefficients(double cutoff_hz, double rate_hz);
  // Largest cut-off used at a rate: just below half of it.
  static double clampedCutoff(double cutoff_hz, double rate_hz);
  double rate_hz() const { return rate_hz_; }

 private:
  double cutoff_hz_;
  double rate_hz_ = 200.0;
  double last_stamp_ = 0;
  bool seeded_ = false;
  // Direct form I: the last two inputs and outputs, so that a change of the measured rate (and so
  // of the coefficients) does not upset the state.
  Eigen::Vector3d x1_{0, 0, 0}, x2_{0, 0, 0}, y1_{0, 0, 0}, y2_{0, 0, 0};
};

}  // namespace attitude_ekf
