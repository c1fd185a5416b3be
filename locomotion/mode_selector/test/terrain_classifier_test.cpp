// Terrain classification and scan preparation on generated point sets, without ROS.
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "mode_selector/scan_preparation.h"
#include "mode_selector/terrain_classifier.h"

using namespace mode_selector;

namespace {

// derive() has to run again after any later change of a field, as the edge test below does.
SelectorParams Defaults() {
  SelectorParams p;
  p.derive();
  return p;
}

// Points and normals are parallel: normal i belongs to point i. add() extends both and normalises,
// so callers may pass a direction of any length.
struct Patch {
  Cloud points;
  Normals normals;
  void add(float x, float y, float z, Eigen::Vector3f n = Eigen::Vector3f::UnitZ()) {
    points.push_back(pcl::PointXYZ(x, y, z));
    normals.push_back(n.normalized());
  }
  // A grid over x0..x1 and the footprint's half width, height z(x).
  template <class Z>
  void grid(float x0, float x1, Z z, float step = 0.02f, Eigen::Vector3f n = Eigen::Vector3f::UnitZ()) {
    // x1 is left out, so two grids that meet there do not repeat a row, while both y edges are
    // included. The 1e-5 absorbs the rounding of repeated float additions. A step of 0.05 over 0
    // to 0.35 gives 7 rows of 10 points, y running from -0.24 to 0.21.
    for (float x = x0; x < x1 - 1e-5f; x += step)
      for (float y = -0.24f; y <= 0.24f + 1e-5f; y += step) add(x, y, z(x), n);
  }
};

// The classifier is declared last because its initialiser uses the parameters, the trace and the
// warnings. The trace gathers the output of every detect() call in a test, so a search in it may
// also find text from an earlier call.
class Classify : public ::testing::Test {
 protected:
  SelectorParams params_ = Defaults();
  std::ostringstream trace_;
  std::vector<std::string> warnings_;
  TerrainClassifier classifier_{params_, {&trace_, [this](const std::string& w) { warnings_.push_back(w); }}};
  int detect(const Patch& p, double pitch = 0.0) { return classifier_.detect(p.points, p.normals, pitch); }
};

}  // namespace

TEST_F(Classify, TooFewPointsThenALevelPatch) {
  Patch p;
  for (int k = 0; k < 29; ++k) p.add(0.02f * k, 0, -0.5f);
  EXPECT_EQ(detect(p), kTooFewPoints);
  // The thirtieth point is the first number accepted. It also lies off the line y = 0 that holds
  // the other 29.
  p.add(0.6f, 0.1f, -0.5f);
  EXPECT_EQ(detect(p), kFlat);
  EXPECT_NE(trace_.str().find("ac : "), std::string::npos);
}

// The surface climbs from -0.6 m by 0.364 m per metre, and (-t, 0, 1) is perpendicular to its
// direction (1, 0, t), so heights and normals agree.
TEST_F(Classify, TwentyDegreeRampIsASlope) {
  const float t = std::tan(20.0f * M_PI / 180.0f);
  Patch p;
  p.grid(0.0f, 0.7f, [t](float x) { return -0.6f + t * x; }, 0.02f, Eigen::Vector3f(-t, 0, 1));
  EXPECT_EQ(detect(p), kSlope);
}

// Each tread has 70 points with level normals, so only the heights and the pitch differ between
// the cases. The second and third have the same 0.5 m gap; the height of the upper tread alone
// turns flat into stair.
TEST_F(Classify, LayersOfTreads) {
  struct Case {
    const char* name;
    float lower, upper;
    double pitch;
    int expected;
  } cases[] = {
      {"two treads 0.15 m apart", -0.5f, -0.35f, 0.0, kStair},
      {"0.5 m apart, upper above -0.2 m", -0.65f, -0.15f, 0.0, kFlat},
      {"0.5 m apart, upper at -0.3 m", -0.8f, -0.3f, 0.0, kStair},
      {"a body pitched on the treads", -0.5f, -0.35f, 0.2, kStair},
  };
  for (const Case& c : cases) {
    Patch p;
    p.grid(0.0f, 0.35f, [&](float) { return c.lower; }, 0.05f);
    p.grid(0.35f, 0.7f, [&](float) { return c.upper; }, 0.05f);
    EXPECT_EQ(detect(p, c.pitch), c.expected) << c.name;
  }
}

