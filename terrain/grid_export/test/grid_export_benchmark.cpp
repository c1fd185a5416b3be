// Grid export throughput: clouds of 6,740 points (full 80,920-byte packages) converted, packed and
// sent over loopback TCP by the exporter, against a bare TCP send of the same bytes, as a ratio.
//
// usage: grid_export_benchmark [--packages N]   (needs a ROS master)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <pcl_conversions/pcl_conversions.h>

#include "grid_export/grid_map_transfer.h"

namespace {

// Accepts connections one after the other and reads everything they send.
class Drain {
 public:
  Drain() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        readers_.emplace_back([this, c] {
          std::vector<char> buffer(1 << 16);
          ssize_t n;
          while ((n = read(c, buffer.data(), buffer.size())) > 0) bytes_ += static_cast<size_t>(n);
          close(c);
        });
      }
    });
  }
  // After every client has closed.
  ~Drain() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& r : readers_) r.join();
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<size_t> bytes_{0};
  std::thread thread_;
  std::vector<std::thread> readers_;  // accept thread only, until joined
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int packages = 1000;
  for (int k = 1; k + 1 < argc; ++k)
    if (std::strcmp(argv[k], "--packages") == 0) packages = std::max(1, std::atoi(argv[k + 1]));
  ros::init(argc, argv, "grid_export_benchmark", ros::init_options::AnonymousName);
  Drain drain;

  pcl::PointCloud<pcl::PointXYZ> points;
  for (int k = 0; k < 6740; ++k) points.push_back({0.01f * k, 0.02f * k, 0.03f * k});
  sensor_msgs::PointCloud2::Ptr msg(new sensor_msgs::PointCloud2);
  pcl::toROSMsg(points, *msg);

  GridMapTransfer transfer("127.0.0.1", drain.port());
  msg->header.stamp = ros::Time::now();
  std::thread spinner([&] { transfer.run(); });
  for (int k = 0; k < 500 && !transfer.connected(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!transfer.connected()) {
    std::fprintf(stderr, "grid_export_benchmark: no connection\n");
    return 1;
  }
  transfer.gridMapCB(msg);  // warm-up, and the bytes of one package for the bare send
  const std::vector<uint8_t> bytes = transfer.package();

  auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < packages; ++k) transfer.gridMapCB(msg);
  const double exported = Seconds(t0);

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(drain.port());
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  const uint32_t one = 1;
  t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < packages; ++k) {
    write(fd, &one, sizeof(one));
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  const double bare = Seconds(t0);
  close(fd);

  const double megabytes = packages * (bytes.size() + 4) / 1e6;
  std::printf("grid export, %d packages of %zu bytes (6740 points)\n", packages, bytes.size());
  std::printf("  bare TCP send of the bytes: %.1f MB/s (%.3f ms per package)\n", megabytes / bare,
              1000.0 * bare / packages);
  std::printf("  exporter (convert, pack, send, log): %.1f MB/s (%.3f ms per package) = %.2f of the bare send\n",
              megabytes / exported, 1000.0 * exported / packages, bare / exported);
  ros::shutdown();
  spinner.join();
  return 0;  // the transfer closes its connection before the drain is destroyed
}
