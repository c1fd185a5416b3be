// The pose-fusion filter without ROS: rotation algebra, propagation, history, time alignment,
// the update and the position low-pass, and the fused pose on a simulated walk.
#include <gtest/gtest.h>

#include <cmath>

#include "attitude_ekf/pose_filter.h"
#include "simulated_run.h"

using namespace attitude_ekf;

namespace {

// The reading cancels gravity in the filter, so these samples leave a resting, level state where
// it is.
ImuSample atRest(double stamp) {
  ImuSample s;
  s.stamp = stamp;
  s.acc = Eigen::Vector3d(0, 0, kGravity);
  return s;
}

const Eigen::Vector4d kIdentity(1, 0, 0, 0);

// A filter initialised at the origin with samples at rest at the given stamps.
PoseFilter withHistory(std::initializer_list<double> stamps, FilterParams params = {}) {
  PoseFilter f(params);
  f.vioodom_callback(0.0, Eigen::Vector3d::Zero(), kIdentity);
  // The first stamp is only stored; propagation starts with the second. Without the odometry call
  // above, the samples would be ignored.
  for (double t : stamps) f.imu_callback(atRest(t));
  return f;
}

}  // namespace

TEST(RotationAlgebra, ExpLogAndTinyAngles) {
  // Both angles here lie below the 1e-6 threshold, where the conversions return exactly zero and
  // exactly identity.
  EXPECT_TRUE(rotation_2_lie_algebra(lie_algebra_2_rotation(Eigen::Vector3d(1e-7, 0, 0))).isZero());
  EXPECT_TRUE(lie_algebra_2_rotation(Eigen::Vector3d(5e-7, 0, 0)).isIdentity());
  for (const Eigen::Vector3d phi : {Eigen::Vector3d(0.3, -0.2, 0.1), Eigen::Vector3d(0, 0, 3.0),
                                    Eigen::Vector3d(0, 0, M_PI)}) {
    // Rotations are compared rather than vectors, because at half a turn phi and -phi describe the
    // same rotation and either may come back.
    const Eigen::Vector3d back = rotation_2_lie_algebra(lie_algebra_2_rotation(phi));
    EXPECT_TRUE(lie_algebra_2_rotation(back).isApprox(lie_algebra_2_rotation(phi), 1e-9)) << phi.transpose();
    EXPECT_TRUE(back.allFinite());
  }
  const Eigen::Matrix3d R = quaternion2mat(std::sqrt(0.5), 0, 0, std::sqrt(0.5));
  EXPECT_TRUE(mat2quaternion(R).isApprox(Eigen::Vector4d(std::sqrt(0.5), 0, 0, std::sqrt(0.5))));
}

TEST(Propagation, RestYawRateAndRepeatedStamp) {
  Vector16 X = Vector16::Zero();
  X(3) = 1;
  const Vector16 rest = upate_state_Quaterniond_F_model(X, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, kGravity), 0.01);
  EXPECT_TRUE(rest.isApprox(X));
  const Vector16 yaw = upate_state_Quaterniond_F_model(X, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(0, 0, kGravity), 0.01);
  // The quaternion holds half the angle: 1 rad/s over 0.01 s gives 0.005.
  EXPECT_TRUE(yaw.segment<4>(3).isApprox(Eigen::Vector4d(1, 0, 0, 0.005).normalized()));

  PoseFilter f = withHistory({1.000, 1.005});
  const Vector16 before = f.state();
  const Matrix15 P = f.covariance();
  Vector16 ahead;
  // The stamp repeats the last one, so dt is 0: the sample counts as propagated, but state and
  // covariance must not change.
  EXPECT_EQ(f.imu_callback(atRest(1.005), &ahead), PoseFilter::ImuOutcome::kPropagated);
  EXPECT_TRUE(f.state().isApprox(before));
  EXPECT_TRUE(f.covariance().isApprox(P));
  EXPECT_TRUE(ahead.isApprox(f.state()));  // at rest the look-ahead stays put
}

