/*
 * Turns a control request into one velocity command. MoveControl::tick has the TOML mapping
 * translate the request's type and command into a move kind, takes the speed from the first value
 * of the first item, and scales the kind's direction in kMoves with it. Missing values, an unknown
 * kind or an unusable number end in FAILURE before anything is sent.
 */
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "mission_server/bridge/ros_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/tasks/motion_control.h"

using BT::NodeStatus;

namespace {

struct MoveKind {
  const char* kind;
  float x, y, yaw;  // the direction, multiplied by the speed
  double default_speed;
};
constexpr MoveKind kMoves[] = {{"Forward", 1, 0, 0, 0.5},        {"Backward", -1, 0, 0, 0.5},
                               {"TurnLeft", 0, 0, 1, 0.35},      {"TurnRight", 0, 0, -1, 0.35},
                               {"TransverseLeft", 0, 1, 0, 0.15}, {"TransverseRight", 0, -1, 0, 0.15}};

// The leading decimal number of the text, 0 when it starts with none.
double LeadingNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  return end == begin ? 0.0 : v;
}

}  // namespace

MoveControl::MoveControl(const std::string& name, const BT::NodeConfig& config) : BT::SyncActionNode(name, config) {}

BT::PortsList MoveControl::providedPorts() {
  return {BT::InputPort<std::shared_ptr<Common::ExecData>>("exec", "")};
}

NodeStatus MoveControl::tick() {
  auto exec = getInput<std::shared_ptr<Common::ExecData>>("exec");
  if (!exec || !*exec) throw std::runtime_error("MoveControl without a request on \"exec\"");
  // Refers into the object that exec shares, so it stays valid as long as exec is in scope.
  const Common::ExecData& request = **exec;
  const std::string kind = DoingWorker::toml_worker_->GetMapping(request.type, request.command);
  DoingWorker::logger_->info("移动控制, %s-%s 映射: %s", request.type.c_str(), request.command.c_str(), kind.c_str());
  if (request.items.empty() || request.items.front().empty()) {
    DoingWorker::logger_->warn("没有参数, 无法执行移动控制");
    return NodeStatus::FAILURE;
  }
  const MoveKind* move = nullptr;
  for (const MoveKind& m : kMoves)
    if (kind == m.kind) move = &m;
  if (move == nullptr) return NodeStatus::FAILURE;
  const std::string& text = request.items.front().front();
  // Text without a leading number counts as speed 0 and so sends a zero velocity, not the default
  // speed.
  double v = LeadingNumber(text);
  // "nan", "inf" and numbers beyond float would reach the controller as garbage or undefined.
  if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) {
    DoingWorker::logger_->error("移动控制速度无效: %s", text.c_str());
    DoingWorker::SetControlAbnormalStatus(1);
    return NodeStatus::FAILURE;
  }
  // A negative number asks for the default speed and doesn't reverse the move; the direction comes
  // from kMoves alone. For TurnRight, "-1" gives a yaw of -0.35 and "0.2" gives -0.2.
  if (v < 0) v = move->default_speed;
  const float speed = static_cast<float>(v);
  DoingWorker::ros_worker_->CmdControl(move->x * speed, move->y * speed, move->yaw * speed);
  return NodeStatus::SUCCESS;
}
