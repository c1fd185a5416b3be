/*
 * Checks a parameter set in two steps and returns findings as text, empty when there are none:
 * values that are not usable at all, then step sizes too small for the loop rate.
 */
#include "safety/safety_params.h"

#include <cmath>
#include <cstdio>

namespace safety {

std::vector<std::string> SafetyParams::invalidNames() const {
  std::vector<std::string> bad;
  const auto positive = [&](const char* name, double value) {
    // Written as a negated comparison so that NaN, which compares false, is caught as well.
    if (!(value > 0.0) || !std::isfinite(value)) bad.emplace_back(name);
  };
  positive("vel_yaw_max", vel_yaw_max);
  positive("acc_x", acc_x);
  positive("acc_y", acc_y);
  positive("acc_yaw", acc_yaw);
  if (rate <= 0) bad.emplace_back("rate");
  if (!std::isfinite(predict_t_max)) bad.emplace_back("predict_t_max");
  positive("predict_dt", predict_dt);
  positive("detect_dt", detect_dt);
  positive("len_base_front", len_base_front);
  positive("len_base_back", len_base_back);
  positive("len_base_back_yaw", len_base_back_yaw);
  positive("len_base_side", len_base_side);
  return bad;
}

std::vector<std::string> SafetyParams::stepFaults() const {
  std::vector<std::string> faults;
  const auto atLeast = [&](const char* name, double value, double bound) {
    if (value < bound * (1.0 - 1e-9)) {  // the bound itself, computed in floating point, passes
      char text[96];
      std::snprintf(text, sizeof text, "%s %g < %g", name, value, bound);
      faults.emplace_back(text);
    }
  };
  atLeast("predict_dt", predict_dt, minPredictDt());
  // At 100 Hz with the other defaults the bound is 100 * 2.6 / 1040 = 0.25, so the default spacing
  // yields "detect_dt 0.2 < 0.25".
  atLeast("detect_dt", detect_dt, minDetectDt());
  return faults;
}

}  // namespace safety