TEST(Propagation, NoOutputBeforeOdometryAndGapsRestartInsteadOfIntegrating) {
  PoseFilter f{FilterParams{}};
  EXPECT_EQ(f.imu_callback(atRest(1.0)), PoseFilter::ImuOutcome::kIgnored);
  EXPECT_EQ(f.history_size(), 0u);
  f.vioodom_callback(1.0, Eigen::Vector3d(1, 2, 3), kIdentity);
  EXPECT_EQ(f.imu_callback(atRest(1.0)), PoseFilter::ImuOutcome::kFirst);
  ImuSample push = atRest(1.005);
  // This push leaves a velocity of 0.01 m/s after 5 ms. Integrated over the following gap of 1.995
  // s, it would move x by about 4 m, so an unchanged state shows that the gap was skipped.
  push.acc.x() = 2.0;
  EXPECT_EQ(f.imu_callback(push), PoseFilter::ImuOutcome::kPropagated);
  const Vector16 moving = f.state();
  // A long gap and a step backwards restart at the sample: the gap is not integrated.
  push.stamp = 3.0;
  EXPECT_EQ(f.imu_callback(push), PoseFilter::ImuOutcome::kFirst);
  EXPECT_TRUE(f.state().isApprox(moving));
  // A restart empties the history and then stores the sample it starts from.
  EXPECT_EQ(f.history_size(), 1u);
  push.stamp = 2.5;
  // The restart at 3.0 became the time reference, so 2.5 is a step of -0.5 s.
  EXPECT_EQ(f.imu_callback(push), PoseFilter::ImuOutcome::kFirst);
  EXPECT_TRUE(f.state().isApprox(moving));
}

TEST(History, KeepsTheNewestHundred) {
  PoseFilter f = withHistory({});
  // These are 101 samples from 1.000 to 1.500 s, one more than fits, so the sample at 1.000 is
  // pushed out.
  for (int i = 0; i <= 100; ++i) f.imu_callback(atRest(1.0 + i * 0.005));
  EXPECT_EQ(f.history_size(), kHistorySize);
  EXPECT_DOUBLE_EQ(f.history_stamp(0), 1.005);
}

TEST(TimeAlignment, SelectsTheNearestStoredSample) {
  // The cases cover, in order, a stamp nearer the older neighbour, a tie that stays with the
  // older, a stamp nearer the newer, one before the history, which drops nothing, and one after
  // it, which keeps only the newest entry.
  struct Case { double t; double oldest; size_t left; double dt; bool between; };
  // Steps of 1/16 s, exact in binary, so that the tie is a tie.
  const Case cases[] = {{10.078125, 10.0625, 2, 0.0625, true}, {10.09375, 10.0625, 2, 0.0625, true},
                        {10.109375, 10.125, 1, 0.0625, true},  {9.0, 10.0, 3, 0.0625, false},
                        {10.15625, 10.125, 1, 0.0625, false}};
  for (const Case& c : cases) {
    // Built anew for each case because the search removes entries.
    PoseFilter f = withHistory({10.0, 10.0625, 10.125});
    ASSERT_EQ(f.history_size(), 3u);
    EXPECT_EQ(f.search_proper_frame(c.t), c.between) << c.t;
    EXPECT_DOUBLE_EQ(f.history_stamp(0), c.oldest) << c.t;
    EXPECT_EQ(f.history_size(), c.left) << c.t;
    EXPECT_NEAR(f.dt_0_rp(), c.dt, 1e-12) << c.t;
  }
}

TEST(Measurement, ExtrinsicsAndAnExactMeasurement) {
  FilterParams p;
  std::string why;
  // Refused for its zero length; the next two calls fail because a list is too short.
  EXPECT_FALSE(ExtrinsicsFromLists({0, 0, 0, 0}, {0, 0, 0}, &p, &why));
  EXPECT_FALSE(ExtrinsicsFromLists({1, 0, 0}, {0, 0, 0}, &p, &why));
  EXPECT_FALSE(ExtrinsicsFromLists({1, 0, 0, 0}, {0, 0}, &p, &why));
  // The fifth element is ignored and the length of 2 is divided out, which leaves the identity
  // rotation.
  ASSERT_TRUE(ExtrinsicsFromLists({2, 0, 0, 0, 9}, {0.1, 0, 0}, &p, &why));
  EXPECT_TRUE(p.Rr_i.isIdentity());
  PoseFilter f(p);
  const double s = std::sqrt(0.5);
  // The quarter turn about z carries the offset (0.1, 0, 0) to (0, 0.1, 0), and subtracting it
  // from y = 1 gives 0.9.
  const Vector7 z = f.get_pose_from_VIOodom(Eigen::Vector3d(1, 1, 0), Eigen::Vector4d(s, 0, 0, s));
  EXPECT_TRUE(z.head<3>().isApprox(Eigen::Vector3d(1, 0.9, 0)));
  EXPECT_TRUE(z.tail<4>().isApprox(Eigen::Vector4d(s, 0, 0, s)));

  // The predicted pose measured again: nothing moves, the covariance still shrinks.
  PoseFilter g = withHistory({1.0, 1.005, 1.010});
  const Vector16 X = g.state();
  const double trace = g.covariance().trace();
  // The stamp equals the newest one, so only that entry is kept. Repeating its step from the
  // stored state leads back to X, and the residual vanishes.
  EXPECT_EQ(g.vioodom_callback(1.010, X.head<3>(), X.segment<4>(3)), PoseFilter::OdomOutcome::kAligned);
  EXPECT_TRUE(g.last_residual().isZero(1e-12));
  EXPECT_TRUE(g.state().head<3>().isApprox(X.head<3>()));
  // The gain depends on the covariances and not on the residual, so even a perfect match reduces
  // the uncertainty.
  EXPECT_LT(g.covariance().trace(), trace);
  // Exact zero is reasonable here: both triangles are averaged from the same pairs of numbers.
  EXPECT_EQ((g.covariance() - g.covariance().transpose()).norm(), 0.0);
}

