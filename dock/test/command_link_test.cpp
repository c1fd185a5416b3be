// The state machine, the service and the UDP command link of the docking manager, with pile
// operations that return scripted results, against a real ROS master and the fake motion host.
#include <gtest/gtest.h>

#include "dock_link.h"
#include "shared/peer_records.h"
#include "test_doubles/fake_motion_host.h"
#include "test_params.h"

using namespace std::chrono_literals;
using namespace dock_test;

namespace {

class ScriptedPile : public ChargeManager {
 public:
  ScriptedPile() { StartThreads(); }
  ~ScriptedPile() override { CloseThread(); }
  int DoChargeTask() override {
    ++mDockings;
    // A long step: commands that arrive meanwhile are only stored.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(mDockMs.load());
    while (std::chrono::steady_clock::now() < until && !IsReset()) std::this_thread::sleep_for(20ms);
    if (IsReset()) return 0;
    if (mDockResult == 1) NoteChargingCurrent(true);
    return mDockResult;
  }
  int DoOverChargeTask(float) override {
    ++mDepartures;
    NoteChargingCurrent(false);
    return mLeaveResult;
  }
  bool DetectionCharge(int) override { return mCable; }
  void ErrorHandlingProcess(float) override { ++mRetreats; }
  bool NoChargefundHandle(int) override { return false; }
  void SetCurrent(bool flowing) { NoteChargingCurrent(flowing); }

  std::atomic<int> mDockResult{1}, mLeaveResult{1}, mDockMs{0};
  std::atomic<int> mDockings{0}, mDepartures{0}, mRetreats{0};
  std::atomic<bool> mCable{false};
};

class CommandLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDockParams(host.port());
    ros::NodeHandle("~").setParam("report_error_code_method", std::string("report"));
    pile.reset(new ScriptedPile());
    ASSERT_GE(pile->BrokerSocket(), 0);
    ASSERT_GE(pile->HandleSocket(), 0);
    broker.reset(new LinkClient(BoundPort(pile->BrokerSocket())));
    handle.reset(new LinkClient(BoundPort(pile->HandleSocket())));
    // The self test finds no locator: idle.
    ASSERT_TRUE(WaitStatus(*pile, dock_status::IDLE, 10s));
    std::this_thread::sleep_for(1500ms);
  }
  void TearDown() override { pile.reset(); }

  test_doubles::FakeMotionHost host;
  std::unique_ptr<ScriptedPile> pile;
  std::unique_ptr<LinkClient> broker, handle;
  StatusListener listener;
};

TEST_F(CommandLinkTest, EveryWellFormedDatagramIsAnsweredWithTheStatus) {
  EXPECT_EQ(broker->Ask(peer_code::CHARGE_STATUS, 0), 0);
  EXPECT_EQ(handle->Ask(peer_code::CHARGE_STATUS, 0), 0);
  broker->Send(0x1234, 7);
  auto a = broker->Answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, 0x1234u);
  EXPECT_EQ(a->value, 0);
  EXPECT_EQ(a->type, 0);
  // Short datagrams are not answered; longer ones count by their first 12 bytes.
  broker->SendRaw(std::string("\x53\x02\x91\x91\0\0\0\0", 8));
  EXPECT_FALSE(broker->Answer(1200ms));
  const SendDataStruct s = MakeCommand(peer_code::CHARGE_STATUS, 0);
  broker->SendRaw(std::string(reinterpret_cast<const char*>(&s), sizeof(s)) + std::string(8, 'x'));
  a = broker->Answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, peer_code::CHARGE_STATUS);
  EXPECT_TRUE(listener.WaitFor(0, 0x2500, 5s));
}

TEST_F(CommandLinkTest, RejectedAndInvalidCommandsAreNotStored) {
  EXPECT_EQ(broker->Ask(peer_code::CHARGE, 0), 0);  // over_charge while idle
  EXPECT_EQ(pile->PendingCommand(), -1);
  EXPECT_EQ(broker->Ask(peer_code::CHARGE, 7), 0);
  EXPECT_EQ(pile->PendingCommand(), -1);
  EXPECT_EQ(CallService(5), -1);
  EXPECT_EQ(CallService(-1), -1);
  EXPECT_EQ(pile->PendingCommand(), -1);
  EXPECT_EQ(CallService(0), 0);
  EXPECT_EQ(pile->PendingCommand(), -1);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pile->Status(), dock_status::IDLE);
  EXPECT_EQ(pile->mDockings, 0);
}

TEST_F(CommandLinkTest, DockChargeAndLeave) {
  EXPECT_EQ(broker->Ask(peer_code::CHARGE, 1), 0);  // answered with the status of that moment
  ASSERT_TRUE(WaitStatus(*pile, dock_status::CHARGING, 10s));
  EXPECT_TRUE(listener.WaitFor(2, 0x2502, 5s));
  EXPECT_EQ(broker->Ask(peer_code::CHARGE_STATUS, 0), 2);
  // begin_charge while charging is rejected; the pending begin_charge keeps the current checked.
  EXPECT_EQ(CallService(1), 0);
  EXPECT_EQ(broker->Ask(peer_code::CHARGE, 1), 2);
  EXPECT_EQ(pile->PendingCommand(), 1);
  EXPECT_EQ(CallService(0), 1);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::IDLE, 10s));
  EXPECT_EQ(pile->mDepartures, 1);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(pile->PendingCommand(), -1);
  EXPECT_EQ(broker->Ask(peer_code::CHARGE_STATUS, 0), 0);
}

