// The motion nodes on a real configuration set and store, the real ROS mirror and motion-host
// link, against the locomotion simulator under a real ROS master.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "conf_fixture.h"
#include "mission_server/bridge/ros_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/motion/robot_commander.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/tasks/call_event.h"
#include "mission_server/tasks/check_status.h"
#include "mission_server/tasks/check_task.h"
#include "mission_server/tasks/motion_control.h"
#include "mission_server/tasks/nav_exec.h"
#include "mission_server/tasks/reconfigure_nodes.h"
#include "test_doubles/locomotion_sim.h"

// Runs the motion nodes in the test process against a simulated robot. The constructor points the
// configuration at the simulator's port, then builds configuration, store, ROS worker, robot
// commander and the node registrars, which share one behavior tree factory. A test ticks a node
// from XML text, then looks at the node status, the store or the frames the simulator received.
// DoingWorker's pointers, RobotCommander and the pause scale belong to the process, so two
// fixtures alive at once would overwrite each other, and the destructor puts them back.
class MotionFixture : public ::testing::Test {
 protected:
  // extra_config: more lines of the override config.toml; nav_config_new: the override file.
  explicit MotionFixture(const std::string& nav_config_new = "") : logger_("BtDoing") {
    // The override files go in before TomlWorker is built on the same tree, so its settings
    // already name the simulator's port.
    ConfTree::Write(tree_.override_dir() + "config.toml",
                    "MOTION_IP = \"127.0.0.1\"\nMOTION_PORT = " + std::to_string(sim_.port()) + "\n");
    if (!nav_config_new.empty()) ConfTree::Write(tree_.override_dir() + "nav_config_new.toml", nav_config_new);
    config_ = std::make_unique<TomlWorker>("m41", tree_.program_dir());
    store_ = std::make_unique<DataWorker>(config_.get());
    // These are raw pointers to objects the fixture owns. They are set before the ROS worker, the
    // commander and the registrars are built, so code that goes through DoingWorker finds them
    // filled.
    DoingWorker::toml_worker_ = config_.get();
    DoingWorker::data_worker_ = store_.get();
    DoingWorker::logger_ = &logger_;
    ros_worker_ = std::make_unique<ROSWorker>(config_.get(), store_.get());
    DoingWorker::ros_worker_ = ros_worker_.get();
    RobotCommander::Init();
    call_event_ = std::make_unique<CallEvent>(&factory_);
    check_ = std::make_unique<CheckStatus>(&factory_);
    selectors_ = std::make_unique<CheckTask>(&factory_);
    motion_ = std::make_unique<MotionControl>(&factory_);
    navigation_ = std::make_unique<NavExec>(&factory_);  // the shipped trees use every registrar
    reconfiguration_ = std::make_unique<Reconfigure>(&factory_);
    MotionControl::SetPauseScale(0.1);
  }
  ~MotionFixture() override {
    MotionControl::SetPauseScale(1.0);
    // The flag is static, so a test that clears it would otherwise leave it false for the next
    // one.
    CleanHandler::run_loop = true;
    // The registrars and the commander go while the ROS worker, configuration and store still
    // exist. The last two are destroyed as members after this body, when DoingWorker no longer
    // points at them.
    reconfiguration_.reset();
    navigation_.reset();
    motion_.reset();
    RobotCommander::Delete();
    ros_worker_.reset();
    DoingWorker::ros_worker_ = nullptr;
    DoingWorker::toml_worker_ = nullptr;
    DoingWorker::data_worker_ = nullptr;
    DoingWorker::logger_ = nullptr;
  }

  static std::string Document(const std::string& body) {
    return "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\"><BehaviorTree ID=\"Main\">" + body +
           "</BehaviorTree></root>";
  }
  BT::Tree Tree(const std::string& body, BT::Blackboard::Ptr board = BT::Blackboard::create()) {
    return factory_.createTreeFromText(Document(body), board);
  }
  // Runs one node to its end.
  BT::NodeStatus Run(const std::string& node) {
    // The text goes inside one self-closing tag, so it may carry attributes but no children.
    BT::Tree tree = Tree("<" + node + "/>");
    return tree.tickWhileRunning(std::chrono::milliseconds(1));
  }

  int32_t Int(const char* group, const char* key) { return store_->GetData(group, key).i; }
  float Float(const char* group, const char* key) { return store_->GetData(group, key).f; }
  void Set(const char* group, const char* key, int32_t v) { store_->UpdateData(group, key, v); }
  void Set(const char* group, const char* key, float v) { store_->UpdateData(group, key, v); }
  // Waits until the mirror shows the simulator's state.
  bool Mirrored(const char* key, int32_t value) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Int("BasicStateInfo", key) != value && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Int("BasicStateInfo", key) == value;
  }
  // Reported, and no older report in flight: the simulator streams at 10 Hz.
  bool Settled(const char* key, int32_t value) {
    if (!Mirrored(key, value)) return false;
    // 250 ms spans two report periods of 100 ms, so a late older report would show by now. The
    // second check polls again instead of failing at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return Mirrored(key, value);
  }

  // The frames with this code once n have arrived (and nothing more is in flight).
  size_t Sent(uint32_t code, size_t n) {
    // A timeout is not reported here; it shows as a count below n. The pause afterwards lets
    // surplus frames raise the count above n.
    sim_.waitFor(code, n, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return sim_.count(code);
  }

  test_doubles::LocomotionSim sim_;
  ConfTree tree_;
  std::unique_ptr<TomlWorker> config_;
  std::unique_ptr<DataWorker> store_;
  ZtLogger logger_;
  std::unique_ptr<ROSWorker> ros_worker_;
  // Declared before the registrars, so it is destroyed after them.
  BT::BehaviorTreeFactory factory_;
  std::unique_ptr<CallEvent> call_event_;
  std::unique_ptr<CheckStatus> check_;
  std::unique_ptr<CheckTask> selectors_;
  std::unique_ptr<MotionControl> motion_;
  std::unique_ptr<NavExec> navigation_;
  std::unique_ptr<Reconfigure> reconfiguration_;
};
