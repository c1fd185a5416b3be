// reflector_segmenter as its own process on a real ROS master, logging into a private bundle, fed
// with synthetic lidar messages: what each pass publishes, merging of messages, the buffer bound.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include <geometry_msgs/PoseStamped.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Int32.h>
#include <std_msgs/UInt16.h>

#include "node_events.h"
#include "test_doubles/segmenter_scans.h"

extern char** environ;
using namespace std::chrono_literals;
using test_doubles::PostPlace;

namespace {

constexpr const char* kLogFile = "/home/qel/vq_nimb/system/log/reflector_segmenter.log";

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

reflector_segmenter::CustomMsg Scan(std::vector<PostPlace> posts, int reflectiveClutter = 0) {
  test_doubles::ScanLayout scene;
  scene.posts = std::move(posts);
  scene.totalPoints = 5000;
  scene.reflectiveClutter = reflectiveClutter;
  auto scan = test_doubles::MakePostScan(scene);
  test_doubles::SetReflectivity(scan, 230, 240);  // clutter the segmenter sees
  return test_doubles::ToSegmenterScan(scan);
}

// A frame with `reflective` reflective points far apart (no cluster), the rest dim.
reflector_segmenter::CustomMsg Sparse(int reflective) {
  test_doubles::ScanLayout scene;
  scene.totalPoints = 2000;
  auto msg = test_doubles::ToSegmenterScan(test_doubles::MakePostScan(scene));
  for (int k = 0; k < reflective; ++k) {
    msg.points[k].x = 1.0f + 0.5f * k;
    msg.points[k].y = 0.0f;
    msg.points[k].z = 0.0f;
    msg.points[k].reflectivity = 250;
  }
  return msg;
}

class SegmenterNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logStart = ReadFile(kLogFile).size();
    char* argv[] = {const_cast<char*>(REFLECTOR_SEGMENTER), nullptr};
    ASSERT_EQ(posix_spawn(&child, REFLECTOR_SEGMENTER, nullptr, nullptr, argv, environ), 0);
    scanPub = nh.advertise<reflector_segmenter::CustomMsg>("/livox/lidar", 10);
    subs.push_back(nh.subscribe<std_msgs::Int32>("/tag_status", 10, boost::function<void(const std_msgs::Int32ConstPtr&)>(
        [this](const std_msgs::Int32ConstPtr& m) { published.Note("status " + std::to_string(m->data)); })));
    subs.push_back(nh.subscribe<std_msgs::UInt16>(
        "/nimb_error_code", 10, boost::function<void(const std_msgs::UInt16ConstPtr&)>(
                                    [this](const std_msgs::UInt16ConstPtr& m) { published.Note("code " + std::to_string(m->data)); })));
    subs.push_back(nh.subscribe<geometry_msgs::PoseStamped>(
        "/pose_in_apriltag_corrected", 10, boost::function<void(const geometry_msgs::PoseStampedConstPtr&)>(
            [this](const geometry_msgs::PoseStampedConstPtr& m) { published.NotePose(*m); })));
    for (const char* t : {"/reflectivity_points", "/cluster1", "/cluster2"}) {
      std::string name = t;
      subs.push_back(nh.subscribe<sensor_msgs::PointCloud2>(
          t, 10, boost::function<void(const sensor_msgs::PointCloud2ConstPtr&)>(
                     [this, name](const sensor_msgs::PointCloud2ConstPtr&) { published.Note(name); })));
    }
    const auto connected = [this] {
      if (scanPub.getNumSubscribers() == 0) return false;
      for (const auto& s : subs)
        if (s.getNumPublishers() == 0) return false;
      return true;
    };
    for (int k = 0; k < 300 && !connected(); ++k) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(connected());
  }
  void TearDown() override {
    kill(child, SIGINT);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Publishes the message and returns, sorted, what the node published for it: each topic has its
  // own connection, so the order across topics is not fixed.
  std::vector<std::string> Pass(const reflector_segmenter::CustomMsg& msg, size_t expected) {
    auto out = published.After([&] { scanPub.publish(msg); }, expected, 100ms);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The pass counts of the "not enough" lines this test's node wrote to its log file.
  std::vector<int> LoggedCounts() {
    const std::string log = ReadFile(kLogFile).substr(logStart);
    static const std::regex line(R"(\[reflector_segmenter\] have not enough refle point,point_num = (\d+))");
    std::vector<int> counts;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
      counts.push_back(std::stoi((*it)[1]));
    return counts;
  }

  const std::vector<std::string> kFound{"/cluster1", "/cluster2", "/reflectivity_points", "code 1792", "pose",
                                        "status 1"};
  const std::vector<std::string> kTooFewClusters{"code 34562", "status 0"};
  const std::vector<std::string> kNotEnoughPoints{"code 34563", "status 0"};

  pid_t child = 0;
  size_t logStart = 0;
  ros::NodeHandle nh;
  ros::Publisher scanPub;
  std::vector<ros::Subscriber> subs;
  NodeEvents published;
};

TEST_F(SegmenterNodeTest, TwoPostsGiveThePoseOnePostOrNoneTheFailureCodes) {
  EXPECT_EQ(Pass(Scan({{2.0f, -0.4f}, {2.0f, 0.4f}}, 100), 6), kFound);
  const auto poses = published.Poses();
  ASSERT_EQ(poses.size(), 1u);
  const auto& p = poses[0];
  EXPECT_EQ(p.header.frame_id, "base_link");
  EXPECT_NEAR(p.pose.position.x, -1.2, 0.03);  // posts 2 m ahead, squarely
  EXPECT_NEAR(p.pose.position.y, 0.0, 0.005);
  EXPECT_EQ(p.pose.position.z, 0.0);
  EXPECT_NEAR(p.pose.orientation.z, 0.0, 0.005);
  EXPECT_NEAR(p.pose.orientation.w, 1.0, 1e-4);
  EXPECT_NE(ReadFile(kLogFile).find("[reflector_segmenter] Lidar x = -1.", logStart), std::string::npos);

  // The found pass emptied the buffer: a frame without reflective points stands alone.
  EXPECT_EQ(Pass(Sparse(0), 2), kNotEnoughPoints);
  EXPECT_EQ(LoggedCounts(), std::vector<int>{1});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto nonFinite = Sparse(0);
  for (auto& q : nonFinite.points) q = {};
  for (size_t k = 0; k < 500; ++k) {
    nonFinite.points[k].x = k % 2 ? nan : 2.0f;
    nonFinite.points[k].y = k % 2 ? 0.0f : std::numeric_limits<float>::infinity();
    nonFinite.points[k].reflectivity = 250;
  }
  EXPECT_EQ(Pass(nonFinite, 2), kNotEnoughPoints);
  EXPECT_EQ(LoggedCounts(), (std::vector<int>{1, 1}));
}

TEST_F(SegmenterNodeTest, AFailedPassKeepsItsMessageForTheNext) {
  // One post: too few clusters, and the message stays buffered.
  EXPECT_EQ(Pass(Scan({{2.0f, -0.4f}}), 2), kTooFewClusters);
  // The other post in the next message completes the picture.
  EXPECT_EQ(Pass(Scan({{2.0f, 0.4f}}), 6), kFound);
  const auto poses = published.Poses();
  ASSERT_EQ(poses.size(), 1u);
  EXPECT_NEAR(poses[0].pose.position.x, -1.2, 0.03);
  EXPECT_NEAR(poses[0].pose.position.y, 0.0, 0.005);
  // Then the buffer is empty again.
  EXPECT_EQ(Pass(Sparse(1), 2), kNotEnoughPoints);
  EXPECT_EQ(LoggedCounts(), std::vector<int>{2});
}

TEST_F(SegmenterNodeTest, TheBufferKeepsTheFiveNewestMessagesWithTheStationOutOfSight) {
  EXPECT_EQ(Pass(Scan({{2.0f, -0.4f}}), 2), kTooFewClusters);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Pass(Sparse(0), 2), kTooFewClusters) << k;
  // The sixth message pushes the post's message out.
  EXPECT_EQ(Pass(Sparse(0), 2), kNotEnoughPoints);
  EXPECT_EQ(Pass(Scan({{2.0f, 0.4f}}), 2), kTooFewClusters);
  // A long run with a reflective point per message: the count of a pass never exceeds 1 + 5.
  for (int k = 0; k < 30; ++k) Pass(Sparse(1), 2);
  const std::vector<int> counts = LoggedCounts();
  ASSERT_EQ(counts.size(), 1u + 30u - 4u);  // the first 4 still saw the second post
  EXPECT_EQ(counts.front(), 1);
  EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 6);
  EXPECT_EQ(counts.back(), 6);
}

}  // namespace
