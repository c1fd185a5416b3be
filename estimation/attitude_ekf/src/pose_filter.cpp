/*
 * Fuses IMU samples with late odometry poses in an error-state Kalman filter. The state has 16
 * values but its error only 15, as an orientation error is a three-value rotation. Each accepted
 * IMU sample is stored with the state and covariance from before its step, then moves the state
 * forward. An odometry pose goes back to the stored sample nearest its stamp, corrects the state
 * there and replays the later samples up to the present. The state and covariance queues must
 * therefore change together. A separate second-order low-pass smooths positions.
 */
#include "attitude_ekf/pose_filter.h"

#include <algorithm>
#include <cmath>

namespace attitude_ekf {

namespace {

// At rest the accelerometer reads +kGravity upwards, so adding this vector leaves zero
// acceleration.
const Eigen::Vector3d kGravityVector(0, 0, -kGravity);

Eigen::Vector4d quatOf(const Vector16& X) { return X.segment<4>(3); }

Eigen::Matrix3d matOf(const Eigen::Vector4d& q) { return quaternion2mat(q(0), q(1), q(2), q(3)); }

// (w, x, y, z) product a ⊗ b.
Eigen::Vector4d quatMul(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
  const Eigen::Vector3d va = a.tail<3>(), vb = b.tail<3>();
  Eigen::Vector4d r;
  r(0) = a(0) * b(0) - va.dot(vb);
  r.tail<3>() = a(0) * vb + b(0) * va + va.cross(vb);
  return r;
}

// Rounding lets the two triangles drift apart. eval() finishes the average before *P is
// overwritten; otherwise the transpose would read values already replaced.
void symmetrise(Matrix15* P) { *P = 0.5 * (*P + P->transpose()).eval(); }

// Only position and rotation errors are measured. Velocity and biases are corrected through their
// covariance with those six.
Matrix6x15 measurementJacobian() {
  Matrix6x15 G = Matrix6x15::Zero();
  G.block<3, 3>(0, 0).setIdentity();
  G.block<3, 3>(3, 3).setIdentity();
  return G;
}

}  // namespace

// Cross product as a matrix: hat(v) * u equals v.cross(u).
Eigen::Matrix3d hat(const Eigen::Vector3d& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}

// Rodrigues' formula; tiny angles return identity because the divisions by theta would approach
// 0/0.
Eigen::Matrix3d lie_algebra_2_rotation(const Eigen::Vector3d& phi) {
  const double theta = phi.norm();
  if (theta < 1e-6) return Eigen::Matrix3d::Identity();
  const Eigen::Matrix3d K = hat(phi);
  return Eigen::Matrix3d::Identity() + (std::sin(theta) / theta) * K +
         ((1 - std::cos(theta)) / (theta * theta)) * K * K;
}

// The result has a length between 0 and pi, so a turn of 3.5 rad comes back as 2.783 rad about the
// opposite axis.
Eigen::Vector3d rotation_2_lie_algebra(const Eigen::Matrix3d& R) {
  // Rounding can push the cosine just outside [-1, 1]; acos would then give NaN.
  const double c = std::clamp((R.trace() - 1) / 2, -1.0, 1.0);
  const double theta = std::acos(c);
  if (theta < 1e-6) return Eigen::Vector3d::Zero();
  const double s = std::sin(theta);
  if (s < 1e-9) {
    // Half a turn: the axis from the diagonal, as sin(theta) gives no scale.
    Eigen::Vector3d axis;
    axis << std::sqrt(std::max(0.0, (R(0, 0) + 1) / 2)), std::sqrt(std::max(0.0, (R(1, 1) + 1) / 2)),
        std::sqrt(std::max(0.0, (R(2, 2) + 1) / 2));
    if (R(0, 1) < 0) axis.y() = -axis.y();
    if (R(0, 2) < 0) axis.z() = -axis.z();
    return theta * axis.normalized();
  }
  return theta / (2 * s) * Eigen::Vector3d(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1));
}

