/*
 * Exercises the velocity corrector from its parts up to whole passes: integration of the motion,
 * the list of candidate yaw rates, braking, the search for a free turn, the stop hold and the
 * nudge out of an obstacle. A pass takes a cloud and a PassInput and yields a velocity, a state
 * and clouds that describe the predicted path. State 1 means that a collision was predicted or a
 * nudge applied, even if the commanded velocity then goes out unchanged. The corrector remembers
 * earlier passes, so table cases build a fresh one, while the hold tests depend on calling the
 * same one repeatedly. The remaining tests cover the averaging ring and the parameter checks.
 */
#include "safety/velocity_corrector.h"

#include <cmath>

#include <gtest/gtest.h>

using safety::Cloud;
using safety::PassInput;
using safety::PassOutput;
using safety::SafetyParams;
using safety::Velocity;
using safety::VelocityCorrector;

namespace {

// Points across y0..y1 at one x, 5 cm apart, as a height map at 0.05 m would give them.
Cloud wall(double x, double y0 = -1.0, double y1 = 1.0) {
  Cloud c;
  // The 1e-9 slack keeps the last point when repeated adding of 0.05 ends slightly above y1; the
  // default range gives 41 points.
  for (double y = y0; y <= y1 + 1e-9; y += 0.05) c.push_back(pcl::PointXYZ(x, y, 0.3f));
  return c;
}

Cloud points(std::initializer_list<std::pair<double, double>> xy) {
  Cloud c;
  for (const auto& p : xy) c.push_back(pcl::PointXYZ(p.first, p.second, 0.0f));
  return c;
}

PassInput moving(Velocity command, Velocity current, bool only_brake = false) {
  PassInput in;
  in.command = command;
  in.current = current;
  in.only_brake = only_brake;
  return in;
}

// The argument is evaluated once into got_, because callers pass corrector.pass(...) directly and
// a second evaluation would run another pass and advance the hold.
#define EXPECT_VELOCITY(v, x, y, yaw)  \
  do {                                 \
    const Velocity got_ = (v);         \
    EXPECT_NEAR(got_.vx, (x), 1e-9);   \
    EXPECT_NEAR(got_.vy, (y), 1e-9);   \
    EXPECT_NEAR(got_.vyaw, (yaw), 1e-9); \
  } while (0)

}  // namespace

TEST(Predict, IntegratesTowardTheTargetWithinTheAccelerationLimits) {
  SafetyParams p;
  struct Case {
    const char* name;
    double yaw0, vx0, vyaw0, tvx, tvyaw;
    int steps;
    double x, y, yaw, vx, vyaw;
  };
  // The yaw ramp tells integration rules apart. At 0.08 rad/s gained per 0.01 s step, five steps
  // give 0.008 rad with the rate at the start of the step, 0.012 rad with the rate at its end and
  // 0.01 rad with their mean; the 1e-3 tolerance accepts just the last of these.
  const Case cases[] = {
      {"constant forward", 0.0, 0.5, 0.0, 0.5, 0.0, 10, 0.05, 0.0, 0.0, 0.5, 0.0},
      {"forward seen from a pose turned left", M_PI / 2, 0.5, 0.0, 0.5, 0.0, 10, 0.0, 0.05, M_PI / 2, 0.5, 0.0},
      // 0.47 m/s reached after about 1 s at 0.47 m/s^2: x = a t^2 / 2
      {"ramp up in x", 0.0, 0.0, 0.0, 0.47, 0.0, 100, 0.235, 0.0, 0.0, 0.47, 0.0},
      {"ramp down in x then hold", 0.0, 0.47, 0.0, 0.0, 0.0, 200, 0.235, 0.0, 0.0, 0.0, 0.0},
      {"turn on the spot", 0.0, 0.0, 0.3, 0.0, 0.3, 100, 0.0, 0.0, 0.3, 0.0, 0.3},
      {"yaw ramp of 8 rad/s^2", 0.0, 0.0, 0.0, 0.0, 0.4, 5, 0.0, 0.0, 0.01, 0.0, 0.4},
  };
  for (const Case& c : cases) {
    VelocityCorrector corrector(p);
    double x = 0, y = 0, yaw = c.yaw0, vx = c.vx0, vy = 0, vyaw = c.vyaw0;
    corrector.predict(x, y, yaw, vx, vy, vyaw, c.tvx, 0.0, c.tvyaw, 0.01, c.steps);
    // The expected x is the continuous result. Summing 100 steps with the end speed of each gives
    // 0.23735 m instead of 0.235 m, which 3e-3 still allows.
    EXPECT_NEAR(x, c.x, 3e-3) << c.name;
    EXPECT_NEAR(y, c.y, 3e-3) << c.name;
    EXPECT_NEAR(yaw, c.yaw, 1e-3) << c.name;
    EXPECT_NEAR(vx, c.vx, 1e-9) << c.name;
    EXPECT_NEAR(vyaw, c.vyaw, 1e-9) << c.name;
    // The path holds one pose per integration step, so a time on the path can be turned into an
    // index.
    EXPECT_EQ(corrector.pathX().size(), static_cast<size_t>(c.steps)) << c.name;
  }
}

