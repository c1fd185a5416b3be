// ROSWorker's navigation side against a real master and fake navigation servers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <thread>

#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <std_msgs/Float64.h>

#include "bridge_fixture.h"
#include "mission_server/bridge/ros_reconfigure.h"
#include "mission_server/bridge/ros_worker.h"
#include "mission_server/core/clean_handler.h"
#include "test_doubles/fake_nav_stack.h"

using test_doubles::FakeDirectLine;
using test_doubles::FakeMapServices;
using test_doubles::FakeMoveBase;
using test_doubles::FakeReconfigureServices;
using test_doubles::GoalOutcome;
using test_doubles::WaitFor;

using namespace std::chrono_literals;

namespace {

// Exercises the worker's link to the navigation stack: sending and cancelling goals, how they end,
// start-up and teardown, map services and published topics. Fake move servers live as long as the
// fixture, record goals and decide their outcome; the result comes back through the shared store
// as Tasking and ErrorStatus. Goals need a finished Init, which waits for the reconfiguration
// services, so goal tests call StartLink first, while the map and publisher tests run without it.
// Servers answer asynchronously, so results are polled with WaitFor.
constexpr int kNoError = 0x2300;

// Keeps the last message of a topic.
template <typename M>
class Last {
 public:
  explicit Last(const std::string& topic)
      : sub_(node_.subscribe<M>(topic, 10, [this](const typename M::ConstPtr& m) {
          std::lock_guard<std::mutex> lock(mutex_);
          last_ = m;
          ++count_;
        })) {}
  // Unless a topic is latched, a message published before the connection stands is lost to this
  // subscriber, so tests wait for this before they trigger a publish.
  bool Connected() { return sub_.getNumPublishers() > 0; }
  // count is the total since construction, not since the last call, hence 1, 2, 3 for successive
  // messages. On a time-out the latest message is returned anyway, or null if none came. The lock
  // is released between polls so that the callback can get in.
  typename M::ConstPtr Wait(int count = 1) {
    WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return count_ >= count;
    });
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }

 private:
  ros::NodeHandle node_;
  std::mutex mutex_;
  typename M::ConstPtr last_;
  int count_ = 0;
  // Must stay the last member: the callback uses the mutex, pointer and counter, which have to
  // exist before the subscription starts and outlive it.
  ros::Subscriber sub_;
};

class NavigationTest : public ::testing::Test {
 protected:
  void SetUp() override { worker = std::make_unique<ROSWorker>(conf.config.get(), conf.store.get()); }
  void TearDown() override {
    // Ends the worker while the fakes and the store it points to still exist; run_loop is shared
    // by the whole process, so a test that cleared it must not affect the next.
    worker.reset();
    CleanHandler::run_loop = true;
  }
  // Runs Init with every server present.
  void StartLink() {
    // Has to come before Init, which runs on the test's own thread here and would block while the
    // services are missing.
    reconfigure = std::make_unique<FakeReconfigureServices>();
    worker->Init();
    ASSERT_EQ(conf.Int("PerceptionStateInfo", "NavState"), 0);
  }
  // GoalDone acts on a running task (3) and does nothing when it is paused, so this has to run
  // before SendGoal: a fake may finish the goal at once. It also removes the 4 of an earlier goal,
  // which would make Ended succeed immediately.
  void Running() {
    conf.store->UpdateData("TaskInfo", "Tasking", int32_t{3});
    conf.store->UpdateData("Tasking", "ErrorStatus", int32_t{kNoError});
  }
  bool Ended() {
    return WaitFor([&] { return conf.Int("TaskInfo", "Tasking") == 4; });
  }

  BridgeConf conf;
  FakeMoveBase move_base{"move_base"};
  FakeDirectLine direct_line{"move_base_direct_line"};
  std::unique_ptr<FakeReconfigureServices> reconfigure;
  std::unique_ptr<ROSWorker> worker;
};