// The result is a rotation only for a unit quaternion: (0, 0, 0, 2) would put -7 on the diagonal
// where -1 belongs.
Eigen::Matrix3d quaternion2mat(double w, double x, double y, double z) {
  Eigen::Matrix3d R;
  R << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
      2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
      2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  return R;
}

// Each branch divides by a component known to be large, which keeps s away from zero. Half a turn
// about z has trace -1 and takes the last branch: s = 4 and z = 1.
Eigen::Vector4d mat2quaternion(const Eigen::Matrix3d& R) {
  Eigen::Vector4d q;
  const double tr = R.trace();
  if (tr > 0) {
    const double s = std::sqrt(tr + 1.0) * 2;
    q << 0.25 * s, (R(2, 1) - R(1, 2)) / s, (R(0, 2) - R(2, 0)) / s, (R(1, 0) - R(0, 1)) / s;
  } else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
    const double s = std::sqrt(1.0 + R(0, 0) - R(1, 1) - R(2, 2)) * 2;
    q << (R(2, 1) - R(1, 2)) / s, 0.25 * s, (R(0, 1) + R(1, 0)) / s, (R(0, 2) + R(2, 0)) / s;
  } else if (R(1, 1) > R(2, 2)) {
    const double s = std::sqrt(1.0 + R(1, 1) - R(0, 0) - R(2, 2)) * 2;
    q << (R(0, 2) - R(2, 0)) / s, (R(0, 1) + R(1, 0)) / s, 0.25 * s, (R(1, 2) + R(2, 1)) / s;
  } else {
    const double s = std::sqrt(1.0 + R(2, 2) - R(0, 0) - R(1, 1)) * 2;
    q << (R(1, 0) - R(0, 1)) / s, (R(0, 2) + R(2, 0)) / s, (R(1, 2) + R(2, 1)) / s, 0.25 * s;
  }
  return q;
}

Vector16 upate_state_Quaterniond_F_model(const Vector16& X, const Eigen::Vector3d& w, const Eigen::Vector3d& a,
                                         double dt) {
  const Eigen::Vector3d p = X.segment<3>(0), v = X.segment<3>(7), bg = X.segment<3>(10), ba = X.segment<3>(13);
  const Eigen::Vector4d q = quatOf(X);
  const Eigen::Vector3d w_hat = w - bg, a_hat = a - ba;
  const Eigen::Vector3d acc_world = kGravityVector + matOf(q) * a_hat;
  Vector16 out = X;
  out.segment<3>(0) = p + v * dt + 0.5 * acc_world * dt * dt;
  Eigen::Vector4d dq;
  // First-order rotation over the step, multiplied on the right because the gyro measures in the
  // body frame. The product is slightly too long, hence the normalisation.
  dq << 1, 0.5 * w_hat * dt;
  Eigen::Vector4d qn = quatMul(q, dq);
  if (qn.squaredNorm() > 0) qn.normalize();
  out.segment<4>(3) = qn;
  out.segment<3>(7) = v + acc_world * dt;
  return out;
}

// Error order is position, rotation, velocity, gyro bias, accelerometer bias, at offsets 0, 3, 6,
// 9 and 12. These differ from the state's, where the quaternion takes four places and velocity
// starts at 7.
Matrix15 diff_f_diff_x(const Eigen::Vector4d& q, const Eigen::Vector3d& a, const Eigen::Vector3d& ba) {
  const Eigen::Matrix3d R = matOf(q);
  Matrix15 F = Matrix15::Zero();
  F.block<3, 3>(0, 6).setIdentity();
  F.block<3, 3>(3, 9) = -Eigen::Matrix3d::Identity();
  F.block<3, 3>(6, 3) = -R * hat(a - ba);
  F.block<3, 3>(6, 12) = -R;
  return F;
}

Matrix15x6 diff_f_diff_n(const Eigen::Vector4d& q) {
  Matrix15x6 F = Matrix15x6::Zero();
  F.block<3, 3>(3, 0) = -Eigen::Matrix3d::Identity();
  F.block<3, 3>(6, 3) = -matOf(q);
  return F;
}

