// VelocityCorrector: the prediction and correction of one filter pass, free of ROS.
//
// A pass predicts where the robot will be once a new command takes effect, rolls the command
// (and, if it collides, candidate velocities) out over the prediction horizon against the
// obstacle cloud, and picks the velocity to publish: the command itself, a slowed or turned
// one, zero, or a small nudge out of an obstacle. The obstacle cloud holds points in the body
// frame of the present pose (x forward, y left); every point is an obstacle.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include "safety/safety_params.h"
#include "safety/velocity_ring.h"

namespace safety {

using Cloud = pcl::PointCloud<pcl::PointXYZ>;

enum class LogLevel { kWarn, kError };
using LogSink = std::function<void(LogLevel, const std::string&)>;

// Filter states of a full pass.
constexpr int kStateNormal = 0;
constexpr int kStateCorrected = 1;

// What the loop hands a pass: the command as received, the current velocity, the slow and stop
// times set on their topics, the reported gait and the brake mode.
struct PassInput {
  Velocity command;
  Velocity current;
  double slow_t = 1.0;
  double stop_t = 1.0;
  int gait = 0;
  bool only_brake = false;
};

// What a pass publishes: the velocity, the filter state and the debug clouds. When the velocity
// comes from a roll-out that met no obstacle, the first corner's z is 1.0.
struct PassOutput {
  Velocity velocity;
  int state = kStateNormal;
  Cloud::Ptr path{new Cloud};
  Cloud::Ptr corners{new Cloud};
  Cloud::Ptr collision{new Cloud};
};

class VelocityCorrector {
 public:
  static constexpr int kGaitStair = 6;

  explicit VelocityCorrector(const SafetyParams& params, LogSink log = nullptr);

  // One full pass over a fresh map and command; keeps the hold latch and its counts across passes.
  PassOutput pass(const Cloud& obstacles, const PassInput& input);

  // Advances the state by steps of dt toward the target velocity, appending each step to the path.
  void predict(double& x, double& y, double& yaw, double& vx, double& vy, double& vyaw, double tvx, double tvy,
               double tvyaw, double dt, int steps);
  // The time-to-collision check of the command and the search for a safer velocity.
  void correctVelocity(const Cloud& obstacles, const Cloud::Ptr& path, const Cloud::Ptr& corners,
                       const Cloud::Ptr& collision, double x, double y, double yaw, double vx, double vy, double vyaw,
                       double cvx, double cvy, double cyaw, double& ovx, double& ovy, double& oyaw, double dt,
                       double detect_dt);
  // Nudges a stopped robot out of obstacle points inside its present footprint.
  void correctPosition(const Cloud& obstacles, double& vx, double& vy, double& vyaw);

  // The yaw rates tried around cyaw: cyaw, +5, -5, +10, -10 ... degrees, each limit once.
  std::vector<double> candidateYawRates(double cyaw) const;

  // Settings of the pass under way (pass() sets them; tests of the single steps may too).
  void setPassTimes(double slow_t, double stop_t) { slow_t_ = slow_t; stop_t_ = stop_t; }
  void setRear(double rear) { rear_ = rear; }
  void setOnlyBrake(bool only_brake) { only_brake_ = only_brake; }
  int state() const { return state_; }
  void setState(int state) { state_ = state; }
  bool holdLatched() const { return hold_latch_; }
  const std::vector<double>& pathX() const { return path_x_; }
  const std::vector<double>& pathY() const { return path_y_; }
  const std::vector<double>& pathYaw() const { return path_yaw_; }
  const SafetyParams& params() const { return params_; }

 private:
  struct RollOut;
  struct Candidate {
    double vx, vy, vyaw;
  };
  // Simulates motion toward a candidate and checks the footprint every detect_dt.
  RollOut rollOut(const Cloud& obstacles, double x, double y, double yaw, double vx, double vy, double vyaw,
                  const Candidate& target, double dt, double detect_dt, bool clearance, double& left,
                  double& right) const;
  void measureClearance(const Cloud& obstacles, double x, double y, double yaw, double& left, double& right) const;
  double scaledForward(double yawc, double cvx) const;
  void log(LogLevel level, const std::string& text) const;

  const SafetyParams params_;
  LogSink log_;
  double rear_;
  double slow_t_;
  double stop_t_;
  bool only_brake_;
  int state_ = kStateNormal;
  int stopped_passes_ = 0;
  int moving_passes_ = 0;
  bool hold_latch_ = false;
  std::vector<double> path_x_, path_y_, path_yaw_;
};

}  // namespace safety