TEST_F(NavigationTest, GoalsReachTheServerOfTheirModeWithFrameAndOrientation) {
  // Before the first Init there are no clients: nothing is sent.
  worker->SendGoal(1, 2, 0, 0, 0, 1);
  StartLink();

  // The fourth argument is the yaw: z = sin(yaw / 2) and w = cos(yaw / 2), both 0.7071068 for a
  // quarter turn. The last one is the mode, 1 for move_base and 0 for the direct line.
  worker->SendGoal(1, 2, 0, 1.5707964f, 0, 1);
  // A count of 1 also shows that the goal sent before Init was dropped, not queued.
  ASSERT_TRUE(WaitFor([&] { return move_base.goals().size() == 1; }));
  const auto goal = move_base.goals()[0].target_pose;
  EXPECT_EQ(goal.header.frame_id, "map");
  EXPECT_DOUBLE_EQ(goal.pose.position.x, 1.0);
  EXPECT_DOUBLE_EQ(goal.pose.position.y, 2.0);
  EXPECT_NEAR(goal.pose.orientation.z, 0.7071068, 1e-6);
  EXPECT_NEAR(goal.pose.orientation.w, 0.7071068, 1e-6);
  EXPECT_NEAR(goal.pose.orientation.x, 0.0, 1e-9);

  // The fifth argument, 1 here, becomes is_backward_mode.
  worker->SendGoal(1, 2, 0, 0, 1, 0);
  ASSERT_TRUE(WaitFor([&] { return direct_line.goals().size() == 1; }));
  const auto line = direct_line.goals()[0];
  EXPECT_TRUE(line.is_backward_mode);
  EXPECT_EQ(line.target_pose.header.frame_id, "map");
  EXPECT_DOUBLE_EQ(line.target_pose.pose.orientation.w, 1.0);
  EXPECT_DOUBLE_EQ(line.target_pose.pose.orientation.z, 0.0);

  // Another mode sends nothing: a following goal of mode 1 is the next one move_base sees.
  worker->SendGoal(5, 5, 0, 0, 0, 2);
  worker->SendGoal(7, 7, 0, 0, 0, 1);
  ASSERT_TRUE(WaitFor([&] { return move_base.goals().size() == 2; }));
  EXPECT_DOUBLE_EQ(move_base.goals()[1].target_pose.pose.position.x, 7.0);
  EXPECT_EQ(direct_line.goals().size(), 1u);
}

TEST_F(NavigationTest, HowAGoalEndsIsItsResult) {
  StartLink();
  struct Case {
    GoalOutcome outcome;
    int planner_status;
    int error_status;
  };
  // A failed goal is an error, never a normal end; a planner status still reported does not
  // keep the finished goal's task running.
  const Case cases[] = {{GoalOutcome::kSucceed, 0, kNoError},
                        {GoalOutcome::kAbort, 0, 0xA34C},
                        {GoalOutcome::kSucceed, 1102, kNoError},
                        {GoalOutcome::kAbort, 2005, 0xA34C}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planner_status);
    move_base.set_outcome(c.outcome);
    conf.store->UpdateData("PerceptionStateInfo", "PlannerStatus", int32_t{c.planner_status});
    Running();
    worker->SendGoal(1, 1, 0, 0, 0, 1);
    ASSERT_TRUE(Ended());
    // Read as soon as Tasking turns 4, so the worker has to store the error before it marks the
    // end.
    EXPECT_EQ(conf.Int("Tasking", "ErrorStatus"), c.error_status);
  }

  // A goal ending while the task is paused or idle changes nothing.
  conf.store->UpdateData("TaskInfo", "Tasking", int32_t{255});
  worker->GoalDone(ROSWorker::GoalEnd::kFailed);
  EXPECT_EQ(conf.Int("TaskInfo", "Tasking"), 255);
  // An error already recorded by a node stays.
  Running();
  conf.store->UpdateData("Tasking", "ErrorStatus", int32_t{0xA313});
  // A cancelled goal normally records 0x2302; here the earlier error is kept, yet the task still
  // ends.
  worker->GoalDone(ROSWorker::GoalEnd::kCancelled);
  EXPECT_EQ(conf.Int("Tasking", "ErrorStatus"), 0xA313);
  EXPECT_EQ(conf.Int("TaskInfo", "Tasking"), 4);
}

TEST_F(NavigationTest, CancelReachesTheRunningGoalEvenAfterTheModeChanged) {
  StartLink();
  Last<std_msgs::Int32> local_cancel("/local/cancel");
  ASSERT_TRUE(WaitFor([&] { return local_cancel.Connected(); }));
  // The goal must stay active until it is cancelled, or it could end by itself first.
  move_base.set_outcome(GoalOutcome::kHang);
  Running();
  conf.store->UpdateData("Tasking", "NavMode", int32_t{1});
  worker->SendGoal(1, 1, 0, 0, 0, 1);
  ASSERT_TRUE(WaitFor([&] { return move_base.active(); }));
  // The next goal's mode is stored before this one has ended.
  conf.store->UpdateData("Tasking", "NavMode", int32_t{0});
  // If the server were chosen by the stored NavMode, now 0, the cancel would go to the direct line
  // and move_base would keep running.
  worker->CancelGoal();
  ASSERT_TRUE(WaitFor([&] { return move_base.preempted() == 1; }));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(conf.Int("Tasking", "ErrorStatus"), 0x2302);
  auto cancel = local_cancel.Wait();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->data, 1);
}

