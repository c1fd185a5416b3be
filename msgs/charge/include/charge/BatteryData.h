// The docking node reads the robot base's battery record under this name; it is the same
// definition, wire layout and checksum as korv_msgs/BatteryData.
#pragma once

#include <korv_msgs/BatteryData.h>

namespace charge {
typedef korv_msgs::BatteryData BatteryData;
typedef korv_msgs::BatteryDataPtr BatteryDataPtr;
typedef korv_msgs::BatteryDataConstPtr BatteryDataConstPtr;
}  // namespace charge