TEST(CandidateYawRates, CoverTheRangeAroundTheCommandWithEachLimitOnce) {
  SafetyParams p;
  VelocityCorrector corrector(p);
  // The command comes first, then steps of 5 degrees (0.0873 rad/s) to both sides, the positive
  // side before the negative. From 0.4 the first step up would be 0.487 and is cut to 0.45;
  // further steps up add nothing, while the steps down go on to -0.3854 and end at the limit
  // -0.45.
  const std::vector<double> expected = {0.4,     0.45,    0.3127,  0.2255,  0.1382,  0.0509,
                                        -0.0363, -0.1236, -0.2109, -0.2981, -0.3854, -0.45};
  const auto rates = corrector.candidateYawRates(0.4);
  ASSERT_EQ(rates.size(), expected.size());
  for (size_t i = 0; i < rates.size(); ++i) EXPECT_NEAR(rates[i], expected[i], 1e-4) << i;
  const auto around_zero = corrector.candidateYawRates(0.0);
  ASSERT_EQ(around_zero.size(), 13u);  // 0, +-5 .. +-25 degrees, then the limits
  // 25 degrees is 0.436 and still fits, 30 degrees would be 0.524, so the sixth step on either
  // side becomes the limit.
  EXPECT_EQ(around_zero[11], 0.45);
  EXPECT_EQ(around_zero[12], -0.45);
}

TEST(Pass, FreeCommandPassesUnchangedWithStateZero) {
  SafetyParams p;
  // No obstacle, one out of reach, and two beside and behind the path. At 0.3 m/s the robot covers
  // about 0.75 m by the last check, far short of the wall at 3.0 m.
  for (const Cloud& cloud : {Cloud(), wall(3.0), points({{0.0, 1.0}, {-2.0, 0.0}})}) {
    VelocityCorrector corrector(p);
    const PassOutput out = corrector.pass(cloud, moving({0.3, 0.0, 0.0}, {0.3, 0.0, 0.0}));
    EXPECT_VELOCITY(out.velocity, 0.3, 0.0, 0.0);
    EXPECT_EQ(out.state, 0);
    EXPECT_EQ(out.corners->points[0].z, 1.0f);  // marked free
    EXPECT_EQ(out.path->size(), 12u);           // checks at 0.2 .. 2.4 s
    EXPECT_TRUE(out.collision->empty());
  }
}