TEST(Measurement, ShortHistoryUsesTheRotationResidualToo) {
  PoseFilter f{FilterParams{}};
  f.vioodom_callback(0.0, Eigen::Vector3d::Zero(), kIdentity);
  const double a = 0.2;
  // No IMU sample has arrived, so the history is empty and the pose corrects the current state
  // directly.
  EXPECT_EQ(f.vioodom_callback(0.1, Eigen::Vector3d(2, 0, 0), Eigen::Vector4d(std::cos(a / 2), 0, 0, std::sin(a / 2))),
            PoseFilter::OdomOutcome::kLatest);
  EXPECT_NEAR(f.last_residual()(0), 2.0, 1e-12);
  EXPECT_NEAR(f.last_residual()(5), a, 1e-9);  // the full angle, body frame
  // Index 6 is the quaternion's z part, which becomes positive only if the rotation residual was
  // applied too.
  EXPECT_GT(f.state()(6), 0.0);
}

TEST(LowPass, CoefficientsSeedAndClampedCutoff) {
  // K is tan(pi * 20 / 200), which makes the common divisor 1.565079 and b0 = 0.105573 / 1.565079.
  const auto c = PositionLowPass::coefficients(20.0, 200.0);
  EXPECT_NEAR(c.K, 0.324920, 1e-6);
  EXPECT_NEAR(c.b0, 0.067455, 1e-6);
  EXPECT_NEAR(c.a1, -1.142981, 1e-6);
  EXPECT_NEAR(c.a2, 0.412802, 1e-6);
  // The cut-off must stay under half the sample rate, here 15 Hz; the clamp gives 13.5 Hz.
  EXPECT_LT(PositionLowPass::clampedCutoff(20.0, 30.0), 15.0);

  // Seeded with the first sample; at 30 Hz the 20 Hz cut-off is clamped and the filter stays stable.
  PositionLowPass lp(20.0);
  const Eigen::Vector3d p(1, -2, 3);
  double worst = 0;
  // The coefficients change while the rate estimate settles, yet a constant input must come back
  // unchanged throughout, apart from rounding.
  for (int i = 0; i < 300; ++i) worst = std::max(worst, (lp.filter(p, i / 30.0) - p).norm());
  EXPECT_LT(worst, 1e-9);
  EXPECT_NEAR(lp.rate_hz(), 30.0, 0.5);
  // Stamp 10.0 continues the 30 Hz series. At a 13.5 Hz cut-off b0 is about 0.80, so the first
  // output covers roughly 0.8 m of the 1 m step; an unstable filter would overshoot the bound.
  const Eigen::Vector3d step = lp.filter(p + Eigen::Vector3d(1, 0, 0), 10.0);
  EXPECT_TRUE(step.allFinite());
  EXPECT_LT((step - p).norm(), 1.5);
  PositionLowPass off(0.0);
  EXPECT_TRUE(off.filter(p, 0.0).isApprox(p));
}

TEST(SimulatedWalk, FusedPoseBeatsTheHeldOdometryAndKeepsLateCorrections) {
  test_doubles::TrajectoryConfig config;  // odometry at 10 Hz, 150 ms late
  config.duration = 20.0;
  config.odom_position_noise = 0.05;
  // The flag selects whether corrections are kept in the history. With poses 150 ms late and 100
  // ms apart, a new pose goes back to before the previous one arrived, so the difference shows.
  const auto mended = attitude_ekf_test::RunSimulation(config, true);
  const auto unmended = attitude_ekf_test::RunSimulation(config, false);
  // Keeps the error comparisons from passing on a run that produced hardly any samples.
  ASSERT_GT(mended.samples, 3000);
  EXPECT_LT(mended.fused_position, 0.5 * mended.held_position);
  EXPECT_LT(mended.fused_yaw, 0.5 * mended.held_yaw);
  EXPECT_LT(mended.fused_position, unmended.fused_position);
}
