/*
 * Packs each received cloud into one binary buffer and sends it to the receiver, using two
 * threads. The ROS thread runs the callback, which drops the cloud at once when there is no
 * connection, and otherwise builds the package and writes it. The other thread connects at the
 * start and then looks every 5 s whether the connection has to be replaced. They meet in the
 * socket and in last_send_time_.
 */
#include "grid_export/grid_map_transfer.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include <pcl_conversions/pcl_conversions.h>

#include "shared/zt_logger.h"
#include "shared/cloud_message.h"

namespace {

ZtLogger& Log() {
  static ZtLogger log("grid_map_app");
  return log;
}

constexpr uint32_t kFirstMark = 12345;
constexpr uint32_t kLastMark = 54321;
// The largest n for which 40 + 12 n still fits in a uint32: 357913937 points give 4294967284
// bytes.
constexpr uint32_t kMaxPoints = (std::numeric_limits<uint32_t>::max() - 40) / 12;

timespec Now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t;
}

}  // namespace

// Shifts make the byte order independent of the host: 12345, or 0x3039, is stored as 39 30 00 00.
uint32_t packUint32(uint32_t value, uint8_t* position) {
  for (int k = 0; k < 4; ++k) position[k] = static_cast<uint8_t>(value >> (8 * k));
  return 4;
}

uint32_t packPoint(float value, uint8_t* position) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return packUint32(bits, position);
}

GridMapTransfer::GridMapTransfer(const std::string& server_address, uint16_t server_port)
    : server_address_(server_address), server_port_(server_port) {}

GridMapTransfer::~GridMapTransfer() {
  // Stop has to come before the join, since it ends the connect attempt or pause the thread may be
  // in.
  socket_.Stop();
  if (reconnected_pid.joinable()) reconnected_pid.join();
}

void GridMapTransfer::run() {
  std::printf("grid_map_app  run\n");
  std::fflush(stdout);
  Log().info("grid_map_app  run");
  _grid_map_sub = _nh.subscribe("/plane_seg/quadrangels", 1, &GridMapTransfer::gridMapCB, this);
  // The check matters if run() is called again: assigning to a std::thread that is still joinable
  // terminates the program.
  if (!reconnected_pid.joinable()) reconnected_pid = std::thread(&GridMapTransfer::Reconnect, this);
  ros::spin();
}

void GridMapTransfer::gridMapCB(const sensor_msgs::PointCloud2ConstPtr& msg) {
  if (!socket_.IsConnected()) return;
  pcl::PointCloud<pcl::PointXYZ> points;
  nimb::CloudFromMessage(*msg, points);
  if (points.size() > kMaxPoints) {
    Log().warn("quad points num : %zu is more than one package holds, cloud dropped", points.size());
    return;
  }
  // Kept in members because constructPackage() receives the points without their header.
  sec = msg->header.stamp.sec;
  nsec = msg->header.stamp.nsec;
  Log().info("delay time : %f s", (ros::Time::now() - msg->header.stamp).toSec());
  Log().info("quad points num : %d(%d)", static_cast<int>(points.size()), static_cast<int>(points.size()));
  const uint32_t size = constructPackage(points);
  Log().info("payload_len: %zu", static_cast<size_t>(size));
  sendPackage(size);
}

uint32_t GridMapTransfer::constructPackage(const pcl::PointCloud<pcl::PointXYZ>& points) {
  const uint32_t n = static_cast<uint32_t>(points.size());
  payload.assign(kHeadBytes + 12u * n + kTailBytes, 0);
  // Skips the size field, which is filled in last from the bytes really written; two points give
  // 16 + 24 + 24 = 64.
  uint8_t* at = payload.data() + 4;
  at += packUint32(kFirstMark, at);
  at += packUint32(1, at);
  at += packUint32(12u * n, at);
  for (const auto& p : points.points) {
    at += packPoint(p.x, at);
    at += packPoint(p.y, at);
    at += packPoint(p.z, at);
  }
  const timespec mono = Now(CLOCK_MONOTONIC);
  // In double: a float of the clock's milliseconds loses the sub-millisecond gap after an hour of
  // uptime (and whole milliseconds after a day); only the difference is sent as float.
  const double t = mono.tv_sec * 1000.0 + mono.tv_nsec / 1e6;
  // Reads the old time and stores the new one in a single step, so a reset by the reconnect thread
  // cannot fall between the two and be lost.
  const double last = last_send_time_.exchange(t);
  at += packPoint(last != 0.0 ? static_cast<float>(t - last) : 0.1f, at);
  const timespec wall = Now(CLOCK_REALTIME);
  at += packUint32(sec, at);
  at += packUint32(nsec, at);
  at += packUint32(static_cast<uint32_t>(wall.tv_sec), at);
  at += packUint32(static_cast<uint32_t>(wall.tv_nsec), at);
  at += packUint32(kLastMark, at);
  const uint32_t total = static_cast<uint32_t>(at - payload.data());
  packUint32(total, payload.data());
  Log().info("total_size = %u", total);
  return total;
}

void GridMapTransfer::sendPackage(uint32_t size) {
  // Comes to 1 for every non-zero size; zero would divide by zero, but a package has at least its
  // 40 fixed bytes.
  uint8_t count[4];
  packUint32((size - 1) / size + 1, count);
  socket_.SendData(count, sizeof(count));
  socket_.SendData(payload.data(), static_cast<int32_t>(size));
}

// Tests the connection before the first pause, so the first attempt starts without delay. A
// connection lost later is noticed at the next round, up to 5 s afterwards.
void GridMapTransfer::Reconnect(GridMapTransfer* self) {
  do {
    if (!self->socket_.IsConnected()) {
      self->last_send_time_ = 0.0;
      const std::string address = self->server_address_;
      if (!self->socket_.ConnectServer(address, self->server_port_)) return;
    }
  } while (self->socket_.Pause(kReconnectPeriodMs));
}
