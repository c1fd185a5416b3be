// The motion control nodes against the locomotion simulator: what each waiting node sends, what
// it waits for and how it fails, per-run budgets, velocity moves, body position and pose control.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "motion_fixture.h"
#include "mission_server/tasks/body_control.h"
#include "mission_server/tasks/task_nodes.h"
#include "shared/peer_records.h"

using BT::NodeStatus;
using namespace std::chrono_literals;
using test_doubles::MotionFrame;

namespace {

using namespace motion_code;
// Runs behaviour-tree nodes for robot motion against a locomotion simulator. A test puts the
// simulator into a state, waits until the store mirrors it, runs a node by name and then checks
// the node's status, the frames the simulator received and the error codes in the store. Turning
// the simulator's answers off makes waiting nodes use up their sends; turning them on lets the
// nodes succeed. Frames pile up until sim_.clear(), so a count covers everything since the last
// clear. CleanHandler::run_loop and the abnormal status codes outlive a single node run, so tests
// set them back themselves.
constexpr uint32_t kSoftEmergency = RobotCommander::kSoftEmergency;

// Adds operator requests for MoveControl to the motion fixture, and two waits that must come
// before a check: for a new pose to reach the mirror, and for the velocity subscription to be
// connected.
class MotionControlTest : public MotionFixture {
 protected:
  std::shared_ptr<Common::ExecData> Request(const std::string& type, const std::string& command,
                                            std::deque<std::vector<std::string>> items) {
    auto exec = std::make_shared<Common::ExecData>();
    exec->type = type;
    exec->command = command;
    exec->items = std::move(items);
    return exec;
  }
  NodeStatus Move(const std::string& command, std::deque<std::vector<std::string>> items) {
    auto board = BT::Blackboard::create();
    board->set("exec", Request("2", command, std::move(items)));
    // The node finds the request through the blackboard entry "exec". One tick is enough, as a
    // move is expected to end with SUCCESS or FAILURE at once.
    BT::Tree tree = Tree("<MoveControl exec=\"{exec}\"/>", board);
    return tree.tickOnce();
  }
  // Puts the robot at a pose and waits until the mirror shows it.
  void RobotAt(double x, double y, double yaw) {
    sim_.setPose({x, y, yaw});
    for (int i = 0; i < 500; ++i) {
      // The mirror holds floats, so the doubles are compared with a margin. X and yaw stand for
      // the whole pose; the callers here keep y at 0.
      if (std::fabs(Float("BasicStateInfo", "PosX") - x) < 1e-5 && std::fabs(Float("BasicStateInfo", "Yaw") - yaw) < 1e-5)
        return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "pose not mirrored";
  }
  // Until the simulator's subscription to "/cmd_vel" is connected, a velocity may be lost.
  void ConnectVelocities() {
    for (int i = 0; i < 200 && sim_.velocities().empty(); ++i) {
      // Zero velocities probe the connection without asking the robot to move, for up to 200 * 20
      // ms = 4 s.
      ros_worker_->CmdControl(0, 0, 0);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(sim_.velocities().empty());
    // Lets probes still on their way arrive before the clear, so that they are not counted as a
    // test's own command.
    std::this_thread::sleep_for(100ms);
    sim_.clear();
  }
};

struct WaitingCase {
  const char* node;
  int32_t motion;  // the state the robot starts in
  uint32_t code;   // what the node sends
  int32_t error;   // its code when the robot never answers (0: none)
  int32_t motion_after;  // the state the simulator brings
};

// Every waiting node: the robot answering ends it with SUCCESS after one send; a robot that never
// answers gets the budget of sends and the node's own error code, as control and navigation error.
TEST_F(MotionControlTest, WaitingNodesSendUntilTheStateShowsOrTheBudgetIsSpent) {
  // One code can serve several nodes, with the start state deciding the outcome: STAND_UP_DOWN
  // brings 0 to 1 but 3 and 6 to 0, and MOTION_START_STOP swaps 3 and 4.
  const WaitingCase cases[] = {
      {"StandUp", 0, STAND_UP_DOWN, 0xA321, 1},  {"Force", 1, START_FORCE_MODE, 0xA323, 3},
      {"Walking", 3, MOTION_START_STOP, 0xA324, 4},    {"Standing", 4, MOTION_START_STOP, 0xA322, 3},
      {"GetDown", 3, STAND_UP_DOWN, 0xA325, 0},  {"SoftEnergency", 3, kSoftEmergency, 0xA326, 6},
      {"StartRL", 3, START_AGILE, 0xA32B, 16},  {"ExitRL", 16, EXIT_AGILE, 0xA32C, 3},
      {"SoftEmergencyStopRecovery", 6, STAND_UP_DOWN, 0, 0},
  };
  for (const WaitingCase& c : cases) {
    SCOPED_TRACE(c.node);
    sim_.setResponding(false);
    sim_.setMotionState(c.motion);
    ASSERT_TRUE(Settled("MotionState", c.motion));
    DoingWorker::SetControlAbnormalStatus(0);
    // A recognisable start value: the recovery node has no code of its own and must leave 0x2300
    // in place, while StandUp, for example, replaces it with 0xA321.
    DoingWorker::SetNavAbnormalStatus(0x2300);
    sim_.clear();
    EXPECT_EQ(Run(c.node), NodeStatus::FAILURE);
    EXPECT_EQ(Sent(c.code, 10), 10u);
    EXPECT_EQ(Int("StandUp", "ErrorCode"), c.error);
    EXPECT_EQ(Int("Tasking", "ErrorStatus"), c.error == 0 ? 0x2300 : c.error);

    // The robot did not answer the first run, so it is still in the start state and the second run
    // needs no new setup.
    sim_.setResponding(true);
    sim_.clear();
    EXPECT_EQ(Run(c.node), NodeStatus::SUCCESS);
    EXPECT_EQ(sim_.motionState(), c.motion_after);
    EXPECT_GE(sim_.count(c.code), 1u);
    // How many sends go out before the new state is mirrored depends on timing, so the count is
    // bounded: at least one, and fewer than the budget of 10.
    EXPECT_LT(sim_.count(c.code), 10u);
  }
}

TEST_F(MotionControlTest, ModesBodyHeightAndGaitsWaitForTheirStates) {
  sim_.setControlMode(0);
  ASSERT_TRUE(Settled("ControlMode", 0));
  EXPECT_EQ(Run("AutoMode"), NodeStatus::SUCCESS);
  EXPECT_TRUE(Settled("ControlMode", 1));
  EXPECT_EQ(Run("HandMode"), NodeStatus::SUCCESS);
  EXPECT_EQ(sim_.controlMode(), 0);
  EXPECT_GE(sim_.count(HAND_MODE), 1u);

  // Crawl (1) sends 0 and ends at -1; any other request, 5 included, sends 2 and ends at 0.
  Set("ControlInfo", "Posture", 1);
  EXPECT_EQ(Run("SwitchBodyHeight"), NodeStatus::SUCCESS);
  EXPECT_EQ(sim_.posture(), -1);
  // The ControlInfo request of 1 is still set, so ending at 0 shows that SwitchPosture reads its
  // request from Tasking.
  Set("Tasking", "Posture", 5);
  sim_.clear();
  ASSERT_TRUE(Settled("Posture", -1));
  EXPECT_EQ(Run("SwitchPosture"), NodeStatus::SUCCESS);
  EXPECT_EQ(sim_.posture(), 0);
  for (const MotionFrame& f : sim_.frames(SWITCH_POSTURE)) EXPECT_EQ(f.value, 2);

  // Gait already in force: no send. A learned gait through the remote-control request.
  sim_.setGaitState(6);
  ASSERT_TRUE(Settled("GaitState", 6));
  // Requests and reported states are numbered differently: request 4 matches state 6, and request
  // 100 further down ends at state 32.
  Set("Tasking", "Gait", 4);
  sim_.clear();
  EXPECT_EQ(Run("SwitchGait"), NodeStatus::SUCCESS);
  EXPECT_EQ(sim_.count(GAIT_VSTAIRS), 0u);
  Set("ControlInfo", "Gait", 100);
  EXPECT_EQ(Run("ControlSwitchGait"), NodeStatus::SUCCESS);
  EXPECT_EQ(sim_.gaitState(), 32);
  EXPECT_GE(sim_.count(GAIT_RL_WALK), 1u);

  // A gait without a command sends nothing and fails with the gait code.
  for (const char* node : {"SwitchGait", "ControlSwitchGait"}) {
    // SwitchGait takes its request from Tasking and ControlSwitchGait from ControlInfo, so both
    // get a number that has no command.
    Set("Tasking", "Gait", 3);
    Set("ControlInfo", "Gait", 55);
    DoingWorker::SetControlAbnormalStatus(0);
    sim_.clear();
    EXPECT_EQ(Run(node), NodeStatus::FAILURE) << node;
    EXPECT_TRUE(sim_.frames().empty()) << node;
    EXPECT_EQ(Int("GaitSwitch", "ErrorCode"), 0xA327) << node;
  }
}

TEST_F(MotionControlTest, NavigationGaitSendsTwentyTimesOneSecondApart) {
  sim_.setResponding(false);
  // Request 4 shows as state 6, so with the mirror at 0 the node has to send.
  ASSERT_TRUE(Settled("GaitState", 0));
  Set("Tasking", "Gait", 4);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("SwitchGait"), NodeStatus::FAILURE);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(Sent(GAIT_VSTAIRS, 20), 20u);
  // This is a lower bound of 1.9 s, so a slow machine cannot fail it; 20 sends have 19 pauses
  // between them.
  EXPECT_GE(seconds, 19 * 1.0 * 0.1);  // 19 pauses of 1 s, scaled by 0.1 here
  EXPECT_EQ(Int("Tasking", "ErrorStatus"), 0xA327);
}

TEST_F(MotionControlTest, CancelStopAndShortcutsSendNothing) {
  sim_.setResponding(false);
  ASSERT_TRUE(Settled("MotionState", 0));
  // A cancel of a running navigation task ends the node and takes the request.
  Set("StopNav", "StopState", 1);
  Set("TaskInfo", "Tasking", 3);
  EXPECT_EQ(Run("StandUp"), NodeStatus::FAILURE);
  EXPECT_EQ(Int("Tasking", "ErrorStatus"), 0x2302);
  EXPECT_EQ(Int("StopNav", "StopState"), 0);
  EXPECT_EQ(Int("TaskInfo", "Tasking"), 0);
  EXPECT_EQ(sim_.count(STAND_UP_DOWN), 0u);
  // Without a task the stop request is no cancel.
  Set("StopNav", "StopState", 1);
  sim_.setResponding(true);
  EXPECT_EQ(Run("StandUp"), NodeStatus::SUCCESS);
  EXPECT_GE(Sent(STAND_UP_DOWN, 1), 1u);
  // Stopping server.
  CleanHandler::run_loop = false;
  sim_.clear();
  EXPECT_EQ(Run("Walking"), NodeStatus::FAILURE);
  EXPECT_EQ(Int("StandUp", "ErrorCode"), 0xA3FF);
  // The flag is shared by the whole process; left false, it would make the waiting nodes of later
  // runs fail with 0xA3FF too.
  CleanHandler::run_loop = true;
  // Learned-gait mode counts as up; lying down is no soft stop; soft-stopped is done.
  sim_.setResponding(false);
  sim_.setMotionState(16);
  ASSERT_TRUE(Settled("MotionState", 16));
  EXPECT_EQ(Run("StandUp"), NodeStatus::SUCCESS);
  EXPECT_EQ(Run("Force"), NodeStatus::SUCCESS);
  sim_.setMotionState(0);
  ASSERT_TRUE(Settled("MotionState", 0));
  DoingWorker::SetControlAbnormalStatus(0);
  EXPECT_EQ(Run("SoftEnergency"), NodeStatus::FAILURE);
  // The node refuses without raising an error, so the code cleared above is still 0.
  EXPECT_EQ(Int("SoftEmergencyStop", "ErrorCode"), 0);
  sim_.setMotionState(6);
  ASSERT_TRUE(Settled("MotionState", 6));
  EXPECT_EQ(Run("SoftEnergency"), NodeStatus::SUCCESS);
  // The last clear was before the Walking run, so this covers the stopped server and all the
  // shortcuts after it.
  EXPECT_TRUE(sim_.frames().empty());
}

// Budgets belong to a run: trees of one connection and of two connections, running the same node
// at once, each send the full budget, and a cancelled run leaves nothing owed to the next one.
TEST_F(MotionControlTest, EveryRunHasItsOwnBudget) {
  sim_.setResponding(false);
  sim_.setControlMode(0);
  ASSERT_TRUE(Settled("ControlMode", 0));
  BT::BehaviorTreeFactory other_factory;
  // A second MotionControl with its own factory stands for the second connection; trees a and b
  // share the fixture's.
  MotionControl other(&other_factory);
  BT::Tree a = Tree("<AutoMode/>");
  BT::Tree b = Tree("<AutoMode/>");
  BT::Tree c = other_factory.createTreeFromText(Document("<AutoMode/>"), BT::Blackboard::create());
  std::atomic<int> failures{0};
  std::vector<std::thread> runs;
  for (BT::Tree* tree : {&a, &b, &c})
    runs.emplace_back([tree, &failures] {
      if (tree->tickWhileRunning(1ms) == NodeStatus::FAILURE) ++failures;
    });
  for (auto& run : runs) run.join();
  EXPECT_EQ(failures, 3);
  // Three runs of 10 sends each. A counter shared by the trees or by the connections would end
  // them early and give fewer than 30.
  EXPECT_EQ(Sent(AUTO_MODE, 30), 30u);

  // Cancelled after four sends; the next run sends ten again.
  sim_.clear();
  // Each tick sends once and returns RUNNING, so four ticks use four of the ten sends.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(a.tickOnce(), NodeStatus::RUNNING);
  Set("StopNav", "StopState", 1);
  Set("TaskInfo", "Tasking", 3);
  // The cancel is seen before the next send, so the count stays at 4.
  EXPECT_EQ(a.tickOnce(), NodeStatus::FAILURE);
  EXPECT_EQ(Sent(AUTO_MODE, 4), 4u);
  sim_.clear();
  // The same tree object runs again and gets all ten sends, not the six that were left.
  EXPECT_EQ(a.tickWhileRunning(1ms), NodeStatus::FAILURE);
  EXPECT_EQ(Sent(AUTO_MODE, 10), 10u);
}

TEST_F(MotionControlTest, ResetOfGaitAndBodyHeightFailsWhenNotConfirmed) {
  sim_.setResponding(false);
  sim_.setPosture(-1);
  ASSERT_TRUE(Settled("Posture", -1));
  EXPECT_EQ(Run("ResetGaitAndBodyHeight"), NodeStatus::FAILURE);
  EXPECT_EQ(Sent(SWITCH_POSTURE, 10), 10u);
  // Body height is reset first; until it is confirmed, no gait command goes out.
  EXPECT_EQ(sim_.count(GAIT_ORDINARY), 0u);
  EXPECT_EQ(Int("Tasking", "ErrorStatus"), 0xA32A);
  sim_.setResponding(true);
  // Gives the second run a gait to reset as well. The posture is still -1 from the first run, so
  // both steps have work to do.
  sim_.setGaitState(2);
  ASSERT_TRUE(Settled("GaitState", 2));
  EXPECT_EQ(Run("ResetGaitAndBodyHeight"), NodeStatus::SUCCESS);
  EXPECT_EQ(sim_.posture(), 0);
  EXPECT_EQ(sim_.gaitState(), 0);
}

TEST_F(MotionControlTest, VelocityMovesPublishOneCommandAndRefuseBadSpeeds) {
  ConnectVelocities();
  struct Case {
    const char* command;
    const char* speed;
    float x, y, yaw;
  };
  // The command picks the axis and the direction. A negative speed does not reverse the move or
  // give its magnitude: it selects a fixed value for the axis, 0.5 in x, 0.15 in y and 0.35 in
  // yaw, so "5" with -0.1 gives 0.15. Text that is no number counts as 0 and is still published.
  const Case cases[] = {{"2", "0.3", -0.3f, 0, 0},   {"2", "-1", -0.5f, 0, 0},  {"1", "abc", 0, 0, 0},
                        {"1", "0.25", 0.25f, 0, 0},  {"3", "-2", 0, 0, 0.35f},  {"4", "0.2", 0, 0, -0.2f},
                        {"5", "-0.1", 0, 0.15f, 0},  {"6", "0.1", 0, -0.1f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.speed);
    sim_.clear();
    EXPECT_EQ(Move(c.command, {{c.speed}}), NodeStatus::SUCCESS);
    ASSERT_TRUE(sim_.waitForVelocities(1, 5s));
    const auto v = sim_.velocities().front();
    EXPECT_EQ(v.x, static_cast<double>(c.x));  // float32 values widened
    EXPECT_EQ(v.y, static_cast<double>(c.y));
    EXPECT_EQ(v.yaw, static_cast<double>(c.yaw));
  }
  // No number the controller can take, no parameter, not a move: nothing published.
  sim_.clear();
  // 1e39 is a valid double but lies beyond the float range of about 3.4e38, so it is refused like
  // the infinities.
  for (const char* speed : {"nan", "inf", "-inf", "1e39"}) {
    DoingWorker::SetControlAbnormalStatus(0);
    EXPECT_EQ(Move("1", {{speed}}), NodeStatus::FAILURE) << speed;
    EXPECT_EQ(Int("Forward", "ErrorCode"), 1) << speed;
  }
  EXPECT_EQ(Move("1", {}), NodeStatus::FAILURE);
  EXPECT_EQ(Move("9", {{"0.3"}}), NodeStatus::FAILURE);  // "Stop"
  // An absence can be checked only after a wrongly sent command has had time to arrive.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sim_.velocities().empty());

  // MoveOver: the three motion axes to 0, then a zero velocity.
  EXPECT_EQ(Run("MoveOver"), NodeStatus::SUCCESS);
  ASSERT_TRUE(sim_.waitForVelocities(1, 5s));
  const auto frames = sim_.frames();
  // The order of the frames is part of the check: forward, turn, then sideways.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].code, MOTION_FORWARD_BACKWARD);
  EXPECT_EQ(frames[1].code, MOTION_TURNLEFT_TURNRIGHT);
  EXPECT_EQ(frames[2].code, MOTION_LEFT_RIGHT);
  EXPECT_EQ(sim_.velocities().front().x, 0.0);
}

// RobotMove gives the way from robot to goal in axes turned to the goal's heading. From the origin
// to (0, 1) with heading pi/2 the goal lies straight ahead, so the offset is (1, 0). The yaw
// difference is left as it is, 3.0 - (-3.0) = 6.0, and WrapHeading brings it into the half turn
// either side of 0.
TEST(RobotMoveTest, OffsetAlongTheGoalsHeadingUnwrapped) {
  struct Case {
    Vector robot, goal, offset;
  };
  const Case cases[] = {
      {{0, 0, 0}, {1, 0, 0}, {1, 0, 0}},
      {{0, 0, 0}, {0, 1, 1.5707963267948966}, {1, 0, 1.5707963267948966}},
      {{1, 1, 0.5}, {1, 1, 0.5}, {0, 0, 0}},
      {{0, 0, -3.0}, {0, 0, 3.0}, {0, 0, 6.0}},
      {{2, 0, 0}, {0, 0, M_PI}, {2, 0, M_PI}},
  };
  for (const Case& c : cases) {
    const Vector v = RobotMove(c.robot, c.goal);
    EXPECT_NEAR(v.x, c.offset.x, 1e-12);
    EXPECT_NEAR(v.y, c.offset.y, 1e-12);
    EXPECT_NEAR(v.yaw, c.offset.yaw, 1e-12);
  }
  EXPECT_NEAR(WrapHeading(6.0), 6.0 - 2 * M_PI, 1e-12);
  EXPECT_NEAR(WrapHeading(-6.2), -6.2 + 2 * M_PI, 1e-12);
  EXPECT_DOUBLE_EQ(WrapHeading(0.5), 0.5);
}

TEST_F(MotionControlTest, BodyControlSendsTheOffsetAndCheckCountsAttempts) {
  // In a stair gait nothing is sent.
  sim_.setGaitState(7);
  ASSERT_TRUE(Settled("GaitState", 7));
  EXPECT_EQ(Run("BodyControl"), NodeStatus::SUCCESS);
  EXPECT_TRUE(sim_.frames().empty());
  // The heading offset is sent wrapped: 3.0 against -3.0 is -0.2832.
  sim_.setResponding(false);
  sim_.setGaitState(0);
  ASSERT_TRUE(Settled("GaitState", 0));
  Set("Tasking", "PosX", 1.0f);
  Set("Tasking", "PosY", 0.0f);
  Set("Tasking", "AngleYaw", 3.0f);
  RobotAt(0, 0, -3.0);
  // SUCCESS means that the offset was sent, not that the goal was reached: the simulator is not
  // answering here.
  EXPECT_EQ(Run("BodyControl"), NodeStatus::SUCCESS);
  ASSERT_TRUE(sim_.waitFor(BODY_CONTROL, 1, 5s));
  MotionFrame f = sim_.frames(BODY_CONTROL).front();
  // 1 starts body control; the frame that ends it carries 0.
  EXPECT_EQ(f.ints[0], 1);
  // The robot is at the origin and the goal at (1, 0) with heading 3.0, so the offset in the
  // goal's axes is x = cos 3 = -0.990 and y = -sin 3 = -0.141.
  EXPECT_NEAR(f.floats[0], std::cos(3.0f), 1e-6);
  EXPECT_NEAR(f.floats[1], -std::sin(3.0f), 1e-6);
  EXPECT_NEAR(f.floats[2], 6.0 - 2 * M_PI, 1e-5);
  // Not finite: refused, nothing sent.
  sim_.clear();
  Set("Tasking", "PosX", std::nanf(""));
  EXPECT_EQ(Run("BodyControl"), NodeStatus::FAILURE);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sim_.frames().empty());