TEST_F(Classify, OneThinLayerIsFlatUnlessTheBodyIsPitched) {
  // A dense tread near the rear edge and single returns rising ahead of it: the profile is
  // tilted, but only the tread makes a major layer.
  Patch p;
  // 10 rows of 25 points share one height, against 12 single returns climbing from -0.45 to -0.23
  // m.
  p.grid(0.0f, 0.2f, [](float) { return -0.5f; });
  for (int k = 0; k < 12; ++k) p.add(0.25f + 0.04f * k, 0.0f, -0.45f + 0.02f * k);
  EXPECT_EQ(detect(p, 0.0), kFlat);
  // Checked before the pitched calls, so the single layer found in the trace comes from the level
  // one.
  EXPECT_NE(trace_.str().find("z_v.size() : 1"), std::string::npos);
  EXPECT_EQ(detect(p, 0.2), kStair);
  // The sign of the pitch must not matter: nose up and nose down both give a stair.
  EXPECT_EQ(detect(p, -0.2), kStair);
}

TEST_F(Classify, OneThickLayerIsJudgedByItsLevelNormals) {
  // Heights spread evenly over 0.25 m make one run of major windows of five or more.
  const float t = std::tan(20.0f * M_PI / 180.0f);
  // The heights climb like a 20 degree ramp, but the normals keep the default straight up, so the
  // answer rests on how well the normals agree and not on the slope of the heights.
  Patch level;
  level.grid(0.0f, 0.7f, [t](float x) { return -0.6f + t * x; });
  EXPECT_EQ(detect(level), kSlope);
  EXPECT_NE(trace_.str().find("judge slope"), std::string::npos);

  // Steep normals spread over every direction, and only a few level ones.
  Patch mixed;
  mixed.grid(0.0f, 0.7f, [t](float x) { return -0.6f + t * x; }, 0.05f);
  // Of the 140 normals, those at 0, 40, 80 and 120 are level. The other 136 are tilted by 60
  // degrees and turned about 2.6 degrees from one to the next, so no direction gathers a majority.
  for (size_t i = 0; i < mixed.normals.size(); ++i) {
    const float a = 2.0f * static_cast<float>(M_PI) * i / mixed.normals.size();
    mixed.normals[i] = i % 40 == 0 ? Eigen::Vector3f::UnitZ()
                                   : Eigen::Vector3f(0.866f * std::cos(a), 0.866f * std::sin(a), 0.5f);
  }
  EXPECT_EQ(detect(mixed), kStair);
  EXPECT_NE(trace_.str().find("judge stair"), std::string::npos);
}

// chosen is both input and output. It starts as (1, 0, 0), which no list here contains, so it is
// visible whether the call wrote it. With an empty list only support changes, to 0, so a caller
// must look at support before using chosen.
TEST_F(Classify, JudgeSlopeKeepsTheChosenNormalOfAnEmptyList) {
  const float radii[3] = {0.17453292f, 0.12217305f, 0.08726646f};
  Normals same(25, Eigen::Vector3f::UnitZ());
  Eigen::Vector3f chosen(1, 0, 0);
  int support = -1;
  classifier_.judgeSlope(same, 3, radii, chosen, support);
  EXPECT_EQ(chosen, Eigen::Vector3f::UnitZ());
  EXPECT_EQ(support, 25);

  chosen = Eigen::Vector3f(1, 0, 0);
  classifier_.judgeSlope({}, 3, radii, chosen, support);
  EXPECT_EQ(chosen, Eigen::Vector3f(1, 0, 0));
  EXPECT_EQ(support, 0);

  // A dominant direction among scattered ones.
  Normals mixed(30, Eigen::Vector3f(0.34f, 0, 0.94f).normalized());
  // These ten lean backwards, at least 55 degrees from the thirty that lean forwards, so they must
  // neither shift the chosen direction nor count towards its support of 30.
  for (int k = 0; k < 10; ++k) mixed.push_back(Eigen::Vector3f(-0.5f, 0.5f * (k % 2), 0.7f).normalized());
  classifier_.judgeSlope(mixed, 3, radii, chosen, support);
  EXPECT_NEAR(chosen.x(), mixed[0].x(), 1e-6);
  EXPECT_EQ(support, 30);
}

