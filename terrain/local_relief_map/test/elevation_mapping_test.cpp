// ElevationMapping in a node against a real master: scene scans and odometry in, the three
// published topics read back.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <grid_map_msgs/GridMap.h>
#include <gtest/gtest.h>
#include <sensor_msgs/PointCloud2.h>
#include <sensor_msgs/point_cloud2_iterator.h>

#include "elevation_mapping/elevation_mapping.h"
#include "grid_map/grid_map_ros_converter.h"
#include "test_doubles/terrain_scenes.h"

namespace {

using namespace std::chrono_literals;
using test_doubles::ScenePose;
using test_doubles::TerrainScene;

template <class M>
class Latest {
 public:
  // Messages arrive through the global queue, which MappingNode's spinners do not serve, so
  // something else must spin it. The lock is there because callbacks may run on another thread
  // than the test.
  Latest(const std::string& topic) {
    ros::NodeHandle nh;
    sub_ = nh.subscribe<M>(topic, 5, [this](const typename M::ConstPtr& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = m;
      ++count_;
    });
  }
  typename M::ConstPtr last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  typename M::ConstPtr last_;
  int count_ = 0;
  // Declared last and so destroyed first: its callback captures this and uses the members above.
  ros::Subscriber sub_;
};

// Polls on the steady clock, so ROS time cannot stretch or cut the wait. The last call after the
// deadline catches a condition met during the final sleep.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The library with one single-threaded spinner per queue, as the Mid-360 host runs it.
class MappingNode {
 public:
  MappingNode() : handle_("~"), mapping_(handle_) {
    for (auto* queue : {&mapping_.scanQueue, &mapping_.odometryQueue, &mapping_.publicationQueue, &mapping_.ageingQueue}) {
      spinners_.emplace_back(std::make_unique<ros::AsyncSpinner>(1, queue));
      spinners_.back()->start();
    }
  }
  // Stops the callback threads while mapping_ and its queues still exist.
  ~MappingNode() { spinners_.clear(); }

 private:
  ros::NodeHandle handle_;
  elevation_mapping::ElevationMapping mapping_;
  std::vector<std::unique_ptr<ros::AsyncSpinner>> spinners_;
};

struct Feed {
  ros::NodeHandle nh;
  ros::Publisher scans = nh.advertise<livox_ros_driver2::CustomMsg>("/livox/lidar", 5);
  ros::Publisher odometry = nh.advertise<nav_msgs::Odometry>("/leg_odom", 5);

  // A scan is projected with the latest odometry received and two topics have no mutual order, so
  // the pause gives the pose time to arrive first. Without it a scan after a turn could be placed
  // with the old heading.
  void send(const TerrainScene& scene, const ScenePose& pose) {
    const ros::Time now = ros::Time::now();
    odometry.publish(test_doubles::SceneOdometry(pose, now));
    std::this_thread::sleep_for(30ms);
    scans.publish(test_doubles::SceneScan(scene, pose, now));
  }
  // Messages published before a subscriber connects are lost, so the test waits for both.
  bool connected() { return scans.getNumSubscribers() > 0 && odometry.getNumSubscribers() > 0; }
};

size_t Points(const sensor_msgs::PointCloud2& cloud, float x0, float x1, float y0, float y1, size_t* outside) {
  size_t inside = 0;
  for (sensor_msgs::PointCloud2ConstIterator<float> x(cloud, "x"), y(cloud, "y"); x != x.end(); ++x, ++y) {
    if (*x >= x0 && *x <= x1 && *y >= y0 && *y <= y1) ++inside; else ++*outside;
  }
  return inside;
}

}  // namespace

TEST(ElevationMapping, BoxAheadReachesBothSafetyMapsAndTheObstacleCloud) {
  Latest<grid_map_msgs::GridMap> mid360("/korvane_local_relief_map_mid360/height_map_safety");
  Latest<grid_map_msgs::GridMap> forSafety("/korvane_local_relief_map_for_safety/height_map_safety");
  Latest<sensor_msgs::PointCloud2> obstacles("/korvane_local_relief_map_mid360/obstacle_pointcloud");
  MappingNode node;
  Feed feed;
  ASSERT_TRUE(WaitUntil([&] { return feed.connected(); }));

  TerrainScene scene;
  scene.blocks = {{1.0f, 1.3f, -0.2f, 0.2f, 0.3f}};
  scene.noise = 0.01f;
  ros::Time sent;
  // Up to 40 rounds of at least 0.13 s each, ending as soon as all three topics have delivered
  // twice.
  for (int i = 0; i < 40 && (mid360.count() < 2 || forSafety.count() < 2 || obstacles.count() < 2); ++i) {
    sent = ros::Time::now();
    feed.send(scene, ScenePose{});
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return mid360.count() >= 2 && forSafety.count() >= 2 && obstacles.count() >= 2; }));

  for (const auto& message : {mid360.last(), forSafety.last()}) {
    grid_map::GridMap map;
    ASSERT_TRUE(grid_map::GridMapRosConverter::fromMessage(*message, map));
    EXPECT_EQ(map.getFrameId(), "base_link");
    EXPECT_LE(std::fabs((message->info.header.stamp - sent).toSec()), 1.0) << "stamped with the scan's time";
    grid_map::Index edge, floor;
    // The first point lies on the near edge of the box, the second on floor clear of it.
    ASSERT_TRUE(map.getIndex(grid_map::Position(1.0, 0.0), edge));
    ASSERT_TRUE(map.getIndex(grid_map::Position(0.6, 0.3), floor));
    EXPECT_GE(map.at("accessibility", edge), 0.9f);
    EXPECT_TRUE(std::isfinite(map.at("elevation", edge)));
    EXPECT_LT(map.at("accessibility", floor), 0.9f);
  }
  const auto cloud = obstacles.last();
  EXPECT_EQ(cloud->header.frame_id, "base_link");
  size_t outside = 0;
  // The box's outline, 1.0 to 1.3 by -0.2 to 0.2, widened by 0.15 m: the 0.1 m step window marks
  // floor cells next to the box too, and one 0.05 m cell is left for rounding.
  EXPECT_GT(Points(*cloud, 0.85f, 1.45f, -0.35f, 0.35f, &outside), 10u);
  EXPECT_EQ(outside, 0u);

  // The robot turns left by 90 degrees: the box is now on its right.
  const int before = obstacles.count();
  for (int i = 0; i < 5; ++i) {
    feed.send(scene, ScenePose{0.0, 0.0, 0.45, M_PI / 2});
    std::this_thread::sleep_for(100ms);
  }
  // Two more clouds are awaited, because the first may still show the heading before the turn.
  ASSERT_TRUE(WaitUntil([&] { return obstacles.count() >= before + 2; }));
  outside = 0;
  // Body x is now world y and body y is minus world x, so 0.85 to 1.45 ahead becomes -1.45 to
  // -0.85 sideways.
  EXPECT_GT(Points(*obstacles.last(), -0.35f, 0.35f, -1.45f, -0.85f, &outside), 10u);
  EXPECT_EQ(outside, 0u);

  // No more scans: nothing new is published, so the safety node sees the map go stale.
  std::this_thread::sleep_for(400ms);
  // The pause above lets the last scan's map arrive; the 0.6 s that follow span about six
  // publication ticks at the default 10 Hz.
  const int last = mid360.count();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(mid360.count(), last);
}
