// The segmenter's pass on crafted clouds: point filter, count threshold, cluster selection,
// pairing and the pose, and beside the post locator on the same frames.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include <pcl/filters/radius_outlier_removal.h>
#include <ros/ros.h>

#include "reflector_post/location.h"
#include "reflector_post/outlier_removal.h"
#include "reflector_post/segmenter_pass.h"
#include "test_doubles/segmenter_scans.h"

namespace {

using segmenter::PassResult;
using segmenter::RunPass;
using test_doubles::XYZ;

PassResult Pass(const std::vector<reflector_segmenter::CustomMsg>& msgs) {
  segmenter::Messages buffered;
  for (const auto& m : msgs) buffered.push_back(boost::make_shared<reflector_segmenter::CustomMsg>(m));
  return RunPass(buffered);
}
PassResult Pass(const reflector_segmenter::CustomMsg& msg) { return Pass(std::vector<reflector_segmenter::CustomMsg>{msg}); }

// n reflective points 1 cm apart along x, inside the box.
std::vector<XYZ> Row(int n) {
  std::vector<XYZ> out;
  for (int k = 0; k < n; ++k) out.push_back({1.0f + 0.01f * k, 0.0f, 0.0f});
  return out;
}

reflector_segmenter::CustomMsg With(const std::vector<XYZ>& points, XYZ extra, uint8_t reflectivity) {
  auto msg = test_doubles::SegmenterScan(points);
  msg.points.push_back(test_doubles::SegmenterScan({extra}, reflectivity).points[0]);
  msg.point_num = msg.points.size();
  return msg;
}

// A frame with only the posts' points (no clutter), under the segmenter's type.
reflector_segmenter::CustomMsg Posts(std::vector<test_doubles::PostPlace> places) {
  test_doubles::ScanLayout scene;
  scene.posts = std::move(places);
  scene.totalPoints = 0;
  return test_doubles::ToSegmenterScan(test_doubles::MakePostScan(scene));
}

void Append(reflector_segmenter::CustomMsg& msg, const std::vector<XYZ>& points) {
  for (const auto& p : test_doubles::SegmenterScan(points).points) msg.points.push_back(p);
  msg.point_num = msg.points.size();
}

TEST(SegmenterPass, PointFilterAndCountThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    reflector_segmenter::CustomMsg msg;
    int count;
  } cases[] = {
      {"38 retained", test_doubles::SegmenterScan(Row(38)), 39},
      {"39 retained", test_doubles::SegmenterScan(Row(39)), 40},
      {"reflectivity 236", With(Row(38), {2.0f, 0.0f, 0.0f}, 236), 39},
      {"reflectivity 237", With(Row(38), {2.0f, 0.0f, 0.0f}, 237), 40},
      {"behind the lidar", With(Row(38), {-1.0f, 0.0f, 0.0f}, 250), 40},
      {"x 0.7", With(Row(38), {0.7f, 0.0f, 0.0f}, 250), 39},
      {"x 4.0", With(Row(38), {4.0f, 0.0f, 0.0f}, 250), 39},
      {"y 2.0", With(Row(38), {2.0f, 2.0f, 0.0f}, 250), 39},
      {"y -2.0", With(Row(38), {2.0f, -2.0f, 0.0f}, 250), 39},
      {"z -1.0", With(Row(38), {2.0f, 0.0f, -1.0f}, 250), 39},
      {"empty frame", test_doubles::SegmenterScan({}), 1},
      {"non-finite points", test_doubles::SegmenterScan({{nan, 0, 0}, {1, nan, 0}, {1, 0, nan}, {inf, 0, 0},
                                                         {-inf, 0, 0}, {1, inf, 0}, {1, 0, -inf}}),
       1},
  };
  for (const auto& c : cases) {
    const PassResult r = Pass(c.msg);
    EXPECT_EQ(r.pointCount, c.count) << c.what;
    if (c.count <= 39) {
      EXPECT_EQ(r.code, segmenter::kNotEnoughPoints) << c.what;
      EXPECT_FALSE(r.filtered) << c.what;
    } else {
      EXPECT_NE(r.code, segmenter::kNotEnoughPoints) << c.what;
    }
  }

  // Only the first point_num entries count, and never more than the message holds.
  auto shortCount = test_doubles::SegmenterScan(Row(100));
  shortCount.point_num = 38;
  EXPECT_EQ(Pass(shortCount).pointCount, 39);
  auto longCount = test_doubles::SegmenterScan(Row(50));
  longCount.point_num = 100000;
  EXPECT_EQ(Pass(longCount).pointCount, 51);

  // The buffered messages count together.
  EXPECT_EQ(Pass({test_doubles::SegmenterScan(Row(20)), test_doubles::SegmenterScan(Row(19))}).pointCount, 40);
}

// A 11 x 19 grid at x = 3 spanning dy in y and dz in z from (y0, 0): the extents are exact.
std::vector<XYZ> Wall(float y0, float dy, float dz) {
  std::vector<XYZ> out;
  for (int i = 0; i <= 10; ++i)
    for (int j = 0; j <= 18; ++j)
      out.push_back({3.0f, i == 10 ? y0 + dy : y0 + dy * i / 10, j == 18 ? dz : dz * j / 18});
  return out;
}

