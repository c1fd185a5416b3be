// The predicted path, the passes over a generated scan and the gait requests, without ROS.
#include <cmath>

#include <gtest/gtest.h>

#include <test_doubles/terrain_scans.h>

#include "mode_selector/gait_decision.h"

using namespace mode_selector;
using test_doubles::TerrainScene;

namespace {

// derive() fills the cosines and splits that the classifier and the scan compare against; it must
// follow any change to an angle or base length.
SelectorParams Defaults() {
  SelectorParams p;
  p.derive();
  return p;
}

std::vector<ScanPoint> Points(const TerrainScene& scene) {
  const auto msg = test_doubles::MakeTerrainScan(scene);
  std::vector<ScanPoint> out;
  for (const auto& p : msg.points) out.push_back({p.x, p.y, p.z, p.tag});
  return out;
}

}  // namespace

TEST(MotionPrediction, RampsTowardTheCommand) {
  const SelectorParams p = Defaults();
  MotionPrediction ramp(p, {0, 0, 0}, {0.6, 0, 0});  // n = trunc(0.6 / 0.47 / 0.1) = 12
  // Twelve increments of 0.047 reach 0.564, short of 0.6; the following step lands on the command
  // itself, which is why that check is exact.
  ramp.advanceTo(1.15);
  EXPECT_EQ(ramp.steps(), 12);
  EXPECT_NEAR(ramp.velocity().vx, 12 * 0.047, 1e-12);
  ramp.advanceTo(1.25);
  EXPECT_EQ(ramp.velocity().vx, 0.6);

  MotionPrediction small(p, {0.3, 0, 0}, {0.3005, 0, 0});  // within 0.001: no ramp
  small.advanceTo(0.05);
  EXPECT_EQ(small.velocity().vx, 0.3005);

  MotionPrediction straight(p, {0.5, 0, 0}, {0.5, 0, 0});
  straight.advanceTo(0.4);
  EXPECT_NEAR(straight.pose().tx, 0.2, 1e-12);
  EXPECT_NEAR(straight.pose().ty, 0.0, 1e-12);

  MotionPrediction turning(p, {0.5, 0, 0.5}, {0.5, 0, 0.5});
  turning.advanceTo(1.0);
  EXPECT_NEAR(turning.pose().yaw, 0.5, 1e-12);
  // The ideal arc has radius 1 and drifts 1 - cos(0.5) = 0.12 sideways, so the bound of 0.05
  // leaves room for the integration step.
  EXPECT_GT(turning.pose().ty, 0.05);
}

TEST(CombineParts, TheFootprintsClassFromItsTwoParts) {
  // -1 marks a part without a verdict, which gives way to the other part. Otherwise the more
  // demanding class wins, whether it comes from the rear or the front.
  struct Case {
    int rear, front, combined;
  } cases[] = {{-1, -1, -1}, {-1, 1, kSlope}, {1, 2, kStair}, {0, 0, kFlat}, {2, -1, kStair}, {0, 1, kSlope}};
  for (const Case& c : cases) EXPECT_EQ(CombineParts(c.rear, c.front), c.combined) << c.rear << " " << c.front;
}

TEST(GaitDecider, TransitionsWithTheirTimersAndCount) {
  const SelectorParams p = Defaults();
  // One scan fed to the decider: an empty request means that no gait may be asked for, and
  // count_after is the flat-scan count once the scan is handled.
  struct Step {
    Outcome outcome;
    int reported;
    double pitch, now;
    std::optional<int> request;
    int count_after;
  };
  // The steps of a case share one decider, so order and times matter. A change held at 0.3 s after
  // the last request passes at 0.6 s, and at exactly 0.5 s as well. On flat ground gait 6 needs
  // three scans and gait 2 needs two before 0 is requested; the request clears the count.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"trot meets a stair", {{Outcome::kStair, 0, 0, 10.0, 6, 0}}},
      {"slope gait meets a stair under its timer, then after it",
       {{Outcome::kSlope, 0, 0, 10.0, 2, 0}, {Outcome::kStair, 2, 0, 10.3, std::nullopt, 0},
        {Outcome::kStair, 2, 0, 10.6, 6, 0}}},
      {"stair gait meets a slope exactly at its timer",
       {{Outcome::kStair, 0, 0, 10.0, 6, 0}, {Outcome::kSlope, 6, 0, 10.5, 2, 0}}},
      {"stair gait on a flat horizon",
       {{Outcome::kStair, 0, 0, 10.0, 6, 0}, {Outcome::kFlat, 6, 0, 12.0, std::nullopt, 1},
        {Outcome::kFlat, 6, 0, 12.1, std::nullopt, 2}, {Outcome::kFlat, 6, 0, 13.0, 0, 0}}},
      {"slope gait on a flat horizon", {{Outcome::kFlat, 2, 0, 1.0, std::nullopt, 1}, {Outcome::kFlat, 2, 0, 1.1, 0, 0}}},
      {"a slope between flat scans resets the count",
       {{Outcome::kFlat, 2, 0, 1.0, std::nullopt, 1}, {Outcome::kSlope, 2, 0, 1.1, std::nullopt, 0},
        {Outcome::kFlat, 2, 0, 1.2, std::nullopt, 1}}},
      {"trot on flat ground with the body pitched", {{Outcome::kFlat, 0, 0.2, 1.0, 2, 0}}},
      {"slope gait pitched on flat ground", {{Outcome::kFlat, 2, -0.2, 1.0, std::nullopt, 0}}},
      {"trot on flat ground", {{Outcome::kFlat, 0, 0, 1.0, std::nullopt, 0}}},
      {"sparse horizon", {{Outcome::kFlat, 2, 0, 1.0, std::nullopt, 1}, {Outcome::kSparse, 2, 0, 1.1, std::nullopt, 0}}},
  };
  for (const Case& c : cases) {
    GaitDecider decider(p);
    for (size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      const GaitRequest r = decider.decide(s.outcome, s.reported, s.pitch, s.now);
      EXPECT_EQ(r.gait, s.request) << c.name << ", scan " << k;
      EXPECT_EQ(decider.trotRequestCount(), s.count_after) << c.name << ", scan " << k;
    }
  }
  GaitDecider decider(p);
  decider.decide(Outcome::kSlope, 0, 0, 10.0);
  const GaitRequest held = decider.decide(Outcome::kStair, 2, 0, 10.3);
  // The messages are compared word for word, so rewording them in the decider breaks this check.
  EXPECT_EQ(held.warnings.back(), "gait want to switch to 6, but keep 2 becase of timer.");
  EXPECT_EQ(decider.decide(Outcome::kFlat, 0, 0.2, 11.0).warnings.back(),
            "need trot but pitch angle is too big, gait switch to 2");
  // The switch forced by pitch also restarts the slope timer.
  EXPECT_EQ(decider.slopeSwitchTime(), 11.0);
}

