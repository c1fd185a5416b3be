// Body position control: the pose record, the offset of a goal seen from the robot, and the node
// that hands the configured attempt limit to a tree.
#pragma once

#include <string>

#include "bt_engine/bt_factory.h"

// A planar pose: x, y in metres, yaw in radians.
struct Vector {
  Vector(double x_, double y_, double yaw_) : x(x_), y(y_), yaw(yaw_) {}
  double x;
  double y;
  double yaw;
};

// The offset of the goal b seen from the robot a, along the goal's heading; the heading offset is
// b.yaw - a.yaw, not wrapped.
Vector RobotMove(const Vector& a, const Vector& b);

// The heading difference folded into [-pi, pi].
double WrapHeading(double radians);

// Writes the attempt limit to "bodycontrol_count" and resets BodyControl/BodyControlCount.
class SetBodyControlCount : public BT::SyncActionNode {
 public:
  SetBodyControlCount(const std::string& name, const BT::NodeConfig& config, int limit);
  ~SetBodyControlCount() override = default;
  static BT::PortsList providedPorts();
  BT::NodeStatus tick() override;

 private:
  const int limit_;
};