// Command (0.5, 0, 0) at 0.5 m/s toward a wall: the front edge reaches a wall at 1.0 m at the
// check of 1.0 s (T + delay = 1.1 s), one at 0.8 m at the check of 0.6 s (0.7 s).
TEST(Pass, BrakeOnlyStopsSlowsOrPassesByTimeToCollision) {
  struct Case {
    double wall_x, slow_t, stop_t;
    Velocity expected;
    int state;
  };
  // Both times are compared with T + delay, and the stop time wins. For the wall at 1.0 m (1.1 s),
  // a slow time of 2.0 with a stop time of 1.0 cuts 0.5 to 0.35, and a stop time of 1.2 gives
  // zero. With both at 1.0 the command passes unchanged but the state is still 1. The wall at 2.5
  // m lies beyond the predicted path, hence state 0.
  const Case cases[] = {
      {0.8, 1.0, 1.0, {0.0, 0.0, 0.0}, 1},   {1.0, 1.0, 1.0, {0.5, 0.0, 0.0}, 1},
      {1.0, 2.0, 1.0, {0.35, 0.0, 0.0}, 1},  {0.8, 2.0, 1.0, {0.0, 0.0, 0.0}, 1},
      {1.0, 2.0, 1.2, {0.0, 0.0, 0.0}, 1},   {2.5, 2.0, 1.0, {0.5, 0.0, 0.0}, 0},
  };
  for (const Case& c : cases) {
    // A corrector shared between the cases would count their stopped passes together and could
    // latch the hold.
    VelocityCorrector corrector(SafetyParams{});
    PassInput in = moving({0.5, 0.0, 0.0}, {0.5, 0.0, 0.0}, true);
    in.slow_t = c.slow_t;
    in.stop_t = c.stop_t;
    const PassOutput out = corrector.pass(wall(c.wall_x), in);
    SCOPED_TRACE(testing::Message() << "wall " << c.wall_x << " slow " << c.slow_t << " stop " << c.stop_t);
    EXPECT_VELOCITY(out.velocity, c.expected.vx, c.expected.vy, c.expected.vyaw);
    EXPECT_EQ(out.state, c.state);
    if (c.state == 1) {
      EXPECT_FALSE(out.collision->empty());
      EXPECT_LT(out.corners->points[0].z, 0.5f);
    }
  }
}

TEST(Pass, BrakeOnlyJudgesTheStraightPartOnItsOwnPath) {
  SafetyParams p;
  // A post ahead on the left that only the drifting path reaches.
  const Cloud post = points({{1.2, 0.4}});
  VelocityCorrector drifting(p);
  // The sideways 0.1 m/s carries the left edge to the post at y = 0.4, while straight ahead the
  // footprint stays within 0.3 m of the centre line. With both times at 2.0 s the drifting
  // collision alone would demand a stop, so keeping vx at 0.5 proves that the straight part was
  // rolled out again without vy.
  PassInput in = moving({0.5, 0.1, 0.0}, {0.5, 0.0, 0.0}, true);
  in.stop_t = 2.0;
  in.slow_t = 2.0;
  PassOutput out = drifting.pass(post, in);
  EXPECT_VELOCITY(out.velocity, 0.5, 0.0, 0.0);
  EXPECT_EQ(out.state, 1);
  EXPECT_EQ(out.corners->points[0].z, 1.0f);  // the second check found the straight path free

  VelocityCorrector walled(p);  // a wall stops the straight part as well
  out = walled.pass(wall(0.8), moving({0.5, 0.1, 0.0}, {0.5, 0.0, 0.0}, true));
  EXPECT_VELOCITY(out.velocity, 0.0, 0.0, 0.0);
  EXPECT_EQ(out.state, 1);
}

// A turn of 0.3 rad/s on the spot sweeps the front-left corner into a post beside the robot.
TEST(Pass, PureTurnIsNotSearchedAndUsesTheTurningTimes) {
  const Cloud post = points({{0.3, 0.45}});
  struct Case {
    bool only_brake;
    int gait;
    double stop_t_yaw, slow_t_yaw;
    Velocity expected;
  };
  // In the fourth case T + 0.1 lies between the stop time and the slow time. A forward command
  // would be reduced there, but a pure turn is stopped completely. The stair case would also stop
  // if its 5 s were used, since the last check is at 2.4 s.
  const Case cases[] = {
      {false, 0, 1.0, 1.0, {0.0, 0.0, 0.3}},   // T + 0.1 above the stop time: passes
      {false, 0, 3.0, 1.0, {0.0, 0.0, 0.0}},   // below: stopped
      {false, 6, 1.0, 1.0, {0.0, 0.0, 0.3}},   // stair times (5 s) lose to the turning times
      {true, 0, 1.0, 3.0, {0.0, 0.0, 0.0}},    // brake only, below the slow time
      {true, 0, 0.5, 1.0, {0.0, 0.0, 0.3}},    // brake only, above both
  };
  for (const Case& c : cases) {
    SafetyParams p;
    p.stop_t_yaw = c.stop_t_yaw;
    p.slow_t_yaw = c.slow_t_yaw;
    p.stop_t_stair = p.slow_t_stair = 5.0;
    VelocityCorrector corrector(p);
    PassInput in = moving({0.0, 0.0, 0.3}, {0.0, 0.0, 0.3}, c.only_brake);
    in.gait = c.gait;
    const PassOutput out = corrector.pass(post, in);
    SCOPED_TRACE(testing::Message() << "brake " << c.only_brake << " gait " << c.gait << " stop " << c.stop_t_yaw);
    EXPECT_VELOCITY(out.velocity, c.expected.vx, c.expected.vy, c.expected.vyaw);
    EXPECT_EQ(out.state, 1);
  }
}

