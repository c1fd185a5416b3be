/*
 * Predicts the body's motion, classifies the ground under footprints along it and turns the result
 * into gait and height-map mode requests. ScanHorizon drives a MotionPrediction, has the scan
 * collect the points of each pose and merges the rear and front classes with CombineParts. Its
 * outcome goes to GaitDecider, whose switch times and flat-scan count carry over from scan to
 * scan, so one decider must see the scans in time order. HeightModeRequester works apart from this
 * and keeps its own memory of the last request.
 */
#include "mode_selector/gait_decision.h"

#include <cmath>

namespace mode_selector {

// Yaw starts at zero, so the world-frame velocity of the first step equals the body-frame odometry
// velocity. The parameters are held by reference and must outlive the prediction.
MotionPrediction::MotionPrediction(const SelectorParams& params, const Velocity& odometry, const Velocity& command)
    : params_(params),
      command_(command),
      ramp_x_(MakeRamp(command.vx - odometry.vx, params.acc_x, params.predict_dt)),
      ramp_y_(MakeRamp(command.vy - odometry.vy, params.acc_y, params.predict_dt)),
      ramp_w_(MakeRamp(command.w - odometry.w, params.acc_yaw, params.predict_dt)),
      vx_(odometry.vx),
      vy_(odometry.vy),
      w_(odometry.w),
      wvx_(odometry.vx),
      wvy_(odometry.vy) {}

// The step count is cut to a whole number, so the ramp stops short and step() then jumps to the
// command. From 0 to 0.6 m/s at 0.47 m/s^2 and 0.1 s steps, 12 steps reach 0.564 and the 13th sets
// 0.6. A difference within 0.001 gets no ramp.
MotionPrediction::Ramp MotionPrediction::MakeRamp(double d, double acc, double dt) {
  if (d > 0.001) return {acc, static_cast<int>(d / acc / dt)};
  if (d < -0.001) return {-acc, static_cast<int>(-d / acc / dt)};
  return {};
}

void MotionPrediction::step() {
  const double dt = params_.predict_dt;
  vx_ = k_ < ramp_x_.n ? vx_ + ramp_x_.a * dt : command_.vx;
  vy_ = k_ < ramp_y_.n ? vy_ + ramp_y_.a * dt : command_.vy;
  const double w_next = k_ < ramp_w_.n ? w_ + ramp_w_.a * dt : command_.w;
  // Trapezoidal rule: yaw advances by the mean of the old and new rates, so this must come before
  // w_ is overwritten. The position below uses the same rule on velocities rotated by the new yaw.
  yaw_ += (w_ + w_next) / 2.0 * dt;
  w_ = w_next;
  const double c = std::cos(yaw_), s = std::sin(yaw_);
  const double wvx = c * vx_ - s * vy_, wvy = s * vx_ + c * vy_;
  tx_ += (wvx_ + wvx) / 2.0 * dt;
  ty_ += (wvy_ + wvy) / 2.0 * dt;
  wvx_ = wvx;
  wvy_ = wvy;
  ++k_;
}

void MotionPrediction::advanceTo(double t) {
  while (k_ * params_.predict_dt < t) step();
}

// A part with too few points takes the class of the other part, so one sparse half does not hide
// what the other shows. Stair outranks slope, and slope outranks flat.
int CombineParts(int rear, int front) {
  if (rear == kTooFewPoints && front == kTooFewPoints) return kTooFewPoints;
  if (rear == kTooFewPoints) rear = front;
  if (front == kTooFewPoints) front = rear;
  if (rear == kStair || front == kStair) return kStair;
  if (rear == kSlope || front == kSlope) return kSlope;
  return kFlat;
}

namespace {

void AppendCorners(const SelectorParams& params, const FootprintPose& pose, Cloud& markers) {
  Eigen::Vector2d corners[4];
  FootprintCorners(params, pose, corners);
  for (const auto& c : corners) markers.push_back(pcl::PointXYZ(c.x(), c.y(), 0.0f));
}

}  // namespace

HorizonResult ScanHorizon(const SelectorParams& params, ScanPreparation& scan, const TerrainClassifier& classifier,
                          const Velocity& odometry, const Velocity& command, double body_pitch, std::ostream* trace) {
  HorizonResult result;
  // Without a horizon there is no pass: the result is flat with no markers.
  if (params.predict_t <= 0) return result;
  MotionPrediction prediction(params, odometry, command);
  FootprintSets sets;
  double t = 0.0;
  bool sparse = false;
  for (;;) {
    const FootprintPose pose = prediction.pose();
    if (trace) *trace << " \n";
    scan.collect(result.passes == 0 ? nullptr : &pose, sets);
    AppendCorners(params, pose, result.markers);
    ++result.passes;
    const int rear = classifier.detect(sets.rear, sets.rear_normals, body_pitch);
    if (trace) *trace << "result " << 0 << " : " << rear << "\n";
    const int front = classifier.detect(sets.front, sets.front_normals, body_pitch);
    if (trace) *trace << "result " << 1 << " : " << front << "\n";
    const int found = CombineParts(rear, front);
    if (found == kStair || found == kSlope) {
      // The default 1.61 s horizon and 0.4 s spacing give floor(5.025) = 5 footprints, or 20
      // points. A stair found on the second pass has 8 points, so its corners are added three more
      // times.
      result.outcome = found == kStair ? Outcome::kStair : Outcome::kSlope;
      // Every scan shows the same number of footprints: the deciding one repeated.
      const size_t wanted = 4 * static_cast<size_t>(std::floor(params.predict_t / params.detect_dt + 1));
      while (result.markers.size() < wanted) AppendCorners(params, pose, result.markers);
      return result;
    }
    t += params.detect_dt;
    // Overwritten on each pass, so just the last footprint can make the horizon sparse; an earlier
    // empty one followed by flat ground still ends as flat.
    sparse = found == kTooFewPoints && t >= params.predict_t;
    if (t >= params.predict_t) break;
    prediction.advanceTo(t);
  }
  result.outcome = sparse ? Outcome::kSparse : Outcome::kFlat;
  return result;
}

void GaitDecider::request(GaitRequest& out, int gait, double now) {
  out.gait = gait;
  if (gait == kGaitStair) stair_switch_time_ = now;
  if (gait == kGaitSlope) slope_switch_time_ = now;
  out.warnings.push_back("gait switch to " + std::to_string(gait));
}

void GaitDecider::stair(GaitRequest& out, int reported, double now) {
  out.warnings.push_back("target gait : 6");
  if (reported == kGaitStair) return;
  // Holds a recent slope request for a while, so ground that alternates between the two classes
  // does not flip the gait on each scan. slope() does the same in the other direction.
  if (reported == kGaitSlope && now - slope_switch_time_ < params_.slope_to_stair_dt_threshold) {
    out.warnings.push_back("gait want to switch to 6, but keep 2 becase of timer.");
    return;
  }
  request(out, kGaitStair, now);
}

void GaitDecider::slope(GaitRequest& out, int reported, double now) {
  out.warnings.push_back("target gait : 2");
  if (reported == kGaitSlope) return;
  if (reported == kGaitStair && now - stair_switch_time_ < params_.stair_to_slope_dt_threshold) {
    out.warnings.push_back("gait want to switch to 2, but keep 6 becase of timer.");
    return;
  }
  request(out, kGaitSlope, now);
}

void GaitDecider::flat(GaitRequest& out, int reported, double body_pitch, double now) {
  // Level ground under a tilted body is no reason to trot: a trotting robot is sent to the slope
  // gait, another gait is kept, and the flat count starts again.
  if (std::fabs(body_pitch) > params_.base_pitch_threshold) {
    trot_count_ = 0;
    if (reported == kGaitTrot) {
      out.gait = kGaitSlope;
      slope_switch_time_ = now;
      out.warnings.push_back("need trot but pitch angle is too big, gait switch to 2");
    } else {
      out.warnings.push_back("need trot but pitch angle is too big, keep gait : " + std::to_string(reported));
    }
    return;
  }
  out.warnings.push_back("target gait : 0");
  if (reported == kGaitTrot) return;
  // With a threshold of 2, the first flat scan only counts and the second may switch. The count is
  // kept while the stair timer holds, so the first flat scan after the timer ends can switch at
  // once.
  ++trot_count_;
  if (trot_count_ < params_.want_to_switch_to_trot_count_threshold) {
    out.warnings.push_back("gait want to switch to 0, but keep current gait becase of count threshold.");
  } else if (reported == kGaitStair && now - stair_switch_time_ < params_.stair_to_trot_dt_threshold) {
    out.warnings.push_back("gait want to switch to 0, but keep 6 becase of timer.");
  } else {
    request(out, kGaitTrot, now);
    trot_count_ = 0;
  }
}

GaitRequest GaitDecider::decide(Outcome outcome, int reported_gait, double body_pitch, double now) {
  GaitRequest out;
  switch (outcome) {
    case Outcome::kStair:
      stair(out, reported_gait, now);
      trot_count_ = 0;
      break;
    case Outcome::kSlope:
      slope(out, reported_gait, now);
      trot_count_ = 0;
      break;
    case Outcome::kSparse:
      trot_count_ = 0;
      out.warnings.push_back("points num is too small, keep gait : " + std::to_string(reported_gait));
      break;
    case Outcome::kFlat: flat(out, reported_gait, body_pitch, now); break;
  }
  return out;
}

std::optional<int> HeightModeRequester::onDetection(int data, std::optional<int> mode_state) {
  // Zero leaves the remembered type alone. The type is stored even before a mode state is known,
  // so a later message can use it.
  if (data != 0) stair_type_ = data;
  if (!mode_state) return std::nullopt;
  const int wanted = stair_type_ + 2;
  if (wanted == *mode_state) return std::nullopt;
  // Asked already for this mode while the producer reported this state: it has the request.
  if (last_request_ == wanted && state_at_request_ == mode_state) return std::nullopt;
  // With type 1 and reported mode 0, mode 3 is asked for once; a repeat with both values unchanged
  // returns nothing, while a reported change to 1 asks again.
  last_request_ = wanted;
  state_at_request_ = mode_state;
  return wanted;
}

}  // namespace mode_selector