TEST_F(NavigationTest, ReadyOnlyWhenBothServersAndTheReconfigurationServicesExist) {
  // The move servers exist from the fixture; the reconfiguration services come late and one of
  // the waited five first stays missing.
  std::thread init([&] { worker->Init(); });
  auto partial = std::make_unique<FakeReconfigureServices>(std::set<int>{2});
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(conf.Int("PerceptionStateInfo", "NavState"), 1);
  // Settings on the services that exist already work meanwhile.
  ASSERT_TRUE(WaitFor([&] { return worker->reconfigure() != nullptr; }));
  // High speed uses services 3 and 5, which exist, while Init is still held up by service 2.
  worker->reconfigure()->SetHighSpeed();
  EXPECT_EQ(partial->CountFor(3), 1);
  // Removed before the full set is created, because both offer the same service names.
  partial.reset();
  FakeReconfigureServices all({5});  // the last service is not waited for
  ASSERT_TRUE(WaitFor([&] { return conf.Int("PerceptionStateInfo", "NavState") == 0; },
                      std::chrono::seconds(20)));
  init.join();
  // A second Init reuses the link and its reconfiguration set.
  auto set = worker->reconfigure();
  worker->Init();
  // The same object matters: it remembers which settings are in force, and a new one would send
  // them all again.
  EXPECT_EQ(worker->reconfigure(), set);
}

TEST_F(NavigationTest, DeleteDropsTheLinkAndInitRebuildsIt) {
  StartLink();
  // A non-zero position, so that the 0 after Delete shows a reset.
  conf.store->UpdateData("BasicStateInfo", "PosX", 3.0f);
  auto first = worker->reconfigure();
  worker->Delete();
  EXPECT_EQ(conf.Int("PerceptionStateInfo", "NavState"), 1);
  EXPECT_EQ(conf.Float("BasicStateInfo", "PosX"), 0.0f);
  EXPECT_EQ(worker->reconfigure(), nullptr);
  worker->SendGoal(1, 1, 0, 0, 0, 1);  // no client: nothing sent
  worker->Init();
  EXPECT_EQ(conf.Int("PerceptionStateInfo", "NavState"), 0);
  EXPECT_NE(worker->reconfigure(), nullptr);
  EXPECT_NE(worker->reconfigure(), first);
  worker->SendGoal(2, 2, 0, 0, 0, 1);
  // One goal with x = 2: the goal sent without a link was not saved up for the new one.
  ASSERT_TRUE(WaitFor([&] { return move_base.goals().size() == 1; }));
  EXPECT_DOUBLE_EQ(move_base.goals()[0].target_pose.pose.position.x, 2.0);
}

TEST_F(NavigationTest, StartUpWaitsEndAtStopAndAtDestruction) {
  // No reconfiguration services: the start-up keeps waiting until the program stops.
  std::thread init([&] { worker->Init(); });
  // Gives Init time to reach its wait, so that the stop interrupts a wait in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  CleanHandler::run_loop = false;
  init.join();
  EXPECT_EQ(conf.Int("PerceptionStateInfo", "NavState"), 0);
  // Needed before the second start-up, which would otherwise end at once and might never be seen
  // waiting.
  CleanHandler::run_loop = true;

  // Destroying the worker while a start-up waits ends that start-up first.
  ROSWorker* raw = worker.get();
  std::thread again([raw] { raw->Init(); });
  // Resetting the worker before Init is counted as running could let the thread call Init on a
  // destroyed object.
  ASSERT_TRUE(WaitFor([raw] { return raw->StartUpsRunning() == 1; }));
  worker.reset();
  again.join();
}