TEST(Pass, StairGaitUsesTheStairTimes) {
  SafetyParams p;
  p.stop_t_stair = 1.5;
  VelocityCorrector corrector(p);
  PassInput in = moving({0.5, 0.0, 0.0}, {0.5, 0.0, 0.0}, true);
  in.gait = VelocityCorrector::kGaitStair;
  // With a stop time of 1.0 s the same approach is not stopped, as the brake cases show, so the
  // zero comes from the stair time.
  EXPECT_VELOCITY(corrector.pass(wall(1.0), in).velocity, 0.0, 0.0, 0.0);  // 1.1 s < 1.5 s
}

TEST(Pass, ObstacleAheadIsAvoidedByAFreeSlowerTurn) {
  SafetyParams p;
  std::vector<std::string> lines;
  VelocityCorrector corrector(p, [&](safety::LogLevel, const std::string& text) { lines.push_back(text); });
  const Cloud post = points({{1.6, 0.0}, {1.6, 0.05}, {1.6, -0.05}});
  const PassOutput out = corrector.pass(post, moving({0.5, 0.0, 0.0}, {0.5, 0.0, 0.0}));
  EXPECT_EQ(out.state, 1);
  EXPECT_LT(out.velocity.vx, 0.5);
  EXPECT_GT(out.velocity.vx, 0.0);
  EXPECT_NE(out.velocity.vyaw, 0.0);
  // Forward speed is tied to the chosen yaw rate: the sharper the turn, the slower the candidate,
  // down to zero.
  EXPECT_NEAR(out.velocity.vx, std::max(0.0, 1.0 - std::fabs(out.velocity.vyaw) / p.vel_yaw_max) * 0.5, 1e-9);
  EXPECT_EQ(out.corners->points[0].z, 1.0f);
  EXPECT_EQ(lines, std::vector<std::string>{"Input velocity need correct !!!"});

  VelocityCorrector check(p);  // the chosen velocity is free on its own
  // The current velocity is the same as in the first pass, so this roll-out starts from the same
  // state as the chosen candidate did.
  const PassOutput again = check.pass(post, moving(out.velocity, {0.5, 0.0, 0.0}));
  EXPECT_EQ(again.state, 0);
}

TEST(Pass, WallAheadWithNoWayOutStopsAndSaysSo) {
  SafetyParams p;
  std::vector<std::string> errors;
  VelocityCorrector corrector(p, [&](safety::LogLevel level, const std::string& text) {
    if (level == safety::LogLevel::kError) errors.push_back(text);
  });
  // Slowing down cannot help either: 0.05 m during the delay plus 0.27 m to brake from 0.5 m/s at
  // 0.47 m/s^2 makes 0.32 m, and the front edge is more than 0.45 m ahead of the centre. The 6 m
  // width rules out turning past the end.
  const PassOutput out = corrector.pass(wall(0.7, -3.0, 3.0), moving({0.5, 0.0, 0.0}, {0.5, 0.0, 0.0}));
  EXPECT_VELOCITY(out.velocity, 0.0, 0.0, 0.0);
  EXPECT_EQ(out.state, 1);
  EXPECT_EQ(errors, std::vector<std::string>{"No available velocity !!!"});
}

TEST(Pass, FarWallWithNoWayOutKeepsTheBestCandidate) {
  SafetyParams p;
  VelocityCorrector corrector(p);
  // Collides late for every candidate (T + 0.1 >= slow time), so the best one is published.
  const PassOutput out = corrector.pass(wall(1.6, -3.0, 3.0), moving({0.5, 0.0, 0.0}, {0.5, 0.0, 0.0}));
  EXPECT_EQ(out.state, 1);
  // Which candidate wins is left open; adding the magnitudes also accepts one that hardly moves
  // forward but turns.
  EXPECT_GT(std::fabs(out.velocity.vx) + std::fabs(out.velocity.vyaw), 0.0);
  EXPECT_LE(out.velocity.vx, 0.5);
}