TEST(SegmenterPass, TallClustersAreSelectedOnlyAmongMoreThanTwo) {
  struct Case {
    const char* what;
    std::vector<XYZ> third;
    int selected;
  } cases[] = {
      {"ratio exactly 1.8", Wall(1.0f, 0.5f, 0.9f), 2},
      {"ratio 1.9", Wall(1.0f, 0.5f, 0.95f), 3},
      {"zero y extent", [] {
         std::vector<XYZ> line;
         for (int k = 0; k < 100; ++k) line.push_back({3.0f, 1.5f, 0.01f * k});
         return line;
       }(),
       3},
      {"a single spot", std::vector<XYZ>(40, XYZ{3.0f, 1.5f, 0.2f}), 2},
  };
  for (const auto& c : cases) {
    auto msg = Posts({{2.0f, -0.4f}, {2.0f, 0.4f}});
    Append(msg, c.third);
    const PassResult r = Pass(msg);
    EXPECT_EQ(r.clusterCount, 3u) << c.what;
    EXPECT_EQ(r.selectedCount, c.selected) << c.what;
    EXPECT_EQ(r.code, segmenter::kPostsFound) << c.what;
  }

  // Two clusters are both taken, however flat: no ratio test runs.
  auto flat = test_doubles::SegmenterScan(Wall(-0.65f, 0.5f, 0.2f));
  Append(flat, Wall(0.15f, 0.5f, 0.2f));
  const PassResult r = Pass(flat);
  EXPECT_EQ(r.clusterCount, 2u);
  EXPECT_EQ(r.selectedCount, -1);
  EXPECT_EQ(r.code, segmenter::kPostsFound);

  // One cluster, or none left after the outlier removal: too few.
  EXPECT_EQ(Pass(Posts({{2.0f, 0.0f}})).code, segmenter::kTooFewClusters);
  std::vector<XYZ> sparse;
  for (int k = 0; k < 60; ++k) sparse.push_back({1.0f + 0.05f * (k % 10), -1.5f + 0.5f * (k / 10), 0.0f});
  const PassResult none = Pass(test_doubles::SegmenterScan(sparse));
  EXPECT_EQ(none.clusterCount, 0u);
  EXPECT_EQ(none.code, segmenter::kTooFewClusters);
}

TEST(SegmenterPass, PairingTakesTheSpacingClosestToTheStationsWithinEightCentimetres) {
  // Two posts 3 m apart are not the station.
  const PassResult far = Pass(Posts({{2.0f, -1.5f}, {2.0f, 1.5f}}));
  EXPECT_EQ(far.code, segmenter::kTooFewClusters);
  EXPECT_NEAR(far.pairDeviation, 2.2, 0.05);
  EXPECT_EQ(Pass(Posts({{2.0f, -0.475f}, {2.0f, 0.475f}})).code, segmenter::kTooFewClusters);  // 0.95 m
  EXPECT_EQ(Pass(Posts({{2.0f, -0.43f}, {2.0f, 0.43f}})).code, segmenter::kPostsFound);      // 0.86 m

  // Four tall clusters: the 0.8 m pair; the first post is the one with the greater y.
  const PassResult four = Pass(Posts({{3.5f, 1.6f}, {2.0f, 0.4f}, {2.0f, -0.4f}, {3.5f, -1.6f}}));
  ASSERT_EQ(four.code, segmenter::kPostsFound);
  EXPECT_EQ(four.selectedCount, 4);
  ASSERT_TRUE(four.first && four.second);
  EXPECT_NEAR(post_pose::Centroid(*four.first).y, 0.4, 0.05);
  EXPECT_NEAR(post_pose::Centroid(*four.second).y, -0.4, 0.05);
  EXPECT_NEAR(four.position[0], -2.0, 0.03);
  EXPECT_NEAR(four.position[1], 0.0, 0.02);
  EXPECT_NEAR(four.yaw, 0.0, 0.02);
}

// The centre the segmenter should find for a post from its points in the frame: points with x
// above the centroid's less 0.045, their centroid moved by 0.045 * sin(atan2(x, y)).
post_pose::Centre ExpectedCentre(const charge::CustomMsg& scan, size_t first, size_t count) {
  post_pose::Cloud post, kept;
  for (size_t k = first; k < first + count; ++k) post.points.emplace_back(scan.points[k].x, scan.points[k].y, 0.0f);
  const auto c = post_pose::Centroid(post);
  for (const auto& p : post.points)
    if (p.x > c.x - 0.045) kept.points.push_back(p);
  const auto k = post_pose::Centroid(kept);
  return {static_cast<float>(k.x + 0.045 * std::sin(std::atan2(k.x, k.y))), k.y, 0.0};
}

