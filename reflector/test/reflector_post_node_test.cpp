// reflector_post_node as its own process on a real ROS master, fed with synthetic lidar frames.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include <ros/ros.h>
#include <charge/charge_srv.h>
#include <geometry_msgs/PoseStamped.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Int32.h>

#include "node_events.h"
#include "test_doubles/scan_generators.h"

// Handed to posix_spawn so that the node inherits the test's environment, including the ROS
// master's address.
extern char** environ;
using namespace std::chrono_literals;
using test_doubles::MakePostScan;
using test_doubles::PostPlace;
using test_doubles::ScanLayout;

namespace {

// x includes the 0.8 m forward offset, and yaw is in radians.
struct Pose {
  double x, y, yaw;
};

// The post centre the node should find: centroid, points within 4.5 cm of it in x-y, their
// centroid moved away from the lidar by 0.045 * sin(|atan2(x, y)|).
void ExpectedCentre(const charge::CustomMsg& scan, size_t first, size_t count, double centre[2]) {
  // Sums in single precision, as Centroid does, which keeps rounding differences small against the
  // 1e-4 tolerances.
  auto centroid = [&](const std::vector<size_t>& idx, float* cx, float* cy) {
    float sx = 0, sy = 0;
    for (size_t k : idx) {
      sx += scan.points[k].x;
      sy += scan.points[k].y;
    }
    *cx = sx / idx.size();
    *cy = sy / idx.size();
  };
  std::vector<size_t> all, kept;
  for (size_t k = first; k < first + count; ++k) all.push_back(k);
  float cx, cy;
  centroid(all, &cx, &cy);
  // cx and cy still hold the centroid of all the points here; the next call overwrites them with
  // that of the kept ones.
  for (size_t k : all)
    if (std::hypot(scan.points[k].x - cx, scan.points[k].y - cy) < 0.045f) kept.push_back(k);
  centroid(kept, &cx, &cy);
  // Only x is moved. For a centroid at (2, -0.4) the sine is about 0.981, so x grows by about
  // 0.044.
  centre[0] = cx + 0.045 * std::sin(std::fabs(std::atan2(cx, cy)));
  centre[1] = cy;
}

// Pose of the lidar in the post frame: origin between the posts, y from left (smaller y) to right.
Pose ExpectedPose(const charge::CustomMsg& scan, int perPost) {
  // Relies on the scan starting with perPost points of one post, followed directly by perPost
  // points of the other.
  double a[2], b[2];
  ExpectedCentre(scan, 0, perPost, a);
  ExpectedCentre(scan, perPost, perPost, b);
  const double* right = a[1] > b[1] ? a : b;
  const double* left = a[1] > b[1] ? b : a;
  const double dx = right[0] - left[0], dy = right[1] - left[1], n = std::hypot(dx, dy);
  const double ux = dx / n, uy = dy / n, vx = uy, vy = -ux;
  const double mx = (right[0] + left[0]) / 2, my = (right[1] + left[1]) / 2;
  return {-(vx * mx + vy * my) + 0.8f, -(ux * mx + uy * my), std::atan2(dx, dy)};
}

// One node process serves the whole suite, so its on/off state carries over from test to test,
// while publisher, subscribers and noted events are new for each test.
class LocatorNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char* argv[] = {const_cast<char*>(REFLECTOR_POST_NODE), nullptr};
    // The spawn returns before the node is ready; SetUp waits for its service.
    ASSERT_EQ(posix_spawn(&child, REFLECTOR_POST_NODE, nullptr, nullptr, argv, environ), 0);
  }
  static void TearDownTestSuite() {
    // SIGINT makes ros::spin return in the node, so main can finish with 0. A crash or death by
    // signal fails the check below.
    kill(child, SIGINT);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  void SetUp() override {
    scanPub = nh.advertise<charge::CustomMsg>("/livox/lidar", 10);
    // The order of these subscriptions matters: the wait loop below addresses them by index, with
    // 0 the status, 1 the pose and 3 the right cloud.
    subs.push_back(nh.subscribe<std_msgs::Int32>("/tag_status", 10, boost::function<void(const std_msgs::Int32ConstPtr&)>(
        [this](const std_msgs::Int32ConstPtr& m) { published.Note("status " + std::to_string(m->data)); })));
    subs.push_back(nh.subscribe<geometry_msgs::PoseStamped>(
        "/pose_in_apriltag_corrected", 10, boost::function<void(const geometry_msgs::PoseStampedConstPtr&)>(
            [this](const geometry_msgs::PoseStampedConstPtr& m) { published.NotePose(*m); })));
    for (const char* t : {"/charge/left_rc", "/charge/right_rc"}) {
      std::string name = t;
      subs.push_back(nh.subscribe<sensor_msgs::PointCloud2>(
          t, 10, boost::function<void(const sensor_msgs::PointCloud2ConstPtr&)>(
                     [this, name](const sensor_msgs::PointCloud2ConstPtr&) { published.Note(name); })));
    }
    ASSERT_TRUE(ros::service::waitForService("/charge/reflective_column_srv", 20000));
    // A frame published before the connections are up would be lost, so this polls for them, for
    // at most 100 times 100 ms.
    for (int k = 0; k < 100 && (scanPub.getNumSubscribers() == 0 || subs[0].getNumPublishers() == 0 ||
                                subs[1].getNumPublishers() == 0 || subs[3].getNumPublishers() == 0);
         ++k)
      std::this_thread::sleep_for(100ms);
  }
  int Switch(int command) {
    charge::charge_srv call;
    call.request.command = command;
    EXPECT_TRUE(ros::service::call("/charge/reflective_column_srv", call));
    return call.response.result;
  }
  // Publishes the frame and returns what the node published for it.
  std::vector<std::string> Frame(const charge::CustomMsg& scan, size_t expected) {
    // With nothing expected, After stops polling at once, so the settle time is the whole window
    // in which a stray event can show up; hence the longer 1000 ms.
    return published.After([&] { scanPub.publish(scan); }, expected, expected == 0 ? 1000ms : 200ms);
  }

  static pid_t child;
  ros::NodeHandle nh;
  ros::Publisher scanPub;
  std::vector<ros::Subscriber> subs;
  NodeEvents published;
};
pid_t LocatorNodeTest::child = 0;