// The calls build on each other, as the requester remembers the type and its last request. Type 2
// asks for mode 4 and type 1 for mode 3.
TEST(HeightModeRequester, StairTypePlusTwoOncePerChange) {
  HeightModeRequester r;
  EXPECT_EQ(r.onDetection(2, std::nullopt), std::nullopt);  // no mode state yet: type kept
  EXPECT_EQ(r.stairType(), 2);
  EXPECT_EQ(r.onDetection(0, 3), 4);             // 0 keeps the type
  EXPECT_EQ(r.onDetection(0, 3), std::nullopt);  // asked already, the producer has not moved
  EXPECT_EQ(r.onDetection(0, 4), std::nullopt);  // reported as wanted
  EXPECT_EQ(r.onDetection(1, 4), 3);
  EXPECT_EQ(r.onDetection(1, 3), std::nullopt);
  EXPECT_EQ(r.onDetection(1, 20), 3);            // the other writer changed the mode: asked again
  HeightModeRequester first;
  EXPECT_EQ(first.onDetection(0, 4), 3);  // starts with type 1
}

class Horizon : public ::testing::Test {
 protected:
  Outcome run(const TerrainScene& scene, Velocity odometry, Velocity command, double pitch = 0.0,
              int height_mode = 0) {
    // Built anew for each run, so no normals carry over from an earlier scene.
    ScanPreparation scan(params_, classifier_, nullptr);
    ScanInputs in;
    in.cmd_vx = command.vx;
    in.odom_vx = odometry.vx;
    in.height_mode_state = height_mode;
    scan.prepare(Points(scene), in);
    result_ = ScanHorizon(params_, scan, classifier_, odometry, command, pitch, nullptr);
    return result_.outcome;
  }
  // Declared before classifier_, which is constructed from it; members initialise in declaration
  // order.
  SelectorParams params_ = Defaults();
  TerrainClassifier classifier_{params_, {}};
  HorizonResult result_;
};

TEST_F(Horizon, FlatGroundRampAndSteps) {
  const Velocity walking{0.3, 0, 0};
  TerrainScene flat;
  EXPECT_EQ(run(flat, walking, walking), Outcome::kFlat);
  EXPECT_EQ(result_.passes, 5);
  // Five passes with four corners each.
  EXPECT_EQ(result_.markers.size(), 20u);

  TerrainScene ramp;
  ramp.kind = TerrainScene::Kind::kRamp;
  ramp.start_x = 0.0f;
  EXPECT_EQ(run(ramp, walking, walking), Outcome::kSlope);

  TerrainScene steps;
  steps.kind = TerrainScene::Kind::kSteps;
  steps.start_x = 0.0f;
  EXPECT_EQ(run(steps, walking, walking), Outcome::kStair);
  EXPECT_EQ(result_.markers.size(), 20u);  // padded with the deciding footprint
  EXPECT_LT(result_.passes, 5);
}

TEST_F(Horizon, TaggedAndBodyReturnsAndAnEmptyView) {
  TerrainScene flagged;
  // One of the bits in kRejectedTags, so Admitted() drops the points and too few remain for a
  // verdict.
  flagged.tag = 0x02;
  EXPECT_EQ(run(flagged, {}, {}), Outcome::kSparse);

  TerrainScene body;
  body.body_points = 400;
  EXPECT_EQ(run(body, {}, {}), Outcome::kFlat);

  // No horizon means no pass, so the verdict is flat without the scan being judged. derive() is
  // not needed again, as it does not read predict_t.
  params_.predict_t = 0;
  EXPECT_EQ(run(body, {}, {}), Outcome::kFlat);
  EXPECT_EQ(result_.passes, 0);
  EXPECT_TRUE(result_.markers.empty());
}