  // Reached only strictly inside the tolerances, the heading compared wrapped.
  struct Reach {
    float goal_x, goal_yaw, robot_yaw;
    NodeStatus expected;
  };
  // In the first row 3.1 against -3.1 differs by 6.2, which wraps to about -0.083, a small turn
  // across the half-turn line.
  const Reach reaches[] = {{0.05f, 3.1f, -3.1f, NodeStatus::SUCCESS},
                           {0.1f, 0.0f, 0.0f, NodeStatus::FAILURE},  // exactly tolerance_x
                           {0.0f, 0.0f, 0.0f, NodeStatus::SUCCESS}};
  auto board = BT::Blackboard::create();
  // The node does two things: it writes the attempt limit to the blackboard, 1 without a
  // configured value, and sets the counter back to 0.
  BT::Tree set_count = Tree("<SetBodyControlCount bodycontrol_count=\"{limit}\"/>", board);
  EXPECT_EQ(set_count.tickOnce(), NodeStatus::SUCCESS);
  EXPECT_EQ(board->get<int>("limit"), 1);
  EXPECT_EQ(Int("BodyControl", "BodyControlCount"), 0);
  int count = 0;
  for (const Reach& r : reaches) {
    Set("Tasking", "PosX", r.goal_x);
    Set("Tasking", "AngleYaw", r.goal_yaw);
    RobotAt(0, 0, r.robot_yaw);
    EXPECT_EQ(Run("CheckPositionReached"), r.expected) << r.goal_x << " " << r.goal_yaw;
    // The counter goes up with each check, whether the position was reached or not.
    EXPECT_EQ(Int("BodyControl", "BodyControlCount"), ++count);
  }
  EXPECT_EQ(Run("LogPositionOffset"), NodeStatus::SUCCESS);
}

TEST_F(MotionControlTest, WaitingBodyControlAlwaysLeavesBodyControl) {
  sim_.setResponding(false);
  sim_.setMotionState(3);
  ASSERT_TRUE(Settled("MotionState", 3));
  EXPECT_EQ(Run("WaitingBodyControl"), NodeStatus::SUCCESS);
  ASSERT_TRUE(sim_.waitFor(BODY_CONTROL, 1, 5s));
  // Body control is ended on success too, so the robot is not left in it.
  EXPECT_EQ(sim_.frames(BODY_CONTROL).front().ints[0], 0);

  // The controller never finishes: ten waits, then body control ends and the attempt fails.
  sim_.clear();
  sim_.setMotionState(4);
  ASSERT_TRUE(Settled("MotionState", 4));
  BT::Tree tree = Tree("<WaitingBodyControl/>");
  for (int k = 0; k < 10; ++k) EXPECT_EQ(tree.tickOnce(), NodeStatus::RUNNING);
  // Nothing is sent while the node waits; the end frame comes with the eleventh tick, which also
  // fails.
  EXPECT_TRUE(sim_.frames(BODY_CONTROL).empty());
  EXPECT_EQ(tree.tickOnce(), NodeStatus::FAILURE);
  ASSERT_TRUE(sim_.waitFor(BODY_CONTROL, 1, 5s));
  const MotionFrame f = sim_.frames(BODY_CONTROL).front();
  EXPECT_EQ(f.ints[0], 0);
  EXPECT_EQ(f.floats, std::vector<float>({0, 0, 0}));
}

TEST_F(MotionControlTest, PoseControlSendsTheOperatorsPoseAndRefusesBadValues) {
  Set("PoseControl", "PoseRoll", 0.05f);
  Set("PoseControl", "PosePitch", 0.0f);
  Set("PoseControl", "PoseYaw", -0.1f);
  Set("PoseControl", "Rate", 2);
  EXPECT_EQ(Run("PoseControl"), NodeStatus::SUCCESS);
  ASSERT_TRUE(sim_.waitFor(POSE_CONTROL, 1, 5s));
  const MotionFrame f = sim_.frames(POSE_CONTROL).front();
  EXPECT_EQ(f.length, 40u);
  // Angles are sent as whole thousandths: 0.05 becomes 50 and -0.1 becomes -100. The last value is
  // the rate, unscaled.
  EXPECT_EQ(f.ints, std::vector<int32_t>({50, 0, -100, 0, 0, 0, 2}));

  struct Bad {
    float roll, yaw;
    int32_t rate;
  };
  // 3e6 is finite, but times 1000 it is 3e9, beyond the int32 limit of about 2.147e9, so it has to
  // be refused before the conversion.
  const Bad bads[] = {{std::nanf(""), 0, 1}, {0, INFINITY, 1}, {3e6f, 0, 1}, {0.1f, 0, -1}};
  sim_.clear();
  for (const Bad& b : bads) {
    Set("PoseControl", "PoseRoll", b.roll);
    Set("PoseControl", "PoseYaw", b.yaw);
    Set("PoseControl", "Rate", b.rate);
    DoingWorker::SetControlAbnormalStatus(0);
    EXPECT_EQ(Run("PoseControl"), NodeStatus::FAILURE) << b.roll << " " << b.yaw << " " << b.rate;
    EXPECT_EQ(Int("StandUp", "ErrorCode"), 1);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sim_.frames().empty());
}

TEST_F(MotionControlTest, RegistersEveryNodeAndTheShippedTreesBuild) {
  for (const char* node :
       {"MoveOver", "SwitchGait", "ControlSwitchGait", "AutoMode", "HandMode", "StandUp", "Force", "Walking",
        "Standing", "GetDown", "HandleControl", "SoftEnergency", "SoftEmergencyStopRecovery", "SwitchPosture",
        "SwitchBodyHeight", "SetBodyControlCount", "BodyControl", "WaitingBodyControl", "LogPositionOffset",
        "CheckPositionReached", "PoseControl", "MoveControl", "StartRL", "ExitRL", "IsStartRL", "IsMotionState",
        "IsChargeIdle", "ResetGaitAndBodyHeight"})
    EXPECT_TRUE(factory_.hasNodeType(node)) << node;
  // The shipped trees also use nodes that MotionControl does not register, and a tree naming an
  // unknown node is rejected. The null queues are enough here because the trees are registered but
  // not run.
  factory_.registerSimpleAction("TaskExport", [] { return NodeStatus::SUCCESS; });
  factory_.registerNodeType<TaskEntry>("TaskEntry", static_cast<ReadAndWriteQueue*>(nullptr));
  factory_.registerNodeType<ResponseBuilder>("ResponseBuilder", static_cast<ReadAndWriteQueue*>(nullptr));
  std::string text;
  ASSERT_TRUE(HandleWorker::ReadXmlFiles(MS_XML_DIR, text));
  // The text of the files is wrapped in a single root element, so that all the trees are
  // registered together.
  EXPECT_NO_THROW(factory_.registerBehaviorTreeFromText("<root BTCPP_format=\"4\">" + text + "</root>"));
}

// The shipped body-control tree drives the robot to a goal offset and stops.
TEST_F(MotionControlTest, BodyPositionTreeReachesTheGoalAndStops) {
  MotionControl::SetPauseScale(0.2);
  sim_.setDelay(50ms);
  sim_.setMotionState(3);
  sim_.setPose({1.0, 1.0, 0.5});
  ASSERT_TRUE(Settled("MotionState", 3));
  // Along the goal's heading the robot starts 0.4 * cos 0.8 + 0.3 * sin 0.8 = 0.49 short in x,
  // well over the 0.1 tolerance, so the tree cannot succeed without moving it.
  Set("Tasking", "PosX", 1.4f);
  Set("Tasking", "PosY", 1.3f);
  Set("Tasking", "AngleYaw", 0.8f);
  std::string text;
  ASSERT_TRUE(HandleWorker::ReadXmlFiles(MS_XML_DIR, text));
  factory_.registerSimpleAction("TaskExport", [] { return NodeStatus::SUCCESS; });
  factory_.registerNodeType<TaskEntry>("TaskEntry", static_cast<ReadAndWriteQueue*>(nullptr));
  factory_.registerNodeType<ResponseBuilder>("ResponseBuilder", static_cast<ReadAndWriteQueue*>(nullptr));
  BT::Tree tree = factory_.createTreeFromText(
      "<root BTCPP_format=\"4\" main_tree_to_execute=\"BodyPositionControl\">" + text + "</root>",
      BT::Blackboard::create());
  EXPECT_EQ(tree.tickWhileRunning(1ms), NodeStatus::SUCCESS);
  const test_doubles::RobotPose p = sim_.pose();
  EXPECT_NEAR(p.x, 1.4, 1e-3);
  EXPECT_NEAR(p.y, 1.3, 1e-3);
  EXPECT_NEAR(p.yaw, 0.8, 1e-3);
  // Two frames make up the whole run: one to start with the offset and one to end. The counter of
  // 1 below confirms that a single attempt was enough.
  ASSERT_EQ(Sent(BODY_CONTROL, 2), 2u);
  const auto body = sim_.frames(BODY_CONTROL);
  EXPECT_EQ(body[0].ints[0], 1);
  EXPECT_EQ(body[1].ints[0], 0);
  EXPECT_EQ(Int("BodyControl", "BodyControlCount"), 1);
}

class MotionSettingsTest : public MotionFixture {
 protected:
  MotionSettingsTest()
      : MotionFixture("[BODYCONTROL_CONFIG]\ntolerance_x = 1\ntolerance_y = 0.05\ntolerance_yaw = nan\n"
                      "bodycontrol_count = 3\n") {}
};

// Tolerances are taken as floats only, and only positive finite ones; the limit as an integer.
TEST_F(MotionSettingsTest, BodyControlSettingsKeepTheirDefaultsUnlessWellTyped) {
  // In TOML a bare 1 is an integer, so the default 0.1 stays; nan is a float but not finite, so
  // yaw keeps 10.
  EXPECT_FLOAT_EQ(motion_->tolerance_x(), 0.1f);
  EXPECT_FLOAT_EQ(motion_->tolerance_y(), 0.05f);
  EXPECT_FLOAT_EQ(motion_->tolerance_yaw(), 10.0f);
  EXPECT_EQ(motion_->bodycontrol_count(), 3);
  auto board = BT::Blackboard::create();
  BT::Tree tree = Tree("<SetBodyControlCount bodycontrol_count=\"{limit}\"/>", board);
  EXPECT_EQ(tree.tickOnce(), NodeStatus::SUCCESS);
  // The configured 3 reaches the tree through the blackboard in place of the default 1.
  EXPECT_EQ(board->get<int>("limit"), 3);
}

}  // namespace
