/*
 * Chooses the velocity for one filter pass by simulating the robot's footprint against an obstacle
 * cloud. pass picks the times and the footprint's rear, predicts the state after the command
 * delay, lets correctVelocity judge the command, falls back on correctPosition when the result is
 * zero, and applies a hold latch last. Motion does the integration, for predict over the delay and
 * for rollOut toward a candidate. rear_, the times, only_brake_ and state_ are set anew by each
 * pass, while the latch and its two counters last between passes.
 */
#include "safety/velocity_corrector.h"

#include <algorithm>
#include <cmath>

namespace safety {

namespace {

constexpr double kZero = 0.001;          // a velocity component below this counts as zero
constexpr double kFiveDegrees = 0.08726646259971647;
constexpr int kYawSteps = 11;
constexpr double kBrakeSideBound = 0.01;  // brake-only mode: sideways and yaw parts that count
constexpr double kBrakeSlowFactor = 0.7;
constexpr double kMovingBound = 0.02;     // vx and vy both above: the yaw rate is damped
constexpr double kClearanceFree = 0.3;    // both clearances above: no sideways escape
constexpr double kNudge = 0.03;           // m/s, escape out of an obstacle
constexpr double kNudgeCentre = 0.29;     // |x| below: a point counts by its side
constexpr double kNudgeSide = 0.21;       // |y| above: a point counts by its side
constexpr double kFreeMark = 1.0;

bool isZero(double v) { return std::fabs(v) < kZero; }
bool allZero(double a, double b, double c) { return isZero(a) && isZero(b) && isZero(c); }

// One axis' ramp toward a target: constant acceleration for n steps, then the target.
struct Ramp {
  double acc = 0.0;
  int n = 0;
  double target = 0.0;

  // The division is cut to whole steps and the step after the ramp lands on the target, so the
  // ramp does not overshoot. From 0 to 0.6 m/s at 0.47 m/s^2 and 0.01 s, 127 steps reach 0.5969
  // and the next gives 0.6. A difference within kZero takes the target at once.
  Ramp(double start, double to, double limit, double dt) : target(to) {
    const double diff = to - start;
    if (diff > kZero) {
      acc = limit;
      n = static_cast<int>(diff / limit / dt);
    } else if (diff < -kZero) {
      acc = -limit;
      n = static_cast<int>(-diff / limit / dt);
    }
  }
  double next(double v, int i, double dt) const { return i < n ? v + acc * dt : target; }
};

// Pose and velocity integrated with the trapezoid rule in yaw and in world velocity.
struct Motion {
  double x, y, yaw, vx, vy, vyaw;
  Ramp rx, ry, ryaw;
  double wx, wy;  // world velocity
  int steps = 0;

  Motion(const SafetyParams& p, double x0, double y0, double yaw0, double vx0, double vy0, double vyaw0, double tvx,
         double tvy, double tvyaw, double dt)
      : x(x0), y(y0), yaw(yaw0), vx(vx0), vy(vy0), vyaw(vyaw0),
        rx(vx0, tvx, p.acc_x, dt), ry(vy0, tvy, p.acc_y, dt), ryaw(vyaw0, tvyaw, p.acc_yaw, dt) {
    wx = std::cos(yaw) * vx - std::sin(yaw) * vy;
    wy = std::sin(yaw) * vx + std::cos(yaw) * vy;
  }

