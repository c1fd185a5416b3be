// Streams every cloud of "/plane_seg/quadrangels" to the receiver as one point package over a
// TCP connection that a thread of its own keeps up.
//
// Package (little-endian), for n points, 40 + 12 n bytes: total size, 12345, 1, 12 n, the points
// (x, y, z float32), milliseconds since the previous package (0.1 after a (re)connection attempt),
// the cloud's stamp (s, ns), the wall clock at packing (s, ns), 54321. On the stream each package
// follows its chunk count, a uint32 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "grid_export/tcp_socket.h"

// Stores a value at the position in little-endian order; returns 4, the bytes written.
uint32_t packUint32(uint32_t value, uint8_t* position);
uint32_t packPoint(float value, uint8_t* position);

class GridMapTransfer {
 public:
  static constexpr uint32_t kHeadBytes = 16;
  static constexpr uint32_t kTailBytes = 24;
  static constexpr int kReconnectPeriodMs = 5000;

  // No connection is made here.
  GridMapTransfer(const std::string& server_address, uint16_t server_port);
  // Stops the reconnect thread and waits for it.
  ~GridMapTransfer();
  GridMapTransfer(const GridMapTransfer&) = delete;
  GridMapTransfer& operator=(const GridMapTransfer&) = delete;

  // Subscribes, starts the reconnect thread and spins the ROS callbacks until ROS shuts down.
  void run();
  void gridMapCB(const sensor_msgs::PointCloud2ConstPtr& msg);
  // Builds the package of the points (buffer sized for the cloud); its size in bytes.
  uint32_t constructPackage(const pcl::PointCloud<pcl::PointXYZ>& points);
  // Writes the chunk count and the package of that size.
  void sendPackage(uint32_t size);
  static void Reconnect(GridMapTransfer* self);

  const std::vector<uint8_t>& package() const { return payload; }
  bool connected() const { return socket_.IsConnected(); }

 private:
  ros::NodeHandle _nh;
  ros::Subscriber _grid_map_sub;
  std::vector<uint8_t> payload;  // ROS thread only
  const std::string server_address_;
  const uint16_t server_port_;
  TcpSocket socket_;
  std::thread reconnected_pid;
  // Monotonic ms at which the previous package was built; 0: none since the last connection
  // attempt. Written by both threads.
  std::atomic<double> last_send_time_{0.0};
  uint32_t sec = 0, nsec = 0;  // stamp of the cloud being packed (ROS thread)
};
