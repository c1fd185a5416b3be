// The rear obstacle check against obstacle clouds published on a real ROS master.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "dock_node/obstacle_detection.h"
#include "test_doubles/scan_generators.h"

using namespace std::chrono_literals;
using test_doubles::Block;
using test_doubles::MakeCloud;
using test_doubles::XYZ;

namespace {

class ObstacleDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub = nh.advertise<sensor_msgs::PointCloud2>("/korvane_local_relief_map_mid360/obstacle_pointcloud", 10);
    for (int k = 0; k < 50 && pub.getNumSubscribers() == 0; ++k) std::this_thread::sleep_for(100ms);
    ASSERT_GT(pub.getNumSubscribers(), 0u);
  }
  // Publishes the cloud and waits until the check has processed it (distance leaves its marker).
  std::pair<bool, float> Check(const std::vector<XYZ>& points) {
    check.mObstacleDistance = -2.0f;
    pub.publish(MakeCloud(points));
    for (int k = 0; k < 100 && check.mObstacleDistance == -2.0f; ++k) std::this_thread::sleep_for(20ms);
    return {check.mIsObstacle, check.mObstacleDistance};
  }

  ros::NodeHandle nh;
  ObstacleDetection<pcl::PointXYZ> check;
  ros::Publisher pub;
};

TEST_F(ObstacleDetectionTest, NearestClusterBehindTheRobot) {
  check.mEnable = true;
  struct Case {
    const char* what;
    std::vector<XYZ> points;
    bool found;
    float distance;
  };
  auto join = [](std::vector<XYZ> a, const std::vector<XYZ>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"nothing behind", Block(1.0f, 1.5f, -0.2f, 0.2f), false, -1.0f},
      {"four points are no cluster", {{-1.0f, 0, 0}, {-1.05f, 0, 0}, {-1.0f, 0.05f, 0}, {-1.05f, 0.05f, 0}}, false, -1.0f},
      // Distance to the nearest point (0.7 m), less the 0.5 m to the robot's rear; the centroid
      // at 0.8 m would say 0.3.
      {"block from 0.7 to 0.9 m", Block(-0.9f, -0.7f, -0.1f, 0.1f), true, 0.2f},
      {"overlapping the band", Block(-1.5f, -1.3f, 0.2f, 0.6f), true, 0.8f},
      {"beside the band", Block(-1.5f, -1.3f, 0.3f, 0.6f), false, -1.0f},
      {"nearest of two", join(Block(-2.5f, -2.3f, -0.1f, 0.1f), Block(-1.3f, -1.1f, -0.1f, 0.1f)), true, 0.6f},
  };
  for (const auto& c : cases) {
    const auto r = Check(c.points);
    EXPECT_EQ(r.first, c.found) << c.what;
    EXPECT_NEAR(r.second, c.distance, 1e-3) << c.what;
  }
}

TEST_F(ObstacleDetectionTest, DisabledCheckIgnoresClouds) {
  check.mEnable = false;
  check.mIsObstacle = false;
  check.mObstacleDistance = 0.0f;
  pub.publish(MakeCloud(Block(-0.9f, -0.7f, -0.1f, 0.1f)));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(check.mIsObstacle);
  EXPECT_EQ(check.mObstacleDistance, 0.0f);
}

TEST_F(ObstacleDetectionTest, SectorBoundaries) {
  check.clearPointCloud();
  ObstacleDetection<pcl::PointXYZ>::CloudPtr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  cloud->points = {{1, 1, 5}, {1, -1, 5}, {-1, 1, 5}, {-1, -1, 5}, {-1, 0, 5}, {0, 1, 5}, {1, 0, 5}};
  check.RegionalDivision(cloud);
  // pi/4 is front, -pi/4 right, 3pi/4 left, -3pi/4 and pi back.
  ASSERT_EQ(check.front()->points.size(), 2u);
  EXPECT_EQ(check.front()->points[0].y, 1.0f);
  EXPECT_EQ(check.front()->points[0].z, 0.0f);
  ASSERT_EQ(check.right()->points.size(), 1u);
  EXPECT_EQ(check.right()->points[0].y, -1.0f);
  EXPECT_EQ(check.left()->points.size(), 2u);
  EXPECT_EQ(check.back()->points.size(), 2u);
  EXPECT_EQ(check.ObstacleIndirction("up"), std::make_pair(false, -1.0f));
}

// The departure reads the result on another thread while clouds keep coming: it sees the result of
// the last processed cloud, never a "no obstacle" of one still being processed.
TEST_F(ObstacleDetectionTest, AReaderNeverSeesACloudHalfProcessed) {
  check.mEnable = true;
  const auto msg = boost::make_shared<sensor_msgs::PointCloud2>(MakeCloud(Block(-0.9f, -0.7f, -0.1f, 0.1f)));
  check.PointsDataCallback(msg);
  ASSERT_TRUE(check.mIsObstacle);
  std::atomic<bool> done{false};
  std::thread clouds([&] {
    for (int i = 0; i < 200; ++i) check.PointsDataCallback(msg);
    done = true;
  });
  int cleared = 0;
  while (!done) {
    if (!check.mIsObstacle || check.mObstacleDistance < 0.0f) ++cleared;
  }
  clouds.join();
  EXPECT_EQ(cleared, 0);
}

}  // namespace