TEST(Pass, HoldKeepsTheRobotStoppedForTwoPassesAfterTheWayClears) {
  SafetyParams p;
  VelocityCorrector corrector(p);
  const PassInput in = moving({0.3, 0.0, 0.0}, {0.0, 0.0, 0.0}, true);
  // Three stopped passes in a row are what sets the hold; the next test shows that two are not
  // enough.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_VELOCITY(corrector.pass(wall(0.6), in).velocity, 0.0, 0.0, 0.0);
  }
  EXPECT_TRUE(corrector.holdLatched());
  // A zero command with a zero output leaves the hold alone.
  corrector.pass(Cloud(), moving({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, true));
  EXPECT_TRUE(corrector.holdLatched());
  EXPECT_VELOCITY(corrector.pass(Cloud(), in).velocity, 0.0, 0.0, 0.0);
  EXPECT_VELOCITY(corrector.pass(Cloud(), in).velocity, 0.0, 0.0, 0.0);
  EXPECT_VELOCITY(corrector.pass(Cloud(), in).velocity, 0.3, 0.0, 0.0);
  EXPECT_FALSE(corrector.holdLatched());
}

TEST(Pass, TwoStoppedPassesDoNotLatch) {
  VelocityCorrector corrector(SafetyParams{});
  const PassInput in = moving({0.3, 0.0, 0.0}, {0.0, 0.0, 0.0}, true);
  corrector.pass(wall(0.6), in);
  corrector.pass(wall(0.6), in);
  EXPECT_FALSE(corrector.holdLatched());
  EXPECT_VELOCITY(corrector.pass(Cloud(), in).velocity, 0.3, 0.0, 0.0);
}

TEST(CorrectPosition, NudgesAStandingRobotOutOfAnObstacle) {
  struct Case {
    std::initializer_list<std::pair<double, double>> pts;
    Velocity expected;
    int state;
  };
  // The nudge is 0.03 m/s away from the point, separately in x and y. Points on opposite sides
  // cancel and leave state 0, while a side point and a front point together give both components.
  // The edges themselves do not count as inside.
  const Case cases[] = {
      {{{0.1, 0.25}}, {0.0, -0.03, 0.0}, 1},             // beside, left
      {{{0.1, -0.25}}, {0.0, 0.03, 0.0}, 1},             // beside, right
      {{{0.45, 0.1}}, {-0.03, 0.0, 0.0}, 1},             // in front
      {{{-0.6, -0.1}}, {0.03, 0.0, 0.0}, 1},             // behind
      {{{0.45, 0.25}}, {0.0, -0.03, 0.0}, 1},            // front corner counts by its side
      {{{0.45, 0.1}, {-0.6, 0.1}}, {0.0, 0.0, 0.0}, 0},  // boxed in front and back
      {{{0.1, 0.25}, {0.45, 0.1}}, {-0.03, -0.03, 0.0}, 1},
      {{{0.6, 0.0}, {0.0, 0.3}}, {0.0, 0.0, 0.0}, 0},    // on or outside the edges
  };
  for (const Case& c : cases) {
    VelocityCorrector corrector(SafetyParams{});
    double vx = 0, vy = 0, vyaw = 0;
    corrector.correctPosition(points(c.pts), vx, vy, vyaw);
    // The extra parentheses keep the commas inside the braces from splitting the macro arguments.
    EXPECT_VELOCITY((Velocity{vx, vy, vyaw}), c.expected.vx, c.expected.vy, c.expected.vyaw);
    EXPECT_EQ(corrector.state(), c.state);
  }
}

TEST(Pass, StandingRobotWithAPointInsideIsNudgedOut) {
  VelocityCorrector corrector(SafetyParams{});
  // The nudge applies to a zero command at standstill, and here it is reached through a whole pass
  // instead of a direct call.
  const PassOutput out = corrector.pass(points({{0.1, 0.25}}), moving({0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}));
  EXPECT_VELOCITY(out.velocity, 0.0, -0.03, 0.0);
  EXPECT_EQ(out.state, 1);
}

TEST(Pass, YawRateIsDampedWhileMovingInXAndY) {
  VelocityCorrector corrector(SafetyParams{});
  const PassOutput out = corrector.pass(Cloud(), moving({0.3, 0.1, 0.4}, {0.0, 0.0, 0.0}));
  // With both vx and vy commanded the yaw rate is halved from 0.4 to 0.2, even on an empty cloud;
  // the pure turns above keep their 0.3.
  EXPECT_VELOCITY(out.velocity, 0.3, 0.1, 0.2);
}