  // Yaw advances first because the new world velocity is turned by the new heading. The old
  // velocities are overwritten last, since the means for yaw and position need them.
  void step(double dt) {
    const int i = steps++;
    const double nvx = rx.next(vx, i, dt);
    const double nvy = ry.next(vy, i, dt);
    const double nvyaw = ryaw.next(vyaw, i, dt);
    yaw += (vyaw + nvyaw) / 2.0 * dt;
    const double nwx = std::cos(yaw) * nvx - std::sin(yaw) * nvy;
    const double nwy = std::sin(yaw) * nvx + std::cos(yaw) * nvy;
    x += (wx + nwx) / 2.0 * dt;
    y += (wy + nwy) / 2.0 * dt;
    vx = nvx;
    vy = nvy;
    vyaw = nvyaw;
    wx = nwx;
    wy = nwy;
  }
};

void copyCloud(const Cloud& from, const Cloud::Ptr& to) {
  if (to) *to = from;
}

}  // namespace

struct VelocityCorrector::RollOut {
  bool collides = false;
  // Steps done at the colliding check, or at the last check when nothing was hit; times dt this is
  // the time to collision.
  int steps = 0;
  Cloud path, corners, collision;
};

VelocityCorrector::VelocityCorrector(const SafetyParams& params, LogSink log)
    : params_(params), log_(std::move(log)), rear_(params.len_base_back), slow_t_(params.slow_t),
      stop_t_(params.stop_t), only_brake_(params.only_brake) {
  const size_t capacity = static_cast<size_t>(std::max(0, params_.pathCapacity()));
  path_x_.reserve(capacity);
  path_y_.reserve(capacity);
  path_yaw_.reserve(capacity);
}

void VelocityCorrector::log(LogLevel level, const std::string& text) const {
  if (log_) log_(level, text);
}

PassOutput VelocityCorrector::pass(const Cloud& obstacles, const PassInput& in) {
  const SafetyParams& p = params_;
  double slow = in.slow_t, stop = in.stop_t;
  if (in.gait == kGaitStair) {
    slow = p.slow_t_stair;
    stop = p.stop_t_stair;
  }
  double cvx = in.command.vx, cvy = in.command.vy, cyaw = in.command.vyaw;
  rear_ = p.len_base_back;
  if (isZero(cvx) && isZero(cvy) && !isZero(cyaw)) {  // turning on the spot
    rear_ = p.len_base_back_yaw;
    slow = p.slow_t_yaw;
    stop = p.stop_t_yaw;
  } else if (!isZero(cyaw) && (!isZero(cvx) || !isZero(cvy))) {  // turning while moving
    rear_ = p.len_base_back - 0.02;
  }
  // Damped after rear_ was chosen from the command as received: 0.4 rad/s becomes 0.2 with the
  // default factor.
  if (std::fabs(cvx) >= kMovingBound && std::fabs(cvy) >= kMovingBound) cyaw *= p.vel_yaw_rate_while_move;
  setPassTimes(slow, stop);
  only_brake_ = in.only_brake;

  PassOutput out;
  state_ = kStateNormal;
  double x = 0.0, y = 0.0, yaw = 0.0;
  double vx = in.current.vx, vy = in.current.vy, vyaw = in.current.vyaw;
  // The target equals the current velocity, so the ramps are empty and the robot coasts through
  // the delay, 10 steps of 0.01 s by default. Roll-outs start from this later pose, still
  // expressed in the present body frame.
  predict(x, y, yaw, vx, vy, vyaw, vx, vy, vyaw, p.predict_dt, p.delaySteps());

  double ovx = 0.0, ovy = 0.0, oyaw = 0.0;
  correctVelocity(obstacles, out.path, out.corners, out.collision, x, y, yaw, vx, vy, vyaw, cvx, cvy, cyaw, ovx, ovy,
                  oyaw, p.predict_dt, p.detect_dt);
  if (only_brake_ && (std::fabs(cvy) > kZero || std::fabs(cyaw) > kZero) && std::fabs(ovy) < kZero &&
      std::fabs(oyaw) < kZero) {
    // Brake-only mode dropped the sideways and turning parts: judge what is left on its own path.
    cvx = ovx;
    cvy = ovy;
    cyaw = oyaw;
    // Drops the debug clouds of the first judgement. state_ is kept, so the pass still reports a
    // correction when the reduced command turns out free.
    out = PassOutput();
    correctVelocity(obstacles, out.path, out.corners, out.collision, x, y, yaw, vx, vy, vyaw, cvx, cvy, cyaw, ovx,
                    ovy, oyaw, p.predict_dt, p.detect_dt);
  }

  if (allZero(ovx, ovy, oyaw)) correctPosition(obstacles, ovx, ovy, oyaw);
  if (allZero(ovx, ovy, oyaw)) {
    if (!allZero(cvx, cvy, cyaw)) {
      // Stops count for non-zero commands; a commanded standstill changes neither counter. The
      // third stop without motion in between sets the latch. After that, two moving results are
      // still published as zero and the third one goes out, which damps flicker between stop and
      // go.
      ++stopped_passes_;
      moving_passes_ = 0;
      if (stopped_passes_ > 2) hold_latch_ = true;
    }
  } else {
    ++moving_passes_;
    stopped_passes_ = 0;
    if (moving_passes_ > 2) {
      hold_latch_ = false;
    } else if (hold_latch_) {
      ovx = ovy = oyaw = 0.0;
    }
  }
  out.velocity = {ovx, ovy, oyaw};
  out.state = state_;
  path_x_.clear();
  path_y_.clear();
  path_yaw_.clear();
  return out;
}

void VelocityCorrector::predict(double& x, double& y, double& yaw, double& vx, double& vy, double& vyaw, double tvx,
                                double tvy, double tvyaw, double dt, int steps) {
  Motion m(params_, x, y, yaw, vx, vy, vyaw, tvx, tvy, tvyaw, dt);
  for (int i = 0; i < steps; ++i) {
    m.step(dt);
    path_x_.push_back(m.x);
    path_y_.push_back(m.y);
    path_yaw_.push_back(m.yaw);
  }
  x = m.x;
  y = m.y;
  yaw = m.yaw;
  vx = m.vx;
  vy = m.vy;
  vyaw = m.vyaw;
}

// Lowers left and right to the smallest gap beside the footprint, so repeated calls keep the
// minimum along a path and the caller must supply the starting values. With a half width of 0.3, a
// point at yr = 0.45 gives left = 0.15.
void VelocityCorrector::measureClearance(const Cloud& obstacles, double x, double y, double yaw, double& left,
                                         double& right) const {
  const double c = std::cos(yaw), s = std::sin(yaw);
  const double front = params_.len_base_front, side = params_.len_base_side;
  for (const auto& pt : obstacles.points) {
    const double dx = pt.x - x, dy = pt.y - y;
    const double xr = c * dx + s * dy;
    const double yr = -s * dx + c * dy;
    if (xr < -rear_ || xr > front) continue;
    if (yr > side) left = std::min(left, yr - side);
    if (yr < -side) right = std::min(right, -side - yr);
  }
}

VelocityCorrector::RollOut VelocityCorrector::rollOut(const Cloud& obstacles, double x, double y, double yaw,
                                                      double vx, double vy, double vyaw, const Candidate& target,
                                                      double dt, double detect_dt, bool clearance, double& left,
                                                      double& right) const {
  // The footprint test is done in single precision lengths, as the corners are.
  const float front = static_cast<float>(params_.len_base_front);
  const float rear = static_cast<float>(rear_);
  const float side = static_cast<float>(params_.len_base_side);
  const double corner_xy[4][2] = {{front, side}, {front, -side}, {-rear, -side}, {-rear, side}};

  // The motion does not depend on the obstacles: integrate it first, so that the points that no
  // footprint of this roll-out can reach are dropped once instead of at every check.
  struct Check {
    double x, y, yaw, c, s;
    int steps;
  };
  std::vector<Check> checks;
  Motion m(params_, x, y, yaw, vx, vy, vyaw, target.vx, target.vy, target.vyaw, dt);
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  // The start pose itself is not checked, so a robot already touching an obstacle can be found
  // free if its motion leaves the obstacle within detect_dt.
  for (double t = detect_dt; t < params_.predict_t_max; t += detect_dt) {
    while (m.steps * dt < t) m.step(dt);
    const Check k{m.x, m.y, m.yaw, std::cos(m.yaw), std::sin(m.yaw), m.steps};
    for (const auto& cxy : corner_xy) {
      const double px = k.x + k.c * cxy[0] - k.s * cxy[1], py = k.y + k.s * cxy[0] + k.c * cxy[1];
      min_x = std::min(min_x, px);
      max_x = std::max(max_x, px);
      min_y = std::min(min_y, py);
      max_y = std::max(max_y, py);
    }
    checks.push_back(k);
  }
  // Spare room for rounding, so the box does not drop a point that the exact test below would
  // accept.
  constexpr double kBoxMargin = 1e-3;
  std::vector<const pcl::PointXYZ*> near;
  for (const auto& pt : obstacles.points) {
    const bool inside = (pt.x > min_x - kBoxMargin) & (pt.x < max_x + kBoxMargin) & (pt.y > min_y - kBoxMargin) &
                        (pt.y < max_y + kBoxMargin);
    if (inside) near.push_back(&pt);
  }

  RollOut r;
  r.steps = m.steps;
  for (const Check& k : checks) {
    r.path.push_back(pcl::PointXYZ(k.x, k.y, 0.0f));
    for (const auto& cxy : corner_xy) {
      r.corners.push_back(pcl::PointXYZ(k.x + k.c * cxy[0] - k.s * cxy[1], k.y + k.s * cxy[0] + k.c * cxy[1], 0.0f));
    }
    for (const pcl::PointXYZ* pt : near) {
      const double dx = pt->x - k.x, dy = pt->y - k.y;
      const double xr = k.c * dx + k.s * dy;
      const double yr = -k.s * dx + k.c * dy;
      // Non-short-circuit: on a large cloud the outcome of each bound is unpredictable.
      const bool inside = (-rear < xr) & (xr < front) & (-side < yr) & (yr < side);
      if (inside) r.collision.push_back(*pt);
    }
    if (!r.collision.empty()) {
      r.collides = true;
      r.steps = k.steps;
      return r;
    }
    if (clearance) measureClearance(obstacles, k.x, k.y, k.yaw, left, right);
  }
  return r;
}

// The first step past a limit is replaced by the limit and later ones are left out, because the
// second test needs the previous step to be still inside. With cyaw = 0.4 and a limit of 0.45 the
// list starts 0.4, 0.45, 0.3127, 0.2255. At most 1 + 2 * 11 = 23 rates result.
std::vector<double> VelocityCorrector::candidateYawRates(double cyaw) const {
  const double limit = params_.vel_yaw_max;
  std::vector<double> rates{cyaw};
  for (int i = 1; i <= kYawSteps; ++i) {
    const double step = i * kFiveDegrees;
    if (cyaw + step < limit) {
      rates.push_back(cyaw + step);
    } else if (cyaw + step - kFiveDegrees < limit) {
      rates.push_back(limit);
    }
    if (cyaw - step > -limit) {
      rates.push_back(cyaw - step);
    } else if (cyaw - step + kFiveDegrees > -limit) {
      rates.push_back(-limit);
    }
  }
  return rates;
}

// Falls linearly to zero at vel_yaw_max: 0.6 m/s at a yaw rate of 0.225 out of 0.45 becomes 0.3.
// The floor of 0 keeps a yaw rate above the limit from reversing the motion.
double VelocityCorrector::scaledForward(double yawc, double cvx) const {
  return std::max(0.0, 1.0 - std::fabs(yawc) / params_.vel_yaw_max) * cvx;
}

// A free command passes unchanged. After a collision, brake-only mode and commands without forward
// speed are settled by time alone; the rest go through two searches, where a free candidate of the
// second wins at once and otherwise the best-scoring colliding one must have its collision far
// enough off.
void VelocityCorrector::correctVelocity(const Cloud& obstacles, const Cloud::Ptr& path, const Cloud::Ptr& corners,
                                        const Cloud::Ptr& collision, double x, double y, double yaw, double vx,
                                        double vy, double vyaw, double cvx, double cvy, double cyaw, double& ovx,
                                        double& ovy, double& oyaw, double dt, double detect_dt) {
  const double delay = params_.delay_t;
  double left = 100.0, right = 100.0;
  const auto roll = [&](const Candidate& c, bool clearance = false) {
    return rollOut(obstacles, x, y, yaw, vx, vy, vyaw, c, dt, detect_dt, clearance, left, right);
  };
  const auto emit = [&](const Candidate& v, const RollOut& r, bool free) {
    ovx = v.vx;
    ovy = v.vy;
    oyaw = v.vyaw;
    copyCloud(r.path, path);
    copyCloud(r.corners, corners);
    copyCloud(r.collision, collision);
    if (free && corners && !corners->empty()) corners->points[0].z = kFreeMark;
  };

  const Candidate command{cvx, cvy, cyaw};
  RollOut first = roll(command);
  if (!first.collides) {
    emit(command, first, true);
    return;
  }
  state_ = kStateCorrected;
  const double t_collision = first.steps * dt;

  if (only_brake_) {
    // With stop 1.0 s, slow 1.5 s and delay 0.1 s, a straight 0.6 m/s that collides at 0.8 s stops
    // (0.9 < 1.0), and one that collides at 1.2 s is slowed to 0.42 m/s (1.3 < 1.5).
    const double t = t_collision + delay;
    const bool straight = std::fabs(cvy) < kBrakeSideBound && std::fabs(cyaw) < kBrakeSideBound;
    Candidate v = command;
    if (t < stop_t_) {
      v = straight ? Candidate{0.0, 0.0, 0.0} : Candidate{cvx, 0.0, 0.0};
    } else if (t < slow_t_) {
      v = straight ? Candidate{kBrakeSlowFactor * cvx, kBrakeSlowFactor * cvy, kBrakeSlowFactor * cyaw}
                   : Candidate{cvx, 0.0, 0.0};
    }
    emit(v, first, false);
    return;
  }

  log(LogLevel::kWarn, "Input velocity need correct !!!");
  // With no forward speed to scale, the searches are skipped: the command goes out unchanged if
  // the collision lies beyond the stop time, else zero does.
  if (isZero(cvx)) {
    const bool pass = t_collision + delay > stop_t_;
    emit(pass ? command : Candidate{0.0, 0.0, 0.0}, first, false);
    return;
  }

  Candidate best = command;
  double best_score = t_collision;
  RollOut best_roll = std::move(first);
  const std::vector<double> rates = candidateYawRates(cyaw);
  const auto compete = [&](const Candidate& c, RollOut&& r) {
    // Time to collision less a charge for leaving the commanded yaw rate: a collision at 1.2 s
    // with 0.0873 rad/s of deviation scores 1.1127 at weight 1. A tie keeps the earlier candidate.
    const double score = r.steps * dt - params_.vel_cost_weight * std::fabs(c.vyaw - cyaw);
    if (score > best_score) {
      best_score = score;
      best = c;
      best_roll = std::move(r);
    }
  };

  // Search 1: turn away at a forward speed scaled down with the yaw rate.
  bool found_free = false;
  for (size_t i = 1; i < rates.size() && !found_free; ++i) {
    const Candidate c{scaledForward(rates[i], cvx), 0.0, rates[i]};
    RollOut r = roll(c);
    if (!r.collides) {
      best = c;
      best_roll = std::move(r);
      found_free = true;
    } else {
      compete(c, std::move(r));
    }
  }
  if (!found_free) {
    // Nothing clears by turning: measure the room on both sides along the best path.
    measureClearance(obstacles, 0.0, 0.0, 0.0, left, right);
    // Repeated for its effect on left and right; the returned roll-out is not needed.
    roll(best, true);
  }

  // Search 2: every yaw rate again, with a sideways part toward the side with more room.
  best_score = 0.0;
  // Unless a candidate of this search scores above zero, the final test sees the delay alone.
  best_roll.steps = 0;
  double lateral = 0.0;
  // A free find in search 1 leaves both clearances at 100, so lateral stays 0 and the loop below
  // meets that candidate again, unless the slowed command at its own yaw rate is already free.
  if (!(left > kClearanceFree && right > kClearanceFree)) {
    // Positive is left: 0.5 m of room on the left and 0.1 m on the right give 0.2, clamped to 0.15
    // m/s by default.
    lateral = std::clamp((left - right) * 0.5, -params_.vel_y_max, params_.vel_y_max);
  }
  for (double rate : rates) {
    const Candidate c{scaledForward(rate, cvx), lateral, rate};
    RollOut r = roll(c);
    if (!r.collides) {
      emit(c, r, true);
      return;
    }
    compete(c, std::move(r));
  }
  if (best_roll.steps * dt + delay < slow_t_) {
    emit(Candidate{0.0, 0.0, 0.0}, best_roll, false);
    log(LogLevel::kError, "No available velocity !!!");
  } else {
    emit(best, best_roll, false);
  }
}

// Works on the present pose, not the predicted one, and expects velocities near zero, since an
// axis without a nudge is left as it was. A point at (0.4, 0.1) counts as front and gives vx =
// -0.03; one at (0.4, 0.25) counts as left and gives vy = -0.03. Hits on opposite sides cancel
// each other.
void VelocityCorrector::correctPosition(const Cloud& obstacles, double& vx, double& vy, double& vyaw) {
  (void)vyaw;  // the yaw rate is never nudged
  bool left = false, right = false, front = false, behind = false;
  const double len_front = params_.len_base_front, side = params_.len_base_side;
  for (const auto& pt : obstacles.points) {
    if (!(-rear_ < pt.x && pt.x < len_front && std::fabs(pt.y) < side)) continue;
    if (std::fabs(pt.x) < kNudgeCentre) {
      (pt.y > 0 ? left : right) = true;
    } else if (pt.y > kNudgeSide) {
      left = true;
    } else if (pt.y < -kNudgeSide) {
      right = true;
    } else {
      (pt.x > 0 ? front : behind) = true;
    }
  }
  if (left && !right) {
    vy = -kNudge;
    state_ = kStateCorrected;
  }
  if (right && !left) {
    vy = kNudge;
    state_ = kStateCorrected;
  }
  if (front && !behind) {
    vx = -kNudge;
    state_ = kStateCorrected;
  }
  if (behind && !front) {
    vx = kNudge;
    state_ = kStateCorrected;
  }
}

}  // namespace safety