Vector16 boxplus(const Vector16& X, const Vector15& dx) {
  Vector16 out = X;
  out.segment<3>(0) += dx.segment<3>(0);
  out.segment<3>(7) += dx.segment<3>(6);
  out.segment<3>(10) += dx.segment<3>(9);
  out.segment<3>(13) += dx.segment<3>(12);
  // Composed on the right to match the body-frame residual. Adding to the quaternion's components
  // instead would not keep it a rotation.
  const Eigen::Matrix3d R = matOf(quatOf(X)) * lie_algebra_2_rotation(dx.segment<3>(3));
  out.segment<4>(3) = mat2quaternion(R).normalized();
  return out;
}

// Elements beyond the needed ones are ignored. On failure params stays untouched and *why holds
// the reason.
bool ExtrinsicsFromLists(const std::vector<double>& Rr_i, const std::vector<double>& tr_i, FilterParams* params,
                         std::string* why) {
  if (Rr_i.size() < 4) {
    *why = "parameter Rr_i needs four elements (w, x, y, z)";
    return false;
  }
  if (tr_i.size() < 3) {
    *why = "parameter tr_i needs three elements (x, y, z)";
    return false;
  }
  Eigen::Vector4d q(Rr_i[0], Rr_i[1], Rr_i[2], Rr_i[3]);
  const double norm = q.norm();
  if (!std::isfinite(norm) || norm < 1e-6) {
    *why = "parameter Rr_i is not a rotation (zero or not finite)";
    return false;
  }
  q /= norm;
  params->Rr_i = matOf(q);
  params->tr_i = Eigen::Vector3d(tr_i[0], tr_i[1], tr_i[2]);
  return true;
}

PoseFilter::PoseFilter(const FilterParams& params) : params_(params) {
  Rr_i_inverse_ = params_.Rr_i.inverse();
  X_state.setZero();
  X_state(3) = 1;
  Z_measurement.setZero();
  StateCovariance.setIdentity();
  Kt_kalmanGain.setZero();
  Qt = Vector6(params.gyro_cov, params.gyro_cov, params.gyro_cov, params.acc_cov, params.acc_cov, params.acc_cov)
           .asDiagonal();
  // Follows the residual's order; the last entry is rotation about the body z axis.
  Rt = Vector6(params.position_cov, params.position_cov, params.position_cov, params.q_rp_cov, params.q_rp_cov,
               params.q_yaw_cov)
           .asDiagonal();
}

// The stored state belongs to the time just before the sample's step, so it needs one propagation
// with that sample to reach the sample's stamp.
void PoseFilter::seq_keep(const ImuSample& sample) {
  if (sys_seq.size() >= kHistorySize) {
    sys_seq.pop_front();
    cov_seq.pop_front();
  }
  sys_seq.emplace_back(X_state, sample);
  cov_seq.push_back(StateCovariance);
}

void PoseFilter::propagate(const Eigen::Vector3d& w, const Eigen::Vector3d& a, double dt,
                           const Vector16& linearise_at) {
  // The Jacobians come before the state update because linearise_at may refer to X_state itself,
  // which the update overwrites.
  const Matrix15 Fx = diff_f_diff_x(quatOf(linearise_at), a, linearise_at.segment<3>(13));
  const Matrix15x6 Fn = diff_f_diff_n(quatOf(linearise_at));
  X_state = upate_state_Quaterniond_F_model(X_state, w, a, dt);
  const Matrix15 Ft = Matrix15::Identity() + dt * Fx;
  // Noise is scaled by dt here, so its share of the covariance grows with dt squared.
  const Matrix15x6 Vt = dt * Fn;
  StateCovariance = Ft * StateCovariance * Ft.transpose() + Vt * Qt * Vt.transpose();
  symmetrise(&StateCovariance);
}