// 0 means success; a missing server, a non-zero result and a failed call all give -1, so callers
// cannot tell them apart.
TEST_F(NavigationTest, MapServicesAnswerWithTheirResults) {
  EXPECT_EQ(worker->CallSwitchMap("/maps/a.yaml"), -1);  // no server
  EXPECT_EQ(worker->CallUpdateMap(1), -1);
  FakeMapServices services;
  ASSERT_TRUE(WaitFor([] { return ros::service::exists("/change_map", false) &&
                                  ros::service::exists("/map_update_server", false); }));
  EXPECT_EQ(worker->CallSwitchMap("/maps/a.yaml"), 0);
  EXPECT_EQ(worker->CallUpdateMap(1), 0);
  services.load_result = nav_msgs::LoadMap::Response::RESULT_MAP_DOES_NOT_EXIST;
  services.update_result = 3;
  EXPECT_EQ(worker->CallSwitchMap("/maps/b.yaml"), -1);
  EXPECT_EQ(worker->CallUpdateMap(2), -1);
  // Both results go back to 0 so that the next -1 can come from nothing but the failing call.
  services.load_result = 0;
  services.update_result = 0;
  services.fail_calls = true;
  EXPECT_EQ(worker->CallSwitchMap("/maps/c.yaml"), -1);
  EXPECT_EQ(worker->CallUpdateMap(3), -1);
  // Refused and failed requests are listed too; the calls made before the server existed are not.
  EXPECT_EQ(services.map_requests(), (std::vector<std::string>{"/maps/a.yaml", "/maps/b.yaml", "/maps/c.yaml"}));
  EXPECT_EQ(services.update_requests(), (std::vector<int>{1, 2, 3}));
}

TEST_F(NavigationTest, HangingMapServicesFailWithinTheirLimit) {
  FakeMapServices services;
  ASSERT_TRUE(WaitFor([] { return ros::service::exists("/change_map", false) &&
                                  ros::service::exists("/map_update_server", false); }));
  services.SetHanging(true);
  const std::function<int()> calls[] = {[&] { return static_cast<int>(worker->CallSwitchMap("/maps/a.yaml")); },
                                        [&] { return static_cast<int>(worker->CallUpdateMap(1)); }};
  for (const auto& call : calls) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4500ms);  // the 5 s limit, not an early failure
    // Less than twice the limit, so a second attempt after a time-out would show.
    EXPECT_LT(took, 9s);
  }
  // The held calls outlive the worker that made them; answered late, they end on their own.
  worker.reset();
  services.SetHanging(false);
  EXPECT_TRUE(WaitFor([&] { return services.map_requests().size() == 1 && services.update_requests().size() == 1; }));
  worker = std::make_unique<ROSWorker>(conf.config.get(), conf.store.get());
  EXPECT_EQ(worker->CallSwitchMap("/maps/b.yaml"), 0);
  // One still held when its fake goes away fails then.
  services.SetHanging(true);
  // The call returns at its limit, but its request is still held when services, a local, is
  // destroyed at the end of the test body, before TearDown ends the worker.
  EXPECT_EQ(worker->CallUpdateMap(2), -1);
}

TEST_F(NavigationTest, PublishersCarryTheirValues) {
  Last<std_msgs::Float64> height("/obstacle_height");
  Last<std_msgs::Int8> reloc("/reloc/cmd");
  Last<geometry_msgs::PoseWithCovarianceStamped> pose("/initialpose");
  Last<geometry_msgs::Twist> velocity("/cmd_vel");
  ASSERT_TRUE(WaitFor([&] {
    return height.Connected() && reloc.Connected() && pose.Connected() && velocity.Connected();
  }));
  worker->SetObstacleHeight(4);
  EXPECT_EQ(height.Wait(1)->data, 0.25);
  worker->SetObstacleHeight(1);
  // 0.2f widened to double is about 0.200000003, so this exact comparison fails if the height
  // becomes a plain 0.2.
  EXPECT_EQ(height.Wait(2)->data, static_cast<double>(0.2f));
  worker->SetObstacleHeight(8);
  EXPECT_EQ(height.Wait(3)->data, 0.15);

  // 257 is 0x101; the Int8 message keeps the low eight bits, which are 1.
  worker->CallRelocation(257);
  EXPECT_EQ(reloc.Wait()->data, 1);

  worker->InitLocation(1, 2, 0, 0);
  auto p = pose.Wait();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.frame_id, "map");
  // A zero stamp asks tf for the latest available transform instead of the one at a given time.
  EXPECT_EQ(p->header.stamp, ros::Time(0));
  EXPECT_DOUBLE_EQ(p->pose.pose.position.y, 2.0);
  EXPECT_DOUBLE_EQ(p->pose.pose.orientation.w, 1.0);
  for (double c : p->pose.covariance) EXPECT_EQ(c, 0.0);

  // These values are exact in binary, so widening them from float to double allows comparison with
  // EXPECT_EQ.
  worker->CmdControl(0.5f, -0.25f, 0.125f);
  auto v = velocity.Wait();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->linear.x, 0.5);
  EXPECT_EQ(v->linear.y, -0.25);
  EXPECT_EQ(v->angular.z, 0.125);
  EXPECT_EQ(v->linear.z, 0.0);
}

}  // namespace