TEST_F(Classify, GroundLayerBelowOpenStairs) {
  // Reduces a cloud to its distinct heights, so the cases state which layers survive and not how
  // many points. Comparing floats exactly works because the kept points carry their input heights
  // unchanged.
  const auto heights = [](const Cloud& c) {
    std::vector<float> z;
    for (const auto& p : c.points) z.push_back(p.z);
    std::sort(z.begin(), z.end());
    z.erase(std::unique(z.begin(), z.end()), z.end());
    return z;
  };
  const auto cloud = [](std::vector<std::pair<float, int>> layers) {
    Cloud c;
    for (auto [z, n] : layers)
      for (int k = 0; k < n; ++k) c.push_back(pcl::PointXYZ(0.01f * k, 0, z));
    return c;
  };
  // The cut depends on the base: 0.27 m above a base at -0.8 m, which drops -0.54 and keeps -0.52,
  // but 0.3 m above one at -1.2 m. A base at -0.57 m is not cut at all, and a layer of exactly 50
  // points does not count as a base.
  struct Case {
    const char* name;
    Cloud input;
    std::vector<float> kept;
  } cases[] = {
      {"lowest point at -0.57 m", cloud({{-0.57f, 60}, {-0.3f, 10}}), {-0.57f, -0.3f}},
      {"base at -0.8 m cuts at -0.53 m", cloud({{-0.8f, 60}, {-0.54f, 5}, {-0.52f, 5}, {-0.3f, 5}}), {-0.52f, -0.3f}},
      {"base at -1.2 m cuts at -0.9 m", cloud({{-1.2f, 60}, {-0.91f, 5}, {-0.89f, 5}}), {-0.89f}},
      {"no window above 50 points", cloud({{-1.2f, 50}, {-0.3f, 5}}), {-1.2f, -0.3f}},
  };
  for (const Case& c : cases) {
    Cloud out;
    classifier_.dealIndustrialStair(c.input, out);
    EXPECT_EQ(heights(out), c.kept) << c.name;
    // pcl keeps width apart from the points, so a filtered cloud must have it brought into line
    // with its new size.
    EXPECT_EQ(out.width, out.size()) << c.name;
  }
  Cloud out;
  classifier_.dealIndustrialStair(Cloud(), out);
  EXPECT_TRUE(out.empty());
}

TEST(BodyPitch, QuaternionPitchInEitherSense) {
  // Yaw 0.7 and roll 0.1 are mixed in to show that neither leaks into the pitch. All values stay
  // inside plus or minus pi/2, beyond which the pitch of a quaternion is no longer unique.
  for (double pitch : {0.0, 0.2, -0.2, 1.2}) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()));
    EXPECT_NEAR(BodyPitch(q.x(), q.y(), q.z(), q.w()), pitch, 1e-9);
  }
}

// Most rows change one thing about a point that would otherwise pass. The same point at -0.8 m is
// refused with a floor of -0.78 and admitted with -3.0, and of the tag values tried only 0x10
// passes. The NaN rows matter because every ordered comparison with NaN is false: a test written
// as "refuse if below or above" would let them in.
TEST(ScanAdmission, CropBodyBoxesTagsAndBadValues) {
  const CropLimits wide{-1.8, 1.8};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    ScanPoint p;
    double z_low;
    bool admitted;
  } cases[] = {
      {{0.43f, 0.0f, 0.0f, 0}, -3.0, false},  // first body box
      {{0.43f, 0.1f, 0.0f, 0}, -3.0, true},   // |y| < 0.1 is strict
      {{-0.5f, 0.2f, -0.2f, 0}, -3.0, false},  // second body box
      {{-0.5f, 0.2f, -0.4f, 0}, -3.0, true},
      {{1.0f, 0.0f, -0.8f, 0}, -0.78, false},  // below the stair-mode floor
      {{1.0f, 0.0f, -0.8f, 0}, -3.0, true},
      {{1.0f, 0.0f, -0.5f, 0x10}, -3.0, true},
      {{1.0f, 0.0f, -0.5f, 0x02}, -3.0, false},
      {{1.0f, 0.0f, -0.5f, 0x08}, -3.0, false},
      {{1.0f, 0.0f, -0.5f, 0x20}, -3.0, false},
      {{0.005f, 0.005f, -0.005f, 0}, -3.0, false},  // empty return
      {{1.0f, 1.25f, -0.5f, 0}, -3.0, false},
      {{1.0f, 0.0f, 0.15f, 0}, -3.0, false},
      {{1.9f, 0.0f, -0.5f, 0}, -3.0, false},
      {{nan, 0.0f, -0.5f, 0}, -3.0, false},
      {{1.0f, std::numeric_limits<float>::infinity(), -0.5f, 0}, -3.0, false},
      {{1.0f, 0.0f, nan, 0}, -3.0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Admitted(c.p, wide, c.z_low), c.admitted) << c.p.x << " " << c.p.y << " " << c.p.z << " " << int(c.p.tag);
}

