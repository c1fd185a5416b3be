// Parameters of the velocity safety filter, with the defaults the node starts from.
#pragma once

#include <string>
#include <vector>

namespace safety {

struct SafetyParams {
  int mode = 1;                          // initial velocity source: 1 handle, 2 "/cmd_vel"
  double vel_x_max = 0.6;                // m/s, handle scale in x
  double vel_y_max = 0.15;               // m/s, handle scale in y, bound of the sideways escape
  double vel_yaw_max = 0.45;             // rad/s, handle scale in yaw, bound of candidate yaw rates
  double vel_yaw_rate_while_move = 0.5;  // factor on the yaw rate while moving in x and y
  double acc_x = 0.47;                   // m/s^2
  double acc_y = 0.33;                   // m/s^2
  double acc_yaw = 8.0;                  // rad/s^2
  double len_base_front = 0.5;           // m, footprint ahead of the body origin
  double len_base_back = 0.65;           // m, footprint behind the body origin
  double len_base_back_yaw = 0.6;        // m, rear length while turning on the spot
  double len_base_side = 0.3;            // m, half width of the footprint
  int rate = 20;                         // Hz of the filter loop
  double predict_t_max = 2.6;            // s, prediction horizon
  double predict_dt = 0.01;              // s, integration step
  double delay_t = 0.1;                  // s, latency before a new command takes effect
  double detect_dt = 0.2;                // s, spacing of the footprint checks
  double vel_cost_weight = 1.0;          // weight of the yaw-rate deviation in a candidate's score
  bool only_brake = false;               // brake-only mode at start
  double slow_t = 1.0;                   // s, slow-down time to collision
  double stop_t = 1.0;                   // s, stop time to collision
  double slow_t_stair = 1.0;
  double stop_t_stair = 1.0;
  double slow_t_yaw = 1.0;
  double stop_t_yaw = 1.0;

  // Steps of predict_dt that cover the command latency.
  int delaySteps() const { return static_cast<int>(delay_t / predict_dt + 0.5); }
  // Entries of one predicted path: the horizon, the delay and the start.
  int pathCapacity() const { return static_cast<int>(predict_t_max / predict_dt + 0.5) + delaySteps() + 1; }

  // Names of the parameters whose values would make the filter hang, divide by zero or check an
  // empty footprint: steps, accelerations, footprint lengths, the loop rate and the yaw limit must
  // be positive and finite, the horizon finite. Empty when the set is usable.
  std::vector<std::string> invalidNames() const;

  // A pass rolls out up to 47 candidates, each integrated every predict_dt and checked against
  // the obstacle cloud every detect_dt over the horizon, and must end within its period 1/rate.
  // The step sizes are bounded so that the loop does at most this many integration steps and
  // footprint checks per candidate and second (at 20 Hz with a 2.6 s horizon: predict_dt at
  // least 0.001 s, detect_dt at least 0.05 s, a quarter of the default's spacing).
  static constexpr double kMaxStepsPerSecond = 54000.0;
  static constexpr double kMaxChecksPerSecond = 1040.0;
  double minPredictDt() const { return rate * (predict_t_max + delay_t) / kMaxStepsPerSecond; }
  double minDetectDt() const { return rate * predict_t_max / kMaxChecksPerSecond; }
  // One text per step size below its bound, e.g. "detect_dt 0.02 < 0.05"; empty when a pass fits.
  std::vector<std::string> stepFaults() const;
};

}  // namespace safety
