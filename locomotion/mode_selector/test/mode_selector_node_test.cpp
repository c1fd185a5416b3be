// The mode selector's node object against a real ROS master: it runs on a callback queue of its
// own thread, fed by publishers of its inputs (odometry, handle, IMU, gait and height-map mode
// states, stair detection and generated lidar scans), and is judged by what it publishes.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <ros/callback_queue.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include <test_doubles/terrain_scans.h>

#include "mode_selector/mode_selector.h"

using test_doubles::TerrainScene;

namespace {

// Polls done about every 20 ms on the calling thread and returns as soon as it holds, or false
// once the time is up. The condition runs beside the feeder and callback threads, so it may read
// only atomics or copies taken under the mutex.
template <class F>
bool WaitFor(F&& done, double seconds = 10.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The selector with its own queue, spun by one thread as ros::spin() would.
class SelectorUnderTest {
 public:
  explicit SelectorUnderTest(const std::string& ns) : nh_(), private_nh_(ns) {
    // Must come before the selector is built: a subscription goes to the queue its handle has when
    // subscribing, so a later call would leave the selector's callbacks on the global queue.
    nh_.setCallbackQueue(&queue_);
    selector_ = std::make_unique<mode_selector::ModeSelector>(nh_, private_nh_);
    // Started last, so no callback can run before the selector is fully constructed.
    thread_ = std::thread([this] {
      while (running_) queue_.callAvailable(ros::WallDuration(0.02));
    });
  }
  // The join comes before any member is destroyed, so no callback is running when the selector
  // goes.
  ~SelectorUnderTest() {
    running_ = false;
    thread_.join();
  }

 private:
  // Declared first and so destroyed last: the handles and the selector still refer to it while
  // they are torn down.
  ros::CallbackQueue queue_;
  ros::NodeHandle nh_, private_nh_;
  std::unique_ptr<mode_selector::ModeSelector> selector_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Three parties work at once: the test body, the feeder thread and the selector's queue thread.
// The body steers the feeder through the atomic switches and reads results from the vectors and
// the cloud counter.
class ModeSelectorNode : public ::testing::Test {
 protected:
  void SetUp() override {
    odom_ = nh_.advertise<nav_msgs::Odometry>("/leg_odom", 1);
    handle_ = nh_.advertise<geometry_msgs::Twist>("/handle_state", 1);
    imu_ = nh_.advertise<sensor_msgs::Imu>("/imu/data", 1);
    gait_state_ = nh_.advertise<std_msgs::Int32>("/robot_gait_state", 1);
    stair_ = nh_.advertise<std_msgs::Int32>("/stair_detection_result", 10);
    height_state_ = nh_.advertise<std_msgs::Int32>("/height_map_mode_state", 1);
    lidar_ = nh_.advertise<livox_ros_driver2::CustomMsg>("/livox/lidar", 1);
    subs_.push_back(nh_.subscribe<std_msgs::Int32>("/set_gait", 10, [this](const std_msgs::Int32::ConstPtr& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      gaits_.push_back(m->data);
    }));
    subs_.push_back(nh_.subscribe<std_msgs::Int32>("/height_map_mode", 10, [this](const std_msgs::Int32::ConstPtr& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      modes_.push_back(m->data);
    }));
    subs_.push_back(nh_.subscribe<sensor_msgs::PointCloud2>("/switch_test_cloud", 10,
                                                            [this](const sensor_msgs::PointCloud2::ConstPtr&) {
                                                              ++clouds_;
                                                            }));
    // Started after every publisher is advertised, because feed() uses them without a lock.
    feeder_ = std::thread([this] { feed(); });
  }
  // The selector is local to the test body and already gone here. The feeder must be joined before
  // the publishers are destroyed, and destroying a joinable std::thread would end the process.
  void TearDown() override {
    feeding_ = false;
    feeder_.join();
  }

  // The streamed inputs, at 20 Hz each while enabled.
  void feed() {
    ros::Rate rate(20);
    while (feeding_ && ros::ok()) {
      if (send_odom_) {
        nav_msgs::Odometry o;
        o.twist.twist.linear.x = 0.0;
        odom_.publish(o);
      }
      if (send_handle_) handle_.publish(geometry_msgs::Twist());
      if (send_imu_) {
        sensor_msgs::Imu m;
        m.orientation.w = zero_quaternion_ ? 0.0 : 2.0;  // not of unit length: normalised on receipt
        imu_.publish(m);
      }
      if (send_gait_) {
        std_msgs::Int32 g;
        g.data = reported_gait_;
        gait_state_.publish(g);
      }
      if (send_height_) {
        std_msgs::Int32 h;
        h.data = height_state_value_;
        height_state_.publish(h);
      }
      rate.sleep();
    }
  }

  // Waits for both directions of every topic, since a message published before its subscriber has
  // connected is lost. A failed ASSERT here leaves only this function; the test body goes on.
  void connect(SelectorUnderTest&) {
    ASSERT_TRUE(WaitFor([&] {
      return odom_.getNumSubscribers() && handle_.getNumSubscribers() && imu_.getNumSubscribers() &&
             gait_state_.getNumSubscribers() && stair_.getNumSubscribers() && height_state_.getNumSubscribers() &&
             lidar_.getNumSubscribers() && subs_[0].getNumPublishers() && subs_[1].getNumPublishers() &&
             subs_[2].getNumPublishers();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the streamed inputs arrive
  }

  // Publishes one scan and waits until it is processed (its prepared cloud comes back).
  bool scan(const TerrainScene& scene) {
    // Read before publishing, so a quick answer is not missed. Any later cloud ends the wait, so
    // scans must be sent one at a time for the result to belong to this one.
    const int before = clouds_;
    lidar_.publish(test_doubles::MakeTerrainScan(scene));
    return WaitFor([&] { return clouds_ > before; }, 5.0);
  }
  // Returns a copy taken under the lock, so callers can compare it while callbacks keep appending.
  std::vector<int> gaits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gaits_;
  }
  std::vector<int> modes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return modes_;
  }

  ros::NodeHandle nh_;
  ros::Publisher odom_, handle_, imu_, gait_state_, stair_, height_state_, lidar_;
  std::vector<ros::Subscriber> subs_;
  std::mutex mutex_;
  std::vector<int> gaits_, modes_;
  std::atomic<int> clouds_{0};
  std::atomic<bool> feeding_{true}, send_odom_{true}, send_handle_{true}, send_imu_{true}, send_gait_{true},
      send_height_{true}, zero_quaternion_{false};
  std::atomic<int> reported_gait_{0}, height_state_value_{0};
  std::thread feeder_;
};

}  // namespace

TEST_F(ModeSelectorNode, TheGateHoldsUntilEveryInputHasArrived) {
  // Set before the selector exists: whatever the feeder sent earlier with the default switches had
  // no selector to reach.
  send_handle_ = false;
  zero_quaternion_ = true;  // rejected, so the IMU counts as missing too
  SelectorUnderTest selector("~gate");
  connect(selector);
  for (int k = 0; k < 3; ++k) {
    // Published directly, because scan() would wait its full 5 s for a cloud that must not come.
    lidar_.publish(test_doubles::MakeTerrainScan(TerrainScene{}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // From here only the handle is missing, which shows that one absent input is enough to hold the
  // gate.
  zero_quaternion_ = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lidar_.publish(test_doubles::MakeTerrainScan(TerrainScene{}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(clouds_, 0);
  EXPECT_TRUE(gaits().empty());

  send_handle_ = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The same scan now passes, so it was the gate that held back the earlier ones.
  EXPECT_TRUE(scan(TerrainScene{}));
}

TEST_F(ModeSelectorNode, SlopeGaitOnFlatGroundBecomesTrotOnTheSecondScan) {
  reported_gait_ = 2;
  SelectorUnderTest selector("~flat");
  connect(selector);
  ASSERT_TRUE(scan(TerrainScene{}));
  // Gives a request made too early time to arrive before the check that there is none.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(gaits().empty());
  ASSERT_TRUE(scan(TerrainScene{}));
  EXPECT_TRUE(WaitFor([&] { return !gaits().empty(); }, 5.0));
  // A vector of one element, gait 0: exactly one request, not merely a last one of 0.
  EXPECT_EQ(gaits(), std::vector<int>{0});
}

// The reported gait stays 0 throughout. Each single scan is enough for a request here, unlike the
// change to trot, which takes two.
TEST_F(ModeSelectorNode, ARampAsksForTheSlopeGaitAndStepsForTheStairGait) {
  SelectorUnderTest selector("~terrain");
  connect(selector);
  TerrainScene ramp;
  ramp.kind = TerrainScene::Kind::kRamp;
  ramp.start_x = 0.0f;
  ASSERT_TRUE(scan(ramp));
  ASSERT_TRUE(WaitFor([&] { return gaits().size() == 1; }, 5.0));
  EXPECT_EQ(gaits().back(), 2);

  TerrainScene steps;
  steps.kind = TerrainScene::Kind::kSteps;
  steps.start_x = 0.0f;
  ASSERT_TRUE(scan(steps));
  ASSERT_TRUE(WaitFor([&] { return gaits().size() == 2; }, 5.0));
  EXPECT_EQ(gaits().back(), 6);
}

TEST_F(ModeSelectorNode, StaleImuSkipsTheScan) {
  SelectorUnderTest selector("~stale");
  connect(selector);
  ASSERT_TRUE(scan(TerrainScene{}));
  send_imu_ = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // beyond the 0.5 s limit
  // Passes only after scan() has waited its full 5 s, as the other inputs keep streaming and only
  // the IMU is old.
  EXPECT_FALSE(scan(TerrainScene{}));
  send_imu_ = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(scan(TerrainScene{}));
}

TEST_F(ModeSelectorNode, StairResultsAskForTheirHeightMapModeOnce) {
  send_height_ = false;
  SelectorUnderTest selector("~height");
  connect(selector);
  std_msgs::Int32 detection;
  detection.data = 2;
  stair_.publish(detection);  // no mode state yet: only the type is kept
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(modes().empty());

  // The reported mode stays 3 to the end, so the selector never sees its request for mode 4
  // fulfilled; three results must still give one request.
  height_state_value_ = 3;
  send_height_ = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  detection.data = 0;  // keeps type 2: mode 4
  for (int k = 0; k < 3; ++k) {
    stair_.publish(detection);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  detection.data = 1;  // type 1 is mode 3, the mode reported: nothing
  stair_.publish(detection);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(modes(), std::vector<int>{4});
}

// A horizon walked by adding detect_dt would never reach its end with a step of zero or less. The
// private namespace "~bad" keeps these values away from the other tests.
TEST(ModeSelectorParameters, ANonPositiveDetectPeriodIsRefused) {
  ros::NodeHandle nh, private_nh("~bad");
  private_nh.setParam("detect_dt", 0.0);
  EXPECT_THROW(mode_selector::ModeSelector(nh, private_nh), std::invalid_argument);
  private_nh.setParam("detect_dt", -0.4);
  EXPECT_THROW(mode_selector::ModeSelector(nh, private_nh), std::invalid_argument);
}