// One side shrinks to 0.8 m only when command and odometry point the same way: 0.5 with 0.2 cuts
// behind, -0.5 with -0.2 cuts ahead. If either is zero, both sides keep 1.8 m.
TEST(ScanAdmission, ForwardCropFollowsTheCommandAndTheOdometry) {
  struct Case {
    double cmd, odom, lo, hi;
  } cases[] = {{0.5, 0.0, -1.8, 1.8}, {0.5, 0.2, -0.8, 1.8}, {-0.5, -0.2, -1.8, 0.8}, {-0.5, 0.0, -1.8, 1.8},
               {0.0, 0.5, -1.8, 1.8}};
  for (const Case& c : cases) {
    const CropLimits crop = ForwardCrop(c.cmd, c.odom);
    EXPECT_EQ(crop.x_min, c.lo) << c.cmd << " " << c.odom;
    EXPECT_EQ(crop.x_max, c.hi) << c.cmd << " " << c.odom;
  }
}

TEST(ScanAdmission, LevelingBringsLevelGroundSeenByAPitchedBodyToOneHeight) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(1.0, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()));
  // The quaternion carries a yaw of 1.0 that to_lidar lacks, so M must undo the pitch alone.
  const Eigen::Matrix3d M = LevelingRotation(q.x(), q.y(), q.z(), q.w());
  // Ground 0.5 m below the lidar, as the pitched lidar sees it.
  const Eigen::Matrix3d to_lidar = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()).toRotationMatrix().transpose();
  for (double x : {-1.0, 0.5, 1.5}) {
    // Before levelling, the ground appears at about -0.69 m for x = -1 and -0.19 m for x = 1.5. If
    // the yaw were applied too, the point at x = 0.5 would come back at about 0.02.
    const Eigen::Vector3d seen = to_lidar * Eigen::Vector3d(x, 0.3, -0.5);
    EXPECT_NEAR((M * seen).z(), -0.5, 1e-9);
    EXPECT_NEAR((M * seen).x(), x, 1e-9);  // the heading is kept out
  }
}

namespace {

// A flat grid at -0.5 m, one return in the middle of each 5 cm voxel.
std::vector<ScanPoint> FlatGrid() {
  // 72 by 40 returns, x and y reaching 1.775 and 0.975 m either way. Sitting mid-voxel keeps float
  // rounding from pushing a return into the neighbouring voxel.
  std::vector<ScanPoint> out;
  for (int i = -36; i < 36; ++i)
    for (int j = -20; j < 20; ++j) out.push_back({0.05f * i + 0.025f, 0.05f * j + 0.025f, -0.5f, 0});
  return out;
}

// Ignores the height. The 1e-4 tolerance is far below the 5 cm spacing, so it can match only the
// one grid return meant.
bool Holds(const Cloud& c, float x, float y) {
  return std::any_of(c.points.begin(), c.points.end(),
                     [&](const pcl::PointXYZ& p) { return std::fabs(p.x - x) < 1e-4 && std::fabs(p.y - y) < 1e-4; });
}

}  // namespace