TEST(VelocityRing, MeanOfTheLastTenEntries) {
  safety::VelocityRing ring;
  EXPECT_EQ(ring.mean().vx, 0.0);
  ring.push({1.0, 2.0, 3.0});
  // The mean divides by the entries present, so a single push gives 3.0 and not 0.3, and the empty
  // ring above gives zero instead of dividing by zero.
  EXPECT_EQ(ring.mean().vyaw, 3.0);
  // Ten more pushes drop the first entry: 2 to 11 add up to 65, and the earlier vy of 2.0 no
  // longer counts.
  for (int i = 2; i <= 11; ++i) ring.push({static_cast<double>(i), 0.0, 0.0});
  EXPECT_EQ(ring.count(), 10);
  EXPECT_DOUBLE_EQ(ring.mean().vx, 6.5);  // 2 .. 11
  EXPECT_DOUBLE_EQ(ring.mean().vy, 0.0);
}

TEST(SafetyParams, ValuesThatWouldHangOrDivideByZeroAreNamed) {
  EXPECT_TRUE(SafetyParams{}.invalidNames().empty());
  SafetyParams p;
  p.predict_dt = 0.0;
  p.detect_dt = -0.2;
  p.acc_x = 0.0;
  p.acc_yaw = std::nan("");
  p.rate = 0;
  p.vel_yaw_max = 0.0;
  p.predict_t_max = INFINITY;
  // Names come in a fixed order, not in the order of the assignments above. NaN and infinity are
  // refused as well as zero and negative values.
  const std::vector<std::string> expected = {"vel_yaw_max", "acc_x", "acc_yaw", "rate",
                                             "predict_t_max", "predict_dt", "detect_dt"};
  EXPECT_EQ(p.invalidNames(), expected);
  EXPECT_EQ(SafetyParams{}.delaySteps(), 10);
  // 271 equals 2.6 s / 0.01 s = 260 steps, plus one, plus the 10 delay steps.
  EXPECT_EQ(SafetyParams{}.pathCapacity(), 271);
}

TEST(SafetyParams, FootprintLengthsMustBePositive) {
  // A zero or negative length leaves no point inside the footprint, so every command would pass.
  SafetyParams p;
  p.len_base_front = 0.0;
  // The length is a distance behind the centre, not a coordinate; entered with a minus sign it
  // would put the rear edge ahead of the front edge.
  p.len_base_back = -0.65;
  p.len_base_back_yaw = std::nan("");
  p.len_base_side = INFINITY;
  const std::vector<std::string> expected = {"len_base_front", "len_base_back", "len_base_back_yaw",
                                             "len_base_side"};
  EXPECT_EQ(p.invalidNames(), expected);
}

TEST(SafetyParams, StepSizesAreBoundedByTheWorkAPassMayDoInItsPeriod) {
  struct Case {
    double predict_dt, detect_dt, predict_t_max;
    int rate;
    std::vector<std::string> faults;
  } cases[] = {
      {0.01, 0.2, 2.6, 20, {}},       // the defaults
      {0.001, 0.05, 2.6, 20, {}},     // the bounds themselves
      {0.0005, 0.02, 2.6, 20, {"predict_dt 0.0005 < 0.001", "detect_dt 0.02 < 0.05"}},
      {0.01, 0.05, 2.6, 40, {"detect_dt 0.05 < 0.1"}},      // twice the rate, half the period
      {0.01, 0.2, 26.0, 20, {"detect_dt 0.2 < 0.5"}},      // ten times the horizon
  };
  // The detect_dt bound grows with horizon times rate: 0.05 at 2.6 s and 20 Hz, 0.1 at 40 Hz and
  // 0.5 at 26 s. A value equal to its bound is accepted.
  for (const Case& c : cases) {
    SafetyParams p;
    p.predict_dt = c.predict_dt;
    p.detect_dt = c.detect_dt;
    p.predict_t_max = c.predict_t_max;
    p.rate = c.rate;
    EXPECT_EQ(p.stepFaults(), c.faults) << c.predict_dt << " " << c.detect_dt << " " << c.rate;
  }
}