PoseFilter::ImuOutcome PoseFilter::imu_callback(const ImuSample& sample, Vector16* ahead) {
  if (first_frame_tag_odom) return ImuOutcome::kIgnored;
  // A repeated stamp gives dt = 0 and passes as an ordinary step that leaves state and covariance
  // as they are.
  const double dt = sample.stamp - time_last;
  if (first_frame_imu || dt < 0 || dt > kMaxImuStep) {
    // Start (again) at this sample: the history before a gap cannot be replayed across it.
    first_frame_imu = false;
    sys_seq.clear();
    cov_seq.clear();
    time_now = time_last = sample.stamp;
    seq_keep(sample);
    return ImuOutcome::kFirst;
  }
  seq_keep(sample);
  time_now = sample.stamp;
  propagate(sample.gyro, sample.acc, dt, X_state);
  time_last = time_now;
  // Extrapolates a copy by 0.01 s with the same reading; X_state is not moved.
  if (ahead) *ahead = upate_state_Quaterniond_F_model(X_state, sample.gyro, sample.acc, 0.01);
  return ImuOutcome::kPropagated;
}

Vector7 PoseFilter::get_pose_from_VIOodom(const Eigen::Vector3d& position, const Eigen::Vector4d& q_wxyz) const {
  const Eigen::Matrix3d R_o = matOf(q_wxyz);
  const Eigen::Matrix3d R_m = R_o * Rr_i_inverse_;
  Vector7 z;
  z.head<3>() = position - R_m * params_.tr_i;
  z.tail<4>() = mat2quaternion(R_m);
  return z;
}

// Trims the history so that the entry nearest t comes first and sets dt_0_rp_ to the step leading
// into it. The result tells whether t lay between two stored stamps; with two or more entries,
// false still leaves a usable first entry.
bool PoseFilter::search_proper_frame(double t) {
  const size_t n = sys_seq.size();
  if (n < 2) return false;
  auto stamp = [this](size_t i) { return sys_seq[i].second.stamp; };
  auto drop = [this](size_t k) {
    sys_seq.erase(sys_seq.begin(), sys_seq.begin() + static_cast<long>(k));
    cov_seq.erase(cov_seq.begin(), cov_seq.begin() + static_cast<long>(k));
  };
  for (size_t i = 0; i + 1 < n; ++i) {
    if (t - stamp(i) >= 0 && t - stamp(i + 1) < 0) {
      // A tie keeps the older entry. For stamps 1.000, 1.005, 1.010 and t = 1.008 the distances
      // are 0.003 and 0.002, so k = 2.
      const size_t k = std::fabs(t - stamp(i + 1)) < std::fabs(t - stamp(i)) ? i + 1 : i;
      if (k >= 1) {
        // Read before drop() removes the earlier stamp.
        dt_0_rp_ = stamp(k) - stamp(k - 1);
        drop(k);
      } else {
        // Nothing precedes the first entry, so the step after it supplies the length.
        dt_0_rp_ = stamp(1) - stamp(0);
      }
      return true;
    }
  }
  if (t <= stamp(0)) {
    dt_0_rp_ = stamp(1) - stamp(0);
    return false;
  }
  // At or past the newest stamp only that entry stays, and nothing is left to replay.
  dt_0_rp_ = stamp(n - 1) - stamp(n - 2);
  drop(n - 1);
  return false;
}

Vector6 PoseFilter::residual() const {
  Vector6 r;
  r.head<3>() = Z_measurement.head<3>() - X_state.head<3>();
  // Body-frame rotation from the predicted to the measured orientation, on both update paths.
  const Eigen::Matrix3d R_hat = matOf(quatOf(X_state).normalized());
  const Eigen::Matrix3d R_m = matOf(Z_measurement.tail<4>().normalized());
  r.tail<3>() = rotation_2_lie_algebra(R_hat.transpose() * R_m);
  return r;
}

// With variance 1 in both the state and the measurement, the gain is 0.5: half the residual is
// applied and the variance halves. Positive measurement variances keep S invertible.
void PoseFilter::kalmanUpdate(const Vector6& r) {
  static const Matrix6x15 G = measurementJacobian();
  const Matrix6 S = G * StateCovariance * G.transpose() + Rt;
  Kt_kalmanGain = StateCovariance * G.transpose() * S.inverse();
  const Vector15 dx = Kt_kalmanGain * r;
  X_state = boxplus(X_state, dx);
  StateCovariance = StateCovariance - (Kt_kalmanGain * G) * StateCovariance;
  symmetrise(&StateCovariance);
  last_residual_ = r;
}

