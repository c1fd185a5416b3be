// The terrain along the predicted path and the gait it asks for. No ROS in here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mode_selector/scan_preparation.h"
#include "mode_selector/selector_params.h"
#include "mode_selector/terrain_classifier.h"

namespace mode_selector {

constexpr int kGaitTrot = 0;
constexpr int kGaitSlope = 2;
constexpr int kGaitStair = 6;

struct Velocity {
  double vx = 0, vy = 0, w = 0;
};

// Predicted body motion from the odometry velocity toward the command: per axis a constant
// acceleration for a whole number of steps, then the command itself.
class MotionPrediction {
 public:
  MotionPrediction(const SelectorParams& params, const Velocity& odometry, const Velocity& command);
  // Integrates whole steps while steps x predict_dt < t.
  void advanceTo(double t);
  FootprintPose pose() const { return {yaw_, tx_, ty_}; }
  Velocity velocity() const { return {vx_, vy_, w_}; }
  int steps() const { return k_; }

 private:
  struct Ramp {
    double a = 0;
    int n = 0;
  };
  static Ramp MakeRamp(double d, double acc, double dt);
  void step();

  const SelectorParams& params_;
  Velocity command_;
  Ramp ramp_x_, ramp_y_, ramp_w_;
  double vx_, vy_, w_, yaw_ = 0, tx_ = 0, ty_ = 0, wvx_, wvy_;
  int k_ = 0;
};

enum class Outcome { kStair, kSlope, kFlat, kSparse };

// The horizon's outcome and the footprint corners of its passes (marker cloud, z 0).
struct HorizonResult {
  Outcome outcome = Outcome::kFlat;
  Cloud markers;
  int passes = 0;
};

// Footprint classes of one pass combined: -1 for an empty pass, else the footprint's class.
int CombineParts(int rear, int front);

// Runs the passes over a prepared scan: the current footprint, then one every detect_dt along
// the prediction, until a footprint that is not flat or the end of the horizon.
HorizonResult ScanHorizon(const SelectorParams& params, ScanPreparation& scan, const TerrainClassifier& classifier,
                          const Velocity& odometry, const Velocity& command, double body_pitch, std::ostream* trace);

// The gait request of one scan and the log line that goes with it.
struct GaitRequest {
  std::optional<int> gait;
  std::vector<std::string> warnings;
};

// Turns the horizon's outcome into gait requests, with the switch times and the count of flat
// scans that keep them from flapping. Times in seconds.
class GaitDecider {
 public:
  explicit GaitDecider(const SelectorParams& params) : params_(params) {}
  GaitRequest decide(Outcome outcome, int reported_gait, double body_pitch, double now);

  double slopeSwitchTime() const { return slope_switch_time_; }
  double stairSwitchTime() const { return stair_switch_time_; }
  int trotRequestCount() const { return trot_count_; }

 private:
  void request(GaitRequest& out, int gait, double now);
  void stair(GaitRequest& out, int reported, double now);
  void slope(GaitRequest& out, int reported, double now);
  void flat(GaitRequest& out, int reported, double body_pitch, double now);

  const SelectorParams& params_;
  double slope_switch_time_ = 0, stair_switch_time_ = 0;
  int trot_count_ = 0;
};

// The height-map mode request of a stair-detection result: keeps the stair type and asks for
// type + 2 while the producer reports another mode, once per change of either.
class HeightModeRequester {
 public:
  // The mode to publish for this detection message, if any.
  std::optional<int> onDetection(int data, std::optional<int> mode_state);
  int stairType() const { return stair_type_; }

 private:
  int stair_type_ = 1;
  std::optional<int> last_request_, state_at_request_;
};

}  // namespace mode_selector
