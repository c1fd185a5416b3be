#include "safety/safety_params.h"

#include <cmath>

namespace safety {

std::vector<std::string> SafetyParams::invalidNames() const {
  std::vector<std::string> bad;
  const auto positive = [&](const char* name, double value) {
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
  return bad;
}

}  // namespace safety
