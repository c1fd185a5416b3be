// Parameters of the mode selector, with the defaults the node starts from.
#pragma once

#include <string>
#include <vector>

namespace mode_selector {

struct SelectorParams {
  double vel_x_max = 0.6;     // m/s, forward stick scale
  double vel_y_max = 0.15;    // m/s, lateral stick scale
  double vel_yaw_max = 0.45;  // rad/s, yaw stick scale
  double acc_x = 0.47;        // m/s^2 of the path prediction
  double acc_y = 0.33;
  double acc_yaw = 8.0;
  double predict_t = 1.61;   // s, prediction horizon
  double predict_dt = 0.1;   // s, integration step
  double detect_dt = 0.4;    // s between two classified footprints
  double len_base_front = 0.68;  // m ahead of the lidar origin
  double len_base_back = 0.8;    // m behind it
  double len_base_side = 0.24;   // m, half width
  double cloud_pitch_angle_threshold = 0.227;  // rad; a flatter profile line is level
  double point_norm_angle_threshold = 0.698;   // rad; steeper normals are left out of the sets
  int slope_points_num_threshold = 20;
  double slope_angle_threshold = 0.227;  // rad
  int major_layer_points_num_threshold = 20;
  double near_major_layer_dz_threshold = 0.3;  // m
  double base_pitch_threshold = 0.175;         // rad
  int industrial_base_layer_points_num_threshold = 50;
  double slope_to_stair_dt_threshold = 0.5;  // s
  double stair_to_slope_dt_threshold = 0.5;  // s
  double stair_to_trot_dt_threshold = 3.0;   // s
  int want_to_switch_to_trot_count_threshold = 2;
  double input_timeout = 0.5;  // s; older IMU or odometry skips the scan

  // Derived by derive() from the values above.
  double cos_cloud_pitch = 0, cos_point_norm = 0, cos_slope_angle = 0;
  double front_split = 0, rear_split = 0;  // along the footprint's x axis
  void derive();

  // Names of the parameters with which the selector would loop without end or divide by zero;
  // empty when the set is usable.
  std::vector<std::string> invalidNames() const;
};

}  // namespace mode_selector