TEST(SegmenterPass, SamePoseAsTheLocatorForTheSameFrames) {
  Location locator;
  const float a = 20.0f * static_cast<float>(M_PI) / 180.0f;
  const std::vector<std::vector<test_doubles::PostPlace>> scenes = {
      {{2.0f, -0.4f}, {2.0f, 0.4f}},
      {{1.5f, -0.3f}, {1.5f + 0.8f * std::sin(a), -0.3f + 0.8f * std::cos(a)}},
      {{3.2f, 0.9f}, {3.2f - 0.8f * std::sin(a), 0.9f - 0.8f * std::cos(a)}},
  };
  for (size_t s = 0; s < scenes.size(); ++s) {
    test_doubles::ScanLayout scene;
    scene.posts = scenes[s];
    scene.totalPoints = 20000;
    scene.reflectiveClutter = 300;
    scene.seed = 3 + s;
    auto scan = test_doubles::MakePostScan(scene);
    test_doubles::SetReflectivity(scan, 230, 240);  // the clutter is reflective for both programs

    Location::Centre locatorPosition;
    double locatorYaw = 0;
    ASSERT_TRUE(locator.LocatePosts(scan, &locatorPosition, &locatorYaw)) << s;
    const PassResult r = Pass(test_doubles::ToSegmenterScan(scan));
    ASSERT_EQ(r.code, segmenter::kPostsFound) << s;
    // The two keep slightly different points of each post (a side cut against a radius around the
    // centroid): the poses agree to millimetres.
    EXPECT_NEAR(r.position[0], locatorPosition[0], 0.01) << s;
    EXPECT_NEAR(r.position[1], locatorPosition[1], 0.01) << s;
    EXPECT_NEAR(r.yaw, locatorYaw, 0.01) << s;

    // And exactly the segmenter's own centres and formula, the first post the one with greater y.
    auto first = ExpectedCentre(scan, 0, scene.pointsPerPost),
         second = ExpectedCentre(scan, scene.pointsPerPost, scene.pointsPerPost);
    if (first[1] < second[1]) std::swap(first, second);
    EXPECT_EQ(r.first->size() + r.second->size(), 2u * scene.pointsPerPost) << s;
    const double dx = first[0] - second[0], dy = first[1] - second[1], n = std::hypot(dx, dy);
    const double mx = (first[0] + second[0]) / 2, my = (first[1] + second[1]) / 2;
    EXPECT_NEAR(r.position[0], -(dy / n * mx - dx / n * my), 1e-6) << s;
    EXPECT_NEAR(r.position[1], -(dx / n * mx + dy / n * my), 1e-6) << s;
    EXPECT_NEAR(r.yaw, std::atan2(dx, dy), 1e-6) << s;
  }
}

// The grid outlier removal keeps exactly the points PCL's RadiusOutlierRemoval keeps.
TEST(OutlierRemoval, KeepsWhatThePclFilterKeeps) {
  struct Case {
    const char* what;
    int posts, clutter;
    float spread;  // metres over which the clutter is scattered
    double radius;
  } cases[] = {
      {"clutter", 0, 1500, 2.0f, 0.3},
      {"posts in clutter", 2, 1400, 3.0f, 0.3},
      {"denser clutter", 0, 3000, 2.4f, 0.3},
      {"single precision radius", 2, 600, 1.5f, static_cast<double>(0.3f)},
      {"small radius", 2, 2000, 0.35f, 0.05},
  };
  for (const auto& c : cases) {
    test_doubles::ScanLayout scene;
    for (int k = 0; k < c.posts; ++k) scene.posts.push_back({2.0f, -0.4f + 0.8f * k});
    scene.totalPoints = 0;
    const auto scan = test_doubles::MakePostScan(scene);
    post_pose::CloudPtr cloud(new post_pose::Cloud);
    for (const auto& p : scan.points) cloud->points.emplace_back(p.x, p.y, p.z);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-c.spread / 2, c.spread / 2);
    for (int k = 0; k < c.clutter; ++k) cloud->points.emplace_back(2.0f + u(rng), u(rng), u(rng));
    cloud->width = cloud->points.size();
    cloud->height = 1;

    pcl::RadiusOutlierRemoval<pcl::PointXYZ> removal;
    removal.setInputCloud(cloud);
    removal.setRadiusSearch(c.radius);
    removal.setMinNeighborsInRadius(20);
    post_pose::Cloud want, got;
    removal.filter(want);
    post_pose::RemoveOutliers(*cloud, c.radius, 20, got);
    ASSERT_EQ(got.size(), want.size()) << c.what;
    EXPECT_GT(want.size(), 0u) << c.what;
    EXPECT_LT(want.size(), cloud->size()) << c.what;
    for (size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ(got.points[k].x, want.points[k].x) << c.what << " " << k;
      ASSERT_EQ(got.points[k].y, want.points[k].y) << c.what << " " << k;
      ASSERT_EQ(got.points[k].z, want.points[k].z) << c.what << " " << k;
    }
    EXPECT_EQ(got.width, got.size());
    EXPECT_EQ(got.height, 1u);
  }
}

}  // namespace
