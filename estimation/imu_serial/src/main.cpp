// imu_driver: publishes the serial IMU's samples on "imu/data" and serves its command topics.
#include <ros/ros.h>

#include "imu_serial_driver.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "imu_driver");
  ros::NodeHandle nh;
  ros::NodeHandle nh_private("~");
  bool ok;
  {
    imu_serial::ImuSerialDriver driver(nh, nh_private);
    ok = driver.run();
  }
  // A port that failed ends the program with an error, for a supervisor to restart it.
  return ok ? 0 : 1;
}