// Starts at entry 1, as the caller has already propagated entry 0. Writing each corrected state
// back before its step lets the next late pose start from it; otherwise that rewind would restore
// a state without this correction.
void PoseFilter::re_propagate() {
  for (size_t i = 1; i < sys_seq.size(); ++i) {
    const double dt = sys_seq[i].second.stamp - sys_seq[i - 1].second.stamp;
    if (params_.write_back_history) {
      sys_seq[i].first = X_state;
      cov_seq[i] = StateCovariance;
    }
    propagate(sys_seq[i].second.gyro, sys_seq[i].second.acc, dt, sys_seq[i].first);
  }
}

PoseFilter::OdomOutcome PoseFilter::vioodom_callback(double stamp, const Eigen::Vector3d& position,
                                                     const Eigen::Vector4d& q_wxyz) {
  const Vector7 z = get_pose_from_VIOodom(position, q_wxyz);
  if (first_frame_tag_odom) {
    first_frame_tag_odom = false;
    X_state.head<7>() = z;
    return OdomOutcome::kInitialised;
  }
  Z_measurement = z;
  // A step length needs two stamps, so with a shorter history the pose corrects the present state
  // directly.
  if (sys_seq.size() < 2) {
    kalmanUpdate(residual());
    return OdomOutcome::kLatest;
  }
  search_proper_frame(stamp);
  X_state = sys_seq[0].first;
  StateCovariance = cov_seq[0];
  // Brings the stored state to its sample's stamp, so that prediction and measurement are compared
  // at nearly the same time.
  propagate(sys_seq[0].second.gyro, sys_seq[0].second.acc, dt_0_rp_, X_state);
  kalmanUpdate(residual());
  re_propagate();
  return OdomOutcome::kAligned;
}

// Butterworth low-pass by the bilinear transform. b0 + b1 + b2 equals 1 + a1 + a2, so a constant
// input passes unchanged.
PositionLowPass::Coefficients PositionLowPass::coefficients(double cutoff_hz, double rate_hz) {
  Coefficients c;
  c.K = std::tan(M_PI / (rate_hz / cutoff_hz));
  const double n = 1 + std::sqrt(2.0) * c.K + c.K * c.K;
  c.b0 = c.K * c.K / n;
  c.b1 = 2 * c.b0;
  c.b2 = c.b0;
  c.a1 = 2 * (c.K * c.K - 1) / n;
  c.a2 = (1 - std::sqrt(2.0) * c.K + c.K * c.K) / n;
  return c;
}

// The tangent grows without bound towards half the sample rate. At 30 Hz a cut-off of 20 Hz
// becomes 13.5 Hz.
double PositionLowPass::clampedCutoff(double cutoff_hz, double rate_hz) {
  return std::min(cutoff_hz, 0.45 * rate_hz);
}

Eigen::Vector3d PositionLowPass::filter(const Eigen::Vector3d& p, double stamp) {
  if (!enabled()) return p;
  // The sample rate as measured, smoothed over about twenty samples.
  const double dt = stamp - last_stamp_;
  // Repeated stamps and long gaps do not count. One 10 ms step at an estimate of 200 Hz gives 190
  // + 5 = 195 Hz.
  if (seeded_ && dt > 1e-4 && dt < 1.0) rate_hz_ = 0.95 * rate_hz_ + 0.05 / dt;
  last_stamp_ = stamp;
  const Coefficients c = coefficients(clampedCutoff(cutoff_hz_, rate_hz_), rate_hz_);
  if (!seeded_) {
    // At rest on the first sample: the output starts at the position instead of rising from zero.
    seeded_ = true;
    x1_ = x2_ = y1_ = y2_ = p;
  }
  const Eigen::Vector3d y = c.b0 * p + c.b1 * x1_ + c.b2 * x2_ - c.a1 * y1_ - c.a2 * y2_;
  // The older values shift first; the other order would lose them.
  x2_ = x1_;
  x1_ = p;
  y2_ = y1_;
  y1_ = y;
  return y;
}

}  // namespace attitude_ekf
