// Body position control and pose control: the nodes of MotionControl that drive the controller's
// own offset and pose motions, and the offset arithmetic they share.
#include "mission_server/tasks/body_control.h"

#include <cmath>
#include <limits>

#include "mission_server/core/data_worker.h"
#include "mission_server/motion/robot_commander.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/tasks/motion_control.h"

using BT::NodeStatus;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int kWaitBudget = 10;

float Float(const char* group, const char* key) { return DoingWorker::data_worker_->GetData(group, key).f; }
int32_t Int(const char* group, const char* key) { return DoingWorker::data_worker_->GetData(group, key).i; }

struct Pose {
  float x, y, z, yaw;
};
Pose Goal() { return {Float("Tasking", "PosX"), Float("Tasking", "PosY"), Float("Tasking", "PosZ"), Float("Tasking", "AngleYaw")}; }
Pose Robot() {
  return {Float("BasicStateInfo", "PosX"), Float("BasicStateInfo", "PosY"), Float("BasicStateInfo", "PosZ"),
          Float("BasicStateInfo", "Yaw")};
}

bool IsStairGait(int gait) { return gait == 6 || gait == 7 || gait == 8; }

// A value the controller gets multiplied by 1000 as an int32.
bool FitsPoseField(float v) {
  const float scaled = v * 1000.0f;
  return std::isfinite(scaled) && scaled > -2147483648.0f && scaled < 2147483648.0f;
}

}  // namespace

Vector RobotMove(const Vector& a, const Vector& b) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double c = std::cos(b.yaw);
  const double s = std::sin(b.yaw);
  return Vector(dx * c + dy * s, -dx * s + dy * c, b.yaw - a.yaw);
}

double WrapHeading(double radians) {
  if (!std::isfinite(radians)) return radians;
  double r = std::remainder(radians, 2 * kPi);  // in [-pi, pi]
  return r;
}

SetBodyControlCount::SetBodyControlCount(const std::string& name, const BT::NodeConfig& config, int limit)
    : BT::SyncActionNode(name, config), limit_(limit) {}

BT::PortsList SetBodyControlCount::providedPorts() { return {BT::OutputPort<int>("bodycontrol_count")}; }

NodeStatus SetBodyControlCount::tick() {
  setOutput("bodycontrol_count", limit_);  // unbound: ignored
  DoingWorker::data_worker_->UpdateData("BodyControl", "BodyControlCount", int32_t{0});
  DoingWorker::logger_->debug("设置最大位移控制次数: %d", limit_);
  return NodeStatus::SUCCESS;
}

// Sends the offset to the current goal along the goal's heading, then gives the controller 3 s.
NodeStatus MotionControl::BodyControl() {
  if (IsStairGait(Int("BasicStateInfo", "GaitState"))) return NodeStatus::SUCCESS;
  const Pose goal = Goal();
  const Pose robot = Robot();
  const float dx = goal.x - robot.x;
  const float dy = goal.y - robot.y;
  const float dyaw = static_cast<float>(WrapHeading(static_cast<double>(goal.yaw) - robot.yaw));
  const float c = std::cos(-goal.yaw);
  const float s = std::sin(-goal.yaw);
  const float x = c * dx - s * dy;
  const float y = s * dx + c * dy;
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(dyaw)) {
    DoingWorker::logger_->error("位移控制目标无效 (x y yaw): %f %f %f", x, y, dyaw);
    return NodeStatus::FAILURE;
  }
  RobotCommander::SendBodyControl("BODY_CONTROL", 1, x, y, dyaw);
  MotionPause(3000);
  return NodeStatus::SUCCESS;
}

