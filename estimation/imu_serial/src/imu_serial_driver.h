// The node that owns the IMU's serial port: the main thread reads the port and serves the
// command topics; a parser thread decodes the bytes and publishes samples and replies.
#pragma once

#include <ros/ros.h>
#include <sensor_msgs/Imu.h>

#define HAVE_STDINT_H
#include <serial.h>

#include <boost/circular_buffer.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imu_serial/imu_protocol.h"

namespace imu_serial {

class ImuSerialDriver {
 public:
  ImuSerialDriver(ros::NodeHandle nh, ros::NodeHandle nh_private);
  ~ImuSerialDriver();
  // Reads the port until ROS shuts down (true) or the port fails (false).
  bool run();

  // The sample message of a decoded record (orientation only once one was decoded).
  static void FillImu(const protocol_info_t& info, bool has_orientation, sensor_msgs::Imu* msg);

 private:
  void readParameters();
  void subscribeCommands();
  bool initSerial();
  void _spin();
  void spin();
  void publish_imu(const protocol_info_t& info);
  void publishReply(const std::vector<uint8_t>& payload);
  void publishFailure(const std::string& msg);
  // Prints and writes a command frame; true when it went out whole (a reply is then awaited).
  bool writeCommand(const std::vector<uint8_t>& frame, const char* print_prefix, const std::string& topic,
                    const std::string& cmd, size_t expected_size = 0);

  std::string port_ = "/dev/ttyUSB0";
  int baudrate_ = 460800;
  bool allow_baudrate_setting_ = false;
  serial::Serial serial_;
  ros::NodeHandle nh_, nh_private_;
  std::shared_ptr<ros::Publisher> mpimu_pub_, mppub_cmd_exec_resp_;
  std::vector<ros::Subscriber> command_subs_;
  sensor_msgs::Imu g_imu_;
  std::string frame_id_ = "imu_link";
  double linear_acceleration_stddev_ = 0, angular_velocity_stddev_ = 0, orientation_stddev_ = 0;
  std::string data_;
  std::mutex m_mutex_;
  static constexpr int buffer_size_ = 4096;
  std::shared_ptr<boost::circular_buffer<char>> data_buffer_ptr_;
  std::atomic<bool> configured_{false};
  std::thread deseralize_thread_;
  FrameParser parser_;
  // Texts of the last command, carried by the reply message (written by the main thread).
  std::mutex m_response_mutex_;
  std::string param_prev_topic_id_, param_prev_topic_cmd_;
};

}  // namespace imu_serial