// A null pose selects the current footprint; otherwise points are judged in the frame of the given
// pose, with u as the distance along its heading. Both footprints leave a gap near u = 0 that
// belongs to neither part.
TEST(FootprintSets, PartsOfTheCurrentAndOfAPredictedFootprint) {
  SelectorParams params = Defaults();
  TerrainClassifier classifier(params, {});
  ScanPreparation scan(params, classifier, nullptr);
  scan.prepare(FlatGrid(), ScanInputs{});
  FootprintSets sets;
  scan.collect(nullptr, sets);
  EXPECT_TRUE(Holds(sets.rear, -0.225f, 0.025f));
  EXPECT_TRUE(Holds(sets.front, 0.325f, 0.025f));
  EXPECT_FALSE(Holds(sets.rear, -0.025f, 0.025f) || Holds(sets.front, -0.025f, 0.025f));
  EXPECT_FALSE(Holds(sets.front, 0.725f, 0.025f));
  EXPECT_EQ(sets.rear.size(), sets.rear_normals.size());
  // Checks the sign as well: a normal of the same plane pointing down would give -1.
  for (const auto& n : sets.front_normals) EXPECT_NEAR(n.z(), 1.0, 1e-4);

  const FootprintPose ahead{0.0, 0.5, 0.0};
  scan.collect(&ahead, sets);
  EXPECT_FALSE(Holds(sets.rear, 0.475f, 0.025f) || Holds(sets.front, 0.475f, 0.025f));  // u = -0.025
  EXPECT_TRUE(Holds(sets.front, 0.625f, 0.025f));                                      // u = 0.125
  EXPECT_TRUE(Holds(sets.rear, 0.175f, 0.025f));                                       // u = -0.325
  EXPECT_FALSE(Holds(sets.front, 1.275f, 0.025f));                                     // u = 0.775

  // Turned a quarter: the footprint's front points along y.
  const FootprintPose turned{M_PI / 2, 0.0, 0.0};
  // Turned by 90 degrees, u is the point's y. (0.025, 0.325) has u = 0.325 and is in front, while
  // (0.325, 0.025) has u = 0.025 and lies 0.325 m to the side.
  scan.collect(&turned, sets);
  EXPECT_TRUE(Holds(sets.front, 0.025f, 0.325f));
  EXPECT_FALSE(Holds(sets.front, 0.325f, 0.025f));
}

TEST(FootprintSets, EdgesBelongToTheFootprintAndIsolatedPointsAreSteep) {
  SelectorParams params = Defaults();
  params.len_base_front = 0.625;  // exact in single precision, on a grid return
  params.len_base_side = 0.125;
  // Repeated because the two lengths were changed after Defaults() had derived its values, and
  // done before the classifier and the preparation receive the parameters.
  params.derive();
  TerrainClassifier classifier(params, {});
  ScanPreparation scan(params, classifier, nullptr);
  std::vector<ScanPoint> points = FlatGrid();
  // Its height of -0.05 m, which no grid return has, is what identifies it in the prepared cloud.
  points.push_back({-1.5f, 1.15f, -0.05f, 0});  // far from every other return
  scan.prepare(points, ScanInputs{});
  FootprintSets sets;
  scan.collect(nullptr, sets);
  EXPECT_TRUE(Holds(sets.front, 0.625f, 0.125f));
  EXPECT_TRUE(Holds(sets.front, 0.625f, -0.125f));

  const Cloud& prepared = *scan.prepared();
  // The size stands for "not found", which the ASSERT below catches. The search is by height
  // because preparation need not keep the input order or indices.
  size_t lonely = prepared.size();
  for (size_t i = 0; i < prepared.size(); ++i)
    if (std::fabs(prepared.points[i].z + 0.05f) < 1e-4) lonely = i;
  ASSERT_LT(lonely, prepared.size());
  // With no neighbours to fit a plane to, the point gets a horizontal normal, so it can never pass
  // for level ground.
  EXPECT_EQ(scan.normal(lonely), Eigen::Vector3f(1, 0, 0));
  // Starts as true so that the call has to write false itself: the normal was computed just above
  // and must now come from the cache.
  bool computed_now = true;
  scan.normal(lonely, &computed_now);
  EXPECT_FALSE(computed_now);
}

TEST(FootprintSets, AScanWithoutAdmittedPointsGivesEmptySets) {
  SelectorParams params = Defaults();
  TerrainClassifier classifier(params, {});
  ScanPreparation scan(params, classifier, nullptr);
  // One point lies in a body box and the other has a refused tag, so nothing is left. The empty
  // cloud must still pass through prepare(), collect() and detect() and end as too few points in
  // both parts.
  scan.prepare({{0.43f, 0.0f, 0.0f, 0}, {1.0f, 0.0f, -0.5f, 0x02}}, ScanInputs{});
  EXPECT_TRUE(scan.prepared()->empty());
  FootprintSets sets;
  scan.collect(nullptr, sets);
  EXPECT_EQ(classifier.detect(sets.rear, sets.rear_normals, 0.0), kTooFewPoints);
  EXPECT_EQ(classifier.detect(sets.front, sets.front_normals, 0.0), kTooFewPoints);
}