TEST_F(CommandLinkTest, LostCurrentOnThePileAndItsReturn) {
  EXPECT_EQ(CallService(1), 1);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::CHARGING, 10s));
  pile->SetCurrent(false);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::PILE_ERROR, 5s));
  EXPECT_TRUE(host.waitFor(RobotCommander::POWER_24V, 2, 5s));  // self test and the first retry
  EXPECT_TRUE(listener.WaitFor(4, 0x2504, 5s));
  pile->SetCurrent(true);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::CHARGING, 5s));
}

TEST_F(CommandLinkTest, DockingErrorIsReportedEverywhere) {
  pile->mDockResult = dock_error::STACKDISCONNECT;
  EXPECT_EQ(broker->Ask(peer_code::CHARGE, 1), 0);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::ERROR, 10s));
  EXPECT_EQ(pile->mRetreats, 1);
  EXPECT_EQ(broker->Ask(peer_code::CHARGE_STATUS, 0), 4104);
  EXPECT_EQ(handle->Ask(peer_code::CHARGE_STATUS, 0), 4104);
  EXPECT_TRUE(listener.WaitFor(4104, 0xA508, 5s));
  // Not reported: the link stays silent and nothing is published.
  EXPECT_EQ(CallService(0), 0);  // rejected after this error
  EXPECT_EQ(CallService(2), 1);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::IDLE, 5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pile->PendingCommand(), -1);
  EXPECT_EQ(pile->Status(), dock_status::IDLE);
}

TEST_F(CommandLinkTest, FailedDepartureThenNoChargePlug) {
  pile->mLeaveResult = dock_error::EXIT_PILE_FAILED;
  EXPECT_EQ(CallService(1), 1);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::CHARGING, 10s));
  EXPECT_EQ(CallService(0), 1);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::ERROR, 10s));
  EXPECT_EQ(broker->Ask(peer_code::CHARGE_STATUS, 0), 4107);
  EXPECT_TRUE(listener.WaitFor(4107, 0xA50B, 5s));
  // After a failed departure begin_charge is taken and docks again.
  pile->mLeaveResult = 1;
  EXPECT_EQ(CallService(1), 1);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::CHARGING, 10s));
}

TEST_F(CommandLinkTest, ResetDuringALongDockingIsKeptAndAnsweredAtOnce) {
  pile->mDockMs = 20000;
  EXPECT_EQ(CallService(1), 1);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::DO_CHARGE_TASK, 5s));
  while (pile->mDockings == 0) std::this_thread::sleep_for(20ms);
  host.clear();
  const auto sent = std::chrono::steady_clock::now();
  broker->Send(peer_code::CHARGE, 2);
  const auto a = broker->Answer();
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, 1);
  EXPECT_LT(std::chrono::duration<double>(answered - sent).count(), 1.0);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::IDLE, 10s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pile->PendingCommand(), -1);
  EXPECT_EQ(pile->Status(), dock_status::IDLE);
  // The motion host was told to stop: narrow walk and the walk target cleared.
  const auto narrow = host.frames(RobotCommander::WIDE_WALK);
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow.front().value, 0);
  const auto cleared = host.frames(motion_code::BODY_CONTROL);
  ASSERT_EQ(cleared.size(), 1u);
  ASSERT_FALSE(cleared.front().ints.empty());
  EXPECT_EQ(cleared.front().ints[0], 0);
  for (float v : cleared.front().floats) EXPECT_EQ(v, 0.0f);
}

// Leaving is asked for before the docking began: the attempt ends and the node is idle again.
TEST_F(CommandLinkTest, OverChargeRightAfterBeginChargeEndsTheAttempt) {
  pile->mDockMs = 20000;
  EXPECT_EQ(CallService(1), 1);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::DO_CHARGE_TASK, 5s));
  EXPECT_EQ(broker->Ask(peer_code::CHARGE, 0), 1);  // taken in do_charge_task
  ASSERT_TRUE(WaitStatus(*pile, dock_status::IDLE, 5s));
  EXPECT_EQ(pile->mDockings, 0);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pile->PendingCommand(), -1);
  EXPECT_EQ(broker->Ask(peer_code::CHARGE_STATUS, 0), 0);
  EXPECT_TRUE(listener.WaitFor(0, 0x2500, 5s));
}

TEST_F(CommandLinkTest, CablePluggedIntoALyingRobot) {
  pile->mCable = true;
  EXPECT_EQ(CallService(1), 1);
  ASSERT_TRUE(WaitStatus(*pile, dock_status::SAFETY_WARNING, 10s));
  EXPECT_EQ(broker->Ask(peer_code::CHARGE_STATUS, 0), 5);
  pile->mCable = false;
  ASSERT_TRUE(WaitStatus(*pile, dock_status::IDLE, 10s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(pile->mDockings, 0);  // the docking does not start by itself
  EXPECT_EQ(pile->PendingCommand(), -1);
}

}  // namespace