// The first check needs the node to be off, so this test has to run before one that leaves it on,
// as TurnedAndShiftedPosts does.
TEST_F(LocatorNodeTest, TwoPostsGiveThePoseOnlyWhileSwitchedOn) {
  ScanLayout scene;
  scene.posts = {{2.0f, -0.4f}, {2.0f, 0.4f}};
  scene.totalPoints = 5000;
  scene.reflectiveClutter = 100;
  const auto scan = MakePostScan(scene);

  EXPECT_TRUE(Frame(scan, 0).empty());  // off since start-up
  EXPECT_EQ(Switch(1), 1);
  // Each topic has its own connection: what arrives is fixed, not the order across topics.
  auto events = Frame(scan, 4);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"/charge/left_rc", "/charge/right_rc", "pose", "status 1"}));
  const auto poses = published.Poses();
  ASSERT_EQ(poses.size(), 1u);
  const Pose want = ExpectedPose(scan, scene.pointsPerPost);
  const auto& p = poses[0].pose;
  EXPECT_EQ(poses[0].header.frame_id, "base_link");
  EXPECT_NEAR(p.position.x, want.x, 1e-4);
  EXPECT_NEAR(p.position.x, -1.2, 0.03);  // posts 2 m ahead, squarely
  EXPECT_NEAR(p.position.y, want.y, 1e-4);
  EXPECT_EQ(p.position.z, 0.0);
  // Recovers the yaw from the half-angle sine and cosine in z and w.
  EXPECT_NEAR(2 * std::atan2(p.orientation.z, p.orientation.w), want.yaw, 1e-4);

  // Switching off also returns 1, so the result does not tell the new state.
  EXPECT_EQ(Switch(0), 1);
  EXPECT_TRUE(Frame(scan, 0).empty());
}

TEST_F(LocatorNodeTest, TurnedAndShiftedPosts) {
  const float a = 20.0f * static_cast<float>(M_PI) / 180.0f;
  ScanLayout scene;
  // The second post is 0.8 m from the first, turned by 20 degrees: about (1.774, 0.452). The
  // spacing stays valid, and the yaw should be atan2(0.274, 0.752), about 0.349.
  scene.posts = {{1.5f, -0.3f}, {1.5f + 0.8f * std::sin(a), -0.3f + 0.8f * std::cos(a)}};
  scene.reflectiveClutter = 20;
  scene.seed = 7;
  const auto scan = MakePostScan(scene);
  EXPECT_EQ(Switch(1), 1);
  const auto events = Frame(scan, 4);
  ASSERT_EQ(events.size(), 4u);
  // Searched for rather than compared by position, as the order across topics is not fixed.
  EXPECT_NE(std::find(events.begin(), events.end(), "status 1"), events.end());
  const auto poses = published.Poses();
  ASSERT_EQ(poses.size(), 1u);
  const Pose want = ExpectedPose(scan, scene.pointsPerPost);
  EXPECT_NEAR(poses[0].pose.position.x, want.x, 1e-4);
  EXPECT_NEAR(poses[0].pose.position.y, want.y, 1e-4);
  EXPECT_NEAR(2 * std::atan2(poses[0].pose.orientation.z, poses[0].pose.orientation.w), want.yaw, 1e-4);
  // Checks the expectation itself against the layout; the wider tolerance leaves room for centres
  // computed from scattered points.
  EXPECT_NEAR(want.yaw, a, 0.03);
}

TEST_F(LocatorNodeTest, OnePostOrNoneGivesStatusZero) {
  EXPECT_EQ(Switch(2), 1);  // anything but 1 switches off
  EXPECT_EQ(Switch(1), 1);
  ScanLayout one;
  one.posts = {{2.0f, 0.0f}};
  // Comparing the whole list also proves that no pose or cloud was published with the status.
  EXPECT_EQ(Frame(MakePostScan(one), 1), std::vector<std::string>{"status 0"});
  ScanLayout none;
  none.reflectiveClutter = 50;
  EXPECT_EQ(Frame(MakePostScan(none), 1), std::vector<std::string>{"status 0"});
  ScanLayout tooFar;  // 1.2 m apart: no pair
  tooFar.posts = {{2.0f, -0.6f}, {2.0f, 0.6f}};
  EXPECT_EQ(Frame(MakePostScan(tooFar), 1), std::vector<std::string>{"status 0"});
  EXPECT_EQ(Switch(0), 1);
}

}  // namespace
