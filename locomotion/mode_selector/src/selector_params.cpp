/*
 * Computes the values that follow from the configured angles and lengths, and names the parameters
 * that cannot be used. derive() has to run again after an angle or base length changes, since
 * nothing else here refreshes them.
 */
#include "mode_selector/selector_params.h"

#include <cmath>

namespace mode_selector {

void SelectorParams::derive() {
  cos_cloud_pitch = std::cos(cloud_pitch_angle_threshold);
  cos_point_norm = std::cos(point_norm_angle_threshold);
  cos_slope_angle = std::cos(slope_angle_threshold);
  front_split = len_base_front - 0.7;
  rear_split = 0.7 - len_base_back;
}

std::vector<std::string> SelectorParams::invalidNames() const {
  std::vector<std::string> bad;
  const auto positive = [&](const char* name, double value) {
    // Written as a negated test so that NaN, for which value > 0.0 is false, is reported too;
    // isfinite catches infinity.
    if (!(value > 0.0) || !std::isfinite(value)) bad.emplace_back(name);
  };
  const auto finite = [&](const char* name, double value) {
    if (!std::isfinite(value)) bad.emplace_back(name);
  };
  positive("acc_x", acc_x);
  positive("acc_y", acc_y);
  positive("acc_yaw", acc_yaw);
  positive("predict_dt", predict_dt);
  positive("detect_dt", detect_dt);
  positive("input_timeout", input_timeout);
  finite("predict_t", predict_t);
  finite("vel_x_max", vel_x_max);
  finite("vel_y_max", vel_y_max);
  finite("vel_yaw_max", vel_yaw_max);
  finite("len_base_front", len_base_front);
  finite("len_base_back", len_base_back);
  finite("len_base_side", len_base_side);
  return bad;
}

}  // namespace mode_selector