// Waits up to 10 s for the controller to finish the offset, then always leaves body control; an
// offset the controller did not finish in time fails, so the tree can try again.
NodeStatus MotionControl::WaitingBodyControl(BT::TreeNode& node) {
  const int motion = Int("BasicStateInfo", "MotionState");
  const int gait = Int("BasicStateInfo", "GaitState");
  int left = BudgetLeft(node, kWaitBudget);
  if (left > 0 && motion != 3 && gait != 0x30) {
    DoingWorker::logger_->warn("当前步态:  %#X ,  当前运动状态:%#X", gait, motion);
    MotionPause(1000);
    KeepBudget(node, left - 1);
    return NodeStatus::RUNNING;
  }
  DoingWorker::logger_->debug("位移控制执行耗时约%d秒", 3 + kWaitBudget - left);
  RobotCommander::SendBodyControl("BODY_CONTROL", 0, 0, 0, 0);
  KeepBudget(node, kWaitBudget);
  if (left == 0) {
    DoingWorker::logger_->warn("位移控制退出并站住:  %d (x y yaw): %f %f %f", 0, 0.0, 0.0, 0.0);
    return NodeStatus::FAILURE;
  }
  DoingWorker::logger_->info("位移控制退出:  %d (x y yaw): %f %f %f", 0, 0.0, 0.0, 0.0);
  return NodeStatus::SUCCESS;
}

NodeStatus MotionControl::LogPositionOffset() {
  const Pose goal = Goal();
  const Pose robot = Robot();
  ZtLogger* log = DoingWorker::logger_;
  log->debug("位移控制的步态: %d", Int("BasicStateInfo", "GaitState"));
  log->debug("位移控制目标世界位置(xyz,yaw)：%f %f %f %f", goal.x, goal.y, goal.z, goal.yaw);
  log->debug("位移控制结果:当前世界位置(xyz,yaw)：%f %f %f %f", robot.x, robot.y, robot.z, robot.yaw);
  log->debug("位移控制结果:剩余世界位置偏差(xyz,yaw)：%f %f %f %f", goal.x - robot.x, goal.y - robot.y,
             goal.z - robot.z, goal.yaw - robot.yaw);
  const Vector offset = RobotMove(Vector(robot.x, robot.y, robot.yaw), Vector(goal.x, goal.y, goal.yaw));
  log->debug("位移控制结果:机器人参考位置偏差(xyz,yaw)：%f %f %f", offset.x, offset.y, offset.yaw);
  return NodeStatus::SUCCESS;
}

// Reached when every offset is strictly inside its tolerance; the heading offset is compared
// wrapped, so 3.1 against -3.1 is 0.08 apart. Counts the attempt either way.
NodeStatus MotionControl::CheckPositionReached() {
  const Pose goal = Goal();
  const Pose robot = Robot();
  const Vector offset = RobotMove(Vector(robot.x, robot.y, robot.yaw), Vector(goal.x, goal.y, goal.yaw));
  const double yaw = WrapHeading(offset.yaw);
  const bool reached = std::fabs(offset.x) < tolerance_x_ && std::fabs(offset.y) < tolerance_y_ &&
                       std::fabs(yaw) < tolerance_yaw_;
  const int count = Int("BodyControl", "BodyControlCount") + 1;
  DoingWorker::data_worker_->UpdateData("BodyControl", "BodyControlCount", int32_t(count));
  DoingWorker::logger_->debug(
      "位移控制结果:是否到达目标位置: %s, 实际偏差: [x=%f, y=%f, yaw=%f], 目标偏差: [x=%f, y=%f, yaw=%f], "
      "位移控制次数: %d / %d",
      reached ? "是" : "否", offset.x, offset.y, yaw, tolerance_x_, tolerance_y_, tolerance_yaw_, count,
      bodycontrol_count_);
  return reached ? NodeStatus::SUCCESS : NodeStatus::FAILURE;
}

// One pose command from the operator's values; values the controller cannot take (not finite, or
// beyond an int32 after scaling, or a negative rate) are refused before any frame.
NodeStatus MotionControl::PoseControl() {
  const float roll = Float("PoseControl", "PoseRoll");
  const float pitch = Float("PoseControl", "PosePitch");
  const float yaw = Float("PoseControl", "PoseYaw");
  const int32_t rate = Int("PoseControl", "Rate");
  if (!FitsPoseField(roll) || !FitsPoseField(pitch) || !FitsPoseField(yaw) || rate < 0) {
    DoingWorker::logger_->error("位姿控制参数无效(rpy rate): %f %f %f %d", roll, pitch, yaw, rate);
    DoingWorker::SetControlAbnormalStatus(1);
    return NodeStatus::FAILURE;
  }
  RobotCommander::SendPoseControl("POSE_CONTROL", roll, pitch, yaw, 0, 0, 0, rate);
  return NodeStatus::SUCCESS;
}
